/*
 * Serves bits from a 16-bit cache refilled one byte at a time from a ring buffer. The `rd` pointer
 * stays one byte ahead of the cache, and its moves go through ring_step, which wraps at the ring's
 * ends. Initialisation must come before reads and skips, which update `remaining` and `consumed`
 * together.
 */
#include "src/codec/common/bitrd.h"

namespace codec {

namespace {

// One byte step with the ring's wrap rule, k bytes forwards or backwards.
const uint8_t* ring_step(const bitrd_t* r, const uint8_t* p, int32_t k) {
  if (k == 1) return p == r->last ? r->start : p + 1;
  const int32_t size = int32_t(r->last - r->start) + 1;
  // The remainder keeps k's sign, so one correction below is enough: size 10, offset 2, k = -13
  // gives -3, then -1, then 9.
  if (k <= -size || k >= size) k %= size;  // a division only for steps longer than the ring
  int32_t off = int32_t(p - r->start) + k;
  if (off < 0) off += size;
  if (off >= size) off -= size;
  return r->start + off;
}

uint32_t get_upto8(bitrd_t* r, int n) {
  // Refilling only at 8 or fewer held bits means the shift pushes out only bits already read.
  if (r->held <= 8) {
    r->cache = uint16_t(r->cache << 8 | *r->rd);
    r->rd = ring_step(r, r->rd, 1);
    r->held = uint8_t(r->held + 8);
  }
  r->held = uint8_t(r->held - n);
  return (uint32_t(r->cache) >> r->held) & ((1u << n) - 1);
}

}  // namespace

void bitrd_init(bitrd_t* r, const uint8_t* buf, uint32_t size_bits) {
  r->start = r->rd = r->wr = buf;
  r->last = buf + (size_bits + 7) / 8 - 1;
  r->held = 0;
  r->wr_free = 16;
  r->cache = r->wr_cache = 0;
  r->stale = 0;
  r->remaining = 0;
  r->consumed = 0;
}

void bitrd_init_linear(bitrd_t* r, const uint8_t* buf, uint32_t size_bits) {
  bitrd_init(r, buf, size_bits);
  r->remaining = int32_t(size_bits);
}

void bitrd_reset(bitrd_t* r) {
  const uint8_t* s = r->start;
  const uint8_t* l = r->last;
  *r = bitrd_t{};
  r->start = r->rd = r->wr = s;
  r->last = l;
}

void bitrd_clear_count(bitrd_t* r) { r->consumed = 0; }
int32_t bitrd_get_count(const bitrd_t* r) { return r->consumed; }

uint32_t bitrd_get_bits_slow(bitrd_t* r, int n) {
  if (n <= 0) return 0;
  if (r->stale) {
    // A byte may have been loaded before the producer wrote it: load it again.
    int h = r->held;
    // Stepping back and forth reloads the cache from the ring and leaves both counters unchanged.
    bitrd_skip_bits(r, -h);
    bitrd_skip_bits(r, h);
  }
  uint32_t v = 0;
  int left = n;
  while (left > 8) {
    left -= 8;
    v |= get_upto8(r, 8) << left;
  }
  v |= get_upto8(r, left);
  r->remaining -= n;
  r->consumed += n;
  r->stale = r->held > r->remaining ? 1 : 0;
  return v;
}

void bitrd_skip_bits(bitrd_t* r, int32_t n) {
  if (n == 0) return;
  r->remaining -= n;
  r->consumed += n;
  if (n > 0) {
    // With held = 3 and n = 5, t = 18: rd stays, its byte is loaded and 6 bits remain unread.
    int32_t t = 16 - r->held + n;
    r->rd = ring_step(r, r->rd, t / 8 - 2);
    r->cache = *r->rd;
    r->held = uint8_t(8 - (t % 8));
  } else {
    int32_t t = r->held - n + 7;
    r->rd = ring_step(r, r->rd, -(t / 8));
    r->cache = *r->rd;
    r->held = uint8_t((t % 8) + 1);
  }
  r->rd = ring_step(r, r->rd, 1);
}

void bitrd_byte_align(bitrd_t* r, int32_t* ref) {
  // Bits used since *ref, modulo 8: 11 used gives 3, so 5 more are read.
  int32_t d = (*ref - r->remaining) % 8;
  if (d != 0) bitrd_get_bits(r, 8 - (d < 0 ? d + 8 : d));
  *ref = r->remaining;
}

void bitrd_copy(const bitrd_t* src, bitrd_t* dst) { *dst = *src; }

}  // namespace codec
