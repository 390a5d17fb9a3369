// What the parked-car motion detection asks of the application: whether the car recorder has
// been started, the user's motion-detection choice, the car recorder's state, the scene's colour
// and brightness from the sensor image module, and how its record-button press is sent. The
// detector runs in its own task, so everything here only reads state the application task owns.
#include "src/app/app_applet.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/gsensor/motion_detect.h"

namespace {

void read_scene_rgb(uint32_t* r, uint32_t* g, uint32_t* b)
{
    img_wb_gain_t rgb{};
    VMP_simg_cmd_868(reinterpret_cast<mw_arg_t>(&rgb));
    *r = rgb.r;
    *g = rgb.g;
    *b = rgb.b;
}

// The first value of the exposure record the image module answers with.
uint32_t read_brightness()
{
    ae_info_t ae{};
    VMP_simg_cmd_86e(reinterpret_cast<mw_arg_t>(&ae));
    return ae.ev;
}

constexpr motion_detect_ops_t CAR_MOTION_OPS = {
    .app_flag = [] { return rec_car_sensor().started != 0; },
    .pref_motion = []() -> uint8_t { return app_pref_live()->motion_detect; },
    .rec_car_is_current = rec_car_sensor_is_current,
    .current_applet = []() -> uint32_t { return uint32_t(app_cur_index); },
    .rec_car_recording = [] { return rec_car_sensor_is_recording() != 0; },
    .rec_car_idle_preview = [] { return rec_car_sensor_is_idle() != 0; },
    .scene_rgb = read_scene_rgb,
    .brightness = read_brightness,
    // The press the detector sends is no wake-up press of a user: it must reach the applet even
    // with the screen dark.
    .clear_one_shot = [] { app_set_backlight_seen(0); },
    .app_print = [](const char* text) { printk("%s", text); },
};

} // namespace

void rec_car_motion_install() { motion_detect_set_ops(&CAR_MOTION_OPS); }
