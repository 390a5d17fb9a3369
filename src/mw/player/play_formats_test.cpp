// Movies of every container the player takes, by the camera's own muxers (MP4, MOV, AVI) and by
// ffmpeg (MOV, MP4; its AVI lacks the camera's index record and is refused), played as the
// playback applets play them, on the LCD: the decoder gives every frame once, in order, at its
// time (ffmpeg's decode of the file, byte for byte), and the LCD shows each of them once, in
// order, as ffmpeg's frame brought to the shown size (SSIM). Among them a 320 x 240 movie with
// square samples, whose size the VUI's aspect table does not list. Two of them again on HDMI
// (720p), placed and scaled for the television's own video layer, the panel dark beside it. Until
// a movie's first picture the screen never shows the last movie's picture placed for this one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/soc/hdmi.h"
#include "sim/soc/soc.h"
#include "sim/world/screen.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/iso/isomux.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/play_camera.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/player/plyr_video.h"
#include "src/mw/player/plyr_video_vout.h"
#include "src/ui/display.h"

namespace play_formats_test {

using namespace play_e2e;
namespace fx = fmt_fixture;

constexpr int FPS = 30, GOP = 15;

// Half a second of the camera's recording (640 x 360, AAC) by the muxer (its index room
// idx_size), on the host.
std::string camera_clip(const mw_format_impl_t* muxer, uint32_t idx_size, const std::string& name)
{
    const std::string host = host_dir() + "/" + name;
    fx::options o;
    o.card_sectors = 128 * 1024;
    fx::run("play_formats_" + name, [&] {
        ASSERT_TRUE(fx::start_camera());
        fx::recording_options ro;
        ro.audio = fx::sound::aac;
        ro.sound_seconds = 1;
        fx::recording rec(ro);
        ASSERT_TRUE(fx::record_card_movie(muxer, rec, name, 500, idx_size));
    }, o);
    std::ofstream(host, std::ios::binary) << fx::card_file(name);
    std::remove(fx::card_image().c_str());
    return host;
}

// ffmpeg's decode of a host file's video: each frame's planes as rawvideo yuv420p lays them out.
std::vector<std::string> ffmpeg_frames(const std::string& host, int w, int h)
{
    const std::string raw = host + ".yuv";
    EXPECT_EQ(sh("ffmpeg -v error -y -i " + host + " -map 0:v -pix_fmt yuv420p -f rawvideo " + raw), "");
    const std::string all = fx::read_file(raw);
    std::remove(raw.c_str());
    const size_t frame = size_t(w) * size_t(h) * 3 / 2;
    std::vector<std::string> out;
    for (size_t at = 0; frame && at + frame <= all.size(); at += frame)
        out.push_back(all.substr(at, frame));
    return out;
}

// A rectangle of the screen.
struct box {
    int x = 0, y = 0, w = 0, h = 0;
};

// The box of the screen's pixels that are not black.

box lit_box(const sim::screen_frame& f)
{
    int x0 = f.w, y0 = f.h, x1 = -1, y1 = -1;
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
            const uint8_t* p = &f.rgb[(size_t(y) * size_t(f.w) + size_t(x)) * 3];
            if (p[0] + p[1] + p[2] > 60)
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return x1 < x0 ? box{} : box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// ffmpeg's SSIM (all planes) of each shown picture against the movie's frame of the same number
// brought to the shown size.
std::vector<double> ssim_per_frame(const std::vector<sim::screen_frame>& shown, const box& b,
                                   const std::string& host)
{
    const std::string raw = host + ".shown.rgb", stats = host + ".ssim";
    {
        std::ofstream out(raw, std::ios::binary);
        for (const sim::screen_frame& f : shown)
            for (int y = b.y; y < b.y + b.h; ++y)
                out.write(reinterpret_cast<const char*>(&f.rgb[(size_t(y) * size_t(f.w) + size_t(b.x)) * 3]),
                          std::streamsize(b.w) * 3);
    }
    const std::string size = std::to_string(b.w) + "x" + std::to_string(b.h);
    EXPECT_EQ(sh("ffmpeg -v error -f rawvideo -pix_fmt rgb24 -s " + size + " -r " + std::to_string(FPS) + " -i " +
                 raw + " -i " + host + " -filter_complex \"[0:v]settb=1/30,setpts=N,format=yuv420p[a];[1:v]settb=1/30,setpts=N,scale=" +
                 std::to_string(b.w) + ":" + std::to_string(b.h) + ":flags=neighbor,format=yuv420p[b];[a][b]ssim=stats_file=" +
                 stats +
                 "\" -f null -"),
              "");
    std::vector<double> out;
    std::ifstream in(stats);
    for (std::string l; std::getline(in, l);) {
        const size_t all = l.find("All:");
        if (all != std::string::npos)
            out.push_back(std::atof(l.c_str() + all + 4));
    }
    std::remove(raw.c_str());
    std::remove(stats.c_str());
    return out;
}

struct Case {
    const char* name;
    std::string host;
    int gop; // the GOP-table entry an ffmpeg movie needs (0: the camera's maker box says it)
    int w, h;
};

// Plays a movie to its end on the output set up as vout and checks what the decoder gave and
// what the screen showed of it. On an output of square pixels, aspect is the movie's width over
// its height as it must show (0: not checked).
void play_and_check(const Case& c, int vout, double aspect = 0)
{
    const std::vector<std::string> want = ffmpeg_frames(c.host, c.w, c.h);
    ASSERT_GE(want.size(), size_t(FPS / 2 - 1));
    if (c.gop)
        set_gop_entry(c.host, c.gop);
    // The screen's pictures as they change from the decoder's first of this movie on. Before
    // it the screen keeps the last movie's last picture as it stood at the open, or no picture
    // once this movie is placed elsewhere: never that picture placed for this movie.
    sim::screen_frame at_open;
    ASSERT_TRUE(sim::harness_dsp().screen(at_open));
    std::vector<sim::screen_frame> shown;
    size_t misplaced = 0;
    sim::harness_dsp().set_screen_tap([&](const sim::screen_frame& f) {
        if (pictures().empty()) {
            if (f.rgb != at_open.rgb && lit_box(f).w != 0)
                ++misplaced;
        } else if (shown.empty() || shown.back().rgb != f.rgb) {
            shown.push_back(f);
        }
    });
    pictures().clear();
    const size_t ends = count(HMSG_PLYR_EOS);
    ASSERT_EQ(VMP_play_open(card_path(c.name).c_str(), 2), 0);
    EXPECT_TRUE(wait_event(HMSG_PLYR_EOS, 10000, ends)) << "no end of the movie";
    dly_tsk(200); // the last picture on the screen
    sim::harness_dsp().set_screen_tap(nullptr);
    EXPECT_EQ(VMP_play_do_op(304, 0), 0);
    EXPECT_EQ(misplaced, 0u) << "frames of the last movie's picture placed for this one";

    // The decoder's pictures are ffmpeg's, byte for byte.
    ASSERT_EQ(pictures().size(), want.size()) << "the decoder's pictures";
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(pictures()[i].planes == want[i]) << "the decoder's picture " << i;
    // Each at its time within a frame: the DSP gives one picture a frame of the output
    // (29.97 Hz, or 59.94 Hz on HDMI, a picture shown twice).
    ASSERT_FALSE(pictures().empty());
    const uint32_t first = pictures().front().ms;
    for (size_t i = 0; i < pictures().size(); ++i) {
        const int64_t late = int64_t(pictures()[i].ms) - int64_t(first + i * 1001 / FPS);
        EXPECT_LE(std::abs(late), int64_t(1001 / FPS + 2)) << "picture " << i << " at " << pictures()[i].ms;
    }

    ASSERT_FALSE(shown.empty()) << "nothing on the screen";
    ASSERT_EQ(shown.size(), want.size()) << "pictures on the screen";
    // Where the movie shows: the window the player's rescale record gives the output's video
    // layer, and lit on the screen.
    pv_rescale_in_t in{};
    ASSERT_TRUE(pv_output_in(plyr_video_ctx(0), vout, in));
    const dsp_rescale_postproc_t r = pv_rescale_calc(in);
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(vout), reinterpret_cast<mw_arg_t>(&dev));
    const box b{dev.layer_win[0].x + r.display_win_offset_x, dev.layer_win[0].y + r.display_win_offset_y,
                r.display_win_width, r.display_win_height};
    const box lit = lit_box(shown[shown.size() / 2]);
    EXPECT_LE(std::abs(lit.x - b.x) + std::abs(lit.y - b.y), 2) << "placed elsewhere";
    EXPECT_LE(std::abs(lit.w - b.w) + std::abs(lit.h - b.h), 2) << "shown at another size";
    ASSERT_GT(b.w, 64);
    ASSERT_GT(b.h, 64);
    if (aspect > 0) {
        // Undistorted and in the middle of the layer, as the television shows it.
        const disp_win_t& layer = dev.layer_win[0];
        EXPECT_NEAR(double(lit.w) / lit.h, aspect, aspect / 100) << lit.w << "x" << lit.h;
        EXPECT_LE(std::abs(2 * (lit.x - layer.x) + lit.w - layer.w), 4) << "not centred across";
        EXPECT_LE(std::abs(2 * (lit.y - layer.y) + lit.h - layer.h), 4) << "not centred down";
    }
    const std::vector<double> ssim = ssim_per_frame(shown, b, c.host);
    ASSERT_EQ(ssim.size(), want.size());
    for (size_t i = 0; i < ssim.size(); ++i)
        EXPECT_GE(ssim[i], 0.98) << "picture " << i << " on the screen (" << b.w << "x" << b.h << ")";
}

// Both screens at once, the last movie's last picture still shown: the one the video output
// feeds (the television while the transmitter sends to it, else the panel) shows the output as
// composed, the other is dark (the panel in standby, a television without a signal).
void expect_screens(bool on_hdmi)
{
    const bool fed = sim::harness_soc().hdmi().transmitting();
    EXPECT_EQ(fed, on_hdmi);
    const auto vout = [](sim::screen_frame& f) { return sim::harness_dsp().screen(f); };
    sim::screen_outputs screens;
    sim::screen_frame out, lit, dark;
    ASSERT_TRUE(vout(out));
    ASSERT_TRUE(screens.compose(on_hdmi ? "hdmi" : "lcd", fed, vout, lit));
    ASSERT_TRUE(screens.compose(on_hdmi ? "lcd" : "hdmi", fed, vout, dark));
    EXPECT_TRUE(lit.rgb == out.rgb) << "the fed screen is not the output";
    EXPECT_GT(lit_box(lit).w, 64) << "no picture on the fed screen";
    EXPECT_EQ(lit_box(dark).w, 0) << "the other screen lit";
}

TEST(play_formats, camera_and_ffmpeg_movies_show_every_frame_once_in_order)
{
    const Case cases[] = {
        {"CAM.MP4", camera_clip(&fmt_mp4mux, ISO_IDX_BUF_SIZE, "CAM.MP4"), 0, 640, 360},
        {"CAM.MOV", camera_clip(&fmt_movmux, ISO_IDX_BUF_SIZE, "CAM.MOV"), 0, 640, 360},
        {"CAM.AVI", camera_clip(&fmt_avimux, AVI_IDX_BUF_SIZE, "CAM.AVI"), 0, 640, 360},
        {"FF.MOV", make_clip("ff.mov", 640, 360, FPS, 0.5, GOP, true), GOP, 640, 360},
        // Blurred a little: the LCD shows it half as wide again, by the nearest pixel, and the
        // test pattern's sharp edges would measure the two scalers rather than the picture.
        {"SMALL.MP4", make_clip("small.mp4", 320, 240, FPS, 0.5, GOP, true, 48000, "gblur=sigma=1.5"), GOP, 320, 240},
    };
    options o;
    for (const Case& c : cases)
        o.files.push_back({c.name, c.host});
    run("formats", [&] {
        ASSERT_TRUE(play_camera::lcd_on());
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            play_and_check(c, 0);
        }
        expect_screens(false);
        // The same on a television: the movie placed and scaled for HDMI's own layer (720p), a
        // 16:9 movie filling it, a 4:3 one between bars.
        ASSERT_NO_FATAL_FAILURE(hdmi_on());
        for (const Case& c : {cases[3], cases[4]}) {
            SCOPED_TRACE(std::string("HDMI ") + c.name);
            play_and_check(c, 0, double(c.w) / c.h);
        }
        expect_screens(true);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    for (const Case& c : cases)
        std::remove(c.host.c_str());
    std::remove(card_image().c_str());
}

} // namespace play_formats_test
