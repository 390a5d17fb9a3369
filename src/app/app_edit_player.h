// The movie-edit player (applet 34): the movie picked for a crop, a partial delete or a divide
// plays as in the video player; the record button marks point A and point B on the time bar, a
// question confirms, and the edit runs through the movie editor behind a progress dialog until the
// editor's answer names the result. It is opened from the editing picker and returns there.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/app/app_edit_picker.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"


// flags2 bits.
inline constexpr uint32_t EPLAY2_CONFIRM = 0x2, EPLAY2_RUNNING = 0x4, EPLAY2_MARK_A = 0x8, EPLAY2_MARK_B = 0x10;
inline constexpr uint32_t EPLAY2_RESULT = 0x20, EPLAY2_TIMING = 0x40, EPLAY2_END = 0x80;

// The edit steps.
enum : int32_t { EDIT_STEP_NONE = 0, EDIT_STEP_A = 1, EDIT_STEP_B = 2, EDIT_STEP_RUNNING = 3 };

// The questions by action.
inline constexpr uint32_t EPLAY_STR_CROP_Q = 995, EPLAY_STR_PDEL_Q = 996, EPLAY_STR_DIVIDE_Q = 997;

struct edit_player_ctx_t {
    int32_t step;
    uint32_t point_a, point_b; // play positions in ms
    uint8_t marker_drawn;
    uint8_t edit_mode;         // the edit-mode preference: the play list's own editor
    uint32_t kind;             // the editor kind of the running edit
    char16_t name[VMP_PATH_UNITS];
};

int32_t edit_player_on_message(hmsg_t msg);
int32_t edit_player_start();
int32_t edit_player_stop();
inline constexpr applet_ops_t APP_EDIT_PLAYER_OPS{edit_player_on_message, edit_player_start, edit_player_stop};

int32_t edit_player_yes();
int32_t edit_player_no();
int32_t edit_player_result_ok();

edit_player_ctx_t& edit_player_ctx();
// The editor kind an edit started now takes (the preference, the tab browsed, the camera's
// container), as edit_player_kind rules.
uint32_t edit_player_current_kind();
// After an edit done: the thumbnail of the current movie (and, for two, of the one after it) made
// anew from its first picture, when the camera makes its thumbnails itself ("thm_mode" "auto")
// and the play list's own editor did not run; true when it was made.
bool edit_player_refresh_thumbnail(int movies);
app_dialog_t& edit_player_confirm_dialog();
app_dialog_t& edit_player_result_dialog();

// Pure rules, for the tests as well.
// The editor kind: 1 with the edit-mode preference (3 for the play-list tab); else 2 for the
// play-list tab, 5 for an AVI camera, else 0.
uint32_t edit_player_kind(bool edit_mode, bool plist_tab, bool avi);
// The result dialog's title for an editor answer (0x4009xxxx); an answer without a text of its
// own is a failure.
uint32_t edit_player_result_title(hmsg_t answer);
// The time bar's colour: from `from` towards `to` by play / total (each 8-bit channel).
uint32_t edit_player_bar_colour(uint32_t from, uint32_t to, uint32_t play_ms, uint32_t total_ms);
