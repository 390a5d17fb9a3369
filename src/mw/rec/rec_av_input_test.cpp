// The recorder's picture input through the core's VIN commands, on the DSP model with stand-in
// image managers: the source switch (which image implementation, when it is told, the DSP's
// video stopped around it and going on after it), the movie kind's input-format change on its
// records, and the live image's status byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_msg.h"
#include "src/mw/fmt/testutil/fmt_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_input.h"

namespace fx = fmt_fixture;

namespace {

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

constexpr uint32_t PIPE = 1;
int cmd(mw_cmd_t code, const void* param) { return mw_recorder_cmd(code, PIPE, arg(param)); }

constexpr mw_cmd_t VIN_MODE = 0xba00203bu, VIN_MODE_GET = 0xba00203cu, VIN_CHANGE = 0xba002077u,
                   INPUT_STATUS = 0xba00204cu;
constexpr uint32_t ENC_OP_TIMER = 6;

// What a stand-in image manager was told: the source selections, and whether the DSP's video
// input was in timer mode at that moment.
struct selection {
    std::string impl;
    uint32_t mode, param;
    bool in_timer;
    bool operator==(const selection&) const = default;
};
std::vector<selection> g_selections;
// The input status both managers give: {scan, interlaced, rate, -, -, aspect, sensor id, -, u16 w,
// u16 h, ...}, its byte 31 the status byte.
uint8_t g_status[32];

template <int Which>
int image_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second)
{
    const char* name = Which == 0 ? "sensor" : "yuv";
    if (code == 0xb6000849u) {
        g_selections.push_back({name, uint32_t(first), uint32_t(second), iav_get_enc_op_mode() == ENC_OP_TIMER});
        return 0;
    }
    if ((code == 0xb6000812u || code == 0xb6000016u) && first) {
        std::copy(std::begin(g_status), std::end(g_status), reinterpret_cast<uint8_t*>(first));
        return 0;
    }
    if (code == 0xb6000014u && first) {
        // The YUV manager's state record: its current mode word only.
        const uint32_t mode = 7;
        std::copy_n(reinterpret_cast<const uint8_t*>(&mode), 4, reinterpret_cast<uint8_t*>(first));
        return 0;
    }
    return -1; // the stabiliser's and the quiescing commands: not in this build
}
int image_init() { return 0; }
const mw_img_ops_t SENSOR_OPS = {.init = image_init, .enable = nullptr, .disable = nullptr, .get_param = nullptr,
                                 .set_param = nullptr, .func = image_func<0>, .status = nullptr};
const mw_img_ops_t YUV_OPS = {.init = image_init, .enable = nullptr, .disable = nullptr, .get_param = nullptr,
                              .set_param = nullptr, .func = image_func<1>, .status = nullptr};

void set_status(uint16_t w, uint16_t h, uint8_t aspect, uint8_t status_byte)
{
    std::fill(std::begin(g_status), std::end(g_status), 0);
    g_status[5] = aspect;
    g_status[6] = 1;
    g_status[8] = uint8_t(w), g_status[9] = uint8_t(w >> 8);
    g_status[10] = uint8_t(h), g_status[11] = uint8_t(h >> 8);
    g_status[31] = status_byte;
}

// The DSP booted in encode mode, the core and the movie kind with its pipeline, the stand-ins.
void fresh()
{
    mw_rec_core_reset();
    mw_rec_av_reset();
    ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, arg(&mw_rec_core_ops.head), 0), 0);
    int32_t kind = -1, pipe = -1;
    ASSERT_EQ(mw_recorder_cmd(MW_REC_KIND_REGISTER, arg(&mw_rec_av_ops.head), arg(&kind)), 0);
    ASSERT_EQ(mw_recorder_cmd(MW_REC_CREATE_PIPE, 0, arg(&pipe)), 0);
    ASSERT_EQ(pipe, int32_t(PIPE));
    mw_registry().img_sensor = &SENSOR_OPS;
    mw_registry().img_yuv = &YUV_OPS;
    g_selections.clear();
}

rec_av_inst_t& inst() { return rec_av_instances()[0]; }

struct switch_case {
    const char* name;
    uint16_t mode;
    std::vector<selection> told; // what the image managers were told
    uint8_t input_source;
    const mw_img_ops_t* impl;
    uint8_t vin_mode;             // the core's afterwards
    uint16_t encode_w, encode_h;  // the video mode's encode size (0xeeee: no video mode)
};

} // namespace

// The application's VIN mode (0xba00203b) in preview, one mode after the other: a new mode stops
// the DSP's video (timer mode) before the image implementation takes it and lets it go on after;
// the sensor's current mode is not selected again; the video decoder's inputs go to the YUV
// manager; the mode table then sizes the encode. Mode 0 only switches.
TEST(rec_av_input, vin_mode_switches_the_source_then_takes_the_video_mode)
{
    constexpr uint16_t KEPT = 0xeeee;
    const switch_case cases[] = {
        {"sensor mode 1", 1, {{"sensor", 1, 9, true}}, REC_INPUT_SENSOR, &SENSOR_OPS, 1, 1920, 1088},
        {"the same mode: nothing told", 1, {}, REC_INPUT_SENSOR, &SENSOR_OPS, 1, KEPT, KEPT},
        {"mode 3", 3, {{"sensor", 3, 9, true}}, REC_INPUT_SENSOR, &SENSOR_OPS, 3, 1280, 720},
        {"VIN mode 11", 11, {{"sensor", 11, 9, true}}, REC_INPUT_SENSOR_VIN, &SENSOR_OPS, 11, 1280, 720},
        {"decoder input 101", 101, {{"yuv", 101, 9, true}}, REC_INPUT_YUV, &YUV_OPS, 101, 1280, 720},
        {"the decoder's mode again: told again", 101, {{"yuv", 101, 9, true}}, REC_INPUT_YUV, &YUV_OPS, 101,
         KEPT, KEPT},
        {"back to the sensor", 5, {{"sensor", 5, 9, true}}, REC_INPUT_SENSOR, &SENSOR_OPS, 5, 640, 480},
        {"mode 0: switched, no video mode", 0, {{"sensor", 0, 9, false}}, REC_INPUT_SENSOR, &SENSOR_OPS, 0, KEPT, KEPT},
    };
    fx::run("rec_av_vin_mode", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh();
        rec_av_inst_t& a = inst();
        a.state = REC_STATE_PREVIEW;
        set_status(1280, 720, 2, 0);
        for (const switch_case& c : cases) {
            SCOPED_TRACE(c.name);
            g_selections.clear();
            a.vin_cfg->encode_w = a.vin_cfg->encode_h = KEPT;
            const uint16_t sel[2] = {c.mode, 9};
            EXPECT_EQ(cmd(VIN_MODE, sel), 0);
            EXPECT_EQ(g_selections, c.told);
            EXPECT_EQ(mw_rec_core().input_source, c.input_source);
            EXPECT_EQ(mw_rec_core().input_impl, c.impl);
            EXPECT_EQ(mw_recorder_cmd(VIN_MODE_GET, PIPE, 0), c.vin_mode);
            EXPECT_EQ(a.vin_cfg->encode_w, c.encode_w);
            EXPECT_EQ(a.vin_cfg->encode_h, c.encode_h);
            dly_tsk(200);
            EXPECT_NE(iav_get_enc_op_mode(), ENC_OP_TIMER) << "the video goes on after the switch";
        }
        EXPECT_EQ(mw_recorder_cmd(VIN_MODE, 0, arg(nullptr)), -1) << "no pipeline named";
        a.state = REC_STATE_IDLE;
    });
}

namespace {

struct change_case {
    const char* name;
    uint8_t vin_mode_before;
    rec_size_req_t req;
    uint8_t status_aspect;
    // Expected on the records.
    uint16_t encode_w, encode_h;
    uint16_t vout_rate;
    uint8_t setup_mode;
    uint32_t tick;
    uint16_t ar_x;
};

} // namespace

// The input-format change (0xba002077): the input's aspect goes back in the caller's third byte;
// the request's size, output rate and scan mode become stream 0's (VIN modes 11 and 12: the mode's
// own size, progressive, the input's rate); the secondary stream goes back to its SD default; the
// movie's tick follows the output rate.
TEST(rec_av_input, input_format_change_sets_the_size_rate_and_scan_of_the_request)
{
    const change_case cases[] = {
        {"720p at 59.94", 0xff, {4, 0, 0, 0, 1280, 720, 1, 0, 3}, 2, 1280, 720, 3, 1, 3003, 16},
        {"480i at 29.97, 4:3", 0xff, {4, 0, 0, 0, 720, 480, 2, 0, 0}, 1, 720, 480, 0, 2, 6006, 4},
        {"25 frames a second", 0xff, {4, 0, 0, 0, 640, 480, 1, 0, 25}, 1, 640, 480, 25, 1, 7200, 4},
        {"VIN mode 11: the mode's size, the input's rate", 11, {11, 0, 0, 0, 320, 240, 2, 0, 25}, 2, 1280, 720, 1, 1,
         6006, 16},
    };
    fx::run("rec_av_vin_change", [&] {
        ASSERT_EQ(dsp_boot(0), 0);
        dly_tsk(100);
        fresh();
        rec_av_inst_t& a = inst();
        for (const change_case& c : cases) {
            SCOPED_TRACE(c.name);
            set_status(1280, 720, c.status_aspect, 0);
            mw_rec_core().vin_mode = c.vin_mode_before;
            *a.secondary_size = rec_secondary_size_t{7, 7, 7, 7, 7, 7};
            a.venc_cfg[1].vout_frame_rate = a.venc_cfg[1].mode = 9;
            a.vin_cfg->vidcap_w = 1280, a.vin_cfg->vidcap_h = 720;
            rec_size_req_t req = c.req;
            req.aspect = 0xee;
            EXPECT_EQ(cmd(VIN_CHANGE, &req), 0);
            EXPECT_EQ(req.aspect, c.status_aspect) << "the input's aspect back to the caller";
            EXPECT_EQ(a.vin_cfg->encode_w, c.encode_w);
            EXPECT_EQ(a.vin_cfg->encode_h, c.encode_h);
            EXPECT_EQ(a.venc_cfg[0].vout_frame_rate, c.vout_rate);
            EXPECT_EQ(a.venc_cfg[0].vin_frame_rate, 1) << "the input's rate code 0, progressive";
            EXPECT_EQ(a.venc_cfg[0].mode, c.setup_mode);
            EXPECT_EQ(mw_rec_core().encode_aspect, c.status_aspect);
            EXPECT_EQ(a.movie_cfg[0].ar_x, c.ar_x);
            EXPECT_EQ(a.movie_cfg[0].time_scale, 180000u);
            EXPECT_EQ(a.movie_cfg[0].tick, c.tick);
            const rec_secondary_size_t& s = *a.secondary_size;
            EXPECT_EQ(s.mode, 1);
            EXPECT_EQ(s.width, 352);
            EXPECT_EQ(s.height, 240);
            EXPECT_EQ(s.disp_w, 352);
            EXPECT_EQ(s.disp_h, 240);
            EXPECT_EQ(a.venc_cfg[1].vout_frame_rate, 1);
            EXPECT_EQ(a.venc_cfg[1].mode, 1);
            EXPECT_EQ(mw_recorder_cmd(VIN_MODE_GET, PIPE, 0), c.req.b0);
        }
        EXPECT_EQ(cmd(VIN_CHANGE, nullptr), -1);
    });
}

// 0xba00204c: the status byte of the live image manager's record, the sensor's or the decoder's
// (whose state record carries only its mode word: no status byte).
TEST(rec_av_input, input_status_byte_comes_from_the_live_image_manager)
{
    fx::run("rec_av_input_status", [&] {
        fresh();
        set_status(1280, 720, 2, 0x5a);
        mw_rec_core().input_source = REC_INPUT_SENSOR;
        EXPECT_EQ(mw_recorder_cmd(INPUT_STATUS, PIPE, 0), 0x5a);
        mw_rec_core().input_source = REC_INPUT_YUV;
        EXPECT_EQ(mw_recorder_cmd(INPUT_STATUS, PIPE, 0), 0);
        mw_rec_core().input_source = REC_INPUT_SENSOR;
    });
}
