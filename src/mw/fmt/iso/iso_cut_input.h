// One input of the rebuild fuzz targets: the two files a power cut leaves on the card, the index
// file and the movie, in one byte string. The index file is mostly the zeros of its
// preallocation, with the images and the tables' regions far apart in it, so it travels as its
// length and its pieces that are not zero:
//   4 bytes  the index file's length, little-endian
//   4 bytes  p: the bytes of pieces that follow
//   p bytes  pieces, each: 4 bytes offset, 2 bytes length (little-endian), the bytes
//   rest     the movie file
// The counts are the input's word: index_file() and split() bound them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace iso_cut {

// An index file at most this long: the preallocation of a short recording with room to spare.
inline constexpr uint32_t MAX_INDEX_BYTES = 1u << 20;

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct files {
    uint32_t index_size = 0;
    std::span<const uint8_t> pieces;
    std::span<const uint8_t> movie;
};

// The two files of an input; an input too short for its counts keeps what it has.
inline files split(std::span<const uint8_t> in)
{
    files f;
    if (in.size() < 8)
        return f;
    f.index_size = std::min(le32(in.data()), MAX_INDEX_BYTES);
    const std::size_t p = std::min<std::size_t>(le32(in.data() + 4), in.size() - 8);
    f.pieces = in.subspan(8, p);
    f.movie = in.subspan(8 + p);
    return f;
}

// The index file the pieces make: zeros where no piece lies, a piece cut at the file's end.
inline std::vector<uint8_t> index_file(const files& f)
{
    std::vector<uint8_t> out(f.index_size);
    std::span<const uint8_t> rest = f.pieces;
    while (rest.size() >= 6) {
        const uint32_t at = le32(rest.data());
        const std::size_t n = std::min<std::size_t>(uint32_t(rest[4]) | uint32_t(rest[5]) << 8, rest.size() - 6);
        if (at < out.size())
            std::copy_n(rest.data() + 6, std::min<std::size_t>(n, out.size() - at), out.begin() + at);
        rest = rest.subspan(6 + n);
    }
    return out;
}

// An input from the two files: the index file's runs of zeros left out.
inline std::vector<uint8_t> join(const std::vector<uint8_t>& index, const std::vector<uint8_t>& movie)
{
    constexpr std::size_t GAP = 64;  // zeros shorter than this stay inside a piece
    std::vector<uint8_t> pieces;
    const auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
    };
    std::size_t i = 0;
    while (i < index.size()) {
        if (index[i] == 0) {
            ++i;
            continue;
        }
        std::size_t end = i, zeros = 0;
        while (end < index.size() && zeros < GAP && end - i < 0xffff) {
            zeros = index[end] == 0 ? zeros + 1 : 0;
            ++end;
        }
        end -= zeros;
        put32(pieces, uint32_t(i));
        pieces.push_back(uint8_t(end - i));
        pieces.push_back(uint8_t((end - i) >> 8));
        pieces.insert(pieces.end(), index.begin() + std::ptrdiff_t(i), index.begin() + std::ptrdiff_t(end));
        i = end;
    }
    std::vector<uint8_t> out;
    put32(out, uint32_t(index.size()));
    put32(out, uint32_t(pieces.size()));
    out.insert(out.end(), pieces.begin(), pieces.end());
    out.insert(out.end(), movie.begin(), movie.end());
    return out;
}

}  // namespace iso_cut
