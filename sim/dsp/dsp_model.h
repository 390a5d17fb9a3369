// The video DSP: a processor of its own beside the ARM core. It reaches the ARM side only
// through its control and reset registers, the init data at 0xc00f0000, the command area, the
// default-command list and the result queue in DRAM, and its three interrupt lines.
//
// Started by writing 0xf to both control registers, it checks the microcode the loader placed
// (code and memd at the bases of the DRAM controller's DSP base register, the default binary
// where the init data points), runs the default-command list, enters the mode the init data
// asks for and starts its frame clock. Every frame it reads the command area when its sequence
// word moved, checks each command (unknown code, field out of range, address outside DRAM:
// refused and logged, never acted on), applies the rest, writes one status message and raises
// its interrupts: video input (line 2) and VDSP (line 3), then the video-output / decode line 1.
//
// Faults for the ARM side's recovery paths: a hang (the frame clock stops until the wake-up
// write to the reset block), a mode change that never completes, and timer mode entered unasked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "sim/dsp/dsp_view.h"
#include "sim/machine/clock.h"
#include "sim/world/scene_stage.h"

namespace sim {

struct sensor_row_timing;

inline constexpr uint32_t DSP_CTRL0_BASE = 0x70150000;
inline constexpr uint32_t DSP_CTRL1_BASE = 0x70160000;
inline constexpr uint32_t DSP_CTRL_SIZE = 0x10;
inline constexpr uint32_t DSP_RESET_BASE = 0x70104000;
inline constexpr uint32_t DSP_RESET_SIZE = 0x40;
inline constexpr uint32_t DSP_INIT_DATA = 0xc00f0000;

inline constexpr unsigned DSP_DEC_LINE = 1;
inline constexpr unsigned DSP_VIN_LINE = 2;
inline constexpr unsigned DSP_VDSP_LINE = 3;

// Control register block (both blocks alike).
enum dsp_ctrl_reg : uint32_t {
    DSP_CTRL_RUN = 0x00,   // 0xf start, 0xf0 halt, 0 resume
    DSP_CTRL_RESET = 0x04, // 1 after a hardware reset
};
inline constexpr uint32_t DSP_RUN_START = 0xf;
inline constexpr uint32_t DSP_RUN_HALT = 0xf0;
// Reset block: sixteen words; 0x108 then 0 resets, 0x101 at offset 8 wakes a stalled core.
inline constexpr uint32_t DSP_RESET_PULSE = 0x108;
inline constexpr uint32_t DSP_RESET_WAKE_OFFSET = 0x08;
inline constexpr uint32_t DSP_RESET_WAKE = 0x101;

// The init data words (byte offsets at DSP_INIT_DATA).
enum dsp_init_word : uint32_t {
    DSP_INIT_DEFAULT_BINARY = 0x00,
    DSP_INIT_CMD_DATA = 0x04,
    DSP_INIT_CMD_SIZE = 0x08,
    DSP_INIT_RESULT_QUEUE = 0x0c,
    DSP_INIT_RESULT_SIZE = 0x10,
    DSP_INIT_VIN_SHADOW = 0x14,
    DSP_INIT_VOUT_SET = 0x18,
    DSP_INIT_MODE = 0x1c,
    DSP_INIT_DEFAULT_CONFIG = 0x20,
    DSP_INIT_DEFAULT_CONFIG_SIZE = 0x24,
    DSP_INIT_BUF = 0x28,
    DSP_INIT_BUF_SIZE = 0x2c,
};

// A video frame at 30000/1001 frames a second (rounded to the nanosecond).
inline constexpr sim_time DSP_FRAME_PERIOD = 33366667 * NS;

enum class dsp_fault {
    hang,             // no frame (and no interrupt) until the wake-up write
    mode_change_stuck, // the mode-reset command is taken but the mode never changes
    unasked_timer_mode, // the encoder drops into timer mode by itself at the next frame
};

struct dsp_handles {
    std::function<void(unsigned line)> pulse;     // one edge pair on an interrupt line
    std::function<uint32_t()> dram_dsp_base;      // the DRAM controller's DSP base register
    std::function<uint32_t(uint32_t offset)> vout_reg; // the video-output block's registers
    std::function<uint32_t(uint32_t offset)> vin_reg;  // the video-input block's registers
    // The audio master clock in Hz (0: not running): an encode message's time stamp counts it.
    std::function<uint32_t()> audio_clock_hz;
};

// The audio master clock the encode messages count when none is wired or it stands still.
inline constexpr uint32_t DSP_DEFAULT_AUDIO_CLOCK_HZ = 12288000;

// What one encode-mode frame was taken under and developed with: the light, the exposure
// (1.0 = mid), the white-balance gains (1.0 = unity, digital gain folded in), the chart's patch
// means and the saturated statistics sums (sim/world/scene_stage.h).
using dsp_exposure_record = probe_record;

// Pictures worked on ahead of their frame: taken as developed, taken with only the scene
// rendered, and developed afresh at the frame after all.
struct dsp_work_ahead {
    uint64_t taken = 0, rendered = 0, missed = 0;
};

class soc;
class scene;
struct dsp_picture;
struct decoded_picture;
struct cavlc_bits_report;
struct screen_frame;

// One OSD blend area in force (0x4013), as the DSP took it.
struct dsp_osd_area {
    bool on = false;
    int w = 0, h = 0, pitch = 0, x = 0, y = 0;
    uint32_t y_addr = 0, uv_addr = 0, alpha_addr = 0; // alpha 0: the area is opaque
};

class dsp_model {
public:
    explicit dsp_model(dsp_handles h);
    ~dsp_model();
    dsp_model(const dsp_model&) = delete;
    dsp_model& operator=(const dsp_model&) = delete;

    // What the machine and the tests see of it.
    bool running() const;
    uint32_t mode() const;           // 0 encode, 1 decode
    uint32_t encode_op_mode() const; // 1 video, 6 timer
    uint64_t frames() const;
    // Why the last start failed ("" when it did not).
    const std::string& boot_error() const;
    // The DSP's log: one line per record (boot, mode, refused commands), newest last.
    const std::vector<std::string>& log() const;
    // Every command code it acted on, in order.
    const std::vector<uint32_t>& applied() const;

    void inject(dsp_fault f);

    // The video input's frame start (the sensor's vertical sync). In encode mode the DSP's frames
    // follow it: each one is a DSP frame, and the DSP's own frame timer only stands in when the
    // input stops for two frame periods. In decode mode, or before any input, the DSP keeps its
    // own time: frame k at k periods of the input's rate after the clock started, exactly.
    void vin_frame();

    // The world in front of the lens (the road scene until told otherwise).
    void set_scene(std::unique_ptr<scene> s);
    // The lens's light falloff: what reaches the picture's corners against its centre (1.0, the
    // default: none), by the cos^4 law of a plain lens.
    void set_lens_falloff(double corner);
    // The sensor's defective sites: n of them (half hot, half dead) placed by the seed on every
    // raw capture's mosaic; 0 for a flawless sensor.
    void set_sensor_defects(uint32_t n, uint32_t seed);
    // The lens-shading grid of the last "vignette compensation" in force (on false: none).
    struct vignette_view {
        bool on = false;
        int cell_w = 0, cell_h = 0, cols = 0, rows = 0, shift = 0;
        std::vector<uint8_t> cells[3]; // R, G (mean of the two greens), B; packed rows
    };
    vignette_view vignette() const;
    // The stage that holds it: the scene, the light on it, the probe file.
    scene_stage& stage();
    // The exposure the sensor took the current frame with (shutter x gain, 1.0 = mid); without
    // one, or while it answers a negative value, every frame is exposed ideally for the scene's
    // light. dsp_wire_sensor (dsp_exposure.h) connects the board's sensor.
    // Unwiring it (nullptr) unwires the sensor's pedestal too.
    void set_exposure_source(std::function<double()> f);
    // The black pedestal under the sensor's output this frame (14-bit units; none without one).
    void set_pedestal_source(std::function<double()> f);
    // When the rows of the sensor's current frame were exposed (dsp_flicker.h), for a light that
    // ripples; none (no source, or nullopt) leaves every row the frame's whole exposure.
    void set_row_timing_source(std::function<std::optional<sensor_row_timing>()> f);
    // The sensor's readout (dsp_view.h): with it the picture shows the part of the scene the
    // readout and the video input's window pass; without it, all of the scene.
    void set_readout_source(std::function<sensor_readout()> f);
    // The part of the scene the picture shows now.
    dsp_view view() const;
    // The blur of a lens out of focus in picture pixels (a motor lens's, sim/board/motor_lens.h);
    // without a source the picture is sharp.
    void set_blur_source(std::function<double()> f);
    // What the recent encode-mode frames were taken under and developed with, oldest first.
    std::vector<dsp_exposure_record> exposure_trace() const;
    // Host threads the H.264 encoder may use (host CPU only; simulated time does not see it).
    void set_encoder_threads(int n);
    // Whether, with two threads or more, the next frame's picture of a recording is rendered and
    // developed while the ARM side works between frames (on by default; host CPU only: the
    // pictures are the same either way), and how often it was taken.
    void set_work_ahead(bool on);
    dsp_work_ahead work_ahead() const;
    // Whether every developed frame of the chart has its patches measured into the trace (on by
    // default, for a reader in the same process); an open probe measures them either way.
    void set_chart_measure(bool on);
    // The picture developed at the newest frame.
    const dsp_picture& picture() const;
    // The video output composed now (video under the OSD planes); false before the DSP runs.
    bool screen(screen_frame& out);
    // Called with the composed output at every frame (the screen's recording).
    void set_screen_tap(std::function<void(const screen_frame&)> f);
    // Called with every picture the decoder gives, in display order.
    void set_decode_tap(std::function<void(const decoded_picture&)> f);
    // Called with every picture handed to the H.264 encoder, in capture order.
    void set_encode_tap(std::function<void(const dsp_picture&)> f);
    // What the ARM's CAVLC coder reported of the bits it spent (0x4011).
    const cavlc_bits_report& cavlc_report() const;
    // The OSD blend areas in force: the movie's, or with stills true the stills'.
    std::array<dsp_osd_area, 3> osd_blend_areas(bool stills) const;
    // Called with every picture the H.264 encoder codes, as it coded it (in CAVLC recording
    // the stream the ARM's coder is to rebuild), in coding order.
    void set_encode_tap(std::function<void(std::span<const uint8_t>)> f);

    struct impl;

private:
    std::unique_ptr<impl> p_;
};

// The handles of the DSP on a system-on-chip: its lines at the interrupt controller, the DRAM
// controller's DSP base register.
dsp_handles dsp_wire(soc& chip);

} // namespace sim
