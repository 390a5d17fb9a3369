// The video pipe's demux side: the segment list of a movie, feeding the decoder, seeking and
// crossing split files, and the decoder's error reports. Runs in the demux task.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/tplist.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_stream.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/plyr_video_audio.h"
#include "src/mw/player/plyr_video_feed.h"

namespace {

constexpr uint32_t FT_PLIST = 0x11;
constexpr uint32_t FEED_NORMAL = 5;
constexpr uint32_t FEED_VIDEO_ONLY = 0x10001;
constexpr uint32_t DIR_FW = 0x10000;
constexpr uint32_t DIR_BW = 0x20000;

// The feed generation the controller moves on at every flush, and the one the demux side last
// synchronised with: updates queued before a flush feed nothing.
uint32_t g_gen = 1;
uint32_t g_synced = 1;
int32_t g_last_result = 0;

uint64_t get64(mw_arg_t block)
{
    uint64_t t = 0;
    if (block) {
        std::memcpy(&t, reinterpret_cast<const void*>(block), sizeof t);
        plyr_mpl_rel(reinterpret_cast<void*>(block));
    }
    return t;
}

// A control for the controller with {u32 time, u32 mode} in a pool block.
void to_controller(plyr_video_ctx_t* v, mw_cmd_t cmd, uint32_t time, uint32_t mode)
{
    auto* b = static_cast<uint32_t*>(mw_plyr_mpl_hdlr(8));
    if (!b)
        return;
    b[0] = time;
    b[1] = mode;
    plyr_stmgr_snd(cmd, v->head.player_id, reinterpret_cast<mw_arg_t>(b));
}

const mw_stream_ops_t* fio_ops()
{
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(intptr_t(mw_impl_ids().fio_stream_id)), reinterpret_cast<mw_arg_t>(&ops));
    return ops;
}

// The format module's time of n frames counts n + 1 frame durations: the time of frame n - 1
// counted from the first frame's 0 is its answer for n - 2.
uint64_t frames_time(const fmt_movie_t* m, uint32_t n)
{
    uint64_t t = 0;
    if (!m || n == 0)
        return 0;
    const fmt_ticks_req_t r{m, n - 1, &t};
    mw_format_cmd(FMT_GEN_VIDEO_TICKS, 0, reinterpret_cast<mw_arg_t>(&r));
    return t;
}

// The presentation time of the segment's last frame, and its duration.
uint64_t last_frame_time(const fmt_movie_t* m) { return m && m->vcfno > 1 ? frames_time(m, m->vcfno - 1) : 0; }
uint64_t duration(const fmt_movie_t* m) { return m ? frames_time(m, m->vcfno) : 0; }

void close_segment(pv_demux_t& d)
{
    if (!d.fctx)
        return;
    if (d.fmt && d.fmt->close)
        d.fmt->close(d.fctx);
    mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, reinterpret_cast<mw_arg_t>(d.fctx));
    d.fctx = nullptr;
    if (fmt_movie_t* m = d.cur) {
        for (fmt_stream_ref_t* r : {&m->p_source, &m->p_idx}) {
            if (r->ctx)
                mw_stream_ctx_free(r->ctx);
            r->ctx = nullptr;
        }
    }
}

void attach_objects(const pv_ctrl_t& c, fmt_movie_t* m)
{
    if (c.vobj > 0) {
        m->vbits = uint32_t(c.vobj);
        m->vring_base = iavobj_get_bits_start(c.vobj);
        m->vring_limit = iavobj_get_bits_limit(c.vobj) + 1;
    }
    if (c.aobj > 0) {
        m->abits = uint32_t(c.aobj);
        m->aring_base = iavobj_get_bits_start(c.aobj);
        m->aring_limit = iavobj_get_bits_limit(c.aobj) + 1;
    } else {
        m->abits = 0;
    }
    m->misc_n = 0;
}

int open_segment(plyr_video_ctx_t* v)
{
    pv_demux_t& d = v->d;
    fmt_movie_t* m = d.cur;
    if (!m || !d.fmt)
        return -1;
    const mw_stream_ops_t* ops = fio_ops();
    m->p_source = {ops, mw_stream_ctx_alloc()};
    m->p_idx = {ops, mw_stream_ctx_alloc()};
    attach_objects(v->c, m);
    const pv_segment_t& s = d.seg[d.seg_cur - 1];
    m->vdts_off = s.start;
    m->adts_off = s.audio_start > 0 ? s.start : 0;
    ctx_format_t* ctx = nullptr;
    mw_format_cmd(FMT_GEN_CTX_GET, 0, reinterpret_cast<mw_arg_t>(&ctx));
    if (!ctx || !m->p_source.ctx || !m->p_idx.ctx) {
        printk("plyr_video_demux_open_segment cannot open fmt");
        if (ctx)
            mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, reinterpret_cast<mw_arg_t>(ctx));
        d.fctx = nullptr;
        close_segment(d);
        return -1;
    }
    ctx->ctx_type = FMT_KIND_MOVIE;
    ctx->rec = m;
    d.fctx = ctx;
    const int r = d.fmt->open ? d.fmt->open(ctx) : -1;
    if (r < 0) {
        printk("plyr_video_demux_open_segment cannot open fmt");
        close_segment(d);
        return r;
    }
    if (!m->parsed && d.fmt->process)
        d.fmt->process(ctx, FMT_OP_PARSE, 0, 0);
    d.eos = 0;
    return r;
}

void make_current(plyr_video_ctx_t* v, int32_t seg)
{
    pv_demux_t& d = v->d;
    close_segment(d);
    d.seg_cur = seg;
    d.cur = d.seg[seg - 1].info;
    open_segment(v);
}

// The end-of-stream unit after the last frame: the decoder shows that frame at once instead of
// waiting for data that never comes.
void feed_end_nal(plyr_video_ctx_t* v)
{
    pv_demux_t& d = v->d;
    const int vobj = v->c.vobj;
    if (!d.fctx || !d.fmt || !d.fmt->process || vobj <= 0)
        return;
    const uint32_t wp_before = iavobj_get_bits_wp(vobj);
    d.fmt->process(d.fctx, FMT_OP_FEED_EOS, 0, 0);
    if (iavobj_get_bits_wp(vobj) != wp_before)
        pv_bits_fed(v, iavobj_get_next_checker_addr(vobj, wp_before), 0);
}

bool segment_failed(const pv_demux_t& d) { return !d.cur || d.cur->err || !d.cur->valid || !d.fctx; }

bool has_audio(const plyr_video_ctx_t* v) { return v->c.aobj > 0 && v->d.cur && v->d.cur->atype != 0; }

// After every feed: a broken segment stops the pipe; the end of a segment crosses to the next
// one or reports the end of the stream.
void check_eos(plyr_video_ctx_t* v, uint32_t mode)
{
    pv_demux_t& d = v->d;
    if (!d.cur)
        return;
    if (segment_failed(d)) {
        if (d.eos == 0)
            plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
        d.eos = 1;
        return;
    }
    if (d.eos != 0 || d.cur->vdts != MAX_TIMESTAMP || (has_audio(v) && d.cur->adts != MAX_TIMESTAMP))
        return;
    const bool backward = (mode & DIR_BW) != 0;
    pv_segment_t& s = d.seg[d.seg_cur - 1];
    if (!backward) {
        const uint64_t t = s.start + last_frame_time(d.cur);
        if (d.seg_cur >= d.seg_count) {
            feed_end_nal(v);
            d.eos = 1;
            printk("DMGR: demux eos %lld", static_cast<long long>(t));
            to_controller(v, PV_CTRL_EOS, uint32_t(t), mode);
            return;
        }
        printk("DMGR: demux cross split files -- %lld", static_cast<long long>(t));
        if (s.transition == 2) {
            to_controller(v, PV_CTRL_PLIST_EOS, uint32_t(t), mode);
            printk("DMGR: snd PMSG_VIDEO_PLIST_EOS to pbmgr");
        }
        make_current(v, d.seg_cur + 1);
        return;
    }
    if (d.seg_cur <= 1) {
        const uint64_t t = s.start + d.cur->first_pts;
        d.eos = 1;
        printk("DMGR: demux eos %lld", static_cast<long long>(t));
        to_controller(v, PV_CTRL_EOS, uint32_t(t), mode);
        return;
    }
    printk("DMGR: demux cross split files -- %lld", static_cast<long long>(s.start));
    make_current(v, d.seg_cur - 1);
    pv_segment_t& p = d.seg[d.seg_cur - 1];
    if (d.fctx) {
        const uint64_t t = p.start + last_frame_time(d.cur);
        d.fmt->process(d.fctx, FMT_OP_SEEK_BWD, mw_arg_t(uint32_t(t)), mw_arg_t(uint32_t(t >> 32)));
        d.fmt->process(d.fctx, 0xc, d.mode_word, 0);
    }
}

// Feeds up to n frames with the demuxer's code; the frames fed, or -1.
int feed(plyr_video_ctx_t* v, uint32_t code, uint32_t n)
{
    pv_demux_t& d = v->d;
    if (!d.fctx || !d.fmt || !d.fmt->process)
        return -1;
    const int vobj = v->c.vobj;
    const uint32_t wp_before = iavobj_get_bits_wp(vobj);
    const iavobj_t* o = iavobj_get(vobj);
    const uint32_t desc_before = o ? o->desc_wp : 0;
    const int r = d.fmt->process(d.fctx, code, n, 0);
    o = iavobj_get(vobj);
    uint32_t pictures = 0;
    if (o && o->desc_len) {
        const uint32_t slots = o->desc_count;
        const uint32_t a = (desc_before - o->desc_start) / sizeof(bits_info_t);
        const uint32_t b = (o->desc_wp - o->desc_start) / sizeof(bits_info_t);
        pictures = slots ? (b + slots - a) % slots : 0;
    }
    const uint32_t wp_after = iavobj_get_bits_wp(vobj);
    if (wp_after != wp_before)
        // Without video descriptors the demuxer's own count tells the pictures: bytes that held
        // none (a segment's end unit) must not be announced as one, or the decoder reports the
        // picture it never found as an error at the next end of its data.
        pv_bits_fed(v, iavobj_get_next_checker_addr(vobj, wp_before), pictures ? pictures : r > 0 ? uint32_t(r) : 0);
    return r < 0 ? -1 : int(pictures);
}

uint32_t play_code(plyr_video_ctx_t* v)
{
    switch (pv_play_state_locked(v)) {
    case PV_PLAYING:
        return has_audio(v) ? FEED_NORMAL : FEED_VIDEO_ONLY;
    case PV_SCAN_FWD:
        return v->d.mode_word | DIR_FW;
    case PV_SCAN_BWD:
        return v->d.mode_word | DIR_BW;
    case PV_PAUSED:
    case PV_LAST_FED:
        return v->c.direction ? (v->d.mode_word | DIR_BW) : (v->d.mode_word | DIR_FW);
    default:
        return 0;
    }
}

// Feeds n frames and runs the end check; a segment that ends inside the count hands the rest to
// the next one. Each crossing cutting its feed short would take that many frames off the lead the
// decoder has, until after some ten files it ran dry and lost its references. The frames fed, or -1.
int feed_across(plyr_video_ctx_t* v, uint32_t code, uint32_t n)
{
    pv_demux_t& d = v->d;
    const uint32_t mode = code == FEED_VIDEO_ONLY ? FEED_NORMAL : code;
    int total = 0;
    for (int32_t crossings = 0; crossings <= d.seg_count; ++crossings) {
        const int32_t seg = d.seg_cur;
        const int fed = d.fctx ? feed(v, code, n) : -1;
        if (fed < 0)
            return total > 0 ? total : -1;
        total += fed;
        check_eos(v, mode);
        if (segment_failed(d) || d.eos != 0 || d.seg_cur == seg || uint32_t(fed) >= n || (mode & DIR_BW))
            return total;
        n -= uint32_t(fed);
    }
    return total;
}

void feed_on_event(plyr_video_ctx_t* v, uint32_t n)
{
    pv_demux_t& d = v->d;
    if (g_gen != g_synced || d.eos != 0 || segment_failed(d) || v->c.vobj <= 0)
        return;
    const uint32_t code = play_code(v);
    if (code == 0)
        return;
    feed_across(v, code, n);
}

int32_t segment_of(const pv_demux_t& d, uint64_t t)
{
    int32_t k = 0;
    while (k < d.seg_count && d.seg[k].start + 100 <= t)
        ++k;
    return k == 0 ? 1 : k;
}

bool select_segment(plyr_video_ctx_t* v, uint64_t t)
{
    pv_demux_t& d = v->d;
    if (d.seg_count <= 1)
        return false;
    const int32_t k = segment_of(d, t);
    if (k == d.seg_cur)
        return false;
    make_current(v, k);
    return true;
}

void seek(plyr_video_ctx_t* v, uint64_t t, uint32_t seek_code, uint32_t mode_code)
{
    pv_demux_t& d = v->d;
    if (d.resume_pending)
        printk("DMGR: Reset resume a related values.");
    d.resume_pending = false;
    // A segment fed to its end keeps its end marks through a seek: it is opened afresh.
    const bool ended = d.eos != 0 || (d.cur && d.cur->vdts == MAX_TIMESTAMP);
    d.eos = 0;
    if (!select_segment(v, t) && ended && d.seg_cur > 0)
        make_current(v, d.seg_cur);
    if (!d.fctx)
        return;
    d.fmt->process(d.fctx, seek_code, mw_arg_t(uint32_t(t)), mw_arg_t(uint32_t(t >> 32)));
    d.fmt->process(d.fctx, mode_code, d.mode_word, 0);
    if (segment_failed(d))
        plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
}

uint32_t audio_frame_ticks(const fmt_movie_t* m) { return m ? pv_audio_frame_ticks(m->atype, m->srate) : 1; }

// The media information of a segment, parsed when the cache has not read it yet.
fmt_movie_t* segment_info(plyr_video_ctx_t* v, const char16_t* name)
{
    fmt_movie_t* m = nullptr;
    mw_format_cmd(FMT_GEN_CACHE_MOVIE, reinterpret_cast<mw_arg_t>(name), reinterpret_cast<mw_arg_t>(&m));
    if (!m)
        return nullptr;
    if (!m->parsed) {
        const int32_t fio = mw_impl_ids().fio_stream_id;
        const fmt_media_info_req_t r{v->d.fmt, m, fio, fio};
        mw_format_cmd(FMT_GEN_MEDIA_INFO, reinterpret_cast<mw_arg_t>(&r), 0);
    }
    return m;
}

// Segment k of a file's split files (k 0 the file itself) at start; false when it has none.
bool fill_segment(plyr_video_ctx_t* v, int32_t at, const char16_t* name, int k, uint64_t& start)
{
    pv_demux_t& d = v->d;
    pv_segment_t& s = d.seg[at];
    s = pv_segment_t{};
    if (k == 0) {
        std::memcpy(s.name, name, sizeof s.name);
        s.name[PLYR_NAME_UNITS - 1] = 0;
    } else if (dmf_get_split_file(VMP_KIND_MOVIE, name, s.name, PLYR_NAME_UNITS, k) < 0) {
        return false;
    }
    s.info = segment_info(v, s.name);
    if (!s.info)
        return false;
    s.start = start;
    s.audio_start = start + audio_frame_ticks(s.info);
    start += duration(s.info);
    return true;
}

// A text play list: every entry's file with its split files, one after the other; an entry whose
// file no format plays is passed over. The segment before each next entry has transition 2.
int build_plist(plyr_video_ctx_t* v, const char16_t* list_name)
{
    pv_demux_t& d = v->d;
    tplist_list_t list;
    if (!tplist_read_file(list_name, list)) {
        printk("plyr_video_demux_handler: Cannot open plist");
        return 0;
    }
    // The entries' names are kept without the drive: the list's own drive holds them.
    const std::u16string drive = list_name[0] && list_name[1] == u':' ? std::u16string{list_name[0], u':', u'\\'} : u"";
    uint64_t start = 0;
    uint32_t entries = 0;
    for (const tplist_item_t& it : list.items) {
        if (tplist_media_type(it.name.c_str()) != 2)
            continue;
        const std::u16string full = drive + it.name;
        if (full.size() >= size_t(PLYR_NAME_UNITS))
            continue;
        const mw_format_impl_t* fmt = nullptr;
        int32_t id = -1;
        if (!d.fmt && (!plyr_formats_find(v->c.formats, full.c_str(), &fmt, &id) || !fmt))
            continue;
        if (!d.fmt)
            d.fmt = fmt;
        const int n = std::max(dmf_get_segment_num(VMP_KIND_MOVIE, full.c_str()), 1);
        const int32_t first = d.seg_count;
        for (int k = 0; k < n; ++k) {
            if (d.seg_count >= PLYR_SEGMENTS_MAX) {
                printk("DMGR: the play list has more than %d segments, playing the first %d", PLYR_SEGMENTS_MAX,
                       PLYR_SEGMENTS_MAX);
                break;
            }
            if (!fill_segment(v, d.seg_count, full.c_str(), k, start))
                break;
            d.seg[d.seg_count].transition = 1;
            ++d.seg_count;
        }
        if (d.seg_count > first) {
            d.seg[d.seg_count - 1].transition = 2;
            ++entries;
        }
        if (d.seg_count >= PLYR_SEGMENTS_MAX)
            break;
    }
    if (d.seg_count == 0) {
        printk("plyr_video_demux_handler: Can not get registered format");
        return 0;
    }
    d.seg[d.seg_count - 1].transition = d.seg_count == 1 ? 0 : 3;
    d.entries = entries;
    d.seg_cur = 1;
    d.cur = d.seg[0].info;
    open_segment(v);
    return 1;
}

// Builds the segment list of the name and opens the first segment; 1 when a format takes it.
int build_and_open(plyr_video_ctx_t* v, const char16_t* name)
{
    pv_demux_t& d = v->d;
    close_segment(d);
    if (d.resume_pending)
        printk("DMGR: Reset resume a related values.");
    d.resume_pending = false;
    d.seg_count = 0;
    d.seg_cur = 0;
    d.cur = nullptr;
    d.entries = 1;
    d.file_errors = 0;
    d.error_reported = 0;
    if (mw_format_cmd(FMT_GEN_TYPE, 0, reinterpret_cast<mw_arg_t>(name)) == int(FT_PLIST))
        return build_plist(v, name);
    const mw_format_impl_t* fmt = nullptr;
    int32_t id = -1;
    if (!plyr_formats_find(v->c.formats, name, &fmt, &id) || !fmt) {
        printk("plyr_video_demux_handler: Can not get registered format");
        return 0;
    }
    d.fmt = fmt;
    int n = dmf_get_segment_num(VMP_KIND_MOVIE, name);
    if (n <= 0)
        n = 1;
    if (n > PLYR_SEGMENTS_MAX) {
        // The tables hold 64 segments: the rest of the recording is not played.
        printk("DMGR: %d segments, playing the first %d", n, PLYR_SEGMENTS_MAX);
        n = PLYR_SEGMENTS_MAX;
    }
    uint64_t start = 0;
    for (int k = 0; k < n; ++k) {
        if (!fill_segment(v, k, name, k, start))
            break;
        d.seg[k].transition = n == 1 ? 0 : (k + 1 == n ? 3 : 1);
        d.seg_count = k + 1;
    }
    if (d.seg_count == 0) {
        printk("plyr_video_demux_handler: Can not get registered format");
        return 0;
    }
    if (d.seg_count < n)
        d.seg[d.seg_count - 1].transition = d.seg_count == 1 ? 0 : 3;
    d.seg_cur = 1;
    d.cur = d.seg[0].info;
    open_segment(v);
    return 1;
}

void run_error(plyr_video_ctx_t* v, uint32_t status)
{
    pv_demux_t& d = v->d;
    if (status == 0x1c || status == 1) {
        if (d.error_reported)
            return;
        ++d.file_errors;
        const uint32_t total = iav_dec_copy().total_error_count;
        const char* what = status == 0x1c ? "MB" : "NO_4BYTEHEADER";
        if (total > d.total_limit || d.file_errors > d.file_limit) {
            printk("DMGR: Detected %s error from ucode, send DSP_RUN_TIME_ERROR msg", what);
            plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
            d.error_reported = 1;
        } else {
            printk("DMGR: Detected %s error from ucode, count %d, total errors %d", what, int(d.file_errors), int(total));
        }
        return;
    }
    printk("DMGR: Detected run time error status 0x%x from ucode, send DSP_RUN_TIME_ERROR msg", unsigned(status));
    plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
}

} // namespace

uint32_t pv_feed_gen() { return g_gen; }
void pv_feed_gen_next()
{
    plyr_wait_flg(PLYR_FLG_DEMUX);
    ++g_gen;
    plyr_set_flg(PLYR_FLG_DEMUX);
}
int32_t pv_last_feed_result() { return g_last_result; }
void pv_feed_reset()
{
    g_gen = 1;
    g_synced = 1;
    g_last_result = 0;
}

int plyr_video_demux_init(plyr_ctx_head_t* ctx)
{
    pv_demux_t& d = pv_of(ctx)->d;
    d = pv_demux_t{};
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("plyr_video_demux_init: can't create mutex");
        return -1;
    }
    d.mutex = int16_t(mtx);
    d.total_limit = 100;
    d.file_limit = 10;
    printk("DeMux manager ready");
    d.initialized = 1;
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}

int plyr_video_demux_dispatch(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_video_ctx_t* v = pv_of(ctx);
    pv_demux_t& d = v->d;
    plyr_wait_flg(PLYR_FLG_DEMUX);
    bool done = true;
    switch (cmd) {
    case PV_DMX_CLOSE:
        d.eos = 2;
        close_segment(d);
        break;
    case PV_DMX_FEED:
    case PV_DMX_FEED_FWD:
    case PV_DMX_FEED_BWD: {
        const uint32_t code = cmd == PV_DMX_FEED ? (has_audio(v) ? FEED_NORMAL : FEED_VIDEO_ONLY)
                              : cmd == PV_DMX_FEED_FWD ? (d.mode_word | DIR_FW)
                                                       : (d.mode_word | DIR_BW);
        g_last_result = feed_across(v, code, uint32_t(arg));
        break;
    }
    case PV_DMX_SEEK_V:
    case PV_DMX_SEEK_AV: {
        // The pictures go on from where they are fed (the feed may have crossed into a later
        // segment already): only the sound is placed, in the segment being fed. Sound from a
        // time in a later segment waits for that segment; from an earlier one, it is this
        // segment's from its start.
        const uint64_t t = get64(arg);
        d.eos = 0;
        if (d.seg_cur == 0)
            select_segment(v, t);
        const bool later = d.seg_cur > 0 && d.seg_cur < d.seg_count && t >= d.seg[d.seg_cur].start;
        if (d.fctx && cmd == PV_DMX_SEEK_AV && has_audio(v) && !later) {
            const uint64_t from = std::max(t, d.seg[d.seg_cur - 1].start);
            d.fmt->process(d.fctx, FMT_OP_AUDIO_FROM, mw_arg_t(uint32_t(from)), mw_arg_t(uint32_t(from >> 32)));
        } else if (d.cur) {
            d.cur->adts = MAX_TIMESTAMP;
        }
        if (segment_failed(d))
            plyr_stmgr_snd(PV_CTRL_ERROR, v->head.player_id, 0);
        break;
    }
    case PLYR_DMX_AUDIO_ERROR:
        printk("DMGR: Detected run time error from audio...");
        plyr_stmgr_snd(PV_CTRL_AUDIO_ERROR, v->head.player_id, 0);
        done = false;
        break;
    case PV_DMX_SYNC:
        g_synced = g_gen;
        break;
    case PV_DMX_OPEN: {
        auto* name = reinterpret_cast<char16_t*>(arg);
        char16_t copy[PLYR_NAME_UNITS] = {};
        if (name) {
            std::memcpy(copy, name, sizeof copy);
            copy[PLYR_NAME_UNITS - 1] = 0;
            plyr_mpl_rel(name);
        }
        build_and_open(v, copy);
        break;
    }
    case PV_DMX_MODE:
        d.mode_word = uint32_t(arg);
        break;
    case PV_DMX_SEEK_FWD:
        seek(v, get64(arg), FMT_OP_SEEK_FWD, 0xb);
        break;
    case PV_DMX_SEEK_BWD:
        seek(v, get64(arg), FMT_OP_SEEK_BWD, 0xc);
        break;
    case PV_DMX_SEEK_NOTE: {
        const uint64_t t = get64(arg);
        select_segment(v, t);
        if (d.fctx)
            d.fmt->process(d.fctx, 0x19, mw_arg_t(uint32_t(t)), mw_arg_t(uint32_t(t >> 32)));
        break;
    }
    case PV_EV_BITS_UPDATE:
        feed_on_event(v, uint32_t(arg));
        done = false;
        break;
    case PV_EV_BITS_0D:
        feed_on_event(v, 4);
        done = false;
        break;
    case PV_EV_EOS_SHOWN:
        to_controller(v, PV_CTRL_EOS, 0, 0);
        done = false;
        break;
    case PV_EV_PLIST_SHOWN:
        to_controller(v, PV_CTRL_PLIST_EOS, 0, 0);
        done = false;
        break;
    case PV_EV_RUN_ERROR:
        run_error(v, uint32_t(arg));
        done = false;
        break;
    default:
        done = false;
        break;
    }
    plyr_set_flg(PLYR_FLG_DEMUX);
    if (done)
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
    return 0;
}

int plyr_video_demux_func(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    const pv_demux_t& d = pv_of(ctx)->d;
    const auto* w = reinterpret_cast<const mw_arg_t*>(arg);
    if (!w)
        return -1;
    // Entries are the segments that start a play-list entry: here every movie is one entry.
    const auto n = int32_t(intptr_t(w[0]));
    if (cmd == 0xc0000206u) {
        auto* out = reinterpret_cast<uint64_t*>(w[1]);
        const bool ok = n >= 0 && n < d.entries && d.seg_count > 0;
        if (out)
            *out = ok ? d.seg[0].start : MAX_TIMESTAMP;
        return ok ? 0 : -1;
    }
    if (cmd == 0xc0000207u) {
        auto* out = reinterpret_cast<char16_t*>(w[1]);
        const bool ok = n >= 0 && n < d.entries && d.seg_count > 0;
        if (out) {
            if (ok)
                std::memcpy(out, d.seg[0].name, sizeof d.seg[0].name);
            else
                out[0] = 0;
        }
        return ok ? 0 : -1;
    }
    return -1;
}

uint64_t pv_stream_end(const plyr_video_ctx_t* v)
{
    const pv_demux_t& d = v->d;
    if (d.seg_count == 0)
        return 0;
    const pv_segment_t& s = d.seg[d.seg_count - 1];
    return s.start + last_frame_time(s.info);
}

uint64_t pv_next_entry_start(const plyr_video_ctx_t* v, uint64_t t)
{
    const pv_demux_t& d = v->d;
    for (int32_t k = 1; k < d.seg_count; ++k)
        if (d.seg[k - 1].transition == 2 && d.seg[k].start > t)
            return d.seg[k].start;
    return pv_stream_end(v);
}

const fmt_movie_t* pv_entry_media(const plyr_video_ctx_t* v, uint64_t t)
{
    const pv_demux_t& d = v->d;
    int32_t k = 0;
    while (k + 1 < d.seg_count && d.seg[k + 1].start <= t)
        ++k;
    return d.seg_count > 0 ? d.seg[k].info : nullptr;
}

uint32_t pv_entry_count(const plyr_video_ctx_t* v) { return v->d.entries; }

uint64_t pv_first_frame(const plyr_video_ctx_t* v)
{
    const pv_demux_t& d = v->d;
    return d.seg_count > 0 && d.seg[0].info ? d.seg[0].info->first_pts : 0;
}

uint64_t pv_next_feed_time(const plyr_video_ctx_t* v)
{
    const pv_demux_t& d = v->d;
    if (!d.cur)
        return 0;
    // The demuxer keeps the number of the next frame it feeds.
    return d.seg[d.seg_cur - 1].start + frames_time(d.cur, d.cur->vno);
}
