// The zoom lens modules' zoom and focus calibration against the machine's motor lens: the module's
// in-focus curve is its driver's nominal table shifted by a planted zoom offset and planted focus
// offsets, and the calibration must find both. The focus values come from a small 2 x 2 grid the
// test fills from the lens's distance to focus, in place of the DSP's statistics of whole frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/motor_lens.h"
#include "sim/kernel/harness.h"
#include "src/fio/le_bytes.h"
#include "src/mw/calib/cal.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_focus_curve.h"
#include "src/mw/image/img_lens_cal.h"
#include "src/mw/image/img_state.h"
#include "src/mw/image/img_test_util.h"
#include "src/mw/image/img_zoom_cal.h"
#include "src/peripheral/lens/testutil/lens_motor.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

namespace {

bool g_flat = false; // a module that shows no peak: the same focus value everywhere
double g_unit = LENS_MODULE_FOCUS_UNIT; // focus steps the focus value's slope counts as one

int af_source(img_af_stat_t* out)
{
    const sim::motor_lens& lens = sim::harness_motor_lens();
    const double d = std::abs(lens.focus_position() - lens.in_focus(lens.zoom_position())) /
                     g_unit;
    const auto fv = uint16_t(g_flat ? 500 : std::lround(100 + 60000 / (10 + d)));
    *out = img_af_stat_t{.tile_width = 64, .tile_height = 64, .cols = 2, .rows = 2, .count = 4, .fv1 = {}, .fv2 = {},
                         .fv3 = {}};
    for (int i = 0; i < 4; ++i)
        out->fv1[i] = uint16_t(fv + (i == 0 ? 2 : 0)); // the mean drops the odd 2
    return 0;
}

// The planted focus offsets, by nominal zoom position: equal at the zoom positions the offset
// searches of both modules compare, apart at two of the table's points; `wide` more at the wide end.
int32_t planted_shift(int32_t zoom, int32_t wide = 0)
{
    return 40 + (zoom >= 100 && zoom <= 400 ? zoom / 20 : 0) + (zoom < 100 ? wide : 0);
}

bool logged(const std::string& part)
{
    for (const std::string& l : core_log_tail(2000))
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// The module set up on the machine with its focus curve (steps by zoom position); the body runs on it.
template <typename F>
void on_lens(uint8_t lens_type, int32_t zoom_offset, int32_t stored, std::function<int32_t(int32_t)> curve, F body)
{
    img_test_util::run_img_on_the_board(
        [&] {
            lens_motor_install();
            lens_motor_set_identity(lens_type, false);
            lens_motor_set_stored_zoom_offset(stored);
            sim::motor_lens& lens = sim::harness_motor_lens();
            lens.set_focus_curve(curve);
            lens.set_zoom_offset(zoom_offset);
            lens_cal_set_af_source(af_source);
            body();
            lens_cal_set_af_source(nullptr);
            lens.set_focus_curve({});
            lens.set_zoom_offset(0);
            lens_install_driver(nullptr);
        },
        true);
}

// A zoom module: its nominal curve with the planted focus offsets.
template <typename F>
void on_module(uint8_t lens_type, int32_t zoom_offset, int32_t stored, F body, int32_t wide = 0)
{
    g_unit = LENS_MODULE_FOCUS_UNIT;
    on_lens(lens_type, zoom_offset, stored, [lens_type, wide](int32_t p) {
        return LENS_MODULE_FOCUS_UNIT * (lens_motor_nominal_focus(lens_type, p) + planted_shift(p, wide));
    }, body);
}

TEST(img_zoom_cal, finds_the_planted_zoom_offset_and_focus_offsets)
{
    struct Case {
        const char* name;
        uint8_t lens_type;
        int32_t planted; // the module's zoom offset: it acts like the nominal lens this many steps on
        int32_t stored;  // the driver's stored zoom offset (-277: none)
        int32_t found;   // the zoom offset correction the calibration must end with
        const char* done;
        const char* also; // another line the run prints
        bool log = true;  // the step log lines on
        int32_t wide = 0; // focus offset planted at the wide end only
    };
    const Case cases[] = {
        {"type 11, the difference meets the nominal one", 11, -6, -277, 6, "Z_CAL done 3: 6", "zoom_offset_org = 0xfffffeeb"},
        {"type 11, crossing from above ends on the nearer side", 11, -7, 2, 7, "Z_CAL done 2: 7 (717 714)", "Find Peak(coarse)(zp: 27"},
        {"type 11, crossing from above with a tie keeps the previous offset", 11, -6, -277, 6, "Z_CAL done 2: 6 (717 715)",
         "Diff: 715", true, 1},
        {"type 12, a large first step, then single steps", 12, -20, 3, 20, "z_offset: 3 + (20)", "gfff(1) 0 10 (506 456)"},
        {"type 12, the wide focus past the end: the zoom moves on; no step log", 12, -240, -277, 240,
         "z_offset: 0 + (240)", "NG1(", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_module(c.lens_type, c.planted, c.stored, [&] {
            img_aaa_enables_t before{};
            before.ae = 1;
            before.awb = 1;
            img_set_aaa_enables(&before);
            img_set_aaa_algos(0x010101);
            const ae_info_t video{.ev = 100, .sht = 500, .agc = 100, .iris = 0, .dgain = 1024, .iso = 100, .flash = 0};
            ASSERT_EQ(img_set_exposure_info(1, &video), 0);
            std::vector<uint8_t> area(128, 0x5a);
            lens_cal_request_t req{uint16_t(area.size()), area.data(), uint16_t(c.log ? ZOOM_CAL_LOG_ON : 0)};
            ASSERT_EQ(lens_cal_dispatch(1, &req), 0);
            EXPECT_TRUE(logged(c.done));
            EXPECT_TRUE(logged(c.also));
            const auto n = uint16_t(std::size(LENS_MODULE_CAL_ZOOMS));
            EXPECT_EQ(req.result_len, (n + 14) * 2 + 4);
            EXPECT_EQ(get_le16(area.data()), n + 14);
            EXPECT_EQ(get_le16(area.data() + 2), (n + 14) * 2);
            EXPECT_EQ(get_le16(area.data() + 4), 0xbeef);
            EXPECT_EQ(get_le16(area.data() + 6), 0);
            EXPECT_EQ(get_le16(area.data() + 8), 1);
            for (int w = 5; w < 14; ++w)
                EXPECT_EQ(get_le16(area.data() + 2 * w), 0) << "word " << w;
            EXPECT_EQ(get_le16(area.data() + 28), n);
            EXPECT_EQ(int16_t(get_le16(area.data() + 30)), (c.stored == -277 ? 0 : c.stored) + c.found);
            for (uint16_t i = 0; i < n; ++i)
                EXPECT_EQ(int16_t(get_le16(area.data() + 32 + 2 * i)), planted_shift(LENS_MODULE_CAL_ZOOMS[i], c.wide))
                    << "point " << i;
            EXPECT_EQ(area[zoom_cal_area_bytes(n)], 0) << "the rest of the area cleared";
            // The gain made up for the F-number at the last point against the first (the table
            // stage's compensation, an eighth of the F-number change) from the gain the run began
            // with (the AE, on while the calibration sets up, may have moved it a little).
            if (c.log) {
                int agc0 = -1;
                for (const std::string& l : core_log_tail(3000))
                    if (l.find("agc_idx_init = ") != std::string::npos)
                        agc0 = std::atoi(l.c_str() + l.find("agc_idx_init = ") + 15);
                EXPECT_GT(agc0, 90);
                const int32_t last_zoom = LENS_MODULE_CAL_ZOOMS[n - 1] + c.found;
                ae_info_t after{};
                img_get_exposure_info(1, &after);
                EXPECT_EQ(after.agc, agc0 - ((lens_motor_fno(last_zoom) - lens_motor_fno(LENS_MODULE_ZOOM_WIDE)) >> 3));
            }
            // The camera's 3A as it was.
            EXPECT_EQ(img_state().enables.ae, 1);
            EXPECT_EQ(img_state().enables.awb, 1);
        }, c.wide);
    }
}

TEST(img_zoom_cal, refuses_and_keeps_the_area)
{
    struct Case {
        const char* name;
        uint8_t lens_type, type;
        bool flat;
        uint16_t area_size;
        int result;
        uint8_t first_byte; // the area's first byte after the call
        const char* text;   // printed, or empty
        lens_motor_module_faults_t faults{};
    };
    const Case cases[] = {
        {"type 11 has no single-point check", 11, 2, false, 64, -1, 2, ""},
        {"type 12 has no shutter to calibrate: done at once", 12, 3, false, 64, 0, 0x5a, ""},
        {"type 12 and an unknown calibration", 12, 7, false, 64, -1, 2, ""},
        {"a module without a focus peak", 11, 1, true, 64, -1, 0x5a, "Lens calibration fail(coarse)(zp: 20)"},
        {"an area too small for the table", 11, 1, false, 40, -1, 0x5a, "Lens calibration fail(points)(6)"},
        {"the single-point check writes nothing", 12, 2, false, 64, 0, 0x5a, "Find Peak(fine)"},
        {"a focus unit of 0", 11, 1, false, 64, -1, 0x5a, "Lens calibration fail(lens)(0 4800 1200)", {.focus_unit = 0}},
        {"a focus unit of 0 in the check", 12, 2, false, 64, -1, 0x5a, "Lens calibration fail(lens)", {.focus_unit = 0}},
        {"no zoom points", 12, 1, false, 64, -1, 0x5a, "Lens calibration fail(points)(0)", {.points = 0}},
        {"more zoom points than a table holds", 11, 1, false, 512, -1, 0x5a, "Lens calibration fail(points)(65)",
         {.points = ZOOM_CAL_POINTS_MAX + 1}},
        {"a zoom point past the tele end", 11, 1, false, 64, -1, 0x5a, "Lens calibration fail(points)(2: 1201)",
         {.zooms = {20, 180, 1201, 1300, 1310, 1320}}},
        {"zoom points that do not rise", 12, 1, false, 64, -1, 0x5a, "Lens calibration fail(points)(3: 350)",
         {.zooms = {20, 180, 350, 350, 680, 848}}},
        {"no nominal in-focus table", 11, 1, false, 64, -1, 0x5a, "Lens calibration fail(nominal)(35)", {.nominal = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_module(c.lens_type, 0, -277, [&] {
            lens_motor_set_module_faults(c.faults);
            g_flat = c.flat;
            img_aaa_enables_t before{};
            before.af = 1;
            img_set_aaa_enables(&before);
            std::vector<uint8_t> area(c.area_size, 0x5a);
            lens_cal_request_t req{c.area_size, area.data(), 0};
            EXPECT_EQ(lens_cal_dispatch(c.type, &req), c.result);
            EXPECT_EQ(area[0], c.first_byte);
            EXPECT_TRUE(std::all_of(area.begin() + 1, area.end(), [](uint8_t b) { return b == 0x5a; }));
            if (c.text[0]) {
                EXPECT_TRUE(logged(c.text));
            }
            EXPECT_EQ(img_state().enables.af, 1);
            if (c.result != 0 && c.type == 1) {
                EXPECT_EQ(sim::harness_motor_lens().focus_position(), 0) << "the lens parked";
                EXPECT_EQ(sim::harness_motor_lens().zoom_position(), 0);
            }
            g_flat = false;
        });
    }
}

// Through the af site's procedure: the site's area takes the module's result on success and stays
// as it was when the calibration fails.
TEST(img_zoom_cal, the_af_site)
{
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "no focus peak" : "calibrated");
        on_module(11, -6, -277, [&] {
            g_flat = flat;
            const std::span<uint8_t> area = cal_site_data(CAL_SITE_AF);
            std::fill(area.begin(), area.end(), uint8_t(0x5a));
            const uint16_t params[CAL_PARAMS] = {0, 0, 0};
            cal_result_t r{};
            EXPECT_EQ(cal_proc_af(params, &r), flat ? -1 : 0);
            EXPECT_EQ(r.reason, flat ? CAL_ERR_NORMAL : CAL_OK);
            if (flat) {
                EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0x5a; }));
            } else {
                EXPECT_EQ(get_le16(area.data() + 4), 0xbeef);
                EXPECT_EQ(int16_t(get_le16(area.data() + 30)), 6);
            }
            std::fill(area.begin(), area.end(), uint8_t(0));
            g_flat = false;
        });
    }
}

// ---- The focus curves of types 6, 8 and 9 ----

// A focus-curve lens as the test builds it: its points' zoom positions and what the calibration
// takes off each point's measured position.
struct curve_lens_t {
    uint8_t type;
    int32_t unit; // focus steps a curve unit
    int32_t zoom_step, last_step;
    const int16_t* offsets;
    int16_t base;
    uint16_t header2;
    int32_t (*value)(int k); // the curve value the lens is built with at point k
    int16_t value_11;        // eleven twelfths of the way from point 0 to point 1, truncated
};
// The lenses' own figures, written out here so that a wrong constant in the calibration shows.
constexpr int16_t OFFSETS_T6[] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};
constexpr int16_t OFFSETS_T9[] = {9, 81, 156, 237, 321, 407, 492, 569, 625, 639, 583, 531};
const curve_lens_t T6 = {6, 64, 120, 50, OFFSETS_T6, 137, 254, [](int k) { return 50 + 10 * k - (k == 5 ? 7 : 0); }, 59};
const curve_lens_t T9 = {9, 1, 96, 40, OFFSETS_T9, 50, 252, [](int k) { return 30 + 3 * k - (k == 5 ? 2 : 0); }, 32};
const curve_lens_t T8 = [] {
    curve_lens_t l = T9;
    l.type = 8;
    l.header2 = 504;
    return l;
}();
// Type 9 with its fourth point's focus close to the bound of its climbs.
const curve_lens_t T9_NEAR_END = [] {
    curve_lens_t l = T9;
    l.value = [](int k) { return k == 3 ? 530 : 30 + 3 * k; };
    return l;
}();

int32_t point_zoom(const curve_lens_t& l, int k)
{
    return LENS_MODULE_ZOOM_WIDE + l.zoom_step * std::min(k, FOCUS_CURVE_POINTS - 2) +
           (k == FOCUS_CURVE_POINTS - 1 ? l.last_step : 0);
}
// The in-focus position: at each point the value plus what the calibration takes off (module
// reading 2, the point's offset, the base), in steps; linear between the points.
int32_t in_focus(const curve_lens_t& l, int32_t zoom)
{
    auto at = [&](int k) {
        return l.unit * (l.value(k) + lens_motor_t6_reading(2, point_zoom(l, k)) + l.offsets[k] + l.base);
    };
    for (int k = 0; k + 1 < FOCUS_CURVE_POINTS; ++k) {
        const int32_t z0 = point_zoom(l, k), z1 = point_zoom(l, k + 1);
        if (zoom <= z1)
            return at(k) + (at(k + 1) - at(k)) * (std::max(zoom, z0) - z0) / (z1 - z0);
    }
    // Past the last point the focus keeps moving, so that a zoom gone too far shows.
    return at(FOCUS_CURVE_POINTS - 1) + 2 * l.unit * (zoom - point_zoom(l, FOCUS_CURVE_POINTS - 1));
}

// A focus-curve calibration run with 3A on: the enables as they were afterwards; a failure with
// its message, the area untouched. The area, or empty after a failure.
std::vector<uint8_t> run_focus_curve(bool flat, uint16_t size, int result, const char* text)
{
    g_flat = flat;
    img_aaa_enables_t before{};
    before.af = 1;
    img_set_aaa_enables(&before);
    std::vector<uint8_t> area(size, 0x5a);
    lens_cal_request_t req{size, area.data(), 0};
    EXPECT_EQ(lens_cal_dispatch(1, &req), result);
    EXPECT_EQ(img_state().enables.af, 1) << "the 3A as it was";
    g_flat = false;
    if (result == 0)
        return area;
    EXPECT_TRUE(logged(text));
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0x5a; }));
    return {};
}

TEST(img_focus_curve, measures_the_planted_curve)
{
    struct Case {
        const char* name;
        const curve_lens_t& lens;
        bool flat;
        uint16_t size;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"type 6", T6, false, 600, 0, ""},
        {"type 9", T9, false, 600, 0, ""},
        {"type 8: type 9's search, its own header", T8, false, 600, 0, ""},
        {"type 6 without a focus peak: the coarse search fails", T6, true, 600, -1, "Lens calibration fail(coarse)(zp: 20)"},
        {"type 9 with a point's peak at the bound of the climb", T9_NEAR_END, false, 600, -1,
         "Lens calibration fail(coarse)(zp: 308)"},
        {"an area too small for the curve", T6, false, FOCUS_CURVE_AREA_BYTES - 2, -1, "Lens calibration fail(area)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_unit = c.lens.unit;
        const curve_lens_t& l = c.lens;
        on_lens(l.type, 0, 0, [&l](int32_t zoom) { return in_focus(l, zoom); }, [&] {
            const std::vector<uint8_t> area = run_focus_curve(c.flat, c.size, c.result, c.text);
            if (c.result != 0) {
                if (c.size >= FOCUS_CURVE_AREA_BYTES) {
                    EXPECT_EQ(sim::harness_motor_lens().focus_position(), 0) << "the lens parked";
                    EXPECT_EQ(sim::harness_motor_lens().zoom_position(), 0);
                }
                return;
            }
            EXPECT_EQ(get_le16(area.data()), FOCUS_CURVE_VALUES);
            EXPECT_EQ(get_le16(area.data() + 2), l.header2);
            auto curve = [&](int i) { return int16_t(get_le16(area.data() + 4 + 2 * i)); };
            for (int k = 0; k < FOCUS_CURVE_POINTS - 1; ++k)
                EXPECT_EQ(curve(12 * k), l.value(k)) << "point " << k;
            EXPECT_EQ(curve(FOCUS_CURVE_VALUES - 1), l.value(FOCUS_CURVE_POINTS - 1));
            EXPECT_EQ(curve(6), (l.value(0) + l.value(1)) / 2) << "half way between two points";
            EXPECT_EQ(curve(11), l.value_11);
            int32_t aux1 = 0;
            for (int k = 0; k < FOCUS_CURVE_POINTS; ++k)
                aux1 += lens_motor_t6_reading(1, point_zoom(l, k));
            EXPECT_EQ(int16_t(get_le16(area.data() + 2 * 256)), aux1 / 6 / 2) << "the twelve readings 1, by 6, halved";
            EXPECT_EQ(get_le16(area.data() + 4 + 2 * FOCUS_CURVE_VALUES), 0) << "cleared between";
            EXPECT_EQ(area[FOCUS_CURVE_AREA_BYTES], 0) << "cleared after";
        });
    }
}

// ---- The focus curves of types 10 and 13 ----

// Type 10's planted in-focus curve: a bend at its sixth point, so that a curve taken as a straight
// line from end to end shows; `bound_at`: a point (by zoom) whose focus stands past the climbs'
// bound.
int32_t g_bound_at = -1;
int32_t in_focus_t10(int32_t zoom)
{
    if (zoom == g_bound_at)
        return 4 * 365 - 38; // its fourth fall would be at the bound (written out, not the constant)
    return 200 + 3 * (zoom - 20) / 4 + (zoom > 620 ? (zoom - 620) / 4 : 0);
}
// Type 13's: falling from near the near end, a bump between two points.
int32_t in_focus_t13(int32_t zoom) { return 900 - (zoom - 20) / 2 + (zoom == 340 ? 23 : 0); }

// The calibrated curve follows the lens as it stands, a zoom offset planted in the machine
// included; each value within a step of the planted one.
TEST(img_focus_curve, types_10_and_13_measure_the_planted_curve)
{
    struct Case {
        const char* name;
        uint8_t type;
        int32_t zoom_offset;
        bool flat;
        int32_t bound_at;
        uint16_t size;
        int result;
        const char* text;
    };
    const Case cases[] = {
        {"type 10", 10, 0, false, -1, 600, 0, ""},
        {"type 10 with a zoom offset of a point's spacing in its assembly", 10, 120, false, -1, 600, 0, ""},
        {"type 13", 13, 0, false, -1, 600, 0, ""},
        {"type 10 with a point's focus past the climbs' bound", 10, 0, false, 260, 600, -1,
         "Lens calibration fail(coarse)(zp: 260)"},
        {"type 13 without a focus peak", 13, 0, true, -1, 600, -1, "Lens calibration fail(coarse)(zp: 20)"},
        {"type 10, an area too small for the curve", 10, 0, false, -1, FOCUS_CURVE_AREA_BYTES_T10 - 2, -1,
         "Lens calibration fail(area)"},
        {"type 13, an area too small for the curve", 13, 0, false, -1, FOCUS_CURVE_AREA_BYTES_T13 - 1, -1,
         "Lens calibration fail(area)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_unit = 1;
        g_bound_at = c.bound_at;
        const auto curve = c.type == 10 ? in_focus_t10 : in_focus_t13;
        on_lens(c.type, c.zoom_offset, 0, curve, [&] {
            const std::vector<uint8_t> area = run_focus_curve(c.flat, c.size, c.result, c.text);
            if (c.result != 0) {
                if (c.size >= 100) {
                    EXPECT_EQ(sim::harness_motor_lens().focus_position(), 0) << "the lens parked";
                }
                return;
            }
            auto value = [&](int i) { return int32_t(int16_t(get_le16(area.data() + 4 + 2 * i))); };
            const int32_t first = LENS_MODULE_ZOOM_WIDE + c.zoom_offset; // the model's zoom at the first point
            if (c.type == 10) {
                EXPECT_EQ(get_le16(area.data()), 140);
                EXPECT_EQ(get_le16(area.data() + 2), 512);
                for (int i = 0; i < 124; ++i)
                    EXPECT_NEAR(value(i), curve(first + 10 * i), 1) << "every 10 zoom steps, entry " << i;
                for (int k = 0; k < 12; ++k) {
                    const int32_t z = first + 120 * std::min(k, 10) + (k == 11 ? 30 : 0);
                    EXPECT_NEAR(value(124 + k), curve(z), 1) << "point " << k;
                }
                EXPECT_EQ(value(136), 0) << "the spare entries";
                EXPECT_EQ(value(139), 0);
                EXPECT_EQ(area[FOCUS_CURVE_AREA_BYTES_T10], 0) << "cleared after";
            } else {
                EXPECT_EQ(get_le16(area.data()), 0xbeef);
                EXPECT_EQ(get_le16(area.data() + 2), 15);
                for (int k = 0; k < 15; ++k)
                    EXPECT_NEAR(value(k), curve(first + 80 * k), 1) << "point " << k;
                EXPECT_EQ(value(4), curve(340)) << "the bump at the fifth point";
                EXPECT_EQ(area[FOCUS_CURVE_AREA_BYTES_T13], 0) << "cleared after";
            }
        });
    }
    g_bound_at = -1;
}

} // namespace
