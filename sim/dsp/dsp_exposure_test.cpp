// Exposure through the sensor and the DSP, frame by frame: the firmware writes a shutter change,
// one frame later the matching gain and, through the white-balance no-delay slot, the digital
// gain; the sensor's own latency (shutter two frames, gain one frame after the write) and the
// DSP's reading of the slot must put all three on the same output frame, two frames after the
// shutter write, with no frame in between that shows only a part.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/testutil/sensor_writes.h"
#include "sim/kernel/harness.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace {

using dsp_test::sensor_write;
void shutter(sim::ov2710_chip& s, uint32_t lines)
{
    const uint32_t v = lines << 4;
    sensor_write(s, 0x3500, uint8_t(v >> 16));
    sensor_write(s, 0x3501, uint8_t(v >> 8));
    sensor_write(s, 0x3502, uint8_t(v));
}
void wb(uint32_t r, uint32_t g, uint32_t b)
{
    const uint32_t rec[4] = {r, g, g, b};
    ASSERT_EQ(dsp_no_delay_wb_gain(rec), 0);
}
// Returns just after the DSP's next frame (the frame interrupt has been taken).
uint64_t next_frame()
{
    const uint64_t f = sim::harness_dsp().frames();
    while (sim::harness_dsp().frames() == f)
        dly_tsk(1);
    return sim::harness_dsp().frames();
}

TEST(dsp_exposure, sensor_gain_table)
{
    struct c {
        uint8_t a, b;
        double gain;
    };
    for (const c& k : {c{0, 0x00, 1.0}, c{0, 0x08, 1.5}, c{0, 0x10, 2.0}, c{0, 0x30, 4.0}, c{0, 0xff, 16 * (1 + 15 / 16.0)},
                       c{1, 0x10, 4.0}})
        EXPECT_DOUBLE_EQ(sim::sensor_gain(k.a, k.b), k.gain) << int(k.a) << " " << int(k.b);
    // 500 lines of 2420 pixel clocks at 80 MHz, unity gain, against 1/120 s.
    EXPECT_NEAR(sim::sensor_exposure(500, 2420, 80000000, 0, 0), 500 * 2420 / 80e6 * 120, 1e-9);
}

TEST(dsp_exposure, shutter_gain_and_digital_gain_land_on_the_same_frame)
{
    uint64_t written = 0;
    std::vector<sim::dsp_exposure_record> trace;
    iav_fixture::run_booted([&] {
        sim::ov2710_chip sensor([] { return 24000000u; }); // 80 MHz pixel clock: 29.95 frames a second
        sim::dsp_wire_sensor(sim::harness_dsp(), sensor);
        ASSERT_GE(dsp_cmd_enable_no_delay(0x4), 0);
        wb(65536, 65536, 65536);
        shutter(sensor, 500);
        next_frame();
        dly_tsk(15); // the sensor's frames start half-way between the DSP's
        sensor_write(sensor, 0x3008, 0x80);
        for (int i = 0; i < 6; ++i)
            next_frame();
        // The 3A step after frame k: shutter now, gain and digital gain at the next frame.
        written = next_frame();
        shutter(sensor, 1000);
        next_frame();
        sensor_write(sensor, 0x350b, 0x10);
        wb(3 * 65536 / 2, 3 * 65536 / 2, 3 * 65536 / 2);
        for (int i = 0; i < 4; ++i)
            next_frame();
        trace = sim::harness_dsp().exposure_trace();
        sim::harness_dsp().set_exposure_source(nullptr);
    }, {.settle_ms = 0});
    ASSERT_GT(written, 0u);
    const double e0 = sim::sensor_exposure(500, 2420, 80000000, 0, 0);
    int seen = 0;
    for (const auto& r : trace) {
        if (r.frame < written - 2 || r.frame > written + 4)
            continue;
        ++seen;
        const bool after = r.frame >= written + 2;
        EXPECT_NEAR(r.exposure, after ? 4 * e0 : e0, 1e-6) << "frame " << r.frame - written << " after the write";
        EXPECT_NEAR(r.r, after ? 1.5 : 1.0, 1e-9) << "frame " << r.frame - written << " after the write";
        EXPECT_NEAR(r.b, after ? 1.5 : 1.0, 1e-9);
    }
    EXPECT_EQ(seen, 7);
}

} // namespace
