// Pictures taken beside the live picture, as a user finds them on the card: a picture during a
// recording and an MJPEG still series, each picture a JPEG file of its own, the movie around
// them whole. The pictures go through the camera's EXIF muxer, seen through a thin table of the
// test that notes each file's size and can fail a picture as a card that stopped taking data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/fmt/exif/exif_mux.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_piv.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"

namespace e2e = rec_e2e;

namespace rec_e2e_piv_test {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr mw_cmd_t PIV_MODE = 0xba002007u, PIV = 0xba002009u, PIV_BUSY = 0xba002049u;
constexpr mw_cmd_t CAVLC = 0xba002026u;
constexpr mw_cmd_t MJPEG_RATE = 0xba002041u, FILE_FORMAT = 0xba002015u;
constexpr uint32_t STM_STILL = 4;
constexpr uint32_t PIPE_AV = 0x30000000u, WAIT = 0x80000000u, MJPEG_STILL = 0x800000u;
constexpr uint32_t MEDIA_PIV = 9, MEDIA_MJPEG = 7;
constexpr uint32_t FRAME_TYPE_JPEG = 5;
constexpr hmsg_t PICTURE_WRITTEN = 0x40030005u, PICTURES_IDLE = 0x40030003u;

int movie_cmd(mw_cmd_t code, mw_arg_t value)
{
    return mw_recorder_cmd(code, mw_arg_t(mw_impl_ids().av_recorder), value);
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

bool wait_until(const std::function<bool()>& done, uint32_t timeout_ms)
{
    const uint32_t end = now_ms() + timeout_ms;
    while (!done()) {
        if (now_ms() >= end)
            return false;
        dly_tsk(10);
    }
    return true;
}

// ---- the EXIF muxer as the test sees it --------------------------------------------------------

// The size of each picture file written, in order; whether pictures fail (as on a card that
// stopped taking data).
std::vector<uint32_t> g_written;
bool g_fail = false;

int jm_init() { return 0; }
int jm_set(ctx_format_t* ctx, uint32_t param, mw_arg_t value) { return fmt_exifmux.set(ctx, param, value); }
int jm_get(ctx_format_t* ctx, uint32_t param, mw_arg_t out) { return fmt_exifmux.get(ctx, param, out); }
int jm_open(ctx_format_t* ctx) { return fmt_exifmux.open(ctx); }
int jm_close(ctx_format_t* ctx) { return fmt_exifmux.close(ctx); }
int jm_func(uint32_t cmd, mw_arg_t arg) { return fmt_exifmux.func(cmd, arg); }
int jm_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t a, mw_arg_t b)
{
    if (g_fail)
        return -1;
    const int r = fmt_exifmux.process(ctx, mode, a, b);
    if (r == 0) {
        const auto* img = static_cast<const fmt_image_t*>(ctx->rec);
        g_written.push_back(uint32_t(img->stream.ops->get_pos(img->stream.ctx)));
    }
    return r;
}
const mw_format_impl_t JPEG_MUX{jm_init, jm_set, jm_get, jm_open, jm_close, jm_process, jm_func};

// The EXIF muxer, as the test sees it, registered and made the format of a picture kind's files.
void pictures_through_exifmux(uint32_t media_kind)
{
    int32_t id = -1;
    ASSERT_EQ(mw_format_cmd(FMT_CMD_REGISTER, reinterpret_cast<mw_arg_t>(&JPEG_MUX), reinterpret_cast<mw_arg_t>(&id)), 0);
    const vmp_rec_file_t file{media_kind, uint32_t(id), 0, u"JPG"};
    ASSERT_EQ(movie_cmd(FILE_FORMAT, reinterpret_cast<mw_arg_t>(&file)), 0);
    g_written.clear();
    g_fail = false;
}

// ---- what the card holds ------------------------------------------------------------------------

std::vector<std::string> card_files(const std::string& image, const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > ext.size() && p.substr(p.size() - ext.size()) == ext)
            out.push_back(p.substr(2));
    return out;
}

// Each picture file read back by ImageMagick as a JPEG of w x h, of the size the muxer wrote;
// a picture the muxer failed leaves its file empty, and nothing else is empty.
void expect_pictures(const std::string& image, const std::string& tag, int w, int h, size_t failed = 0)
{
    std::vector<std::string> jpg;
    size_t empty = 0;
    for (const std::string& f : card_files(image, ".JPG")) {
        const std::string host = e2e::host_copy(image, f, tag + "_size.jpg");
        if (e2e::sh("stat -c %s " + host) == "0\n")
            ++empty;
        else
            jpg.push_back(f);
        std::remove(host.c_str());
    }
    EXPECT_EQ(empty, failed);
    ASSERT_EQ(jpg.size(), g_written.size());
    for (size_t i = 0; i < jpg.size(); ++i) {
        SCOPED_TRACE(jpg[i]);
        const std::string host = e2e::host_copy(image, jpg[i], tag + std::to_string(i) + ".jpg");
        EXPECT_EQ(e2e::sh("identify -format '%m %w %h' " + host), "JPEG " + std::to_string(w) + " " + std::to_string(h));
        EXPECT_EQ(e2e::sh("stat -c %s " + host), std::to_string(g_written[i]) + "\n");
        EXPECT_EQ(e2e::sh("exiftool -validate -warning -a " + host + " 2>&1"), "Validate                        : OK\n");
        EXPECT_EQ(e2e::sh("exiftool -s3 -Make -Model -ExifImageWidth -ExifImageHeight " + host),
                  "Tavrolinx\nTavrolinx QX-7\n" + std::to_string(w) + "\n" + std::to_string(h) + "\n");
        // A picture of the scene, not an empty frame.
        EXPECT_GT(std::stod(e2e::sh("identify -format '%[fx:standard_deviation]' " + host)), 0.02);
    }
}

// The movies play, and none lost a frame around the pictures: the frames counted equal the
// video's length at the recording's rate.
void expect_movies_whole(const std::string& image, const std::string& tag, const e2e::size& sz, size_t count)
{
    const std::vector<e2e::checked_file> files = e2e::check_card(image, tag);
    ASSERT_EQ(files.size(), count);
    for (size_t i = 0; i < files.size(); ++i) {
        e2e::expect_plays(files[i], sz.width, sz.height);
        const std::string host = e2e::host_copy(image, files[i].name, tag + "_frames.mp4");
        const int frames = std::atoi(e2e::sh("ffprobe -v error -count_frames -select_streams v:0 "
                                             "-show_entries stream=nb_read_frames -of csv=p=0 " + host).c_str());
        EXPECT_GT(frames, 0);
        EXPECT_NEAR(frames, files[i].info.video.duration * 30000 / 1001, 1.0) << files[i].name;
        std::remove(host.c_str());
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
}

void start_recording(e2e::size& sz)
{
    ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
    e2e::set_size();
    e2e::configure_movie(SPLIT_RESTART, 30);
    ASSERT_EQ(movie_cmd(PIV_MODE, 1), 0);
}

bool piv_done() { return movie_cmd(PIV_BUSY, 0) == 0; }

// Two pictures during one recording: each a JPEG of the stream's size beside the movie, which
// plays without a frame lost. Around them, each condition that refuses a picture answers -1 with
// its message, and the recording and the next picture are as before.
TEST(rec_e2e_piv, pictures_during_a_recording_and_the_refusals)
{
    struct refusal {
        const char* name;
        std::function<void()> before, after;
        const char* message;
    };
    const std::vector<refusal> refusals = {
        {"picture mode off", [] { movie_cmd(PIV_MODE, 0); }, [] { movie_cmd(PIV_MODE, 1); },
         "PIV function not ready or turn off "},
        {"a picture pending", [] { ASSERT_EQ(movie_cmd(PIV, 0), 0); }, [] { ASSERT_TRUE(wait_until(piv_done, 3000)); },
         "PIV function not ready or turn off "},
        {"stop pending", [] { rec_av_instances()[0].stop_pending = 1; }, [] { rec_av_instances()[0].stop_pending = 0; },
         "Recorder has stop encode in PIV_cmd"},
        // The file's open mark as the mux manager leaves it before the first frames are in.
        {"file not open yet", [] { recorder_clear_flags(REC_FLG_FILE0_OPEN); },
         [] { recorder_set_flags(REC_FLG_FILE0_OPEN); },
         "muxer has not be ready in PIV_cmd"},
    };
    e2e::size sz;
    e2e::run("piv", [&] {
        start_recording(sz);
        pictures_through_exifmux(MEDIA_PIV);
        // In preview there is no stream to take a picture of.
        EXPECT_EQ(movie_cmd(PIV, 0), -1);
        EXPECT_TRUE(mw_printed("PIV only work in Mrecord"));

        ASSERT_EQ(e2e::go(RECORD), RECORD);
        sz = e2e::movie_size();
        dly_tsk(1500);
        EXPECT_EQ(movie_cmd(PIV, 0), 0);
        EXPECT_TRUE(mw_printed("~PIV dsp_cmd "));
        ASSERT_TRUE(wait_until(piv_done, 3000)) << "the picture is written and the flag cleared";
        for (const refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            r.before();
            EXPECT_EQ(movie_cmd(PIV, 0), -1);
            EXPECT_TRUE(mw_printed(r.message, 200));
            r.after();
            dly_tsk(300);
        }
        // The pictures' context came back each time: one more.
        EXPECT_EQ(movie_cmd(PIV, 0), 0);
        ASSERT_TRUE(wait_until(piv_done, 3000));
        dly_tsk(1000);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
    const std::string image = e2e::card_image();
    EXPECT_EQ(g_written.size(), 3u) << "the first, the pending one's and the last";
    expect_pictures(image, "piv", sz.width, sz.height);
    expect_movies_whole(image, "piv", sz, 1);
}

// Pictures that cannot be written leave the recording as it was: the DSP refusing the picture (a
// stream the ARM codes takes none beside it) gives the context back at once; with the picture
// muxer's slot empty (a firmware without it) the picture is dropped with a storage error to the
// application. Either way the next picture is asked for as the first, and the movie plays.
TEST(rec_e2e_piv, pictures_that_cannot_be_written_leave_the_recording_alone)
{
    struct failing {
        const char* name;
        uint32_t cavlc;
        bool test_muxer;
        int answer;
        const char* message;
    };
    const failing cases[] = {
        {"dsp_refuses", 1, true, -1, "~PIV dsp_cmd return fail"},
        {"no_picture_muxer", 0, false, 0, " mmgr_piv_data_ready2: format open fail"},
    };
    for (const failing& f : cases) {
        SCOPED_TRACE(f.name);
        e2e::size sz;
        size_t io_errors = 0;
        e2e::run(std::string("piv_") + f.name, [&] {
            start_recording(sz);
            if (f.test_muxer)
                pictures_through_exifmux(MEDIA_PIV);
            else
                mw_registry().format[mw_impl_ids().exif_mux_id] = nullptr;
            g_written.clear();
            ASSERT_EQ(movie_cmd(CAVLC, f.cavlc), 0);
            ASSERT_EQ(e2e::go(RECORD), RECORD);
            sz = e2e::movie_size();
            dly_tsk(1000);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(movie_cmd(PIV, 0), f.answer);
                ASSERT_TRUE(wait_until(piv_done, 3000));
                dly_tsk(300);
                EXPECT_TRUE(mw_printed(f.message, 400));
                EXPECT_FALSE(mw_printed("PIV function not ready or turn off ", 400)) << "the second is asked as the first";
            }
            EXPECT_EQ(rec_av_instances()[0].mux_pool->image_used[0] + rec_av_instances()[0].mux_pool->image_used[1], 0);
            dly_tsk(1000);
            EXPECT_EQ(e2e::state(), RECORD);
            io_errors = e2e::count(HMSG_REC_STORAGE_IO_ERROR);
            EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
            EXPECT_EQ(movie_cmd(CAVLC, 0), 0);
            EXPECT_EQ(e2e::go(IDLE), IDLE);
            mw_registry().format[mw_impl_ids().exif_mux_id] = &fmt_exifmux;
        });
        EXPECT_EQ(io_errors, f.test_muxer ? 0u : 2u);
        const std::string image = e2e::card_image();
        EXPECT_TRUE(card_files(image, ".JPG").empty());
        EXPECT_TRUE(g_written.empty());
        expect_movies_whole(image, std::string("piv_") + f.name, sz, 1);
    }
}

// An MJPEG still from preview: the series' frame count and rate set, the capture taken with
// capture mode 0x10000, each picture a JPEG file of the live picture's size, the application
// told of each and of the end; the pipeline back in preview. With little IAV memory the capture
// object shrinks (and says so) and the series still arrives whole, since each picture leaves the
// ring once written; with none left the still is refused, and a muxer that fails ends the series
// at once with a storage error; either way the pipeline is back in preview and the next still runs.
TEST(rec_e2e_piv, mjpeg_still_series_from_preview)
{
    struct series {
        const char* name;
        uint32_t frames;
        int64_t leave_iav; // bytes of IAV memory left free by a filler object (-1: no filler)
        bool shrunk;
        bool muxer_fails;
        size_t files;        // of the first still
        const char* refused; // what a first still without files says
    };
    const series cases[] = {
        {"room", 3, -1, false, false, 3, nullptr},
        {"little_memory", 4, 600 * 1024, true, false, 4, nullptr},
        {"no_memory", 2, 0, true, false, 0, "rec: no IAV memory for an MJPEG still"},
        {"muxer_fails", 3, -1, false, true, 0, " mmgr_c_image_data_ready: format process fail"},
    };
    for (const series& s : cases) {
        SCOPED_TRACE(s.name);
        e2e::size sz;
        size_t told = 0, idle = 0, io_errors = 0;
        e2e::run(std::string("mjpeg_") + s.name, [&] {
            ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
            e2e::set_size();
            e2e::configure_movie(SPLIT_RESTART, 30);
            pictures_through_exifmux(MEDIA_MJPEG);
            const rec_av_mjpeg_rate_req_t rate{s.frames, 30};
            ASSERT_EQ(movie_cmd(MJPEG_RATE, reinterpret_cast<mw_arg_t>(&rate)), 0);
            sz = {int(rec_av_instances()[0].vin_cfg->encode_w), int(rec_av_instances()[0].vin_cfg->encode_h)};
            int filler = 0;
            if (s.leave_iav >= 0) {
                // What the still counts: the largest IAV block less the 0x40000 kept back for a
                // stream that writes files (the kind-7 stream does).
                const int64_t free_iav = int64_t(VMP_system_cmd(MW_SYS_MPL_CHK, MW_MPL_DSP, 0)) - 0x40000;
                ASSERT_GT(free_iav, s.leave_iav + 0x10000);
                filler = iavobj_create(uint32_t(free_iav - s.leave_iav) & ~0x1fffu, 1024);
                ASSERT_GT(filler, 0);
                ASSERT_GT(iavobj_get(filler)->bits_size, 0u);
            }
            g_fail = s.muxer_fails;
            VMP_config(STM_STILL, PIPE_AV | WAIT | MJPEG_STILL);
            EXPECT_EQ(mw_printed("IAV space is not enough, photo maybe invalid", 2000), s.shrunk);
            ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
            ASSERT_TRUE(wait_until([] { return recorder_ref_flags(REC_FLG_MUX0_IDLE) == 0; }, 5000));
            told = e2e::count(PICTURE_WRITTEN);
            idle = e2e::count(PICTURES_IDLE);
            EXPECT_EQ(rec_av_instances()[0].mux_pool->image_used[0] + rec_av_instances()[0].mux_pool->image_used[1], 0);
            if (filler > 0)
                iavobj_delete(filler);
            io_errors = e2e::count(HMSG_REC_STORAGE_IO_ERROR);
            if (s.files == 0) {
                // Room again, a card that takes data again: the next still runs whole.
                EXPECT_TRUE(mw_printed(s.refused, 2000));
                g_fail = false;
                VMP_config(STM_STILL, PIPE_AV | WAIT | MJPEG_STILL);
                ASSERT_TRUE(e2e::wait_state(PREVIEW, 5000));
                ASSERT_TRUE(wait_until([&] { return g_written.size() == s.frames; }, 5000));
            }
            EXPECT_EQ(e2e::go(IDLE), IDLE);
        });
        // The application hears of each picture given to the muxer, and once of the end.
        EXPECT_EQ(told, s.files + (s.muxer_fails ? 1 : 0));
        EXPECT_EQ(idle, s.files || s.muxer_fails ? 1u : 0u);
        EXPECT_EQ(io_errors, s.muxer_fails ? 1u : 0u);
        const std::string image = e2e::card_image();
        expect_pictures(image, std::string("mjpeg_") + s.name, sz.width, sz.height, s.muxer_fails ? 1 : 0);
        std::string fsck;
        EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    }
}

} // namespace rec_e2e_piv_test
