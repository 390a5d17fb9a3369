// The pipeline's side of the 3A: the sensor commands the tuning command and the 3A code use, the
// manual exposure lines, the hand-over of exposure and white balance, white from the tiles, and
// the statistics the AE and AWB read (zone means of the luma from RGB, the normalised histogram).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/mw/aaa/aaa_control.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_test_util.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace {

using img_test_util::A;
using img_test_util::mark;
using img_test_util::SIMG;

// The board's sensor on its bus: the manual setters program it.
void run_on_board(const std::function<void()>& body)
{
    iav_fixture::run_booted([&] {
        gpio_init();
        idc_init();
        ov2710_state_reset();
        mw_registry_clear();
        img_mgr_reset();
        aaa_link(); // the camera's start-up wiring: the 3A code hands its entry points over
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
        body();
    }, {.settle_ms = 0, .harness = {.board = true}});
}

// Lines as the AE's program builder leaves them: shutter line i = 1012 + 8 i, gain line i = AGC
// index 96 - 2 i at unity digital gain but for the last, which adds digital gain.
void fill_lines(img_ae_state_t& a)
{
    a.sht_count = IMG_AE_SHT_LINES;
    for (unsigned i = 0; i < IMG_AE_SHT_LINES; i++)
        a.sht[i] = uint16_t(1012 + 8 * i);
    a.agc_count = 20;
    for (unsigned i = 0; i < 20; i++)
        a.agc[i] = {uint16_t(2 * i), uint16_t(100 + 10 * i), uint16_t(96 - 2 * i), uint16_t(i == 19 ? 2048 : 1024)};
}

bool same(const ae_info_t& a, const ae_info_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(img_aaa, the_shutter_line_moves_at_most_eight_a_call)
{
    struct Case {
        uint16_t from, ask;
        int result;
        uint16_t stored;
    };
    const Case cases[] = {
        {100, 120, 0, 108}, {100, 90, 0, 92}, {100, 103, 0, 103}, {100, 100, 0, 100},
        {3, 0, 0, 0},       {125, 127, 0, 127}, {127, 200, -1, 127}, // a line past the table
    };
    run_on_board([&] {
        img_ae_state_t& a = img_state().ae_state;
        fill_lines(a);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.ask));
            a.sht_index = c.from;
            img_state().exp_video.sht = img_state().exp_still.sht = 0;
            EXPECT_EQ(img_set_shutter_index(c.ask), c.result);
            EXPECT_EQ(a.sht_index, c.result == 0 ? c.stored : c.from);
            if (c.result != 0)
                continue;
            const uint16_t v = a.sht[c.stored];
            EXPECT_EQ(img_state().exp_video.sht, v);
            EXPECT_EQ(img_state().exp_still.sht, v);
            EXPECT_EQ(img_state().exp_cur.sht, v);
            uint16_t sensor = 0;
            ov2710_get_shutter_index(&sensor);
            EXPECT_EQ(sensor, v);
        }
        a.sht_count = 0;
        a.sht_index = 0;
        EXPECT_EQ(img_set_shutter_index(0), -1) << "no lines yet";
    });
}

TEST(img_aaa, the_gain_line_sets_sensor_and_digital_gain_and_sends_the_white_balance_again)
{
    run_on_board([] {
        img_ae_state_t& a = img_state().ae_state;
        fill_lines(a);
        img_state().wb_video = {1750, 1024, 1400};
        for (uint16_t i : {0, 7, 19}) {
            SCOPED_TRACE(i);
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x870, i, 0), 0);
            uint16_t agc = 0;
            ov2710_get_agc_index(&agc);
            EXPECT_EQ(agc, a.agc[i].agc);
            EXPECT_EQ(img_state().dgain, a.agc[i].dgain);
            for (const ae_info_t* r : {&img_state().exp_video, &img_state().exp_still, &img_state().exp_cur}) {
                EXPECT_EQ(r->agc, a.agc[i].agc);
                EXPECT_EQ(r->dgain, a.agc[i].dgain);
            }
            EXPECT_EQ(a.agc_index, i);
            // The digital gain reaches the picture through the white-balance gains.
            img_wb_gain_t cur{};
            img_get_wb_gain(&cur);
            EXPECT_EQ(cur.r, 1750);
        }
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x870, 20, 0), -1) << "past the lines filled";
        EXPECT_EQ(a.agc_index, 19);
        // The whole block through the tuning command's reader.
        std::vector<uint8_t> out(1292, 0xee);
        ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x875, A(out.data()), 0), 0);
        EXPECT_EQ(std::memcmp(out.data(), &a, sizeof a), 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x875, 0, 0), -1);
    });
}

// The pipeline names nothing of the 3A code: what it reaches there comes with the link the 3A
// code hands over at the camera's start. Without it the pipeline starts with no 3A table, and the
// commands that reach the 3A code refuse rather than call nothing.
TEST(img_aaa, without_the_3a_start_the_pipeline_has_no_3a)
{
    iav_fixture::run_booted([&] {
        mw_registry_clear();
        img_mgr_reset();
        ASSERT_EQ(img_aaa_link(), nullptr);
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        EXPECT_EQ(img_state().hooks.aaa_algo, nullptr);
        EXPECT_EQ(img_state().hooks.aaa_init, nullptr);
        uint8_t v = 1;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 0, A(&v)), -1);
        uint32_t af[4] = {9, 9, 9, 9};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x1601, A(af), 0), -1);
        EXPECT_EQ(af[0], 9u);
        img_set_aaa_algos(0x0101);
        EXPECT_EQ(img_awb_cal(0, 0), -1);
        // Handed over, the manager's start registers the table from it.
        mw_registry_clear();
        img_mgr_reset();
        aaa_link();
        ASSERT_NE(img_aaa_link(), nullptr);
        ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
        EXPECT_EQ(img_state().hooks.aaa_algo, &aaa_control);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x1601, A(af), 0), 0);
        EXPECT_EQ(af[1], 4u);
    }, {.settle_ms = 0});
}

// The commands that were waiting for the 3A code answer now, and print nothing.
TEST(img_aaa, the_3a_sensor_commands_answer)
{
    img_test_util::run_img([] {
        const std::string m = mark();
        // The AE trick switch: set, read back, cleared.
        uint8_t v = 5;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 1, A(&v)), 0);
        v = 0;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 0, A(&v)), 0);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 1, A(&(v = 0))), 0);
        v = 9;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 0, A(&v)), 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x827, 0, 0), -1);
        // The still exposure the 3A handed over.
        const ae_info_t still{400, 1140, 80, 0, 1024, 200, 1};
        img_aaa_result().exp_still[0] = still;
        ae_info_t got{};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x854, A(&got), 0), 0);
        EXPECT_TRUE(same(got, still));
        // The AE start switches it on.
        img_state().enables.ae = 0;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x85b, 0, 0), 0);
        EXPECT_EQ(img_state().enables.ae, 1);
        EXPECT_EQ(img_state().aaa_active, 1);
        // The current EV and its line's time; none without the AE's table.
        const uint16_t table[4] = {1012, 1076, 1140, 1268};
        img_set_ev_table(table);
        img_state().cur_kind = 1;
        img_state().kind_ev[1] = 2;
        uint16_t ev = 0;
        uint32_t t = 7;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x860, A(&ev), A(&t)), 0);
        EXPECT_EQ(ev, 2);
        EXPECT_EQ(t, ov2710_shutter_time(1140));
        img_state().kind_ev[1] = 4;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x860, A(&ev), A(&t)), 0);
        EXPECT_EQ(ev, 4);
        EXPECT_EQ(t, 0u) << "an EV past the table has no line";
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x860, A(&ev), 0), -1);
        uint8_t head[20];
        EXPECT_EQ(img_get_ev_table_head(head), 0);
        EXPECT_EQ(std::memcmp(head, table, 8), 0);
        EXPECT_EQ(head[8], 0);
        img_set_ev_table({});
        img_state().cur_kind = 0;
        // AF: off on the fixed lens.
        uint32_t af[4] = {9, 9, 9, 9};
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x1601, A(af), 0), 0);
        EXPECT_EQ(af[1], 4u);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x1601, 0, 0), -1);
        // The WB calibration step needs the AWB switch.
        img_set_aaa_algos(0);
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8ad, 0, 0), -1);
        img_set_aaa_algos(0x0100);
        img_state().wb_cur = {1750, 1024, 1400};
        img_wb_gain_t pushed{};
        awb_one_push_average(&pushed);
        // The frame's white applied; without one (no statistics) its zero gains are refused and
        // the gains in force kept.
        const bool white = pushed.r && pushed.g && pushed.b;
        EXPECT_EQ(mw_img_sensor_cmd(SIMG | 0x8ad, 0, 0), white ? 0 : -1);
        img_wb_gain_t wb{};
        img_get_wb_gain(&wb);
        EXPECT_EQ(wb.r, white ? pushed.r : 1750);
        EXPECT_EQ(wb.b, white ? pushed.b : 1400);
        for (const std::string& line : core_log_after(m))
            EXPECT_EQ(line.find("unknown command"), std::string::npos) << line;
    });
}

// The exposure and white balance the 3A hands over: stored for the frame step, or applied in step
// with a slow-shutter change.
TEST(img_aaa, exposure_and_white_balance_hand_over)
{
    run_on_board([] {
        const img_wb_gain_t g{1500, 1024, 1600};
        img_aaa_result_t& res = img_aaa_result();
        res = img_aaa_result_t{};
        for (uint8_t kind : {2, 4}) {
            ASSERT_EQ(img_store_wb_gain(kind, &g), 0);
            EXPECT_EQ(res.wb_still.b, 1600);
            EXPECT_EQ(res.wb_apply, 0);
            res.wb_still = {};
        }
        ASSERT_EQ(img_store_wb_gain(IMG_KIND_VIDEO, &g), 0);
        EXPECT_EQ(res.wb.r, 1500);
        EXPECT_EQ(res.wb_apply, 1);
        // Applied in step: refused with the AE switch off, else written and stored.
        const ae_info_t rec{500, 1140, 80, 0, 1024, 0, 0};
        img_set_aaa_algos(0);
        EXPECT_EQ(img_apply_exposure_sync(IMG_KIND_VIDEO, &rec), -1);
        img_set_aaa_algos(1);
        ASSERT_EQ(img_apply_exposure_sync(IMG_KIND_VIDEO, &rec), 0);
        uint16_t sht = 0, agc = 0;
        ov2710_get_shutter_index(&sht);
        ov2710_get_agc_index(&agc);
        EXPECT_EQ(sht, 1140);
        EXPECT_EQ(agc, 80);
        EXPECT_TRUE(same(img_state().exp_video, rec));
        EXPECT_EQ(img_state().cur_ev, 500);
        EXPECT_EQ(img_state().kind_ev[1], 500u);
        // The anti-flicker record round trip.
        const uint8_t fl[8] = {2, 1, 0, 0, 0, 0, 0, 9};
        uint8_t back[8] = {};
        ASSERT_EQ(img_set_flicker_cfg(fl), 0);
        ASSERT_EQ(img_get_flicker_cfg(back), 0);
        EXPECT_EQ(std::memcmp(fl, back, 8), 0);
    });
}

// A statistics block of a 12 x 8 grid with every tile's sums given, the white balance unity.
struct stats_block {
    uint8_t b[IMG_STAT_BLOCK] = {};
    void tile(unsigned i, uint16_t g, uint16_t r, uint16_t y, uint16_t bl)
    {
        const uint16_t v[6] = {g, r, y, bl, 0, 0};
        std::memcpy(b + 12 * i, v, sizeof v);
    }
    void hist(unsigned bin, uint32_t count) { std::memcpy(b + IMG_STAT_HIST_OFFSET + 4 * bin, &count, 4); }
};

void use_grid(img_state_t& st, stats_block& blk)
{
    st.ae_tile_video = {0, 0, 16, 16, 12, 8, 16383, 0, 8, 6, 0, 0};
    st.wb_cur = {1024, 1024, 1024};
    st.stat_block = blk.b;
}

TEST(img_aaa, white_from_the_centre_block_or_one_tile)
{
    img_test_util::run_img([] {
        img_state_t& st = img_state();
        stats_block blk;
        // Every tile grey at 100, the centre block (rows 3..5, columns 5..7) reddish: R 200, B 50.
        for (unsigned i = 0; i < 96; i++) {
            const unsigned row = i / 12, col = i % 12;
            const bool centre = row >= 3 && row <= 5 && col >= 5 && col <= 7;
            blk.tile(i, 100, centre ? 200 : 100, 100, centre ? 50 : 100);
        }
        blk.tile(0, 100, 0, 100, 25); // a tile without red
        use_grid(st, blk);
        st.cur_kind = IMG_KIND_VIDEO;
        struct Case {
            uint16_t tile;
            int result;
            img_wb_gain_t gains;
        };
        const Case cases[] = {
            {IMG_WB_CENTRE, 0, {512, 1024, 2048}},
            {95, 0, {1024, 1024, 1024}},
            {0, 0, {1024, 1024, 4096}}, // no red: that gain stays at unity
            {96, -1, {}},
            {10000, -1, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.tile);
            st.wb_cur = {1024, 1024, 1024};
            EXPECT_EQ(img_wb_from_tiles(c.tile), c.result);
            if (c.result == 0) {
                EXPECT_EQ(st.wb_video.r, c.gains.r);
                EXPECT_EQ(st.wb_video.g, 1024);
                EXPECT_EQ(st.wb_video.b, c.gains.b);
            }
        }
        st.stat_block = nullptr;
        st.cur_kind = 0;
    });
}

// A tile whose every pixel clipped has no colour, but its light stays in its luma from RGB: a
// burnt-out tile reads full scale, one sunk below the minimum reads black.
TEST(img_aaa, a_tile_clipped_whole_keeps_its_light_in_the_luma)
{
    img_test_util::run_img([] {
        img_state_t& st = img_state();
        stats_block blk;
        // 16 x 16 tiles, RGB shift 8: a full-scale pixel sums to 16383 a tile.
        blk.tile(0, 16383, 16383, 0, 16383);
        const uint16_t all = 256;
        std::memcpy(blk.b + 8, &all, 2); // every pixel at or above the maximum
        blk.tile(1, 0, 0, 0, 0);
        std::memcpy(blk.b + 12 + 10, &all, 2); // every pixel at or below the minimum
        blk.tile(2, 8000, 8000, 0, 8000);
        use_grid(st, blk);
        ASSERT_EQ(img_calc_tile_rgb(), 0);
        EXPECT_EQ(st.tile_y_rgb[0], (213u + 732 + 74) * 16383 / 1024);
        EXPECT_EQ(st.tile_y_rgb[1], 0);
        EXPECT_EQ(st.tile_y_rgb[2], (213u + 732 + 74) * 8000 / 1024);
        for (unsigned i : {0u, 1u}) {
            EXPECT_EQ(st.tile_valid[i], 0);
            EXPECT_EQ(st.tile_r[i] | st.tile_g[i] | st.tile_b[i], 0) << "no colour for the white balance";
        }
        st.stat_block = nullptr;
    });
}

TEST(img_aaa, zone_means_of_the_rgb_luma_and_the_normalised_histogram)
{
    img_test_util::run_img([] {
        img_state_t& st = img_state();
        stats_block blk;
        for (unsigned i = 0; i < 96; i++)
            blk.tile(i, uint16_t(10 * (i + 1)), uint16_t(10 * (i + 1)), 0, uint16_t(10 * (i + 1)));
        use_grid(st, blk);
        ASSERT_EQ(img_calc_tile_rgb(), 0);
        std::memset(&st.ae_weights, 0, sizeof st.ae_weights);
        st.ae_weights.mask[0] = st.ae_weights.mask[1] = 1; // zone 0: tiles 0 and 1
        st.ae_weights.mask[2] = 2;                         // zone 1: tile 2
        st.ae_weights.weight[0] = 1;
        st.ae_weights.weight[1] = 3;
        uint32_t g = 0, y = 9;
        ASSERT_EQ(img_ae_weighted_g(&g), 0);
        const uint32_t z0 = (st.tile_y_rgb[0] + st.tile_y_rgb[1]) / 2u, z1 = st.tile_y_rgb[2];
        EXPECT_EQ(st.zone_g[0], z0);
        EXPECT_EQ(st.zone_g[1], z1);
        EXPECT_EQ(g, (z0 + 3 * z1) / 4);
        EXPECT_GT(g, 0u);
        ASSERT_EQ(img_ae_weighted_luma(&y), 0);
        EXPECT_EQ(y, 0u) << "the statistics luma of these tiles is 0";
        // The frame's preparation fills both zone sets.
        std::memset(st.zone_g, 0, sizeof st.zone_g);
        ASSERT_EQ(img_update_tile_rgb(), 0);
        EXPECT_EQ(st.zone_g[1], z1);
        // The histogram: bin i as a share of 4096 at entry 4 i.
        blk.hist(0, 1);
        blk.hist(10, 2);
        blk.hist(63, 5);
        uint16_t rows = 0, cols = 0, h[256];
        std::fill_n(h, 256, uint16_t(7));
        ASSERT_EQ(img_get_y_hist_norm(&rows, &cols, h), 0);
        EXPECT_EQ(rows, 8);
        EXPECT_EQ(cols, 12);
        EXPECT_EQ(h[0], 4096 / 8);
        EXPECT_EQ(h[40], 2 * 4096 / 8);
        EXPECT_EQ(h[252], 5 * 4096 / 8);
        unsigned nonzero = 0;
        for (uint16_t v : h)
            nonzero += v != 0;
        EXPECT_EQ(nonzero, 3u);
        for (unsigned i : {0u, 10u, 63u})
            blk.hist(i, 0);
        ASSERT_EQ(img_get_y_hist_norm(&rows, &cols, h), 0);
        for (uint16_t v : h)
            EXPECT_EQ(v, 0);
        st.stat_block = nullptr;
        EXPECT_EQ(img_get_y_hist_norm(&rows, &cols, h), -1);
    });
}

} // namespace
