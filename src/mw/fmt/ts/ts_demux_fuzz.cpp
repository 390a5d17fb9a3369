// A transport stream through the TS demuxer as a player drives it: the parse of the program map,
// the SPS and the time line, normal play to the end, seeks, I-picture scans both ways, the
// thumbnail and the end of stream.
//
// Input: the movie file.
#include "src/comsvc/mempool.h"
#include "src/mw/fmt/ts/tsdemux_rig.h"
#include "src/mw/fmt/testutil/demux_fuzz_bench.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(ts_demux)
{
    fuzz_support::in_task([&] {
        static int vobj = 0, aobj = 0;
        static const bool up = [] {
            mempool_init();
            if (!fmt_fuzz::demux_start(fmt_tsdemux.init, fmt_tsdemux_forget))
                return false;
            const auto object = fmt_fuzz::decoder_object;
            vobj = object(IAVOBJ_VID_DEC, 1u << 20);
            aobj = object(IAVOBJ_AUD_DEC, 256u << 10);
            return vobj && aobj;
        }();
        if (up)
            tsdemux_rig_play(std::span<const uint8_t>(data, size), vobj, aobj);
    });
    return 0;
}
