/*
 * Runs the I2S driver against the simulated chip and checks register values, shadow, PLL calls and
 * moved samples. Each test body runs inside with_i2s, which starts a kernel task, resets the
 * interrupt manager and the recorded calls, and installs a codec table that logs its steps. Bodies
 * then change the control record through fill_ctrl, call the driver and read the registers back by
 * address. The last test joins the driver to the audio DMA and compares sample data in both
 * directions with the time that passed.
 */
#include "src/peripheral/i2s/i2s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/i2s.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace i2s_test {

constexpr uint32_t I2S = 0x6000a000u;
sim::i2s_model& link() { return sim::harness_soc().i2s(); }

// Handed to the driver through ctrl.shadow, so the tests can read the shadow directly and compare
// it with the registers.
i2s_shadow_t g_shadow;
// Only byte 0 (PLL mode) and byte 3 (external clock index) are read by audio_pll_update.
uint8_t g_clk_cfg[4];
// One entry per PLL programming, holding the mode passed; its size is the number of programmings
// so far.
std::vector<uint8_t> g_pll_calls;
// Names of the codec steps in call order, which lets a test check the sequence and not just that
// each step ran.
std::vector<std::string> g_steps;

const audio_codec_ops_t TEST_CODEC = {
    .clk_set_ctrl_b = [] { g_steps.push_back("ctrl_b"); },
    .clk_set_ctrl_a = [] { g_steps.push_back("ctrl_a"); },
    .pll_set =
        [](uint8_t mode) {
            g_pll_calls.push_back(mode);
            g_steps.push_back("pll");
        },
    .codec_init = [] { g_steps.push_back("codec_init"); },
    .codec_step1 = [] { g_steps.push_back("step1"); },
    .codec_step2 = [] { g_steps.push_back("step2"); },
};

// The audio tasks' record: 16-bit words in 64-bit frames, master clock 256 x the rate.
void fill_ctrl(uint8_t ratio, uint8_t mode, uint8_t word24, uint8_t clk_row)
{
    // The control record is a static of the driver and outlives a test, so the format fields,
    // shadow and clock configuration are all set again here. The cached PLL fields are left alone;
    // audio_pll_init resets those.
    i2s_ctrl_t& c = i2s_get_ctrl();
    c.ratio = ratio;
    c.mode = mode;
    c.word24 = word24;
    c.tx_sel = 1;
    c.clk_row = clk_row;
    c.shadow = &g_shadow;
    c.clk_cfg = g_clk_cfg;
}

template <typename F>
void with_i2s(F body)
{
    // The bodies call dly_tsk, which needs a task context.
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        // The shadow must start at zero because i2s_set_clock carries the master clock output bit
        // over from it: a bit left by an earlier test would change the expected clock value.
        g_shadow = {};
        g_clk_cfg[0] = 0;
        g_clk_cfg[3] = 0;
        g_pll_calls.clear();
        g_steps.clear();
        audio_hw_set_codec_ops(&TEST_CODEC);
        fill_ctrl(64, 0, 0, 1);
        // A failed ASSERT inside the body returns from that lambda only, so the codec table is
        // still removed afterwards.
        body();
        audio_hw_set_codec_ops(nullptr);
    });
}

TEST(I2s, ConfigWritesFrameFormatAndShadow)
{
    struct fmt_case {
        uint8_t word24, ratio, mode;
        uint32_t word_len, word_pos, slot, flag;
    };
    // Columns are word24, ratio, mode, then the expected word length, word position, slot and
    // 24-bit flag. The case {1, 32, 2} shows that a 32-bit frame forces position 0 even in mode 2,
    // where a 64-bit frame gives 7. The last case shows that mode 6 puts the ratio, 64, into the
    // slot register.
    const fmt_case cases[] = {
        {1, 64, 2, 0x17, 7, 0, 1},   {1, 64, 1, 0x17, 7, 0, 1}, {1, 64, 0, 0x17, 0, 0, 1},
        {0, 64, 0, 0x0f, 0x0f, 0, 0}, {0, 32, 0, 0x0f, 0, 0, 0},   {1, 32, 2, 0x17, 0, 0, 1},
        {0, 64, 6, 0x0f, 0x0f, 64, 0},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so no case can pass on register or shadow values computed
        // for the one before.
        with_i2s([&] {
            SCOPED_TRACE(testing::Message() << "word24 " << int(c.word24) << " ratio " << int(c.ratio) << " mode "
                                            << int(c.mode));
            fill_ctrl(c.ratio, c.mode, c.word24, 1);
            i2s_config();
            EXPECT_EQ(readl(I2S + 0x00), c.mode);
            EXPECT_EQ(readl(I2S + 0x0c), c.word_len);
            EXPECT_EQ(readl(I2S + 0x10), c.word_pos);
            EXPECT_EQ(readl(I2S + 0x14), c.slot);
            EXPECT_EQ(readl(I2S + 0x50), c.flag);
            EXPECT_EQ(g_shadow.word_len, c.word_len);
            EXPECT_EQ(g_shadow.word_pos, c.word_pos);
            EXPECT_EQ(g_shadow.slot, c.slot);
            EXPECT_EQ(g_shadow.word24, c.flag);
            // tx_sel is 1 in fill_ctrl, which selects 0x20. Only the shadow is checked, since
            // i2s_config does not write the transmit control register.
            EXPECT_EQ(g_shadow.tx_ctrl, 0x20u);
        });
    }
}

TEST(I2s, ClockDividerTableKeepsTheMasterClockOutput)
{
    // A separate copy of the driver's table, so that an accidental change to a divider there fails
    // here.
    const uint8_t table[8][2] = {{1, 0}, {3, 1}, {5, 2}, {7, 3}, {11, 5}, {15, 7}, {17, 8}, {23, 11}};
    with_i2s([&] {
        // Switched on once before the loop: each later i2s_set_clock has to keep bit 0x400. Row 7
        // with ratio 32, for example, must read 23 | 0x3c0 | 0x400 = 0x7d7.
        i2s_mclk_on();
        for (uint8_t row = 0; row < 8; ++row) {
            for (uint8_t ratio : {32, 64}) {
                fill_ctrl(ratio, 0, 0, row);
                ASSERT_EQ(i2s_set_clock(), 0);
                EXPECT_EQ(readl(I2S + 0x20), table[row][ratio / 64] | 0x3c0u | 0x400u)
                    << "row " << int(row) << " ratio " << int(ratio);
            }
        }
        fill_ctrl(64, 0, 0, 4);
        // With the output off, the next divider write must not bring the bit back.
        i2s_mclk_off();
        ASSERT_EQ(i2s_set_clock(), 0);
        EXPECT_EQ(readl(I2S + 0x20), 5u | 0x3c0u);
        EXPECT_EQ(g_shadow.clock, 5u | 0x3c0u);
        // Outside the table: refused, the clock kept.
        fill_ctrl(128, 0, 0, 4);
        // Ratio 128 gives column 2 of a two-column table; the next case asks for row 8 of eight.
        // Both return before write_clock.
        EXPECT_EQ(i2s_set_clock(), -1);
        fill_ctrl(64, 0, 0, 8);
        EXPECT_EQ(i2s_set_clock(), -1);
        EXPECT_EQ(readl(I2S + 0x20), 5u | 0x3c0u);
    });
}

TEST(I2s, HardwareStartProgramsThePllOncePerChange)
{
    with_i2s([] {
        // The external clock and configuration are set before the start, because audio_hw_init
        // already programs the PLL from them.
        rct_set_audio_ext_clk(27000000);
        g_clk_cfg[0] = 1;
        g_clk_cfg[3] = 2;
        audio_hw_init();
        // "pll" appears exactly once and before the codec steps: audio_pll_init invalidates the
        // cache, so its update always sees a change.
        EXPECT_EQ(g_steps, (std::vector<std::string>{"ctrl_b", "ctrl_a", "pll", "codec_init", "step1", "step2"}));
        EXPECT_EQ(readl(I2S + 0x04), 2u);
        EXPECT_EQ(readl(I2S + 0x08), 0x20u);
        EXPECT_EQ(readl(I2S + 0x18), 0x10u);
        EXPECT_EQ(readl(I2S + 0x1c), 0x40u);
        EXPECT_EQ(readl(I2S + 0x44), 8u);
        EXPECT_EQ(readl(I2S + 0x48), 8u);
        EXPECT_EQ(readl(I2S + 0x24) & 1, 1u);
        // Row 1 with ratio 64 gives divider 1; the master clock output bit is clear because the
        // shadow started at zero.
        EXPECT_EQ(readl(I2S + 0x20), 1u | 0x3c0u);

        struct step_case {
            uint8_t mode, index;
            uint32_t ext_hz;
            size_t calls; // PLL programmings so far
        };
        // The cases build on each other, and the first starts from the one programming done by
        // audio_hw_init. In the sixth, mode 0 ignores the move to 27 MHz and leaves the cached
        // frequency at 24 MHz; the new index in the seventh programs the PLL and caches 27 MHz.
        const step_case cases[] = {
            {1, 2, 27000000, 1}, // unchanged
            {1, 2, 27000000, 1},
            {1, 2, 24000000, 2}, // mode 1 follows the external clock
            {1, 2, 24000000, 2},
            {0, 2, 24000000, 3}, // a new mode
            {0, 2, 27000000, 3}, // mode 0 does not follow the external clock
            {0, 5, 27000000, 4}, // a new clock index
            {0, 5, 27000000, 4},
        };
        for (const auto& c : cases) {
            g_clk_cfg[0] = c.mode;
            g_clk_cfg[3] = c.index;
            rct_set_audio_ext_clk(c.ext_hz);
            audio_pll_update();
            EXPECT_EQ(g_pll_calls.size(), c.calls) << "mode " << int(c.mode) << " index " << int(c.index) << " at "
                                                   << c.ext_hz;
        }
        // The last programming came from the index change in mode 0.
        EXPECT_EQ(g_pll_calls.back(), 0u);
    });
}

TEST(I2s, DirectionSwitchesAndDraining)
{
    with_i2s([] {
        i2s_init();
        i2s_set_tx_channels(5);
        // 0x20 from i2s_config with channel bits 5 gives 0x25; duplex adds 0x80, making 0xa5, and
        // removing it must restore 0x25.
        EXPECT_EQ(readl(I2S + 0x08), 0x25u);
        i2s_set_duplex(1);
        EXPECT_EQ(readl(I2S + 0x08), 0xa5u);
        EXPECT_EQ(readl(I2S + 0x24) & 6, 6u);
        i2s_set_duplex(0);
        EXPECT_EQ(readl(I2S + 0x08), 0x25u);
        EXPECT_EQ(readl(I2S + 0x24) & 6, 0u);
        EXPECT_EQ(g_shadow.tx_ctrl, 0x25u);
        i2s_tx_enable();
        // The whole register equals the transmit bit, because i2s_init does not set the run bit;
        // only i2s_reset or audio_hw_init does.
        EXPECT_EQ(readl(I2S + 0x24), 4u);
        i2s_tx_disable();
        EXPECT_EQ(readl(I2S + 0x24), 0u);

        // A receiver left running fills its FIFO; disabling it drains every word.
        writel(0x7017009c, 0x00010001); // the audio clock straight from the crystal
        // The run bit has to be on for the receiver to collect words during the delay.
        i2s_reset();
        i2s_rx_enable();
        dly_tsk(5);
        EXPECT_EQ(readl(I2S + 0x40), sim::I2S_FIFO_WORDS);
        i2s_rx_disable();
        EXPECT_EQ(readl(I2S + 0x40), 0u);
        // A drain that stopped early would have logged the words left over, so the absence of that
        // line is checked as well as the count.
        for (const std::string& l : core_log_tail(5))
            EXPECT_EQ(l.find("ERROR!! I2S_RX_FIFO_CNTR_REG"), std::string::npos) << l;

        // Overflow raises line 8 once interrupts are on; the handler acknowledges it.
        i2s_irq_init();
        i2s_set_reg4c(1);
        i2s_rx_enable();
        dly_tsk(5);
        i2s_rx_disable();
        // At least one, not an exact number: how often the line fires during the delay is not what
        // is tested.
        EXPECT_GE(i2s_irq_count(), 1u);
        i2s_status_t st{};
        i2s_get_status(&st);
        EXPECT_EQ(st.rx_count, 0u);
        i2s_set_reg4c(0);
    });
}

// Rings of four descriptors over 96-word buffers (48 stereo frames: 1 ms at 48 kHz).
constexpr uint32_t RING_DESCS = 4;
// Each buffer takes 96 x 4 = 384 bytes, so the four buffers start at offsets 0x1000, 0x1180,
// 0x1300 and 0x1480 of the area.
constexpr uint32_t BUF_WORDS = 96;
constexpr uint32_t TX_AREA = 0xc4000000u;
constexpr uint32_t RX_AREA = 0xc4100000u;

struct ring_mem {
    dma_desc_t* descs;
    uint32_t* reports;
    uint32_t* bufs;
};

// Lays out one area as descriptors at 0, report words at 0x100 and sample buffers at 0x1000.
// Descriptors hold simulated bus addresses, while the returned pointers are the test's own view of
// the same memory. The last descriptor links back to the first through the modulo, which closes
// the ring.
ring_mem build_ring(uint32_t area, bool transmit)
{
    auto* descs = static_cast<dma_desc_t*>(dram_virt(area));
    auto* reports = static_cast<uint32_t*>(dram_virt(area + 0x100));
    auto* bufs = static_cast<uint32_t*>(dram_virt(area + 0x1000));
    for (uint32_t i = 0; i < RING_DESCS; ++i) {
        const uint32_t buf = area + 0x1000 + i * BUF_WORDS * 4;
        reports[i] = 0;
        descs[i] = dma_desc_t{.src = transmit ? buf : sim::I2S_RX_FIFO,
                              .dst = transmit ? sim::I2S_TX_FIFO : buf,
                              .next = area + uint32_t(sizeof(dma_desc_t)) * ((i + 1) % RING_DESCS),
                              .report = area + 0x100 + 4 * i,
                              .count = BUF_WORDS * 4,
                              .ctrl = transmit ? 0x00720007u : 0x00b20007u};
    }
    return {descs, reports, bufs};
}

// The audio PLL at 12.288 MHz: 256 x 48 kHz.
void pll_12288khz()
{
    writel(0x7017005c, 0x00010011);
    writel(0x70170058, 0x7949801e);
    writel(0x70170054, 0x0e031108 + 1);
}

TEST(I2s, DmaRingsMoveFramesBothWaysAtTheProgrammedRate)
{
    with_i2s([] {
        dma_init();
        aud_dma_init();
        pll_12288khz();
        fill_ctrl(64, 0, 0, 1); // 64-bit frames, bit clock = 12.288 MHz / 4: 48 kHz
        i2s_init();
        EXPECT_EQ(link().frame_bits(), 64u);
        // 64 bits of 4 master clocks each make 256 clocks per frame, and 12288000 / 256 = 48000
        // frames a second.
        EXPECT_EQ(link().frame_time(), 64 * 4 * sim::SEC / 12288000);

        ring_mem out = build_ring(TX_AREA, true);
        for (uint32_t i = 0; i < RING_DESCS * BUF_WORDS; ++i)
            out.bufs[i] = 0x10000u + i;
        ring_mem in = build_ring(RX_AREA, false);
        // Three ring lengths, 1152 words or 576 frames, last 12 ms, longer than the 10 ms run, so
        // the microphone does not run dry.
        std::vector<uint32_t> mic(RING_DESCS * BUF_WORDS * 3);
        for (uint32_t i = 0; i < mic.size(); ++i)
            mic[i] = 0xa0000000u + i;
        link().mic_send(mic);

        // Both rings are started before the link, so that the output FIFO already holds words when
        // the first frame goes out.
        ASSERT_EQ(aud_dma_start(0, out.descs, 2, RING_DESCS, nullptr, 0), 0);
        ASSERT_EQ(aud_dma_start(1, in.descs, 1, RING_DESCS, nullptr, 0), 0);
        // Sampled before the link starts, so that only frames of this run are counted.
        const uint64_t frames0 = link().frames();
        i2s_set_duplex(1);
        i2s_reset();
        dly_tsk(10);

        // 10 ms at 48 kHz (the 1 ms kernel tick and the engine's set-up times aside).
        const uint64_t frames = link().frames() - frames0;
        EXPECT_NEAR(double(frames), 480.0, 2.0);
        uint32_t completed = 0, current = 0, stopped = 0;
        aud_dma_get_state0(&completed, &current, &stopped);
        // The output ring runs ahead of the link by the 64-word FIFO (32 frames).
        EXPECT_EQ(completed, (frames + 32) / 48);
        aud_dma_get_state1(&completed, &current, &stopped);
        EXPECT_EQ(completed, frames / 48);
        EXPECT_EQ(link().underruns(), 0u);
        EXPECT_EQ(link().overflows(), 0u);

        const std::vector<uint32_t> played = link().played_take();
        // Two words per frame, less one frame of tolerance at the edge of the measurement.
        ASSERT_GE(played.size(), 2 * (frames - 1));
        for (size_t i = 0; i < played.size(); ++i)
            ASSERT_EQ(played[i], 0x10000u + i % (RING_DESCS * BUF_WORDS)) << "word " << i;
        // The input ring wrapped twice: its buffers hold the latest words of the microphone.
        for (uint32_t i = 0; i < BUF_WORDS; ++i)
            EXPECT_EQ(in.bufs[i], 0xa0000000u + 2 * RING_DESCS * BUF_WORDS + i) << "word " << i;

        // Stopping both rings ends them within three descriptors.
        aud_dma_stop(0);
        aud_dma_stop(1);
        // Three descriptors of 1 ms each fit well within this wait.
        dly_tsk(6);
        aud_dma_get_state0(&completed, &current, &stopped);
        EXPECT_EQ(stopped, 1u);
        aud_dma_get_state1(&completed, &current, &stopped);
        EXPECT_EQ(stopped, 1u);
        i2s_set_duplex(0);
    });
}

} // namespace i2s_test
