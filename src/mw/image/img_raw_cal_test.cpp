// The factory measurements on raw frames handed over by a stand-in recorder: black level per gain
// step, lens shading flattened by the gains found, and the refusals that keep memory intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/mw/image/img_bpc.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/calib/cal.h"
#include "src/fio/le_bytes.h"
#include "src/mw/image/img_raw_cal.h"
#include "src/mw/mw_api_test_util.h"
#include "src/mw/mw_test_util.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

using namespace mwapi_test;

constexpr mw_cmd_t RAW_PICTURE = 0xba00201cu, RAW_PICTURE_END = 0xba00201du;
constexpr uint8_t RAW_SENSOR_MODE = 1;

// The frame the stand-in recorder hands over, in DRAM, and how it is painted for each capture.
struct raw_source_t {
    uint16_t* px = nullptr;
    void* raw = nullptr;
    uint16_t w = 0, h = 0, pitch = 0;
    uint32_t addr_override = 0; // non-zero: the recorder tells this address instead
    void (*paint)(raw_source_t&) = nullptr;
    int captures = 0;
};
raw_source_t g_src;

void hand_over(mw_arg_t, mw_arg_t p2)
{
    auto* req = reinterpret_cast<uint32_t*>(p2);
    ++g_src.captures;
    if (g_src.paint)
        g_src.paint(g_src);
    req[1] = g_src.addr_override ? g_src.addr_override : dram_phys(g_src.px);
    req[2] = req[3] = 0;
}

// The sensor on its board, a fresh stand-in recorder and image state, and a frame of the sensor
// mode's size.
void prepare(std::unique_ptr<sim::board>& pcb)
{
    irq_manager_init();
    gpio_init();
    idc_init();
    ov2710_state_reset();
    pcb = std::make_unique<sim::board>(sim::harness_soc());
    ASSERT_EQ(ov2710_sensor_init(RAW_SENSOR_MODE), 0);
    setup(F_RECORDER);
    ASSERT_EQ(mw_img_sensor_cmd(MW_IMG_SENSOR_REGISTER, A(&img_sensor_ops), 0), 0);
    img_state().sensor_mode = RAW_SENSOR_MODE;
    uint8_t mode[32] = {};
    ASSERT_EQ(img_fill_sensor_mode_info(mode), 0);
    g_src = {};
    g_src.w = uint16_t(mode[8] | mode[9] << 8), g_src.h = uint16_t(mode[10] | mode[11] << 8);
    g_src.pitch = img_raw_pitch(g_src.w);
    void* p = nullptr;
    ASSERT_EQ(get_align_buf(&p, &g_src.raw, uint32_t(2u * g_src.pitch * g_src.h), 32, 1), 0);
    g_src.px = static_cast<uint16_t*>(p);
    g_hook[RAW_PICTURE] = hand_over;
}
void release()
{
    img_bpc_detect_map_free();
    rel_align_buf(g_src.raw, 1);
    g_src = {};
    img_state().sensor_mode = 0;
}
int ends() { return int(std::count_if(g_seen.begin(), g_seen.end(), [](const seen_t& s) { return s.code == RAW_PICTURE_END; })); }

// A dark frame whose four phases sit at levels that rise with the sensor's gain, with a little
// noise, hot pixels outside the centre, and the DSP's correction mark on some pixels.
constexpr int DARK[4] = {60, 64, 62, 58};
int g_gain_rise = 0;
void paint_dark(raw_source_t& s)
{
    uint16_t agc = 0;
    ov2710_get_agc_index(&agc);
    g_gain_rise = int(agc) / 16;
    for (unsigned y = 0; y < s.h; ++y)
        for (unsigned x = 0; x < s.pitch; ++x) {
            const unsigned ph = (x & 1) + 2 * (y & 1);
            int v = DARK[ph] + g_gain_rise + int((x * 7 + y * 13) % 5) - 2;
            if (x < s.w / 8 && y % 97 == 0)
                v = 4000; // hot pixels away from the centre
            uint16_t w = uint16_t(v);
            if ((x + y) % 211 == 0)
                w |= 0x8000; // marked as corrected: the value is still the low 12 bits
            s.px[size_t(y) * s.pitch + x] = w;
        }
}

// A flat field under a lens that darkens towards the corners, each phase its own level.
constexpr double FLAT[4] = {1800, 2400, 2300, 1500};
double g_fall = 0.25;
double shade(const raw_source_t& s, unsigned x, unsigned y)
{
    const double dx = (double(x) - s.w / 2.0) / (s.w / 2.0), dy = (double(y) - s.h / 2.0) / (s.w / 2.0);
    return 1.0 - g_fall * (dx * dx + dy * dy);
}
void paint_flat(raw_source_t& s)
{
    for (unsigned y = 0; y < s.h; ++y)
        for (unsigned x = 0; x < s.pitch; ++x)
            s.px[size_t(y) * s.pitch + x] = uint16_t(std::lround(FLAT[(x & 1) + 2 * (y & 1)] * shade(s, x, y)));
}

} // namespace

TEST(img_raw_cal, the_median_takes_the_middle_of_the_sorted_samples)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> in;
        uint16_t median;
    } cases[] = {
        {"none", {}, 0},
        {"one", {7}, 7},
        {"odd count", {9, 1, 5}, 5},
        {"even count: the upper middle", {4, 1, 3, 2}, 3},
        {"repeats", {2, 2, 9, 2, 9}, 2},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(img_raw_median(c.in), c.median);
        EXPECT_TRUE(std::is_sorted(c.in.begin(), c.in.end()));
    }
}

// Black level per gain step, video then still, from the frame's centre: the largest phase's
// level, hot pixels at the edge and the correction mark left out; entries 5 to 9 are not written.
TEST(img_raw_cal, black_level_per_gain_step_is_the_centre_level_negated)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_dark;
        uint16_t table[15];
        std::fill(std::begin(table), std::end(table), uint16_t(0x5a5a));
        img_statics().bl_video[0] = 7;
        std::vector<int> expected;
        g_hook[RAW_PICTURE] = [](mw_arg_t a, mw_arg_t b) {
            hand_over(a, b);
            // The level this step's frame carries, as the measurement must find it.
            g_seen.back().rec.push_back(mw_arg_t(DARK[1] + g_gain_rise));
        };
        ASSERT_EQ(mw_img_sensor_cmd(0xb60008b6u, A(table), 0), 0);
        for (const seen_t& s : g_seen)
            if (s.code == RAW_PICTURE)
                expected.push_back(int(s.rec.back()));
        ASSERT_EQ(expected.size(), 10u);
        EXPECT_EQ(ends(), 10);
        for (unsigned i = 0; i < 15; ++i) {
            SCOPED_TRACE(i);
            if (i >= 5 && i < 10) {
                EXPECT_EQ(table[i], 0x5a5a);
                continue;
            }
            const int want = -expected[i < 5 ? i : i - 5];
            EXPECT_NEAR(int16_t(table[i]), want, 1);
        }
        EXPECT_NE(expected[0], expected[4]) << "the gain steps differ";
        uint16_t agc = 0;
        ov2710_get_agc_index(&agc);
        EXPECT_EQ(agc, 96 - 4 * 16) << "the last step: four gain steps of 16 indices from the base";
        EXPECT_EQ(img_statics().bl_video[0], 7) << "the kept black-level targets are back";
        EXPECT_TRUE(mw_printed("### Raw Width:1920 Raw Height:1088", 200));
        release();
    });
}

// The gains of a flat field make it flat: every pixel's value times its interpolated gain lies
// within 5 % across the frame, for both cell sizes and both table modes, on either path (packed
// rows: the video path's 64-pixel grid of a 1920-wide frame has 31 columns).
TEST(img_raw_cal, vignette_gains_flatten_a_flat_field)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_flat;
        g_fall = 0.25;
        struct Case {
            const char* name;
            uint8_t cell, table_mode;
            unsigned size;
            uint8_t source;
        } cases[] = {{"64-pixel cells, unity 128", 0, 1, 64, 0},
                     {"128-pixel cells, unity 64", 3, 0, 128, 0},
                     {"video path, 64-pixel cells", 0, 1, 64, 1}};
        std::vector<uint8_t> out(IMG_VIG_OUT_BYTES);
        img_state().sensor_desc[3] = 1; // G R / B G, as the frame is painted
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::fill(out.begin(), out.end(), 0);
            img_vig_cal_params_t p{};
            p.source = c.source;
            p.cell = c.cell;
            p.table_mode = c.table_mode;
            p.strength = 1024;
            p.out = out.data();
            ASSERT_EQ(mw_img_sensor_cmd(0xb60008b4u, A(&p), 0), 0);
            const unsigned cols = (g_src.w + c.size - 1) / c.size + 1, rows = (g_src.h + c.size - 1) / c.size + 1;
            EXPECT_EQ(p.cols, cols);
            EXPECT_EQ(p.rows, rows);
            EXPECT_EQ(out[IMG_VIG_OUT_VALID], 1);
            EXPECT_EQ(out[IMG_VIG_OUT_CELL], c.cell == 3 ? 3 : 0);
            EXPECT_EQ(out[IMG_VIG_OUT_COLS], cols);
            EXPECT_NEAR(p.max_ratio, 1024.0 / (1 - g_fall * 1.28), 30);
            const double unity = c.table_mode ? 128 : 64;
            // Plane of each phase under G R / B G: R is phase 1, B phase 2, Ge phase 0, Go phase 3.
            constexpr unsigned PLANE_OF_PHASE[4] = {2, 0, 1, 3};
            double lo = 1e9, hi = 0;
            for (unsigned y = 0; y < g_src.h; y += 7)
                for (unsigned x = 0; x < g_src.w; x += 5) {
                    const unsigned ph = (x & 1) + 2 * (y & 1);
                    const uint8_t* plane = out.data() + IMG_VIG_OUT_PLANES + PLANE_OF_PHASE[ph] * IMG_VIG_PLANE_BYTES;
                    const double fx = double(x) / c.size, fy = double(y) / c.size;
                    const unsigned cx = std::min(unsigned(fx), cols - 2), cy = std::min(unsigned(fy), rows - 2);
                    const double ax = std::min(1.0, fx - cx), ay = std::min(1.0, fy - cy);
                    auto at = [&](unsigned i, unsigned j) { return double(plane[j * cols + i]); };
                    const double gain = (at(cx, cy) * (1 - ax) + at(cx + 1, cy) * ax) * (1 - ay) +
                                        (at(cx, cy + 1) * (1 - ax) + at(cx + 1, cy + 1) * ax) * ay;
                    const double v = g_src.px[size_t(y) * g_src.pitch + x] * gain / unity / FLAT[ph];
                    lo = std::min(lo, v), hi = std::max(hi, v);
                }
            EXPECT_LE(hi / lo, 1.05);
            // Lifted to the brightest node's level, not merely made even.
            EXPECT_NEAR(hi, 1.0, 0.03);
        }
        release();
    });
}

// What is refused: a shading past the ratio limit (the planes stay at unity), a raw frame told
// outside memory, an unknown Bayer pattern. Each ends the capture it took and gives -1.
TEST(img_raw_cal, vignette_refusals_leave_the_table_at_unity)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_flat;
        struct Case {
            const char* name;
            uint8_t source, cell;
            uint16_t limit;
            uint32_t addr;
            uint8_t pattern;
            const char* printed;
            bool unity;
        } cases[] = {
            {"ratio past the limit", 0, 0, 1100, 0, 1, "Calibration fail: Max/Min ratio exceed threshold", true},
            {"frame outside memory", 0, 0, 0, 0xb0000000u, 1, "raw capture: no raw frame", false},
            {"unknown pattern", 0, 0, 0, 0, 7, "Error: Unknown bayer pattern!", true},
        };
        std::vector<uint8_t> out(IMG_VIG_OUT_BYTES);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_seen.clear();
            std::fill(out.begin(), out.end(), 0xee);
            g_src.addr_override = c.addr;
            img_state().sensor_desc[3] = c.pattern;
            img_vig_cal_params_t p{};
            p.source = c.source, p.cell = c.cell, p.ratio_limit = c.limit, p.table_mode = 1, p.strength = 512;
            p.out = out.data();
            EXPECT_EQ(mw_img_sensor_cmd(0xb60008b4u, A(&p), 0), -1);
            EXPECT_TRUE(mw_printed(c.printed, 40));
            EXPECT_EQ(ends(), 1);
            const uint8_t plane_fill = c.unity ? 128 : 0xee;
            EXPECT_TRUE(std::all_of(out.begin() + IMG_VIG_OUT_PLANES, out.end(), [&](uint8_t b) { return b == plane_fill; }));
            EXPECT_EQ(out[IMG_VIG_OUT_VALID], 0xee) << "no table is marked valid";
        }
        {
            // Pool 1 without room for the work block: nothing is captured or written.
            SCOPED_TRACE("no work memory");
            std::vector<void*> held;
            for (uint32_t size : {1u << 20, 1u << 16, 1u << 12})
                for (void *aligned = nullptr, *raw = nullptr; get_align_buf(&aligned, &raw, size, 32, 1) == 0;)
                    held.push_back(raw);
            g_seen.clear();
            g_src.addr_override = 0;
            img_state().sensor_desc[3] = 1;
            std::fill(out.begin(), out.end(), 0xee);
            img_vig_cal_params_t p{};
            p.table_mode = 1, p.strength = 512, p.out = out.data();
            EXPECT_EQ(mw_img_sensor_cmd(0xb60008b4u, A(&p), 0), -1);
            EXPECT_TRUE(mw_printed("Vignette calibration: no work memory", 40));
            EXPECT_EQ(ends(), 0);
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xee; }));
            for (void* raw : held)
                rel_align_buf(raw, 1);
        }
        release();
    });
}

// The 3A enables come back after a run however it ends.
TEST(img_raw_cal, the_3a_enables_are_restored)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_flat;
        img_aaa_enables_t on{};
        std::memset(&on, 1, sizeof on);
        img_state().enables = on;
        std::vector<uint8_t> out(IMG_VIG_OUT_BYTES);
        img_vig_cal_params_t p{};
        p.table_mode = 1, p.strength = 1024, p.out = out.data();
        img_state().sensor_desc[3] = 1;
        EXPECT_EQ(mw_img_sensor_cmd(0xb60008b4u, A(&p), 0), 0);
        EXPECT_EQ(std::memcmp(&img_state().enables, &on, sizeof on), 0);
        release();
    });
}

namespace {

// Seeded defects on a dark frame: hot pixels far above, dead pixels far below the level, noise
// around it, and the DSP's correction mark on some healthy pixels.
struct defect_t {
    uint16_t x, y;
    bool hot;
};
std::vector<defect_t> g_defects;
unsigned g_frame_no = 0;
constexpr int DARK_LEVEL = 200;

void seed_defects(unsigned count, uint32_t seed, uint16_t w, uint16_t h)
{
    g_defects.clear();
    std::vector<bool> used(size_t(w) * h);
    uint32_t s = seed;
    auto next = [&s] { return s = s * 1664525u + 1013904223u, s >> 8; };
    while (g_defects.size() < count) {
        const uint16_t x = uint16_t(next() % w), y = uint16_t(next() % h);
        if (used[size_t(y) * w + x])
            continue;
        used[size_t(y) * w + x] = true;
        g_defects.push_back({x, y, g_defects.size() % 2 == 0});
    }
}

void paint_defects(raw_source_t& s)
{
    ++g_frame_no;
    for (unsigned y = 0; y < s.h; ++y)
        for (unsigned x = 0; x < s.pitch; ++x) {
            const int noise = int((x * 31 + y * 17 + g_frame_no * 7) % 17) - 8;
            uint16_t v = uint16_t(DARK_LEVEL + noise);
            if ((x * 3 + y) % 401 == 0)
                v |= 0x8000;
            s.px[size_t(y) * s.pitch + x] = v;
        }
    for (const defect_t& d : g_defects)
        s.px[size_t(d.y) * s.pitch + d.x] = d.hot ? 3000 : 10;
}

} // namespace

// Seeded hot and dead pixels are found in each detection mode, averaged over captures or each
// capture on its own: at least 99 % of the kind looked for, at most 0.1 % of the rest marked.
TEST(img_raw_cal, seeded_bad_pixels_are_found_in_each_mode)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_defects;
        seed_defects(2000, 69, g_src.w, g_src.h);
        struct Case {
            const char* name;
            uint8_t mode, combine, captures;
            bool hot, dead; // the kinds that must be found
            uint8_t abs_diff = 0;
            uint16_t upper = 500;
        } cases[] = {
            {"bright, averaged over 4", 0, 0, 4, true, false},
            {"dark, averaged over 3", 1, 0, 3, false, true},
            {"both, each of 2 captures", 2, 1, 2, true, true},
            // A distance from the mean of 0.5 % of the room above it: just clear of the noise of
            // one frame's level, so only an average of the captures (not their sum) passes.
            {"any distance, averaged over 4", 0, 0, 4, true, true, 1, 5},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_src.captures = 0;
            uint32_t pitch = 0, height = 0;
            std::span<uint8_t> map = img_bpc_detect_map(&pitch, &height);
            std::fill(map.begin(), map.end(), 0);
            bpc_detect_cfg_t cfg{};
            cfg.captures = c.captures, cfg.mode = c.mode, cfg.combine = c.combine;
            cfg.upper = c.upper, cfg.lower = 500, cfg.block_w = 64, cfg.block_h = 64, cfg.abs_diff = c.abs_diff;
            const int total = img_detect_bad_pixel(0, &cfg);
            EXPECT_EQ(g_src.captures, c.captures);
            map = img_bpc_detect_map(&pitch, &height);
            ASSERT_EQ(pitch, img_bpc_pitch(g_src.w));
            ASSERT_EQ(height, g_src.h);
            auto marked = [&](unsigned x, unsigned y) { return (map[size_t(y) * pitch + x / 8] >> (x & 7)) & 1; };
            unsigned wanted = 0, found = 0;
            std::vector<bool> is_defect(size_t(g_src.w) * g_src.h);
            for (const defect_t& d : g_defects) {
                is_defect[size_t(d.y) * g_src.w + d.x] = true;
                if ((d.hot && c.hot) || (!d.hot && c.dead)) {
                    ++wanted;
                    found += marked(d.x, d.y);
                }
            }
            unsigned all = 0, false_marks = 0;
            for (unsigned y = 0; y < g_src.h; ++y)
                for (unsigned x = 0; x < g_src.w; ++x) {
                    all += marked(x, y);
                    false_marks += marked(x, y) && !is_defect[size_t(y) * g_src.w + x];
                }
            EXPECT_GE(found * 100, wanted * 99) << found << " of " << wanted;
            EXPECT_LE(false_marks * 1000, unsigned(g_src.w) * g_src.h) << false_marks;
            EXPECT_EQ(total, int(all));
            EXPECT_EQ(ends(), c.captures);
            g_seen.clear();
        }
        EXPECT_TRUE(mw_printed("Bad pixel detection capturing : 2 (1920x1088)", 40));
        release();
    });
}

// The station's bad-pixel run on the full-size map: the defects of the captures counted against
// the share allowed, the map packed into the calibration area's slot (the start-up having pointed
// the pipeline at the area), a share too small refused with the count; and at the next start the
// stored header points the rebuilt maps at the slot again and every hot site comes back marked.
TEST(img_raw_cal, the_bad_pixel_site_stores_a_map_the_next_start_loads)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_defects;
        seed_defects(400, 69, g_src.w, g_src.h);
        img_bad_pixel_build_maps();
        void* area_raw = nullptr;
        void* p = nullptr;
        constexpr uint32_t AREA = 133120;
        ASSERT_EQ(get_align_buf(&p, &area_raw, AREA, 32, 1), 0);
        const std::span<uint8_t> area(static_cast<uint8_t*>(p), AREA);
        std::fill(area.begin(), area.end(), 0);
        cal_bpc_apply_area(area);
        const uint8_t* header = area.data() + 4;
        EXPECT_EQ(get_le16(header + BPC_TABLE_COUNT), 3);
        EXPECT_EQ(get_le32(header + BPC_TABLE_AREA), dram_phys(area.data()));
        for (const auto& [map, offset] : {std::pair{0u, 78u}, {1u, 71758u}, {2u, 112718u}})
            EXPECT_EQ(get_le32(header + BPC_TABLE_ENTRY + map * BPC_ENTRY_BYTES + BPC_ENTRY_DATA),
                      dram_phys(area.data() + offset))
                << map;

        // mode 0 (bright), thresholds 500, 1 % allowed, cleared first, 2 captures averaged.
        uint16_t params[CAL_PARAMS] = {0, 500, 500, 1, 1, 2, 0};
        cal_result_t r{};
        ASSERT_EQ(cal_proc_badpixel(params, &r), 0);
        EXPECT_EQ(r.reason, CAL_OK);
        EXPECT_EQ(r.flags, 4);
        const uint32_t found = r.value[0];
        const auto hot = unsigned(std::count_if(g_defects.begin(), g_defects.end(), [](const defect_t& d) { return d.hot; }));
        EXPECT_GE(found, hot * 99 / 100);
        EXPECT_EQ(r.value[1], 0u) << "no 2x map on this sensor";
        EXPECT_TRUE(mw_printed("[OK]Bad Pixel Calibration (1xbin)# of bad pixels:" + std::to_string(found) +
                                   " (2xbin)# of bad pixels:0 (4xbin)# of bad pixels:0 (still)# of bad gray pixels:0",
                               10));
        const uint32_t length = get_le32(header + BPC_TABLE_ENTRY + BPC_ENTRY_LENGTH);
        EXPECT_GT(length, found);
        EXPECT_FALSE(img_bpc_is_enabled()) << "the correction is off again";

        // Nothing allowed: refused with the count, the stored map as it was.
        params[3] = 0;
        params[4] = 0;
        ASSERT_EQ(cal_proc_badpixel(params, &r), -1);
        EXPECT_EQ(r.reason, 8);
        EXPECT_EQ(r.value[1], 0u);
        EXPECT_GE(r.value[0], found);
        EXPECT_EQ(get_le32(header + BPC_TABLE_ENTRY + BPC_ENTRY_LENGTH), length);

        // The next start.
        img_bad_pixel_free_maps();
        img_bad_pixel_build_maps();
        cal_bpc_apply_area(area);
        // Loaded and set up; no DSP runs in this fixture to take the set-up, so the answer is its
        // refusal.
        EXPECT_EQ(img_bad_pixel_apply(IMG_KIND_STILL), -1);
        EXPECT_EQ(img_bpc_last_setup().window_width, 1280u) << "the still window of sensor mode 1";
        EXPECT_EQ(img_bpc_last_setup().bad_pixel_input_addr, img_bpc_maps().group[0].copy[0] + 4 * 256);
        EXPECT_TRUE(mw_printed("unpacked badpixel mask: page:0 count:" + std::to_string(found) + " size:" +
                                   std::to_string(length) + " byte",
                               10));
        const bpc_group_t& full = img_bpc_maps().group[0];
        const auto* map = static_cast<const uint8_t*>(dram_virt(full.copy[0]));
        unsigned marked = 0;
        for (const defect_t& d : g_defects) {
            const unsigned x = d.x + full.window_x, y = d.y + full.window_y;
            if (d.hot && y < full.height)
                marked += (map[size_t(y) * (full.width / 8) + x / 8] >> (x & 7)) & 1;
        }
        EXPECT_GE(marked * 100, hot * 98) << marked << " of " << hot;
        img_bad_pixel_free_maps();
        rel_align_buf(area_raw, 1);
        release();
    });
}

// The verification capture counts the pixels the DSP flagged as corrected (bit 15) where the map
// marks them, and tells how many marked ones it left alone.
TEST(img_raw_cal, verification_counts_what_the_dsp_corrected_where_the_map_marks)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_src.paint = paint_dark; // flags every pixel with (x + y) % 211 == 0
        img_bad_pixel_build_maps();
        ASSERT_EQ(img_bad_correction_prepare(IMG_KIND_STILL), 0);
        const bpc_group_t& full = img_bpc_maps().group[0];
        auto* map = static_cast<uint8_t*>(dram_virt(full.copy[0]));
        auto mark = [&](unsigned x, unsigned y) {
            x += full.window_x, y += full.window_y;
            map[size_t(y) * (full.width / 8) + x / 8] |= uint8_t(1u << (x & 7));
        };
        for (unsigned i = 0; i < 7; ++i)
            mark(211 * i, 0); // corrected
        mark(5, 5), mark(100, 7), mark(3, 300); // left alone
        EXPECT_EQ(img_verify_bad_pixel(0), 7);
        EXPECT_TRUE(mw_printed("==== verify bad pixel count:7 result:3 ====", 10));
        EXPECT_EQ(ends(), 1);
        img_bad_pixel_free_maps();
        release();
    });
}

// A recorder that never hands a raw frame over: twenty requests 100 ms apart, then the detection
// gives up with its message instead of waiting for ever; no capture, no request is refused.
TEST(img_raw_cal, a_detection_without_raw_frames_gives_up)
{
    sim::run_in_task([] {
        std::unique_ptr<sim::board> pcb;
        prepare(pcb);
        g_answer[RAW_PICTURE] = -1;
        bpc_detect_cfg_t cfg{};
        cfg.captures = 3, cfg.mode = 0, cfg.upper = 500;
        SYSTIM t0{}, t1{};
        get_time_start(&t0);
        EXPECT_EQ(img_detect_bad_pixel(1, &cfg), -1);
        const uint32_t waited = get_time_end(&t0, &t1);
        EXPECT_GE(waited, (IMG_RAW_TRIES - 1) * uint32_t(IMG_RAW_RETRY_MS));
        EXPECT_LT(waited, IMG_RAW_TRIES * uint32_t(IMG_RAW_RETRY_MS));
        EXPECT_EQ(g_src.captures, int(IMG_RAW_TRIES));
        EXPECT_TRUE(mw_printed("capture raw failed!", 5));
        cfg.captures = 0;
        EXPECT_EQ(img_detect_bad_pixel(1, &cfg), -1);
        EXPECT_EQ(img_detect_bad_pixel(3, &cfg), -1);
        release();
    });
}
