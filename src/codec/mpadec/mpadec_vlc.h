// Layer III Huffman decoding by table lookup: each codebook is a root table indexed by the next
// `root_bits` bits, whose entries give the whole codeword (value and length) or point at a
// second-level table indexed by the bits after the root. Big-value pairs and count1 quadruples
// come out of one or two lookups instead of a bit-by-bit walk.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

#include "codec_data.h"

namespace codec::mpa {

// Entry: bit 0 set = leaf, bits 1..5 the codeword's full length, bits 8.. its value (x << 4 | y
// for pairs, the four bits of a quadruple); bit 0 clear = link, bits 1..5 the second level's
// index bits, bits 8.. its offset in the pool. A zero entry is no codeword.
struct vlc_book {
  uint32_t root = 0;  // offset in the pool
  uint8_t root_bits = 0;
};

struct vlc_tables {
  static constexpr int pool_size = 16384;
  std::array<uint32_t, pool_size> pool{};
  int used = 0;
  std::array<vlc_book, 32> pair{};  // by codebook file number
  std::array<vlc_book, 2> quad{};
};

// Builds one codebook into the pool; false when the codes are no prefix code or do not fit.
bool vlc_build(vlc_tables* t, vlc_book* book, const data::huff_code* codes, int n, bool quad);

// Most-significant-first reader over a byte range with a 64-bit cache. Past the range it reads
// zeros; `pos` keeps counting so that the caller sees the overrun.
struct fast_bits {
  const uint8_t* p = nullptr;    // next byte to load
  const uint8_t* end = nullptr;  // one past the last byte
  uint64_t cache = 0;            // next bit is bit 63
  int avail = 0;                 // valid bits in cache
  int32_t pos = 0;               // bits consumed from the range's start

  void init(const uint8_t* base, int32_t size_bytes, int32_t bit_pos) {
    const int32_t byte = bit_pos >> 3;
    p = base + (byte < size_bytes ? byte : size_bytes);
    end = base + size_bytes;
    cache = 0;
    avail = 0;
    pos = bit_pos & ~7;
    refill();
    skip(bit_pos & 7);
  }
  // Tops the cache up to at least 57 bits.
  void refill() {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      v = __builtin_bswap64(v);
      cache |= v >> avail;
      p += (63 - avail) >> 3;
      avail |= 56;
      return;
    }
    while (avail <= 56) {
      const uint64_t b = p < end ? *p++ : 0;
      cache |= b << (56 - avail);
      avail += 8;
    }
  }
  uint32_t peek(int n) const { return uint32_t(cache >> (64 - n)); }  // 1 <= n <= 32
  void skip(int n) {
    cache <<= n;
    avail -= n;
    pos += n;
  }
  uint32_t get(int n) {  // 0 <= n <= 32, within the cache
    if (n == 0) return 0;
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
};

// Decodes one codeword of `book` (the cache must hold at least 19 bits).
inline uint32_t vlc_decode(const vlc_tables& t, const vlc_book& book, fast_bits* r) {
  uint32_t e = t.pool[book.root + r->peek(book.root_bits)];
  if (!(e & 1) && e) {
    const int sub_bits = int((e >> 1) & 31);
    const uint32_t idx = uint32_t((r->cache << book.root_bits) >> (64 - sub_bits));
    e = t.pool[(e >> 8) + idx];
  }
  if (!(e & 1)) {  // no codeword: take one bit so that the caller moves on
    r->skip(1);
    return 0;
  }
  r->skip(int((e >> 1) & 31));
  return e >> 8;
}

}  // namespace codec::mpa
