/*
 * Checks the cache routines against a simulated CP15: each test runs inside a simulated kernel
 * task, calls a routine, then reads its effect from the operation counters, the lockdown
 * registers, the decoded description or the core log. Counters and lockdown bits build up from
 * call to call, so they are cleared or reset before the calls being measured. Test ranges are
 * written as physical addresses and become pointers only at the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/cp15.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

namespace cpu_cache_test {

constexpr uint32_t BUF = 0xc1000000; // cached heap

uint8_t* at(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

enum class op { clean, inv, flush };

// One call and the counts it must leave. An operation either walks lines or runs the whole-cache
// loop, so no row has both lines and whole nonzero.
struct range_case {
    const char* name;
    op what;
    uint32_t addr;
    uint32_t len;
    uint64_t lines;      // lines by address
    // Compared only when lines is nonzero; the zeros in the other rows are fillers.
    uint32_t first, last;
    uint64_t whole;      // whole-cache test loops
    uint64_t drains;
};

TEST(cpu_cache, range_operations_follow_the_line_arithmetic)
{
    // Clean and flush cover each 32-byte line the range touches: 64 bytes from BUF + 4 end at BUF
    // + 68 and so touch three lines. Invalidate counts len / 32 instead, so the same range gives
    // two lines and leaves the tail alone, and 31 bytes give none. From 64 KB up, clean and flush
    // switch to the whole-cache loop, while invalidate stays by line. Clean and flush drain even
    // for length 0, but not for the non-cached heap.
    const range_case cases[] = {
        {"clean aligned 64", op::clean, BUF, 64, 2, BUF, BUF + 32, 0, 1},
        {"clean unaligned start widens both ways", op::clean, BUF + 4, 64, 3, BUF, BUF + 64, 0, 1},
        {"clean one byte", op::clean, BUF + 31, 1, 1, BUF, BUF, 0, 1},
        {"clean length 0 aligned", op::clean, BUF, 0, 0, 0, 0, 0, 1},
        {"clean just below 64 KB", op::clean, BUF, 0xffff, 2048, BUF, BUF + 0xffe0, 0, 1},
        {"clean 64 KB is the whole cache", op::clean, BUF, 0x10000, 0, 0, 0, 1, 1},
        {"flush unaligned", op::flush, BUF + 16, 32, 2, BUF, BUF + 32, 0, 1},
        {"flush 1 MB is the whole cache", op::flush, BUF, 1 << 20, 0, 0, 0, 1, 1},
        {"inv 31 bytes does nothing", op::inv, BUF, 31, 0, 0, 0, 0, 0},
        {"inv keeps the unaligned start", op::inv, BUF + 4, 64, 2, BUF, BUF + 32, 0, 0},
        {"inv 96 bytes", op::inv, BUF, 96, 3, BUF, BUF + 64, 0, 0},
        {"inv 64 KB stays by line", op::inv, BUF, 0x10000, 2048, BUF, BUF + 0xffe0, 0, 0},
        {"clean non-cached heap skipped", op::clean, MEM_NONCACHED_HEAP_START + 64, 64, 0, 0, 0, 0, 0},
        {"flush non-cached heap skipped", op::flush, MEM_NONCACHED_HEAP_START, 1 << 20, 0, 0, 0, 0, 0},
        {"inv non-cached heap skipped", op::inv, MEM_NONCACHED_HEAP_START + 0x5ffe0, 32, 0, 0, 0, 0, 0},
    };
    sim::run_in_task([&] {
        for (const range_case& c : cases) {
            SCOPED_TRACE(c.name);
            sim::cp15_counts_clear();
            uint64_t lines = 0, whole = 0;
            // Taken before the call and read after it, so it has to refer to the live counters,
            // not to a copy.
            const sim::cp15_counts& n = sim::cp15_counts_get();
            switch (c.what) {
            case op::clean:
                clean_d_cache_region(at(c.addr), c.len);
                lines = n.d_clean_lines;
                whole = n.d_test_clean;
                EXPECT_EQ(n.d_clean_inv_lines + n.d_inv_lines, 0u);
                break;
            case op::flush:
                flush_d_cache_region(at(c.addr), c.len);
                lines = n.d_clean_inv_lines;
                whole = n.d_test_clean_inv;
                EXPECT_EQ(n.d_clean_lines + n.d_inv_lines, 0u);
                break;
            case op::inv:
                inv_d_cache_region(at(c.addr), c.len);
                lines = n.d_inv_lines;
                // Invalidate has no test loop, so whole stays 0; d_inv_all would show a
                // whole-cache invalidate, which would also drop dirty lines outside the range.
                EXPECT_EQ(n.d_clean_lines + n.d_clean_inv_lines + n.d_inv_all, 0u);
                break;
            }
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(whole, c.whole);
            EXPECT_EQ(n.drains, c.drains);
            if (c.lines != 0) {
                EXPECT_EQ(n.first_line, c.first);
                EXPECT_EQ(n.last_line, c.last);
            }
        }
    });
}

TEST(cpu_cache, lockdown_takes_free_ways_in_order_and_refuses_long_ranges)
{
    sim::run_in_task([] {
        // The expected way numbers below hold only if no way is locked at the start.
        sim::cp15_reset();
        uint8_t* code = at(BUF);
        sim::cp15_counts_clear();
        EXPECT_EQ(icache_lock_region(code, 4096 + 1), -1) << "129 lines";
        EXPECT_EQ(icache_lock_region(code + 16, 4096), -1) << "unaligned 4 KB covers 129 lines";
        // A refused range must be turned down before any line is prefetched or any way is locked.
        EXPECT_EQ(sim::cp15_counts_get().i_prefetch_lines, 0u);
        EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 1), 0u);

        // The result is the bit of the way taken, not its index: 1, 2, 4, 8 for ways 0 to 3. The
        // largest range accepted is 4096 / 32 = 128 lines.
        EXPECT_EQ(icache_lock_region(code, 4096), 1);
        EXPECT_EQ(sim::cp15_counts_get().i_prefetch_lines, 128u);
        EXPECT_EQ(icache_lock_region(code, 32), 2);
        EXPECT_EQ(icache_lock_region(code, 32), 4);
        EXPECT_EQ(icache_lock_region(code, 32), 8) << "ways 0-2 locked: way 3";
        EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 1), 0xfu);
        // Leaves only way 0 locked, so the next lock takes way 1 and returns 2.
        icache_lock_restore(0x1);
        EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 1), 0x1u);
        EXPECT_EQ(icache_lock_region(code, 32), 2);

        // The d-cache has its own lockdown register (last argument 0 rather than 1), so its first
        // lock gets way 0 whatever the i-cache holds.
        EXPECT_EQ(dcache_lock_region(code, 64), 1);
        EXPECT_EQ(cp15_read(CP15_C9_LOCKDOWN, 0, 0, 0), 0x1u);
        EXPECT_EQ(dcache_lock_region(code, 4097), -1);
    });
}

TEST(cpu_cache, description_is_read_from_the_id_registers_and_printed)
{
    sim::run_in_task([] {
        cache_info_read();
        const cache_info_t* i = cache_info_get();
        EXPECT_EQ(i->trademark, 0x41);
        EXPECT_EQ(i->architecture, 6);
        EXPECT_EQ(i->part_number, 0x926);
        EXPECT_EQ(i->write_back, 1);
        EXPECT_EQ(i->separate, 1);
        EXPECT_EQ(i->d_size_kb, 16);
        EXPECT_EQ(i->i_size_kb, 32);
        EXPECT_EQ(i->d_assoc, 4);
        EXPECT_EQ(i->d_line, 32);
        EXPECT_EQ(i->i_line, 32);

        printk_init();
        // A marker: the comparison covers just the lines logged after it.
        printk("-- cache --");
        cache_info_print();
        const std::vector<std::string> expected = {
            "cache id trademark: 0x41",
            "cache id architecture: 0x6",
            "Architecture (ARMv5TEJ)",
            "cache id part number: 0x926",
            "cache id revision: 0x5",
            "cache type: write back",
            "separate i-cache and d-cache",
            "cache type d-cache size: 16 KB",
            "cache type d-cache associativities: 0x4",
            "cache type d-cache multiplier: 0x0",
            "cache type d-cache line size: 32 byte",
            "cache type i-cache size: 32 KB",
            "cache type i-cache associativities: 0x4",
            "cache type i-cache multiplier: 0x0",
            "cache type i-cache line size: 32 byte",
        };
        // Whole lists are compared, so a missing, extra or reordered line fails too.
        EXPECT_EQ(core_log_after("-- cache --"), expected);
    });
}

} // namespace cpu_cache_test
