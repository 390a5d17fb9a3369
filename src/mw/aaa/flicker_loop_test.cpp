// The anti-flicker detection in the closed loop on the board: the chart under a light on the mains,
// the anti-flicker setting automatic (as the pipeline's defaults leave it), the video source
// selected as the camera selects it. The detector measures the frames' top row, the log names
// the mains within ten seconds of frames, the AE's programs move to that mains' flicker-safe
// shutters and the bands leave the developed picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/flicker_detect.h"
#include "tests/support/core_log_lines.h"

namespace flicker_loop_test {

// The largest row-mean spread (max - min) / mean of the developed luma within any of the
// chart's rows of patches (flat across, so only bands change a row's mean), away from their
// edges.
double chart_banding(const sim::dsp_picture& pic)
{
    double worst = 0;
    for (int band = 0; band < sim::CHART_ROWS; ++band) {
        const int y0 = band * pic.h / sim::CHART_ROWS + 16, y1 = (band + 1) * pic.h / sim::CHART_ROWS - 16;
        double lo = 1e9, hi = 0, sum = 0;
        for (int y = y0; y < y1; ++y) {
            double m = 0;
            for (int x = 0; x < pic.w; ++x)
                m += pic.y[size_t(y) * size_t(pic.w) + size_t(x)];
            m /= pic.w;
            lo = std::min(lo, m), hi = std::max(hi, m), sum += m;
        }
        worst = std::max(worst, (hi - lo) / (sum / (y1 - y0)));
    }
    return worst;
}

bool logged(const std::string& mark, const std::string& text)
{
    for (const std::string& l : core_log_after(mark))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// The row: 50 and 60 Hz mains at 30 frames per second. The start is bright (twice
// daylight: a short shutter, so a 100 Hz ripple swings the top row from frame to frame); once the
// mains are found the light falls to half daylight, where the programs of the found mains hold a
// flicker-safe shutter, and the bands go.
// Disabled until the AE steers in this fixture: on the board the control step's luma statistic
// stays 0 and the exposure at its start (1/30 s, AGC 32), with the setting fixed as much as
// automatic and with a steady light, so no measurement can start.
TEST(flicker_loop, DISABLED_automatic_setting_finds_the_mains_and_the_bands_go)
{
    struct row_t {
        int mains;
        const char* line;
        uint8_t mains_byte;
        std::vector<uint16_t> safe; // the sensor's shutter indices of whole ripple periods
    } rows[] = {
        {60, "-----------Anti flicker : 60Hz.-----------", 1, {1268, 1140, 1012}},
        {50, "-----------Anti flicker : 50Hz.-----------", 2, {1234, 1106}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.line);
        aaa_loop::options opt;
        opt.lux = 200000;
        aaa_loop::run([&] {
            const std::string m = "--- flicker loop " + std::to_string(r.mains) + " ---";
            printk("%s", m.c_str());
            sim::harness_dsp().stage().set_flicker(sim::light_flicker{r.mains, 1.0});
            ASSERT_EQ(flicker_setting(), 0) << "the pipeline's defaults leave the setting automatic";
            int frames = 0;
            while (frames < 10 * 30 && !logged(m, "Anti flicker :") && !logged(m, "Can't do anti flicker")) {
                aaa_loop::run_frames(10);
                frames += 10;
            }
            ASSERT_TRUE(logged(m, r.line)) << "after " << frames << " frames";
            EXPECT_EQ(ae_status().mains, r.mains_byte);
            EXPECT_EQ(ae_params().flicker, r.mains_byte);

            aaa_loop::set_lux(50000);
            const std::vector<aaa_loop::frame> f = aaa_loop::run_frames(120);
            ASSERT_FALSE(f.empty());
            const uint16_t sht = f.back().exp.sht;
            EXPECT_NE(std::find(r.safe.begin(), r.safe.end(), sht), r.safe.end()) << "shutter index " << sht;
            const sim::dsp_picture pic = sim::harness_dsp().picture();
            ASSERT_GT(pic.h, 0);
            EXPECT_LT(chart_banding(pic), 0.01);
        }, opt);
    }
}

} // namespace flicker_loop_test
