// Player-side CAVLC decoding: the demuxer's CAVLC access units, announced in the decode
// descriptor FIFO, decoded by the CAVLD library into the DSP's decode-side stream and copied
// byte-swapped into a destination bitstream object that the DSP reads; on demand (the first
// pictures of a playback) or by a task woken every 16 ms with play-mode pacing.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/iav/cavlc_dec.h"
#include "src/iav/decfifo.h"

// The decode task's objects (a block of pool 1). The decode FIFO's state and lock are the decode
// FIFO module's own (decfifo.h).
struct cavlc_dec_task_t {
    ID sem;
    ID cyc;
    ID pool;
    VP stack_block;
    uint32_t stack_size;
    ID task;
    int16_t source;
    int (*start)(cavlc_dec_task_t*);
    int (*stop)(cavlc_dec_task_t*);
};

struct cavlc_play_t {
    uint32_t dst_created;
    uint32_t dst_size;
    int dst_object;
    cavlc_dec_pace_t pace;
    cavlc_dec_task_t* task;
};

// The request of cavlc_dec_feed_frame, rewritten by it.
struct cavlc_feed_req_t {
    uint32_t start; // in: the source's first byte; out: the destination's bits start
    uint32_t last;  // out: the destination's last byte written
    uint32_t count; // in: FIFO entries to take (at most 8); out: access units decoded
};

inline constexpr uint32_t CAVLC_PLAY_OUT_BYTES = 0x20000;
inline constexpr uint32_t CAVLC_PLAY_LINEAR_BYTES = 0x10000;
inline constexpr uint32_t CAVLC_PLAY_MIN_DST_SPACE = 0x60000;
inline constexpr uint32_t CAVLC_FEED_MAX = 8;
inline constexpr uint32_t CAVLC_FEED_MAX_I = 4;

// Thumbnails.
void cavlc_dec_clear();
int cavlc_dec_alloc_buf();
void cavlc_dec_free_buf();
void cavlc_dec_open(int object);
void cavlc_dec_close();

// Playback.
void cavlc_dec_init();
int cavlc_dec_create_dst(uint32_t size);
int cavlc_dec_alloc_play_buf();
void cavlc_dec_free_play_buf();
void cavlc_dec_open_play(int source);
int cavlc_dec_start();
int cavlc_dec_stop();
void cavlc_dec_feed_frame(cavlc_feed_req_t* req);
void cavlc_dec_set_play_mode(uint32_t mode);
void cavlc_dec_close_play();
void cavlc_dec_delete();

// The task's work for one tick (also what tests drive).
void cavlc_dec_step();
const cavlc_play_t& cavlc_play();
cavlc_play_t& cavlc_play_record();
