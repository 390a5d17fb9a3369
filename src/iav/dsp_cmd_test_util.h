// Test side of the command area: the 128-byte blocks the next frame hands the DSP, read back from
// the area the queue flushes into, and a hex dump for failure messages.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/iav/dsp_cmd.h"

namespace dsptest {

using block = std::array<uint8_t, 128>;

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Flushes the default ring into area (count at +4, blocks from +8) and returns its blocks.
inline std::vector<block> flush(const uint8_t* area)
{
    loc_cpu();
    dsp_cmd_ring_flush(0);
    unl_cpu();
    std::vector<block> out;
    const uint32_t n = le32(area + 4);
    for (uint32_t i = 0; i < n; i++) {
        block b;
        std::memcpy(b.data(), area + 8 + 128 * i, 128);
        out.push_back(b);
    }
    return out;
}

inline std::string hex(const block& b)
{
    std::string s;
    char t[8];
    for (size_t i = 0; i < b.size(); i++) {
        std::snprintf(t, sizeof t, "%02x%s", b[i], i % 16 == 15 ? "\n" : " ");
        s += t;
    }
    return s;
}

} // namespace dsptest
