// Test support: a transport stream held in memory played through the TS demuxer as a player
// drives it (normal play to the end, a seek, an I-picture scan both ways, forward trick play at
// the speeds that keep P and B pictures, the sound resumed, the end of stream), the
// decoder's rings emptied after every call. Shared by the demuxer's tests and its fuzz target.
#pragma once

#include <cstdint>
#include <span>

#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_test_stream.h"
#include "src/mw/fmt/ts/tsdemux.h"

struct tsdemux_rig_result {
    int open = -1;
    uint32_t err = 0, fed = 0, audio = 0;
};

inline tsdemux_rig_result tsdemux_rig_play(std::span<const uint8_t> file, int vobj, int aobj)
{
    tsdemux_rig_result r;
    fmtst::vec_stream s;
    s.data.assign(file.begin(), file.end());
    fmt_movie_t mv{};
    mv.fname[0] = u'x';
    mv.p_source = {&fmtst::vec_stream_ops, &s.ctx};
    mv.vbits = uint32_t(vobj);
    mv.vring_base = iavobj_get_bits_start(vobj);
    mv.vring_limit = iavobj_get_bits_limit(vobj) + 1;
    mv.abits = uint32_t(aobj);
    mv.aring_base = iavobj_get_bits_start(aobj);
    mv.aring_limit = iavobj_get_bits_limit(aobj) + 1;
    ctx_format_t ctx{FMT_KIND_MOVIE, &mv, nullptr};
    const auto drain = [&] {
        for (int o : {vobj, aobj}) {
            while (iavobj_get_desc_rp(o)) {
                ++r.audio;
                iavobj_update_desc_rp(o);
            }
            iavobj_flush_buffer(o);
        }
        decfifo_reset();
    };
    r.open = fmt_tsdemux.open(&ctx);
    if (r.open != 0)
        return r;
    bool first_play = true;
    const auto run = [&](uint32_t mode, uint64_t arg, int times) {
        for (int i = 0; i < times; ++i) {
            const int res = fmt_tsdemux.process(&ctx, mode, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
            drain();
            if (res > 0 && mode == FMT_OP_FORWARD && first_play)
                r.fed += uint32_t(res);
            if (res <= 0 || mv.err)
                break;
        }
    };
    run(FMT_OP_FORWARD, 8, 400);
    r.err = mv.err;
    first_play = false;
    run(FMT_OP_SEEK_FWD, 9000, 1);
    run(FMT_OP_FORWARD, 4, 2);
    run(FMT_OP_SEEK_BWD, 90000, 1);
    run(TSDEMUX_SCAN_BWD | 15, 2, 3);
    run(FMT_OP_AUDIO_FROM, 3000, 1);
    run(TSDEMUX_SCAN_FWD | 15, 2, 3);
    run(FMT_OP_SEEK_FWD, 0, 1);
    for (uint32_t speed : {3u, 2u, 1u})
        run(TSDEMUX_SCAN_FWD | speed, 2, 2);
    run(FMT_OP_AUDIO_FROM, 45000, 1);
    run(FMT_OP_FORWARD, 4, 2);
    run(FMT_OP_THUMB, 0, 1);
    run(FMT_OP_FEED_EOS, 0, 1);
    fmt_tsdemux.close(&ctx);
    return r;
}
