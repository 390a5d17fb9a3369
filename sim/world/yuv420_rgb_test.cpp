// The file scene's own 4:2:0 to RGB conversion: the colours of the two matrices and ranges, where
// its bilinear taps fall when the picture is scaled, and a moving test picture at several sizes
// held against what ffmpeg (libswscale, bilinear) makes of the same pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/world/yuv420_rgb.h"
#include "tests/support/temp_dir.h"

namespace yuv420_rgb_test {

// A w x h 4:2:0 picture held in one buffer, planes one after the other.
struct planar_picture {
    int w, h;
    std::vector<uint8_t> bytes;
    planar_picture(int w_, int h_) : w(w_), h(h_), bytes(size_t(w_ * h_ + 2 * cw() * ch())) {}
    int cw() const { return (w + 1) / 2; }
    int ch() const { return (h + 1) / 2; }
    uint8_t* plane(int p) { return bytes.data() + (p == 0 ? 0 : w * h + (p - 1) * cw() * ch()); }
    sim::yuv420_view view()
    {
        return {{plane(0), plane(1), plane(2)}, {w, cw(), cw()}, w, h};
    }
    void fill(uint8_t y, uint8_t u, uint8_t v)
    {
        std::fill(plane(0), plane(0) + w * h, y);
        std::fill(plane(1), plane(1) + cw() * ch(), u);
        std::fill(plane(2), plane(2) + cw() * ch(), v);
    }
};

std::vector<uint8_t> convert(planar_picture& p, int w, int h, sim::yuv_matrix m, bool full)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    sim::yuv420_to_rgb(p.w, p.h, w, h, m, full).rows(p.view(), 0, h, rgb);
    return rgb;
}

TEST(yuv420_rgb, flat_colours_of_both_matrices_and_ranges)
{
    struct colour_case {
        const char* name;
        sim::yuv_matrix matrix;
        bool full;
        uint8_t y, u, v;
        int r, g, b;
    };
    using enum sim::yuv_matrix;
    const colour_case CASES[] = {
        {"601 black", bt601, false, 16, 128, 128, 0, 0, 0},
        {"601 white", bt601, false, 235, 128, 128, 255, 255, 255},
        {"601 mid grey", bt601, false, 126, 128, 128, 128, 128, 128},
        {"601 red", bt601, false, 81, 90, 240, 255, 0, 0},
        {"601 green", bt601, false, 145, 54, 34, 0, 255, 0},
        {"601 blue", bt601, false, 41, 240, 110, 0, 0, 255},
        {"601 below black clips", bt601, false, 0, 128, 128, 0, 0, 0},
        {"709 red", bt709, false, 63, 102, 240, 255, 0, 0},
        {"709 green", bt709, false, 173, 42, 26, 0, 255, 0},
        {"709 blue", bt709, false, 32, 240, 118, 0, 0, 255},
        {"601 full-range grey", bt601, true, 128, 128, 128, 128, 128, 128},
        {"601 full-range red", bt601, true, 76, 85, 255, 254, 0, 0},
        {"601 full-range white", bt601, true, 255, 128, 128, 255, 255, 255},
    };
    for (const colour_case& c : CASES) {
        SCOPED_TRACE(c.name);
        planar_picture p(6, 4);
        p.fill(c.y, c.u, c.v);
        const std::vector<uint8_t> rgb = convert(p, 6, 4, c.matrix, c.full);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            ASSERT_NEAR(rgb[i], c.r, 1) << "pixel " << i / 3;
            ASSERT_NEAR(rgb[i + 1], c.g, 1) << "pixel " << i / 3;
            ASSERT_NEAR(rgb[i + 2], c.b, 1) << "pixel " << i / 3;
        }
    }
}

// A grey ramp down the rows (and, separately, across the columns) scaled to other sizes: every
// output row or column shows the ramp where a bilinear scaler centred on its pixels samples it,
// the ends held at the first and last source rows.
TEST(yuv420_rgb, scaled_ramps_sample_the_source_at_pixel_centres)
{
    struct scale_case {
        int src, out;
    };
    const scale_case CASES[] = {{8, 8}, {8, 16}, {16, 6}, {10, 13}, {1080 / 40, 1088 / 40}};
    for (const bool vertical : {true, false}) {
        for (const scale_case& c : CASES) {
            SCOPED_TRACE(std::string(vertical ? "rows " : "columns ") + std::to_string(c.src) + " to " +
                         std::to_string(c.out));
            const int sw = vertical ? 4 : c.src, sh = vertical ? c.src : 4;
            const int w = vertical ? 4 : c.out, h = vertical ? c.out : 4;
            planar_picture p(sw, sh);
            p.fill(0, 128, 128);
            const auto level = [](int i) { return 16 + 8 * i; };
            for (int y = 0; y < sh; ++y)
                for (int x = 0; x < sw; ++x)
                    p.plane(0)[y * sw + x] = uint8_t(level(vertical ? y : x));
            const std::vector<uint8_t> rgb = convert(p, w, h, sim::yuv_matrix::bt601, true);
            for (int i = 0; i < c.out; ++i) {
                const double at = std::clamp((i + 0.5) * c.src / c.out - 0.5, 0.0, double(c.src - 1));
                const double want = 16 + 8 * at;
                const size_t px = vertical ? size_t(i) * size_t(w) + 1 : size_t(w) + size_t(i);
                EXPECT_NEAR(rgb[px * 3], want, 1.0) << "at " << i;
            }
        }
    }
}

// A step in the red difference (chroma 128 to 168) between the second and third chroma columns
// (and, separately, rows) of a grey picture, at its own size: each luma column stands on a chroma
// sample (even) or halfway between two (odd), each luma row a quarter or three quarters of the way
// between the chroma rows either side, so the red rises over one column and over two rows.
TEST(yuv420_rgb, chroma_is_taken_from_where_4_2_0_sites_it)
{
    // The share of the step each luma column or row of 0..7 shows.
    constexpr double ACROSS[8] = {0, 0, 0, 0.5, 1, 1, 1, 1};
    constexpr double DOWN[8] = {0, 0, 0, 0.25, 0.75, 1, 1, 1};
    for (const bool vertical : {false, true}) {
        SCOPED_TRACE(vertical ? "down" : "across");
        planar_picture p(8, 8);
        p.fill(126, 128, 128);
        for (int cy = 0; cy < 4; ++cy)
            for (int cx = 0; cx < 4; ++cx)
                if ((vertical ? cy : cx) >= 2)
                    p.plane(2)[cy * 4 + cx] = 168;
        const std::vector<uint8_t> rgb = convert(p, 8, 8, sim::yuv_matrix::bt601, false);
        const double step = 40 * 1.402 * 255 / 224; // the red of 40 levels of chroma
        for (int i = 0; i < 8; ++i) {
            const size_t px = vertical ? size_t(i) * 8 + 5 : 5 * 8 + size_t(i);
            EXPECT_NEAR(rgb[px * 3], 128 + step * (vertical ? DOWN : ACROSS)[i], 1.0) << "at " << i;
        }
    }
}

// Moving colour gradients coded as 4:2:0 (made by formula: ffmpeg's own gradient source picks its
// colours at random), each picture converted at its own size, taller (as the sensor's 1088 rows
// take a 1080-row file), wider and smaller: pixel for pixel within 6 levels of what libswscale
// makes of it when it interpolates the chroma too (ffmpeg's bilinear scaler with full chroma
// interpolation and accurate rounding), and within a level on average. Smooth pictures, because at
// sharp colour edges the ways of upsampling chroma rightly differ.
TEST(yuv420_rgb, moving_gradients_are_converted_as_ffmpeg_converts_them)
{
    test_support::temp_dir dir("yuv420_rgb");
    constexpr int SW = 192, SH = 108, FRAMES = 3;
    const std::string yuv = dir.file("pictures.yuv");
    const std::string make = "ffmpeg -v error -y -f lavfi -i \"nullsrc=s=192x108:r=30,format=yuv420p,"
                             "geq=lum='60+120*X/W':cb='128+40*sin(2*PI*(X/W+N/10))':cr='128+40*cos(2*PI*(Y/H+N/7))'\" "
                             "-frames:v 3 -f rawvideo " + yuv;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::vector<uint8_t> source(size_t(SW * SH * 3 / 2) * FRAMES);
    {
        FILE* f = std::fopen(yuv.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(source.data(), 1, source.size(), f), source.size());
        std::fclose(f);
    }
    struct size_case {
        int w, h;
    };
    for (const size_case sz : {size_case{SW, SH}, size_case{SW, 116}, size_case{256, SH}, size_case{128, 72}}) {
        SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
        const std::string cmd = "ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 192x108 -i " + yuv + " -vf scale=" +
                                std::to_string(sz.w) + ":" + std::to_string(sz.h) +
                                ":flags=bilinear+full_chroma_int+accurate_rnd -f rawvideo -pix_fmt rgb24 -";
        FILE* f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        const size_t frame_bytes = size_t(sz.w) * size_t(sz.h) * 3;
        std::vector<uint8_t> want(frame_bytes * FRAMES);
        const size_t got = std::fread(want.data(), 1, want.size(), f);
        pclose(f);
        ASSERT_EQ(got, want.size()) << cmd;
        const sim::yuv420_to_rgb conv(SW, SH, sz.w, sz.h, sim::yuv_matrix::bt601, false);
        double sum = 0;
        int worst = 0;
        for (int k = 0; k < FRAMES; ++k) {
            uint8_t* y = source.data() + size_t(k) * SW * SH * 3 / 2;
            const sim::yuv420_view v{{y, y + SW * SH, y + SW * SH * 5 / 4}, {SW, SW / 2, SW / 2}, SW, SH};
            std::vector<uint8_t> rgb(frame_bytes);
            conv.rows(v, 0, sz.h, rgb);
            for (size_t i = 0; i < frame_bytes; ++i) {
                const int d = std::abs(int(rgb[i]) - int(want[frame_bytes * size_t(k) + i]));
                sum += d;
                worst = std::max(worst, d);
            }
        }
        EXPECT_LE(worst, 6);
        EXPECT_LT(sum / (double(frame_bytes) * FRAMES), 1.0);
    }
}

} // namespace yuv420_rgb_test
