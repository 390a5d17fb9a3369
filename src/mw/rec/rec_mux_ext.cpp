// The extra-data tracks of a movie context, taken from the movie kind's track records.
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_mux.h"

void mmgr_add_ext_tracks(mw_mmgr_inst_t* in, std::span<const rec_av_ext_track_t> ext_tracks)
{
    if (!in || in->ctx_type != MMGR_CTX_MOVIE || !in->ctx)
        return;
    auto& m = *static_cast<mmgr_movie_ctx_t*>(in->ctx);
    fmt_movie_t& mv = m.movie;
    for (const rec_av_ext_track_t& e : ext_tracks) {
        // A track whose object was not made gets no samples, and the muxer would wait on it.
        if (!e.enable || !e.bsobj || m.n_ext >= MMGR_EXT_TRACKS)
            continue;
        const uint32_t i = m.n_ext++;
        mmgr_ext_track_t& t = m.ext_tracks[i];
        if (e.type == 1) {
            t.type = MMGR_FOURCC_GPS;
        } else {
            t.type = 0x10000 + i;
            printk("undefinded ext track type ");
        }
        // The kind keeps the object's id in its pointer-sized word.
        const auto obj = uint32_t(reinterpret_cast<uintptr_t>(e.bsobj));
        mv.misc[i].fourcc = t.type == MMGR_FOURCC_GPS ? MMGR_FOURCC_GPS : FMT_FOURCC_TEXT;
        mv.misc[i].bits = obj;
        iavobj_buf_info_t b{};
        if (iavobj_bits_buf_info(int(obj), &b) == 0) {
            mv.misc[i].ring_base = b.bits_start;
            mv.misc[i].ring_limit = b.bits_limit + 1;
        }
        t.period = e.period_ms * 90;
        t.time = t.time_off = 0;
        mv.misc[i].mdelta = t.period;
        mv.misc[i].mpts = 0;
    }
    mv.misc_n = uint8_t(m.n_ext);
}

// The ISO muxer writes misc tracks as QuickTime text tracks by default; the GPS track is a data
// track of its own type ("gps "), which players list beside picture and sound. The muxer takes
// the mode when it opens a file: the GPS file gets it, the setting stays as it was for others.
int mmgr_open_muxer(mw_mmgr_inst_t* in)
{
    bool gps = false;
    if (in->ctx_type == MMGR_CTX_MOVIE && in->ctx) {
        const fmt_movie_t& mv = static_cast<const mmgr_movie_ctx_t*>(in->ctx)->movie;
        for (uint32_t i = 0; i < mv.misc_n && i < MMGR_EXT_TRACKS; ++i)
            gps = gps || mv.misc[i].fourcc == MMGR_FOURCC_GPS;
    }
    if (!gps)
        return in->fmt->open(in->fctx);
    fmt_isomux_cfg_t& cfg = fmt_isomux_cfg();
    const uint8_t mode = cfg.text_mode;
    cfg.text_mode = 0;
    const int r = in->fmt->open(in->fctx);
    cfg.text_mode = mode;
    return r;
}
