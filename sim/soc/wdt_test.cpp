/*
 * Drives the watchdog through its registers while moving the simulated clock by hand, then checks
 * the counter, the status bit and the times at which the reset callback ran. The fixture's
 * callbacks supply a fixed 108 MHz rate and a switchable reset route, so expected counts follow
 * directly from elapsed time.
 */
#include "sim/soc/wdt.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace wdt_test {

// The clock is shared between tests, so it is reset before and after each one; resets records the
// time of each chip reset.
class WdtModelTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override { clock_reset(); }

    bool routed = true;
    std::vector<sim_time> resets;
    wdt_model wdt{[] { return 108'000'000u; }, [this] { return routed; },
                  [this] { resets.push_back(clock_now()); }};

    void start(uint32_t reload, uint32_t control)
    {
        // The order matters: the key copies the reload into the stopped counter, and the control
        // write starts from that count. Without the key the count would still be 0 and expire at
        // once.
        wdt.write32(WDT_M_RELOAD, reload);
        wdt.write32(WDT_M_RESTART, WDT_RESTART_KEY);
        wdt.write32(WDT_M_CONTROL, control);
    }
};

TEST_F(WdtModelTest, CountsDownAtThePeripheralClock)
{
    start(108'000'000, WDT_CONTROL_RESET); // one second
    clock_advance_to(SEC / 4);
    // A quarter second uses 27,000,000 of the 108,000,000 ticks.
    EXPECT_EQ(wdt.read32(WDT_M_COUNTER), 81'000'000u);
    EXPECT_TRUE(resets.empty());
}

TEST_F(WdtModelTest, FeedingKeepsTheChipAlive)
{
    start(108'000'000, WDT_CONTROL_RESET);
    for (int i = 1; i <= 10; ++i) {
        // Each feed comes 100 ms before the one-second count would run out.
        clock_advance_to(i * 900 * MS);
        wdt.write32(WDT_M_RESTART, WDT_RESTART_KEY);
    }
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(wdt.read32(WDT_M_STATUS), 0u);
    clock_advance_to(9 * SEC + SEC);
    ASSERT_EQ(resets.size(), 1u) << "the last feed was at 9 s";
    EXPECT_EQ(resets[0], 9 * SEC + SEC);
    EXPECT_EQ(wdt.read32(WDT_M_STATUS), 1u);
}

TEST_F(WdtModelTest, OnlyTheKeyFeeds)
{
    start(108'000, WDT_CONTROL_RESET); // 1 ms
    clock_advance_to(MS / 2);
    // Had this value fed the watchdog, expiry would have moved to 1.5 ms and no reset would be
    // seen at 1 ms.
    wdt.write32(WDT_M_RESTART, 0x1234);
    clock_advance_to(MS);
    EXPECT_EQ(resets.size(), 1u);
}

TEST_F(WdtModelTest, InterruptModeReloadsAndRunsOn)
{
    start(108'000, WDT_CONTROL_IRQ);
    clock_advance_to(MS + MS / 2);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(wdt.read32(WDT_M_STATUS), 1u);
    // The reload happened at 1 ms, so half a millisecond, 54,000 ticks, has gone from the second
    // round.
    EXPECT_EQ(wdt.read32(WDT_M_COUNTER), 54'000u);
    wdt.write32(WDT_M_STATUS_CLR, 1);
    EXPECT_EQ(wdt.read32(WDT_M_STATUS), 0u);
}

TEST_F(WdtModelTest, UnroutedTimeOutOnlySetsStatus)
{
    routed = false;
    start(108'000, WDT_CONTROL_RESET);
    clock_advance_to(2 * MS);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(wdt.read32(WDT_M_STATUS), 1u);
}

TEST_F(WdtModelTest, StoppedWatchdogHoldsItsCount)
{
    start(108'000'000, WDT_CONTROL_RESET);
    clock_advance_to(SEC / 2);
    wdt.write32(WDT_M_CONTROL, WDT_CONTROL_STOP);
    EXPECT_EQ(wdt.read32(WDT_M_CONTROL), 0u);
    // Well past the original expiry at 1 s, which shows that stopping also cancelled the pending
    // event.
    clock_advance_to(5 * SEC);
    EXPECT_EQ(wdt.read32(WDT_M_COUNTER), 54'000'000u);
    EXPECT_TRUE(resets.empty());
}

TEST_F(WdtModelTest, ResetWidthIsEightBits)
{
    wdt.write32(WDT_M_RESET_WIDTH, 0xa5);
    EXPECT_EQ(wdt.read32(WDT_M_RESET_WIDTH), 0xa5u);
}

TEST(WdtModelDeathTest, StrictRegisters)
{
    // Empty callbacks are enough, since each access below faults before one would be called.
    wdt_model wdt{nullptr, nullptr, nullptr};
    EXPECT_DEATH(wdt.write32(WDT_M_CONTROL, 1), "wdt: control other than 0, 3 or 5 at offset 0x00c value 0x00000001");
    EXPECT_DEATH(wdt.write32(WDT_M_RESET_WIDTH, 0x100), "reset width is 8 bits");
    EXPECT_DEATH(wdt.read32(WDT_M_RESTART), "write-only");
}

} // namespace wdt_test
} // namespace sim
