/*
 * Lays out the tag list in DRAM: the full size is computed and checked before the first write, the
 * space is zeroed, and the tags are filled in through a moving pointer. Each tag starts with its
 * size in words and its type, which put32 stores in little-endian byte order.
 */
#include "sim/machine/boot_tags.h"

#include <cstring>

#include "sim/soc/regs.h"

namespace sim {
namespace {

void put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

uint32_t boot_tags_write(uint32_t phys, std::string_view cmdline)
{
    const size_t core_words = 5, mem_words = 4;
    // For "a" this gives 1 + 3 = 4 words, and the list takes 4 * (5 + 4 + 4 + 2) = 60 bytes.
    const size_t cmd_words = cmdline.empty() ? 0 : cmdline.size() + 3;
    const size_t total = 4 * (core_words + mem_words + cmd_words + 2);
    if (total > BOOT_TAGS_SPACE || !dram_contains(phys, total))
        return 0;
    auto* base = static_cast<uint8_t*>(dram_virt(phys));
    std::memset(base, 0, total);
    uint8_t* p = base;

    put32(p + 0, core_words);
    put32(p + 4, ATAG_CORE);
    put32(p + 8, 1);     // flags: read-only root
    put32(p + 12, 4096); // page size
    put32(p + 16, 0);    // root device
    p += 4 * core_words;

    put32(p + 0, mem_words);
    put32(p + 4, ATAG_MEM);
    put32(p + 8, DRAM_SIZE);
    put32(p + 12, DRAM_PHYS_BASE);
    p += 4 * mem_words;

    if (cmd_words) {
        put32(p + 0, uint32_t(cmd_words));
        put32(p + 4, ATAG_CMDLINE);
        std::memcpy(p + 8, cmdline.data(), cmdline.size()); // terminator: the zeroed byte after
        p += 4 * cmd_words;
    }

    put32(p + 0, 0);
    put32(p + 4, ATAG_NONE);
    return phys;
}

} // namespace sim
