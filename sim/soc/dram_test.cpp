/*
 * Checks the DRAM window from both sides: the firmware's physical addresses against the host
 * mapping, then the host mapping against its backing file. The first two tests are tables built
 * around the window's edges, 0xc0000000 and 0xc7ffffff. The last one writes through the window and
 * looks at the same bytes through a second mapping, before and after a clear.
 */
#include "sim/soc/dram.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "sim/soc/regs.h"

namespace sim {
namespace dram_test {

TEST(Dram, PhysicalAndHostAddressesConvertBothWays)
{
    struct conv_case {
        uint32_t phys;
        bool inside;
    };
    const conv_case cases[] = {
        {0xc0000000, true},  {0xc7ffffff, true},  {0xc0100000, true}, {0xc8000000, false},
        {0xbfffffff, false}, {0x00000000, false}, {0xffffffff, false}, {0x60003000, false},
    };
    for (const auto& c : cases) {
        void* p = dram_virt(c.phys);
        if (!c.inside) {
            EXPECT_EQ(p, nullptr) << std::hex << c.phys;
            continue;
        }
        ASSERT_NE(p, nullptr) << std::hex << c.phys;
        EXPECT_EQ(static_cast<uint8_t*>(p) - dram_base(), ptrdiff_t(c.phys - DRAM_PHYS_BASE));
        EXPECT_EQ(dram_phys(p), c.phys);
    }
    int on_stack = 0;
    // Zero can serve as the answer for a foreign pointer because physical address 0 lies outside
    // the window.
    EXPECT_EQ(dram_phys(&on_stack), 0u);
    EXPECT_EQ(dram_phys(dram_base() + DRAM_SIZE), 0u) << "one past the end is outside";
}

TEST(Dram, ContainsChecksTheWholeRange)
{
    struct range_case {
        uint32_t phys;
        size_t len;
        bool want;
    };
    // The edge pair shows the end is exclusive: 0xc7fffffc + 4 is 0xc8000000 and fits, one byte
    // further does not. The last length has its low 32 bits all zero, so a check that narrowed it
    // would see an empty range.
    const range_case cases[] = {
        {0xc0000000, DRAM_SIZE, true},
        {0xc0000000, DRAM_SIZE + 1, false},
        {0xc7fffffc, 4, true},
        {0xc7fffffd, 4, false},
        {0xbffffffc, 8, false},
        {0xffffff00, 0x200, false}, // would wrap a 32-bit sum
        {0xc0001000, size_t(1) << 40, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dram_contains(c.phys, c.len), c.want) << std::hex << c.phys << " + " << c.len;
}

TEST(Dram, ClearZeroesAndTheFileSharesTheBytes)
{
    auto* p = static_cast<uint8_t*>(dram_virt(0xc0123450));
    std::memcpy(p, "camera", 6);

    // A second mapping of the backing file (what a program started by exec would map).
    void* other = mmap(nullptr, DRAM_SIZE, PROT_READ, MAP_SHARED, dram_fd(), 0);
    ASSERT_NE(other, MAP_FAILED);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(other) + 0x123450, "camera", 6), 0);

    uint8_t* before = dram_base();
    dram_clear();
    EXPECT_EQ(dram_base(), before) << "the window stays where it is";
    EXPECT_EQ(p[0], 0);
    // The zeros must reach the shared file itself, not just this process's view of it.
    EXPECT_EQ(static_cast<uint8_t*>(other)[0x123450], 0);
    munmap(other, DRAM_SIZE);
}

} // namespace dram_test
} // namespace sim
