// What the tools' tests share to read a file back on their own: its bytes, and little-endian
// words at an offset (bounds-checked, so a short file fails the test instead of reading past it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tooltest {

using bytes = std::vector<uint8_t>;

inline uint32_t le32(const bytes& b, size_t at)
{
    return uint32_t(b.at(at)) | uint32_t(b.at(at + 1)) << 8 | uint32_t(b.at(at + 2)) << 16 | uint32_t(b.at(at + 3)) << 24;
}

inline bytes slurp(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
}

} // namespace tooltest
