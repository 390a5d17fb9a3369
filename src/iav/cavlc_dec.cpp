// Player-side CAVLC decoding: contiguous access units, the output copy, pacing, thumbnails.
#include "src/iav/cavlc_dec.h"

#include <cstring>

namespace {
// Prepares the decoder context for one access unit and moves the decoded words to where they are
// wanted. For playback, an access unit is first made contiguous, which also rewinds the output,
// then decoded, then copied out to the destination ring. The thumbnail path does all of this in
// one call and borrows the same copy routine with temporary bounds. Limits and last pointers are
// inclusive throughout.
cavld_ctx_t g_ctx;
}

cavld_ctx_t& cavlc_dec_ctx() { return g_ctx; }

uint32_t cavlc_dec_source_size(const cavld_ctx_t& ctx, const uint8_t* data, const uint8_t* last) {
    if (last >= data) return static_cast<uint32_t>(last - data + 1);
    // A wrapped unit is the tail of the ring plus its head: in a 96-byte ring, from offset 86 to
    // offset 40 is 10 + 41 = 51 bytes.
    return static_cast<uint32_t>((ctx.src_limit - data + 1) + (last - ctx.src_start + 1));
}

int cavlc_dec_make_contiguous(cavld_ctx_t& ctx, uint8_t* data, uint8_t* last) {
    const bool in_ring = data >= ctx.src_start && data <= ctx.src_limit && last >= ctx.src_start && last <= ctx.src_limit;
    if (!in_ring) return -1;
    if (last >= data) {
        ctx.au_start = data;
        ctx.au_end = last;
    } else {
        const uint32_t first = static_cast<uint32_t>(ctx.src_limit - data + 1);
        const uint32_t second = static_cast<uint32_t>(last - ctx.src_start + 1);
        // A wrapped unit longer than the linear buffer would be copied past it.
        if (!ctx.linear_buf || first + second > ctx.linear_size) return -1;
        std::memcpy(ctx.linear_buf, data, first);
        std::memcpy(ctx.linear_buf + first, ctx.src_start, second);
        ctx.au_start = ctx.linear_buf;
        ctx.au_end = ctx.linear_buf + first + second - 1;
    }
    ctx.read = ctx.au_start;
    ctx.out = ctx.out_buf;
    return 0;
}

void cavlc_dec_copy_out(cavld_ctx_t& ctx) {
    const uint32_t words = static_cast<uint32_t>(ctx.out - ctx.out_buf);
    ctx.out_size = words * 4;
    uint8_t* d = ctx.copy_dst;
    for (uint32_t i = 0; i < words; ++i) {
        const uint32_t w = ctx.out_buf[i];
        // The wrap is tested for every byte, so a word may be split across the ring's end.
        for (int b = 3; b >= 0; --b) {  // the word's bytes reversed: the DSP reads the stream's byte order
            *d = static_cast<uint8_t>(w >> (8 * b));
            ctx.copy_end = d;
            d = d == ctx.dst_limit ? ctx.dst_start : d + 1;
        }
    }
}

void cavlc_dec_set_play_mode(cavlc_dec_pace_t& pace, uint32_t mode) {
    if (mode == 2 || mode == 4 || mode == 8) {
        pace.pace_on = 1;
        // Modes 2, 4 and 8 decode on one tick in 8, 4 and 2. Starting the tick at -1 makes the
        // very first tick decode.
        pace.period = 16 / mode;
        pace.tick = -1;
    } else {
        pace.pace_on = 0;
        pace.tick = 0;
        pace.period = mode;
    }
}

bool cavlc_dec_pace_tick(cavlc_dec_pace_t& pace) {
    if (!pace.pace_on) return true;
    ++pace.tick;
    if (pace.tick == static_cast<int32_t>(pace.period)) pace.tick = 0;
    return pace.tick == 0;
}

uint32_t cavlc_dec_decode(cavld_ctx_t& ctx, uint8_t* address, uint32_t length, uint32_t room) {
    // A zero length would put au_end before the unit's start.
    if (length == 0) return 0;
    ctx.au_start = address;
    ctx.au_end = address + length - 1;
    ctx.read = address;
    ctx.out = ctx.out_buf;
    cavld_decode(ctx);
    const uint32_t size = static_cast<uint32_t>(ctx.out - ctx.out_buf) * 4;
    if (size > room) return 0;
    // The output was built in out_buf, so the unit's own bytes can now be overwritten.
    ctx.copy_dst = address;
    uint8_t* const start = ctx.dst_start;
    uint8_t* const limit = ctx.dst_limit;
    // The copy back stays inside the given room, so no ring wrap applies.
    ctx.dst_start = address;
    ctx.dst_limit = address + room - 1;
    cavlc_dec_copy_out(ctx);
    ctx.dst_start = start;
    ctx.dst_limit = limit;
    return ctx.out_size;
}
