// The photo pipe on a card in process: the DSP booted for decoding, the LCD's video layer on,
// the player registered as start-up registers it. Pictures made by ImageMagick open, decode and
// show at their own size; broken files, including one no registered format takes, end as a
// failed open and the next good file shows; pipe functions keep their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/soc/regs.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "sim/world/screen.h"
#include "src/iav/iav_msg.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/photo_pipe.h"
#include "src/mw/player/plyr_register.h"
#include "src/mw/mw_resource.h"
#include "src/peripheral/lcd/dummy_lcd.h"
#include "src/peripheral/vout/vout_chan.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"
#include "tests/support/file_bytes.h"

namespace photo_play_test {

mw_arg_t A(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

std::vector<hmsg_t> g_events;
void collect(hmsg_t m) { g_events.push_back(m); }
size_t seen(hmsg_t m) { return size_t(std::count(g_events.begin(), g_events.end(), m)); }

std::string bytes_of(const std::string& path)
{
    return test_support::file_bytes<std::string>(path);
}

// A picture from ImageMagick: a gradient of the size, baseline 4:2:0.
std::string magick_jpeg(int w, int h)
{
    const std::string f = ::testing::TempDir() + "/photo_" + std::to_string(w) + "x" + std::to_string(h) + ".jpg";
    const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                            " gradient:red-blue -sampling-factor 2x2 -quality 85 " + f + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return bytes_of(f);
}

int32_t photo() { return mw_impl_ids().photo_player; }
int ply(mw_cmd_t cmd, mw_arg_t arg) { return mw_player_cmd(cmd, mw_arg_t(photo()), arg); }
int sub_state() { return ply(PLYR_FN_PLAY_STATE, 0); }

// The player and the LCD brought up as the camera's start-up leaves them for playback.
void bring_up()
{
    g_events.clear();
    mw_set_app_callback(collect);
    mw_resource_forget();
    vout_init();
    lcd_clear(0);
    dummy_lcd_register();
    ASSERT_EQ(mw_resource_cmd(MW_RESOURCE_REGISTER, A(&mw_resource_ops), 0), 0);
    ASSERT_EQ(mw_display_cmd(DISP_REGISTER, A(&d1_ops.head), 0), 0);
    ASSERT_EQ(mw_display_cmd(DISP_START, 0, 0), 0);
    ASSERT_EQ(disp_config_device(DISP_DEV_LCD, 42, 2, 0), 0);
    ASSERT_EQ(disp_enable_layer(DISP_LAYER_VIDEO), 0);
    ASSERT_EQ(plyr_register_all(), 0);
    ASSERT_GE(photo(), 0);
    ASSERT_EQ(ply(PLYR_GO_PHOTO, PLYR_TRANSIT_WAIT), 0);
    ASSERT_EQ(sub_state(), int(PHOTO_SUB_READY));
}

// Sends an open of a card file straight to the pipe, as the media API does once it has found
// the file playable; waits (simulated time) for the pipe's answer: 0x40040008 or 0x40040009.
hmsg_t open_and_wait(const std::u16string& path, uint32_t mode)
{
    const size_t ok_before = seen(HMSG_PLYR_PHOTO_DECODED), bad_before = seen(HMSG_PLYR_OPEN_FAILED);
    auto* name = static_cast<char16_t*>(mw_plyr_mpl_hdlr(128));
    auto* req = static_cast<photo_open_req_t*>(mw_plyr_mpl_hdlr(sizeof(photo_open_req_t)));
    if (!name || !req)
        return 0;
    std::fill(name, name + 64, u'\0');
    std::copy(path.begin(), path.end(), name);
    const mw_stream_ops_t* ops = nullptr;
    mw_stream_cmd(MW_STREAM_GET_OPS, mw_arg_t(uint32_t(mw_impl_ids().fio_stream_id)), A(&ops));
    *req = {name, mode, ops, mw_arg_t(mw_impl_ids().fio_stream_id)};
    ply(PHOTO_CTRL_OPEN, A(req));
    for (int i = 0; i < 2000; ++i) {
        if (seen(HMSG_PLYR_PHOTO_DECODED) > ok_before)
            return HMSG_PLYR_PHOTO_DECODED;
        if (seen(HMSG_PLYR_OPEN_FAILED) > bad_before)
            return HMSG_PLYR_OPEN_FAILED;
        dly_tsk(10);
    }
    return 0;
}

const plyr_photo_ctx_t& ctx() { return *plyr_photo_ctx(0); }

TEST(photo_play, pictures_open_decode_and_show_at_their_size)
{
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"WIDE.JPG", magick_jpeg(640, 360)}, {"TALL.JPG", magick_jpeg(240, 320)}};
    fmt_fixture::run("photo_play_open", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        struct Case {
            const char* file;
            uint32_t mode;
            int w, h;
            uint32_t zoom, rotation;
        };
        const Case cases[] = {
            {"WIDE.JPG", 0, 640, 360, 100, 0},
            {"TALL.JPG", 0, 240, 320, 100, 0},
            {"WIDE.JPG", 0x1000 | 150, 640, 360, 150, 1}, // initial zoom and a quarter turn
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.file);
            const uint32_t before = iav_dec_copy().jpeg_frame_count;
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            ASSERT_EQ(open_and_wait(fmt_fixture::card_path(c.file), c.mode), HMSG_PLYR_PHOTO_DECODED);
            get_tim(&t1);
            // No wait runs out: a decode is reported within a few frames.
            EXPECT_LT(systim_to_ms(t1) - systim_to_ms(t0), 1000u);
            EXPECT_EQ(sub_state(), int(PHOTO_SUB_SHOWN));
            EXPECT_EQ(ctx().c.pic_w, c.w);
            EXPECT_EQ(ctx().c.pic_h, c.h);
            EXPECT_EQ(ctx().c.zoom, c.zoom);
            EXPECT_EQ(ctx().c.rotation, c.rotation);
            EXPECT_EQ(ctx().c.pic_present, 1u);
            EXPECT_EQ(iav_dec_copy().jpeg_frame_count, before + 1) << "one decode a picture";
            // The rescale record keeps the shown part inside the picture.
            EXPECT_LE(ctx().c.rescale.input_center_x, uint32_t(c.w));
            EXPECT_GT(ctx().c.rescale.display_win_width, 0);
        }
        // Back to idle: the pipe gives the buffer back and answers idle.
        EXPECT_EQ(ply(PLYR_GO_IDLE, PLYR_TRANSIT_WAIT), 0);
        EXPECT_EQ(sub_state(), int(PHOTO_SUB_IDLE));
        EXPECT_EQ(ctx().c.bobj, -1);
    }, opt);
}

TEST(photo_play, broken_files_fail_the_open_and_the_next_good_file_shows)
{
    std::mt19937 rng(62);
    std::string noise(4096, '\0');
    for (char& ch : noise)
        ch = char(rng());
    std::string good = magick_jpeg(320, 240);
    std::string truncated = good.substr(0, good.size() / 3);
    // A start-of-frame that claims a picture far larger than its data.
    std::string lying = good;
    for (size_t i = 0; i + 8 < lying.size(); ++i) {
        if (uint8_t(lying[i]) == 0xff && uint8_t(lying[i + 1]) == 0xc0) {
            lying[i + 5] = char(0x7f), lying[i + 6] = char(0xff); // height
            lying[i + 7] = char(0x7f), lying[i + 8] = char(0xff); // width
            break;
        }
    }
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"GOOD.JPG", good},      {"EMPTY.JPG", ""},          {"NOISE.JPG", noise},
                 {"CUT.JPG", truncated},  {"LYING.JPG", lying},       {"SONG.MP3", noise}};
    fmt_fixture::run("photo_play_broken", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        // SONG.MP3: no format of the photo pipe takes it; the read must still end the open.
        for (const char* f : {"EMPTY.JPG", "NOISE.JPG", "CUT.JPG", "LYING.JPG", "SONG.MP3"}) {
            SCOPED_TRACE(f);
            EXPECT_EQ(open_and_wait(fmt_fixture::card_path(f), 0), HMSG_PLYR_OPEN_FAILED);
            EXPECT_EQ(sub_state(), int(PHOTO_SUB_FAILED));
            ASSERT_EQ(open_and_wait(fmt_fixture::card_path("GOOD.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
            EXPECT_EQ(sub_state(), int(PHOTO_SUB_SHOWN));
        }
    }, opt);
}

TEST(photo_play, an_open_while_idle_is_dropped_and_functions_keep_their_limits)
{
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"A.JPG", magick_jpeg(320, 240)}};
    fmt_fixture::run("photo_play_idle", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(ply(PLYR_GO_IDLE, PLYR_TRANSIT_WAIT), 0);
        EXPECT_EQ(open_and_wait(fmt_fixture::card_path("A.JPG"), 0), hmsg_t(0));
        EXPECT_EQ(sub_state(), int(PHOTO_SUB_IDLE));
        // Pool blocks of the dropped open were given back: the pool still serves many.
        std::vector<void*> blocks;
        for (int i = 0; i < 40; ++i)
            blocks.push_back(mw_plyr_mpl_hdlr(128));
        EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [](void* b) { return b != nullptr; }));
        for (void* b : blocks)
            plyr_mpl_rel(b);

        // The format that reads a file: its operations table, as the media API hands it on to
        // fill the file's record; none for a file no format of the pipe takes.
        for (const auto& [name, want] : {std::pair{u"D:\\A.JPG", fmt_impl_of("exifdemux")},
                                         std::pair{u"D:\\A.MP3", static_cast<const mw_format_impl_t*>(nullptr)}}) {
            mw_arg_t table = 1;
            const mw_arg_t rec[2] = {A(name), A(&table)};
            EXPECT_EQ(ply(PLYR_FN_FIND_FORMAT, A(rec)), want ? 1 : 0);
            EXPECT_EQ(table, A(want));
        }
        // Five formats at most (start-up registered one).
        int taken = 0;
        for (int i = 0; i < 6; ++i)
            taken += ply(PLYR_FN_ADD_FORMAT, mw_arg_t(100 + i));
        EXPECT_EQ(taken, 4);
        // The buffer limits: the largest must exceed reserve + 0x400 (+ 0xc0000 with the flag).
        plyr_dsp_buf_t exact{0x80000 + 0x400, {0, 0, 0, 0}, 0x80000};
        EXPECT_EQ(ply(PLYR_FN_DSP_BUF, A(&exact)), -1);
        plyr_dsp_buf_t above{0x80000 + 0x401, {0, 0, 0, 0}, 0x80000};
        EXPECT_EQ(ply(PLYR_FN_DSP_BUF, A(&above)), 0);
        plyr_dsp_buf_t flagged{0x80000 + 0x401, {1, 0, 0, 0}, 0x80000};
        EXPECT_EQ(ply(PLYR_FN_DSP_BUF, A(&flagged)), -1);
        // Still capture needs a shown, frozen picture.
        EXPECT_EQ(ply(PHOTO_FN_CAPTURE_ENTER, 0), -1);
        EXPECT_EQ(ply(PHOTO_FN_CAPTURE_LEAVE, 0), -1);
        // The pan check only with a picture shown.
        photo_pan_req_t pan{1, 1, 100};
        EXPECT_EQ(ply(PHOTO_FN_PAN_LIMIT, A(&pan)), -1);
        // Post-processing places: a null implementation refused, five places.
        EXPECT_EQ(ply(PHOTO_FN_PP_REGISTER, 0), -1);
        static const photo_postproc_t impl{[](const uint32_t*) { return 0; }};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(ply(PHOTO_FN_PP_REGISTER, A(&impl)), i);
        EXPECT_EQ(ply(PHOTO_FN_PP_REGISTER, A(&impl)), 0);
        // A code the photo pipe does not take answers 0.
        EXPECT_EQ(ply(0xc0000203u, 0), 0);
    }, opt);
}

// A pool block of two words, as the media API hands the zoom and fade commands their arguments.
mw_arg_t two_words(mw_arg_t a, mw_arg_t b)
{
    auto* block = static_cast<mw_arg_t*>(mw_plyr_mpl_hdlr(2 * sizeof(mw_arg_t)));
    block[0] = a;
    block[1] = b;
    return A(block);
}

TEST(photo_play, zoom_pan_rotation_and_fade_of_a_shown_picture)
{
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"VIEW.JPG", magick_jpeg(640, 480)}};
    fmt_fixture::run("photo_play_view", [] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_EQ(open_and_wait(fmt_fixture::card_path("VIEW.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
        const dsp_rescale_postproc_t fit = ctx().c.rescale;
        EXPECT_EQ(fit.input_center_x, 320);
        EXPECT_EQ(fit.input_center_y, 240);

        // Zoom to 200 % and pan right by 20 output pixels: the centre moves, the scale doubles.
        const size_t zoomed = seen(HMSG_PLYR_PHOTO_ZOOMED);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(mw_arg_t(20u << 16), 200));
        EXPECT_EQ(seen(HMSG_PLYR_PHOTO_ZOOMED), zoomed + 1);
        EXPECT_EQ(sub_state(), int(PHOTO_SUB_SHOWN));
        EXPECT_EQ(ctx().c.zoom, 200u);
        EXPECT_EQ(ctx().c.rescale.input_center_x, 340);
        EXPECT_EQ(ctx().c.rescale.zoom_factor_x, 2 * fit.zoom_factor_x);

        // The pan check at 200 %: far to the right is cut, and at the right edge it answers 1.
        photo_pan_req_t far{1000, 0, 200};
        ply(PHOTO_FN_PAN_LIMIT, A(&far));
        EXPECT_GT(far.dx, 0);
        EXPECT_LT(far.dx, 1000);
        EXPECT_EQ((340 + far.dx) % 2, 0);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(mw_arg_t(uint32_t(far.dx) << 16), 200));
        photo_pan_req_t more{10, 0, 200};
        EXPECT_EQ(ply(PHOTO_FN_PAN_LIMIT, A(&more)), 1);
        EXPECT_EQ(more.dx, 0);

        // A quarter turn: width and height exchange roles in the window.
        const uint32_t decoded = iav_dec_copy().jpeg_frame_count;
        ply(PHOTO_CTRL_ROTATE | PLYR_CTRL_WAIT, 0x1000);
        EXPECT_EQ(ctx().c.rotation, 1u);
        EXPECT_EQ(ctx().c.dec.rotation, 1);
        EXPECT_EQ(ctx().c.fit[0].src_w, 480);
        EXPECT_EQ(ctx().c.fit[0].src_h, 640);
        EXPECT_EQ(iav_dec_copy().jpeg_frame_count, decoded + 1);

        // A fade of {0, 0} re-decodes at once; {-1, -1} only clears.
        ply(PHOTO_CTRL_FADE | PLYR_CTRL_WAIT, two_words(0, 0));
        EXPECT_EQ(iav_dec_copy().jpeg_frame_count, decoded + 2);
        ply(PHOTO_CTRL_FADE | PLYR_CTRL_WAIT, two_words(mw_arg_t(-1), mw_arg_t(-1)));
        EXPECT_EQ(iav_dec_copy().jpeg_frame_count, decoded + 2);
        ply(PHOTO_CTRL_FADE | PLYR_CTRL_WAIT, two_words(255, 1000));
        EXPECT_EQ(ctx().c.fade_time, 1000u);
        EXPECT_GT(ctx().c.setup.cross_fade_total_frames, 0u);
        ply(PHOTO_CTRL_FADE_CLEAR | PLYR_CTRL_WAIT, 0);
        EXPECT_EQ(ctx().c.fade_time, 0u);
        EXPECT_EQ(ctx().c.setup.cross_fade_total_frames, 0u);

        // A stop gives the picture up: the next zoom does nothing.
        ply(PHOTO_CTRL_STOP | PLYR_CTRL_WAIT, 0);
        EXPECT_EQ(sub_state(), int(PHOTO_SUB_READY));
        EXPECT_EQ(ctx().c.bobj, -1);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(0, 300));
        EXPECT_EQ(ctx().c.zoom, 200u);
    }, opt);
}

// What the LCD shows of a picture, against ImageMagick's rendering of the same view of the JPEG:
// the part around the pan centre the rescale record names, turned by -rotate and brought to the
// shown size by -resize. The shown window is where the screen is not black (the gradient has no
// black), and must have the record's size.
std::string ppm_of(const sim::screen_frame& f, int x0, int y0, int w, int h)
{
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = y0; y < y0 + h; ++y)
        out.append(reinterpret_cast<const char*>(f.rgb.data()) + (size_t(y) * size_t(f.w) + size_t(x0)) * 3, size_t(w) * 3);
    return out;
}

// The normalised RMSE `compare` prints, or 1 when it printed none.
double magick_rmse(const std::string& a, const std::string& b)
{
    const std::string out = fmt_fixture::sh("compare -metric RMSE " + a + " " + b + " null: 2>&1");
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

// A 640 x 480 JPEG shaded across as well as down, so that every turn and the mirror show;
// ImageMagick's output (empty when it made the file).
std::string make_shaded_jpeg(const std::string& path)
{
    return fmt_fixture::sh("convert -size 640x480 gradient:red-blue \\( -size 480x640 gradient:white-gray30 -rotate 90 "
                           "\\) -compose multiply -composite -sampling-factor 2x2 -quality 90 " + path + " 2>&1");
}

// The LCD's picture against ImageMagick's rendering of the same view of the JPEG src: the part
// around the pan centre that the rescale record r names, turned by -rotate (-1: -flop) and brought
// to the shown size by -resize. The shown window is where the screen is not black (the test
// pictures have no black), and must have the record's size.
// A picture too large to render quickly is given as src shrunk by an integer factor: the view's
// part of it is taken in its pixels.
void expect_view_matches(const sim::screen_frame& screen, const dsp_rescale_postproc_t& r, const std::string& src,
                         int rotate, int shrunk = 1)
{
    ASSERT_GT(screen.w, 0) << "nothing on the LCD";
    // The shown window: the box of the pixels that are not black.
    int x0 = screen.w, y0 = screen.h, x1 = -1, y1 = -1;
    for (int y = 0; y < screen.h; ++y)
        for (int x = 0; x < screen.w; ++x) {
            const uint8_t* p = &screen.rgb[(size_t(y) * size_t(screen.w) + size_t(x)) * 3];
            if (p[0] + p[1] + p[2] > 60)
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    ASSERT_GE(x1, x0) << "a black screen";
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    EXPECT_EQ(w, r.display_win_width);
    EXPECT_EQ(h, r.display_win_height);
    // The part of the picture shown, in the picture's orientation.
    const bool swaps = rotate == 90 || rotate == 270;
    const double pw = (swaps ? h : w) * 65536.0 / r.zoom_factor_x, ph = (swaps ? w : h) * 65536.0 / r.zoom_factor_y;
    const int cx0 = int(std::lround((r.input_center_x - pw / 2) / shrunk));
    const int cy0 = int(std::lround((r.input_center_y - ph / 2) / shrunk));
    const std::string shown = src + ".shown.ppm", want = src + ".want.ppm";
    std::ofstream(shown, std::ios::binary) << ppm_of(screen, x0, y0, w, h);
    const std::string turn = rotate < 0 ? "-flop" : "-rotate " + std::to_string(rotate);
    ASSERT_EQ(fmt_fixture::sh("convert " + src + " -crop " + std::to_string(std::lround(pw / shrunk)) + "x" +
                              std::to_string(std::lround(ph / shrunk)) + "+" + std::to_string(cx0) + "+" +
                              std::to_string(cy0) + " +repage " + turn + " -resize " + std::to_string(w) + "x" +
                              std::to_string(h) + "! " + want + " 2>&1"),
              "");
    EXPECT_LT(magick_rmse(shown, want), 0.02);
    std::remove(shown.c_str());
    std::remove(want.c_str());
}

TEST(photo_play, the_shown_view_matches_imagemagick_for_fit_pan_zoom_rotation_and_fade)
{
    const std::string dir = ::testing::TempDir();
    const std::string src = dir + "/photo_view_src.jpg";
    ASSERT_EQ(make_shaded_jpeg(src), "");
    const std::string jpeg = bytes_of(src);
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"VIEW.JPG", jpeg}};
    fmt_fixture::run("photo_play_magick", [&] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        sim::screen_frame screen;
        sim::harness_dsp().set_screen_tap([&](const sim::screen_frame& f) { screen = f; });
        ASSERT_EQ(open_and_wait(fmt_fixture::card_path("VIEW.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
        struct Case {
            const char* name;
            mw_cmd_t cmd;   // 0: the view as opened
            mw_arg_t a, b;  // the command's words (one for a rotation)
            int rotate;     // ImageMagick's -rotate, or -1 for -flop
        };
        const Case cases[] = {
            {"fit", 0, 0, 0, 0},
            {"zoom_200_pan_right_down", PHOTO_CTRL_ZOOM, mw_arg_t(40u << 16 | 30u), 200, 0},
            {"zoom_150", PHOTO_CTRL_ZOOM, 0, 150, 0},
            {"quarter_turn", PHOTO_CTRL_ROTATE, 0x1000, 0, 90},
            {"other_quarter_turn", PHOTO_CTRL_ROTATE, 0x2000, 0, 270},
            {"half_turn", PHOTO_CTRL_ROTATE, 0x3000, 0, 180},
            {"mirrored", PHOTO_CTRL_ROTATE, 0x4000, 0, -1},
            {"after_a_fade", PHOTO_CTRL_FADE, 0, 0, -1},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.cmd == PHOTO_CTRL_ROTATE)
                ply(c.cmd | PLYR_CTRL_WAIT, c.a);
            else if (c.cmd)
                ply(c.cmd | PLYR_CTRL_WAIT, two_words(c.a, c.b));
            dly_tsk(200); // a few frames composed since
            expect_view_matches(screen, ctx().c.rescale, src, c.rotate);
        }
        sim::harness_dsp().set_screen_tap(nullptr);
    }, opt);
    std::remove(src.c_str());
}

// A photo of the largest size the demuxer takes (12,000,000 pixels), coded by libjpeg's cjpeg with
// Huffman tables of its own (-optimize): the demuxer finds the tables not the standard ones, the
// picture is re-coded to them in the decoder's buffer on its way, decodes once and shows fitted to
// the LCD as ImageMagick brings the JPEG to that size (read at a quarter of its size by the JPEG
// decoder's own scaling: a full-size read and resize of 12 million pixels costs seconds).
TEST(photo_play, the_largest_photo_with_its_own_huffman_tables_is_recoded_and_shown)
{
    constexpr int W = 4000, H = 3000, SHRUNK = 4;
    const std::string dir = ::testing::TempDir();
    const std::string ppm = dir + "/photo_large.ppm", src = dir + "/photo_large_src.jpg",
                      quarter = dir + "/photo_large_quarter.png";
    {
        // Shaded across as well as down.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << W << " " << H << "\n255\n";
        std::vector<uint8_t> row(size_t(W) * 3);
        for (int y = 0; y < H; ++y) {
            const int shade = 255 - 180 * y / H;
            for (int x = 0; x < W; ++x) {
                row[size_t(x) * 3] = uint8_t((255 - 255 * x / W) * shade / 255);
                row[size_t(x) * 3 + 1] = uint8_t(60 * shade / 255);
                row[size_t(x) * 3 + 2] = uint8_t(255 * x / W * shade / 255);
            }
            out.write(reinterpret_cast<const char*>(row.data()), std::streamsize(row.size()));
        }
    }
    ASSERT_EQ(fmt_fixture::sh("cjpeg -optimize -quality 90 -sample 2x2 -outfile " + src + " " + ppm + " 2>&1"), "");
    std::remove(ppm.c_str());
    ASSERT_EQ(fmt_fixture::sh("convert -define jpeg:size=" + std::to_string(W / SHRUNK) + "x" +
                              std::to_string(H / SHRUNK) + " " + src + " " + quarter + " 2>&1"),
              "");
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"LARGE.JPG", bytes_of(src)}};
    fmt_fixture::run("photo_play_large", [&] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        sim::screen_frame screen;
        sim::harness_dsp().set_screen_tap([&](const sim::screen_frame& f) { screen = f; });
        const uint32_t before = iav_dec_copy().jpeg_frame_count;
        ASSERT_EQ(open_and_wait(fmt_fixture::card_path("LARGE.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
        EXPECT_TRUE(mw_printed("Exifdemux: !DHT found", 400)) << "the tables taken for the standard ones";
        EXPECT_FALSE(mw_printed("transcode fail", 400));
        EXPECT_EQ(iav_dec_copy().jpeg_frame_count, before + 1);
        EXPECT_EQ(ctx().c.pic_w, W);
        EXPECT_EQ(ctx().c.pic_h, H);
        dly_tsk(200); // a few frames composed since
        expect_view_matches(screen, ctx().c.rescale, quarter, 0, SHRUNK);
        sim::harness_dsp().set_screen_tap(nullptr);
    }, opt);
    std::remove(src.c_str());
    std::remove(quarter.c_str());
}

// The keep-YUV copy: the whole picture kept at the OSD layer's resolution and, while the photo is
// zoomed, pasted into the picture the LCD shows with a frame around it and one around the part
// the zoomed window shows. The DSP's rescaled picture is what the LCD shows, so the paste is seen
// there: against ImageMagick's -resize of the whole JPEG to the overview's size.
TEST(photo_play, the_kept_copy_shows_as_the_overview_of_a_zoomed_photo)
{
    const std::string dir = ::testing::TempDir();
    const std::string src = dir + "/photo_keep_src.jpg";
    ASSERT_EQ(make_shaded_jpeg(src), "");
    fmt_fixture::options opt;
    opt.boot_dsp = true;
    opt.files = {{"KEEP.JPG", bytes_of(src)}};
    fmt_fixture::run("photo_play_keep", [&] {
        bring_up();
        if (::testing::Test::HasFatalFailure())
            return;
        sim::screen_frame screen;
        sim::harness_dsp().set_screen_tap([&](const sim::screen_frame& f) { screen = f; });
        const auto rects = [] {
            std::array<int32_t, 8> r{};
            ply(PHOTO_FN_OVERVIEW_RECTS, A(r.data()));
            return r;
        };
        // The shown picture's planes as the DSP reports them.
        const auto shown = [] {
            photo_yuv_t pic{};
            uint32_t pitch = 0, y = 0, uv = 0;
            uint16_t w = 0, h = 0;
            if (iav_get_jpeg_rescale_info(&pitch, &w, &h, &y, &uv) == 0)
                pic = {static_cast<uint8_t*>(dram_virt(y)), static_cast<uint8_t*>(dram_virt(uv)), int32_t(pitch), w, h};
            return pic;
        };
        // The screen's overview area against the whole photo brought to its size.
        const auto overview_rmse = [&](const std::array<int32_t, 8>& r) {
            const std::string got = dir + "/photo_keep_got.ppm", want = dir + "/photo_keep_want.ppm";
            std::ofstream(got, std::ios::binary) << ppm_of(screen, r[0], r[1], r[2], r[3]);
            EXPECT_EQ(fmt_fixture::sh("convert " + src + " -resize " + std::to_string(r[2]) + "x" +
                                      std::to_string(r[3]) + "! " + want + " 2>&1"),
                      "");
            const double e = magick_rmse(got, want);
            std::remove(got.c_str());
            std::remove(want.c_str());
            return e;
        };

        // Mode 2: a copy, its event, no overview.
        ASSERT_EQ(ply(PHOTO_FN_KEEP_YUV, 2), 0);
        size_t copies = seen(HMSG_PLYR_PHOTO_COPY);
        ASSERT_EQ(open_and_wait(fmt_fixture::card_path("KEEP.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
        EXPECT_EQ(seen(HMSG_PLYR_PHOTO_COPY), copies + 1);
        const photo_rect_t kept = ctx().c.ycopy[0].kept;
        const disp_vout_dev_t dev = [] {
            disp_vout_dev_t d{};
            mw_display_cmd(DISP_GET_DEVICE, 0, A(&d));
            return d;
        }();
        ASSERT_GT(dev.layer_win[1].w, 0);
        EXPECT_GT(kept.w, 0);
        EXPECT_LE(kept.w, dev.layer_win[1].w);
        EXPECT_EQ(kept.w, (ctx().c.rescale.display_win_width * dev.layer_win[1].w / dev.layer_win[0].w) & ~1);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(0, 200));
        EXPECT_EQ(rects(), (std::array<int32_t, 8>{})) << "mode 2 draws no overview";

        // Mode 1 at zoom 100: the visible region is the whole overview.
        ASSERT_EQ(ply(PHOTO_FN_KEEP_YUV, 1), 0);
        ASSERT_EQ(open_and_wait(fmt_fixture::card_path("KEEP.JPG"), 0), HMSG_PLYR_PHOTO_DECODED);
        std::array<int32_t, 8> r = rects();
        EXPECT_GT(r[2], 0);
        EXPECT_EQ((std::array<int32_t, 4>{r[0], r[1], r[2], r[3]}), (std::array<int32_t, 4>{r[4], r[5], r[6], r[7]}));

        // Zoomed without frames: the overview on the LCD is the whole photo, the visible region
        // the zoomed part inside it.
        ply(PHOTO_FN_OVERVIEW_FRAME, 0x000f0b00);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(mw_arg_t(60u << 16), 200));
        dly_tsk(200);
        r = rects();
        ASSERT_GT(r[2], 16);
        ASSERT_GT(r[3], 16);
        EXPECT_LT(r[6], r[2]);
        EXPECT_LT(r[7], r[3]);
        EXPECT_GE(r[4], r[0]);
        EXPECT_GE(r[5], r[1]);
        EXPECT_LE(r[4] + r[6], r[0] + r[2]);
        EXPECT_GT(r[4], r[0]) << "panned right: the visible region moved right";
        EXPECT_LT(overview_rmse(r), 0.03);
        // A re-decode while zoomed makes a new copy: of the whole photo still.
        ply(PHOTO_CTRL_FADE | PLYR_CTRL_WAIT, two_words(0, 0));
        dly_tsk(200);
        EXPECT_EQ(ctx().c.zoom, 200u);
        EXPECT_EQ(rects(), r);
        EXPECT_LT(overview_rmse(r), 0.03);

        // With frames: the outer frame in colour 15 around the overview, the inner in 11 around
        // the visible region, each 2 pixels wide (a thickness byte of 1).
        ply(PHOTO_FN_OVERVIEW_FRAME, 0x010f0b01);
        ply(PHOTO_CTRL_ZOOM | PLYR_CTRL_WAIT, two_words(0, 200));
        r = rects();
        disp_osd_buf_t osd{};
        mw_display_cmd(DISP_GET_OSD_BUF, 0, A(&osd));
        const photo_yuv_t pic = shown();
        ASSERT_NE(pic.y, nullptr);
        const auto luma = [&](int32_t x, int32_t y) { return pic.y[size_t(y) * size_t(pic.pitch) + size_t(x)]; };
        const int32_t mid_y = r[1] + r[3] / 2;
        EXPECT_EQ(luma(r[0], mid_y), osd.ycc[15][0]);
        EXPECT_EQ(luma(r[0] + 1, mid_y), osd.ycc[15][0]);
        EXPECT_EQ(luma(r[4], r[5] + r[7] / 2), osd.ycc[11][0]);
        EXPECT_EQ(luma(r[4] + 1, r[5] + r[7] / 2), osd.ycc[11][0]);
        EXPECT_EQ(pic.uv[size_t(mid_y) * size_t(pic.pitch) + size_t(r[0] & ~1)], osd.ycc[15][1]);
        sim::harness_dsp().set_screen_tap(nullptr);
    }, opt);
    std::remove(src.c_str());
}

} // namespace photo_play_test
