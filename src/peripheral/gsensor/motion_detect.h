// Luminance-based motion detection for parked monitoring: every 21st tick of a 5 ms cyclic
// handler the scene's average colour is turned into a luma value; a change of more than 9 while
// the recorder idles in preview (or a minute without change while it records) sends the
// record-button message.
//
// Asking the sensor image module for the scene's colour waits for the middleware, which a cyclic
// handler may not do. The handler therefore only counts and wakes the motion-detection task,
// which does the rest.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

inline constexpr hmsg_t MOTION_RECORD_BUTTON = 0xfffe000c;
inline constexpr uint32_t MOTION_TICK_MS = 5;
inline constexpr uint32_t MOTION_BODY_EVERY = 20; // ticks between bodies: the 21st runs
inline constexpr uint32_t MOTION_WARM_UP = 80;    // calls
inline constexpr uint32_t MOTION_IDLE_LIMIT = 100;
inline constexpr uint32_t MOTION_LUMA_STEP = 9;
inline constexpr uint32_t MOTION_BRIGHTNESS_MIN = 128;
inline constexpr uint32_t MOTION_CAR_APPLET = 15;

struct motion_state_t {
    uint32_t calls;
    uint32_t last_luma;
    uint32_t luma_valid;
    uint32_t ticks;
    uint32_t idle_count;
};

// What the detector asks of the application and the sensor image module. The application installs
// it when it starts; until then the detector does nothing.
struct motion_detect_ops_t {
    bool (*app_flag)();                 // the application status record's flag byte
    uint8_t (*pref_motion)();           // the motion-detection byte of the user preferences
    bool (*rec_car_is_current)();       // the running applet is the car recorder
    uint32_t (*current_applet)();
    bool (*rec_car_recording)();
    bool (*rec_car_idle_preview)();
    void (*scene_rgb)(uint32_t* r, uint32_t* g, uint32_t* b); // the sensor image module's averages
    uint32_t (*brightness)();           // the sensor image module's brightness statistic
    void (*clear_one_shot)();           // the one-shot record flag
    void (*app_print)(const char* text);
};

void motion_detect_set_ops(const motion_detect_ops_t* ops);
// Creates the motion-detection task (once; later calls do nothing).
void motion_detect_init();
void motion_detect_reset();
// The 5 ms cyclic handler.
void motion_detect_tick(VP_INT exinf);
// One body run, as the task does it when woken (tests call it directly).
void motion_detect_body();
const motion_state_t& motion_detect_state();
// Forgets the task and the state (a new machine in tests).
void motion_detect_shutdown();
