// The codec library's bit reader: most significant bit first over a circular byte buffer that a
// producer fills while the decoder runs. It never fails: `remaining` counts the valid bits left
// and goes negative when a parser reads past them; every parser checks it at its sync points.
// Every pointer step wraps inside [start, last], so no read leaves the caller's buffer whatever
// the bit stream says.
//
// Shared by all decoders of the library (AAC with SBR and parametric stereo; AC-3 and MPEG audio
// build on it too). The buffer belongs to the caller; the reader never allocates.
#pragma once
#include <cstdint>

namespace codec {

struct bitrd_t {
  const uint8_t* start = nullptr;  // first byte of the ring
  const uint8_t* last = nullptr;   // last byte of the ring (inclusive)
  const uint8_t* rd = nullptr;     // next byte to load into the cache
  const uint8_t* wr = nullptr;     // write pointer (unused by the decoders)
  uint8_t held = 0;                // unread bits in `cache` (0..16)
  uint8_t wr_free = 16;            // free bits of the write cache (unused by the decoders)
  uint16_t cache = 0;              // next bit is bit held-1
  uint16_t wr_cache = 0;
  uint8_t stale = 0;               // cache holds more bits than are valid: reload before use
  int32_t remaining = 0;           // valid bits not yet read; negative = exhausted
  int32_t consumed = 0;            // bits read or skipped since the last clear
};

// Circular mode: remaining = 0; the producer raises it as data arrive.
void bitrd_init(bitrd_t* r, const uint8_t* buf, uint32_t size_bits);
// Linear mode: all size_bits bits valid (an SBR payload, a configuration blob, a whole file).
// Either mode needs a ring of at least one byte (size_bits > 0): an empty one has nothing to wrap
// to. A caller with nothing to read hands it one zero byte and sets `remaining` to 0.
void bitrd_init_linear(bitrd_t* r, const uint8_t* buf, uint32_t size_bits);
void bitrd_reset(bitrd_t* r);
void bitrd_clear_count(bitrd_t* r);
int32_t bitrd_get_count(const bitrd_t* r);
// Next n bits (0..32), most significant first. n = 0 returns 0 and changes nothing.
uint32_t bitrd_get_bits_slow(bitrd_t* r, int n);
inline uint32_t bitrd_get_bits(bitrd_t* r, int n) {
  // Fast path: the bits are already in the cache.
  if (n > 0 && !r->stale && r->held >= n) {
    r->held = uint8_t(r->held - n);
    r->remaining -= n;
    r->consumed += n;
    r->stale = r->held > r->remaining ? 1 : 0;
    return (uint32_t(r->cache) >> r->held) & ((1u << n) - 1);
  }
  return bitrd_get_bits_slow(r, n);
}
// Steps back over the last n bits of the read just made (n no more than it read): they are
// still in the cache, so nothing is reloaded. Used by the two-bit Huffman walk.
inline void bitrd_unread(bitrd_t* r, int n) {
  r->held = uint8_t(r->held + n);
  r->remaining += n;
  r->consumed -= n;
  r->stale = r->held > r->remaining ? 1 : 0;
}
// A local window on the reader for tight decoding loops: up to 64 bits held in a register,
// refilled several bytes at a time, written back to the reader by bitrd_window_end (which must
// come before any other use of the reader). The caller keeps its reads within `rem` bits.
struct bitrd_window_t {
  uint64_t acc;        // unread bits are the low `nbits`
  int nbits;
  const uint8_t* p;    // next byte to load
  int32_t rem;         // valid bits left (the reader's `remaining` at the start)
  int32_t used;        // bits read through the window
};
// False when the reader's cache must be reloaded first (the caller then reads directly).
inline bool bitrd_window_begin(const bitrd_t* r, bitrd_window_t* w) {
  if (r->stale) return false;
  w->acc = uint32_t(r->cache) & ((1u << r->held) - 1);
  w->nbits = r->held;
  w->p = r->rd;
  w->rem = r->remaining;
  w->used = 0;
  return true;
}
// Next n bits (1..32) without reading them; bytes past the valid data may be loaded (they stay
// inside the ring) but only bits within `rem` may be dropped.
inline uint32_t bitrd_window_peek(const bitrd_t* r, bitrd_window_t* w, int n) {
  if (w->nbits < n) {
    while (w->nbits <= 56) {
      w->acc = w->acc << 8 | *w->p;
      w->p = w->p == r->last ? r->start : w->p + 1;
      w->nbits += 8;
    }
  }
  return uint32_t(w->acc >> (w->nbits - n)) & uint32_t((uint64_t(1) << n) - 1);
}
inline void bitrd_window_drop(bitrd_window_t* w, int n) {
  w->nbits -= n;
  w->used += n;
}
// Gives the bytes loaded but not reached back to the ring and updates the reader.
inline void bitrd_window_end(bitrd_t* r, bitrd_window_t* w) {
  while (w->nbits > 8) {
    w->p = w->p == r->start ? r->last : w->p - 1;
    w->acc >>= 8;
    w->nbits -= 8;
  }
  r->cache = uint16_t(w->acc);
  r->held = uint8_t(w->nbits);
  r->rd = w->p;
  r->remaining -= w->used;
  r->consumed += w->used;
  r->stale = r->held > r->remaining ? 1 : 0;
}
// Moves the read position by n bits, forwards or backwards.
void bitrd_skip_bits(bitrd_t* r, int32_t n);
// Aligns relative to a reference point: *ref is `remaining` saved at the start of a frame.
void bitrd_byte_align(bitrd_t* r, int32_t* ref);
void bitrd_copy(const bitrd_t* src, bitrd_t* dst);

// Sign-extends the low `bits` bits of v.
inline int32_t bitrd_sext(uint32_t v, int bits) {
  uint32_t m = 1u << (bits - 1);
  v &= (bits == 32) ? 0xffffffffu : ((1u << bits) - 1);
  return int32_t((v ^ m) - m);
}

}  // namespace codec
