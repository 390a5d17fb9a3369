// The still sequences: stepped once per DSP frame by the pipeline core while a still capture runs,
// one sequence per sensor family, with the snapshot state they share with the snapshot task.
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/image/img_state.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/vin/vin.h"

struct snapshot_state_t {
    uint8_t flash_pending;
    uint8_t frames_to_exposure;
    uint16_t mshutter_delay_ms;
    uint32_t flash_start_offset;
    uint32_t frame_count;
    uint32_t vsync_count;
    uint32_t vdsp_vsync_diff_time;
    uint32_t flash_param_a, flash_param_b;
    uint32_t exposure_us_1c, exposure_us_07, exposure_us_04_entry, exposure_us_04, exposure_us_0d;
    uint32_t flash_start, flash_end;
    uint32_t capture_done;
    uint8_t strobe_gpio, shutter_irq_gpio, flash_irq_armed, strobe_after_exposure, strobe_level, flash_irq_gpio;
    vin_strobe_t flash_trigger; // on, mode, start, end
    uint32_t t_end, t_start, t_exposure_end, t_first_vsync;
};

inline constexpr uint32_t IMG_STILL_HMSG_TAKEN = 0x40080009u; // the exposure has been taken
inline constexpr uint8_t IMG_STILL_SENSOR_MODE = 14;
inline constexpr uint8_t IMG_STILL_FLASH_SYNC_MAX = 50; // above: a strobe pulse after the exposure
// Above this core clock the strobe is timed in ticks and the flash sequences run a frame later.
inline constexpr uint32_t IMG_FAST_CORE_HZ = 180000000;
// How long a capture waits on a recorder that is not ready, and on the raw picture, before it is
// given up: frames, about ten seconds at 30 frames a second.
inline constexpr uint32_t IMG_STILL_WAIT_FRAMES = 300;

// The still sequence's view of the raw capture (the pipeline core's poll): whether the picture of
// the shot has been taken and whether the DSP reported the capture aborted.
struct img_raw_status_t {
    uint32_t half_count;
    uint8_t ready;
    uint8_t counted;
};
// What the sequence asks outside the image pipeline, in one table so that a test can stand in for
// the recorder and the DSP's capture.
struct img_still_ops_t {
    int (*raw_poll)(img_raw_status_t* status);   // the picture of the current shot arrived: 1
    int32_t (*recorder_busy)();                  // recorder parameter 0xba00203f: non-zero, not ready
    // The sensor's flash record of a mode (a sensor-synchronised flash); nullptr: the sensor's own.
    int (*flash_cfg)(int mode, ov2710_eshutter_flash_cfg_t* out) = nullptr;
    // Each frame between the raw request and the first look for the picture (nullptr: nothing).
    void (*watch)() = nullptr;
    // The sensor's still state entered (1) or left (0); nullptr: the sensor's own hooks.
    int (*still_state)(int enter) = nullptr;
    // The sensor's SSG trigger (0: given); nullptr: the sensor's own.
    int (*trigger_ssg)() = nullptr;
};
extern const img_still_ops_t IMG_STILL_OPS;
// nullptr: the camera's own table.
void img_still_set_ops(const img_still_ops_t* ops);

snapshot_state_t& img_snapshot_state();
// Power-on values: no capture, three shots, the next capture the first of a series.
void img_still_seq_reset();
uint8_t img_shots_remaining();
// The shot under way is the first of its capture (a single shot, or a burst's first).
bool img_still_first_shot();
// The last capture was given up (a recorder never ready, a raw picture that never came).
bool img_still_aborted();

// The shot of a burst whose exposure record and EXIF entries are in use: burst total minus shots
// remaining while a burst runs, else 0.
unsigned img_still_shot_index(const img_state_t& st);

// The sequence a still takes by the sensor fitted: with the mechanical shutter allowed (flag bit 4)
// and chosen (its threshold below the exposure), and whether the flash is sensor-synchronised
// (level 1 to 50). name: the sequence's name ("" none, the refusal's text for a mechanical still
// the sensor cannot take); clear_mshutter: the permission is spent.
struct img_still_choice_t {
    const char* name;
    bool e_shutter;      // the board family's electronic-shutter sequence
    bool clear_mshutter;
};
img_still_choice_t img_still_select(uint8_t sensor_id, bool mshutter_allowed, bool mechanical, bool flash_ok);

// Frames from the frame interrupt to the exposure for a measured interrupt-to-exposure delay.
uint8_t img_snapshot_frames_to_exposure(uint32_t delay_ms);
// The sensor's exposure on the first frame interrupt of a mechanical capture: the 1/30-second
// time (`base`, 512 a microsecond) stretched so that the exposure ends 27 ms (or a frame more,
// when the interrupt came later than 26 ms) after the capture's start; never below 0.
struct img_snapshot_exposure_t {
    uint32_t time;
    uint8_t frames_to_exposure;
};
img_snapshot_exposure_t img_snapshot_vsync_exposure(uint32_t base, uint32_t delay_ms);
// Timer 2's alarm (108 counts a microsecond) that ends a mechanical exposure: the shutter needs
// enable_us to close, so it is told that much before the exposure's end; when the exposure is
// shorter than that (and for every shot of a burst after the first) the mode's readout
// (line_time_ns x lines) is added first. Never below 0: a shutter slower than the whole
// exposure closes at once.
inline constexpr uint32_t IMG_TIMER2_PER_US = 108;
// The hw_timer id of hardware timer 2, which times a mechanical exposure.
inline constexpr int IMG_SNAPSHOT_TIMER = 1;
uint32_t img_mshutter_alarm(uint32_t exposure_us, uint32_t enable_us, uint32_t line_time_ns, uint32_t lines,
                            bool first_shot);

// Requests n raw frames from the recorder (0xba00202c with {n, 0}).
void img_rec_raw_notify(uint32_t value);
// Puts the preview's sensor mode and video-input window back after a still; false when the image
// state's mode index names no sensor mode (nothing changed).
bool img_restore_vin_window();
// The frame interrupt of a mechanical capture: wakes the snapshot task. The mechanical sequences
// let it through on line 0x41 only while a shot needs it; what installs it there, and what
// raises that line, is the board's (img_snapshot_vsync_irq is its handler).
void img_snapshot_vsync_isr();
inline constexpr unsigned IMG_SNAPSHOT_VSYNC_LINE = 0x41;
void img_snapshot_vsync_irq(uintptr_t);
// The shutter interrupt: the mechanical shutter closes.
void img_mshutter_close_isr();
// The flash interrupt: the first raises the strobe, the next lowers it.
void img_flash_strobe_isr();

// ---- preflash ----
// One step a frame while the pipeline is in its preflash kind, from the preflash step 1 (set by
// the pipeline core) to 6 (the flashed frame's statistics kept).
void img_preflash_step();
// What the preflash did: pulses given, the second AE tile's luma before (steps 3 and 4) and with
// the flash, and the 96 AE tiles of the flashed frame.
struct img_preflash_trace_t {
    uint32_t pulses = 0;
    uint32_t luma_before[2] = {0, 0};
    uint32_t luma_flashed = 0;
    std::array<uint8_t, 96 * 12> tiles{};
};
const img_preflash_trace_t& img_preflash_trace();
void img_preflash_reset();
