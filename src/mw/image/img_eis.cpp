// The stabiliser's front: its start-up, the set-up for a sensor mode, start and stop, and the
// frame steps the "Image Stabilizer" task runs. Start, stop and the set-ups run in the caller's
// task and only arm the control's steps (img_stab.cpp); the steps, the sampling and the window
// moves happen in the frame steps, one frame after another.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/mw/aaa/stab_algo.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_stab_setup.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_sync.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"

namespace {

constexpr mw_cmd_t REC_WINDOW_SIZE = 0xba00202fu, REC_DIS_SWITCH = 0xba002033u;
constexpr uint8_t STOPPED_ADC_RATE = 5;  // ms between gyro samples while EIS does not run
constexpr uint8_t DIS_START_DELAY = 10;  // frames before DIS measures after a start
constexpr unsigned DIS_WAIT_MS = 30;     // the DSP's motion for a frame, at most this late
// The ring has two halves so that a frame can write one while the samples of the frame before stay
// readable in the other.
constexpr uint16_t RING_LEN = 2 * IMG_STAB_HALF_RING;
constexpr uint32_t RING_BYTES = 4 * RING_LEN * sizeof(uint16_t), PER_SAMPLE_BYTES = IMG_STAB_HALF_RING * 4;
// EIS and DIS share slot 0x08, and each adds one of its own: 0x01 | 0x08 = 0x09 for EIS, 0x08 |
// 0x10 = 0x18 for DIS.
constexpr uint8_t SLOT_BAYER = 0x01, SLOT_BPC = 0x08, EIS_SLOTS = 0x09, DIS_SLOTS = 0x18;
constexpr uint32_t BAYER_PHASE_START = 2; // the window at an even origin
constexpr uint16_t DEFAULT_CELL = 100; // 1/100 um

// The set-ups, start and stop fill this in the caller's task and the frame steps read it in
// theirs. img_eis_init replaces it whole, so a field that must outlive an init has to be carried
// over there by hand.
struct front_t {
    uint8_t status = 0, type = IMG_STAB_DIS, adc_rate = STOPPED_ADC_RATE;
    uint8_t buffers = 0, settled = 0, gpio_a = 0, gpio_b = 0, ch_x = 0, ch_y = 0;
    int8_t polarity[2] = {1, 1};
    uint8_t skip1 = 0, skip2 = 0;
    img_stab_sampling_t sampling{};
    uint8_t sensor_id = 0, group = 0, base_shift = 0;
    // The zoom step each frame routine last set its windows for. zoom_index() is never below 0, so
    // -1 makes the first comparison fail and the windows are set up anew.
    int16_t zoom_eis = -1, zoom_dis = -1;
    uint8_t dis_delay = 0;
    ID flag = 0;
    uint16_t fps = 0, period = 0, settle_time = 0;
    uint32_t start_ms = 0;
    img_stab_windows_t windows{};
    std::array<uint16_t, 2> min_margin{0xffff, 0xffff};
    std::vector<dzoom_step_t> steps;
    img_stab_geometry_t base{}, geometry{};
    int32_t mean[2] = {0, 0}, sense[2] = {256, 256};
    // The sample rings (four channels of RING_LEN) and the per-sample values of X and Y.
    void* raw[3] = {nullptr, nullptr, nullptr};
    // The aligned addresses inside the blocks of raw; only the raw pointers may be given back to
    // the pool.
    uint16_t* rings = nullptr;
    uint32_t* per[2] = {nullptr, nullptr};
    adc_acq_t acq{};
    std::array<uint8_t, DIS_MOTION_BYTES> motion{};
    uint32_t dis_frames = 0;
};
front_t g;

// The DSP's motion record, in its shared area.
constexpr uint32_t DSP_MOTION_AT = 2048;
// Without a shared area the record is all zeros each time, so its frame count stands still and
// img_dis_frame soon finds nothing fresh.
void motion_from_dsp(std::span<uint8_t, DIS_MOTION_BYTES> out)
{
    const auto* area = static_cast<const uint8_t*>(dsp_get_shared_area());
    if (!area) {
        std::fill(out.begin(), out.end(), uint8_t(0));
        return;
    }
    // The DSP writes this memory behind the CPU's cache; without the invalidate the copy could
    // repeat an old record and the frame count would seem not to move.
    inv_d_cache_region(area + DSP_MOTION_AT, DIS_MOTION_BYTES);
    std::memcpy(out.data(), area + DSP_MOTION_AT, DIS_MOTION_BYTES);
}
// Replaceable through img_eis_set_motion_source; null means no motion at all, and img_dis_frame
// then skips its wait.
img_dis_motion_fn g_motion_source = motion_from_dsp;

// ---- what the control's steps do to the pipeline ----
void step_tiles(const img_stab_window_t& applied, bool resize)
{
    // The tiles depend on the window's size alone, so a mere move leaves them, while the recorder
    // is told in both cases.
    if (resize) {
        const img_stab_window_t& z = g.windows.zoom;
        img_set_tiles_for_size(applied.w, applied.h, z.w, z.h);
    }
    mw_recorder_cmd(REC_WINDOW_SIZE, 0, 0);
}

void step_window(const img_stab_window_t& a)
{
    // The VIN takes the last column and line, not a size: x = 4 with w = 1920 ends at 1923.
    vin_set_window(a.x, a.y, uint16_t(a.x + a.w - 1), uint16_t(a.y + a.h - 1));
    if (g.type == IMG_STAB_EIS) {
        uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
        // The Bayer phase follows the window's origin, but it is sent only while the control's
        // slot bits say that the slot is held.
        img_eis_get_status_record(rec);
        if (rec[3] & SLOT_BAYER)
            ik_turbo_bayer(img_bayer_phase(a.x, a.y));
    }
}
constexpr img_stab_ops_t PIPE_OPS{step_tiles, step_window};

// ---- figures of the mode and the zoom ----
constexpr uint8_t SENSOR_SPLIT = 6, WINDOW_OFFSET_COLUMNS = 2;
int split_sensor_offset(uint16_t column) { return ov2710_set_window_offset(WINDOW_OFFSET_COLUMNS, column); }

// Step i of the table lands at index i, so zoom_index() can be used on g.steps directly. The entry
// goes through its byte form because the scan code reads its own step layout from the first
// DZSCAN_STEP_SIZE bytes.
void read_zoom_steps()
{
    g.steps.clear();
    for (int i = 0; i < int(OV2710_ZOOM_STEPS); ++i) {
        uint8_t b[IMG_DZOOM_ENTRY_SIZE];
        img_dzoom_entry_bytes(img_dzoom_entry(i), b);
        g.steps.push_back(dzscan_step_from_bytes(std::span<const uint8_t, DZSCAN_STEP_SIZE>(b, DZSCAN_STEP_SIZE)));
    }
}

// A negative index, when no zoom step is selected, counts as step 0.
int zoom_index() { return std::max<int>(img_dzoom_status().index, 0); }

uint8_t shift_of(int index)
{
    if (g.steps.empty())
        return 0;
    // An index past the table takes the last step: 9 in a table of 5 reads step 4.
    return g.steps[size_t(std::clamp<int>(index, 0, int(g.steps.size()) - 1))].binning;
}

// The windows and margins of the current zoom step, and the geometry copy for its binning.
void window_setup()
{
    // Needs the steps, crop flag, sensor id, smallest margins and base geometry, so
    // img_eis_setup_mode calls it only after filling them. The frame steps call it again when the
    // zoom index changes.
    const img_stab_step_windows_t w =
        img_stab_step_windows(g.steps, zoom_index(), g.windows.crop, g.sensor_id, g.min_margin);
    g.windows.zoom = w.zoom;
    g.windows.stab = w.stab;
    img_stab_set_windows(g.windows);
    // Sensor 6 takes its part of a horizontal move in its own readout.
    if (g.sensor_id == SENSOR_SPLIT && !g.steps.empty()) {
        const dzoom_step_t& e = g.steps[size_t(std::clamp<int>(zoom_index(), 0, int(g.steps.size()) - 1))];
        const img_stab_split_t split{e.start_x, e.col_start, split_sensor_offset};
        img_stab_set_split(&split);
    } else {
        // Clears a split that an earlier mode or sensor may have left in the control.
        img_stab_set_split(nullptr);
    }
    img_stab_set_margin(w.margin);
    // Worked out from the untouched base each time; starting from g.geometry would pile one zoom
    // step's binning on the last.
    g.geometry = img_stab_geometry_for(g.base, shift_of(zoom_index()), g.sense[0], g.sense[1]);
}

// The figures depend on the rate, the fps and both skips, so those must be set first. A rate of 0
// is raised to 1 before the ADC or the figures see it.
void set_sampling(uint8_t adc_rate)
{
    g.adc_rate = adc_rate ? adc_rate : 1;
    adc_set_rate(g.adc_rate);
    g.sampling = img_stab_sampling(g.fps, g.adc_rate, g.skip1, g.skip2);
}

stab_setup_t algo_setup()
{
    stab_setup_t s;
    s.fps = g.fps;
    s.win_w = g.windows.stab.w;
    s.win_h = g.windows.stab.h;
    // The limits come from the control, where window_setup puts them, so that call has to run
    // before this one.
    const int32_t* m = img_stab_margin();
    s.limit = {m[0], m[1]};
    s.sense = {g.sense[0] ? g.sense[0] : 256, g.sense[1] ? g.sense[1] : 256};
    // Two to the power of the binning steps between zoom step 0 and now: base 2 and current 1 give
    // 1 << 1 = 2. A negative difference counts as 0 and gives 1; the cap of 7 gives 128, which
    // still fits the byte.
    s.cell_ratio = uint8_t(1u << std::min<unsigned>(unsigned(std::max<int>(g.base_shift - shift_of(zoom_index()), 0)), 7));
    return s;
}

bool zoom_runs() { return img_dzoom_status().running != 0; }

// The algorithms' call-back: the window moves only while the stabiliser runs, no change is
// pending and no zoom moves the window itself.
int move_window(const int32_t motion[2])
{
    if (!img_stab_running() || img_stab_change_pending() || zoom_runs())
        return -1;
    uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
    img_eis_get_status_record(rec);
    // All three must hold: EIS, zoom step 0 and the Bayer slot held.
    const bool exact = g.type == IMG_STAB_EIS && zoom_index() == 0 && (rec[3] & SLOT_BAYER);
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    uint8_t ss[7] = {};
    img_get_slowshutter_status(ss);
    // False only at the native rate with no slow-shutter change: 30 of 30 gives false, 15 of 30
    // gives true, and so does 30 of 30 while ss[1] is set.
    const bool keep_parity = !(st.current_fps >= st.native_fps && !ss[1]);
    return img_eis_change_capwin(motion, exact, keep_parity, g.polarity);
}

void set_event(bool on)
{
    if (g.flag <= 0)
        return;
    // clr_flg keeps the bits that are set in its pattern, so ~1 clears bit 0 and leaves the
    // others.
    if (on)
        set_flg(g.flag, 1);
    else
        clr_flg(g.flag, ~FLGPTN(1));
}

// After each frame's steps: a change that finished sets the event and, for a start, sends the
// MCTF strength.
void run_steps()
{
    // Has to be read before the steps run, since they change both answers. A start is pending
    // while not yet running; a stop is pending while still running, so it never counts as one
    // here.
    const bool was_starting = img_stab_change_pending() && !img_stab_running();
    if (!img_stab_run_callbacks())
        return;
    if (was_starting && img_stab_running()) {
        const auto p = img_stab_mctf_params(3, 7);
        dsp_cmd_mctf_strength_setup(p.data());
    }
    set_event(true);
}

// Each pointer is nulled as its block is returned, so a second call, or one after a partial
// allocation, gives nothing back twice.
void release_buffers()
{
    for (void*& r : g.raw)
        if (r)
            rel_align_buf(std::exchange(r, nullptr), 1);
    g.rings = nullptr;
    g.per[0] = g.per[1] = nullptr;
    g.buffers = 0;
}

// Takes all three blocks or none. A second call returns at once with the blocks already held.
bool take_buffers()
{
    if (g.buffers)
        return true;
    void* p[3] = {};
    const uint32_t sizes[3] = {RING_BYTES, PER_SAMPLE_BYTES, PER_SAMPLE_BYTES};
    for (unsigned i = 0; i < 3; ++i)
        if (get_align_buf(&p[i], &g.raw[i], sizes[i], 8, 1) != 0) {
            // Nulled so that release_buffers returns only the blocks that were really obtained.
            g.raw[i] = nullptr;
            release_buffers();
            return false;
        }
    g.rings = static_cast<uint16_t*>(p[0]);
    g.per[0] = static_cast<uint32_t*>(p[1]);
    g.per[1] = static_cast<uint32_t*>(p[2]);
    std::memset(g.rings, 0, RING_BYTES);
    for (unsigned k = 0; k < ADC_NUM_CHANNELS; ++k)
        g.acq.ch[k] = adc_acq_ch_t{g.rings + k * RING_LEN, RING_LEN, 0, 0};
    // Set last: start and the frame step take this flag as proof that all the pointers are valid.
    g.buffers = 1;
    return true;
}

// All channels move together, because img_eis_frame judges from channel 0 alone which half was
// written last.
void ring_positions(uint32_t at)
{
    for (adc_acq_ch_t& ch : g.acq.ch)
        ch.index = ch.reserved = at;
}

} // namespace

// Must be called before img_eis_init, which keeps the value; with 0 the init stops early and
// set-up and start do nothing.
int img_eis_set_status(uint8_t status)
{
    g.status = status;
    return 0;
}
uint8_t img_eis_get_status() { return g.status; }
uint8_t img_eis_type() { return g.type; }
uint8_t img_eis_adc_rate() { return g.adc_rate; }
ID img_eis_flag() { return g.flag; }
void img_eis_set_motion_source(img_dis_motion_fn source) { g_motion_source = source; }

void img_eis_reset_state()
{
    g = front_t{};
    g_motion_source = motion_from_dsp;
    img_stab_reset(0, IMG_STAB_DIS, img_stab_windows_t{}, nullptr);
}

void img_eis_init()
{
    // The status, the event flag and the buffers survive the reset below, so a repeated init
    // neither allocates again nor makes a second flag.
    const uint8_t status = g.status;
    const bool kept_buffers = g.buffers != 0;
    void* raw[3] = {g.raw[0], g.raw[1], g.raw[2]};
    uint16_t* rings = g.rings;
    uint32_t* per[2] = {g.per[0], g.per[1]};
    const ID flag = g.flag;
    g = front_t{};
    g.status = status;
    g.flag = flag;
    if (kept_buffers) {
        std::copy(raw, raw + 3, g.raw);
        g.rings = rings;
        g.per[0] = per[0];
        g.per[1] = per[1];
        g.buffers = 1;
    }
    const gyro_info_t info = gyro_get_info();
    // The gyro alone decides: fitted means EIS, otherwise DIS.
    g.type = info.present ? IMG_STAB_EIS : IMG_STAB_DIS;
    img_stab_reset(status, g.type, img_stab_windows_t{}, &PIPE_OPS);
    stab_set_mover(move_window);
    if (status == 0)
        return;
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    g.sensor_id = vin.defaults[1];
    // The sensor reports no cell size.
    printk("----- img_eis_init: sensor cell size is not correct! -----\n");
    g.base = img_stab_geometry_base(DEFAULT_CELL, DEFAULT_CELL);
    if (g.type == IMG_STAB_EIS) {
        if (!take_buffers()) {
            printk("----- img_eis_init: memory allocate fail! -----\n");
            return;
        }
        // Bits 8 to 10 hold the channel of X and bits 12 to 14 that of Y; bits 11 and 15 are their
        // signs. Flags of 0xb800 give X on channel 0, Y on channel 3 and both signs +1. The modulo
        // keeps the ring offsets inside the buffer.
        g.ch_x = uint8_t((info.flags >> 8) & 7) % ADC_NUM_CHANNELS;
        g.ch_y = uint8_t((info.flags >> 12) & 7) % ADC_NUM_CHANNELS;
        g.polarity[0] = (info.flags & 0x0800) ? 1 : -1;
        g.polarity[1] = (info.flags & 0x8000) ? 1 : -1;
        g.gpio_a = info.gpio_a;
        g.gpio_b = info.gpio_b;
        g.settle_time = info.settle_time;
        if ((info.flags & 2) && g.gpio_b) {
            gpio_config(g.gpio_b, GPIO_MODE_OUTPUT);
            gpio_set(g.gpio_b);
        }
        if ((info.flags & 1) && g.gpio_a) {
            gpio_config(g.gpio_a, GPIO_MODE_OUTPUT);
            gpio_set(g.gpio_a);
        }
        // Taken after the pins are driven, as the settle time in img_eis_frame counts from here.
        g.start_ms = img_ms_now();
        uint32_t copy[GYRO_PARAM_WORDS] = {};
        init_gyro_params(GYRO_PARAMS_ZERO_RATE, copy);
        init_gyro_params(GYRO_PARAMS_SENSITIVITY, copy);
        gyro_get_params(copy);
        g.mean[0] = int32_t(copy[GYRO_MEAN_X]);
        g.mean[1] = int32_t(copy[GYRO_MEAN_Y]);
        g.sense[0] = int32_t(copy[GYRO_SENSE_X]);
        g.sense[1] = int32_t(copy[GYRO_SENSE_Y]);
    }
    g.geometry = g.base;
    if (g.flag <= 0)
        g.flag = img_make_flag();
}

void img_eis_setup_mode()
{
    if (g.status == 0)
        return;
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    g.group = st.mode;
    read_zoom_steps();
    // Step 0 is the reference against which algo_setup measures the current step's binning.
    g.base_shift = shift_of(0);
    // Works on a copy, so a mode without a window of its own leaves the previous one in place.
    img_stab_window_t mode = g.windows.mode;
    if (img_stab_mode_window(g.sensor_id, g.group, &mode))
        g.windows.mode = mode;
    uint16_t fps = st.current_fps;
    if (fps == 0)
        fps = img_stab_default_fps(g.sensor_id, g.group);
    // A mode that reports no rate and has none by default: taken as 30 (the figures divide by it).
    g.fps = fps ? fps : 30;
    g.period = img_stab_frame_period(g.fps);
    g.min_margin = img_stab_min_margins(g.steps);
    g.windows.crop = g.steps.empty() ? 0 : img_stab_crop_flag(g.sensor_id, g.group, g.windows.mode, g.steps[0]);
    if (g.type == IMG_STAB_EIS) {
        const auto pb = img_param_block();
        g.skip1 = pb[PB_EIS_SKIP1];
        g.skip2 = pb[PB_EIS_SKIP2];
        set_sampling(g.group == 8 && pb[PB_EIS_ADC_RATE_G8] ? pb[PB_EIS_ADC_RATE_G8] : STOPPED_ADC_RATE);
    }
    // Before algo_setup, which reads the stabiliser window and the margins set here.
    window_setup();
    if (g.type == IMG_STAB_EIS)
        eis_algo_init(algo_setup());
    else
        dis_algo_init(algo_setup());
}

void img_eis_start()
{
    if (g.status == 0 || img_stab_running() || img_stab_change_pending())
        return;
    if (g.type == IMG_STAB_EIS) {
        if (g.group == 8 || g.group == 9) {
            printk("current mode doesn't support EIS!");
            img_eis_set_mode(1, 0);
            return;
        }
        if (!g.buffers)
            return;
        // With the index at 0 the first frame takes the lower half as the old one and writes the
        // upper.
        ring_positions(0);
        const auto pb = img_param_block();
        set_sampling(pb[PB_EIS_ADC_RATE] ? pb[PB_EIS_ADC_RATE] : 1);
        eis_algo_init(algo_setup());
    } else {
        if (g.fps != 30 || g.group == 0 || g.group == 4 || g.group == 8 || g.group == 9) {
            printk("current mode doesn't support DIS!");
            img_eis_set_mode(1, 0);
            return;
        }
        // Static, because the command carries its address, which must not point into a stack frame
        // that is gone after the return.
        static uint8_t on[2] = {1, 1};
        mw_recorder_cmd(REC_DIS_SWITCH, mw_arg_t(on), 0);
        g.dis_delay = DIS_START_DELAY;
        dis_algo_init(algo_setup());
    }
    img_stab_arm(1);
    // Drops the event of the previous change, so that img_eis_wait_change wakes for the end of
    // this one.
    set_event(false);
}

void img_stab_dsp_enable(uint8_t on)
{
    const uint8_t mine = g.type == IMG_STAB_EIS ? EIS_SLOTS : DIS_SLOTS;
    uint8_t held = img_stab_slot_bits();
    if (on) {
        // The held bits follow what the call achieved: a failed enable drops this type's bits, so
        // step_window and move_window do not count on the slots.
        if (ik_turbo_enable(mine) != 0) {
            held = uint8_t(held & ~mine);
        } else {
            held = uint8_t(held | mine);
            if (g.type == IMG_STAB_EIS)
                ik_turbo_bayer(BAYER_PHASE_START);
        }
    } else if (held & mine) {
        ik_turbo_disable(mine);
        held = uint8_t(held & ~mine);
    }
    img_stab_set_slot_bits(held);
}

void img_eis_stop()
{
    uint32_t param = 0;
    img_eis_get_mode(nullptr, &param);
    // Done before the checks below, so the mode returns to 0 even when nothing runs, for example
    // after a refused start left it at 1. The parameter is kept.
    img_eis_set_mode(0, param);
    if (g.status == 0 || !img_stab_running() || img_stab_change_pending())
        return;
    if (g.type == IMG_STAB_EIS) {
        set_sampling(STOPPED_ADC_RATE);
    } else {
        static uint8_t off[2] = {0, 0};
        mw_recorder_cmd(REC_DIS_SWITCH, mw_arg_t(off), 0);
    }
    img_stab_arm(0);
    set_event(false);
}

int img_eis_switch(uint8_t on, uint32_t recorder_state)
{
    if (recorder_state == 0 || recorder_state == 7 || recorder_state == 8)
        return -1;
    // Start and stop ignore a request while a change is pending, so the earlier one has to finish
    // first. The second wait lets the command return with the new change done.
    img_eis_wait_change();
    if (on)
        img_eis_start();
    else
        img_eis_stop();
    img_eis_wait_change();
    return 0;
}

void img_eis_wait_change()
{
    if (!img_stab_change_pending() || g.flag <= 0)
        return;
    // A change takes four frames; without frames it gives up instead of waiting for ever.
    FLGPTN p = 0;
    if (twai_flg(g.flag, 1, TWF_ORW, &p, IMG_EIS_CHANGE_WAIT_MS) != E_OK)
        printk("stabiliser change not finished in %d ms", int(IMG_EIS_CHANGE_WAIT_MS));
}

void img_eis_frame()
{
    const int zi = zoom_index();
    if (zi != g.zoom_eis) {
        window_setup();
        g.zoom_eis = int16_t(zi);
        // With a cropping mode a new zoom step drops the running state before this frame's steps
        // are run.
        if (g.windows.crop)
            img_stab_drop_running();
    }
    run_steps();
    if (!g.buffers)
        return;
    if (!g.settled) {
        const uint32_t since = img_ms_now() - g.start_ms;
        // The wait is five times as long without the pin: a settle time of 20 means more than 20
        // ms with it and more than 100 ms without.
        const uint32_t need = g.gpio_a ? g.settle_time : 5u * g.settle_time;
        if (since <= need)
            return;
        g.settled = 1;
        if (g.gpio_a)
            gpio_clr(g.gpio_a);
    }
    uint8_t ss[7] = {};
    img_get_slowshutter_status(ss);
    // A copy, so the slow-shutter figures last for this frame and the mode's own stay as they are.
    img_stab_sampling_t s = g.sampling;
    if (ss[1]) {
        // In a slow-shutter change the skip is not scaled by the rate.
        s.skip1_k = std::min(g.skip1, s.samples_per_frame);
        // With 33 samples and a skip of 4 the window is 29 long and starts at 4. A skip of 40 is
        // cut to 33, which leaves 0, raised to 1, so the window starts at 32.
        const uint8_t len = uint8_t(s.samples_per_frame - s.skip1_k);
        s.window_len = len ? len : 1;
        s.window_start = uint8_t(s.samples_per_frame - s.window_len);
    }
    // No mode set up yet (the sampling has no figures): a wait for no samples would never end.
    if (s.samples_per_frame == 0 || s.window_len == 0)
        return;
    uint16_t new_base = 0, old_base = 0;
    // The index still stands where the last frame stopped writing. Below the middle means the
    // lower half was used, so this frame writes the upper one and reads the lower as the old half;
    // otherwise the other way round.
    if (g.acq.ch[0].index < IMG_STAB_HALF_RING) {
        new_base = IMG_STAB_HALF_RING;
        ring_positions(IMG_STAB_HALF_RING);
    } else {
        old_base = IMG_STAB_HALF_RING;
        ring_positions(0);
    }
    if (adc_add_watcher(&g.acq) != 0)
        return;
    // Waits for the window's samples only, so that the motion is ready before the whole frame has
    // been sampled.
    adc_wait_watcher(&g.acq, s.window_len);
    const std::span<const uint16_t> rx(g.rings + size_t(g.ch_x) * RING_LEN, RING_LEN);
    const std::span<const uint16_t> ry(g.rings + size_t(g.ch_y) * RING_LEN, RING_LEN);
    const img_eis_pick_t pick{s.samples_per_frame, s.window_start, s.skip1_k, new_base, old_base};
    const std::span<uint32_t> px(g.per[0], IMG_STAB_HALF_RING), py(g.per[1], IMG_STAB_HALF_RING);
    img_eis_frame_rates(rx, ry, pick, g.mean[0], g.mean[1], px, py);
    stab_frame_in_t in;
    in.fps = g.fps;
    // samples_per_frame must not exceed IMG_STAB_HALF_RING, the length of these spans.
    in.gyro_x = px.first(s.samples_per_frame);
    in.gyro_y = py.first(s.samples_per_frame);
    in.mean = {g.mean[0], g.mean[1]};
    const stab_offset_t r = eis_frame(in);
    img_stab_set_motion(r.x, r.y);
    // Collects the samples left out of the first wait, such as the 4 after the 29, because the
    // next frame reads this half as its old one.
    if (s.window_start)
        adc_wait_watcher(&g.acq, s.window_start);
    // Taken off before the logging, so that the rings no longer change while they are read.
    adc_remove_watcher(&g.acq);
    img_eis_log_samples(std::span<const adc_acq_ch_t, 4>(g.acq.ch), s.samples_per_frame);
}

void img_dis_frame()
{
    // Runs even while the stabiliser is stopped, since these steps are what carries an armed start
    // to its end.
    run_steps();
    if (!img_stab_running() || img_stab_change_pending())
        return;
    // Counts only frames in which DIS already runs: with 10, ten frames pass and the eleventh
    // measures.
    if (g.dis_delay) {
        --g.dis_delay;
        return;
    }
    const int zi = zoom_index();
    if (zi != g.zoom_dis) {
        window_setup();
        g.zoom_dis = int16_t(zi);
        if (g.windows.crop) {
            img_stab_drop_running();
            return;
        }
    }
    // The DSP's motion of the frame: its frame count moves on when a new record is there.
    bool fresh = false;
    if (g_motion_source) {
        std::array<uint8_t, DIS_MOTION_BYTES> now{};
        const uint32_t before = g.dis_frames;
        // The first look comes without a delay, then one each millisecond for at most 30. Any
        // difference in the count is taken as new, so a count that wraps or restarts is noticed
        // too.
        for (unsigned t = 0; t < DIS_WAIT_MS && !fresh; ++t) {
            g_motion_source(now);
            const uint32_t count = dis_motion_from_bytes(now).frame;
            fresh = count != before;
            if (!fresh)
                dly_tsk(1);
        }
        if (fresh) {
            g.motion = now;
            g.dis_frames = dis_motion_from_bytes(now).frame;
        }
    }
    // When nothing fresh came, the last record is handed on again with this mark at 0, so the
    // algorithm can tell a repeat from a measurement. Both bytes are rewritten because a copied
    // record brings its own.
    g.motion[DIS_AT_FRESH] = fresh ? 1 : 0;
    g.motion[DIS_AT_FRESH + 1] = 0;
    stab_frame_in_t in;
    in.fps = g.fps;
    const stab_offset_t r = dis_frame(g.motion, in, img_state().frame_counter);
    img_stab_set_motion(r.x, r.y);
}

void img_stabilizer_task(VP_INT)
{
    // Checked only between waits: to end the task, eis_running must be cleared and the flag then
    // set to wake it. A failed wait comes back here as well.
    while (img_sync().eis_running) {
        FLGPTN p = 0;
        if (wai_flg(img_sync().eis_flag, 1, TWF_ORW, &p) != E_OK)
            continue;
        if (g.type == IMG_STAB_EIS)
            img_eis_frame();
        else
            img_dis_frame();
    }
    ext_tsk();
}
