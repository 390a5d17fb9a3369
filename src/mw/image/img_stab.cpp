// The stabilisers' arithmetic (see img_stab.h). The gyro's figures are in the ADC's units shifted
// left by 8 (the sampler keeps samples << 8): its limits in mV and mV/(deg/s) come in scaled by
// 2^18 over the reference's 2500 mV.
#include "src/mw/image/img_stab.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "src/comsvc/printk.h"
#include "src/mw/image/img_state.h"
#include "src/peripheral/adc/adc.h"

namespace {

constexpr uint32_t DEFAULT_FPS = 30;
constexpr int32_t PIXEL = 256;

// C++ division truncates towards zero, so a remainder with unlike signs lowers the quotient by
// one: floor_div(-1, 256) is -1. b must not be 0.
int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

std::array<int32_t, GYRO_PARAM_WORDS> g_params{};

} // namespace

img_stab_sampling_t img_stab_sampling(uint32_t fps, uint32_t adc_rate_ms, uint8_t skip1, uint8_t skip2)
{
    if (fps == 0)
        fps = DEFAULT_FPS;
    if (adc_rate_ms == 0)
        adc_rate_ms = 1;
    // k stretches both skips at low rates: 2 at 30 fps, 1 at 60. With 30 fps, 1 ms, skip1 4 and
    // skip2 3, the period is 33, 6 are skipped, 27 samples remain, skip1_k is 8, window_len 19 and
    // window_start 8.
    const uint32_t k = std::max<uint32_t>(60 / fps, 1);
    const uint32_t period = 1000 / fps, skipped = uint32_t(skip2) * k;
    // Compared before subtracting, since an unsigned difference would wrap; a period used up by
    // the skip gives 0 samples. The cap also makes the 8-bit cast lossless.
    const uint32_t spf = std::min<uint32_t>(period > skipped ? (period - skipped) / adc_rate_ms : 0, IMG_STAB_HALF_RING);
    img_stab_sampling_t s{};
    s.samples_per_frame = uint8_t(spf);
    s.skip1_k = uint8_t(std::min<uint32_t>(uint32_t(skip1) * k, spf));
    const uint8_t len = uint8_t(spf - s.skip1_k);
    s.window_len = len ? len : 1;
    s.window_start = uint8_t(spf > s.window_len ? spf - s.window_len : 0);
    return s;
}

uint8_t img_bayer_phase(int32_t x, int32_t y)
{
    const bool xo = (x & 1) != 0, yo = (y & 1) != 0;
    if (!xo && !yo)
        return 2;
    if (xo && !yo)
        return 0;
    return xo ? 3 : 1;
}

int32_t img_stab_even_offset(int32_t v)
{
    const int32_t q = v / PIXEL; // towards zero
    if ((q & 1) == 0)
        return q;
    // 64 bits keep the distances from overflowing. 900 truncates to 3, lies 388 from 2 and 124
    // from 4, and gives 4; -300 truncates to -1 and gives -2; 768 lies 256 from both and gives 2.
    const int64_t below = std::llabs(int64_t(v) - int64_t(q - 1) * PIXEL);
    const int64_t above = std::llabs(int64_t(v) - int64_t(q + 1) * PIXEL);
    if (below != above)
        return below < above ? q - 1 : q + 1;
    return q > 0 ? q - 1 : q + 1;
}

int32_t img_stab_exact_offset(int32_t v, bool keep_parity, int32_t previous)
{
    // Adding 127 rather than 128 before the floor sends a tie down: 128 gives 0, 129 gives 1, -128
    // gives -1.
    const int32_t r = floor_div(v + PIXEL / 2 - 1, PIXEL);
    const int64_t at = int64_t(r) * PIXEL;
    const int32_t d = at > v ? 1 : at < v ? -1 : 0;
    if (!keep_parity || ((r ^ previous) & 1) == 0)
        return r;
    // Stepping against d crosses the motion to the pixel on its other side, the nearest of the
    // wanted parity: 300 rounds to 1 with d = -1, so an even previous offset gives 2.
    if (d != 0)
        return r - d;
    return r > 0 ? r - 1 : r < 0 ? r + 1 : -1;
}

namespace {
gyro_info_t g_fitted{};
} // namespace

gyro_info_t gyro_get_info() { return g_fitted; }
void gyro_set_fitted(const gyro_info_t* info) { g_fitted = info ? *info : gyro_info_t{}; }

// Multiplying before dividing keeps precision and needs 64 bits. A limit of 1250 mV with scale and
// divider 1 gives 1250 * 262144 / 2500 = 131072, or 512 counts << 8.
gyro_zero_band_t gyro_zero_band(const gyro_info_t& info)
{
    const uint64_t divider = info.divider ? info.divider : 1;
    const uint64_t scale = uint64_t(1) << 18;
    return {int64_t(uint64_t(info.zero_rate_lower) * scale * info.resolution_scale / 2500 / divider),
            int64_t(uint64_t(info.zero_rate_upper) * scale * info.resolution_scale / 2500 / divider)};
}

int gyro_params_from(const gyro_info_t& info, uint8_t what, const uint32_t* calib,
                     std::span<int32_t, GYRO_PARAM_WORDS> params)
{
    if (!info.present || !calib)
        return -1;
    const uint32_t n = calib[0];
    // Bounding n first keeps the sum within the data words, clear of the checksum. Both requests
    // need a valid record, though the sensitivities use none of its data.
    if (n > GYRO_CAL_DATA_MAX)
        return -1;
    uint32_t sum = 0;
    for (uint32_t i = 1; i <= n; ++i)
        sum += calib[i];
    if (sum != calib[GYRO_CAL_WORDS - 1])
        return -1;
    const uint64_t divider = info.divider ? info.divider : 1;
    if (what == GYRO_PARAMS_ZERO_RATE) {
        const uint64_t scale = uint64_t(1) << 18;
        const auto [lo, hi] = gyro_zero_band(info);
        // Dividing by 10000 where the band divides by 2500 makes a unit of deviation_max weigh a
        // quarter of a band unit: 40 gives 1048 with scale and divider 1.
        const int32_t dev_max = int32_t(int64_t(info.deviation_max) * int64_t(scale) * info.resolution_scale / 10000 /
                                        int64_t(divider));
        // Words the record does not hold count as 0.
        auto word = [&](unsigned i) { return i <= n ? int32_t(calib[i]) : 0; };
        const int32_t mx = word(1), my = word(2), sx = word(3), sy = word(4);
        // The limits themselves are refused, and one failing word puts both axes on the midpoint:
        // a band of 65536 to 196608 gives 131072. A record with n = 0 ends there too, as its means
        // count as 0 and lo is at least 0.
        const bool taken = lo < mx && mx < hi && lo < my && my < hi && sx < dev_max && sy < dev_max;
        params[GYRO_MEAN_X] = taken ? mx : int32_t((lo + hi) / 2);
        params[GYRO_MEAN_Y] = taken ? my : int32_t((lo + hi) / 2);
        params[GYRO_STD_X] = params[GYRO_STD_Y] = 0;
        printk("init_gyro_params, MEAN_X:%d, MEAN_Y:%d, STD_X:%d, STD_Y:%d", int(params[GYRO_MEAN_X]),
               int(params[GYRO_MEAN_Y]), int(params[GYRO_STD_X]), int(params[GYRO_STD_Y]));
    } else if (what == GYRO_PARAMS_SENSITIVITY) {
        params[GYRO_SENSE_X] = params[GYRO_SENSE_Y] = (int32_t(info.sense1) * 256 + int32_t(info.sense2) * 256) / 2;
        printk("init_gyro_params, SENSE_X:%d, SENSE_Y:%d", int(params[GYRO_SENSE_X]), int(params[GYRO_SENSE_Y]));
    }
    return 0;
}

int init_gyro_params(uint8_t what, const uint32_t* calib) { return gyro_params_from(gyro_get_info(), what, calib, g_params); }

void gyro_get_params(uint32_t out[GYRO_PARAM_WORDS])
{
    for (unsigned i = 0; i < GYRO_PARAM_WORDS; ++i)
        out[i] = uint32_t(g_params[i]);
}

// ---- the control ----
namespace {

constexpr uint8_t STEP_PENDING = 0, STEP_DONE = 2;
constexpr int NONE = -1;

// The state the control functions below share. Arming picks `applied` from `win`, marks the steps
// and raises change_pending; img_stab_run_callbacks works the steps off and sets `running` after
// the last.
struct ctrl_t {
    uint8_t running = 0, status = 0, type = IMG_STAB_DIS, change_pending = 0, start_requested = 0,
            stop_requested = 0, slot_bits = 0, mode = 0, capwin_off = 0;
    uint32_t mode_param = 0;
    uint8_t step[3] = {STEP_DONE, STEP_DONE, STEP_DONE};
    int active = NONE;
    img_stab_windows_t win{};
    img_stab_window_t applied{};
    // offset is in whole pixels and is the parity reference for the next exact move; margin is in
    // 1/256 pixel.
    int32_t offset[2] = {0, 0}, motion[2] = {0, 0}, margin[2] = {0, 0};
    const img_stab_ops_t* ops = nullptr;
    bool split_on = false;
    img_stab_split_t split{};
};
ctrl_t g_ctrl;

void all_steps(uint8_t state)
{
    for (uint8_t& s : g_ctrl.step)
        s = state;
}

void run_step(int i)
{
    const img_stab_ops_t* ops = g_ctrl.ops;
    // capwin_off is read when the step runs, not when it was armed: a start without cropping has
    // cleared it by then, a capwin-off stop leaves it set.
    if (i == 0 && ops && ops->tiles)
        ops->tiles(g_ctrl.applied, g_ctrl.win.crop || g_ctrl.capwin_off);
    else if (i == 2 && ops && ops->window)
        ops->window(g_ctrl.applied);
    // Step 2 is a frame of delay.
}

// An offset within the window's margin (1/256 pixel): a cropping mode's margin lies inside the
// zoom window, another's between the zoom window and the edge of the sensor's output. The even
// path keeps the bound even, so the window's origin stays on the same Bayer phase.
int32_t within_margin(int32_t v, int32_t margin_256, bool even)
{
    // A negative margin counts as 0, so the clamp's bounds stay in order. A margin of 1300 is 5
    // pixels, or 4 on the even path.
    int32_t m = std::max(margin_256, 0) / PIXEL;
    if (even)
        m &= ~1;
    return std::clamp(v, -m, m);
}

} // namespace

void img_stab_reset(uint8_t status, uint8_t type, const img_stab_windows_t& windows, const img_stab_ops_t* ops)
{
    // Margin, split, slot bits and mode are wiped as well, so they have to be set again after a
    // reset.
    g_ctrl = ctrl_t{};
    g_ctrl.status = status;
    g_ctrl.type = type;
    g_ctrl.win = windows;
    g_ctrl.ops = ops;
}

void img_stab_arm(uint8_t start)
{
    ctrl_t& c = g_ctrl;
    if (start) {
        if (c.win.crop) {
            all_steps(STEP_PENDING);
        } else if (!c.capwin_off) {
            all_steps(STEP_DONE);
        } else {
            all_steps(STEP_PENDING);
            c.capwin_off = 0;
        }
        // Comes after the choices above because it overrides them for a DIS that is not running:
        // mode 0 takes all three steps, another mode none.
        if (c.type == IMG_STAB_DIS && !c.running)
            all_steps(c.mode == 0 ? STEP_PENDING : STEP_DONE);
        c.applied = c.win.stab;
        c.start_requested = 1;
    } else {
        if (c.win.crop) {
            c.applied = c.win.zoom;
            all_steps(STEP_PENDING);
        } else if (c.capwin_off) {
            c.applied = c.win.mode;
            all_steps(STEP_PENDING);
        } else {
            c.applied = c.win.zoom;
            c.step[0] = c.step[1] = STEP_DONE;
            // Without cropping, a stop just has to put the zoom window back; DIS adds the other
            // two steps below.
            c.step[2] = STEP_PENDING;
        }
        if (c.type == IMG_STAB_DIS)
            c.step[0] = c.step[1] = STEP_PENDING;
        c.stop_requested = 1;
    }
    c.active = NONE;
    c.change_pending = 1;
}

bool img_stab_run_callbacks()
{
    ctrl_t& c = g_ctrl;
    if (!c.change_pending)
        return false;
    for (int i = 0; i < 3; ++i) {
        // A step is picked in one call and run in the next, which may also pick its successor.
        // With three pending, calls 1 to 3 pick steps 0, 1 and 2, and call 4 runs the last and
        // returns true; with none pending, the first call returns true.
        if (c.active == i) {
            run_step(i);
            c.step[i] = STEP_DONE;
            c.active = NONE;
            continue;
        }
        if (c.step[i] == STEP_DONE)
            continue;
        c.active = i; // runs on the next frame
        return false;
    }
    if (c.start_requested) {
        c.running = 1;
        c.start_requested = 0;
        // The start uses the mode up: the next DIS start takes all its steps unless
        // img_eis_set_mode is called again.
        c.mode = 0;
    } else if (c.stop_requested) {
        c.running = 0;
        c.stop_requested = 0;
        c.offset[0] = c.offset[1] = 0;
    }
    c.change_pending = 0;
    return true;
}

void img_eis_capwin_off()
{
    ctrl_t& c = g_ctrl;
    if (c.running || c.change_pending) {
        printk("@@ please turn of EIS first!!");
        return;
    }
    if (c.win.crop || c.capwin_off)
        return;
    // Must be set before arming, because the stop branch reads it to choose the mode window.
    c.capwin_off = 1;
    img_stab_arm(0);
}

void img_stab_set_windows(const img_stab_windows_t& windows) { g_ctrl.win = windows; }

int32_t img_stab_sensor_part(int32_t s, uint16_t start_x, uint16_t col_start)
{
    const int32_t w = 2 * int32_t(start_x);
    if (w == 0)
        return 0;
    // The floor matters for starts below 0: with start_x 48, s = -10 gives -96. The lower clamp
    // keeps the caller's col_start + m from going negative.
    const int32_t m = floor_div(s, w) * w;
    return std::clamp(m, -int32_t(col_start), int32_t(col_start));
}

void img_stab_set_split(const img_stab_split_t* split)
{
    g_ctrl.split_on = split != nullptr;
    g_ctrl.split = split ? *split : img_stab_split_t{};
}
void img_stab_set_margin(const int32_t margin[2])
{
    g_ctrl.margin[0] = margin[0];
    g_ctrl.margin[1] = margin[1];
}
const int32_t* img_stab_margin() { return g_ctrl.margin; }
void img_stab_set_motion(int32_t x, int32_t y)
{
    g_ctrl.motion[0] = x;
    g_ctrl.motion[1] = y;
}
void img_stab_drop_running() { g_ctrl.running = 0; }

bool img_stab_running() { return g_ctrl.running != 0; }
void img_stab_set_slot_bits(uint8_t bits) { g_ctrl.slot_bits = bits; }
uint8_t img_stab_slot_bits() { return g_ctrl.slot_bits; }
bool img_stab_change_pending() { return g_ctrl.change_pending != 0; }

int img_eis_get_status_record(uint8_t out[IMG_EIS_STATUS_BYTES])
{
    const ctrl_t& c = g_ctrl;
    const int32_t words[4] = {c.motion[0], c.motion[1], c.offset[0], c.offset[1]};
    out[0] = c.running;
    out[1] = 0;
    out[2] = c.change_pending;
    out[3] = c.slot_bits;
    for (unsigned i = 0; i < 4; ++i) {
        out[4 + 2 * i] = uint8_t(words[i]);
        out[5 + 2 * i] = uint8_t(uint32_t(words[i]) >> 8);
    }
    return 0;
}

void img_eis_set_mode(uint8_t mode, uint32_t param)
{
    g_ctrl.mode = mode;
    g_ctrl.mode_param = param;
}

void img_eis_get_mode(uint8_t* mode, uint32_t* param)
{
    if (mode)
        *mode = g_ctrl.mode;
    if (param)
        *param = g_ctrl.mode_param;
}

int img_eis_change_capwin(const int32_t motion[2], bool exact, bool keep_parity, const int8_t polarity[2])
{
    ctrl_t& c = g_ctrl;
    if (!c.running) {
        printk("EIS disable !!!, vin: %d", int(img_state().frame_counter));
        return -1;
    }
    if (c.change_pending) {
        printk("EIS change capwin !!!");
        return -1;
    }
    int32_t off[2];
    for (int a = 0; a < 2; ++a) {
        // The stored offset already includes the polarity, but negating a number keeps its parity,
        // so the comparison still holds.
        const int32_t v = exact ? img_stab_exact_offset(motion[a], keep_parity, c.offset[a]) : img_stab_even_offset(motion[a]);
        off[a] = v * (polarity[a] < 0 ? -1 : 1);
    }
    // The window moves only within its margin: a motion larger than the margin stops at its
    // edge instead of moving the window off the picture.
    const img_stab_window_t& s = c.win.stab;
    off[0] = within_margin(off[0], c.margin[0], !exact);
    off[1] = within_margin(off[1], c.margin[1], !exact);
    c.offset[0] = off[0];
    c.offset[1] = off[1];
    int32_t vin_x = off[0];
    if (c.split_on) {
        // With s.x 10, an offset of 100, start_x 24 and col_start 200, the start 110 gives m = 96:
        // the sensor is told 296, vin_x is 4 and the window's x is 14, so the two parts add up to
        // 110 again.
        const int32_t m = img_stab_sensor_part(int32_t(s.x) + off[0], c.split.start_x, c.split.col_start);
        if (c.split.sensor_offset)
            c.split.sensor_offset(uint16_t(int32_t(c.split.col_start) + m));
        vin_x = off[0] - m;
    }
    // Counted from the stabilisation window each time, not from the last position, so successive
    // offsets do not add up.
    c.applied = {uint16_t(s.x + vin_x), uint16_t(s.y + off[1]), s.w, s.h};
    if (c.ops && c.ops->window)
        c.ops->window(c.applied);
    return 0;
}

// ---- the gyro log ----
namespace {

uint8_t g_log_mode = 0;
adc_acq_t* g_log = nullptr;

} // namespace

void img_eis_set_gyro_log(uint8_t mode, adc_acq_t* record)
{
    g_log_mode = record ? mode : 0;
    // Just the pointer is kept, so the record must outlive the log.
    g_log = mode == 1 ? record : nullptr;
}

uint8_t img_eis_gyro_log_mode() { return g_log_mode; }

void img_eis_log_samples(std::span<const adc_acq_ch_t, 4> source, unsigned samples)
{
    if (g_log_mode != 1 || !g_log)
        return;
    std::array<uint32_t, ADC_NUM_CHANNELS> rd{};
    for (unsigned ch = 0; ch < ADC_NUM_CHANNELS; ++ch)
        rd[ch] = source[ch].size ? source[ch].reserved % source[ch].size : 0;
    adc_acq_ch_t& last = g_log->ch[ADC_NUM_CHANNELS - 1];
    for (unsigned i = 0; i < samples; ++i) {
        for (unsigned ch = 0; ch < ADC_NUM_CHANNELS; ++ch) {
            const adc_acq_ch_t& from = source[ch];
            adc_acq_ch_t& to = g_log->ch[ch];
            if (!from.buffer || from.size == 0 || !to.buffer || to.size == 0)
                continue;
            // Leaving index at size until the next write lets the end test below see it: a fourth
            // ring of exactly 10000 reaches the mark, while wrapping at once would give 0. A
            // shorter fourth ring keeps wrapping and does not end the log.
            to.index %= to.size; // wrapped when the next sample comes
            to.buffer[to.index++] = from.buffer[rd[ch]];
            rd[ch] = (rd[ch] + 1) % from.size;
        }
        // Tested after the channel loop, so the rings end on the same sample.
        if (last.index >= IMG_GYRO_LOG_END) {
            g_log_mode = 0;
            return;
        }
    }
}
