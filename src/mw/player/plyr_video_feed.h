// What the video pipe's controller and demux side share about feeding the decoder: the feed
// generation, the last feed's result, the timeline's ends and the bitstream handed to the DSP.
#pragma once

#include <cstdint>

#include "src/mw/player/plyr_video.h"

// The generation every flush moves on; updates of an older one feed nothing.
uint32_t pv_feed_gen();
// Takes the demux lock, moves the generation on and gives the lock back.
void pv_feed_gen_next();
// The frames the last feed request fed, or -1.
int32_t pv_last_feed_result();
// Power-on state of the feed counters.
void pv_feed_reset();

// The presentation time of the last frame of the last segment, and of the first frame.
uint64_t pv_stream_end(const plyr_video_ctx_t* v);
uint64_t pv_first_frame(const plyr_video_ctx_t* v);
// The start of the first play-list entry after t, or the stream's end when none follows.
uint64_t pv_next_entry_start(const plyr_video_ctx_t* v, uint64_t t);
// The media information of the segment that holds t (its entry's), or null.
const fmt_movie_t* pv_entry_media(const plyr_video_ctx_t* v, uint64_t t);
// Play-list entries of the open movie (1 for a single file).
uint32_t pv_entry_count(const plyr_video_ctx_t* v);
// The time of the next frame the demuxer will feed (after a seek: the key frame it starts at).
uint64_t pv_next_feed_time(const plyr_video_ctx_t* v);

// The demux side placed pictures in the bitstream buffer from data_start on: the DSP hears of
// them once it decodes, else they wait for the decode start.
void pv_bits_fed(plyr_video_ctx_t* v, uint32_t data_start, uint32_t pictures);
// The play state, read under the play-state lock.
uint32_t pv_play_state_locked(plyr_video_ctx_t* v);
