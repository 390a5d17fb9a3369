// Shared by the translation layer's tests: a RAM chip, the partition stg2 and sector contents
// that tell which write put them there.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/fio/nand/nand_access.h"
#include "src/fio/nand/nand_ram_chip.h"
#include "src/fio/nftl/nftl.h"

namespace nftl_test {

inline constexpr int PART = NAND_PART_STG2;

inline void on_chip(const std::function<void(nand_ram_chip&, nftl_part_t*)>& body)
{
    sim::run_in_task([&] {
        nand_ram_chip chip;
        nand_lock_init();
        nftl_part_t* p = nftl_part(PART);
        nftl_forget(p);
        p->id = PART;
        body(chip, p);
        nftl_forget(p);
    });
}

// 512 bytes that name the write (seq) and the sector.
inline void fill_sector(uint8_t* s, uint32_t seq, uint32_t sector)
{
    uint32_t x = seq * 2654435761u ^ sector * 40503u ^ 0x5a5a5a5au;
    for (int i = 0; i < 512; i += 4) {
        x = x * 1664525u + 1013904223u;
        std::memcpy(s + i, &x, 4);
    }
    std::memcpy(s, &seq, 4);
    std::memcpy(s + 4, &sector, 4);
}

inline std::vector<uint8_t> sectors(uint32_t seq, uint32_t first, uint32_t count)
{
    std::vector<uint8_t> v(size_t(count) * 512);
    for (uint32_t i = 0; i < count; ++i)
        fill_sector(v.data() + size_t(i) * 512, seq, first + i);
    return v;
}

// The write that a sector read back came from (0: erased), or UINT32_MAX for anything else.
inline uint32_t origin(const uint8_t* s, uint32_t sector)
{
    bool erased = true;
    for (int i = 0; i < 512 && erased; ++i)
        erased = s[i] == 0xff;
    if (erased)
        return 0;
    uint32_t seq = 0;
    std::memcpy(&seq, s, 4);
    uint8_t want[512];
    fill_sector(want, seq, sector);
    return std::memcmp(want, s, 512) == 0 ? seq : UINT32_MAX;
}

} // namespace nftl_test
