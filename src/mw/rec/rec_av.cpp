// The movie recorder kind: its table, its one instance and the instance event flag.
#include "src/mw/rec/rec_av.h"

#include <cstring>
#include <new>

#include "src/comsvc/printk.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_kind_util.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_stm.h"

// A slot is claimed by its non-null entry and nothing here empties one, so the same function
// registered twice takes two slots. Registering does not switch the function on; that is the
// slot's mode, set through rec_pp_enable with the number returned here.
int rec_pp_register(rec_av_pp_fn_t (&slots)[REC_AV_PP_SLOTS], mw_arg_t impl)
{
    const auto fn = reinterpret_cast<rec_av_pp_fn_t>(impl);
    if (!fn) {
        printk("mw_postproc_register: impl == NULL.");
        return -1;
    }
    for (int i = 0; i < REC_AV_PP_SLOTS; ++i) {
        if (!slots[i]) {
            slots[i] = fn;
            return i;
        }
    }
    printk("mw_postproc_register: too many postproc functions.");
    return -1;
}

// slot_mode is the address of two 32-bit words. Both are checked before anything is written, so a
// refused call leaves the modes and the any flag as they were.
int rec_pp_enable(uint8_t (&modes)[REC_AV_PP_SLOTS], uint8_t& any, mw_arg_t slot_mode, int unknown_mode)
{
    const auto* v = reinterpret_cast<const uint32_t*>(slot_mode);
    if (!v)
        return -1;
    // The comparison is unsigned, so a slot of -1 arrives as 0xffffffff and is refused too.
    if (v[0] >= uint32_t(REC_AV_PP_SLOTS)) {
        printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID %x", unsigned(v[0]));
        return -1;
    }
    if (v[1] > 2) {
        printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode %x", unsigned(v[1]));
        return unknown_mode;
    }
    modes[v[0]] = uint8_t(v[1]);
    // Rebuilt from all slots rather than taken from the new mode, since switching one slot off
    // must not hide another: from modes {1, 0, 2, 0}, setting slot 0 to 0 leaves any at 1, and
    // setting slot 2 to 0 as well brings it to 0.
    any = 0;
    for (uint8_t m : modes)
        any = uint8_t(any | (m ? 1 : 0));
    return 0;
}

// Units of 1/180000 s per picture: 6006 gives 29.97 pictures a second and 3003 gives 59.94. Codes
// from 4 up are the rate itself, so 25 gives 7200 and 30 gives 6000. The low codes are answered
// first, which also keeps 0 away from the division.
uint32_t rec_av_movie_tick(uint32_t code)
{
    if (code <= 1)
        return 6006;
    if (code <= 3)
        return 3003;
    return 180000 / code;
}

namespace {

// The MCTF strength the low-light switch starts from.
constexpr mctf_strength_t MCTF_INFO_DEFAULT = {{0xff, 0xff, 0xff, 0xff, 6, 6, 8, 8, 50, 50, 45, 40, 8, 32, 39, 46, 54, 0}};

// The word that holds the calibration callback the encoder set-up asks.
rec_calib_fn g_calib_word = rec_calc_vbr_calibration;

// The quality of a still picture's quantisation table at start.
constexpr int STILL_JPEG_QUALITY = 95;

using rec_kind::take;

const mw_rec_stctl_ops_t AV_STCTL = {
    .init = rec_kind::stctl_init,
    .reserved = rec_kind::stctl_none,
    .query = rec_kind::stctl_query,
    .handler = rec_av_state_handler,
};
const mw_rec_mux_ops_t AV_MUX = {
    .init = rec_kind::mux_init,
    .handler = recmux_movie_func,
};

// The instances pointer stays null until mw_rec_av_init sets it; inst_at relies on that to refuse
// calls made earlier.
mw_rec_kind_desc_t g_desc{.mutex = 0, .initialised = 0, .max_instances = REC_AV_MAX_INSTANCES,
                          .stctl = &AV_STCTL, .mux = &AV_MUX, .instances = nullptr};

rec_av_inst_t* instances() { return static_cast<rec_av_inst_t*>(g_desc.instances); }

// Null before init, after a failed init and for a number out of range. It does not look at in_use,
// so a released instance is still found; create depends on this to find a free one.
rec_av_inst_t* inst_at(uint32_t instance)
{
    rec_av_inst_t* a = instances();
    return a && instance < uint32_t(g_desc.max_instances) ? &a[instance] : nullptr;
}

// The kind mutex guards create, release, set and get.
struct kind_lock : rec_kind::lock {
    kind_lock() : rec_kind::lock(g_desc) {}
};

// The chain stops at the first block that cannot be had, leaving the later pointers null, so the
// instance must not be used after false. The counts of 2 give one record for each video stream.
bool take_blocks(rec_av_inst_t& a)
{
    return take(a.venc_cfg, 2) && take(a.movie_cfg, 2) && take(a.vin_cfg) && take(a.fade_cfg) &&
           take(a.enc_param, 2) && take(a.piv_jpeg) && take(a.piv_jpeg_enable) && take(a.audio_cfg) &&
           take(a.secondary_size) && take(a.jpeg_cfg) && take(a.still_cfg) && take(a.stillmem_cfg) &&
           take(a.mjpeg_cfg) && take(a.mjpeg_jpeg) && take(a.mctf_cfg) && take(a.mctf_info) &&
           take(a.blend, REC_BLEND_AREAS);
}

// The encoder records' defaults; -1 when a record's lock bit is not given back in time.
int record_defaults(rec_av_inst_t& a)
{
    {
        // The inner block ends this lock's life before the other defaults are asked for, so the
        // H.264 set-up bit is not held across those calls.
        rec_lock lock(REC_FLG_H264_SETUP);
        if (!lock.held())
            return -1;
        for (int s = 0; s < 2; ++s) {
            rec_h264_setup_defaults(&a.venc_cfg[s]);
            rec_cavlc_init(&a.venc_cfg[s]);
        }
    }
    const rec_jpeg_defaults_req_t jpeg{.fade = a.fade_cfg, .primary = a.piv_jpeg, .primary_enable = a.piv_jpeg_enable,
                                       .secondary = nullptr, .secondary_enable = nullptr};
    if (rec_jpeg_config_defaults(&jpeg) < 0 || rec_audio_config_defaults(a.audio_cfg) < 0 ||
        rec_h264_encode_defaults(&a.enc_param[0]) < 0 || rec_h264_encode_defaults(&a.enc_param[1]) < 0 ||
        rec_vpp_defaults(a.vin_cfg) < 0)
        return -1;
    mw_jpeg_qtable_from_quality(a.jpeg_cfg->quant_matrix, STILL_JPEG_QUALITY);
    if (rec_thm_config_defaults(a.still_cfg) < 0 || rec_still_jpeg_defaults(a.mjpeg_cfg, a.mjpeg_jpeg) < 0 || rec_mctf_defaults(a.mctf_cfg) < 0)
        return -1;
    return 0;
}

} // namespace

// The pool gets copies, so a later change to one of these fields reaches the mux manager only
// through another call. Without a pool there is nothing to fill and the call does nothing.
void rec_av_link_pool(const rec_av_inst_t& a)
{
    if (!a.mux_pool)
        return;
    mmgr_rec_link_t& r = a.mux_pool->rec;
    r.pipe = a.pipe;
    r.inst_flag = a.flag;
    r.mutex = mw_rec_core().mutex;
    r.rec_thm = a.rec_thm;
    r.thm_plist_a = a.thumb_x4;
    r.thm_plist_b = a.thumb_x3;
    r.pause_separate = a.pause_new_file;
    r.storage_mon = a.monitor[REC_AV_MON_STORAGE];
    r.rate_mon = a.monitor[REC_AV_MON_RATE_CORR];
}

namespace {

// The order matters: the records must exist before their defaults are written, the tick is read
// from those defaults, and the pool is linked last because it copies the event flag and the
// monitors.
int init_instance(rec_av_inst_t& a, uint8_t index)
{
    // TA_WMUL lets more than one task wait on the flag at once. It starts with only the free bit
    // set, matching the idle state below.
    const T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = REC_INST_FREE};
    const ER_ID flg = acre_flg(&cflg);
    if (flg <= 0) {
        printk("mw_av_recorder_init: can't create event flag");
        return -1;
    }
    a.flag = int16_t(flg);
    a.index = index;
    a.state = REC_STATE_IDLE;
    if (!take_blocks(a)) {
        printk("mw_av_recorder_init: allocate context fail");
        return -1;
    }
    if (!take(a.ext_tracks, REC_AV_EXT_TRACKS)) {
        printk("mw_av_recorder_init: allocate rec_gps_param_t fail");
        return -1;
    }
    for (int t = 0; t < REC_AV_EXT_TRACKS; ++t) {
        rec_av_ext_track_t& x = a.ext_tracks[t];
        x.ext_task = int8_t(-1);
        x.bits_size = 0x2000;
        x.desc_size = 0x400;
    }
    *a.mctf_info = MCTF_INFO_DEFAULT;
    if (record_defaults(a) < 0) {
        printk("mw_av_recorder_init: can't take the encoder records");
        return -1;
    }

    // Scalar defaults.
    a.vui_enable = 1;
    a.h_align = 1;
    a.v_align = 1;
    a.thumb_w = REC_THM_W;
    a.thumb_h = REC_THM_H;
    a.capture_mode = 1;
    a.trick_num = 1;
    a.trick_den = 1;
    for (uint32_t& m : a.monitor)
        m = 255;
    a.mctf_on = 0;
    a.quality_auto = 0;
    // calib_cb points at this word, not at the function, so changing the word changes the callback
    // for whoever reads through it. The word is one for the whole kind, and each init puts the
    // standard function back.
    g_calib_word = rec_calc_vbr_calibration;
    a.calib_cb = &g_calib_word;
    // The time base of stream 0 from its output frame-rate code.
    a.movie_cfg[0].time_scale = 180000;
    a.movie_cfg[0].tick = rec_av_movie_tick(a.venc_cfg[0].vout_frame_rate);

    // The movie mux manager's contexts; the pool names the instance's pipeline once it is created.
    a.mux_pool = mmgr_pool_create(0, index);
    if (!a.mux_pool) {
        printk("mw_mmgr_init: allocating context of movie failed");
        return -1;
    }
    // The pipeline copied here is still the cleared 0; mw_rec_av_create links again once it knows
    // the real one.
    rec_av_link_pool(a);
    return 0;
}

} // namespace

const mw_rec_kind_ops_t mw_rec_av_ops = {
    .head = {.init = mw_rec_av_init, .func = mw_rec_av_func},
    .create = mw_rec_av_create,
    .release = mw_rec_av_release,
    .set = mw_rec_av_set,
    .get = mw_rec_av_get,
    .mux_handler = mw_rec_av_mux_handler,
    .state_handler = mw_rec_av_state_handler,
    .wait_flag = mw_rec_av_wait_flag,
    .set_flag = mw_rec_av_set_flag,
};

mw_rec_kind_desc_t& mw_rec_av_desc() { return g_desc; }

rec_av_inst_t* rec_av_instances() { return instances(); }

// Only forgets the handles: the mutex is not deleted and the memory is not handed back. The
// handler tables and the instance limit stay, so init can run again.
void mw_rec_av_reset()
{
    g_desc.mutex = 0;
    g_desc.initialised = 0;
    g_desc.instances = nullptr;
}

int mw_rec_av_init()
{
    if (!rec_kind::create_mutex(g_desc, "mw_av_recorder_init: can't create mutex"))
        return -1;
    if (g_desc.stctl && g_desc.stctl->init)
        g_desc.stctl->init();
    if (g_desc.mux && g_desc.mux->init)
        g_desc.mux->init();
    rec_av_inst_t* a = nullptr;
    if (!take(a, g_desc.max_instances)) {
        printk("mw_av_recorder_init: allocate context fail");
        return -1;
    }
    // The records hold pointers: start them value-initialised, not merely zero bytes.
    for (uint32_t i = 0; i < g_desc.max_instances; ++i)
        new (&a[i]) rec_av_inst_t{};
    // Set before the instances are filled in, so a failure below has to take it back; inst_at then
    // answers null and initialised stays 0.
    g_desc.instances = a;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        if (init_instance(a[i], uint8_t(i)) < 0) {
            g_desc.instances = nullptr;
            return -1;
        }
    }
    g_desc.initialised = 1;
    return 0;
}

// Takes the lowest free instance and returns its number. With a limit of one, a second create
// before a release gets -1, as does a create before init.
int mw_rec_av_create(uint32_t pipe)
{
    kind_lock lock;
    for (uint32_t i = 0; i < g_desc.max_instances; ++i) {
        rec_av_inst_t* a = inst_at(i);
        if (a && !a->in_use) {
            a->in_use = 1;
            a->index = uint8_t(i);
            a->pipe = uint8_t(pipe);
            // The pipeline has just changed, so the pool's copy from init or from an earlier user
            // is out of date.
            rec_av_link_pool(*a);
            return int(i);
        }
    }
    printk("TAVO av_recorder has too many instances");
    return -1;
}

// An unknown instance is reported but still answers 0. The mux pool keeps the old pipeline number
// until the next create links it again.
int mw_rec_av_release(uint32_t instance)
{
    kind_lock lock;
    rec_av_inst_t* a = inst_at(instance);
    if (!a) {
        printk("TAVO av private_context of recorder has NULL");
        return 0;
    }
    // The instance is free again; its records and event flag stay for the next create.
    a->in_use = 0;
    a->pipe = 0;
    return 0;
}

int mw_rec_av_set(uint32_t instance, mw_cmd_t code, mw_arg_t value)
{
    kind_lock lock;
    rec_av_inst_t* a = inst_at(instance);
    if (!a)
        return -1;
    if (code == 0xba002007u)
        a->enc_param[0].piv_mode_sel = uint8_t(value);
    else if (code == 0xba002047u)
        a->vui_enable = uint8_t(value);
    return -1;
}

int mw_rec_av_get(uint32_t, mw_cmd_t, mw_arg_t)
{
    kind_lock lock;
    return -1;
}

// A missing handler counts as nothing to do and gives 0, whereas mw_rec_av_state_handler answers
// -1 in the same case.
int mw_rec_av_mux_handler(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    return g_desc.mux && g_desc.mux->handler ? g_desc.mux->handler(code, argument, slot) : 0;
}

int mw_rec_av_state_handler(uint32_t code, mw_arg_t param, uint32_t instance)
{
    return g_desc.stctl && g_desc.stctl->handler ? g_desc.stctl->handler(code, param, instance) : -1;
}

// Waits without the kind mutex, so a wait that lasts the full 10 s does not hold up create,
// release, set or get.
int mw_rec_av_wait_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_av_inst_t* a = inst_at(instance);
    if (!a)
        return -1;
    if (const ER er = rec_kind::wait_flag(a->flag, pattern, REC_AV_WAIT_FLAG_MS); er != E_OK) {
        printk("STM wait flag failed ErrorCode: %d %x", int(er), unsigned(pattern));
        return -1;
    }
    return 0;
}

int mw_rec_av_set_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_av_inst_t* a = inst_at(instance);
    if (!a)
        return -1;
    set_flg(a->flag, pattern);
    return 0;
}

int mw_rec_av_clear_flag(uint32_t instance, FLGPTN pattern)
{
    const rec_av_inst_t* a = inst_at(instance);
    if (!a)
        return -1;
    // clr_flg keeps the bits that are set in its mask, hence the complement: a pattern of 0x10
    // clears that bit and leaves the others alone.
    clr_flg(a->flag, ~pattern);
    return 0;
}

int mw_rec_av_refer(uint32_t instance, FLGPTN pattern)
{
    const rec_av_inst_t* a = inst_at(instance);
    // Flag IDs start at 1, so the 0 passed for an unknown instance names no flag.
    return rec_kind::refer(a ? a->flag : 0, pattern, "mw_rec_av_refer: can't reference flag.");
}
