// One frame clock for the sensor and the DSP: while the sensor streams, each of its frame starts
// is a DSP frame, so over a long run (an hour of frames, run in simulated time) the two counts
// stay equal, whatever rate the sensor's registers give; the DSP's time stamps step by exactly
// the input rate's period (30000/1001 and 60000/1001 included); and when the sensor stops the
// DSP goes on by itself.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/testutil/sensor_writes.h"
#include "sim/kernel/harness.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace {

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
    uint16_t vin_rate;    // the preprocessing's rate code
    uint8_t pll_mult;     // the sensor's pixel clock: 24 MHz x mult / 12
    uint32_t pts_per_two; // 90 kHz ticks of two frames
    uint32_t minutes;
};
constexpr clock_case CLOCK_CASES[] = {
    {"ntsc_an_hour", 0, 0x28, 6006, 60},
    {"pal_sensor_faster_than_its_code", 25, 0x2a, 7200, 10},
    {"ntsc_double_rate", 1, 0x28, 3003, 10},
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

        const uint64_t d0 = next_frame();
        const uint64_t s0 = sensor.frames().back().number;
        const uint32_t pts0 = iav_get_enc_pts();
        dly_tsk(k.minutes * 60 * 1000);
        uint64_t d1 = next_frame();
        if ((d1 - d0) % 2)
            d1 = next_frame();
        const uint64_t s1 = sensor.frames().back().number;
        const uint32_t pts1 = iav_get_enc_pts();
        const double sensor_rate = double(sim::SEC) / double(sensor.frame_period());
        EXPECT_GT(d1 - d0, uint64_t(k.minutes * 60 * sensor_rate) - 2);
        EXPECT_EQ(d1 - d0, s1 - s0) << "frames of the DSP and of the sensor";
        EXPECT_EQ(pts1 - pts0, uint32_t((d1 - d0) / 2 * k.pts_per_two)) << "time stamps over " << d1 - d0 << " frames";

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

} // namespace
