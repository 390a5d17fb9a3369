// The stabilisers' arithmetic: how many gyro samples a frame takes and which of them, how a motion
// in 1/256 pixel becomes a capture-window offset (whole pixels, kept on the Bayer pattern's
// phase), the Bayer phase of a window origin, and the gyro's zero-rate and sensitivity parameters
// from its information and a calibration record.
#pragma once

#include <cstdint>
#include <span>

#include "sim/kernel/itron.h"

// ---- sampling ----
inline constexpr uint8_t IMG_STAB_HALF_RING = 132; // samples a ring half holds
struct img_stab_sampling_t {
    uint8_t samples_per_frame;
    uint8_t skip1_k;      // samples skipped at the frame's start (skip_1 x k)
    uint8_t window_len;   // samples of the new half awaited
    uint8_t window_start; // samples taken from the previous half
};
// fps 0 (a mode without a rate) is taken as 30, an ADC rate of 0 as 1 ms; a frame never takes more
// samples than a ring half holds.
img_stab_sampling_t img_stab_sampling(uint32_t fps, uint32_t adc_rate_ms, uint8_t skip1, uint8_t skip2);

// ---- the capture window's offset ----
// 2 when x and y are even, 0 when x is odd and y even, 1 when x is even and y odd, 3 when both odd.
uint8_t img_bayer_phase(int32_t x, int32_t y);
// The even path: the motion truncated to whole pixels, an odd result moved to the nearer even
// neighbour (a tie towards zero).
int32_t img_stab_even_offset(int32_t motion_256);
// The exact path: the nearest whole pixel (a tie the lower one), d the direction from the motion
// to it (+1 above, -1 below, 0 on it); with keep_parity the result keeps the parity of the
// previous offset (moved one pixel against d, or towards zero when d is 0).
int32_t img_stab_exact_offset(int32_t motion_256, bool keep_parity, int32_t previous);

// ---- gyro parameters ----
// What the gyro driver reports of a fitted gyro.
struct gyro_info_t {
    uint16_t flags;
    uint8_t present; // 0xff when a gyro is fitted
    uint8_t gpio_a, gpio_b;
    uint8_t spare[2];
    uint8_t sense1, sense2;
    uint8_t resolution_scale, divider;
    uint16_t zero_rate_upper, zero_rate_lower;
    uint8_t deviation_max;
    uint16_t settle_time;
};
// The gyro parameter record: reserved, mean_x, mean_y, std_x, std_y, sense_x, sense_y, reserved.
inline constexpr unsigned GYRO_PARAM_WORDS = 8;
enum : unsigned { GYRO_MEAN_X = 1, GYRO_MEAN_Y = 2, GYRO_STD_X = 3, GYRO_STD_Y = 4, GYRO_SENSE_X = 5, GYRO_SENSE_Y = 6 };
// A calibration record: word 0 the count n of data words (at most 6), words 1 .. n the data
// (mean_x, mean_y, std_x, std_y, ...), word 7 their 32-bit sum.
inline constexpr unsigned GYRO_CAL_WORDS = 8, GYRO_CAL_DATA_MAX = 6;
enum : uint8_t { GYRO_PARAMS_SENSITIVITY = 0, GYRO_PARAMS_ZERO_RATE = 1 };

// The gyro of this board: none unless one is fitted (the information says so).
gyro_info_t gyro_get_info();
// A gyro's zero-rate band in counts << 8 (the units of the means), from its information.
struct gyro_zero_band_t {
    int64_t lo, hi;
};
gyro_zero_band_t gyro_zero_band(const gyro_info_t& info);
// The gyro a board may carry on the ADC's free channels, 0 across and 3 up and down: rests at
// 512 counts within 256-768, the sensitivity figure 1 (its counts are the picture's move at 1 ms
// sampling), both axes the picture's way.
extern const gyro_info_t BOARD_GYRO;
// Looks for the board's gyro when none is known: it is fitted when both its channels read within
// its zero-rate band (a channel nothing drives reads 0). True when a gyro is known afterwards.
bool gyro_probe();
// The board's gyro: fitted with its information, or none (nullptr).
void gyro_set_fitted(const gyro_info_t* info);
// For a given gyro: what = 1 the zero-rate means (the calibration's within the gyro's limits, else
// the limits' midpoint) and deviations 0; what = 0 the sensitivities. -1 without a gyro, a record,
// or with a record whose count or checksum is wrong; the parameters are then left as they are.
int gyro_params_from(const gyro_info_t& info, uint8_t what, const uint32_t* calib,
                     std::span<int32_t, GYRO_PARAM_WORDS> params);
// The same on the board's gyro and the module's own record.
int init_gyro_params(uint8_t what, const uint32_t* calib);
void gyro_get_params(uint32_t out[GYRO_PARAM_WORDS]);

// ---- the stabiliser's control: arming a window change and running its three steps ----
struct img_stab_window_t {
    uint16_t x, y, w, h;
};
// The 12-byte status record: running, reserved, change pending, slot bits, motion x and y, offset
// x and y (s16, little-endian).
inline constexpr unsigned IMG_EIS_STATUS_BYTES = 12;
// What the steps do outside the control: tell the recorder (and the tiles) the window's size, and
// program the video input's window.
struct img_stab_ops_t {
    void (*tiles)(const img_stab_window_t& applied, bool resize);
    void (*window)(const img_stab_window_t& applied);
};
// The windows the arming chooses from (kept by the mode and window set-up).
struct img_stab_windows_t {
    img_stab_window_t zoom, stab, mode;
    uint8_t crop;         // the stabiliser crops its margin out of the zoom window
};
inline constexpr uint8_t IMG_STAB_EIS = 1, IMG_STAB_DIS = 0;
// Sensor 6 moves its own readout for the stabiliser: of a window start s (the stabilisation
// window's x plus the offset), the sensor takes m, the largest multiple of twice the zoom entry's
// start_x not above s, within -col_start .. col_start (0 when start_x is 0); it is told
// col_start + m and the video input keeps the rest of the offset.
struct img_stab_split_t {
    uint16_t start_x = 0, col_start = 0;
    int (*sensor_offset)(uint16_t column) = nullptr;
};
int32_t img_stab_sensor_part(int32_t s, uint16_t start_x, uint16_t col_start);
// The split for the current zoom entry (nullptr: none, every sensor but 6).
void img_stab_set_split(const img_stab_split_t* split);
// A new control (status, type, windows, ops; nullptr ops: nothing outside is touched).
void img_stab_reset(uint8_t status, uint8_t type, const img_stab_windows_t& windows, const img_stab_ops_t* ops);
// Arms the three steps of a start (1) or a stop (0).
void img_stab_arm(uint8_t start);
// Runs the armed steps, one a frame; true on the frame the change finishes.
bool img_stab_run_callbacks();
// The capwin-off request: the mode window goes back on the video input (refused while running).
void img_eis_capwin_off();
bool img_stab_running();
bool img_stab_change_pending();
int img_eis_get_status_record(uint8_t out[IMG_EIS_STATUS_BYTES]);
void img_eis_set_mode(uint8_t mode, uint32_t param);
void img_eis_get_mode(uint8_t* mode, uint32_t* param);
// Moves the capture window by a motion in 1/256 pixel: -1 (and its message) while the stabiliser
// is off or a change is pending. exact: the exact path (EIS at zoom 0 with the Bayer slot); keep
// parity: the parity rule applies; polarity: +1 or -1 an axis.
int img_eis_change_capwin(const int32_t motion[2], bool exact, bool keep_parity, const int8_t polarity[2]);

// ---- the gyro log ----
// The tuning shell's log: mode 1 copies every frame's samples of the four ADC rings into the four
// rings of `record` (same descriptors as the ADC watcher's: buffer, size, write position); any
// other mode, or no record, logs nothing.
struct adc_acq_t;
struct adc_acq_ch_t;
inline constexpr uint32_t IMG_GYRO_LOG_END = 10000; // the fourth ring's position that ends a log
void img_eis_set_gyro_log(uint8_t mode, adc_acq_t* record);
uint8_t img_eis_gyro_log_mode();
// Copies `samples` samples of each source ring, from its read position (the descriptor's last
// word), to the log; each position advances modulo its ring's size. The log ends (mode 0) once the
// fourth log ring's position reaches IMG_GYRO_LOG_END. Rings without a buffer or size are passed over.
void img_eis_log_samples(std::span<const adc_acq_ch_t, 4> source, unsigned samples);

// ---- the control's records the front keeps up to date ----
// The windows of the current mode and zoom step, and the margin (1/256 pixel) the window may move by.
void img_stab_set_windows(const img_stab_windows_t& windows);
void img_stab_set_margin(const int32_t margin[2]);
const int32_t* img_stab_margin();
// The algorithm's last result, shown in the status record.
void img_stab_set_motion(int32_t x, int32_t y);
// A zoom step in a cropping mode ends the stabilisation without a stop.
void img_stab_drop_running();
// The DSP no-delay slots the stabiliser holds (shown in the status record).
void img_stab_set_slot_bits(uint8_t bits);
uint8_t img_stab_slot_bits();

// ---- the stabiliser's front (img_eis.cpp) ----
// The status the image manager sets (0: no stabiliser); start-up with it: EIS with a gyro, DIS
// otherwise; the set-up on a sensor mode change; start and stop arm the control's steps.
int img_eis_set_status(uint8_t status);
uint8_t img_eis_get_status();
uint8_t img_eis_type();
void img_eis_init();
// Power-on state: no status, no flag, no buffers (the image manager's reset).
void img_eis_reset_state();
void img_eis_setup_mode();
// Claims (1) or gives back (0) the DSP no-delay slots of the stabiliser's type: EIS the Bayer
// pattern and the bad-pixel window (0x09, the pattern set to phase 2), DIS the bad-pixel and crop
// slots (0x18). A claim the DSP refuses leaves them unheld; a release only gives back what is held.
void img_stab_dsp_enable(uint8_t on);
void img_eis_start();
void img_eis_stop();
// ms between the gyro's samples (the stopped rate until EIS starts).
uint8_t img_eis_adc_rate();
// The event flag whose bit 0 is set when an armed change has finished (0 before start-up).
ID img_eis_flag();
// Waits until an armed change has finished (at most IMG_EIS_CHANGE_WAIT_MS).
inline constexpr TMO IMG_EIS_CHANGE_WAIT_MS = 1000;
void img_eis_wait_change();
// Sensor command 0xb60008d1 in the recorder's state: -1 in states 0, 7 and 8; else the change,
// waited for before and after, and 0.
int img_eis_switch(uint8_t on, uint32_t recorder_state);
// The tuning shell's switch on a board that gives no stabiliser: DIS made ready (status 1, the
// mode's set-up, the "Image Stabilizer" task, the DSP's slots while video runs); 0, also when one
// is there already, or -1 when its task cannot be made.
int img_eis_bring_up();
// The frame steps and the task that runs them.
void img_eis_frame();
void img_dis_frame();
void img_stabilizer_task(VP_INT);
// Where DIS reads the DSP's motion record of a frame (the frame count at byte 4 moves on with a
// new record): the DSP's shared area unless a test gives another; without a source (null) DIS
// sees no fresh motion.
using img_dis_motion_fn = void (*)(std::span<uint8_t, 284> out);
void img_eis_set_motion_source(img_dis_motion_fn source);
