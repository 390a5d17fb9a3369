/*
 * Checks the difference counts, the exact lines printed for them and the zero-bit counter. The
 * print tests write a marker into the core log and then compare everything logged after it, so
 * extra or missing lines fail as well.
 */
#include "src/comsvc/mem_diff.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"

namespace mem_diff_test {

std::string hex2(uint32_t v)
{
    char buf[16];
    // Pads to at least two digits as the dump's format does: 5 becomes "05", while a full address
    // keeps all its digits.
    std::snprintf(buf, sizeof(buf), "%.2x", v);
    return buf;
}

TEST(MemDiff, CountAndDump)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        // The buffers differ in the first and the last byte only, so the dump needs a neighbour on
        // each outer side.
        const uint8_t a[] = {1, 2, 3, 4, 5};
        const uint8_t b[] = {9, 2, 3, 4, 7};
        printk("marker");
        EXPECT_EQ(mem_diff_count(a, a, sizeof(a)), 0);
        EXPECT_TRUE(core_log_after("marker").empty()) << "equal buffers print nothing";
        EXPECT_EQ(mem_diff_count(a, b, sizeof(a)), 2);
        EXPECT_EQ(core_log_after("marker"), std::vector<std::string>{"(data error byte counts 2)"});
        // A fresh marker keeps the summary line of the count-only call out of the dump's expected
        // output.
        printk("marker");
        EXPECT_EQ(mem_diff_dump(a, b, sizeof(a)), 2);
        // Cuts the address to 32 bits the same way the dump does, otherwise the strings would
        // differ with 64-bit pointers.
        auto addr = [](const uint8_t* p) { return hex2(uint32_t(uintptr_t(p))); };
        // The neighbours outside the buffers show as 0.
        EXPECT_EQ(core_log_after("marker"),
                  (std::vector<std::string>{
                      "\nsrc 0x" + addr(a) + ": 0x00 [0x01] 0x02",
                      "dst 0x" + addr(b) + ": 0x00 [0x09] 0x02",
                      "\nsrc 0x" + addr(a + 4) + ": 0x04 [0x05] 0x00",
                      "dst 0x" + addr(b + 4) + ": 0x04 [0x07] 0x00",
                      "(data error byte counts 2)",
                  }));
    });
}

TEST(MemDiff, ZeroBits)
{
    struct Case {
        std::vector<uint32_t> words;
        uint32_t nbits;
        uint8_t zeros;
    };
    // With 0x0000ffff, 16 bits hold no zero, and 20 bits add the clear bits 16 to 19, giving 4. A
    // length of 0 reads no word.
    const Case cases[] = {
        {{0xffffffff}, 32, 0},
        {{0xfffffffe}, 1, 1},
        {{0xfffffffe}, 32, 1},
        {{0x0000ffff}, 16, 0},
        {{0x0000ffff}, 20, 4},
        {{0, 0}, 40, 40},
        {std::vector<uint32_t>(9, 0), 288, 32},  // 288 zeros, modulo 256
        {{0x12345678}, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_zero_bits(c.words.data(), c.nbits), c.zeros) << c.nbits;
}

} // namespace mem_diff_test
