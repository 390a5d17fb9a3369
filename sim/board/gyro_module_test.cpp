// The fitted gyro on the ADC: each conversion takes the rate the camera turns at that moment, on
// the two free channels only; taken off, the channels read their set inputs again.
#include "sim/board/gyro_module.h"

#include <gtest/gtest.h>

#include "sim/machine/clock.h"
#include "sim/soc/adc_rtc.h"

namespace sim {
namespace {

TEST(gyro_module, each_conversion_reads_the_turn_rate_of_its_moment_on_the_free_channels)
{
    clock_reset();
    {
        adc_rtc_model adc;
        adc.set_input_raw(1, 600);
        adc.set_input_raw(2, 1023);
        adc.set_input_raw(GYRO_X_CHANNEL, 5);
        gyro_rate now{};
        gyro_fit(adc, [&now] { return now; });
        struct rate_case {
            double x, y;
            uint32_t cx, cy;
        };
        // At rest the zero-rate level; 10 degrees a second is 171.6 counts; the converter's range
        // clips a turn too fast for it.
        const rate_case cases[] = {
            {0, 0, 512, 512}, {10, -10, 684, 340}, {18.85, 0, 835, 512}, {200, -200, 1023, 0}};
        for (const rate_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.x << " " << c.y);
            now = {};
            adc.write32(ADC_CONTROL, ADC_CTL_CONVERT);
            now = {c.x, c.y}; // the conversion's end decides, not its start
            clock_advance(ADC_CONVERSION_TIME);
            EXPECT_EQ(adc.read32(ADC_DATA0 + 4 * GYRO_X_CHANNEL), c.cx);
            EXPECT_EQ(adc.read32(ADC_DATA0 + 4 * GYRO_Y_CHANNEL), c.cy);
            EXPECT_EQ(adc.read32(ADC_DATA0 + 4), 600u) << "the battery's channel is its own";
            EXPECT_EQ(adc.read32(ADC_DATA0 + 8), 1023u) << "so is the service key's";
        }
        gyro_fit(adc, nullptr);
        adc.write32(ADC_CONTROL, ADC_CTL_CONVERT);
        clock_advance(ADC_CONVERSION_TIME);
        EXPECT_EQ(adc.read32(ADC_DATA0 + 4 * GYRO_X_CHANNEL), 5u) << "the set input again";
        EXPECT_EQ(adc.read32(ADC_DATA0 + 4 * GYRO_Y_CHANNEL), 0u);
    }
    clock_reset();
}

} // namespace
} // namespace sim
