// Construction of the Layer III Huffman lookup tables from the standard's codeword lists.
#include "src/codec/mpadec/mpadec_vlc.h"

#include <algorithm>

namespace codec::mpa {

namespace {

// Packs a codebook into a shared pool as a root table of at most 8 index bits, with second-level
// tables for longer codewords. vlc_build reserves the root, then sizes and links the second
// levels, and only then writes leaves, because long codewords find their table through those
// links. Newly reserved pool entries must be zero, since a nonzero one counts as taken.
constexpr int kRootBits = 8;

// Bit 0 keeps a leaf from being zero, which marks an empty entry: value 0x11 with length 3 gives
// 0x1107.
uint32_t leaf(uint32_t value, int len) { return value << 8 | uint32_t(len) << 1 | 1; }

uint32_t value_of(const data::huff_code& c, bool quad) {
  return quad ? uint32_t(c.sym[0] << 3 | c.sym[1] << 2 | c.sym[2] << 1 | c.sym[3])
              : uint32_t(c.sym[0] << 4 | c.sym[1]);
}

}  // namespace

bool vlc_build(vlc_tables* t, vlc_book* book, const data::huff_code* codes, int n, bool quad) {
  int max_len = 1;
  for (int i = 0; i < n; ++i) {
    if (codes[i].len < 1 || codes[i].len > 24) return false;
    max_len = std::max(max_len, int(codes[i].len));
  }
  const int rb = std::min(max_len, kRootBits);
  const uint32_t root = uint32_t(t->used);
  if (t->used + (1 << rb) > vlc_tables::pool_size) return false;
  t->used += 1 << rb;
  book->root = root;
  book->root_bits = uint8_t(rb);
  // Second-level index bits per root prefix: the longest tail of the codes under it.
  std::array<uint8_t, 1 << kRootBits> tail{};
  for (int i = 0; i < n; ++i) {
    const int len = codes[i].len;
    if (len <= rb) continue;
    const uint32_t prefix = codes[i].code >> (len - rb);
    // Codewords of 10 and 12 bits under one 8-bit prefix need max(2, 4) = 4 index bits, so 16
    // entries.
    tail[prefix] = uint8_t(std::max(int(tail[prefix]), len - rb));
  }
  for (uint32_t prefix = 0; prefix < (1u << rb); ++prefix) {
    if (!tail[prefix]) continue;
    if (t->used + (1 << tail[prefix]) > vlc_tables::pool_size) return false;
    t->pool[root + prefix] = uint32_t(t->used) << 8 | uint32_t(tail[prefix]) << 1;
    t->used += 1 << tail[prefix];
  }
  for (int i = 0; i < n; ++i) {
    const int len = codes[i].len;
    const uint32_t e = leaf(value_of(codes[i], quad), len);
    uint32_t* dst;
    int free_bits;
    if (len <= rb) {
      // A short codeword owns every index that starts with it: 101 under an 8-bit root fills 0xa0
      // to 0xbf.
      dst = &t->pool[root + (codes[i].code << (rb - len))];
      free_bits = rb - len;
    } else {
      const uint32_t prefix = codes[i].code >> (len - rb);
      const int sb = tail[prefix];
      const uint32_t link = t->pool[root + prefix];
      const uint32_t low = codes[i].code & ((1u << (len - rb)) - 1);
      dst = &t->pool[(link >> 8) + (low << (sb - (len - rb)))];
      free_bits = sb - (len - rb);
    }
    for (uint32_t k = 0; k < (1u << free_bits); ++k) {
      if (dst[k]) return false;  // two codewords claim the same bits: no prefix code
      dst[k] = e;
    }
  }
  return true;
}

}  // namespace codec::mpa
