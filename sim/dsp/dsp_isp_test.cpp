// The development's packed Y/U/V tables against BT.601 worked out pixel by pixel from the display
// tables, under lights from night to overexposed (every field at its extremes).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "sim/dsp/colour_runs.h"
#include "sim/dsp/dsp_isp.h"
#include "sim/dsp/dsp_stats.h"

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

// Where a run of one colour ends, against a pixel-by-pixel look from every pixel: runs short and
// long either side of the search's 32- and 8-byte strides, neighbouring colours that differ in one
// channel only, and ends cut short of the row.
// The lens's falloff rides on the shading gains: the corners get what the lens lets through, the
// centre all of it, the falloff following cos^4 between; a lens without falloff leaves the fast
// path (no per-pixel gains) alone, and cells on top multiply with it.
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
