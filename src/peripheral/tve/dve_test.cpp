// The TV encoder's modes against the video-output block: the encoder register sets of NTSC and
// PAL, the channel timing of the component modes and the blank bit.
#include "src/peripheral/tve/dve.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/vout/vout_chan.h"
#include "tests/support/core_log_lines.h"

namespace dve_test {

sim::vout_model& block() { return sim::harness_soc().vout(); }

// Runs the body in a kernel task on a freshly set-up block. The encoder is registered after
// tve_clear has emptied channel 0, and the trace is taken last so that a body sees just the
// register writes its own calls cause.
template <typename F>
void with_dve(F body)
{
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        vout_init();
        tve_clear(0);
        dve_register();
        block().trace_take();
        body();
    });
}

// The last value written to each encoder register (0x80-0x1bc) of a trace.
std::map<uint32_t, uint32_t> encoder_writes(const std::vector<std::pair<uint32_t, uint32_t>>& t)
{
    // Assignment through the map overwrites, so a register written twice during one set-up keeps
    // its final value.
    std::map<uint32_t, uint32_t> m;
    for (auto [off, v] : t)
        if (off >= 0x80 && off <= 0x1bc)
            m[off] = v;
    return m;
}

// Expect lists only the registers worth checking for that case; window says whether the last write
// of the set-up goes to 0x668.
struct standard_case {
    int mode;
    uint32_t extra;
    std::map<uint32_t, uint32_t> expect;
    bool window;
};

TEST(Dve, CompositeModesProgramTheEncoder)
{
    const standard_case cases[] = {
        {5, 1, {{0x80, 0x1F}, {0x8C, 0x21}, {0xA8, 0x7E}, {0xAC, 0x7E}, {0xB4, 8}, {0xB8, 0x10}, {0xBC, 8},
                {0xC8, 0}, {0xD0, 0}, {0xE0, 8}, {0xF8, 0x59}, {0x164, 0x5C}, {0x184, 0x30}, {0x18C, 3},
                {0x1BC, 0x10000}}, true},
        {5, 0, {{0xA8, 0x8C}, {0xAC, 0x78}, {0xC8, 0xC4}, {0xD0, 1}, {0x184, 0}, {0x18C, 2}}, false},
        {6, 1, {{0x80, 0xCB}, {0x8C, 0x2A}, {0xB0, 0x13}, {0xB4, 0x10}, {0xB8, 0}, {0xC8, 0}, {0xCC, 0},
                {0xD0, 2}, {0xE0, 9}, {0xF8, 0x5F}, {0x18C, 3}}, true},
        {6, 0, {{0xB4, 8}, {0xB8, 3}, {0xC8, 0xD3}, {0xCC, 0x2D}, {0xD0, 3}, {0x18C, 0}}, false},
    };
    with_dve([&] {
        for (const standard_case& c : cases) {
            // Labels a failure with mode and flag together: mode 5 with flag 1 shows as 51.
            SCOPED_TRACE(c.mode * 10 + int(c.extra));
            ASSERT_EQ(tve_config_mode(0, c.mode, 1, c.extra), 0);
            // Taking the trace also empties it, so each case is judged on its own writes.
            auto t = block().trace_take();
            auto enc = encoder_writes(t);
            for (auto [off, v] : c.expect)
                EXPECT_EQ(enc[off], v) << std::hex << "register 0x" << off;
            // Guards the accesses to t[0], t[1] and t.back() below: ASSERT leaves the lambda when
            // the trace is too short.
            ASSERT_GE(t.size(), 3u);
            EXPECT_EQ(t[0], (std::pair<uint32_t, uint32_t>{0x400, 0x60000000}));
            EXPECT_EQ(t[1], (std::pair<uint32_t, uint32_t>{0x400, 0x80000000}));
            const bool window = t.back().first == 0x668;
            EXPECT_EQ(window, c.window) << "the set-up ends with the window call only for flag 1";
            if (c.window) {
                // The shift binds before the OR, so mode 5 expects 0x800000B8 and mode 6 expects
                // 0x800000B4.
                EXPECT_EQ(block().reg(0x660), (c.mode == 5 ? 0xB8u : 0xB4u) | 1u << 31);
            }
            const vout_mode_info_t* m = vout_get_mode_info(0);
            EXPECT_EQ(m->mode, c.mode);
            EXPECT_EQ(m->option1, c.extra);
            EXPECT_EQ(m->format3, 2);
            EXPECT_EQ(rct_get_vout_clk(), 27000000u);
        }
    });
}

TEST(Dve, ComponentModesUnsupportedModesBlankAndStandby)
{
    with_dve([] {
        ASSERT_EQ(tve_config_mode(0, 3, 1, 0), 0);
        // The upper half is the line length less one: 2200 clocks by 1125 lines at 74175824 Hz
        // gives about 29.97 frames a second.
        EXPECT_EQ(block().reg(0x408), 2199u << 16 | 562);
        EXPECT_EQ(block().reg(0x40c), 44u | 87u << 16);
        EXPECT_EQ(block().reg(0x418), 192u | 21u << 16);
        EXPECT_EQ(block().reg(0x400) & 0xf, 6u);
        EXPECT_EQ(block().reg(0x66c), 0x0000029bu) << "the second matrix of the first set";
        // 1080i is interlaced, so a field carries half of the 1080 lines.
        EXPECT_EQ(vout_get_mode_info(0)->field_height, 540);
        EXPECT_STREQ(vout_get_mode_info(0)->name, "Analog TV 1080I");
        EXPECT_EQ(rct_get_vout_clk(), 74175824u);

        block().trace_take();
        EXPECT_EQ(tve_config_mode(0, 9, 1, 0), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "Unsupported TVE mode");
        EXPECT_EQ(block().trace_take().size(), 3u) << "only the reset and the path call";

        // Passing 2 instead of 1 shows that a non-zero argument counts as on and is not copied
        // into the bit.
        tve_set_blank(0, 2);
        EXPECT_EQ(block().reg(0xB8) & 0x20, 0x20u);
        tve_set_blank(0, 0);
        EXPECT_EQ(block().reg(0xB8) & 0x20, 0u);
        // Emptied first, so a single register write by the standby call would fail the check
        // below.
        block().trace_take();
        EXPECT_EQ(tve_standby(0), 0);
        EXPECT_TRUE(block().trace().empty());
    });
}

} // namespace dve_test
