// The movie kind's commands that read the encoder's objects or drive the engine's callees: the
// pre-recorded time counted on a video object, the video mode of the
// input and its capture size after a switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_av_test_fixture.h"
#include "src/ui/display.h"

namespace fx = fmt_fixture;

namespace {

using rec_av_fixture::arg;
using rec_av_fixture::cmd;
using rec_av_fixture::fresh;
using rec_av_fixture::inst;
using rec_av_fixture::PIPE;

constexpr uint32_t TAKEN = 0xc0000001u;
constexpr uint8_t RUNNING = 0x11;

struct prerec_case {
    const char* name;
    uint8_t prerec_state;
    uint32_t prerec_ms;
    uint32_t leading_p;  // P frames before the first IDR (not counted)
    uint32_t frames;     // frames from the first IDR on
    uint32_t taken;      // of those, the first ones already taken by the muxer
    uint32_t want_ms;
    const char* printed; // or null
};

} // namespace

// 29.97 pictures a second count as 30 (180000 / 6006 + 1); an IDR every 2 GOPs of 15 is one
// second. The answer is what the pre-record trimming of the start keeps.
TEST(rec_av_cmds, pre_recorded_time_counts_from_the_first_idr_and_keeps_whole_periods)
{
    const prerec_case cases[] = {
        {"not pre-recording", 0x10, 0, 0, 300, 0, 0, nullptr},
        {"no pre-record time: all of it", RUNNING, 0, 4, 300, 0, 10000, nullptr},
        {"whole seconds above 5 s go", RUNNING, 5000, 4, 300, 0, 5000, nullptr},
        {"a part period stays", RUNNING, 5500, 0, 300, 0, 6000, nullptr},
        {"taken frames are not counted", RUNNING, 0, 0, 300, 30, 9000, nullptr},
        {"less than asked for", RUNNING, 12000, 2, 300, 0, 10000, "The prerecorded time 10000 is not more than 12000"},
    };
    fx::run("rec_av_prerec_time", [&] {
        fresh();
        rec_av_inst_t& a = inst();
        for (const prerec_case& c : cases) {
            SCOPED_TRACE(c.name);
            const int video = fx::encoder_object(IAVOBJ_VID_ENC, 1 << 20, 1024);
            std::vector<fx::frame> f;
            for (uint32_t i = 0; i < c.leading_p; ++i)
                f.push_back({std::vector<uint8_t>(16, 1), i * 3003, 3});
            for (uint32_t i = 0; i < c.frames; ++i)
                f.push_back({std::vector<uint8_t>(16, 2), i < c.taken ? TAKEN : i * 3003, i % 30 == 0 ? 1u : 3u});
            fx::put_frames(video, f);
            a.movie_cfg[0].video_obj = uint32_t(video);
            a.movie_cfg[0].time_scale = 180000, a.movie_cfg[0].tick = 6006;
            a.movie_cfg[0].N = 15, a.movie_cfg[0].idr_interval = 2;
            a.prerec_state = c.prerec_state;
            a.prerec_ms = c.prerec_ms;
            uint32_t ms = 0xdead;
            EXPECT_EQ(cmd(0xba00204du, arg(&ms)), 0);
            EXPECT_EQ(ms, c.want_ms);
            if (c.printed) {
                EXPECT_TRUE(mw_printed(c.printed, 4));
            }
            EXPECT_EQ(uint32_t(iavobj_get(video)->filled), c.leading_p + c.frames) << "nothing taken off";
            iavobj_delete(video);
        }
        EXPECT_EQ(cmd(0xba00204du, 0), -1) << "no word to write";
    });
}

namespace {

// The live image managers' input status: {scan, interlaced, rate code, -, -, aspect, sensor id, -,
// u16 width, u16 height}.
uint8_t g_status[12];
int status_func(mw_cmd_t code, mw_arg_t first, mw_arg_t)
{
    if ((code == 0xb6000812u || code == 0xb6000016u) && first) {
        std::copy(std::begin(g_status), std::end(g_status), reinterpret_cast<uint8_t*>(first));
        return 0;
    }
    return 0;
}
int image_init() { return 0; }
const mw_img_ops_t STATUS_OPS = {.init = image_init, .enable = nullptr, .disable = nullptr, .get_param = nullptr,
                                 .set_param = nullptr, .func = status_func, .status = nullptr};

// A fresh instance whose sensor and video decoder answer their status from the tables above.
void fresh_with_status_inputs()
{
    fresh();
    mw_registry().img_sensor = &STATUS_OPS;
    mw_registry().img_yuv = &STATUS_OPS;
}

// A live display that keeps the last preview window the recorder gave it.
disp_rect_t g_window{};
int window_func(mw_cmd_t code, mw_arg_t, mw_arg_t p2)
{
    if (code == DISP_SET_WINDOW)
        g_window = *reinterpret_cast<const disp_rect_t*>(p2);
    return code == DISP_CHECK_VOUT_STATE || code == DISP_IS_SET_UP ? 1 : 0;
}
const mw_ops_t WINDOW_OPS = {.init = nullptr, .func = window_func};

struct mode_case {
    const char* name;
    uint8_t input_source, vin_mode, deinterlace;
    uint8_t interlaced, rate_code, aspect;
    uint16_t width, height;
    // Expected:
    uint16_t vidcap_h, encode_w, encode_h;
    uint16_t setup_rate; // both rate codes of the stream-0 set-up record
    uint8_t setup_mode;
    int8_t decimation;
    uint32_t tick;
    uint16_t ar_x;
};

} // namespace

// The input status and the mode table make the capture, encode size, rates, aspect and tick; the
// secondary stream follows the input rate.
TEST(rec_av_cmds, video_mode_takes_the_input_and_the_mode_table)
{
    const mode_case cases[] = {
        {"sensor 1080p at 29.97", REC_INPUT_SENSOR, 1, 0, 0, 0, 2, 1920, 1080, 1080, 1920, 1088, 1, 1, -1, 6006, 16},
        {"sensor 720p at 59.94", REC_INPUT_SENSOR, 3, 0, 0, 1, 2, 1920, 1080, 1080, 1280, 720, 3, 1, -1, 3003, 16},
        {"decoder 480i", REC_INPUT_YUV, 0, 0, 1, 0, 1, 720, 240, 480, 720, 480, 0, 2, -1, 6006, 4},
        {"decoder 480i de-interlaced", REC_INPUT_YUV, 0, 1, 1, 0, 1, 720, 240, 240, 720, 480, 1, 1, 3, 6006, 4},
        {"decoder 576i de-interlaced at 25", REC_INPUT_YUV, 0, 1, 1, 25, 1, 720, 288, 288, 720, 576, 25, 1, 50, 7200, 4},
    };
    fx::run("rec_av_video_mode", [&] {
        fresh_with_status_inputs();
        rec_av_inst_t& a = inst();
        for (const mode_case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint8_t st[12] = {0, c.interlaced, c.rate_code, 0, 0, c.aspect, 1, 0,
                                    uint8_t(c.width), uint8_t(c.width >> 8), uint8_t(c.height), uint8_t(c.height >> 8)};
            std::copy(std::begin(st), std::end(st), g_status);
            mw_rec_core().input_source = c.input_source;
            mw_rec_core().vin_mode = c.vin_mode;
            a.vin_cfg->image_stabilize_strength = 0;
            a.venc_cfg[1].vin_frame_rate = 0xee;
            a.piv_jpeg->frame_rate = a.jpeg_cfg->frame_rate = 0xee;
            ASSERT_EQ(cmd(0xba002025u, c.deinterlace), 0);
            EXPECT_EQ(cmd(0xba00200bu), 0);
            const video_preproc_t& pp = *a.vin_cfg;
            EXPECT_EQ(pp.vidcap_w, c.width);
            EXPECT_EQ(pp.vidcap_h, c.vidcap_h);
            EXPECT_EQ(pp.encode_w, c.encode_w);
            EXPECT_EQ(pp.encode_h, c.encode_h);
            EXPECT_EQ(pp.vin_decimation_frame_rate, c.decimation);
            EXPECT_EQ(a.venc_cfg[0].vin_frame_rate, c.setup_rate);
            EXPECT_EQ(a.venc_cfg[0].vout_frame_rate, c.setup_rate);
            EXPECT_EQ(a.venc_cfg[0].mode, c.setup_mode);
            EXPECT_EQ(a.venc_cfg[1].vin_frame_rate, c.setup_rate) << "the secondary stream follows";
            EXPECT_EQ(a.movie_cfg[0].time_scale, 180000u);
            EXPECT_EQ(a.movie_cfg[0].tick, c.tick);
            EXPECT_EQ(a.movie_cfg[0].ar_x, c.ar_x);
            EXPECT_EQ(mw_rec_core().input_aspect, c.aspect);
            EXPECT_EQ(a.jpeg_cfg->frame_rate, pp.vin_frame_rate);
            EXPECT_EQ(a.piv_jpeg->frame_rate, pp.vin_frame_rate);
        }
    });
}

namespace {

struct input_case {
    const char* name;
    uint8_t state, piv_busy, sensor_id, vin_mode, interlaced;
    uint16_t width, height;
    int result;
    uint16_t vidcap_w, vidcap_h, encode_w, encode_h; // 0xeeee: left as it was
};

} // namespace

// Out of idle, with no picture in the movie pending, the input's size becomes the capture size
// (twice the lines of an interlaced input); one sensor's VIN modes 11 and 12 encode 848 x 480.
TEST(rec_av_cmds, video_input_takes_the_capture_size_of_the_input)
{
    constexpr uint16_t KEPT = 0xeeee;
    const input_case cases[] = {
        {"idle: nothing", REC_STATE_IDLE, 0, 1, 1, 0, 1280, 720, 0, KEPT, KEPT, KEPT, KEPT},
        {"preview, 720p", REC_STATE_PREVIEW, 0, 1, 1, 0, 1280, 720, 0, 1280, 720, KEPT, KEPT},
        {"interlaced decoder lines", REC_STATE_PREVIEW, 0, 1, 0, 1, 720, 240, 0, 720, 480, KEPT, KEPT},
        {"VIN mode 11 of sensor 0x11", REC_STATE_PREVIEW, 0, 0x11, 11, 0, 1920, 1080, 0, 1920, 1080, 848, 480},
        {"a picture in the movie pending", REC_STATE_MRECORD, 1, 1, 1, 0, 1280, 720, -1, KEPT, KEPT, KEPT, KEPT},
    };
    fx::run("rec_av_video_input", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh_with_status_inputs();
        const mw_ops_t* display = mw_registry().display;
        mw_registry().display = &WINDOW_OPS;
        rec_av_inst_t& a = inst();
        for (const input_case& c : cases) {
            SCOPED_TRACE(c.name);
            const uint8_t st[12] = {0, c.interlaced, 0, 0, 0, 2, c.sensor_id, 0,
                                    uint8_t(c.width), uint8_t(c.width >> 8), uint8_t(c.height), uint8_t(c.height >> 8)};
            std::copy(std::begin(st), std::end(st), g_status);
            mw_rec_core().vin_mode = c.vin_mode;
            g_window = {};
            video_preproc_t& pp = *a.vin_cfg;
            pp.vidcap_w = pp.vidcap_h = pp.encode_w = pp.encode_h = KEPT;
            pp.sensor_id = c.sensor_id;
            pp.vin_frame_rate = 30;
            a.state = c.state;
            a.piv_busy = c.piv_busy;
            // The preview sits lower on the screen than its corner; the input switch keeps it there.
            a.win_x = 8;
            a.win_y = 30;
            EXPECT_EQ(cmd(0xba00202fu), c.result);
            EXPECT_EQ(pp.vidcap_w, c.vidcap_w);
            EXPECT_EQ(pp.vidcap_h, c.vidcap_h);
            EXPECT_EQ(pp.encode_w, c.encode_w);
            EXPECT_EQ(pp.encode_h, c.encode_h);
            if (c.result == 0 && c.state != REC_STATE_IDLE) {
                EXPECT_EQ(pp.input_center_x, uint32_t(c.vidcap_w) << 15);
                EXPECT_EQ(pp.keep_states, 0) << "given to the DSP once";
                EXPECT_EQ(g_window.x, 8u);
                EXPECT_EQ(g_window.y, 30u) << "the preview's place on the screen";
            }
            if (c.piv_busy) {
                EXPECT_TRUE(mw_printed("a picture in the movie is still pending", 4));
            }
        }
        a.state = REC_STATE_IDLE;
        a.piv_busy = 0;
        mw_registry().display = display;
    });
}

namespace {

// A live LCD that keeps the last window the recorder placed the preview in.
disp_rect_t g_live_window;
int g_live_windows = 0;
int live_display(mw_cmd_t code, mw_arg_t, mw_arg_t second)
{
    switch (code) {
    case DISP_CHECK_VOUT_STATE:
    case DISP_IS_SET_UP: return 1;
    case DISP_GET_DEVICE: {
        disp_vout_dev_t& d = *reinterpret_cast<disp_vout_dev_t*>(second);
        d = disp_vout_dev_t{};
        d.key.type = DISP_DEV_LCD;
        d.display = {960, 240, 0, 0};
        return 0;
    }
    case DISP_SET_WINDOW:
        g_live_window = *reinterpret_cast<const disp_rect_t*>(second);
        ++g_live_windows;
        return 0;
    default: return 0;
    }
}
const mw_display_ops_t LIVE_DISPLAY = {.head = {.init = image_init, .func = live_display}};

} // namespace

// A zoom step gives the input's size again while the LCD shows the preview: the preview stays
// where the recorder placed it (a letterboxed picture keeps its band above), not at the top.
TEST(rec_av_cmds, video_input_keeps_the_preview_where_it_was)
{
    fx::run("rec_av_video_input_place", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh_with_status_inputs();
        mw_registry().display = &LIVE_DISPLAY.head;
        rec_av_inst_t& a = inst();
        const uint8_t st[12] = {0, 0, 0, 0, 0, 2, 1, 0, uint8_t(1920), uint8_t(1920 >> 8), uint8_t(1080), uint8_t(1080 >> 8)};
        std::copy(std::begin(st), std::end(st), g_status);
        video_preproc_t& pp = *a.vin_cfg;
        pp.preview_w = 960;
        pp.preview_h = 180;
        pp.vin_frame_rate = 30;
        a.state = REC_STATE_MRECORD;
        const std::pair<uint32_t, uint32_t> places[] = {{0, 30}, {12, 0}};
        for (const auto& [x, y] : places) {
            a.win_x = x;
            a.win_y = y;
            g_live_windows = 0;
            EXPECT_EQ(cmd(0xba00202fu), 0);
            ASSERT_EQ(g_live_windows, 1);
            EXPECT_EQ(g_live_window.w, 960u);
            EXPECT_EQ(g_live_window.h, 180u);
            EXPECT_EQ(g_live_window.x, x);
            EXPECT_EQ(g_live_window.y, y);
            EXPECT_EQ(a.win_x, x) << "the place itself is left as it was";
            EXPECT_EQ(a.win_y, y);
        }
        mw_registry().display = nullptr;
        a.state = REC_STATE_IDLE;
    });
}
