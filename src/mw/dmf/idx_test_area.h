// A raw index area held in memory, in 512-byte sectors, for tests that give the index store an area
// of their own instead of the card's or the flash's: the bytes as the store left them, and how often
// it erased them (an erase leaves every byte 0xff, as the flash does).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/mw/dmf/mw_index.h"

namespace idx_test_area {

inline std::vector<uint8_t> bytes;
inline int erases = 0;

// A fresh area of that many sectors, every byte fill, no erase counted yet.
inline void reset(uint32_t sectors, uint8_t fill)
{
    bytes.assign(size_t(sectors) * 512, fill);
    erases = 0;
}

inline bool within(uint32_t first, uint32_t count) { return (uint64_t(first) + count) * 512 <= bytes.size(); }

inline int is_init(int) { return 1; }
inline int init(int, int) { return 0; }
inline uint32_t total(int) { return uint32_t(bytes.size() / 512); }
inline int read(int, uint8_t* buf, uint32_t first, uint32_t count)
{
    if (!within(first, count))
        return -1;
    std::memcpy(buf, bytes.data() + size_t(first) * 512, size_t(count) * 512);
    return 0;
}
inline int write(int, const uint8_t* buf, uint32_t first, uint32_t count)
{
    if (!within(first, count))
        return -1;
    std::memcpy(bytes.data() + size_t(first) * 512, buf, size_t(count) * 512);
    return 0;
}
inline int erase(int, int)
{
    ++erases;
    std::fill(bytes.begin(), bytes.end(), uint8_t(0xff));
    return 0;
}

inline constexpr idx_raw_dev_t DEV = {0, 0, 1, is_init, init, total, read, write, erase, nullptr};

} // namespace idx_test_area
