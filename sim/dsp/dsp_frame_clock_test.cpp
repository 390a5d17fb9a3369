// One frame clock for the sensor and the DSP: while the sensor streams, each of its frame starts
// is a DSP frame, so over a long run (an hour of frames, run in simulated time) the two counts
// stay equal, whatever rate the sensor's registers give; the encode messages' time stamps count
// the audio master clock the firmware programmed, one input-rate period a frame (30000/1001 and
// 60000/1001 included), as the frame-rate monitor expects them; and when the sensor stops the
// DSP goes on by itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/testutil/sensor_writes.h"
#include "sim/kernel/harness.h"
#include "sim/world/scene_stage.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/peripheral/acodec/aucodec.h"

namespace dsp_frame_clock_test {

using dsp_test::sensor_write;

// Returns just after a DSP frame whose message the firmware has taken.
uint64_t next_frame()
{
    const uint64_t f = sim::harness_dsp().frames();
    while (sim::harness_dsp().frames() == f)
        dly_tsk(1);
    dly_tsk(2);
    return sim::harness_dsp().frames();
}

struct clock_case {
    const char* name;
    uint16_t vin_rate;  // the preprocessing's rate code
    uint8_t pll_mult;   // the sensor's pixel clock: 24 MHz x mult / 12
    uint32_t rate_num;  // the input's frame rate, num / den
    uint32_t rate_den;
    uint32_t mclk_index; // the audio PLL's master-clock row
    uint32_t mclk_hz;
    uint32_t minutes;
};
constexpr clock_case CLOCK_CASES[] = {
    {"ntsc_an_hour", 0, 0x28, 30000, 1001, 2, 12288000, 60},
    {"pal_sensor_faster_than_its_code_44k1", 25, 0x2a, 25, 1, 3, 11289600, 10},
    {"ntsc_double_rate", 1, 0x28, 60000, 1001, 2, 12288000, 10},
};

class dsp_frame_clock : public ::testing::TestWithParam<clock_case> {};

TEST_P(dsp_frame_clock, sensor_and_dsp_count_the_same_frames)
{
    const clock_case k = GetParam();
    sim::harness_options opt;
    opt.limit = (k.minutes + 5) * 60 * sim::SEC;
    iav_fixture::run_booted([&] {
        sim::dsp_model& dsp = sim::harness_dsp();
        sim::ov2710_chip sensor([] { return 24000000u; });
        sim::dsp_wire_sensor(dsp, sensor);
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = k.vin_rate;
        pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = 320;
        pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = 240;
        ASSERT_EQ(set_video_preproc(&pre), 0);
        sensor_write(sensor, 0x3011, k.pll_mult);
        sensor_write(sensor, 0x3008, 0x80);
        dly_tsk(300);
        ASSERT_TRUE(sensor.streaming());

        audio_pll_set(0, k.mclk_index);
        ASSERT_EQ(aucodec_get_mclk(), k.mclk_hz);
        const uint64_t d0 = next_frame();
        const uint64_t s0 = sensor.frames().back().number;
        const uint32_t pts0 = iav_get_enc_pts();
        dly_tsk(k.minutes * 60 * 1000);
        const uint64_t d1 = next_frame();
        const uint64_t s1 = sensor.frames().back().number;
        const uint32_t pts1 = iav_get_enc_pts();
        const double sensor_rate = double(sim::SEC) / double(sensor.frame_period());
        EXPECT_GT(d1 - d0, uint64_t(k.minutes * 60 * sensor_rate) - 2);
        EXPECT_EQ(d1 - d0, s1 - s0) << "frames of the DSP and of the sensor";
        // The firmware's own idea of one frame in master-clock ticks, the monitors' period; the
        // stamps are whole ticks of a 32-bit counter (an hour wraps it ten times), so n frames
        // land within one tick of n periods, modulo 2^32.
        const uint64_t n = d1 - d0;
        const auto expected = uint32_t(n * aucodec_get_mclk() * k.rate_den / k.rate_num);
        EXPECT_LE(std::abs(int32_t(pts1 - pts0 - expected)), 1) << "time stamps over " << n << " frames";

        // The sensor stops: the DSP runs on by itself.
        sensor_write(sensor, 0x3008, 0x40);
        const uint64_t d2 = dsp.frames();
        dly_tsk(1000);
        EXPECT_GE(dsp.frames() - d2, 20u);
        dsp.set_exposure_source(nullptr);
    }, {.settle_ms = 0, .harness = opt});
}

INSTANTIATE_TEST_SUITE_P(cases, dsp_frame_clock, ::testing::ValuesIn(CLOCK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });


// The decoder's picture on the video input: its frames come at the input's rate (the
// preprocessing's 25 a second), whatever the sensor, still streaming at 29.97, does; the sensor's
// picture back, its frames pace the DSP again.
TEST(dsp_frame_clock_decoder, the_decoders_picture_keeps_the_inputs_rate)
{
    iav_fixture::run_booted([] {
        sim::dsp_model& dsp = sim::harness_dsp();
        sim::ov2710_chip sensor([] { return 24000000u; });
        sim::dsp_wire_sensor(dsp, sensor);
        dsp_video_preproc_t pre{};
        pre.vin_frame_rate = 25;
        pre.vidcap_w = pre.main_w = pre.encode_w = pre.preview_w = 320;
        pre.vidcap_h = pre.main_h = pre.encode_h = pre.preview_h = 240;
        ASSERT_EQ(set_video_preproc(&pre), 0);
        sensor_write(sensor, 0x3011, 0x28);
        sensor_write(sensor, 0x3008, 0x80);
        dly_tsk(300);
        ASSERT_TRUE(sensor.streaming());
        const auto frames_in_2s = [&] {
            next_frame();
            const uint64_t d0 = dsp.frames(), s0 = sensor.frames().back().number;
            dly_tsk(2000);
            return std::pair{dsp.frames() - d0, sensor.frames().back().number - s0};
        };
        const auto [sensor_paced, sensor_frames] = frames_in_2s();
        EXPECT_NEAR(double(sensor_paced), double(sensor_frames), 1);
        EXPECT_NEAR(double(sensor_frames), 60, 1);
        dsp.stage().plug_decoder(sim::scene_chart());
        dsp.stage().set_decoder_selected([] { return true; });
        EXPECT_NEAR(double(frames_in_2s().first), 50, 1) << "the input's rate";
        dsp.stage().plug_decoder(nullptr);
        const auto [again, again_sensor] = frames_in_2s();
        EXPECT_NEAR(double(again), double(again_sensor), 1) << "the sensor's frames again";
        dsp.stage().set_decoder_selected(nullptr);
        sensor_write(sensor, 0x3008, 0x40);
        dsp.set_exposure_source(nullptr);
    }, {.settle_ms = 0});
}

} // namespace dsp_frame_clock_test
