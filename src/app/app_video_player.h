// The video player (applet 22): the movies of the video list (root 2 of the file manager) one at
// a time, with pause, single-frame step, forward and backward play at doubled or halved speeds,
// zoom with panning, deletion of the current file, and continuation at the end of a file by the
// playback repeat preference. It is opened from a browser or the recorder (its prev link) and
// returns there. Everything runs in the application task: the player answers by messages.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t APP_VIDEO_PLAYER = 22;

// flags2 bits.
inline constexpr uint32_t VPLAY2_CONFIRM = 0x2;  // the delete question is open
inline constexpr uint32_t VPLAY2_DELETING = 0x4; // a delete runs, its progress shown
inline constexpr uint32_t VPLAY2_ZOOMED = 0x8;
inline constexpr uint32_t VPLAY2_PAN = 0x10;    // the arrows move the zoom window
inline constexpr uint32_t VPLAY2_NOTICE = 0x20; // the notice is open
inline constexpr uint32_t VPLAY2_TIMING = 0x40; // the play-time tick runs

// The player's operations (VMP_play_do_op).
enum : int {
    PLAY_OP_STEP = 303,
    PLAY_OP_STOP = 304,
    PLAY_OP_FORWARD = 310,
    PLAY_OP_BACKWARD = 311,
    PLAY_OP_PAUSE = 312,
    PLAY_OP_SEEK = 320,
};
// VMP_play_open modes of a movie.
inline constexpr int PLAY_OPEN_FIRST = 1, PLAY_OPEN_AGAIN = 3;

// Speeds in 1/256 of normal: normal, the slowest, the fastest, the fastest of a high-speed file.
inline constexpr int32_t PLAY_SPEED_NORMAL = 256, PLAY_SPEED_MIN = 4, PLAY_SPEED_MAX = 1024, PLAY_SPEED_MAX_HS = 16384;
// Zoom in percent and its step.
inline constexpr int32_t VPLAY_ZOOM_MIN = 100, VPLAY_ZOOM_MAX = 500, VPLAY_ZOOM_STEP = 10;
// The zoom keys need a core clock above this.
inline constexpr uint32_t VPLAY_ZOOM_CLOCK_HZ = 180000000;

// Texts of the dialogs and the message line.
inline constexpr uint32_t VPLAY_STR_DELETE_Q = 436, VPLAY_STR_DELETING = 447, VPLAY_STR_DELETE_FAILED = 449;
inline constexpr uint32_t VPLAY_STR_READ_ONLY = 450, VPLAY_STR_CARD_FULL = 46, VPLAY_STR_CARD_PROTECTED = 47;

// The applet's own record.
struct video_player_ctx_t {
    int32_t msg_blink;
    uint32_t cur_index;
    uint32_t high_speed;
    int32_t pan_step;
    int32_t zoom;
    uint32_t menu_disp_a, menu_disp_b;
    int32_t pic_height, pic_width;
    char16_t cur_name[VMP_PATH_UNITS];
    char16_t start_name[VMP_PATH_UNITS]; // where the current pass over the list began
};

int32_t video_player_on_message(hmsg_t msg);
int32_t video_player_start();
int32_t video_player_stop();
inline constexpr applet_ops_t APP_VIDEO_PLAYER_OPS{video_player_on_message, video_player_start, video_player_stop};

// OSD modes: 0 reset, 1 show, 2 hide, 3 elapsed time.
int32_t video_player_osd(int32_t mode);
// The video player's own OSD rows of those modes, whoever hosts the player.
int32_t video_player_draw_osd(int32_t mode);
// Opens the current file (cur_name) by mode: 0 paused at its start, 1 first open (paused, normal
// speed), 2 go on in the current manner. -1 when no playable file is left.
int32_t video_player_open_file(int32_t mode);
int32_t video_player_stop_playback(int32_t keep);
// The choices and timers.
int32_t video_player_delete_yes();
int32_t video_player_delete_no();
int32_t video_player_notice_ok();
void video_player_time_tick(int32_t event);
void video_player_blink_tick(int32_t event);
void video_player_zoom_in_tick(int32_t event);
void video_player_zoom_out_tick(int32_t event);
void video_player_dots_tick(int32_t event);

// Pure rules, for the tests as well.
// The trick-play interval rule the player asks (a, b, c, speed in 1/256).
uint32_t video_player_trick_interval(uint16_t a, uint16_t b, uint32_t c, uint32_t speed);
// One speed step: doubled or halved within PLAY_SPEED_MIN..the file's maximum.
int32_t video_player_speed_step(int32_t speed, bool faster, bool high_speed);
// The speed brought into the file's range (0, a pause, becomes normal speed).
int32_t video_player_speed_clamp(int32_t speed, bool high_speed);
// The pan step for a picture height: (height / 32 + 3) with the two low bits cleared.
int32_t video_player_pan_step(int32_t height);
// The rounded frame rate the output mode is chosen by: a 1920 x 1080 interlaced picture at 29 or
// 25 counts as 59 or 50.
uint32_t video_player_output_rate(uint32_t width, uint32_t height, uint32_t scan, double frame_rate);

// The applet's state, its dialogs and the step to the next or previous playable movie (wrapping).
video_player_ctx_t& video_player_ctx();
app_dialog_t& video_player_confirm_dialog();
app_dialog_t& video_player_notice_dialog();
app_progress_t& video_player_progress();
int32_t video_player_find_playable(bool forward);
// What the end of a file does by the repeat preference.
void video_player_repeat();
// The speed icon for the current playback fields.
void video_player_speed_icon();
// Forward or backward play at play_speed (by play_dir); the busy flag set on success.
int32_t video_player_resume();
// The delete's end as the file manager answered it.
void video_player_delete_done(bool ok);
// The message line blinking a text three times.
void video_player_blink(uint32_t string_id);
void video_player_unregister_timers();
