// The two play-list pages over the editing picker's selection: applet 43 checks that the marked
// movies can be joined and asks to make them a new play list; applet 44 checks them against the
// open play list and asks to add them to it. "Yes" adds every marked movie in order and goes back
// to where the user came from; a movie the play list refuses ends in the matching abort notice
// with the selection kept. Applet 43 also shows the end of an edit started over it (its progress
// dialog and the editor's answer).
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_EDIT_PICKER = 31, APP_PLIST_BROWSER = 32;
inline constexpr int32_t APP_PLIST_NEW = 43, APP_PLIST_ADD = 44;

// The texts of the editing applets.
inline constexpr uint32_t PLIST_STR_NEW_Q = 962, PLIST_STR_ADD_Q = 963;
inline constexpr uint32_t EDIT_STR_ABORT_RESOLUTION = 964, EDIT_STR_ABORT_TYPES = 965;
// The editor's answers 0x40090000 to 0x40090005, in order.
inline constexpr uint32_t EDIT_STR_RESULT[6] = {966, 967, 968, 969, 970, 971};
inline constexpr uint32_t EDIT_STR_NO_MORE_IN_PLIST = 972, EDIT_STR_NO_MORE_IN_NEW_PLIST = 973;

// flags2 of the pages.
inline constexpr uint32_t PLIST2_QUESTION = 0x1, PLIST2_EDITING = 0x2, PLIST2_RESULT = 0x4, PLIST2_ABORT = 0x800;

// The check's answer: 0 the movies can be joined, 2 their pictures differ, 3 their types differ.
struct plist_page_state_t {
    int32_t check;
};
const plist_page_state_t& plist_page_state(int32_t applet);

int32_t plist_new_on_message(hmsg_t msg);
int32_t plist_new_start();
int32_t plist_new_stop();
int32_t plist_add_on_message(hmsg_t msg);
int32_t plist_add_start();
int32_t plist_add_stop();
inline constexpr applet_ops_t APP_PLIST_NEW_OPS{plist_new_on_message, plist_new_start, plist_new_stop};
inline constexpr applet_ops_t APP_PLIST_ADD_OPS{plist_add_on_message, plist_add_start, plist_add_stop};

// The page's dialog open now (question, abort notice or result), or nullptr; for the tests.
app_dialog_t* plist_page_dialog(int32_t applet);
// Applet 43's progress dialog shown for an edit run over it (the edit's owner calls this).
void plist_new_show_progress();
