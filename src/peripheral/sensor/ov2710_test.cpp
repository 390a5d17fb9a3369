// The sensor's mode half against the board's sensor chip on I2C bus 0: register traces of the
// start-up and the mode columns, the write filter, frame timing, zoom steps (and their range),
// calibration and raw-capture configurations, custom commands.
#include "src/peripheral/sensor/ov2710.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "sim/soc/vin.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/sensor/ov2710_tables.h"
#include "tests/support/core_log_lines.h"

namespace ov2710_test {

using writes = std::vector<std::pair<uint16_t, uint8_t>>;

// Runs the body as a simulated task, with the services the driver needs already started. The chip
// reference belongs to a board that is local to the task, so it must not be kept after the body
// returns.
template <typename F>
void with_sensor(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        // The log is shut down before it is started again, so that the log-tail checks see lines
        // from this run.
        printk_shutdown();
        printk_init();
        gpio_init();
        idc_init();
        // The driver's state lives in one shared record, so it is reset here to keep an earlier
        // test's mode or zoom from leaking into this one.
        ov2710_state_reset();
        sim::board pcb(sim::harness_soc());
        body(pcb.sensor());
    });
}

// What a column puts on the wire: every row through the write filter.
writes column_trace(unsigned column)
{
    // Builds the expected trace in row order. Register 0x3818 keeps its column value and gains
    // bits 5 and 6, while 0x3621, 0x3803 and 0x3801 ignore the column and carry fixed values. A
    // change to the driver's write filter has to be mirrored here.
    writes w;
    for (const ov2710_column_row_t& r : ov2710_column_rows()) {
        if (r.reg == 0)
            continue;
        uint8_t v = r.value[column - 1];
        if (r.reg == 0x3818)
            v |= 0x60;
        else if (r.reg == 0x3621)
            v = 0x14;
        else if (r.reg == 0x3803)
            v = 0x09;
        else if (r.reg == 0x3801)
            v = 0xA0;
        w.emplace_back(r.reg, v);
    }
    return w;
}

TEST(Ov2710, WriteFilterAndChipId)
{
    with_sensor([](sim::ov2710_chip& chip) {
        ov2710_write_reg(0x3818, 0x80);
        ov2710_write_reg(0x3801, 0x12);
        ov2710_write_reg(0x3803, 0x55);
        ov2710_write_reg(0x3621, 0x04);
        ov2710_write_reg(0x4000, 0x05);
        // 0x80 | 0x60 gives 0xE0 for 0x3818. The next three values are replaced outright, and
        // 0x4000, which the filter does not touch, passes 0x05 through.
        EXPECT_EQ(chip.writes_take(), (writes{{0x3818, 0xE0}, {0x3801, 0xA0}, {0x3803, 0x09}, {0x3621, 0x14}, {0x4000, 0x05}}));
        uint16_t id = 0;
        ov2710_read_chip_id(&id);
        EXPECT_EQ(id, 0x2710);
        const uint8_t burst[3] = {0x01, 0x02, 0x03};
        EXPECT_EQ(ov2710_write_regs(0x5000, burst, 3, 0), 0);
        EXPECT_EQ(chip.reg(0x5002), 0x03) << "a burst writes on from its first register";
    });
}

TEST(Ov2710, SensorInitProgramsClockRegistersAndVideoInput)
{
    with_sensor([](sim::ov2710_chip& chip) {
        ASSERT_EQ(ov2710_sensor_init(0), 0);
        writes w = chip.writes_take();
        // This has to be an ASSERT: the fixed indexes and the begin() + 50 below would run past
        // the end of a shorter trace.
        ASSERT_GE(w.size(), 50u);
        EXPECT_EQ(w[0], (std::pair<uint16_t, uint8_t>{0x3103, 0x93}));
        EXPECT_EQ(w[1], (std::pair<uint16_t, uint8_t>{0x3008, 0x82}));
        EXPECT_EQ(w[29], (std::pair<uint16_t, uint8_t>{0x3621, 0x14})) << "the filter holds in the start-up too";
        // The first 50 writes are the start-up sequence. Everything after them must be exactly
        // column 1, with nothing in between or behind.
        EXPECT_EQ(writes(w.begin() + 50, w.end()), column_trace(1));
        EXPECT_EQ(core_log_tail(2).at(0), "[OV2710]:Sensor Driver Version #2710");
        EXPECT_EQ(core_log_tail(2).at(1), "[OV2710]:sensor_init(), mode = 0");
        uint16_t a, b, c, d;
        // The window's ends are inclusive: 0 to 1919 is 1920 columns, and 4 to 1083 is 1080 lines.
        vin_get_window(&a, &b, &c, &d);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 4);
        EXPECT_EQ(c, 1919);
        EXPECT_EQ(d, 1083);
        EXPECT_TRUE(sim::harness_soc().vin().capturing());

        // 2420 clocks x 1104 lines at the sensor clock x 40 / 12: a 1080p30 frame, timed by the
        // clock the clock block gives the sensor (23.976 MHz, finely adjusted for the mode).
        EXPECT_NEAR(double(sim::harness_soc().rct().sensor_hz()), 23976024.0, 23976024.0 * 0.02);
        EXPECT_EQ(chip.pixel_hz(), uint64_t(sim::harness_soc().rct().sensor_hz()) * 40 / 12);
        // Drops the frames recorded so far, so that the count below covers only the one-second
        // delay. At the nominal clock the pixel rate is about 79.92 MHz and a frame takes 2420 x
        // 1104 = 2671680 clocks, which makes about 29.9 frames; hence the range 29 to 31.
        chip.frames_take();
        dly_tsk(1000);
        const auto f = chip.frames_take();
        ASSERT_GE(f.size(), 29u);
        EXPECT_LE(f.size(), 31u);
        EXPECT_EQ(f[1].start - f[0].start, 2420ull * 1104 * sim::SEC / chip.pixel_hz());
        EXPECT_EQ(f[0].line_length, 2420u);
        EXPECT_EQ(ov2710_sensor_init(5), -1) << "an empty mode slot";
    });
}

TEST(Ov2710, ModesWriteTheirZoomColumns)
{
    struct mode_case {
        int mode;
        unsigned column;
        uint16_t native_fps;
    };
    // Several modes share a column: 0, 2, 8 and 13 all write column 1. The native frame rate is
    // therefore checked separately from the trace.
    const mode_case cases[] = {{0, 1, 30}, {1, 4, 60}, {2, 1, 30}, {3, 10, 30}, {10, 4, 60}, {16, 10, 30},
                               {18, 11, 120}, {8, 1, 30}, {13, 1, 30}};
    with_sensor([&](sim::ov2710_chip& chip) {
        // Mode 8 is refused here but accepted in the loop below, because ov2710_sensor_init
        // selects calibration configuration 1 in between.
        EXPECT_EQ(ov2710_set_sensor_mode(8), -1) << "before calibration configuration 1 is selected";
        ASSERT_EQ(ov2710_sensor_init(0), 0);
        // Discards the start-up writes, so that the first case's trace holds its mode column
        // alone.
        chip.writes_take();
        for (const mode_case& c : cases) {
            SCOPED_TRACE(c.mode);
            // A successful mode switch returns 1, unlike ov2710_sensor_init, which returns 0.
            EXPECT_EQ(ov2710_set_sensor_mode(c.mode), 1);
            EXPECT_EQ(core_log_tail(1).at(0), "[OV2710]:set_sensor_mode : " + std::to_string(c.mode));
            EXPECT_EQ(chip.writes_take(), column_trace(c.column));
            ov2710_mode_status_t st{};
            ov2710_get_mode_status(&st);
            EXPECT_EQ(st.mode, c.mode);
            EXPECT_EQ(st.native_fps, c.native_fps);
            EXPECT_EQ(st.line_length, ov2710_zoom_table(st.zoom_table)->row[0].line_length);
        }
        EXPECT_EQ(ov2710_set_sensor_mode(4), -1) << "slot 4 stays empty";
    });
}

TEST(Ov2710, ZoomStepsSwitchColumnsAndStayInsideTheirTable)
{
    with_sensor([](sim::ov2710_chip& chip) {
        ASSERT_EQ(ov2710_sensor_init(0), 0);
        chip.writes_take();
        struct step_case {
            unsigned step;
            unsigned column;
        };
        // Steps 23 and 24 sit on either side of a column change. Step 23 also shows that the
        // column is written again in full even though step 0 has already loaded column 1.
        for (const step_case& c : {step_case{0, 1}, step_case{23, 1}, step_case{24, 2}, step_case{37, 3}}) {
            ASSERT_EQ(ov2710_apply_zoom_step(c.step), 0);
            // The column lands as one group, launched at the end.
            EXPECT_EQ(chip.writes_take(), column_trace(c.column)) << "step " << c.step;
            EXPECT_EQ(chip.reg(0x3212), 0xA0);
            EXPECT_EQ(core_log_tail(1).at(0), "###Binning mode:0");
        }
        const ov2710_zoom_table_t* z0 = ov2710_zoom_table(0);
        // Step 1 trims 12 pixels from each side: 1896 + 2 x 12 = 1920 columns, and 1064 + 2 x 12 =
        // 1088 lines. The zoom is in thousandths: 1920 / 1896 = 1.0127, stored as 1013.
        EXPECT_EQ(z0->row[1].crop_width, 1896);
        EXPECT_EQ(z0->row[1].crop_height, 1064);
        EXPECT_EQ(z0->row[1].crop_x, 12);
        EXPECT_EQ(z0->row[1].crop_y, 12);
        EXPECT_EQ(z0->row[1].zoom, 1013);
        EXPECT_EQ(z0->row[40].zoom, 2000);
        // At step 40 half the width is left and centred: 480 + 960 + 480 = 1920, which matches the
        // zoom of 2000 above.
        EXPECT_EQ(ov2710_zoom_table(2)->row[40].crop_width, 960);
        EXPECT_EQ(ov2710_zoom_table(2)->row[40].crop_x, 480);
        EXPECT_EQ(ov2710_zoom_table(2)->row[40].crop_y, 274);

        // The zoom step's range: past step 40 nothing is written.
        EXPECT_EQ(ov2710_apply_zoom_step(41), -1);
        EXPECT_TRUE(chip.writes_take().empty());

        // A zoomed-in sensor switched to the 120 fps mode, whose table has one row: the mode
        // uses that row, and zoom steps past it are refused.
        EXPECT_EQ(ov2710_set_zoom_windows(20, 0), 0);
        EXPECT_EQ(ov2710_set_sensor_mode(18), 1);
        EXPECT_EQ(chip.writes_take(), column_trace(11));
        EXPECT_EQ(ov2710_apply_zoom_step(1), -1);
        EXPECT_TRUE(chip.writes_take().empty());
        EXPECT_EQ(ov2710_get_mode_byte(0), 0);
        ov2710_vin_cfg_t cfg{};
        ov2710_get_vin_config(&cfg);
        EXPECT_EQ(cfg.window[OV2710_WIN_MODE18].cap_width, 456) << "the one-row table keeps its window";
        // Each step takes 1/80 of the width, or 24 columns, so step 20 leaves 60/80 of 1920 =
        // 1440. The step set before the mode change still applies to this window, while the mode
        // 18 window stays at its single row.
        EXPECT_EQ(cfg.window[0].cap_width, 1920 * 60 / 80);
        EXPECT_EQ(ov2710_set_zoom_windows(41, 0), -1);
    });
}

TEST(Ov2710, CalibrationRawCaptureAndCommands)
{
    with_sensor([](sim::ov2710_chip&) {
        ASSERT_EQ(ov2710_sensor_init(0), 0);
        ov2710_vin_cfg_t cfg{};
        ov2710_get_vin_config(&cfg);
        // Configuration 1 is already selected by ov2710_sensor_init; nothing in this test has
        // asked for it.
        EXPECT_EQ(cfg.calib_config, 1);
        EXPECT_EQ(cfg.max_width, 1920);
        EXPECT_EQ(cfg.max_height, 1088);
        EXPECT_EQ(cfg.defaults[1], 27);
        EXPECT_EQ(cfg.window[OV2710_WIN_CALIB0 + 1].aux_byte0, 30);

        EXPECT_EQ(ov2710_use_raw_capture_config(0), 0);
        EXPECT_EQ(ov2710_mode_record(14)->raw_field_a, 4);
        // The 0 only means that the call was ignored. The same call returns -1 further down, once
        // raw capture has ended, because configuration 0 is then really looked up.
        EXPECT_EQ(ov2710_select_calib_config(0), 0) << "nothing while raw capture is active";
        // Passing -1 ends raw capture and puts the calibration values back into mode record 14:
        // raw_field_a returns to 0, and aux_byte0 is again the 30 held by calibration window 1.
        EXPECT_EQ(ov2710_use_raw_capture_config(-1), 0);
        EXPECT_EQ(core_log_tail(1).at(0), "Using calibration configuration #-1 to capture raw");
        EXPECT_EQ(ov2710_mode_record(14)->raw_field_a, 0);
        EXPECT_EQ(ov2710_mode_record(14)->aux_byte0, 30);
        ov2710_get_vin_config(&cfg);
        EXPECT_EQ(cfg.calib_config, 1);
        EXPECT_EQ(ov2710_select_calib_config(0), -1) << "configuration 0 is empty";

        // The raw-capture configurations as words: 0 is the 1080p geometry, 1 is past the table.
        uint32_t info0[OV2710_MODE_INFO_WORDS], info1[OV2710_MODE_INFO_WORDS];
        // The filler shows that the zeros checked below are written by ov2710_get_mode_info and
        // were not simply there before the call.
        std::fill(std::begin(info1), std::end(info1), 0xdeadu);
        EXPECT_EQ(ov2710_get_mode_info(0, info0), 0);
        // An index past the table also returns 0, so a caller can tell it only from the all-zero
        // words.
        EXPECT_EQ(ov2710_get_mode_info(1, info1), 0);
        EXPECT_EQ(std::vector<uint32_t>(std::begin(info0), std::end(info0)),
                  (std::vector<uint32_t>{4, 0, 0, 0, 1920, 1088, 1920, 1080, 1, 1, 0xff}));
        EXPECT_EQ(std::vector<uint32_t>(std::begin(info1), std::end(info1)), std::vector<uint32_t>(11, 0));

        EXPECT_EQ(ov2710_custom_cmd(0xFFFF0001), -1);
        EXPECT_EQ(core_log_tail(2).at(0), "[OV2710] WARNING: Command code 0xFFFF0001 is obsolete");
        EXPECT_EQ(core_log_tail(2).at(1), "[OV2710] Unsupported command code 0xFFFF0001");
        const auto before = core_log_tail(1);
        // Not every unsupported code is logged: this one returns the same -1 without adding a
        // line, so the last log line must be unchanged.
        EXPECT_EQ(ov2710_custom_cmd(0x10001), -1);
        EXPECT_EQ(core_log_tail(1), before) << "silent";

        ov2710_flash_pin_config(1);
        ov2710_flash_enable(1);
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(OV2710_FLASH_PIN));
        // Values other than 0 and 1 are reported and leave the pin at its last level, here still
        // high from the call before.
        ov2710_flash_enable(2);
        EXPECT_EQ(core_log_tail(1).at(0), "== enable is not correct");
        EXPECT_TRUE(sim::harness_soc().gpio_get_output(OV2710_FLASH_PIN));
        ov2710_flash_enable(0);
        EXPECT_FALSE(sim::harness_soc().gpio_get_output(OV2710_FLASH_PIN));

        ov2710_dev_info_t info{};
        ov2710_get_dev_info(&info);
        EXPECT_EQ(info.max_zoom_step, 40u);
        // The record has just been read back from the driver, so this one table index is the only
        // reason for it to be refused.
        info.zoom_table[3] = 9;
        EXPECT_EQ(ov2710_set_dev_info(&info), -1) << "no table 9";
    });
}

// A window slot is not the mode number for every mode: modes 12, 16 and 18 have slots of their
// own, and modes without a window give -1, which must be checked before indexing. Mode 4 has a
// slot even though ov2710_set_sensor_mode refuses it.
TEST(Ov2710, EachModeFindsItsOwnWindowRecord)
{
    struct case_t {
        int mode, slot;
    };
    for (const case_t c : {case_t{0, 0}, case_t{4, 4}, case_t{11, 11}, case_t{12, int(OV2710_WIN_MODE12)},
                           case_t{16, int(OV2710_WIN_MODE16)}, case_t{18, int(OV2710_WIN_MODE18)}, case_t{13, -1},
                           case_t{17, -1}, case_t{-1, -1}, case_t{19, -1}})
        EXPECT_EQ(ov2710_window_slot(c.mode), c.slot) << c.mode;
}

} // namespace ov2710_test
