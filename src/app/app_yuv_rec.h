// The video-input recorder (applet 18): movies from the external video input instead of the
// sensor. It watches the input's signal ("No Signal" on the message line while there is none),
// records, pauses and pre-records on the recorder keys, and stops a recording whose input is lost.
// Everything runs in the application task.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr uint32_t YREC_BUSY = 0x001, YREC_STARTED = 0x002, YREC_ACTIVE = 0x004;
inline constexpr uint32_t YREC_ERROR = 0x010, YREC_STOP_SHOWN = 0x040, YREC_MOVIE = 0x080, YREC_RUNNING = 0x100;
inline constexpr uint32_t YREC_RECORDING = YREC_BUSY | YREC_MOVIE;
inline constexpr uint32_t YREC2_ARMED = 0x01;    // recording or pre-recording armed
inline constexpr uint32_t YREC2_BLOCKED = 0x02;  // starting blocked
inline constexpr uint32_t YREC2_SIGNAL = 0x08;   // the input has a signal
inline constexpr uint32_t YREC2_STOPPING = 0x40; // a stop in progress

// The message the input's loss arrives as.
inline constexpr hmsg_t HMSG_YUV_SIGNAL_LOST = 10;
// Timer slots: the clock, the signal watch, the stop progress dots.
inline constexpr uint32_t YREC_SLOT_CLOCK = 1, YREC_SLOT_SIGNAL = 2, YREC_SLOT_DOTS = 3;
// Good reads in a row that bring the input back.
inline constexpr int32_t YREC_GOOD_READS = 10;
// The message line object and its text while there is no signal.
inline constexpr uint32_t YREC_OBJ_SIGNAL = 61, YREC_STR_NO_SIGNAL = 44;

struct yuv_rec_ctx_t {
    uint32_t rec_seconds;
    uint32_t shown_seconds;
    int32_t card_ok;
    int32_t rec_state; // 0 idle, 1 not paused, 2 paused
    uint32_t start_ms;
    uint32_t now_ms;
    int32_t pause_ms;
    int32_t signal_blink;
};
yuv_rec_ctx_t& yuv_rec_ctx();

int32_t yuv_rec_on_message(hmsg_t msg);
int32_t yuv_rec_start();
int32_t yuv_rec_stop();
void yuv_rec_time_tick(int32_t event);
void yuv_rec_signal_watch(int32_t event);
void yuv_rec_stop_dots(int32_t event);

inline constexpr applet_ops_t APP_YUV_REC_OPS = {yuv_rec_on_message, yuv_rec_start, yuv_rec_stop};
