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
// Next n bits (1..16) without reading them, for table decoders. Returns false, and leaves *v
// alone, when fewer than n valid bits are left or the cache must be reloaded first (the caller
// then takes its bit-by-bit path).
inline bool bitrd_peek(const bitrd_t* r, int n, uint32_t* v) {
  if (r->stale || r->remaining < n) return false;
  int have = r->held;
  uint32_t x = uint32_t(r->cache) & ((1u << have) - 1);
  const uint8_t* p = r->rd;
  while (have < n) {
    x = x << 8 | *p;
    p = p == r->last ? r->start : p + 1;
    have += 8;
  }
  *v = x >> (have - n);
  return true;
}
// Reads past n bits that a successful bitrd_peek of at least n bits has just shown.
inline void bitrd_drop(bitrd_t* r, int n) {
  int have = r->held;
  while (have < n) {
    r->cache = uint16_t(r->cache << 8 | *r->rd);
    r->rd = r->rd == r->last ? r->start : r->rd + 1;
    have += 8;
  }
  r->held = uint8_t(have - n);
  r->remaining -= n;
  r->consumed += n;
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
