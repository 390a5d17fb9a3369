// Code tables shared by the CAVLC coder and the CAVLC decoder: the H.264 residual codes
// (coeff_token, total_zeros, run_before), the coded_block_pattern mapping, and the JPEG AC
// (run, size) codes the DSP's macroblock records use for coefficients.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cavlc {

struct vlc_code {
    uint8_t len;
    uint16_t code;
};

// coeff_token class of an nC value (-1 chroma DC).
constexpr int coeff_token_class(int nc) {
    return nc < 0 ? 3 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 4;
}

// JPEG AC Huffman tables of T.81 Annex K: table 0 luminance (K.5), table 1 chrominance (K.6).
// Symbols are (run << 4) | size; 0x00 is end-of-block, 0xf0 (ZRL) the record's escape.

namespace detail {
// Table 9-5 as {length, code} rows [TotalCoeff][TrailingOnes].
constexpr uint8_t ct_len[4][17][4] = {
    {{1}, {6, 2}, {8, 6, 3}, {9, 8, 7, 5}, {10, 9, 8, 6}, {11, 10, 9, 7}, {13, 11, 10, 8},
     {13, 13, 11, 9}, {13, 13, 13, 10}, {14, 14, 13, 11}, {14, 14, 14, 13}, {15, 15, 14, 14},
     {15, 15, 15, 14}, {16, 15, 15, 15}, {16, 16, 16, 15}, {16, 16, 16, 16}, {16, 16, 16, 16}},
    {{2}, {6, 2}, {6, 5, 3}, {7, 6, 6, 4}, {8, 6, 6, 4}, {8, 7, 7, 5}, {9, 8, 8, 6},
     {11, 9, 9, 6}, {11, 11, 11, 7}, {12, 11, 11, 9}, {12, 12, 12, 11}, {12, 12, 12, 11},
     {13, 13, 13, 12}, {13, 13, 13, 13}, {13, 14, 13, 13}, {14, 14, 14, 13}, {14, 14, 14, 14}},
    {{4}, {6, 4}, {6, 5, 4}, {6, 5, 5, 4}, {7, 5, 5, 4}, {7, 5, 5, 4}, {7, 6, 6, 4},
     {7, 6, 6, 4}, {8, 7, 7, 5}, {8, 8, 7, 6}, {9, 8, 8, 7}, {9, 9, 8, 8}, {9, 9, 9, 8},
     {10, 9, 9, 9}, {10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}},
    {{2}, {6, 1}, {6, 6, 3}, {6, 7, 7, 6}, {6, 8, 8, 7}},
};
constexpr uint8_t ct_code[4][17][4] = {
    {{1}, {5, 1}, {7, 4, 1}, {7, 6, 5, 3}, {7, 6, 5, 3}, {7, 6, 5, 4}, {15, 6, 5, 4},
     {11, 14, 5, 4}, {8, 10, 13, 4}, {15, 14, 9, 4}, {11, 10, 13, 12}, {15, 14, 9, 12},
     {11, 10, 13, 8}, {15, 1, 9, 12}, {11, 14, 13, 8}, {7, 10, 9, 12}, {4, 6, 5, 8}},
    {{3}, {11, 2}, {7, 7, 3}, {7, 10, 9, 5}, {7, 6, 5, 4}, {4, 6, 5, 6}, {7, 6, 5, 8},
     {15, 6, 5, 4}, {11, 14, 13, 4}, {15, 10, 9, 4}, {11, 14, 13, 12}, {8, 10, 9, 8},
     {15, 14, 13, 12}, {11, 10, 9, 12}, {7, 11, 6, 8}, {9, 8, 10, 1}, {7, 6, 5, 4}},
    {{15}, {15, 14}, {11, 15, 13}, {8, 12, 14, 12}, {15, 10, 11, 11}, {11, 8, 9, 10},
     {9, 14, 13, 9}, {8, 10, 9, 8}, {15, 14, 13, 13}, {11, 14, 10, 12}, {15, 10, 13, 12},
     {11, 14, 9, 12}, {8, 10, 13, 8}, {13, 7, 9, 12}, {9, 12, 11, 10}, {5, 8, 7, 6},
     {1, 4, 3, 2}},
    {{1}, {7, 1}, {4, 6, 1}, {3, 3, 2, 5}, {2, 3, 2, 0}},
};

constexpr uint8_t tz_len[15][16] = {
    {1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9}, {3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 6, 6, 6, 6},
    {4, 3, 3, 3, 4, 4, 3, 3, 4, 5, 5, 6, 5, 6},       {5, 3, 4, 4, 3, 3, 3, 4, 3, 4, 5, 5, 5},
    {4, 4, 4, 3, 3, 3, 3, 3, 4, 5, 4, 5},             {6, 5, 3, 3, 3, 3, 3, 3, 4, 3, 6},
    {6, 5, 3, 3, 3, 2, 3, 4, 3, 6},                   {6, 4, 5, 3, 2, 2, 3, 3, 6},
    {6, 6, 4, 2, 2, 3, 2, 5},                         {5, 5, 3, 2, 2, 2, 4},
    {4, 4, 3, 3, 1, 3},                               {4, 4, 2, 1, 3},
    {3, 3, 1, 2},                                     {2, 2, 1},
    {1, 1},
};
constexpr uint8_t tz_code[15][16] = {
    {1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1}, {7, 6, 5, 4, 3, 5, 4, 3, 2, 3, 2, 3, 2, 1, 0},
    {5, 7, 6, 5, 4, 3, 4, 3, 2, 3, 2, 1, 1, 0},       {3, 7, 5, 4, 6, 5, 4, 3, 3, 2, 2, 1, 0},
    {5, 4, 3, 7, 6, 5, 4, 3, 2, 1, 1, 0},             {1, 1, 7, 6, 5, 4, 3, 2, 1, 1, 0},
    {1, 1, 5, 4, 3, 3, 2, 1, 1, 0},                   {1, 1, 1, 3, 3, 2, 2, 1, 0},
    {1, 0, 1, 3, 2, 1, 1, 1},                         {1, 0, 1, 3, 2, 1, 1},
    {0, 1, 1, 2, 1, 3},                               {0, 1, 1, 1, 1},
    {0, 1, 1, 1},                                     {0, 1, 1},
    {0, 1},
};
constexpr uint8_t tzdc_len[3][4] = {{1, 2, 3, 3}, {1, 2, 2}, {1, 1}};
constexpr uint8_t tzdc_code[3][4] = {{1, 1, 1, 0}, {1, 1, 0}, {1, 0}};

constexpr uint8_t rb_len[7][15] = {
    {1, 1}, {1, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 3, 3}, {2, 2, 3, 3, 3, 3}, {2, 3, 3, 3, 3, 3, 3},
    {3, 3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11},
};
constexpr uint8_t rb_code[7][15] = {
    {1, 0}, {1, 1, 0}, {3, 2, 1, 0}, {3, 2, 1, 1, 0}, {3, 2, 3, 2, 1, 0}, {3, 0, 1, 3, 2, 5, 4},
    {7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

template <std::size_t A, std::size_t B>
constexpr auto pair_up(const uint8_t (&l)[A][B], const uint8_t (&c)[A][B]) {
    std::array<std::array<vlc_code, B>, A> t{};
    for (std::size_t i = 0; i < A; ++i)
        for (std::size_t j = 0; j < B; ++j) t[i][j] = {l[i][j], static_cast<uint16_t>(c[i][j])};
    return t;
}
template <std::size_t A, std::size_t B, std::size_t C>
constexpr auto pair_up3(const uint8_t (&l)[A][B][C], const uint8_t (&c)[A][B][C]) {
    std::array<std::array<std::array<vlc_code, C>, B>, A> t{};
    for (std::size_t i = 0; i < A; ++i)
        for (std::size_t j = 0; j < B; ++j)
            for (std::size_t k = 0; k < C; ++k) t[i][j][k] = {l[i][j][k], static_cast<uint16_t>(c[i][j][k])};
    return t;
}

// T.81 Annex K: code counts per length (1 to 16) and the symbols in code order.
constexpr uint8_t k5_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t k5_vals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t k6_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t k6_vals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};



} // namespace detail

// coeff_token by nC class (0: 0-1, 1: 2-3, 2: 4-7, 3: chroma DC), [class][TotalCoeff][TrailingOnes].
// The class nC >= 8 is the 6-bit fixed code and has no table.
inline constexpr auto coeff_token_tab = detail::pair_up3(detail::ct_len, detail::ct_code);
// total_zeros: [TotalCoeff - 1][total_zeros], 4x4 blocks and chroma DC (4 positions).
inline constexpr auto total_zeros_tab = detail::pair_up(detail::tz_len, detail::tz_code);
inline constexpr auto total_zeros_dc_tab = detail::pair_up(detail::tzdc_len, detail::tzdc_code);
// run_before: [min(zerosLeft, 7) - 1][run_before].
inline constexpr auto run_before_tab = detail::pair_up(detail::rb_len, detail::rb_code);

// coded_block_pattern of each me(v) codeNum (chroma_format_idc 1 or 2): [codeNum] = {intra, inter}.
inline constexpr uint8_t cbp_of_code[48][2] = {
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},
    {7, 5},   {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13},
    {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44},
    {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},
    {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41}};


// codeNum of each coded_block_pattern: [cbp] = {intra, inter}.
inline constexpr auto code_of_cbp = [] {
    std::array<std::array<uint8_t, 2>, 48> t{};
    for (int i = 0; i < 48; ++i)
        for (int c = 0; c < 2; ++c) t[cbp_of_code[i][c]][c] = static_cast<uint8_t>(i);
    return t;
}();

struct jpeg_ac_table {
    std::array<uint8_t, 256> len;    // code length of each symbol, 0 when absent
    std::array<uint16_t, 256> code;  // code bits, right-aligned
    // Decoding: a 9-bit look-up of the first bits; entries hold (len << 8) | symbol, len 0 when
    // the code is longer than 9 bits.
    std::array<uint16_t, 512> fast;
    // Canonical decoding of the longer codes: the largest code of each length (or -1), the index
    // of its first symbol in `sym`, and the first code of each length.
    std::array<int32_t, 17> maxcode;
    std::array<int32_t, 17> mincode;
    std::array<uint8_t, 17> valptr;
    std::array<uint8_t, 162> sym;
};
namespace detail {
constexpr jpeg_ac_table build_jpeg(const uint8_t (&bits)[16], const uint8_t (&vals)[162]) {
    jpeg_ac_table t{};
    int k = 0;
    uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        t.valptr[l] = static_cast<uint8_t>(k);
        t.mincode[l] = static_cast<int32_t>(code);
        t.maxcode[l] = bits[l - 1] ? static_cast<int32_t>(code + bits[l - 1] - 1) : -1;
        for (int i = 0; i < bits[l - 1]; ++i, ++k, ++code) {
            const uint8_t s = vals[k];
            t.sym[k] = s;
            t.len[s] = static_cast<uint8_t>(l);
            t.code[s] = static_cast<uint16_t>(code);
            if (l <= 9) {
                const uint32_t first = code << (9 - l);
                for (uint32_t j = 0; j < (1u << (9 - l)); ++j)
                    t.fast[first + j] = static_cast<uint16_t>((l << 8) | s);
            }
        }
        code <<= 1;
    }
    return t;
}

} // namespace detail

inline constexpr jpeg_ac_table jpeg_ac[2] = {detail::build_jpeg(detail::k5_bits, detail::k5_vals),
                                            detail::build_jpeg(detail::k6_bits, detail::k6_vals)};

inline constexpr uint8_t JPEG_EOB = 0x00;
inline constexpr uint8_t JPEG_ESC = 0xf0;

// Position of each H.264 luma 4x4 block index in 4x4-block units inside the macroblock.
constexpr int blk_x(int blk) { return (blk & 1) | ((blk >> 1) & 2); }
constexpr int blk_y(int blk) { return ((blk >> 1) & 1) | ((blk >> 2) & 2); }

// Magnitude category (JPEG "size") of a non-zero level.
constexpr int level_size(int level) {
    unsigned m = static_cast<unsigned>(level < 0 ? -level : level);
    int s = 0;
    while (m) { ++s; m >>= 1; }
    return s;
}

} // namespace cavlc
