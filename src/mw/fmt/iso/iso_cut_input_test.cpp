// The rebuild fuzz targets' input layout: a movie and its index file survive the trip through one
// input, and counts an input states are bounded by what it holds.
#include "src/mw/fmt/iso/iso_cut_input.h"

#include <gtest/gtest.h>

#include <vector>

namespace iso_cut_input_test {

// Checks join(), split() and index_file() from both sides: first by taking files through a join
// and back, then with hand-written bytes whose counts promise more than is there. Both tests walk
// a table of cases. The filler made here is never zero and follows its position, so a byte
// restored at a neighbouring offset shows up as a mismatch.
std::vector<uint8_t> sparse(std::size_t size, std::initializer_list<std::pair<std::size_t, std::size_t>> runs)
{
    std::vector<uint8_t> v(size);
    for (const auto& [at, n] : runs)
        for (std::size_t i = 0; i < n; ++i)
            v[at + i] = uint8_t(1 + (at + i) % 251);
    return v;
}

TEST(iso_cut_input, the_two_files_come_back_as_they_went_in)
{
    struct round_case {
        const char* name;
        std::vector<uint8_t> index, movie;
        std::size_t max_piece_bytes; // the zeros stay out
    };
    std::vector<uint8_t> gaps = sparse(5000, {{0, 10}, {100, 1}, {4990, 10}});
    gaps[50] = 0; // a short gap inside a piece
    // The limits leave little room above the real piece bytes. The far-apart case needs (700 + 6)
    // + (300 + 6) + (5 + 6) = 1023 of its 1040. The long run of 196592 bytes must be split, as a
    // piece's length has 16 bits: three pieces, so 18 bytes of headers.
    const round_case CASES[] = {
        {"empty", {}, {}, 0},
        {"zeros only", std::vector<uint8_t>(4096), {1, 2, 3}, 0},
        {"pieces far apart, a trailing zero tail", sparse(0x20000, {{0, 700}, {0x600, 300}, {0x10000, 5}}), {9}, 1040},
        {"short gaps and a piece at the very end", gaps, {}, 200},
        {"one run longer than a piece may be", sparse(0x30000, {{3, 0x2fff0}}), std::vector<uint8_t>(100, 7), 0x30010},
    };
    for (const round_case& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> in = iso_cut::join(c.index, c.movie);
        const iso_cut::files f = iso_cut::split(in);
        // Trailing zeros travel in no piece, so only the stated length can bring them back.
        EXPECT_EQ(iso_cut::index_file(f), c.index);
        EXPECT_EQ(std::vector<uint8_t>(f.movie.begin(), f.movie.end()), c.movie);
        EXPECT_LE(f.pieces.size(), c.max_piece_bytes);
    }
}

TEST(iso_cut_input, stated_counts_are_bounded_by_the_input)
{
    const auto le = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct bound_case {
        const char* name;
        std::vector<uint8_t> input;
        std::size_t index_size, movie_size;
        std::vector<std::pair<std::size_t, uint8_t>> bytes; // index bytes expected
    };
    // Offsets and lengths are cut separately. In the third case 1000 piece bytes are claimed and 9
    // are left, so the piece still lands at 2 to 4 and no movie remains. In the fifth, four bytes
    // at offset 6 of an 8-byte file keep their first two.
    const bound_case CASES[] = {
        {"shorter than the counts", {1, 2, 3}, 0, 0, {}},
        {"a huge index file", cat({le(0xffffffffu), le(0)}), iso_cut::MAX_INDEX_BYTES, 0, {}},
        {"pieces past the input's end", cat({le(16), le(1000), le(2), {3, 0, 0xaa, 0xbb, 0xcc}}), 16, 0, {{2, 0xaa}, {4, 0xcc}}},
        {"a piece past the file's end", cat({le(8), le(7), le(0x7fffffff), {1, 0, 5}, {0x11}}), 8, 1, {{0, 0}}},
        {"a piece across the file's end", cat({le(8), le(10), le(6), {4, 0, 1, 2, 3, 4}, {0x22}}), 8, 1, {{6, 1}, {7, 2}}},
        {"a piece longer than what is left", cat({le(8), le(8), le(0), {9, 0, 0x33, 0x44}}), 8, 0, {{0, 0x33}, {1, 0x44}}},
    };
    for (const bound_case& c : CASES) {
        SCOPED_TRACE(c.name);
        const iso_cut::files f = iso_cut::split(c.input);
        const std::vector<uint8_t> idx = iso_cut::index_file(f);
        EXPECT_EQ(idx.size(), c.index_size);
        EXPECT_EQ(f.movie.size(), c.movie_size);
        for (const auto& [at, v] : c.bytes) {
            // An ASSERT leaves the test here, so the next line cannot read beyond a short index.
            ASSERT_LT(at, idx.size());
            EXPECT_EQ(idx[at], v) << "at " << at;
        }
    }
}

} // namespace iso_cut_input_test
