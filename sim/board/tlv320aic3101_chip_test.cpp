// The codec's input routing: what each ADC channel makes of the microphone after the writes a
// driver sends over the bus, and the microphone behind the codec as the I2S link receives it.
#include "sim/board/tlv320aic3101_chip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/microphone.h"
#include "sim/machine/clock.h"
#include "sim/soc/i2s.h"

namespace sim {
namespace tlv320aic3101_chip_test {

struct reg_write {
    uint8_t reg, value;
};

// One bus transfer per register, the way the driver writes: START, register, value, STOP.
void write_registers(tlv320aic3101_chip& chip, const std::vector<reg_write>& writes)
{
    for (const reg_write& w : writes) {
        ASSERT_TRUE(chip.i2c_start(false));
        ASSERT_TRUE(chip.i2c_write(w.reg));
        ASSERT_TRUE(chip.i2c_write(w.value));
        chip.i2c_stop();
    }
}

// The driver's start-up routing (and the application's microphone switch turned on): the
// microphone's pair at 0 dB into both ADC channels, both powered; the other line not connected.
const std::vector<reg_write> ROUTE_ON = {{19, 0x7c}, {24, 0x78}, {21, 0x80}, {22, 0x84}};
// The microphone switch turned off: the same registers cleared.
const std::vector<reg_write> ROUTE_OFF = {{19, 0}, {24, 0}, {21, 0}, {22, 0}};

double db(double factor) { return 20 * std::log10(factor); }

TEST(CodecRouting, EachChannelPassesTheMicrophoneOnlyWhenPoweredAndConnected)
{
    struct routing_case {
        const char* name;
        std::vector<std::vector<reg_write>> writes; // held by the case: each group outlives the loop
        double left_db, right_db; // -inf: digital silence
    };
    const double SILENT = -INFINITY;
    const routing_case cases[] = {
        {"reset", {}, SILENT, SILENT},
        {"start-up route", {ROUTE_ON}, 0, 0},
        {"switched off", {ROUTE_ON, ROUTE_OFF}, SILENT, SILENT},
        {"switched off and on again", {ROUTE_ON, ROUTE_OFF, ROUTE_ON}, 0, 0},
        // Power without a connection, a connection without power.
        {"left input not connected", {ROUTE_ON, {{21, 0x78}}}, SILENT, 0},
        {"right input not connected", {ROUTE_ON, {{22, 0x7c}}}, 0, SILENT},
        {"left ADC powered down", {ROUTE_ON, {{19, 0x78}}}, SILENT, 0},
        {"right ADC powered down", {ROUTE_ON, {{22, 0x80}}}, 0, SILENT},
        // Only the microphone's own pair carries it: the other line connected changes nothing.
        {"other line connected, own pair not", {ROUTE_ON, {{19, 0x04}, {21, 0x78}}}, SILENT, 0},
        // Levels: 1.5 dB a step down to -12 dB; the reserved ones pass nothing.
        {"level -6 dB left", {ROUTE_ON, {{21, 0x80 | 4 << 3}}}, -6, 0},
        {"level -12 dB right", {ROUTE_ON, {{22, 0x84 | 8 << 3}}}, 0, -12},
        {"reserved level", {ROUTE_ON, {{21, 0x80 | 9 << 3}}}, SILENT, 0},
        // Page 1 holds other registers at the same numbers.
        {"page 1 written", {ROUTE_ON, {{0, 1}, {19, 0}, {21, 0}, {22, 0}}}, 0, 0},
    };
    for (const routing_case& c : cases) {
        SCOPED_TRACE(c.name);
        tlv320aic3101_chip chip;
        for (const auto& group : c.writes)
            write_registers(chip, group);
        const mic_channel_gain g = chip.mic_gain();
        if (std::isinf(c.left_db))
            EXPECT_EQ(g.left, 0.0);
        else
            EXPECT_NEAR(db(g.left), c.left_db, 0.1);
        if (std::isinf(c.right_db))
            EXPECT_EQ(g.right, 0.0);
        else
            EXPECT_NEAR(db(g.right), c.right_db, 0.1);
    }
}

// The tone behind the codec: the link receives it while the route is on, digital silence while it
// is off, and the tone again once it is back; the change shows within the microphone's lead.
TEST(CodecRouting, TheLinkHearsSilenceWhileTheMicrophoneIsDisconnected)
{
    constexpr uint32_t MCLK_HZ = 12288000, DIVIDER = 3; // 48 kHz frames
    clock_reset();
    tlv320aic3101_chip chip;
    write_registers(chip, ROUTE_ON);
    i2s_model link{i2s_handles{.irq = [](unsigned, bool) {}, .mclk_hz = [] { return MCLK_HZ; }, .ready = [](unsigned) {}}};
    link.write32(I2S_WORD_LEN, 0x0f);
    link.write32(I2S_CLOCK, I2S_CLOCK_FIXED | DIVIDER);
    // The loudest sample of each channel over a span of frames.
    struct peak {
        int left = 0, right = 0;
    };
    std::vector<peak> seconds;
    {
        microphone mic(link, [&chip] { return chip.mic_gain(); });
        mic.tone(1000, -12);
        link.write32(I2S_INIT, I2S_INIT_RUN | I2S_INIT_RX);
        // Three seconds in tenths: the route goes off after one second and on after two.
        for (int tenth = 0; tenth < 30; ++tenth) {
            if (tenth == 10)
                write_registers(chip, ROUTE_OFF);
            if (tenth == 20)
                write_registers(chip, ROUTE_ON);
            peak p;
            for (int run = 0; run < 4800 / 8; ++run) {
                clock_advance_to(clock_now() + 8 * (link.frame_time() + 1));
                uint8_t buf[256];
                const size_t n = link.dma_pull(I2S_RX_FIFO, buf, sizeof buf);
                for (size_t i = 0; i + 8 <= n; i += 8) {
                    const auto l = int16_t(uint16_t(buf[i] | buf[i + 1] << 8));
                    const auto r = int16_t(uint16_t(buf[i + 4] | buf[i + 5] << 8));
                    p.left = std::max(p.left, std::abs(int(l)));
                    p.right = std::max(p.right, std::abs(int(r)));
                }
            }
            seconds.push_back(p);
        }
    }
    clock_reset();
    const int tone_peak = int(32767 * std::pow(10.0, -12 / 20.0));
    for (int tenth = 0; tenth < 30; ++tenth) {
        SCOPED_TRACE("tenth " + std::to_string(tenth));
        const bool on = tenth < 10 || tenth >= 22; // two tenths' lead after the switch
        const bool off = tenth >= 12 && tenth < 20;
        if (on) {
            EXPECT_NEAR(seconds[size_t(tenth)].left, tone_peak, 2);
            EXPECT_NEAR(seconds[size_t(tenth)].right, tone_peak, 2);
        } else if (off) {
            EXPECT_EQ(seconds[size_t(tenth)].left, 0);
            EXPECT_EQ(seconds[size_t(tenth)].right, 0);
        }
    }
}

} // namespace tlv320aic3101_chip_test
} // namespace sim
