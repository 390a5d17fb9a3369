// An AVI movie on the card through the AVI demuxer as a player drives it: the parse (process 1),
// the thumbnails, a seek forward and normal play with sound and data tracks, a seek back, the step
// to an anchor, backward play below, at and above N, fast forward by key frames, the audio resume.
//
// Input: the movie file.
#include <cstring>

#include "src/fio/ff.h"
#include "src/fio/ff_names.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/avi/avi_demux.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/testutil/demux_fuzz_bench.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"
#include "tests/support/fuzz_card.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr char16_t MOVIE[] = u"d:\\FUZZ.AVI";

struct rig_t {
    bool up = false;
    int v = 0, a = 0, t[2] = {0, 0};
    const mw_stream_ops_t* ops = nullptr;
};

rig_t start()
{
    rig_t r;
    fuzz_support::insert_card({});
    if (ff_format('d', "") != 0)
        return r;
    mw_registry_clear();
    ff_set_all_unicode_mode(FF_MODE_ALWAYS);
    mw_stream_register_all();
    mw_impl_ids_reset();
    mw_sys_reset();
    // The bitstream pool: the decoder objects and the demuxer's index memory.
    if (!fmt_fuzz::demux_start(fmt_avidemux.init, fmt_avidemux_forget))
        return r;
    const auto object = fmt_fuzz::decoder_object;
    r.v = object(IAVOBJ_VID_DEC, 1u << 20);
    r.a = object(IAVOBJ_AUD_DEC, 256u << 10);
    r.t[0] = object(IAVOBJ_EXT1, 16u << 10);
    r.t[1] = object(IAVOBJ_EXT2, 16u << 10);
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&r.ops));
    r.up = r.v && r.a && r.t[0] && r.t[1] && r.ops;
    return r;
}

// What the decoder would take after each call: every ring and descriptor emptied.
void drain(const rig_t& r)
{
    for (int o : {r.v, r.a, r.t[0], r.t[1]}) {
        iavobj_flush_buffer(o);
        while (iavobj_get_desc_rp(o))
            iavobj_update_desc_rp(o);
    }
    decfifo_reset();
}

void play(const rig_t& r, std::span<const uint8_t> movie)
{
    ff_file_t* f = ff_fopen(MOVIE, u"w");
    if (!f)
        return;
    const bool written = movie.empty() || ff_fwrite(movie.data(), 1, uint32_t(movie.size()), f) == int(movie.size());
    if (ff_fclose(f) != 0 || !written)
        return;
    fmt_movie_t mv{};
    std::memcpy(mv.fname, MOVIE, sizeof MOVIE);
    mv.p_source = {r.ops, mw_stream_ctx_alloc()};
    mv.p_idx = {r.ops, mw_stream_ctx_alloc()};
    mv.vbits = uint32_t(r.v);
    mv.vring_base = iavobj_get_bits_start(r.v);
    mv.vring_limit = iavobj_get_bits_limit(r.v) + 1;
    mv.abits = uint32_t(r.a);
    mv.aring_base = iavobj_get_bits_start(r.a);
    mv.aring_limit = iavobj_get_bits_limit(r.a) + 1;
    for (uint32_t i = 0; i < 2; ++i) {
        mv.misc[i].bits = uint32_t(r.t[i]);
        mv.misc[i].ring_base = iavobj_get_bits_start(r.t[i]);
        mv.misc[i].ring_limit = iavobj_get_bits_limit(r.t[i]) + 1;
    }
    ctx_format_t ctx{FMT_KIND_MOVIE, &mv, nullptr};
    if (fmt_avidemux.open(&ctx) == 0) {
        const auto run = [&](uint32_t cmd, uint64_t arg, int times) {
            for (int i = 0; i < times; ++i) {
                const int res = fmt_avidemux.process(&ctx, cmd, mw_arg_t(uint32_t(arg)), mw_arg_t(uint32_t(arg >> 32)));
                drain(r);
                if (res < 0)
                    break;
            }
        };
        const uint32_t n = mv.N ? mv.N : 15;
        run(ISODEMUX_PARSE, 0, 1);
        run(ISODEMUX_THUMB, ~0ull, 1);
        run(ISODEMUX_THUMB, 0, 1);
        run(ISODEMUX_THUMB, 90000, 1);
        run(ISODEMUX_SEEK_FW, 90000, 1);
        run(ISODEMUX_FORWARD, 8, 12);
        run(ISODEMUX_SEEK_BW, 180000, 1);
        run(ISODEMUX_PREV_ANCHOR, 2, 1);
        run(2u << 16 | 2, 8, 6);
        run(ISODEMUX_PREV_ANCHOR, n, 1);
        run(2u << 16 | n, 8, 4);
        run(2u << 16 | (2 * n), 8, 4);
        run(ISODEMUX_SEEK_FW, 0, 1);
        run(1u << 16 | (4 * n), 8, 4);
        run(ISODEMUX_RESUME_A, 45000, 1);
        fmt_avidemux.close(&ctx);
    }
    mw_stream_ctx_free(mv.p_source.ctx);
    mw_stream_ctx_free(mv.p_idx.ctx);
    ff_remove(MOVIE);
}

} // namespace

DASHCAM_FUZZ_TARGET(avi_demux)
{
    fuzz_support::in_task([&] {
        static const rig_t rig = start();
        if (!rig.up)
            __builtin_trap(); // the harness itself failed: no input can be judged
        play(rig, {data, size});
    });
    return 0;
}
