// The Huffman re-coder alone, in memory: the input is a JPEG file; its segment table comes from a
// plain marker walk, and the picture is re-coded in place in a buffer with room for twice its
// size, with the full work block; and, first, coded again at twice its quantisation steps.
#include <vector>

#include "src/mw/fmt/exif/jpeg_recode.h"
#include "src/mw/fmt/exif/jpeg_recode_testutil.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(jpeg_recode)
{
    static std::vector<uint8_t> work(JPEG_RECODE_WORK_SIZE);
    jpeg_recode_testutil::picture p;
    if (!jpeg_recode_testutil::load(data, size, p))
        return 0;
    // Coded again coarser into a place of the thumbnail's size, before the in-place re-coding.
    static std::vector<uint8_t> place(24576);
    jpeg_recode_coarser(p.bytes.data(), p.info, p.segs, 200, work.data(), uint32_t(work.size()), place.data(),
                        uint32_t(place.size()));
    const uint32_t room = uint32_t(p.bytes.size() * 2 + 1024);
    p.bytes.resize(room);
    jpeg_recode(p.bytes.data(), work.data(), uint32_t(work.size()), room, p.info, p.segs);
    return 0;
}
