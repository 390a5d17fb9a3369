// The channel operations against the output block's register trace: queued writes, reset, the
// field-synchronised stop, layer windows and zoom, blending, colour look-up and cursor, patterns.
#include "src/peripheral/vout/vout_chan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "sim/soc/soc.h"
#include "sim/soc/vout.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace vout_chan_test {

using trace_t = std::vector<std::pair<uint32_t, uint32_t>>;

// Each call yields the same harness model the driver writes to, so the trace, hang flag and field
// status set in one helper hold for the next.
sim::vout_model& block() { return sim::harness_soc().vout(); }

// Runs the body inside a simulated task, since a synchronised stop waits on the simulated clock. A
// failed ASSERT in a body returns from that lambda only, so the cleanup after it still runs.
template <typename F>
void with_vout(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        vout_init();
        block().hang_reset(false);
        // Drops whatever the start-up wrote, so a body's first trace holds its own writes only.
        block().trace_take();
        body();
        // The reset test ends with the hang still on; clearing it here keeps later resets from
        // failing.
        block().hang_reset(false);
    });
}

// A progressive 720 x 480 mode whose active area starts at (122, 36), pixel multiplier 1.
void progressive_mode(uint16_t height = 480)
{
    vout_mode_info_t m{};
    m.width = 720;
    m.height = height;
    // Equal heights mark the mode progressive, so a vertical zoom is used as given and not halved.
    m.field_height = height;
    m.format3 = 1;
    vout_set_mode_info(0, &m);
    // Both ends are inclusive: 480 lines from 36 end at 515, and 720 pixels from 122 end at 841.
    vout_set_active_area(0, 36, 36 + height - 1, 122, 841);
}

// `vout_stop` itself writes straight to the block and only then turns on queueing, so its control
// word shows in the trace while the three later writes stay in the queue.
TEST(VoutChan, QueuedWritesReachTheBlockOnlyAtTheFlushInOrder)
{
    with_vout([] {
        vout_stop(0, 0);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x400, 0x00000000}}));
        vout_set_bg_color(0, 0x50, 0x60, 0x70);
        vout_set_blend(0, VOUT_OSD_A, 9);
        vout_write_reg(0, 0x474, 0x1234);
        EXPECT_TRUE(block().trace().empty());
        EXPECT_EQ(vout_pending_count(), 3);
        vout_flush_pending();
        EXPECT_EQ(block().trace_take(), (trace_t{{0x428, 0x506070}, {0x45c, 0x900}, {0x474, 0x1234}}));
        EXPECT_EQ(vout_pending_count(), 0);
        // A second flush must write nothing; otherwise old values would overwrite newer register
        // contents.
        vout_flush_pending();
        EXPECT_TRUE(block().trace().empty());
    });
}

// The limit is checked when a write arrives at a full queue, not when the last slot is filled: 100
// writes leave the trace empty, and the 101st pushes them out and then waits alone.
TEST(VoutChan, AFullQueueIsFlushedBeforeItWouldOverrun)
{
    with_vout([] {
        vout_stop(0, 0);
        block().trace_take();
        for (uint32_t i = 0; i < VOUT_PENDING_MAX; ++i)
            vout_write_reg(0, 0x800 + 4 * i, i);
        EXPECT_TRUE(block().trace().empty());
        // The flush comes before this entry is queued, so order holds: offsets 0x800 to 0x98c go
        // out now and 0x990 follows at the next flush.
        vout_write_reg(0, 0x800 + 4 * 100, 100);
        const trace_t t = block().trace_take();
        ASSERT_EQ(t.size(), size_t(VOUT_PENDING_MAX));
        for (uint32_t i = 0; i < VOUT_PENDING_MAX; ++i)
            EXPECT_EQ(t[i], std::make_pair(0x800 + 4 * i, i));
        EXPECT_EQ(vout_pending_count(), 1);
        vout_flush_pending();
        EXPECT_EQ(block().trace_take(), (trace_t{{0x800 + 400, 100}}));
    });
}

// Reset ends the queued mode on both paths. Success leaves run (bit 30) and bit 4 set, then writes
// the background 0x108080; failure keeps bit 31 and never reaches the background write.
TEST(VoutChan, ResetRestoresDirectWritesOrFailsAfterItsPolls)
{
    with_vout([] {
        vout_stop(0, 0);
        block().trace_take();
        ASSERT_EQ(vout_reset(0), 0);
        EXPECT_EQ(block().trace_take(),
                  (trace_t{{0x400, 0x80000000}, {0x400, 0x40000010}, {0x428, 0x00108080}}));
        vout_set_bg_color(0, 0x20, 1, 2); // direct again
        EXPECT_EQ(block().trace_take(), (trace_t{{0x428, 0x200102}}));

        block().hang_reset(true);
        EXPECT_EQ(vout_reset(0), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "VOUT0 init failed");
        // The first word carries none of the bits the earlier reset left in control, so a reset
        // starts from an empty shadow. The second has bit 4 but no run bit, because the block
        // never left reset.
        EXPECT_EQ(block().trace_take(), (trace_t{{0x400, 0x80000000}, {0x400, 0x80000010}}));
        vout_set_bg_color(0, 0x20, 1, 2); // left in direct-write mode
        EXPECT_EQ(block().trace_take(), (trace_t{{0x428, 0x200102}}));

        EXPECT_EQ(vout_reset(1), -1); // channel 1 is never initialised
    });
}

// The stop counts fields through a handler on the field interrupt, and that handler clears the run
// bit at the fifth match. Control keeps its interlace bits, hence 0x03000000 and not 0.
TEST(VoutChan, AnInterlacedOutputStopsOnTheFifthFirstField)
{
    with_vout([] {
        const uint32_t interlaced = 3u << 24;
        vout_set_ctrl(0, &interlaced);
        const sim::sim_time t0 = sim::clock_now();
        const uint64_t f0 = block().fields();
        block().trace_take();
        EXPECT_EQ(vout_stop(0, 1), 0);
        const sim::sim_time took = sim::clock_now() - t0;
        // Five fields of identity 1 are every other field: nine or ten fields.
        EXPECT_GE(block().fields() - f0, 9u);
        EXPECT_LE(block().fields() - f0, 10u);
        // Far below the 1000 ms limit, which shows that the fields ended the wait and not the
        // timeout.
        EXPECT_LT(took, 200 * sim::MS);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x400, 0x03000000}}));
        EXPECT_EQ(core_log_tail(1).at(0), "fid 1, vout 0x3000000");
        // A handler left installed would run again at each later field of an output already
        // stopped.
        EXPECT_FALSE(irq_line_get(VOUT_FIELD_IRQ).handlers[0].handler); // removed again
        vout_set_bg_color(0, 0x40, 0, 0);
        EXPECT_TRUE(block().trace().empty()); // deferred from now on
        // Writes out the colour queued above, so no entry outlives the test.
        vout_flush_pending();
    });
}

// With no field interrupt the wait runs into its limit. The stop then writes the same control
// word, still returns 0 and still switches to queued writes, so a caller cannot tell the two
// endings apart by the result.
TEST(VoutChan, AStopWhoseFieldsNeverComeStopsAtOnceAfterASecond)
{
    with_vout([] {
        const uint32_t interlaced = 3u << 24;
        vout_set_ctrl(0, &interlaced);
        // Bit 30, the run bit, is clear in this status while the interlace bits stay set, so the
        // driver still chooses the synchronised path.
        block().set_status(0x03000000); // the block does not run: no field arrives
        block().trace_take();
        const sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(vout_stop(0, 1), 0);
        EXPECT_GE(sim::clock_now() - t0, 999 * sim::MS);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x400, 0x03000000}}));
        vout_set_bg_color(0, 0x40, 0, 0);
        EXPECT_TRUE(block().trace().empty());
        vout_flush_pending();
    });
}

// The cases 10 and 11 sit on either side of the limit. Chroma passes unchanged: luma 5 gives
// 0x0a1122.
TEST(VoutChan, BackgroundLumaBelowElevenIsWrittenAsTen)
{
    struct luma_case {
        uint32_t in, written;
    };
    const luma_case cases[] = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {0x80, 0x80}, {255, 255}};
    with_vout([&] {
        for (const luma_case& c : cases) {
            vout_set_bg_color(0, c.in, 0x11, 0x22);
            EXPECT_EQ(block().reg(0x428), c.written << 16 | 0x1122) << c.in;
        }
    });
}

// Expected `start` and `end` hold x in the low half and y in the high half, with inclusive ends.
// `cfg` holds horizontal zoom less one in bits 0-3 and vertical zoom less one in bits 4-7.
struct window_case {
    const char* name;
    bool interlaced;
    uint16_t height;
    uint8_t multiplier;
    uint32_t w, h, x, y, hz, vz;
    uint32_t start, end, cfg;
};

TEST(VoutChan, OsdWindowsSpanTheirZoomedSizeFromTheActiveArea)
{
    // In "doubled", x starts at 122 + 40 = 162 and ends at 162 + 320 * 2 - 1 = 801. With
    // multiplier 2, x offsets and widths are shifted left by one: 122 + 4 * 2 = 130, and 130 + 100
    // * 3 * 2 - 1 = 729. Vertical values are not shifted.
    const window_case cases[] = {
        {"unzoomed", false, 480, 1, 320, 240, 0, 0, 1, 1, 122 | 36u << 16, 441 | 275u << 16, 0x00},
        {"doubled", false, 480, 1, 320, 240, 40, 0, 2, 2, 162 | 36u << 16, 801 | 515u << 16, 0x11},
        {"pixel clock x2", false, 480, 2, 100, 10, 4, 2, 3, 1, 130 | 38u << 16, 729 | 47u << 16, 0x02},
        // Interlaced with an even vertical zoom: half the zoom, twice the field step.
        {"interlaced x2", true, 480, 1, 320, 120, 0, 0, 1, 2, 122 | 36u << 16, 441 | 275u << 16, 0x00},
        {"interlaced x4", true, 480, 1, 160, 60, 0, 0, 4, 4, 122 | 36u << 16, 761 | 275u << 16, 0x13},
        {"interlaced x3", true, 480, 1, 160, 80, 0, 0, 1, 3, 122 | 36u << 16, 281 | 275u << 16, 0x20},
    };
    with_vout([&] {
        for (const window_case& c : cases) {
            SCOPED_TRACE(c.name);
            vout_mode_info_t m{};
            m.width = 720;
            m.height = c.height;
            m.field_height = c.interlaced ? c.height / 2 : c.height;
            m.format3 = c.multiplier;
            vout_set_mode_info(0, &m);
            // The same area serves interlaced cases too, so lines count in the frame: 60 source
            // lines at zoom 4 cover 240 and end at 275, though the config nibble is 4 / 2 - 1 = 1.
            // The odd zoom 3 is not halved and gives nibble 2.
            vout_set_active_area(0, 36, 515, 122, 841);
            block().trace_take();
            ASSERT_EQ(vout_set_osd_window_zoom(0, VOUT_OSD_B, c.w, c.h, c.x, c.y, c.hz, c.vz), 0);
            EXPECT_EQ(block().trace_take(), (trace_t{{0x46c, c.start}, {0x470, c.end}, {0x468, c.cfg}}));
        }
        // Interlaced zoom 2 spans the frame lines progressive zoom 1 spans at double height.
        progressive_mode(480);
        vout_set_osd_window_zoom(0, VOUT_OSD_A, 320, 240, 0, 0, 1, 1);
        const uint32_t progressive_end = block().reg(0x464);
        // Copies the whole record, so only the field height differs between the two windows
        // compared.
        vout_mode_info_t m = *vout_get_mode_info(0);
        m.field_height = 240;
        vout_set_mode_info(0, &m);
        vout_set_osd_window_zoom(0, VOUT_OSD_A, 320, 120, 0, 0, 1, 2);
        EXPECT_EQ(block().reg(0x464), progressive_end);
    });
}

// Zoom, blend level and enable share one register per OSD layer, so each setter must change its
// own bits in the shadow and keep the others. Rezooming works from the remembered source size, not
// from the already zoomed window.
TEST(VoutChan, RezoomKeepsTheSourceSizeAndEnablesAndBlendKeepTheZoom)
{
    with_vout([] {
        progressive_mode();
        vout_set_osd_window_zoom(0, VOUT_OSD_A, 160, 120, 10, 20, 2, 2);
        vout_set_layer_enables(0, 0x3);
        // Level 0x1c is cut to 0xc and lands in bits 8-11. With the enable in bit 12 and nibbles 3
        // and 2 after the rezoom, the word becomes 0x1c23.
        vout_set_blend(0, VOUT_OSD_A, 0x1c); // level & 15
        block().trace_take();
        ASSERT_EQ(vout_rezoom_osd(0, VOUT_OSD_A, 4, 3), 0);
        // Source 160 x 120 at (132, 56): the end moves, start stays, nibbles 3 and 2.
        EXPECT_EQ(block().trace_take(), (trace_t{{0x464, (132 + 640 - 1) | (56u + 360 - 1) << 16}, {0x45c, 0x1c23}}));
        // One call rewrites all four layer registers, not just the changed ones. OSD A loses bit
        // 12 but keeps 0xc23, and the overlay gains bit 15.
        vout_set_layer_enables(0, 0x8);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x420, 0}, {0x45c, 0xc23}, {0x468, 0}, {0x474, 0x8000}}));
        // Zoom less one must fit in four bits, so 16 is the largest factor and 17 is refused.
        EXPECT_EQ(vout_set_osd_window_zoom(0, VOUT_OSD_A, 10, 10, 0, 0, 17, 1), -1);
        EXPECT_EQ(vout_set_osd_window(0, 3, 10, 10, 0, 0), -1);
    });
}

// Video and overlay positions are offsets from the active area at (122, 36), and the test-pattern
// register also holds the mirror bit.
TEST(VoutChan, VideoWindowOverlayMirrorAndPatterns)
{
    with_vout([] {
        progressive_mode();
        // Enabled before the window is placed, so the start word must carry bit 15 along with the
        // new position.
        vout_set_layer_enables(0, 1);
        block().trace_take();
        vout_set_video_window(0, 640, 360, 40, 60);
        vout_set_overlay_pos(0, 5, 7);
        // The first value fills the top four bits. The second is masked, so 0x13 arrives as 3 at
        // bit 11, and the position set just before stays in the word.
        vout_set_overlay_opts(0, 0xa, 0x13);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x420, 0x8000 | 162 | 96u << 16},
                                                 {0x424, 801 | 455u << 16},
                                                 {0x474, 129 | 41u << 16},
                                                 {0x474, 0xa0000000 | 3u << 11 | 129 | 41u << 16}}));
        EXPECT_EQ(vout_set_mirror(0, 2), 0);
        EXPECT_EQ(block().reg(0x438), 1u << 11);
        EXPECT_EQ(vout_set_mirror(0, 3), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "unsupport mode!");
        // Mirror is bit 11 of 0x438; it has to be clear before the exact pattern words below are
        // compared.
        EXPECT_EQ(vout_set_mirror(0, 0), 0);
        block().trace_take();
        ASSERT_EQ(vout_set_test_preset(0, 2), 0);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x43c, 0}, {0x440, 0}, {0x444, 0}, {0x448, 3}, {0x438, 0x04003000}}));
        // Size is stored less one from bit 19, so 8 gives 7 << 19. Kind 1 adds bit 27 to the bits
        // seen for the preset, and the fourth colour goes to 0x458.
        const vout_test_pattern_t b{.size = 8, .on = 1, .kind = 1, .colors = {1, 2, 3, 4}};
        ASSERT_EQ(vout_set_test_pattern(0, &b), 0);
        EXPECT_EQ(block().reg(0x438), 0x0c003000u | 7u << 19);
        EXPECT_EQ(block().reg(0x458), 4u);
        const vout_test_pattern_t bad{.size = 8, .on = 1, .kind = 2, .colors = {}};
        EXPECT_EQ(vout_set_test_pattern(0, &bad), -1);
        EXPECT_EQ(core_log_tail(1).at(0), "The selected pattern does not exist");
        // Preset 0 turns the pattern off by clearing bit 26.
        ASSERT_EQ(vout_set_test_preset(0, 0), 0);
        EXPECT_EQ(block().reg(0x438) & (1u << 26), 0u);
    });
}

// BT.601 in floating point, full-range luma clamped to video range.
uint32_t bt601(int r, int g, int b, unsigned alpha)
{
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; };
    // Chroma is taken from the luma before its own clamp. Pure blue has y = 29.07, so cb would be
    // 255.6 and is held at 240, while cr comes to 107.
    const double cb = clamp(128 + 0.565 * (b - y), 16, 240), cr = clamp(128 + 0.713 * (r - y), 16, 240);
    return alpha << 28 | uint32_t(std::lround(clamp(y, 16, 235))) << 16 | uint32_t(std::lround(cb)) << 8 |
           uint32_t(std::lround(cr));
}

// Compares the driver's fixed-point words with the floating-point reference byte by byte, since a
// rounding difference of one in a low byte must not count as an error in its neighbour.
TEST(VoutChan, ClutWordsAreBt601WithinOne)
{
    std::vector<uint8_t> rgb(256 * 3), alpha(256);
    for (unsigned i = 0; i < 256; ++i) {
        // 37 is odd, so the product modulo 256 takes each byte value once over the 256 entries.
        rgb[3 * i] = uint8_t(i * 37);
        rgb[3 * i + 1] = uint8_t(255 - i);
        rgb[3 * i + 2] = uint8_t(i * 11 + 3);
        // Alpha has four bits in the word, so the table stays within 0-15 and can be compared
        // exactly.
        alpha[i] = uint8_t(i & 15);
    }
    rgb[0] = rgb[1] = rgb[2] = 0;             // black
    rgb[3] = rgb[4] = rgb[5] = 255;           // white
    rgb[6] = 255, rgb[7] = 0, rgb[8] = 0;     // red
    rgb[9] = 0, rgb[10] = 0, rgb[11] = 255;   // blue
    with_vout([&] {
        ASSERT_EQ(vout_load_clut(0, rgb.data(), alpha.data(), 0), 0);
        const trace_t t = block().trace_take();
        ASSERT_EQ(t.size(), 256u);
        for (unsigned i = 0; i < 256; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(t[i].first, 0x800 + 4 * i);
            const uint32_t want = bt601(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], alpha[i]);
            for (int shift : {0, 8, 16}) {
                const int got = int(t[i].second >> shift & 0xff), exp = int(want >> shift & 0xff);
                EXPECT_LE(std::abs(got - exp), 1) << "byte at bit " << shift;
            }
            EXPECT_EQ(t[i].second >> 28, alpha[i]);
        }
        // With `is_yuv` set there is no conversion or clamping; the three bytes are packed in
        // order below the alpha nibble.
        const uint8_t yuv[3] = {0x51, 0x5a, 0xf0};
        const uint8_t a = 7;
        EXPECT_EQ(vout_rgb_to_ycc(yuv, a, 1), 0x7051'5af0u);
    });
}

// Each pixel is masked to two bits before packing, as stray high bits would spill into the pixels
// next to it. The 256 pixels fill 32 words, the last at 0xc00 + 4 * 31 = 0xc7c.
TEST(VoutChan, CursorPixelsPackEightToAWordFirstHighest)
{
    std::vector<uint8_t> px(256);
    for (unsigned i = 0; i < 256; ++i)
        px[i] = uint8_t(i % 4 | 0xfc); // the high bits are not pixels
    const uint8_t colors[12] = {0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0};
    with_vout([&] {
        ASSERT_EQ(vout_set_cursor_bitmap(0, px.data()), 0);
        const trace_t t = block().trace_take();
        ASSERT_EQ(t.size(), 32u);
        EXPECT_EQ(t[0], std::make_pair(0xc00u, 0x1b1bu)); // 0 1 2 3 0 1 2 3
        EXPECT_EQ(t[31].first, 0xc7cu);
        ASSERT_EQ(vout_set_cursor_colors(0, colors, nullptr, 0), 0);
        // This is colour 1, white: luma 255 is held at 235 with neutral chroma. The top byte is
        // masked off because the call passed no alpha table.
        EXPECT_EQ(block().reg(0xc84) & 0x00ffffff, 235u << 16 | 128u << 8 | 128u);
    });
}

// A null pointer skips its group of registers, so matrix and clamps can be loaded separately. Set
// 2 puts its matrix from 0x690, and set 1 its clamps from 0x684.
TEST(VoutChan, RawCscWordsAndOptionWords)
{
    const uint32_t matrix[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t clamps[3] = {7, 8, 9};
    with_vout([&] {
        vout_set_csc_raw(0, 2, matrix, nullptr);
        vout_set_csc_raw(0, 1, nullptr, clamps);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x690, 1}, {0x694, 2}, {0x698, 3}, {0x69c, 4}, {0x6a0, 5},
                                                 {0x6a4, 6}, {0x684, 7}, {0x688, 8}, {0x68c, 9}}));
        vout_set_option_bytes(0, 1, 2, 3, 4);
        vout_set_submode(0, 5);
        // Sets bit 23 in the control shadow; the run bit stays, giving 0x40800000.
        vout_set_data_order(0, 1);
        EXPECT_EQ(core_log_tail(1).at(0), "data = 1");
        // The flag ends up as bit 31 of the first word only: 3 with 0xb4 gives 0x800000b4.
        vout_set_aux_words(0, 3, 0xb4, 0x4d8, 0x428);
        EXPECT_EQ(block().trace_take(), (trace_t{{0x42c, 0x01020304},
                                                 {0x434, 5},
                                                 {0x400, 0x40800000},
                                                 {0x660, 0x800000b4},
                                                 {0x664, 0x4d8},
                                                 {0x668, 0x428}}));
        // The check reads bits 26-27 of the control word, and both set means interface 3.
        const uint32_t iface3 = 3u << 26;
        vout_set_ctrl(0, &iface3);
        EXPECT_EQ(vout_is_interface3(0), 1);
    });
}

// Totals are stored less one, so 858 by 525 becomes 857 and 524, and the 263 lines of the bottom
// field become 262 in the companion word. The getter's order is the block's register order except
// for 0x49c, which comes second.
TEST(VoutChan, TheTimingWordsAreThoseTheOutputRunsWith)
{
    with_vout([] {
        vout_set_frame_size(0, 858, 525, 263);
        vout_set_sync(0, 0, 16, 78);
        vout_set_sync(0, 1, 4, 7);
        vout_set_sync(0, 2, 0x1234, 0x2345);
        progressive_mode();
        vout_set_video_window(0, 640, 400, 10, 20);
        // One slot more than the getter fills, so a write past the tenth word would replace the
        // marker.
        uint32_t t[VOUT_TIMING_WORDS + 1];
        std::fill(std::begin(t), std::end(t), 0xdeadbeefu);
        ASSERT_EQ(vout_get_timing(0, t), 0);
        // Each word as the block holds it (the trace is the hardware's view).
        const uint32_t offsets[VOUT_TIMING_WORDS] = {0x408, 0x49c, 0x40c, 0x410, 0x414,
                                                     0x418, 0x41c, 0x420, 0x424, 0x430};
        // Registers lag behind the record while a channel defers, so any queued word must reach
        // the block before the two are compared.
        vout_flush_pending();
        for (int i = 0; i < VOUT_TIMING_WORDS; ++i)
            EXPECT_EQ(t[i], block().reg(offsets[i])) << std::hex << offsets[i];
        EXPECT_EQ(t[0], (857u << 16) | 524u);
        EXPECT_EQ(t[1], 262u);
        EXPECT_EQ(t[VOUT_TIMING_WORDS], 0xdeadbeefu); // ten words, no more
        // Valid channels are 0 and 1; a channel out of range and a null buffer are both refused
        // with -1.
        EXPECT_EQ(vout_get_timing(2, t), -1);
        EXPECT_EQ(vout_get_timing(0, nullptr), -1);
    });
}

} // namespace vout_chan_test
