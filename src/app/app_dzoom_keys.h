// The digital-zoom keys of the recording applets: a held zoom key zooms the preview step by step
// until it is released or the zoom reaches its end, with the zoom bar on the OSD showing where
// it stands; the bar goes away a while after the last key. Runs in the application task.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

inline constexpr hmsg_t HMSG_ZOOM_IN = 0xfffe0008u, HMSG_ZOOM_OUT = 0xfffe0009u;
inline constexpr hmsg_t HMSG_ZOOM_IN_UP = 0xfffea008u, HMSG_ZOOM_OUT_UP = 0xfffea009u;
// The zoom bar's objects: four parts, the position marker and the limit marker.
inline constexpr int DZOOM_OBJ_BAR_FIRST = 236, DZOOM_OBJ_BAR_LAST = 239;
inline constexpr int DZOOM_OBJ_MARKER = 240, DZOOM_OBJ_LIMIT = 241;
// The application timer slots of the marker (update and end detection) and the bar's timeout.
inline constexpr uint32_t DZOOM_SLOT_MARKER = 3, DZOOM_SLOT_BAR = 4;

struct dzoom_keys_t {
    hmsg_t held;          // the zoom key held (0 none)
    uint8_t end_reached;  // the held key's zoom reached its end (its key was posted once)
    uint8_t bar_shown;
    int32_t marker_percent; // where the marker stands, in percent of the zoom's steps
    int32_t bar_ticks;      // ticks of the bar's timeout since the last key
};
const dzoom_keys_t& app_dzoom_keys();
// The digital zoom's total step count (0 when the image manager does not say).
int32_t app_dzoom_total_steps();
void app_dzoom_keys_reset();

// A zoom key press or release: 0 taken, -1 refused (no zoom here) or not a zoom key.
int32_t app_dzoom_key(hmsg_t msg);
// The zoom at rest: waits for a running zoom to stop (11 polls at most).
void app_check_dzoom_stop();
// The two zoom keys switched off in the key table (a held one released) and on again, for pages
// that own the screen.
inline constexpr uint32_t ZOOM_IN_KEY = 8, ZOOM_OUT_KEY = 9;
void app_dzoom_keys_disable();
void app_dzoom_keys_enable();
void app_dzoom_show_bar();
// The bar hidden and its timers released (nothing for TIMER_UNREGISTER, a timer's removal); its
// timeout on timer 4 calls it 3 s after the last key.
void app_dzoom_hide_bar(int32_t reason);
// Timer 3's handler: the marker moved to the current step; at an end the held key posted once.
void app_dzoom_update_osd(int32_t event);
