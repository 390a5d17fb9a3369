// The car recorder (applet 15): the screen the camera boots into as a dash cam. It keeps the
// sensor in movie preview, records on the record key and by itself once the card is ready with
// external power present, loops in fixed-length clips, turns recorder and storage events into
// OSD warnings and back-to-preview, and powers the camera down a while after the DC cable goes.
// Everything here runs in the application task (messages and timer ticks), so the flag words and
// rec_car_sensor need no lock.
#pragma once

#include <cstdint>

#include "src/app/app_stamp.h"
#include "src/comsvc/app_msg.h"

// The applet's first flag word (applet_t::flags).
inline constexpr uint32_t CAR_BUSY = 0x001;      // a recording or a still capture runs
inline constexpr uint32_t CAR_STARTED = 0x002;   // started at least once since power-on
inline constexpr uint32_t CAR_ACTIVE = 0x004;    // messages are taken only while set
inline constexpr uint32_t CAR_ERROR = 0x010;     // an error stopped recording
inline constexpr uint32_t CAR_STOPPING = 0x040;  // a stop was requested, preview not back yet
inline constexpr uint32_t CAR_MOVIE = 0x080;     // movie recording (with CAR_BUSY)
inline constexpr uint32_t CAR_RUNNING = 0x100;   // the first preview after start was reached
inline constexpr uint32_t CAR_RECORDING = CAR_BUSY | CAR_MOVIE;

// The second flag word (applet_t::flags2).
inline constexpr uint32_t CAR2_MOVIE = 0x001;        // the current capture is a movie
inline constexpr uint32_t CAR2_STILL = 0x002;        // a still capture is being taken
inline constexpr uint32_t CAR2_STILL_REQ = 0x010;    // a still capture was asked from the preview
inline constexpr uint32_t CAR2_FLOCK = 0x020;        // the pipeline reached focus lock
inline constexpr uint32_t CAR2_STOP_REQ = 0x040;     // a stop of recording was requested
inline constexpr uint32_t CAR2_DZOOM = 0x080;        // the digital-zoom hook owns the preview
inline constexpr uint32_t CAR2_SELF_ARMED = 0x100;   // self-timer armed
inline constexpr uint32_t CAR2_SELF_RUNNING = 0x200; // self-timer counting down
inline constexpr uint32_t CAR2_SELF_EXPIRED = 0x400; // self-timer reached 0
inline constexpr uint32_t CAR2_CLOSING = 0x800;      // the muxer still closes the clip
inline constexpr uint32_t CAR2_ERR_CHECK = 0x1000;   // an error stop waits for the unsaved-movie check
inline constexpr uint32_t CAR2_POWER_OFF = 0x2000;   // the power-off countdown after DC out runs
inline constexpr uint32_t CAR2_ERR_RESTART = 0x4000; // an error stopped recording: it starts again by itself

// Messages of this applet.
// The recorder pipeline reached preview / its focus-lock state.
inline constexpr hmsg_t CAR_MSG_PREVIEW = 0x00000001u;
inline constexpr hmsg_t CAR_MSG_FLOCK = 0x00000003u;
inline constexpr hmsg_t HMSG_SELF_TIMER_BUTTON = 0xfffe0001u;
inline constexpr hmsg_t HMSG_PLAY_BUTTON = 0xfffe0003u;
inline constexpr hmsg_t HMSG_PRE_RECORD_EXIT = 0xfffe0011u;
inline constexpr hmsg_t HMSG_DISPLAY_BUTTON = 0xfffe001cu;
inline constexpr hmsg_t HMSG_USER_AUDIO_RECORD_TOGGLE_BUTTON = 0xfffe0046u;
inline constexpr hmsg_t HMSG_MUXER_IDLE = 0x40030003u;
inline constexpr hmsg_t HMSG_MUXER_BEEP = 0x40030005u;
inline constexpr hmsg_t HMSG_CARD_FULL = 0x40060003u;
inline constexpr hmsg_t HMSG_RUNOUT_MEMORY = 0x40060004u;
inline constexpr hmsg_t HMSG_DCF_CREATE_FAIL = 0x40060009u;
inline constexpr hmsg_t HMSG_REACH_FILE_LIMIT = 0x4006000au;
inline constexpr hmsg_t HMSG_UNSAVED_MOVIE = 0x4006000bu;
inline constexpr hmsg_t HMSG_STORAGE_IO_ERROR = 0x4006000cu;
inline constexpr hmsg_t HMSG_STORAGE_BUSY_CAR = 0x4006000du;
inline constexpr hmsg_t HMSG_STORAGE_IDLE = 0x4006000eu;
inline constexpr hmsg_t HMSG_REACH_INDEX_LIMIT = 0x40060011u;
inline constexpr hmsg_t HMSG_REC_AUTO_SPLIT = 0x40060013u;
inline constexpr hmsg_t HMSG_CARD_STATE_RESET = 0xf0010001u;
inline constexpr hmsg_t HMSG_CARD_STATE_RESET2 = 0xf0020004u;
inline constexpr hmsg_t HMSG_DISPLAY_RESELECT = 0xf0030500u;

// Warnings the applet shows (app_osd_show_warning).
inline constexpr uint32_t CAR_WARN_REFRESH = 1;
inline constexpr uint32_t CAR_WARN_MAX_FILESIZE = 3;
inline constexpr uint32_t CAR_WARN_MAX_IDX_FILESIZE = 4;
inline constexpr uint32_t CAR_WARN_LOW_SPEED = 5;
inline constexpr uint32_t CAR_WARN_IO_ERROR = 6;
inline constexpr uint32_t CAR_WARN_PROTECTED = 7;
inline constexpr uint32_t CAR_WARN_CARD_FULL = 8;
inline constexpr uint32_t CAR_WARN_VOLUME_LIMIT = 9;
inline constexpr uint32_t CAR_WARN_MAX_INDEX = 12;
inline constexpr uint32_t CAR_WARN_MAX_AMOUNT = 13;
inline constexpr uint32_t CAR_WARN_EMG_LIMIT = 14;

// After an error stop the recording starts again by the start rule (external power or USB present:
// the automatic start with its countdown). A card that keeps failing is given this many starts in
// a row; a recording that runs REC_CAR_RESTART_SETTLED_S seconds gives it the full count again.
inline constexpr int32_t REC_CAR_ERROR_RESTARTS = 3;
inline constexpr int32_t REC_CAR_RESTART_SETTLED_S = 30;

// The applet's own state.
struct rec_car_sensor_t {
    uint8_t meter_channels;
    uint8_t started;
    uint8_t stop_on_av_change;
    uint8_t stop_on_hdmi_change;
    uint8_t led_phase;
    int32_t rec_seconds;
    int32_t self_time; // self-timer count, and the power-off count after DC out
    int32_t last_capture; // 0 nothing, 1 movie, 2 still
    int32_t hook_armed;
    int32_t pause_state;
    uint32_t split_interval; // 0 off, 0xF0 + minutes (0xFA 10, 0xFF 15)
    int32_t error_ticks;
    int32_t anim_ticks;
    int32_t error_restarts; // starts after error stops since a recording last settled
    uint32_t error_warning; // the warning of the last error stop
    bool error_retake;      // its restart takes the card in anew first
};

rec_car_sensor_t& rec_car_sensor();
// The recorded time the OSD shows: within the current clip with loop recording on.
int32_t rec_car_shown_seconds(int32_t rec_seconds, uint32_t split_interval);

// The applet's operations.
int32_t rec_car_sensor_on_message(hmsg_t msg);
int32_t rec_car_sensor_start();
int32_t rec_car_sensor_stop();
void rec_car_sensor_osd_update(int32_t mode);
void rec_car_muxer_idle_hdlr();
// Installs the operations into the applet table (start-up).
int32_t rec_car_sensor_install();

// The predicates the motion detection asks.
int32_t rec_car_sensor_is_recording();
bool rec_car_sensor_is_current();
int32_t rec_car_sensor_is_idle();
// Hands the motion detection its questions to the application (the application's start).
void rec_car_motion_install();

// DC power automation.
// A stop of the movie recording as the record key asks it (nothing while no movie is recorded).
void rec_car_request_stop();
// A jack plugged or pulled (0x0012xxxx other than the DC supply): the outputs chosen again, or the
// event kept in the status record while the recorder cannot take it.
void rec_car_jack_message(hmsg_t m);
void rec_car_sensor_dc_in_message();
void rec_car_sensor_dc_out_message();
void rec_car_sensor_start_auto_recording();

// Going back to preview: the pipeline to preview, rec_state 1.
void rec_car_back_to_preview();
// The storage events every recording applet takes alike: busy (the refresh warning; no recording
// or shot starts until it ends) and idle (storage ready, the card read again, the remaining time
// shown and a pending special mode entered). The idle answers whether a card is there.
void rec_storage_busy();
bool rec_storage_idle();
// The recording's handlers off and a clip still closing released (the stop part of the error
// stops).
void rec_car_stop_recording_part();
// The error stop of the recorder error events (with_check: the unsaved-movie check follows;
// restart: the card is still usable, so recording starts again once the stop is through).
void rec_car_error_stop(uint32_t warning, bool with_check, bool restart);
// The start after an error stop, once the recorder is back in preview and the unsaved-movie check
// is over: the start rule, or the warning kept on the screen when the starts in a row are used up.
// Nothing unless an error stop asked for it.
void rec_car_error_restart();

// Timer handlers.
void rec_car_led_handler(int32_t event);
void rec_car_second_handler(int32_t event);
// The stamp clock's reading of each new second while recording: the stamp drawn from it.
void rec_car_stamp_second(const stamp_clock_t& clock);
void rec_car_stop_blink_handler(int32_t event);
void rec_car_icon_anim_handler(int32_t event);
void rec_car_audio_meter_handler(int32_t event);
void rec_car_self_timer_handler(int32_t event);
void rec_car_error_check_handler(int32_t event);
void rec_car_power_off_handler(int32_t event);
