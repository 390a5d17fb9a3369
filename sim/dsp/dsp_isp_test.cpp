// The development's packed Y/U/V tables against BT.601 worked out pixel by pixel from the display
// tables, under lights from night to overexposed (every field at its extremes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <tuple>
#include <random>
#include <vector>

#include "sim/dsp/colour_runs.h"
#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_stats.h"
#include "sim/dsp/dsp_ucode.h"

namespace dsp_isp_test {

struct lit {
    const char* name;
    sim::scene_light light;
    double exposure;
};

const lit LIGHTS[] = {
    {"night", {0.01, 1.0, 1.0, 0.47}, 1.0},
    {"dusk", {0.2, 0.82, 1.0, 0.56}, 5.0},
    {"daylight", {1.0, 0.585, 1.0, 0.73}, 1.0},
    {"blown out", {1.0, 1.0, 1.0, 1.0}, 40.0},
};

TEST(dsp_isp, packed_development_matches_bt601_per_pixel)
{
    constexpr int W = 96, H = 40;
    std::mt19937 rng(7);
    for (const lit& l : LIGHTS) {
        SCOPED_TRACE(l.name);
        sim::isp_tables t{};
        sim::isp_gains g;
        g.exposure = l.exposure;
        sim::isp_make_tables(l.light, g, t);
        std::vector<uint8_t> rgb(size_t(W) * H * 3);
        for (size_t i = 0; i < rgb.size(); ++i) // random, with whole rows of black and of white
            rgb[i] = i / (W * 3) == 4 ? 0 : i / (W * 3) == 5 ? 255 : uint8_t(rng());
        sim::dsp_picture pic;
        pic.resize(W, H);
        sim::isp_develop(rgb, t, pic);
        int wrong = 0;
        for (int y = 0; y < H; y += 2) {
            for (int x = 0; x < W; x += 2) {
                int rs = 0, gs = 0, bs = 0;
                for (int k = 0; k < 4; ++k) {
                    const int px = (y + k / 2) * W + x + k % 2;
                    const int r = t.display[0][rgb[size_t(px) * 3]], gg = t.display[1][rgb[size_t(px) * 3 + 1]],
                              b = t.display[2][rgb[size_t(px) * 3 + 2]];
                    wrong += pic.y[size_t(px)] != uint8_t(((66 * r + 129 * gg + 25 * b + 128) >> 8) + 16);
                    rs += r, gs += gg, bs += b;
                }
                const size_t c = size_t(y / 2 * W / 2 + x / 2);
                wrong += pic.u[c] != uint8_t(((-38 * rs - 74 * gs + 112 * bs + 512) >> 10) + 128);
                wrong += pic.v[c] != uint8_t(((112 * rs - 94 * gs - 18 * bs + 512) >> 10) + 128);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A picture developed only where its input changed, frame after frame, is the picture developed
// whole: a change of rows, of one pixel, of the tables and of the size each reach the output.
TEST(dsp_isp, developing_changed_rows_only_gives_the_whole_development)
{
    struct step {
        const char* what;
        int w, h;
        int light;      // index into LIGHTS
        int change_row; // row whose first pixel is altered, -1 none
    };
    const step STEPS[] = {
        {"first frame", 64, 24, 2, -1},  {"same input", 64, 24, 2, -1},  {"one pixel of row 7", 64, 24, 2, 7},
        {"row 7 back as it was", 64, 24, 2, 7},
        {"one pixel of row 0", 64, 24, 2, 0}, {"other tables", 64, 24, 1, -1}, {"other size", 32, 48, 1, -1},
        {"same again", 32, 48, 1, 47},
        // Changed pairs are kept again only on their turn: a still run of pictures, then a change.
        {"still 1", 32, 48, 1, -1}, {"still 2", 32, 48, 1, -1}, {"still 3", 32, 48, 1, -1},
        {"still 4", 32, 48, 1, -1}, {"still 5", 32, 48, 1, -1}, {"still 6", 32, 48, 1, -1},
        {"still 7", 32, 48, 1, -1}, {"still 8", 32, 48, 1, -1}, {"still 9", 32, 48, 1, -1},
        {"row 47 after the still run", 32, 48, 1, 47}, {"row 46 at once", 32, 48, 1, 46},
    };
    std::mt19937 rng(11);
    std::vector<uint8_t> rgb;
    sim::dsp_picture pic, whole;
    sim::isp_memo memo;
    for (const step& s : STEPS) {
        SCOPED_TRACE(s.what);
        const size_t bytes = size_t(s.w) * size_t(s.h) * 3;
        if (rgb.size() != bytes) {
            rgb.resize(bytes);
            for (uint8_t& b : rgb)
                b = uint8_t(rng());
        }
        if (s.change_row >= 0)
            rgb[size_t(s.change_row) * size_t(s.w) * 3] ^= 0x5a;
        sim::isp_tables t{};
        sim::isp_gains g;
        g.exposure = LIGHTS[s.light].exposure;
        sim::isp_make_tables(LIGHTS[s.light].light, g, t);
        if (pic.w != s.w || pic.h != s.h)
            pic.resize(s.w, s.h);
        sim::isp_memo_begin(memo, t, pic);
        // Two bands, as the model's threads take them.
        sim::isp_develop_changed_rows(rgb, t, pic, 0, s.h / 2 & ~1, memo);
        sim::isp_develop_changed_rows(rgb, t, pic, s.h / 2 & ~1, s.h, memo);
        memo.valid = true;
        whole.resize(s.w, s.h);
        sim::isp_develop(rgb, t, whole);
        EXPECT_EQ(pic.y, whole.y);
        EXPECT_EQ(pic.u, whole.u);
        EXPECT_EQ(pic.v, whole.v);
    }
}

// The histograms the development counts by row pair, added up by the statistics, against the
// histograms the statistics count from the pixels themselves: through unchanged pictures, a
// changed row, counting switched on after pictures developed without it, other tables and the
// matrix path.
TEST(dsp_isp, histograms_counted_while_developing_are_the_pictures_own)
{
    constexpr int W = 64, H = 24;
    struct step {
        const char* what;
        bool count;
        int light;      // index into LIGHTS
        bool matrix;    // a colour matrix in force
        int change_row; // row whose first pixel is altered, -1 none
    };
    const step STEPS[] = {
        {"not counted", false, 2, false, -1}, {"not counted again", false, 2, false, -1},
        {"counting from an unchanged picture", true, 2, false, -1}, {"unchanged", true, 2, false, -1},
        {"row 5 changed", true, 2, false, 5}, {"other tables", true, 1, false, -1},
        {"matrix", true, 1, true, -1}, {"matrix, row 22 changed", true, 1, true, 22},
    };
    std::mt19937 rng(5);
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    for (uint8_t& b : rgb)
        b = uint8_t(rng());
    uint8_t setup[64] = {};
    setup[5] = 1; // histograms only
    const sim::stat_setup s = sim::stat_setup_from_block(setup);
    sim::dsp_picture pic;
    pic.resize(W, H);
    sim::isp_memo memo;
    for (const step& st : STEPS) {
        SCOPED_TRACE(st.what);
        if (st.change_row >= 0)
            rgb[size_t(st.change_row) * W * 3] ^= 0x33;
        sim::isp_colour colour;
        colour.ccm = st.matrix;
        const int16_t m[9] = {1300, -200, -100, -150, 1250, -100, -50, -250, 1324};
        std::copy(std::begin(m), std::end(m), colour.matrix);
        sim::isp_tables t{};
        sim::isp_gains g;
        g.exposure = LIGHTS[st.light].exposure;
        sim::isp_make_tables(LIGHTS[st.light].light, g, t, colour);
        sim::isp_memo_begin(memo, t, pic, st.count);
        sim::isp_develop_changed_rows(rgb, t, pic, 0, 10, memo);
        sim::isp_develop_changed_rows(rgb, t, pic, 10, H, memo);
        memo.valid = true;
        if (!st.count)
            continue;
        ASSERT_EQ(memo.hist.size(), size_t(H / 2 * sim::ISP_HIST_BINS)); // counted, not left to the pixels
        std::array<uint8_t, sim::STAT_BLOCK_SIZE> counted{}, own{};
        sim::stats_compute(s, rgb, t, pic, counted, nullptr, memo.hist);
        sim::stats_compute(s, rgb, t, pic, own);
        EXPECT_EQ(counted, own);
    }
}

// The AE/AWB tile sums the development adds up run by run, as the statistics read them, against
// the statistics summing every pixel themselves: a picture of runs and single pixels under a grid
// whose columns start off the picture's edge, cut its last column and reach past it, through
// unchanged pictures (rows left to the memo), a changed row, other clip levels, another grid, the
// display and the matrix paths, and lens shading (no sums: the statistics take the pixels).
TEST(dsp_isp, tile_sums_made_while_developing_are_the_pictures_own)
{
    constexpr int W = 96, H = 24;
    struct step {
        const char* what;
        int light;      // index into LIGHTS
        bool matrix;    // a colour matrix in force (else a YUV command: the per-pixel path without one)
        int change_row; // row whose first pixel is altered, -1 none
        uint16_t col_start, tile_w, cols, row_start, tile_h, rows;
        uint32_t pix_min, pix_max;
        bool shaded;    // lens-shading gains in force
        bool summed;    // the development is to have summed the columns
    };
    const step STEPS[] = {
        {"display path", 2, false, -1, 5, 13, 7, 1, 5, 4, 300, 9000, false, true},
        {"unchanged", 2, false, -1, 5, 13, 7, 1, 5, 4, 300, 9000, false, true},
        {"row 7 changed", 2, false, 7, 5, 13, 7, 1, 5, 4, 300, 9000, false, true},
        {"other clip levels", 2, false, -1, 5, 13, 7, 1, 5, 4, 2000, 4000, false, true},
        {"another grid", 3, false, -1, 0, 32, 3, 0, 8, 3, 100, 16383, false, true},
        {"matrix", 1, true, -1, 5, 13, 7, 1, 5, 4, 300, 9000, false, true},
        {"matrix, row 22 changed", 1, true, 22, 5, 13, 7, 1, 5, 4, 300, 9000, false, true},
        {"shaded", 2, false, -1, 5, 13, 7, 1, 5, 4, 300, 9000, true, false},
    };
    // Runs of one colour two to eleven pixels long, one pixel in five on its own.
    std::mt19937 rng(11);
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    for (size_t i = 0; i < size_t(W) * H;) {
        const size_t n = rng() % 5 == 0 ? 1 : 2 + rng() % 10;
        const uint8_t c[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        for (size_t k = 0; k < n && i < size_t(W) * H; ++k, ++i)
            std::copy(std::begin(c), std::end(c), rgb.begin() + std::ptrdiff_t(3 * i));
    }
    sim::dsp_picture pic;
    pic.resize(W, H);
    sim::isp_memo memo;
    std::vector<uint16_t> flat(size_t(W) * H, 160);
    for (const step& st : STEPS) {
        SCOPED_TRACE(st.what);
        if (st.change_row >= 0)
            rgb[size_t(st.change_row) * W * 3] ^= 0x33;
        uint8_t block[64] = {};
        block[4] = 1;
        const auto put16 = [&](int at, unsigned v) { block[at] = uint8_t(v), block[at + 1] = uint8_t(v >> 8); };
        put16(16, st.cols), put16(18, st.rows), put16(20, st.col_start), put16(22, st.row_start);
        put16(24, st.tile_w), put16(26, st.tile_h);
        sim::ucode::put32(block + 28, st.pix_min);
        sim::ucode::put32(block + 32, st.pix_max);
        const sim::stat_setup s = sim::stat_setup_from_block(block);
        sim::isp_colour colour;
        colour.ccm = st.matrix;
        const int16_t m[9] = {1300, -200, -100, -150, 1250, -100, -50, -250, 1324};
        std::copy(std::begin(m), std::end(m), colour.matrix);
        colour.yuv = !st.matrix;
        const int16_t k[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};
        std::copy(std::begin(k), std::end(k), colour.k);
        sim::isp_tables t{};
        sim::isp_gains g;
        g.exposure = LIGHTS[st.light].exposure;
        sim::isp_make_tables(LIGHTS[st.light].light, g, t, colour);
        if (st.shaded)
            t.vgain[0] = t.vgain[1] = t.vgain[2] = flat.data();
        ASSERT_TRUE(t.general);
        const sim::isp_tile_cols cols = sim::stat_tile_cols(s);
        sim::isp_memo_begin(memo, t, pic, false, &cols);
        sim::isp_develop_changed_rows(rgb, t, pic, 0, 10, memo);
        sim::isp_develop_changed_rows(rgb, t, pic, 10, H, memo);
        memo.valid = true;
        ASSERT_EQ(memo.summing, st.summed);
        ASSERT_EQ(memo.tiles.size(), st.summed ? size_t(H) * st.cols : 0u);
        std::array<uint8_t, sim::STAT_BLOCK_SIZE> summed{}, own{};
        const uint32_t a = sim::stats_compute(s, rgb, t, pic, summed, nullptr, {}, memo.tiles);
        const uint32_t b = sim::stats_compute(s, rgb, t, pic, own);
        EXPECT_EQ(summed, own);
        EXPECT_EQ(a, b);
        // The clip counts are not all zero: the levels reach into the picture.
        uint32_t clipped = 0;
        for (unsigned tile = 0; tile < unsigned(st.cols) * st.rows; ++tile)
            clipped += own[12 * tile + 8] | own[12 * tile + 10];
        EXPECT_GT(clipped, 0u);
    }
}

// Where a run of one colour ends, against a pixel-by-pixel look from every pixel: runs short and
// long either side of the search's 32- and 8-byte strides, neighbouring colours that differ in one
// channel only, and ends cut short of the row.
// The lens's falloff rides on the shading gains: the corners get what the lens lets through, the
// centre all of it, the falloff following cos^4 between; a lens without falloff leaves the fast
// path (no per-pixel gains) alone, and cells on top multiply with it.
// A frame under the same light, gains and colour commands keeps the last frame's tables; after
// each change on the way, the tables kept are the ones built anew.
TEST(dsp_isp, tables_kept_from_the_last_frame_are_the_ones_built_anew)
{
    constexpr int W = 64, H = 32;
    struct inputs {
        sim::isp_colour colour;
        sim::isp_gains gains;
        sim::isp_vignette vig;
        sim::isp_row_gains rows;
        bool shaded = false, rowed = false;
    };
    using change = void (*)(inputs&);
    struct step {
        const char* what;
        change apply;
    };
    const step STEPS[] = {
        {"first frame", [](inputs&) {}},
        {"the same frame", [](inputs&) {}},
        {"a matrix", [](inputs& in) { in.colour.ccm = true; }},
        {"the same matrix", [](inputs&) {}},
        {"one matrix entry", [](inputs& in) { in.colour.matrix[1] = -200; }},
        {"a YUV command", [](inputs& in) {
             in.colour.yuv = true;
             const int16_t k[9] = {306, 601, 117, -173, -339, 512, 512, -429, -83};
             std::copy(std::begin(k), std::end(k), in.colour.k);
         }},
        {"the Y offset", [](inputs& in) { in.colour.y_offset = 20; }},
        {"a tone curve", [](inputs& in) {
             in.colour.tone = true;
             for (auto& c : in.colour.curve)
                 for (int i = 0; i < 256; ++i)
                     c[i] = uint16_t(std::min(1023, i * 5));
         }},
        {"the exposure", [](inputs& in) { in.gains.exposure = 2.0; }},
        {"lens shading", [](inputs& in) { in.shaded = true; }},
        {"the same shading", [](inputs&) {}},
        {"a shading command", [](inputs& in) { ++in.vig.generation; }},
        {"the lens", [](inputs& in) {
             in.vig.lens_corner = 0.5;
             in.vig.prepare(W, H);
         }},
        {"row gains", [](inputs& in) { in.rowed = true; }},
        {"one row's gain", [](inputs& in) { in.rows.gain[3] = sim::ISP_ROW_UNITY / 2; }},
        {"no rows, no shading", [](inputs& in) { in.rowed = in.shaded = false; }},
        {"no commands", [](inputs& in) { in.colour = {}; }},
        {"the same plain frame", [](inputs&) {}},
    };
    inputs in;
    in.vig.lens_corner = 0.7;
    ASSERT_TRUE(in.vig.prepare(W, H));
    in.rows.w = W;
    in.rows.gain.assign(H, sim::ISP_ROW_UNITY);
    const sim::scene_light light = LIGHTS[2].light;
    auto kept = std::make_unique<sim::isp_tables>();
    std::vector<uint64_t> keys;
    for (const step& st : STEPS) {
        SCOPED_TRACE(st.what);
        st.apply(in);
        auto make = [&](sim::isp_tables& t) {
            sim::isp_make_tables(light, in.gains, t, in.colour, in.shaded ? &in.vig : nullptr,
                                 in.rowed ? &in.rows : nullptr);
        };
        make(*kept);
        auto anew = std::make_unique<sim::isp_tables>();
        make(*anew);
        const sim::isp_tables &k = *kept, &a = *anew;
        EXPECT_EQ(k.key, a.key);
        keys.push_back(k.key);
        EXPECT_EQ(k.general, a.general);
        EXPECT_EQ(k.ccm, a.ccm);
        EXPECT_EQ(k.row_gain, a.row_gain);
        EXPECT_TRUE(std::equal(std::begin(k.vgain), std::end(k.vgain), std::begin(a.vgain)));
        EXPECT_EQ(0, std::memcmp(k.display, a.display, sizeof a.display));
        EXPECT_EQ(0, std::memcmp(k.yuv, a.yuv, sizeof a.yuv));
        if (a.general) {
            EXPECT_EQ(0, std::memcmp(k.matrix, a.matrix, sizeof a.matrix));
            EXPECT_EQ(std::tie(k.y_offset, k.u_offset, k.v_offset), std::tie(a.y_offset, a.u_offset, a.v_offset));
            EXPECT_EQ(0, std::memcmp(k.kuv, a.kuv, sizeof a.kuv));
            EXPECT_EQ(0, std::memcmp(k.ky, a.ky, sizeof a.ky));
        }
        if (a.ccm && !a.vgain[0] && !a.row_gain) {
            EXPECT_EQ(0, std::memcmp(k.row_term, a.row_term, sizeof a.row_term));
        }
    }
    // Each change develops differently, each repeat alike.
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_EQ(keys[i] == keys[i - 1], std::string_view(STEPS[i].what).starts_with("the same")) << STEPS[i].what;
}

TEST(dsp_isp, lens_falloff_darkens_the_corners_by_cos4)
{
    constexpr int W = 1280, H = 720;
    sim::isp_vignette v;
    EXPECT_FALSE(v.prepare(W, H)) << "no lens falloff, no cells: no gains";
    struct Case {
        double corner;
        uint8_t cell; // every cell's gain (0: no cells)
    };
    for (const Case& c : {Case{0.7, 0}, Case{0.5, 0}, Case{0.7, 160}}) {
        SCOPED_TRACE(testing::Message() << "corner " << c.corner << " cell " << int(c.cell));
        v = sim::isp_vignette{};
        v.lens_corner = c.corner;
        if (c.cell) {
            v.on = true, v.cols = 21, v.rows = 13;
            for (auto& k : v.cells)
                k.assign(21 * 13, c.cell);
        }
        ASSERT_TRUE(v.prepare(W, H));
        const double unity = c.cell ? c.cell : 128;
        auto at = [&](int x, int y) { return v.gain[1][size_t(y) * W + size_t(x)] / unity; };
        EXPECT_NEAR(at(W / 2, H / 2), 1.0, 0.01);
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{W - 1, 0}, std::pair{0, H - 1}, std::pair{W - 1, H - 1}})
            EXPECT_NEAR(at(x, y), c.corner, 0.01) << x << "," << y;
        // Half-way along the diagonal: (1 + a / 4)^-2, a from the corner.
        const double a = 1 / std::sqrt(c.corner) - 1;
        EXPECT_NEAR(at(W / 4, H / 4), 1 / ((1 + a / 4) * (1 + a / 4)), 0.01);
        // The lens changed: the gains follow.
        v.lens_corner = 1.0;
        EXPECT_EQ(v.prepare(W, H), c.cell != 0);
        if (c.cell) {
            EXPECT_NEAR(at(0, 0), 1.0, 0.01);
        }
    }
}

TEST(dsp_isp, colour_runs_end_where_the_colour_changes)
{
    struct row_case {
        const char* what;
        std::vector<int> runs; // the row's runs, in pixels
    };
    const row_case ROWS[] = {
        {"single pixels", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"around the strides", {2, 3, 10, 11, 12, 21, 22, 23, 1}},
        {"one long run", {200}},
        {"long then short", {97, 3, 1, 40}},
    };
    std::mt19937 rng(3);
    for (const row_case& rc : ROWS) {
        SCOPED_TRACE(rc.what);
        std::vector<uint8_t> row;
        uint8_t colour[3] = {10, 20, 30};
        for (size_t r = 0; r < rc.runs.size(); ++r) {
            colour[r % 3] ^= uint8_t(1 + rng() % 255);
            for (int i = 0; i < rc.runs[r]; ++i)
                row.insert(row.end(), colour, colour + 3);
        }
        const int w = int(row.size() / 3);
        for (const int end : {w, w - 1, w / 2})
            for (int x = 0; x < end; ++x) {
                int want = x + 1;
                while (want < end && std::equal(&row[3 * size_t(want)], &row[3 * size_t(want) + 3], &row[3 * size_t(x)]))
                    ++want;
                ASSERT_EQ(sim::colour_run_end(row.data(), x, end), want) << "from pixel " << x << " to " << end;
            }
    }
}

} // namespace dsp_isp_test
