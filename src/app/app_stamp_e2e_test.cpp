// The date stamp in a real recording: the stamp set up as the recording applets set it up, a
// short movie recorded with it, a frame decoded with ffmpeg and the stamp's place read back by
// tesseract.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/app/app_osd_layout.h"
#include "tests/support/screen_text.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_stamp.h"
#include "src/app/app_status.h"
#include "src/fio/ff.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/display.h"
#include "src/ui/gfx_blend.h"
#include "src/ui/gfx_module.h"
#include "src/ui/gfx_res.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_bytes.h"

namespace e2e = rec_e2e;

namespace {

constexpr int PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t REC_VIDEO_MODE = 0xba00200bu, REC_GBLEND_ON = 0xba002058u;
constexpr uint32_t MODE_720P = 7; // 1280 x 720 in the sensor's table
constexpr int W = 1280, H = 720;

mw_arg_t pipe() { return mw_arg_t(mw_impl_ids().av_recorder); }

// Paths are UTF-16 on this camera (every task names its files so).
void copy_to_card(const std::string& host, const std::u16string& card_path)
{
    const std::vector<char> b = test_support::file_bytes<std::vector<char>>(host);
    ASSERT_FALSE(b.empty()) << host;
    ff_file_t* out = ff_fopen(card_path.c_str(), u"w");
    ASSERT_NE(out, nullptr) << host;
    ASSERT_EQ(ff_fwrite(b.data(), 1, uint32_t(b.size()), out), int(b.size()));
    ff_fclose(out);
}

// The stamp's box of a frame: pixels near the text colour (palette 31) white, the rest black,
// enlarged, read as one line.
std::string read_stamp(const std::string& frame, const stamp_area_t& a, const test_support::temp_dir& dir)
{
    const std::string geo = std::to_string(a.draw_w + 8) + "x" + std::to_string(a.draw_h + 8) + "+" +
                            std::to_string(a.x - 4) + "+" + std::to_string(a.y - 4);
    const std::string png = dir.file("stamp_" + std::to_string(a.object) + ".png");
    e2e::sh("convert " + frame + " -crop " + geo + " +repage -fuzz 22% -fill white -opaque 'rgb(0,102,153)' " +
            "-fill black +opaque white -bordercolor black -border 16 -scale 300% -negate " + png);
    const std::string out = e2e::sh("OMP_THREAD_LIMIT=1 tesseract " + png + " - --psm 7 -l eng 2>/dev/null");
    return out.substr(0, out.find('\n'));
}

// The text pixels of a blending area's current buffer (drawn, and nearer the text colour's luma
// than the outline's) as a grey picture of the drawn size: 255 text, 0 the rest.
std::vector<uint8_t> area_mask(int area, const stamp_area_t& a)
{
    disp_osd_buf_t rec{};
    mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&rec));
    const int text = rec.ycc[31][0], outline = rec.ycc[20][0];
    const gb_area_t* g = gblend_area(area);
    std::vector<uint8_t> out(size_t(a.draw_w) * size_t(a.draw_h), 0);
    if (!g || !g->valid)
        return out;
    const int k = g->current;
    for (int y = 0; y < a.draw_h && y < g->height; ++y)
        for (int x = 0; x < a.draw_w && x < g->width; ++x) {
            const size_t at = size_t(y) * size_t(g->width) + size_t(x);
            const int l = g->luma[k][at];
            const bool is_text = g->alpha[k][at] != 0 && std::abs(l - text) < std::abs(l - outline);
            out[size_t(y) * size_t(a.draw_w) + size_t(x)] = is_text ? 255 : 0;
        }
    return out;
}

void write_pgm(const std::string& path, const std::vector<uint8_t>& px, int w, int h)
{
    std::ofstream f(path, std::ios::binary);
    f << "P5\n" << w << " " << h << "\n255\n";
    f.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
}

// The same mask taken from the decoded frame: pixels near the text colour (palette 31).
std::string frame_mask(const std::string& frame, const stamp_area_t& a, const test_support::temp_dir& dir)
{
    const std::string geo = std::to_string(a.draw_w) + "x" + std::to_string(a.draw_h) + "+" + std::to_string(a.x) +
                            "+" + std::to_string(a.y);
    const std::string pgm = dir.file("frame_mask_" + std::to_string(a.object) + ".pgm");
    e2e::sh("convert " + frame + " -crop " + geo + " +repage -fuzz 22% -fill white -opaque 'rgb(0,102,153)' " +
            "-fill black +opaque white -colorspace gray " + pgm);
    return pgm;
}

// ImageMagick's normalised RMSE between two pictures of one size (1 when it cannot tell).
double rmse(const std::string& a, const std::string& b)
{
    const std::string out = e2e::sh("compare -metric RMSE " + a + " " + b + " null: 2>&1");
    const size_t open = out.find('(');
    return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

TEST(app_stamp_e2e, the_recorded_picture_carries_the_clocks_own_date)
{
    stamp_area_t date{}, seconds{};
    int32_t layers = -1;
    // The date area as drawn for the recording (2045) and as it would have been in 2012.
    std::vector<uint8_t> mask_2045, mask_2012;
    e2e::run("stamp", [&] {
        // The OSD's resources on the card; the screens' start-up.
        ASSERT_EQ(ff_mkdir(u"d:\\resource"), 0);
        for (const char* f : {"fonts.bin", "strings.bin", "bitmaps.bin"}) {
            std::u16string card = u"d:\\resource\\";
            for (const char* c = f; *c; ++c)
                card.push_back(char16_t(*c));
            copy_to_card(std::string(OSD_RES_DIR) + "/" + f, card);
        }
        ASSERT_EQ(app_osd_gui_init(GFX_SRC_DIR), 0);

        // A 720p movie.
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        ASSERT_EQ(mw_recorder_cmd(REC_VIDEO_MODE, pipe(), 0), 0);
        const uint32_t size[5] = {1, W, H, 2, 0};
        ASSERT_EQ(VMP_rec_cmd_200a(size), 0);
        e2e::configure_movie(SPLIT_RESTART, 30);
        ASSERT_EQ(mw_recorder_cmd(REC_GBLEND_ON, pipe(), 1), 0);

        // The clock past the years the camera used to stamp, the brand, date and time stamp.
        profile_install_default();
        app_pref_t& p = *app_pref_live();
        p.video_system = 0;
        p.video_resolution = MODE_720P;
        p.stamp_mode = 3;
        p.language = 2;
        p.gps_on = 0;
        rtc_init();
        rtc_tm_t t{};
        t.year = 2045, t.mon = 11, t.mday = 31, t.hour = 23, t.min = 59, t.sec = 30;
        rtc_set_time(&t);
        sys_status.date_relayout = 1;
        sys_status.gps_relayout = 1;
        layers = stamp_setup(1);
        date = stamp_area(1);
        seconds = stamp_area(2);

        mask_2045 = area_mask(1, date);

        ASSERT_EQ(e2e::go(RECORD), RECORD);
        dly_tsk(3000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        t.year = 2012;
        rtc_set_time(&t);
        stamp_setup(1);
        ASSERT_EQ(stamp_area(1).draw_w, date.draw_w);
        mask_2012 = area_mask(1, date);
        EXPECT_EQ(stamp_remove_layers(), 0);
        EXPECT_EQ(stamp_registered_targets(), 0u);
    });
    ASSERT_EQ(layers, 2);
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "stamp");
    ASSERT_EQ(files.size(), 1u);
    e2e::expect_plays(files[0], W, H);

    test_support::temp_dir dir("app_stamp_e2e", test_support::temp_dir::keep::on_failure);
    const std::string movie = e2e::host_copy(e2e::card_image(), files[0].name, "stamp_frame.mp4");
    const std::string frame = dir.file("frame.png");
    EXPECT_EQ(e2e::sh("ffmpeg -v error -ss 1 -i " + movie + " -frames:v 1 -y " + frame), "");
    // The seconds read back; the date line matches the area drawn with the clock's year, and
    // not the one it would have had with the year the camera used to put in its place.
    const std::string got_seconds = read_stamp(frame, seconds, dir);
    EXPECT_LE(camtest::edit_distance(got_seconds, "30"), 1u) << "read \"" << got_seconds << "\"";
    // Only the columns where the two years differ tell them apart; all three pictures are cut
    // to those and softened alike, so that the codec's edges weigh little.
    int first = date.draw_w, last = -1;
    for (int y = 0; y < date.draw_h; ++y)
        for (int x = 0; x < date.draw_w; ++x)
            if (mask_2045[size_t(y) * size_t(date.draw_w) + size_t(x)] != mask_2012[size_t(y) * size_t(date.draw_w) + size_t(x)])
                first = std::min(first, x), last = std::max(last, x);
    ASSERT_LT(first, last);
    write_pgm(dir.file("mask_2045.pgm"), mask_2045, date.draw_w, date.draw_h);
    write_pgm(dir.file("mask_2012.pgm"), mask_2012, date.draw_w, date.draw_h);
    const std::string cut = " -crop " + std::to_string(last - first + 1) + "x" + std::to_string(date.draw_h) + "+" +
                            std::to_string(first) + "+0 +repage -blur 0x1.5 ";
    const std::string seen = frame_mask(frame, date, dir);
    for (const char* f : {"mask_2045", "mask_2012", "seen"}) {
        const std::string in = std::string(f) == "seen" ? seen : dir.file(std::string(f) + ".pgm");
        e2e::sh("convert " + in + cut + dir.file(std::string(f) + "_cut.pgm"));
    }
    const double right = rmse(dir.file("seen_cut.pgm"), dir.file("mask_2045_cut.pgm"));
    const double wrong = rmse(dir.file("seen_cut.pgm"), dir.file("mask_2012_cut.pgm"));
    std::printf("year columns against the frame: 2045 %.3f, 2012 %.3f\n", right, wrong);
    EXPECT_LT(right * 1.5, wrong);
    // At the bottom right of the 720p frame.
    EXPECT_EQ(W - seconds.x - seconds.draw_w, W / 15);
    EXPECT_EQ(H - seconds.y - seconds.draw_h, H / 15);
}

} // namespace
