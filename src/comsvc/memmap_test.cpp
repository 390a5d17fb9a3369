/*
 * Checks the memory map's numbers, its printed form, the page table built from it and the DSP
 * addresses. The map is tested as plain arithmetic, without starting the MMU. The page table is
 * tested twice after mmu_init: by translating addresses as the hardware would, and by reading the
 * descriptor words straight from DRAM. The second way is needed because translation reports only
 * address and write permission, not whether a page is cached.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/cp15.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

namespace {

TEST(memmap, cached_heap_starts_on_the_64k_boundary_above_the_image)
{
    struct bss_case {
        uint32_t bss_end;
        uint32_t heap;
    };
    // An end already on a boundary still moves up a full 64 KB, from 0xc07b0000 to 0xc07c0000. One
    // byte less gives 0xc07bffff before rounding, so the heap starts at 0xc07b0000, right after
    // the image.
    const bss_case cases[] = {
        {0xc07ba490, 0xc07c0000}, {0xc07b0000, 0xc07c0000}, {0xc07affff, 0xc07b0000}, {0xc07c0001, 0xc07d0000},
    };
    for (const bss_case& c : cases) {
        const mem_map_t m = mem_map_build(c.bss_end);
        EXPECT_EQ(m.cached_heap.start, c.heap) << std::hex << c.bss_end;
        // The upper end stays put in all cases because the non-cached heap fixes it; only start
        // and size follow the image.
        EXPECT_EQ(m.cached_heap.end, 0xc349ffffu);
        EXPECT_EQ(m.cached_heap.size, MEM_NONCACHED_HEAP_START - c.heap);
        EXPECT_EQ(m.rtos_app.end, c.bss_end - 1);
        EXPECT_EQ(m.rtos_app.size, c.bss_end - MEM_IMAGE_START);
    }
    // Read without calling mmu_init here: the map has its values from static initialisation.
    const mem_map_t* m = mem_map_get();
    EXPECT_EQ(m->cached_heap.start, MEM_CACHED_HEAP_START);
    EXPECT_EQ(m->noncached_heap.start, 0xc34a0000u);
    EXPECT_EQ(m->noncached_heap.size, 0x60000u);
    EXPECT_EQ(m->dsp.end, 0xc7ffffffu);
    EXPECT_EQ(m->total, 0x8000000u);
}

TEST(memmap, usage_lists_only_regions_with_a_size)
{
    sim::run_in_task([] {
        printk_init();
        printk("-- mem --");
        mem_usage_print(mem_map_get());
        // The ramdisk and both second heaps are missing because their size is 0. The image line
        // shows the inclusive end, 0xc07ba48f, beside the size 0xc07ba490 - 0xc0100000 = 0x6ba490.
        const std::vector<std::string> expected = {
            "Memory Usage:",
            "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]",
            "rtos + app:         0xc0100000 - 0xc07ba48f [0x006ba490]",
            "cached heap:        0xc07c0000 - 0xc349ffff [0x02ce0000]",
            "non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]",
            "dsp:                0xc3500000 - 0xc7ffffff [0x04b00000]",
            "total memory: 0x08000000",
        };
        EXPECT_EQ(core_log_after("-- mem --"), expected);
    });
}

TEST(memmap, page_table_maps_the_regions_with_their_attributes)
{
    struct va_case {
        const char* name;
        uint32_t va;
        bool mapped;
        uint32_t phys;
        bool writable;
    };
    // The addresses sit at the edges of regions, where an off-by-one in a range would show: the
    // last read-only word and the first data word differ only in write permission. For unmapped
    // cases the last two values are not compared.
    const va_case cases[] = {
        {"vector page shows the image start", 0xffff0000, true, MEM_IMAGE_START, false},
        {"vector page offset", 0xffff0abc, true, MEM_IMAGE_START + 0xabc, false},
        {"code is read-only", MEM_IMAGE_START + 0x1000, true, MEM_IMAGE_START + 0x1000, false},
        {"last read-only page", MEM_IMAGE_RO_END - 4, true, MEM_IMAGE_RO_END - 4, false},
        {"data after the read-only part", MEM_IMAGE_RO_END, true, MEM_IMAGE_RO_END, true},
        {"fios/dma", 0xc0000010, true, 0xc0000010, true},
        {"cached heap", 0xc2000000, true, 0xc2000000, true},
        {"non-cached heap", 0xc34a0100, true, 0xc34a0100, true},
        {"dsp area section", 0xc7fffffc, true, 0xc7fffffc, true},
        {"registers", 0x60003000, true, 0x60003000, true},
        {"registers top", 0x7ffffffc, true, 0x7ffffffc, true},
        {"hole above registers", 0x80000000, false, 0, false},
        {"address zero", 0x00000000, false, 0, false},
        {"above DRAM", 0xc8000000, false, 0, false},
        {"just below the vector megabyte", 0xffefffff, false, 0, false},
    };
    sim::run_in_task([&] {
        // Resets the simulated coprocessor first, so the register values checked at the end come
        // from mmu_init and not from an earlier test.
        sim::cp15_reset();
        mmu_init();
        for (const va_case& c : cases) {
            SCOPED_TRACE(c.name);
            uint32_t phys = 0;
            bool writable = false;
            const int rc = mmu_translate(c.va, &phys, &writable);
            // An assertion, not an expectation, because the address and permission mean nothing if
            // the translation result is wrong.
            ASSERT_EQ(rc == 0, c.mapped);
            if (c.mapped) {
                EXPECT_EQ(phys, c.phys);
                EXPECT_EQ(writable, c.writable);
            }
        }
        const uint32_t ctrl = cp15_read(CP15_C1_CONTROL, 0, 0, 0);
        const uint32_t on = CP15_CTRL_M | CP15_CTRL_C | CP15_CTRL_W | CP15_CTRL_I | CP15_CTRL_V | CP15_CTRL_R;
        // The ROM protection bit belongs to this set: without it the read-only pages, whose access
        // bits are 0, would not be readable.
        EXPECT_EQ(ctrl & on, on);
        // System protection and alignment checks must be off; the first would change what access
        // bits 0 mean.
        EXPECT_EQ(ctrl & (CP15_CTRL_S | CP15_CTRL_A), 0u);
        EXPECT_EQ(cp15_read(CP15_C2_TTB, 0, 0, 0), MEM_PAGE_TABLE);
        EXPECT_EQ(cp15_read(CP15_C3_DOMAIN, 0, 0, 0), 1u);

        // The descriptors themselves, as a debugger reads them.
        auto word = [](uint32_t phys) { return *static_cast<const uint32_t*>(dram_virt(phys)); };
        // Index 0x600 is the megabyte at 0x60000000, 0xc35 the first one of the DSP area and 0x800
        // the hole above the registers, whose entry is 0.
        EXPECT_EQ(word(MEM_PAGE_TABLE + (0x600u * 4)), 0x60000c12u);
        EXPECT_EQ(word(MEM_PAGE_TABLE + (0xc35u * 4)), 0xc3500c12u);
        EXPECT_EQ(word(MEM_PAGE_TABLE + (0x800u * 4)), 0u);
        // The low ten bits are type and domain, and the rest is the table's address. The table's
        // first word describes the page at 0xc2000000.
        const uint32_t coarse = word(MEM_PAGE_TABLE + (0xc20u * 4));
        EXPECT_EQ(coarse & 0x3ffu, 0x11u);
        EXPECT_EQ(word(coarse & ~0x3ffu), 0xc2000ffeu);

        // The small-page descriptor of a DRAM page: the areas a DMA engine or the DSP shares with
        // the CPU are not cached and not buffered (0xff2), their neighbours are write-back (0xffe).
        auto page = [&](uint32_t va) {
            const uint32_t l1 = word(MEM_PAGE_TABLE + (va >> 20) * 4);
            // Guards the lookup below: with a section entry the masked value would be a memory
            // area and not a table.
            EXPECT_EQ(l1 & 0x3u, 0x1u) << std::hex << va << ": not a coarse table";
            return word((l1 & ~0x3ffu) + ((va >> 12) & 0xffu) * 4);
        };
        struct page_case {
            const char* name;
            uint32_t va;
            uint32_t descriptor;
        };
        // Each non-cached area is checked at its first, middle and last page, and the pages next
        // to the areas must still be write-back. This catches a range that stops a page early or
        // runs a page too far.
        const page_case pages[] = {
            {"fios/dma first page", 0xc0000000, 0xc0000ff2},
            {"fios/dma middle page", 0xc0041000, 0xc0041ff2},
            {"fios/dma last page", 0xc007f000, 0xc007fff2},
            {"page after fios/dma", 0xc0080000, 0xc0080ffe},
            {"last cached heap page", 0xc349f000, 0xc349fffe},
            {"non-cached heap first page", 0xc34a0000, 0xc34a0ff2},
            {"non-cached heap middle page", 0xc34d0000, 0xc34d0ff2},
            {"non-cached heap last page", 0xc34ff000, 0xc34ffff2},
        };
        for (const page_case& c : pages)
            EXPECT_EQ(page(c.va), c.descriptor) << c.name;
    });
}

TEST(memmap, dsp_layout_for_this_chip)
{
    sim::run_in_task([] {
        // Filled with distinct small values so that a word the function leaves alone can be told
        // from one it writes.
        dsp_layout_record_t l{{1, 2, 3, 4, 5}};
        dsp_mem_layout(&l);
        // These are the addresses of the branch for versions up to 2, so the test depends on the
        // simulated chip reporting such a version.
        EXPECT_EQ(l.word[0], 0xc7e00000u);
        EXPECT_EQ(l.word[1], 0xc7f00000u);
        EXPECT_EQ(l.word[2], 3u) << "unchanged";
        EXPECT_EQ(l.word[3], 4u) << "unchanged";
        EXPECT_EQ(l.word[4], 0xc7eb9c00u);
    });
}

} // namespace
