// The development's packed Y/U/V tables against BT.601 worked out pixel by pixel from the display
// tables, under lights from night to overexposed (every field at its extremes).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/dsp/dsp_isp.h"

namespace {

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

} // namespace
