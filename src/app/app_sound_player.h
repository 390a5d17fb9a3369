// The sound players: one track at a time with play and pause, previous and next, volume, delete,
// and the end-of-track rule of the play preference. Applet 24 walks the sound files of the DCF
// list, applet 26 the AUDIO folder of the current drive, showing a track's lyrics from the lyrics
// file beside it and a volume bar. Both return to the applet that opened them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_lyrics.h"
#include "src/mw/mw_api_player.h"

inline constexpr int32_t APP_SOUND_PLAYER = 24, APP_AUDIO_PLAYER = 26;

// flags2 bits.
inline constexpr uint32_t SPLAY2_CONFIRM = 0x1, SPLAY2_DELETING = 0x2, SPLAY2_SHOW = 0x4;
inline constexpr uint32_t SPLAY2_UNSUPPORTED = 0x8, SPLAY2_FAILED = 0x10;

// Play states.
inline constexpr int32_t SPLAY_PLAYING = 1, SPLAY_STOPPED = 2;

// The players' own volume scale and the steps of the two applets.
inline constexpr int32_t SPLAY_VOLUME_MAX = 64;
// The largest lyrics file read; a longer one shows the lines of its head.
inline constexpr uint32_t SPLAY_LYRICS_MAX = 64 * 1024;

// Texts.
inline constexpr uint32_t SPLAY_STR_UNSUPPORTED = 556, SPLAY_STR_LYRIC = 1079;
// The lyric line and the longest text its string takes.
inline constexpr size_t SPLAY_LYRIC_UNITS = 64;
inline constexpr uint32_t SPLAY_OBJ_LYRIC = 111;

// The list a player walks.
struct sound_list_ops_t {
    int32_t (*current)(char16_t* path);
    int32_t (*next)(char16_t* path);
    int32_t (*prev)(char16_t* path);
    uint32_t (*count)();
    // mode 1 for a read-only file.
    int32_t (*mode)(const char16_t* path, uint32_t* mode);
    int32_t (*remove)(const char16_t* path);
};

// One applet's fixed traits.
struct sound_player_kind_t {
    int32_t applet;
    const char* name;
    const sound_list_ops_t* list;
    int32_t volume_step;
    bool lyrics;       // lyrics, the volume bar and the held volume key
    uint32_t ok_label; // the delete-failed dialog's one choice
};

// One applet's state.
struct sound_player_state_t {
    int32_t play_state;
    int32_t volume; // 0..SPLAY_VOLUME_MAX
    int32_t volume_dir; // the held volume key: 1 up, -1 down, 0 none
    char16_t path[VMP_PATH_UNITS];
    char16_t first[VMP_PATH_UNITS]; // the first track played since the start
    std::vector<uint8_t> lyrics;
    std::vector<lrc_tag_t> tags;
    uint16_t line; // the lyric line shown, 0xffff none
    char16_t saved_photo[VMP_PATH_UNITS]; // the photo list's current file before the slide show
    char16_t show_photo[VMP_PATH_UNITS];  // the photo the slide show shows
};

int32_t sound_player_on_message(hmsg_t msg);
int32_t sound_player_start();
int32_t sound_player_stop();
int32_t audio_player_on_message(hmsg_t msg);
int32_t audio_player_start();
int32_t audio_player_stop();
inline constexpr applet_ops_t APP_SOUND_PLAYER_OPS{sound_player_on_message, sound_player_start, sound_player_stop};
inline constexpr applet_ops_t APP_AUDIO_PLAYER_OPS{audio_player_on_message, audio_player_start, audio_player_stop};

sound_player_state_t& sound_player_state(int32_t applet);

// Pure rules.
// One volume step: up capped at the maximum, down to 0 once at or below a step.
int32_t sound_player_volume_step(int32_t volume, bool up, int32_t step);
// The speaker's volume setting (0..7) for a player volume, and back.
int32_t sound_player_speaker_volume(int32_t volume);
int32_t sound_player_volume_of(int32_t speaker);
// Whether a sampling rate plays on the output (HDMI takes only 32, 44.1 and 48 kHz).
bool sound_player_rate_ok(uint32_t rate, bool hdmi);
// The lyrics file of a track: its last three characters replaced by "lrc"; empty for a path of
// fewer than four characters.
std::u16string sound_player_lyrics_path(const char16_t* track);
