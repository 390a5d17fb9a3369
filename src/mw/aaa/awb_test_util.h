// What the AWB tests share: the test chart laid on the 12 x 8 statistics tiles under a light, as
// the image pipeline hands the tiles to the AWB (linear R, G, B before white balance, 8-bit luma).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "sim/world/scene_stage.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/image/img_state.h"

namespace awb_test {

// A light by its preset gains (the gains that bring its grey back to grey).
struct light_t {
    std::string name;
    unsigned r_gain, b_gain;
};
inline light_t light(std::string_view name)
{
    const sim::light_source* l = sim::light_source_named(name);
    return l ? light_t{std::string(l->name), l->r_gain, l->b_gain} : light_t{std::string(name), 1024, 1024};
}

// The chart patch a tile looks at: 2 x 2 tiles a patch.
inline const sim::chart_patch& patch_of(unsigned tile)
{
    const unsigned row = tile / 12, col = tile % 12;
    return sim::CHART_PATCHES[(row / 2) * sim::CHART_COLS + col / 2];
}
inline bool grey_tile(unsigned tile)
{
    const auto& p = patch_of(tile);
    return p.r == p.g && p.g == p.b;
}

// Every tile of the chart under light l, exposed by level (1: the white patch near the top of the
// 14-bit range); fill overrides a tile's reflectance.
inline void set_chart_tiles(const light_t& l, double level = 1.0)
{
    img_state_t& s = img_state();
    s.tile_count = 96;
    s.ae_tile_video = img_aaa_tile_t{0, 0, 160, 135, 12, 8, 16383, 0, 0, 6, 0, 0};
    for (unsigned t = 0; t < 96; t++) {
        const auto& p = patch_of(t);
        const double k = 60.0 * level;
        s.tile_g[t] = uint16_t(std::min(16383.0, p.g * k));
        s.tile_r[t] = uint16_t(std::min(16383.0, p.r * k * 1024 / l.r_gain));
        s.tile_b[t] = uint16_t(std::min(16383.0, p.b * k * 1024 / l.b_gain));
        // The developed luma: white-balanced, display-coded.
        const double lin = std::min(1.0, (0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b) / 255.0 * level);
        s.tile_y[t] = uint16_t(std::lround(255.0 * std::pow(lin, 1 / 2.2)));
    }
}

// A grey scene under light l: every tile grey, at reflectances from 30 to 220 across the picture.
inline void set_grey_tiles(const light_t& l, double level = 1.0)
{
    set_chart_tiles(l, level);
    img_state_t& s = img_state();
    for (unsigned t = 0; t < 96; t++) {
        const double v = 30 + 2 * t;
        s.tile_g[t] = uint16_t(v * 60 * level);
        s.tile_r[t] = uint16_t(v * 60 * level * 1024 / l.r_gain);
        s.tile_b[t] = uint16_t(v * 60 * level * 1024 / l.b_gain);
        s.tile_y[t] = uint16_t(std::lround(255.0 * std::pow(std::min(1.0, v / 255.0 * level), 1 / 2.2)));
    }
}

// The worst |R/G - 1| and |B/G - 1| of the chart's grey tiles (or of every tile) after gains g.
inline double grey_error(const img_wb_gain_t& g, bool all_grey = false)
{
    const img_state_t& s = img_state();
    double worst = 0;
    for (unsigned t = 0; t < 96; t++) {
        if (!s.tile_g[t] || (!grey_tile(t) && !all_grey))
            continue;
        const double gg = double(s.tile_g[t]) * g.g / 1024;
        worst = std::max(worst, std::abs(s.tile_r[t] * double(g.r) / 1024 / gg - 1));
        worst = std::max(worst, std::abs(s.tile_b[t] * double(g.b) / 1024 / gg - 1));
    }
    return worst;
}

inline std::string str(const img_wb_gain_t& g)
{
    return std::to_string(g.r) + "/" + std::to_string(g.g) + "/" + std::to_string(g.b);
}

} // namespace awb_test
