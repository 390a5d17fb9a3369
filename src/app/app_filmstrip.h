// The filmstrip browser (applet 33, "Thumbnail Movie" too): the photos and movies of one drive as
// a row of five thumbnails with the current file in the middle, its information under the row,
// delete behind a question and the current file opened in its player. Before the first browse of
// a run it asks which storage to browse, the card or the internal flash.
#pragma once

#include <array>
#include <cstdint>

#include "src/app/app_applet.h"
#include "src/comsvc/app_msg.h"
#include "src/ui/display.h"

inline constexpr int32_t FILMSTRIP_SLOTS = 5, FILMSTRIP_MIDDLE = 2;
// The storage choices.
inline constexpr uint8_t FILMSTRIP_CARD = 0, FILMSTRIP_NAND = 1;
// The middleware's list of photos and movies together.
inline constexpr uint32_t FILMSTRIP_MEDIA = 3;

// The files of the five slots (index into the list, -1 for an empty slot) with file pos of a list
// of total files current: pos in the middle slot, its neighbours around it.
std::array<int32_t, FILMSTRIP_SLOTS> filmstrip_window(int32_t total, int32_t pos);

// The five slots' windows on the thumbnail grid (APP_THUMB_GRID square over the output), from
// the strip's geometry table: a row with the current file's window in the middle and larger, the
// right two mirroring the left two. filmstrip_frame is the current file's frame on the same grid.
std::array<disp_win_t, FILMSTRIP_SLOTS> filmstrip_cells();
disp_win_t filmstrip_frame();

// An emergency clip ("EMG_" in its name): one-by-one delete refuses it.
bool filmstrip_is_emergency(const char16_t* name);

// The current file's kind: a movie the decoder plays, a photo, anything else (no file included).
inline constexpr int32_t FILMSTRIP_OTHER = 0, FILMSTRIP_MOVIE = 1, FILMSTRIP_PHOTO = 2;
// The bitmaps of the three icons beside the current file's name: its kind, the state of the
// movie preview (blank for anything but a playable movie) and the emergency mark.
struct filmstrip_icons_t {
    uint32_t kind, preview, emergency;
};
filmstrip_icons_t filmstrip_icons(int32_t kind, bool preview_off, const char16_t* name);

int32_t thumb_adv_on_message(hmsg_t msg);
int32_t thumb_adv_start();
int32_t thumb_adv_stop();
inline constexpr applet_ops_t APP_FILMSTRIP_OPS{thumb_adv_on_message, thumb_adv_start, thumb_adv_stop};

// The storage selector's state, for the tests: the choice shown and whether it was confirmed.
uint8_t filmstrip_storage_choice();
int32_t filmstrip_storage_chosen();
// The current file's place in the list (-1 with none) and the list's count.
int32_t filmstrip_pos();
int32_t filmstrip_total();
