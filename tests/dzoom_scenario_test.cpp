// The digital zoom as a user drives it: `t img -dzoom` on the console of a recording camera in front
// of the still chart. The shell tells the table's steps and ratio, the zoom turns 3A off and back
// on and ends at the step asked for; the LCD (ImageMagick) and the clip (ffmpeg) show the chart's
// rows about the same middle, spread by the step's ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/peripheral/sensor/ov2710_tables.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"

namespace {

namespace fs = std::filesystem;

constexpr int ZOOM_STEP = 10;

// The chart's rows where a column of the picture crosses them: the edge nearest the middle line and
// the nearest one above and below it (a jump of more than 12 levels of luma from one line to the
// next; runs of such lines count once).
struct chart_rows {
    double top = 0, middle = 0, bottom = 0;
    bool found = false;
    double centre() const { return (top + bottom) / 2; }
    double span() const { return bottom - top; }
};

chart_rows rows_of(const std::string& column)
{
    std::vector<int> edges;
    for (size_t i = 1; i < column.size(); ++i)
        if (std::abs(int(uint8_t(column[i])) - int(uint8_t(column[i - 1]))) > 12 &&
            (edges.empty() || int(i) - edges.back() > 2))
            edges.push_back(int(i));
    chart_rows r;
    const double mid = column.size() / 2.0;
    const double gap = column.size() * 0.05; // the next row lies well away from the middle one
    double best = 1e9;
    for (int e : edges)
        if (std::fabs(e - mid) < best)
            best = std::fabs(e - mid), r.middle = e;
    bool above = false, below = false;
    for (int e : edges) {
        if (e < r.middle - gap)
            r.top = e, above = true; // the last one above
        if (e > r.middle + gap && !below)
            r.bottom = e, below = true; // the first one below
    }
    r.found = !edges.empty() && above && below;
    return r;
}

// A 40-pixel-wide column of an LCD snapshot (x 560..599), averaged to one luma value a line.
std::string lcd_column(const fs::path& png)
{
    return camtest::shell_output("convert " + camtest::quoted(png.string()) +
                                 " -crop 40x240+560+0 +repage -resize 1x240! -colorspace gray -depth 8 gray:-");
}

// The same column of a clip's picture (x 1120..1199 of 1920), at its first picture or its last.
std::string clip_column(const std::string& clip, bool last)
{
    return camtest::shell_output(std::string("ffmpeg -v error ") + (last ? "-sseof -0.5 " : "") + "-i " +
                                 camtest::quoted(clip) +
                                 " -vf crop=80:ih:1120:0,scale=1:ih,format=gray -frames:v 1 -f rawvideo -");
}

// After the zoom the rows keep their middle and spread by ratio (both within 2 % of the span).
void expect_zoomed(const chart_rows& before, const chart_rows& after, double ratio, const char* where)
{
    SCOPED_TRACE(where);
    ASSERT_TRUE(before.found && after.found);
    EXPECT_NEAR(after.centre(), before.centre(), 0.02 * before.span())
        << "rows " << before.top << "/" << before.middle << "/" << before.bottom << " before, " << after.top << "/"
        << after.middle << "/" << after.bottom << " after";
    EXPECT_NEAR(after.span() / before.span(), ratio, 0.02 * ratio)
        << "rows " << before.top << "/" << before.bottom << " before, " << after.top << "/" << after.bottom << " after";
}

TEST(dzoom_scenario, the_shell_zooms_and_3a_comes_back)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path dir = fs::path(tmp ? tmp : "/tmp") / "dzoom_scenario";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path before = dir / "before.png", after = dir / "after.png";
    // An Enter early on gives the console to the camera's shell; the shots are taken while it
    // records (the welcome screen has gone), the zoom a few seconds into the recording.
    std::ofstream(dir / "script.txt") << "0.5 type \"\\r\"\n"
                                      << "7 type \"t img -dzoom info\\r\"\n"
                                      << "8 snapshot lcd " << before.string() << "\n"
                                      << "9 type \"t img -dzoom 0 3 " << ZOOM_STEP << "\\r\"\n"
                                      << "12 snapshot lcd " << after.string() << "\n"
                                      << "12.5 type \"t img -dzoom status\\r\"\n"
                                      << "13 power off\n";
    // A first start programs the flash; the camera's own shell answers from the next one.
    const std::string run = (dir / "run").string();
    ASSERT_EQ(camtest::camera_run_in(run, {"--for", "16", "--scene", camtest::STILL_SCENE}).status, 0);
    const camtest::camera_result r = camtest::camera_run_in(
        run, {"--for", "20", "--scene", camtest::STILL_SCENE, "--script", (dir / "script.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    EXPECT_NE(r.console.find("total steps: 40"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("max ratio: 2.0x"), std::string::npos);
    EXPECT_NE(r.console.find("current step: " + std::to_string(ZOOM_STEP)), std::string::npos);
    EXPECT_TRUE(camtest::in_order(r.log, {"3A Disable", "3A Recovery"}));
    ASSERT_TRUE(fs::exists(before) && fs::exists(after));

    // The step's ratio as the sensor's zoom table gives it (in thousandths).
    const double ratio = ov2710_zoom_tables()[0].row[ZOOM_STEP].zoom / 1000.0;
    expect_zoomed(rows_of(lcd_column(before)), rows_of(lcd_column(after)), ratio, "LCD");
    const std::vector<std::string> clips = camtest::list_clips(run + "/sd.img", (dir / "card").string());
    ASSERT_EQ(clips.size(), 1u);
    expect_zoomed(rows_of(clip_column(clips[0], false)), rows_of(clip_column(clips[0], true)), ratio, "clip");
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
}

} // namespace
