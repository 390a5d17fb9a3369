// The ADJ: exposure indices, row lookup by AGC and EV index, what the application writes into the
// image pipeline (noise filters, black level, tone, colour), the table print and the tuning
// command's ADJ words.
#include "src/mw/aaa/adj.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_scales.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/sensor/ov2710.h"
#include "src/peripheral/sensor/ov2710_state.h"
#include "tests/support/core_log_lines.h"

namespace {

// A fresh machine with the sensor's gain scale known, 30 fps, AE converged, the pipeline and the
// ADJ at their power-on state.
template <typename F>
void in_adj(F body)
{
    // Each test body runs inside a simulated task, after the log, sensor, AE, pipeline and ADJ
    // have been reset, so no test depends on what an earlier one left behind.
    sim::run_in_task([&] {
        printk_shutdown();
        printk_init();
        ov2710_state_reset();
        ov2710_fill_gain_range();
        // The frame rate picks the reference shutter: 30 fps gives 1012, the index of 1/60 s,
        // which the expected exposure indices build on.
        ov2710_st().status.current_fps = 30;
        ae_reset_state();
        img_state_reset();
        adj_reset_state();
        body();
    });
}

// A lower AGC index means more gain, 16 steps to the EV, and 96 is the least gain. Shutter indices
// have 128 steps to the EV, so 1/30 s is 1012 - 128 = 884 and 1/120 s is 1140.
constexpr uint16_t AGC_LEAST = 96, SHT_60 = 1012, SHT_30 = 884, SHT_120 = 1140;

// A digital gain of 1024 is unity, so by default only shutter and sensor gain count.
ae_info_t exposure(uint16_t sht, uint16_t agc, uint16_t dgain = 1024) { return {0, sht, agc, 0, dgain, 0, 0}; }

// Decodes from the live video table at the moment of the call, so later edits to the table show.
adj_noise_t video_row(unsigned r) { return adj_noise_from_bytes(adj_noise_row(adj_table(ADJ_KIND_VIDEO), r)); }
// The row the last noise application worked out and kept in the ADJ state.
adj_noise_t working_row() { return adj_noise_from_bytes(std::span<const uint8_t, 16>(adj_state().noise_row, 16)); }

// The apply flags stay set until someone clears them. Clearing them before a call makes sure that
// a flag seen afterwards was set by that call.
void clear_result()
{
    img_aaa_result_t& r = img_aaa_result();
    r.tone_apply = r.rgb2rgb_apply = r.rgb2yuv_apply = r.black_apply = 0;
}

// A statistics block whose 64 luma bins hold counts.
std::array<uint8_t, IMG_STAT_BLOCK> g_stat;
void set_luma_histogram(const std::array<uint32_t, IMG_HIST_BINS>& bins)
{
    g_stat.fill(0);
    for (unsigned i = 0; i < IMG_HIST_BINS; i++)
        std::memcpy(g_stat.data() + IMG_STAT_HIST_OFFSET + 4 * i, &bins[i], 4);
    // The pipeline state keeps only a pointer, which is why the block is a global: it has to
    // outlive this function.
    img_state().stat_block = g_stat.data();
}

TEST(adj_indices, agc_and_ev_index_by_exposure)
{
    in_adj([] {
        struct Case {
            const char* name;
            ae_info_t x;
            uint16_t gain, agc, ev;
        };
        // All three results are in 1024ths of an EV, so one AGC step is 64 and one shutter step 8.
        // The AGC index is gain plus any time longer than the reference, while the EV index also
        // falls for shorter times, from 7168 at 1/60 s with least gain. Six EV of gain at 1/30 s
        // give 6144, 6144 + 1024 = 7168 and 7168 + 6144 + 1024 = 14336.
        const Case cases[] = {
            {"least gain at 1/60 s", exposure(SHT_60, AGC_LEAST), 0, 0, 7168},
            {"one EV of sensor gain", exposure(SHT_60, AGC_LEAST - 16), 1024, 1024, 8192},
            {"1/30 s at 30 fps is one EV longer than the reference", exposure(SHT_30, AGC_LEAST), 0, 1024, 8192},
            {"1/120 s: shorter than the reference, one EV brighter", exposure(SHT_120, AGC_LEAST), 0, 0, 6144},
            {"one EV of digital gain over sensor gain", exposure(SHT_60, AGC_LEAST - 1, 2048), 64 + 1024, 1088,
             7168 + 1088},
            {"digital gain at least sensor gain does not count", exposure(SHT_60, AGC_LEAST, 2048), 0, 0, 7168},
            {"an AGC index past the largest counts as the largest", exposure(SHT_60, 500), 0, 0, 7168},
            {"a scene so bright the EV index would go below 0", exposure(SHT_60 + 128 * 8, AGC_LEAST), 0, 0, 0},
            {"six EV of sensor gain at 1/30 s", exposure(SHT_30, 0), 6144, 7168, 14336},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(adj_gain_units(&c.x), c.gain);
            EXPECT_EQ(adj_agc_index(&c.x), c.agc);
            EXPECT_EQ(adj_ev_index(&c.x), c.ev);
        }
        // Under-exposure beyond the program's floor counts in both indices.
        ae_status() = ae_status_t{1000, 250, 1, 30, 2, 0};
        // The status set above has a target of 1000, a luma of 250 and the clamped flag set. A
        // quarter of the target is two EV, hence 2048 on top of both indices.
        const ae_info_t x = exposure(SHT_60, AGC_LEAST);
        EXPECT_EQ(adj_agc_index(&x), 2048);
        EXPECT_EQ(adj_ev_index(&x), 7168 + 2048);
        // With the flag cleared the same dark luma no longer counts.
        ae_status().clamped = 0;
        EXPECT_EQ(adj_agc_index(&x), 0);
    });
}

TEST(adj_indices, reference_shutter_by_frame_rate)
{
    in_adj([] {
        // Doubling the frame rate adds 128, one EV: 15, 30, 60 and 120 fps give 884, 1012, 1140
        // and 1268. The reference for 30 fps is thus 1/60 s, half the frame time. 24 fps gets the
        // same value as 60.
        const std::pair<uint16_t, uint16_t> cases[] = {{2, 512},  {15, 884},  {25, 978}, {30, 1012}, {50, 1106},
                                                       {60, 1140}, {100, 1234}, {120, 1268}, {24, 1140}};
        for (auto [fps, sht] : cases)
            EXPECT_EQ(adj_reference_shutter(fps), sht) << fps << " fps";
        // At 15 fps the reference is itself 884, so the 1/30 s that counted as one EV at 30 fps
        // now adds nothing.
        ov2710_st().status.current_fps = 15; // 1/30 s is no longer a long exposure
        const ae_info_t x = exposure(SHT_30, AGC_LEAST);
        EXPECT_EQ(adj_agc_index(&x), 0);
    });
}

TEST(adj_indices, under_units_count_whole_steps_below_target_when_clamped)
{
    const auto down = ae_down_128();
    // A large target keeps the rounding in luma_at() far smaller than one step.
    const uint32_t T = 1u << 20;
    // The luma k steps below the target, with 128 steps to the EV. One step is worth 8 units, so a
    // full EV is 1024.
    auto luma_at = [&](unsigned k) { return uint32_t((uint64_t(T) * down[k]) >> 10); };
    struct Case {
        const char* name;
        uint32_t target, luma;
        uint8_t clamped;
        uint16_t units;
    };
    // The last rows pin the step count around 256: 255 and 256 are kept exactly, while 270 becomes
    // 256 and 300 becomes 288. The result stops at 3 * 1024 = 3072. One count above the luma of
    // the first step still gives 0, so unfinished steps do not count.
    const Case cases[] = {
        {"a quarter of the target: two EV", 1000, 250, 1, 2048},
        {"half the target: one EV", 1000, 500, 1, 1024},
        {"not clamped", 1000, 250, 0, 0},
        {"clamped but on target", 1000, 1000, 1, 0},
        {"clamped and over target", 1000, 2000, 1, 0},
        {"a clamped flag other than 1", 1000, 250, 2, 0},
        {"more than three EV below counts as three", 1000, 10, 1, 3072},
        {"a dark frame's luma is taken as at least 8", 4000, 0, 1, 3072},
        {"a hair under one step", T, luma_at(1) + 1, 1, 0},
        {"one step", T, luma_at(1), 1, 8},
        {"270 steps: to the nearest 32", T, luma_at(270), 1, 256 * 8},
        {"300 steps: to the nearest 32", T, luma_at(300), 1, 288 * 8},
        {"256 steps stay as they are", T, luma_at(256), 1, 256 * 8},
        {"255 steps", T, luma_at(255), 1, 255 * 8},
    };
    for (const Case& c : cases)
        EXPECT_EQ(adj_under_units(c.target, c.luma, c.clamped), c.units) << c.name;
}

TEST(adj_lookup, noise_rows_by_agc_index)
{
    in_adj([] {
        // A reference to the live table, so the row counts written further down take effect in the
        // same lambda.
        const adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
        uint8_t out[16] = {};
        // Each call writes into the same out buffer. Bytes the lookup does not blend therefore
        // carry over from one call to the next, which the bw1 and bw2 checks below use.
        auto at = [&](uint32_t index) {
            adj_interp_noise(index, &t, out);
            return adj_noise_from_bytes(std::span<const uint8_t, 16>(out, 16));
        };
        EXPECT_EQ(at(0), video_row(0));
        EXPECT_EQ(at(2 * 1024), video_row(2)) << "a whole row's index gives the row unchanged";
        const adj_noise_t mid = at(2 * 1024 + 512);
        // Worked from rows 2 and 3: 500 and 800 give 650, 10 and 7 give 8 from 8.5, and -180 and
        // -183 give -181 from -181.5. Truncation is towards zero, for the negative black level as
        // well.
        const adj_noise_t want = {10, 15, 10, 650, 8, 10, 2, 0, 0, 2, -181, 45, 16};
        EXPECT_EQ(mid, want) << "half way gives the truncated mean of rows 2 and 3";
        // The low ten bits of the index are the weight of the upper row. 1280 is row 1 plus
        // 256/1024, so 300 and 500 blend to 350.
        EXPECT_EQ(at(1024 + 256).cfa_level, (256 * 500 + 768 * 300) / 1024);
        EXPECT_EQ(at(6 * 1024), video_row(6)) << "7 rows in use: the last";
        // 60000 / 1024 is 58, far past the table; the lookup holds the last row in use.
        EXPECT_EQ(at(60000), video_row(6));
        // The resampler bytes are not blended: the output keeps what it had.
        out[ADJ_N_BW1] = 7;
        out[ADJ_N_BW2] = 9;
        EXPECT_EQ(at(1500).bw1, 7);
        EXPECT_EQ(at(0).bw2, 9);
        // A row count the tuning class wrote past the sixteen rows is taken as sixteen.
        out[ADJ_N_BW1] = out[ADJ_N_BW2] = 0;
        // The two bytes were set back to zero just above because the rows being compared hold
        // zeros there and the lookup would leave 7 and 9 standing.
        adj_table(ADJ_KIND_VIDEO).bytes[ADJ_OFF_NOISE_COUNT] = 200;
        EXPECT_EQ(at(60000), adj_noise_from_bytes(adj_noise_row(adj_table(ADJ_KIND_VIDEO), 15)));
        // A count of zero is taken as one row, so even a huge index gives row 0.
        adj_table(ADJ_KIND_VIDEO).bytes[ADJ_OFF_NOISE_COUNT] = 0;
        EXPECT_EQ(at(60000), video_row(0));
    });
}

TEST(adj_lookup, tone_rows_by_ev_index)
{
    in_adj([] {
        adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
        uint8_t out[14];
        adj_interp_tone(0, &t, out);
        EXPECT_EQ(out[ADJ_T_SATURATION], 160);
        adj_interp_tone(3 * 1024, &t, out);
        EXPECT_EQ(out[ADJ_T_SATURATION], 125);
        adj_interp_tone(3 * 1024 + 512, &t, out);
        // Half way between rows 3 and 4: (125 + 105) / 2 = 115.
        EXPECT_EQ(out[ADJ_T_SATURATION], 115);
        adj_interp_tone(4 * 1024 + 256, &t, out);
        // A quarter of the way from row 4 to row 5: 103680 / 1024 = 101.25, truncated to 101.
        EXPECT_EQ(out[ADJ_T_SATURATION], (256 * 90 + 768 * 105) / 1024);
        adj_interp_tone(60000, &t, out);
        // The default table has sixteen tone rows in use, so here the largest index ends on row 15
        // rather than on row 6 as for noise.
        EXPECT_EQ(0, std::memcmp(out, adj_tone_row(t, 15).data(), 14));
        EXPECT_EQ(out[0], 150);
        EXPECT_EQ(out[1], 116);
    });
}

TEST(adj_apply, video_noise_writes_the_filters_black_level_and_colour_set_up)
{
    in_adj([] {
        img_aaa_result_t& res = img_aaa_result();
        // Before any frame the pipeline's reload keeps the pipeline's own saturation scale.
        img_state().scene_color[ADJ_N_YUV1] = 64;
        aaa_load_default_block();
        EXPECT_EQ(img_state().scene_color[ADJ_N_YUV1], 64);
        clear_result();
        // The index 2048 is exactly row 2, so the expected values below can be read straight from
        // the default table. The second argument is a table index; only a change in it matters
        // here.
        adj_apply_video_noise(2 * 1024, 0);
        const img_state_t& s = img_state();
        EXPECT_EQ(s.cfa_nf[1], 12);
        EXPECT_EQ(s.cfa_nf[2], 18);
        EXPECT_EQ(s.cfa_nf[3], 12);
        // The level of the row is written twice, to bytes 4..5 and again to 6..7, low byte first.
        EXPECT_EQ(s.cfa_nf[4] | s.cfa_nf[5] << 8, 500);
        EXPECT_EQ(s.cfa_nf[6] | s.cfa_nf[7] << 8, 500);
        EXPECT_EQ(s.luma_sharp[7], 10);
        EXPECT_EQ(s.luma_sharp[8], 11);
        EXPECT_EQ(s.luma_sharp[9] | s.luma_sharp[10] << 8, 2);
        EXPECT_EQ(res.black_apply, 1);
        // The row's one black level goes to each of the result's black entries.
        for (int16_t b : res.black)
            EXPECT_EQ(b, -180);
        EXPECT_EQ(res.rgb2yuv_apply, 1);
        EXPECT_EQ(s.scene_color[ADJ_N_YUV1], 50) << "the pipeline's saturation scale";
        EXPECT_EQ(working_row().black, -180);

        // The same settings again: only the filters go out.
        clear_result();
        // Black level and colour set-up are sent only when something changed, so the cleared flags
        // must stay 0.
        adj_apply_video_noise(2 * 1024, 0);
        EXPECT_EQ(res.black_apply, 0);
        EXPECT_EQ(res.rgb2yuv_apply, 0);
        // A new gain: the black level follows the sensor's pedestal.
        adj_apply_video_noise(1024, 0);
        EXPECT_EQ(res.black_apply, 1);
        // Index 1024 is row 1, whose black level is -168.
        EXPECT_EQ(res.black[3], -168);
        // Another table index rewrites everything.
        clear_result();
        adj_apply_video_noise(1024, 1);
        EXPECT_EQ(res.black_apply, 1);
        EXPECT_EQ(res.rgb2yuv_apply, 1);
        // So does the pipeline's reload of its default block, which takes the working row.
        clear_result();
        // Zeroed first, so the 60 found after the reload can only have come from the working row,
        // here row 1.
        img_state().scene_color[ADJ_N_YUV1] = 0;
        aaa_load_default_block();
        EXPECT_EQ(img_state().scene_color[ADJ_N_YUV1], 60);
        // The reload overwrites what the ADJ had sent, so it asks for everything to go out again.
        // The next noise application does that and clears the request.
        EXPECT_EQ(adj_state().force_apply, 1);
        adj_apply_video_noise(1024, 1);
        EXPECT_EQ(res.black_apply, 1);
        EXPECT_EQ(adj_state().force_apply, 0);
    });
}

TEST(adj_apply, video_tone_sets_saturation_target_and_the_pipelines_contrast)
{
    in_adj([] {
        img_aaa_result_t& res = img_aaa_result();
        clear_result();
        // EV index 0 is row 0: saturation 160 and a gamma of 128.
        adj_apply_video_tone(0, 0);
        EXPECT_EQ(res.tone_apply, 1) << "forced after start";
        EXPECT_EQ(adj_state().video_sat_target, 160);
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_GAMMA], 128);
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_SATURATION], 160);
        // Entry 10 tells the curves apart: 10 * 20 = 200 for the steep one and 10 * 4 = 40 for the
        // flat one.
        EXPECT_EQ(img_state().tone_high.g[10], 200) << "tone curve 2 in the pipeline";
        EXPECT_EQ(img_state().tone_low.g[10], 40) << "tone curve 1 in the pipeline";
        // The noise application clears force_apply. Without this call the next tone application
        // would still be forced and tone_apply would be 1 whatever the gamma did.
        adj_apply_video_noise(0, 0); // ends the forced frame
        clear_result();
        // 4096 is row 4, saturation 105. Its gamma is 128 like that of row 0, so the tone curve
        // need not go out.
        adj_apply_video_tone(4096, 0);
        EXPECT_EQ(res.tone_apply, 0) << "the gamma did not move";
        EXPECT_EQ(adj_state().video_sat_target, 105);

        // A row's gamma other than the pipeline's: the tone curve goes out again.
        adj_tone_row(adj_table(ADJ_KIND_VIDEO), 4)[ADJ_T_GAMMA] = 140;
        adj_apply_video_tone(4096, 0);
        EXPECT_EQ(res.tone_apply, 1);
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_GAMMA], 140);
        // The gamma override holds it at 128.
        char a0[] = "img", a1[] = "-iq", a2[] = "adj", a3[] = "gamma";
        // The command toggles the override: the first call switches it on and the same words a few
        // lines later switch it off, after which the row's 140 comes through again.
        char* argv[] = {a0, a1, a2, a3};
        EXPECT_EQ(aaa_iq_command(4, argv), 0);
        adj_apply_video_tone(4096, 0);
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_GAMMA], 128);
        EXPECT_EQ(aaa_iq_command(4, argv), 0);
        adj_apply_video_tone(4096, 0);
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_GAMMA], 140);
    });
}

TEST(adj_apply, automatic_knee_follows_the_histogram_at_most_eight_a_frame)
{
    in_adj([] {
        adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
        // All rows get the same knee bytes, so the result depends on the histogram alone and not
        // on the EV index.
        for (unsigned r = 0; r < ADJ_TONE_ROWS; r++) {
            adj_tone_row(t, r)[ADJ_T_KNEE_LO] = 40;
            adj_tone_row(t, r)[ADJ_T_KNEE] = 128;
            adj_tone_row(t, r)[ADJ_T_KNEE_HI] = 250;
        }
        // Bins 0..15 (histogram entries 0..63) hold a fraction h of the picture: the knee
        // between its low byte at t0 and its base at t1.
        adj_state().auto_knee = {1, 0, 63, 0, 2048, 3000, 4096};
        // Zero-filled, so the two bins set below make up the whole picture. Bin 40 is histogram
        // entry 160, outside the measured range 0..63.
        std::array<uint32_t, IMG_HIST_BINS> bins{};
        bins[0] = 1;   // 1/4 of 4096: h = 1024
        bins[40] = 3;
        set_luma_histogram(bins);
        EXPECT_EQ(adj_hist_sum(0, 63), 1024u);
        // h = 1024 is half way from t0 = 0 to t1 = 2048, so the target is half way from 40 to 128:
        // 40 + 44 = 84.
        const int32_t target = 40 + 1024 * (128 - 40) / 2048; // 84
        // The knee starts at 128, which the first frame's limit is measured against.
        int32_t last = 128;
        std::vector<int32_t> knees;
        for (int f = 0; f < 40; f++) {
            adj_apply_video_tone(0, 0);
            const int32_t k = img_state().scene_contrast[ADJ_T_KNEE];
            EXPECT_LE(std::abs(k - last), 8) << "frame " << f;
            last = k;
            knees.push_back(k);
        }
        EXPECT_EQ(knees[0], 127) << "44 above the target: one step down";
        EXPECT_NEAR(last, target, 6);
        // The knee comes down towards the target without passing it. The tolerance of 6 above
        // allows for it stopping or still being a little short after 40 frames.
        EXPECT_GE(last, target);
        // Above t2 the target lies between the base and the high byte.
        bins = {};
        bins[0] = 63;
        bins[40] = 1; // h = 4032
        set_luma_histogram(bins);
        // h is 63/64 of 4096 = 4032, which is 1032 of the 1096 between t2 and the top. The target
        // is 128 + 114 = 242.
        const int32_t high = 128 + (4032 - 3000) * (250 - 128) / (4096 - 3000); // 242
        for (int f = 0; f < 80; f++) {
            adj_apply_video_tone(0, 0);
            const int32_t k = img_state().scene_contrast[ADJ_T_KNEE];
            EXPECT_LE(std::abs(k - last), 8) << "frame " << f;
            // The knee stands near 84 at this point, more than 150 below the new target, so the
            // first step is the largest allowed.
            if (f == 0) {
                EXPECT_EQ(k, last + 8) << "more than 120 below: up by 8";
            }
            last = k;
        }
        EXPECT_NEAR(last, high, 6);
        // The override holds the knee at 128 whatever the histogram says.
        adj_state().knee_override = 1;
        adj_apply_video_tone(0, 0);
        // The override takes effect in a single frame, from about 242 straight to 128, without the
        // limit of eight.
        EXPECT_EQ(img_state().scene_contrast[ADJ_T_KNEE], 128);
    });
}

TEST(adj_apply, colour_matrix_by_white_balance_and_saturation)
{
    in_adj([] {
        const adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
        const adj_color_t r0 = adj_color_from_bytes(adj_color_row(adj_table(ADJ_KIND_VIDEO), 0));
        const adj_color_t r1 = adj_color_from_bytes(adj_color_row(adj_table(ADJ_KIND_VIDEO), 1));
        const adj_color_t r2 = adj_color_from_bytes(adj_color_row(adj_table(ADJ_KIND_VIDEO), 2));
        // Gives the RGB matrix for a white balance and a saturation. The matrix starts at zero, so
        // an output left unwritten would not match a row.
        auto matrix = [&](img_wb_gain_t g, int32_t s) {
            img_rgb2rgb_t m{};
            img_rgb2yuv_t y{};
            EXPECT_EQ(adj_color_matrix(s, &g, &t, &m, &y), 0);
            return std::vector<int16_t>(m.m, m.m + 9);
        };
        auto row = [](const adj_color_t& c) { return std::vector<int16_t>(c.m, c.m + 9); };
        EXPECT_EQ(matrix({1275, 1024, 1760}, 128), row(r1)) << "row 1's key gives row 1's matrix";
        // Twice the gains with twice the green give the same key: 2550 * 1024 / 2048 = 1275.
        EXPECT_EQ(matrix({2550, 2048, 3520}, 128), row(r1)) << "the key is R relative to G";
        // A red key below row 0's 1037 holds row 0 and one above row 2's 1492 holds row 2; there
        // is no extrapolation.
        EXPECT_EQ(matrix({900, 1024, 2500}, 128), row(r0));
        EXPECT_EQ(matrix({1037, 1024, 2500}, 128), row(r0));
        EXPECT_EQ(matrix({3000, 1024, 900}, 128), row(r2));
        const std::vector<int16_t> mid = matrix({1156, 1024, 2000}, 128);
        // 1156 lies 119 from each of the keys 1037 and 1275, so the result is the mean of rows 0
        // and 1: 2002.5, truncated to 2002. The negative coefficient below comes to exactly -1253.
        EXPECT_EQ(mid[0], (1987 * (1275 - 1156) + 2018 * (1156 - 1037)) / (1275 - 1037));
        EXPECT_EQ(mid[7], (-1404 * (1275 - 1156) + -1102 * (1156 - 1037)) / (1275 - 1037));
        const std::vector<int16_t> identity = {1024, 0, 0, 0, 1024, 0, 0, 0, 1024};
        EXPECT_EQ(matrix({1275, 1024, 1760}, 0), identity) << "saturation 0: the low-saturation matrix";
        // The high-saturation matrix is row 4, which in the default table equals row 2; that is
        // why r2 can stand in for it.
        EXPECT_EQ(matrix({1275, 1024, 1760}, 255), row(r2)) << "saturation 255: the high-saturation one";
        // 128 is the neutral point. Below it the white balance matrix blends with row 3 over 128
        // steps: at 64 they weigh the same, giving 1521.
        EXPECT_EQ(matrix({1275, 1024, 1760}, 64)[0], (1024 * 64 + 2018 * 64) / 128);
        // Above 128 the blend runs over the 127 steps up to 255: weights 255 - 200 = 55 and 200 -
        // 128 = 72 give -1252.
        EXPECT_EQ(matrix({1275, 1024, 1760}, 200)[1], (-1217 * 55 + -1279 * 72) / 127);

        // A zero gain is refused with the message.
        img_rgb2rgb_t m{};
        img_rgb2yuv_t y{};
        const img_wb_gain_t zero{0, 1024, 1500};
        EXPECT_EQ(adj_color_matrix(128, &zero, &t, &m, &y), -1);
        EXPECT_EQ(adj_color_matrix(128, &zero, nullptr, &m, &y), -1);
        EXPECT_NE(core_log_tail(4).size(), 0u);

        // Keys out of order (as a file may give them) pick rows without dividing by zero.
        adj_table_t odd = t;
        // odd is a copy, so the live table keeps its keys. Rows 0, 1 and 2 all end up with key_r
        // 1037, which makes the difference between neighbouring keys zero.
        adj_color_t c = adj_color_from_bytes(adj_color_row(odd, 1));
        c.key_r = 1037;
        adj_color_to_bytes(c, adj_color_row(odd, 1));
        adj_color_to_bytes(c, adj_color_row(odd, 2));
        // One red key below the shared key, one on it, one just above and one far above, to reach
        // the different ways of picking a row.
        for (uint16_t r : {1000, 1037, 1038, 2000}) {
            const img_wb_gain_t g{r, 1024, 1500};
            EXPECT_EQ(adj_color_matrix(128, &g, &odd, &m, &y), 0);
        }
    });
}

TEST(adj_apply, video_colour_by_enable_bits_with_slewing_saturation)
{
    in_adj([] {
        img_aaa_result_t& res = img_aaa_result();
        const img_wb_gain_t wb{1275, 1024, 1760};
        // Set by hand here; in use the tone application sets the target from the tone row.
        adj_state().video_sat_target = 160;
        std::vector<int> sats;
        for (int f = 0; f < 20; f++) {
            clear_result();
            adj_apply_video_color(&wb, 0);
            sats.push_back(adj_state().video_sat);
        }
        // The saturation starts at 128 after a reset. It climbs by 2 a frame to 150 after eleven
        // frames; with 10 left to go it slows to 1 a frame and stands at 159 after twenty.
        EXPECT_EQ(sats[0], 130) << "32 below: up by 2";
        EXPECT_EQ(sats[10], 150);
        EXPECT_EQ(sats[11], 151) << "10 below: up by 1";
        EXPECT_EQ(sats.back(), 159);
        EXPECT_EQ(res.rgb2rgb_apply, 1);
        EXPECT_EQ(res.rgb2yuv_apply, 0);
        img_rgb2rgb_t m{};
        img_rgb2yuv_t y{};
        // The matrix sent must be the one for the slewed saturation of the last frame, 159, and
        // not for the target of 160.
        adj_color_matrix(159, &wb, &adj_table(ADJ_KIND_VIDEO), &m, &y);
        EXPECT_EQ(0, std::memcmp(res.rgb2rgb.m, m.m, sizeof m.m));

        // With only bit 1 set the RGB matrix stays back and the RGB to YUV one goes out; with 0
        // neither does.
        adj_table(ADJ_KIND_VIDEO).bytes[ADJ_OFF_COLOR_ENABLE] = 2;
        clear_result();
        adj_apply_video_color(&wb, 0);
        EXPECT_EQ(res.rgb2rgb_apply, 0);
        EXPECT_EQ(res.rgb2yuv_apply, 1);
        adj_table(ADJ_KIND_VIDEO).bytes[ADJ_OFF_COLOR_ENABLE] = 0;
        clear_result();
        adj_apply_video_color(&wb, 0);
        EXPECT_EQ(res.rgb2rgb_apply, 0);
        EXPECT_EQ(res.rgb2yuv_apply, 0);
    });
}

TEST(adj_apply, still_parameters_take_the_still_table_or_the_flash_row)
{
    in_adj([] {
        adj_table_t& still = adj_table(ADJ_KIND_STILL);
        // Only the level of still row 3 is altered, so 999 can have come from nowhere but the
        // still table. The video row keeps its 800.
        adj_noise_t n = adj_noise_from_bytes(adj_noise_row(still, 3));
        n.cfa_level = 999;
        adj_noise_to_bytes(n, adj_noise_row(still, 3));
        aaa_apply_still_params(3 * 1024, &img_state());
        EXPECT_EQ(img_state().cfa_nf[4] | img_state().cfa_nf[5] << 8, 999);
        EXPECT_EQ(img_state().black[0], -183);
        EXPECT_EQ(video_row(3).cfa_level, 800) << "the video table is not the still one";
        // With this scene flag row 15 is used whatever the index: level 100 and black -160 instead
        // of the 999 and -183 of row 3.
        adj_state().scene_flag = 254;
        aaa_apply_still_params(3 * 1024, &img_state());
        EXPECT_EQ(img_state().cfa_nf[4] | img_state().cfa_nf[5] << 8, 100) << "the flash row";
        EXPECT_EQ(img_state().black[0], -160);
    });
}

// Runs fn and returns the log lines it produced, found by a marker printed just before. An empty
// result means that fn logged nothing.
std::vector<std::string> printed(const std::function<void()>& fn)
{
    printk("-- mark --");
    fn();
    return core_log_after("-- mark --");
}

TEST(adj_print, tables_and_log_lines)
{
    in_adj([] {
        const std::vector<std::string> v = printed([] { adj_print_tables(ADJ_KIND_VIDEO); });
        // The title, seven noise rows, the colour title, five colour rows and the closing empty
        // line. The still table has five noise rows in use, so its count is two lower.
        ASSERT_EQ(v.size(), 1u + 7 + 1 + 5 + 1);
        EXPECT_EQ(v[0], "video_noise_table:");
        EXPECT_EQ(v[3], " 2:   12   18   12   500    10   11     2    0   0    1  -180   50  16");
        EXPECT_EQ(v[8], "\nvideo_color_table:") << "seven rows in use";
        const std::vector<std::string> s = printed([] { adj_print_tables(ADJ_KIND_STILL); });
        ASSERT_EQ(s.size(), 1u + 5 + 1 + 5 + 1);
        EXPECT_EQ(s[0], "still_noise_table:");
        EXPECT_EQ(s[6], "\nstill_color_table:");
        EXPECT_EQ(s[7], "0:  1037  2308    1987  -1059    187    -435   1272    187    -409  -1404   2672");
        EXPECT_EQ(s.back(), "");

        char a0[] = "img", a1[] = "-iq", a2[] = "adj", a3[] = "video";
        char* argv[] = {a0, a1, a2, a3};
        // Toggles the log for the video ADJ on; the same words further down switch it off again.
        EXPECT_EQ(aaa_iq_command(4, argv), 0);
        const std::vector<std::string> log = printed([] {
            // 2560 is half way between rows 2 and 3, so the logged numbers are the truncated means
            // of the two rows. The second, identical call must add no line, which leaves one noise
            // line and one tone line.
            adj_apply_video_noise(2560, 0);
            adj_apply_video_noise(2560, 0);
            adj_apply_video_tone(7168, 0);
        });
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "------  agc_index :  2560,    10   15   10  650      8   10    2      0    0     2  -181    45   16");
        EXPECT_EQ(log[1], "------  ev_index :  7168, auto_knee :   128, gamma_ratio :   128");
        EXPECT_EQ(aaa_iq_command(4, argv), 0);
        EXPECT_TRUE(printed([] { adj_apply_video_noise(0, 0); }).empty()) << "the log switched off";
    });
}

TEST(adj_iq, command_words)
{
    in_adj([] {
        struct Case {
            std::vector<std::string> words;
            int ret;
        };
        // An unknown or incomplete command returns -1. ae_histo needs both pairs of bounds, so two
        // numbers are not enough.
        const Case cases[] = {
            {{"img", "-iq"}, -1},
            {{"img", "-iq", "foo"}, -1},
            {{"img", "-iq", "ae"}, -1},
            {{"img", "-iq", "ae", "still"}, -1},
            {{"img", "-iq", "ae", "video"}, 0},
            {{"img", "-iq", "adj"}, -1},
            {{"img", "-iq", "adj", "what"}, -1},
            {{"img", "-iq", "adj", "knee"}, 0},
            {{"img", "-iq", "adj", "ae_histo", "0", "127"}, -1},
        };
        for (const Case& c : cases) {
            // A copy per case, because the command takes writable char pointers and the cases are
            // const. The copy has to live until the call returns, as argv points into its strings.
            std::vector<std::string> w = c.words;
            std::vector<char*> argv;
            for (std::string& s : w)
                argv.push_back(s.data());
            EXPECT_EQ(aaa_iq_command(int(argv.size()), argv.data()), c.ret) << w.back();
        }
        // The knee word occurs once in the list, so its toggle ends up on.
        EXPECT_EQ(adj_state().knee_override, 1);
    });
}

TEST(adj_iq, histogram_print_and_sums)
{
    in_adj([] {
        std::array<uint32_t, IMG_HIST_BINS> bins{};
        // Rising, unequal counts, so a bin put in the wrong entry or a sum over the wrong half
        // changes the result.
        for (unsigned i = 0; i < IMG_HIST_BINS; i++)
            bins[i] = 100 + 37 * i;
        set_luma_histogram(bins);
        img_state().ae_tile_video.rows = 8;
        img_state().ae_tile_video.cols = 12;
        std::string w[] = {"img", "-iq", "adj", "ae_histo", "0", "127", "128", "255"};
        char* argv[8];
        for (int i = 0; i < 8; i++)
            argv[i] = w[i].data();
        // The command prints the histogram and still returns -1 in this case, so the return value
        // does not tell a caller whether the print happened.
        const std::vector<std::string> out = printed([&] { EXPECT_EQ(aaa_iq_command(8, argv), -1); });
        // One line for the tile counts, 256 histogram entries and one line for the sums.
        ASSERT_EQ(out.size(), 258u);
        EXPECT_EQ(out[0], "rows :     8, columns :    12");
        EXPECT_EQ(out[2], "    0") << "only every fourth entry is filled";
        const uint32_t total = [&] {
            uint32_t s = 0;
            for (uint32_t b : bins)
                s += b;
            return s;
        }();
        // The counts add up to 80992, so the first bin is 409600 / 80992 = 5 after truncation.
        char first[16];
        std::snprintf(first, sizeof first, "%5d", int((uint64_t(100) << 12) / total));
        EXPECT_EQ(out[1], first);
        const uint32_t s0 = adj_hist_sum(0, 127), s1 = adj_hist_sum(128, 255);
        // Each of the 64 bins loses less than one to rounding down, so the sum can fall short of
        // 4096 by less than 64.
        EXPECT_NEAR(double(s0 + s1), 4096.0, 64.0) << "the two halves make the whole";
        char expect[64];
        std::snprintf(expect, sizeof expect, "sum_0 : %5d, sum_1 : %5d", int(s0), int(s1));
        EXPECT_EQ(out.back(), expect);
        EXPECT_EQ(adj_hist_sum(255, 128), s1) << "reversed bounds";
        // -50 is taken as 0 and 9999 as 255, so both calls cover the same halves as above.
        EXPECT_EQ(adj_hist_sum(-50, 127), s0) << "bounds clamped";
        EXPECT_EQ(adj_hist_sum(128, 9999), s1);
    });
}

} // namespace

namespace {

TEST(adj_tables, the_boards_tables_loaded_into_the_pipeline_are_taken_once_each)
{
    in_adj([] {
        // A board's tables: the video block with a black of -170 in row 0, the still one -150.
        adj_table_t video = adj_default_table(ADJ_KIND_VIDEO), still = adj_default_table(ADJ_KIND_STILL);
        adj_noise_t n = adj_noise_from_bytes(adj_noise_row(video, 0));
        n.black = -170;
        adj_noise_to_bytes(n, adj_noise_row(video, 0));
        // The same record is reused for the still table, which is right only because row 0 is the
        // same in both built-in tables.
        n.black = -150;
        adj_noise_to_bytes(n, adj_noise_row(still, 0));
        // The blocks are zero-filled and then hold a table at their start; the take copies just
        // ADJ_TABLE_SIZE bytes from there.
        std::vector<uint8_t> block1(IMG_ADJ_BLOCK_SIZE, 0), block2(IMG_ADJ2_BLOCK_SIZE, 0);
        std::memcpy(block1.data(), video.bytes, ADJ_TABLE_SIZE);
        std::memcpy(block2.data(), still.bytes, ADJ_TABLE_SIZE);

        // Nothing loaded yet: the start-up's default block leaves the built-in tables.
        aaa_load_default_block();
        // An empty pipeline block has a noise row count of 0, so it is not taken and the chance is
        // not used up either.
        EXPECT_EQ(video_row(0).black, -160);
        ASSERT_EQ(img_load_adj_tables2(block2.data()), 0);
        ASSERT_EQ(img_load_adj_tables(block1.data()), 0);
        // Nothing else is called between the loads and this check, so loading a block is itself
        // enough to have it taken.
        EXPECT_EQ(std::memcmp(adj_table(ADJ_KIND_VIDEO).bytes, video.bytes, ADJ_TABLE_SIZE), 0);
        EXPECT_EQ(std::memcmp(adj_table(ADJ_KIND_STILL).bytes, still.bytes, ADJ_TABLE_SIZE), 0);

        // A table file loaded later stays: the next start of the pipeline does not take the
        // board's tables again.
        adj_table_t tuned = adj_table(ADJ_KIND_VIDEO);
        n = adj_noise_from_bytes(adj_noise_row(tuned, 0));
        n.black = -120;
        adj_noise_to_bytes(n, adj_noise_row(tuned, 0));
        // Written straight into the live table, which has the same effect as loading a tuned file.
        adj_table(ADJ_KIND_VIDEO) = tuned;
        aaa_load_default_block();
        // -120 shows that the tuned table survived: -170 would mean that the board's block was
        // taken a second time, and -160 that the built-in table came back.
        EXPECT_EQ(video_row(0).black, -120);
    });
}

} // namespace
