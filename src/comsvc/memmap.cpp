// The memory map and the page table built from it.
#include "src/comsvc/memmap.h"

#include "src/comsvc/cpu_support.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"

namespace {

constexpr uint32_t MB = 1u << 20;
constexpr uint32_t PAGE = 4096;

// First-level descriptors.
constexpr uint32_t L1_FAULT = 0;
// Bits 10 and 11 give full access and bits 5 to 8 select domain 0, the only domain mmu_enable
// opens.
constexpr uint32_t L1_SECTION_IO = 0xc12;   // section: read/write, not cached, not buffered
// The low ten bits of a coarse descriptor hold type and domain; the table's address fills the
// rest.
constexpr uint32_t L1_COARSE = 0x11;        // coarse table, domain 0
// Small-page descriptors.
constexpr uint32_t PG_RW_WB = 0xffe;        // read/write, cached, buffered (write-back)
// Differs from the write-back form only in the two bits for cached and buffered; all four subpage
// access fields stay 3.
constexpr uint32_t PG_RW_NC = 0xff2;        // read/write, not cached, not buffered
// All access bits are 0, which reads as read-only only while CTRL_ROM_PROT is set and
// CTRL_SYS_PROT is clear, as mmu_enable arranges.
constexpr uint32_t PG_RO_WT = 0x00a;        // read-only (ROM protection), cached write-through

constexpr uint32_t VECTOR_PAGE = 0xffff0000u;
// The megabyte holding the vector page, whose offset in it is 0xf0000. Mapping it from 0xc0100000
// - 0xf0000 = 0xc0010000 puts page 0xf0 exactly on the image start.
constexpr uint32_t HIGH_MB = 0xfff00000u;

// The coarse tables follow the first-level table directly, from 0xc0784000. Each takes 1 KB, so
// each lies on the 1 KB boundary its descriptor needs.
constexpr uint32_t L2_BASE = MEM_PAGE_TABLE + MEM_PAGE_L1_ENTRIES * 4;
constexpr uint32_t L2_TABLE_SIZE = MEM_PAGE_L2_ENTRIES * 4;

mem_map_t the_map = mem_map_build(MEM_IMAGE_BSS_END);
// Index of the next free coarse table. mmu_init uses 53 for the DRAM below the DSP area and one
// for the vector megabyte, which is all of MEM_PAGE_L2_TABLES; paging another megabyte needs a
// larger table area.
uint32_t l2_used;

// The table lives in DRAM, where a debugger reads it: explicit little-endian words.
void put32(uint32_t phys, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(dram_virt(phys));
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get32(uint32_t phys)
{
    const auto* p = static_cast<const uint8_t*>(dram_virt(phys));
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One 4-byte entry per megabyte: 0xc2000000 has index 0xc20 and its entry lies at 0xc0783080.
uint32_t l1_addr(uint32_t va) { return MEM_PAGE_TABLE + (va >> 20) * 4; }

// A coarse table for the megabyte at va whose page k maps to first_page + k * 4 KB.
void map_coarse(uint32_t va, uint32_t first_page, uint32_t bits)
{
    const uint32_t table = L2_BASE + l2_used++ * L2_TABLE_SIZE;
    for (uint32_t k = 0; k < MEM_PAGE_L2_ENTRIES; ++k)
        put32(table + k * 4, (first_page + k * PAGE) | bits);
    put32(l1_addr(va), table | L1_COARSE);
}

// New small-page descriptors for every page touching [start, end], an inclusive range of DRAM
// mapped one to one through coarse tables.
void set_pages(uint32_t start, uint32_t end, uint32_t bits)
{
    // The start is rounded down to its page. The 64-bit counter lets the loop end even when the
    // range reaches the top of the address space.
    for (uint64_t va = start & ~(PAGE - 1); va <= end; va += PAGE) {
        const uint32_t l1 = get32(l1_addr(uint32_t(va)));
        const uint32_t table = l1 & ~0x3ffu;
        // Page 0xc0041000 is entry 0x41 of its table. The virtual address serves as the physical
        // one, so this must not be used on the vector megabyte.
        put32(table + ((uint32_t(va) >> 12) & 0xff) * 4, uint32_t(va) | bits);
    }
}

mem_region_t region(uint32_t start, uint32_t end, uint32_t size) { return {start, end, size}; }

} // namespace

mem_map_t mem_map_build(uint32_t bss_end)
{
    mem_map_t m{};
    // For the linked image, 0xc07ba490 + 0x10000 rounds down to 0xc07c0000.
    const uint32_t cached = mem_cached_heap_start(bss_end);
    m.fios_dma = region(MEM_FIOS_DMA_START, MEM_FIOS_DMA_START + MEM_FIOS_DMA_SIZE - 1, MEM_FIOS_DMA_SIZE);
    m.reserved1 = region(0, 0, 0);
    m.reserved2 = region(0, 0, 0);
    m.rtos_app = region(MEM_IMAGE_START, bss_end - 1, bss_end - MEM_IMAGE_START);
    m.ramdisk = region(0, 0, 0);
    m.dsp = region(MEM_DSP_START, MEM_DSP_START + MEM_DSP_SIZE - 1, MEM_DSP_SIZE);
    m.noncached_heap = region(MEM_NONCACHED_HEAP_START, MEM_NONCACHED_HEAP_START + MEM_NONCACHED_HEAP_SIZE - 1,
                              MEM_NONCACHED_HEAP_SIZE);
    // Takes whatever lies between the image and the non-cached heap, so a larger image shrinks
    // this heap and moves nothing above it.
    m.cached_heap = region(cached, MEM_NONCACHED_HEAP_START - 1, MEM_NONCACHED_HEAP_START - cached);
    // Both second heaps are empty although their addresses are not 0; users must test size, not
    // start or end.
    m.cached_heap2 = region(0xc8000000u, 0xc7ffffffu, 0);
    m.noncached_heap2 = region(0xc7ffffffu, 0xc7ffffffu, 0);
    m.total = MEM_TOTAL_SIZE;
    return m;
}

const mem_map_t* mem_map_get() { return &the_map; }

void mmu_init()
{
    the_map = mem_map_build(MEM_IMAGE_BSS_END);

    // The MMU is off while the table is rewritten, so no translation can use a half-built one.
    cpu_ctrl_write(cpu_ctrl_read() & ~CTRL_MMU);

    l2_used = 0;
    const uint32_t dram_cached_end = MEM_DSP_START; // DRAM below the DSP area is paged
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after the last megabyte and
    // the loop would never end.
    for (uint64_t va = 0; va < (uint64_t(1) << 32); va += MB) {
        const auto v = uint32_t(va);
        if (v >= 0x60000000u && v < 0x80000000u)
            put32(l1_addr(v), v | L1_SECTION_IO);
        else if (v >= DRAM_PHYS_BASE && v < dram_cached_end)
            map_coarse(v, v, PG_RW_WB);
        else if (v >= MEM_DSP_START && v < DRAM_PHYS_BASE + DRAM_SIZE)
            put32(l1_addr(v), v | L1_SECTION_IO);
        else if (v == HIGH_MB)
            // The vector page 0xffff0000 shows the image start, where the vectors lie.
            map_coarse(v, MEM_IMAGE_START - (VECTOR_PAGE - HIGH_MB), PG_RO_WT);
        else
            put32(l1_addr(v), L1_FAULT);
    }

    const mem_map_t& m = the_map;
    // Runs after the loop because set_pages finds each coarse table through its first-level entry.
    // These calls replace the write-back attributes given to all paged DRAM.
    set_pages(m.fios_dma.start, m.fios_dma.end, PG_RW_NC);
    // MEM_IMAGE_RO_END is exclusive and set_pages takes an inclusive end; without the -1 the first
    // data page would become read-only.
    set_pages(MEM_IMAGE_START, MEM_IMAGE_RO_END - 1, PG_RO_WT);
    set_pages(m.noncached_heap.start, m.noncached_heap.end, PG_RW_NC);
    // An empty region must be skipped: its addresses lie in the DSP area, which is mapped by
    // sections and has no coarse table to change.
    if (m.noncached_heap2.size != 0)
        set_pages(m.noncached_heap2.start, m.noncached_heap2.end, PG_RW_NC);

    mmu_enable();
}

void mmu_enable()
{
    // The table base is loaded and old cache lines and translations are dropped before the control
    // write below starts using them.
    mmu_set_ttb(MEM_PAGE_TABLE);
    dcache_inv_all();
    dtlb_inv_all();
    mmu_set_domains(1); // domain 0 client, the others no access
    uint32_t ctrl = cpu_ctrl_read();
    ctrl &= ~(CTRL_SYS_PROT | CTRL_ALIGN);
    ctrl |= CTRL_ROM_PROT | CTRL_ICACHE | CTRL_HIGH_VECTORS | CTRL_MMU | CTRL_DCACHE | CTRL_WBUF;
    // Protection, caches and MMU are switched by one write, so the new access rules hold from the
    // first translated access.
    cpu_ctrl_write(ctrl);
}

int mmu_translate(uint32_t va, uint32_t* phys, bool* writable)
{
    const uint32_t l1 = get32(l1_addr(va));
    uint32_t ap;
    // The low two bits give the descriptor type. Every fault returns before *phys or *writable is
    // written.
    switch (l1 & 3) {
    case 2: // section
        // Only domain 0 is open, so a descriptor in another domain counts as a fault.
        if (((l1 >> 5) & 0xf) != 0)
            return -1;
        *phys = (l1 & 0xfff00000u) | (va & 0xfffffu);
        ap = (l1 >> 10) & 3;
        break;
    case 1: { // coarse table
        if (((l1 >> 5) & 0xf) != 0)
            return -1;
        const uint32_t l2 = get32((l1 & ~0x3ffu) + ((va >> 12) & 0xff) * 4);
        // Only small pages are accepted; the other second-level types are treated as faults.
        if ((l2 & 3) != 2)
            return -1;
        *phys = (l2 & 0xfffff000u) | (va & 0xfffu);
        // For 0xffff0abc, address bits 10 and 11 are 2, so the access bits are taken from bit 8
        // upwards.
        ap = (l2 >> (4 + 2 * ((va >> 10) & 3))) & 3; // the 1 KB subpage's access bits
        break;
    }
    default:
        return -1;
    }
    // System protection off, ROM protection on: access bits 0 mean read-only.
    *writable = ap != 0;
    return 0;
}

void mem_usage_print(const mem_map_t* map)
{
    struct line {
        const char* fmt;
        const mem_region_t* r;
    };
    // The two reserved regions are not in this list, so they would stay unprinted even with a
    // size.
    const line lines[] = {
        {"fios/dma:           0x%08x - 0x%08x [0x%08x]", &map->fios_dma},
        {"rtos + app:         0x%08x - 0x%08x [0x%08x]", &map->rtos_app},
        {"cached heap:        0x%08x - 0x%08x [0x%08x]", &map->cached_heap},
        {"non-cached heap:    0x%08x - 0x%08x [0x%08x]", &map->noncached_heap},
        {"ramdisk:            0x%08x - 0x%08x [0x%08x]", &map->ramdisk},
        {"dsp:                0x%08x - 0x%08x [0x%08x]", &map->dsp},
        {"cached_heap2:       0x%08x - 0x%08x [0x%08x]", &map->cached_heap2},
        {"non-cached_heap2:   0x%08x - 0x%08x [0x%08x]", &map->noncached_heap2},
    };
    printk("Memory Usage:");
    for (const line& l : lines) {
        if (l.r->size != 0)
            printk(l.fmt, l.r->start, l.r->end, l.r->size);
    }
    printk("total memory: 0x%08x", map->total);
}

// Only the words a chip version uses are written. The others keep the caller's values, and with
// version 4 or one above 5 nothing is written.
void dsp_mem_layout(dsp_layout_record_t* layout)
{
    uint32_t v = 0, w = 0, c = 0;
    rct_get_chip_version(&v, &w, &c);
    uint32_t* word = layout->word;
    if (v <= 2) {
        word[0] = 0xc7e00000u;
        word[1] = 0xc7f00000u;
        word[4] = 0xc7eb9c00u;
    } else if (v == 3) {
        word[0] = 0xc7b00000u;
        word[2] = 0xc7c00000u;
        word[3] = 0xc7d00000u;
        word[4] = 0xc7bb9c00u;
    } else if (v == 5 && w == 3) {
        // This case has to come before the plain version 5 branch, which would match it too.
        word[0] = 0xc7d00000u;
        word[2] = 0xc7f00000u;
        word[4] = 0xc7e80000u;
    } else if (v == 5) {
        word[0] = 0xc7a00000u;
        word[2] = 0xc7c00000u;
        word[3] = 0xc7d00000u;
        word[4] = 0xc7b80000u;
    }
}
