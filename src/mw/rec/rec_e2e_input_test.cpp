// The recorder's picture input switched in preview as the application switches it (a VIN mode, an
// input format), then a few seconds recorded each time: every file plays at the size and the rate
// the new input gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_e2e_fixture.h"
#include "src/peripheral/vout/vout_dev.h"
#include "tests/support/core_log_lines.h"

namespace e2e = rec_e2e;

namespace rec_e2e_input_test {

constexpr int IDLE = 0, PREVIEW = 1, RECORD = 5;
constexpr uint32_t SPLIT_RESTART = 3;
constexpr uint32_t RECORD_MS = 3000;

struct input_case {
    const char* name;
    mw_cmd_t code;
    rec_size_req_t rec; // 0xba00203b reads its first word: {u16 mode, u16 parameter}
    int width, height;  // what the file holds
};

int switch_input(const input_case& c)
{
    return mw_recorder_cmd(c.code, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(&c.rec));
}

// Records RECORD_MS after each input change, in preview; the sizes the engine set up, in order.
std::vector<e2e::size> record_after_each(const std::vector<input_case>& cases)
{
    std::vector<e2e::size> recorded;
    e2e::set_size();
    e2e::configure_movie(SPLIT_RESTART, 30);
    EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(switch_input(c), 0);
        EXPECT_EQ(e2e::state(), PREVIEW);
        EXPECT_EQ(rec_av_instances()[0].venc_cfg[0].vout_frame_rate, 1) << "the sensor's 29.97";
        if (e2e::go(RECORD) != RECORD) {
            ADD_FAILURE() << "no recording after the change";
            break;
        }
        recorded.push_back(e2e::movie_size());
        dly_tsk(RECORD_MS);
        EXPECT_EQ(e2e::go(PREVIEW), PREVIEW);
    }
    EXPECT_EQ(e2e::go(IDLE), IDLE);
    return recorded;
}

// Each file: the size of its input, the sensor's rate, the time recorded; the card clean.
void expect_files(const std::vector<input_case>& cases, const std::vector<e2e::size>& recorded)
{
    const std::vector<e2e::checked_file> files = e2e::check_card(e2e::card_image(), "input");
    ASSERT_EQ(files.size(), cases.size());
    ASSERT_EQ(recorded.size(), cases.size());
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(recorded[k].width, cases[k].width);
        EXPECT_EQ(recorded[k].height, cases[k].height);
        e2e::expect_plays(files[k], cases[k].width, cases[k].height);
        EXPECT_EQ(files[k].info.video.rate, e2e::RATE);
        EXPECT_NEAR(files[k].info.duration, RECORD_MS / 1000.0, e2e::GOP_SECONDS);
    }
    std::string fsck;
    EXPECT_TRUE(e2e::fsck_clean(e2e::card_image(), &fsck)) << fsck;
}

// Input-format changes (0xba002077) in preview on the sensor's current mode, as the application
// sends them for a new encode configuration: the input is kept, the format's size and output rate
// become the recording's, and the preview is refitted before the recording starts. The mode byte
// is the recorder's current VIN mode (the camera set none: 255).
TEST(rec_e2e_input, an_input_format_change_in_preview_records_at_its_size_and_rate)
{
    constexpr uint8_t CURRENT = 0xff;
    const std::vector<input_case> cases = {
        {"960 x 720 progressive at 29.97", 0xba002077u, {CURRENT, 0, 0, 0, 960, 720, 1, 0, 1}, 960, 720},
        {"320 x 240 progressive at 29.97", 0xba002077u, {CURRENT, 0, 0, 0, 320, 240, 1, 0, 1}, 320, 240},
    };
    std::vector<e2e::size> recorded;
    e2e::run("input_format", [&] { recorded = record_after_each(cases); });
    expect_files(cases, recorded);
}

// The sensor switched to another of its modes in preview (0xba00203b, then the input format of a
// third mode): timer mode, the image implementation takes the mode, the video goes on; the image
// manager's frame loop, which runs once the sensor has a mode, confirms the video mode of each
// recording start, and every file plays at the new input's size.
TEST(rec_e2e_input, a_sensor_mode_switch_in_preview_records_at_the_new_inputs_size_and_rate)
{
    const std::vector<input_case> cases = {
        {"VIN mode 4: the mode table's size", 0xba00203bu, {4, 0, 0, 0, 0, 0, 0, 0, 0}, 1280, 720},
        {"input format of VIN mode 5", 0xba002077u, {5, 0, 0, 0, 960, 720, 1, 0, 1}, 960, 720},
    };
    std::vector<e2e::size> recorded;
    e2e::run("input_switch", [&] { recorded = record_after_each(cases); });
    expect_files(cases, recorded);
}

// The image pipeline tells the recorder its slow-shutter state when the sensor takes a new mode
// (enable 1, up-sampling 1: none yet): the record reaches the movie kind's encode record.
TEST(rec_e2e_input, a_sensor_mode_switch_hands_the_slow_shutter_state_to_the_recorder)
{
    e2e::run("slow_shutter_state", [] {
        e2e::set_size();
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        h264_enc_param_t& enc = rec_av_instances()[0].enc_param[0];
        enc.enable_slow_shutter = 0;
        enc.slow_shutter_upsampling_rate = 7;
        EXPECT_EQ(e2e::set_vin_mode(4), 0);
        EXPECT_EQ(enc.enable_slow_shutter, 1);
        EXPECT_EQ(enc.slow_shutter_upsampling_rate, 1);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
    });
}

constexpr uint16_t COMPOSITE = 115, NTSC_TABLE = 2, SENSOR_MODE = 4;
constexpr uint32_t ENC_OP_TIMER = 6, NO_AUTO_DETECT = 0x80;

// The video decoder taken as the input in preview (mode 115: composite, the NTSC table) with an
// NTSC picture plugged: the decoder is set up through the board's registration, so its monitor
// reads a lock state instead of "no auto detect", and the DSP takes pictures again instead of
// staying in the timer mode of the switch; back on the sensor the next recording plays.
TEST(rec_e2e_input, the_video_decoder_as_input_is_set_up_through_the_boards_registration)
{
    e2e::run("decoder_input", [] {
        sim::harness_board().decoder().plug(sim::adv7403_input_named("ntsc"));
        e2e::set_size();
        ASSERT_EQ(e2e::go(PREVIEW), PREVIEW);
        const std::string marker = "--- decoder input switch ---";
        printk("%s", marker.c_str());
        const uint16_t sel[2] = {COMPOSITE, NTSC_TABLE};
        EXPECT_EQ(mw_recorder_cmd(0xba00203bu, mw_arg_t(mw_impl_ids().av_recorder), reinterpret_cast<mw_arg_t>(sel)),
                  0);
        dly_tsk(1000);
        for (const std::string& l : core_log_after(marker)) {
            EXPECT_EQ(l.find("didn't support auto detect"), std::string::npos) << l;
            EXPECT_EQ(l.find("init_yuv_device() fail"), std::string::npos) << l;
            EXPECT_EQ(l.find("Illegal signal detected by DSP"), std::string::npos) << l;
            EXPECT_EQ(l.find("YUV signal is unlocked"), std::string::npos) << l;
            EXPECT_EQ(l.find("unknown command"), std::string::npos) << l;
        }
        EXPECT_NE(vdec_get_lock_status(), int(NO_AUTO_DETECT)) << "the decoder answers its lock";
        // The input's record, as the recorder reads it for the geometry: composite, interlaced,
        // 59.94, standard definition, 720 x 240 fields (the table's BT.656 line halved).
        uint8_t rec[32] = {};
        ASSERT_EQ(mw_img_yuv_cmd(0xb6000016u, reinterpret_cast<mw_arg_t>(rec), 0), 0);
        EXPECT_EQ(rec[0], 2);
        EXPECT_EQ(rec[1], 1);
        EXPECT_EQ(rec[2], 0);
        EXPECT_EQ(rec[5], 1);
        for (int at : {8, 12, 16}) {
            EXPECT_EQ(rec[at] | rec[at + 1] << 8, 720) << at;
            EXPECT_EQ(rec[at + 2] | rec[at + 3] << 8, 240) << at;
        }
        EXPECT_NE(iav_get_enc_op_mode(), ENC_OP_TIMER) << "the DSP takes the decoder's pictures";
        EXPECT_EQ(e2e::state(), PREVIEW);
        EXPECT_EQ(e2e::set_vin_mode(SENSOR_MODE), 0);
        EXPECT_EQ(e2e::go(IDLE), IDLE);
        sim::harness_board().decoder().plug(nullptr);
    });
}

} // namespace rec_e2e_input_test
