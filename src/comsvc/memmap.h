// The firmware's memory map: how the 128 MB of DRAM (0xc0000000-0xc7ffffff) is divided, and the
// page table built from it before the kernel dispatches.
//
// The addresses are those of the camera's link map. On the host the image's code runs from the
// host's own memory, so the image region [MEM_IMAGE_START, MEM_IMAGE_BSS_END) stands for where
// the image lies in DRAM; the page table and the print service's record really live there (inside
// the uninitialised data), so a debugger reading DRAM sees the same table the hardware walks and
// the same log offsets the firmware keeps.
#pragma once

#include <cstdint>

// Fixed areas below the image.
inline constexpr uint32_t MEM_FIOS_DMA_START = 0xc0000000u;  // bounce area of the flash I/O DMA
inline constexpr uint32_t MEM_FIOS_DMA_SIZE = 0x80000u;
inline constexpr uint32_t MEM_DSP_LOG_BASE = 0xc0080000u;    // DSP memory log, 4096 records of 32 bytes
inline constexpr uint32_t MEM_DSP_LOG_SIZE = 0x20000u;
inline constexpr uint32_t MEM_CORE_LOG_BASE = 0xc00a0000u;   // core memory log (printk), 128 KB
inline constexpr uint32_t MEM_CORE_LOG_SIZE = 0x20000u;

// The image as linked: code and read-only data, then data and uninitialised data.
inline constexpr uint32_t MEM_IMAGE_START = 0xc0100000u;
inline constexpr uint32_t MEM_IMAGE_RO_END = 0xc0500000u;     // end of the read-only data (exclusive)
inline constexpr uint32_t MEM_IMAGE_BSS_END = 0xc07ba490u;    // end of the uninitialised data (exclusive)
// The page table inside the uninitialised data: a 16 KB first-level table, then 54 coarse tables.
inline constexpr uint32_t MEM_PAGE_TABLE = 0xc0780000u;       // 16 KB aligned
inline constexpr uint32_t MEM_PAGE_L1_ENTRIES = 4096;
inline constexpr uint32_t MEM_PAGE_L2_TABLES = 54;
inline constexpr uint32_t MEM_PAGE_L2_ENTRIES = 256;
inline constexpr uint32_t MEM_PAGE_TABLE_SIZE =
    MEM_PAGE_L1_ENTRIES * 4 + MEM_PAGE_L2_TABLES * MEM_PAGE_L2_ENTRIES * 4;
// The print service's record (where its memory logs are, how far they are written and read), in
// the uninitialised data below the page table: a debugger reads the logs' offsets there.
inline constexpr uint32_t MEM_PRINT_RECORD = 0xc0770000u;
inline constexpr uint32_t MEM_PRINT_RECORD_SIZE = 4672;

// Heaps and the DSP area.
inline constexpr uint32_t MEM_NONCACHED_HEAP_START = 0xc34a0000u;  // memory pool 2
inline constexpr uint32_t MEM_NONCACHED_HEAP_SIZE = 0x60000u;
inline constexpr uint32_t MEM_DSP_START = 0xc3500000u;
inline constexpr uint32_t MEM_DSP_SIZE = 0x4b00000u;
inline constexpr uint32_t MEM_TOTAL_SIZE = 0x8000000u;

// The cached heap (memory pool 1) starts 64 KB above the uninitialised data, on a 64 KB boundary,
// and reaches up to the non-cached heap.
constexpr uint32_t mem_cached_heap_start(uint32_t bss_end) { return (bss_end + 0x10000u) & ~0xffffu; }
inline constexpr uint32_t MEM_CACHED_HEAP_START = mem_cached_heap_start(MEM_IMAGE_BSS_END);
inline constexpr uint32_t MEM_CACHED_HEAP_SIZE = MEM_NONCACHED_HEAP_START - MEM_CACHED_HEAP_START;

static_assert(MEM_PAGE_TABLE % 0x4000 == 0);
static_assert(MEM_PAGE_TABLE >= MEM_IMAGE_RO_END && MEM_PAGE_TABLE + MEM_PAGE_TABLE_SIZE <= MEM_IMAGE_BSS_END);
static_assert(MEM_CORE_LOG_BASE + MEM_CORE_LOG_SIZE <= MEM_IMAGE_START);
static_assert(MEM_PRINT_RECORD % 4 == 0);
static_assert(MEM_PRINT_RECORD >= MEM_IMAGE_RO_END && MEM_PRINT_RECORD + MEM_PRINT_RECORD_SIZE <= MEM_PAGE_TABLE);

// One region: start, inclusive end, size in bytes (0 marks an empty region).
struct mem_region_t {
    uint32_t start;
    uint32_t end;
    uint32_t size;
};

// The memory map, in this order, as a debugger reads it.
struct mem_map_t {
    mem_region_t fios_dma;
    mem_region_t reserved1;
    mem_region_t reserved2;
    mem_region_t rtos_app;
    mem_region_t ramdisk;
    mem_region_t dsp;
    mem_region_t noncached_heap;
    mem_region_t cached_heap;
    mem_region_t cached_heap2;
    mem_region_t noncached_heap2;
    uint32_t total;
};
static_assert(sizeof(mem_map_t) == 10 * 12 + 4);

// The map for an image whose uninitialised data ends at bss_end (exclusive).
mem_map_t mem_map_build(uint32_t bss_end);

// The one memory map. Written by mmu_init before the kernel dispatches; until then (and in unit
// tests that start no firmware) it already holds the values of this build's link map.
const mem_map_t* mem_map_get();

// Writes the memory map, builds the page table and turns the MMU and the caches on. Once, from
// prekernel_init, with interrupts masked.
void mmu_init();
// Loads the page-table base and turns the MMU and the caches on.
void mmu_enable();
// Prints the memory map through printk.
void mem_usage_print(const mem_map_t* map);

// Where the DSP's work areas lie for the chip in use: five 32-bit addresses.
struct dsp_layout_record_t {
    uint32_t word[5];
};
void dsp_mem_layout(dsp_layout_record_t* layout);

// Translates a virtual address through the page table the way the MMU walks it. Returns 0 and sets
// *phys, or -1 for a fault; *writable tells whether a write in privileged mode is allowed.
int mmu_translate(uint32_t va, uint32_t* phys, bool* writable);
