// The words of a PC tool's command file (the tuning tool's, the webcam viewer's): numbers in any
// C base with a bound, and bytes written as hexadecimal pairs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sim::tool_words {

inline bool number(const std::string& w, uint32_t& out, uint32_t max = 0xffffffffu)
{
    if (w.empty())
        return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(w.c_str(), &end, 0);
    if (*end != 0 || v > max)
        return false;
    out = uint32_t(v);
    return true;
}

// At most `most` bytes.
inline bool hex_bytes(const std::string& w, std::vector<uint8_t>& out, size_t most)
{
    if (w.size() % 2 != 0 || w.size() / 2 > most)
        return false;
    for (size_t i = 0; i < w.size(); i += 2) {
        uint32_t v = 0;
        if (!number("0x" + w.substr(i, 2), v, 0xff))
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

inline std::string hex_of(const std::vector<uint8_t>& b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

} // namespace sim::tool_words
