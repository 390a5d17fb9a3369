// A calibration run as the factory does it: cards whose d:\cal.txt names a site go into the car
// recorder one after another. The screen counts down, the site's procedure measures, the result is
// printed and shown, and a success lands in the calibration store, where the next start finds and
// applies it. The fixed-focus monitor comes last: it shows the lens's focus value once a second
// and never ends on its own, so the station switches the camera off with the power key, held as
// long as a user holds it, and the camera closes its drives and cuts its power.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/world/scene_stage.h"
#include "tests/camera_run.h"
#include "tests/support/clip_check.h"
#include "tests/support/temp_dir.h"

namespace {

size_t count_of(const std::string& log, const std::string& text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++n;
    return n;
}

// A small FAT card holding cal.txt with the one line given (the station writes CR LF).
bool card_with_script(const test_support::temp_dir& dir, const std::string& name, const std::string& line)
{
    const std::string img = dir.file(name), script = dir.file(name + ".cal.txt");
    std::ofstream(script) << line << "\r\n";
    return camtest::run("mkfs.fat -C -F 32 " + camtest::quoted(img) + " 65536 >/dev/null").ok &&
           camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -i " + camtest::quoted(img) + " " + camtest::quoted(script) +
                        " ::cal.txt")
               .ok;
}

// The grey level of an area of a screen snapshot (w x h at x, y).
double grey_of(const std::string& png, int w, int h, int x, int y)
{
    const camtest::command_result r =
        camtest::run("convert " + camtest::quoted(png) + " -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                     std::to_string(x) + "+" + std::to_string(y) + " -colorspace gray -format '%[fx:mean*255]' info:");
    return r.ok ? std::stod(r.out) : -1;
}

// How much brighter the picture's middle is than its darkest corner on an LCD snapshot of the
// covered lens (the corners and the middle clear of the screen's texts).
double corner_falloff(const std::string& png)
{
    const double middle = grey_of(png, 40, 10, 460, 135);
    double corner = 255;
    for (const auto& [x, y] : {std::pair{20, 45}, {930, 45}, {20, 180}, {930, 180}})
        corner = std::min(corner, grey_of(png, 10, 20, x, y));
    return corner > 0 ? middle / corner : 0;
}

// A raw frame of 16-bit little-endian samples as ImageMagick reads it (through a 16-bit PGM):
// the 12-bit values, row by row; empty when it cannot.
std::vector<uint16_t> raw_by_imagemagick(const std::string& raw, int w, int h)
{
    const std::string pgm = raw + ".pgm";
    if (!camtest::run("convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 16 -endian LSB gray:" +
                      camtest::quoted(raw) + " -depth 16 " + camtest::quoted(pgm))
             .ok)
        return {};
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int pw = 0, ph = 0, maxval = 0;
    in >> magic >> pw >> ph >> maxval;
    in.get();
    if (magic != "P5" || pw != w || ph != h || maxval != 65535)
        return {};
    std::vector<uint16_t> px(size_t(w) * size_t(h));
    for (uint16_t& v : px) {
        const int hi = in.get(), lo = in.get();
        v = uint16_t(((hi << 8) | lo) & 0x0fff);
    }
    return in ? px : std::vector<uint16_t>{};
}

// A file the camera left on a card image, copied out; its bytes (empty when it is not there).
std::string from_card(const test_support::temp_dir& dir, const std::string& img, const std::string& name)
{
    const std::string out = dir.file(name);
    if (!camtest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + camtest::quoted(img) + " ::" + name + " " + camtest::quoted(out))
             .ok)
        return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How even a flat field's raw frame comes out under a grid of gains (64-pixel cells, `cols` x
// `rows` nodes, the last column and row on the frame's last even pixel), between the gains' nodes
// as a bilinear blend: the largest over the four Bayer channels of the brightest 64-pixel
// block's median over the darkest's (medians, so that the sensor's defects do not count).
// Without gains every gain is 1.
double raw_evenness(const std::vector<uint16_t>& raw, int w, int h, const std::array<std::string, 4>& planes, int cols,
                    int rows)
{
    // The planes are R, B, Ge, Go; the mosaic's rows are G R then B G.
    constexpr int PLANE_AT[2][2] = {{2, 0}, {1, 3}};
    const auto node_x = [&](int c) { return std::min(c * 64, (w - 1) & ~1); };
    const auto node_y = [&](int r) { return std::min(r * 64, (h - 1) & ~1); };
    const auto gain = [&](const std::string& g, int x, int y) {
        if (g.empty())
            return 1.0;
        int c = std::min(x / 64, cols - 2), r = std::min(y / 64, rows - 2);
        const double ax = double(x - node_x(c)) / (node_x(c + 1) - node_x(c)),
                     ay = double(y - node_y(r)) / (node_y(r + 1) - node_y(r));
        const auto at = [&](int i, int j) { return double(uint8_t(g[size_t(j * cols + i)])); };
        return (at(c, r) * (1 - ax) + at(c + 1, r) * ax) * (1 - ay) + (at(c, r + 1) * (1 - ax) + at(c + 1, r + 1) * ax) * ay;
    };
    double worst = 0;
    for (int py = 0; py < 2; ++py)
        for (int px = 0; px < 2; ++px) {
            const std::string& g = planes[size_t(PLANE_AT[py][px])];
            double lo = 1e18, hi = 0;
            for (int by = 0; by + 64 <= h; by += 64)
                for (int bx = 0; bx + 64 <= w; bx += 64) {
                    std::vector<double> v;
                    for (int y = by + py; y < by + 64; y += 8)
                        for (int x = bx + px; x < bx + 64; x += 8)
                            v.push_back(raw[size_t(y) * size_t(w) + size_t(x)] * gain(g, x, y));
                    std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
                    lo = std::min(lo, v[v.size() / 2]), hi = std::max(hi, v[v.size() / 2]);
                }
            worst = std::max(worst, lo > 0 ? hi / lo : 1e9);
        }
    return worst;
}

} // namespace

TEST(calibration_run, the_stations_cards_calibrate_the_camera_and_the_next_start_applies_the_results)
{
    const test_support::temp_dir dir("calibration_run", test_support::temp_dir::keep::on_failure);
    // White balance under the low colour temperature (light A on the diffuser, mains 50 Hz)
    // against the light's own colour within 2 % (a grey card under A reads back the inverse of
    // the gains that make it grey); the lens's shading over a flat field (AE target 100,
    // the ratio limit 4608, full compensation, one step); bright pixels in the dark (mode 0,
    // thresholds 500, 1 % allowed, the map cleared, level 2); the black level in the same dark
    // (tolerance 64); the gyro's sensitivity by the peak method over 2 s, then its zero rate at
    // rest over 2 s; then the fixed-focus monitor.
    const auto inverse = [](const char* name) {
        for (const sim::light_source& l : sim::LIGHT_SOURCES)
            if (l.name == name)
                return std::pair{1024 * 1024 / int(l.r_gain), 1024 * 1024 / int(l.b_gain)};
        return std::pair{0, 0};
    };
    const auto [a_r, a_b] = inverse("A");
    ASSERT_GT(a_r, 0);
    ASSERT_TRUE(card_with_script(dir, "wb.img",
                                 "cal wb 1 " + std::to_string(a_r) + " " + std::to_string(a_b) + " " +
                                     std::to_string(a_r / 50) + " " + std::to_string(a_b / 50) + " 50"));
    // The vignette's run leaves its files on the card for the lab (every dump flag: 63).
    ASSERT_TRUE(card_with_script(dir, "vig.img", "cal vignette 100 4608 0 63 1024 1 0"));
    ASSERT_TRUE(card_with_script(dir, "bp.img", "cal badpixel 0 500 500 1 1 2 0"));
    ASSERT_TRUE(card_with_script(dir, "blc.img", "cal blc 64"));
    ASSERT_TRUE(card_with_script(dir, "gyro.img", "cal gyro 0 2 0 0"));
    ASSERT_TRUE(card_with_script(dir, "gyro0.img", "cal gyro 1 2 0 0"));
    ASSERT_TRUE(card_with_script(dir, "ff.img", "cal ff"));
    // The countdown starts when a card is found (about 12 s for the first) and its run 7 s later:
    // the white balance measures from about 19 s to 23 s, the vignette about 32 s to 37 s under
    // the diffuser (the lens losing 30 % of the light at its corners; a shaded picture takes the
    // development's slow path, so the lens is plain again after it), the bad pixels about 48 s
    // to 50 s, the black level about 60 s to 71 s, the gyro's sensitivity on the shaker about 81 s
    // to 83 s, its zero rate with the shaker stopped about 93 s to 95 s, the monitor starts about
    // 105 s. The power key goes down at 109 s and is held through the firmware's long press. The
    // sensor has 40 defects, every other one hot; a gyro is fitted. In the dark before and after
    // the black level's run the shell shows the black in force.
    const std::string script = dir.file("script.txt");
    std::ofstream(script) << "0 light source A\n"
                             "0 lens cover on\n"
                             "0 sensor defects 40 7\n"
                             "0 gyro fit\n"
                             "24 card eject\n"
                             "24 light scene\n"
                             "24 lens shading 0.3\n"
                             "24 lens cover on\n"
                             "24.5 card insert vig.img\n"
                             "30 snapshot lcd " + dir.file("uncorrected.png") + "\n"
                             "40 card eject\n"
                             "40 lens cover off\n"
                             "40 lens shading 0\n"
                             "40 light lux 0\n"
                             "40.2 type \"t img -bpc run v 0 2 200 0 0\\r\"\n"
                             "40.5 card insert bp.img\n"
                             "52 card eject\n"
                             "52.5 card insert blc.img\n"
                             "56 type \"t img -blc\\r\"\n"
                             "72.5 type \"t img -blc\\r\"\n"
                             "73 card eject\n"
                             "73 light scene\n"
                             "73 shake 0.31831 5\n"
                             "73.5 card insert gyro.img\n"
                             "85 card eject\n"
                             "85 shake off\n"
                             "85.5 card insert gyro0.img\n"
                             "97 card eject\n"
                             "97.5 card insert ff.img\n"
                             "109 power off\n";
    const std::string run = dir.file("run");
    const camtest::camera_result first =
        camtest::camera_run_in(run, {"--card", dir.file("wb.img"), "--scene", camtest::STILL_SCENE, "--script", script,
                                     "--for", "131"});
    std::ofstream(dir / "first.log") << first.log;
    std::ofstream(dir / "first.console") << first.console;
    ASSERT_EQ(first.status, 0) << first.stderr_text;
    EXPECT_NE(first.stderr_text.find("the camera switched its power off"), std::string::npos) << first.stderr_text;
    EXPECT_EQ(first.stderr_text.find("did not switch itself off"), std::string::npos) << first.stderr_text;

    // The white balance: counted down, measured, stored and shown.
    const std::smatch wb = [&] {
        std::smatch m;
        std::regex_search(first.log, m, std::regex(R"(\[OK\]WB Calibration: \(LCT\)RGain/BGain:(\d+)/(\d+))"));
        return m;
    }();
    ASSERT_EQ(wb.size(), 3u) << "the white balance measured under light A";
    const int r_gain = std::stoi(wb[1]), b_gain = std::stoi(wb[2]);
    EXPECT_NEAR(r_gain, a_r, a_r * 0.02) << "light A is red";
    EXPECT_NEAR(b_gain, a_b, a_b * 0.02) << "and short of blue";
    const std::string measured = std::to_string(r_gain) + "/" + std::to_string(b_gain);
    EXPECT_TRUE(camtest::in_order(first.log, {"[CAL]execute cal site:8(wb)", "calib_timer_handler:6", "calib_timer_handler:1",
                                              "Calibration is beginning......", "[OK]WB Calibration: (LCT)RGain/BGain:" + measured,
                                              "[CAL]save calib ID:4 size:2048",
                                              "[OK]wb calibration: (1)(" + std::to_string(r_gain) + ")(" +
                                                  std::to_string(b_gain) + ")",
                                              "Calibration site wb is finished"}));

    // The vignette: the flat field measured in the video's 64-pixel grid, its corners 30 % short of
    // its middle, the table stored in the image object.
    EXPECT_TRUE(camtest::in_order(
        first.log, {"Calibration site wb is finished", "[CAL]execute cal site:6(vignette)", "Calibration is beginning......",
                    "#### t_img num_tiles_horizontal:31 num_tiles_vertical:18", "Max Shading Ratio:",
                    "[CAL]save calib ID:3 size:204800", "[OK]vignette calibration: (",
                    "Calibration site vignette is finished"}));
    // The raw carries the sensor's black (160) under the light, so the ratio the procedure prints
    // is of the levels with it; the light alone falls off to 70 %.
    const std::smatch shading = [&] {
        std::smatch m;
        std::regex_search(first.log, m, std::regex(R"(max_go:(\d+) min_go:(\d+)\s+Max Shading Ratio:(\d+))"));
        return m;
    }();
    ASSERT_EQ(shading.size(), 4u);
    constexpr int RAW_BLACK = 160;
    const int brightest = std::stoi(shading[1]), darkest = std::stoi(shading[2]);
    ASSERT_GT(darkest, RAW_BLACK);
    EXPECT_NEAR((brightest - RAW_BLACK) * 1024.0 / (darkest - RAW_BLACK), 1024 / 0.7, 30)
        << "the corners get 70 % of the light";
    EXPECT_NEAR(std::stoi(shading[3]), brightest * 1024.0 / darkest, 30) << "over the black: a smaller ratio";

    // What the vignette's run left on its card: the flat field's raw frame before, read by
    // ImageMagick as 16-bit grey, falls off by more than a third at its corners; under the gain
    // planes the run wrote (as bytes and as text, the same numbers) it is flat within 5 %. The
    // raw after is the sensor's own output again (the gains act in the pipeline, past the raw),
    // and the YUV planes of both captures are there, a pitch by the height each.
    {
        constexpr int W = 1920, H = 1088, COLS = 31, ROWS = 18;
        const std::string img = dir.file("vig.img");
        std::array<std::string, 4> gains;
        const char* names[4] = {"R", "B", "Ge", "Go"};
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(names[i]);
            gains[i] = from_card(dir, img, "vigcal_gain_" + std::string(names[i]) + "_0.bin");
            ASSERT_EQ(gains[i].size(), size_t(COLS * ROWS));
            std::istringstream text(from_card(dir, img, "vigcal_gain_" + std::string(names[i]) + "_0.txt"));
            std::string as_text;
            for (int v = 0; text >> v;)
                as_text += char(uint8_t(v));
            EXPECT_EQ(as_text, gains[i]);
        }
        ASSERT_FALSE(from_card(dir, img, "vigcal_before_0.raw").empty());
        const std::vector<uint16_t> before = raw_by_imagemagick(dir.file("vigcal_before_0.raw"), W, H);
        ASSERT_EQ(before.size(), size_t(W * H));
        EXPECT_GE(raw_evenness(before, W, H, {}, COLS, ROWS), 1.3) << "the lens darkens the corners";
        EXPECT_LE(raw_evenness(before, W, H, gains, COLS, ROWS), 1.05) << "the gains even them out";
        EXPECT_EQ(from_card(dir, img, "vigcal_after_0.raw").size(), size_t(2 * W * H));
        for (const char* name : {"vigcal_before_0.y", "vigcal_before_0.uv", "vigcal_after_0.y", "vigcal_after_0.uv"})
            EXPECT_EQ(from_card(dir, img, name).size(), size_t(W * H)) << name;
    }

    // Between the cards, in the dark, the shell's own detection (bright pixels, two captures, 20 %
    // over the block's mean, no gain) finds the same hot half before the site's run clears the map.
    {
        const size_t from = first.log.find("Calibration site vignette is finished");
        ASSERT_NE(from, std::string::npos);
        const std::string between = first.log.substr(from, first.log.find("Calibration is beginning......", from) - from);
        EXPECT_EQ(count_of(between, "Bad pixel detection capturing : 1 (1920x1088)"), 1u);
        EXPECT_EQ(count_of(between, "Bad pixel detection capturing : 2 (1920x1088)"), 1u);
        EXPECT_EQ(count_of(between, "Bad pixel count:20 total_count:20"), 1u);
    }

    // The bad pixels: the hot half of the defects found in the raw captures, the map packed into
    // the image object and stored.
    EXPECT_TRUE(camtest::in_order(
        first.log, {"Calibration site vignette is finished", "[CAL]execute cal site:7(badpixel)", "Calibration is beginning......",
                    "Bad pixel detection capturing : 2 (1920x1088)", "Bad pixel count:20 total_count:20",
                    "packed badpixel mask: page:0 count:20 size:",
                    "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:20 (2xbin)# of bad pixels:0 (4xbin)# of bad "
                    "pixels:0 (still)# of bad gray pixels:0",
                    "[CAL]save calib ID:3 size:204800", "[OK]badpixel calibration: (20)(0)(0)(0)",
                    "Calibration site badpixel is finished"}));

    // The gyro's sensitivity: the fitted gyro on the station's shaker (10 degrees a second at its
    // peak, 5 times a second) reads the nominal 2 (x 256) on both axes, within 2 %.
    // The black level in the dark, per gain step (0 to 24 dB) on the video and the still paths:
    // the sensor's pedestal, 160 at unity gain and 168, 180, 183, 185 at 2, 4, 8 and 16 times,
    // within a code; the rows the steps leave out take the measured ones (video 5-8 row 4, 9 row
    // 0; still 5-7 row 4, 8 row 1, 9 row 0).
    EXPECT_TRUE(camtest::in_order(first.log, {"Calibration site badpixel is finished", "[CAL]execute cal site:10(blc)",
                                              "Calibration is beginning......", "video: ", "still: ",
                                              "[OK]BLC Calibration", "[CAL]save calib ID:4 size:2048",
                                              "[OK]blc calibration: ", "Calibration site blc is finished"}));
    constexpr int PEDESTAL[5] = {160, 168, 180, 183, 185};
    for (const auto& [path, rows] : {std::pair{"video", std::array{0, 1, 2, 3, 4, 4, 4, 4, 4, 0}},
                                     std::pair{"still", std::array{0, 1, 2, 3, 4, 4, 4, 4, 1, 0}}}) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(first.log, m, std::regex(std::string(path) + R"(: (-?\d+(?:\t-?\d+){9}))")))
            << path;
        std::istringstream levels(m[1].str());
        for (int row = 0; row < 10; ++row) {
            int level = 0;
            levels >> level;
            EXPECT_NEAR(-level, PEDESTAL[rows[size_t(row)]], 1) << path << " row " << row;
        }
    }
    EXPECT_EQ(count_of(first.log, "[NG]"), 0u);

    EXPECT_TRUE(camtest::in_order(first.log, {"Calibration site blc is finished", "[CAL]execute cal site:2(gyro)",
                                              "Calibration is beginning......", "[OK]Gyro Calibration: Sense_X:",
                                              "[CAL]save calib ID:2 size:4096", "[OK]gyro calibration: (",
                                              "Calibration site gyro is finished"}));
    const std::smatch sense = [&] {
        std::smatch m;
        std::regex_search(first.log, m, std::regex(R"(\[OK\]Gyro Calibration: Sense_X:(\d+), Sense_Y:(\d+))"));
        return m;
    }();
    ASSERT_EQ(sense.size(), 3u);
    EXPECT_NEAR(std::stoi(sense[1]), 512, 512 * 0.02);
    EXPECT_NEAR(std::stoi(sense[2]), 512, 512 * 0.02);

    // The zero rate with the shaker stopped, allowed once the sensitivity is done: both outputs
    // rest at the gyro's 512 counts (x 256) without noise, and the record is stored again.
    EXPECT_TRUE(camtest::in_order(first.log, {"[OK]Gyro Calibration: Sense_X:", "Calibration site gyro is finished",
                                              "[CAL]execute cal site:2(gyro)", "Calibration is beginning......",
                                              "[OK]Gyro Calibration: Mean_X:", "[CAL]save calib ID:2 size:4096",
                                              "[OK]gyro calibration: (", "Calibration site gyro is finished"}));
    const std::smatch rest = [&] {
        std::smatch m;
        std::regex_search(first.log, m,
                          std::regex(R"(\[OK\]Gyro Calibration: Mean_X:(\d+), Mean_Y:(\d+), Std_X:(\d+), Std_Y:(\d+))"));
        return m;
    }();
    ASSERT_EQ(rest.size(), 5u);
    EXPECT_NEAR(std::stoi(rest[1]), 512 * 256, 512 * 256 * 0.02);
    EXPECT_NEAR(std::stoi(rest[2]), 512 * 256, 512 * 256 * 0.02);
    EXPECT_EQ(std::stoi(rest[3]), 0);
    EXPECT_EQ(std::stoi(rest[4]), 0);
    EXPECT_EQ(count_of(first.log, "Gyro shake calibration isn't done"), 0u);

    // The monitor: a reading a second until the power key switches the camera off.
    EXPECT_TRUE(camtest::in_order(first.log, {"[OK]Gyro Calibration: Mean_X:", "Calibration site gyro is finished",
                                              "[CAL]execute cal site:11(ff)",
                                              "calib_timer_handler:1", "Calibration is beginning......", "Fixed lens value: ",
                                              "handler_on_power(): sys_status.power = 5", "======= Power Off (1)=======",
                                              "======= Power Off ======="}));
    // Seven runs: the monitor holds the timer's tick, so the countdown does not start again under it.
    EXPECT_EQ(count_of(first.log, "Calibration is beginning......"), 7u);
    // A reading a second from about 105 s until the power is cut (about 116 s).
    const size_t readings = count_of(first.log, "Fixed lens value: ");
    EXPECT_GE(readings, 8u);
    EXPECT_LE(readings, 16u);
    // The monitor never returns: no result, nothing more stored.
    EXPECT_EQ(count_of(first.log, "Calibration site ff is finished"), 0u);
    EXPECT_EQ(count_of(first.log, "[CAL]save calib ID"), 6u);

    // The next start applies what was stored: the white balance (low colour temperature done:
    // status 4), the black levels (done: status 1), the shell showing the record in force with the measured target, and the bad-pixel
    // map (bright pixels done: status 4) unpacked for the correction with its 20 pixels, and the
    // vignette table: the covered lens's picture flat where it fell off by a sixth before. Then in
    // the dark (the highest gain, as before the black level's run) the measured black is the black
    // in force, once: not again through the pipeline's black-level targets on top of it.
    const std::string show = dir.file("show.txt");
    std::ofstream(show) << "0 lens shading 0.3\n"
                           "0 lens cover on\n"
                           "0.5 type \"\\r\"\n"
                           "6.5 snapshot lcd " + dir.file("corrected.png") + "\n"
                           "7 type \"t img -wb_cal 5\\r\"\n"
                           "7.1 light source D65\n"
                           "7.5 type \"t img -wb_cal 0\\r\"\n"
                           "9.8 lens cover off\n"
                           "9.8 light lux 0\n"
                           "12 type \"t img -blc\\r\"\n";
    const camtest::camera_result second =
        camtest::camera_run_in(run, {"--for", "12.5", "--scene", camtest::STILL_SCENE, "--script", show});
    std::ofstream(dir / "second.log") << second.log;
    std::ofstream(dir / "second.console") << second.console;
    ASSERT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_EQ(count_of(second.log, "wb compensation values has error"), 0u);
    EXPECT_TRUE(camtest::in_order(second.log, {"[CAL]init site 06: enable:1 status:0x01 size:71680(vignette)",
                                               "[CAL]init site 07: enable:1 status:0x04 size:133120(badpixel)",
                                               "[CAL]init site 08: enable:1 status:0x04 size:256(wb)",
                                               "[CAL]init site 10: enable:1 status:0x01 size:256(blc)",
                                               "unpacked badpixel mask: page:0 count:20 size:",
                                               "Low Color-Temperature Tgt Ravg: " + std::to_string(r_gain) +
                                                   ", Tgt Gavg: 1024, Tgt Bavg: " + std::to_string(b_gain),
                                               "Low Color-Temperature Ref Ravg: " + std::to_string(a_r) +
                                                   ", Ref Gavg: 1024, Ref Bavg: " + std::to_string(a_b)}));

    // The other light, daylight, measured the same way on the diffuser: its own colour within 2 %.
    const auto [d_r, d_b] = inverse("D65");
    const std::smatch daylight = [&] {
        std::smatch m;
        std::regex_search(second.log, m, std::regex(R"(Target Ravg : (\d+)\s+Target Gavg : 1024\s+Target Bavg : (\d+))"));
        return m;
    }();
    ASSERT_EQ(daylight.size(), 3u);
    EXPECT_NEAR(std::stoi(daylight[1]), d_r, d_r * 0.02);
    EXPECT_NEAR(std::stoi(daylight[2]), d_b, d_b * 0.02);

    // The black in force as the shell shows it (the n-th time in a console).
    const auto black_shown = [](const std::string& console, size_t n) {
        const std::regex shown(R"(current black level: (-?\d+) (-?\d+) (-?\d+) (-?\d+))");
        auto it = std::sregex_iterator(console.begin(), console.end(), shown);
        for (size_t i = 0; i < n && it != std::sregex_iterator(); ++i)
            ++it;
        if (it == std::sregex_iterator())
            return std::array{0, 0, 0, 0};
        const std::smatch& m = *it;
        return std::array{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    };
    const std::array<int, 4> black_before = black_shown(first.console, 0), black_measured = black_shown(first.console, 1),
                             black_next = black_shown(second.console, 0);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_LT(black_before[i], -150) << "the sensor's black in force before, channel " << i;
        EXPECT_NEAR(black_measured[i], black_before[i], 1) << "after the run, channel " << i;
        EXPECT_NEAR(black_next[i], black_before[i], 1) << "at the next start, channel " << i;
    }

    const double before = corner_falloff(dir.file("uncorrected.png")), after = corner_falloff(dir.file("corrected.png"));
    EXPECT_GE(before, 1.1) << "the lens darkens the corners";
    EXPECT_GT(after, 0);
    EXPECT_LE(after, 1.05) << "the stored table evens them out";
}
