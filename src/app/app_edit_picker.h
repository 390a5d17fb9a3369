// The movie-editing picker (applet 31, "Thumbnail Movie"): the thumbnail browser's Video tab alone,
// where the user picks the movie to crop, partially delete or divide (opened in the editing
// player), two movies to merge, or up to 64 movies for a new play list or for the open one. The
// picks are the editing selection (app_edit_select.h); the record button hands them on.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_EDIT_PLAYER = 34, APP_MERGE = 35;
inline constexpr uint8_t EDIT_ACTION_NONE = 255;
enum : uint8_t { MOVIE_EDIT_CROP = 0, MOVIE_EDIT_PARTIAL_DELETE = 1, MOVIE_EDIT_DIVIDE = 2, MOVIE_EDIT_MERGE = 3 };
enum : uint8_t { PLIST_EDIT_NEW = 0, PLIST_EDIT_ADD = 1, PLIST_EDIT_ARRANGE = 2 };
// flags2: the one-choice notice is open.
inline constexpr uint32_t PICKER2_NOTICE = 0x1;

int32_t edit_picker_on_message(hmsg_t msg);
int32_t edit_picker_start();
int32_t edit_picker_stop();
inline constexpr applet_ops_t APP_EDIT_PICKER_OPS{edit_picker_on_message, edit_picker_start, edit_picker_stop};

// How many movies the current action may pick: 2 for a merge, 64 less the open play list's
// entries for "Add files", else 64.
int32_t edit_picker_limit();
// The highlighted movie picked or unpicked (the confirm key's work past its checks): 1 picked,
// 0 unpicked, -1 refused (a notice tells why).
int32_t edit_picker_toggle(const char16_t* name);
// The notice open now, for the tests.
app_dialog_t& edit_picker_notice();
