// The sound file lists: applet 28 the AUDIO folder ("Audio"), applet 29 the file manager's sound
// files ("Sound"), five lines a page, a file opened in its sound player, one or all files deleted
// behind a question; applet 30, entered from either, switches the selected file's read-only
// protection with the OK key.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_list_page.h"

// flags2 bits.
inline constexpr uint32_t SLIST2_ALL_Q = 0x1, SLIST2_ONE_Q = 0x2, SLIST2_DELETING = 0x4, SLIST2_FAILED = 0x8;

inline constexpr uint32_t SLIST_STR_ALL = 448;

int32_t audio_list_on_message(hmsg_t msg);
int32_t audio_list_start();
int32_t audio_list_stop();
int32_t sound_list_on_message(hmsg_t msg);
int32_t sound_list_start();
int32_t sound_list_stop();
int32_t list_protect_on_message(hmsg_t msg);
int32_t list_protect_start();
int32_t list_protect_stop();
inline constexpr applet_ops_t APP_AUDIO_LIST_OPS{audio_list_on_message, audio_list_start, audio_list_stop};
inline constexpr applet_ops_t APP_SOUND_LIST_OPS{sound_list_on_message, sound_list_start, sound_list_stop};
inline constexpr applet_ops_t APP_LIST_PROTECT_OPS{list_protect_on_message, list_protect_start, list_protect_stop};

// A delete's progress: files still to go and files in the operation.
struct sound_list_delete_t {
    int32_t remaining, total, done;
};
const sound_list_delete_t& sound_list_delete_state(int32_t applet);
