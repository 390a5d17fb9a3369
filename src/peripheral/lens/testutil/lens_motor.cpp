#include "src/peripheral/lens/testutil/lens_motor.h"

#include <algorithm>
#include <cstdlib>

#include "src/peripheral/pwm/pwm.h"

namespace {

// One lens group on one stepper: where it stood when its move began, the way it goes and how far.
struct axis_t {
    unsigned gen;
    int limit;
    int from, dir;
    uint32_t steps;
    bool moving;
};
axis_t focus_axis{0, LENS_MOTOR_FOCUS_STEPS, 0, 1, 0, false};
axis_t zoom_axis{1, LENS_MOTOR_ZOOM_STEPS, 0, 1, 0, false};

// The lens the driver says it is: the first AF engine's lens without a mechanical shutter, or
// what a test makes of it.
uint8_t lens_id = LENS_MOTOR_ID;
uint8_t lens_cap = 1;

// A two-phase full-step pattern.
constexpr stepper_pattern_t PATTERN{.mode = 1, .pad = {}, .words = {0x9, 0x3, 0x6, 0xc, 0x9, 0x3, 0x6, 0xc, 0x9, 0x3}};

int position(axis_t& a)
{
    if (!a.moving)
        return a.from;
    const uint32_t left = stepper_remaining(a.gen);
    const int at = a.from + a.dir * int(a.steps - left);
    if (left == 0) {
        a.moving = false;
        a.from = at;
    }
    return at;
}

int stop(axis_t& a)
{
    stepper_stop(a.gen);
    const int at = position(a);
    a.moving = false;
    a.from = at;
    return 0;
}

int move_to(axis_t& a, int point, int speed)
{
    stop(a);
    point = std::clamp(point, 0, a.limit);
    const int delta = point - a.from;
    if (delta == 0)
        return 0;
    const uint32_t rate = uint32_t(LENS_MOTOR_STEPS_PER_S * std::max(speed, 1));
    if (stepper_config(a.gen, &PATTERN, rate, delta < 0 ? 1 : 0, 0, 0) != 0)
        return -1;
    a.dir = delta < 0 ? -1 : 1;
    a.steps = uint32_t(std::abs(delta));
    a.moving = true;
    return stepper_run(a.gen, a.steps);
}

void info(lens_info_t* l)
{
    *l = lens_info_t{};
    l->lens_cap = lens_cap;
    l->zoom_ratio = 3;
    l->lens_id = lens_id;
    l->focal_min = 400;
    l->focal_max = 1200;
    l->zoom_range = LENS_MOTOR_ZOOM_STEPS;
    l->zoom_wide = 0;
    l->zoom_tele = LENS_MOTOR_ZOOM_STEPS;
    l->focus_range = LENS_MOTOR_FOCUS_STEPS;
    l->focus_inf = 0;
    l->focus_upend = LENS_MOTOR_FOCUS_STEPS;
    l->zoom_speed = l->focus_speed = 1;
    l->zoom_ustep = l->focus_ustep = 1;
}

int focus_status(lens_focus_status_t* s)
{
    const bool moving = focus_axis.moving && stepper_remaining(focus_axis.gen) != 0;
    *s = lens_focus_status_t{.curr_point = uint32_t(position(focus_axis)), .far_point = 0,
                             .near_point = uint32_t(LENS_MOTOR_FOCUS_STEPS), .mid_point = LENS_MOTOR_FOCUS_STEPS / 2,
                             .macro_point = uint32_t(LENS_MOTOR_FOCUS_STEPS), .curr_speed = 1,
                             .motor_status = uint16_t(moving ? 1 : 0), .pi_level = 0};
    return 0;
}

int zoom_status(lens_zoom_status_t* s)
{
    const bool moving = zoom_axis.moving && stepper_remaining(zoom_axis.gen) != 0;
    const int at = position(zoom_axis);
    *s = lens_zoom_status_t{.focal_length = uint16_t(400 + 2 * at), .curr_point = uint32_t(at), .curr_speed = 1,
                            .motor_status = uint16_t(moving ? 1 : 0), .pi_level = 0};
    return 0;
}

const lens_driver_t DRIVER = {
    .get_info = info,
    .get_zoom_status = zoom_status,
    .get_focus_status = focus_status,
    .init = [] { return 0; },
    .park = [] { return move_to(focus_axis, 0, 1) | move_to(zoom_axis, 0, 1); },
    .zoom_move = [](int steps, int speed) { return move_to(zoom_axis, position(zoom_axis) + steps, speed); },
    .focus_move = [](int steps, int speed) { return move_to(focus_axis, position(focus_axis) + steps, speed); },
    .zoom_stop = [] { return stop(zoom_axis); },
    .focus_stop = [] { return stop(focus_axis); },
    .zoom_to = [](int point, int speed) { return move_to(zoom_axis, point, speed); },
    .focus_to = [](int point, int speed) { return move_to(focus_axis, point, speed); },
    .zoom_home = [] { return move_to(zoom_axis, 0, 1); },
    .focus_home = [] { return move_to(focus_axis, 0, 1); },
};

} // namespace

void lens_motor_install()
{
    stepper_init();
    focus_axis = {0, LENS_MOTOR_FOCUS_STEPS, 0, 1, 0, false};
    zoom_axis = {1, LENS_MOTOR_ZOOM_STEPS, 0, 1, 0, false};
    lens_id = LENS_MOTOR_ID;
    lens_cap = 1;
    lens_install_driver(&DRIVER);
}

void lens_motor_set_identity(uint8_t id, bool mshutter)
{
    lens_id = id;
    lens_cap = uint8_t(1 | (mshutter ? LENS_MOTOR_CAP_MSHUTTER : 0));
}
