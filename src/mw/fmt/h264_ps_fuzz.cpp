// An H.264 Annex B byte stream through the format module's walker and parameter-set parsers, as
// the muxers read the encoder's stream and a demuxer reads a file's: every unit found, SPS, PPS
// and slice headers parsed into their records. The first byte turns the SPS rewrite option
// (num_units_in_tick written into the stream) on or off; the rest is the stream.
#include <vector>

#include "src/mw/fmt/fmt_h264.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(h264_ps)
{
    if (size < 1)
        return 0;
    // The parser may rewrite the stream: it gets a copy of exactly the stream's size.
    std::vector<uint8_t> stream(data + 1, data + size);
    fuzz_support::in_task([&] {
        fmt_set_sps_parse_opt(data[0] & 1, 1001);
        uint8_t ids[256];
        h264_sps_t sps{};
        h264_pps_t pps{};
        pps.slice_group_id = ids;
        pps.slice_group_id_size = sizeof ids;
        h264_slice_info_t slice{};
        uint32_t au_size = 0;
        fmt_h264_parse_nalus(stream.data(), uint32_t(stream.size()), &sps, &pps, &slice, &au_size);
        fmt_set_sps_parse_opt(0, 0);
    });
    return 0;
}
