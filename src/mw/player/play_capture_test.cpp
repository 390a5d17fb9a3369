// Pictures captured from a paused movie, as the video player's capture key and the recovery's
// thumbnail take them, through the media API on a camera with a card and the DSP decoding: a
// JPEG photo exiftool reads, its picture the movie's frame that was shown (ffmpeg's frame of
// the clip, SSIM), the movie's thumbnail file beside it; a card without room refuses the capture
// and keeps no file; captures after a refusal still work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_pbcap.h"
#include "src/fio/fs_test_util.h"
#include "src/mw/fmt/avi/avi_layout.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "tests/support/core_log_lines.h"

namespace play_capture_test {

using namespace play_e2e;

constexpr int W = 1280, H = 720, FPS = 30, GOP = 15;
constexpr const char* MOVIE = "DCIM/100MEDIA/TAVO0001.MP4";
constexpr const char16_t* MOVIE_PATH = u"D:\\DCIM\\100MEDIA\\TAVO0001.MP4";
const dcf_create_args_t DCF_ARGS{nullptr, u"DCIM", u"MEDIA", u"TAVO"};

const std::string& clip()
{
    static const std::string c = make_clip("capture720p.mp4", W, H, FPS, 2, GOP, true);
    return c;
}

// The player on the movie, the DCF naming on the card, the movie paused a second in.
void play_and_pause()
{
    set_gop_entry(clip(), GOP);
    ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
    ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
    for (uint32_t& b : dmf_vrtype_map)
        b = DMF_BIND_DCF;
    ASSERT_EQ(VMP_play_open(MOVIE_PATH, 2), 0);
    dly_tsk(1000);
    ASSERT_EQ(VMP_play_do_op(312, 0), 0);
    dly_tsk(300);
}

int capture_state() { return mw_recorder_cmd(REC_GET_STATE, mw_arg_t(mw_impl_ids().pbcapture_recorder), 0); }

bool logged(const std::string& what)
{
    for (const std::string& l : core_log_tail(400))
        if (l.find(what) != std::string::npos)
            return true;
    return false;
}

std::vector<std::string> card_files(const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(card_image()))
        if (p.size() > 4 && p.substr(p.size() - 4) == ext)
            out.push_back(p.substr(2));
    return out;
}

std::string copy_out(const std::string& on_card, const std::string& host_name)
{
    const std::string host = host_dir() + "/" + host_name;
    sh("rm -f " + host);
    const std::string out = fstest::mtools("mcopy", card_image(), "::" + on_card + " " + host);
    EXPECT_TRUE(fstest::ok(out)) << out;
    return host;
}

// exiftool's value of a tag ("" when absent).
std::string exif(const std::string& file, const std::string& tag)
{
    std::string v = sh("exiftool -s -s -s -" + tag + " " + file + " 2>&1");
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    return v;
}

// SSIM (all planes) of a picture file against frame n of the clip, as ffmpeg measures it; shape
// makes the clip's frame into what the picture should be (a scale and pad for a thumbnail).
double ssim_against_frame(const std::string& picture, int n, const std::string& shape = "")
{
    const std::string out = sh("ffmpeg -v info -nostats -i " + picture + " -i " + clip() +
                               " -lavfi \"[0:v]format=yuv420p[a];[1:v]select=eq(n\\," + std::to_string(n) + ")" +
                               shape + ",format=yuv420p[b];[a][b]ssim\" -frames:v 1 -f null - 2>&1");
    const size_t at = out.find("All:");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 4);
}

// The mean luma of 12 rows of a 160-wide picture from row y on.
double band_luma(const std::string& picture, int y)
{
    const std::string raw =
        sh("ffmpeg -v error -i " + picture + " -vf crop=160:12:0:" + std::to_string(y) + ",format=gray -f rawvideo -");
    double sum = 0;
    for (const char c : raw)
        sum += double(uint8_t(c));
    return raw.size() == 160 * 12 ? sum / double(raw.size()) : -1.0;
}

// The pipe refuses every transition but idle to capturing (a second capture among them) with
// room on the card, where a capture would start.
TEST(play_capture, a_paused_frame_becomes_a_photo_and_the_movies_thumbnail)
{
    const std::vector<std::string> frames = framemd5(clip());
    ASSERT_EQ(frames.size(), size_t(2 * FPS));
    options o;
    o.files = {{MOVIE, clip()}};
    std::string shown_md5;
    run("capture", [&] {
        ASSERT_GE(mw_impl_ids().pbcapture_recorder, 1) << "the playback-capture recorder is registered";
        play_and_pause();
        ASSERT_FALSE(pictures().empty());
        const size_t held = pictures().size();
        ASSERT_EQ(VMP_play_capture_frame(0), 0);
        EXPECT_EQ(capture_state(), 0) << "the capture is over when the call returns";
        // The movie's thumbnail: 160 x 120, the 16:9 picture letterboxed.
        ASSERT_EQ(VMP_play_capture_frame(1), 0);
        EXPECT_EQ(capture_state(), 0);
        EXPECT_LE(pictures().size(), held + 1) << "the captures kept the movie paused";
        hash_pictures();
        shown_md5 = pictures().back().md5;
        // A second capture of the same picture makes a second photo.
        ASSERT_EQ(VMP_play_capture_frame(0), 0);
        EXPECT_EQ(capture_state(), 0);
        // The pipe's one transition: idle to capturing. Any other is refused and the state stays.
        rec_pbcap_inst_t* p = rec_pbcap_at(0);
        ASSERT_NE(p, nullptr);
        struct transition {
            const char* name;
            uint8_t from;
            uint32_t target;
        };
        constexpr transition REFUSED[] = {
            {"idle_to_preview", REC_STATE_IDLE, REC_STATE_PREVIEW},
            {"a_second_capture_while_capturing", REC_STATE_STILL_CAPTURE, REC_STATE_STILL_CAPTURE},
            {"capturing_to_idle", REC_STATE_STILL_CAPTURE, REC_STATE_IDLE},
        };
        for (const transition& t : REFUSED) {
            SCOPED_TRACE(t.name);
            p->state = t.from;
            EXPECT_EQ(rec_pbcap_state_handler(REC_MSG_TRANSIT, mw_arg_t(t.target | REC_REQ_SILENT), 0), -1);
            EXPECT_EQ(p->state, t.from);
        }
        // The mux manager's end of a capture brings the pipe back to idle.
        EXPECT_EQ(rec_pbcap_state_handler(REC_EV_RAW_TAKEN, 0, 0), 0);
        EXPECT_EQ(p->state, REC_STATE_IDLE);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    const auto at = std::find(frames.begin(), frames.end(), shown_md5);
    ASSERT_NE(at, frames.end()) << "the shown picture is a frame of the clip";
    const int n = int(at - frames.begin());

    const std::vector<std::string> photos = card_files(".JPG");
    ASSERT_EQ(photos.size(), 2u) << testing::PrintToString(dmfcard::mdir_all(card_image()));
    for (size_t i = 0; i < photos.size(); ++i) {
        SCOPED_TRACE(photos[i]);
        const std::string jpg = copy_out(photos[i], "capture" + std::to_string(i) + ".jpg");
        EXPECT_EQ(exif(jpg, "Error"), "");
        EXPECT_EQ(exif(jpg, "ImageWidth"), std::to_string(W));
        EXPECT_EQ(exif(jpg, "ImageHeight"), std::to_string(H));
        EXPECT_EQ(exif(jpg, "ExifImageWidth"), std::to_string(W));
        EXPECT_NE(exif(jpg, "ThumbnailLength"), "") << "the photo carries its thumbnail";
        const double ssim = ssim_against_frame(jpg, n);
        EXPECT_GE(ssim, 0.95) << "frame " << n;
    }
    const std::vector<std::string> thumbs = card_files(".THM");
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0], "/DCIM/100MEDIA/TAVO0001.THM") << "the thumbnail belongs to the movie";
    const std::string thm = copy_out(thumbs[0], "capture.thm.jpg");
    EXPECT_EQ(sh("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + thm),
              "160,120\n");
    // The 16:9 picture letterboxed into 4:3: 15 black rows above and below it (the fine test
    // pattern at 160 x 90 keeps the SSIM of two different scalers lower than a photo's).
    EXPECT_LT(band_luma(thm, 0), 8.0);
    EXPECT_LT(band_luma(thm, 108), 8.0);
    EXPECT_GT(band_luma(thm, 54), 60.0);
    EXPECT_GE(ssim_against_frame(thm, n, ",scale=160:90,pad=160:120:0:15:black"), 0.75) << "frame " << n;
    EXPECT_TRUE(dmfcard::fsck_clean(card_image())) << dmfcard::fsck(card_image());
    std::remove(card_image().c_str());
}

// A card whose free space is below the picture's size plus the 1 MB margin: the capture is
// refused before anything is coded, no file is made and the recorder stays idle for the next.
TEST(play_capture, a_card_without_room_refuses_the_capture_and_keeps_no_file)
{
    const std::string filler = host_dir() + "/filler.bin";
    sh("head -c " + std::to_string(14 * 1024 * 1024) + " /dev/zero > " + filler);
    options o;
    o.card_sectors = 32 * 1024; // 16 MB
    o.files = {{MOVIE, clip()}, {"FILLER.BIN", filler}};
    run("capture_full", [&] {
        play_and_pause();
        ASSERT_EQ(VMP_play_capture_frame(0), 0);
        EXPECT_TRUE(logged("Not enough freespace to capture"));
        EXPECT_EQ(capture_state(), 0);
        EXPECT_LT(mw_get_cur_freespace(), W * H / 1024 + 1024);
        EXPECT_EQ(mw_rec_core().required_kb, uint32_t(W * H / 1024 + 1024));
        EXPECT_EQ(mw_rec_core().space_ok, 0);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
    }, o);
    sh("rm -f " + filler);
    EXPECT_TRUE(card_files(".JPG").empty());
    EXPECT_TRUE(dmfcard::fsck_clean(card_image())) << dmfcard::fsck(card_image());
    std::remove(card_image().c_str());
}

// The shown photo captured again (the photo pipe in its still-capture state, the playback-capture
// kind writing a new photo): a second JPEG on the card with its EXIF and thumbnail, its picture
// the shown one.
TEST(play_capture, a_shown_photo_becomes_a_new_photo)
{
    const std::string source = host_dir() + "/shown.jpg";
    ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(W) + "x" + std::to_string(H) +
                 " -frames:v 1 -pix_fmt yuvj420p -q:v 2 " + source + " 2>&1"),
              "");
    options o;
    o.files = {{"DCIM/100MEDIA/TAVO0001.JPG", source}};
    run("capture_photo", [] {
        hdmi_on(); // a photo is decoded for an output in use
        ASSERT_EQ(VMP_config(STM_PLAY, STM_PHOTO_PLYR), 0);
        ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
        for (uint32_t& b : dmf_vrtype_map)
            b = DMF_BIND_DCF;
        EXPECT_EQ(VMP_play_capture_jpeg(), -1) << "no picture shown yet";
        // The shown picture kept in the pipe's own buffers: the display stays frozen on it.
        VMP_play_cmd_20d(1);
        ASSERT_EQ(VMP_play_open(u"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", 100), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_PHOTO_DECODED, 3000));
        dly_tsk(100);
        ASSERT_EQ(VMP_play_capture_jpeg(), 0);
        EXPECT_EQ(capture_state(), 0) << "the capture is over when the call returns";
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    const std::vector<std::string> photos = card_files(".JPG");
    ASSERT_EQ(photos.size(), 2u) << testing::PrintToString(dmfcard::mdir_all(card_image()));
    const std::string jpg = copy_out(photos[1], "captured_photo.jpg");
    EXPECT_EQ(exif(jpg, "Error"), "");
    EXPECT_EQ(exif(jpg, "ImageWidth"), std::to_string(W));
    EXPECT_EQ(exif(jpg, "ImageHeight"), std::to_string(H));
    EXPECT_EQ(exif(jpg, "ExifImageWidth"), std::to_string(W));
    EXPECT_EQ(exif(jpg, "ExifImageHeight"), std::to_string(H));
    EXPECT_NE(exif(jpg, "ThumbnailLength"), "") << "the photo carries its thumbnail";
    const std::string out = sh("ffmpeg -v info -nostats -i " + jpg + " -i " + source +
                               " -lavfi \"[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]ssim\" -f null - 2>&1");
    const size_t at = out.find("All:");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(std::atof(out.c_str() + at + 4), 0.95);
    EXPECT_TRUE(dmfcard::fsck_clean(card_image())) << dmfcard::fsck(card_image());
    std::remove(card_image().c_str());
    std::remove(source.c_str());
}

// A capture into the movie itself (kind 2): the paused frame's thumbnail goes into the camera AVI's
// reserved thumbnail chunk through the AVI editor, while the player still holds the movie open;
// the rest of the movie stays byte for byte, no file is added, and the movie still plays clean. An
// MP4 has no such chunk: its editor refuses and the movie stays as it was.
TEST(play_capture, a_paused_frame_becomes_the_thumbnail_inside_the_movie)
{
    constexpr uint32_t THM_RESERVE = 0x2000;
    constexpr const char* AVI = "DCIM/100MEDIA/TAVO0002.AVI";
    const std::string avi_host = host_dir() + "/capture_into.avi";
    {
        namespace fx = fmt_fixture;
        fx::options ro;
        ro.card_sectors = 128 * 1024;
        fx::run("capture_into_rec", [&] {
            ASSERT_TRUE(fx::start_camera());
            ASSERT_EQ(fmt_avimux.set(nullptr, MW_FMT_SET_AVI_THM_RESERVE, THM_RESERVE), 0);
            fx::recording_options o;
            o.audio = fx::sound::aac;
            o.width = 320;
            o.height = 180;
            o.sound_seconds = 1;
            fx::recording rec(o);
            ASSERT_TRUE(fx::record_card_movie(&fmt_avimux, rec, "CAM.AVI", 1000, AVI_IDX_BUF_SIZE));
        }, ro);
        std::ofstream(avi_host, std::ios::binary) << fx::card_file("CAM.AVI");
        std::remove(fx::card_image().c_str());
    }
    const std::string before = fmt_fixture::read_file(avi_host);
    const size_t chunk = before.find("\xa9thm");
    ASSERT_NE(chunk, std::string::npos) << "the recording reserved its thumbnail";
    const std::string small = make_clip("capture_into.mp4", 320, 240, FPS, 1, GOP, false);
    options o;
    o.files = {{MOVIE, small}, {AVI, avi_host}};
    run("capture_into", [&] {
        set_gop_entry(small, GOP);
        ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
        ASSERT_EQ(VMP_config_dmf(DMF_STYPE_DCF, VMP_KIND_ALL, &DCF_ARGS), 0);
        for (uint32_t& b : dmf_vrtype_map)
            b = DMF_BIND_DCF;
        ASSERT_EQ(VMP_play_open(MOVIE_PATH, 2), 0);
        dly_tsk(500);
        ASSERT_EQ(VMP_play_do_op(312, 0), 0);
        dly_tsk(300);
        EXPECT_EQ(VMP_play_capture_frame(2), 0);
        EXPECT_EQ(capture_state(), 0);
        EXPECT_TRUE(logged("edtmgr_iso_update_thumbnail(): file operation failed")) << "the MP4 editor refuses";
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        ASSERT_EQ(VMP_play_open(u"D:\\DCIM\\100MEDIA\\TAVO0002.AVI", 2), 0);
        dly_tsk(500);
        ASSERT_EQ(VMP_play_do_op(312, 0), 0);
        dly_tsk(300);
        EXPECT_EQ(VMP_play_capture_frame(2), 0);
        EXPECT_EQ(capture_state(), 0) << "the capture is over when the call returns";
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
    EXPECT_TRUE(card_files(".THM").empty()) << "nothing beside the movies";
    EXPECT_TRUE(card_files(".JPG").empty());
    const std::string mp4 = copy_out(MOVIE, "capture_into_after.mp4");
    EXPECT_EQ(fmt_fixture::read_file(mp4), fmt_fixture::read_file(small)) << "the MP4 has no thumbnail to take";
    const std::string after = fmt_fixture::read_file(copy_out(AVI, "capture_into_after.avi"));
    ASSERT_EQ(after.size(), before.size());
    const size_t body = chunk + 8, end = chunk + THM_RESERVE;
    EXPECT_EQ(after.substr(0, body), before.substr(0, body));
    EXPECT_EQ(after.substr(end), before.substr(end)) << "the movie around its thumbnail as it was";
    const uint32_t len = uint32_t(uint8_t(after[body])) | uint32_t(uint8_t(after[body + 1])) << 8 |
                         uint32_t(uint8_t(after[body + 2])) << 16 | uint32_t(uint8_t(after[body + 3])) << 24;
    ASSERT_GT(len, 0u);
    ASSERT_LE(len, THM_RESERVE - 12);
    const std::string thm = host_dir() + "/capture_into_thm.jpg";
    std::ofstream(thm, std::ios::binary) << after.substr(body + 4, len);
    EXPECT_EQ(sh("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + thm),
              "160,120\n");
    EXPECT_EQ(sh("ffmpeg -v error -i " + host_dir() + "/capture_into_after.avi -f null - 2>&1"), "");
    EXPECT_TRUE(dmfcard::fsck_clean(card_image())) << dmfcard::fsck(card_image());
    for (const std::string& f : {avi_host, thm, mp4, small, host_dir() + "/capture_into_after.avi", card_image()})
        std::remove(f.c_str());
}

} // namespace play_capture_test
