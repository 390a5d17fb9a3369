/*
 * Exercises the interrupt controller through its wires and registers, checking the status register
 * and the output to the core. A table of step strings covers the trigger types; further tests
 * cover masking, FIQ routing, output changes and out-of-range lines, and the last one goes through
 * a whole soc. The fixture records the output calls, including the one the constructor makes.
 */
#include "sim/soc/intc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/soc/eth_mac.h"
#include "sim/soc/soc.h"

namespace sim {
namespace intc_test {

// Trigger types as the firmware writes them: sense / both-edges / event bits.
struct trigger {
    const char* name;
    bool sense, both, event;
};
constexpr trigger RISING{"rising", false, false, true};
constexpr trigger FALLING{"falling", false, false, false};
constexpr trigger BOTH{"both", false, true, false};
constexpr trigger LOW{"low", true, false, false};
constexpr trigger HIGH{"high", true, false, true};

struct fixture {
    // Must stay declared before intc, whose constructor already calls the lambda that pushes into
    // it.
    std::vector<bool> irq_calls;
    intc_model intc{[this](bool v) { irq_calls.push_back(v); }};

    void configure(unsigned line, const trigger& t)
    {
        uint32_t b = 1u << line;
        // Changes only this line's bit, so several lines can be configured one after another.
        auto put = [&](uint32_t reg, bool on) {
            uint32_t v = intc.read32(reg);
            intc.write32(reg, on ? v | b : v & ~b);
        };
        put(INTC_SENSE, t.sense);
        put(INTC_BOTH, t.both);
        put(INTC_EVENT, t.event);
        // The latch is cleared before the line is enabled, so an edge left from an earlier setting
        // does not show up as pending.
        intc.write32(INTC_EDGE_CLR, b);
        intc.write32(INTC_ENABLE, b);
    }
};

// One step on a line: 'H' drives it high, 'L' low, 'P' pulses it, 'C' clears its edge latch.
// After each step the line's pending bit must match the expectation ('1' or '0').
struct trigger_case {
    trigger type;
    bool start_high;
    std::string steps;
    // One character per step: pending[i] is the state expected after steps[i], so both strings
    // need the same length.
    std::string pending;
};

TEST(Intc, TriggerTypes)
{
    // In the first row H latches the edge, L leaves it latched, C clears it, the rising half of P
    // latches it again and C clears it: 11010. In the last row P returns the wire to low, so the
    // high-level line is not pending after it.
    const trigger_case cases[] = {
        {RISING, false, "HLCPC", "11010"},
        {RISING, true, "LHC", "010"},
        {FALLING, false, "HLCPC", "01010"},
        {BOTH, false, "HCLC", "1010"},
        {BOTH, false, "PC", "10"},
        {LOW, false, "HLH", "010"},
        {LOW, true, "LCH", "110"}, // level lines ignore the edge clear
        {HIGH, false, "HLPH", "1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type.name) + " " + c.steps);
        fixture f;
        const unsigned line = 7;
        // The wire is set before the line is configured and enabled, so start_high is a starting
        // state and not a step.
        f.intc.set_line(line, c.start_high);
        f.configure(line, c.type);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            switch (c.steps[i]) {
            case 'H': f.intc.set_line(line, true); break;
            case 'L': f.intc.set_line(line, false); break;
            case 'P': f.intc.pulse(line); break;
            case 'C': f.intc.write32(INTC_EDGE_CLR, 1u << line); break;
            }
            bool want = c.pending[i] == '1';
            EXPECT_EQ((f.intc.read32(INTC_STATUS) >> line) & 1, want ? 1u : 0u) << "after step " << i;
            EXPECT_EQ(f.intc.irq_asserted(), want) << "after step " << i;
        }
    }
}

TEST(Intc, EnableMasksAndSelectRoutesAway)
{
    fixture f;
    f.configure(12, RISING);
    f.intc.write32(INTC_ENABLE_CLR, 1u << 12);
    // The edge is latched even though the line is masked.
    f.intc.pulse(12);
    EXPECT_EQ(f.intc.read32(INTC_STATUS), 0u) << "a disabled line is not pending";
    f.intc.write32(INTC_ENABLE, 1u << 12);
    EXPECT_EQ(f.intc.read32(INTC_STATUS), 1u << 12) << "its latched edge shows once enabled";
    EXPECT_EQ(f.intc.read32(INTC_ENABLE), 1u << 12);

    // Routing to FIQ only hides the line from status(); the latch survives, so going back to IRQ
    // raises the output again.
    f.intc.write32(INTC_SELECT, 1u << 12);
    EXPECT_FALSE(f.intc.irq_asserted()) << "an FIQ line does not raise IRQ";
    f.intc.write32(INTC_SELECT, 0);
    EXPECT_TRUE(f.intc.irq_asserted());

    // Enable sets bits, enable-clear clears them; neither touches other lines.
    f.intc.write32(INTC_ENABLE, 0x5);
    f.intc.write32(INTC_ENABLE_CLR, 0x4);
    EXPECT_EQ(f.intc.read32(INTC_ENABLE), (1u << 12) | 0x1);
}

TEST(Intc, IrqOutputFollowsAnyPendingLine)
{
    fixture f;
    f.configure(3, HIGH);
    f.configure(9, HIGH);
    // Drops the false that the constructor reported, leaving only the calls caused by the wires.
    f.irq_calls.clear();
    f.intc.set_line(3, true);
    f.intc.set_line(9, true);
    f.intc.set_line(3, false);
    f.intc.set_line(9, false);
    EXPECT_EQ(f.irq_calls, (std::vector<bool>{true, false})) << "only changes reach the core";
    EXPECT_EQ(f.intc.read32(INTC_RAW), 0u);
    f.intc.set_line(9, true);
    EXPECT_EQ(f.intc.read32(INTC_RAW), 1u << 9);
}

TEST(Intc, ChangingSenseDropsNoStaleEdge)
{
    fixture f;
    f.configure(5, HIGH);
    f.intc.pulse(5); // seen as a level line: nothing latched
    f.configure(5, RISING);
    EXPECT_EQ(f.intc.read32(INTC_STATUS), 0u);
}

TEST(Intc, LinesOutsideTheControllerAreIgnored)
{
    fixture f;
    // Shifting a 32-bit value by 32 or more is undefined, so the model must return before it
    // builds the line's bit.
    f.intc.set_line(32, true);
    f.intc.pulse(40);
    EXPECT_EQ(f.intc.read32(INTC_RAW), 0u);
}

TEST(Intc, TheSocDrivesItsControllersLines)
{
    clock_reset();
    soc chip;
    chip.intc().write32(INTC_SENSE, 1u << 30);
    chip.intc().write32(INTC_EVENT, 1u << 30);
    chip.intc().write32(INTC_ENABLE, 1u << 30);
    chip.raise(30);
    EXPECT_EQ(chip.intc().read32(INTC_STATUS), 1u << 30);
    chip.lower(30);
    EXPECT_EQ(chip.intc().read32(INTC_STATUS), 0u);
    chip.set_line(32, true); // not a controller line: ignored
    // Every wire is low but the Ethernet engine's, whose active-low output idles high.
    EXPECT_EQ(chip.intc().read32(INTC_RAW), 1u << ETH_IRQ_LINE);
}

} // namespace intc_test
} // namespace sim
