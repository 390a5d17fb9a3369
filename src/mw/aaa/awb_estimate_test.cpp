// The AWB's white-point estimation: the zones, the tables' byte images, the estimate of the chart
// under the world's lights, the tiles that never count, grey world, one-push, face gains, the
// calibration correction, the presets and the debug print.
#include "src/mw/aaa/awb.h"

#include <gtest/gtest.h>

#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb_test_util.h"
#include "src/mw/image/img_test_util.h"
#include "tests/support/core_log_lines.h"

namespace awb_test {
namespace {

using img_test_util::run_img;

// The AWB set up afresh over the image pipeline's start-up state.
void fresh_awb()
{
    ae_params() = {};
    ae_face_result() = {};
    awb_reset_state();
    awb_init();
}

TEST(awb_zones, the_lights_greys_fall_in_their_zones_and_strong_colours_in_none)
{
    // Zone numbers here are 0-based; the weights are those the zones score with after init.
    struct row_t {
        const char* what;
        uint32_t gr, gb;
        std::vector<unsigned> zones;
    } rows[] = {
        {"daylight grey", 1750, 1400, {3, 4, 9}},
        {"tungsten grey", 1000, 2175, {0}},
        {"fluorescent grey", 1250, 1825, {1, 2, 8}},
        {"shade grey", 1825, 1250, {3, 4, 9}},
        {"neutral (no light colour)", 1024, 1024, {}},
        {"deep blue cast", 600, 3000, {}},
        {"deep red cast", 3000, 600, {}},
        {"just past zone 0's gR range: zone 1", 1201, 2175, {1}},
        {"zone 4's corner under its first line", 1650, 1050, {}},
        {"zone 0's ranges but above its fourth line", 900, 2700, {}},
    };
    const awb_params_t& p = awb_default_params();
    for (const auto& r : rows) {
        std::vector<unsigned> in;
        for (unsigned z = 0; z < AWB_ZONES; z++)
            if (awb_in_zone(p.zones[z], r.gr, r.gb))
                in.push_back(z);
        // Zones of weight 0 (5, 6) hold greys too but never count; leave them out.
        std::erase_if(in, [&](unsigned z) { return p.zones[z].weight == 0; });
        EXPECT_EQ(in, r.zones) << r.what;
    }
}

TEST(awb_zones, the_tables_byte_image_has_the_fields_at_their_offsets)
{
    uint8_t t[AWB_TABLE_SIZE];
    awb_default_table(t);
    EXPECT_EQ(t[AWB_T_METHOD], 2);
    EXPECT_EQ(t[AWB_T_SPEED], 128);
    EXPECT_EQ(t[AWB_T_SETTLE], 20);
    EXPECT_EQ(t[AWB_T_SETTLE_FAST], 4);
    EXPECT_EQ(t[4], 0) << "byte 4 is the white-balance mode";
    EXPECT_EQ(t[AWB_T_RANGES + 1], 11) << "automatic: eleven zones from zone 0";
    EXPECT_EQ(t[AWB_T_RANGES + 2 * 5], 3) << "mode 5 starts at zone 3";
    EXPECT_EQ(t[AWB_T_PRESETS + 6], 0xe8) << "preset 1 R = 1000";
    EXPECT_EQ(t[AWB_T_PRESETS + 7], 0x03);
    // The parameters: zone count, then zone 0 (gR 800..1200, the first line (-2500, 4000)).
    const uint8_t* p = t + AWB_T_PARAMS;
    EXPECT_EQ(p[0] | p[1] << 8, 12);
    EXPECT_EQ(p[2] | p[3] << 8, 800);
    EXPECT_EQ(p[4] | p[5] << 8, 1200);
    EXPECT_EQ(int16_t(p[10] | p[11] << 8), -2500);
    EXPECT_EQ(int16_t(p[12] | p[13] << 8), 4000);
    EXPECT_EQ(int8_t(p[2 + 24]), 1) << "zone 0's weight";
    // The luma weights: nothing below luma 8 or above 247, a ramp at both ends.
    const uint8_t* lw = p + 2 + 20 * 26;
    const std::vector<std::pair<unsigned, uint8_t>> weights = {{0, 0}, {1, 0}, {2, 1}, {5, 4},  {6, 5},
                                                               {57, 5}, {58, 4}, {61, 1}, {62, 0}, {63, 0}};
    for (const auto& [i, w] : weights)
        EXPECT_EQ(lw[i], w) << "luma weight " << i;
    // And back.
    const awb_params_t back = awb_params_from_bytes(std::span<const uint8_t, AWB_PARAMS_SIZE>(p, AWB_PARAMS_SIZE));
    uint8_t again[AWB_PARAMS_SIZE];
    awb_params_to_bytes(back, again);
    EXPECT_EQ(0, std::memcmp(again, p, AWB_PARAMS_SIZE));
    EXPECT_EQ(back.zones[9].c[3], 750);
}

TEST(awb_estimate, a_grey_scene_under_each_light_comes_back_grey)
{
    run_img([] {
        fresh_awb();
        for (const char* name : {"D65", "A", "F", "shade"}) {
            for (double level : {0.25, 1.0, 1.15}) {
                set_grey_tiles(light(name), level);
                img_wb_gain_t out{};
                ASSERT_EQ(awb_white_zones(0, 11, &out), 0) << name;
                EXPECT_EQ(out.g, 1024);
                EXPECT_LE(grey_error(out, true), 0.005) << name << " " << level << " " << str(out);
            }
        }
    });
}

TEST(awb_estimate, the_chart_under_each_light_comes_back_nearly_grey)
{
    run_img([] {
        fresh_awb();
        // Under tungsten the chart's blue-sky patch has the gains of a daylight grey, and the
        // daylight zones score three times as high: its four tiles pull the estimate by about
        // 6 %. The other lights find no such look-alike.
        struct row_t {
            const char* light;
            double within;
        } rows[] = {{"D65", 0.03}, {"A", 0.07}, {"F", 0.03}, {"shade", 0.03}};
        for (const auto& r : rows) {
            set_chart_tiles(light(r.light));
            img_wb_gain_t out{};
            ASSERT_EQ(awb_white_zones(0, 11, &out), 0) << r.light;
            EXPECT_LE(grey_error(out), r.within) << r.light << " " << str(out);
        }
    });
}

TEST(awb_estimate, tiles_too_dark_or_too_bright_never_count)
{
    run_img([] {
        fresh_awb();
        struct row_t {
            uint16_t luma;
            bool counts;
        } rows[] = {{0, false}, {7, false}, {8, true}, {128, true}, {247, true}, {248, false}, {255, false}};
        for (const auto& r : rows) {
            set_chart_tiles(light("A"));
            for (unsigned t = 0; t < 96; t++)
                img_state().tile_y[t] = r.luma;
            img_wb_gain_t out{7, 7, 7};
            const int res = awb_white_zones(0, 11, &out);
            EXPECT_EQ(res, r.counts ? 0 : 1) << r.luma;
            if (!r.counts) {
                EXPECT_EQ(str(out), "7/7/7") << "a scene without white leaves the gains";
            }
        }
    });
}

TEST(awb_estimate, the_zone_range_decides_which_light_can_be_found)
{
    run_img([] {
        fresh_awb();
        struct row_t {
            const char* light;
            unsigned first, count;
            int result;
        } rows[] = {
            {"D65", 0, 1, 1}, // mode 1's range: zone 0 only, tungsten
            {"A", 0, 1, 0},   {"F", 1, 1, 0}, {"D65", 3, 2, 0}, {"A", 3, 2, 1}, {"D65", 11, 1, 1},
            {"A", 0, 0, 1},   {"A", 30, 5, 1}, // past the table
        };
        for (const auto& r : rows) {
            set_grey_tiles(light(r.light));
            img_wb_gain_t out{};
            EXPECT_EQ(awb_white_zones(r.first, r.count, &out), r.result) << r.light << " " << r.first;
        }
    });
}

TEST(awb_estimate, a_negative_zone_excludes_its_tiles_only_in_a_bright_scene)
{
    run_img([] {
        fresh_awb();
        set_grey_tiles(light("D65"));
        awb_state().params.zones[9].weight = -1; // daylight greys fall in zone 9 too
        for (uint8_t flag : {0, 254, 255}) {
            ae_params().bright_flag = flag;
            img_wb_gain_t out{};
            EXPECT_EQ(awb_white_zones(0, 11, &out), flag ? 1 : 0) << int(flag);
        }
    });
}

TEST(awb_estimate, grey_world_and_one_push_measure_the_chart)
{
    run_img([] {
        fresh_awb();
        // A grey scene: grey world equals the light's own gains.
        set_chart_tiles(light("F"));
        for (unsigned t = 0; t < 96; t++)
            img_state().tile_r[t] = uint16_t(2000 * 1024 / 1250), img_state().tile_g[t] = 2000,
            img_state().tile_b[t] = uint16_t(2000 * 1024 / 1825);
        img_wb_gain_t gw{};
        ASSERT_EQ(awb_grey_world(&gw), 0);
        EXPECT_NEAR(gw.r, 1250, 2);
        EXPECT_NEAR(gw.b, 1825, 2);
        img_state().tile_count = 0;
        EXPECT_EQ(awb_grey_world(&gw), 1);

        // One-push: the centre tiles only; five entries averaged.
        img_state().tile_count = 96;
        for (unsigned t = 0; t < 96; t++)
            img_state().tile_r[t] = img_state().tile_g[t] = img_state().tile_b[t] = 100; // outside: neutral
        for (unsigned row = 2; row <= 5; row++)
            for (unsigned col = 3; col <= 8; col++) {
                const unsigned t = row * 12 + col;
                img_state().tile_r[t] = 2048, img_state().tile_g[t] = 1024, img_state().tile_b[t] = 512;
            }
        for (int i = 0; i < 4; i++)
            awb_one_push_measure();
        img_wb_gain_t avg{};
        awb_one_push_average(&avg);
        EXPECT_EQ(str(avg), std::to_string(2048 * 4 / 5) + "/" + std::to_string(1024 * 4 / 5) + "/" +
                                std::to_string(512 * 4 / 5))
            << "four of five entries filled";
        awb_one_push_measure();
        awb_one_push_average(&avg);
        EXPECT_EQ(str(avg), "2048/1024/512");
        EXPECT_EQ(awb_state().one_push_index, 0) << "the ring wraps";
    });
}

TEST(awb_estimate, face_gains_replace_a_still_pictures_gains_when_enabled)
{
    run_img([] {
        fresh_awb();
        set_chart_tiles(light("D65"));
        // A face over the tiles of columns 2..3, rows 2..3 (160 x 135 pixel tiles): patch 7.
        ae_face_result() = ae_face_result_t{1, 0, 1, 7, {{2 * 160 + 10, 2 * 135 + 10, 3 * 160 + 100, 3 * 135 + 100}}};
        const auto& p = sim::CHART_PATCHES[7];
        const uint32_t want_r = 1024u * img_state().tile_g[26] / img_state().tile_r[26];
        const uint32_t want_b = 1024u * img_state().tile_g[26] / img_state().tile_b[26];
        ASSERT_EQ(&patch_of(26), &p);

        img_wb_gain_t g{1750, 1024, 1400};
        awb_face_still(&g);
        EXPECT_EQ(str(g), "1750/1024/1400") << "face white balance off";

        ae_params().face_wb = 1;
        awb_face_still(&g);
        EXPECT_EQ(str(g), std::to_string(want_r) + "/1024/" + std::to_string(want_b));

        // The skin factors scale the face's gains.
        uint8_t* t = img_param_block().data() + PB_AWB_TABLE + AWB_T_SKIN;
        t[0] = uint8_t(2048 & 0xff), t[1] = uint8_t(2048 >> 8);
        g = {1750, 1024, 1400};
        awb_face_still(&g);
        EXPECT_EQ(g.r, want_r * 2);

        // A detector result still being written is not read.
        ae_face_result().busy = 1;
        g = {1750, 1024, 1400};
        awb_face_still(&g);
        EXPECT_EQ(str(g), "1750/1024/1400");
        ae_face_result().busy = 0;

        // A tile without colour anywhere: no face gains.
        img_state().tile_b[95] = 0;
        g = {1750, 1024, 1400};
        awb_face_still(&g);
        EXPECT_EQ(str(g), "1750/1024/1400");
    });
}

TEST(awb_calibration, factors_follow_the_gain_between_the_two_lights)
{
    run_img([] {
        fresh_awb();
        // Golden unit: light 1 gains (1000, 2000), light 2 (2000, 1000); this unit reads R 10 %
        // stronger and B 20 % weaker under light 1, the same as the golden unit under light 2.
        const uint16_t rec[12] = {1024, 1024, 512, 512, 1024, 1024, // golden: (R, G, B) under 1, 2
                                  1126, 1024, 410, 512, 1024, 1024}; // this unit
        ASSERT_EQ(awb_calibration_factors(rec), 0);
        const awb_state_t& s = awb_state();
        EXPECT_EQ(s.cal_r[0], 931); // this unit's gain 931 over the golden 1024
        EXPECT_EQ(s.cal_r[1], 1024);
        EXPECT_EQ(s.cal_b[0], 1278); // 2557 over 2048
        EXPECT_EQ(s.cal_b[1], 1024);
        struct row_t {
            unsigned channel;
            uint32_t gain, want;
        } rows[] = {
            // R: light 1 (gain 1024, factor 931) is the lower point, light 2 (2048, 1024) the upper.
            {0, 800, 727}, {0, 1024, 931}, {0, 1536, 1465}, {0, 2048, 2048}, {0, 5000, 5000},
            // B: light 2 (1024, factor 1024) is the lower point, light 1 (2048, 1278) the upper.
            {1, 900, 900}, {1, 1536, 1536 * (1024 + 254 / 2) / 1024}, {1, 2048, 2556}, {1, 4000, 4992},
        };
        for (const auto& r : rows)
            EXPECT_NEAR(awb_calibrated_gain(r.channel, r.gain), r.want, 1) << r.channel << " " << r.gain;
    });
}

TEST(awb_calibration, a_missing_value_disables_the_correction)
{
    run_img([] {
        fresh_awb();
        const uint16_t good[12] = {1024, 1024, 512, 512, 1024, 1024, 1126, 1024, 410, 512, 1024, 1024};
        ASSERT_EQ(awb_calibration_factors(good), 0);
        for (unsigned zero = 0; zero < 12; zero++) {
            uint16_t rec[12];
            std::copy(std::begin(good), std::end(good), rec);
            rec[zero] = 0;
            const std::string m = img_test_util::mark();
            EXPECT_EQ(awb_calibration_factors(rec), -1) << zero;
            EXPECT_EQ(core_log_after(m),
                      std::vector<std::string>{"----*****---- WB calibration value error ----*****----"});
            EXPECT_EQ(awb_calibrated_gain(0, 1500), 1500u);
            EXPECT_EQ(awb_calibrated_gain(1, 1500), 1500u);
            ASSERT_EQ(awb_calibration_factors(good), 0);
        }
        // A camera never calibrated: no correction, and nothing to complain about.
        const uint16_t empty[12] = {};
        const std::string m = img_test_util::mark();
        EXPECT_EQ(awb_calibration_factors(empty), -1);
        EXPECT_TRUE(core_log_after(m).empty());
        EXPECT_EQ(awb_calibrated_gain(0, 1750), 1750u);
    });
}

TEST(awb_presets, a_preset_number_sets_the_video_gains_and_others_are_refused)
{
    run_img([] {
        fresh_awb();
        ASSERT_EQ(awb_preset_gains().size(), 15u);
        EXPECT_EQ(str(awb_preset_gains()[1]), "1000/1024/2175");
        for (unsigned n = 0; n <= 25; n++) {
            img_state().wb_video = {1, 1, 1};
            const int r = img_set_wb_preset(n);
            if (n < 13) {
                EXPECT_EQ(r, 0) << n;
                EXPECT_EQ(str(img_state().wb_video), str(awb_preset_gains()[n])) << n;
            } else {
                EXPECT_EQ(r, -1) << n << ": no gains in the table for it";
                EXPECT_EQ(str(img_state().wb_video), "1/1/1") << n;
            }
        }
    });
}

TEST(awb_debug, the_state_print_shows_zones_gains_and_the_bright_scene_flag)
{
    run_img([] {
        fresh_awb();
        set_chart_tiles(light("A"));
        img_state().tile_y[94] = img_state().tile_y[95] = 4; // too dark to count
        img_wb_gain_t out{};
        ASSERT_EQ(awb_white_zones(0, 11, &out), 0);
        ae_params().bright_flag = 255;
        const std::string m = img_test_util::mark();
        awb_print_debug();
        const auto lines = core_log_after(m);
        ASSERT_EQ(lines.size(), 3u * 10 + 1);
        EXPECT_EQ(lines[0], "\tawb_white_chk:");
        EXPECT_EQ(lines[10], "\tawb_rg:");
        EXPECT_EQ(lines[20], "\tawb_bg:");
        EXPECT_EQ(lines[9], "\n");
        EXPECT_EQ(lines[30], "\tae_luma_chk: -1");
        // Row 4 of the chart (tiles 72..83) is the grey row: tungsten's zone is zone 1.
        EXPECT_EQ(lines[1 + 7], "\t   1   1   1   1   1   1   1   1   1   1   0   0");
        char want[16];
        std::snprintf(want, sizeof want, "\t%6d", int(awb_state().tile_gr[0]));
        EXPECT_EQ(lines[11].substr(0, 7), want);
        EXPECT_EQ(lines[11].size(), 1u + 12 * 6);
    });
}

} // namespace
} // namespace awb_test
