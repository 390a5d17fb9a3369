// The room an MJPEG series reserves, and the series' count and rate as 0xba002041 keeps them.
#include <gtest/gtest.h>

#include "src/iav/dsp_still_cmds.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_piv.h"
#include "src/mw/rec/rec_mjpeg_rate.h"

namespace fx = fmt_fixture;

namespace {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

constexpr uint32_t PIPE = 1;
constexpr mw_cmd_t MJPEG_RATE = 0xba002041u;

void fresh()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
    int32_t kind = -1, pipe = -1;
    ASSERT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&mw_rec_av_ops.head), arg(&kind)), 0);
    ASSERT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)), 0);
    ASSERT_EQ(pipe, int32_t(PIPE));
}

} // namespace

// n + 1 pictures of room in whole 8 KB up to the largest object, 16 bytes of descriptor each in
// whole 8 KB; too little memory shrinks the bits (never the descriptors) to what is left, down to
// nothing; a count from the caller as large as it may be stays bounded.
TEST(rec_av_piv, mjpeg_room_reserves_the_series_and_shrinks_to_the_memory_left)
{
    struct room_case {
        const char* name;
        uint32_t frames, w, h;
        int64_t free;
        uint32_t bits, desc;
        bool shrunk;
    };
    constexpr uint32_t K8 = 0x2000;
    const room_case cases[] = {
        {"fits", 3, 640, 360, 64 << 20, 4 * 640 * 360 / K8 * K8, K8, false},
        {"exactly_fits", 3, 640, 360, 4 * 640 * 360 / K8 * K8 + K8, 4 * 640 * 360 / K8 * K8, K8, false},
        {"one_byte_short", 3, 640, 360, 4 * 640 * 360 / K8 * K8 + K8 - 1, (4 * 640 * 360 / K8 - 1) * K8, K8, true},
        {"half_the_memory", 3, 640, 360, 512 * 1024, (512 * 1024 - K8 - 64) / K8 * K8, K8, true},
        {"largest_object", 1000, 1920, 1080, int64_t(1) << 40, REC_AV_MJPEG_BITS_MAX, 2 * K8, false},
        {"descriptors_past_a_page", 512, 16, 16, int64_t(1) << 30, 513 * 16 * 16 / K8 * K8, 2 * K8, false},
        {"no_memory", 2, 640, 360, 4 * 1024, 0, K8, true},
        {"negative_free", 2, 640, 360, -5, 0, K8, true},
        {"largest_count", 0xfffffffeu, 1920, 1080, int64_t(1) << 40, REC_AV_MJPEG_BITS_MAX, REC_AV_MJPEG_BITS_MAX, false},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.name);
        const rec_av_mjpeg_room_t r = rec_av_mjpeg_room(c.frames, c.w, c.h, c.free);
        EXPECT_EQ(r.bits, c.bits);
        EXPECT_EQ(r.desc, c.desc);
        EXPECT_EQ(r.shrunk, c.shrunk);
        EXPECT_EQ(r.bits % K8, 0u);
    }
}

// 0xba002041 keeps the count and one picture of every input / target frames (the input at 30
// frames a second without a sensor status); a target of 0 leaves no count; the record is left
// alone while another task holds its lock.
TEST(rec_av_piv, mjpeg_rate_keeps_the_count_and_the_frame_skip)
{
    struct rate_case {
        uint32_t frames, target;
        uint32_t duration;
        uint8_t m, n;
    };
    const rate_case cases[] = {
        {4, 30, 4, 0, 0},  {4, 60, 4, 0, 0},  {6, 15, 6, 1, 2},
        {2, 10, 2, 1, 3},  {9, 7, 9, 1, 4},   {3, 0, REC_MJPEG_NO_FRAMES, 0, 0},
        {5, 1, 5, 1, 30},
    };
    fx::run("rec_av_mjpeg_rate", [&] {
        fresh();
        dsp_mjpeg_capture_t& cap = *rec_av_instances()[0].mjpeg_cfg;
        for (const rate_case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.frames << " at " << c.target);
            cap = dsp_mjpeg_capture_t{};
            const rec_av_mjpeg_rate_req_t req{c.frames, c.target};
            EXPECT_EQ(mw_recorder_cmd(MJPEG_RATE, PIPE, arg(&req)), 0);
            EXPECT_EQ(cap.encode_duration, c.duration);
            EXPECT_EQ(cap.framerate_control_M, c.m);
            EXPECT_EQ(cap.framerate_control_N, c.n);
        }
        EXPECT_EQ(recorder_wait_flags(REC_FLG_MJPEG_CAP, 100), 0);
        const rec_av_mjpeg_rate_req_t held{8, 15};
        EXPECT_EQ(mw_recorder_cmd(MJPEG_RATE, PIPE, arg(&held)), -1);
        EXPECT_EQ(cap.encode_duration, 5u) << "the last count stays";
        recorder_set_flags(REC_FLG_MJPEG_CAP);
        EXPECT_EQ(mw_recorder_cmd(MJPEG_RATE, PIPE, 0), -1);
    });
}

TEST(rec_av_piv, input_rate_of_the_frame_rate_code)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 30}, {1, 30}, {2, 60}, {3, 60}, {4, 4}, {25, 25}, {50, 50}};
    for (const auto& [code, rate] : cases)
        EXPECT_EQ(rec_mjpeg_input_rate(code), rate) << code;
}
