// The microphone's tone as the link receives it: every sample the sine's at its frame, within the
// rounding, over many refills, at frequencies whose period does not divide a refill.
#include "sim/board/microphone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/i2s.h"

namespace sim {
namespace microphone_test {

constexpr uint32_t MCLK_HZ = 12288000; // 48 kHz frames with the divider below
constexpr uint32_t DIVIDER = 3;

TEST(Microphone, TheToneIsTheSineAtEveryFrame)
{
    struct tone_case {
        double hz, dbfs;
    };
    const tone_case cases[] = {{1000, -20}, {997, -6}, {440.5, -1}, {12345, -30}};
    for (const tone_case& t : cases) {
        SCOPED_TRACE(t.hz);
        clock_reset();
        i2s_model link{i2s_handles{.irq = [](unsigned, bool) {}, .mclk_hz = [] { return MCLK_HZ; }, .ready = [](unsigned) {}}};
        link.write32(I2S_WORD_LEN, 0x0f);
        link.write32(I2S_CLOCK, I2S_CLOCK_FIXED | DIVIDER);
        std::vector<uint32_t> words;
        {
            microphone mic(link);
            mic.tone(t.hz, t.dbfs);
            link.write32(I2S_INIT, I2S_INIT_RUN | I2S_INIT_RX);
            // Two seconds, taken off the receive FIFO every eight frames: many refills.
            for (int run = 0; run < 2 * 48000 / 8; ++run) {
                clock_advance_to(clock_now() + 8 * (link.frame_time() + 1));
                uint8_t buf[256];
                const size_t n = link.dma_pull(I2S_RX_FIFO, buf, sizeof buf);
                for (size_t i = 0; i + 4 <= n; i += 4)
                    words.push_back(uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16 |
                                    uint32_t(buf[i + 3]) << 24);
            }
            EXPECT_EQ(link.overflows(), 0u);
        }
        clock_reset();
        ASSERT_GE(words.size(), size_t(2 * 2 * 47000));
        const double amp = 32767.0 * std::pow(10.0, t.dbfs / 20.0);
        for (size_t f = 0; f < words.size() / 2; ++f) {
            const double want = amp * std::sin(2 * M_PI * std::fmod(t.hz * double(f), 48000.0) / 48000.0);
            const auto left = int16_t(words[2 * f] & 0xffff), right = int16_t(words[2 * f + 1] & 0xffff);
            ASSERT_NEAR(left, want, 1.0) << "frame " << f;
            ASSERT_EQ(left, right) << "frame " << f;
        }
    }
}

} // namespace microphone_test
} // namespace sim
