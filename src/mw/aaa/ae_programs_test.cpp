// AE exposure programs and initialisation: the two programs of each frame-rate code, the floors,
// the EV index to exposure, and what ae_init rebuilds and when.
#include "src/mw/aaa/ae_test_util.h"

namespace ae_programs_cases {

using namespace ae_test;

// log2 of the exposure, in 1/128 EV, plus the EV index: constant along a program.
double drift(const ae_program_t& p, unsigned e)
{
    ae_info_t r{};
    r.sht = p.sht[e], r.agc = p.agc[e], r.dgain = p.dgain[e];
    return 128.0 * std::log2(exposure_of(r)) + e;
}

struct code_case_t {
    uint16_t fps;
    uint8_t flicker; // 1 60 Hz, 2 50 Hz
    unsigned code;
    uint16_t longest_safe, period; // 1/30 or 1/25 s, and the flicker period's index
};

TEST(ae_programs, both_programs_of_every_code_give_one_exposure_per_ev_index)
{
    for (const code_case_t c : {code_case_t{30, 1, 30, 884, 1140}, code_case_t{30, 2, 50, 884, 1106},
                                code_case_t{25, 2, 25, 850, 1106}, code_case_t{60, 1, 60, 884, 1140},
                                code_case_t{60, 2, 100, 884, 1106}, code_case_t{120, 1, 120, 0, 0}}) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        run([&] {
            const std::string m = mark();
            ae_init();
            char line[64];
            std::snprintf(line, sizeof line, "-------------Frame rate : %3u.------------", c.code);
            EXPECT_TRUE(logged(m, line));
            const ae_layout_t& lay = ae_layout();
            ASSERT_GT(lay.l1, 0);
            ASSERT_GT(lay.l2, 0);
            EXPECT_EQ(lay.ev_max_still, lay.l1 + lay.l2 - 1);
            EXPECT_EQ(lay.ev_max, lay.ev_max_still - 256);
            double ref = 0;
            bool have_ref = false;
            unsigned entries[2] = {};
            for (unsigned e = 0; e <= lay.ev_max_still; e++)
                for (unsigned p = 0; p < 2; p++) {
                    const ae_program_t& pr = ae_program(p);
                    if (!pr.sht[e])
                        continue;
                    entries[p]++;
                    if (!have_ref)
                        ref = drift(pr, e), have_ref = true;
                    // One exposure per index, to within a step or two of rounding.
                    ASSERT_NEAR(drift(pr, e), ref, 2.5) << "program " << p << " index " << e;
                    ASSERT_GE(pr.agc[e], 1) << "the sensor refuses AGC index 0";
                    ASSERT_LE(pr.agc[e], 96);
                    // Times longer than the flicker period are whole periods (or the frame time).
                    if (c.period && pr.sht[e] < c.period && e >= lay.floor_native) {
                        EXPECT_TRUE(pr.sht[e] == c.period - 128 || pr.sht[e] == c.period - 256 ||
                                    pr.sht[e] == c.longest_safe)
                            << "program " << p << " index " << e << " shutter " << pr.sht[e];
                    }
                }
            EXPECT_GT(entries[0], 0u);
            EXPECT_GT(entries[1], 0u);
            // Every index from the floor up is reachable in one program or the other.
            for (unsigned e = lay.floor_native; e <= lay.ev_max_still; e++)
                ASSERT_TRUE(ae_program(0).sht[e] || ae_program(1).sht[e]) << e;
        }, c.fps, c.flicker);
    }
}

TEST(ae_programs, the_gain_segment_runs_dark_to_bright_and_the_shutter_segment_at_least_gain)
{
    run([] {
        ae_init(); // 30 fps, 50 Hz: code 50
        const ae_layout_t& lay = ae_layout();
        const ae_program_t& p1 = ae_program(1);
        // Program 1 of code 50 holds the shutter segment: 1/200 s + 1 .. the shortest time.
        EXPECT_EQ(p1.sht[lay.l1], 1235);
        EXPECT_EQ(p1.sht[lay.l1 + lay.l2 - 1], 2047);
        EXPECT_EQ(p1.agc[lay.l1 + lay.l2 - 1], 96);
        EXPECT_EQ(ae_program(0).sht[lay.l1], 0); // a hole in program 0
        // The dark end: the longest time, the most gain (36 dB = AGC 1 plus digital remainder).
        EXPECT_EQ(p1.sht[0], 978);
        EXPECT_EQ(p1.agc[0], 1);
        EXPECT_GT(p1.dgain[0], 1024);
    });
}

TEST(ae_programs, exposure_from_ev_clamps_to_the_floor_and_the_maximum)
{
    run([] {
        ae_init();
        const ae_layout_t& lay = ae_layout();
        struct row_t {
            unsigned ev;
            unsigned want;
            uint8_t clamped;
        };
        for (const row_t& r : {row_t{0, lay.floor_native, 1}, row_t{lay.floor_native, lay.floor_native, 1},
                               row_t{lay.floor_native + 1u, lay.floor_native + 1u, 0},
                               row_t{60000, lay.ev_max, 0}}) {
            ae_info_t out{};
            ae_exposure_from_ev(0, uint16_t(r.ev), &out);
            EXPECT_EQ(out.ev, r.want) << r.ev;
            EXPECT_EQ(ae_status().clamped, r.clamped) << r.ev;
            EXPECT_NE(out.sht, 0) << r.ev;
        }
        // The fine digital gain replaces the program's at the shortest times.
        ae_info_t out{};
        const unsigned e = lay.l1 + (1601 - 1235);
        ASSERT_EQ(ae_program(1).sht[e], 1601);
        ae_exposure_from_ev(1, uint16_t(e), &out);
        EXPECT_EQ(out.sht, 1601);
        EXPECT_EQ(out.dgain, 1061);
    });
}

TEST(ae_programs, a_hole_in_the_current_program_switches_to_the_other_or_keeps_the_exposure)
{
    run([] {
        ae_init();
        const ae_layout_t& lay = ae_layout();
        // Find an index where program 0 has a hole and program 1 an entry.
        unsigned e = lay.floor_native + 1;
        while (e < lay.ev_max && !(ae_program(0).sht[e] && !ae_program(1).sht[e]))
            e++;
        ASSERT_LT(e, lay.ev_max);
        ae_info_t out{};
        ae_exposure_from_ev(1, uint16_t(e), &out);
        ASSERT_EQ(ae_current_program(), 0u);
        unsigned h = e;
        while (h < lay.ev_max && ae_program(0).sht[h])
            h++;
        ASSERT_TRUE(ae_program(1).sht[h]);
        ae_exposure_from_ev(0, uint16_t(h), &out);
        EXPECT_EQ(ae_current_program(), 1u);
        EXPECT_EQ(out.sht, ae_program(1).sht[h]);
    });
}

TEST(ae_programs, the_dark_scene_limit_eases_the_gain_an_eighth_of_an_ev_a_frame)
{
    run([] {
        ae_init();
        ae_cfg().dark_limit_disable = 0;
        ae_status().target = 160;
        fill_tiles(16 * 2); // brightest tile 2, under a third of the threshold 16
        ae_luma_stat(0);
        const uint16_t floor = ae_layout().floor_native;
        ae_info_t first{};
        ae_exposure_from_ev(0, floor, &first);
        const uint16_t base = ae_program(ae_current_program()).agc[floor];
        std::vector<int> agc;
        for (int i = 0; i < 40; i++) {
            ae_info_t out{};
            ae_exposure_from_ev(0, floor, &out);
            agc.push_back(out.agc);
        }
        const int limit = (96 + base) / 2;
        EXPECT_EQ(agc[0] - first.agc, 2); // two AGC steps: an eighth of 16 an EV
        EXPECT_GE(agc.back(), limit);
        EXPECT_LE(agc.back(), limit + 2);
        // The scene brightens: the offset goes the same way back.
        fill_tiles(16 * 100);
        ae_luma_stat(0);
        ae_info_t out{};
        ae_exposure_from_ev(0, floor, &out);
        EXPECT_EQ(out.agc, agc.back());
        ae_exposure_from_ev(0, floor, &out);
        EXPECT_EQ(out.agc, agc.back() - 2);
    });
}

TEST(ae_init, refuses_frame_rates_without_programs_and_keeps_what_it_had)
{
    for (const uint16_t fps : {24, 0, 15}) {
        run([&] {
            const std::string m = mark();
            ae_init();
            EXPECT_TRUE(logged(m, "------------------- ae algorithm initial error !! -------------------")) << fps;
            EXPECT_EQ(ae_layout().l1, 0);
            EXPECT_EQ(ae_status().fps, 0);
        }, fps);
    }
    // A sensor whose gain range is not filled in yet.
    run([] {
        ae_sensor_t s = board_sensor();
        s.agc_per_ev = 0, s.agc_max = 0;
        ae_sensor_override(&s);
        const std::string m = mark();
        ae_init();
        EXPECT_TRUE(logged(m, "------------------- ae algorithm initial error !! -------------------"));
        EXPECT_EQ(ae_layout().l1, 0);
        // The loop then keeps whatever exposure the pipeline has.
        img_state().exp_video = {900, 1140, 50, 0, 1024, 0, 0};
        ae_result_t res{};
        res.video = img_state().exp_video;
        for (int i = 0; i < 3; i++)
            ae_control(&res);
        EXPECT_EQ(res.video.sht, 1140);
        EXPECT_EQ(res.video.agc, 50);
    });
    run([] {
        ae_init();
        EXPECT_EQ(ae_status().fps, 240);
        EXPECT_EQ(ae_cfg().reset_frames, 6);
    }, 240);
}

TEST(ae_init, rebuilds_only_when_something_the_programs_depend_on_changed)
{
    run([] {
        std::string m = mark();
        ae_init();
        EXPECT_TRUE(logged(m, "-------------Frame rate :  50.------------"));
        // Start mode 1 asks for a rebuild every time.
        m = mark();
        ae_init();
        EXPECT_TRUE(logged(m, "Frame rate"));
        ae_cfg().start_mode = 0;
        m = mark();
        ae_init();
        EXPECT_FALSE(logged(m, "Frame rate"));
        // A maximum gain changes: rebuilt.
        img_state().ae_cfg.max_agc_db[1] = 24;
        m = mark();
        ae_init();
        EXPECT_TRUE(logged(m, "Frame rate"));
        // A forced rebuild.
        ae_params().force_rebuild = 1;
        m = mark();
        ae_init();
        EXPECT_TRUE(logged(m, "Frame rate"));
        EXPECT_EQ(ae_params().force_rebuild, 0);
    });
}

TEST(ae_init, a_mains_change_keeps_the_brightness_by_shifting_the_ev_index)
{
    // At 25 frames per second the programs trade 1/60 s for the longer 1/50 s (34 steps the other
    // way); at 30 and 60 they trade 1/60 s for 1/100 s (94 steps): the index moves by what the
    // programs moved.
    struct row_t {
        uint16_t fps;
        int shift;
    };
    for (const row_t r : {row_t{25, -34}, row_t{30, 94}, row_t{60, 94}}) {
        run([&] {
            img_state().ae_cfg.ctrl[1] = 1; // 60 Hz
            ae_init();
            EXPECT_EQ(ae_status().mains, 1);
            ae_cfg().start_mode = 0;
            const uint16_t ev = uint16_t(ae_layout().floor_native + 700);
            ae_exposure_from_ev(1, ev, &img_state().exp_video);
            const double before = exposure_of(img_state().exp_video);
            img_state().ae_cfg.ctrl[1] = 2; // 50 Hz
            const std::string m = mark();
            ae_init();
            EXPECT_TRUE(logged(m, "-----------Flicker rate : 50Hz.-----------"));
            EXPECT_EQ(img_state().exp_video.ev, ev - r.shift) << r.fps;
            EXPECT_EQ(ae_params().flicker, 2);
            EXPECT_NEAR(std::log2(exposure_of(img_state().exp_video) / before) * 128, 0, 4) << r.fps;
            // And back.
            img_state().ae_cfg.ctrl[1] = 1;
            ae_init();
            EXPECT_EQ(img_state().exp_video.ev, ev) << r.fps;
        }, r.fps);
    }
}

TEST(ae_init, automatic_flicker_takes_the_mains_from_the_frame_rate_until_detected)
{
    for (const uint16_t fps : {25, 30}) {
        run([&] {
            const std::string m = mark();
            ae_init();
            EXPECT_TRUE(logged(m, fps == 25 ? "----------- Flicker rate : 50Hz.-----------"
                                           : "----------- Flicker rate : 60Hz.-----------"));
            EXPECT_EQ(ae_status().mains, fps == 25 ? 2 : 1);
        }, fps, 0);
    }
}

} // namespace ae_programs_cases
