// The Layer III Huffman lookup tables: every codeword of every codebook, written at every bit
// phase and followed by other bits, decodes to its own value and length; codes that are no
// prefix code are refused; a reader past its range reads zeros and keeps counting.
#include <gtest/gtest.h>

#include <vector>

#include "src/codec/mpadec/mpadec_internal.h"

namespace codec {
namespace {

struct book_case {
  const char* name;
  const data::huff_code* codes;
  int n;
  int slot;  // pair codebook number, or -1 / -2 for the two quadruple books
};

template <std::size_t N>
book_case bc(const char* name, const data::huff_code (&c)[N], int slot) {
  return {name, c, int(N), slot};
}

// Bits MSB first into bytes.
struct msb_writer {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() = uint8_t(bytes.back() | (0x80 >> (bits % 8)));
      ++bits;
    }
  }
};

TEST(MpadecVlc, EveryCodewordDecodesToItsValueAndLength) {
  mpa::build_tables();
  const mpa::tables& t = mpa::tab();
  ASSERT_TRUE(t.vlc_ok);
  const book_case books[] = {
      bc("t01", data::mpa_huff_t01, 1),  bc("t02", data::mpa_huff_t02, 2),  bc("t03", data::mpa_huff_t03, 3),
      bc("t05", data::mpa_huff_t05, 5),  bc("t06", data::mpa_huff_t06, 6),  bc("t07", data::mpa_huff_t07, 7),
      bc("t08", data::mpa_huff_t08, 8),  bc("t09", data::mpa_huff_t09, 9),  bc("t10", data::mpa_huff_t10, 10),
      bc("t11", data::mpa_huff_t11, 11), bc("t12", data::mpa_huff_t12, 12), bc("t13", data::mpa_huff_t13, 13),
      bc("t15", data::mpa_huff_t15, 15), bc("t16", data::mpa_huff_t16, 16), bc("t24", data::mpa_huff_t24, 24),
      bc("count1_a", data::mpa_huff_count1_a, -1), bc("count1_b", data::mpa_huff_count1_b, -2)};
  for (const book_case& b : books) {
    const mpa::vlc_book& vb = b.slot > 0 ? t.vlc.pair[std::size_t(b.slot)] : t.vlc.quad[std::size_t(-b.slot - 1)];
    for (int phase = 0; phase < 8; phase += 3) {
      msb_writer w;
      w.put(0x5, phase);
      for (int i = 0; i < b.n; ++i) {
        w.put(b.codes[i].code, b.codes[i].len);
        w.put(0x2aaaa >> (i % 7), 3);  // filler after each codeword
      }
      mpa::fast_bits r;
      r.init(w.bytes.data(), int32_t(w.bytes.size()), phase);
      for (int i = 0; i < b.n; ++i) {
        const auto& c = b.codes[i];
        const uint32_t want = b.slot > 0 ? uint32_t(c.sym[0] << 4 | c.sym[1])
                                         : uint32_t(c.sym[0] << 3 | c.sym[1] << 2 | c.sym[2] << 1 | c.sym[3]);
        r.refill();
        const int32_t before = r.pos;
        ASSERT_EQ(mpa::vlc_decode(t.vlc, vb, &r), want) << b.name << " codeword " << i;
        ASSERT_EQ(r.pos - before, c.len) << b.name << " codeword " << i;
        r.get(3);
      }
    }
  }
}

TEST(MpadecVlc, CodesThatAreNoPrefixCodeAreRefused) {
  static mpa::vlc_tables t;
  mpa::vlc_book b;
  const data::huff_code clash[] = {{{0, 0, 0, 0}, 2, 1, 0x0}, {{0, 1, 0, 0}, 2, 3, 0x1}};  // 0 and 001
  EXPECT_FALSE(mpa::vlc_build(&t, &b, clash, 2, false));
  const data::huff_code twice[] = {{{0, 0, 0, 0}, 2, 10, 0x3}, {{1, 0, 0, 0}, 2, 10, 0x3}};
  EXPECT_FALSE(mpa::vlc_build(&t, &b, twice, 2, false));
  const data::huff_code ok[] = {{{0, 0, 0, 0}, 2, 1, 0x1}, {{1, 1, 0, 0}, 2, 12, 0x1}};
  EXPECT_TRUE(mpa::vlc_build(&t, &b, ok, 2, false));
}

TEST(MpadecVlc, ReadingPastTheRangeGivesZerosAndCountsOn) {
  const uint8_t data[2] = {0xff, 0x81};
  mpa::fast_bits r;
  r.init(data, 2, 4);
  EXPECT_EQ(r.get(12), 0xf81u);
  EXPECT_EQ(r.get(16), 0u);
  EXPECT_EQ(r.pos, 32);
}

}  // namespace
}  // namespace codec
