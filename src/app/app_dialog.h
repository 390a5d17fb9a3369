// The shared on-screen dialog of the applets: a framed box with a title line and up to three
// choices ("Yes" / "No", "All" / "Yes" / "No", a single "OK"), which also serves as a progress
// dialog with a row of dots that fill up while an operation runs. The dialog records (titles,
// choices and what a choice runs) belong to the applets; this module draws them and takes the
// keys while one is open.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

// One choice: its GUI string and what confirming it runs.
struct app_dialog_item_t {
    uint32_t string_id;
    int32_t (*handler)();
};

// A choice dialog. kind 1 or 8: one choice (only position 2 is live); 2: "Yes" at 0 and "No" at
// 2; 3: three choices. cursor and selected go together; 2 (the rightmost, "No", "OK", "Cancel")
// is the default, set again by the applets before each showing.
struct app_dialog_t {
    uint32_t kind;
    uint32_t title;
    uint32_t layout; // 2 for two-choice dialogs, 3 otherwise; not read here
    int32_t cursor;
    int32_t selected;
    const app_dialog_item_t* item[3];
};

// A progress dialog: the title, a row of dot_count dots that fill one a step, and a "Processing"
// text animation of phase_count phases; item's string stands on the progress line.
struct app_progress_t {
    uint32_t title;
    int32_t dot_count;
    int32_t dot;
    int32_t phase_count;
    int32_t phase;
    const app_dialog_item_t* item;
};

// The dialog's GUI objects.
inline constexpr uint32_t DLG_OBJ_FRAME = 310, DLG_OBJ_BOX = 311, DLG_OBJ_RULE = 312;
inline constexpr uint32_t DLG_OBJ_TITLE = 313, DLG_OBJ_CHOICE = 314; // choices 314-316
inline constexpr uint32_t DLG_OBJ_PROGRESS = 317, DLG_OBJ_DOT = 318;   // dots 318-326
inline constexpr int32_t DLG_DOTS = 9;
inline constexpr int32_t DLG_CHOICES = 3;
// Colour pairs (outline, text) of a choice: white, and the cursor's yellow.
inline constexpr uint32_t DLG_COLOUR_NORMAL[2] = {2, 1};
inline constexpr uint32_t DLG_COLOUR_CURSOR[2] = {2, 6};
// The texts a dialog needs.
inline constexpr uint32_t DLG_STR_BLANK = 38, DLG_STR_YES = 462, DLG_STR_NO = 463, DLG_STR_OK = 464;

// The blank choice (string 38, does nothing) of the free positions.
extern const app_dialog_item_t app_dialog_blank_item;

int32_t app_osd_show_select_dialog(app_dialog_t& dialog);
int32_t app_osd_hide_dialog();
int32_t app_osd_show_progress_dialog(app_progress_t& progress);
int32_t app_osd_hide_progress_dialog(app_progress_t& progress);
// One step of the dots: one more shown, or, with all shown, all hidden again.
void app_osd_step_progress_dots(app_progress_t& progress);
// The title's text to the next of "Processing", "Processing.", "Processing..", "Processing...".
void app_osd_step_processing_text(app_progress_t& progress);
// The keys of an open dialog: 0 consumed, -1 not (the applet handles it), or what the current
// applet's parent answers for a card reset.
int32_t app_dialog_on_message(app_dialog_t& dialog, hmsg_t msg);
