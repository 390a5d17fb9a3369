// A motorised zoom lens in front of the sensor, for the auto focus and the lens calibrations: a
// focus and a zoom lens group, each moved by a stepper of the motor block (generator 0 focus, 1
// zoom), one motor step one lens step. The picture is sharp where the focus position equals the
// in-focus position of the zoom position and the subject's distance, and blurs with the distance
// from it. Only tests fit it: the camera's own board has a fixed lens.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

class motor_model;

inline constexpr unsigned MOTOR_LENS_FOCUS_GEN = 0;
inline constexpr unsigned MOTOR_LENS_ZOOM_GEN = 1;
inline constexpr int32_t MOTOR_LENS_FOCUS_STEPS = 800; // focus travel from its home (0)
inline constexpr int32_t MOTOR_LENS_ZOOM_STEPS = 400;  // zoom travel from wide (0) to tele
// Blur radius in picture pixels a focus step away from the in-focus position makes.
inline constexpr double MOTOR_LENS_BLUR_PER_STEP = 0.2;

class motor_lens {
public:
    explicit motor_lens(motor_model& motor) : motor_(motor) {}

    // The subject's distance in metres (world word `subject distance M`).
    void set_subject_distance(double metres) { distance_m_ = metres > 0.05 ? metres : 0.05; }
    double subject_distance() const { return distance_m_; }
    // An assembly error of the zoom group, in steps (world word `lens zoom-offset N`).
    void set_zoom_offset(int32_t steps) { zoom_offset_ = steps; }

    // The mechanical shutter: it closes this long after the driver fires it (world word
    // `lens shutter-delay US`). The driver fires it its own delay time before the electronic
    // exposure ends, so a still is exposed as long as the electronic one when the two agree.
    void set_shutter_delay(uint32_t us) { shutter_delay_us_ = us; }
    uint32_t shutter_delay() const { return shutter_delay_us_; }
    // The light a mechanical-shutter still gathers against the electronic one of the same
    // exposure (1: the same; 0: the shutter closed before the exposure began).
    double mshutter_light(uint32_t driver_delay_us, uint32_t exposure_us) const;
    // A broken shutter that passes this share of the light whatever the timing (below 0: none).
    void set_shutter_fault(double light) { shutter_fault_ = light; }

    // A zoom lens module's focus curve in place of the built-in one: the in-focus focus position
    // (steps) at a zoom position, which the zoom offset shifts as it does the built-in one; the
    // subject stands at the calibration chart's distance. Empty: the built-in curve again.
    void set_focus_curve(std::function<int32_t(int32_t zoom)> curve) { curve_ = std::move(curve); }

    int32_t focus_position() const;
    int32_t zoom_position() const;
    // Where the focus group must stand for a sharp picture at a zoom position.
    int32_t in_focus(int32_t zoom) const;
    // The blur radius of the picture now (0: sharp).
    double blur_px() const;

private:
    motor_model& motor_;
    double distance_m_ = 3.0;
    int32_t zoom_offset_ = 0;
    uint32_t shutter_delay_us_ = 0;
    double shutter_fault_ = -1;
    std::function<int32_t(int32_t)> curve_;
};

// The motor lens the running machine has fitted, which the world's lens words act on (null: the
// camera's own fixed lens). The machine that fits one names it here and clears it before the lens
// goes.
motor_lens* motor_lens_fitted();
void motor_lens_fit(motor_lens* lens);

} // namespace sim
