// A TIFF structure as a photo's APP1 brings it (from its byte-order mark on), read the way the
// picture formats read one: the header selects the byte order, then the IFD chain is walked entry
// by entry through the shared readers. The walk is bounded here as every reader bounds it.
#include <vector>

#include "src/mw/fmt/exif/exif_tiff.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(tiff_entries)
{
    std::vector<uint8_t> buf(data, data + size);
    uintptr_t cursor = reinterpret_cast<uintptr_t>(buf.data());
    memstream_t src{&cursor, cursor, cursor + buf.size(), nullptr, 0, 0, nullptr, nullptr};
    if (tiff_get_header(&src) >= 0) {
        uint32_t ifd = tiff_rw_ops.get32(&src);
        for (int chain = 0; chain < 4 && ifd; ++chain) {
            memstream_seek(&src, ifd, 0);
            const uint32_t count = tiff_rw_ops.get16(&src);
            for (uint32_t i = 0; i < count && i < 1024; ++i) {
                uint16_t tag = 0, type = 0;
                uint32_t n = 0, value = 0;
                tiff_get_entry(&src, &tag, &type, &n, &value);
            }
            ifd = tiff_rw_ops.get32(&src);
        }
    }
    tiff_rw_ops.get16 = memstream_get_be16;
    tiff_rw_ops.get32 = memstream_get_be32;
    return 0;
}
