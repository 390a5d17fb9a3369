// The CAVLC syntax tables of H.264 (clauses 9.1 and 9.2) the model's reader and writer of
// slices share, as (length, code) pairs, the TotalCoeff context that gives each block its nC,
// and the one way the model wraps a payload into a NAL unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dsp::cavlc_syntax {

// coeff_token by nC range (0-1, 2-3, 4-7), indexed [TotalCoeff][TrailingOnes].
constexpr uint8_t kTokenLen[3][17][4] = {
    {{1, 0, 0, 0}, {6, 2, 0, 0}, {8, 6, 3, 0}, {9, 8, 7, 5}, {10, 9, 8, 6}, {11, 10, 9, 7},
     {13, 11, 10, 8}, {13, 13, 11, 9}, {13, 13, 13, 10}, {14, 14, 13, 11}, {14, 14, 14, 13},
     {15, 15, 14, 14}, {15, 15, 15, 14}, {16, 15, 15, 15}, {16, 16, 16, 15}, {16, 16, 16, 16},
     {16, 16, 16, 16}},
    {{2, 0, 0, 0}, {6, 2, 0, 0}, {6, 5, 3, 0}, {7, 6, 6, 4}, {8, 6, 6, 4}, {8, 7, 7, 5},
     {9, 8, 8, 6}, {11, 9, 9, 6}, {11, 11, 11, 7}, {12, 11, 11, 9}, {12, 12, 12, 11},
     {12, 12, 12, 11}, {13, 13, 13, 12}, {13, 13, 13, 13}, {13, 14, 13, 13}, {14, 14, 14, 13},
     {14, 14, 14, 14}},
    {{4, 0, 0, 0}, {6, 4, 0, 0}, {6, 5, 4, 0}, {6, 5, 5, 4}, {7, 5, 5, 4}, {7, 5, 5, 4},
     {7, 6, 6, 4}, {7, 6, 6, 4}, {8, 7, 7, 5}, {8, 8, 7, 6}, {9, 8, 8, 7}, {9, 9, 8, 8},
     {9, 9, 9, 8}, {10, 9, 9, 9}, {10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}},
};
constexpr uint8_t kTokenCode[3][17][4] = {
    {{1, 0, 0, 0}, {5, 1, 0, 0}, {7, 4, 1, 0}, {7, 6, 5, 3}, {7, 6, 5, 3}, {7, 6, 5, 4},
     {15, 6, 5, 4}, {11, 14, 5, 4}, {8, 10, 13, 4}, {15, 14, 9, 4}, {11, 10, 13, 12},
     {15, 14, 9, 12}, {11, 10, 13, 8}, {15, 1, 9, 12}, {11, 14, 13, 8}, {7, 10, 9, 12},
     {4, 6, 5, 8}},
    {{3, 0, 0, 0}, {11, 2, 0, 0}, {7, 7, 3, 0}, {7, 10, 9, 5}, {7, 6, 5, 4}, {4, 6, 5, 6},
     {7, 6, 5, 8}, {15, 6, 5, 4}, {11, 14, 13, 4}, {15, 10, 9, 4}, {11, 14, 13, 12},
     {8, 10, 9, 8}, {15, 14, 13, 12}, {11, 10, 9, 12}, {7, 11, 6, 8}, {9, 8, 10, 1},
     {7, 6, 5, 4}},
    {{15, 0, 0, 0}, {15, 14, 0, 0}, {11, 15, 13, 0}, {8, 12, 14, 12}, {15, 10, 11, 11},
     {11, 8, 9, 10}, {9, 14, 13, 9}, {8, 10, 9, 8}, {15, 14, 13, 13}, {11, 14, 10, 12},
     {15, 10, 13, 12}, {11, 14, 9, 12}, {8, 10, 13, 8}, {13, 7, 9, 12}, {9, 12, 11, 10},
     {5, 8, 7, 6}, {1, 4, 3, 2}},
};
constexpr uint8_t kChromaDcTokenLen[5][4] = {{2, 0, 0, 0}, {6, 1, 0, 0}, {6, 6, 3, 0}, {6, 7, 7, 6}, {6, 8, 8, 7}};
constexpr uint8_t kChromaDcTokenCode[5][4] = {{1, 0, 0, 0}, {7, 1, 0, 0}, {4, 6, 1, 0}, {3, 3, 2, 5}, {2, 3, 2, 0}};

// total_zeros for 4x4 blocks by TotalCoeff 1..15, then for chroma DC by TotalCoeff 1..3.
constexpr uint8_t kZerosLen[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},       {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},             {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},                   {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},                         {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},                               {4, 4, 2, 1, 3},
    {3, 3, 1, 2},                                     {2, 2, 1},
    {1, 1},
};
constexpr uint8_t kZerosCode[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},       {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},             {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},                   {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},                         {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},                               {0, 1, 1, 1, 1},
    {0, 1, 1, 1},                                     {0, 1, 1},
    {0, 1},
};
constexpr uint8_t kDcZerosLen[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t kDcZerosCode[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};
// run_before by zerosLeft 1..6 and above 6.
constexpr uint8_t kRunLen[7][15] = {{1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3},
                                    {2, 3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
constexpr uint8_t kRunCode[7][15] = {{1, 0}, {1, 1, 0}, {3, 2, 1, 0}, {3, 2, 1, 1, 0}, {3, 2, 3, 2, 1, 0},
                                     {3, 0, 1, 3, 2, 5, 4}, {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}};

// coded_block_pattern of me(v) (chroma_format_idc 1), intra and inter columns.
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// 4x4 luma block index to (x, y) in 4x4 units inside the macroblock.
constexpr uint8_t kBlkX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t kBlkY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

// TotalCoeff of every 4x4 block of the picture (16 luma, 4 Cb, 4 Cr per macroblock), for nC.
class coeff_counts {
public:
    coeff_counts(uint32_t w, uint32_t h) : w_(w), n_(size_t{w} * h * 24, 0) {}
    uint8_t& at(uint32_t mb, int blk) { return n_[size_t{mb} * 24 + static_cast<size_t>(blk)]; }
    // nC of luma block blk (0..15) or chroma block 16..23 of macroblock mb.
    int nc(uint32_t mb, int blk) {
        const uint32_t mx = mb % w_;
        int x, y, w4, base;
        if (blk < 16) {
            x = kBlkX[blk];
            y = kBlkY[blk];
            w4 = 4;
            base = 0;
        } else {
            base = blk < 20 ? 16 : 20;
            x = (blk - base) & 1;
            y = (blk - base) >> 1;
            w4 = 2;
        }
        auto index = [&](int bx, int by) { return base + (w4 == 4 ? (kBlkIndex[by][bx]) : by * 2 + bx); };
        int a = -1, b = -1;
        if (x > 0) a = at(mb, index(x - 1, y));
        else if (mx > 0) a = at(mb - 1, index(w4 - 1, y));
        if (y > 0) b = at(mb, index(x, y - 1));
        else if (mb >= w_) b = at(mb - w_, index(x, w4 - 1));
        if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
        return a >= 0 ? a : (b >= 0 ? b : 0);
    }

private:
    static constexpr uint8_t kBlkIndex[4][4] = {{0, 1, 4, 5}, {2, 3, 6, 7}, {8, 9, 12, 13}, {10, 11, 14, 15}};
    uint32_t w_;
    std::vector<uint8_t> n_;
};

// A NAL unit behind a four-byte start code, an emulation prevention byte after every two zero
// bytes that a byte of 0..3 follows.
inline void put_nal(std::vector<uint8_t>& out, std::span<const uint8_t> rbsp)
{
    out.insert(out.end(), {0, 0, 0, 1});
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
}

} // namespace dsp::cavlc_syntax
