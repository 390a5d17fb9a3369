// The movie merge (applet 35): the two movies picked in the editing picker are checked (their
// pictures alike, then the editor's own check of their coding and sound), a question asks to merge
// them, the merge runs in the movie editor behind a progress dialog, and the editor's answer names
// the result. "OK" after a merge empties the picker's selection and goes back where the user came
// from; a refusal goes back to the picker with its picks.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

// flags2 bits: the dialog open.
inline constexpr uint32_t MERGE2_CONFIRM = 0x2, MERGE2_PROGRESS = 0x4, MERGE2_RESULT = 0x8, MERGE2_REFUSAL = 0x800;

inline constexpr uint32_t MERGE_STR_Q = 998, MERGE_STR_ABORT_GOP = 999, MERGE_STR_ABORT_AUDIO = 981;

int32_t edit_merge_on_message(hmsg_t msg);
int32_t edit_merge_start();
int32_t edit_merge_stop();
inline constexpr applet_ops_t APP_EDIT_MERGE_OPS{edit_merge_on_message, edit_merge_start, edit_merge_stop};

int32_t edit_merge_yes();
int32_t edit_merge_no();
int32_t edit_merge_result_ok();
int32_t edit_merge_refusal_ok();

// The dialog open now (question, refusal or result), or nullptr; for the tests.
app_dialog_t* edit_merge_dialog();

// The refusal's title for the picture comparison (app_edit_media_compare: 2 the pictures differ)
// and the editor's check, or 0 when the question may be asked.
uint32_t edit_merge_refusal(int32_t compare, int32_t check);
