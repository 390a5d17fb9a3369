// The white balance on the board with the camera's own tables: the chart under one light, then
// another; the grey patches the statistics sum (after the white balance, before the colour matrix)
// come back to grey, the tiles that look at them sit in a white zone and the coloured ones do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "src/app/app_image_tables.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_cmd.h"
#include "tests/support/core_log_lines.h"

namespace {

// The chart's grey patches bright enough to judge and short of clipping.
constexpr int GREYS[] = {19, 20, 21, 22}; // neutral 8, neutral 6.5, the grey card, neutral 3.5

// The worst |R/G - 1| or |B/G - 1| of the grey patches in a probe record.
double grey_error(const sim::probe_record& r)
{
    double worst = 0;
    for (int k : GREYS) {
        const auto& p = r.patches[size_t(k)];
        worst = std::max({worst, std::abs(p[0] / p[1] - 1), std::abs(p[2] / p[1] - 1)});
    }
    return worst;
}

// Frames until the greys are within 3 % and stay there 30 frames (-1: not within limit).
int settle(int limit)
{
    int good = 0;
    for (int f = 0; f < limit; f += 10) {
        aaa_loop::run_frames(10);
        const auto& probe = aaa_loop::probe();
        if (probe.empty() || probe.back().patches.empty())
            continue;
        // A frame burnt out (or black) is no grey at all, whatever its ratios.
        const double g = probe.back().patches[size_t(sim::CHART_GREY_CARD)][1];
        good = g > 200 && g < 16000 && grey_error(probe.back()) <= 0.03 ? good + 10 : 0;
        if (good >= 30)
            return f + 10 - good;
    }
    return -1;
}

// The zone grid of the AWB's debug print (what `t img -awb show` prints): one number a tile.
std::vector<int> printed_zones()
{
    printk("-- zones --");
    awb_print_debug();
    std::vector<int> zones;
    bool in = false;
    for (const std::string& line : core_log_after("-- zones --")) {
        if (line.find("awb_white_chk:") != std::string::npos) {
            in = true;
            continue;
        }
        if (!in)
            continue;
        std::istringstream s(line);
        int v = 0;
        int n = 0;
        while (s >> v)
            zones.push_back(v), n++;
        if (n == 0 || zones.size() >= AWB_TILES)
            break;
    }
    return zones;
}

// The statistics tiles spread over the whole picture the DSP measures from its corner, 2 x 2 on
// every patch of the chart (the pipeline's own grid covers the picture too, but centred: what the
// division leaves over shifts a few of its tiles across the edge of a patch).
void tiles_over_the_picture()
{
    for (int i = 0; i < 100 && sim::harness_dsp().picture().w == 0; ++i)
        dly_tsk(10);
    const sim::dsp_picture& pic = sim::harness_dsp().picture();
    ASSERT_GT(pic.w, 0);
    const uint16_t tw = uint16_t(pic.w / 12), th = uint16_t(pic.h / 8);
    const img_aaa_tile_t t{0, 0, tw, th, 12, 8, 16300, 100, uint8_t(std::bit_width(unsigned(tw * th)) - 1), 6, 0, 0};
    ASSERT_EQ(mw_img_sensor_cmd(0xb6000871u, IMG_KIND_VIDEO, reinterpret_cast<mw_arg_t>(&t)), 0);
}

// The chart patch under tile t (2 x 2 tiles a patch).
int patch_of(unsigned t) { return int(t / 12 / 2) * sim::CHART_COLS + int(t % 12 / 2); }

TEST(awb_board, the_grey_comes_back_after_each_change_of_light_and_only_the_greys_are_white)
{
    struct row_t {
        const char* from;
        const char* to;
    };
    for (const row_t& r : {row_t{"D65", "A"}, row_t{"A", "D65"}, row_t{"D65", "F"}, row_t{"D65", "shade"}}) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        aaa_loop::options opt;
        opt.source = r.from;
        opt.enables = {1, 1, 0, 1, 0, 7, 1, 0}; // as the camera starts
        opt.before_start = [] { ASSERT_EQ(app_image_tables_load(), 0); };
        aaa_loop::run(
            [&] {
                tiles_over_the_picture();
                const int first = settle(300);
                EXPECT_GE(first, 0) << "from power-on";
                aaa_loop::set_source(r.to);
                // The loop's own rates: a step of 9 or 4 of 64 towards the new light every
                // twenty frames, faster as the change gets small.
                const int f = settle(1200);
                std::printf("[ awb ] %s -> %s: within 3 %% after %d frames\n", r.from, r.to, f);
                ASSERT_GE(f, 0) << "the greys did not come back";
                const std::vector<int> zones = printed_zones();
                ASSERT_EQ(zones.size(), AWB_TILES);
                for (unsigned t = 0; t < AWB_TILES; t++) {
                    const sim::chart_patch& p = sim::CHART_PATCHES[size_t(patch_of(t))];
                    const bool neutral = std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) <= 3;
                    if (neutral && p.g >= 20 && p.g <= 150) { // the white and the black may go either way
                        EXPECT_NE(zones[t], 0) << "tile " << t << " (" << p.name << ") outside every white zone";
                    } else if (!neutral) {
                        EXPECT_EQ(zones[t], 0) << "tile " << t << " (" << p.name << ") taken for white";
                    }
                }
            },
            opt);
    }
}

} // namespace
