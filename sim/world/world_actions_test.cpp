// The world's words as scripts and the monitor give them: what each parses to, the refusals, and
// the card words acting on the board's SD socket.
#include "sim/world/world_actions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/board/sd_board.h"
#include "sim/soc/eth_mac.h"
#include "sim/soc/motor.h"
#include "sim/soc/sd_slot.h"
#include "sim/soc/usb_dev.h"
#include "sim/world/net_cable.h"
#include "sim/world/scene_stage.h"
#include "tests/support/temp_dir.h"

namespace sim {
namespace world_actions_test {

TEST(WorldActions, WordsParseToTheirActions)
{
    struct Case {
        const char* words;
        world_action::kind what;
    };
    const Case cases[] = {
        {"key press MENU", world_action::kind::key},
        {"dc unplug", world_action::kind::dc},
        {"shock 0.1 2.5 -0.3", world_action::kind::shock},
        {"ir 0x20df10ef", world_action::kind::ir},
        {"rtc set 2024-03-23T12:35:00", world_action::kind::rtc},
        {"type \"ls\\n\"", world_action::kind::type},
        {"adc 1 2500", world_action::kind::adc},
        {"hdmi unplug", world_action::kind::hdmi_unplug},
        {"power off", world_action::kind::power_off},
        {"power cut", world_action::kind::power_cut},
        {"card eject", world_action::kind::card_eject},
        {"card insert", world_action::kind::card_insert},
        {"card insert sd.img", world_action::kind::card_insert},
        {"card protect on", world_action::kind::card_protect},
        {"net unplug", world_action::kind::net_plug},
        {"net drop to-camera", world_action::kind::net_drop},
        {"net repeat to-server 3", world_action::kind::net_repeat},
        {"scene chart", world_action::kind::scene},
        {"scene road", world_action::kind::scene},
        {"light lux 250", world_action::kind::light_lux},
        {"light ramp 100000 50 2.5", world_action::kind::light_ramp},
        {"light source shade", world_action::kind::light_source},
        {"light scene", world_action::kind::light_scene},
        {"probe p.txt", world_action::kind::probe},
        {"usb plug host", world_action::kind::usb_plug},
        {"usb plug charger", world_action::kind::usb_plug_charger},
        {"usb plug host late 4", world_action::kind::usb_plug},
        {"usb plug host late 0.5", world_action::kind::usb_plug},
        {"usb host luns luns.txt", world_action::kind::usb_pc},
        {"usb host read 2 view.img", world_action::kind::usb_pc},
        {"usb host copy 0 a.jpg ::DCIM/A.JPG", world_action::kind::usb_pc},
        {"usb unplug", world_action::kind::usb_unplug},
        {"usb reset", world_action::kind::usb_reset},
        {"usb suspend", world_action::kind::usb_suspend},
        {"usb resume", world_action::kind::usb_resume},
        {"usb fault bna", world_action::kind::usb_fault},
        {"usb fault host-error", world_action::kind::usb_fault},
        {"usb fault no-in-token", world_action::kind::usb_fault},
        {"usb fault event-storm", world_action::kind::usb_fault},
        {"sensor defects 2000 69", world_action::kind::sensor_defects},
        {"sensor defects 0 0", world_action::kind::sensor_defects},
        {"shake 0.5 6", world_action::kind::shake},
        {"shake 10 100", world_action::kind::shake},
        {"shake off", world_action::kind::shake},
        {"usb plug printer", world_action::kind::usb_plug_printer},
        {"usb plug printer caps.xml", world_action::kind::usb_plug_printer},
        {"usb plug tuner commands.txt answers.txt", world_action::kind::usb_plug_tuner},
        {"usb plug viewer commands.txt answers.txt", world_action::kind::usb_plug_viewer},
        {"printer paper-out", world_action::kind::printer},
        {"printer jam", world_action::kind::printer},
        {"printer busy 2", world_action::kind::printer},
        {"printer slow 5", world_action::kind::printer},
        {"printer silent", world_action::kind::printer},
        {"printer ok", world_action::kind::printer},
        {"subject distance 2.5", world_action::kind::subject_distance},
        {"lens zoom-offset -12", world_action::kind::lens_zoom_offset},
        {"lens shutter-delay 1500", world_action::kind::lens_shutter_delay},
        {"lens shading 0.4", world_action::kind::lens_shading},
        {"lens shading 0", world_action::kind::lens_shading},
        {"lens cover on", world_action::kind::lens_cover},
        {"lens cover off", world_action::kind::lens_cover},
    };
    for (const Case& c : cases) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(c.words, a, error, "/scripts")) << c.words << ": " << error;
        EXPECT_EQ(a.what, c.what) << c.words;
    }
    world_action a;
    std::string error;
    ASSERT_TRUE(world_parse("card insert sd.img", a, error, "/scripts"));
    EXPECT_EQ(a.path, "/scripts/sd.img") << "a script's file names are its own folder's";
    // A late PC's delay in ms (none for one that configures at once); the PC's file words: the
    // unit, the script folder's file, the drive path as it stands.
    ASSERT_TRUE(world_parse("usb plug host late 2.5", a, error));
    EXPECT_EQ(a.number, 2500);
    ASSERT_TRUE(world_parse("usb plug host", a, error));
    EXPECT_EQ(a.number, 0);
    ASSERT_TRUE(world_parse("usb host copy 2 a.jpg ::DCIM/100MEDIA/A.JPG", a, error, "/scripts"));
    EXPECT_EQ(a.name, "copy");
    EXPECT_EQ(a.number, 2);
    EXPECT_EQ(a.path, "/scripts/a.jpg");
    EXPECT_EQ(a.bytes, "::DCIM/100MEDIA/A.JPG");
    ASSERT_TRUE(world_parse("usb host read 1 v.img", a, error, "/scripts"));
    EXPECT_EQ(a.name, "read");
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(a.path, "/scripts/v.img");
}

TEST(WorldActions, MalformedWordsAreRefusedWithTheirUsage)
{
    const char* bad[] = {
        "", "fly away", "key press", "dc half", "shock 1 2", "ir", "ir 0xzz", "rtc set yesterday",
        "type ls", "adc 9 100", "power", "power down", "card", "card eject now", "card protect maybe",
        "card insert a b", "net", "net cut", "net drop", "net drop sideways", "net drop to-camera 0",
        "net repeat to-server -1", "net drop to-camera 1000001", "net plug now", "net drop to-camera 2 3",
        "scene", "scene moon", "scene chart road", "light", "light lux", "light lux -1", "light lux dark",
        "light lux 10000001", "light lux nan", "light ramp 1 2", "light ramp 1 2 0", "light ramp 1 2 -3",
        "light ramp 1 2 86401", "light source", "light source d65", "light source D50", "light scene now",
        "probe", "probe a b",
        "spdif", "spdif file", "spdif play x", "spdif file /nonexistent/x.spdif", "spdif file /dev/null",
        "usb", "usb plug", "usb plug redir now", "usb plug pc", "usb reset now",
        "vin", "vin off now", "vin file", "vin file /nonexistent/x.mp4", "vin file /dev/null secam", "vin play x",
        "sensor", "sensor defects", "sensor defects 10", "sensor defects -1 3", "sensor defects 1.5 3",
        "sensor defects 1000001 3", "sensor defects 10 4294967296", "sensor dust 10 3", "sensor defects 10 3 4",
        "shake", "shake 0.5", "shake on", "shake 0 6", "shake 0.5 0", "shake -1 6", "shake 10.5 6", "shake 0.5 101",
        "shake nan 6", "shake 0.5 inf", "shake 0.5 6 7", "shake off now", "gyro", "gyro on", "gyro fit now",
        "usb", "usb plug", "usb plug redir now", "usb plug pc", "usb reset now", "usb plug printer a b",
        "usb plug tuner commands.txt", "printer",
        "printer busy", "printer busy -1", "printer on fire", "printer slow", "printer slow 4000",
        "usb fault", "usb fault stall", "usb fault bna now", "usb fault BNA", "usb fault host_error",
        "usb plug host late", "usb plug host late 0", "usb plug host late -1", "usb plug host late 61",
        "usb plug host late soon", "usb plug host early 4", "usb host", "usb host luns", "usb host read 2",
        "usb host read 16 v.img", "usb host read -1 v.img", "usb host read x v.img", "usb host copy 2 a.jpg",
        "usb host copy 2 a.jpg DCIM/A.JPG", "usb host write 2 v.img", "usb host luns a b",
        "subject", "subject distance", "subject distance 0", "subject distance -3", "subject distance nan",
        "subject distance 10001", "subject distance 3m", "subject range 3", "subject distance 3 4", "lens",
        "lens zoom-offset", "lens zoom-offset 1.5", "lens zoom-offset 401", "lens zoom-offset -401",
        "lens shutter-delay -1", "lens shutter-delay 1000001", "lens shutter-delay 1e3", "lens aperture 2",
        "lens zoom-offset 3 4", "lens shading", "lens shading -0.1", "lens shading 0.91", "lens shading nan",
        "lens shading 0.4 1", "lens cover", "lens cover 1", "lens cover on off",
    };
    for (const char* words : bad) {
        world_action a;
        std::string error;
        EXPECT_FALSE(world_parse(words, a, error)) << words;
        EXPECT_FALSE(error.empty()) << words;
    }
}

// The lens words set a fitted motor lens; the camera's own fixed lens has nothing they could set,
// and the word says so rather than being lost.
TEST(WorldActions, LensWordsActOnTheFittedMotorLensOnly)
{
    const char* words[] = {"subject distance 0.8", "lens zoom-offset 40", "lens shutter-delay 2500"};
    for (const char* w : words) {
        world_action a;
        std::string error;
        ASSERT_TRUE(world_parse(w, a, error)) << error;
        EXPECT_FALSE(world_run(a, nullptr, error)) << w;
        EXPECT_NE(error.find("fixed lens"), std::string::npos) << error;
    }
    motor_model motor([] { return 0u; });
    motor_lens lens(motor);
    const int32_t sharp_at_40 = lens.in_focus(40);
    motor_lens_fit(&lens);
    for (const char* w : words) {
        world_action a;
        std::string error;
        ASSERT_TRUE(world_parse(w, a, error)) << error;
        EXPECT_TRUE(world_run(a, nullptr, error)) << w << ": " << error;
    }
    motor_lens_fit(nullptr);
    EXPECT_DOUBLE_EQ(lens.subject_distance(), 0.8);
    EXPECT_EQ(lens.shutter_delay(), 2500u);
    // Forty steps of zoom-group error: the wide end focuses where the lens without it did at 40,
    // but at the new subject distance.
    motor_lens same(motor);
    same.set_subject_distance(0.8);
    EXPECT_NE(lens.in_focus(0), same.in_focus(0));
    EXPECT_EQ(lens.in_focus(0), same.in_focus(40));
    EXPECT_NE(sharp_at_40, same.in_focus(40)) << "the distance moved the focus too";
}

// "usb plug redir" gives the cable back to the guest behind the usbredir bridge: without a bridge
// there is nobody to plug, and the word says so.
TEST(WorldActions, UsbPlugRedirNeedsTheBridge)
{
    world_action a;
    std::string error;
    ASSERT_TRUE(world_parse("usb plug redir", a, error)) << error;
    EXPECT_EQ(a.what, world_action::kind::usb_plug_redir);
    EXPECT_FALSE(world_run(a, nullptr, error));
    EXPECT_NE(error.find("--usb-redir"), std::string::npos) << error;
}

// Each controller fault word names its fault; a fault is for a device on the bus, and without one
// the word says so (the tests of src/usb give a running device each fault through these words).
TEST(WorldActions, UsbFaultWordsNameTheirFaultAndNeedADeviceOnTheBus)
{
    struct Case {
        const char* words;
        usb_dev_fault fault;
    };
    for (const Case& c : {Case{"usb fault bna", usb_dev_fault::bna}, Case{"usb fault host-error", usb_dev_fault::host_error},
                          Case{"usb fault no-in-token", usb_dev_fault::no_in_token},
                          Case{"usb fault event-storm", usb_dev_fault::event_storm}}) {
        world_action a;
        std::string error;
        ASSERT_TRUE(world_parse(c.words, a, error)) << c.words << ": " << error;
        EXPECT_EQ(a.number, int64_t(c.fault)) << c.words;
        EXPECT_FALSE(world_run(a, nullptr, error)) << c.words;
        EXPECT_NE(error.find("no USB device"), std::string::npos) << error;
    }
}

// The light words over a stage: a level in lux holds, a ramp runs linearly from its start and
// then holds, a source sets the colour its preset gains bring back to grey, and the scene's own
// light returns; the level and colour hold over a change of scene; the chart's patches tile the
// picture exactly.
TEST(WorldActions, LightAndSceneWordsSetTheStage)
{
    auto parse_run = [](const std::string& words) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
        EXPECT_TRUE(world_run(a, nullptr, error)) << words << ": " << error;
    };
    {
        world_action a;
        std::string error;
        ASSERT_TRUE(world_parse("light lux 5", a, error));
        EXPECT_FALSE(world_run(a, nullptr, error)) << "no stage: nothing to light";
        EXPECT_FALSE(error.empty());
    }
    scene_stage stage;
    scene_stage_set_current(&stage);
    const double noon = stage.light(0).level;
    parse_run("light lux 25000");
    EXPECT_DOUBLE_EQ(stage.lux(0), 25000);
    EXPECT_DOUBLE_EQ(stage.light(99 * SEC).level, 0.25);
    // The ramp starts when the word runs: the clock stands at 0 here.
    parse_run("light ramp 1000 3000 2");
    EXPECT_DOUBLE_EQ(stage.lux(0), 1000);
    EXPECT_DOUBLE_EQ(stage.lux(SEC / 2), 1500);
    EXPECT_DOUBLE_EQ(stage.lux(SEC), 2000);
    EXPECT_DOUBLE_EQ(stage.lux(2 * SEC), 3000);
    EXPECT_DOUBLE_EQ(stage.lux(60 * SEC), 3000);
    for (const light_source& s : LIGHT_SOURCES) {
        parse_run("light source " + std::string(s.name));
        const scene_light l = stage.light(SEC);
        // A grey card under it, white-balanced with its preset, reads grey.
        EXPECT_NEAR(l.r * s.r_gain / 1024.0, l.g, 1e-12) << s.name;
        EXPECT_NEAR(l.b * s.b_gain / 1024.0, l.g, 1e-12) << s.name;
        EXPECT_DOUBLE_EQ(l.level, 0.02) << "the colour leaves the level alone";
    }
    EXPECT_FALSE(stage.chart_shown());
    parse_run("scene chart");
    EXPECT_TRUE(stage.chart_shown());
    EXPECT_DOUBLE_EQ(stage.lux(3 * SEC), 3000) << "the light holds over a change of scene";
    EXPECT_NEAR(stage.light(0).r * 1825 / 1024.0, 1.0, 1e-12);
    parse_run("light scene");
    EXPECT_DOUBLE_EQ(stage.lux(0), FULL_DAYLIGHT_LUX) << "the chart's own light: full daylight";
    EXPECT_NEAR(stage.light(0).r * 1750 / 1024.0, 1.0, 1e-12);
    parse_run("scene road");
    EXPECT_FALSE(stage.chart_shown());
    EXPECT_DOUBLE_EQ(stage.light(0).level, noon);

    // The sensor's defects are the stage's too, and a later stage of the run takes them over.
    parse_run("sensor defects 2000 69");
    EXPECT_EQ(stage.sensor_defects().count, 2000u);
    EXPECT_EQ(stage.sensor_defects().seed, 69u);
    {
        scene_stage later;
        later.restore(stage.state());
        EXPECT_EQ(later.sensor_defects().count, 2000u);
        EXPECT_EQ(later.sensor_defects().seed, 69u);
        later.restore("defects 1000001 3\ndefects 5\n");
        EXPECT_EQ(later.sensor_defects().count, 2000u) << "lines out of range or cut short change nothing";
    }
    parse_run("sensor defects 0 0");
    EXPECT_EQ(stage.sensor_defects().count, 0u);

    // The lens's shading and its cover: the covered lens sees a flat field in place of the chart,
    // a picture of its own; both go on over a later stage of the run.
    parse_run("scene chart");
    const uint64_t chart = stage.generation();
    parse_run("lens shading 0.4");
    parse_run("lens cover on");
    EXPECT_FALSE(stage.chart_shown());
    EXPECT_NE(stage.generation(), chart);
    EXPECT_TRUE(stage.still());
    {
        std::vector<uint8_t> rgb(size_t(8) * 6 * 3, 0);
        stage.render(0, 8, 6, rgb);
        EXPECT_EQ(std::count(rgb.begin(), rgb.end(), rgb[0]), std::ptrdiff_t(rgb.size())) << "one level everywhere";
        EXPECT_GT(rgb[0], 0);
        scene_stage later;
        later.restore(stage.state());
        EXPECT_TRUE(later.lens_covered());
        EXPECT_DOUBLE_EQ(later.lens_shading().value_or(-1), 0.4);
        later.restore("lens shading 0.95\nlens shading\n");
        EXPECT_DOUBLE_EQ(later.lens_shading().value_or(-1), 0.4) << "lines out of range or cut short change nothing";
    }
    parse_run("lens cover off");
    EXPECT_TRUE(stage.chart_shown());
    parse_run("lens shading 0");
    EXPECT_DOUBLE_EQ(stage.lens_shading().value_or(-1), 0);
    parse_run("scene road");

    // The shake turns the camera from the moment of its word: a quarter period on (within the
    // clock's nanosecond) it is turned fully one way across and half way down; a later stage of
    // the run goes on in the same phase.
    parse_run("shake 0.5 6");
    const sim_time quarter = SEC / 24;
    EXPECT_NEAR(stage.shake_at(quarter).x, 0.5, 1e-6);
    EXPECT_NEAR(stage.shake_at(quarter).y, -0.5, 1e-6);
    EXPECT_NEAR(stage.shake_at(2 * quarter).x, 0, 1e-6);
    EXPECT_NEAR(stage.shake_at(2 * quarter).y, -1.0, 1e-6);
    {
        scene_stage later;
        later.restore(stage.state());
        EXPECT_NEAR(later.shake_at(quarter).x, 0.5, 1e-6);
        later.restore("shake 0.5 6\nshake 11 6 0\nshake 0.5 6 -1\n");
        EXPECT_NEAR(later.shake_at(quarter).x, 0.5, 1e-6) << "lines out of range or cut short change nothing";
    }
    // Half a degree moves the picture by tan(0.5 deg) / 2 of the widest field's width (the lens
    // takes 90 degrees across it), and as many pixels up and down.
    const shake_turn share = camera_shake_share({0.5, 0.5}, 9.0 / 16);
    EXPECT_NEAR(share.x, std::tan(0.5 * M_PI / 180) / 2, 1e-12);
    EXPECT_NEAR(share.y * 9 / 16, share.x, 1e-12);
    // A gyro on the camera reads the shake's turn rate: 0.5 x 2 pi x 6 degrees a second across
    // where the turn passes the middle, none up and down there (the top of its circle). A later
    // stage of the run has it fitted too.
    EXPECT_FALSE(stage.gyro_fitted());
    parse_run("gyro fit");
    EXPECT_TRUE(stage.gyro_fitted());
    const double peak = 0.5 * 2 * M_PI * 6;
    EXPECT_NEAR(stage.turn_rate_at(0).x, peak, 1e-3 * peak);
    EXPECT_NEAR(stage.turn_rate_at(2 * quarter).x, -peak, 1e-3 * peak);
    EXPECT_NEAR(stage.turn_rate_at(2 * quarter).y, 0, 1e-3 * peak);
    EXPECT_NEAR(stage.turn_rate_at(quarter).y, -peak, 1e-3 * peak);
    {
        scene_stage later;
        EXPECT_FALSE(later.gyro_fitted());
        later.restore(stage.state());
        EXPECT_TRUE(later.gyro_fitted());
    }
    parse_run("shake off");
    EXPECT_FALSE(stage.shake().on());
    EXPECT_EQ(stage.turn_rate_at(quarter).x, 0) << "a camera that does not shake does not turn";
    EXPECT_EQ(stage.shake_at(quarter).x, 0);
    EXPECT_EQ(stage.state().find("shake"), std::string::npos);

    // The chart's patches cover a picture once, even when its size does not divide.
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{646, 362}, std::pair{12, 8}}) {
        std::vector<int> covered(size_t(w) * size_t(h), 0);
        for (int k = 0; k < CHART_COLS * CHART_ROWS; ++k) {
            const chart_rect r = chart_patch_rect(k, w, h);
            for (int y = r.y0; y < r.y1; ++y)
                for (int x = r.x0; x < r.x1; ++x)
                    ++covered[size_t(y) * size_t(w) + size_t(x)];
        }
        EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), w * h) << w << "x" << h;
        // And the chart paints each patch's value there.
        auto chart = scene_chart();
        std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
        chart->render(0, w, h, rgb);
        for (int k = 0; k < CHART_COLS * CHART_ROWS; ++k) {
            const chart_rect r = chart_patch_rect(k, w, h);
            const uint8_t* p = &rgb[(size_t(r.y1 - 1) * size_t(w) + size_t(r.x1 - 1)) * 3];
            EXPECT_EQ(p[0], CHART_PATCHES[size_t(k)].r) << k;
            EXPECT_EQ(p[2], CHART_PATCHES[size_t(k)].b) << k;
        }
    }

    // A probe file gets its heading at once; one it cannot write is an error.
    const test_support::temp_dir tmp("probe");
    const std::string dir = tmp.path().string();
    parse_run("probe " + dir + "/p.txt");
    EXPECT_TRUE(stage.probing());
    probe_record rec;
    rec.frame = 7;
    rec.patches.assign(2, {1.5, 2.25, 3});
    stage.probe_write(rec);
    stage.probe_close();
    std::ifstream f(dir + "/p.txt");
    std::string heading, line;
    std::getline(f, heading);
    std::getline(f, line);
    EXPECT_EQ(heading, probe_heading());
    EXPECT_TRUE(line.starts_with("7 0.000000 ")) << line;
    EXPECT_TRUE(line.ends_with(" 1.50 2.25 3.00 1.50 2.25 3.00")) << line;
    world_action a;
    std::string error;
    ASSERT_TRUE(world_parse("probe " + dir + "/none/p.txt", a, error));
    EXPECT_FALSE(world_run(a, nullptr, error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    scene_stage_set_current(nullptr);
}

// The flicker word, one table: the mains and depth of the good words, the usage for the bad
// ones; run over a stage, the light ripples at twice the mains with that depth, through a
// change of scene and the scene's own light, until "off"; a later stage of the run takes it over
// and passes over flicker lines that are not a flicker a word could give.
TEST(WorldActions, LightFlickerWordsSetTheRipple)
{
    struct Case {
        const char* words;
        bool ok;
        int64_t mains; // 0: off
        double depth;
    };
    const Case cases[] = {
        {"light flicker 50", true, 50, 1.0},      {"light flicker 60", true, 60, 1.0},
        {"light flicker 60 0.25", true, 60, 0.25}, {"light flicker 50 1", true, 50, 1.0},
        {"light flicker off", true, 0, 1.0},      {"light flicker", false, 0, 0},
        {"light flicker 55", false, 0, 0},        {"light flicker 100", false, 0, 0},
        {"light flicker 50 0", false, 0, 0},      {"light flicker 50 -0.5", false, 0, 0},
        {"light flicker 50 1.5", false, 0, 0},    {"light flicker 50 nan", false, 0, 0},
        {"light flicker 50 deep", false, 0, 0},   {"light flicker off 0.5", false, 0, 0},
        {"light flicker 60 0.5 1", false, 0, 0},  {"light flicker on", false, 0, 0},
    };
    for (const Case& c : cases) {
        world_action a;
        std::string error;
        EXPECT_EQ(world_parse(c.words, a, error), c.ok) << c.words;
        if (!c.ok) {
            EXPECT_NE(error.find("light flicker 50|60"), std::string::npos) << c.words << ": " << error;
            continue;
        }
        EXPECT_EQ(a.what, world_action::kind::light_flicker) << c.words;
        EXPECT_EQ(a.number, c.mains) << c.words;
        if (c.mains) {
            EXPECT_DOUBLE_EQ(a.x, c.depth) << c.words;
        }
    }

    auto parse_run = [](const std::string& words) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
        EXPECT_TRUE(world_run(a, nullptr, error)) << words << ": " << error;
    };
    std::string kept;
    scene_stage stage;
    stage.set_on_change([&kept](const std::string& s) { kept = s; });
    scene_stage_set_current(&stage);
    EXPECT_EQ(stage.light(0).ripple_hz, 0) << "a steady light to begin with";
    parse_run("light flicker 50 0.4");
    EXPECT_EQ(stage.light(SEC).ripple_hz, 100);
    EXPECT_EQ(stage.light(SEC).ripple_depth, 0.4);
    parse_run("light flicker 60");
    parse_run("scene chart");
    parse_run("light lux 500");
    parse_run("light scene");
    EXPECT_EQ(stage.light(0).ripple_hz, 120) << "the mains stay through a change of scene and of light";
    EXPECT_EQ(stage.light(0).ripple_depth, 1.0);
    EXPECT_EQ(kept, "scene chart\nflicker 60 1\n");

    scene_stage later;
    later.restore(kept + "flicker 55 1\nflicker 50 2\nflicker 50 0.5 x\n");
    EXPECT_EQ(later.light(0).ripple_hz, 120);
    EXPECT_EQ(later.state(), "scene chart\nflicker 60 1\n");

    parse_run("light flicker off");
    EXPECT_EQ(stage.light(0).ripple_hz, 0);
    EXPECT_EQ(stage.light(0).ripple_depth, 0);
    EXPECT_EQ(kept, "scene chart\n");
    scene_stage_set_current(nullptr);
}

// What the words set goes on in a later stage of the run: the state read back gives the same
// scene, light (a ramp on in the run's time) and probe file, which goes on without a new heading;
// lines that are not the stage's own are passed over.
TEST(WorldActions, TheStageGoesOnInALaterStageOfTheRun)
{
    const test_support::temp_dir tmp("stage");
    const std::string probe = (tmp / "p.txt").string();
    std::string kept;
    {
        scene_stage first;
        first.set_on_change([&kept](const std::string& s) { kept = s; });
        first.set_time_base(2 * SEC);
        EXPECT_TRUE(first.show_word("chart"));
        first.ramp_lux(1000, 3000, SEC, 2 * SEC); // from 3 s to 5 s of the run
        first.set_source(*light_source_named("F"));
        std::string error;
        ASSERT_TRUE(first.probe_open(probe, error)) << error;
        first.probe_write(probe_record{});
    }
    scene_stage later;
    later.set_time_base(4 * SEC);
    later.restore(kept + "lux 1 2 x y\nsource D50\nscene moon\nflood everything\n");
    EXPECT_TRUE(later.chart_shown());
    EXPECT_DOUBLE_EQ(later.lux(0), 2000) << "4 s into the run: half-way";
    EXPECT_DOUBLE_EQ(later.lux(SEC), 3000);
    EXPECT_NEAR(later.light(0).r * 1250 / 1024.0, 1.0, 1e-12);
    EXPECT_TRUE(later.probing());
    later.probe_write(probe_record{});
    later.probe_close();
    std::ifstream f(probe);
    std::string line;
    int lines = 0, headings = 0;
    while (std::getline(f, line))
        ++lines, headings += line.starts_with("#");
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(headings, 1);
    EXPECT_EQ(later.state(), "scene chart\nlux 1000 3000 3000000000 2000000000\nsource F\n");
}

// The words run without a board: "" when they did, else the error.
std::string run(const char* words)
{
    world_action a;
    std::string error;
    EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
    return world_run(a, nullptr, error) ? std::string() : error;
}

// The net words pull and plug the Ethernet cable and ask the network for lost and doubled
// datagrams; without a network they say so and change nothing.
TEST(WorldActions, NetWordsActOnTheCableAndTheNetwork)
{
    net_cable_connect(nullptr);
    for (const char* words : {"net plug", "net unplug", "net drop to-camera", "net repeat to-server 2"})
        EXPECT_NE(run(words).find("--tftp"), std::string::npos) << words;
    EXPECT_EQ(eth_socket().peer(), nullptr);

    net_bridge network(net_bridge_config{});
    net_cable_connect(&network);
    EXPECT_EQ(eth_socket().peer(), &network);
    EXPECT_EQ(run("net unplug"), "");
    EXPECT_EQ(eth_socket().peer(), nullptr) << "the link is down";
    EXPECT_EQ(run("net unplug"), "");
    EXPECT_EQ(run("net plug"), "");
    EXPECT_EQ(eth_socket().peer(), &network);
    net_cable_connect(nullptr);
    EXPECT_EQ(eth_socket().peer(), nullptr);
}

// A pulled cable stays out until it is plugged in again: over the end of the stage that had the
// network, in a stage whose program has none (the firmware of a run with a network), and into the
// next stage that has one again. A run without a network still refuses the words.
TEST(WorldActions, NetCableStaysAsTheWorldLeftItOverStages)
{
    net_bridge network(net_bridge_config{});
    net_cable_begin(true, true);
    net_cable_connect(&network);
    EXPECT_EQ(run("net unplug"), "");
    net_cable_connect(nullptr); // the bootloader's stage ends
    EXPECT_FALSE(net_cable_plugged());

    net_cable_begin(true, net_cable_plugged()); // the firmware's: the run's network, no bridge
    EXPECT_EQ(run("net plug"), "");
    EXPECT_EQ(run("net unplug"), "");
    EXPECT_NE(run("net drop to-camera").find("--tftp"), std::string::npos) << "no network to lose datagrams on";
    EXPECT_EQ(eth_socket().peer(), nullptr);

    net_cable_begin(true, net_cable_plugged()); // the bootloader after a reset
    net_cable_connect(&network);
    EXPECT_EQ(eth_socket().peer(), nullptr) << "the cable is still out";
    EXPECT_EQ(run("net plug"), "");
    EXPECT_EQ(eth_socket().peer(), &network);
    net_cable_connect(nullptr);

    net_cable_begin(false, true);
    EXPECT_NE(run("net unplug").find("--tftp"), std::string::npos);
    EXPECT_TRUE(net_cable_plugged());
}

// A GPX file as a temporary file of the test.
struct gpx_file {
    std::string path;
    explicit gpx_file(const std::string& body)
    {
        path = std::filesystem::temp_directory_path() / ("world_gpx_" + std::to_string(getpid()) + ".gpx");
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" "
                               "xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
                            << body << "</gpx>\n";
    }
    ~gpx_file() { std::filesystem::remove(path); }
};

// Whether a sentence's checksum is the XOR of its bytes between '$' and '*'.
bool checksum_ok(const std::string& line)
{
    const size_t star = line.rfind('*');
    if (line.empty() || line[0] != '$' || star == std::string::npos || star + 3 != line.size())
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(line[i]);
    return std::stoul(line.substr(star + 1), nullptr, 16) == sum;
}

// The field of a sentence by number (0: "$" and the type), "" when it has none.
std::string field(const std::string& line, size_t n)
{
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
        pos = line.find(',', pos);
        if (pos == std::string::npos)
            return {};
        ++pos;
    }
    return line.substr(pos, line.find_first_of(",*", pos) - pos);
}

// A track point with a position and a time is a fix whether or not its GPX says so; one whose GPX
// says it had none stays without; the receiver's sentences keep valid checksums.
TEST(WorldActions, GpxPointsWithPositionAndTimeAreFixes)
{
    struct Case {
        const char* name;
        const char* extra; // inside each <trkpt>
        const char* rmc_status;
        const char* gga_quality;
    };
    const Case cases[] = {
        {"no <fix>", "", "A", "1"},
        {"<fix>3d</fix>", "<fix>3d</fix><sat>7</sat>", "A", "1"},
        {"<fix>dgps</fix>", "<fix>dgps</fix>", "A", "2"},
        {"<fix>none</fix>", "<fix>none</fix>", "V", "0"},
    };
    for (const Case& c : cases) {
        std::string body = "<trk><trkseg>\n";
        for (int i = 0; i < 3; ++i)
            body += "<trkpt lat=\"48.1173\" lon=\"11.51667\"><ele>545</ele><time>2024-03-23T12:35:1" +
                    std::to_string(i) + "Z</time>" + c.extra + "</trkpt>\n";
        body += "</trkseg></trk>\n";
        const gpx_file gpx(body);
        std::vector<std::string> lines;
        std::string error;
        ASSERT_TRUE(world_gpx_to_nmea(gpx.path, lines, error)) << c.name << ": " << error;
        int rmc = 0, gga = 0;
        for (const std::string& l : lines) {
            EXPECT_TRUE(checksum_ok(l)) << c.name << ": " << l;
            if (field(l, 0) == "$GPRMC") {
                ++rmc;
                EXPECT_EQ(field(l, 2), c.rmc_status) << c.name << ": " << l;
                EXPECT_EQ(field(l, 3), "4807.038") << l;
            } else if (field(l, 0) == "$GPGGA") {
                ++gga;
                EXPECT_EQ(field(l, 6), c.gga_quality) << c.name << ": " << l;
            }
        }
        EXPECT_EQ(rmc, 3) << c.name;
        EXPECT_EQ(gga, 3) << c.name;
    }
}

// A route with no point that has a position and a time gives the receiver nothing to report: it
// is refused with the file's name, before anything plays. A point without a time among timed
// ones is no fix.
TEST(WorldActions, GpxWithoutAUsablePointIsRefused)
{
    const char* unusable[] = {
        "",
        "<trk><trkseg></trkseg></trk>\n",
        ("<trk><trkseg><trkpt lat=\"48.1\" lon=\"11.5\"><ele>5</ele></trkpt>"
         "<trkpt lat=\"48.2\" lon=\"11.5\"/></trkseg></trk>\n"),
        "<wpt lat=\"48.1\" lon=\"11.5\"><time>2024-03-23T12:35:10Z</time><name>A</name></wpt>\n",
    };
    for (const char* body : unusable) {
        const gpx_file gpx(body);
        std::vector<std::string> lines;
        std::string error;
        EXPECT_FALSE(world_gpx_to_nmea(gpx.path, lines, error)) << body;
        EXPECT_NE(error.find("no track point with a position and a time in " + gpx.path), std::string::npos)
            << body << ": " << error;
        world_action a;
        EXPECT_FALSE(world_parse("gps route " + gpx.path, a, error)) << body;
    }

    const gpx_file mixed("<trk><trkseg><trkpt lat=\"48.1\" lon=\"11.5\"/>"
                         "<trkpt lat=\"48.2\" lon=\"11.5\"><time>2024-03-23T12:35:10Z</time></trkpt>"
                         "</trkseg></trk>\n");
    std::vector<std::string> lines;
    std::string error;
    ASSERT_TRUE(world_gpx_to_nmea(mixed.path, lines, error)) << error;
    std::vector<std::string> status;
    for (const std::string& l : lines)
        if (field(l, 0) == "$GPRMC")
            status.push_back(field(l, 1) + " " + field(l, 2));
    EXPECT_EQ(status, (std::vector<std::string>{" V", "123510.000 A"}));
}

TEST(WorldActions, CardWordsActOnTheSdSocket)
{
    const std::string img = std::filesystem::temp_directory_path() / ("world_card_" + std::to_string(getpid()) + ".img");
    auto run = [](const char* words) {
        world_action a;
        std::string error;
        EXPECT_TRUE(world_parse(words, a, error)) << words << ": " << error;
        const bool ok = world_run(a, nullptr, error);
        return ok ? std::string() : error;
    };
    sd_sockets()[0].eject();
    EXPECT_EQ(run(("card insert " + img).c_str()), "");
    EXPECT_TRUE(sd_sockets()[0].present());
    EXPECT_TRUE(std::filesystem::exists(img)) << "a missing image is made as a blank card";
    EXPECT_EQ(run("card protect on"), "");
    EXPECT_TRUE(sd_sockets()[0].write_protected());
    EXPECT_EQ(run("card protect off"), "");
    EXPECT_FALSE(sd_sockets()[0].write_protected());
    EXPECT_EQ(run("card eject"), "");
    EXPECT_FALSE(sd_sockets()[0].present());
    EXPECT_EQ(run("card insert"), "") << "the last image goes back in";
    EXPECT_TRUE(sd_sockets()[0].present());
    sd_sockets()[0].eject();
    std::filesystem::remove(img);
    EXPECT_NE(run("card insert /nonexistent-dir/x.img"), "");
    EXPECT_FALSE(sd_sockets()[0].present());
}

// spdif file: an IEC 61937 stream is taken sample for sample, a WAV file is PCM at 48 kHz stereo.
TEST(WorldActions, SpdifFileIsStreamOrPcm)
{
    char tmpl[] = "/tmp/spdif_word_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, raw = dir + "/burst.spdif", wav = dir + "/tone.wav";
    {
        std::ofstream out(raw, std::ios::binary);
        const unsigned char pre[8] = {0x72, 0xf8, 0x1f, 0x4e, 0x01, 0x00, 0x00, 0x08};
        out.write(reinterpret_cast<const char*>(pre), sizeof pre);
    }
    ASSERT_EQ(std::system(("sox -R -n -r 44100 -c 1 -b 16 '" + wav + "' synth 0.1 sine 1000 2>/dev/null").c_str()), 0);
    world_action a;
    std::string error;
    ASSERT_TRUE(world_parse("spdif file " + raw, a, error)) << error;
    EXPECT_EQ(a.what, world_action::kind::spdif_file);
    EXPECT_EQ(a.data, std::vector<uint8_t>({0x72, 0xf8, 0x1f, 0x4e, 0x01, 0x00, 0x00, 0x08}));
    ASSERT_TRUE(world_parse("spdif file " + wav, a, error)) << error;
    EXPECT_EQ(a.data.size(), 4u * 4800) << "0.1 s at 48 kHz, two 16-bit channels";
    std::filesystem::remove_all(dir);
}

} // namespace world_actions_test
} // namespace sim
