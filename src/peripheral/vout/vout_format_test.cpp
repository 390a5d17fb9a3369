// The digital output formats against the channel's registers and mode information.
#include "src/peripheral/vout/vout_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace vout_format_test {

sim::vout_model& format_block() { return sim::harness_soc().vout(); }

// Starts the log and the channels afresh inside a simulated task and drops the start-up's register
// writes, so traces hold only what the body causes.
template <typename F>
void with_format_vout(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        vout_init();
        format_block().trace_take();
        body();
    });
}

// One format with the results expected in register form: totals are stored less one, and starts
// sit in the low half with ends in the high half. A 1650 by 750 frame thus reads as 1649 << 16 |
// 749.
struct format_case {
    int format;
    uint32_t clock_hz;
    uint32_t frame;     // 0x408
    uint32_t vsync_top; // 0x410
    uint32_t active_start, active_end;
    uint16_t width, height, field;
    uint8_t aspect, rate;
    const char* name;
    uint32_t ctrl_low; // low nibble of the control word
};

TEST(VoutFormat, FormatsProgramTheirRows)
{
    // The rows cover a fixed aspect, a caller's aspect, both kinds of interlaced format and one
    // whose control word is not pushed.
    const format_case cases[] = {
        {1, 74175824, 1649u << 16 | 749, 1649u << 16, 300 | 25u << 16, 1579 | 744u << 16, 1280, 720, 720, 2, 1,
         "Digital HDTV 720P", 4},
        {2, 27000000, 857u << 16 | 524, 857u << 16, 122 | 36u << 16, 841 | 518u << 16, 720, 480, 480, 1, 1,
         "Digital TV 480P", 1},
        {5, 27000000, 857u << 16 | 262, 2590 | 2594u << 16, 138 | 22u << 16, 857 | 261u << 16, 720, 480, 240, 1, 0,
         "Digital TV 525I", 0},
        {8, 74250000, 2639u << 16 | 562, 2639u << 16, 234 | 21u << 16, 2153 | 560u << 16, 1920, 1080, 540, 2, 25,
         "Digital HDTV 1080I", 7},
        {12, 74175824, 2199u << 16 | 1124, 2199u << 16, 280 | 41u << 16, 2199 | 1120u << 16, 1920, 1080, 1080, 2, 30,
         "Digital HDTV 1080P30", 0 /* not pushed */},
    };
    with_format_vout([&] {
        for (const format_case& c : cases) {
            SCOPED_TRACE(c.format);
            // The aspect passed is 1 throughout. Format 2 takes it over, while formats 1, 8 and 12
            // must still report the 2 of their rows.
            ASSERT_EQ(vout_set_output_format(0, c.format, 1, 0, 0), 0);
            EXPECT_EQ(rct_get_vout_clk(), c.clock_hz);
            EXPECT_EQ(format_block().reg(0x408), c.frame);
            EXPECT_EQ(format_block().reg(0x410), c.vsync_top);
            EXPECT_EQ(format_block().reg(0x418), c.active_start);
            EXPECT_EQ(format_block().reg(0x41c), c.active_end);
            const vout_mode_info_t* m = vout_get_mode_info(0);
            EXPECT_EQ(m->width, c.width);
            EXPECT_EQ(m->height, c.height);
            EXPECT_EQ(m->field_height, c.field);
            EXPECT_EQ(m->aspect, c.aspect);
            EXPECT_EQ(m->format2, c.rate);
            EXPECT_EQ(m->format3, 1);
            EXPECT_STREQ(m->name, c.name);
            // Format 12 leaves the pushing of the control word out, so the register says nothing
            // about its row.
            if (c.format != 12) {
                EXPECT_EQ(format_block().reg(0x400) & 0xf, c.ctrl_low);
            }
        }
    });
}

TEST(VoutFormat, SilentFormatsUnsupportedFormatsAndBt656)
{
    with_format_vout([] {
        // Fills the mode information with a known format first, so the name check near the end can
        // show that no later call replaced it.
        ASSERT_EQ(vout_set_output_format(0, 2, 2, 0, 0), 0);
        EXPECT_EQ(vout_get_mode_info(0)->aspect, 2);
        // The trace is not taken again in this test, so the last emptiness check also covers the
        // unsupported format and the bt656 calls.
        format_block().trace_take();
        EXPECT_EQ(vout_set_output_format(0, 9, 1, 0, 0), 0);
        EXPECT_TRUE(format_block().trace().empty());
        EXPECT_EQ(vout_set_output_format(0, 17, 1, 0, 0), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "Format 17 is not supported");
        EXPECT_EQ(vout_set_output_format(0, 18, 1, 1, 0), 0);
        EXPECT_EQ(core_log_tail(1).at(0), "Not available for 480p bt656 8bits mode");
        EXPECT_EQ(vout_set_output_format(0, 2, 1, 1, 0), 0);
        EXPECT_TRUE(format_block().trace().empty());
        EXPECT_STREQ(vout_get_mode_info(0)->name, "Digital TV 480P");
        const uint32_t clk = rct_get_vout_clk();
        // On channel 0, index 0 would set 148351648 Hz. The clock stands at 27000000 Hz from
        // format 2, so a change would be noticed.
        vout_set_pixel_clock(1, 0);
        EXPECT_EQ(rct_get_vout_clk(), clk);
    });
}

TEST(VoutFormat, Format22ProgramsWhatFormat6Programs)
{
    with_format_vout([] {
        ASSERT_EQ(vout_set_output_format(0, 6, 1, 0, 0), 0);
        auto six = format_block().trace_take();
        // Copied by value, because the pointer leads to the live record, which the next set-up
        // overwrites.
        vout_mode_info_t m6 = *vout_get_mode_info(0);
        ASSERT_EQ(vout_set_output_format(0, 22, 1, 0, 0), 0);
        // Equal traces mean the same registers, values and order, including the choices made from
        // the caller's number after the lookup.
        EXPECT_EQ(format_block().trace_take(), six);
        EXPECT_EQ(std::memcmp(&m6, vout_get_mode_info(0), sizeof m6), 0);
    });
}

} // namespace vout_format_test
