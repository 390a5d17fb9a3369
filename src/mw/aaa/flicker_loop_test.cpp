// The anti-flicker detection in the closed loop on the board: the chart under a light that may hang
// on the mains, the anti-flicker setting automatic (as the pipeline's defaults leave it). The
// camera measures afresh whenever the video source is selected; the log names the mains within
// ten seconds of frames, the AE's programs move to that mains' flicker-safe shutters and the bands
// leave the picture as a PC decodes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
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
#include "src/mw/mw_cmd.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

namespace flicker_loop_test {

constexpr mw_cmd_t SIMG = 0xb6000000u;

// Each row's mean luma as ffmpeg decodes the picture (8-bit grey, averaged across to one column,
// 16 bits out so the means keep their fractions); empty when ffmpeg fails.
std::vector<double> decoded_row_means(const sim::dsp_picture& pic)
{
    test_support::temp_dir dir("flicker_rows");
    const std::string in = dir.file("luma.gray"), out = dir.file("rows.gray16");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(pic.y.data()), std::streamsize(pic.y.size()));
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt gray -s " + std::to_string(pic.w) + "x" +
                            std::to_string(pic.h) + " -i " + in +
                            " -vf scale=1:ih:flags=area,format=gray16le -f rawvideo " + out;
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream f(out, std::ios::binary);
    std::vector<double> rows;
    unsigned char b[2];
    while (f.read(reinterpret_cast<char*>(b), 2))
        rows.push_back((b[0] | b[1] << 8) / 257.0);
    return rows.size() == size_t(pic.h) ? rows : std::vector<double>{};
}

// The largest row-mean spread (max - min) / mean within any of the chart's rows of patches (flat
// across, so only bands change a row's mean), away from their edges.
double chart_banding(const std::vector<double>& rows)
{
    const int h = int(rows.size());
    double worst = 0;
    for (int band = 0; band < sim::CHART_ROWS; ++band) {
        const int y0 = band * h / sim::CHART_ROWS + 16, y1 = (band + 1) * h / sim::CHART_ROWS - 16;
        double lo = 1e9, hi = 0, sum = 0;
        for (int y = y0; y < y1; ++y)
            lo = std::min(lo, rows[size_t(y)]), hi = std::max(hi, rows[size_t(y)]), sum += rows[size_t(y)];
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

// Rows at 30 frames per second. The camera has settled on the chart under a bright steady lamp (a
// short shutter, so a 100 Hz ripple swings the top row of tiles from frame to frame; at 1/120 s it
// would leave too little for the filters' level) when the light goes on the mains
// and the source is selected again. A 120 Hz ripple is a whole number of periods a frame at 30 per
// second: the frames' top row holds still, both filters stay below their level, and the rate's own
// answer, 60 Hz, is the result; so is it for a steady light. A dark picture never starts a
// measurement. Once found, the light falls to a quarter of daylight, where the found mains'
// programs hold a flicker-safe shutter of two ripple periods, and the bands go. (The exposure is
// the shutter's lines less three, about one per cent short of one period at 1/100 or 1/120 s: with
// the ripple this deep, one period leaves bands of more than 1 %.)
TEST(flicker_loop, automatic_setting_finds_the_mains_and_the_bands_go)
{
    struct row_t {
        const char* name;
        int mains;           // the light's mains (0: a steady light)
        double lux;          // while measuring
        const char* line;
        uint8_t mains_byte;  // the programs' mains after the measurement
        std::vector<uint16_t> safe; // the sensor's shutter indices of whole ripple periods
    } rows[] = {
        {"50 Hz", 50, 1000000, "-----------Anti flicker : 50Hz.-----------", 2, {1234, 1106}},
        {"60 Hz", 60, 1000000, "-----------Anti flicker : 60Hz.-----------", 1, {1268, 1140, 1012}},
        {"steady", 0, 1000000, "-----------Anti flicker : 60Hz.-----------", 1, {}},
        {"dark", 0, 20, "-----------Can't do anti flicker detection !-----------", 1, {}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        aaa_loop::options opt;
        opt.lux = r.lux;
        aaa_loop::run([&] {
            ASSERT_EQ(flicker_setting(), 0) << "the pipeline's defaults leave the setting automatic";
            const bool dark = r.lux < 100; // the picture stays under a third of the target
            const std::string m = std::string("--- flicker loop ") + r.name + " ---";
            if (!dark)
                aaa_loop::run_frames(240); // settled, the start's own measurement done
            const size_t from = aaa_loop::frames().size();
            printk("%s", m.c_str());
            if (!dark) {
                if (r.mains)
                    sim::harness_dsp().stage().set_flicker(sim::light_flicker{r.mains, 1.0});
                ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x849, 1, 0), 0);
            }
            while (aaa_loop::frames().size() - from < 10 * 30 && !logged(m, "Anti flicker :") &&
                   !logged(m, "Can't do anti flicker"))
                aaa_loop::run_frames(5);
            const size_t frames = aaa_loop::frames().size() - from;
            // A dark picture waits five seconds of frames for the light, from the start's selection.
            if (dark) {
                EXPECT_GT(frames, 5 * 30 - 10);
            }
            ASSERT_TRUE(logged(m, r.line)) << "after " << frames << " frames";
            EXPECT_EQ(ae_status().mains, r.mains_byte);
            EXPECT_EQ(ae_params().flicker, r.mains_byte);
            if (r.safe.empty())
                return;
            aaa_loop::set_lux(25000);
            const std::vector<aaa_loop::frame> f = aaa_loop::run_frames(300);
            ASSERT_FALSE(f.empty());
            const uint16_t sht = f.back().exp.sht;
            EXPECT_NE(std::find(r.safe.begin(), r.safe.end(), sht), r.safe.end()) << "shutter index " << sht;
            const std::vector<double> rows_y = decoded_row_means(sim::harness_dsp().picture());
            ASSERT_FALSE(rows_y.empty()) << "ffmpeg read the picture";
            // A safe shutter leaves a ripple of about a percent, whose size follows the mains'
            // phase at the frame's start (any change in the start-up's timing moves it); an unsafe
            // one bands the rows many times more.
            EXPECT_LT(chart_banding(rows_y), 0.015);
        }, opt);
    }
}

} // namespace flicker_loop_test
