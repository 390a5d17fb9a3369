// The still kind of the image pipeline's frame step as the recorder sees it: the still mode
// confirmed on the first frame, the picture asked for once the sensor has settled, nothing else
// while the capture runs, and the live picture's request taken at the next frame.
#include <gtest/gtest.h>

#include <vector>

#include "sim/kernel/harness.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_test_util.h"

namespace {

using namespace mwapi_test;

constexpr mw_cmd_t STILL_ANSWERED = 0xba000045u;
constexpr mw_cmd_t STILL_START = 0xba00202cu;
constexpr uint8_t RAW_SENSOR_MODE = 1;

// One frame of the pipeline, the frame counter's message as the frame hook sends it.
void frame() { img_vdsp_step(img_state().frame_counter); }

// The still exposure set-up hook, counted: when the still's exposure is noted for its EXIF header,
// as the number of recorder calls heard before it.
std::vector<size_t> g_exif_setups;
void count_exif_setup() { g_exif_setups.push_back(g_seen.size()); }

} // namespace

TEST(img_still, the_still_kind_confirms_the_mode_then_asks_the_recorder_for_the_picture)
{
    sim::run_in_task([] {
        setup(F_RECORDER);
        g_rec_u32[STILL_START] = 2;
        img_state_t& st = img_state();
        const img_aaa_hooks_t hooks = st.hooks;
        st.hooks.still_exif = count_exif_setup;
        g_exif_setups.clear();
        st.sensor_mode = RAW_SENSOR_MODE;
        st.cur_kind = st.req_kind = IMG_KIND_VIDEO;
        ASSERT_EQ(img_request_kind(IMG_KIND_STILL, 0), 0);
        ASSERT_EQ(st.cur_kind, IMG_KIND_STILL) << "from the live picture the switch is at once";

        struct expect_t {
            uint32_t frame;
            std::vector<mw_cmd_t> codes; // what the recorder hears on that frame
            bool exif_setup = false;     // the still's exposure noted for its EXIF header
        };
        const expect_t FRAMES[] = {
            {1, {STILL_ANSWERED}}, {2, {}, true}, {3, {}}, {4, {STILL_START}}, {5, {}}, {6, {}}, {7, {}},
        };
        for (const expect_t& f : FRAMES) {
            SCOPED_TRACE(f.frame);
            g_seen.clear();
            g_exif_setups.clear();
            frame();
            EXPECT_EQ(g_exif_setups.size(), f.exif_setup ? 1u : 0u);
            std::vector<mw_cmd_t> got;
            for (const seen_t& s : g_seen)
                got.push_back(s.code);
            EXPECT_EQ(got, f.codes);
            if (f.frame == 4) {
                ASSERT_EQ(g_seen.size(), 1u);
                EXPECT_EQ(g_seen[0].p1, 0u) << "every pipeline";
                EXPECT_EQ(g_seen[0].rec, (std::vector<mw_arg_t>{1, 0})) << "{type 1, the first input size}";
            }
        }
        // The recorder takes the live picture back after the capture: the next frame commits it.
        ASSERT_EQ(img_request_kind(IMG_KIND_VIDEO, 0), 0);
        EXPECT_EQ(st.cur_kind, IMG_KIND_STILL);
        g_seen.clear();
        frame();
        EXPECT_EQ(st.cur_kind, IMG_KIND_VIDEO);
        EXPECT_TRUE(g_seen.empty());
        st.sensor_mode = 0;
        st.cur_kind = st.req_kind = IMG_KIND_IDLE;
        st.hooks = hooks;
    });
}

// Without a sensor mode (the video decoder's input) the still mode is confirmed at once and no
// frame sequence runs: the still's exposure is noted before the recorder hears of the still mode,
// so the picture it then asks for carries it.
TEST(img_still, without_a_sensor_mode_the_exposure_is_noted_before_the_still_mode_is_confirmed)
{
    sim::run_in_task([] {
        setup(F_RECORDER);
        img_state_t& st = img_state();
        const img_aaa_hooks_t hooks = st.hooks;
        st.hooks.still_exif = count_exif_setup;
        g_exif_setups.clear();
        g_seen.clear();
        st.sensor_mode = 0;
        st.cur_kind = st.req_kind = IMG_KIND_VIDEO;
        ASSERT_EQ(img_request_kind(IMG_KIND_STILL, 0), 0);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_EQ(g_seen[0].code, STILL_ANSWERED);
        EXPECT_EQ(g_exif_setups, std::vector<size_t>{0}) << "once, before the recorder heard of it";
        g_exif_setups.clear();
        ASSERT_EQ(img_request_kind(IMG_KIND_VIDEO, 0), 0);
        EXPECT_TRUE(g_exif_setups.empty()) << "only a still notes its exposure";
        st.cur_kind = st.req_kind = IMG_KIND_IDLE;
        st.hooks = hooks;
    });
}

// The flash start offset through its two commands: kept until the next flash takes it once.
TEST(img_still, the_flash_start_offset_is_kept_until_one_flash_takes_it)
{
    sim::run_in_task([] {
        uint32_t v = 1;
        EXPECT_EQ(img_sensor_func(0xb600088eu, 250, 0), 0);
        EXPECT_EQ(img_sensor_func(0xb600088du, mwapi_test::A(&v), 0), 0);
        EXPECT_EQ(v, 250u);
        EXPECT_EQ(img_sensor_func(0xb600088du, 0, 0), -1) << "no place to write";
        EXPECT_EQ(img_take_flash_start_offset(), 250u);
        EXPECT_EQ(img_take_flash_start_offset(), 0u) << "one flash only";
        EXPECT_EQ(img_sensor_func(0xb600088du, mwapi_test::A(&v), 0), 0);
        EXPECT_EQ(v, 0u);
    });
}

namespace {

int g_aaa_steps = 0;
void count_aaa_step(img_state_t*, img_aaa_result_t*) { ++g_aaa_steps; }

} // namespace

// The live picture of the video-and-streaming kind: the PC camera's sub-mode (1) runs the 3A from
// its tenth frame on, any other sub-mode from the first; either only while the 3A is active.
TEST(img_still, the_streaming_kind_runs_the_3a_from_the_tenth_frame_in_the_pc_camera_s_sub_mode)
{
    struct row_t {
        uint32_t sub_mode;
        uint8_t aaa_active;
        uint32_t first; // the first frame that runs the 3A step; 0 none of twelve
    };
    const row_t ROWS[] = {{1, 1, 10}, {1, 0, 0}, {0, 1, 1}, {0, 0, 0}};
    sim::run_in_task([&] {
        setup(F_RECORDER);
        img_state_t& st = img_state();
        const img_aaa_hooks_t hooks = st.hooks;
        st.hooks.aaa_algo = count_aaa_step;
        st.sensor_mode = RAW_SENSOR_MODE;
        for (const row_t& r : ROWS) {
            SCOPED_TRACE(::testing::Message() << "sub-mode " << r.sub_mode << ", 3A active " << int(r.aaa_active));
            st.cur_kind = st.req_kind = IMG_KIND_IDLE;
            st.aaa_active = r.aaa_active;
            ASSERT_EQ(img_request_kind(IMG_KIND_VIDEO_STILL, r.sub_mode), 0);
            ASSERT_EQ(st.cur_kind, IMG_KIND_VIDEO_STILL);
            uint32_t first = 0;
            for (uint32_t n = 1; n <= 12; ++n) {
                const int before = g_aaa_steps;
                frame();
                if (g_aaa_steps != before && first == 0)
                    first = n;
                if (first != 0) {
                    EXPECT_EQ(g_aaa_steps, before + 1) << "frame " << n << ": every frame from the first";
                }
            }
            EXPECT_EQ(first, r.first);
        }
        st.sensor_mode = 0;
        st.aaa_active = 0;
        st.cur_kind = st.req_kind = IMG_KIND_IDLE;
        st.hooks = hooks;
    });
}
