#include "src/codec/common/bitrd.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace codec {
namespace {

// Plain reference: bit i of a byte array, most significant first.
uint32_t ref_bits(const std::vector<uint8_t>& d, std::size_t pos, int n) {
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    std::size_t p = (pos + k) % (d.size() * 8);
    v = v << 1 | ((d[p / 8] >> (7 - p % 8)) & 1);
  }
  return v;
}

TEST(Bitrd, RandomReadsAndSkipsMatchAPlainReader) {
  std::mt19937 rng(7);
  std::vector<uint8_t> d(61);
  for (auto& b : d) b = uint8_t(rng());
  bitrd_t r;
  bitrd_init_linear(&r, d.data(), uint32_t(d.size() * 8));
  std::size_t pos = 0;
  for (int i = 0; i < 5000; ++i) {
    int op = int(rng() % 4);
    if (op < 3) {
      int n = int(rng() % 33);
      ASSERT_EQ(bitrd_get_bits(&r, n), ref_bits(d, pos, n)) << "read " << n << " at " << pos;
      pos += std::size_t(n);
    } else {
      int n = int(rng() % 40) - 20;
      if (int64_t(pos) + n < 0) n = 0;
      bitrd_skip_bits(&r, n);
      pos = std::size_t(int64_t(pos) + n);
    }
  }
}

TEST(Bitrd, PeekThenDropMatchesPlainReadsAcrossTheRingEnd) {
  // A ring read in circular mode, so that peeks and drops wrap from the last byte to the first,
  // mixed with ordinary reads that leave the cache at every fill level.
  std::mt19937 rng(11);
  std::vector<uint8_t> d(13);
  for (auto& b : d) b = uint8_t(rng());
  bitrd_t r;
  bitrd_init(&r, d.data(), uint32_t(d.size() * 8));
  r.remaining = 100000;
  std::size_t pos = 0;
  for (int i = 0; i < 4000; ++i) {
    const int n = 1 + int(rng() % 16);
    if (rng() % 3 == 0) {
      ASSERT_EQ(bitrd_get_bits(&r, n), ref_bits(d, pos, n)) << "read " << n << " at " << pos;
    } else {
      uint32_t v = 0;
      ASSERT_TRUE(bitrd_peek(&r, n, &v));
      ASSERT_EQ(v, ref_bits(d, pos, n)) << "peek " << n << " at " << pos;
      const int drop = 1 + int(rng() % uint32_t(n));
      bitrd_drop(&r, drop);
      pos += std::size_t(drop);
      continue;
    }
    pos += std::size_t(n);
  }
}

TEST(Bitrd, PeekRefusesBitsThatAreNotThereYet) {
  std::array<uint8_t, 4> d{0xab, 0xcd, 0x00, 0x00};
  bitrd_t r;
  bitrd_init(&r, d.data(), 32);
  r.remaining = 12;
  uint32_t v = 0x5a5a;
  EXPECT_FALSE(bitrd_peek(&r, 13, &v));
  EXPECT_EQ(v, 0x5a5au);
  ASSERT_TRUE(bitrd_peek(&r, 12, &v));
  EXPECT_EQ(v, 0xabcu);
  // After a read that loaded a byte the producer has not written, the cache is stale.
  EXPECT_EQ(bitrd_get_bits(&r, 10), 0x2afu);
  EXPECT_FALSE(bitrd_peek(&r, 2, &v));
}

TEST(Bitrd, ThirtyTwoBitReadAcrossTheRingEnd) {
  std::array<uint8_t, 8> d{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  bitrd_t r;
  bitrd_init(&r, d.data(), 64);
  r.remaining = 1000;
  bitrd_skip_bits(&r, 48);
  EXPECT_EQ(bitrd_get_bits(&r, 32), 0x77881122u);
}

TEST(Bitrd, BackAndForthSkipKeepsPositionAndCache) {
  std::array<uint8_t, 8> d{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67};
  bitrd_t r;
  bitrd_init_linear(&r, d.data(), 64);
  bitrd_get_bits(&r, 13);
  bitrd_t before = r;
  bitrd_skip_bits(&r, -9);
  bitrd_skip_bits(&r, 9);
  EXPECT_EQ(r.rd, before.rd);
  EXPECT_EQ(r.held, before.held);
  EXPECT_EQ(r.cache & ((1u << r.held) - 1), before.cache & ((1u << before.held) - 1));
  EXPECT_EQ(bitrd_get_bits(&r, 11), ref_bits({d.begin(), d.end()}, 13, 11));
}

TEST(Bitrd, StaleByteIsReloadedAfterTheProducerWritesIt) {
  std::array<uint8_t, 4> d{0xab, 0x00, 0x00, 0x00};
  bitrd_t r;
  bitrd_init(&r, d.data(), 32);
  r.remaining = 8;
  EXPECT_EQ(bitrd_get_bits(&r, 4), 0xau);
  EXPECT_EQ(bitrd_get_bits(&r, 4), 0xbu);
  // The next read loads byte 1 before it exists; the producer then writes it.
  r.remaining += 0;
  d[1] = 0xc3;
  r.remaining += 8;
  EXPECT_EQ(bitrd_get_bits(&r, 8), 0xc3u);
}

TEST(Bitrd, ByteAlignIsRelativeToTheReference) {
  std::array<uint8_t, 8> d{};
  struct Case {
    int read;
    int dropped;
  } cases[] = {{13, 3}, {16, 0}, {1, 7}, {8, 0}};
  for (const auto& c : cases) {
    bitrd_t r;
    bitrd_init_linear(&r, d.data(), 64);
    int32_t ref = r.remaining;
    bitrd_get_bits(&r, c.read);
    int32_t before = r.remaining;
    bitrd_byte_align(&r, &ref);
    EXPECT_EQ(before - r.remaining, c.dropped) << c.read;
    EXPECT_EQ(ref, r.remaining);
  }
}

}  // namespace
}  // namespace codec
