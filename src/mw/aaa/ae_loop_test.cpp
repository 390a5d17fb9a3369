// The auto exposure on the board: the light steps of the road through the whole pipeline (sensor,
// DSP statistics, the 3A control step), read from the frames' records and the world's probe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/mw/aaa/aaa_loop_fixture.h"
#include "src/mw/aaa/ae.h"

namespace ae_loop_cases {

// The loop's step tables walk the last half EV at 1/128 EV a frame, and a converged loop looks
// again a third of a second later: up to seven seconds for the eightfold step.
inline constexpr size_t SETTLE_FRAMES = 210;

bool near(double g, double ref, unsigned steps) { return std::fabs(std::log2(g / ref)) * 128 <= steps; }

// Control steps until the statistic, once the AE has reacted to the step, is within
// T x 2^(+-4/128); SIZE_MAX when it never is. (A step that waits keeps the last statistic.)
size_t settle(const std::vector<aaa_loop::frame>& f)
{
    size_t i = 0;
    while (i < f.size() && !f[i].exp_changed)
        i++;
    // The loop's own band: T x 2^(+-4/128) in whole luma units.
    auto in_band = [](const aaa_loop::frame& x) {
        return x.target && x.luma >= std::floor(x.target * std::exp2(-4.0 / 128)) &&
               x.luma <= std::ceil(x.target * std::exp2(4.0 / 128));
    };
    while (i < f.size() && !in_band(f[i]))
        i++;
    return i < f.size() ? i : SIZE_MAX;
}

TEST(ae_loop, light_steps_settle_and_keep_the_grey_card_level)
{
    aaa_loop::options opt;
    opt.lux = 6250;
    aaa_loop::run([] {
        // From the start at the floor to the chart's level.
        std::vector<aaa_loop::frame> f = aaa_loop::run_frames(600);
        ASSERT_EQ(f.back().clamped, 0);
        const std::vector<double> start = aaa_loop::grey_after(f[f.size() - 10].dsp_frame);
        ASSERT_FALSE(start.empty());
        const double ref = start.back();
        struct step_t {
            const char* name;
            double lux;
        };
        for (const step_t s : {step_t{"+2 EV", 25000}, step_t{"-2 EV", 6250}, step_t{"x8", 50000}, step_t{"/8", 6250}}) {
            SCOPED_TRACE(s.name);
            const uint64_t from = f.back().dsp_frame;
            aaa_loop::set_lux(s.lux);
            f = aaa_loop::run_frames(300);
            const std::vector<double> g = aaa_loop::grey_after(from);
            const size_t in = settle(f);
            ::testing::Test::RecordProperty(std::string("settle ") + s.name, int(in));
            ASSERT_LT(in, SETTLE_FRAMES);
            for (size_t i = in; i < in + 30 && i < f.size(); i++)
                EXPECT_TRUE(near(f[i].luma, f[i].target, 32)) << "step " << i << " luma " << f[i].luma;
            // The grey card's linear level is the same at every light level, to 5 %.
            EXPECT_NEAR(g.back(), ref, 0.05 * ref);
            EXPECT_EQ(f.back().clamped, 0);
        }
        // Into a tunnel: 20000 to 20 lux in five seconds. The chart at 20 lux wants more than the
        // longest time and the most gain give without slow shutter: the loop ends at the floor and
        // says so.
        aaa_loop::set_lux(20000);
        aaa_loop::run_frames(300);
        aaa_loop::ramp_lux(20000, 20, 5);
        f = aaa_loop::run_frames(450);
        EXPECT_EQ(f.back().clamped, 1);
        EXPECT_EQ(f.back().exp.ev, ae_layout().floor_native);
        EXPECT_LT(f.back().luma, f.back().target);
    }, opt);
}

} // namespace ae_loop_cases
