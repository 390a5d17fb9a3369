// A sink's E-EDID through the HDMI check's read and parse: the base block and up to four
// extensions (CEA blocks, a block map), read block by block through the segment pointer and
// parsed into the sink record.
//
// Input: a flags byte, then the blocks, 128 bytes each (a short last block is padded with
// zeros). Unless flag bit 0 asks for the checksums as they stand, each block's last byte is set
// so that the block sums to zero: most inputs would otherwise stop at the first checksum.
#include <algorithm>
#include <array>
#include <cstring>

#include "src/peripheral/edid/edid.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr std::size_t kBlocks = 6;
std::array<uint8_t, 128 * kBlocks> g_edid;

int read_block(uint8_t segment, uint8_t offset, uint8_t* buf)
{
    const std::size_t at = std::size_t(segment) * 256 + offset;
    if (at + 128 > g_edid.size()) {
        std::memset(buf, 0xff, 128);
    } else {
        std::memcpy(buf, g_edid.data() + at, 128);
    }
    return hdmi_block_sum(buf);
}

}  // namespace

DASHCAM_FUZZ_TARGET(edid)
{
    if (size < 1)
        return 0;
    g_edid.fill(0);
    std::copy(data + 1, data + std::min(size, 1 + g_edid.size()), g_edid.begin());
    if (!(data[0] & 1)) {
        for (std::size_t b = 0; b < kBlocks; ++b) {
            uint8_t* blk = g_edid.data() + 128 * b;
            blk[127] = 0;
            blk[127] = uint8_t(-hdmi_block_sum(blk));
        }
    }
    fuzz_support::in_task([] {
        hdmi_sink_t sink{};
        sink.edid_status = EDID_OK;
        if (hdmi_read_eedid(&sink, read_block) == 0)
            hdmi_parse_edid(&sink);
        hdmi_sink_get_color_caps(&sink);
        hdmi_sink_get_audio_caps(&sink);
        hdmi_sink_phys_addr(&sink);
    });
    return 0;
}
