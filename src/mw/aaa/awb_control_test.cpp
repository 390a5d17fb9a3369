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

TEST(awb_loop, follows_a_change_of_light)
{
    run_img([] {
        struct row_t {
            const char* from;
            const char* to;
        } rows[] = {{"D65", "A"}, {"A", "D65"}, {"D65", "F"}, {"D65", "shade"}, {"A", "shade"}};
        for (const auto& r : rows) {
            awb_loop loop;
            ASSERT_GE(loop.settle(light(r.from), 300), 0) << r.from;
            for (int i = 0; i < 200; i++)
                loop.frame(); // long settled
            const int f = loop.settle(light(r.to), 3000);
            std::printf("%s -> %s: %d frames, %s\n", r.from, r.to, f, str(loop.applied).c_str());
            EXPECT_GE(f, 0) << r.from << " -> " << r.to << " " << str(loop.applied);
        }
    });
}

} // namespace
} // namespace awb_test
