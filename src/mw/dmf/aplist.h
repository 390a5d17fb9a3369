// The AVCHD play-list module: the play-list front's implementation on an AVCHD drive. It keeps the
// sorted numbers of the drive's virtual play lists with a cursor, adds recorded clips to the
// database's play lists and writes them; everything about the drive's tables is asked of the
// AVCHD database.
#pragma once

#include <cstdint>

#include "src/mw/dmf/tplist.h"

extern const mw_playlist_ops_t aplist_ops;

int aplist_init();
int aplist_func(mw_cmd_t code, mw_arg_t a, mw_arg_t b);
// Back to power-on state (tests).
void aplist_reset();

// What the clip information file of a recorded clip tells the play list: its IN and OUT times,
// the video format and frame-rate codes, the audio coding type (0: none) with its presentation
// type and sampling code. -1 when the file is missing or not a clip information file.
struct aplist_clip_info_t {
    uint32_t in_time, out_time;
    uint8_t video_format, frame_rate;
    uint8_t audio_type, audio_layout, audio_rate;
};
int aplist_read_clip_info(const char16_t* cpi, aplist_clip_info_t* out);
