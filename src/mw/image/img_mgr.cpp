// The image manager: one queue of three-word messages carried out in arrival order by the
// "Image Manager" task, a small pool for the parameter blocks that travel with them, and the frame
// interrupt hook that posts the per-frame message.
#include <algorithm>
#include <cstring>

#include "src/comsvc/mempool.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/iav/iav.h"
#include "src/iav/iav_img_hooks.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_state.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/image/img_vig_planes.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

// Both ids stay -1 until start_tasks has made the queue, the pool and the tasks, so an earlier
// failure there leaves them at -1.
imgr_api_ids_t imgr_api_ids = {-1, -1};

namespace {

constexpr uint32_t IMGR_STACK = 65536;
// A smaller number is a higher priority in ITRON, so the zoom task (13) and the stabiliser (17)
// preempt the manager (32).
constexpr PRI IMGR_PRI = 32;
constexpr PRI DZOOM_PRI = 13;
constexpr uint32_t DZOOM_STACK = 8192;
constexpr PRI EIS_PRI = 17;
constexpr uint32_t EIS_STACK = 8192;

struct imgr_ctrl_t {
    int16_t queue;
    int16_t task;
    int16_t pool;
    uint32_t pool_mem;
    uint8_t vdsp_hook_on;
};
imgr_ctrl_t ctrl;

uint8_t B(uintptr_t p) { return uint8_t(p); }
uint16_t U16(uintptr_t p) { return uint16_t(p); }
// Goes through uint16_t so that the low 16 bits carry the sign: 0xffff arrives as -1.
int16_t S16(uintptr_t p) { return int16_t(uint16_t(p)); }
uint32_t W(uintptr_t p) { return uint32_t(p); }
template <typename T>
const T* blk(uintptr_t p)
{
    // The message word is the address of a pool block. The pointer holds only until
    // img_mgr_dispatch releases the block, so an operation that needs the data later must copy it.
    return reinterpret_cast<const T*>(p);
}
const uint8_t* bytes(uintptr_t p) { return reinterpret_cast<const uint8_t*>(p); }

int not_built() { return -1; }
// Byte 0 is the direction, 0 for in and anything else for out; the step count is at bytes 2 and 3
// and the speed at bytes 4 to 7. memcpy reads them without asking for an aligned block.
int lens_zoom_op(const uint8_t* r)
{
    uint16_t steps;
    uint32_t speed;
    std::memcpy(&steps, r + 2, 2);
    std::memcpy(&speed, r + 4, 4);
    return r[0] == 0 ? lens_zoom_in(steps, int(speed)) : lens_zoom_out(steps, int(speed));
}
// Same layout as the zoom record, but byte 0 is 1 for far and 2 for near. Other values need the
// current focus point, and give -1 if the status cannot be read.
int lens_focus_op(const uint8_t* r)
{
    uint16_t steps;
    uint32_t speed;
    std::memcpy(&steps, r + 2, 2);
    std::memcpy(&speed, r + 4, 4);
    if (r[0] == 1)
        return lens_focus_far(steps, int(speed));
    if (r[0] == 2)
        return lens_focus_near(steps, int(speed));
    lens_focus_status_t st{};
    if (lens_get_focus_status(&st) < 0)
        return -1;
    return steps < st.curr_point ? lens_focus_far(steps, int(speed)) : lens_focus_near(steps, int(speed));
}

// Rows in code order. An operation's result is dropped; a block goes back to the pool after it.
constexpr imgr_row_t ROWS[] = {
    {0x01, 0, 0, [](uintptr_t a, uintptr_t) { img_vdsp_step(W(a)); }},
    {0x02, 0, 0, [](uintptr_t, uintptr_t) {}},
    {0x03, 0, 0, [](uintptr_t, uintptr_t) {}}, // both sensor operations are empty for this sensor
    {0x04, 8, 0, [](uintptr_t a, uintptr_t) { img_set_black_level(blk<int16_t>(a)); }},
    {0x05, 0, 9, [](uintptr_t a, uintptr_t b) { img_bad_correction(B(a), blk<uint8_t>(b)); }},
    {0x06, 0, 24, [](uintptr_t a, uintptr_t b) { img_set_vignette_compensation(B(a), blk<img_vignette_t>(b)); }},
    {0x07, 0, 0, [](uintptr_t a, uintptr_t) { img_set_nf_level(B(a)); }},
    {0x08, 0, 0, [](uintptr_t a, uintptr_t) { img_set_nf_strength(B(a)); }},
    {0x09, 0, 18, [](uintptr_t a, uintptr_t b) { img_set_rgb_to_rgb(B(a), blk<img_rgb2rgb_t>(b)); }},
    {0x0a, 0, 1540, [](uintptr_t a, uintptr_t b) { img_set_tone_curve(B(a), blk<img_tone_curve_t>(b)); }},
    {0x0b, 0, 24, [](uintptr_t a, uintptr_t b) { img_set_rgb_to_yuv(B(a), blk<img_rgb2yuv_t>(b)); }},
    {0x0c, 8, 0, [](uintptr_t a, uintptr_t) { img_set_picture_adjust(blk<img_picture_adjust_t>(a)); }},
    {0x0d, 0, 0, [](uintptr_t a, uintptr_t) { img_set_brightness(S16(a)); }},
    {0x0e, 0, 0, [](uintptr_t a, uintptr_t) { img_set_contrast(U16(a)); }},
    {0x0f, 0, 0, [](uintptr_t a, uintptr_t) { img_set_saturation(U16(a)); }},
    {0x10, 0, 0, [](uintptr_t a, uintptr_t) { img_set_hue(S16(a)); }},
    {0x11, 0, 0, [](uintptr_t a, uintptr_t) { img_set_effect(B(a)); }},
    {0x12, 20, 0, [](uintptr_t a, uintptr_t) { std::memcpy(img_state().raw_enc_cfg, bytes(a), 20); }},
    {0x13, 11, 0, [](uintptr_t a, uintptr_t) { img_set_luma_sharpness(bytes(a)); }},
    {0x14, 10, 0, [](uintptr_t a, uintptr_t) { img_set_cfa_noise_filter(bytes(a)); }},
    {0x15, 0, 0, [](uintptr_t a, uintptr_t) { img_set_dgain_sat(U16(a)); }},
    {0x16, 0, 0, [](uintptr_t a, uintptr_t) { img_set_chroma_median(B(a)); }},
    {0x17, 0, 0, [](uintptr_t a, uintptr_t) { img_set_luma_dir(B(a)); }},
    {0x18, 0, 0, [](uintptr_t a, uintptr_t b) { img_request_kind(B(a), W(b)); }},
    {0x19, 0, 0, [](uintptr_t a, uintptr_t) { img_set_aaa_stat_enable(B(a)); }},
    {0x1a, 4, 0, [](uintptr_t a, uintptr_t) { img_state().still_flag = bytes(a)[0]; }},
    {0x1b, 8, 0, [](uintptr_t a, uintptr_t) { img_set_aaa_enables(blk<img_aaa_enables_t>(a)); }},
    {0x1c, 0, 20, [](uintptr_t a, uintptr_t b) { img_set_ae_tiles(B(a), blk<img_aaa_tile_t>(b)); }},
    {0x1d, 0, 20, [](uintptr_t a, uintptr_t b) { img_set_af_tiles_keep(B(a), blk<img_af_tile_t>(b)); }},
    {0x1e, 1120, 0, [](uintptr_t a, uintptr_t) { std::memcpy(img_state().adj_rec, bytes(a), 1120); }},
    {0x1f, 24, 0, [](uintptr_t a, uintptr_t) { img_set_ae_table_cfg(blk<img_ae_table_cfg_t>(a)); }},
    {0x22, 210, 0, [](uintptr_t a, uintptr_t) { std::memcpy(&img_state().ae_weights, bytes(a), 210); }},
    {0x24, 0, 0, [](uintptr_t a, uintptr_t) { img_state().tuning16 = U16(a); }},
    {0x25, 772, 0, [](uintptr_t a, uintptr_t) { img_set_awb_table(bytes(a)); }},
    {0x26, 0, 0, [](uintptr_t a, uintptr_t) { img_set_awb_mode(B(a)); }},
    {0x27, 0, 6, [](uintptr_t a, uintptr_t b) { img_set_wb_gain(B(a), blk<img_wb_gain_t>(b)); }},
    {0x28, 0, 0, [](uintptr_t a, uintptr_t) { img_set_tint_step(int32_t(W(a))); }},
    {0x2a, 14, 0, [](uintptr_t a, uintptr_t) { std::memcpy(img_state().af_rec, bytes(a), 14); }},
    {0x2b, 98, 0, [](uintptr_t a, uintptr_t) { std::memcpy(img_state().af_zone_rec, bytes(a), 98); }},
    {0x2c, 12, 0, [](uintptr_t, uintptr_t) { lens_init(); }},
    {0x2d, 0, 0, [](uintptr_t, uintptr_t) { lens_park(); }},
    {0x2e, 8, 0, [](uintptr_t a, uintptr_t) { lens_zoom_op(bytes(a)); }},
    {0x2f, 0, 0, [](uintptr_t, uintptr_t) { lens_zoom_stop(); }},
    {0x30, 8, 0, [](uintptr_t a, uintptr_t) { lens_focus_op(bytes(a)); }},
    {0x31, 0, 0, [](uintptr_t, uintptr_t) { lens_focus_stop(); }},
    {0x32, 0, 14, [](uintptr_t a, uintptr_t b) { img_set_exposure_info(B(a), blk<ae_info_t>(b)); }},
    {0x33, 0, 0, [](uintptr_t a, uintptr_t) { img_set_iris(W(a)); }},
    {0x34, 0, 0, [](uintptr_t a, uintptr_t) { img_set_agc(U16(a)); }},
    {0x35, 0, 0, [](uintptr_t a, uintptr_t) { img_state().tuning32 = W(a); }},
    {0x36, 0, 10, [](uintptr_t a, uintptr_t b) { img_set_kind_window(B(a), blk<img_window_t>(b)); }},
    {0x37, 0, 0, [](uintptr_t, uintptr_t) {}},
    {0x38, 0, 0, [](uintptr_t a, uintptr_t) { img_set_sensor_mode_id(B(a)); }},
    {0x39, 0, 0, [](uintptr_t, uintptr_t) { img_ae_disable(); }},
    {0x3c, 0, 0, [](uintptr_t a, uintptr_t b) { img_set_ae_enable(B(a), uint8_t(U16(b))); }},
    {0x3d, 0, 0, [](uintptr_t a, uintptr_t) { img_set_awb_enable(B(a), img_state().enables.awb_mode); }},
    {0x3e, 0, 0, [](uintptr_t a, uintptr_t) { img_set_af_enable(B(a), img_state().enables.af_mode); }},
    {0x3f, 8, 0, [](uintptr_t a, uintptr_t) { img_dzoom_start(blk<img_dzoom_request_t>(a)); }},
    {0x40, 0, 0, [](uintptr_t, uintptr_t) { img_dzoom_stop(); }},
    {0x41, 0, 0, [](uintptr_t, uintptr_t) { img_dzoom_reset(); }},
    {0x42, 0, 0, [](uintptr_t a, uintptr_t) { img_set_shutter(U16(a)); }},
    {0x43, 0, 0, [](uintptr_t a, uintptr_t b) { img_set_slowshutter(B(a), B(b)); }},
    {0x46, 2, 0, [](uintptr_t a, uintptr_t) { img_set_main_resampler_bw(bytes(a)); }},
    {0x47, 9, 0, [](uintptr_t a, uintptr_t) { img_set_cfa_leakage(bytes(a)); }},
    {0x48, 80, 0, [](uintptr_t a, uintptr_t) { img_set_aaa_stat_debug(bytes(a)); }},
    {0x49, 0, 0, [](uintptr_t a, uintptr_t) { img_set_auto_adjust(B(a)); }},
    {0x4a, 0, 0, [](uintptr_t, uintptr_t) {}}, // resynchronisation: sensor id 2 only
    {0x4b, 0, 0, [](uintptr_t, uintptr_t) {}},
    {0x4c, 6, 0, [](uintptr_t a, uintptr_t) { img_set_rec_opt(bytes(a)); }},
    {0x4d, 0, 0, [](uintptr_t, uintptr_t) { not_built(); }},
    {0x4e, 0, 0, [](uintptr_t, uintptr_t) { not_built(); }},
    {0x53, 0, 0, [](uintptr_t a, uintptr_t) { W(a) ? img_eis_start() : img_eis_stop(); }},
    {0x55, 0, 0, [](uintptr_t, uintptr_t) {}},
    {0x56, 24, 17, [](uintptr_t a, uintptr_t b) { img_set_vig_cal(blk<img_vignette_t>(a), bytes(b)); }},
    {0x59, 764, 0, [](uintptr_t a, uintptr_t) { img_set_ext_rec(bytes(a)); }},
    {0x5a, 764, 764, [](uintptr_t a, uintptr_t b) { img_set_ext_recs(bytes(a), bytes(b)); }},
    {IMGR_FRAME_MSG, 0, 0, [](uintptr_t a, uintptr_t) { img_vdsp_step(W(a)); }},
};
// imgr_row finds rows by binary search, so a row out of order could be missed at run time; this
// makes it a build error. Equal codes would still pass, and only the first of them would be found.
static_assert(std::is_sorted(std::begin(ROWS), std::end(ROWS),
                             [](const imgr_row_t& x, const imgr_row_t& y) { return x.code < y.code; }));

// Accepts a null block, and does nothing while there is no pool, so a message posted without its
// block needs no special case.
void release(uintptr_t block)
{
    if (block && ctrl.pool > 0)
        rel_mpl(ctrl.pool, reinterpret_cast<VP>(block));
}

// The loop carries out one message at a time, so a slow operation delays those queued behind it. A
// failed receive is simply tried again.
void img_mgr_task(VP_INT)
{
    for (;;) {
        uint32_t code = 0;
        uintptr_t p1 = 0;
        uintptr_t p2 = 0;
        if (rcv_mqueue(ctrl.queue, &code, &p1, &p2) < 0)
            continue;
        img_mgr_dispatch(code, p1, p2);
    }
}

// TA_ACT makes the task ready as soon as it is created, so whatever its body reads must be set
// before this call. With a null stack the kernel allocates one. A failure comes back as 0, not as
// the kernel's negative code, and the callers test for 0.
ID make_task(const char* name, TASK_FP body, PRI pri, SIZE stack)
{
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = body, .itskpri = pri, .stksz = stack,
                      .stk = nullptr};
    const ER_ID id = acre_tsk(&ctsk);
    if (id > 0)
        set_task_name(id, name);
    return id > 0 ? id : 0;
}

// The kind, flag and running mark are stored before the task is made, because at priority 17 it
// may run before make_task returns.
bool start_stabilizer_task()
{
    img_sync().eis_kind = img_eis_type();
    img_sync().eis_flag = img_make_flag();
    img_sync().eis_running = 1;
    img_sync().eis_task = make_task("Image Stabilizer", img_stabilizer_task, EIS_PRI, EIS_STACK);
    return img_sync().eis_task != 0;
}

// Each step relies on the ones before it, and the first failure returns false and skips the rest,
// including the interrupt hooks.
bool start_tasks()
{
    void* mem = nullptr;
    if (get_mpl(MPL_CACHED, IMGR_POOL_SIZE, &mem) != E_OK) {
        printk("img buffer alloc memory error");
        return false;
    }
    ctrl.pool_mem = uint32_t(reinterpret_cast<uintptr_t>(mem)); // recorded only
    const T_CMPL cmpl{.mplatr = 0, .mplsz = IMGR_POOL_SIZE, .mpl = mem};
    const ER_ID pool = acre_mpl(&cmpl);
    if (pool <= 0)
        return false;
    ctrl.pool = int16_t(pool);
    // Made before the manager task, which starts receiving from ctrl.queue as soon as it runs.
    ctrl.queue = acre_mqueue(IMGR_QUEUE_LEN);
    if (ctrl.queue <= 0)
        return false;
    ctrl.task = int16_t(make_task("Image Manager", img_mgr_task, IMGR_PRI, IMGR_STACK));
    if (ctrl.task == 0)
        return false;
    // The zoom task's flag has to exist before the task, which outranks the manager and can start
    // at once.
    img_sync().dzoom_flag = img_make_flag();
    img_sync().dzoom_task = make_task("Digital Zoom", img_dzoom_task, DZOOM_PRI, DZOOM_STACK);
    if (img_sync().dzoom_task == 0)
        return false;
    // The stabiliser: EIS on a fitted gyro. The board's configuration names no stabiliser of its
    // own, so without a gyro the status stays 0 (DIS is there for a status set by the tuning
    // shell) and no task is made.
    img_eis_set_status(gyro_probe() ? 1 : 0);
    img_eis_init();
    if (img_eis_get_status() != 0 && !start_stabilizer_task())
        return false;
    // Published only now, when the queue has its receiver and the pool is ready for parameter
    // blocks.
    imgr_api_ids = {ctrl.queue, ctrl.pool};
    img_create_stat_fifo();
    ik_stat_defaults();
    // Made before the interrupt hooks are requested and the VIN line is enabled below.
    img_sync().frame_flag = img_make_flag();
    img_state().vsync_count = 0;
    // This line is only requested here; img_enable_vdsp_hook enables it later. The VIN line is
    // enabled right away, and vin_hook_on keeps that from being done twice.
    irq_request(IAV_VDSP_LINE, 3, img_vdsp_hook, 0);
    irq_request(IAV_VIN_LINE, 3, img_vin_hook, 0);
    if (!img_sync().vin_hook_on) {
        img_sync().vin_hook_on = 1;
        irq_enable(IAV_VIN_LINE, img_vin_hook);
    }
    return true;
}

} // namespace

const imgr_row_t* imgr_row(uint32_t code)
{
    // lower_bound gives the first row whose code is not smaller, so the code must still be
    // compared: 0x20 lands on row 0x22 and yields nullptr.
    const auto* it = std::lower_bound(std::begin(ROWS), std::end(ROWS), code,
                                      [](const imgr_row_t& r, uint32_t c) { return r.code < c; });
    return it != std::end(ROWS) && it->code == code ? it : nullptr;
}

int img_mgr_task_id() { return ctrl.task; }

void img_mgr_reset()
{
    // Forgets the queue, pool and task ids without asking the kernel to delete the objects, so a
    // new start_tasks makes fresh ones.
    ctrl = imgr_ctrl_t{};
    imgr_api_ids = {-1, -1};
    img_sync_reset();
    img_exposure_reset();
    img_accessors_reset();
    img_vig_reset();
    ik_reset();
    img_state_reset();
    img_dzoom_reset_state();
    img_eis_reset_state();
    img_set_aaa_link(nullptr); // the 3A code hands its entry points over again at its start
}

namespace {
// What the DSP interface tells the pipeline: its preprocessing record (kept for the zoom code;
// its capture and encode sizes are the video kind's capture window) and that the statistics must
// be switched on again.
const dsp_video_preproc_t* g_preproc;
// Keeps the pointer, not a copy, so the record must stay valid until the next call. A null record
// clears the pointer and leaves the capture window as it was; otherwise the video kind's window
// takes the record's capture and encode sizes with every offset at 0.
void store_preproc(const dsp_video_preproc_t* rec)
{
    g_preproc = rec;
    if (!rec)
        return;
    const img_capwin_t w{0, 0, 0, rec->vidcap_w, rec->vidcap_h, 0, 0, rec->encode_w, rec->encode_h};
    img_set_capture_window(IMG_KIND_VIDEO, &w);
}
const iav_img_ops_t IAV_OPS = {.img_store_video_preproc = store_preproc, .aaa_stat_disable = ik_aaa_stat_disable};
} // namespace

// The sensor and lens ids are stored before start_tasks, so the tasks made there can already find
// them. If start_tasks fails, that is only logged and the remaining set-up still runs.
void img_mgr_init()
{
    ctrl = imgr_ctrl_t{};
    iav_img_register(&IAV_OPS);
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    img_state().sensor_id = vin.defaults[1]; // byte 0 is the input's kind, byte 1 the sensor
    lens_info_t lens{};
    lens_get_info(&lens);
    img_state().lens_id = lens.lens_id;
    if (!start_tasks())
        printk(" Image Manager Init Fail!!");
    printk_dsp_mesg_off();
    img_state_defaults();
    // The 3A algorithm table: the control step's entry points, once per power cycle.
    if (const img_aaa_link_t* link = img_aaa_link(); link && link->register_table)
        link->register_table();
    img_dzoom_status() = img_dzoom_status_t{}; // no zoom yet in this power cycle
    img_dzoom_init();
}

// A nonzero block1 or block2 in the row marks that parameter as a pool block to give back. For
// 0x06 (0 and 24) p1 is a plain value and only p2 is released; for 0x5a both are. A code without a
// row is ignored.
void img_mgr_dispatch(uint32_t code, uintptr_t p1, uintptr_t p2)
{
    const imgr_row_t* row = imgr_row(code);
    if (!row)
        return;
    // The operation has to finish with its blocks before it returns. Row 0x12, for instance,
    // copies its 20 bytes into img_state, since the block may be handed out again right after the
    // release.
    row->op(p1, p2);
    if (row->block1)
        release(p1);
    if (row->block2)
        release(p2);
}

// Runs in interrupt context, so it only takes the time, counts and posts; the work happens in the
// manager task through img_vdsp_step. The time is stored for every interrupt, but frames are
// counted and posted only in encode mode.
void img_vdsp_hook(uintptr_t)
{
    img_sync().last_vdsp_ms = img_ms_now();
    if (iav_get_operation_mode() != IAV_ENCODE_MODE)
        return;
    const uint32_t n = ++img_state().frame_counter;
    // The send does not wait, as an interrupt handler must not. If it fails, the frame is lost but
    // its number is used up: after a failed 7 the next message carries 8.
    if (ipsnd_mqueue(ctrl.queue, IMGR_FRAME_MSG, n, 0) < 0)
        printk("Warning: more than 128 messages!");
}

// May be called repeatedly: vdsp_hook_on ensures that the line is enabled once per switch-on, and
// img_disable_vdsp_hook mirrors this. Both return 0 whether or not they changed anything.
int img_enable_vdsp_hook()
{
    if (!ctrl.vdsp_hook_on) {
        ctrl.vdsp_hook_on = 1;
        irq_enable(IAV_VDSP_LINE, img_vdsp_hook);
    }
    return 0;
}

bool img_vdsp_hook_enabled() { return ctrl.vdsp_hook_on != 0; }

int img_disable_vdsp_hook()
{
    if (ctrl.vdsp_hook_on) {
        ctrl.vdsp_hook_on = 0;
        irq_disable(IAV_VDSP_LINE, img_vdsp_hook);
    }
    return 0;
}

// Does nothing and returns 0 if a stabiliser status is already set. Otherwise the status comes
// first, then the initialisation and mode figures, and the task last, since it may run as soon as
// it is made.
int img_eis_bring_up()
{
    if (img_eis_get_status() != 0)
        return 0;
    // The board's configuration gives no stabiliser: the tuning shell's (EIS when a gyro was
    // fitted since the start, else DIS), set up as the
    // start-up would have set it (the mode's figures, the task and, while video runs, the DSP's
    // slots, which the pipeline claims on the first video frame otherwise).
    gyro_probe();
    img_eis_set_status(1);
    img_eis_init();
    img_eis_setup_mode();
    if (!start_stabilizer_task()) {
        // Puts the status back to 0 so that a later call tries again instead of returning early as
        // if the stabiliser were running.
        img_eis_set_status(0);
        return -1;
    }
    // The slots are claimed here only for the two video kinds and once at least one frame has been
    // counted.
    const uint8_t kind = img_state().cur_kind;
    if ((kind == IMG_KIND_VIDEO || kind == IMG_KIND_VIDEO_STILL) && img_state().frame_count >= 1)
        img_stab_dsp_enable(1);
    return 0;
}
