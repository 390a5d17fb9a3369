// Test helper: a boot loader's tag list in DRAM (core tag, then the command-line tag whose size
// word is the text length plus 3, then the end tag).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "sim/soc/regs.h"
#include "src/comsvc/bootparam.h"

inline void put_boot_tags(uint32_t phys, const std::string& cmdline)
{
    auto put = [](uint32_t at, uint32_t v) {
        auto* p = static_cast<uint8_t*>(dram_virt(at));
        for (int b = 0; b < 4; ++b)
            p[b] = uint8_t(v >> (8 * b));
    };
    put(phys, 2);
    put(phys + 4, 0x54410001u);
    const uint32_t tag = phys + 8;
    put(tag, uint32_t(cmdline.size()) + 3);
    put(tag + 4, 0x54410009u);
    std::memcpy(dram_virt(tag + 8), cmdline.c_str(), cmdline.size() + 1);
    const uint32_t end = tag + 8 + ((uint32_t(cmdline.size()) + 4) & ~3u);
    put(end, 0);
    put(end + 4, 0);
}

// The boot parameters of a start whose boot loader passed that command line.
inline void boot_cmdline(const std::string& cmdline)
{
    constexpr uint32_t TAGS = 0xc0000100u;
    put_boot_tags(TAGS, cmdline);
    bootparam_set_taglist(TAGS);
    bootparam_copy_cmdline();
}
