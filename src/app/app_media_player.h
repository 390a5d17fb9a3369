// The media player (applet 21): the mixed list of movies and photos (root 3 of the file manager)
// in file order, each file shown by the player that suits it. It hosts the video player for a
// movie and the image player for a photo: the hosted player runs on this applet's screen with its
// own list's current file, and the mixed list's keys (previous and next across kinds, leaving,
// the emergency-clip guard of delete) stay here.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/app/app_play_common.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"


// flags2 bits of the applet's own record.
inline constexpr uint32_t MPLAY2_NOTICE = 0x1000; // the read-only notice is open

// The kind shown, the kind before a step and the kind of the file being opened.
struct media_kind_t {
    int32_t cur = APP_PLAY_KIND_NONE;
    int32_t prev = APP_PLAY_KIND_NONE;
    int32_t next = APP_PLAY_KIND_NONE;
};

struct media_player_ctx_t {
    int32_t total;  // photos plus movies
    uint32_t cur_index;
    char16_t cur_name[VMP_PATH_UNITS];
    char16_t start_name[VMP_PATH_UNITS];
};

int32_t media_player_on_message(hmsg_t msg);
int32_t media_player_start();
int32_t media_player_stop();
inline constexpr applet_ops_t APP_MEDIA_PLAYER_OPS{media_player_on_message, media_player_start, media_player_stop};

int32_t media_player_notice_ok();
// The emergency mark: its bitmap on object 114 over the backing of object 115.
inline constexpr uint32_t MPLAY_OBJ_MARK = 114, MPLAY_OBJ_MARK_BACK = 115, MPLAY_BMP_EMERGENCY = 132;
// OSD modes: 0 reset, 1 show and 2 hide a movie's rows (the video player's with the mixed list's
// file information, the status line and, for an emergency clip, the mark); 3 a photo's rows, 4
// their removal; 5 the elapsed play time.
int32_t media_player_osd(int32_t mode);
// Steps the mixed list to the previous or next movie or photo and shows it. -1 when none.
int32_t media_player_step(bool forward);

media_kind_t& media_player_kind();
media_player_ctx_t& media_player_ctx();
app_dialog_t& media_player_notice_dialog();

// What the applet does with a message for the kind shown (a pure rule).
enum class media_route : uint8_t {
    ignore,      // consumed without action
    forward,     // handed to the hosted player as it stands
    as_pause,    // handed on as the hosted player's pause-or-back key (its up key)
    post_pause,  // confirm during normal-speed play: the pause-or-back message posted
    step_prev,   // the mixed list's previous file
    step_next,   // the mixed list's next file
    leave,       // back to the applet it was opened from
    delete_key,  // the emergency guard, then the hosted player's delete
};
// The state the routing looks at.
struct media_route_state_t {
    bool playing = false;      // a movie plays (play_state 0)
    bool normal_speed = false; // at 256
    bool pan = false;          // a zoomed movie's pan mode
    bool zoomed = false;       // a zoomed photo
    bool slide_show = false;   // a photo slide show runs
    bool decoding = false;     // a photo decode is pending
};
// The key remapping at the top: up as previous, down as next, record as confirm, their releases.
hmsg_t media_player_remap(hmsg_t msg);
media_route media_player_route(int32_t kind, hmsg_t msg, const media_route_state_t& s);
