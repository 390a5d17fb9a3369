// The ILI8961 panel driver against the board's panel on SPI and the video-output channel, and the
// dummy panel's channel set-up.
#include "src/peripheral/lcd/ili8961.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/spi/spi.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace lcd_test {

sim::vout_model& block() { return sim::harness_soc().vout(); }

// Builds a fresh set-up inside a kernel task and passes the simulated panel to the body. Drivers
// come up before the board is made, and lcd_clear empties device 0 so that each test registers its
// own panel. The board is a local, so the panel reference is good only until the body returns.
template <typename F>
void with_panel(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        gpio_init();
        spi_init();
        vout_init();
        lcd_clear(0);
        sim::board pcb(sim::harness_soc());
        body(pcb.panel());
    });
}

using words = std::vector<uint16_t>;

// Goes through the lcd_ functions where it can, so the test also covers the callbacks that
// ili8961_register puts in its record.
TEST(Ili8961, PictureAdjustmentsSendTheirWords)
{
    struct gain_case {
        uint32_t value;
        words sent;
    };
    const gain_case gains[] = {
        {128, {0x0e40, 0x0f40, 0x1040, 0x1140}},
        {255, {0x0e7f, 0x0f7f, 0x1040, 0x1140}},
        {0, {0x0e40, 0x0f40, 0x107f, 0x117f}},
        {200, {0x0e63, 0x0f63, 0x1040, 0x1140}}, // 64 + 72 * 63 / 127 = 99
    };
    with_panel([&](sim::ili8961_panel& panel) {
        ili8961_register();
        for (const gain_case& g : gains) {
            EXPECT_EQ(lcd_set_picture_adj3(0, g.value), 0);
            // writes_take also empties the list, so each comparison sees only the words of its own
            // gain.
            EXPECT_EQ(panel.writes_take(), g.sent) << "gain " << g.value;
        }
        lcd_set_picture_adj1(0, 0x2a);
        lcd_set_picture_adj2(0, 0x11);
        lcd_set_option(0, 5);
        // Three calls are checked as one list, which fixes their order too. Any non-zero option
        // sends 0x9540, while option2 keeps the 5.
        EXPECT_EQ(panel.writes_take(), (words{0x032a, 0x0d11, 0x9540}));
        EXPECT_EQ(vout_get_mode_info(0)->option2, 5);
        // Called directly because power is not among the registered callbacks; standby below is.
        ili8961_set_power(1);
        EXPECT_TRUE(panel.powered());
        lcd_standby(0);
        EXPECT_FALSE(panel.powered());
        EXPECT_EQ(panel.refused(), 0u) << "every frame was 16 bits in mode 0";
        // Each single write logs its result and then its data, so the second of the last two lines
        // shows the standby word.
        EXPECT_EQ(core_log_tail(2).at(1), "ili8961_wr_reg(): data = 2B00");
    });
}

// What one panel mode should leave behind in the panel, the channel registers and the mode info.
struct mode_case {
    int mode;
    words sent;
    // Both totals less one, columns in the upper half: 1716 by 263 becomes 1715 and 262.
    uint32_t frame;     // VOUT 0x408
    uint32_t active_start, active_end;
    uint16_t width, height;
    uint8_t format2, format3;
    const char* name;
};

TEST(Ili8961, PanelModesProgramPanelAndChannel)
{
    // The full mode 37 sequence as the panel receives it: 51 words from the table plus the closing
    // 0x100f. The list does not show that they come in two transfers.
    words fifty = {0x1000, 0x100b, 0x081c, 0x0c31, 0x1898, 0x1cf8, 0x4cff, 0x50a5, 0x5450, 0x58ff, 0x5cd4,
                   0x6089, 0x6404, 0x6878, 0x6c20, 0x70e7, 0x747e, 0x783d, 0x7c12, 0x80f0, 0x8400, 0x88ff,
                   0x8ca5, 0x9050, 0x94ff, 0x98d4, 0x9c89, 0xa004, 0xa478, 0xa820, 0xace7, 0xb07e, 0xb43d,
                   0xb812, 0xbcf0, 0xc000, 0xc4ff, 0xc8a5, 0xcc50, 0xd0ff, 0xd4d4, 0xd889, 0xdc04, 0xe078,
                   0xe420, 0xe8e7, 0xec7e, 0xf03d, 0xf412, 0xf8f0, 0xfc00, 0x100f};
    words fifty39 = fifty;
    // Mode 39 differs from mode 37 in this word alone.
    fifty39[2] = 0x0804;
    const mode_case cases[] = {
        {34, {0x2b00, 0x2b01, 0x0c07, 0x055e, 0x040b, 0x0007, 0x0746}, 1715u << 16 | 262, 70 | 21u << 16,
         1029 | 260u << 16, 960, 240, 1, 1, "TXD270_ILI8961_960x240"},
        {36, {0x03ff, 0x042b, 0x2b01}, 1715u << 16 | 262, 240 | 21u << 16, 1679 | 260u << 16, 360, 240, 1, 4,
         "TXD270_ILI8961_360x240"},
        {37, fifty, 1727u << 16 | 312, 240 | 24u << 16, 1679 | 311u << 16, 360, 288, 1, 4, "TXD270_ILI8961"},
        {38, {0x2b00, 0x2b01, 0x0c07, 0x055e, 0x0417, 0x0007}, 1715u << 16 | 262, 241 | 21u << 16,
         1680 | 260u << 16, 320, 240, 50, 4, "TXD270_ILI8961_320x240"},
        {39, fifty39, 1727u << 16 | 312, 240 | 24u << 16, 1679 | 311u << 16, 320, 288, 1, 4,
         "TXD270_ILI8961_320x288"},
    };
    with_panel([&](sim::ili8961_panel& panel) {
        ili8961_register();
        EXPECT_EQ(vout_get_mode_info(0)->aspect, 2);
        for (const mode_case& c : cases) {
            SCOPED_TRACE(c.mode);
            // Stops the test on a failed mode, since the checks below would read what the previous
            // case left.
            ASSERT_EQ(lcd_config_mode(0, c.mode, 1), 0);
            EXPECT_EQ(panel.writes_take(), c.sent);
            EXPECT_EQ(block().reg(0x408), c.frame);
            EXPECT_EQ(block().reg(0x418), c.active_start);
            EXPECT_EQ(block().reg(0x41c), c.active_end);
            // The background colour 0x108080, written out by its bytes.
            EXPECT_EQ(block().reg(0x428), 16u << 16 | 128u << 8 | 128u);
            EXPECT_EQ(rct_get_vout_clk(), 27000000u);
            const vout_mode_info_t* m = vout_get_mode_info(0);
            EXPECT_EQ(m->mode, c.mode);
            EXPECT_EQ(m->width, c.width);
            EXPECT_EQ(m->height, c.height);
            EXPECT_EQ(m->field_height, c.height);
            // The aspect passed to lcd_config_mode, no longer the 2 from registration.
            EXPECT_EQ(m->aspect, 1);
            EXPECT_EQ(m->format2, c.format2);
            EXPECT_EQ(m->format3, c.format3);
            EXPECT_STREQ(m->name, c.name);
            // The log shows the mode in hex, so 34 appears as 0x22 and 39 as 0x27.
            EXPECT_EQ(core_log_tail(1).at(0),
                      "ili8961_config(): mode = 0x" + std::string(c.mode == 34 ? "22" : "") +
                          (c.mode == 36 ? "24" : c.mode == 37 ? "25" : c.mode == 38 ? "26" : c.mode == 39 ? "27" : "") +
                          ", lcd_init_done = 0, ar = 1");
        }
        // Clears the register writes of the five good modes; the empty trace below then proves
        // that the refused mode touched no channel register.
        block().trace_take();
        EXPECT_EQ(lcd_config_mode(0, 35, 2), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "ili8961_config(): mode = 0x23, lcd_init_done = -1, ar = 2");
        EXPECT_TRUE(panel.writes_take().empty());
        EXPECT_TRUE(block().trace().empty());
        // Still the last good case: a refused mode leaves the mode info alone.
        EXPECT_EQ(vout_get_mode_info(0)->mode, 39);
    });
}

TEST(DummyLcd, ModesProgramTheChannelOnly)
{
    with_panel([](sim::ili8961_panel& panel) {
        dummy_lcd_register();
        // The dummy panel accepts 35 and does nothing, where the ILI8961 driver returns -1. No
        // trace_take comes first, so set-up and registration must leave the trace empty as well.
        EXPECT_EQ(lcd_config_mode(0, 35, 1), 0);
        EXPECT_TRUE(block().trace().empty());
        EXPECT_EQ(lcd_config_mode(0, 33, 1), -1);
        ASSERT_EQ(lcd_config_mode(0, 34, 1), 0);
        // Fetched once and read again after mode 42, which relies on the channel keeping its mode
        // info in the same place.
        const vout_mode_info_t* m = vout_get_mode_info(0);
        EXPECT_EQ(m->width, 960);
        EXPECT_EQ(m->height, 240);
        EXPECT_EQ(m->mode, 34);
        EXPECT_EQ(m->aspect, 1);
        EXPECT_STREQ(m->name, "DUMMY 960 240");
        EXPECT_EQ(block().reg(0x418), 241 | 21u << 16);
        EXPECT_EQ(block().reg(0x41c), 1200 | 260u << 16);
        // Mode 34 asks for the clock scale and the device is on channel 0, so both conditions for
        // the clock change hold.
        EXPECT_EQ(rct_get_vout_clk_scale(), 0x04E04E05u);
        ASSERT_EQ(lcd_config_mode(0, 42, 2), 0);
        EXPECT_EQ(block().reg(0x408), 1715u << 16 | 262);
        EXPECT_STREQ(m->name, "DUMMY 640 240");
        EXPECT_TRUE(panel.writes_take().empty()) << "the dummy panel has no registers";
    });
}

} // namespace lcd_test
