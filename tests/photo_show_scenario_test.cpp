// The image player and the browser's delete-all as a user meets them, in one start of the camera
// on a card with three photos (two folders) and one more start after it. The browser opens the
// newest photo, a gradient; OK starts the slide show, which shows each photo for the application
// timer's five seconds, fading each in over one second, and ends where it began (the repeat
// preference 0): snapshots just before each tick, during a fade and after it, and every frame
// around each change, which times the show to within one frame. Then the
// gradient zoomed in to 8x and held to each edge in turn: the picture stops there (more presses
// change nothing), shows the gradient's own edge (not the far side, not black). Back in the
// browser "All" deletes the two photos that may go; the read-only one stays. The camera is
// switched off by its power key, and at the next start the car recorder's clip takes the next
// file number; the page shows one photo: its thumbnail on the first tile, the page counter at one
// of one, the card (mtools) holding that photo and the clip alone and no emptied folder.
#include <gtest/gtest.h>


#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/card_partition.h"
#include "tests/support/clip_check.h"
#include "tests/support/screen_text.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct photo_t {
    const char* folder;
    const char* name;
    const char* rgb; // a flat colour, or nullptr for the gradient
    bool read_only;
};
// In DCF order; the newest (the gradient) is where the player opens and the show starts.
constexpr photo_t PHOTOS[] = {
    {"100MEDIA", "12160900_0001.JPG", "40,60,200", true},
    {"101MEDIA", "12160901_0002.JPG", "40,180,60", false},
    {"101MEDIA", "12160902_0003.JPG", nullptr, false},
};
constexpr int PHOTO_W = 640, PHOTO_H = 480;

// Playback mode as soon as the recorder is up (the fresh internal drive's format holds it until
// 12.4 s); the Photo tab (up to the tab row, left twice), down to the grid, OK opens the newest
// photo, OK starts the show at 19.5.
constexpr const char* SHOW_SCRIPT = "12.6 type \"t app hmi 0xfffeff0a\\r\"\n"
                                    "16 ir 0x00100068\n"
                                    "16.5 ir 0x00100080\n"
                                    "17 ir 0x00100080\n"
                                    "17.5 ir 0x001000b0\n"
                                    "18 ir 0x001000f0\n"
                                    "19.5 ir 0x001000f0\n";
// The show's last change comes at about 34.6; zoom in held from 37 (the player stops at 8x).
constexpr const char* ZOOM_SCRIPT = "37 type \"t app hmi 0xfffe0008\\r\"\n"
                                    "43.5 type \"t app hmi 0xfffea008\\r\"\n"
                                    "44 snapshot lcd zoomed.png\n";
// Each edge: the key held (the message and its release), a snapshot, one press more, another.
struct edge_t {
    const char* name;
    const char* key;     // t app hmi
    const char* release; // t app hmi
    const char* ir;      // the remote's key for the one press more
    char channel;        // the gradient's channel across that direction
    bool high;           // the edge where the channel is at its top
};
constexpr edge_t EDGES[] = {
    {"left", "0xfffe0002", "0xfffea002", "0x00100080", 'r', false},
    {"top", "0xfffe0000", "0xfffea000", "0x00100068", 'g', false},
    {"right", "0xfffe0003", "0xfffea003", "0x00100040", 'r', true},
    {"bottom", "0xfffe0001", "0xfffea001", "0x001000b0", 'g', true},
};
constexpr double EDGES_FROM = 45, EDGE_HOLD = 3, EDGE_SPAN = EDGE_HOLD + 1.5;
// Then OK (the zoom back to 1x), up (back to the browser), delete: "All", "Yes"; off.
constexpr double LEAVE_AT = EDGES_FROM + EDGE_SPAN * std::size(EDGES);
constexpr const char* RUN_FOR = "85";
// The next start: the car recorder records by itself (its clip takes the next file number, the
// record key ends it), then the Photo tab's page.
constexpr const char* AFTER_SCRIPT = "10 ir 0x00100028\n"
                                     "12 type \"t app hmi 0xfffeff0a\\r\"\n"
                                     "16 ir 0x00100068\n"
                                     "16.5 ir 0x00100080\n"
                                     "17 ir 0x00100080\n"
                                     "17.5 ir 0x001000b0\n"
                                     "18.5 snapshot lcd after.png\n";
constexpr const char* AFTER_RUN_FOR = "19";

// The zoomed picture's part of the 960 x 240 panel clear of the OSD (the zoom factor top right).
constexpr const char* PICTURE_BOX = "560x120+100+90";
// The page counter and the browser's first tile (320 x 120 on the panel).
constexpr const char* COUNTER_BOX = "200x22+625+216";
constexpr int TILE_W = 320, TILE_H = 120;
constexpr const char* TILE_PART = "90x60+120+40";
constexpr const char* BOOT_OPTIONS = "mmc8=disable demoapp=cardv_type demoapp=dcf_type_cardv webcam=uvc";

// The application timer's slide-show period, and the show's cross-fade.
constexpr double SHOW_SECONDS = 5.0;

std::string q(const fs::path& p) { return camtest::quoted(p.string()); }

// The snapshots of the show: when, and the photo each shows (-1: a blend of two, the fade).
struct show_shot_t {
    const char* name;
    double at;
    int photo;
};
// OK at 19.5 starts the show (the first decode again, at 19.58); the application timer's ticks
// come 5 s apart from there, each photo fading in over what was shown (the player counts the
// fade in the panel's 59.94 frames a second, the DSP model steps it once a frame of its own at
// 29.97: two seconds). The show ends on the photo it began with, at once.
constexpr double FIRST_TICK = 19.58 + SHOW_SECONDS;
constexpr show_shot_t SHOW_SHOTS[] = {
    {"show_start", FIRST_TICK - 0.2, 2},
    {"show_fade", FIRST_TICK + 0.5, -1},
    {"show_1", FIRST_TICK + 2.4, 0},
    {"show_1_end", FIRST_TICK + SHOW_SECONDS - 0.2, 0},
    {"show_2", FIRST_TICK + SHOW_SECONDS + 2.4, 1},
    {"show_2_end", FIRST_TICK + 2 * SHOW_SECONDS - 0.2, 1},
    {"show_3", FIRST_TICK + 2 * SHOW_SECONDS + 0.3, 2},
    {"show_over", FIRST_TICK + 3 * SHOW_SECONDS + 0.2, 2},
};
constexpr const char* CENTRE_BOX = "60x40+450+100";

// The show's timing to within one frame: every frame of the screen from a little before each
// photo's fade to a little after it ends. The fade's progress in each (0 the old photo, 1 the new)
// gives where the fade began (the line through its ramp back to 0) and the first frame where it is
// over; the photos must come 5 s apart and each fade last the second the player set it up for
// (VMP_play_set_xy (255, 1000)), both within one frame. The show's end (back on the photo it
// began with) shows that photo at once, 5 s after the last.
constexpr double FRAME = 1001.0 / 30000;
// A photo is shown from the first output frame after its tick, and 5 s is 149.85 frames: the
// ticks fall at a phase that moves by 0.15 frame each time, so two changes come 5 s apart give or
// take one frame (150 frames, 5.005 s, in this run; 149 at another phase). The frames filmed are
// a frame apart from fixed moments 5 s apart, so what is measured comes in whole frames: 5 s, or
// one frame more or less. Where a tick lands against the frames depends on everything the camera
// did since it started (a bigger resource drive moves it), so any of the three may come; the half
// frame keeps rounding off the edge, two frames out still fails.
constexpr double STEP_WITHIN = 1.5 * FRAME;
// The fade's first frame already shows one step of it: its line reaches 0 one frame before.
constexpr double FADE_FIRST_STEP = FRAME;
constexpr double FADE_SECONDS = 1.0;
constexpr int FADES = 3; // the two other photos, then the gradient again as the show ends
constexpr double FADE_WINDOW_BEFORE = 0.3, FADE_WINDOW_AFTER = FADE_SECONDS + 0.4;
constexpr int FADE_WINDOW_FRAMES = int((FADE_WINDOW_BEFORE + FADE_WINDOW_AFTER) / FRAME);
std::string fade_shot(int fade, int frame) { return "fade" + std::to_string(fade) + "_" + std::to_string(frame) + ".png"; }
double fade_shot_at(int fade, int frame) { return FIRST_TICK + fade * SHOW_SECONDS - FADE_WINDOW_BEFORE + frame * FRAME; }

// The photo a snapshot's centre shows: its flat colour (or the gradient's middle) within a few
// levels; -1 for none (a fade's blend).
int photo_shown(const fs::path& png)
{
    const camtest::command_result r = camtest::run("convert " + camtest::quoted(png.string()) + " -crop " + CENTRE_BOX +
                                                   " +repage -format '%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b]' info:");
    double m[3] = {-1, -1, -1};
    if (std::sscanf(r.out.c_str(), "%lf %lf %lf", &m[0], &m[1], &m[2]) != 3)
        return -2;
    for (size_t i = 0; i < std::size(PHOTOS); ++i) {
        int c[3] = {128, 128, 128}; // the gradient's middle
        if (PHOTOS[i].rgb)
            std::sscanf(PHOTOS[i].rgb, "%d,%d,%d", &c[0], &c[1], &c[2]);
        if (std::abs(m[0] - c[0]) < 8 && std::abs(m[1] - c[1]) < 8 && std::abs(m[2] - c[2]) < 8)
            return int(i);
    }
    return -1;
}

// The centre's mean colour in each of the pictures, by one ImageMagick run.
std::vector<std::array<double, 3>> centre_means(const std::vector<fs::path>& pngs)
{
    std::string cmd = "convert";
    for (const fs::path& p : pngs)
        cmd += " " + camtest::quoted(p.string());
    cmd += std::string(" -crop ") + CENTRE_BOX + " +repage -format '%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b]\\n' info:";
    const camtest::command_result r = camtest::run(cmd);
    std::vector<std::array<double, 3>> means;
    const char* at = r.out.c_str();
    std::array<double, 3> m{};
    int used = 0;
    while (std::sscanf(at, "%lf %lf %lf%n", &m[0], &m[1], &m[2], &used) == 3) {
        means.push_back(m);
        at += used;
    }
    return means;
}

// Where a fade began and when it was over (seconds of the run), from its frames' progress: the
// least-squares line through the ramp's middle back to 0, and the first frame at its end.
struct fade_timing {
    double began = -1, over = -1;
    double changed = -1; // the first frame that is not the old photo
    int blended = 0;     // frames between the two photos
};
fade_timing measure_fade(const std::vector<double>& at, const std::vector<std::array<double, 3>>& means)
{
    fade_timing t;
    if (means.size() != at.size() || means.size() < 4)
        return t;
    const std::array<double, 3>& from = means.front();
    const std::array<double, 3>& to = means.back();
    double span = 0;
    for (int c = 0; c < 3; ++c)
        span += (to[c] - from[c]) * (to[c] - from[c]);
    if (span < 40 * 40)
        return t; // the same picture before and after: no fade to time
    double n = 0, st = 0, sp = 0, stt = 0, stp = 0;
    for (size_t i = 0; i < means.size(); ++i) {
        double d = 0;
        for (int c = 0; c < 3; ++c)
            d += (means[i][c] - from[c]) * (to[c] - from[c]);
        const double p = d / span;
        if (p > 0.03 && t.changed < 0)
            t.changed = at[i];
        if (p > 0.03 && p < 0.97)
            ++t.blended;
        if (p > 0.1 && p < 0.85) {
            n += 1;
            st += at[i];
            sp += p;
            stt += at[i] * at[i];
            stp += at[i] * p;
        }
        if (p >= 0.97 && t.over < 0)
            t.over = at[i];
    }
    const double slope = n >= 3 ? (n * stp - st * sp) / (n * stt - st * st) : 0;
    if (slope > 0)
        t.began = (st - sp / slope) / n;
    return t;
}

double channel_stat(const fs::path& png, const char* box, const std::string& fx)
{
    const camtest::command_result r =
        camtest::run("convert " + q(png) + " -crop " + box + " +repage -format '%[fx:" + fx + "]' info:");
    return r.ok ? std::strtod(r.out.c_str(), nullptr) : -1;
}

class photo_show_scenario : public ::testing::Test {
protected:
    const test_support::temp_dir tmp{"photo_show", test_support::temp_dir::keep::on_failure};
    const fs::path dir = tmp.path();
    const std::string run_dir = (dir / "run").string();

    // The photos made by ffmpeg with their EXIF thumbnail (exiftool), put on a fresh card.
    void make_card(const std::string& image)
    {
        for (const photo_t& p : PHOTOS) {
            const fs::path jpg = dir / p.name, thm = dir / (std::string(p.name) + ".thm.jpg");
            const std::string picture =
                p.rgb ? std::string("-f lavfi -i color=c=0x") + hex(p.rgb) + ":size=" + size() + " -frames:v 1"
                      : "-f lavfi -i color=c=black:size=" + size() +
                            " -frames:v 1 -vf format=rgb24,geq=r='X*255/" + std::to_string(PHOTO_W - 1) + "':g='Y*255/" +
                            std::to_string(PHOTO_H - 1) + "':b=128,format=yuvj420p";
            ASSERT_TRUE(camtest::run("ffmpeg -v error -y " + picture + " -q:v 2 " + q(jpg) + " && ffmpeg -v error -y -i " +
                                     q(jpg) + " -vf scale=160:120 " + q(thm) +
                                     " && exiftool -q -overwrite_original -Orientation#=1 '-ThumbnailImage<=" +
                                     thm.string() + "' " + q(jpg)).ok);
            const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
            for (const std::string& folder : {std::string("::DCIM"), std::string("::DCIM/") + p.folder})
                camtest::run(mt + "mmd -i " + camtest::quoted(image) + " " + folder + " 2>/dev/null"); // once
            const std::string on = std::string("::DCIM/") + p.folder + "/" + p.name;
            ASSERT_TRUE(camtest::run(mt + "mcopy -o -i " + camtest::quoted(image) + " " + q(jpg) + " " + on).ok);
            if (p.read_only) {
                ASSERT_TRUE(camtest::run(mt + "mattrib -i " + camtest::quoted(image) + " +r " + on).ok);
            }
        }
    }
    static std::string size() { return std::to_string(PHOTO_W) + "x" + std::to_string(PHOTO_H); }
    static std::string hex(const char* rgb)
    {
        int r = 0, g = 0, b = 0;
        std::sscanf(rgb, "%d,%d,%d", &r, &g, &b);
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x%02x%02x", r, g, b);
        return buf;
    }
    std::string script() const
    {
        std::string s = std::string(SHOW_SCRIPT) + ZOOM_SCRIPT;
        double at = EDGES_FROM;
        const auto line = [&s](double t, const std::string& action) {
            char when[32];
            std::snprintf(when, sizeof when, "%.4f", t);
            s += std::string(when) + " " + action + "\n";
        };
        for (const show_shot_t& shot : SHOW_SHOTS)
            line(shot.at, std::string("snapshot lcd ") + shot.name + ".png");
        for (int f = 0; f < FADES; ++f)
            for (int k = 0; k < FADE_WINDOW_FRAMES; ++k)
                line(fade_shot_at(f, k), "snapshot lcd " + fade_shot(f, k));
        for (const edge_t& e : EDGES) {
            line(at, std::string("type \"t app hmi ") + e.key + "\\r\"");
            line(at + EDGE_HOLD, std::string("type \"t app hmi ") + e.release + "\\r\"");
            line(at + EDGE_HOLD + 0.3, std::string("snapshot lcd ") + e.name + "_a.png");
            line(at + EDGE_HOLD + 0.5, std::string("ir ") + e.ir);
            line(at + EDGE_HOLD + 1.2, std::string("snapshot lcd ") + e.name + "_b.png");
            at += EDGE_SPAN;
        }
        line(LEAVE_AT, "ir 0x001000f0");           // OK: 1x
        line(LEAVE_AT + 1, "ir 0x00100068");       // up: the browser
        line(LEAVE_AT + 3, "type \"t del\\r\"");   // "Delete this file?"
        line(LEAVE_AT + 3.5, "ir 0x00100080");
        line(LEAVE_AT + 4, "ir 0x00100080");       // "All"
        line(LEAVE_AT + 4.5, "ir 0x001000f0");     // "Delete all files?"
        line(LEAVE_AT + 5, "ir 0x00100080");       // "Yes"
        line(LEAVE_AT + 5.5, "ir 0x001000f0");
        line(LEAVE_AT + 8, "power off");
        return s;
    }
};

TEST_F(photo_show_scenario, slide_show_timing_pan_to_the_edges_and_delete_all_seen_after_a_restart)
{
    const camtest::camera_result made = camtest::camera_run_in(run_dir, {"--for", "0.01", "--card-size", "1G"});
    ASSERT_EQ(made.status, 0) << made.stderr_text;
    const std::string image = test_support::card_mtools_image(run_dir + "/sd.img");
    ASSERT_NO_FATAL_FAILURE(make_card(image));
    std::ofstream(dir / "keys.txt") << script();

    const camtest::camera_result r = camtest::camera_run_in(
        run_dir, {"--for", RUN_FOR, "--scene", camtest::STILL_SCENE, "--cmdline", BOOT_OPTIONS, "--script",
                  (dir / "keys.txt").string()});
    ASSERT_EQ(r.status, 0) << r.stderr_text;
    std::ofstream(dir / "camera.log") << r.log;
    // Switched off by its power key (not cut by the end of the run): what it keeps is saved.
    EXPECT_NE(r.stderr_text.find("the camera switched its power off"), std::string::npos) << r.stderr_text;

    // The show: the gradient, then the two others and the gradient again, each shown from its
    // fade to the next tick 5 s later; then nothing more (the show ended where it began).
    EXPECT_TRUE(camtest::in_order(r.log, {"switch_to(): curapp = 27, newapp = 23", PHOTOS[2].name, PHOTOS[2].name,
                                          PHOTOS[0].name, PHOTOS[1].name, PHOTOS[2].name, "0xFFFE0008"}));
    for (const show_shot_t& shot : SHOW_SHOTS)
        EXPECT_EQ(photo_shown(dir / (std::string(shot.name) + ".png")), shot.photo) << shot.name << " at " << shot.at;
    // To within a frame: each photo 5 s after the one before, each fade one second; the show's
    // end puts the photo it began with back at once, 5 s after the last.
    fade_timing fades[FADES];
    for (int f = 0; f < FADES; ++f) {
        std::vector<fs::path> shots;
        std::vector<double> at;
        for (int k = 0; k < FADE_WINDOW_FRAMES; ++k) {
            shots.push_back(dir / fade_shot(f, k));
            at.push_back(fade_shot_at(f, k));
        }
        fades[f] = measure_fade(at, centre_means(shots));
        const fade_timing& t = fades[f];
        SCOPED_TRACE("change " + std::to_string(f) + ": began " + std::to_string(t.began) + ", changed " +
                     std::to_string(t.changed) + ", over " + std::to_string(t.over) + ", blended frames " +
                     std::to_string(t.blended));
        ASSERT_GT(t.changed, 0) << "no change seen";
        ASSERT_GT(t.over, 0) << "the change not over in its window";
        if (f == FADES - 1) {
            // The step's fade has only begun when the show's end shows the photo again plainly.
            EXPECT_LT(t.over - t.changed, FADE_SECONDS / 4) << "the show's end: at once";
            EXPECT_NEAR(t.changed - (fades[f - 1].began + FADE_FIRST_STEP), SHOW_SECONDS, STEP_WITHIN);
            continue;
        }
        ASSERT_GT(t.began, 0) << "no fade";
        EXPECT_NEAR(t.over - t.began, FADE_SECONDS, FRAME);
        if (f > 0) {
            EXPECT_NEAR(t.began - fades[f - 1].began, SHOW_SECONDS, STEP_WITHIN);
        }
    }

    // Zoomed to 8x: the gradient's middle fills the picture (an eighth of its width: a red span
    // of 32 of 255 around the middle).
    const fs::path zoomed = dir / "zoomed.png";
    EXPECT_NEAR(channel_stat(zoomed, PICTURE_BOX, "mean.r"), 0.5, 0.06);
    EXPECT_LT(channel_stat(zoomed, PICTURE_BOX, "maxima.r") - channel_stat(zoomed, PICTURE_BOX, "minima.r"), 0.2);
    // Each edge: the gradient's own edge fills the picture, no black, and a press more moves
    // nothing.
    for (const edge_t& e : EDGES) {
        SCOPED_TRACE(e.name);
        const fs::path a = dir / (std::string(e.name) + "_a.png"), b = dir / (std::string(e.name) + "_b.png");
        const std::string c(1, e.channel);
        const double mean = channel_stat(a, PICTURE_BOX, "mean." + c);
        EXPECT_NEAR(mean, e.high ? 0.92 : 0.08, 0.07);
        EXPECT_GT(channel_stat(a, PICTURE_BOX, "minima.b"), 0.35) << "nothing blank";
        EXPECT_LT(channel_stat(a, PICTURE_BOX, "maxima." + c) - channel_stat(a, PICTURE_BOX, "minima." + c), 0.2)
            << "nothing of the far side";
        const camtest::command_result same = camtest::run("compare -metric AE -fuzz 2% " + q(a) + "[" + PICTURE_BOX +
                                                          "] " + q(b) + "[" + PICTURE_BOX + "] null: 2>&1");
        EXPECT_EQ(std::strtol(same.out.c_str(), nullptr, 10), 0) << same.out;
    }

    // The next start: one photo left, on the page and on the card.
    std::ofstream(dir / "after.txt") << AFTER_SCRIPT;
    const camtest::camera_result after = camtest::camera_run_in(
        run_dir, {"--for", AFTER_RUN_FOR, "--scene", camtest::STILL_SCENE, "--cmdline", BOOT_OPTIONS, "--script",
                  (dir / "after.txt").string()});
    ASSERT_EQ(after.status, 0) << after.stderr_text;
    std::ofstream(dir / "after.log") << after.log;
    const camtest::command_result listing =
        camtest::run("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + camtest::quoted(image) + " ::DCIM");
    EXPECT_NE(listing.out.find(std::string("100MEDIA/") + PHOTOS[0].name), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(PHOTOS[1].name), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(PHOTOS[2].name), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("101MEDIA"), std::string::npos) << "the emptied folder goes\n" << listing.out;
    // The file numbers go on from what the card holds: the file manager kept its creation cursor at
    // the power-off (the emptied folder's number 0), which the next start cannot take back, so the
    // clip is the card's last file's number plus one, in its folder.
    const size_t clip = listing.out.find(".MP4");
    ASSERT_NE(clip, std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find(".MP4", clip + 1), std::string::npos) << listing.out;
    const size_t line = listing.out.rfind('\n', clip) + 1;
    const std::string clip_name = listing.out.substr(line, clip + 4 - line);
    EXPECT_EQ(clip_name.rfind("::/DCIM/100MEDIA/", 0), 0u) << clip_name;
    EXPECT_EQ(clip_name.substr(clip_name.size() - 9), "_0002.MP4") << clip_name;
    const fs::path shot = dir / "after.png";
    const std::string counter = camtest::screen_text(shot.string(), COUNTER_BOX, camtest::OSD_WHITE_TEXT, "eng",
                                                     (dir / "ocr_counter.png").string());
    EXPECT_LE(camtest::edit_distance(counter, "[00001/00001]"), 1u) << counter;
    // The first tile is the photo's own thumbnail; the second tile holds nothing of a photo.
    const auto tile_rmse = [&](int tile) {
        const fs::path thm = dir / (std::string(PHOTOS[0].name) + ".thm.jpg");
        const camtest::command_result c = camtest::run(
            "compare -metric RMSE \\( " + q(shot) + " -crop " + std::to_string(TILE_W) + "x" + std::to_string(TILE_H) + "+" +
            std::to_string(tile * TILE_W) + "+0 +repage -crop " + TILE_PART + " \\) \\( " + q(thm) + " -resize " +
            std::to_string(TILE_W) + "x" + std::to_string(TILE_H) + "! -crop " + TILE_PART + " \\) null: 2>&1; true");
        const size_t open = c.out.find('(');
        return open == std::string::npos ? 1.0 : std::strtod(c.out.c_str() + open + 1, nullptr);
    };
    EXPECT_LT(tile_rmse(0), 0.15);
    EXPECT_GT(tile_rmse(1), 0.3);
    const std::string part = (dir / "part.img").string();
    ASSERT_TRUE(test_support::card_partition_copy(run_dir + "/sd.img", part));
    const camtest::command_result fsck = camtest::run("fsck.fat -n " + camtest::quoted(part) + " 2>&1");
    EXPECT_TRUE(fsck.ok) << fsck.out;
    fs::remove(part);
}

} // namespace
