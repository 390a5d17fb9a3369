// The extra-data tracks of a movie context, taken from the movie kind's track records.
#include <algorithm>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/mw_ext.h"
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
        t.ext_task = e.ext_task;
        t.period = e.period_ms * 90;
        t.time = t.time_off = 0;
        mv.misc[i].mdelta = t.period;
        mv.misc[i].mpts = 0;
    }
    mv.misc_n = uint8_t(m.n_ext);
}

// The movie's time line leaves the pause out: the picture after the resume follows the last one
// written, at the time the frames written so far fill (the muxer has marked its streams ended,
// so its own decode time no longer says). A sample taken at once on the resume would be placed
// at the track's next time, up to a period after the picture it belongs beside; the task waits
// for that time instead.
void mmgr_ext_pause_waits(mw_mmgr_inst_t* in)
{
    if (!in || in->ctx_type != MMGR_CTX_MOVIE || !in->ctx)
        return;
    auto& m = *static_cast<mmgr_movie_ctx_t*>(in->ctx);
    const fmt_movie_t& mv = m.movie;
    const auto picture = uint64_t(double(mv.vcfno) * mv.vdelta);
    for (uint32_t i = 0; i < m.n_ext && i < MMGR_EXT_TRACKS; ++i) {
        const mmgr_ext_track_t& t = m.ext_tracks[i];
        if (t.type != MMGR_FOURCC_GPS || t.ext_task < 0)
            continue;
        const uint64_t next = mv.misc[i].mpts;
        if (!m.video_present || next == MAX_TIMESTAMP || next <= picture) {
            printk("dts will be already overflow");
            continue;
        }
        // At most one period: a longer wait would only mean the time stamps went wrong.
        const uint64_t wait = std::min<uint64_t>(next - picture, t.period) / 90;
        printk("GPS TRACK wait time %d ms after resume", int(wait));
        mw_ext_cmd(MW_EXT_SET_START_DELAY, mw_arg_t(wait), mw_arg_t(t.ext_task));
    }
}

// The ISO muxer writes misc tracks as QuickTime text tracks by default; the GPS track is a data
// track of its own type ("gps "), which players list beside picture and sound. The muxer takes
// the mode when it opens a file: the GPS file gets it, the setting stays as it was for others.
// A file opened at a split holds samples that keep the phase they were taken at: the time of
// each track's first sample in the new file is where the muxer starts the track.
int mmgr_open_muxer(mw_mmgr_inst_t* in)
{
    bool gps = false;
    if (in->ctx_type == MMGR_CTX_MOVIE && in->ctx) {
        fmt_movie_t& mv = static_cast<mmgr_movie_ctx_t*>(in->ctx)->movie;
        for (uint32_t i = 0; i < mv.misc_n && i < MMGR_EXT_TRACKS; ++i) {
            gps = gps || mv.misc[i].fourcc == MMGR_FOURCC_GPS;
            mv.misc[i].mpts_ini = mv.misc[i].mpts;
        }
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
