// The exposure half: the gain and shutter tables and their setters, slow shutter, and the latency
// of a new exposure and gain as the sensor's frames show it, frame by frame.
#include "src/peripheral/sensor/ov2710.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace ov2710_exposure_test {

// Runs the gain and shutter code against a simulated sensor and checks both the values it reports
// and the registers and frames that result. with_sensor starts a kernel task, brings up the
// services the driver uses, resets the driver state and attaches a board before initialising the
// sensor, then hands the chip to the test body. The chip records writes and frames, and the tests
// empty those records before a step so that the next reading covers that step alone.
template <typename F>
void with_sensor(int mode, F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        gpio_init();
        idc_init();
        ov2710_state_reset();
        sim::board pcb(sim::harness_soc());
        ASSERT_EQ(ov2710_sensor_init(mode), 0);
        body(pcb.sensor());
    });
}

// Reverses the driver's split: joins the 20 bits and drops the four fractional ones, leaving whole
// lines.
uint32_t exposure_lines(const sim::ov2710_chip& c)
{
    return ((c.reg(0x3500) & 0xf) << 16 | c.reg(0x3501) << 8 | c.reg(0x3502)) >> 4;
}

TEST(Ov2710Exposure, GainTableAndSetters)
{
    EXPECT_EQ(ov2710_agc_entry(0).linear, 0x4000);
    EXPECT_EQ(ov2710_agc_entry(32).linear, 0x1000);
    EXPECT_EQ(ov2710_agc_entry(96).linear, 0x100);
    EXPECT_EQ(ov2710_agc_entry(0).reg_350a, 1);
    EXPECT_EQ(ov2710_agc_entry(0).reg_350b, 0xFF);
    EXPECT_EQ(ov2710_agc_entry(14).reg_350b, ov2710_agc_entry(15).reg_350b) << "an octave's last two steps";
    EXPECT_EQ(ov2710_agc_entry(50).reg_350b, 0x3D);
    with_sensor(0, [](sim::ov2710_chip& chip) {
        // Index 0 is refused by this setter yet reachable by value, as the next call shows.
        EXPECT_EQ(ov2710_set_agc_index(0), -1);
        EXPECT_EQ(ov2710_set_gain_value(6144), 0);
        uint16_t v = 0;
        ov2710_get_agc_index(&v);
        EXPECT_EQ(v, 0);
        // 100 lies between entry 94 (128) and entry 95 (64), so the lower gain is chosen.
        EXPECT_EQ(ov2710_set_gain_value(100), 0);
        ov2710_get_agc_index(&v);
        EXPECT_EQ(v, 95);
        ov2710_get_fine_gain(&v);
        EXPECT_EQ(v, 64) << "the entry's value, not the one asked";
        // 4 is not a multiple of 3.
        EXPECT_EQ(ov2710_set_gain_db(4), -1);
        EXPECT_EQ(ov2710_set_gain_db(36), 0);
        ov2710_get_agc_index(&v);
        EXPECT_EQ(v, 0);
        ov2710_get_gain_db(&v);
        EXPECT_EQ(v, 36);
        ov2710_mode_status_t st{};
        ov2710_get_mode_status(&st);
        EXPECT_EQ(st.gain_q10, 36u * 1024);
        // Empties the record of earlier writes, so the comparison below sees only those of one
        // gain change.
        chip.writes_take();
        EXPECT_EQ(ov2710_set_agc_index(48), 0);
        EXPECT_EQ(chip.writes_take(), (std::vector<std::pair<uint16_t, uint8_t>>{
                                          {0x350A, 0x00}, {0x350B, 0x3F}})) << "held and launched together";
        // 97 is one past the last entry; the output is still written, with 0xFFFF, and a line is
        // logged.
        EXPECT_EQ(ov2710_agc_index_to_gain(97, &v), -1);
        EXPECT_EQ(v, 0xFFFF);
        EXPECT_EQ(core_log_tail(1).at(0), "Non-valid ev index.");
    });
}

TEST(Ov2710Exposure, ShutterTablesAndFractions)
{
    EXPECT_EQ(ov2710_shutter_time(0), 4096000000u);
    EXPECT_EQ(ov2710_shutter_time(128), 2048000000u);
    // 1536 steps are twelve halvings of 8 s, which is 1/512 s or a million units.
    EXPECT_EQ(ov2710_shutter_time(1536), 1000000u);
    // One of the overridden times: exactly 1/12.5 s rather than the nominal step.
    EXPECT_EQ(ov2710_shutter_time(850), 40960000u);
    EXPECT_EQ(ov2710_shutter_time(1984), 93306u);
    EXPECT_EQ(ov2710_shutter_time(2047), 77616u);
    // The search by time relies on this order. Equal neighbours are allowed because the shortest
    // steps share pinned values.
    for (unsigned i = 1; i < OV2710_SHUTTER_STEPS; ++i)
        ASSERT_LE(ov2710_shutter_time(i), ov2710_shutter_time(i - 1)) << i;
    struct code_case {
        unsigned index;
        uint16_t code;
        int16_t tv;
    };
    // Covers the three code forms: seconds in tenths (0x4050, 0x400A), denominators in tenths
    // (0xC014, 0xD400) and whole denominators (0x8800, 0x9FD3).
    for (const code_case& c : {code_case{0, 0x4050, 3000}, code_case{384, 0x400A, 0}, code_case{512, 0xC014, -1000},
                               code_case{1536, 0xD400, -9000}, code_case{1792, 0x8800, -11000},
                               code_case{2047, 0x9FD3, -12992}}) {
        EXPECT_EQ(ov2710_shutter_code(c.index).code, c.code) << c.index;
        EXPECT_EQ(ov2710_shutter_code(c.index).tv1000, c.tv) << c.index;
    }
    struct fraction_case {
        int index;
        uint32_t num, den;
    };
    // 1199 tenths lies outside the snapping ranges and stays as it is; index 1012 holds 299
    // tenths, which snaps to 300 without being reduced.
    for (const fraction_case& c : {fraction_case{1268, 10, 1199}, fraction_case{1536, 1, 512}, fraction_case{0, 8, 1},
                                   fraction_case{1012, 10, 300}}) {
        uint32_t n = 0, d = 0;
        EXPECT_EQ(ov2710_shutter_index_to_fraction(c.index, &n, &d), 0);
        EXPECT_EQ(n, c.num) << c.index;
        EXPECT_EQ(d, c.den) << c.index;
    }
    uint32_t n, d;
    EXPECT_EQ(ov2710_shutter_index_to_fraction(2048, &n, &d), -1);
}

TEST(Ov2710Exposure, ShutterLinesSlowShutterAndSearch)
{
    with_sensor(0, [](sim::ov2710_chip& chip) {
        EXPECT_EQ(ov2710_set_shutter_time(0, 0), -1);
        EXPECT_EQ(ov2710_set_shutter_time(0, 1012), 0);
        EXPECT_EQ(exposure_lines(chip), 1098u) << "1/30 s: 1101 lines of 15488 units, less three";
        ov2710_mode_status_t st{};
        ov2710_get_mode_status(&st);
        EXPECT_EQ(st.shutter_index, 1012);
        EXPECT_EQ(st.tv_den, 1000u);

        // A half-second exposure stretches the frame with dummy lines when asked to.
        EXPECT_EQ(ov2710_set_shutter_time(1, 512), 0);
        // 16528 lines, against a frame of 1104, so 15424 dummy lines are expected.
        const uint32_t lines = 256000000u / 15488;
        EXPECT_EQ((chip.reg(0x350C) << 8 | chip.reg(0x350D)), int(lines - 1104));
        EXPECT_EQ(exposure_lines(chip), lines - 3);

        uint16_t line = 0, frame = 0;
        // 7 is not among the rates for a native 30 fps, so the frame stays at its normal length
        // although the call returns 0.
        EXPECT_EQ(ov2710_calc_slowshutter(0, 7, &line, &frame), 0);
        EXPECT_EQ(core_log_tail(1).at(0), "====This frame rate not supported====");
        EXPECT_EQ(frame, 1104);
        EXPECT_EQ(ov2710_set_slowshutter(0, 15), 0);
        // Half the native rate doubles the frame to 2208 lines, of which 1104 are added.
        EXPECT_EQ((chip.reg(0x350C) << 8 | chip.reg(0x350D)), 1104);
        ov2710_get_mode_status(&st);
        EXPECT_EQ(st.current_fps, 15);
        // Drops the frames recorded so far, so the count below covers one second at 15 fps, give
        // or take one at the edges.
        chip.frames_take();
        dly_tsk(1000);
        const auto f = chip.frames_take();
        EXPECT_GE(f.size(), 14u);
        EXPECT_LE(f.size(), 16u);
        // Half a second would need 16528 lines, far more than the 2208 of the slowed frame.
        EXPECT_EQ(ov2710_set_shutter_time(0, 512), 0);
        EXPECT_EQ(exposure_lines(chip), 2208u - 3) << "slow shutter caps the exposure at its frame";
        EXPECT_EQ(ov2710_set_slowshutter(18, 60), -1);
        EXPECT_EQ(ov2710_set_slowshutter(0, 30), 0);
        EXPECT_EQ((chip.reg(0x350C) << 8 | chip.reg(0x350D)), 0) << "the native rate ends slow shutter";

        // An exact table time must be found at its own index by the search.
        EXPECT_EQ(ov2710_set_shutter_by_time(0, ov2710_shutter_time(1234)), 0);
        uint16_t idx = 0;
        ov2710_get_shutter_index(&idx);
        EXPECT_EQ(idx, 1234);
        // One unit below step 700 lies far closer to it than to step 701.
        EXPECT_EQ(ov2710_set_shutter_by_time(0, ov2710_shutter_time(700) - 1), 0);
        ov2710_get_shutter_index(&idx);
        EXPECT_EQ(idx, 700) << "nearest, not next";
    });
}

// The frame-by-frame trace: an exposure written during frame n exposes frame n + 2, a gain
// written during frame n applies to frame n + 1.
TEST(Ov2710Exposure, ExposureTakesTwoFramesAndGainOne)
{
    with_sensor(0, [](sim::ov2710_chip& chip) {
        ASSERT_EQ(ov2710_set_shutter_time(0, 1140), 0); // 1/60 s
        ASSERT_EQ(ov2710_set_agc_index(96), 0);         // 1x
        // Several frames pass here, so the starting exposure and gain are both in force before the
        // trace begins.
        dly_tsk(200);
        const uint32_t old_lines = exposure_lines(chip);
        chip.frames_take();
        dly_tsk(10); // inside a frame
        // These two checks fix the moment of the writes: no frame after 10 ms and exactly one
        // after 40 ms, so the writes below follow frame n and come before n + 1 is recorded.
        ASSERT_EQ(chip.frames().size(), 0u);
        dly_tsk(30);
        ASSERT_EQ(chip.frames().size(), 1u);
        // frames() reads without emptying the record, so frame n is still the first entry when the
        // frames are taken later.
        const uint64_t n = chip.frames().back().number;
        ASSERT_EQ(ov2710_set_shutter_time(0, 1012), 0); // 1/30 s
        ASSERT_EQ(ov2710_set_agc_index(64), 0);         // 4x
        // 1/60 s is 550 lines and 1/30 s is 1101, each less three, so the two exposures can be
        // told apart in the trace.
        const uint32_t new_lines = exposure_lines(chip);
        ASSERT_NE(new_lines, old_lines);
        dly_tsk(150);
        const auto f = chip.frames_take();
        // Stops the test here if frames are missing, since the loop below indexes four of them.
        ASSERT_GE(f.size(), 4u);
        struct frame_case {
            uint64_t number;
            uint32_t lines;
            uint8_t gain_b;
        };
        // The gain byte changes one frame before the line count: index 96 writes 0x00 and index 64
        // writes 0x1F, so frame n + 1 pairs the new gain with the old exposure.
        const frame_case expected[] = {
            {n, old_lines, 0x00},
            {n + 1, old_lines, 0x1F},
            {n + 2, new_lines, 0x1F},
            {n + 3, new_lines, 0x1F},
        };
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(f[i].number, expected[i].number);
            EXPECT_EQ(f[i].exposure_lines, expected[i].lines) << "frame n+" << i;
            EXPECT_EQ(f[i].gain_b, expected[i].gain_b) << "frame n+" << i;
        }
    });
}

} // namespace ov2710_exposure_test
