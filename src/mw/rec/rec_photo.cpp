// The photo recorder kind: its table, its one instance with the engine records it owns, the
// instance event flag, and the command table of 0xba002001-0xba002090.
#include "src/mw/rec/rec_photo.h"

#include <array>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/image/img_api.h"
#include "src/mw/rec/rec_av_pictures.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_geometry.h"
#include "src/mw/rec/rec_kind_util.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_quality.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/mw/rec/rec_stm.h"

namespace {

using rec_kind::take;

// Only the handler is this kind's own; init, the reserved slot and query are the rec_kind
// versions. photo_state_handler reaches the handler through g_desc, so this table decides which
// function runs.
const mw_rec_stctl_ops_t PHOTO_STCTL = {
    .init = rec_kind::stctl_init,
    .reserved = rec_kind::stctl_none,
    .query = rec_kind::stctl_query,
    .handler = rec_photo_state_handler,
};
const mw_rec_mux_ops_t PHOTO_MUX = {
    .init = rec_kind::mux_init,
    .handler = recmux_photo_func,
};

// The one descriptor behind the whole kind: locks, lookups and both handler tables go through it.
// instances stays null until mw_rec_photo_init has run, and inst_at relies on that null.
mw_rec_kind_desc_t g_desc{.mutex = 0, .initialised = 0, .max_instances = REC_PHOTO_MAX_INSTANCES,
                          .stctl = &PHOTO_STCTL, .mux = &PHOTO_MUX, .instances = nullptr};

mw_photo_rec_t* instances() { return static_cast<mw_photo_rec_t*>(g_desc.instances); }

// Gives null before the kind is initialised and for an index at or past max_instances, so callers
// must test the result. A negative number passed as the index becomes a huge unsigned one and
// fails the same compare. in_use is not looked at: a command still reaches an instance that nobody
// has created.
mw_photo_rec_t* inst_at(uint32_t instance)
{
    mw_photo_rec_t* p = instances();
    return p && instance < uint32_t(g_desc.max_instances) ? &p[instance] : nullptr;
}

// Ties the general kind lock to g_desc, so declaring one variable covers the rest of the scope,
// early returns included.
struct kind_lock : rec_kind::lock {
    kind_lock() : rec_kind::lock(g_desc) {}
};

// Clears the whole field first, so a shorter extension leaves no characters of a longer one
// behind. At most five characters are copied and the sixth stays the terminator: "JPG" becomes J,
// P, G and three zeros. A null src gives an empty extension. src must not point into dst, which is
// already blank when the copy starts.
void set_ext(char16_t (&dst)[6], const char16_t* src)
{
    std::fill(std::begin(dst), std::end(dst), u'\0');
    for (int i = 0; src && i < 5 && src[i]; ++i)
        dst[i] = src[i];
}

// The scene-based estimator stands in until an application hands its own callback over.
int default_quality(uint16_t arg)
{
    // Preset, so that REC_PHOTO_QUALITY is the answer if the estimator writes nothing.
    uint8_t q = REC_PHOTO_QUALITY;
    rec_jpeg_quality_estimate(arg, &q, nullptr, nullptr);
    return q;
}

// Builds everything an instance keeps for the life of the kind: flag, engine records, their
// defaults and the mux pool. The order matters, since the defaults are written into records that
// take() has to provide first. A failed step answers -1, which mw_rec_photo_init passes on to
// init_kind as false.
int init_instance(mw_photo_rec_t& p, uint8_t index)
{
    // The flag starts with REC_INST_FREE set, so the first wait for that bit succeeds without a
    // transition having run. TA_WMUL lets more than one task wait on the flag at once.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_INST_FREE};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0) {
        printk("mw_photo_recorder_init: allocate context fail");
        return -1;
    }
    p.flag = int16_t(flg);
    p.index = index;
    // The chain stops at the first record that cannot be had, so none of the defaults below is
    // written through a missing one.
    if (!(take(p.venc_cfg) && take(p.enc_param) && take(p.movie_cfg) && take(p.vin_cfg) && take(p.jpeg_cfg) &&
          take(p.still_cfg) && take(p.stillmem_cfg) && take(p.blend, 2))) {
        printk("mw_photo_recorder_init: allocate context fail");
        return -1;
    }
    {
        rec_lock lock(REC_FLG_H264_SETUP);
        rec_h264_setup_defaults(p.venc_cfg);
    }
    if (rec_h264_encode_defaults(p.enc_param) < 0 || rec_vpp_defaults(p.vin_cfg) < 0 ||
        rec_thm_config_defaults(p.still_cfg) < 0) {
        printk("mw_photo_recorder_init: allocate context fail");
        return -1;
    }
    mw_jpeg_qtable_from_quality(p.jpeg_cfg->quant_matrix, REC_PHOTO_QUALITY);
    set_ext(p.capture_file.ext, u"JPG");
    set_ext(p.memory_file.ext, u"JPG");
    p.still_options = 1;
    p.mux_pool = mmgr_pool_create(0, index);
    if (!p.mux_pool) {
        printk("mw_mmgr_init: allocating context of image failed");
        return -1;
    }
    // The same pair set_layout produces for a word with no bits set.
    p.layout_a = p.layout_b = 1;
    p.option_204b = 1;
    p.quality_cb = default_quality;
    // 0xff is the starting value of each slot, and get_monitor answers 255 until a command stores
    // another. video_mode passes the same value as avsync_monitor.
    for (uint32_t& m : p.monitor)
        m = 0xff;
    p.monitor_param = 0xff;
    return 0;
}

// The pool's view of the instance follows its pipeline.
void link_pool(const mw_photo_rec_t& p)
{
    if (!p.mux_pool)
        return;
    // Written again at each create, because the pipeline number can differ from one owner to the
    // next while the pool itself stays. photo_release does not touch this link, so it keeps the
    // old pipeline until then.
    mmgr_rec_link_t& r = p.mux_pool->rec;
    r.pipe = p.pipe;
    r.inst_flag = p.flag;
    r.mutex = mw_rec_core().mutex;
    r.storage_mon = 0xff;
    r.rate_mon = 0xff;
}

// Hands out the lowest free slot and answers its index. Only ownership, pipeline and state are set
// here: options, quality callback and file settings carry over from the previous owner. Before
// initialisation inst_at finds no slot, so the call ends in the same message and -1 as when all
// are taken.
int photo_create(uint32_t pipe)
{
    kind_lock lock;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        mw_photo_rec_t* p = inst_at(i);
        if (p && !p->in_use) {
            p->in_use = 1;
            p->index = uint8_t(i);
            p->pipe = uint8_t(pipe);
            p->state = REC_STATE_IDLE;
            link_pool(*p);
            return int(i);
        }
    }
    printk("TAVO photo_recorder has too many instances");
    return -1;
}

// The records and the event flag stay for the next create: an instance cleared to zero would
// have none of them, and the kind is initialised only once.
int photo_release(uint32_t instance)
{
    kind_lock lock;
    // An index without an instance is passed over and still answers 0, and so does a second
    // release. The state is left as it is; photo_create sets it back to idle.
    if (mw_photo_rec_t* p = inst_at(instance)) {
        p->in_use = 0;
        p->pipe = 0;
        p->capturing = 0;
    }
    return 0;
}

// Settings of this kind go through the command table, so set and get refuse whatever they are
// given, after waiting their turn on the kind's lock.
int photo_set(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int photo_get(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

int photo_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    return g_desc.mux->handler(code, argument, slot);
}

int photo_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    return g_desc.stctl->handler(code, param, instance);
}

// ---- commands ------------------------------------------------------------------------------------

using cmd_fn = int (*)(mw_photo_rec_t& p, mw_arg_t a);

// Only reinterprets the argument as a record of the caller's. An argument of 0 comes out as null,
// which each command has to test before reading.
template <typename T>
const T* rec(mw_arg_t a)
{
    return reinterpret_cast<const T*>(a);
}

// Runs fn with the recorder lock bit held. A lock not given back in time fails the command (-1)
// and leaves the shared record to whoever holds it: changing it unlocked could tear a record the
// holder is reading.
template <typename F>
int under(FLGPTN bit, F fn)
{
    if (recorder_wait_flags(bit, REC_LOCK_TIMEOUT_MS) != 0) {
        printk("PHOTO: record lock 0x%x not given back: the command is refused", unsigned(bit));
        return -1;
    }
    // The result is kept until the bit has been given back. fn runs with the bit held, so it must
    // not call under() with the same bit: that wait could only run out.
    const int r = fn();
    recorder_set_flags(bit);
    return r;
}

// The engine records, window position and flags are handed over as pointers into p, so what the
// geometry functions write lands in the instance itself. Alignment and state are copies: a later
// set_layout shows only in a newly built set. The result must not outlive p.
rec_preview_args_t preview_args(mw_photo_rec_t& p)
{
    return {.pp = p.vin_cfg, .setup = p.venc_cfg, .enc = p.enc_param, .info = p.movie_cfg,
            .real_w_1080 = &p.cap1080_w, .capture_1080 = &p.cap1080, .encoding = &p.encoding,
            .x = reinterpret_cast<int16_t*>(&p.win_x), .y = reinterpret_cast<int16_t*>(&p.win_y),
            .align_h = p.layout_a, .align_v = p.layout_b, .state = p.state};
}

// The comma stores the value and then answers 0, a form many setters below share. The field has
// eight bits, so 0x117 is kept as 0x17.
int set_options(mw_photo_rec_t& p, mw_arg_t a) { return p.still_options = uint8_t(a), 0; }
int get_state(mw_photo_rec_t& p, mw_arg_t) { return p.state; }

int thm_size_core(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* v = rec<uint32_t>(a);
    if (!v)
        return -1;
    // Without large thumbnails the size asked for is ignored and 160 x 120 is set, still answered
    // 0. A missing record has already been refused above in either case.
    if (!mw_rec_core().large_thm) {
        p.still_cfg->thm_w = 160;
        p.still_cfg->thm_h = 120;
        return 0;
    }
    return rec_set_thm_size(p.still_cfg, uint16_t(v[0]), uint16_t(v[1]));
}

int thm_size_any(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* v = rec<uint32_t>(a);
    return v ? rec_set_thm_size_any(p.still_cfg, uint16_t(v[0]), uint16_t(v[1])) : -1;
}

int still_size(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* v = rec<rec_size_words_t>(a);
    if (!v)
        return -1;
    // Only a record of type 2 changes the size; another type is answered 0 with nothing changed.
    return v->type == 2 ? rec_set_still_size(v, p.still_cfg) : 0;
}

int update_preview(mw_photo_rec_t& p, mw_arg_t)
{
    rec_preview_args_t args = preview_args(p);
    return rec_update_preview(&args);
}

// The mode is applied first and the preview refitted after it from the same args, so the refit
// sees what the mode change wrote through their pointers. If the mode is refused, the preview is
// left alone. This kind passes no JPEG record, hence the null with a count of 0.
int video_mode(mw_photo_rec_t& p, mw_arg_t)
{
    rec_preview_args_t args = preview_args(p);
    rec_video_mode_args_t m{.preview = &args, .jpeg = nullptr, .jpeg_count = 0, .deinterlace_720 = 0,
                            .vdsp2_monitor = int(p.monitor[1]), .avsync_monitor = 0xff, .vdsp_monitor = int(p.monitor[0])};
    if (rec_set_video_mode(&m) != 0)
        return -1;
    return rec_update_preview(&args);
}

int set_count(mw_photo_rec_t& p, mw_arg_t a)
{
    return under(REC_FLG_STILL_CFG, [&] { return p.still_cfg->count = uint32_t(a), 0; });
}

int set_quickview(mw_photo_rec_t& p, mw_arg_t a) { return p.quickview_ms = uint32_t(a), 0; }

int set_quality(mw_photo_rec_t& p, mw_arg_t a) { return rec_set_still_quality(uint8_t(a), &p.quality_auto, p.jpeg_cfg); }

int set_stabilize(mw_photo_rec_t& p, mw_arg_t a) { return p.vin_cfg->image_stabilize_strength = uint8_t(a), 0; }

// Output 2 is the captured picture's file and 4 the one coded from memory. Another output gives
// null, which set_file and set_stream answer with 0 and no change.
rec_photo_file_t* file_of(mw_photo_rec_t& p, uint32_t kind)
{
    return kind == 2 ? &p.capture_file : kind == 4 ? &p.memory_file : nullptr;
}

int set_file(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* f = rec<vmp_rec_file_t>(a);
    if (!f)
        return -1;
    if (rec_photo_file_t* file = file_of(p, f->output)) {
        file->format_id = f->mux;
        set_ext(file->ext, f->ext);
    }
    return 0;
}

int set_stream(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* s = rec<vmp_rec_stream_t>(a);
    if (!s)
        return -1;
    if (rec_photo_file_t* file = file_of(p, s->output))
        file->stream_id = s->stream;
    return 0;
}

int shutter(mw_photo_rec_t& p, mw_arg_t a) { return rec_photo_shutter(p, a); }

int no_pipelineflush(mw_photo_rec_t& p, mw_arg_t a)
{
    // Replaces bit 7 alone and keeps the other seven: 0x05 with an argument of 1 becomes 0x85, and
    // with 2, whose lowest bit is clear, it stays 0x05. Reading and writing back are one step
    // under the lock, so a change made by another holder in between is not lost.
    return under(REC_FLG_PREPROC, [&] {
        p.vin_cfg->preview_format = uint8_t((p.vin_cfg->preview_format & 0x7f) | ((uint32_t(a) & 1) << 7));
        return 0;
    });
}

int video_input(mw_photo_rec_t& p, mw_arg_t)
{
    if (p.state == REC_STATE_IDLE)
        return 0;
    // Local copies: a position changed through these pointers ends with the call and does not
    // reach win_x and win_y.
    int16_t x = int16_t(p.win_x), y = int16_t(p.win_y);
    return rec_set_video_input(p.vin_cfg, &x, &y);
}

// Takes two words, noise filter first. The second goes to the same field as set_stabilize, so the
// later of the two commands wins.
int strengths(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto* v = rec<uint32_t>(a);
    if (!v)
        return -1;
    p.vin_cfg->noise_filter_strength = uint8_t(v[0]);
    p.vin_cfg->image_stabilize_strength = uint8_t(v[1]);
    return 0;
}

int set_jpeg_ctrl(mw_photo_rec_t& p, mw_arg_t a)
{
    return under(REC_FLG_THM_QTABLE, [&] { return p.jpeg_cfg->chroma_format = uint8_t(a), 0; });
}

int set_jpeg_rate(mw_photo_rec_t& p, mw_arg_t a)
{
    return under(REC_FLG_THM_QTABLE, [&] { return p.jpeg_cfg->frame_rate = uint8_t(a), 0; });
}

constexpr mw_cmd_t SENSOR_RAW_SETTING = 0xb6000901u;
// The DSP's raw output (the still capture's raw type): with the type of a picture coded from
// memory the DSP hands over its developed picture, whose luma the raw picture's readers (bad
// pixels, black level, vignette) would take for the sensor's mosaic.
constexpr uint8_t STILL_KIND_RAW = REC_STILL_TYPE_RAW;
// Splits the request's flags: the low bits go to still_options, bits 16 to 23 travel with the
// transition. Flags of 0x0003001b give options 0x13, as bit 3 is not in the mask, and 0x00030000
// for the message.
constexpr uint32_t RAW_OPTIONS = 0x17, RAW_TRANSIT_FLAGS = 0x00ff0000u;

// A raw picture taken from the preview: the still settings it needs are borrowed (one picture, no
// file, the sensor's raw output on), the capture runs silently in the state-transition task, and
// the caller gets the picture's buffers once the mux manager has taken it over. The wait is
// bounded: a capture that never gets there (no room, a refused transition) fails the command
// instead of holding the caller for ever.
int raw_picture(mw_photo_rec_t& p, mw_arg_t a)
{
    auto* req = reinterpret_cast<rec_av_rawpic_req_t*>(a);
    if (p.state == REC_STATE_IDLE)
        return 0;
    if (!req)
        return -1;
    // Saved once per loan. A second request before raw_picture_end would otherwise save the
    // borrowed values, and the application's own settings would be lost.
    if (!p.raw_lent) {
        p.saved_raw_output = simg_get_0901_setting();
        p.saved_count = p.still_cfg->count;
        p.saved_format = p.capture_file.format_id;
        p.saved_kind = p.still_cfg->kind;
        p.saved_options = p.still_options;
        p.raw_lent = 1;
    }
    p.still_cfg->count = 1;
    p.capture_file.format_id = 0;
    mw_img_sensor_cmd(SENSOR_RAW_SETTING, 1, 0);
    // The loan has already begun here, so after this refusal raw_picture_end is still what brings
    // the saved settings back.
    if (p.state != REC_STATE_PREVIEW && p.state != REC_STATE_STILL_PREVIEW) {
        printk("STM is not in preview state");
        return -1;
    }
    p.still_cfg->kind = STILL_KIND_RAW;
    p.hold_after_capture = 1;
    // Must come before the next line, which strips these low bits from the request.
    p.still_options = uint8_t(req->flags & RAW_OPTIONS);
    req->flags &= RAW_TRANSIT_FLAGS;
    // Cleared before the message goes out: a bit left from an earlier picture would end the wait
    // at once, and clearing after the send could wipe out this picture's own signal.
    recorder_clear_flags(REC_FLG_RAWPIC_MUXED);
    rec_stm_send(REC_MSG_TRANSIT, req->flags | REC_REQ_SILENT | REC_STATE_STILL_CAPTURE, p.pipe);
    return rec_rawpic_take_over(req, REC_PHOTO_RAWPIC_WAIT_MS);
}

// The end of a raw picture: its consumer gives it back and the borrowed settings return (only
// when a picture borrowed them: an end without one would write stale values over the settings).
int raw_picture_end(mw_photo_rec_t& p, mw_arg_t)
{
    // Set before raw_lent is tested, so whoever waits for the end is released even when no
    // settings were borrowed.
    recorder_set_flags(REC_FLG_RAWPIC_END);
    if (!p.raw_lent)
        return 0;
    p.raw_lent = 0;
    p.still_cfg->count = p.saved_count;
    mw_img_sensor_cmd(SENSOR_RAW_SETTING, p.saved_raw_output, 0);
    p.capture_file.format_id = p.saved_format;
    p.still_cfg->kind = p.saved_kind;
    p.still_options = p.saved_options;
    p.hold_after_capture = 0;
    return 0;
}

int zero(mw_photo_rec_t&, mw_arg_t) { return 0; }
// Answers 0 only when the pipeline has left idle and no capture is running, otherwise -1.
int ready(mw_photo_rec_t& p, mw_arg_t) { return p.state != REC_STATE_IDLE && !p.capturing ? 0 : -1; }
// Takes the place of default_quality. The argument is stored as it comes, so 0 leaves a null
// callback and does not bring the default back.
int set_quality_cb(mw_photo_rec_t& p, mw_arg_t a)
{
    return p.quality_cb = reinterpret_cast<rec_photo_quality_fn>(a), 0;
}
int set_quality_arg(mw_photo_rec_t& p, mw_arg_t a) { return p.quality_arg = uint16_t(a), 0; }
int set_hold(mw_photo_rec_t& p, mw_arg_t a) { return p.hold_after_capture = uint8_t(a), 0; }
int set_readout(mw_photo_rec_t& p, mw_arg_t a)
{
    return under(REC_FLG_PREPROC, [&] { return p.vin_cfg->sensor_readout_mode = uint32_t(a), 0; });
}
int set_204b(mw_photo_rec_t& p, mw_arg_t a) { return p.option_204b = uint8_t(a), 0; }
int end_quickview(mw_photo_rec_t&, mw_arg_t) { return recorder_set_flags(REC_FLG_QUICKVIEW); }

int pp_register(mw_photo_rec_t& p, mw_arg_t a) { return rec_pp_register(p.pp_fn, a); }
// An unknown mode is reported and answered 0, the slot left as it was.
int pp_enable(mw_photo_rec_t& p, mw_arg_t a) { return rec_pp_enable(p.pp_mode, p.pp_any, a, 0); }

// A command function has no room for an extra argument, so the flag bit is fixed at compile time
// and each bit gets its own table entry.
template <FLGPTN Bit>
int refer(mw_photo_rec_t& p, mw_arg_t)
{
    return mw_photo_refer(p.index, Bit);
}

int set_gblend(mw_photo_rec_t& p, mw_arg_t a) { return p.gblend_on = uint8_t(a), 0; }
int set_205d(mw_photo_rec_t& p, mw_arg_t a) { return p.option_205d = uint8_t(a), 0; }
int set_capture_pp(mw_photo_rec_t& p, mw_arg_t a) { return p.capture_pp_mode = uint8_t(a), 0; }
int get_capture_pp(mw_photo_rec_t& p, mw_arg_t) { return p.capture_pp_mode; }

int dsp_pool_free() { return VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0); }
constexpr uint32_t MPL_NONCACHED = 2;
int noncached_free() { return VMP_system_cmd(MW_SYS_MPL_CHK, MPL_NONCACHED, 0); }

// While the JPEG object exists and a size has been set, the answer is that size; otherwise it is
// what the DSP pool has free now. desc_space does the same with the descriptors and the non-cached
// pool.
int bits_space(mw_photo_rec_t& p, mw_arg_t)
{
    return p.still_cfg->jpeg_obj && p.bits_size ? int(p.bits_size) : dsp_pool_free();
}

int desc_space(mw_photo_rec_t& p, mw_arg_t)
{
    return p.still_cfg->jpeg_obj && p.desc_size ? int(p.desc_size) : noncached_free();
}

// {kind, bitstream size, threshold, descriptor length, value 4, value 5}
int encode_sizes(mw_photo_rec_t& p, mw_arg_t a)
{
    // A missing record, a running capture or a kind other than 3 is answered 0 with nothing
    // stored, so 0 alone does not show that the sizes were taken.
    const auto* v = rec<uint32_t>(a);
    if (!v || p.capturing || v[0] != 3)
        return 0;
    // With the buffer in place its size is fixed: only the threshold and the last two words may
    // change, and v[1] and v[3] are ignored. A threshold equal to the buffer size is still
    // accepted.
    if (p.bits_size && p.still_cfg->jpeg_obj) {
        if (v[2] > p.bits_size) {
            printk("BS Threshold is greater than BS buffer");
            return -1;
        }
        p.bits_threshold = v[2];
        p.enc_word4 = v[4];
        p.enc_word5 = v[5];
        return 0;
    }
    // Compared in 64 bits so that a size of 0x80000000 or more does not turn negative and pass. A
    // negative answer from the pool query refuses every size, even 0.
    if (int64_t(v[1]) > dsp_pool_free()) {
        printk("SET_STILL_ENCODE_SIZE over IAV buffer");
        return -1;
    }
    const int nc = noncached_free();
    if (int64_t(v[3]) > nc) {
        printk("SET_STILL_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
        return -1;
    }
    p.bits_size = v[1];
    p.bits_threshold = v[2];
    p.desc_size = v[3];
    p.enc_word4 = v[4];
    p.enc_word5 = v[5];
    // The sizes are only noted here, nothing is allocated. The answer is the non-cached space
    // found free before these descriptors take their share.
    return nc;
}

// The caller's buffer must hold a whole video_preproc_t. When idle, or without a buffer, nothing
// is written and the answer is still 0.
int copy_preproc(mw_photo_rec_t& p, mw_arg_t a)
{
    if (p.state == REC_STATE_IDLE || !a)
        return 0;
    std::memcpy(reinterpret_cast<void*>(a), p.vin_cfg, sizeof(video_preproc_t));
    return 0;
}

// The slot is part of the type, so codes 0xba002070 to 0xba002072 each get their own function for
// slots 0 to 2. video_mode reads slots 1 and 0 at its next run; storing here applies nothing by
// itself.
template <int N>
int set_monitor(mw_photo_rec_t& p, mw_arg_t a)
{
    return p.monitor[N] = uint32_t(a), 0;
}
int set_monitor_param(mw_photo_rec_t& p, mw_arg_t a) { return p.monitor_param = uint32_t(a), 0; }
int get_monitor(mw_photo_rec_t& p, mw_arg_t) { return int(p.monitor[0]); }

int set_layout(mw_photo_rec_t& p, mw_arg_t a)
{
    const auto v = uint32_t(a);
    // Each alignment starts at 1; its low bit adds one and its high bit takes one away, so both
    // together give 1 again. For 0x21, layout_a is 1 - 0 + 1 = 2 from bits 0 and 1, and layout_b
    // is 1 - 1 + 0 = 0 from bits 4 and 5.
    p.layout_a = uint8_t(1 - ((v >> 1) & 1) + (v & 1));
    p.layout_b = uint8_t(1 - ((v >> 5) & 1) + ((v >> 4) & 1));
    return 0;
}

int set_stay_locked(mw_photo_rec_t& p, mw_arg_t a) { return p.stay_locked = uint8_t(a), 0; }
int get_stay_locked(mw_photo_rec_t& p, mw_arg_t) { return p.stay_locked; }

struct entry_t {
    mw_cmd_t code;
    cmd_fn fn;
};

// The order is free, since TABLE places each entry by its code. If a code appeared twice, the
// later entry would replace the earlier one without a message.
constexpr entry_t ENTRIES[] = {
    {0xba002002u, set_options},
    {0xba002003u, get_state},
    {0xba002006u, thm_size_core},
    {0xba00200au, still_size},
    {0xba00200bu, video_mode},
    {0xba002010u, set_count},
    {0xba002011u, set_quickview},
    {0xba002012u, set_quality},
    {0xba002013u, set_stabilize},
    {0xba002015u, set_file},
    {0xba00201cu, raw_picture},
    {0xba00201du, raw_picture_end},
    {0xba002020u, set_stream},
    {0xba002027u, thm_size_any},
    {0xba00202cu, shutter},
    {0xba00202du, no_pipelineflush},
    {0xba00202fu, video_input},
    {0xba002033u, strengths},
    {0xba002035u, set_jpeg_ctrl},
    {0xba002036u, set_jpeg_rate},
    {0xba00203eu, zero},
    {0xba00203fu, ready},
    {0xba002042u, set_quality_cb},
    {0xba002043u, set_quality_arg},
    {0xba002045u, set_hold},
    {0xba002046u, set_readout},
    {0xba00204bu, set_204b},
    {0xba00204fu, end_quickview},
    {0xba002053u, pp_register},
    {0xba002054u, pp_enable},
    {0xba002055u, refer<PHOTO_INST_EXPOSED>},
    {0xba002056u, refer<PHOTO_INST_YUV_READY>},
    {0xba002057u, refer<PHOTO_INST_DSP_0004>},
    {0xba002058u, set_gblend},
    {0xba00205bu, update_preview},
    {0xba00205du, set_205d},
    {0xba00205eu, set_capture_pp},
    {0xba002060u, bits_space},
    {0xba002061u, encode_sizes},
    {0xba002063u, desc_space},
    {0xba00206eu, zero},
    {0xba00206fu, copy_preproc},
    {0xba002070u, set_monitor<0>},
    {0xba002071u, set_monitor<1>},
    {0xba002072u, set_monitor<2>},
    {0xba002075u, set_monitor_param},
    {0xba002076u, get_monitor},
    {0xba002084u, get_capture_pp},
    {0xba002085u, set_layout},
    {0xba00208cu, set_stay_locked},
    {0xba00208du, get_stay_locked},
};

constexpr uint32_t CMD_COUNT = REC_KIND_LAST - REC_KIND_FIRST + 1;
// Built at compile time, so a code outside REC_KIND_FIRST to REC_KIND_LAST stops the build instead
// of writing past the array. Codes without an entry stay null, which mw_rec_photo_func tests
// before calling.
constexpr std::array<cmd_fn, CMD_COUNT> TABLE = [] {
    std::array<cmd_fn, CMD_COUNT> t{};
    for (const entry_t& e : ENTRIES)
        t[e.code - REC_KIND_FIRST] = e.fn;
    return t;
}();

} // namespace

const mw_rec_kind_ops_t mw_rec_photo_ops = {
    .head = {.init = mw_rec_photo_init, .func = mw_rec_photo_func},
    .create = photo_create,
    .release = photo_release,
    .set = photo_set,
    .get = photo_get,
    .mux_handler = photo_mux_handler,
    .state_handler = photo_state_handler,
    .wait_flag = mw_rec_photo_wait_flag,
    .set_flag = mw_rec_photo_set_flag,
};

mw_rec_kind_desc_t& mw_rec_photo_desc() { return g_desc; }
mw_photo_rec_t* rec_photo_instances() { return instances(); }

// Puts the descriptor back to how it stood before the first initialisation. It only forgets the
// mutex and the instances, it does not delete them; until the next init inst_at finds nothing.
void mw_rec_photo_reset()
{
    g_desc.mutex = 0;
    g_desc.initialised = 0;
    g_desc.instances = nullptr;
}

int mw_rec_photo_init()
{
    return rec_kind::init_kind<mw_photo_rec_t>(
        g_desc, {"mw_photo_init: Already initialized", "mw_photo_init: can't create mutex", "mw_photo_init: allocate context fail"},
        [](mw_photo_rec_t& p, uint8_t index) { return init_instance(p, index) == 0; });
}

// An absent instance, a code outside the range and a code without a function are all answered 0,
// the same as a command that succeeded.
int mw_rec_photo_func(mw_cmd_t cmd, mw_arg_t instance, mw_arg_t param)
{
    mw_photo_rec_t* p = inst_at(uint32_t(instance));
    if (!p || cmd < REC_KIND_FIRST || cmd > REC_KIND_LAST)
        return 0;
    const cmd_fn fn = TABLE[cmd - REC_KIND_FIRST];
    return fn ? fn(*p, param) : 0;
}

// Waits at most REC_PHOTO_WAIT_FLAG_MS. A timeout, another kernel error and a missing instance all
// come back as -1, but only the first two are printed.
int mw_rec_photo_wait_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_photo_rec_t* p = inst_at(instance);
    if (!p)
        return -1;
    if (const ER er = rec_kind::wait_flag(p->flag, pattern, REC_PHOTO_WAIT_FLAG_MS); er != E_OK) {
        printk("STM wait flag %x failed ErrorCode: %d ", unsigned(pattern), int(er));
        return -1;
    }
    return 0;
}

int mw_rec_photo_set_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_photo_rec_t* p = inst_at(instance);
    if (!p)
        return -1;
    set_flg(p->flag, pattern);
    return 0;
}

int mw_rec_photo_clear_flag(uint32_t instance, FLGPTN pattern)
{
    const mw_photo_rec_t* p = inst_at(instance);
    if (!p)
        return -1;
    // clr_flg keeps the bits that are set in its argument, hence the complement: for pattern 0x4
    // the mask is 0xfffffffb and only bit 2 is cleared.
    clr_flg(p->flag, ~pattern);
    return 0;
}

int mw_photo_refer(uint32_t instance, FLGPTN pattern)
{
    const mw_photo_rec_t* p = inst_at(instance);
    // A missing instance is passed on as flag 0, a number init_instance never stores because it
    // accepts positive IDs only.
    return rec_kind::refer(p ? p->flag : 0, pattern, "mw_photo_refer: can't reference flag.");
}
