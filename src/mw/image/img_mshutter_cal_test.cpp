// The mechanical shutter's delay calibration against the machine's shutter: a still taken with it
// is as bright as the electronic one only when the driver fires it with the shutter's own delay,
// and the calibration walks the delay until it finds that. The raw stills come from a small
// camera of the test's own, in place of the recorder, that exposes them as the machine's shutter
// lets light through.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_mshutter_cal.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_test_util.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace {

constexpr uint32_t RAW_AT = 0xc6000000u; // where the test's camera leaves its raw stills
constexpr uint8_t LENS_WITH_SHUTTER = 11;

// The test's camera: every still a flat grey of `level` times the light the shutter passes.
struct camera_t {
    uint16_t level = 1000;
    uint32_t at = RAW_AT; // the address the camera reports for its still
    uint32_t exposure_us = 4000; // the stills' electronic exposure
    int takes = 0, mechanical = 0;
    bool settings_off = true; // 3A off and black levels 0 at every still
} g_cam;

int take(uint32_t rec[4])
{
    ++g_cam.takes;
    const img_aaa_enables_t& en = img_state().enables;
    int16_t black[4] = {1, 1, 1, 1};
    img_get_black_level(black);
    g_cam.settings_off = g_cam.settings_off && !en.ae && !en.awb && !en.af &&
                         std::all_of(black, black + 4, [](int16_t b) { return b == 0; });
    double light = 1;
    if (rec[0] == 0x40031) {
        ++g_cam.mechanical;
        lens_info_t info{};
        lens_get_info(&info);
        light = sim::harness_motor_lens().mshutter_light(info.mshutter_delay, g_cam.exposure_us);
    } else {
        EXPECT_EQ(rec[0], 0x40021u);
    }
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    auto* raw = static_cast<uint16_t*>(dram_virt(RAW_AT));
    const auto v = uint16_t(std::min(65535.0, std::round(g_cam.level * light)));
    std::fill(raw, raw + size_t(vin.max_width) * vin.max_height, v);
    rec[1] = g_cam.at;
    return 0;
}
constexpr mshutter_raw_source_t CAMERA = {.take = take, .release = [] { return 0; }};

sim::harness_options with_lens()
{
    sim::harness_options o;
    o.board = true;
    o.motor_lens = true;
    return o;
}

// The machine's shutter, the lens and the test's camera set up; the body runs on them.
template <typename F>
void on_lens(uint8_t lens_type, bool mshutter, F body)
{
    sim::run_in_task(
        [&] {
            ov2710_init_state();
            lens_motor_install();
            lens_motor_set_identity(lens_type, mshutter);
            mshutter_cal_set_raw_source(&CAMERA);
            g_cam = camera_t{};
            body(sim::harness_motor_lens());
            mshutter_cal_set_raw_source(nullptr);
            lens_install_driver(nullptr);
        },
        with_lens());
}

std::array<uint8_t, 16> request_area(uint16_t shutter, uint16_t initial)
{
    std::array<uint8_t, 16> a{};
    put_le16(a.data(), shutter);
    put_le16(a.data() + 2, initial);
    a[4] = 0; // no raw files
    return a;
}

bool logged(const std::string& part)
{
    for (const std::string& l : core_log_tail(300))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

TEST(img_mshutter_cal, finds_the_shutters_delay_or_says_why_not)
{
    constexpr int NO_SHUTTER = -1;
    struct Case {
        const char* name;
        bool mshutter;          // the lens has a mechanical shutter
        uint32_t planted;       // the machine's shutter delay, us
        uint16_t initial;       // the first delay tried
        double fault;           // a broken shutter's light share (below 0: none)
        uint16_t level;         // the scene's grey
        uint32_t exposure;      // us: the shorter, the more a step of the delay changes the light
        int result;
        int measurements;       // mechanical stills' measurements (3 stills each); -1: not checked
        const char* text;
    };
    const Case cases[] = {
        {"shutter slower than the first delay", true, 2350, 2000, -1, 1000, 4000, 0, -1, "M.shutter calibration success(1)"},
        {"shutter faster than the first delay", true, 1210, 2000, -1, 1000, 4000, 0, -1, "M.shutter calibration success(1)"},
        {"a long way up", true, 3730, 3000, -1, 1000, 4000, 0, -1, "M.shutter calibration success(1)"},
        {"within 1 % at once: done in the first measurement", true, 3020, 3000, -1, 1000, 4000, 0, 1,
         "M.shutter calibration success(1)"},
        {"an overshoot upwards: back with the next smaller step", true, 2000, 1720, -1, 1000, 1000, 0, 5,
         "M.shutter calibration success(1)"},
        {"no mechanical shutter: nothing taken", false, 2000, 2000, -1, 1000, 4000, NO_SHUTTER, 0, "No M.shutter exists"},
        {"first delay far too long: a dark still", true, 1000, 2200, -1, 1000, 4000, MSHUTTER_CAL_ABNORMAL, 1,
         "Abnormal lighting"},
        {"a shutter stuck at 90 %: the delay walks below 0", true, 0, 500, 0.9, 1000, 4000, MSHUTTER_CAL_ABNORMAL, 3,
         "Abnormal lighting"},
        {"a shutter stuck at 110 %: no convergence in 20", true, 0, 500, 1.1, 1000, 4000, MSHUTTER_CAL_NO_CONVERGE, 21,
         "Cannot converge"},
        {"a black reference: nothing to compare with", true, 2000, 2000, -1, 0, 4000, MSHUTTER_CAL_ABNORMAL, 0,
         "Abnormal lighting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_lens(LENS_WITH_SHUTTER, c.mshutter, [&](sim::motor_lens& lens) {
            lens.set_shutter_delay(c.planted);
            lens.set_shutter_fault(c.fault);
            g_cam.level = c.level;
            g_cam.exposure_us = c.exposure;
            const img_aaa_enables_t on{1, 1, 1, 0, 0, 0, 0, 0};
            img_set_aaa_enables(&on);
            std::array<uint8_t, 16> area = request_area(5, c.initial);
            lens_cal_request_t req{uint16_t(area.size()), area.data(), 0};
            EXPECT_EQ(lens_cal_dispatch(3, &req), c.result);
            EXPECT_TRUE(logged(c.text));
            if (c.measurements >= 0) {
                EXPECT_EQ(g_cam.mechanical, 3 * c.measurements);
            }
            // Every still with 3A and the black levels off; afterwards as they were.
            EXPECT_TRUE(g_cam.settings_off);
            EXPECT_EQ(img_state().enables.ae, 1);
            EXPECT_EQ(img_state().enables.af, 1);
            lens_info_t info{};
            lens_get_info(&info);
            if (c.result == 0) {
                const uint16_t found = get_le16(area.data() + 4);
                EXPECT_LE(std::abs(int(found) - int(c.planted)), 50) << "found " << found;
                EXPECT_EQ(get_le16(area.data()), 1);
                EXPECT_EQ(get_le16(area.data() + 2), 2);
                EXPECT_EQ(req.result_len, 6);
                EXPECT_EQ(info.mshutter_delay, found) << "the driver keeps the delay found";
                EXPECT_TRUE(std::all_of(area.begin() + 6, area.end(), [](uint8_t b) { return b == 0; }));
            } else if (c.result == NO_SHUTTER) {
                EXPECT_EQ(g_cam.takes, 0);
                EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0; }));
            } else {
                EXPECT_EQ(get_le16(area.data()), 2);
                EXPECT_EQ(get_le16(area.data() + 2), 8);
                const uint32_t reference = get_le32(area.data() + 4);
                EXPECT_EQ(reference, mshutter_cal_window(1920, 1088).pixels * mshutter_cal_window(1920, 1088).lines *
                                         uint32_t(c.level));
                if (c.level == 0) {
                    EXPECT_EQ(get_le32(area.data() + 8), 0u);
                } else {
                    EXPECT_NE(get_le32(area.data() + 8), reference);
                }
                EXPECT_EQ(req.result_len, 12);
            }
        });
    }
}

// The calibrations each lens type has: the mechanical shutter for types 9, 10, 11 and 13, type
// 12's done at once; the rest, and a result area too small for the answer, are refused.
TEST(img_mshutter_cal, lens_types_and_requests)
{
    struct Case {
        const char* name;
        uint8_t lens_type, type;
        uint16_t size;
        int result;
        bool stills;      // the shutter was measured
        uint8_t first;    // the area's first byte afterwards
    };
    const Case cases[] = {
        {"type 9", 9, 3, 16, 0, true, 1},
        {"type 13", 13, 3, 16, 0, true, 1},
        {"type 12: nothing to do", 12, 3, 16, 0, false, 0x11},
        {"type 6 has no shutter calibration", 6, 3, 16, -1, false, LENS_CAL_NOT_SUPPORTED},
        {"the first AF engine's lens", LENS_MOTOR_ID, 3, 16, -1, false, LENS_CAL_NOT_SUPPORTED},
        {"type 10, calibration 2", 10, 2, 16, -1, false, LENS_CAL_NOT_SUPPORTED},
        {"type 11, calibration 2", 11, 2, 16, -1, false, LENS_CAL_NOT_SUPPORTED},
        {"an area without room for the answer", 11, 3, 11, -1, false, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_lens(c.lens_type, true, [&](sim::motor_lens& lens) {
            lens.set_shutter_delay(1500);
            std::array<uint8_t, 16> area = request_area(5, 1500);
            area[0] = 0x11;
            lens_cal_request_t req{c.size, area.data(), 0};
            EXPECT_EQ(lens_cal_dispatch(c.type, &req), c.result);
            EXPECT_EQ(g_cam.takes > 0, c.stills);
            EXPECT_EQ(area[0], c.first);
        });
    }
}

// The lens sites' procedures through the image pipeline's command: the mechanical shutter's site
// holds the delay found; a failure, or a lens without the calibration, leaves the site's area as
// it was and says why.
TEST(img_mshutter_cal, the_sites_procedures)
{
    struct Case {
        const char* name;
        unsigned site;
        uint8_t lens_type;
        double fault; // the shutter's (below 0: none)
        int result;
        uint8_t reason;
        uint8_t count; // values in the result
    };
    const Case cases[] = {
        {"the shutter's delay found and kept", CAL_SITE_MSHUTTER, LENS_WITH_SHUTTER, -1, 0, CAL_OK, 1},
        {"a stuck shutter that never converges", CAL_SITE_MSHUTTER, LENS_WITH_SHUTTER, 1.1, -1, 18, 2},
        {"a stuck shutter: abnormal lighting", CAL_SITE_MSHUTTER, LENS_WITH_SHUTTER, 0.9, -1, 19, 2},
        {"a lens without calibrations", CAL_SITE_MSHUTTER, LENS_MOTOR_ID, -1, -1, CAL_ERR_NOT_SUPPORTED, 0},
        {"a focus curve this lens has no member for", CAL_SITE_AF, LENS_MOTOR_ID, -1, -1, CAL_ERR_NOT_SUPPORTED, 0},
        {"the iris", CAL_SITE_IRIS, LENS_WITH_SHUTTER, -1, -1, CAL_ERR_NOT_SUPPORTED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        img_test_util::run_img_on_the_board(
            [&] {
                ov2710_init_state();
                lens_motor_install();
                lens_motor_set_identity(c.lens_type, true);
                mshutter_cal_set_raw_source(&CAMERA);
                g_cam = camera_t{};
                sim::harness_motor_lens().set_shutter_delay(2350);
                sim::harness_motor_lens().set_shutter_fault(c.fault);
                const std::span<uint8_t> area = cal_site_data(c.site);
                std::fill(area.begin(), area.end(), uint8_t(0x5a));
                const uint16_t params[CAL_PARAMS] = {5, 2000, 0x100};
                cal_result_t r{};
                EXPECT_EQ(c.site == CAL_SITE_MSHUTTER ? cal_proc_mshutter(params, &r)
                          : c.site == CAL_SITE_AF     ? cal_proc_af(params, &r)
                                                      : cal_proc_iris(params, &r),
                          c.result);
                EXPECT_EQ(r.reason, c.reason);
                EXPECT_EQ(r.count, c.count);
                if (c.result == 0) {
                    EXPECT_EQ(r.flags, 1);
                    EXPECT_LE(std::abs(int(r.value[0]) - 2350), 50);
                    EXPECT_EQ(get_le16(area.data()), 1);
                    EXPECT_EQ(get_le16(area.data() + 4), r.value[0]);
                    EXPECT_EQ(area[6], 0);
                } else {
                    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0x5a; }))
                        << "the stored data as it was";
                }
                if (c.count == 2) {
                    EXPECT_EQ(r.value[0], mshutter_cal_window(1920, 1088).pixels *
                                              mshutter_cal_window(1920, 1088).lines * 1000u);
                    EXPECT_NE(r.value[1], r.value[0]);
                }
                std::fill(area.begin(), area.end(), uint8_t(0)); // as the next test expects it
                mshutter_cal_set_raw_source(nullptr);
                lens_install_driver(nullptr);
            },
            true);
    }
}

// A raw picture the recorder says lies where the memory ends, or past it, is not read: the
// measurement has nothing and the calibration ends on its black reference.
TEST(img_mshutter_cal, a_raw_picture_outside_the_memory)
{
    for (uint32_t at : {DRAM_PHYS_BASE + DRAM_SIZE - 4096, 0xfffff000u, 0x1000u}) {
        SCOPED_TRACE(at);
        on_lens(LENS_WITH_SHUTTER, true, [&](sim::motor_lens& lens) {
            lens.set_shutter_delay(2000);
            g_cam.at = at;
            std::array<uint8_t, 16> area = request_area(5, 2000);
            lens_cal_request_t req{uint16_t(area.size()), area.data(), 0};
            EXPECT_EQ(mshutter_cal_run(&req), MSHUTTER_CAL_ABNORMAL);
            EXPECT_EQ(get_le32(area.data() + 4), 0u);
            EXPECT_TRUE(logged("outside the memory"));
        });
    }
}

// The window of one colour site in the middle of the picture, and its sum.
TEST(img_mshutter_cal, window_and_its_sum)
{
    struct Case {
        uint32_t w, h;
        mshutter_window_t win;
    };
    const Case cases[] = {
        {1920, 1088, {336, 190, 288, 163}},
        {1280, 720, {224, 126, 192, 108}},
        {101, 61, {18, 10, 15, 9}}, // 17 rounded up to even
        {4, 4, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const mshutter_window_t w = mshutter_cal_window(c.w, c.h);
        EXPECT_EQ(w.start_x, c.win.start_x);
        EXPECT_EQ(w.start_y, c.win.start_y);
        EXPECT_EQ(w.pixels, c.win.pixels);
        EXPECT_EQ(w.lines, c.win.lines);
    }
    // Only the sampled sites count: 1 there, 1000 everywhere else.
    constexpr uint32_t W = 101, H = 61;
    const mshutter_window_t win = mshutter_cal_window(W, H);
    std::vector<uint16_t> raw(W * H, 1000);
    for (uint32_t j = 0; j < win.lines; ++j)
        for (uint32_t i = 0; i < win.pixels; ++i)
            raw[(win.start_y + 2 * j) * W + win.start_x + 2 * i] = 1;
    EXPECT_EQ(mshutter_cal_window_sum(raw, W, H, win), uint64_t(win.pixels) * win.lines);
    // A window reaching past the picture, or a picture shorter than its size: nothing read.
    EXPECT_EQ(mshutter_cal_window_sum(raw, W, H, {win.start_x, win.start_y, 50, win.lines}), 0u);
    EXPECT_EQ(mshutter_cal_window_sum(std::span(raw).first(W * H - 1), W, H, win), 0u);
}

} // namespace
