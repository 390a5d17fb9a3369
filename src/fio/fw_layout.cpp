/*
 * Keeps one layout record for NAND and one for NOR and hands them out by reference, so a changed
 * layout shows at once to whoever reads them. The NAND record is first filled from the device's
 * geometry and the built-in partition sizes; a firmware header later replaces only its partition
 * ranges. Those new ranges are worked out in local arrays and checked before they are copied in,
 * so a refused header leaves the old ranges standing. A range runs from start up to, but not
 * including, start + count.
 */
#include "src/fio/fw_layout.h"

#include <cstring>

#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/nand/nand_dev.h"

namespace {

fw_nand_layout_t g_nand;
fw_nor_layout_t g_nor;

// Zero is refused too, which catches a device without geometry. v & (v - 1) clears the lowest set
// bit: 0x20000 & 0x1ffff is 0, while 0x30000 & 0x2ffff leaves 0x20000.
bool power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// The lowest first block of a translation-layer partition that has blocks; the capacity when none.
uint32_t nftl_area_start(const nand_dev_t* d)
{
    uint32_t lo = nand_capacity(d);
    for (const nand_layout_entry_t& e : d->layout.e)
        if (e.blocks && e.first < lo)
            lo = e.first;
    return lo;
}

} // namespace

uint32_t fw_boot_mode() { return rct_get_boot_mode() & 0xff; }

fw_nand_layout_t& fw_nand_layout() { return g_nand; }
fw_nor_layout_t& fw_nor_layout() { return g_nor; }

uint32_t fw_nand_layout_end()
{
    uint32_t end = 0;
    for (const auto& p : g_nand.part)
        if (p.count && p.start + p.count > end)
            end = p.start + p.count;
    return end;
}

uint32_t fw_nand_first_free_block(const nand_dev_t* d)
{
    if (!d)
        return 0;
    const uint32_t block = d->page_size * d->pages_per_block;
    if (!power_of_two(block))
        return 0;
    uint32_t start[fwfmt::PART_COUNT], count[fwfmt::PART_COUNT];
    // Worked out from the built-in sizes and not from g_nand, so a header that has replaced the
    // ranges there does not change the answer.
    fwfmt::layout_from_sizes(fwfmt::part_builtin_size.data(), block, start, count);
    uint32_t end = 0;
    for (int i = 0; i < fwfmt::PART_COUNT; ++i)
        if (count[i] && start[i] + count[i] > end)
            end = start[i] + count[i];
    return end;
}

int fwprog_nand_layout_from_geometry()
{
    // Cleared before the device is looked at, so both early returns leave block_size at 0, which
    // fwprog_layout_from_header takes as the sign to try again.
    std::memset(&g_nand, 0, sizeof g_nand);
    const nand_dev_t* d = nand_get_dev();
    if (!d)
        return 0;
    // A device record that was registered but never identified has no geometry to lay out by:
    // the layout stays empty rather than one of zero-sized blocks.
    if (!d->present || !power_of_two(d->page_size * d->pages_per_block))
        return -1;
    g_nand.page_size = d->page_size;
    g_nand.pages_per_block = d->pages_per_block;
    g_nand.block_size = d->page_size * d->pages_per_block;
    g_nand.spare_size = d->spare_size;
    g_nand.blocks_per_chip = d->blocks_per_chip;
    g_nand.banks = d->banks ? d->banks : 1;
    uint32_t start[fwfmt::PART_COUNT], count[fwfmt::PART_COUNT];
    fwfmt::layout_from_sizes(fwfmt::part_builtin_size.data(), g_nand.block_size, start, count);
    for (int i = 0; i < fwfmt::PART_COUNT; ++i)
        g_nand.part[i] = {start[i], count[i]};
    return 0;
}

int fw_nand_layout_check(const uint32_t* start, const uint32_t* count, const nand_dev_t* d)
{
    if (!d)
        return -1;
    const uint64_t limit = nftl_area_start(d);
    for (int i = 0; i < fwfmt::PART_COUNT; ++i) {
        if (!count[i])
            continue;
        // Added in 64 bits so the sum cannot wrap: start 0xffffffff with count 2 gives
        // 0x100000001, not 1.
        if (uint64_t(start[i]) + count[i] > limit) {
            printk("firmware partition %s (%u, %u) reaches beyond block %u", fwfmt::part_names[i],
                   start[i], count[i], unsigned(limit));
            return -1;
        }
        // Looking only at earlier partitions tests each pair once. Ranges that touch pass: (10, 4)
        // ends before block 14, so (14, 6) does not overlap it.
        for (int j = 0; j < i; ++j)
            if (count[j] && start[i] < start[j] + count[j] && start[j] < start[i] + count[i]) {
                printk("firmware partitions %s and %s overlap", fwfmt::part_names[j], fwfmt::part_names[i]);
                return -1;
            }
    }
    return 0;
}

int fwprog_layout_from_header(const fwfmt::fw_header_t& h)
{
    using fwfmt::fw_header_t;
    if (h.magic() != fwfmt::FW_MAGIC)
        return -16;
    const uint32_t mode = fw_boot_mode();
    if (mode & FW_BOOT_NAND) {
        if (!g_nand.block_size && nand_get_dev())
            fwprog_nand_layout_from_geometry();
        if (!power_of_two(g_nand.block_size))
            return -16;
        uint32_t sizes[fwfmt::PART_COUNT], start[fwfmt::PART_COUNT], count[fwfmt::PART_COUNT];
        for (int i = 0; i < fwfmt::PART_COUNT; ++i)
            sizes[i] = h.part_size(i);
        fwfmt::layout_from_sizes(sizes, g_nand.block_size, start, count);
        // The new layout is checked against the device before the programmer writes by it.
        if (fw_nand_layout_check(start, count, nand_get_dev()) < 0)
            return -16;
        for (int i = 0; i < fwfmt::PART_COUNT; ++i)
            g_nand.part[i] = {start[i], count[i]};
    } else if (mode & FW_BOOT_NOR) {
        for (int i = 0; i < fwfmt::PART_COUNT; ++i)
            g_nor.part[i] = {h.layout(fw_header_t::NOR, i, 0), h.layout(fw_header_t::NOR, i, 1)};
    }
    return 0;
}
