// The movie recorders (applets 16 and 17): the camcorders beside the car recorder. It keeps the movie
// preview and records on the record key, with pre-record, pause and resume, and time-lapse; no
// loop clips, emergency clips, G-sensor or DC automation. Everything runs in the application task.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_timer.h"
#include "src/comsvc/app_msg.h"

// The flag words, bit for bit the car recorder's.
inline constexpr uint32_t VREC_BUSY = 0x001;
inline constexpr uint32_t VREC_STARTED = 0x002;
inline constexpr uint32_t VREC_ACTIVE = 0x004;
inline constexpr uint32_t VREC_ERROR = 0x010;
inline constexpr uint32_t VREC_STOPPING = 0x040;
inline constexpr uint32_t VREC_MOVIE = 0x080;
inline constexpr uint32_t VREC_RUNNING = 0x100;
inline constexpr uint32_t VREC_RECORDING = VREC_BUSY | VREC_MOVIE;
inline constexpr uint32_t VREC2_MOVIE = 0x001;    // a movie records or pre-record is armed
inline constexpr uint32_t VREC2_STILL = 0x002;
inline constexpr uint32_t VREC2_FLOCK = 0x020;
inline constexpr uint32_t VREC2_STOP_REQ = 0x040;
inline constexpr uint32_t VREC2_DZOOM = 0x080; // a zoom key is held: its release goes to the zoom
inline constexpr uint32_t VREC2_SELF_ARMED = 0x100;
inline constexpr uint32_t VREC2_SELF_RUNNING = 0x200;
inline constexpr uint32_t VREC2_SELF_EXPIRED = 0x400;
// The self-timer's count, in seconds.
inline constexpr int32_t VREC_SELF_TIMER_S = 10;
inline constexpr uint32_t VREC2_CLOSING = 0x800;

struct video_rec_state_t {
    uint32_t meter_channels; // 2 after the first start
    int32_t rec_seconds;
    int32_t self_time;
    int32_t last_capture; // 0 nothing, 1 movie, 2 still
    int32_t hook_armed;
    int32_t pause_state; // 1 recording, 2 paused
    int32_t error_ticks;
    uint32_t dzoom[3];
    uint32_t run_ms;     // kernel time at the start or the last resume
    uint32_t recorded_ms; // recorded before that (pre-record, earlier runs between pauses)
};
video_rec_state_t& video_rec_state(int32_t index);

// The timer slot the second handler runs on for a time-lapse setting (0 off, 1 a frame a second,
// 2 every 5 s, 3 every 30 s), and the seconds one of its ticks stands for.
uint32_t video_rec_second_slot(uint8_t time_lapse);
int32_t video_rec_second_step(uint8_t time_lapse);
// Recorded milliseconds as the whole seconds the OSD shows (rounded to the nearest).
int32_t video_rec_seconds_of_ms(uint32_t ms);

// Applet 16's operations and applet 17's; each keeps its own record and second handler.
int32_t video_rec_on_message(hmsg_t msg);
int32_t video_rec_start();
int32_t video_rec_stop();
int32_t dv_rec_on_message(hmsg_t msg);
int32_t dv_rec_start();
int32_t dv_rec_stop();
app_timer_fn video_rec_second_handler(int32_t index);
app_timer_fn video_rec_self_timer_handler(int32_t index);
inline constexpr applet_ops_t APP_VIDEO_REC_OPS = {video_rec_on_message, video_rec_start, video_rec_stop};
inline constexpr applet_ops_t APP_DV_REC_OPS = {dv_rec_on_message, dv_rec_start, dv_rec_stop};
