// A transport stream through the TS demuxer as a player drives it: the parse of the program map,
// the SPS and the time line, normal play to the end, seeks, I-picture scans both ways, the
// thumbnail and the end of stream.
//
// Input: the movie file.
#include "src/comsvc/mempool.h"
#include "src/mw/fmt/ts/tsdemux_rig.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

DASHCAM_FUZZ_TARGET(ts_demux)
{
    fuzz_support::in_task([&] {
        static int vobj = 0, aobj = 0;
        static const bool up = [] {
            mempool_init();
            if (iav_mpl_init(4u << 20) != 0 || iavobj_set_desc_bitsbuf_size(1, 4096) != 0)
                return false;
            decfifo_create();
            fmt_module_init();
            fmt_tsdemux_forget();
            if (fmt_tsdemux.init() != 0)
                return false;
            const auto object = [](int role, uint32_t size) {
                const int o = iavobj_create(size, 64 * uint32_t(sizeof(bits_info_t)));
                return o > 0 && iavobj_set_role(role, o) == 0 ? o : 0;
            };
            vobj = object(IAVOBJ_VID_DEC, 1u << 20);
            aobj = object(IAVOBJ_AUD_DEC, 256u << 10);
            return vobj && aobj;
        }();
        if (up)
            tsdemux_rig_play(std::span<const uint8_t>(data, size), vobj, aobj);
    });
    return 0;
}
