// Lens shading on the simulated machine: the grid a kind sends sized by its capture window, the
// calibration grids loaded and cut for the windows in force, the plane reshaping, and a flat
// field behind a lens that darkens its corners coming out flat once the calibrated grid is sent.
// Also the option record posted to the recorder and the power-of-two scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/dsp/dsp_model.h"
#include "sim/dsp/dsp_picture.h"
#include "sim/dsp/testutil/ffmpeg_runs.h"
#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/world/scene.h"
#include "sim/world/screen.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/iav_img_hooks.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_test_util.h"
#include "src/mw/mw_api_test_util.h"
#include "tests/support/core_log_lines.h"
#include "tests/support/temp_dir.h"

// A namespace of its own: the folder's tests are compiled together.
namespace img_vignette_test {

using img_test_util::A;
using img_test_util::run_img;
using img_test_util::SIMG;

// Returns just after the DSP's next frame.
void next_frame()
{
    const uint64_t f = sim::harness_dsp().frames();
    while (sim::harness_dsp().frames() == f)
        dly_tsk(1);
}

using img_test_util::has_line;
using img_test_util::mark;

// Bytes in the DRAM window, as a calibration or a caller hands planes over.
uint8_t* dram_bytes(uint32_t n)
{
    void* aligned = nullptr;
    void* raw = nullptr;
    EXPECT_EQ(get_align_buf(&aligned, &raw, n, 32, 0), 0);
    return static_cast<uint8_t*>(aligned);
}

// A record whose four planes are fresh DRAM buffers of a full plane each.
img_vignette_t record_with_planes(uint8_t tile, uint8_t cols, uint8_t rows, uint8_t shift = 0)
{
    img_vignette_t v{1, tile, cols, rows, shift, {}, {}};
    for (uint32_t& p : v.plane) {
        uint8_t* b = dram_bytes(IMG_VIG_PLANE_SIZE);
        std::memset(b, 0, IMG_VIG_PLANE_SIZE);
        p = dram_phys(b);
    }
    return v;
}
uint8_t* plane(const img_vignette_t& v, unsigned p) { return static_cast<uint8_t*>(dram_virt(v.plane[p])); }
uint8_t* cal_plane(unsigned grid, unsigned p) { return static_cast<uint8_t*>(dram_virt(img_state().vig_cal.plane[grid][p])); }

std::array<uint8_t, IMG_CAPWIN_SIZE> geometry_bytes(const img_capwin_t& w)
{
    std::array<uint8_t, IMG_CAPWIN_SIZE> b{};
    img_capwin_to_bytes(w, b);
    return b;
}

constexpr img_capwin_t window(uint8_t binning, uint16_t out_w, uint16_t out_h, uint16_t x = 0, uint16_t y = 0)
{
    return {binning, x, y, uint16_t(out_w * (binning + 1)), uint16_t(out_h * (binning + 1)), 0, 0, out_w, out_h};
}

// ---- The option record and the scale ----

TEST(img_accessors, scale_by_a_power_of_two_in_sixteenths)
{
    struct Case {
        int32_t steps;
        uint16_t value, want;
    };
    const Case cases[] = {
        {16, 100, 200},    {-16, 100, 50},     {8, 1024, 1448},  {0, 777, 777},     {1, 1024, 1069},
        {15, 1024, 1961},  {-1, 1024, 981},    {-15, 1024, 535}, {17, 1000, 2087},  {-33, 1000, 239},
        {240, 1, 32768},   // fifteen doublings stay within 16 bits
        {16, 40000, 65535}, {4, 65535, 65535}, {256, 1, 65535}, {300, 1, 65535}, {300, 0, 0}, // held at the top
        {-200, 65535, 10}, {-300, 65535, 0}, {-256, 65535, 0},  // far below: no 8-bit wrap of the count
    };
    for (const Case& c : cases)
        EXPECT_EQ(img_scale_2pow16(c.steps, c.value), c.want) << "steps " << c.steps << " value " << c.value;
}

TEST(img_accessors, option_record_reaches_the_recorder_through_the_manager)
{
    run_img([] {
        ASSERT_EQ(mw_recorder_cmd(MW_RECORDER_REGISTER, A(&mwapi_test::MODULE), 0), 0);
        struct Case {
            std::array<uint8_t, IMG_REC_OPT_SIZE> rec;
        };
        const Case cases[] = {{{0, 9, 8, 7, 6, 5}}, {{1, 0, 0, 0, 0, 0}}, {{5, 0xff, 1, 2, 3, 4}}};
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.rec[0]));
            mwapi_test::g_seen.clear();
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x847, A(c.rec.data()), 0), 0);
            dly_tsk(10); // the post takes effect in the Image Manager
            ASSERT_EQ(mwapi_test::g_seen.size(), 1u);
            EXPECT_EQ(mwapi_test::g_seen[0].code, 0xba000005u);
            EXPECT_EQ(mwapi_test::g_seen[0].p1, 0xba008006u);
            EXPECT_EQ(mwapi_test::g_seen[0].p2, c.rec[0]);
            std::array<uint8_t, IMG_REC_OPT_SIZE> back{};
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x848, A(back.data()), 0), 0);
            EXPECT_EQ(back, c.rec);
            ASSERT_EQ(img_get_rec_opt(back.data()), 0);
            EXPECT_EQ(back, c.rec);
        }
    });
}

// ---- The grid a kind sends ----

TEST(img_vignette, the_sent_grid_covers_the_kinds_capture_window)
{
    run_img([] {
        sim::dsp_model& dsp = sim::harness_dsp();
        // The DSP interface hands over its preprocessing: its capture and encode sizes become the
        // video window.
        dsp_video_preproc_t pre{};
        pre.vidcap_w = 1920, pre.vidcap_h = 1080, pre.encode_w = 1280, pre.encode_h = 720;
        iav_img_store_video_preproc(&pre);
        img_capwin_t w{};
        ASSERT_EQ(img_get_capture_window(IMG_KIND_VIDEO, &w), 0);
        EXPECT_EQ(w.cap_w, 1920);
        EXPECT_EQ(w.out_w, 1280);
        EXPECT_EQ(w.out_h, 720);

        img_state().cur_kind = IMG_KIND_VIDEO;
        struct Case {
            const char* what;
            img_capwin_t window;
            uint8_t tile, stored_cols, stored_rows;
            int cell_w, cell_h, cols, rows;
        };
        const Case cases[] = {
            {"1920 wide, 64-pixel cells", window(0, 1920, 1080), 0, 5, 5, 64, 64, 31, 18},
            {"1280 x 720, 128-pixel cells", window(0, 1280, 720), 3, 31, 18, 128, 128, 11, 7},
            {"128 across, 64 down", window(0, 1280, 720), 2, 1, 1, 128, 64, 11, 13},
            {"64 across, 128 down", window(0, 1280, 720), 1, 1, 1, 64, 128, 21, 7},
            {"a window of whole cells", window(0, 1216, 704), 0, 1, 1, 64, 64, 20, 12},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &c.window), 0);
            img_vignette_t rec = record_with_planes(c.tile, c.stored_cols, c.stored_rows);
            for (unsigned p = 0; p < 4; p++)
                std::memset(plane(rec, p), 100 + 10 * int(p), IMG_VIG_PLANE_SIZE);
            ASSERT_EQ(img_set_vignette_compensation(IMG_KIND_VIDEO, &rec), 0);
            next_frame();
            next_frame();
            const sim::dsp_model::vignette_view v = dsp.vignette();
            EXPECT_TRUE(v.on);
            EXPECT_EQ(v.cell_w, c.cell_w);
            EXPECT_EQ(v.cell_h, c.cell_h);
            EXPECT_EQ(v.cols, c.cols);
            EXPECT_EQ(v.rows, c.rows);
            ASSERT_EQ(v.cells[0].size(), size_t(c.cols * c.rows));
            EXPECT_EQ(v.cells[0].back(), 100);
            EXPECT_EQ(v.cells[1].back(), 115) << "the greens' mean";
            EXPECT_EQ(v.cells[2].back(), 130);
            // The record is kept as given.
            img_vignette_t back{};
            ASSERT_EQ(img_get_vignette(IMG_KIND_VIDEO, &back), 0);
            EXPECT_EQ(back.cols, c.stored_cols);
            EXPECT_EQ(back.rows, c.stored_rows);
        }

        // The still kind's record while the video kind runs: kept, not sent.
        const size_t sent = std::count(dsp.applied().begin(), dsp.applied().end(), 0x2003u);
        const img_vignette_t still = record_with_planes(0, 7, 7);
        ASSERT_EQ(img_set_vignette_compensation(IMG_KIND_STILL, &still), 0);
        next_frame();
        next_frame();
        EXPECT_EQ(std::count(dsp.applied().begin(), dsp.applied().end(), 0x2003u), sent);
        img_vignette_t back{};
        ASSERT_EQ(img_get_vignette(IMG_KIND_STILL, &back), 0);
        EXPECT_EQ(std::memcmp(&back, &still, sizeof back), 0);

        // A window whose grid outgrows the planes: refused, nothing sent.
        const img_capwin_t huge = window(0, 4096, 2160);
        ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &huge), 0);
        const img_vignette_t big = record_with_planes(0, 1, 1);
        EXPECT_EQ(img_set_vignette_compensation(IMG_KIND_VIDEO, &big), -1);
        next_frame();
        next_frame();
        EXPECT_EQ(std::count(dsp.applied().begin(), dsp.applied().end(), 0x2003u), sent);
        img_state().cur_kind = IMG_KIND_IDLE;
    });
}

// ---- Reshaping planes ----

TEST(img_vignette, stride_flip_and_print_reshape_the_planes)
{
    run_img([] {
        // A 4 x 2 grid: cell (r, c) of plane p holds 100 p + 10 r + c.
        auto packed = [](unsigned p, unsigned r, unsigned c) { return uint8_t(100 * p + 10 * r + c); };
        auto fill = [&](const img_vignette_t& v, unsigned cols, unsigned rows, unsigned stride) {
            for (unsigned p = 0; p < 4; p++) {
                std::memset(plane(v, p), 0xee, IMG_VIG_PLANE_SIZE);
                for (unsigned r = 0; r < rows; r++)
                    for (unsigned c = 0; c < cols; c++)
                        plane(v, p)[r * stride + c] = packed(p, r, c);
            }
        };
        struct Case {
            const char* what;
            uint8_t direction;
            uint32_t mode;
            int rc;
            // plane, row and cell each packed cell (p, r, c) takes from
            std::function<std::array<unsigned, 3>(unsigned, unsigned, unsigned)> from;
        };
        const Case cases[] = {
            {"as they are", 0, 0, 0, [](unsigned p, unsigned r, unsigned c) { return std::array{p, r, c}; }},
            {"upside down: rows swapped, the greens exchanged", 0, 1, 0,
             [](unsigned p, unsigned r, unsigned c) { return std::array{p == 1 ? 2u : p == 2 ? 1u : p, 1 - r, c}; }},
            {"mirrored", 0, 2, 0, [](unsigned p, unsigned r, unsigned c) { return std::array{p, r, 3 - c}; }},
            {"both", 0, 3, 0,
             [](unsigned p, unsigned r, unsigned c) { return std::array{p == 1 ? 2u : p == 2 ? 1u : p, 1 - r, 3 - c}; }},
            {"rows of 20 packed, mirrored", 1, 2, 0, [](unsigned p, unsigned r, unsigned c) { return std::array{p, r, 3 - c}; }},
            {"mode 4: refused, nothing moved", 0, 4, -1, nullptr},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            const img_vignette_t v = record_with_planes(0, 4, 2);
            fill(v, 4, 2, k.direction == 1 ? IMG_VIG_STRIDE : 4);
            std::vector<uint8_t> before(plane(v, 0), plane(v, 0) + IMG_VIG_PLANE_SIZE);
            ASSERT_EQ(img_vig_flip(k.direction, &v, k.mode), k.rc);
            if (!k.from) {
                EXPECT_TRUE(std::equal(before.begin(), before.end(), plane(v, 0)));
                continue;
            }
            for (unsigned p = 0; p < 4; p++)
                for (unsigned r = 0; r < 2; r++)
                    for (unsigned c = 0; c < 4; c++) {
                        const auto f = k.from(p, r, c);
                        EXPECT_EQ(plane(v, p)[r * 4 + c], packed(f[0], f[1], f[2])) << "plane " << p << " cell " << r << "," << c;
                    }
        }

        // Packed to rows of 20 and back; the cells past a row's end are cleared on the way out.
        const img_vignette_t a = record_with_planes(3, 4, 2, 1), b = record_with_planes(0, 0, 0);
        fill(a, 4, 2, 4);
        ASSERT_EQ(img_vig_stride(0, &a, const_cast<img_vignette_t*>(&b)), 0);
        EXPECT_EQ(std::memcmp(&a, &b, 5), 0) << "the leading bytes copied";
        for (unsigned r = 0; r < 2; r++)
            for (unsigned c = 0; c < IMG_VIG_STRIDE; c++)
                EXPECT_EQ(plane(b, 3)[r * IMG_VIG_STRIDE + c], c < 4 ? packed(3, r, c) : 0) << r << "," << c;
        const img_vignette_t back = record_with_planes(0, 0, 0);
        ASSERT_EQ(img_vig_stride(1, &b, const_cast<img_vignette_t*>(&back)), 0);
        EXPECT_EQ(std::memcmp(plane(back, 2), plane(a, 2), 8), 0);
        // 24 columns have no rows of 20: the planes stay as they were.
        const img_vignette_t wide = record_with_planes(0, 24, 2), out = record_with_planes(0, 0, 0);
        std::memset(plane(out, 0), 0x5a, IMG_VIG_PLANE_SIZE);
        EXPECT_EQ(img_vig_stride(0, &wide, const_cast<img_vignette_t*>(&out)), -1);
        EXPECT_TRUE(std::all_of(plane(out, 0), plane(out, 0) + IMG_VIG_PLANE_SIZE, [](uint8_t x) { return x == 0x5a; }));

        const std::string m = mark();
        ASSERT_EQ(img_print_grid(plane(a, 1), 4, 2), 0);
        EXPECT_EQ(core_log_after(m), (std::vector<std::string>{"size_h: 4, size_v: 2", "100 101 102 103 ", "110 111 112 113 "}));
    });
}

// ---- Calibration ----

TEST(img_vig_cal, calibration_grids_load_and_shrink_to_coarser_cells)
{
    run_img([] {
        auto src = [](unsigned p, unsigned r, unsigned c) { return uint8_t((7 * r * r + 3 * c + 5 * p) % 200 + 20); };
        // The Part's blocks: n x n source cells from n j - n / 2, held inside the source.
        auto block_mean = [&](unsigned p, unsigned n, unsigned j, unsigned i, unsigned rows, unsigned cols) {
            const unsigned r0 = unsigned(std::clamp(int(n * j) - int(n / 2), 0, int(rows - n)));
            const unsigned c0 = unsigned(std::clamp(int(n * i) - int(n / 2), 0, int(cols - n)));
            unsigned s = 0;
            for (unsigned r = r0; r < r0 + n; r++)
                for (unsigned c = c0; c < c0 + n; c++)
                    s += src(p, r, c);
            return uint8_t(s / (n * n));
        };
        struct Derived {
            unsigned grid, n, cols, rows; // built from the source with n x n blocks
        };
        struct Case {
            const char* what;
            uint8_t cells, binning, cols, rows;
            img_capwin_t geometry;
            int rc;
            uint8_t level;
            unsigned source; // the grid the planes are copied into
            std::vector<Derived> derived;
        };
        const Case cases[] = {
            {"64-pixel cells: all three grids", 0, 0, 21, 13, window(0, 1280, 720), 0, 3, 0, {{1, 2, 11, 7}, {2, 4, 6, 4}}},
            {"128-pixel cells", 3, 0, 11, 7, window(0, 1280, 720), 0, 2, 1, {{2, 2, 6, 4}}},
            {"two to one, 64-pixel cells", 0, 1, 11, 7, window(1, 640, 360), 0, 2, 1, {{2, 2, 6, 4}}},
            {"four to one (binning 2 read as 3)", 0, 2, 9, 6, window(2, 480, 270), 0, 2, 2, {}},
            {"four to one with 128-pixel cells: no grid", 3, 3, 5, 4, window(3, 480, 270), 0, 0, 3, {}},
            {"wider than the sensor's grid", 0, 0, 32, 13, window(0, 1280, 720), -1, 0, 3, {}},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            img_vignette_t rec = record_with_planes(k.cells, k.cols, k.rows, 0);
            for (unsigned p = 0; p < 4; p++)
                for (unsigned r = 0; r < k.rows; r++)
                    for (unsigned c = 0; c < k.cols; c++)
                        plane(rec, p)[r * k.cols + c] = src(p, r, c);
            const auto geom = geometry_bytes(k.geometry);
            ASSERT_EQ(img_set_vig_cal(&rec, geom.data()), k.rc);
            const img_vig_cal_t& cal = img_state().vig_cal;
            EXPECT_EQ(cal.level, k.level);
            if (k.rc < 0 || k.level == 0)
                continue;
            EXPECT_EQ(cal.geometry.binning, k.binning == 2 ? 3 : k.binning);
            EXPECT_EQ(cal.geometry.out_w, k.geometry.out_w);
            EXPECT_EQ(cal.cols[k.source], k.cols);
            EXPECT_EQ(cal.rows[k.source], k.rows);
            for (unsigned p = 0; p < 4; p++)
                EXPECT_EQ(std::memcmp(cal_plane(k.source, p), plane(rec, p), size_t(k.cols) * k.rows), 0);
            for (const Derived& d : k.derived) {
                SCOPED_TRACE("grid " + std::to_string(d.grid));
                EXPECT_EQ(cal.cols[d.grid], d.cols);
                EXPECT_EQ(cal.rows[d.grid], d.rows);
                for (unsigned p = 0; p < 4; p++)
                    for (unsigned j = 0; j < d.rows; j++)
                        for (unsigned i = 0; i < d.cols; i++) {
                            const uint8_t want = block_mean(p, d.n, j, i, k.rows, k.cols);
                            ASSERT_EQ(cal_plane(d.grid, p)[j * d.cols + i], want) << "plane " << p << " cell " << j << "," << i;
                        }
            }
        }
        // Planes outside DRAM are refused.
        img_vignette_t bad = record_with_planes(0, 21, 13);
        bad.plane[2] = 0x10;
        const auto geom = geometry_bytes(window(0, 1280, 720));
        EXPECT_EQ(img_set_vig_cal(&bad, geom.data()), -1);
    });
}

TEST(img_vig_cal, windows_choose_the_grid_cell_size_and_offsets)
{
    run_img([] {
        img_vig_cal_t& cal = img_state().vig_cal;
        // Each calibration grid holds a mark of its own in every cell.
        auto mark_grids = [&] {
            for (unsigned g = 0; g < IMG_VIG_GRIDS; g++)
                for (unsigned p = 0; p < 4; p++)
                    std::memset(cal_plane(g, p), int(40 + 40 * g), size_t(cal.max_cols[g]) * cal.max_rows[g]);
        };
        struct Grid {
            unsigned grid, cell, cols, rows;
        };
        struct Case {
            const char* what;
            img_capwin_t video, still;
            uint8_t level;
            int rc;
            Grid v, s;
        };
        const img_capwin_t still_1080 = window(0, 1920, 1080), still_2048 = window(0, 2048, 2048);
        const Case cases[] = {
            {"1280 wide, level 3", window(0, 1280, 720), still_1080, 3, 0, {1, 128, 11, 7}, {0, 64, 31, 18}},
            {"1216 wide, level 2", window(0, 1216, 720), still_1080, 2, 0, {1, 128, 11, 7}, {1, 128, 16, 10}},
            {"1216 wide, level 3", window(0, 1216, 720), still_1080, 3, 0, {0, 64, 20, 13}, {0, 64, 31, 18}},
            {"two to one, level 1", window(1, 960, 540), still_1080, 1, 0, {2, 128, 9, 6}, {2, 128, 16, 10}},
            {"two to one, level 2", window(1, 960, 540), still_1080, 2, 0, {1, 64, 16, 10}, {1, 128, 16, 10}},
            {"two to one, wide", window(1, 1280, 720), still_1080, 2, 0, {2, 128, 11, 7}, {1, 128, 16, 10}},
            {"four to one (2 read as 3)", window(2, 480, 270), still_1080, 2, 0, {2, 64, 9, 6}, {1, 128, 16, 10}},
            {"tall still", window(0, 1280, 720), still_2048, 3, 0, {1, 128, 11, 7}, {1, 128, 17, 17}},
            {"binned still keeps the video choice", window(0, 1280, 720), window(1, 960, 540), 3, 0, {1, 128, 11, 7},
             {1, 128, 9, 6}},
            {"no calibration: 64-pixel cells too many for a row", window(0, 1280, 720), still_1080, 0, -1, {}, {}},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            mark_grids();
            cal.level = k.level;
            cal.enable = 1;
            cal.lookup_shift = 2;
            cal.geometry = window(0, 1920, 1080);
            ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &k.video), 0);
            ASSERT_EQ(img_set_capture_window(IMG_KIND_STILL, &k.still), 0);
            const std::string m = mark();
            ASSERT_EQ(img_vig_build_from_cal(), k.rc);
            if (k.rc < 0) {
                EXPECT_TRUE(has_line(core_log_after(m), "Error: vignette grid of 21 x 13 cells does not fit its planes"));
                continue;
            }
            const bool binned_still = k.still.binning != 0;
            EXPECT_EQ(has_line(core_log_after(m), "Error: Not support binning still capture vignette"), binned_still);
            const std::pair<const img_vignette_t*, Grid> checks[] = {{&img_state().vig_video, k.v},
                                                                     {&img_state().vig_still, k.s}};
            for (size_t n = 0; n < 2; n++) {
                SCOPED_TRACE(n ? "still" : "video");
                const img_vignette_t& rec = *checks[n].first;
                const Grid& g = checks[n].second;
                EXPECT_EQ(rec.enable, 1);
                EXPECT_EQ(rec.lookup_shift, 2);
                EXPECT_EQ(rec.tile_size, g.cell == 128 ? 3 : 0);
                EXPECT_EQ(rec.cols, g.cols);
                EXPECT_EQ(rec.rows, g.rows);
                for (unsigned p = 0; p < 4; p++)
                    EXPECT_EQ(plane(rec, p)[g.cols * g.rows - 1], 40 + 40 * g.grid) << "plane " << p;
            }
        }

        // Where the window starts against the calibration window picks the first cell: 64-pixel
        // cells numbered by their column (row 10 r + c).
        for (unsigned p = 0; p < 4; p++)
            for (unsigned r = 0; r < cal.max_rows[0]; r++)
                for (unsigned c = 0; c < cal.max_cols[0]; c++)
                    cal_plane(0, p)[r * cal.max_cols[0] + c] = uint8_t(10 * r + c);
        cal.level = 3;
        cal.cols[0] = cal.max_cols[0];
        cal.rows[0] = cal.max_rows[0];
        cal.geometry = window(0, 1920, 1080, 100, 100);
        struct Offset {
            const char* what;
            int dx, dy;
            uint32_t orient;
            std::array<uint8_t, 3> first; // cells (0, 0), (0, 1) and (1, 0) of the red plane
        };
        const Offset offsets[] = {
            {"the calibration's own start", 0, 0, 0, {0, 1, 10}},
            {"32 pixels before it: taken as equal", -32, 0, 0, {0, 1, 10}},
            {"40 pixels before it: a cell before, held at the edge", -40, 0, 0, {0, 0, 10}},
            {"95 pixels on", 95, 0, 0, {1, 2, 11}},
            {"96 pixels on: rounded to two cells", 96, 0, 0, {2, 3, 12}},
            {"a row down", 0, 64, 0, {10, 11, 20}},
            {"past the calibrated area: the last column held", 64 * 30, 0, 0, {30, 30, 40}},
            {"mirrored by the mount", 0, 0, 2, {19, 18, 29}},
            {"upside down by the mount", 0, 0, 1, {120, 121, 110}},
        };
        for (const Offset& o : offsets) {
            SCOPED_TRACE(o.what);
            const img_capwin_t v = window(0, 1216, 720, uint16_t(100 + o.dx), uint16_t(100 + o.dy));
            ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &v), 0);
            cal.enable = 1;
            ASSERT_EQ(img_vig_enable(1), 0);
            if (o.orient != img_get_vig_orient()) {
                ASSERT_EQ(img_set_vig_orient(o.orient), 0); // rebuilds and sends
            } else {
                ASSERT_EQ(img_vig_build_from_cal(), 0);
            }
            const img_vignette_t& rec = img_state().vig_video;
            ASSERT_EQ(rec.cols, 20);
            const uint8_t* red = plane(rec, 0);
            EXPECT_EQ((std::array{red[0], red[1], red[rec.cols]}), o.first);
        }
        // A binned window's offset counts in sensor pixels: 128 at two to one is two cells of the
        // 128-pixel grid it takes.
        ASSERT_EQ(img_set_vig_orient(0), 0);
        for (unsigned p = 0; p < 4; p++)
            for (unsigned r = 0; r < cal.max_rows[1]; r++)
                for (unsigned c = 0; c < cal.max_cols[1]; c++)
                    cal_plane(1, p)[r * cal.max_cols[1] + c] = uint8_t(10 * r + c);
        img_capwin_t binned = window(1, 608, 360, 100, 100);
        binned.off_x = 128;
        ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &binned), 0);
        ASSERT_EQ(img_vig_build_from_cal(), 0);
        const img_vignette_t& rec = img_state().vig_video;
        EXPECT_EQ(rec.tile_size, 0);
        EXPECT_EQ(rec.cols, 11);
        EXPECT_EQ(plane(rec, 0)[0], 2);
        img_vig_enable(0);
    });
}

// ---- A flat field behind a darkening lens ----

// Mean luma of a square patch.
double patch_mean(const sim::dsp_picture& pic, int x0, int y0, int n)
{
    double s = 0;
    for (int y = y0; y < y0 + n; y++)
        for (int x = x0; x < x0 + n; x++)
            s += pic.y[size_t(y) * size_t(pic.w) + size_t(x)];
    return s / (n * n);
}

// The four corners' luma against the centre's, on 32-pixel patches.
std::array<double, 4> corner_ratios(const sim::dsp_picture& pic)
{
    constexpr int N = 32;
    const double centre = patch_mean(pic, pic.w / 2 - N / 2, pic.h / 2 - N / 2, N);
    return {patch_mean(pic, 0, 0, N) / centre, patch_mean(pic, pic.w - N, 0, N) / centre,
            patch_mean(pic, 0, pic.h - N, N) / centre, patch_mean(pic, pic.w - N, pic.h - N, N) / centre};
}

// Linear light from the developed luma: BT.601 limited range over the display gamma.
double linear_of(double y) { return std::pow(std::clamp((y - 16) * 256 / 220 / 255, 0.0, 1.0), 2.2); }

const sim::dsp_picture& developed()
{
    next_frame();
    next_frame();
    next_frame();
    sim::screen_frame shot;
    EXPECT_TRUE(sim::harness_dsp().screen(shot));
    return sim::harness_dsp().picture();
}

// What calibration does: a flat grey clip in front of the lens (light grey: a clip's pixels are
// display-coded, so this is a fifth of full scale in the sensor, where the 8-bit picture the
// grid is measured on still resolves a per cent), the gain of each cell the
// centre's light over the light at the cell; loaded, cut for the video window and sent, the same
// clip comes out with its corners as bright as its centre.
TEST(img_vig_cal, flat_field_comes_out_flat)
{
    test_support::temp_dir dir("img_vig_flat");
    const std::string clip = (dir.path() / "flat.mp4").string();
    ASSERT_EQ(dsp_test::run_tool("ffmpeg -v error -y -f lavfi -i color=c=0xbebebe:s=1280x720:r=30 -frames:v 4 "
                                 "-c:v libx264 -qp 0 -pix_fmt yuv420p " + clip + " 2>&1"),
              "");
    struct Case {
        const char* what;
        uint8_t cells; // calibration cell flags
        unsigned cell; // its cell edge
    };
    const Case cases[] = {{"64-pixel calibration cells", 0, 64}, {"128-pixel calibration cells", 3, 128}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        run_img([&] {
            sim::dsp_model& dsp = sim::harness_dsp();
            std::string error;
            auto scene = sim::scene_file(clip, error);
            ASSERT_TRUE(scene) << error;
            dsp.set_scene(std::move(scene));
            dsp.set_lens_falloff(0.7); // a wide lens: 70 % of the light in the corners
            const img_capwin_t video = window(0, 1280, 720);
            ASSERT_EQ(img_set_capture_window(IMG_KIND_VIDEO, &video), 0);

            const sim::dsp_picture raw = developed(); // a copy: the DSP develops into its own
            ASSERT_EQ(raw.w, 1280);
            ASSERT_EQ(raw.h, 720);
            for (const double r : corner_ratios(raw))
                ASSERT_LT(r, 0.9) << "the lens darkens the corners";

            // The measured grid: each cell's gain at its top-left pixel (the last ones just
            // inside the picture), from a 9 x 9 patch around it.
            const unsigned cols = img_vig_cells(1280, k.cell), rows = img_vig_cells(720, k.cell);
            const double centre = linear_of(patch_mean(raw, 640 - 16, 360 - 16, 32));
            img_vignette_t rec = record_with_planes(k.cells, uint8_t(cols), uint8_t(rows), 0);
            for (unsigned j = 0; j < rows; j++)
                for (unsigned i = 0; i < cols; i++) {
                    const int x = std::clamp(int(i * k.cell) - 4, 0, raw.w - 9);
                    const int y = std::clamp(int(j * k.cell) - 4, 0, raw.h - 9);
                    const double gain = centre / linear_of(patch_mean(raw, x, y, 9));
                    for (unsigned p = 0; p < 4; p++)
                        plane(rec, p)[j * cols + i] = uint8_t(std::clamp(std::lround(128 * gain), 0L, 255L));
                }
            // Loaded through the manager, as the calibration code hands it over.
            const auto geom = geometry_bytes(video);
            ASSERT_EQ(mw_img_sensor_cmd(SIMG | 0x84a, A(&rec), A(geom.data())), 0);
            dly_tsk(10);
            ASSERT_EQ(img_state().vig_cal.enable, 1);
            ASSERT_EQ(img_vig_enable(1), 0);
            ASSERT_EQ(img_vig_build_from_cal(), 0);
            const img_vignette_t& sent = img_state().vig_video;
            EXPECT_EQ(sent.tile_size, 3);
            EXPECT_EQ(sent.cols, 11);
            EXPECT_EQ(sent.rows, 7);
            ASSERT_EQ(img_send_vignette(&sent), 0);

            const sim::dsp_picture& flat = developed();
            for (const double r : corner_ratios(flat))
                EXPECT_NEAR(r, 1.0, 0.02);
            dsp.set_lens_falloff(1.0);
        });
    }
}

} // namespace img_vignette_test
