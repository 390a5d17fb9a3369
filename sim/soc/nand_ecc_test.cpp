// The controller's Hamming codes: the published vectors, and what one and two flipped bits do.
#include "sim/soc/nand_ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>

namespace sim {
namespace nand_ecc_test {

using bytes3 = std::array<uint8_t, 3>;

TEST(NandEcc, KnownCodes)
{
    struct Case {
        const char* what;
        uint8_t fill;
        int flip_byte, flip_bit; // -1: none
        bytes3 code256;
    };
    // Both uniform fills give the same code: their bytes have even parity and XOR to zero. In the
    // last case index 5 (binary 101) flips line pairs 0 and 2 of 0x5555, giving 0x5566, stored
    // complemented as 0x99, 0xaa; bit 3 sets column parities 1, 3 and 4, giving 0x97.
    const Case cases[] = {
        {"all ones", 0xff, -1, 0, {0xff, 0xff, 0xff}},
        {"all zeros", 0x00, -1, 0, {0xff, 0xff, 0xff}},
        {"zeros with bit 3 of byte 5", 0x00, 5, 3, {0x99, 0xaa, 0x97}},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, 256> d;
        d.fill(c.fill);
        if (c.flip_byte >= 0)
            d[c.flip_byte] ^= uint8_t(1u << c.flip_bit);
        bytes3 code{};
        nand_ecc_256(d, code);
        EXPECT_EQ(code, c.code256) << c.what;
    }
    // Pages of mixed bytes, odd and even parity at scattered places (a linear congruential run).
    const std::pair<uint32_t, bytes3> mixed[] = {
        {1, {0xff, 0xc3, 0x03}}, {2, {0x30, 0xf0, 0xff}}, {3, {0xc0, 0x3c, 0xff}}};
    for (const auto& [seed, want] : mixed) {
        std::array<uint8_t, 256> d;
        uint32_t x = seed;
        for (auto& b : d) {
            x = x * 1103515245u + 12345u;
            // Taken from the middle of the state because the low bits of such a generator repeat
            // after short periods.
            b = uint8_t(x >> 16);
        }
        bytes3 code{};
        nand_ecc_256(d, code);
        EXPECT_EQ(code, want) << "mixed bytes, seed " << seed;
    }
    std::array<uint8_t, 512> ones;
    ones.fill(0xff);
    bytes3 code{};
    nand_ecc_512(ones, code);
    // Equal halves XOR to zero, and the two parity bits in the last byte are zero as well, since
    // each half has even parity.
    EXPECT_EQ(code, (bytes3{0, 0, 0})) << "the halves cancel";
    std::array<uint8_t, 3> three{0xff, 0xff, 0xff};
    std::array<uint8_t, 2> code3{};
    nand_ecc_3(three, code3);
    EXPECT_EQ(code3, (std::array<uint8_t, 2>{0xff, 0xff})) << "erased spare bytes check as erased";
}

std::array<uint8_t, 512> sector(uint32_t seed)
{
    std::array<uint8_t, 512> d;
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = uint8_t((i * 73 + seed * 29) ^ (i >> 3));
    return d;
}

bytes3 stored_for(const std::array<uint8_t, 512>& d)
{
    bytes3 code{};
    nand_ecc_512(d, code);
    // The checker compares its computed code with the complement of the stored bytes, so
    // uncomplemented bytes would not check as clean.
    for (auto& b : code)
        b = uint8_t(~b);
    return code;
}

// Every bit of a sector, flipped alone, is found and mended; a flipped check bit leaves the data
// alone.
TEST(NandEcc, EverySingleFlipInASectorIsCorrected)
{
    const auto good = sector(1);
    const bytes3 stored = stored_for(good);
    auto d = good;
    EXPECT_EQ(nand_ecc_correct_512(d, stored), nand_ecc_result::clean);
    for (unsigned bit = 0; bit < 512 * 8; ++bit) {
        // The corrector mends in place, so each round starts from a fresh copy.
        d = good;
        d[bit / 8] ^= uint8_t(1u << (bit % 8));
        ASSERT_EQ(nand_ecc_correct_512(d, stored), nand_ecc_result::corrected) << "bit " << bit;
        ASSERT_EQ(d, good) << "bit " << bit;
    }
    // A damaged check bit leaves a syndrome with a single bit set, which is reported as corrected
    // before any data byte is touched.
    for (unsigned bit = 0; bit < 24; ++bit) {
        bytes3 bad = stored;
        bad[bit / 8] ^= uint8_t(1u << (bit % 8));
        d = good;
        EXPECT_EQ(nand_ecc_correct_512(d, bad), nand_ecc_result::corrected) << "check bit " << bit;
        EXPECT_EQ(d, good);
    }
}

TEST(NandEcc, TwoFlipsAreReportedNotMiscorrected)
{
    const auto good = sector(2);
    const bytes3 stored = stored_for(good);
    // Bit numbers run through the sector, eight to a byte. 8 and 2056 are bit 0 of bytes 1 and
    // 257, the same place in both halves: their line and column parities cancel in the fold, and
    // only the two half parities show the damage. Other pairs share a byte or lie at opposite
    // ends.
    const unsigned pairs[][2] = {{0, 1}, {0, 4095}, {8, 2056}, {100, 2148}, {7, 15}, {1000, 3000}, {4094, 4095}};
    for (const auto& p : pairs) {
        auto d = good;
        d[p[0] / 8] ^= uint8_t(1u << (p[0] % 8));
        d[p[1] / 8] ^= uint8_t(1u << (p[1] % 8));
        // Taken after both flips, to show that a failed check changes nothing.
        const auto before = d;
        EXPECT_EQ(nand_ecc_correct_512(d, stored), nand_ecc_result::uncorrectable) << p[0] << "," << p[1];
        EXPECT_EQ(d, before) << "the data is left as read";
    }
}

TEST(NandEcc, SpareBytesCorrectOneFlipAndReportTwo)
{
    const std::array<uint8_t, 3> good{0x12, 0xfe, 0x80};
    std::array<uint8_t, 2> stored{};
    nand_ecc_3(good, stored);
    for (unsigned bit = 0; bit < 24; ++bit) {
        auto d = good;
        d[bit / 8] ^= uint8_t(1u << (bit % 8));
        EXPECT_EQ(nand_ecc_correct_3(d, stored), nand_ecc_result::corrected) << "bit " << bit;
        EXPECT_EQ(d, good);
    }
    auto d = good;
    // Flips in bytes 0 and 2 cancel in code bit 0 and leave bits 2 and 3 of the low nibble wrong.
    // A single flip changes bits 0 and 2, 1 and 2, or 0 and 3, so the trial of all 24 flips finds
    // no match.
    d[0] ^= 1;
    d[2] ^= 0x40;
    EXPECT_EQ(nand_ecc_correct_3(d, stored), nand_ecc_result::uncorrectable);
}

} // namespace nand_ecc_test
} // namespace sim
