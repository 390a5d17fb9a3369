// The decode descriptor FIFO: one entry per picture a demuxer placed in the decode bitstream
// buffer, taken in order by the player-side decoding task. One producer and one consumer; each
// index belongs to one side, only the count is shared (under the FIFO's mutex).
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr uint32_t DECFIFO_ENTRIES = 128;

// The 20-byte decode descriptor; the FIFO operations use the last three words.
struct decfifo_entry_t {
    uint8_t reserved[8];
    uint32_t data;   // the picture's first word, as the demuxer gives it
    uint32_t buffer; // the picture's place in the bitstream buffer
    uint32_t value;  // the demuxer's third word
};
static_assert(sizeof(decfifo_entry_t) == 20);

struct decfifo_t {
    decfifo_entry_t entry[DECFIFO_ENTRIES];
    uint32_t rd;
    uint32_t wr;
    uint32_t count;
    ID mutex;
};

// Creates the FIFO's mutex and empties it (the decoder record's creation); 0, or -1 when the
// kernel refused the mutex.
int decfifo_create();
void decfifo_reset();
uint32_t decfifo_count();
uint32_t decfifo_free();
// The producer checks decfifo_free first: a push into a full FIFO overwrites the oldest entry.
int decfifo_push(uint32_t data, uint32_t buffer, uint32_t value);
decfifo_entry_t* decfifo_peek();
void decfifo_update_head(uint32_t data, uint32_t buffer, uint32_t value);
void decfifo_pop();
void decfifo_set_last_buffer(uint32_t buffer);
// The entry at an index, for the decoder's diagnostics (nullptr outside the ring).
const decfifo_entry_t* decfifo_entry(uint32_t index);
