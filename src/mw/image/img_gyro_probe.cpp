// The board's own gyro, when one is fitted: what the board description says of it, and the look
// at its two ADC channels that tells whether it is there.
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/image/img_stab.h"
#include "src/peripheral/adc/adc.h"

namespace {

constexpr uint8_t GYRO_X_CHANNEL = 0, GYRO_Y_CHANNEL = 3;
// Flags: the X channel in bits 8-10, the Y channel in bits 12-14; bits 11 and 15 the axes'
// polarity (set: the picture's way).
constexpr uint16_t GYRO_FLAGS = uint16_t(GYRO_X_CHANNEL << 8 | GYRO_Y_CHANNEL << 12);
constexpr unsigned PROBE_READS = 4;

} // namespace

const gyro_info_t BOARD_GYRO = {
    .flags = GYRO_FLAGS,
    .present = 0xff,
    .gpio_a = 0,
    .gpio_b = 0,
    // The peak method's divisor: the station's shaker turns the camera at up to 10 degrees a
    // second, 209 mV at the nominal sensitivity below.
    .spare = {209, 0},
    // Sensitivity limits 3 and 1 (x 256): the nominal 2 is their mean, at which the counts a
    // millisecond are twice the picture's move in pixels.
    .sense1 = 3,
    .sense2 = 1,
    .resolution_scale = 1,
    .divider = 1,
    // 256 and 768 counts: 625 and 1875 x 2^18 / 2500 counts << 8.
    .zero_rate_upper = 1875,
    .zero_rate_lower = 625,
    .deviation_max = 40,
    .settle_time = 20,
};

bool gyro_probe()
{
    if (gyro_get_info().present)
        return true;
    const gyro_zero_band_t band = gyro_zero_band(BOARD_GYRO);
    for (unsigned i = 0; i < PROBE_READS; ++i) {
        uint32_t v[ADC_NUM_CHANNELS] = {};
        adc_read_all(v);
        for (const uint8_t c : {GYRO_X_CHANNEL, GYRO_Y_CHANNEL}) {
            const int64_t at = int64_t(v[c]) << 8;
            if (at < band.lo || at > band.hi)
                return false;
        }
    }
    gyro_set_fitted(&BOARD_GYRO);
    printk("gyro found on ADC channels %d and %d", int(GYRO_X_CHANNEL), int(GYRO_Y_CHANNEL));
    return true;
}
