// Still exposure: flicker-safe shutters, manual ISO, the flash table, the gain-to-shutter
// preference, the dark-scene limit and bracketing.
#include "src/mw/aaa/ae_test_util.h"

#include <cstring>

#include "src/mw/aaa/ae_state.h"

namespace ae_still_cases {

using namespace ae_test;

double ev_of(const ae_info_t& r) { return std::log2(exposure_of(r)); }

ae_info_t rec(uint16_t sht, uint16_t agc)
{
    ae_info_t r{};
    r.sht = sht, r.agc = agc, r.dgain = 1024;
    return r;
}

TEST(ae_still, a_shutter_between_flicker_periods_snaps_to_the_shorter_with_gain_making_up)
{
    struct row_t {
        uint8_t mains;
        uint16_t sht, agc;
        uint16_t want_sht;
    };
    // 60 Hz: 1/60 .. 1/30 s to 1/60 s; 1/120 .. 1/60 s to 1/120 s. 50 Hz likewise with 1/100 s.
    for (const row_t r : {row_t{1, 960, 80, 1012}, row_t{1, 1100, 80, 1140}, row_t{2, 1050, 80, 1106},
                          row_t{1, 1012, 80, 1012}}) {
        run([&] {
            ae_init();
            ae_status().mains = r.mains;
            ae_info_t x = rec(r.sht, r.agc);
            const double before = ev_of(x);
            ae_flicker_quantize(&x);
            EXPECT_EQ(x.sht, r.want_sht) << r.sht;
            EXPECT_NEAR(ev_of(x), before, 1.0 / 16) << r.sht; // within an AGC step
        });
    }
}

TEST(ae_still, manual_iso_sets_the_threshold_gain_and_keeps_the_exposure)
{
    run([] {
        ae_init();
        ae_params().manual_iso = 3; // ISO 200: threshold T2
        ae_info_t x = rec(1106, 60);
        const double before = ev_of(x);
        ae_apply_manual_iso(&x);
        EXPECT_EQ(x.agc, AE_ISO_THRESHOLDS_DEFAULT[2]);
        EXPECT_EQ(x.sht, 1106 - (AE_ISO_THRESHOLDS_DEFAULT[2] - 60) * 8);
        EXPECT_NEAR(ev_of(x), before, 1e-9);
        EXPECT_EQ(ae_st().agc_min_cur, AE_ISO_THRESHOLDS_DEFAULT[2]);
        // Automatic and out-of-range selections leave the record.
        for (const uint8_t k : {0, 9}) {
            ae_params().manual_iso = k;
            ae_info_t y = rec(1106, 60);
            ae_apply_manual_iso(&y);
            EXPECT_EQ(y.agc, 60);
            EXPECT_EQ(y.sht, 1106);
        }
    });
}

TEST(ae_still, the_flash_table_picks_power_and_correction_by_the_flash_value)
{
    struct row_t {
        uint16_t sht, agc;
        uint16_t power;
        uint16_t agc_out;
    };
    // v = (shutter - 808) / 8 + agc.
    for (const row_t r : {row_t{808, 10, 3, 10}, row_t{2000, 96, 1, 245}, row_t{808 + 8 * 50, 100, 2, 176},
                          row_t{808, 96, 3, 100}}) {
        run([&] {
            ae_init();
            const std::string m = mark();
            ae_info_t x = rec(r.sht, r.agc);
            ae_flash_exposure(&x);
            EXPECT_EQ(x.flash, r.power) << r.sht << "/" << r.agc;
            EXPECT_EQ(x.agc, r.agc_out) << r.sht << "/" << r.agc;
            EXPECT_EQ(x.sht, 808);
            EXPECT_EQ(ae_params().bright_flag, 254);
            EXPECT_TRUE(logged(m, "----***** flash_agc_vlu = "));
            EXPECT_TRUE(logged(m, "----***** flash_vlu_tmp = "));
        });
    }
}

TEST(ae_still, the_gain_to_shutter_preference_moves_gain_into_time_and_eleven_counts_as_none)
{
    run([] {
        ae_init();
        ae_status().mains = 2;
        auto limited = [](uint8_t pref) {
            ae_params().gain_to_shutter = pref;
            ae_info_t x = rec(1200, 36);
            ae_iris_flicker_limit(&x);
            return x;
        };
        const ae_info_t none = limited(0);
        EXPECT_EQ(none.sht, 1200);
        EXPECT_EQ(none.agc, 36);
        const ae_info_t half = limited(5);
        EXPECT_EQ(half.agc, 36 + 30);
        EXPECT_EQ(half.sht, 1200 - 30 * 8);
        const ae_info_t eleven = limited(11);
        EXPECT_EQ(eleven.agc, none.agc);
        EXPECT_EQ(eleven.sht, none.sht);
        // A shutter longer than the flicker period comes back to it, gain making up.
        ae_params().gain_to_shutter = 0;
        ae_info_t x = rec(1000, 90);
        ae_iris_flicker_limit(&x);
        EXPECT_EQ(x.sht, 1106);
        EXPECT_EQ(x.agc, 90 - (1106 - 1000) / 8);
    });
}

TEST(ae_still, bracketing_gives_records_one_ev_apart_each_made_safe_on_its_own)
{
    run([] {
        ae_init();
        ae_params().bracket_enable = 1;
        ae_params().bracket_count = 3;
        ae_params().bracket_offset[0] = -32;
        ae_params().bracket_offset[1] = 0;
        ae_params().bracket_offset[2] = 32;
        ae_info_t out[5]{};
        const uint16_t e = uint16_t(ae_layout().floor_native + 500);
        ASSERT_EQ(ae_still_exposure(1, e, out), 3);
        EXPECT_NEAR(ev_of(out[0]) - ev_of(out[1]), 1.0, 1.0 / 16);
        EXPECT_NEAR(ev_of(out[1]) - ev_of(out[2]), 1.0, 1.0 / 16);
        for (unsigned i = 0; i < 3; i++) {
            EXPECT_GE(out[i].agc, 1);
            EXPECT_LE(out[i].agc, 96);
            EXPECT_GE(out[i].sht, 1106) << i; // never longer than the 50 Hz period here
        }
        // The result record holds five: a larger count is held to it.
        ae_params().bracket_count = 9;
        EXPECT_EQ(ae_still_exposure(1, e, out), 5);
        // Without bracketing, one record.
        ae_params().bracket_enable = 0;
        EXPECT_EQ(ae_still_exposure(1, e, out), 1);
    });
}

// The bracketing comes from the image pipeline's option record (the AEB setting's, or the tuning
// shell's): its count of shots and one bias a shot. A single shot without a bias (the record's
// power-on value) or no count leaves the plain still exposure in charge.
TEST(ae_still, the_option_record_sets_the_bracketing)
{
    struct option_case {
        const char* name;
        uint8_t record[6];
        uint8_t enable, count;
    };
    constexpr option_case CASES[] = {
        {"three", {3, 0x20, 0, 0xe0, 0, 0}, 1, 3},
        {"five", {5, 0x40, 0x20, 0, 0xe0, 0xc0}, 1, 5},
        {"off", {0, 0, 0, 0, 0, 0}, 0, 0},
        {"one_plain", {1, 0, 0, 0, 0, 0}, 0, 1},
        {"one_biased", {1, 0x10, 0, 0, 0, 0}, 1, 1},
        {"past_the_records", {9, 1, 2, 3, 4, 5}, 1, 5},
    };
    run([&] {
        ae_init();
        for (const option_case& c : CASES) {
            SCOPED_TRACE(c.name);
            std::memcpy(img_state().rec_opt, c.record, sizeof c.record);
            ae_params_sync();
            EXPECT_EQ(ae_params().bracket_enable, c.enable);
            EXPECT_EQ(ae_params().bracket_count, c.count);
            for (unsigned i = 0; i < 5; i++)
                EXPECT_EQ(uint8_t(ae_params().bracket_offset[i]), c.record[i + 1]) << i;
        }
        // The AEB setting's three shots: +1, 0 and -1 EV on the gain index, each a record of its own.
        const uint8_t three[6] = {3, 0x20, 0, 0xe0, 0, 0};
        std::memcpy(img_state().rec_opt, three, sizeof three);
        ae_params_sync();
        ae_info_t out[5]{};
        const uint16_t e = uint16_t(ae_layout().floor_native + 500);
        ASSERT_EQ(ae_still_exposure(1, e, out), 3);
        EXPECT_NEAR(ev_of(out[1]) - ev_of(out[0]), 1.0, 1.0 / 16);
        EXPECT_NEAR(ev_of(out[2]) - ev_of(out[1]), 1.0, 1.0 / 16);
        std::memset(img_state().rec_opt, 0, sizeof img_state().rec_opt);
        ae_params_sync();
    });
}

TEST(ae_still, the_dark_still_limit_gives_back_gain_in_a_black_scene)
{
    run([] {
        ae_init();
        ae_params().gain_to_shutter = 10; // all the gain into time: the longest shutter
        ae_info_t out[5]{};
        fill_tiles(16 * 5); // brightest tile 5
        ae_luma_stat(0);
        const int n = ae_still_exposure(1, -200, out); // below the program: all the gain
        ASSERT_EQ(n, 1);
        const uint16_t without = out[0].agc;
        EXPECT_EQ(out[0].sht, 512);
        EXPECT_LT(without, 96);
        ae_params().dark_still = 1;
        ae_still_exposure(1, -200, out);
        EXPECT_EQ(out[0].agc, 96); // the whole way to the least gain
        // A brighter tile (29 of 30) gives back only a twentieth of the room.
        fill_tiles(16 * 29);
        ae_luma_stat(0);
        ae_still_exposure(1, -200, out);
        EXPECT_EQ(out[0].agc, without + (96 - without) * 1 / 20);
    });
}

} // namespace ae_still_cases
