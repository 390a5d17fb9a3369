// The movie recorder (applet 16): the camcorder beside the car recorder. It keeps the movie
// preview and records on the record key, with pre-record, pause and resume, and time-lapse; no
// loop clips, emergency clips, G-sensor or DC automation. Its flag words mean what the car
// recorder's mean (app_car_rec.h). Everything runs in the application task.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

struct video_rec_state_t {
    uint32_t meter_channels; // 2 after the first start
    int32_t rec_seconds;
    int32_t self_time;
    int32_t last_capture; // 0 nothing, 1 movie, 2 still
    int32_t hook_armed;
    int32_t pause_state; // 1 recording, 2 paused
    int32_t error_ticks;
    uint32_t dzoom[3];
};
video_rec_state_t& video_rec_state();

// The timer slot the second handler runs on for a time-lapse setting (0 off, 1 a frame a second,
// 2 every 5 s, 3 every 30 s), and the seconds one of its ticks stands for.
uint32_t video_rec_second_slot(uint8_t time_lapse);
int32_t video_rec_second_step(uint8_t time_lapse);
// Recorded milliseconds as the whole seconds the OSD shows (rounded to the nearest).
int32_t video_rec_seconds_of_ms(uint32_t ms);

int32_t video_rec_on_message(hmsg_t msg);
int32_t video_rec_start();
int32_t video_rec_stop();
void video_rec_second_handler(int32_t event);
inline constexpr applet_ops_t APP_VIDEO_REC_OPS = {video_rec_on_message, video_rec_start, video_rec_stop};
