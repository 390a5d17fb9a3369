// An AVCHD clip and its clip information through the AVCHD demuxer as a player drives it: the
// clip information and the tracks read at the first call, normal play, seeks, I-picture scans
// both ways, the thumbnail and the end of stream.
//
// Input: the clip information file's length (4 bytes, big-endian), the file, then the clip.
#include <algorithm>

#include "src/comsvc/mempool.h"
#include "src/mw/fmt/ts/avchd_demux_rig.h"
#include "src/mw/fmt/testutil/demux_fuzz_bench.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(avchd_demux)
{
    fuzz_support::in_task([&] {
        static int vobj = 0, aobj = 0;
        static const bool up = [] {
            mempool_init();
            if (!fmt_fuzz::demux_start(fmt_avchddemux.init, fmt_avchddemux_forget))
                return false;
            const auto object = fmt_fuzz::decoder_object;
            vobj = object(IAVOBJ_VID_DEC, 1u << 20);
            aobj = object(IAVOBJ_AUD_DEC, 256u << 10);
            return vobj && aobj;
        }();
        if (!up || size < 4)
            return;
        const size_t n = size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3];
        const size_t cpi = std::min(n, size - 4);
        avchd_rig_play(std::span<const uint8_t>(data + 4 + cpi, size - 4 - cpi), std::span<const uint8_t>(data + 4, cpi),
                       vobj, aobj);
    });
    return 0;
}
