// The play-list player (applet 25): the open play list played as one programme, built like the
// video player (its playback fields, speeds, system messages and refusal) with these differences:
// no zoom, pan or file stepping; the play time tells which entry and which movie play; a delete
// removes the entry from the play list, never the movie; the end of the programme follows the
// repeat preference over the list's entries. It is entered from the play-list browser's tab and
// returns to the applet that started it (its prev link).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"
#include "src/comsvc/app_msg.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t APP_PLIST_PLAYER = 25;
// A play list holds at most this many entries.
inline constexpr uint32_t PLPLAY_ENTRIES_MAX = 64;

// flags2 bits.
inline constexpr uint32_t PLPLAY2_CONFIRM = 0x2; // "Delete this file?" is open
inline constexpr uint32_t PLPLAY2_TIMING = 0x40; // the play-time timer runs

// GUI strings of the two titles: the play list's and the movie's.
inline constexpr uint32_t PLPLAY_STR_TITLE = 39, PLPLAY_STR_MOVIE = 40;
inline constexpr uint32_t PLPLAY_OBJ_TITLE = 63, PLPLAY_OBJ_MOVIE = 64;

struct plist_player_ctx_t {
    char16_t list[VMP_PATH_UNITS];       // the open play list
    char16_t cur_name[VMP_PATH_UNITS];   // the current entry's movie
    char16_t start_name[VMP_PATH_UNITS]; // where the current pass began
    char16_t movie_name[VMP_PATH_UNITS]; // the movie the play position is in
    uint32_t ticks;                      // play-time ticks; the time shows on every fourth
    uint32_t high_speed;
    uint8_t naming;                      // movie names: 0 folder-file numbers, 1 the name's five characters
    uint32_t entries;                    // the programme's entries
    uint32_t start_ms[PLPLAY_ENTRIES_MAX]; // each entry's start within the programme
    uint32_t total_ms;
    // The entries' movies, read when the programme opens (opening it closes the list).
    char16_t entry[PLPLAY_ENTRIES_MAX][VMP_PATH_UNITS];
};

int32_t plist_player_on_message(hmsg_t msg);
int32_t plist_player_start();
int32_t plist_player_stop();
inline constexpr applet_ops_t APP_PLIST_PLAYER_OPS{plist_player_on_message, plist_player_start, plist_player_stop};

int32_t plist_player_delete_yes();
int32_t plist_player_delete_no();
void plist_player_time_tick(int32_t event);

plist_player_ctx_t& plist_player_ctx();
app_dialog_t& plist_player_confirm_dialog();
// The entry index of the play-list tab record (where the programme is and opens).
int32_t& plist_player_entry_index();

// Pure rules, for the tests as well.
// The entry a programme position falls in, given each entry's start (ascending): the last entry
// whose start is at or before pos_ms; 0 for an empty table.
uint32_t plist_player_entry_at(std::span<const uint32_t> starts, uint32_t pos_ms);
// The movie name shown for a path: naming 0 gives the DCF folder number, "-" and the file number
// ("100-0001"); naming 1 the five characters before the "." ("T0001"). Empty when the path has
// not the form the naming needs.
std::string plist_player_movie_label(const char16_t* path, uint8_t naming);
// The play list's title: the four characters before the "." of its name.
std::u16string plist_player_title(const char16_t* list);
