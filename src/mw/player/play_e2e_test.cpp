// Movies played as the playback applets will play them, through the media API on a camera with a
// card and the DSP in decode mode: every frame decoded once, in order, at its time; the end of the
// stream reported after the last frame; pausing, resuming and jumping; broken files refused with
// an event and never a hang, the next good file playing after them.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/kernel/itron.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/player/play_fixture.h"
#include "src/mw/player/plyr_core.h"
#include "tests/support/file_bytes.h"

namespace play_e2e_test {

using namespace play_e2e;

constexpr int W = 640, H = 480, FPS = 30, GOP = 15;
constexpr uint32_t FRAME_MS = 1001 / FPS + 1; // one frame of the output, rounded up

const std::string& clip()
{
    static const std::string c = make_clip("clip2s.mp4", W, H, FPS, 2, GOP, true);
    return c;
}

void enter_play()
{
    set_gop_entry(clip(), GOP);
    ASSERT_EQ(VMP_config(STM_PLAY, STM_VIDEO_PLYR), 0);
}

// The decoded pictures' MD5s in order.
std::vector<std::string> decoded()
{
    hash_pictures();
    std::vector<std::string> out;
    for (const picture& p : pictures())
        out.push_back(p.md5);
    return out;
}

TEST(play_e2e, a_movie_plays_every_frame_once_in_order_at_its_time_then_ends)
{
    const std::vector<std::string> want = framemd5(clip());
    ASSERT_EQ(want.size(), 60u);
    options o;
    o.files = {{"A.MP4", clip()}};
    run("all_frames", [&] {
        enter_play();
        const uint32_t t0 = now_ms();
        ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", 2), 0);
        EXPECT_EQ(count(HMSG_PLYR_STARTED), 1u);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000)) << "no end of stream";
        ASSERT_TRUE(wait_event(HMSG_PLYR_STOPPED, 1000));
        const std::vector<hmsg_t>& ev = events();
        const auto eos = std::find(ev.begin(), ev.end(), HMSG_PLYR_EOS);
        EXPECT_EQ(std::find(eos, ev.end(), HMSG_PLYR_STOPPED) - eos, 1) << "0x40040004 right after 0x40040001";
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
        hash_pictures();
        const std::vector<picture>& got = pictures();
        ASSERT_EQ(got.size(), want.size());
        const uint32_t first = got.front().ms;
        EXPECT_LT(first - t0, 2000u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].md5, want[i]) << "frame " << i;
            // The DSP shows one picture a frame of the output (29.97 Hz here).
            const int64_t late = int64_t(got[i].ms) - int64_t(first + i * 1001 / FPS);
            EXPECT_LE(std::abs(late), int64_t(FRAME_MS) + 1) << "frame " << i << " at " << got[i].ms;
        }
        // The position at the end is the stream's end.
        EXPECT_NEAR(mw_player_cmd(0xc0000205u, 0, 0), 1967, FRAME_MS + 1);
        EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        EXPECT_EQ(mw_player_cmd(PLYR_FN_PLAY_STATE, 0, 0), 1);
        EXPECT_EQ(VMP_config(STM_PLAY, 0), 0);
    }, o);
}

TEST(play_e2e, pause_holds_the_picture_and_play_goes_on_from_it)
{
    const std::vector<std::string> want = framemd5(clip());
    options o;
    o.files = {{"A.MP4", clip()}};
    run("pause", [&] {
        enter_play();
        ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", 2), 0);
        dly_tsk(500);
        EXPECT_EQ(VMP_play_do_op(312, 0), 0);
        EXPECT_EQ(mw_player_cmd(0xc0000203u, 0, 0), 1);
        const size_t held = pictures().size();
        dly_tsk(1000);
        EXPECT_LE(pictures().size(), held + 1) << "pictures kept coming while paused";
        EXPECT_EQ(VMP_play_do_op(310, 256), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000));
        EXPECT_EQ(decoded(), want);
    }, o);
}

TEST(play_e2e, jumps_decode_from_a_key_frame_before_the_time_through_to_the_end)
{
    const std::vector<std::string> want = framemd5(clip());
    struct Case {
        const char* name;
        uint32_t ms;
        size_t frame; // the frame at that time (the last one past the end)
    };
    const Case cases[] = {
        {"start", 0, 0},
        {"middle", 1000, 30},
        {"last GOP", 1700, 51},
        {"past the end", 5000, 59},
    };
    options o;
    o.files = {{"A.MP4", clip()}};
    run("jumps", [&] {
        enter_play();
        ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", 0), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t eos_before = count(HMSG_PLYR_EOS);
            pictures().clear();
            // Ready: the time is kept for the start; stopped at the end: the frame there is shown.
            EXPECT_EQ(VMP_play_do_op(320, c.ms), 0);
            EXPECT_EQ(VMP_play_do_op(310, 256), 0);
            ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000, eos_before));
            const std::vector<std::string> got = decoded();
            ASSERT_FALSE(got.empty());
            const auto at = std::find(want.begin(), want.end(), got.front());
            ASSERT_NE(at, want.end());
            const size_t first = size_t(at - want.begin());
            EXPECT_EQ(first % GOP, 0u) << "the decode starts at a key frame";
            EXPECT_LE(first, c.frame);
            EXPECT_LT(c.frame - first, size_t(2 * GOP));
            // From there every frame once, in order, to the end.
            EXPECT_EQ(got.size(), want.size() - first);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), at, want.end()));
        }
    }, o);
}

TEST(play_e2e, scans_both_ways_at_every_speed_show_frames_in_order_and_stop_at_the_end)
{
    const std::vector<std::string> want = framemd5(clip());
    struct Case {
        const char* name;
        int op; // 310 forward, 311 backward
        uint32_t speed;
    };
    const Case cases[] = {
        {"forward slow 1/2", 310, 0x80}, {"forward 2x", 310, 0x200},   {"forward 4x", 310, 0x400},
        {"forward 8x", 310, 0x800},      {"forward 16x", 310, 0x1000}, {"backward 2x", 311, 0x200},
        {"backward 4x", 311, 0x400},     {"backward 8x", 311, 0x800},  {"backward 16x", 311, 0x1000},
    };
    options o;
    o.files = {{"A.MP4", clip()}};
    run("scans", [&] {
        enter_play();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", 0), 0);
            const size_t eos = count(HMSG_PLYR_EOS), stops = count(HMSG_PLYR_STOPPED);
            pictures().clear();
            EXPECT_EQ(VMP_play_do_op(c.op, c.speed), 0);
            ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000, eos)) << "no clean stop at the end";
            EXPECT_EQ(count(HMSG_PLYR_STOPPED), stops + 1);
            const std::vector<std::string> got = decoded();
            ASSERT_GE(got.size(), 2u);
            std::vector<size_t> at;
            for (const std::string& m : got) {
                const auto f = std::find(want.begin(), want.end(), m);
                ASSERT_NE(f, want.end()) << "a picture the movie does not hold";
                at.push_back(size_t(f - want.begin()));
            }
            // One scan step: the frames between the first two pictures shown (key pictures one
            // GOP or more apart when a step covers whole GOPs).
            const size_t step = std::max<size_t>(at[0] > at[1] ? at[0] - at[1] : at[1] - at[0], GOP);
            if (c.op == 310) {
                // Forward: every picture later than the one before, up to the last step.
                for (size_t i = 1; i < at.size(); ++i)
                    EXPECT_GT(at[i], at[i - 1]) << "picture " << i;
                EXPECT_GE(at.back(), want.size() - step);
            } else {
                // Backward: GOP by GOP toward the start, each from its key frame on (the DSP
                // model shows a GOP in the order it decodes it), down to the first frame.
                std::vector<size_t> starts;
                for (size_t i = 0; i < at.size(); ++i) {
                    if (i == 0 || at[i] < at[i - 1])
                        starts.push_back(at[i]);
                    else
                        EXPECT_EQ(at[i], at[i - 1] + 1) << "picture " << i;
                }
                for (size_t j = 0; j < starts.size(); ++j) {
                    EXPECT_EQ(starts[j] % GOP, 0u) << "GOP " << j;
                    if (j > 0) {
                        EXPECT_LE(starts[j], starts[j - 1]) << "GOP " << j;
                    }
                }
                EXPECT_GE(starts.front(), want.size() - GOP);
                EXPECT_LT(starts.back(), step) << "down to the first step";
                EXPECT_GE(starts.size(), want.size() / step);
            }
            EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        }
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
    }, o);
}

// A scan waits until its first frame is on the screen: a frame after its start forward, none at
// all when started at the very end; from normal play a slow scan goes on with the pictures the
// decoder has, a fast one restarts it from the shown frame. Either way every picture comes in
// order, and the movie ends cleanly.
TEST(play_e2e, scans_wait_for_their_first_frame_and_normal_play_switches_to_a_scan)
{
    const std::vector<std::string> want = framemd5(clip());
    struct Case {
        const char* name;
        int32_t jump_ms;   // from ready: where the scan starts; -1: from normal play after 500 ms
        uint32_t speed;
        const char* line;  // printed once the scan started
    };
    const Case cases[] = {
        {"forward 2x from the middle", 1000, 0x200, "hit target vpts 93000 "},
        {"forward 2x at the end", 5000, 0x200, "PLYR_VIDEO: FWD scan vno = 1 after flushed, skip wait target vpts"},
        {"play to slow forward", -1, 0x80, "PLYR_VIDEO: hit target vpts"},
        {"play to forward 2x", -1, 0x200, "PLYR_VIDEO: hit target vpts"},
    };
    options o;
    o.files = {{"A.MP4", clip()}};
    run("scan_targets", [&] {
        enter_play();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t eos = count(HMSG_PLYR_EOS);
            ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", c.jump_ms < 0 ? 2 : 0), 0);
            pictures().clear();
            if (c.jump_ms >= 0) {
                EXPECT_EQ(VMP_play_do_op(320, uint32_t(c.jump_ms)), 0);
            } else {
                dly_tsk(500);
            }
            const size_t before = pictures().size(); // normal play's pictures before the switch
            EXPECT_EQ(VMP_play_do_op(310, c.speed), 0);
            EXPECT_TRUE(mw_printed(c.line, 400)) << c.line;
            EXPECT_FALSE(mw_printed("miss target", 400));
            ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000, eos)) << "no clean stop at the end";
            const std::vector<std::string> got = decoded();
            std::vector<size_t> at;
            for (const std::string& m : got) {
                const auto f = std::find(want.begin(), want.end(), m);
                ASSERT_NE(f, want.end()) << "a picture the movie does not hold";
                at.push_back(size_t(f - want.begin()));
            }
            if (c.speed < 0x100) {
                // The slow scan goes on from the pictures fed: every frame once, none skipped,
                // through the switch.
                ASSERT_GT(before, 0u);
                for (size_t i = 1; i < at.size(); ++i)
                    EXPECT_EQ(at[i], at[i - 1] + 1) << "picture " << i;
                EXPECT_EQ(at.back(), want.size() - 1);
            } else {
                // In order but for one step back to the key frame the restart begins at.
                size_t back = 0;
                for (size_t i = 1; i < at.size(); ++i)
                    back += at[i] <= at[i - 1] ? 1 : 0;
                EXPECT_LE(back, c.jump_ms < 0 ? 1u : 0u);
            }
            EXPECT_EQ(VMP_play_do_op(304, 0), 0);
        }
        EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), 0u);
    }, o);
}

TEST(play_e2e, broken_files_end_in_an_error_and_the_next_good_file_plays)
{
    const std::string dir = host_dir();
    const auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    };
    const std::string good = test_support::file_bytes<std::string>(clip());
    std::string noise(20000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    struct Case {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"ZERO.MP4", write("zero.mp4", "")},
        {"NOISE.MP4", write("noise.mp4", noise)},
        {"HALF.MP4", write("half.mp4", good.substr(0, good.size() / 2))},
        {"HEAD.MP4", write("head.mp4", good.substr(0, 64))},
    };
    options o;
    o.files = {{"A.MP4", clip()}};
    for (const Case& c : cases)
        o.files.push_back({c.name, c.host});
    run("broken", [&] {
        enter_play();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::u16string path = u"D:\\";
            for (const char* p = c.name; *p; ++p)
                path += char16_t(*p);
            const size_t stops = count(HMSG_PLYR_STOPPED);
            const int r = VMP_play_open(path.c_str(), 2);
            // Refused before the pipe, or stopped by it: either way the application knows.
            if (r == 0) {
                EXPECT_TRUE(wait_event(HMSG_PLYR_STOPPED, 5000, stops));
            }
            VMP_play_do_op(304, 0);
        }
        // Straight to the pipe, past the media API's checks: a file no format plays is stopped
        // with the error events, the open does not wait for ever.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("pipe ") + c.name);
            void* block = nullptr;
            ASSERT_EQ(mw_player_cmd(PLYR_CMD_MPL, 128, reinterpret_cast<mw_arg_t>(&block)), 0);
            auto* name = static_cast<char16_t*>(block);
            std::u16string path = u"D:\\";
            for (const char* p = c.name; *p; ++p)
                path += char16_t(*p);
            std::copy(path.c_str(), path.c_str() + path.size() + 1, name);
            const size_t forced = count(HMSG_PLYR_FORCED_STOP);
            const mw_arg_t rec[5] = {reinterpret_cast<mw_arg_t>(name), 0, 0, 0, 0};
            EXPECT_EQ(mw_player_cmd(0xc0010415u, 0, reinterpret_cast<mw_arg_t>(rec)), 0);
            EXPECT_EQ(count(HMSG_PLYR_FORCED_STOP), forced + 1);
            VMP_play_do_op(304, 1);
        }
        pictures().clear();
        ASSERT_EQ(VMP_play_open(u"D:\\A.MP4", 2), 0);
        ASSERT_TRUE(wait_event(HMSG_PLYR_EOS, 10000));
        EXPECT_EQ(pictures().size(), 60u);
    }, o);
}

} // namespace play_e2e_test
