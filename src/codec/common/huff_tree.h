// Huffman decoding of the library: every standard codebook (AAC spectrum and scale factor, SBR,
// PS) is held as a tree of 16-bit entries, four per node, walked two bits at a time. An entry
// with bit 0 set is a leaf; bit 1 set on a leaf means only the first of the two bits belonged to
// the codeword (the walker steps back one bit); entry >> 2 is the next node or the leaf's value.
// The first eight bits go through one table instead (most codewords are that short): the walk
// reads a byte and steps back over the bits past a short codeword.
#pragma once
#include <array>
#include <cstdint>

#include "codec_data.h"
#include "src/codec/common/bitrd.h"

namespace codec {

struct huff2_tree {
  static constexpr int max_nodes = 320;
  std::array<uint16_t, 4 * max_nodes> e{};
  int nodes = 0;
  // By the next 8 bits: a codeword of at most 8 bits as value << 5 | length << 1 | 1, else the
  // node the tree walk reaches after those 8 bits as node << 1 (0: no such codeword).
  std::array<uint32_t, 256> first{};
};

// Builds the tree of a codebook; value_of(i) gives the leaf value (0..16383) of codeword i.
// Returns false when the codes are not a prefix code or do not fit.
template <typename F>
bool huff2_build(huff2_tree* t, const data::huff_code* codes, int n, F value_of);

// Decodes one codeword and returns its leaf value. Leaves the reader just past the codeword
// (it may look up to 8 bits ahead first); on a missing branch (impossible for the complete
// standard tables) returns 0.
inline uint32_t huff2_decode(const huff2_tree& t, bitrd_t* r) {
  const uint32_t x = t.first[bitrd_get_bits(r, 8)];
  if (x & 1) {
    bitrd_unread(r, 8 - int((x >> 1) & 15));
    return x >> 5;
  }
  uint32_t node = x >> 1;
  if (node == 0 || node >= uint32_t(t.nodes)) return 0;
  for (;;) {
    uint16_t e = t.e[4 * node + bitrd_get_bits(r, 2)];
    if (e & 1) {
      if (e & 2) bitrd_unread(r, 1);
      return e >> 2;
    }
    node = e >> 2;
    if (node == 0 || node >= uint32_t(t.nodes)) return 0;
  }
}

// Non-template core of the builder.
bool huff2_build_values(huff2_tree* t, const data::huff_code* codes, int n, const uint16_t* values);

template <typename F>
bool huff2_build(huff2_tree* t, const data::huff_code* codes, int n, F value_of) {
  std::array<uint16_t, 512> v{};
  if (n > int(v.size())) return false;
  for (int i = 0; i < n; ++i) v[i] = uint16_t(value_of(i));
  return huff2_build_values(t, codes, n, v.data());
}

}  // namespace codec
