// Player-side CAVLC decoding: the pieces of the glue between the demuxer's source ring, the
// CAVLD library and the DSP's destination ring that stand on their own: making an access unit
// contiguous, the byte-swapped output copy, the source space an access unit takes, the play-mode
// pacing of the decode task, and the thumbnail decode.
#pragma once

#include <cstdint>

#include "src/iav/cavld.h"

// The glue's decoder context (one for the system).
cavld_ctx_t& cavlc_dec_ctx();

// Points the decoder at the access unit [data, last] of the source ring, copying it into the
// linear buffer when it wraps; 0, or -1 when it lies outside the ring or does not fit the
// linear buffer (the decoder is then not run).
int cavlc_dec_make_contiguous(cavld_ctx_t& ctx, uint8_t* data, uint8_t* last);
// Bytes the access unit [data, last] takes in the source ring.
uint32_t cavlc_dec_source_size(const cavld_ctx_t& ctx, const uint8_t* data, const uint8_t* last);
// Copies the output (out_buf up to out) to copy_dst, each 32-bit word's bytes reversed, wrapping
// from dst_limit to dst_start; sets out_size and copy_end.
void cavlc_dec_copy_out(cavld_ctx_t& ctx);

struct cavlc_dec_pace_t {
    uint32_t pace_on;
    int32_t tick;
    uint32_t period;
};
void cavlc_dec_set_play_mode(cavlc_dec_pace_t& pace, uint32_t mode);
// One 16 ms tick of the decode task: true when this tick decodes.
bool cavlc_dec_pace_tick(cavlc_dec_pace_t& pace);

// Thumbnail decode of one access unit in place; the output goes back to the access unit's own
// address, byte-swapped. `room` is what the caller lets it write there: an output larger than
// that is not copied (it would run over the next access unit) and 0 is returned.
uint32_t cavlc_dec_decode(cavld_ctx_t& ctx, uint8_t* address, uint32_t length, uint32_t room);
