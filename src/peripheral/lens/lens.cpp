/*
 * Gives callers one lens interface whether or not a lens driver is installed. Movement requests go
 * through call, which forwards to the driver's function or answers LENS_NOT_SUPPORTED when there
 * is no driver or the slot is empty. The information and status getters fall back to fixed values
 * instead, and some functions never consult the driver. The only state is the driver pointer and
 * the mechanical shutter delay.
 */
#include "src/peripheral/lens/lens.h"

namespace {

uint16_t mshutter_delay = 0;
const lens_driver_t* driver = nullptr;

// Takes a pointer to a member of the driver table, so one template serves slots with different
// parameters. Both the driver and the slot are checked before the call.
template <typename F, typename... A>
int call(F lens_driver_t::*slot, A... args)
{
    return driver && driver->*slot ? (driver->*slot)(args...) : LENS_NOT_SUPPORTED;
}

} // namespace

// Keeps only the pointer, so the table must outlive its use here. Passing nullptr brings the
// fallbacks back.
void lens_install_driver(const lens_driver_t* d) { driver = d; }

void lens_get_info(lens_info_t* info)
{
    if (driver && driver->get_info) {
        driver->get_info(info);
        // Written after the driver has filled the record, so the delay set through
        // lens_set_mshutter_delay wins over the driver's value.
        info->mshutter_delay = mshutter_delay;
        return;
    }
    // focal_min, focal_max, fno_max, fno_min and aperture stay as the caller set them.
    info->lens_cap = 2;
    info->flash = 0;
    info->zoom_ratio = 1;
    info->lens_id = 0x80;
    info->zoom_range = info->zoom_pi = info->zoom_wide = info->zoom_tele = 0;
    info->focus_range = info->focus_pi = info->focus_inf = info->focus_upend = 0;
    info->iris_range = info->iris_open = info->iris_smallest = info->iris_double = 0;
    info->zoom_speed = info->focus_speed = 0;
    info->zoom_ustep = info->focus_ustep = 1;
    info->mshutter_delay = mshutter_delay;
    info->mshutter_threshold = 0;
}

// Returns 0 with the fixed values too, so the result does not tell a caller whether a driver
// answered.
int lens_get_zoom_status(lens_zoom_status_t* s)
{
    if (driver && driver->get_zoom_status)
        return driver->get_zoom_status(s);
    *s = lens_zoom_status_t{.focal_length = 500, .curr_point = 0, .curr_speed = 0, .motor_status = 0, .pi_level = 0};
    return 0;
}

int lens_get_focus_status(lens_focus_status_t* s)
{
    if (driver && driver->get_focus_status)
        return driver->get_focus_status(s);
    *s = lens_focus_status_t{};
    return 0;
}

// Constant values, with or without a driver.
int lens_get_iris_status(lens_iris_status_t* s)
{
    *s = lens_iris_status_t{.curr_point = 0, .reserved = 0, .motor_status = 0, .fno = 360, .aperture = 373};
    return 0;
}

int lens_set_mshutter_delay(uint16_t delay)
{
    // Only stored here; the driver is not told, and lens_get_info reports it.
    mshutter_delay = delay;
    return 0;
}

int lens_init() { return call(&lens_driver_t::init); }
int lens_park() { return call(&lens_driver_t::park); }
int lens_zoom_in(int steps, int speed) { return call(&lens_driver_t::zoom_move, steps, speed); }
// Direction is the sign of the steps: zooming out by 10 asks the driver for -10.
int lens_zoom_out(int steps, int speed) { return call(&lens_driver_t::zoom_move, -steps, speed); }
// For focus the far side is negative, so near passes the steps unchanged.
int lens_focus_far(int steps, int speed) { return call(&lens_driver_t::focus_move, -steps, speed); }
int lens_focus_near(int steps, int speed) { return call(&lens_driver_t::focus_move, steps, speed); }
int lens_set_iris(int) { return LENS_NOT_SUPPORTED; }
int lens_shutter(int close) { return call(&lens_driver_t::shutter, close); }
int lens_zoom_stop() { return call(&lens_driver_t::zoom_stop); }
int lens_focus_stop() { return call(&lens_driver_t::focus_stop); }
int lens_zoom_to(int point, int speed) { return call(&lens_driver_t::zoom_to, point, speed); }
int lens_focus_to(int point, int speed) { return call(&lens_driver_t::focus_to, point, speed); }
int lens_zoom_home() { return call(&lens_driver_t::zoom_home); }
int lens_focus_home() { return call(&lens_driver_t::focus_home); }
// With no driver, an empty slot or a negative curve, the answer is the end-of-curve value, not
// LENS_NOT_SUPPORTED. The zoom argument goes to the driver unchecked.
int lens_get_focus_table_entry(int curve, int zoom)
{
    if (!driver || !driver->focus_table_entry || curve < 0)
        return LENS_FOCUS_CURVE_END;
    return driver->focus_table_entry(curve, zoom);
}

int lens_get_reading(int kind, std::span<int32_t> value)
{
    // An empty span is turned away first, so the driver has room for at least one value.
    return value.empty() ? LENS_NOT_SUPPORTED : call(&lens_driver_t::get_reading, kind, value);
}
// From here to lens_focus_pos_check the answer is fixed, even with a driver installed.
int lens_iris_home() { return LENS_NOT_SUPPORTED; }
int lens_zoom_calib() { return LENS_NOT_SUPPORTED; }
int lens_focus_calib() { return LENS_NOT_SUPPORTED; }
int lens_iris_calib() { return LENS_NOT_SUPPORTED; }
int lens_shutter_calib() { return LENS_NOT_SUPPORTED; }
int lens_mshutter_open() { return LENS_NOT_SUPPORTED; }
int lens_mshutter_close() { return LENS_NOT_SUPPORTED; }
int lens_standby(int) { return LENS_NOT_SUPPORTED; }
int lens_set_zoom_speed(int) { return LENS_NOT_SUPPORTED; }
int lens_set_focus_speed(int) { return LENS_NOT_SUPPORTED; }
int lens_focus_pos_check(int) { return LENS_NOT_SUPPORTED; }
// This and the four functions after it hand the value back unchanged.
int lens_focus_pi(int value) { return value; }
int lens_zoom_pi(int value) { return value; }
int lens_focus_adjust(int value) { return value; }
int lens_zoom_adjust(int value) { return value; }
int lens_iris_adjust(int value) { return value; }
int lens_calib_check() { return 0; }
// Reports success but ignores the data it is given.
int lens_set_cal_data(int, uint16_t, const uint8_t*, uint32_t) { return 0; }
