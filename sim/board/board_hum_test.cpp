// The board the firmware starts on, before the world names a sound: its microphone hears the car's
// hum, and the codec, routed as its driver routes it, hands that hum to the I2S link.
#include "sim/board/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "sim/board/tlv320aic3101_chip.h"
#include "sim/machine/clock.h"
#include "sim/soc/i2s.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"

namespace sim {
namespace board_hum_test {

// The codec's input route of its driver: the microphone's pair at 0 dB into both ADC channels.
void route_microphone(tlv320aic3101_chip& codec)
{
    struct reg_write {
        uint8_t reg, value;
    };
    for (const reg_write w : {reg_write{19, 0x7c}, {24, 0x78}, {21, 0x80}, {22, 0x84}}) {
        ASSERT_TRUE(codec.i2c_start(false));
        ASSERT_TRUE(codec.i2c_write(w.reg));
        ASSERT_TRUE(codec.i2c_write(w.value));
        codec.i2c_stop();
    }
}

TEST(BoardSound, TheMicrophoneHearsTheCarsHumUntilTheWorldSaysOtherwise)
{
    clock_reset();
    int peak = 0, rises = 0;
    {
        soc chip;
        board pcb(chip);
        pcb.hum();
        ASSERT_NO_FATAL_FAILURE(route_microphone(pcb.codec()));
        // The audio clock as the codec driver sets it: the PLL at 12.288 MHz, 48 kHz frames.
        constexpr uint32_t AUDIO_PLL_FRAC = 0x058, AUDIO_PLL_INT = 0x05c;
        chip.rct().write32(RCT_M_AUDIO_PLL, 1);
        chip.rct().write32(AUDIO_PLL_INT, 0x00010011);
        chip.rct().write32(AUDIO_PLL_FRAC, 0x7949801e);
        i2s_model& link = chip.i2s();
        link.write32(I2S_WORD_LEN, 0x0f);
        link.write32(I2S_CLOCK, I2S_CLOCK_FIXED | 3);
        link.write32(I2S_INIT, I2S_INIT_RUN | I2S_INIT_RX);
        // A second of frames after the microphone's lead of silence made before the route was on
        // (48000 frames a second), taken off the FIFO every eight frames; the left channel's
        // loudest sample and its rises through zero.
        constexpr size_t FROM = 9600;
        std::vector<int16_t> words; // left, right, left, ...
        while (words.size() < 2 * (FROM + 48000)) {
            clock_advance_to(clock_now() + 8 * (link.frame_time() + 1));
            uint8_t buf[256];
            const size_t n = link.dma_pull(I2S_RX_FIFO, buf, sizeof buf);
            for (size_t i = 0; i + 4 <= n; i += 4)
                words.push_back(int16_t(uint16_t(buf[i] | buf[i + 1] << 8)));
        }
        for (size_t f = FROM; f < FROM + 48000; ++f) {
            const int16_t v = words[2 * f];
            peak = std::max(peak, std::abs(int(v)));
            if (words[2 * (f - 1)] < 0 && v >= 0)
                ++rises;
        }
        EXPECT_EQ(link.overflows(), 0u);
        EXPECT_NEAR(link.frame_rate(), 48000, 1);
    }
    clock_reset();
    EXPECT_NEAR(20 * std::log10(peak / 32767.0), -40, 0.1);
    EXPECT_NEAR(rises, 100, 1);
}

} // namespace board_hum_test
} // namespace sim
