// The movie kind's commands 0xba002001-0xba002090: one table indexed by the code's distance from
// the first. Most only store a setting for the engine; settings the engine reads from other tasks
// are written under their recorder lock bit, and a command that cannot take the bit refuses.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/audio/audio_api.h"
#include "src/comsvc/mqueue.h"
#include "src/mw/mw_ext.h"
#include "src/mw/mw_glue.h"
#include "src/mw/mw_monitor.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_av_piv.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_still_blend.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/peripheral/acodec/aucodec.h"

namespace {

using cmd_fn = int (*)(rec_av_inst_t& a, mw_arg_t p);

constexpr uint32_t CMD_COUNT = REC_KIND_LAST - REC_KIND_FIRST + 1;
static_assert(CMD_COUNT == 144);

// Time-out of a lock bit taken by a command.
constexpr TMO CMD_LOCK_MS = 1000;

template <typename T>
T* rec(mw_arg_t p)
{
    return reinterpret_cast<T*>(p);
}

// Runs fn with the recorder lock bit held; -1 (nothing written) when the bit is not given back in
// time.
template <typename F>
int under(FLGPTN bit, F fn)
{
    if (recorder_wait_flags(bit, CMD_LOCK_MS) < 0)
        return -1;
    fn();
    recorder_set_flags(bit);
    return 0;
}

uint32_t frame_rate_of(uint32_t code) { return code <= 1 ? 30 : code <= 3 ? 60 : code; }

// The media record of a still-picture kind, or null.
rec_av_media_t* media_of(rec_av_inst_t& a, uint32_t kind)
{
    for (size_t i = 0; i < std::size(REC_AV_MEDIA_KINDS); ++i)
        if (REC_AV_MEDIA_KINDS[i] == kind)
            return &a.media[i];
    return nullptr;
}

// ---- settings ----------------------------------------------------------------------------------

int set_encode_type(rec_av_inst_t& a, mw_arg_t p) { return a.encode_type = uint8_t(p), 0; }
int set_capture_mode(rec_av_inst_t& a, mw_arg_t p) { return a.capture_mode = uint32_t(p), 0; }
int get_state(rec_av_inst_t& a, mw_arg_t) { return a.state; }
int set_first_gop_b(rec_av_inst_t& a, mw_arg_t p) { return a.enc_param[0].firstGOPstartB = uint8_t(p), 0; }
int get_first_gop_b(rec_av_inst_t& a, mw_arg_t) { return a.enc_param[0].firstGOPstartB; }
int set_piv_mode(rec_av_inst_t& a, mw_arg_t p) { return a.enc_param[0].piv_mode_sel = uint8_t(p), 0; }
int get_piv_mode(rec_av_inst_t& a, mw_arg_t) { return a.enc_param[0].piv_mode_sel; }

// Both streams' split mode.
int set_split_mode(rec_av_inst_t& a, mw_arg_t p)
{
    return under(REC_FLG_ENC_PARAM, [&] { a.movie_cfg[0].split_mode = a.movie_cfg[1].split_mode = uint32_t(p); });
}

int set_still_count(rec_av_inst_t& a, mw_arg_t p)
{
    return under(REC_FLG_STILL_CFG, [&] { a.still_cfg->count = uint32_t(p); });
}

int set_rec_limit(rec_av_inst_t& a, mw_arg_t p) { return a.rec_limit = uint32_t(p), 0; }

int set_jpeg_quality(rec_av_inst_t& a, mw_arg_t p) { return rec_set_still_quality(uint8_t(p), &a.quality_auto, a.jpeg_cfg); }

int set_stabilize(rec_av_inst_t& a, mw_arg_t p) { return a.vin_cfg->image_stabilize_strength = uint8_t(p), 0; }

// {u32 media kind, u32 format id, u32 stream id, char *name}
struct file_format_t {
    uint32_t kind, format_id, stream_id;
    const char* name;
};

void copy_ext(char16_t* dst, const char* src)
{
    // Ten bytes of name: up to five UTF-16 code units as the caller laid them out. A shorter
    // name ends at its terminator, which may be the last unit of the caller's array ("MP4" is 8
    // bytes), so nothing is read past it.
    char16_t units[5] = {};
    for (size_t i = 0; src && i < std::size(units); ++i) {
        std::memcpy(&units[i], src + 2 * i, sizeof units[i]);
        if (units[i] == 0)
            break;
    }
    std::memcpy(dst, units, sizeof units);
}

int set_file_format(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* f = rec<const file_format_t>(p);
    if (!f)
        return -1;
    printk("MW_REC_SET_FILE_FORMAT");
    if (f->kind == 1) {
        if (f->stream_id > 1) {
            printk("MW_REC_SET_FILE_FORMAT: unsupport stream_id %d", int(f->stream_id));
            return 0;
        }
        rec_movie_info_t& m = a.movie_cfg[f->stream_id];
        m.format_id = f->format_id;
        copy_ext(reinterpret_cast<char16_t*>(m.ext), f->name);
        // A movie's kind-2 record follows it.
        rec_av_media_t* k2 = media_of(a, 2);
        k2->format_id = f->format_id;
        copy_ext(k2->name, f->name);
        return 0;
    }
    if (rec_av_media_t* m = media_of(a, f->kind)) {
        m->format_id = f->format_id;
        copy_ext(m->name, f->name);
    }
    return 0;
}

// Both streams' size limit in MB, at most 3750.
int set_size_limit(rec_av_inst_t& a, mw_arg_t p)
{
    const uint32_t mb = uint32_t(p) > REC_AV_SIZE_LIMIT_MAX_MB ? REC_AV_SIZE_LIMIT_MAX_MB : uint32_t(p);
    return under(REC_FLG_ENC_PARAM, [&] { a.movie_cfg[0].size_limit_mb = a.movie_cfg[1].size_limit_mb = mb; });
}

// {u32 media kind, u32 stream, u32 sub-stream, u32 value}
struct set_stream_t {
    uint32_t kind, stream, sub, value;
};

int set_stream(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* s = rec<const set_stream_t>(p);
    if (!s)
        return -1;
    printk("MW_REC_SET_STREAM");
    if (s->kind == 1) {
        if (s->sub > 1) {
            printk("MW_REC_SET_STREAM: unsupport stream_id %d", int(s->sub));
            return 0;
        }
        a.movie_cfg[s->sub].stream_impl = s->stream;
        a.movie_cfg[s->sub].companion_impl = s->value;
        return 0;
    }
    if (rec_av_media_t* m = media_of(a, s->kind))
        m->stream_id = s->stream;
    return 0;
}

int set_interval_capture(rec_av_inst_t& a, mw_arg_t p)
{
    a.interval_capture = uint8_t(p);
    a.enc_param[0].interval_capture = a.enc_param[1].interval_capture = uint8_t(p);
    return 0;
}

int set_deinterlace(rec_av_inst_t& a, mw_arg_t p) { return a.deinterlace = uint8_t(p), 0; }

// CAVLC coding needs a core clock above 180 MHz.
int set_cavlc(rec_av_inst_t& a, mw_arg_t p)
{
    constexpr uint32_t CAVLC_MIN_CORE_HZ = 180000000;
    if (rct_get_core_freq() > CAVLC_MIN_CORE_HZ) {
        a.cavlc = uint32_t(p);
        return 0;
    }
    if (p != 0)
        printk("ERR: CAVLC encoding needs a core clock above 180 MHz on this chip");
    a.cavlc = 0;
    return 0;
}

// {s32 w, s32 h}
int set_thumb_wh(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const int32_t>(p);
    if (!v)
        return -1;
    a.thumb_w = uint16_t(v[0]);
    a.thumb_h = uint16_t(v[1]);
    return 0;
}

int set_no_pipelineflush(rec_av_inst_t& a, mw_arg_t p)
{
    return under(REC_FLG_PREPROC, [&] {
        a.vin_cfg->preview_format = uint8_t((a.vin_cfg->preview_format & 0x7f) | (uint32_t(p) & 1) << 7);
    });
}

// {u8 noise filter, u8 stabilisation}
int set_strengths(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* b = rec<const uint8_t>(p);
    if (!b)
        return -1;
    a.vin_cfg->noise_filter_strength = b[0];
    a.vin_cfg->image_stabilize_strength = b[1];
    return 0;
}

// The video-mode class of the encode height.
int get_mode_class(rec_av_inst_t& a, mw_arg_t)
{
    const uint16_t h = a.vin_cfg->encode_h;
    const uint8_t mode = a.venc_cfg[0].mode;
    if (h == 720)
        return 5;
    if (h == 1080 || h == 1088)
        return mode == 2 ? 4 : mode == 1 ? 6 : 0xffff;
    if (h == 480)
        return mode == 2 ? 1 : (mode == 1 || a.vin_cfg->encode_w == 848) ? 3 : 0xffff;
    if (h == 576)
        return 2;
    return 0xffff;
}

int set_pause_new_file(rec_av_inst_t& a, mw_arg_t p)
{
    a.pause_new_file = uint8_t(p);
    rec_av_link_pool(a);
    return 0;
}
int check_ready(rec_av_inst_t& a, mw_arg_t) { return a.state != REC_STATE_IDLE && !a.encoding ? 0 : -1; }
int set_rec_thm(rec_av_inst_t& a, mw_arg_t p)
{
    a.rec_thm = uint8_t(p);
    rec_av_link_pool(a);
    return 0;
}
int set_quality_cb(rec_av_inst_t& a, mw_arg_t p) { return a.quality_cb = reinterpret_cast<int (*)(uint16_t)>(p), 0; }
int set_quality_arg(rec_av_inst_t& a, mw_arg_t p) { return a.quality_arg = uint16_t(p), 0; }
int set_raw_flag(rec_av_inst_t& a, mw_arg_t p) { return a.raw_flag = uint8_t(p), 0; }

int set_readout_mode(rec_av_inst_t& a, mw_arg_t p)
{
    return under(REC_FLG_PREPROC, [&] { a.vin_cfg->sensor_readout_mode = uint32_t(p); });
}

int get_piv_busy(rec_av_inst_t& a, mw_arg_t) { return a.piv_busy; }
// The quick-view and interval-capture hand-shake. A movie recorded by interval capture takes its
// next frame here: the application's time-lapse clock sends this once an interval.
int set_quickview_mark(rec_av_inst_t& a, mw_arg_t)
{
    const int r = recorder_set_flags(REC_FLG_QUICKVIEW);
    if (a.interval_active && a.encoding)
        return start_interval_capture(1) == 0 ? r : -1;
    return r;
}

// Post-processing callbacks: four slots.
int pp_register(rec_av_inst_t& a, mw_arg_t p) { return rec_pp_register(a.pp_fn, p); }

// An unknown mode is refused here (the photo kind answers 0 for it).
int pp_enable(rec_av_inst_t& a, mw_arg_t p) { return rec_pp_enable(a.pp_mode, a.pp_any, p, -1); }

int refer_first_pic(rec_av_inst_t& a, mw_arg_t) { return mw_rec_av_refer(a.index, REC_AV_INST_FIRST_PIC); }
int refer_yuv_done(rec_av_inst_t& a, mw_arg_t) { return mw_rec_av_refer(a.index, REC_AV_INST_YUV_DONE); }
int refer_third_step(rec_av_inst_t& a, mw_arg_t) { return mw_rec_av_refer(a.index, REC_AV_INST_THIRD_STEP); }
int set_gblend_on(rec_av_inst_t& a, mw_arg_t p) { return a.gblend_on = uint8_t(p), 0; }
int graphics_blend(rec_av_inst_t& a, mw_arg_t p) { return rec_av_graphics_blend(a, rec<const rec_blend_header_t>(p)); }
int set_raw_mode(rec_av_inst_t& a, mw_arg_t p) { return a.raw_mode = uint8_t(p), 0; }
int get_raw_mode(rec_av_inst_t& a, mw_arg_t) { return a.raw_mode; }

// The IAV memory a recording may plan with.
int iav_space(const rec_av_inst_t& a)
{
    int free = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
    if (a.rec_thm_prerec)
        free -= 0x80000;
    return free - 0x40000;
}
int get_iav_space(rec_av_inst_t& a, mw_arg_t) { return iav_space(a); }
int get_noncached_space(rec_av_inst_t&, mw_arg_t) { return VMP_system_cmd(MW_SYS_MPL_CHK, 2, 0); }

// {s32 num, s32 den}
int set_trick(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const int32_t>(p);
    if (!v)
        return -1;
    a.trick_num = int16_t(v[0]);
    a.trick_den = int16_t(v[1]);
    printk("AV_REC: Set trick record factor %d/%d", int(v[0]), int(v[1]));
    return 0;
}

int audio_frames_per_block(const rec_av_inst_t& a)
{
    const uint8_t t = a.audio_cfg->encoder_type;
    return t == REC_AUDIO_AAC_HALF_MONO ? 24 : t == REC_AUDIO_AC3 ? 32 : 48;
}
int get_audio_n(rec_av_inst_t& a, mw_arg_t) { return audio_frames_per_block(a); }
// The audio encoder's largest frame in bytes (the media API sizes the audio buffer with it).
int get_audio_frame_max(rec_av_inst_t& a, mw_arg_t) { return int(audio_enc_max_frame_bytes(a.audio_cfg->encoder_type)); }
int get_frame_rate(rec_av_inst_t& a, mw_arg_t) { return int(frame_rate_of(a.venc_cfg[0].vout_frame_rate)); }

int get_format_id(rec_av_inst_t& a, mw_arg_t p)
{
    const uint32_t kind = uint32_t(p) == 1 ? 2 : uint32_t(p);
    const rec_av_media_t* m = media_of(a, kind);
    return m ? int(m->format_id) : 0;
}

// {s32 x4}: the third and fourth in swapped order.
int set_thumb_four(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const int32_t>(p);
    if (!v)
        return -1;
    a.thumb_w = uint16_t(v[0]);
    a.thumb_h = uint16_t(v[1]);
    a.thumb_x3 = uint16_t(v[3]);
    a.thumb_x4 = uint16_t(v[2]);
    return 0;
}

int get_aspect_code(rec_av_inst_t& a, mw_arg_t)
{
    struct ar_t {
        uint16_t x, y;
        int code;
    };
    constexpr ar_t AR[] = {{16, 9, 2}, {4, 3, 1}, {3, 2, 3}, {1, 1, 4}};
    const rec_movie_info_t& m = a.movie_cfg[0];
    for (const ar_t& r : AR)
        if (m.ar_x == r.x && m.ar_y == r.y)
            return r.code;
    printk("ar_x = %d  , ar_y = %d", int(m.ar_x), int(m.ar_y));
    return 0;
}

int set_car_surveillance(rec_av_inst_t& a, mw_arg_t p)
{
    a.car_surveillance = uint8_t(p);
    printk("ME_REC_SET_CAR_SURVEILLANCE_MODE %d", int(a.car_surveillance));
    return 0;
}

int copy_vin_cfg(rec_av_inst_t& a, mw_arg_t p)
{
    auto* out = rec<video_preproc_t>(p);
    if (a.state == REC_STATE_IDLE || !out)
        return 0;
    *out = *a.vin_cfg;
    return 0;
}

template <int N>
int set_monitor(rec_av_inst_t& a, mw_arg_t p)
{
    a.monitor[N] = uint32_t(p);
    rec_av_link_pool(a);
    return 0;
}
int get_vdsp_monitor(rec_av_inst_t& a, mw_arg_t) { return int(a.monitor[REC_AV_MON_VDSP]); }
int set_calib_cb(rec_av_inst_t& a, mw_arg_t p) { return a.calib_cb = rec<rec_calib_fn>(p), 0; }
int get_mctf_on(rec_av_inst_t& a, mw_arg_t) { return a.mctf_on; }

// The stream-0 encode record for a Sony-style AVC stream.
int set_sony_avc(rec_av_inst_t& a, mw_arg_t p)
{
    rec_sony_avc(&a.enc_param[0], uint8_t(p));
    return 0;
}

int get_car_surveillance(rec_av_inst_t& a, mw_arg_t p)
{
    if (auto* out = rec<uint32_t>(p))
        *out = a.car_surveillance;
    return 0;
}

// {u8 index kind, u8}
int set_index_kind(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* b = rec<const uint8_t>(p);
    if (!b)
        return -1;
    a.movie_cfg[0].index_kind = b[0];
    a.movie_cfg[0].index_extra = b[1];
    return 0;
}
int get_index_extra(rec_av_inst_t& a, mw_arg_t) { return a.movie_cfg[0].index_extra; }
int get_index_kind(rec_av_inst_t& a, mw_arg_t) { return a.movie_cfg[0].index_kind; }
int set_prerec_ms(rec_av_inst_t& a, mw_arg_t p) { return a.prerec_ms = uint32_t(p), 0; }

int set_align(rec_av_inst_t& a, mw_arg_t p)
{
    const uint32_t b = uint32_t(p);
    a.h_align = uint8_t(1 + (b & 1) - (b >> 1 & 1));
    a.v_align = uint8_t(1 + (b >> 4 & 1) - (b >> 5 & 1));
    return 0;
}

int set_length_limit(rec_av_inst_t& a, mw_arg_t p) { return a.movie_cfg[0].length_limit_s = uint32_t(p), 0; }

// ---- the DSP ------------------------------------------------------------------------------------

// The video input to timer mode, with the caller's record when one is given.
int timer_mode(rec_av_inst_t&, mw_arg_t p)
{
    const uint8_t none[1] = {0};
    iav_timer_mode_from_video(p ? rec<const uint8_t>(p) : none);
    return 0;
}

// The video output switched while encoding, then one frame waited for.
int vout_switch(rec_av_inst_t& a, mw_arg_t p)
{
    if (!a.encoding)
        return 0;
    iav_switch_vout_in_encoding(uint32_t(p));
    VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 100);
    return 0;
}

// Motion-compensated noise filtering takes effect at once only with the filter strength 0x80.
constexpr uint8_t MCTF_FILTER_STRENGTH = 0x80;

int set_mctf_on(rec_av_inst_t& a, mw_arg_t p)
{
    const uint8_t on = uint32_t(p) == 1 ? 1 : 0;
    if (!a.encoding) {
        a.mctf_on = on;
        printk(on ? "TURN ON MCTF" : "TURN OFF MCTF");
    }
    if (a.vin_cfg->noise_filter_strength == MCTF_FILTER_STRENGTH) {
        const uint32_t special[3] = {16, on, 0};
        dsp_cmd_special(special);
        a.mctf_on = on;
    }
    return 0;
}

int set_mctf_strength(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* m = rec<const mctf_strength_t>(p);
    if (!m)
        return -1;
    *a.mctf_info = *m;
    if (a.vin_cfg->noise_filter_strength == MCTF_FILTER_STRENGTH) {
        printk("mctf_info->selection_mode = %d", int(a.mctf_info->v[0]));
        iav_mctf_setup(a.mctf_info->v);
    } else {
        printk("noise_filter_strength %d != 128 ", int(a.vin_cfg->noise_filter_strength));
    }
    return 0;
}

// Pre-recording needs room on the card for what the video buffer holds beyond one second.
int precord_check(rec_av_inst_t& a, mw_arg_t)
{
    printk("MW_REC_PRECORD");
    const int64_t need_kb =
        (int64_t(a.video_size.threshold) - int64_t(a.venc_cfg[0].average_bitrate / 8)) / 1024;
    if (int64_t(mw_get_cur_freespace()) <= need_kb) {
        printk(" MW_REC_PRECORD not premit ");
        return -1;
    }
    return 0;
}

// The pre-recorded time in ms into the caller's word: the stream-0 frames buffered from the first
// IDR on, less whole IDR periods while what stays covers the pre-record time (what the trimming of
// the start will keep).
constexpr uint8_t PREREC_RUNNING = 0x11;
constexpr uint32_t FRAME_TYPE_IDR = 1;
// Descriptors a walk visits at most: the largest descriptor ring of a video object.
constexpr uint32_t PREREC_WALK_MAX = 0x10000;

int prerec_time(rec_av_inst_t& a, mw_arg_t p)
{
    auto* out = rec<uint32_t>(p);
    if (!out)
        return -1;
    *out = 0;
    if (a.prerec_state != PREREC_RUNNING)
        return 0;
    const rec_movie_info_t& m = a.movie_cfg[0];
    const int obj = int(m.video_obj);
    const iavobj_t* o = iavobj_get(obj);
    if (!o || !m.tick)
        return 0;
    uint32_t count = 0;
    bool seen_idr = false;
    const uint32_t n = std::min<uint32_t>(uint32_t(std::max(o->filled, 0)), PREREC_WALK_MAX);
    for (uint32_t i = 1; i <= n; ++i) {
        const bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (!d || bits_info_no_data(*d))
            break;
        if (d->pts == IAVOBJ_TAKEN_PTS || fmt_check_frame_desc(d) != 0)
            continue;
        seen_idr = seen_idr || (d->len_type & 7) == FRAME_TYPE_IDR;
        count += seen_idr ? 1 : 0;
    }
    const uint32_t rate = m.time_scale / m.tick + 1;
    uint32_t ms = uint32_t(uint64_t(count) * 1000 / rate);
    if (a.prerec_ms && ms >= a.prerec_ms) {
        const uint32_t period = uint32_t(uint64_t(m.N) * std::max<uint32_t>(m.idr_interval, 1) * 1000 / rate);
        while (period && ms >= period && ms - period >= a.prerec_ms)
            ms -= period;
    } else if (a.prerec_ms) {
        printk("The prerecorded time %u is not more than %u", ms, a.prerec_ms);
    }
    *out = ms;
    return 0;
}

// ---- encoder records ---------------------------------------------------------------------------

// A monitor id as the setters take it (255: none).
int monitor_id(const rec_av_inst_t& a, int which) { return int(a.monitor[which]); }

// The buffer reserve times of a bit-rate change, in 100 ms.
void print_reserve_times(const rec_av_inst_t& a)
{
    const uint32_t frame = audio_enc_max_frame_bytes(a.audio_cfg->encoder_type);
    const uint32_t n = uint32_t(audio_frames_per_block(a));
    const uint32_t fps = frame_rate_of(a.venc_cfg[0].vout_frame_rate);
    const uint32_t vbytes = a.venc_cfg[0].average_bitrate / 8;
    const auto per = [](uint64_t num, uint64_t den) { return den ? int(num / den) : 0; };
    printk("audio frame size: %d ", int(frame));
    printk("Video bitstream buffer Reserved time (100ms) = %d", per(uint64_t(a.video_size.bits_size) * 10, vbytes));
    printk("Video descriptor buffer Reserved time (100ms) = %d", per(uint64_t(a.video_size.desc_size) * 10, fps * 16));
    printk("Audio bitstream buffer Reserved time (100ms) = %d", per(uint64_t(a.audio_size.bits_size) * 10, uint64_t(frame) * n));
    printk("Audio descriptor buffer Reserved time (100ms) = %d", per(uint64_t(a.audio_size.desc_size) * 10, n * 16));
}

// One stream's bit rate with its packed VBR limits.
int video_bitrate(rec_av_inst_t& a, uint8_t mode, uint8_t stream, uint32_t average, uint32_t packed)
{
    if (stream > 1) {
        printk("MW_REC_VIDEO_SET_BITRATE: unsupport stream_id %d", int(stream));
        return 0;
    }
    const rec_video_brate_arg_t arg{.info = &a.movie_cfg[stream], .enc = &a.enc_param[0], .setup = &a.venc_cfg[stream],
                                    .req = {.mode = mode, .spare = 0, .average = average,
                                            .maximum = rec_vbr_cntl_max(average, packed),
                                            .minimum = rec_vbr_cntl_min(average, packed)},
                                    .vbr_cntl = &packed, .monitor = monitor_id(a, REC_AV_MON_RATE_CORR)};
    const int r = rec_set_video_bitrate(&arg);
    print_reserve_times(a);
    return r;
}

// {u8 mode, u32 average, u32 packed limits, u8, u8 stream id}
struct bitrate_packed_t {
    uint8_t mode;
    uint32_t average;
    uint32_t packed;
    uint8_t b12;
    uint8_t stream;
};
static_assert(offsetof(bitrate_packed_t, stream) == 13);

int set_bitrate_packed(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* b = rec<const bitrate_packed_t>(p);
    if (!b)
        return -1;
    printk("MW_REC_VIDEO_SET_BITRATE");
    if (a.encoding)
        return 0;
    a.vbr_calibrate = 0;
    return video_bitrate(a, b->mode, b->stream, b->average, b->packed);
}

// {u8 mode, u8 stream id, u16, u32 average, u32 maximum, u32 minimum}
struct bitrate_direct_t {
    uint8_t mode;
    uint8_t stream;
    uint16_t h2;
    uint32_t average, maximum, minimum;
};
static_assert(sizeof(bitrate_direct_t) == 16);

int set_bitrate_direct(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* b = rec<const bitrate_direct_t>(p);
    if (!b)
        return -1;
    printk("MW_REC_VIDEO_SET_BITRATE");
    if (a.encoding)
        return 0;
    a.vbr_calibrate = 1;
    // A zero average packs no limits rather than dividing by it.
    const uint64_t avg = b->average;
    const uint32_t packed = avg ? rec_vbr_cntl_pack(0, 0, uint32_t(uint64_t(b->minimum) * 100 / avg),
                                                    uint32_t(uint64_t(b->maximum) * 64 / avg))
                                : 0;
    return video_bitrate(a, b->mode, b->stream, b->average, packed);
}

int set_deblocking(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* d = rec<const rec_deblock_req_t>(p);
    return d ? rec_set_deblocking(d, &a.enc_param[0]) : -1;
}

// The codec's rate configuration word of a sampling rate.
uint8_t sr_config(uint32_t rate)
{
    uint8_t cfg[2] = {};
    aucodec_get_sr_config(rate, cfg);
    return cfg[0];
}

int set_audio(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* r = rec<const rec_audio_req_t>(p);
    if (!r)
        return -1;
    const uint32_t old_rate = a.audio_cfg->sample_rate;
    if (rec_set_audio(r, a.audio_cfg) < 0)
        return -1;
    if (a.audio_cfg->sample_rate != old_rate) {
        mw_wait_beep_done();
        if (under(REC_FLG_H264_SETUP, [&] { a.venc_cfg[0].audio_in_freq = sr_config(a.audio_cfg->sample_rate); }) < 0)
            return -1;
        mw_audio_wake_task();
        dly_tsk(10);
    }
    const int avsync = monitor_id(a, REC_AV_MON_AVSYNC);
    if (avsync != 255) {
        mw_mon_set_t rate{0xb100800cu, a.audio_cfg->sample_rate};
        mw_monitor_cmd(MW_MON_SET_PARAM, mw_arg_t(avsync), mw_arg_t(&rate));
    }
    return 0;
}

// {u16 gain, u16 time ms}
template <bool In>
int set_fade(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint16_t>(p);
    if (!v)
        return -1;
    const rec_fade_req_t req{.setup = &a.venc_cfg[0], .fade = a.fade_cfg, .audio = a.audio_cfg, .gain = v[0], .time_ms = v[1]};
    return In ? rec_set_fade_in(&req) : rec_set_fade_out(&req);
}

int video_fade(rec_av_inst_t& a, mw_arg_t p) { return rec_video_fade(uint8_t(p), a.fade_cfg); }

// {GOP request, u8 stream id}
struct gop_cmd_t {
    rec_gop_req_t gop;
    uint8_t stream;
};

int set_gop(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* g = rec<const gop_cmd_t>(p);
    if (!g)
        return -1;
    printk("MW_REC_VIDEO_SET_GOP");
    if (g->stream > 1) {
        printk("MW_REC_VIDEO_SET_GOP: unsupport stream_id %d", int(g->stream));
        return 0;
    }
    return rec_set_gop(&g->gop, &a.venc_cfg[g->stream]);
}

int set_mctf(rec_av_inst_t& a, mw_arg_t) { return rec_set_mctf(a.mctf_cfg); }

// {u32 new rate, u32 configured rate}
int brate_realtime(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    return v ? rec_set_video_brate_realtime(v[0], v[1], a.encoding) : -1;
}

int set_iidr(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* r = rec<const rec_iidr_req_t>(p);
    return r ? rec_set_iidr_adjust(r, &a.enc_param[0]) : -1;
}

// {u8 enable, u8 up-sampling rate}
int slow_shutter(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* b = rec<const uint8_t>(p);
    if (!b)
        return -1;
    const rec_slow_shutter_req_t req{.enc = &a.enc_param[0], .enable = b[0], .upsampling = b[1],
                                     .image_flag = a.encoding, .image_enable = a.state,
                                     .monitors = {monitor_id(a, REC_AV_MON_VDSP), monitor_id(a, REC_AV_MON_AVSYNC),
                                                  monitor_id(a, REC_AV_MON_VDSP2)},
                                     .image_busy = a.interval_active};
    return rec_set_slow_shutter(&req);
}

// ---- geometry and stills -----------------------------------------------------------------------

// The preview and encode-size arguments over one stream's records; the preview position comes
// back into win_x, win_y.
struct preview_args {
    rec_av_inst_t& a;
    int16_t x, y;
    rec_preview_args_t args;
    preview_args(rec_av_inst_t& inst, uint8_t stream)
        : a(inst), x(int16_t(inst.win_x)), y(int16_t(inst.win_y)),
          args{.pp = inst.vin_cfg, .setup = &inst.venc_cfg[stream], .enc = &inst.enc_param[stream],
               .info = &inst.movie_cfg[stream], .real_w_1080 = &inst.cap1080_w, .capture_1080 = &inst.cap1080,
               .encoding = &inst.encoding, .x = &x, .y = &y, .align_h = inst.h_align, .align_v = inst.v_align,
               .state = inst.state}
    {
    }
    ~preview_args()
    {
        a.win_x = uint32_t(uint16_t(x));
        a.win_y = uint32_t(uint16_t(y));
    }
    preview_args(const preview_args&) = delete;
    preview_args& operator=(const preview_args&) = delete;
};

// {u32 width, u32 height}
int set_thm_size(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    return v ? rec_set_thm_size(a.still_cfg, uint16_t(v[0]), uint16_t(v[1])) : -1;
}

int set_thm_size_any(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    return v ? rec_set_thm_size_any(a.still_cfg, uint16_t(v[0]), uint16_t(v[1])) : -1;
}


int set_encoder_config(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* c = rec<const rec_encoder_config_t>(p);
    if (!c)
        return -1;
    printk("MW_REC_SET_ENCODER_CONFIG");
    if (c->stream > 1) {
        printk("MW_REC_SET_ENCODER_CONFIG: unsupport stream_id %d", int(c->stream));
        return 0;
    }
    if (c->type == 2) {
        const rec_size_words_t still{c->type, c->width, c->height, c->aspect};
        return rec_set_still_size(&still, a.still_cfg);
    }
    if (c->type == 4) {
        const rec_size_words_t raw{c->type, c->width, c->height, c->aspect};
        return rec_set_rawmem_size(&raw, &a.rawmem);
    }
    if (c->type != 1)
        return 0;
    const h264_enc_setup_t& setup = a.venc_cfg[c->stream];
    const rec_size_req_t size{.b0 = 0, .b1 = 0, .aspect = uint8_t(c->aspect), .store = c->stream,
                              .width = uint16_t(c->width), .height = uint16_t(c->height), .mode = setup.mode,
                              .b9 = c->b16, .out_rate = uint16_t(setup.vout_frame_rate)};
    preview_args pa(a, c->stream);
    return rec_set_video_size(&pa.args, &size);
}

int update_preview(rec_av_inst_t& a, mw_arg_t)
{
    preview_args pa(a, 0);
    return rec_update_preview(&pa.args);
}

// The video-mode request of the movie kind on its preview records and monitors.
rec_video_mode_args_t video_mode_args(rec_av_inst_t& a, preview_args& pa)
{
    return {.preview = &pa.args,
            .jpeg = nullptr,
            .jpeg_count = 0,
            .deinterlace_720 = a.deinterlace,
            .vdsp2_monitor = monitor_id(a, REC_AV_MON_VDSP2),
            .avsync_monitor = monitor_id(a, REC_AV_MON_AVSYNC),
            .vdsp_monitor = monitor_id(a, REC_AV_MON_VDSP)};
}

// The input's video mode: capture size, rates and encode size from the input status and the mode
// table, the preview refitted, the secondary stream at the same input rate, the movie's tick by
// the output rate.
int video_mode(rec_av_inst_t& a, mw_arg_t)
{
    int result = 0;
    {
        preview_args pa(a, 0);
        rec_video_mode_args_t m = video_mode_args(a, pa);
        if (rec_set_video_mode(&m) != 0)
            return -1;
        // The JPEG configurations take the input's rate code too.
        if (under(REC_FLG_PIV_JPEG, [&] {
                for (jpeg_enc_cfg_t* j : {a.piv_jpeg, a.jpeg_cfg, a.mjpeg_jpeg})
                    j->frame_rate = uint8_t(a.vin_cfg->vin_frame_rate);
            }) < 0)
            return -1;
        result = rec_update_preview(&pa.args);
    }
    return under(REC_FLG_H264_SETUP | REC_FLG_ENC_PARAM, [&] {
        a.venc_cfg[1].vin_frame_rate = a.venc_cfg[0].vin_frame_rate;
        a.movie_cfg[0].time_scale = 180000;
        a.movie_cfg[0].tick = rec_av_movie_tick(a.venc_cfg[0].vout_frame_rate);
    }) < 0 ? -1 : result;
}

// A new input format {u8 VIN mode, u8, u8 aspect (the core's), u8 store flag, u16 width, u16
// height, u8 scan mode, u8, u16 output rate code}: the record is the size request. Sensor VIN
// modes 11 and 12 take the sensor mode's own size, progressive. The input is applied before its
// size, so that the size refits the capture and the preview; the secondary stream goes back to
// its SD default and the movie's tick follows the output rate.
int vin_change(rec_av_inst_t& a, mw_arg_t p)
{
    static_assert(sizeof(rec_size_req_t) == 12 && offsetof(rec_size_req_t, out_rate) == 10);
    const auto* in = rec<const rec_size_req_t>(p);
    if (!in)
        return -1;
    rec_size_req_t size = rec_vin_change_size(*in, *a.vin_cfg);
    int result = 0;
    {
        preview_args pa(a, 0);
        rec_video_mode_args_t m = video_mode_args(a, pa);
        if (rec_apply_input_mode(&m, &size) != 0)
            return -1;
        result = rec_set_video_size(&pa.args, &size);
    }
    return under(REC_FLG_H264_SETUP | REC_FLG_ENC_PARAM, [&] {
        *a.secondary_size = rec_secondary_size_t{0, 1, 352, 240, 352, 240};
        a.venc_cfg[1].vout_frame_rate = 1;
        a.venc_cfg[1].mode = 1;
        a.movie_cfg[0].time_scale = 180000;
        a.movie_cfg[0].tick = rec_av_movie_tick(a.venc_cfg[0].vout_frame_rate);
    }) < 0 ? -1 : result;
}

// The input's capture size again (after an input switch), once no picture in a movie is pending:
// a picture that never completes refuses the command after the engine's bound.
int video_input(rec_av_inst_t& a, mw_arg_t)
{
    if (a.state == REC_STATE_IDLE)
        return 0;
    for (uint32_t waited = 0; a.piv_busy; ++waited) {
        if (waited >= REC_ENGINE_WAIT_MS) {
            printk("rec: a picture in the movie is still pending, video input unchanged");
            return -1;
        }
        dly_tsk(1);
    }
    int16_t x = int16_t(a.win_x), y = int16_t(a.win_y);
    return rec_set_video_input(a.vin_cfg, &x, &y);
}

// ---- pause, resume and the mux manager ---------------------------------------------------------

// Passes codes to the EXT implementation for each extra-data track with a task.
void ext_tracks_pass(const rec_av_inst_t& a, std::initializer_list<mw_cmd_t> codes)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        const rec_av_ext_track_t& x = a.ext_tracks[t];
        if (x.type == 0 || x.ext_task < 0)
            continue;
        for (mw_cmd_t c : codes)
            mw_ext_cmd(c, 0, mw_arg_t(x.ext_task));
    }
}

int resume(rec_av_inst_t& a, mw_arg_t)
{
    if (a.interval_active)
        return 0;
    const rec_resume_req_t req{.setup = &a.venc_cfg[0], .enc = &a.enc_param[0], .audio = a.audio_cfg,
                               .encode_type = a.encode_type, .encoding = &a.encoding, .cavlc = uint8_t(a.cavlc != 0),
                               .avsync_monitor = monitor_id(a, REC_AV_MON_AVSYNC)};
    const int r = rec_resume_movie_recorder(&req, a.stop_pending);
    if (r < 0)
        return r;
    ext_tracks_pass(a, {MW_EXT_RECORDING, MW_EXT_START, MW_EXT_SET_START_DELAY});
    return r;
}

// The samples a track took after the picture stopped: the muxer met the pause's end of stream
// before them. Kept, they would be written after the resume where the track's next sample
// belongs, a period before the one taken then, and every later sample a period early. Dropped
// one at a time (1 ms apart: the mux-manager task gives back taken ones at the same head), and
// never more than the ring holds.
void ext_tracks_drop_pending(const rec_av_inst_t& a)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        const rec_av_ext_track_t& x = a.ext_tracks[t];
        if (x.type == 0 || !x.bsobj)
            continue;
        const auto obj = int(reinterpret_cast<uintptr_t>(x.bsobj));
        const iavobj_t* o = iavobj_get(obj);
        const uint32_t most = o ? o->desc_count : 0;
        for (uint32_t n = 0; n < most; ++n) {
            o = iavobj_get(obj);
            const bits_info_t* d = o && o->filled > 0 ? iavobj_peek_next_frame(obj, 1) : nullptr;
            if (!d || bits_info_no_data(*d) || bits_info_len(*d) == 0 || iavobj_remove_next_frame(obj) < 0)
                break;
            dly_tsk(1);
        }
    }
}

// out {u32, u32}: the pause record and 0.
int pause(rec_av_inst_t& a, mw_arg_t p)
{
    if (a.interval_active)
        return 0;
    const rec_pause_req_t req{.encode_type = a.encode_type, .encoding = &a.encoding, .stopped = a.stop_pending,
                              .frame_rate = a.venc_cfg[0].vout_frame_rate, .fade_frames = a.fade_cfg->fade_out_frames,
                              .min_frames = 0, .interval_capture = a.interval_capture,
                              .avsync_monitor = monitor_id(a, REC_AV_MON_AVSYNC), .still_busy = &a.piv_busy};
    const int r = rec_pause_movie_recorder(&req);
    if (auto* out = rec<uint32_t>(p)) {
        out[0] = 0;
        out[1] = 0;
    }
    ext_tracks_pass(a, {MW_EXT_PAUSE});
    ext_tracks_drop_pending(a);
    return r;
}

// The primary file ends at its next GOP start.
int split_at_gop(rec_av_inst_t&, mw_arg_t) { return snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_SPLIT, 0, 0) < 0 ? -1 : 0; }

// ---- extra-data tracks -------------------------------------------------------------------------

int ext_register(rec_av_inst_t& a, mw_arg_t p)
{
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        if (a.ext_tracks[t].type == 0) {
            a.ext_tracks[t].type = uint8_t(p);
            return t;
        }
    }
    return 0;
}

// {u32 track, u32 enable, u32 period ms, u32 value}
int ext_set_period(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    if (!v)
        return -1;
    printk("MW_REC_SET_EXT_PERIOD");
    if (v[0] >= uint32_t(REC_AV_EXT_TRACKS) || a.ext_tracks[v[0]].type == 0) {
        printk("The EXT_TRACK_id not yet register ");
        return 0;
    }
    rec_av_ext_track_t& x = a.ext_tracks[v[0]];
    x.enable = uint8_t(v[1]);
    uint32_t period = v[2];
    if (period < REC_AV_EXT_PERIOD_MIN) {
        printk("MW_REC_SET_EXT_PERIOD: Period must >= 500ms");
        period = REC_AV_EXT_PERIOD_MIN;
    }
    x.period_ms = period;
    x.param = v[3];
    return 0;
}

int ext_state(rec_av_inst_t& a, mw_arg_t p)
{
    if (uint32_t(p) >= uint32_t(REC_AV_EXT_TRACKS)) {
        printk("MW_REC_GET_EXT_STATE: No such track");
        return -1;
    }
    return a.ext_tracks[p].enable;
}

int ext_period(rec_av_inst_t& a, mw_arg_t p)
{
    if (uint32_t(p) >= uint32_t(REC_AV_EXT_TRACKS)) {
        printk("MW_REC_GET_EXT_DATA_PERIOD: No such track");
        return -1;
    }
    return int(a.ext_tracks[p].period_ms);
}

int ext_unregister(rec_av_inst_t& a, mw_arg_t p)
{
    if (uint32_t(p) == 0xff) {
        for (int t = 0; t < REC_AV_EXT_TRACKS; ++t)
            a.ext_tracks[t].type = 0;
    } else if (uint32_t(p) < uint32_t(REC_AV_EXT_TRACKS)) {
        a.ext_tracks[p].type = 0;
    }
    return 0;
}

// The EXT module's buffer size of a track: read into the result / set from {u32 track, u32 size}.
int ext_get_buf(rec_av_inst_t&, mw_arg_t p) { return mw_ext_cmd(MW_EXT_GET_BUF_SIZE, 0, p); }
int ext_set_buf(rec_av_inst_t&, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    return v ? mw_ext_cmd(MW_EXT_SET_BUF_SIZE, v[1], v[0]) : -1;
}

int set_raw_only(rec_av_inst_t& a, mw_arg_t p) { return a.raw_only = uint8_t(p), 0; }
int get_raw_only(rec_av_inst_t& a, mw_arg_t) { return a.raw_only; }

// ---- buffer sizes ------------------------------------------------------------------------------

// {u32 type, 5 sizes, u32 track}
int set_sizes(rec_av_inst_t& a, mw_arg_t p)
{
    const auto* v = rec<const uint32_t>(p);
    if (!v)
        return -1;
    const uint32_t type = v[0];
    const uint32_t* s = v + 1;
    const int noncached = VMP_system_cmd(MW_SYS_MPL_CHK, 2, 0);
    switch (type) {
    case 0: {
        const int space = iav_space(a) - int(a.audio_size.bits_size);
        if (int64_t(s[0]) > space) {
            printk("SET_VIDEO_ENCODE_SIZE over IAV buffer");
            return space;
        }
        if (int64_t(s[2]) > int64_t(noncached) - a.audio_size.desc_size) {
            printk("SET_VIDEO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
            return noncached;
        }
        a.video_size = {s[0], s[1], s[2], s[3], s[4]};
        return noncached;
    }
    case 2: {
        const int space = iav_space(a) - int(a.video_size.bits_size);
        if (int64_t(s[0]) > space) {
            printk("SET_AUDIO_ENCODE_SIZE over IAV buffer");
            return space;
        }
        if (int64_t(s[2]) > int64_t(noncached) - a.video_size.desc_size) {
            printk("SET_AUDIO_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
            return noncached;
        }
        a.audio_size = {s[0], s[1], s[2], s[3], s[4]};
        return noncached;
    }
    case 3:
    case 4: {
        rec_av_ext_track_t* track = nullptr;
        if (type == 4) {
            const uint32_t t = v[6];
            if (t >= uint32_t(REC_AV_EXT_TRACKS)) {
                printk("track amount is out of define");
                return -1;
            }
            if (a.ext_tracks[t].type == 0) {
                printk("track id  number not yet registor");
                return -1;
            }
            track = &a.ext_tracks[t];
        }
        const int iav = VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0);
        if (int64_t(s[0]) > iav) {
            printk("SET_CAPTURE_BITSTREAM_SIZE over IAV buffer");
            return iav;
        }
        if (int64_t(s[2]) > noncached) {
            printk("SET_CAPTURE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
            return noncached;
        }
        if (track) {
            track->bits_size = s[0];
            track->desc_size = s[2];
            track->word5 = s[1];
            track->word7 = s[3];
        } else {
            a.capture_size = {s[0], s[1], s[2]};
        }
        return 0;
    }
    default:
        printk("REC_AV_PIPE: No such BS_type!");
        return -1;
    }
}

// ---- the table ---------------------------------------------------------------------------------

struct entry_t {
    mw_cmd_t code;
    cmd_fn fn;
};

constexpr entry_t ENTRIES[] = {
    {0xba002001u, set_encode_type},
    {0xba002002u, set_capture_mode},
    {0xba002003u, get_state},
    {0xba002004u, set_first_gop_b},
    {0xba002005u, get_first_gop_b},
    {0xba002006u, set_thm_size},
    {0xba002007u, set_piv_mode},
    {0xba002008u, get_piv_mode},
    {0xba002009u, rec_av_piv},
    {0xba00200au, set_encoder_config},
    {0xba00200bu, video_mode},
    {0xba00200cu, set_bitrate_packed},
    {0xba00200du, set_bitrate_direct},
    {0xba00200eu, set_deblocking},
    {0xba00200fu, set_split_mode},
    {0xba002010u, set_still_count},
    {0xba002011u, set_rec_limit},
    {0xba002012u, set_jpeg_quality},
    {0xba002013u, set_stabilize},
    {0xba002014u, timer_mode},
    {0xba002015u, set_file_format},
    {0xba002016u, set_audio},
    {0xba002017u, set_fade<true>},
    {0xba002018u, set_fade<false>},
    {0xba002019u, video_fade},
    {0xba00201au, resume},
    {0xba00201bu, pause},
    {0xba00201cu, rec_av_raw_picture},
    {0xba00201du, rec_av_raw_picture_end},
    {0xba00201eu, set_gop},
    {0xba00201fu, set_size_limit},
    {0xba002020u, set_stream},
    {0xba002021u, set_interval_capture},
    {0xba002023u, set_mctf},
    {0xba002024u, brate_realtime},
    {0xba002025u, set_deinterlace},
    {0xba002026u, set_cavlc},
    {0xba002027u, set_thm_size_any},
    {0xba002028u, set_thumb_wh},
    {0xba002029u, set_iidr},
    {0xba00202cu, rec_av_still_start},
    {0xba00202du, set_no_pipelineflush},
    {0xba00202eu, slow_shutter},
    {0xba00202fu, video_input},
    {0xba002032u, rec_av_picture_from_memory},
    {0xba002033u, set_strengths},
    {0xba002034u, get_mode_class},
    {0xba00203du, set_pause_new_file},
    {0xba00203fu, check_ready},
    {0xba002040u, set_rec_thm},
    {0xba002041u, rec_av_mjpeg_rate},
    {0xba002042u, set_quality_cb},
    {0xba002043u, set_quality_arg},
    {0xba002045u, set_raw_flag},
    {0xba002046u, set_readout_mode},
    {0xba002048u, video_fade},
    {0xba002049u, get_piv_busy},
    {0xba00204au, set_pause_new_file},
    {0xba00204du, prerec_time},
    {0xba00204fu, set_quickview_mark},
    {0xba002053u, pp_register},
    {0xba002054u, pp_enable},
    {0xba002055u, refer_first_pic},
    {0xba002056u, refer_yuv_done},
    {0xba002057u, refer_third_step},
    {0xba002058u, set_gblend_on},
    {0xba002059u, graphics_blend},
    {0xba00205bu, update_preview},
    {0xba00205eu, set_raw_mode},
    {0xba002060u, get_iav_space},
    {0xba002061u, set_sizes},
    {0xba002063u, get_noncached_space},
    {0xba002064u, set_trick},
    {0xba002065u, get_audio_n},
    {0xba002066u, get_audio_frame_max},
    {0xba002067u, get_frame_rate},
    {0xba002068u, get_format_id},
    {0xba002069u, set_thumb_four},
    {0xba00206au, get_aspect_code},
    {0xba00206bu, set_car_surveillance},
    {0xba00206eu, vout_switch},
    {0xba00206fu, copy_vin_cfg},
    {0xba002070u, set_monitor<0>},
    {0xba002071u, set_monitor<1>},
    {0xba002072u, set_monitor<2>},
    {0xba002073u, set_monitor<3>},
    {0xba002074u, set_monitor<4>},
    {0xba002075u, set_monitor<5>},
    {0xba002076u, get_vdsp_monitor},
    {0xba002077u, vin_change},
    {0xba002078u, set_calib_cb},
    {0xba002079u, set_mctf_on},
    {0xba00207au, set_mctf_strength},
    {0xba00207bu, get_mctf_on},
    {0xba00207cu, set_sony_avc},
    {0xba00207du, precord_check},
    {0xba00207eu, get_car_surveillance},
    {0xba00207fu, set_index_kind},
    {0xba002080u, get_index_extra},
    {0xba002081u, set_prerec_ms},
    {0xba002082u, get_index_kind},
    {0xba002084u, get_raw_mode},
    {0xba002085u, set_align},
    {0xba002086u, set_length_limit},
    {0xba002087u, ext_register},
    {0xba002088u, ext_set_period},
    {0xba002089u, ext_state},
    {0xba00208au, ext_period},
    {0xba00208bu, ext_unregister},
    {0xba00208cu, set_raw_only},
    {0xba00208du, get_raw_only},
    {0xba00208eu, ext_get_buf},
    {0xba00208fu, ext_set_buf},
    {0xba002090u, split_at_gop},
};

constexpr std::array<cmd_fn, CMD_COUNT> TABLE = [] {
    std::array<cmd_fn, CMD_COUNT> t{};
    for (const entry_t& e : ENTRIES)
        t[e.code - REC_KIND_FIRST] = e.fn;
    return t;
}();

} // namespace

int mw_rec_av_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param)
{
    rec_av_inst_t* a = rec_av_instances();
    if (!a || instance >= mw_arg_t(REC_AV_MAX_INSTANCES) || cmd < REC_KIND_FIRST || cmd > REC_KIND_LAST)
        return 0;
    const cmd_fn fn = TABLE[cmd - REC_KIND_FIRST];
    return fn ? fn(a[instance], param) : 0;
}
