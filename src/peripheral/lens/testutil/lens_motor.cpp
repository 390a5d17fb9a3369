/*
 * Simulates a motor lens for tests by turning driver calls into runs of two stepper generators. No
 * step counter is kept: an axis's position is worked out from its starting point, its direction
 * and the steps the generator has left. A new move first stops the axis and settles that position,
 * then runs the difference to the clamped target. The lens identifier selects the travel limits,
 * the reported ranges and the readings answered. Installing resets all this shared state, so a
 * test makes its own settings afterwards.
 */
#include "src/peripheral/lens/testutil/lens_motor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "src/peripheral/pwm/pwm.h"

namespace {

// One lens group on one stepper: where it stood when its move began, the way it goes and how far.
struct axis_t {
    unsigned gen;
    int limit;
    // At rest `from` is the position itself; during a move it is the starting point, and `dir` and
    // `steps` describe the run.
    int from, dir;
    uint32_t steps;
    // Stays true after the motor has finished until position() or stop() next looks at the axis.
    bool moving;
};
axis_t focus_axis{0, LENS_MOTOR_FOCUS_STEPS, 0, 1, 0, false};
axis_t zoom_axis{1, LENS_MOTOR_ZOOM_STEPS, 0, 1, 0, false};

// The lens the driver says it is: the first AF engine's lens without a mechanical shutter, or
// what a test makes of it.
uint8_t lens_id = LENS_MOTOR_ID;
uint8_t lens_cap = 1;
int32_t stored_zoom_offset = -277;
lens_motor_module_faults_t module;
std::array<uint32_t, 4> focus_ends{0, LENS_MOTOR_FOCUS_STEPS, LENS_MOTOR_FOCUS_STEPS / 2, LENS_MOTOR_FOCUS_STEPS};
uint32_t zoom_rate = 0;

bool zoom_module() { return lens_id == 11 || lens_id == 12; }
bool curve_lens() { return lens_id == 6 || lens_id == 8 || lens_id == 9 || lens_id == 10 || lens_id == 13; }
// The last branch serves types 8, 9 and 13 but would also answer for any other type, so callers
// check curve_lens() first.
int curve_focus_steps()
{
    return lens_id == 6 ? LENS_T6_FOCUS_STEPS : lens_id == 10 ? LENS_T10_FOCUS_STEPS : LENS_T9_FOCUS_STEPS;
}

// A two-phase full-step pattern.
constexpr stepper_pattern_t PATTERN{.mode = 1, .pad = {}, .words = {0x9, 0x3, 0x6, 0xc, 0x9, 0x3, 0x6, 0xc, 0x9, 0x3}};

// From 100 going down 40 steps with 15 left, the position is 100 - 25 = 75. Once no steps are
// left, the end point becomes the new `from` and the axis counts as at rest.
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

// The generator stops before the position is read, so the count cannot run on between reading and
// storing it. This relies on stepper_remaining() still telling the unfinished steps after a stop.
int stop(axis_t& a)
{
    stepper_stop(a.gen);
    const int at = position(a);
    a.moving = false;
    a.from = at;
    return 0;
}

// Starts a move to an absolute position and returns without waiting for it to end. Targets beyond
// the travel are clamped: from 390 with a limit of 400, a target of 410 runs 10 steps. A target
// equal to the present position succeeds without a run.
int move_to(axis_t& a, int point, int speed)
{
    stop(a);
    point = std::clamp(point, 0, a.limit);
    const int delta = point - a.from;
    if (delta == 0)
        return 0;
    // Speed 4 gives 8000 steps a second, and speeds below 1 count as 1. A set zoom rate replaces
    // this for the zoom axis only.
    const uint32_t rate = &a == &zoom_axis && zoom_rate ? zoom_rate : uint32_t(LENS_MOTOR_STEPS_PER_S * std::max(speed, 1));
    // The axis record changes only once the generator has accepted the settings; after a refusal
    // it still describes a lens at rest.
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
    // No type is in both groups, so at most one of the two blocks below replaces the default
    // lens's ranges.
    if (curve_lens()) {
        l->zoom_range = l->zoom_tele = LENS_T6_ZOOM_STEPS;
        l->focus_range = l->focus_upend = uint32_t(curve_focus_steps());
    }
    if (zoom_module()) {
        l->zoom_range = l->zoom_tele = LENS_MODULE_ZOOM_STEPS;
        l->focus_range = l->focus_upend = LENS_MODULE_FOCUS_STEPS;
        l->focus_ustep = uint16_t(module.focus_unit);
        l->zoom_speed = 2;
        l->focus_speed = 4;
    }
}

// v[0] is both input and output, so the span needs at least one element. Curve lenses answer kinds
// 1 and 2 only, the default lens only the 2 metre distance, and the modules the kinds in the
// switch.
int reading(int kind, std::span<int32_t> v)
{
    if (curve_lens() && (kind == 1 || kind == 2)) {
        v[0] = lens_motor_t6_reading(kind, v[0]);
        return 0;
    }
    if (kind == LENS_READ_FOCUS_2M && !zoom_module() && !curve_lens()) {
        v[0] = lens_motor_focus_at(v[0], 2.0);
        return 0;
    }
    if (!zoom_module())
        return -1;
    switch (kind) {
    case LENS_READ_ZOOM_OFFSET: v[0] = stored_zoom_offset; return 0;
    case LENS_READ_CAL_POINTS: v[0] = module.points; return 0;
    case LENS_READ_CAL_ZOOMS: std::copy_n(module.zooms.begin(), std::min(v.size(), module.zooms.size()), v.begin()); return 0;
    case LENS_READ_FNO: v[0] = lens_motor_fno(v[0]); return 0;
    case LENS_READ_START_FOCUS: v[0] = LENS_MODULE_START_FOCUS_T12; return 0;
    case LENS_READ_NOMINAL_T11:
    case LENS_READ_NOMINAL_T12:
        // Each module answers only its own table: type 11 reading 35, type 12 reading 34.
        if ((kind == LENS_READ_NOMINAL_T11) != (lens_id == 11) || !module.nominal)
            return -1;
        v[0] = lens_motor_nominal_focus(lens_id, v[0]);
        return 0;
    default: return -1;
    }
}

int focus_status(lens_focus_status_t* s)
{
    // Motion is sampled before the position, so a status that says idle always carries the resting
    // point. In the other order a move ending in between would pair idle with a point short of the
    // end.
    const bool moving = focus_axis.moving && stepper_remaining(focus_axis.gen) != 0;
    *s = lens_focus_status_t{.curr_point = uint32_t(position(focus_axis)), .far_point = focus_ends[0],
                             .near_point = focus_ends[1], .mid_point = focus_ends[2],
                             .macro_point = focus_ends[3], .curr_speed = 1,
                             .motor_status = uint16_t(moving ? 1 : 0), .pi_level = 0};
    return 0;
}

int zoom_status(lens_zoom_status_t* s)
{
    const bool moving = zoom_axis.moving && stepper_remaining(zoom_axis.gen) != 0;
    const int at = position(zoom_axis);
    // Moving towards tele 2, towards wide 1, as the AF engines read the zoom motor.
    const uint16_t speed = uint16_t(moving && zoom_rate ? zoom_rate : 1);
    *s = lens_zoom_status_t{.focal_length = uint16_t(400 + 2 * at), .curr_point = uint32_t(at), .curr_speed = speed,
                            .motor_status = uint16_t(!moving ? 0 : zoom_axis.dir > 0 ? 2 : 1), .pi_level = 0};
    return 0;
}

// In init and park the results are joined with `|`, which runs both calls, so a failure on the
// focus axis does not keep the zoom from starting.
const lens_driver_t DRIVER = {
    .get_info = info,
    .get_zoom_status = zoom_status,
    .get_focus_status = focus_status,
    .init = [] { return zoom_module() || curve_lens() ? move_to(focus_axis, 0, 4) | move_to(zoom_axis, LENS_MODULE_ZOOM_WIDE, 4) : 0; },
    // The long-travel lenses park fast enough to get home within a calibration's move limit.
    .park = [] {
        // At speed 8 the longest focus travel, 30000 steps, takes just under 2 seconds; at speed 1
        // it would take 15.
        const int speed = zoom_module() || curve_lens() ? 8 : 1;
        return move_to(focus_axis, 0, speed) | move_to(zoom_axis, 0, speed);
    },
    .zoom_move = [](int steps, int speed) { return move_to(zoom_axis, position(zoom_axis) + steps, speed); },
    .focus_move = [](int steps, int speed) { return move_to(focus_axis, position(focus_axis) + steps, speed); },
    .zoom_stop = [] { return stop(zoom_axis); },
    .focus_stop = [] { return stop(focus_axis); },
    .zoom_to = [](int point, int speed) { return move_to(zoom_axis, point, speed); },
    .focus_to = [](int point, int speed) { return move_to(focus_axis, point, speed); },
    .zoom_home = [] { return move_to(zoom_axis, 0, 1); },
    .focus_home = [] { return move_to(focus_axis, 0, 1); },
    .get_reading = reading,
    .focus_table_entry = lens_motor_focus_table_entry,
    .shutter = nullptr, // the still sequences do not drive this lens's shutter
};

} // namespace

void lens_motor_install()
{
    stepper_init();
    focus_axis = {0, LENS_MOTOR_FOCUS_STEPS, 0, 1, 0, false};
    zoom_axis = {1, LENS_MOTOR_ZOOM_STEPS, 0, 1, 0, false};
    lens_id = LENS_MOTOR_ID;
    lens_cap = 1;
    stored_zoom_offset = -277;
    module = {};
    focus_ends = {0, LENS_MOTOR_FOCUS_STEPS, LENS_MOTOR_FOCUS_STEPS / 2, LENS_MOTOR_FOCUS_STEPS};
    zoom_rate = 0;
    lens_install_driver(&DRIVER);
}

void lens_motor_set_identity(uint8_t id, bool mshutter)
{
    // Must be set before the limits below, since zoom_module() and curve_lens() read it. The axes
    // keep their positions; the new limits apply from the next move.
    lens_id = id;
    lens_cap = uint8_t(1 | (mshutter ? LENS_MOTOR_CAP_MSHUTTER : 0));
    const int focus_limit = zoom_module()  ? LENS_MODULE_FOCUS_STEPS
                            : curve_lens() ? curve_focus_steps()
                                           : LENS_MOTOR_FOCUS_STEPS;
    const int zoom_limit = zoom_module() ? LENS_MODULE_ZOOM_STEPS : curve_lens() ? LENS_T6_ZOOM_STEPS : LENS_MOTOR_ZOOM_STEPS;
    focus_axis.limit = focus_limit;
    zoom_axis.limit = zoom_limit;
}

int32_t lens_motor_nominal_focus(uint8_t id, int32_t zoom)
{
    // Wide line, tele line (half a unit a step, so that the calibration's own estimate of the
    // tele position's shift holds exactly on even steps), joined linearly in between.
    zoom -= LENS_MODULE_ZOOM_WIDE;
    const int32_t wide = id == 12 ? 1900 : 1850, tele = id == 12 ? 1444 : 1134, tele_at = id == 12 ? 655 : 828;
    // Rounds down rather than towards zero, so the half-unit slope stays even on both sides of
    // tele_at: for type 12, p = 400 gives -127.5, taken as -128, hence 1316.
    auto tele_line = [&](int32_t p) { return tele + int32_t(std::floor((p - tele_at) / 2.0)); };
    if (zoom <= 200)
        return wide - 2 * zoom;
    if (zoom >= 400)
        return tele_line(zoom);
    // Both ends are the neighbouring lines' own values, so the curve has no jump. For type 12 they
    // are 1500 and 1316, and halfway, at zoom 320, the result is 1408.
    const int32_t a = wide - 400, b = tele_line(400);
    return a + (b - a) * (zoom - 200) / 200;
}

int32_t lens_motor_t6_reading(int kind, int32_t zoom) { return kind == 2 ? 3 + zoom / 400 : 100 + zoom / 10; }

int lens_motor_focus_table_entry(int curve, int zoom)
{
    if (curve < 0 || curve >= LENS_MOTOR_CURVES || (curve == LENS_MOTOR_CURVES - 1 && zoom >= LENS_MOTOR_CURVE_CUT))
        return LENS_FOCUS_CURVE_END;
    // Curve 2 at zoom 200 gives 100 + 240 + 50 = 390.
    return 100 + 120 * curve + zoom / 4;
}

int32_t lens_motor_fno(int32_t zoom) { return 280 + zoom / 4; }

// The distance term shrinks as the subject moves away: at zoom 200 the focus is 470 for 1 metre,
// 385 for 2, and tends to 300. The distance must not be zero.
int32_t lens_motor_focus_at(int32_t zoom, double metres)
{
    return int32_t(std::lround(200 + zoom / 2.0 + (120 + zoom / 4.0) / metres));
}

void lens_motor_set_stored_zoom_offset(int32_t v) { stored_zoom_offset = v; }

// Changes only what the status reports; moves are still clamped to the axis limits.
void lens_motor_set_focus_ends(uint32_t far, uint32_t near, uint32_t mid, uint32_t macro)
{
    focus_ends = {far, near, mid, macro};
}

void lens_motor_set_zoom_rate(uint32_t steps_per_s) { zoom_rate = steps_per_s; }

void lens_motor_set_module_faults(const lens_motor_module_faults_t& f) { module = f; }
