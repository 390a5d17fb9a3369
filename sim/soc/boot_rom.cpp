/*
 * Plays the power-on loader: it picks the page size from the straps, copies the first 2 KB of the
 * chip into sram and checks the layout found there. Each failure returns early with ok false and
 * the reason in report. The second stage's bounds are filled in only after the check has passed,
 * so a caller must look at ok before using them.
 */
#include "sim/soc/boot_rom.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sim {
namespace {

// Reads a little-endian word byte by byte, so neither host byte order nor alignment matters. The
// offset is not checked; callers must keep off + 3 inside the block.
uint32_t word_at(std::span<const uint8_t, BOOT_ROM_SRAM_SIZE> b, uint32_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

// An unconditional ARM branch: condition "always", opcode 101, link bit clear.
bool is_branch(uint32_t w) { return (w & 0xff000000u) == 0xea000000u; }

std::string hex(uint32_t v)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%08x", v);
    return t;
}

} // namespace

std::string boot_rom_check_block(std::span<const uint8_t, BOOT_ROM_SRAM_SIZE> b)
{
    const uint32_t reset = word_at(b, 0);
    // The whole word must match, not just its kind: an ARM branch counts from its own address plus
    // 8, so offset 0xc leads to 8 + 4 * 12 = 0x38, BST_STARTUP.
    if (reset != BST_RESET_BRANCH)
        return "reset vector " + hex(reset) + " is not a branch to the start-up code";
    for (uint32_t v = 1; v < 8; ++v)
        if (!is_branch(word_at(b, v * 4)))
            return "exception vector " + std::to_string(v) + " is " + hex(word_at(b, v * 4)) + ", not a branch";
    const uint32_t start = word_at(b, BST_STAGE2_START), end = word_at(b, BST_STAGE2_END);
    const uint32_t run = word_at(b, BST_STAGE2_RUN);
    // The second stage must start word-aligned and leave at least one word for the start-up code,
    // so 0x3c is the lowest start. The end is exclusive and may equal 2048.
    if (start < BST_STARTUP + 4 || (start & 3) || end <= start || end > BOOT_ROM_SRAM_SIZE)
        return "second stage " + hex(start) + "-" + hex(end) + " does not lie in the block";
    if (run != BST_STAGE2_RUN_ADDR)
        return "second stage runs at " + hex(run) + ", not at " + hex(BST_STAGE2_RUN_ADDR);
    return {};
}

boot_rom_result boot_rom_run(uint32_t straps, nand_device* chip, std::array<uint8_t, BOOT_ROM_SRAM_SIZE>& sram)
{
    boot_rom_result r;
    if (straps & BOOT_STRAP_NOR) {
        r.report = "boot ROM: NOR boot straps: nothing to load, the chip waits";
        return r;
    }
    r.page_size = straps & BOOT_STRAP_LARGE_PAGE ? 2048 : 512;
    // The null test comes first, as a missing chip is passed as nullptr.
    if (!chip || !chip->powered()) {
        r.report = "boot ROM: no NAND chip answers";
        return r;
    }
    const nand_geometry g = chip->geometry();
    if (g.page_size != r.page_size) {
        r.report = "boot ROM: the straps say " + std::to_string(r.page_size) + "-byte pages, the chip has " +
                   std::to_string(g.page_size);
        return r;
    }
    std::vector<uint8_t> raw(g.raw_page());
    sram.fill(0);
    // With 512-byte pages this reads rows 0 to 3, with 2048-byte pages row 0 alone. Only the first
    // page_size bytes of each raw page are copied.
    for (uint32_t at = 0, row = 0; at < BOOT_ROM_SRAM_SIZE; at += g.page_size, ++row) {
        chip->read_page(row, raw);
        std::copy_n(raw.begin(), std::min<uint32_t>(g.page_size, BOOT_ROM_SRAM_SIZE - at), sram.begin() + at);
    }
    // A block refused here still stays in sram; only ok and the report tell it from a good one.
    const std::string bad = boot_rom_check_block(sram);
    if (!bad.empty()) {
        r.report = "boot ROM: NAND block 0 holds no bootstrap: " + bad;
        return r;
    }
    r.ok = true;
    r.stage2_start = word_at(sram, BST_STAGE2_START);
    r.stage2_end = word_at(sram, BST_STAGE2_END);
    r.report = "boot ROM: NAND boot, " + std::to_string(r.page_size) + "-byte pages; bootstrap of " +
               std::to_string(r.stage2_end) + " bytes from block 0, second stage to " + hex(BST_STAGE2_RUN_ADDR);
    return r;
}

} // namespace sim
