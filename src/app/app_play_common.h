// What the playback applets share: opening and closing their choice dialogs (the applet's dialog
// flag with its own flags2 bit naming the dialog), and the message line blinking a text for a
// number of ticks of application timer slot 2 (one message line, one applet on the screen).
#pragma once

#include <cstdint>
#include <string>

#include "src/app/app_applet.h"
#include "src/app/app_dialog.h"

inline constexpr uint32_t APP_DIALOG_OPEN = 0x40;

// Shows dialog (cursor on its default choice) and marks the applet: flag 0x40 and bit in flags2
// (the bits in dialog_bits cleared first).
void app_play_dialog_open(applet_t& a, app_dialog_t& dialog, uint32_t bit, uint32_t dialog_bits);
// Hides the dialog and clears flag 0x40 and the bits.
void app_play_dialog_close(applet_t& a, uint32_t dialog_bits);
// The message line (object 61) shows string_id and blinks for ticks ticks, ending hidden; a
// blink already running is replaced.
void app_play_blink(uint32_t string_id, int32_t ticks);
// The blink ended at once (its text hidden).
void app_play_blink_stop();
// A card pulled during its input or output: said on the console; the active slot's card is
// marked unknown and its insertion posted again (the card looked at anew), or without a slot
// the message box goes.
void app_play_card_pulled();
// An applet that is not active refuses its messages: prints "<name> handles message for other
// application!" and answers true.
bool app_play_refused(const applet_t& a, const char* name);
// A jack or output event: kept for later while the applet does not run, else the outputs follow
// it. False for any other message.
bool app_play_jack_message(hmsg_t msg, bool running);
// Whether the file of the list media is read-only.
bool app_play_read_only(uint32_t media, char16_t* name);
// The file manager's list of movies and photos together; its walks pass over anything else the
// folders hold (a sound file among the clips).
inline constexpr uint32_t APP_MEDIA_MIXED = 3;
// Whether a file is a movie or a photo by its media type.
bool app_play_movie_or_photo(const char16_t* name);
// The player kind a file of the mixed list is shown with: a movie whose media information reads
// and whose picture the decoder can take, or a photo whose information reads; none otherwise.
inline constexpr int32_t APP_PLAY_KIND_NONE = -1, APP_PLAY_KIND_MOVIE = 1, APP_PLAY_KIND_PHOTO = 2;
int32_t app_play_kind_of(const char16_t* name);
// The players show their own list's current file: a file of the mixed list made current in the
// movie or photo list by its kind (kind APP_PLAY_KIND_NONE changes nothing).
void app_play_make_own_current(int32_t kind, const char16_t* name);
// Two file names of the players equal (within the path length).
bool app_play_same_name(const char16_t* a, const char16_t* b);
// The current file of a file-manager root as the OSD's file information reads it: 0, or -1.
int32_t app_play_cur_path(uint32_t root, char16_t* out, size_t room);
// A file name for the console: characters outside ASCII as '?'.
std::string app_play_ascii(const char16_t* name);
// Whether the movie and photo players run hosted by the media player: it is on the applet chain
// (active), also while a page it opened is on the screen and when that page hands the screen back.
bool app_play_hosted();
// A player leaving: to its prev link when it or the media player hosting it is on the screen,
// else to the applet a deferred change asked for.
void app_play_leave(const applet_t& a, int32_t own_index);
// Deletes the total files of the list media one after the other in this task (the file manager's
// asynchronous delete-all has no manager to run it in this build), the progress counting; the
// read-only files stay. False when a delete failed.
bool app_play_delete_all(uint32_t media, int32_t total);
// The file lists refreshed under a player: the card checked again (a failed check clears the
// three slot bytes and gives -1) and the photo budget of the card's drive computed anew. 0.
int32_t app_play_storage_refreshed();
// The deferred switch met by a player: a busy player lets it happen now (to the pending applet).
void app_play_deferred_switch(applet_t& a);
// The USB cable met by a browser that runs: the applet the USB function preference names, when
// switching is allowed now.
void app_play_usb_switch(applet_t& a);
// The movie players' common steps: a pause (false when the player refused; nothing changed
// then) and play at play_speed in play_dir, each setting the applet's busy flag as the player
// runs and the speed icon.
bool app_play_movie_pause(applet_t& a);
int32_t app_play_movie_resume(applet_t& a);
// The system messages the movie players take alike: the play-time timer started and stopped with
// the playback (its flags2 bit following), the USB cable, a card pulled, a deferred switch, a card
// gone or reset (leave), the jack events, and any other message passed over. True when taken.
struct app_play_timing_t {
    uint32_t slot;
    void (*tick)(int32_t event);
    uint32_t bit;
    void (*leave)();
};
bool app_play_movie_system_message(applet_t& a, hmsg_t msg, const app_play_timing_t& t);
// One picture forward (backward when playing backward), shown a moment, then paused again.
void app_play_movie_step();
// A movie player's stop: the OSD cleared, its base layer shown; when the applet leaves for good
// (no longer running) the player marked inactive, the playback stopped and busy cleared, and
// true answered.
bool app_play_movie_stop(applet_t& a);
