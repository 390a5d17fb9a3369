/*
 * Drives a bank through its registers and board inputs and checks pin levels, edge and level
 * triggers, the summary line and the faults on bad accesses. The fixture records each summary
 * change in a vector, so tests can check the calls made as well as the final level. The trigger
 * table and the death test build their own banks with no callback.
 */
#include "sim/soc/gpio.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace gpio_test {

class GpioBankTest : public testing::Test {
protected:
    // Declared before bank so that it outlives it: the bank's destructor may still push a final
    // false.
    std::vector<bool> summary; // every change of the summary line
    gpio_bank bank{1, [this](bool level) { summary.push_back(level); }};

    void w(uint32_t off, uint32_t v) { bank.write32(off, v); }
    uint32_t r(uint32_t off) { return bank.read32(off); }
    bool line() const { return !summary.empty() && summary.back(); }
};

TEST_F(GpioBankTest, DataWritesOnlyThroughTheMask)
{
    // All pins become outputs so that data reads return the latch, not the board's zeros.
    w(GPIO_DIR, 0xffffffff);
    w(GPIO_MASK, 0x0000ff00);
    w(GPIO_DATA, 0xffffffff);
    EXPECT_EQ(r(GPIO_DATA), 0x0000ff00u);
    // Only bit 8 is writable now, so writing 0 turns 0xff00 into 0xfe00.
    w(GPIO_MASK, 0x00000100);
    w(GPIO_DATA, 0);
    EXPECT_EQ(r(GPIO_DATA), 0x0000fe00u);
}

TEST_F(GpioBankTest, InputsReadTheBoardAndOutputsTheLatch)
{
    w(GPIO_MASK, 0xffffffff);
    w(GPIO_DIR, 0x1);       // pin 0 output, pin 1 input
    // Both latch bits are set, but pin 1 is an input and reads the board's low, giving 0x1.
    w(GPIO_DATA, 0x3);
    bank.set_input(1, false);
    bank.set_input(0, false); // ignored: the chip drives pin 0
    EXPECT_EQ(r(GPIO_DATA) & 3, 0x1u);
    bank.set_input(1, true);
    EXPECT_EQ(r(GPIO_DATA) & 3, 0x3u);
    EXPECT_TRUE(bank.output(0));
    EXPECT_FALSE(bank.output(1)) << "an input drives nothing";
    w(GPIO_FUNC, 0x1);
    EXPECT_FALSE(bank.is_output(0)) << "a hardware-function pin is not a software output";
}

TEST_F(GpioBankTest, TriggerTable)
{
    struct Case {
        const char* name;
        uint32_t sense, both, event;
        std::vector<bool> levels; // board levels applied in turn, starting from low
        bool pending;             // status after the sequence
    };
    const Case cases[] = {
        {"rising edge seen", 0, 0, 1, {true}, true},
        {"rising edge ignores falling", 0, 0, 1, {true, false}, true},
        {"falling edge not on rise", 0, 0, 0, {true}, false},
        {"falling edge", 0, 0, 0, {true, false}, true},
        {"both edges", 0, 1, 0, {true}, true},
        {"high level while high", 1, 0, 1, {true}, true},
        {"high level gone when low", 1, 0, 1, {true, false}, false},
        {"low level at rest", 1, 0, 0, {}, true},
    };
    for (const Case& c : cases) {
        // A fresh bank for each case keeps a latched edge from leaking into the next.
        gpio_bank b{0, nullptr};
        b.write32(GPIO_BANK_ENABLE, 1);
        b.write32(GPIO_SENSE, c.sense << 5);
        b.write32(GPIO_BOTH, c.both << 5);
        b.write32(GPIO_EVENT, c.event << 5);
        b.write32(GPIO_IRQ_ENABLE, 1u << 5);
        for (bool l : c.levels)
            b.set_input(5, l);
        EXPECT_EQ(b.read32(GPIO_MASKED_STATUS), c.pending ? 1u << 5 : 0u) << c.name;
    }
}

TEST_F(GpioBankTest, SummaryFollowsMaskedStatusAndClear)
{
    w(GPIO_BANK_ENABLE, 1);
    w(GPIO_EVENT, 1u << 5); // rising edge
    bank.set_input(5, true);
    EXPECT_EQ(r(GPIO_RAW_STATUS), 1u << 5);
    EXPECT_EQ(r(GPIO_MASKED_STATUS), 0u) << "not enabled";
    EXPECT_FALSE(line());
    // The edge was latched before its enable, so this write alone raises the line.
    w(GPIO_IRQ_ENABLE, 1u << 5);
    EXPECT_EQ(r(GPIO_MASKED_STATUS), 1u << 5);
    EXPECT_TRUE(line());
    w(GPIO_IRQ_CLEAR, 1u << 5);
    EXPECT_EQ(r(GPIO_MASKED_STATUS), 0u);
    EXPECT_FALSE(line());
    // Exactly two entries show that writes leaving the masked status unchanged call nothing.
    EXPECT_EQ(summary, (std::vector<bool>{true, false}));
}

TEST_F(GpioBankTest, DrivenOutputRaisesItsOwnEdge)
{
    w(GPIO_BANK_ENABLE, 1);
    w(GPIO_MASK, 0xffffffff);
    w(GPIO_DIR, 1u << 3);
    w(GPIO_BOTH, 1u << 3);
    w(GPIO_IRQ_ENABLE, 1u << 3);
    // Setting the direction left the level at 0, so this write makes the 0 to 1 edge.
    w(GPIO_DATA, 1u << 3);
    EXPECT_EQ(r(GPIO_MASKED_STATUS), 1u << 3);
}

TEST_F(GpioBankTest, BankOffRaisesNothing)
{
    w(GPIO_EVENT, 1);
    w(GPIO_IRQ_ENABLE, 1);
    bank.set_input(0, true);
    EXPECT_EQ(r(GPIO_MASKED_STATUS), 0u);
    EXPECT_FALSE(line());
    w(GPIO_BANK_ENABLE, 1);
    EXPECT_TRUE(line()) << "the latched edge shows once the bank is on";
}

TEST(GpioBankDeathTest, StrictRegisters)
{
    // EXPECT_DEATH runs each access in a child process, so the same bank serves all three.
    gpio_bank b{0, nullptr};
    EXPECT_DEATH(b.read32(GPIO_IRQ_CLEAR), "gpio0: read of an undefined or write-only register at offset 0x024");
    EXPECT_DEATH(b.write32(GPIO_MASKED_STATUS, 1), "gpio0: write to an undefined or read-only register at offset 0x020");
    EXPECT_DEATH(b.write32(0x30, 1), "offset 0x030");
}

} // namespace gpio_test
} // namespace sim
