#include "src/codec/common/huff_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec_data.h"

namespace codec {
namespace {

struct book {
  const char* name;
  const data::huff_code* codes;
  int n;
};

// Writes codewords MSB first.
struct bit_writer {
  std::vector<uint8_t> d;
  std::size_t bits = 0;
  void put(uint32_t v, int n) {
    for (int k = n - 1; k >= 0; --k) {
      if (bits % 8 == 0) d.push_back(0);
      if ((v >> k) & 1) d.back() |= uint8_t(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

TEST(HuffTree, EveryStandardCodewordDecodesToItsIndexAndUsesExactlyItsBits) {
  const book books[] = {
      {"aac_hcb1", data::aac_hcb1, 81},    {"aac_hcb2", data::aac_hcb2, 81},
      {"aac_hcb3", data::aac_hcb3, 81},    {"aac_hcb4", data::aac_hcb4, 81},
      {"aac_hcb5", data::aac_hcb5, 81},    {"aac_hcb6", data::aac_hcb6, 81},
      {"aac_hcb7", data::aac_hcb7, 64},    {"aac_hcb8", data::aac_hcb8, 64},
      {"aac_hcb9", data::aac_hcb9, 169},   {"aac_hcb10", data::aac_hcb10, 169},
      {"aac_hcb11", data::aac_hcb11, 289}, {"aac_hcb_sf", data::aac_hcb_sf, 121},
      {"sbr_t_env_1_5", data::sbr_t_huffman_env_1_5dB, 121},
      {"sbr_f_env_1_5", data::sbr_f_huffman_env_1_5dB, 121},
      {"sbr_t_noise_3_0", data::sbr_t_huffman_noise_3_0dB, 63},
      {"ps_iid_fine_df", data::ps_huff_iid_fine_df, 61},
      {"ps_ipd_dt", data::ps_huff_ipd_dt, 8},
  };
  for (const auto& b : books) {
    huff2_tree t;
    ASSERT_TRUE(huff2_build(&t, b.codes, b.n, [](int i) { return i; })) << b.name;
    bit_writer w;
    // Every codeword, then in reverse order, so that odd and even lengths meet at all offsets.
    for (int i = 0; i < b.n; ++i) w.put(b.codes[i].code, b.codes[i].len);
    for (int i = b.n - 1; i >= 0; --i) w.put(b.codes[i].code, b.codes[i].len);
    w.put(0, 32);
    bitrd_t r;
    bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
    int32_t pos = 0;
    for (int k = 0; k < 2 * b.n; ++k) {
      int i = k < b.n ? k : 2 * b.n - 1 - k;
      ASSERT_EQ(int(huff2_decode(t, &r)), i) << b.name << " codeword " << i;
      pos += b.codes[i].len;
      ASSERT_EQ(r.consumed, pos) << b.name << " codeword " << i;
    }
  }
}

// The decoder looks a byte ahead: a short codeword that ends the data must still leave the
// reader exactly at its end, with nothing counted as read past it.
TEST(HuffTree, ShortCodewordAtTheEndOfTheDataLeavesNothingOverread) {
  huff2_tree t;
  ASSERT_TRUE(huff2_build(&t, data::aac_hcb_sf, 121, [](int i) { return i; }));
  const auto& zero = data::aac_hcb_sf[60];  // the 1-bit codeword of scale factor delta 0
  ASSERT_EQ(zero.len, 1);
  for (int count : {1, 3, 8, 11}) {
    bit_writer w;
    for (int i = 0; i < count; ++i) w.put(zero.code, zero.len);
    bitrd_t r;
    bitrd_init_linear(&r, w.d.data(), uint32_t(count));
    for (int i = 0; i < count; ++i) ASSERT_EQ(huff2_decode(t, &r), 60u) << count;
    EXPECT_EQ(r.remaining, 0) << count;
    EXPECT_EQ(r.consumed, count) << count;
  }
}

}  // namespace
}  // namespace codec
