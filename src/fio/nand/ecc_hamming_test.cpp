/*
 * Checks the Hamming codes against fixed vectors, then uses the 512-byte code to repair and
 * classify damage. The second test computes a code over random but repeatable data and compares
 * altered copies with it, so the original stays available as the expected repair.
 */
#include "src/fio/nand/ecc_hamming.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace ecc_hamming_test {

TEST(ecc_hamming, known_codes)
{
    std::array<uint8_t, 512> d{};
    uint8_t c[3];
    d.fill(0xff);
    ecc_hamming_256(d.data(), c);
    EXPECT_EQ((std::array<uint8_t, 3>{c[0], c[1], c[2]}), (std::array<uint8_t, 3>{0xff, 0xff, 0xff}));
    ecc_hamming_512(d.data(), c);
    // Both halves have the same code, and combining them by XOR cancels it to zero.
    EXPECT_EQ((std::array<uint8_t, 3>{c[0], c[1], c[2]}), (std::array<uint8_t, 3>{0, 0, 0}));
    d.fill(0);
    ecc_hamming_256(d.data(), c);
    EXPECT_EQ((std::array<uint8_t, 3>{c[0], c[1], c[2]}), (std::array<uint8_t, 3>{0xff, 0xff, 0xff}));
    d[5] = 1 << 3;
    ecc_hamming_256(d.data(), c);
    // Byte 5 sets line parities 1, 2, 5, 6, 8, 10, 12 and 14, which is 0x5566, stored inverted as
    // 0x99, 0xaa.
    EXPECT_EQ((std::array<uint8_t, 3>{c[0], c[1], c[2]}), (std::array<uint8_t, 3>{0x99, 0xaa, 0x97}));
    const uint8_t three[3] = {0, 0, 0};
    uint8_t c2[2];
    ecc_hamming_3(three, c2);
    EXPECT_EQ(c2[0], 0xff);
    EXPECT_EQ(c2[1], 0xff);
}

TEST(ecc_hamming, single_bit_corrected_double_bit_reported)
{
    std::mt19937 rng(7);
    std::array<uint8_t, 512> d{};
    for (auto& b : d)
        b = uint8_t(rng());
    uint8_t code[3];
    ecc_hamming_512(d.data(), code);
    struct Case { int byte, bit; };
    // Bytes 255 and 256 sit on either side of the boundary between the halves.
    for (const Case c : {Case{0, 0}, Case{5, 3}, Case{255, 7}, Case{256, 0}, Case{300, 4}, Case{511, 7}}) {
        auto bad = d;
        bad[size_t(c.byte)] ^= uint8_t(1u << c.bit);
        EXPECT_EQ(ecc_hamming_512_correct(bad.data(), code), ECC_CORRECTED) << c.byte << ":" << c.bit;
        EXPECT_EQ(bad, d) << c.byte << ":" << c.bit;
    }
    auto two = d;
    two[10] ^= 1;
    two[400] ^= 0x20;
    EXPECT_EQ(ecc_hamming_512_correct(two.data(), code), ECC_UNCORRECTABLE);
    auto same = d;
    EXPECT_EQ(ecc_hamming_512_correct(same.data(), code), ECC_CLEAN);
    uint8_t bad_code[3] = {code[0], uint8_t(code[1] ^ 0x10), code[2]};
    EXPECT_EQ(ecc_hamming_512_correct(same.data(), bad_code), ECC_CODE_ERROR);
}

} // namespace ecc_hamming_test
