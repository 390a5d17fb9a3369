// What a remote control sends, as the IR receiver measures it: the lengths (microseconds)
// between the edges of the demodulated signal, starting with the idle gap before the first edge.
// The world's remote and the tests build their pulse trains here.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline constexpr uint32_t IR_IDLE_GAP_US = 20000;

// NEC: leader 9 ms / 4.5 ms, 32 bits most significant first (560 µs mark, 560 or 1690 µs space),
// a closing mark. code = byte1 << 24 | byte2 << 16 | byte3 << 8 | byte4 in sending order.
inline std::vector<uint32_t> ir_pulses_nec(uint32_t code)
{
    std::vector<uint32_t> v{IR_IDLE_GAP_US, 9000, 4500};
    for (int i = 31; i >= 0; --i) {
        v.push_back(560);
        v.push_back((code >> i) & 1 ? 1690 : 560);
    }
    v.push_back(560);
    return v;
}

// NEC repeat: 9 ms / 2.25 ms and a mark.
inline std::vector<uint32_t> ir_pulses_nec_repeat() { return {IR_IDLE_GAP_US, 9000, 2250, 560}; }

// The 48-bit format: leader 3.5 ms / 1.75 ms, six bytes most significant bit first (432 µs mark,
// 432 or 1296 µs space), a closing mark.
inline std::vector<uint32_t> ir_pulses_48bit(uint64_t bits48)
{
    std::vector<uint32_t> v{IR_IDLE_GAP_US, 3456, 1728};
    for (int i = 47; i >= 0; --i) {
        v.push_back(432);
        v.push_back((bits48 >> i) & 1 ? 1296 : 432);
    }
    v.push_back(432);
    return v;
}

// Sony SIRC 12-bit: a 2.4 ms start mark, then 7 command and 5 address bits, least significant
// first, each a 600 µs space and a 1200 µs (1) or 600 µs (0) mark.
inline std::vector<uint32_t> ir_pulses_sirc12(uint32_t command, uint32_t address)
{
    std::vector<uint32_t> v{IR_IDLE_GAP_US, 2400};
    uint32_t bits = (command & 0x7f) | (address & 0x1f) << 7;
    for (int i = 0; i < 12; ++i) {
        v.push_back(600);
        v.push_back((bits >> i) & 1 ? 1200 : 600);
    }
    return v;
}

// RC-5: Manchester coding at 1.778 ms per bit of two start bits (1), the toggle bit, 5 address
// and 6 command bits, most significant first; a 1 is a space then a mark.
inline std::vector<uint32_t> ir_pulses_rc5(uint32_t address, uint32_t command, bool toggle)
{
    constexpr uint32_t half = 889;
    uint32_t bits = 0x3u << 12 | uint32_t(toggle) << 11 | (address & 0x1f) << 6 | (command & 0x3f);
    std::vector<bool> halves; // true = mark
    for (int i = 13; i >= 0; --i) {
        bool one = (bits >> i) & 1;
        halves.push_back(!one);
        halves.push_back(one);
    }
    std::vector<uint32_t> v{IR_IDLE_GAP_US};
    size_t i = 1; // the first half of the first start bit is space: part of the idle gap
    while (i < halves.size()) {
        size_t j = i;
        while (j < halves.size() && halves[j] == halves[i])
            ++j;
        v.push_back(uint32_t(j - i) * half);
        i = j;
    }
    return v;
}

} // namespace sim
