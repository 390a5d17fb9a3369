/*
 * Converts turn rates to ADC counts and installs them as live sources on two channels, so the rate
 * is asked for whenever the ADC calls a source.
 */
#include "sim/board/gyro_module.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "sim/soc/adc_rtc.h"

namespace sim {

uint32_t gyro_counts(double dps)
{
    // 10 degrees a second gives 512 + 171.573, rounded to 684.
    const double v = std::lround(GYRO_ZERO_COUNTS + dps * GYRO_COUNTS_PER_DPS);
    return uint32_t(std::clamp(v, 0.0, double(ADC_MAX)));
}

void gyro_fit(adc_rtc_model& adc, std::function<gyro_rate()> rate)
{
    if (!rate) {
        adc.set_input_source(GYRO_X_CHANNEL, nullptr);
        adc.set_input_source(GYRO_Y_CHANNEL, nullptr);
        return;
    }
    auto shared = std::make_shared<std::function<gyro_rate()>>(std::move(rate));
    adc.set_input_source(GYRO_X_CHANNEL, [shared] { return gyro_counts((*shared)().x); });
    adc.set_input_source(GYRO_Y_CHANNEL, [shared] { return gyro_counts((*shared)().y); });
}

} // namespace sim
