/*
 * Checks aligned buffers, the hole listing and the time stamps, with each test body run as a
 * kernel task by sim::run_in_task. Each body first calls start_services, because printk and both
 * pools must be up before a block is taken or a log line compared. Address checks use physical
 * addresses from dram_phys, and printed text is read back as the core log lines that follow a
 * printed marker.
 */
#include "src/comsvc/mempool.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"

namespace mempool_test {

// Runs again at the start of each test, so printk is shut down before it is started; it comes
// before the pools because mempool_init reports a failure through it.
void start_services()
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
}

bool inside(const mem_region_t& r, const void* p, uint32_t len)
{
    const uint32_t phys = dram_phys(p);
    return phys >= r.start && phys + len <= r.start + r.size;
}

TEST(Mempool, AlignedBuffers)
{
    struct Case {
        uint32_t size;
        uint32_t align;
        int cached;
    };
    // Both pools, alignments from 1 to 65536, and a buffer smaller than its alignment: {1, 65536,
    // 0} needs a block of 1 + 2 * 65536 = 131073 bytes.
    const Case cases[] = {
        {512, 512, 1}, {64, 8, 1}, {1024, 1024, 0}, {100, 32, 0}, {10, 1, 1}, {4096, 4096, 1}, {1, 65536, 0},
    };
    sim::run_in_task([&] {
        start_services();
        const mem_map_t* map = mem_map_get();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.align) + "/" + std::to_string(c.cached));
            void* aligned = nullptr;
            void* raw = nullptr;
            ASSERT_EQ(get_align_buf(&aligned, &raw, c.size, c.align, c.cached), 0);
            const uint32_t step = uint32_t(static_cast<uint8_t*>(aligned) - static_cast<uint8_t*>(raw));
            EXPECT_EQ(dram_phys(aligned) % c.align, 0u);
            // Always past raw, even when raw was aligned already.
            EXPECT_GE(step, 1u);
            EXPECT_LE(step, c.align);
            // With align 8, a raw address with remainder 5 gives a step of 3, and one with
            // remainder 0 gives the full 8.
            EXPECT_EQ(step, c.align - dram_phys(raw) % c.align);
            EXPECT_TRUE(inside(c.cached ? map->cached_heap : map->noncached_heap, raw, c.size + 2 * c.align));
            EXPECT_EQ(rel_align_buf(raw, c.cached), 0);
        }
    });
}

TEST(Mempool, Failures)
{
    sim::run_in_task([] {
        start_services();
        void* aligned = nullptr;
        void* raw = nullptr;
        printk("marker");
        EXPECT_EQ(get_align_buf(&aligned, &raw, MEM_NONCACHED_HEAP_SIZE, 32, 0), -1);
        // The total is 0xffffffff + 2 * 0x80000000 = 0x1ffffffff, more than 32 bits hold, so it is
        // refused before the pool is asked.
        EXPECT_EQ(get_align_buf(&aligned, &raw, 0xffffffffu, 0x80000000u, 1), -1);
        // Align 0 has to be refused before the remainder by align is taken.
        EXPECT_EQ(get_align_buf(&aligned, &raw, 16, 0, 1), -1);
        // The outputs are written only once a block has been obtained.
        EXPECT_EQ(aligned, nullptr);
        static int not_from_a_pool;
        EXPECT_EQ(rel_align_buf(&not_from_a_pool, 1), -1);
        EXPECT_EQ(core_log_after("marker"),
                  (std::vector<std::string>{"pget_mpl() failed in get_align_buf", "pget_mpl() failed in get_align_buf",
                                            "pget_mpl() failed in get_align_buf", "rel_mpl() failed in rel_align_buf"}));
    });
}

// Each pool's area, then its free holes in address order (shown 256 bytes past their start) with
// their count and total.
TEST(Mempool, StatusPrint)
{
    sim::run_in_task([] {
        start_services();
        const mem_map_t* map = mem_map_get();
        const uint32_t start = map->noncached_heap.start;
        const uint32_t size = map->noncached_heap.size;
        void* blk[3] = {};
        for (void*& b : blk)
            ASSERT_EQ(pget_mpl(MPL_NONCACHED, 0x1000, &b), E_OK);
        ASSERT_EQ(dram_phys(blk[0]), start) << "first fit from the bottom";
        // Freeing the middle one of three 0x1000 blocks leaves two holes that cannot merge: 0x1000
        // bytes at offset 0x1000, and the rest from offset 0x3000. Together they make size -
        // 0x2000.
        ASSERT_EQ(rel_mpl(MPL_NONCACHED, blk[1]), E_OK);
        printk("marker");
        mpl_status_print();
        auto line = [](const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
            char text[80];
            std::snprintf(text, sizeof(text), fmt, a, b, c);
            return std::string(text);
        };
        const std::vector<std::string> lines = core_log_after("marker");
        ASSERT_GE(lines.size(), 8u);
        EXPECT_EQ(lines[0], " ID      ADDR       SIZE");
        EXPECT_EQ(lines[1], std::string(26, '='));
        // The listing prints id - 1, so pool 1 appears as 0.
        EXPECT_EQ(lines[2], line("\n%08d 0x%08x 0x%08x", 0, map->cached_heap.start, map->cached_heap.size));
        // Pool 2 is last: its area line, two holes, the count and the sum.
        const std::vector<std::string> pool2(lines.end() - 5, lines.end());
        const std::vector<std::string> expected = {
            line("\n%08d 0x%08x 0x%08x", 1, start, size),
            line("         0x%08x 0x%08x", start + 0x1000 + 256, 0x1000),
            line("         0x%08x 0x%08x", start + 0x3000 + 256, size - 0x3000),
            " HOLES              00000002",
            line(" SUM                0x%08x", size - 0x2000),
        };
        EXPECT_EQ(pool2, expected);
        // Pool 1 lists its holes too, and its count matches them.
        const auto pool1_end = lines.end() - 5;
        ASSERT_GE(pool1_end - lines.begin(), 5);
        const std::string& holes1 = *(pool1_end - 2);
        ASSERT_EQ(holes1.rfind(" HOLES              ", 0), 0u) << holes1;
        // Pool 1's holes lie between its area line, at index 2, and its HOLES line, so the check
        // holds for whatever number of holes the pool has.
        const long listed = pool1_end - 2 - (lines.begin() + 3);
        EXPECT_EQ(std::stol(holes1.substr(20)), listed);
        EXPECT_GE(listed, 1);
    });
}

TEST(Mempool, TimeStamps)
{
    sim::run_in_task([] {
        start_services();
        SYSTIM start{}, end{};
        get_time_start(&start);
        dly_tsk(25);
        // get_time_end subtracts the two ltime fields, and the 25 ms delay must come out exactly.
        EXPECT_EQ(get_time_end(&start, &end), 25u);
    });
}

} // namespace mempool_test
