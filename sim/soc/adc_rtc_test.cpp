/*
 * Drives the model through its registers and its board-side setters while moving the simulated
 * clock by hand. The tests cover the conversion's delay, the counter's load, alarm and wrap, its
 * phase across a clock reset, and two refused accesses, which run as death tests because a bus
 * fault ends the process.
 */
#include "sim/soc/adc_rtc.h"

#include <gtest/gtest.h>

namespace sim {
namespace adc_rtc_test {

class AdcRtcModelTest : public testing::Test {
protected:
    void SetUp() override { clock_reset(); }
    void TearDown() override { clock_reset(); }
    void load(uint32_t time_word, uint32_t alarm)
    {
        for (uint32_t k : {RTC_KEY0, RTC_KEY1, RTC_KEY2})
            m.write32(k, RTC_KEY);
        m.write32(RTC_ALARM_LOAD, alarm);
        m.write32(RTC_TIME_LOAD, time_word);
        // The load happens on this rising strobe, so keys and both load registers must be written
        // before it; the 0 that follows lets the next load() see an edge again.
        m.write32(RTC_STROBE, 1);
        m.write32(RTC_STROBE, 0);
    }
    adc_rtc_model m;
};

TEST_F(AdcRtcModelTest, ConversionLatchesTheBoardInputsAfterItsTime)
{
    struct input_case {
        unsigned channel;
        uint32_t mv;
        uint32_t reading;
    };
    const input_case cases[] = {{0, 0, 0}, {1, 1650, 512}, {2, 3300, 1023}, {3, 5000, 1023}};
    for (const auto& c : cases)
        m.set_input_mv(c.channel, c.mv);
    m.write32(ADC_CONTROL, ADC_CTL_CONVERT);
    EXPECT_EQ(m.read32(ADC_CONTROL) & ADC_CTL_DONE, 0u);
    EXPECT_EQ(m.read32(ADC_DATA0 + 4), 0u) << "nothing latched yet";
    clock_advance(ADC_CONVERSION_TIME);
    EXPECT_EQ(m.read32(ADC_CONTROL) & ADC_CTL_DONE, ADC_CTL_DONE);
    for (const auto& c : cases)
        EXPECT_EQ(m.read32(ADC_DATA0 + 4 * c.channel), c.reading) << "channel " << c.channel;
    m.set_input_raw(1, 700);
    EXPECT_EQ(m.read32(ADC_DATA0 + 4), 512u) << "results hold until the next conversion";
}

TEST_F(AdcRtcModelTest, CounterRunsFromTheLoadedTimeAndArmsTheAlarm)
{
    // This also takes a new base time, so the count does not depend on the clock as it stood when
    // m was built, before SetUp.
    m.set_rtc_seconds(1'700'000'000);
    clock_advance(2 * SEC + SEC / 2);
    EXPECT_EQ(m.read32(RTC_TIME), 1'700'000'002u);
    load(100 | RTC_ALARM_ARMED, 103);
    EXPECT_EQ(m.read32(RTC_TIME), 100u | RTC_ALARM_ARMED);
    EXPECT_EQ(m.read32(RTC_ALARM), 103u);
    EXPECT_EQ(m.read32(RTC_STATUS), 0u);
    clock_advance(3 * SEC);
    EXPECT_EQ(m.read32(RTC_STATUS), RTC_ST_ALARM);
    // Bit 31 is clear here, so this load also disarms the alarm. One second on, the count is
    // 0x80000000, which the mask turns into 0.
    load(0x7fffffff, 0);
    clock_advance(SEC);
    EXPECT_EQ(m.read32(RTC_TIME), 0u) << "31 bits of seconds wrap";
}

// The counter read with its part of a second and loaded again (a new program of the chain on the
// same board) ticks on at the same instants as if it had never stopped.
TEST_F(AdcRtcModelTest, CountCarriedWithItsPhaseTicksOnTime)
{
    m.set_rtc_seconds(1'700'000'000);
    clock_advance(SEC + SEC * 7 / 10);
    const uint64_t count = m.rtc_count_ns();
    EXPECT_EQ(count, 1'700'000'001ull * SEC + SEC * 7 / 10);
    clock_reset();
    // Built after the reset, so its base time belongs to the restarted clock.
    adc_rtc_model next;
    next.set_rtc_count_ns(count);
    EXPECT_EQ(next.read32(RTC_TIME), 1'700'000'001u);
    // The carried count is 0.7 s into its second, so the next tick is due after 0.3 s: one
    // nanosecond earlier the old second must still show.
    clock_advance(SEC * 3 / 10 - 1);
    EXPECT_EQ(next.read32(RTC_TIME), 1'700'000'001u);
    clock_advance(1);
    EXPECT_EQ(next.read32(RTC_TIME), 1'700'000'002u);
}

TEST_F(AdcRtcModelTest, LoadWithoutUnlockWordsIsRefused)
{
    m.write32(RTC_TIME_LOAD, 5);
    EXPECT_DEATH(m.write32(RTC_STROBE, 1), "adc_rtc: counter load without the unlock words");
}

TEST_F(AdcRtcModelTest, UndefinedOffsetIsAFault)
{
    EXPECT_DEATH(m.read32(0x44), "adc_rtc: read of an undefined register at offset 0x044");
}

} // namespace adc_rtc_test
} // namespace sim
