/*
 * Checks the countdown timers against simulated time, with no real waiting. The fixture resets the
 * shared clock around each test, so times count from 0, and records the line and time of every
 * pulse its own block sends. A test programs a count and usually a reload while the timer is
 * stopped, starts it through the control register, advances the clock, and compares counts and
 * pulses with values worked out by hand.
 */
#include "sim/soc/timer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace timer_test {

class TimerTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override { clock_reset(); }

    // (line, time) of every pulse.
    std::vector<std::pair<unsigned, sim_time>> pulses;
    // Declared after pulses, so it is destroyed first and its callback never outlives the vector
    // it fills.
    timer_block timers{[this](unsigned line) { pulses.emplace_back(line, clock_now()); }};

    // n counts from 0 while the test comments count timers from 1, so n = 0 is timer 1.
    void set(unsigned n, uint32_t reg, uint32_t v) { timers.write32(n * TIMER_STRIDE + reg, v); }
    uint32_t get(unsigned n, uint32_t reg) { return timers.read32(n * TIMER_STRIDE + reg); }
};

TEST_F(TimerTest, KernelTickIsExactlyOneMillisecond)
{
    // The start-up sequence of the system timers for timer 1.
    timers.write32(TIMER_CONTROL, 0);
    set(0, TIMER_STATUS, 108000);
    set(0, TIMER_RELOAD, 108000);
    set(0, TIMER_MATCH1, 0);
    set(0, TIMER_MATCH2, 0);
    // 5 is enable bit 0 plus interrupt bit 2. This write makes now the epoch, so the countdown
    // starts here and not at the count write.
    timers.write32(TIMER_CONTROL, 5);

    clock_advance_to(MS / 2);
    EXPECT_EQ(get(0, TIMER_STATUS), 54000u);
    clock_advance_to(10 * MS);
    ASSERT_EQ(pulses.size(), 10u);
    for (size_t i = 0; i < pulses.size(); ++i) {
        EXPECT_EQ(pulses[i].first, 12u);
        EXPECT_EQ(pulses[i].second, (i + 1) * MS);
    }
    // 10 ms is 1080000 ticks, a whole number of reloads, so the read falls on an underflow and
    // shows the full reload, not 0.
    EXPECT_EQ(get(0, TIMER_STATUS), 108000u) << "reloaded at the underflow";
    EXPECT_EQ(timers.read32(TIMER_CONTROL), 5u);
}

TEST_F(TimerTest, FreeRunningTimerNeedsNoEvents)
{
    // Timer 2 as the load accounting uses it: all ones, enabled, no interrupt.
    set(1, TIMER_STATUS, 0xffffffff);
    set(1, TIMER_RELOAD, 0xffffffff);
    timers.write32(TIMER_CONTROL, 0x10);
    // Interrupt bit 9 is clear, so schedule() returns before it queues an event.
    EXPECT_FALSE(clock_next().has_value());
    clock_advance_to(SEC);
    EXPECT_EQ(get(1, TIMER_STATUS), 0xffffffffu - 108'000'000u);
    // 2^32 - 1 ticks at 108 MHz is about 39.77 s: past it the count has wrapped to the reload.
    clock_advance_to(40 * SEC);
    // 4320000000 ticks are 25032705 past the first underflow, which leaves a count of 4269934590.
    uint64_t ticks = 40ull * 108'000'000ull;
    EXPECT_EQ(get(1, TIMER_STATUS), uint32_t(0xffffffffull - (ticks - 0xffffffffull) % 0xffffffffull));
    EXPECT_TRUE(pulses.empty());
}

TEST_F(TimerTest, DisableFreezesTheCount)
{
    set(2, TIMER_STATUS, 1000);
    set(2, TIMER_RELOAD, 1000);
    timers.write32(TIMER_CONTROL, 0x100);
    clock_advance_to(1000 * NS); // 108 ticks
    // Clearing the enable stores the current count, 1000 - 108 = 892, before the timer stops;
    // later reads return that stored value.
    timers.write32(TIMER_CONTROL, 0);
    EXPECT_EQ(get(2, TIMER_STATUS), 892u);
    clock_advance_to(SEC);
    EXPECT_EQ(get(2, TIMER_STATUS), 892u);
}

TEST_F(TimerTest, InterruptBitsArePerTimer)
{
    // Timers 2 and 3 as the start-up leaves them: interrupt bits set, not enabled.
    set(1, TIMER_STATUS, 108);
    set(1, TIMER_RELOAD, 108);
    set(2, TIMER_STATUS, 216);
    set(2, TIMER_RELOAD, 216);
    timers.write32(TIMER_CONTROL, 0x600);
    clock_advance_to(MS);
    EXPECT_TRUE(pulses.empty());
    // Enable both: 0x600 holds the interrupt bits of timers 2 and 3.
    timers.write32(TIMER_CONTROL, 0x710);
    // Counting starts at the enable, so the disabled millisecond adds nothing: 108 ticks give a
    // pulse every 1 us, 216 every 2 us.
    clock_advance_to(MS + 4 * US);
    std::vector<std::pair<unsigned, sim_time>> t2, t3;
    // Both timers underflow at MS + 2 us and MS + 4 us; splitting by line keeps the check free of
    // their order at equal times.
    for (const auto& p : pulses)
        (p.first == 13 ? t2 : t3).push_back(p);
    EXPECT_EQ(t2, (std::vector<std::pair<unsigned, sim_time>>{
                      {13u, MS + 1 * US}, {13u, MS + 2 * US}, {13u, MS + 3 * US}, {13u, MS + 4 * US}}));
    EXPECT_EQ(t3, (std::vector<std::pair<unsigned, sim_time>>{{14u, MS + 2 * US}, {14u, MS + 4 * US}}));
}

TEST_F(TimerTest, ZeroReloadIsOneShot)
{
    set(0, TIMER_STATUS, 108);
    // The reload was never written and is still 0, so after the pulse at tick 108 schedule()
    // queues nothing more.
    timers.write32(TIMER_CONTROL, 5);
    clock_advance_to(SEC);
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses[0].second, 1 * US);
    EXPECT_EQ(get(0, TIMER_STATUS), 0u);
    EXPECT_FALSE(clock_next().has_value());
}

TEST_F(TimerTest, ReloadWriteAppliesFromTheNextUnderflow)
{
    set(0, TIMER_STATUS, 108000);
    set(0, TIMER_RELOAD, 108000);
    timers.write32(TIMER_CONTROL, 5);
    clock_advance_to(MS / 2);
    set(0, TIMER_RELOAD, 216000);
    clock_advance_to(4 * MS);
    // The remaining 54000 ticks end at 1 ms, the new 216000 take 2 ms more, and the next pulse
    // would come at 5 ms.
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].second, 1 * MS);
    EXPECT_EQ(pulses[1].second, 3 * MS);
}

TEST_F(TimerTest, StatusWriteRestartsTheCountdown)
{
    set(0, TIMER_STATUS, 108000);
    set(0, TIMER_RELOAD, 108000);
    timers.write32(TIMER_CONTROL, 5);
    clock_advance_to(MS / 2);
    set(0, TIMER_STATUS, 10800);
    clock_advance_to(2 * MS);
    ASSERT_EQ(pulses.size(), 2u);
    // 10800 ticks from the write take 100 us; the unchanged reload then adds a full 1 ms.
    EXPECT_EQ(pulses[0].second, MS / 2 + 100 * US);
    EXPECT_EQ(pulses[1].second, MS / 2 + 100 * US + MS);
}

TEST_F(TimerTest, ClockChangeKeepsTheCount)
{
    set(0, TIMER_STATUS, 108000);
    set(0, TIMER_RELOAD, 108000);
    timers.write32(TIMER_CONTROL, 5);
    clock_advance_to(MS / 2);
    // The count must be taken at the old rate before the rate changes: 54000 ticks are left, which
    // at 54 MHz take 1 ms.
    timers.set_clock_hz(54'000'000); // the rest of the countdown takes twice as long
    EXPECT_EQ(get(0, TIMER_STATUS), 54000u);
    clock_advance_to(2 * MS);
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_EQ(pulses[0].second, MS + MS / 2);
}

TEST_F(TimerTest, DestroyedBlockLeavesNoEvent)
{
    {
        // The inner scope destroys this block while its event is pending; the event's callback
        // holds a pointer to the block, so the destructor has to cancel it.
        timer_block t([](unsigned) {});
        t.write32(TIMER_STATUS, 100);
        t.write32(TIMER_CONTROL, 5);
        EXPECT_TRUE(clock_next().has_value());
    }
    // The fixture's own block has no event either.
    EXPECT_FALSE(clock_next().has_value());
}

} // namespace timer_test
} // namespace sim
