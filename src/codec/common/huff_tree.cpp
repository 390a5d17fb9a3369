/*
 * Turns a list of codewords into the two-bit tree and first-byte table that the decoder walks.
 * Codewords first go into a binary trie, which exposes prefix conflicts; convert then folds two
 * trie levels into each tree node, and the byte table is derived by walking the finished tree.
 */
#include "src/codec/common/huff_tree.h"

namespace codec {

namespace {

// Intermediate binary trie.
struct bin_trie {
  // Node 0 is the root, so count starts at 1; -1 marks a missing child or a node that ends no
  // codeword.
  struct node {
    int16_t child[2] = {-1, -1};
    int16_t leaf = -1;  // codeword index
  };
  std::array<node, 1024> n{};
  int count = 1;
};

int convert(const bin_trie& b, int bnode, const uint16_t* values, huff2_tree* t) {
  if (t->nodes >= huff2_tree::max_nodes) return -1;
  // Claimed before the recursion, so the root gets index 0 and no child link is ever 0, which the
  // decoder reads as a missing branch.
  const int me = t->nodes++;
  for (int b1 = 0; b1 < 2; ++b1) {
    int c1 = b.n[bnode].child[b1];
    if (c1 < 0) return -1;
    if (b.n[c1].leaf >= 0) {
      uint16_t e = uint16_t(values[b.n[c1].leaf] << 2 | 3);
      // A codeword ending on the first bit fills both entries, whatever the second bit is: value 5
      // gives 23 twice.
      t->e[4 * me + 2 * b1] = t->e[4 * me + 2 * b1 + 1] = e;
      continue;
    }
    for (int b2 = 0; b2 < 2; ++b2) {
      int c2 = b.n[c1].child[b2];
      if (c2 < 0) return -1;
      if (b.n[c2].leaf >= 0) {
        t->e[4 * me + 2 * b1 + b2] = uint16_t(values[b.n[c2].leaf] << 2 | 1);
      } else {
        int sub = convert(b, c2, values, t);
        if (sub < 0) return -1;
        t->e[4 * me + 2 * b1 + b2] = uint16_t(sub << 2);
      }
    }
  }
  return me;
}

}  // namespace

bool huff2_build_values(huff2_tree* t, const data::huff_code* codes, int n, const uint16_t* values) {
  bin_trie b;  // set-up only
  for (int i = 0; i < n; ++i) {
    // The value shares 16 bits with two flag bits, which leaves 14.
    if (values[i] > 16383) return false;
    int node = 0;
    for (int k = codes[i].len - 1; k >= 0; --k) {
      if (b.n[node].leaf >= 0) return false;
      int bit = (codes[i].code >> k) & 1;
      if (b.n[node].child[bit] < 0) {
        if (b.count >= int(b.n.size())) return false;
        b.n[node].child[bit] = int16_t(b.count++);
      }
      node = b.n[node].child[bit];
    }
    // Ending on a leaf means a duplicate, ending on a node with children a prefix of an earlier
    // codeword.
    if (b.n[node].leaf >= 0 || b.n[node].child[0] >= 0 || b.n[node].child[1] >= 0) return false;
    b.n[node].leaf = int16_t(i);
  }
  *t = huff2_tree{};
  const bool ok = convert(b, 0, values, t) == 0;
  // The byte table: four steps of the two-bit walk per byte value.
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t node = 0, entry = 0;
    for (int step = 0; step < 4; ++step) {
      const uint16_t e = t->e[4 * node + ((byte >> (6 - 2 * step)) & 3)];
      if (e & 1) {
        const uint32_t len = uint32_t(2 * step + ((e & 2) ? 1 : 2));
        // Codeword 101 with value 9 ends in step 1 with length 3, giving 9 << 5 | 3 << 1 | 1 =
        // 295; the decoder then returns 5 of its 8 bits.
        entry = uint32_t(e >> 2) << 5 | len << 1 | 1;
        break;
      }
      node = e >> 2;
      if (node == 0 || node >= uint32_t(t->nodes)) break;  // entry stays 0
      if (step == 3) entry = node << 1;
    }
    t->first[byte] = entry;
  }
  return ok;
}

}  // namespace codec
