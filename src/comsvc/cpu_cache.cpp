// Cache maintenance, lockdown and the cache description, over the system-control coprocessor.
#include "src/comsvc/cpu_support.h"

#include "sim/cpu/cp15.h"
#include "sim/soc/regs.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

namespace {

constexpr uint32_t LINE_MASK = ~(CACHE_LINE - 1);
constexpr uint32_t LOCK_MAX_LINES = 128;
constexpr unsigned LOCKDOWN_D_OP2 = 0, LOCKDOWN_I_OP2 = 1;

// The address the cache sees: the physical address for DRAM, the host address cut to 32 bits for
// anything else (host memory has no cache to maintain, but the line arithmetic stays the same).
uint32_t cache_addr(const void* p)
{
    const auto host = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(dram_virt(DRAM_PHYS_BASE));
    if (base != 0 && host >= base && host - base < DRAM_SIZE)
        return DRAM_PHYS_BASE + uint32_t(host - base);
    return uint32_t(host);
}

// The non-cached heap is never cached, so maintenance of it is skipped altogether.
bool never_cached(uint32_t addr)
{
    return addr >= MEM_NONCACHED_HEAP_START && addr - MEM_NONCACHED_HEAP_START < MEM_NONCACHED_HEAP_SIZE;
}

void c7_write(unsigned crm, unsigned op2, uint32_t value) { cp15_write(CP15_C7_CACHE, 0, crm, op2, value); }

// Every line from the start rounded down to the end rounded up.
void each_line(uint32_t addr, uint32_t len, unsigned crm)
{
    const uint64_t end = (uint64_t(addr) + len + CACHE_LINE - 1) & ~uint64_t(CACHE_LINE - 1);
    for (uint64_t line = addr & LINE_MASK; line < end; line += CACHE_LINE)
        c7_write(crm, 1, uint32_t(line));
}

uint32_t lines_covering(uint32_t addr, uint32_t len)
{
    const uint64_t end = (uint64_t(addr) + len + CACHE_LINE - 1) & ~uint64_t(CACHE_LINE - 1);
    return uint32_t((end - (addr & LINE_MASK)) / CACHE_LINE);
}

int lock_region(const void* p, uint32_t len, unsigned lockdown_op2)
{
    const uint32_t addr = cache_addr(p);
    if (lines_covering(addr, len) > LOCK_MAX_LINES)
        return -1;
    const uint32_t locked = cp15_read(CP15_C9_LOCKDOWN, 0, 0, lockdown_op2);
    uint32_t way = 8;
    for (uint32_t bit = 1; bit <= 4; bit <<= 1) {
        if (!(locked & bit)) {
            way = bit;
            break;
        }
    }
    // Allocation only into the chosen way while the lines are fetched, then that way is locked.
    cp15_write(CP15_C9_LOCKDOWN, 0, 0, lockdown_op2, 0xfu & ~way);
    if (lockdown_op2 == LOCKDOWN_I_OP2) {
        each_line(addr, len, CP15_C7_PREFETCH_I_CRM);
    } else {
        // The data cache fills on a load.
        const auto* bytes = static_cast<const volatile uint8_t*>(p);
        for (uint32_t off = 0; off < len; off += CACHE_LINE)
            (void)bytes[off];
    }
    cp15_write(CP15_C9_LOCKDOWN, 0, 0, lockdown_op2, locked | way);
    return int(way);
}

uint16_t cache_size_kb(uint32_t code)
{
    return code >= 3 && code <= 8 ? uint16_t(4u << (code - 3)) : 0;
}

void decode_cache(uint32_t field, uint16_t& size, uint16_t& assoc, uint16_t& mult, uint16_t& line)
{
    size = cache_size_kb((field >> 6) & 0xf);
    assoc = ((field >> 3) & 7) == 2 ? 4 : 0;
    mult = (field >> 2) & 1;
    line = (field & 3) == 2 ? 32 : 0;
}

cache_info_t info;

} // namespace

void clean_d_cache_region(const void* p, uint32_t len)
{
    const uint32_t addr = cache_addr(p);
    if (never_cached(addr))
        return;
    if (len >= CACHE_WHOLE_THRESHOLD)
        dcache_clean_all();
    else
        each_line(addr, len, CP15_C7_CLEAN_D_CRM);
    drain_write_buffer();
}

void flush_d_cache_region(const void* p, uint32_t len)
{
    const uint32_t addr = cache_addr(p);
    if (never_cached(addr))
        return;
    if (len >= CACHE_WHOLE_THRESHOLD)
        dcache_clean_inv_all();
    else
        each_line(addr, len, CP15_C7_CLEAN_INV_D_CRM);
    drain_write_buffer();
}

// Callers pass line-aligned buffers: the start is used as it is and only whole lines of the
// length are invalidated, so a partial line of a neighbour is never thrown away.
void inv_d_cache_region(const void* p, uint32_t len)
{
    const uint32_t addr = cache_addr(p);
    if (never_cached(addr))
        return;
    for (uint32_t i = 0; i < len / CACHE_LINE; ++i)
        c7_write(CP15_C7_INV_D_CRM, 1, addr + i * CACHE_LINE);
}

void cache_inv_all() { c7_write(CP15_C7_INV_ID_CRM, 0, 0); }
void icache_inv_all() { c7_write(CP15_C7_INV_I_CRM, 0, 0); }
void dcache_inv_all() { c7_write(CP15_C7_INV_D_CRM, 0, 0); }

void dcache_clean_all()
{
    while (!(cp15_read(CP15_C7_CACHE, 0, CP15_C7_CLEAN_D_CRM, 3) & CP15_TEST_CLEAN_DONE)) {
    }
}

void dcache_clean_inv_all()
{
    while (!(cp15_read(CP15_C7_CACHE, 0, CP15_C7_CLEAN_INV_D_CRM, 3) & CP15_TEST_CLEAN_DONE)) {
    }
}

void dcache_clean_inv_all_icache_inv()
{
    dcache_clean_inv_all();
    icache_inv_all();
}

void drain_write_buffer() { c7_write(CP15_C7_CLEAN_D_CRM, 4, 0); }

int icache_lock_region(const void* addr, uint32_t len) { return lock_region(addr, len, LOCKDOWN_I_OP2); }
int dcache_lock_region(const void* addr, uint32_t len) { return lock_region(addr, len, LOCKDOWN_D_OP2); }

void icache_lock_restore(uint32_t ways) { cp15_write(CP15_C9_LOCKDOWN, 0, 0, LOCKDOWN_I_OP2, ways & 0xfu); }

void cache_info_read()
{
    const uint32_t id = cp15_read(CP15_C0_ID, 0, 0, 0);
    const uint32_t type = cp15_read(CP15_C0_ID, 0, 0, 1);
    info.trademark = uint16_t(id >> 24);
    info.architecture = uint16_t((id >> 16) & 0xf);
    info.part_number = uint16_t((id >> 4) & 0xfff);
    info.revision = uint16_t(id & 0xf);
    info.write_back = ((type >> 25) & 0xf) == 0xe;
    info.separate = (type >> 24) & 1;
    decode_cache(type >> 12, info.d_size_kb, info.d_assoc, info.d_mult, info.d_line);
    decode_cache(type, info.i_size_kb, info.i_assoc, info.i_mult, info.i_line);
}

const cache_info_t* cache_info_get() { return &info; }

void cache_info_print()
{
    if (info.trademark == 0)
        cache_info_read();
    printk("cache id trademark: 0x%x", info.trademark);
    printk("cache id architecture: 0x%x", info.architecture);
    if (info.architecture == 6)
        printk("Architecture (ARMv5TEJ)");
    printk("cache id part number: 0x%x", info.part_number);
    printk("cache id revision: 0x%x", info.revision);
    printk("%s", info.write_back ? "cache type: write back" : "cache type: write through");
    printk("%s", info.separate ? "separate i-cache and d-cache" : "unified cache");
    printk("cache type d-cache size: %d KB", info.d_size_kb);
    printk("cache type d-cache associativities: 0x%x", info.d_assoc);
    printk("cache type d-cache multiplier: 0x%x", info.d_mult);
    printk("cache type d-cache line size: %d byte", info.d_line);
    printk("cache type i-cache size: %d KB", info.i_size_kb);
    printk("cache type i-cache associativities: 0x%x", info.i_assoc);
    printk("cache type i-cache multiplier: 0x%x", info.i_mult);
    printk("cache type i-cache line size: %d byte", info.i_line);
}

void cache_sync_hook_clean() {}
void cache_sync_hook_inv() {}
void trap_install_hook() {}
