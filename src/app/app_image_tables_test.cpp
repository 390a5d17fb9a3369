// The board's image tables against its sensor as the machine models it: the white zones hold the
// sensor's greys under every light it meets and none of the chart's colours, the ADJ rows take
// off the sensor's own black at each gain and keep grey grey, and the curve shows a grey card as
// mid-grey.
#include "src/app/app_image_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "sim/dsp/dsp_exposure.h"
#include "sim/world/scene.h"
#include "sim/world/scene_stage.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"

namespace {

awb_params_t board_zones()
{
    return awb_params_from_bytes(app_image_awb_table().subspan<AWB_T_PARAMS, AWB_PARAMS_SIZE>());
}

// The zones of the automatic white balance (mode 0's range) a tile's gains fall in.
std::vector<unsigned> zones_of(const awb_params_t& p, uint32_t gr, uint32_t gb)
{
    const auto t = app_image_awb_table();
    std::vector<unsigned> in;
    const unsigned first = t[AWB_T_RANGES], count = t[AWB_T_RANGES + 1];
    for (unsigned z = first; z < first + count && z < AWB_ZONES; z++)
        if (p.zones[z].weight > 0 && awb_in_zone(p.zones[z], gr, gb))
            in.push_back(z);
    return in;
}

// A patch's tile gains under a light, as the white balance computes them from the statistics.
void gains_of(const sim::chart_patch& c, const sim::scene_light& l, uint32_t* gr, uint32_t* gb)
{
    const double r = c.r * l.r, g = c.g * l.g, b = c.b * l.b;
    *gr = uint32_t(1024 * g / r);
    *gb = uint32_t(1024 * g / b);
}

TEST(app_image_tables, the_white_zones_hold_the_sensors_greys_and_none_of_the_charts_colours)
{
    const awb_params_t p = board_zones();
    EXPECT_EQ(app_image_awb_table()[AWB_T_METHOD], AWB_WHITE_ZONES);
    // The four lights of the world, and the road's sun from low (warm) to high.
    struct light_row {
        std::string name;
        unsigned r_gain, b_gain;
    };
    std::vector<light_row> lights;
    for (const sim::light_source& s : sim::LIGHT_SOURCES)
        lights.push_back({std::string(s.name), s.r_gain, s.b_gain});
    for (unsigned k = 0; k <= 4; k++)
        lights.push_back({"sun " + std::to_string(k), 1250 + k * 125, 1825 - k * 425 / 4});
    for (const light_row& l : lights) {
        const sim::scene_light light = sim::scene_light_for_gains(1.0, l.r_gain, l.b_gain);
        for (const sim::chart_patch& c : sim::CHART_PATCHES) {
            if (!c.r || !c.b)
                continue;
            uint32_t gr = 0, gb = 0;
            gains_of(c, light, &gr, &gb);
            const bool grey = c.r == c.g && c.g == c.b;
            const bool colour = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 3;
            const std::vector<unsigned> in = zones_of(p, gr, gb);
            if (grey) {
                EXPECT_FALSE(in.empty()) << l.name << ": " << c.name << " (" << gr << ", " << gb << ") not white";
            }
            if (colour && !in.empty()) {
                ADD_FAILURE() << l.name << ": " << c.name << " (" << gr << ", " << gb << ") in zone " << in.front();
            }
        }
    }
    // A blue screen in front of the lens (the README's flat colour) in daylight is not white either.
    const double lin = std::pow(0x3c / 255.0, 2.2), gin = std::pow(0x78 / 255.0, 2.2), bin = std::pow(0xb4 / 255.0, 2.2);
    const sim::scene_light day = sim::scene_light_for_gains(1.0, 1750, 1400);
    EXPECT_TRUE(zones_of(p, uint32_t(1024 * gin / (lin * day.r)), uint32_t(1024 * gin / (bin * day.b))).empty());
}

TEST(app_image_tables, the_adj_rows_take_off_the_sensors_black_at_each_gain_and_keep_grey)
{
    for (auto block : {std::span<const uint8_t>(app_image_adj_video_block()),
                       std::span<const uint8_t>(app_image_adj_still_block())}) {
        adj_table_t t{};
        std::copy_n(block.begin(), ADJ_TABLE_SIZE, t.bytes);
        // One noise row a doubling of the gain: its black is the pedestal the sensor adds there.
        for (unsigned r = 0; r < adj_noise_rows_in_use(t); r++) {
            const adj_noise_t n = adj_noise_from_bytes(adj_noise_row(t, r));
            EXPECT_EQ(n.black, -int(std::lround(sim::sensor_black_pedestal(double(1u << r))))) << "row " << r;
            EXPECT_LE(n.yuv1, 64) << "row " << r << ": the chroma scale never adds colour";
        }
        EXPECT_EQ(adj_noise_from_bytes(adj_noise_row(t, 0)).yuv1, 64) << "full colour by day";
        // Every matrix keeps grey; the three keyed by white balance are the identity.
        for (unsigned r = 0; r < ADJ_COLOR_ROWS; r++) {
            const adj_color_t c = adj_color_from_bytes(adj_color_row(t, r));
            for (unsigned i = 0; i < 3; i++)
                EXPECT_EQ(c.m[3 * i] + c.m[3 * i + 1] + c.m[3 * i + 2], 1024) << "row " << r << " line " << i;
            if (r >= 3) {
                // The low-saturation matrix pulls colour towards grey, the high one pushes it away.
                const int sign = r == ADJ_COLOR_LOW_SAT ? 1 : -1;
                for (unsigned i = 0; i < 9; i++) {
                    if (i % 4 == 0)
                        EXPECT_EQ(c.m[i] < 1024, sign > 0) << "row " << r << " diagonal " << i;
                    else
                        EXPECT_GT(sign * c.m[i], 0) << "row " << r << " element " << i;
                }
                continue;
            }
            for (unsigned i = 0; i < 9; i++) {
                EXPECT_EQ(c.m[i], i % 4 == 0 ? 1024 : 0) << "row " << r;
            }
        }
        // Daylight (1/120 s at least gain: EV index 6144, row 6) and brighter: neutral saturation.
        for (unsigned r = 0; r <= 6; r++)
            EXPECT_EQ(adj_tone_row(t, r)[ADJ_T_SATURATION], 128) << "row " << r;
    }
}

TEST(app_image_tables, the_curve_shows_the_grey_card_as_mid_grey_and_black_as_black)
{
    img_tone_curve_t tone{};
    std::copy_n(app_image_color_table().begin() + CB_TONE, sizeof tone, reinterpret_cast<uint8_t*>(&tone));
    // Entry i at the linear value 64 i. The auto exposure brings a scene's metered mean luma to its
    // target (the statistic's units are a sixteenth of the 14-bit luma), a 20 % grey in an
    // everyday scene: the 18 % grey card just below it shows mid-grey.
    auto display = [&](double linear) {
        const double x = linear / 64;
        const unsigned i = unsigned(x);
        return (tone.g[i] + (x - i) * (tone.g[i + 1] - tone.g[i])) / 1023 * 255;
    };
    const double mean = ae_params_t{}.target * 16.0;
    const double grey_card = mean * 18 / 20;
    EXPECT_NEAR(display(grey_card), 255 * std::pow(0.18, 1 / 2.2), 1.5);
    EXPECT_NEAR(display(grey_card / 4), 255 * std::pow(0.18 / 4, 1 / 2.2), 1.5) << "two stops down";
    // In the first segment the straight line stays close to the curve's steep toe from its middle on.
    for (double f : {0.5, 0.75})
        EXPECT_NEAR(display(64 * f), 255 * std::pow(64 * f * 0.18 / grey_card, 1 / 2.2), 3.0) << f;
    EXPECT_EQ(tone.r[0], 0);
    EXPECT_EQ(tone.b[unsigned(grey_card / 0.18 / 64) + 1], 1023) << "white";
    EXPECT_LT(tone.b[unsigned(grey_card / 0.18 / 64) - 2], 1023) << "white";
}

} // namespace
