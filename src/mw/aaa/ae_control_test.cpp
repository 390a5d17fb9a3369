// The AE control loop: closed loops over a small sensor model through the light steps a car meets,
// the ladder's steps and jumps, the dead band, resets, the still path and the test sweeps.
#include "src/mw/aaa/ae_test_util.h"

#include "src/mw/aaa/ae_state.h"

namespace ae_control_cases {

using namespace ae_test;

// A light level per frame.
using light_fn = std::function<double(unsigned frame)>;

struct trace_t {
    std::vector<uint32_t> stat;   // the statistic each frame
    std::vector<uint16_t> ev;     // the EV index applied after each frame
    std::vector<uint8_t> clamped;
    uint32_t target = 0;
};

// Settles on `before` lux, then runs `frames` frames of light(frame).
trace_t closed_loop(double before, const light_fn& light, unsigned frames, unsigned latency = 1)
{
    sensor_model_t model;
    model.latency = latency;
    ae_init();
    ae_result_t res{};
    for (unsigned i = 0; i < 400; i++)
        model.frame(before, res);
    trace_t t;
    t.target = ae_status().target;
    for (unsigned i = 0; i < frames; i++) {
        t.stat.push_back(model.frame(light(i), res));
        t.ev.push_back(img_state().exp_video.ev);
        t.clamped.push_back(ae_status().clamped);
    }
    return t;
}

bool within(uint32_t y, uint32_t T, unsigned steps)
{
    return y >= T * std::exp2(-double(steps) / 128) && y <= T * std::exp2(double(steps) / 128);
}

struct step_case_t {
    const char* name;
    double from, to;  // lux
    unsigned ramp;    // frames the change takes (0: at once)
    unsigned latency; // frames from the exposure written to the picture measured
};

// The loop's step tables walk the last half EV at 1/128 EV a frame, and a converged loop looks
// again only after a third of a second: a two-EV step settles in a little under four seconds.
inline constexpr unsigned SETTLE_FRAMES = 120;

TEST(ae_control, closed_loop_steps_settle_without_hunting)
{
    for (const step_case_t& c : {
             step_case_t{"+2 EV", 1000, 4000, 0, 1}, step_case_t{"-2 EV", 4000, 1000, 0, 1},
             step_case_t{"x8", 500, 4000, 0, 1}, step_case_t{"/8", 4000, 500, 0, 1},
             step_case_t{"20000 to 20 lux in 5 s", 20000, 20, 150, 1},
             step_case_t{"+2 EV, two frames late", 1000, 4000, 0, 2},
             step_case_t{"-2 EV, two frames late", 4000, 1000, 0, 2},
         }) {
        SCOPED_TRACE(c.name);
        run([&] {
            const light_fn light = [&](unsigned i) {
                if (!c.ramp)
                    return c.to;
                const double f = std::min(1.0, double(i) / c.ramp);
                return c.from * std::pow(c.to / c.from, f);
            };
            const trace_t t = closed_loop(c.from, light, c.ramp + 300, c.latency);
            const uint32_t T = t.target;
            // Enters T x 2^(+-4/128) and stays in T x 2^(+-32/128) for 30 frames.
            unsigned enter = 0;
            while (enter < t.stat.size() && !(enter >= c.ramp && within(t.stat[enter], T, 4)))
                enter++;
            EXPECT_LE(enter - c.ramp, SETTLE_FRAMES);
            // The grey's linear level is the same at every light level the loop can reach.
            EXPECT_TRUE(within(t.stat.back(), T, 10)) << t.stat.back();
            EXPECT_EQ(t.clamped.back(), 0);
            for (unsigned i = enter; i < enter + 30 && i < t.stat.size(); i++)
                EXPECT_TRUE(within(t.stat[i], T, 32)) << "frame " << i << " statistic " << t.stat[i];
            // Overshoot at most a quarter EV past the target, at most one reversal of the index.
            const bool brighter = c.to > c.from;
            unsigned reversals = 0;
            int last_dir = 0;
            for (unsigned i = 1; i < t.ev.size(); i++) {
                const int dir = t.ev[i] > t.ev[i - 1] ? 1 : t.ev[i] < t.ev[i - 1] ? -1 : 0;
                if (dir && last_dir && dir != last_dir)
                    reversals++;
                if (dir)
                    last_dir = dir;
            }
            EXPECT_LE(reversals, 1u);
            for (unsigned i = c.ramp; i < t.stat.size(); i++) {
                if (brighter)
                    EXPECT_GE(t.stat[i], T * std::exp2(-0.25)) << "frame " << i;
                else
                    EXPECT_LE(t.stat[i], T * std::exp2(0.25)) << "frame " << i;
            }
            // No frame 2 % outside the span of its neighbours once the light holds.
            for (unsigned i = c.ramp + 1; i + 1 < t.stat.size(); i++) {
                const double lo = std::min(t.stat[i - 1], t.stat[i + 1]), hi = std::max(t.stat[i - 1], t.stat[i + 1]);
                EXPECT_GE(t.stat[i], lo * 0.98) << "frame " << i;
                EXPECT_LE(t.stat[i], hi * 1.02) << "frame " << i;
            }
        });
    }
}

TEST(ae_control, at_the_floor_the_clamped_flag_is_set_and_the_picture_stays_dark)
{
    run([] {
        const trace_t t = closed_loop(1000, [](unsigned) { return 0.05; }, 600);
        EXPECT_EQ(t.clamped.back(), 1);
        EXPECT_EQ(t.ev.back(), ae_layout().floor_native);
        EXPECT_LT(t.stat.back(), t.target / 2);
        // The light comes back: off the floor, the flag clears.
        const trace_t u = closed_loop(0.05, [](unsigned) { return 1000.0; }, 400);
        EXPECT_EQ(u.clamped.back(), 0);
        EXPECT_TRUE(within(u.stat.back(), u.target, 10));
    });
}

// The loop at rest in the middle of the program with the target 160 reached: the next frame is
// measured (no reset, no wait).
void prime(uint16_t ev_above_floor = 500)
{
    ae_init();
    ae_st().target_smooth = 160;
    ae_result_t res{};
    res.video = img_state().exp_video;
    ae_control(&res); // the reset frame after the build
    ae_exposure_from_ev(1, uint16_t(ae_layout().floor_native + ev_above_floor), &img_state().exp_video);
    ae_cfg().start_mode = 0;
    ae_st().wait_frames = 0;
}

// One frame at luma y (the statistic's units): the change of the EV index.
int step_at(double y, ae_result_t* out = nullptr)
{
    fill_tiles(uint16_t(std::min(16383.0, y * 16)));
    ae_result_t res{};
    res.video = img_state().exp_video;
    res.still = img_state().exp_still;
    ae_control(&res);
    const int before = img_state().exp_video.ev;
    if (res.changed)
        img_state().exp_video = res.video;
    if (out)
        *out = res;
    return int(img_state().exp_video.ev) - before;
}

TEST(ae_control, the_ladder_jumps_far_off_scenes_and_walks_near_ones)
{
    struct row_t {
        double ratio; // luma / target
        int delta;
    };
    for (const row_t r : {row_t{10, 425 / 16}, row_t{0.1, -425 / 24}, row_t{7, 359 / 16}, row_t{5.5, 1},
                          row_t{2.5, 1}, row_t{1.2, 1}, row_t{0.8, -1}, row_t{0.17, -1}, row_t{1.0, 0}}) {
        run([&] {
            prime();
            ae_params().target = 100; // ten times over still fits the statistic's range
            ae_st().target_smooth = 100;
            EXPECT_EQ(step_at(100 * r.ratio), r.delta) << r.ratio;
        });
    }
}

TEST(ae_control, the_dead_band_holds_and_widens_once_converged)
{
    run([] {
        prime();
        ae_set_test_mode(1, 160);
        for (const double ratio : {0.96, 1.04, 1.0}) {
            ae_st().wait_frames = 0;
            EXPECT_EQ(step_at(160 * ratio), 0) << ratio;
        }
        ae_st().wait_frames = 0;
        EXPECT_NE(step_at(160 * 1.08), 0);
        // Converged at the far tolerance (2^(32/128), 19 %) in normal use: 15 % off stays put.
        ae_set_test_mode(0, 0);
        prime();
        EXPECT_EQ(step_at(160), 0);
        // Converged, the loop looks again a third of a second later.
        for (int i = 0; i < 10; i++)
            EXPECT_EQ(step_at(320), 0) << i;
        EXPECT_NE(step_at(320), 0);
        prime();
        EXPECT_EQ(step_at(160), 0);
        ae_st().wait_frames = 0;
        EXPECT_EQ(step_at(160 * 1.15), 0);
        ae_st().wait_frames = 0;
        EXPECT_EQ(step_at(160 * 0.87), 0);
        // Once a step is taken, the band is narrow again (2^(4/128)).
        ae_st().wait_frames = 0;
        EXPECT_NE(step_at(160 * 1.3), 0);
        EXPECT_NE(step_at(160 * 1.05), 0);
    });
}

TEST(ae_control, the_walk_accelerates_and_a_reversal_starts_it_again)
{
    run([] {
        prime();
        std::vector<int> d;
        for (int i = 0; i < 5; i++)
            d.push_back(step_at(160 * 2.5)); // step 6: 1, 2, 3, 4, 5
        d.push_back(step_at(160 * 0.4));     // reversed: the accumulated step restarts at 0
        d.push_back(step_at(160 * 0.4));
        d.push_back(step_at(160 * 0.4));
        EXPECT_EQ(d, (std::vector<int>{1, 2, 3, 4, 5, 0, -1, -2}));
    });
}

TEST(ae_control, a_sensor_mode_change_reconverts_for_the_reset_frames)
{
    run([] {
        prime();
        img_state().sensor_mode = 2;
        ae_cfg().reset_frames = 3;
        img_state().exp_video.ev = 0; // below the floor: raised to it
        unsigned changed = 0;
        for (int i = 0; i < 3; i++) {
            ae_result_t res{};
            step_at(0, &res);
            changed += res.changed;
            EXPECT_EQ(img_state().exp_video.ev, ae_layout().floor_native);
        }
        EXPECT_EQ(changed, 3u);
        EXPECT_EQ(ae_cfg().reset_frames, 0);
        EXPECT_EQ(ae_cfg().loop_sensor_mode, 2);
    });
}

TEST(ae_control, the_ev_bias_and_the_scene_scale_the_target)
{
    struct row_t {
        int16_t bias;
        uint8_t scene;
        uint32_t target;
    };
    for (const row_t r : {row_t{0, 0, 160}, row_t{16, 0, 320}, row_t{-24, 0, 80 * 724 / 1024}, row_t{8, 0, 160 * 1448 / 1024},
                          row_t{0, 5, 60}}) {
        run([&] {
            img_state().tuning16 = uint16_t(r.bias);
            img_state().ae_cfg.ctrl[0] = r.scene;
            prime();
            ae_st().target_smooth = int32_t(160 * (r.scene == 5 ? 384 : 1024) / 1024);
            step_at(r.target);
            EXPECT_EQ(ae_status().target, r.target) << r.bias;
            EXPECT_EQ(ae_params().bright_threshold, std::min<int>(1000 + r.bias * 8, ae_layout().ev_max)) << r.bias;
        });
    }
}

TEST(ae_control, the_target_moves_smoothly_to_a_new_value)
{
    run([] {
        prime();
        ae_st().target_smooth = 0;
        std::vector<uint32_t> t;
        for (int i = 0; i < 4; i++) {
            ae_st().wait_frames = 0;
            step_at(160);
            t.push_back(ae_status().target);
        }
        EXPECT_EQ(t, (std::vector<uint32_t>{6, 12, 18, 24}));
    });
}

TEST(ae_control, a_still_picture_averages_its_frames_then_computes_once)
{
    for (const uint8_t frames : {1, 3}) {
        run([&] {
            prime();
            ae_cfg().still_avg_frames = frames;
            img_state().req_kind = 4; // video to still
            const std::string m = mark();
            ae_result_t res{};
            for (unsigned i = 1; i <= frames; i++) {
                step_at(160 * 2, &res);
                EXPECT_EQ(res.done, i == frames ? 1 : 0) << int(frames) << " frame " << i;
                EXPECT_EQ(res.changed, 0);
            }
            EXPECT_TRUE(logged(m, "-----------ae_luma_stat=320, ev_idx="));
            // One EV too bright: the still sits one EV above the video index.
            EXPECT_EQ(res.still.ev, img_state().exp_video.ev + 128);
            // Done until the next video frame.
            step_at(160, &res);
            EXPECT_EQ(res.done, 1);
            img_state().req_kind = 1;
            step_at(160, &res);
            EXPECT_EQ(res.done, 0);
        });
    }
}

TEST(ae_control, forced_flash_in_a_bright_scene_fires_no_strobe)
{
    struct row_t {
        uint8_t mode;
        bool bright;
        uint16_t decision;
    };
    // The bright scene sits at the program's shortest video time, the dark one at its floor.
    for (const row_t r : {row_t{0, true, 0}, row_t{1, true, 0}, row_t{2, true, 250}, row_t{1, false, 1},
                          row_t{2, false, 1}}) {
        run([&] {
            prime();
            const uint16_t ev = r.bright ? ae_layout().ev_max : ae_layout().floor_native;
            ae_exposure_from_ev(1, ev, &img_state().exp_video);
            ae_params().flash_mode = r.mode;
            ae_result_t res{};
            step_at(160, &res);
            EXPECT_EQ(res.still.flash, r.decision) << int(r.mode);
            const std::string m = mark();
            img_state().req_kind = 4;
            // The 3A step keeps the record's still exposure, the video frame's decision with it.
            img_state().exp_still = img_state().exp_video;
            img_state().exp_still.flash = res.still.flash;
            step_at(160, &res);
            ASSERT_EQ(res.done, 1);
            if (r.decision == 250) {
                EXPECT_EQ(res.still.flash, 0); // no power for a strobe from a decision
                EXPECT_TRUE(logged(m, "no strobe, still taken without flash"));
            } else if (r.decision == 1) {
                EXPECT_GT(res.still.flash, 0); // the flash table's power
                EXPECT_EQ(res.still.sht, 808);
                EXPECT_EQ(ae_params().bright_flag, 254);
                EXPECT_TRUE(logged(m, "----***** flash_agc_vlu = "));
            } else {
                EXPECT_EQ(res.still.flash, 0);
            }
        });
    }
}

TEST(ae_control, the_log_line_follows_its_flag)
{
    run([] {
        prime();
        EXPECT_EQ(ae_toggle_log(), 1);
        std::string m = mark();
        step_at(200);
        EXPECT_TRUE(logged(m, "ae_luma_stat=  200,ae_target=  160,agc="));
        EXPECT_EQ(ae_toggle_log(), 0);
        m = mark();
        ae_st().wait_frames = 0;
        step_at(200);
        EXPECT_FALSE(logged(m, "ae_luma_stat="));
    });
}

TEST(ae_control, the_calibration_sweeps_write_the_exposure_directly)
{
    run([] {
        prime();
        ae_set_test_mode(2, 5);
        std::string m = mark();
        ae_result_t res{};
        step_at(100, &res);
        EXPECT_EQ(res.changed, 1);
        EXPECT_EQ(res.video.agc, 1);
        EXPECT_EQ(res.video.sht, 1140);
        EXPECT_EQ(ae_st().wait_frames, 5);
        EXPECT_TRUE(logged(m, "-- ae_luma_stat =   100,agc_index =     1,dgain =  1024 ---"));
        // Band sweeps stay in their band: mode 4, one EV from position 0.
        ae_set_test_mode(4, 1);
        ae_st().sweep_pos[0] = 126;
        ae_st().wait_frames = 0;
        step_at(100, &res);
        EXPECT_EQ(ae_st().sweep_pos[0], 127);
        ae_st().wait_frames = 0;
        step_at(100, &res);
        EXPECT_EQ(ae_st().sweep_pos[0], 0);
        // The shutter sweep stops at the sensor's shortest time.
        ae_set_test_mode(12, 1);
        ae_st().sweep_pos[1] = 500;
        ae_st().wait_frames = 0;
        m = mark();
        step_at(100, &res);
        EXPECT_EQ(res.video.sht, 2047);
        EXPECT_EQ(res.video.agc, 96);
        EXPECT_EQ(ae_st().wait_frames, 10);
        EXPECT_TRUE(logged(m, "-- ae_luma_stat =   100, sht_idx =  2047, dgain = "));
    });
}

} // namespace ae_control_cases
