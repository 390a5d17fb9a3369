// The closed 3A loop on the simulated board, in process: the image pipeline started as the camera
// starts it (the 3A table registered at its start), the chart in front of the lens, video at 30
// frames a second with the frame loop running the control step, the picture developed at the size
// the recorder's preprocessing gives (1280 x 720 unless asked); the test sets the light and reads, frame by
// frame, what the control step measured and decided and what the picture showed (the world's
// probe: the grey card's linear level).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "sim/world/scene_stage.h"
#include "src/mw/image/img_state.h"

namespace aaa_loop {

struct options {
    double lux = 100000;               // the light at the start (full daylight)
    std::string_view source = "D65";   // the illuminant
    bool chart = true;                 // false: the road
    // Another scene in front of the lens (made at the start); the chart's probe then has no patches.
    std::function<std::unique_ptr<sim::scene>()> scene;
    // The picture's size, as the recorder's video preprocessing sets it before the sensor mode.
    uint16_t width = 1280, height = 720;
    // The 3A enables sent before the start (0x857); the parameter block's defaults: AE, AWB, AF and
    // ADJ on.
    img_aaa_enables_t enables{1, 1, 1, 1, 0, 7, 1, 0};
    // A motor lens in place of the fixed one (sim/board/motor_lens.h), its test driver installed
    // before the pipeline's start reads the lens.
    bool motor_lens = false;
    // The lens type the motor lens's driver reports (0: its own, the first AF engine's lens).
    uint8_t lens_type = 0;
    // Run in the task before the sensor starts (the camera loads its image tables there).
    std::function<void()> before_start;
};

// One control step as the image manager ran it.
struct frame {
    uint32_t number = 0;      // the image manager's frame counter
    uint8_t kind = 0, sub_kind = 0, af = 0; // the pipeline's kind and requested kind, the AF enable at the step
    uint64_t dsp_frame = 0;   // the DSP's frame number at the step
    uint32_t luma = 0, target = 0; // the AE statistic and target of the step
    uint8_t clamped = 0;
    uint8_t exp_changed = 0, wb_changed = 0, status = 0; // the 3A result record's flags
    ae_info_t exp{};          // the video exposure after the step (the new one when it changed)
    img_wb_gain_t wb{};       // the video white-balance gains after the step
    // The picture's sharpness as the step's AF statistics give it, whatever an AF engine makes of
    // them: the sum over the 40 AF tiles of the squared second focus value.
    uint64_t sharpness = 0;
};

// Bark-like texture everywhere (square blocks, `blocks` across the picture, greys 12 to 91
// around a grey card's 18 %), so that every AF tile holds detail for a lens to blur.
std::unique_ptr<sim::scene> texture_scene(int blocks);

// Runs body in a task of a fresh board with the pipeline started as above. A failed start fails
// the test and skips body.
void run(const std::function<void()>& body, const options& opt = {});

// In body: waits for n more control steps and returns them (the probe is gathered meanwhile).
std::vector<frame> run_frames(int n);
// Every control step and every probe record since the start, oldest first.
const std::vector<frame>& frames();
const std::vector<sim::probe_record>& probe();
// The grey card's linear green level in a probe record (0 without the chart).
double grey(const sim::probe_record& r);
// The grey card's level of the probe records after DSP frame `after`.
std::vector<double> grey_after(uint64_t after);

// Host CPU time of the image manager's task (a thread of its own), read at each control step:
// the control step alone, and the whole task between one step and the next (the step, the
// pipeline applying its result, the statistics read, the manager's other messages).
struct cpu_use {
    double control_s = 0, task_s = 0;
    uint32_t control_steps = 0, task_frames = 0;
};
cpu_use cpu();

// The light and the enables, now.
void set_lux(double lux);
void ramp_lux(double from, double to, double seconds);
void set_source(std::string_view name);
void set_enables(const img_aaa_enables_t& en); // through the image command, as the shell sends it

} // namespace aaa_loop
