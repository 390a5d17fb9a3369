// The AWB control loop, frame by frame over synthetic chart tiles: convergence from power-on and
// after a change of light, the speeds, the fall-back to presets, still and flash pictures, the
// sensor-mode restart, one-push and the log line.
#include "src/mw/aaa/awb.h"

#include <gtest/gtest.h>

#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb_test_util.h"
#include "src/mw/image/img_test_util.h"
#include "tests/support/core_log_lines.h"

namespace awb_test {
namespace {

using img_test_util::run_img;

// The 3A control step's side of the loop: the applied gains handed in, the changed ones taken.
struct awb_loop {
    img_wb_gain_t applied{1750, 1024, 1400};
    img_wb_gain_t still{1750, 1024, 1400};
    uint8_t still_request = 1;
    awb_result_t last{};

    awb_loop()
    {
        img_state().cur_kind = img_state().req_kind = IMG_KIND_VIDEO;
        img_state().sensor_mode = 3;
        ae_status().fps = 30;
        ae_params() = {};
        awb_reset_state();
        awb_init();
    }
    void frame()
    {
        last = awb_result_t{still_request, 0, 0, 0, applied, still};
        awb_control(&last);
        if (last.changed)
            applied = last.video;
        if (last.still_done)
            still = last.still;
    }
    // Frames under light l until the grey tiles are within 3 % for 30 frames in a row; the
    // frame that began that run, or -1 when it did not come within limit frames.
    int settle(const light_t& l, int limit)
    {
        set_grey_tiles(l);
        int good = 0, since = -1;
        for (int f = 0; f < limit; f++) {
            frame();
            if (grey_error(applied, true) <= 0.03) {
                if (good++ == 0)
                    since = f;
                if (good == 30)
                    return since;
            } else {
                good = 0;
            }
        }
        return -1;
    }
};

TEST(awb_loop, converges_from_power_on_under_each_light)
{
    run_img([] {
        for (const char* name : {"D65", "A", "F", "shade"}) {
            awb_loop loop;
            const int f = loop.settle(light(name), 300);
            EXPECT_GE(f, 0) << name << " " << str(loop.applied);
            EXPECT_LE(f, 120) << name << " " << str(loop.applied);
        }
    });
}

TEST(awb_loop, starts_half_way_then_ramps_and_settles_to_an_estimate_every_20_frames)
{
    run_img([] {
        awb_loop loop;
        set_grey_tiles(light("A"));
        loop.frame();
        EXPECT_EQ(loop.last.changed, 1) << "the first frame of a sensor mode";
        EXPECT_EQ(str(loop.applied), "1750/1024/1400");
        loop.frame();
        EXPECT_EQ(str(loop.applied), "1375/1024/1787") << "speed 32 of 64 at start-up";
        std::vector<int> moves;
        for (int f = 0; f < 200; f++) {
            loop.frame();
            if (loop.last.changed)
                moves.push_back(f);
        }
        std::string seen;
        for (int f : moves)
            seen += std::to_string(f) + " ";
        ASSERT_GE(moves.size(), 13u) << seen;
        // Start-up steps five frames apart until the gains are close (that ends the start-up),
        // then an estimate every 21 frames.
        for (size_t i = 1; i < moves.size(); i++)
            EXPECT_EQ(moves[i] - moves[i - 1], i < 5 ? 5 : 21) << i << ": " << seen;
    });
}

TEST(awb_loop, follows_a_change_of_light_fast_first_then_slowly)
{
    run_img([] {
        // After the start-up ramp the loop takes one step of 9/64 towards a new light, then steps
        // of 4/64 (growing as the change gets small) every 20 frames: about half a minute to
        // settle within 3 %.
        struct row_t {
            const char* from;
            const char* to;
        } rows[] = {{"D65", "A"}, {"A", "D65"}, {"D65", "F"}, {"D65", "shade"}, {"A", "shade"}};
        for (const auto& r : rows) {
            awb_loop loop;
            ASSERT_GE(loop.settle(light(r.from), 300), 0) << r.from;
            for (int i = 0; i < 200; i++)
                loop.frame(); // long settled
            const img_wb_gain_t before = loop.applied;
            set_grey_tiles(light(r.to));
            int first = -1;
            for (int f = 0; f < 30 && first < 0; f++) {
                loop.frame();
                if (loop.last.changed)
                    first = f;
            }
            ASSERT_GE(first, 0) << r.from << " -> " << r.to << ": no move within a settle period";
            const light_t to = light(r.to);
            const bool away = std::abs(1024 - int(to.r_gain)) + std::abs(1024 - int(to.b_gain)) >
                              std::abs(1024 - int(before.r)) + std::abs(1024 - int(before.b));
            // A light further from neutral starts afresh at speed 9; a nearer one goes on at 4.
            const int speed = away ? 9 : 4;
            EXPECT_NEAR(loop.applied.r, (speed * int(to.r_gain) + (64 - speed) * before.r) / 64, 2)
                << r.from << " -> " << r.to;
            const int f = loop.settle(to, 1200);
            EXPECT_GE(f, 0) << r.from << " -> " << r.to << " " << str(loop.applied);
        }
    });
}

TEST(awb_loop, speed_64_takes_the_estimate_at_once)
{
    run_img([] {
        awb_loop loop;
        img_param_block()[PB_AWB_TABLE + AWB_T_SPEED] = 64;
        ASSERT_GE(loop.settle(light("D65"), 300), 0);
        set_grey_tiles(light("A"));
        for (int f = 0; f < 30 && !loop.last.changed; f++)
            loop.frame();
        for (int f = 0; f < 30 && !(loop.last.changed && loop.applied.r < 1100); f++)
            loop.frame();
        EXPECT_NEAR(loop.applied.r, 1000, 2) << str(loop.applied);
        EXPECT_NEAR(loop.applied.b, 2175, 2) << str(loop.applied);
    });
}

TEST(awb_loop, without_white_for_61_frames_the_modes_preset_is_taken)
{
    run_img([] {
        awb_loop loop;
        ASSERT_GE(loop.settle(light("F"), 300), 0);
        // Nothing in any zone: a deep red cast everywhere.
        for (unsigned t = 0; t < 96; t++)
            img_state().tile_r[t] = 4000, img_state().tile_g[t] = 1000, img_state().tile_b[t] = 1000;
        const img_wb_gain_t held = loop.applied;
        int estimates = 0;
        while (estimates < 61 && !loop.last.changed) {
            const uint16_t wait = awb_state().wait_frames;
            loop.frame();
            if (wait == 0)
                estimates++;
        }
        EXPECT_EQ(estimates, 61) << "61 estimates without white hold the gains";
        EXPECT_EQ(str(loop.applied), str(held));
        for (int f = 0; f < 10 && !loop.last.changed; f++)
            loop.frame();
        ASSERT_TRUE(loop.last.changed);
        EXPECT_LT(std::abs(int(loop.applied.r) - 1750), std::abs(int(held.r) - 1750))
            << "towards mode 0's preset, daylight: " << str(loop.applied);
    });
}

TEST(awb_loop, a_still_picture_takes_its_gains_once)
{
    run_img([] {
        awb_loop loop;
        ASSERT_GE(loop.settle(light("shade"), 300), 0);
        img_state().req_kind = IMG_KIND_STILL; // video to still
        loop.still_request = 0;
        loop.frame();
        EXPECT_EQ(loop.last.still_done, 0) << "the still exposure is not done yet";
        loop.still_request = 1;
        const std::string m = img_test_util::mark();
        for (int f = 0; f < 4 && !loop.last.still_done; f++)
            loop.frame();
        ASSERT_EQ(loop.last.still_done, 1);
        EXPECT_EQ(loop.last.changed, 0);
        EXPECT_NEAR(loop.still.r, 1825, 3);
        EXPECT_NEAR(loop.still.b, 1250, 3);
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"----------- AWB : " + std::to_string(loop.still.r) +
                                                               ",1024," + std::to_string(loop.still.b)});
        // Back to video: done is cleared with the next estimate.
        img_state().req_kind = IMG_KIND_VIDEO;
        for (int f = 0; f < 30 && loop.last.still_done; f++)
            loop.frame();
        EXPECT_EQ(loop.last.still_done, 0);
    });
}

TEST(awb_loop, a_flash_picture_gets_flash_gains_and_says_so)
{
    run_img([] {
        awb_loop loop;
        ASSERT_GE(loop.settle(light("D65"), 300), 0);
        img_state().cur_kind = img_state().req_kind = IMG_KIND_PREFLASH;
        img_state().exp_still.flash = 50;
        const std::string m = img_test_util::mark();
        loop.frame();
        EXPECT_EQ(loop.last.still_done, 1);
        EXPECT_NEAR(loop.still.r, 1750, 3);
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"-------FLASH : 50, AWB : " + std::to_string(loop.still.r) +
                                                               ",1024," + std::to_string(loop.still.b)});
    });
}

TEST(awb_loop, a_new_sensor_mode_restarts_and_one_push_only_measures)
{
    run_img([] {
        awb_loop loop;
        ASSERT_GE(loop.settle(light("D65"), 300), 0);
        img_state().sensor_mode = 5;
        loop.frame();
        EXPECT_EQ(loop.last.changed, 1);
        EXPECT_EQ(awb_state().wait_frames, 5) << "a settled loop waits five frames after a new mode";

        img_param_block()[PB_AWB_TABLE + AWB_T_METHOD] = AWB_ONE_PUSH;
        set_grey_tiles(light("A"));
        const img_wb_gain_t held = loop.applied;
        for (int f = 0; f < 40; f++) {
            loop.frame();
            EXPECT_EQ(loop.last.changed, 0);
        }
        EXPECT_EQ(str(loop.applied), str(held));
        img_wb_gain_t avg{};
        awb_one_push_average(&avg);
        // The one-push entries are colour ratios (R/G, B/G): the light's gains' inverses.
        EXPECT_NEAR(avg.r, 1024 * 1024 / 1000, 3) << str(avg);
        EXPECT_NEAR(avg.b, 1024 * 1024 / 2175, 3) << str(avg);
    });
}

TEST(awb_loop, the_log_flag_prints_each_step_and_a_bad_calibration_each_frame)
{
    run_img([] {
        awb_loop loop;
        ASSERT_GE(loop.settle(light("D65"), 300), 0);
        char w0[] = "img", w1[] = "-iq", w2[] = "awb", w3[] = "video", w4[] = "audio";
        char* video[] = {w0, w1, w2, w3};
        char* other[] = {w0, w1, w2, w4};
        EXPECT_EQ(awb_iq_command(4, other), -1);
        EXPECT_EQ(awb_iq_command(3, video), -1);
        ASSERT_EQ(awb_iq_command(4, video), 0);
        set_grey_tiles(light("A"));
        std::string m = img_test_util::mark();
        for (int f = 0; f < 30 && !loop.last.changed; f++)
            loop.frame();
        EXPECT_EQ(core_log_after(m), std::vector<std::string>{"----awb_first_flg:12, new_speed:9, awb:" +
                                                               std::to_string(loop.applied.r) + ",1024," +
                                                               std::to_string(loop.applied.b)});
        ASSERT_EQ(awb_iq_command(4, video), 0);
        m = img_test_util::mark();
        for (int f = 0; f < 30; f++)
            loop.frame();
        EXPECT_TRUE(core_log_after(m).empty()) << "log off again";

        // A calibration record with a value missing: the correction is off and each estimate says so.
        uint8_t rec[24] = {};
        for (unsigned i = 0; i < 11; i++)
            rec[2 * i] = 0, rec[2 * i + 1] = 4; // 1024
        img_set_wb_cal(rec);
        m = img_test_util::mark();
        int estimates = 0;
        for (int f = 0; f < 45; f++) {
            estimates += awb_state().wait_frames == 0;
            loop.frame();
        }
        const auto lines = core_log_after(m);
        EXPECT_GE(estimates, 2);
        EXPECT_EQ(lines.size(), size_t(estimates));
        for (const auto& l : lines)
            EXPECT_EQ(l, "----*****---- WB calibration value error ----*****----");
    });
}

} // namespace
} // namespace awb_test
