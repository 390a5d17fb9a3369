// The print mode: the photo viewer the camera shows while a printer is on the cable (applet 40),
// and the print settings the printer's lists fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"

inline constexpr int32_t APP_PRINT_VIEW = 40;

// The settings a print job carries; kept from the first start of print mode until the next.
struct print_settings_t {
    uint8_t quality, date_print, file_name_print, copies, layout, optimize, crop_ratio;
    int32_t crop_x, crop_y, crop_w, crop_h;
    uint8_t paper_size, prev_paper_size, paper_type;
};
print_settings_t& print_settings();

// Viewer flags2: the printer is ready, photos are being viewed, zoomed, a decode is pending.
inline constexpr uint32_t PRINT2_READY = 0x1, PRINT2_VIEWING = 0x2, PRINT2_ZOOMED = 0x4, PRINT2_DECODING = 0x8;
// The print pages of the menu.
inline constexpr uint32_t PRINT_PAGE_BITS = 0x300, PRINT_PAGE_FIRST = 0x100;
// GUI objects and strings.
inline constexpr uint32_t PRINT_OBJ_MODE = 37, PRINT_OBJ_MSG = 61, PRINT_OBJ_CONNECT = 343;
inline constexpr uint32_t PRINT_BMP_READY = 87;
inline constexpr uint32_t PRINT_STR_NO_FILES = 43, PRINT_STR_USB_CONNECTING = 1015, PRINT_STR_PB_CONNECTING = 961;
inline constexpr uint32_t PRINT_TIMER_SLOT = 2;

struct print_view_ctx_t {
    int32_t msg_blink;
    int32_t pan_step;
    int32_t zoom;
    int32_t repeat_dir; // 0 none, 1 zoom in, 2 zoom out, 3-6 pan up, down, left, right
    int32_t repeat_done;
    char date_time[32];
};
const print_view_ctx_t& print_view_ctx();

int32_t print_view_on_message(hmsg_t msg);
int32_t print_view_start();
int32_t print_view_stop();
inline constexpr applet_ops_t APP_PRINT_VIEW_OPS{print_view_on_message, print_view_start, print_view_stop};
// Where leaving print mode goes: the playback mode's browser (the applet recorded in
// sys_status.player_applet), else the recorder of the camera's type, as a pulled USB cable.
inline constexpr uint8_t PREF_MODE_PLAYBACK = 3;
int32_t print_view_return_applet();
// Opens the current (0), next (1) or previous (2) photo: the player's result, or -1 refused.
int32_t print_view_open_photo(int32_t direction);

// The print job handed to the PictBridge client (16 words in this order).
struct print_job_t {
    const char16_t* path;  // 64 units
    uint32_t one;
    uint32_t copies;
    int32_t crop_x, crop_y, crop_w, crop_h;
    uint32_t paper_size, paper_type;
    uint32_t reserved;
    const char* date;          // 64 bytes
    const char16_t* file_name; // 64 units
    uint32_t layout_given, layout;
    uint32_t quality, optimize;
};
// The date a job prints from a photo's date-time text ("2026:12:17 10:20:30"): the part before
// the first blank, its colons turned into slashes, within `in_size` bytes of the text.
void print_date_from_media(const char* in, size_t in_size, char* out, size_t out_size);
// The layout settings of the printer's Index and Borderless codes (254, 255).
inline constexpr uint32_t PRINT_LAYOUT_INDEX = 251, PRINT_LAYOUT_BORDERLESS = 252;
// The photos one index or print-all job takes at most (the printer counts pages in 3 digits).
inline constexpr size_t PRINT_FOLDER_JOB_MAX = 999;
// >= 0 accepted, negative refused. An index or print-all job's path is a folder (no closing
// '\'): its JPEG photos, up to PRINT_FOLDER_JOB_MAX, are the job's pictures.
int32_t pb_start_print(const print_job_t& job);
int32_t pb_start_index_print(const print_job_t& job);
int32_t pb_start_print_all(const print_job_t& job);
int32_t pb_continue_job();
int32_t pb_abort_job(uint32_t style);

// The print page (applet 42): flags2 printing, idle, paused, error shown.
inline constexpr int32_t APP_PRINT_JOB = 42;
inline constexpr uint32_t PJOB2_PRINTING = 0x1, PJOB2_IDLE = 0x2, PJOB2_PAUSED = 0x4, PJOB2_ERROR = 0x8;
inline constexpr uint32_t PJOB_OBJ_TITLE = 343, PJOB_OBJ_LINE = 344;
inline constexpr uint32_t PJOB_STR_FILE_RELATED = 956, PJOB_STR_FILE_UNAVAILABLE = 960, PJOB_STR_HW_RELATED = 946,
                          PJOB_STR_SERVICE_UNAVAILABLE = 959, PJOB_STR_IDLE = 930, PJOB_STR_SELECT = 931,
                          PJOB_STR_FINISHED = 932, PJOB_STR_PROGRESS = 929, PJOB_STR_BLANK = 38;
// The menu slot of the chosen action: 3 print now, 4 print index, 5 print all.
int32_t print_job_on_message(hmsg_t msg);
int32_t print_job_start();
int32_t print_job_stop();
inline constexpr applet_ops_t APP_PRINT_JOB_OPS{print_job_on_message, print_job_start, print_job_stop};

// The numeric page (applet 41) of copies (menu slot 3) or cropping (slot 4): field 0 is the copies
// or the crop ratio index (0 whole picture .. 10 half), fields 1 and 2 the crop's X and Y.
inline constexpr int32_t APP_PRINT_NUMERIC = 41;
struct print_numeric_t {
    int32_t slot;
    int32_t field[5]; // copies or ratio, X, Y, width, height
    int32_t x_max, y_max;
};
const print_numeric_t& print_numeric_state();
// The crop of ratio index r on a w x h photo: width and height (0 for r 0), X and Y held inside.
void print_crop_compute(print_numeric_t& n, int32_t w, int32_t h);
int32_t print_numeric_on_message(hmsg_t msg);
int32_t print_numeric_start();
int32_t print_numeric_stop();
inline constexpr applet_ops_t APP_PRINT_NUMERIC_OPS{print_numeric_on_message, print_numeric_start, print_numeric_stop};
