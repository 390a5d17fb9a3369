// Exposure through the sensor and the DSP, frame by frame: the firmware writes a shutter change,
// one frame later the matching gain and, through the white-balance no-delay slot, the digital
// gain; the sensor's own latency (shutter two frames, gain one frame after the write) and the
// DSP's reading of the slot must put all three on the same output frame, two frames after the
// shutter write, with no frame in between that shows only a part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "sim/board/ov2710_chip.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/testutil/sensor_writes.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/vin.h"
#include "sim/world/scene_stage.h"
#include "sim/world/screen.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/testutil/iav_boot_fixture.h"

namespace dsp_exposure_test {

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

// The sensor's pedestal follows its analog gain into the DSP, and the video input's offset
// registers (15-bit signed, as the firmware writes them) reach the development frame by frame.
TEST(dsp_exposure, the_sensors_pedestal_and_the_video_inputs_offsets_reach_each_frame)
{
    std::vector<sim::dsp_exposure_record> trace;
    iav_fixture::run_booted([&] {
        sim::ov2710_chip sensor([] { return 24000000u; });
        sim::dsp_wire_sensor(sim::harness_dsp(), sensor);
        shutter(sensor, 500);
        sensor_write(sensor, 0x3008, 0x80);
        for (int i = 0; i < 3; ++i)
            next_frame();
        sensor_write(sensor, 0x350b, 0x30); // 4x
        const int16_t levels[4] = {-180, -181, -182, -183};
        for (uint32_t i = 0; i < 4; ++i)
            sim::harness_soc().vin().write32(sim::VIN_OFFSET0 + 4 * i, uint16_t(levels[i]) & 0x7fff);
        for (int i = 0; i < 3; ++i)
            next_frame();
        trace = sim::harness_dsp().exposure_trace();
        sim::harness_dsp().set_exposure_source(nullptr);
    }, {.settle_ms = 0});
    ASSERT_GE(trace.size(), 2u);
    EXPECT_DOUBLE_EQ(trace.front().pedestal, 0) << "no pedestal before the sensor streams";
    EXPECT_DOUBLE_EQ(trace.back().pedestal, 180) << "4x analog gain";
    EXPECT_EQ(trace.back().offsets, (std::array<int, 4>{-180, -181, -182, -183}));
}

// A scene of one colour everywhere.
class colour_scene final : public sim::scene {
public:
    void render(sim::sim_time, int w, int h, std::span<uint8_t> rgb) override
    {
        for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
            rgb[3 * i] = 200, rgb[3 * i + 1] = 120, rgb[3 * i + 2] = 60;
    }
    sim::scene_light light(sim::sim_time) const override { return sim::scene_light_for_gains(1.0, 1750, 1400); }
};

// The colour and lens-shading commands as the firmware's senders give them change the developed
// picture as their fields say: a flat patch equals the test's own gain, matrix, tone curve and YUV
// arithmetic within one code, command by command (each stays in force for the next).
TEST(dsp_exposure, colour_commands_develop_the_picture_as_their_fields_say)
{
    // The daylight preset under daylight: linear = 0.4 x value / 255 of full scale.
    const int value[3] = {200, 120, 60};
    double lin[3];
    for (int c = 0; c < 3; ++c)
        lin[c] = std::round(0.4 * value[c] / 255.0 * 16383);
    std::vector<uint16_t> curves(3 * 256);
    for (int i = 0; i < 256; ++i) {
        curves[size_t(i)] = uint16_t(std::min(1023, 10 * i));
        curves[size_t(256 + i)] = uint16_t(i <= 48 ? 20 * i : 1100); // above 1023: taken as 1023 (green is at 48.2)
        curves[size_t(512 + i)] = uint16_t(1023 - 4 * i);
    }
    const int bt709[9] = {187, 629, 63, -103, -346, 450, 450, -409, -41};
    const int ccm[9] = {2075, -1297, 246, -421, 1827, -382, -296, -697, 2018};
    struct expect {
        bool tone, yuv, ccm, shading;
    };
    // The lens-shading cells: red rising by 4 a cell to the right, the greens 100 and 156 (their
    // mean unity), blue at half; 64-pixel cells over the 1280 x 720 picture.
    constexpr int COLS = 21, ROWS = 13;
    std::vector<uint8_t> planes(4 * 2048, 0);
    for (int j = 0; j < ROWS; ++j)
        for (int i = 0; i < COLS; ++i) {
            const size_t at = size_t(j * COLS + i);
            planes[at] = uint8_t(128 + 4 * i), planes[2048 + at] = 100, planes[4096 + at] = 156, planes[6144 + at] = 64;
        }
    auto gain_at = [](int c, int x) { return c == 0 ? (128 + 4 * x / 64.0) / 128 : c == 1 ? 1.0 : 0.5; };
    auto developed = [&](const expect& e, int x, double d[3]) {
        double l[3], m[3];
        for (int c = 0; c < 3; ++c)
            l[c] = e.shading ? std::min(16383.0, std::round(lin[c] * gain_at(c, x))) : lin[c];
        for (int r = 0; r < 3; ++r) {
            m[r] = l[r];
            if (e.ccm)
                m[r] = std::clamp(std::floor((ccm[3 * r] * l[0] + ccm[3 * r + 1] * l[1] + ccm[3 * r + 2] * l[2]) / 1024 + 0.5), 0.0, 16383.0);
            if (e.tone) {
                const double x = m[r] / 64;
                const int i = std::min(255, int(x));
                const double a = std::min<double>(curves[size_t(256 * r + i)], 1023);
                const double b = std::min<double>(curves[size_t(256 * r + std::min(i + 1, 255))], 1023);
                d[r] = std::round((a + (b - a) * (x - i)) / 4);
            } else {
                d[r] = std::round(255 * std::pow(m[r] / 16383, 1 / 2.2));
            }
        }
    };
    auto yuv_of = [&](const expect& e, const double d[3], int out[3]) {
        if (e.yuv) {
            const double off[3] = {16, 128, 128};
            for (int k = 0; k < 3; ++k)
                out[k] = int(std::lround(std::clamp((bt709[3 * k] * d[0] + bt709[3 * k + 1] * d[1] + bt709[3 * k + 2] * d[2]) / 1024 + off[k], 0.0, 255.0)));
        } else {
            out[0] = int(std::lround(16 + (66 * d[0] + 129 * d[1] + 25 * d[2]) / 256));
            out[1] = int(std::lround(128 + (-38 * d[0] - 74 * d[1] + 112 * d[2]) / 256));
            out[2] = int(std::lround(128 + (112 * d[0] - 94 * d[1] - 18 * d[2]) / 256));
        }
    };
    struct step {
        const char* what;
        std::function<int()> send;
        expect now;
    };
    // The YUV record as the range-checked sender packs it: coefficients as 13-bit, the Y offset
    // as 12-bit and the U and V offsets as 10-bit two's complement.
    uint8_t yuv_rec[24];
    for (int i = 0; i < 9; ++i) {
        const uint16_t v = uint16_t(bt709[i] < 0 ? bt709[i] + 0x2000 : bt709[i]);
        yuv_rec[2 * i] = uint8_t(v), yuv_rec[2 * i + 1] = uint8_t(v >> 8);
    }
    const uint16_t offsets[3] = {16, 128, 128};
    for (int i = 0; i < 3; ++i)
        yuv_rec[18 + 2 * i] = uint8_t(offsets[i]), yuv_rec[19 + 2 * i] = uint8_t(offsets[i] >> 8);
    uint8_t ccm_rec[18];
    for (int i = 0; i < 9; ++i)
        ccm_rec[2 * i] = uint8_t(ccm[i]), ccm_rec[2 * i + 1] = uint8_t(uint16_t(ccm[i]) >> 8);
    dsp_vignette_t shade{1, 0, COLS, ROWS, &planes[0], &planes[2048], &planes[4096], &planes[6144], 0};
    dsp_vignette_t shade_off = shade;
    shade_off.enable = 0;
    const step steps[] = {
        {"nothing sent: the display gamma and BT.601", [] { return 0; }, {false, false, false, false}},
        {"lens shading", [&] { return dsp_cmd_vignette_compensation(&shade); }, {false, false, false, true}},
        {"lens shading off", [&] { return dsp_cmd_vignette_compensation(&shade_off); }, {false, false, false, false}},
        {"tone curve", [&] { return dsp_cmd_gamma_curve_setup(curves.data()); }, {true, false, false, false}},
        {"RGB to YUV", [&] { return dsp_cmd_rgb_to_yuv_setup(yuv_rec); }, {true, true, false, false}},
        {"RGB to RGB", [&] { return dsp_cmd_rgb_to_rgb_setup(ccm_rec); }, {true, true, true, false}},
        {"all four", [&] { return dsp_cmd_vignette_compensation(&shade); }, {true, true, true, true}},
    };
    iav_fixture::run_booted([&] {
        sim::harness_dsp().set_scene(std::make_unique<colour_scene>());
        for (const step& s : steps) {
            SCOPED_TRACE(s.what);
            ASSERT_GE(s.send(), 0);
            next_frame();
            next_frame();
            sim::screen_frame shot;
            ASSERT_TRUE(sim::harness_dsp().screen(shot));
            const sim::dsp_picture& pic = sim::harness_dsp().picture();
            ASSERT_EQ(pic.w, 1280);
            ASSERT_EQ(pic.h, 720);
            for (const int x : {64, 640, 1216}) {
                SCOPED_TRACE("x " + std::to_string(x));
                double d[3];
                int want[3];
                developed(s.now, x, d);
                yuv_of(s.now, d, want);
                const size_t at = size_t(pic.h / 2) * size_t(pic.w) + size_t(x);
                const size_t cat = size_t(pic.h / 4) * size_t(pic.w / 2) + size_t(x / 2);
                EXPECT_NEAR(pic.y[at], want[0], 1);
                // The chroma of the pair x, x + 1: the red gain half a step on.
                double d1[3];
                int want1[3];
                developed(s.now, x + 1, d1);
                yuv_of(s.now, d1, want1);
                EXPECT_NEAR(pic.u[cat], (want[1] + want1[1]) / 2.0, 1);
                EXPECT_NEAR(pic.v[cat], (want[2] + want1[2]) / 2.0, 1);
            }
        }
    });
}

} // namespace dsp_exposure_test