// The PC camera's motion-JPEG stream as a user finds it on the card: the pipeline taken from idle
// into streaming and back through the recorder's state requests, the stream written by the
// stream's raw writer through the file stream, its pictures read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/kernel/itron.h"
#include "src/mw/dmf/dmf_card_test_util.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/mw/rec/rec_pccam.h"

namespace rec_e2e_pccam {

namespace e2e = rec_e2e;

namespace {

mw_arg_t pccam() { return mw_arg_t(mw_impl_ids().pccam_recorder); }
// The state is the low byte of the answer, so a failed request of -1 would read as 255 and not as
// a negative number.
int pccam_state() { return mw_recorder_cmd(REC_GET_STATE, pccam(), 0) & 0xff; }

// The size command gets this record as a bare address, so no compiler check guards its layout:
// four 32-bit words, then the frame rate in the byte at offset 16.
struct mjpeg_size_t {
    uint32_t spare, width, height, aspect;
    uint8_t frame_rate;
};

// The last four characters are compared, case and all, so ext must be a dot and three letters, as
// ".MJP"; a longer one would match nothing. The first two characters of each listed path are
// dropped before it is handed back.
std::vector<std::string> card_files(const std::string& image, const std::string& ext)
{
    std::vector<std::string> out;
    for (const std::string& p : dmfcard::mdir_all(image))
        if (p.size() > 4 && p.substr(p.size() - 4) == ext)
            out.push_back(p.substr(2));
    return out;
}

// Streamed into the assertions, so the log is gathered only when one of them fails.
std::string log_tail()
{
    std::string tail;
    for (const std::string& l : core_log_tail(40))
        tail += l + "\n";
    return tail;
}

} // namespace

TEST(rec_e2e_pccam, mjpeg_and_h264_streams_into_card_files_and_back_to_idle)
{
    constexpr uint32_t STREAM_MS = 2000;
    e2e::run("pccam_mjpeg", [&] {
        const mw_impl_ids_t& ids = mw_impl_ids();
        ASSERT_GE(ids.pccam_recorder, 1);
        // The leading 3 goes with motion JPEG in both the file and the stream record; the H.264
        // part below uses 1 in both.
        const vmp_rec_file_t file{3, uint32_t(ids.dummy_mux_id), 0, u"MJP"};
        const vmp_rec_stream_t stream{3, uint32_t(ids.aio_stream_id), 0, 0};
        const mjpeg_size_t size{0, 320, 240, 1, 30};
        // Given once, while idle, and used by both passes of the loop.
        ASSERT_EQ(mw_recorder_cmd(0xba002015u, pccam(), reinterpret_cast<mw_arg_t>(&file)), 0);
        ASSERT_EQ(mw_recorder_cmd(0xba002020u, pccam(), reinterpret_cast<mw_arg_t>(&stream)), 0);
        ASSERT_EQ(mw_recorder_cmd(0xba00200au, pccam(), reinterpret_cast<mw_arg_t>(&size)), 0);
        // The video decoder's input: the pipe answers the live picture's changes itself.
        mw_rec_core().input_source = REC_INPUT_YUV;
        // Each pass leaves one .MJP file, hence the two expected on the card.
        for (const uint8_t video_only : {uint8_t(1), uint8_t(0)}) {
            SCOPED_TRACE(video_only ? "picture only" : "picture and sound");
            // Set anew in each pass, because the return to idle clears it, as the check after the
            // stop shows.
            ASSERT_EQ(mw_recorder_cmd(0xba002001u, pccam(), video_only), 0);
            // Asked without REC_REQ_WAIT: this same task still has to give the start command, and
            // the state is polled after it.
            ASSERT_EQ(mw_recorder_cmd(REC_REQ_MJPEG, pccam(), 0), 0);
            // The image pipeline's MJPEG start once the live picture streams.
            dly_tsk(100);
            ASSERT_EQ(mw_recorder_cmd(0xba002038u, pccam(), 0), 0) << log_tail();
            // At most 200 waits of 10 ms, 2 s of simulated time; running out is reported by the
            // assertion that follows.
            for (int i = 0; i < 200 && pccam_state() != REC_PCCAM_MJPEG; ++i)
                dly_tsk(10);
            ASSERT_EQ(pccam_state(), REC_PCCAM_MJPEG) << log_tail();
            const mw_pccam_inst_t& p = mw_pccam_instances()[0];
            EXPECT_EQ(p.mjpeg_mode, video_only ? PCCAM_MJPEG_VIDEO : PCCAM_MJPEG_AV);
            EXPECT_EQ(p.audio_cfg->audio_obj != 0, !video_only) << "a sound object only with sound";
            dly_tsk(STREAM_MS);
            // With REC_REQ_WAIT the state can be checked straight after the answer, with no
            // polling.
            EXPECT_EQ(mw_recorder_cmd(REC_REQ_IDLE | REC_REQ_WAIT, pccam(), 0), 0) << log_tail();
            EXPECT_EQ(pccam_state(), REC_PCCAM_IDLE);
            EXPECT_EQ(p.video_only, 0);
            EXPECT_EQ(recorder_ref_flags(MMGR_FLAG_STREAM0_IDLE), 0) << "the stream's bit is back";
        }
        // H.264 with sound, written raw.
        const vmp_rec_file_t movie{1, uint32_t(ids.dummy_mux_id), 0, u"264"};
        const vmp_rec_stream_t movie_stream{1, uint32_t(ids.aio_stream_id), 0, 0};
        ASSERT_EQ(mw_recorder_cmd(0xba002015u, pccam(), reinterpret_cast<mw_arg_t>(&movie)), 0);
        ASSERT_EQ(mw_recorder_cmd(0xba002020u, pccam(), reinterpret_cast<mw_arg_t>(&movie_stream)), 0);
        // video_only is not set here: the last pass left it at 0, so this recording has sound.
        ASSERT_EQ(mw_recorder_cmd(REC_REQ_MRECORD | REC_REQ_WAIT, pccam(), 0), 0) << log_tail();
        EXPECT_EQ(pccam_state(), REC_PCCAM_H264);
        EXPECT_EQ(mw_pccam_instances()[0].encoding, 1);
        dly_tsk(STREAM_MS);
        EXPECT_EQ(mw_recorder_cmd(REC_REQ_IDLE | REC_REQ_WAIT, pccam(), 0), 0) << log_tail();
        EXPECT_EQ(pccam_state(), REC_PCCAM_IDLE);
        EXPECT_EQ(mw_pccam_instances()[0].encoding, 0);
    });
    const std::string image = e2e::card_image();
    const std::vector<std::string> streams = card_files(image, ".MJP");
    ASSERT_EQ(streams.size(), 2u);
    for (const std::string& name : streams) {
        SCOPED_TRACE(name);
        // Both streams are copied to the same host name, so each copy is removed before the next
        // is made.
        const std::string host = e2e::host_copy(image, name, "pccam_mjpeg.mjpeg");
        // The pictures come at the size the host asked (0xba00200a), not the DSP's last encode size.
        EXPECT_EQ(e2e::sh("ffprobe -v error -f mjpeg -select_streams v -show_entries stream=codec_name,width,height "
                          "-of csv=p=0 " + host),
                  "mjpeg,320,240\n");
        // A raw stream has no container to state its number of pictures, so ffprobe decodes them
        // all to count them.
        const int frames = std::atoi(e2e::sh("ffprobe -v error -f mjpeg -count_frames -select_streams v "
                                             "-show_entries stream=nb_read_frames -of csv=p=0 " + host)
                                         .c_str());
        // 2000 ms at 30 pictures a second is 60, so 45 to 75 pass.
        EXPECT_NEAR(frames, STREAM_MS * 30 / 1000, 15);
        // Error messages are joined to the output, so an empty string means that ffmpeg reported
        // none.
        EXPECT_EQ(e2e::sh("ffmpeg -v error -f mjpeg -i " + host + " -f null - 2>&1"), "") << "every picture decodes";
        std::remove(host.c_str());
    }
    const std::vector<std::string> h264 = card_files(image, ".264");
    // Fatal, because the first entry is read next.
    ASSERT_EQ(h264.size(), 1u);
    const std::string host = e2e::host_copy(image, h264[0], "pccam_h264.264");
    EXPECT_EQ(e2e::sh("ffprobe -v error -f h264 -select_streams v -show_entries stream=codec_name -of csv=p=0 " + host),
              "h264\n");
    const int frames = std::atoi(e2e::sh("ffprobe -v error -f h264 -count_frames -select_streams v "
                                         "-show_entries stream=nb_read_frames -of csv=p=0 " + host)
                                     .c_str());
    // Again 60 expected, but with a wider margin: 40 to 80 pass.
    EXPECT_NEAR(frames, STREAM_MS * 30 / 1000, 20) << "the H.264 stream";
    EXPECT_EQ(e2e::sh("ffmpeg -v error -f h264 -i " + host + " -f null - 2>&1"), "") << "every H.264 picture decodes";
    std::remove(host.c_str());
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(image, &fsck)) << fsck;
    // After a failure the card image stays on the host, to be looked into.
    if (!::testing::Test::HasFailure())
        std::remove(image.c_str());
}

} // namespace rec_e2e_pccam
