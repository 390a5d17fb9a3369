// The image player (applet 23): the photos of the photo list (root 0 of the file manager) one at
// a time, zoomed up to 8x and panned, turned in quarter turns with the new orientation saved into
// the file's EXIF data, deleted behind a question, and shown as a slide show. It returns to the
// applet that opened it.
#pragma once

#include <cstdint>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t APP_IMAGE_PLAYER = 23;

// flags2 bits.
inline constexpr uint32_t IPLAY2_SHOW = 0x1;         // slide show running
inline constexpr uint32_t IPLAY2_ZOOMED = 0x2;
inline constexpr uint32_t IPLAY2_NOTICE = 0x4;
inline constexpr uint32_t IPLAY2_CONFIRM = 0x8;
inline constexpr uint32_t IPLAY2_DELETING = 0x10;
inline constexpr uint32_t IPLAY2_DECODING = 0x20;    // a photo decode pending
inline constexpr uint32_t IPLAY2_SAVE_Q = 0x100;     // the save-rotation question is open
inline constexpr uint32_t IPLAY2_ROTATED = 0x10000;  // turned and not saved

inline constexpr int32_t IPLAY_ZOOM_MIN = 100, IPLAY_ZOOM_MAX = 800, IPLAY_ZOOM_STEP = 10;
inline constexpr uint32_t IPLAY_STR_SAVE_Q = 554, IPLAY_STR_NO_EXIF = 555;

// The rotation steps: the player's rotation code and the EXIF orientation written for each.
inline constexpr uint32_t IPLAY_ROTATION_CODE[4] = {0, 0x1000, 0x3000, 0x2000};
inline constexpr uint32_t IPLAY_EXIF_ORIENTATION[4] = {1, 6, 3, 8};
// The step of an EXIF orientation (3 -> 2, 6 -> 1, 8 -> 3, others 0).
int32_t image_player_rotation_step(uint32_t orientation);
// The ISO icon byte of a photo's EXIF ISO speed (50 -> 1 ... 6400 -> 8; any other speed 0): the
// photo players show it as the mode icon of object 35.
struct image_player_iso_icon_t {
    uint32_t iso;
    uint8_t icon;
};
inline constexpr image_player_iso_icon_t IPLAY_ISO_ICONS[] = {{50, 1},   {100, 2},  {200, 3},  {400, 4},
                                                             {800, 5},  {1600, 6}, {3200, 7}, {6400, 8}};
uint8_t image_player_iso_icon(uint32_t iso);
// The transition command the photo players send: its first byte on or off, then the fade's fixed
// words.
inline constexpr uint8_t IPLAY_TRANSITION_B = 0x24, IPLAY_TRANSITION_C = 0x0b;
// The objects of a photo shown: the mode picture (its bitmap), the file information, the
// picture's size icon and the mode icon that carries the ISO icon byte.
inline constexpr uint32_t IPLAY_OBJ_PICTURE = 37, IPLAY_BMP_PICTURE = 87, IPLAY_OBJ_INFO = 63, IPLAY_OBJ_SIZE = 32,
                          IPLAY_OBJ_MODE = 35;
// The rows of a photo on its own screen (the media player shows its own over a hosted photo):
// object 37, the file information of list root, object 63, the size icon of the picture shown,
// the ISO icon byte's mode icon and the zoom factor.
void image_player_show_photo_rows(uint32_t root, int32_t zoom);
// The next zoom by held-key direction (1 in, 2 out) within 100..800.
int32_t image_player_zoom_step(int32_t zoom, int32_t direction);

struct image_player_ctx_t {
    int32_t msg_blink;
    int32_t pan_step;
    int32_t zoom;
    int32_t repeat_dir;  // 0 none, 1 zoom in, 2 zoom out, 3-6 pan up, down, left, right
    int32_t repeat_done; // 1 once the held key has acted past its first step
    int32_t rot, rot_saved;
    char16_t cur_name[VMP_PATH_UNITS];
    char16_t show_start_name[VMP_PATH_UNITS];
};

int32_t image_player_on_message(hmsg_t msg);
int32_t image_player_start();
int32_t image_player_stop();
inline constexpr applet_ops_t APP_IMAGE_PLAYER_OPS{image_player_on_message, image_player_start, image_player_stop};

// direction 0 the current photo, 1 the next, 2 the previous: 0, or -1.
int32_t image_player_open_file(int32_t direction);
image_player_ctx_t& image_player_ctx();

// The choices.
int32_t image_player_rotation_save();
int32_t image_player_rotation_undo();
int32_t image_player_delete_yes();
int32_t image_player_delete_no();
int32_t image_player_notice_ok();

// app_editor_set_file_orientation (src/app/app_mw_edit.h) writes a photo's EXIF orientation.
