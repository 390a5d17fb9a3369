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

TEST(Bitrd, WindowReadsMatchPlainReadsAcrossTheRingEnd) {
  // A ring read in circular mode, so that the window wraps from the last byte to the first,
  // mixed with ordinary reads between windows that leave the cache at every fill level.
  std::mt19937 rng(11);
  std::vector<uint8_t> d(13);
  for (auto& b : d) b = uint8_t(rng());
  bitrd_t r;
  bitrd_init(&r, d.data(), uint32_t(d.size() * 8));
  r.remaining = 100000;
  std::size_t pos = 0;
  for (int i = 0; i < 2000; ++i) {
    const int n = 1 + int(rng() % 16);
    if (rng() % 3 == 0) {
      ASSERT_EQ(bitrd_get_bits(&r, n), ref_bits(d, pos, n)) << "read " << n << " at " << pos;
      pos += std::size_t(n);
      continue;
    }
    bitrd_window_t w;
    ASSERT_TRUE(bitrd_window_begin(&r, &w));
    for (int k = int(rng() % 12); k >= 0; --k) {
      const int m = 1 + int(rng() % 20);
      ASSERT_EQ(bitrd_window_peek(&r, &w, m), ref_bits(d, pos, m)) << "peek " << m << " at " << pos;
      const int drop = 1 + int(rng() % uint32_t(m));
      bitrd_window_drop(&w, drop);
      pos += std::size_t(drop);
    }
    bitrd_window_end(&r, &w);
    ASSERT_EQ(r.remaining, 100000 - int32_t(pos));
    ASSERT_EQ(r.consumed, int32_t(pos));
  }
}

TEST(Bitrd, WindowIsRefusedOnAStaleCacheAndLeavesItStale) {
  std::array<uint8_t, 4> d{0xab, 0xcd, 0x00, 0x00};
  bitrd_t r;
  bitrd_init(&r, d.data(), 32);
  r.remaining = 12;
  bitrd_window_t w;
  ASSERT_TRUE(bitrd_window_begin(&r, &w));
  EXPECT_EQ(bitrd_window_peek(&r, &w, 12), 0xabcu);
  bitrd_window_drop(&w, 10);
  bitrd_window_end(&r, &w);
  // Two valid bits are left but the cache holds six: the next byte must be reloaded first.
  EXPECT_EQ(r.remaining, 2);
  EXPECT_TRUE(r.stale);
  EXPECT_FALSE(bitrd_window_begin(&r, &w));
  d[2] = 0x80;
  r.remaining += 8;
  // The producer writes the next byte; a plain read reloads and goes on: 001101 of 0xcd, 10 of 0x80.
  EXPECT_EQ(bitrd_get_bits(&r, 8), 0x36u);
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
