// The colour sites' procedures on the running image pipeline: white balance under the two
// reference lights (the measurement is the pipeline's, the light the one-push white the 3A code
// reports) and black level, each through the runner so that a success is stored with the site;
// the stored black levels applied at the next start.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "src/fio/le_bytes.h"
#include "src/fio/nvd_ram_store.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/calib/cal.h"
#include "src/mw/calib/cal_test_table.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_test_util.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/image/img_stab.h"
#include "src/peripheral/adc/adc.h"
#include "sim/kernel/harness.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "tests/support/core_log_lines.h"

namespace cal_colour_test {

using img_test_util::A;

// The white the 3A code finds under the light in front of the camera.
img_wb_gain_t g_light{};
uint8_t g_flicker_seen = 0xff;
void light_white(img_wb_gain_t* out)
{
    *out = g_light;
    g_flicker_seen = img_state().ae_cfg.ctrl[0];
}
img_aaa_link_t light_link()
{
    img_aaa_link_t l{};
    l.awb_one_push = light_white;
    return l;
}
const img_aaa_link_t LIGHT_LINK = light_link();

// The pipeline running, the store on a RAM flash, the camera's procedures registered by the
// store's start-up.
template <typename F>
void on_camera(F body)
{
    img_test_util::run_img([&] {
        img_set_aaa_link(&LIGHT_LINK);
        nand_ram_chip chip;
        nand_lock_init();
        ram_store::forget_stores();
        ram_store::open_stores();
        cal_forget();
        const std::array<cal_site_entry_t, CAL_SITES> table = cal_test_board_table();
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        body();
        for (int i = 0; i < NVD_STORES; ++i)
            nvd_api_deinit(i);
        ram_store::forget_stores();
        cal_forget();
        img_set_aaa_link(nullptr);
    });
}

bool logged(const std::string& text)
{
    for (const std::string& l : core_log_tail(60))
        if (l == text)
            return true;
    return false;
}

std::array<uint16_t, 12> wb_record()
{
    std::array<uint8_t, 24> b{};
    VMP_simg_cmd_86a(A(b.data()));
    std::array<uint16_t, 12> w{};
    for (unsigned i = 0; i < 12; ++i)
        w[i] = get_le16(&b[2 * i]);
    return w;
}

TEST(cal_colour, white_balance_keeps_each_lights_white_within_tolerance)
{
    on_camera([] {
        struct Case {
            const char* name;
            uint16_t light, ref_r, ref_b, tol_r, tol_b, mains;
            img_wb_gain_t white;
            int rval;
            uint8_t flags;
            const char* text;
        };
        // Runs in order on one camera: the flags build up from run to run.
        const Case cases[] = {
            {"low light in tolerance", 1, 1500, 800, 20, 20, 50, {1510, 1024, 790}, 0, 4,
             "[OK]WB Calibration: (LCT)RGain/BGain:1510/790"},
            {"a test light changes nothing", 5, 0, 0, 0, 0, 60, {1300, 1024, 1300}, 0, 4,
             "[OK]WB Calibration: (Test)RGain/BGain:1300/1300"},
            {"high light just at the tolerance", 2, 900, 1700, 30, 30, 50, {930, 1024, 1670}, 0, 1,
             "[OK]WB Calibration: (HCT)RGain/BGain:930/1670"},
            {"a third run keeps both done", 1, 1500, 800, 20, 20, 0, {1500, 1024, 800}, 0, 1,
             "[OK]WB Calibration: (LCT)RGain/BGain:1500/800"},
            {"blue one past the tolerance", 2, 900, 1700, 30, 30, 50, {900, 1024, 1731}, -1, 1,
             "[NG]WB Calibration: (HCT)RGain/BGain:900/1731"},
        };
        const img_ae_table_cfg_t ae_before{{0, 1, 2, 3}, {12, 18, 24, 30}, {0, 6, 6, 12}, 15, {}};
        VMP_simg_cmd_858(A(&ae_before));
        dly_tsk(50);
        for (const Case& c : cases) {
            g_light = c.white;
            const std::array<uint16_t, 12> before = wb_record();
            std::array<uint8_t, 256> area_before{};
            std::memcpy(area_before.data(), cal_site_data(CAL_SITE_WB).data(), area_before.size());
            const uint16_t params[CAL_PARAMS] = {c.light, c.ref_r, c.ref_b, c.tol_r, c.tol_b, c.mains};
            cal_result_t r{};
            EXPECT_EQ(cal_run_command(CAL_SITE_WB, params, &r), c.rval) << c.name;
            EXPECT_TRUE(logged(c.text)) << c.name;
            EXPECT_EQ(g_flicker_seen, c.mains == 50 ? 2 : 1) << c.name << ": measured with the mains' anti-flicker";
            EXPECT_EQ(cal_status_entry(CAL_SITE_WB).status, c.flags) << c.name;
            const std::array<uint16_t, 12> after = wb_record();
            const bool kept = c.light != 1 && c.light != 2;
            if (c.rval != 0 || kept) {
                EXPECT_EQ(after, before) << c.name << ": the previous record is back";
                EXPECT_EQ(std::memcmp(area_before.data(), cal_site_data(CAL_SITE_WB).data(), 256), 0) << c.name;
                EXPECT_EQ(r.reason, c.rval ? 15 : 0) << c.name;
            } else {
                const unsigned at = c.light == 1 ? 0 : 3;
                EXPECT_EQ(after[at], c.white.r) << c.name;
                EXPECT_EQ(after[at + 1], 1024) << c.name;
                EXPECT_EQ(after[at + 2], c.white.b) << c.name;
                EXPECT_EQ(after[6 + at], c.ref_r) << c.name;
                EXPECT_EQ(after[6 + at + 2], c.ref_b) << c.name;
                for (unsigned i = 0; i < 12; ++i)
                    EXPECT_EQ(get_le16(cal_site_data(CAL_SITE_WB).data() + 2 * i), after[i])
                        << c.name << ": the area holds the record, word " << i;
            }
            EXPECT_EQ(r.count, 3) << c.name;
            EXPECT_EQ(r.value[1], c.white.r) << c.name;
            EXPECT_EQ(r.value[2], c.white.b) << c.name;
            dly_tsk(50);
            EXPECT_EQ(std::memcmp(&img_state().ae_cfg, &ae_before, sizeof ae_before), 0)
                << c.name << ": the AE table configuration is put back";
        }
    });
}

TEST(cal_colour, a_black_level_that_cannot_be_measured_fails_and_changes_nothing)
{
    on_camera([] {
        img_aaa_enables_t on{1, 1, 0, 1, 0, 0, 0, 0};
        VMP_simg_cmd_857(A(&on));
        dly_tsk(100);
        std::array<uint8_t, ADJ_TABLE_SIZE * 3> adj{};
        std::memcpy(adj.data(), img_adj_block().data(), adj.size());
        const uint16_t params[CAL_PARAMS] = {8};
        cal_result_t r{};
        EXPECT_EQ(cal_run_command(CAL_SITE_BLC, params, &r), -1);
        EXPECT_TRUE(logged("[NG]Unknown Error"));
        EXPECT_EQ(cal_status_entry(CAL_SITE_BLC).status, 0);
        EXPECT_EQ(std::memcmp(adj.data(), img_adj_block().data(), adj.size()), 0);
        dly_tsk(100);
        img_aaa_enables_t back{};
        VMP_simg_cmd_885(A(&back));
        EXPECT_EQ(std::memcmp(&back, &on, sizeof on), 0) << "the 3A settings are put back";
    });
}

// The black level of each gain row: ten video rows in each of the three video image-adjustment
// tables, ten still rows in the still one.
size_t black_at(unsigned row) { return ADJ_OFF_NOISE + row * ADJ_NOISE_ROW + ADJ_N_BLACK; }
void set_table_rows(int16_t video0, int16_t still0)
{
    for (unsigned row = 0; row < 10; ++row) {
        for (unsigned t = 0; t < 3; ++t)
            put_le16(img_adj_block().data() + t * ADJ_TABLE_SIZE + black_at(row), uint16_t(video0 - int(row)));
        put_le16(img_adj2_block().data() + black_at(row), uint16_t(still0 - int(row)));
    }
}
void expect_table_rows(int16_t video0, int16_t still0, const char* when)
{
    for (unsigned row = 0; row < 10; ++row) {
        for (unsigned t = 0; t < 3; ++t)
            EXPECT_EQ(int16_t(get_le16(img_adj_block().data() + t * ADJ_TABLE_SIZE + black_at(row))), video0 - int(row))
                << when << ": video table " << t << " row " << row;
        EXPECT_EQ(int16_t(get_le16(img_adj2_block().data() + black_at(row))), still0 - int(row))
            << when << ": still row " << row;
    }
}
void expect_no_offsets(const char* when)
{
    dly_tsk(50); // the pipeline's commands served
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(img_statics().bl_video[i], 0) << when << ": video offset, channel " << i;
        EXPECT_EQ(img_statics().bl_still[i], 0) << when << ": still offset, channel " << i;
    }
}

// The stored black levels are whole levels, one a gain row: the next start puts them in the
// tables' rows and leaves the pipeline's black-level offsets at zero, so the black comes off once
// (the offsets are added to the rows' levels). A reset puts the built-in rows back.
TEST(cal_colour, stored_black_levels_take_the_gain_rows_once_at_the_next_start)
{
    on_camera([] {
        const std::array<cal_site_entry_t, CAL_SITES> table = cal_test_board_table();
        const std::span<uint8_t> area = cal_site_data(CAL_SITE_BLC);
        for (unsigned row = 0; row < 10; ++row) {
            put_le16(area.data() + 2 * row, uint16_t(-150 - int(row)));
            put_le16(area.data() + 20 + 2 * row, uint16_t(-190 - int(row)));
        }
        const uint16_t params[CAL_PARAMS] = {64};
        ASSERT_EQ(cal_set_site_result(CAL_SITE_BLC, 1, params), 0);
        ASSERT_EQ(cal_save_status_record(), 0);
        ASSERT_EQ(cal_save_site(CAL_SITE_BLC), 0);

        // A power-off and on: the built-in rows, the store holding what was saved.
        for (int i = 0; i < NVD_STORES; ++i)
            nvd_api_deinit(i);
        ram_store::restart_stores();
        cal_forget();
        set_table_rows(-160, -170);
        ASSERT_EQ(cal_start(table.data(), nullptr), 0);
        expect_table_rows(-150, -190, "calibrated");
        expect_no_offsets("calibrated");

        ASSERT_EQ(cal_reset_site(CAL_SITE_BLC), 0);
        expect_table_rows(-160, -170, "reset");
        expect_no_offsets("reset");
        EXPECT_EQ(cal_status_entry(CAL_SITE_BLC).status, 0);
    });
}

// The gyro site on a fitted gyro: the measurement goes through the pipeline's command (0x8d3),
// which samples the two channels the gyro's information names and judges the figures by its
// limits. Zero-rate limits 1000 to 1500 mV are 104857 to 157286 in counts x 256 (ratio 1/1).
TEST(cal_gyro, the_site_measures_the_fitted_gyro_through_the_pipeline)
{
    on_camera([] {
        adc_shutdown();
        adc_init();
        adc_enable();
        gyro_info_t gyro{};
        gyro.flags = uint16_t(0 << 8 | 3 << 12); // X on channel 0, Y on channel 3
        gyro.present = 0xff;
        gyro.sense1 = 10; // sensitivity limits
        gyro.sense2 = 1;
        gyro.resolution_scale = 1;
        gyro.divider = 1;
        gyro.zero_rate_upper = 1500;
        gyro.zero_rate_lower = 1000;
        gyro.deviation_max = 10;
        gyro.spare[0] = 1; // the peak method's divisor
        struct Case {
            const char* name;
            bool fitted;
            uint16_t step;
            uint32_t x, y; // the channels' readings
            int rval;
            uint8_t reason;
            const char* text;
        };
        const Case cases[] = {
            {"at rest within the limits", true, 1, 500, 520, 0, CAL_OK,
             "[OK]Gyro Calibration: Mean_X:128000, Mean_Y:133120, Std_X:0, Std_Y:0"},
            {"X past the upper zero-rate limit", true, 1, 700, 520, -1, CAL_ERR_NORMAL,
             "[NG]Gyro Calibration: Mean_X:179200, Mean_Y:133120, Std_X:0, Std_Y:0"},
            {"Y below the lower zero-rate limit", true, 1, 500, 400, -1, CAL_ERR_NORMAL,
             "[NG]Gyro Calibration: Mean_X:128000, Mean_Y:102400, Std_X:0, Std_Y:0"},
            {"a still gyro has no sensitivity", true, 0, 500, 520, -1, CAL_ERR_NORMAL,
             "[NG]Gyro Calibration: Sense_X:0, Sense_Y:0"},
            {"no gyro", false, 1, 500, 520, -1, CAL_ERR_NO_GYRO, nullptr},
        };
        const std::span<uint8_t> rec = cal_site_data(CAL_SITE_GYRO);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            gyro_set_fitted(c.fitted ? &gyro : nullptr);
            sim::harness_soc().adc_rtc().set_input_raw(0, c.x);
            sim::harness_soc().adc_rtc().set_input_raw(3, c.y);
            sim::harness_soc().adc_rtc().set_input_raw(1, 900); // the other channels are not the gyro's
            sim::harness_soc().adc_rtc().set_input_raw(2, 100);
            const uint16_t params[CAL_PARAMS] = {c.step, 1}; // one second at the stopped rate
            cal_result_t r{};
            r.flags = CAL_GYRO_SENSE;
            EXPECT_EQ(cal_proc_gyro(params, &r), c.rval);
            EXPECT_EQ(r.reason, c.reason);
            if (c.text) {
                EXPECT_TRUE(logged(c.text)) << c.text;
                uint32_t w[8];
                for (unsigned i = 0; i < 8; ++i)
                    w[i] = get_le32(&rec[4 * i]);
                EXPECT_EQ(w[0], 6u) << "count";
                EXPECT_EQ(w[7], w[1] + w[2] + w[3] + w[4] + w[5] + w[6]) << "sum";
            }
        }
        gyro_set_fitted(nullptr);
        adc_disable();
        adc_shutdown();
    });
}

} // namespace cal_colour_test
