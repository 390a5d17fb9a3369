// A whole file in memory, read a block at a time. Card and flash images run to hundreds of
// megabytes, which a stream iterator reads a character at a time: tens of seconds in a test
// program built without optimisation.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace test_support {

// The file's bytes in any resizable container of one-byte elements (std::string,
// std::vector<uint8_t>, std::vector<char>); empty when the file cannot be read.
template <class Bytes = std::string>
Bytes file_bytes(const std::filesystem::path& path)
{
    Bytes out;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return out;
    // Blocks until the end rather than the size alone: a file under /proc tells a size of 0.
    constexpr size_t BLOCK = size_t(1) << 20;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    out.reserve((ec ? 0 : size_t(size)) + BLOCK);
    for (;;) {
        const size_t at = out.size();
        out.resize(at + BLOCK);
        in.read(reinterpret_cast<char*>(out.data() + at), std::streamsize(BLOCK));
        out.resize(at + size_t(in.gcount()));
        if (!in)
            return out;
    }
}

} // namespace test_support
