// The AE control loop: closed loops over a small sensor model through the light steps a car meets,
// the ladder's steps and jumps, the dead band, resets, the still path and the test sweeps.
#include "src/mw/aaa/ae_test_util.h"

namespace ae_control_cases {

using namespace ae_test;

// A light level per frame.
using light_fn = std::function<double(unsigned frame)>;

struct trace_t {
    std::vector<uint32_t> stat;   // the statistic each frame
    std::vector<uint16_t> ev;     // the EV index applied after each frame
    std::vector<uint8_t> clamped;
    uint32_t target = 0;
};

// Settles on `before` lux, then runs `frames` frames of light(frame).
trace_t closed_loop(double before, const light_fn& light, unsigned frames, unsigned latency = 1)
{
    sensor_model_t model;
    model.latency = latency;
    ae_init();
    ae_result_t res{};
    for (unsigned i = 0; i < 400; i++)
        model.frame(before, res);
    trace_t t;
    t.target = ae_status().target;
    for (unsigned i = 0; i < frames; i++) {
        t.stat.push_back(model.frame(light(i), res));
        t.ev.push_back(img_state().exp_video.ev);
        t.clamped.push_back(ae_status().clamped);
    }
    return t;
}

bool within(uint32_t y, uint32_t T, unsigned steps)
{
    return y >= T * std::exp2(-double(steps) / 128) && y <= T * std::exp2(double(steps) / 128);
}

struct step_case_t {
    const char* name;
    double from, to;  // lux
    unsigned ramp;    // frames the change takes (0: at once)
    unsigned latency; // frames from the exposure written to the picture measured
};

// The loop's step tables walk the last half EV at 1/128 EV a frame, and a converged loop looks
// again only after a third of a second: a two-EV step settles in a little under four seconds.
inline constexpr unsigned SETTLE_FRAMES = 120;

TEST(ae_control, closed_loop_steps_settle_without_hunting)
{
    for (const step_case_t& c : {
             step_case_t{"+2 EV", 1000, 4000, 0, 1}, step_case_t{"-2 EV", 4000, 1000, 0, 1},
             step_case_t{"x8", 500, 4000, 0, 1}, step_case_t{"/8", 4000, 500, 0, 1},
             step_case_t{"20000 to 20 lux in 5 s", 20000, 20, 150, 1},
             step_case_t{"+2 EV, two frames late", 1000, 4000, 0, 2},
             step_case_t{"-2 EV, two frames late", 4000, 1000, 0, 2},
         }) {
        SCOPED_TRACE(c.name);
        run([&] {
            const light_fn light = [&](unsigned i) {
                if (!c.ramp)
                    return c.to;
                const double f = std::min(1.0, double(i) / c.ramp);
                return c.from * std::pow(c.to / c.from, f);
            };
            const trace_t t = closed_loop(c.from, light, c.ramp + 300, c.latency);
            const uint32_t T = t.target;
            // Enters T x 2^(+-4/128) and stays in T x 2^(+-32/128) for 30 frames.
            unsigned enter = 0;
            while (enter < t.stat.size() && !(enter >= c.ramp && within(t.stat[enter], T, 4)))
                enter++;
            EXPECT_LE(enter - c.ramp, SETTLE_FRAMES);
            // The grey's linear level is the same at every light level the loop can reach.
            EXPECT_TRUE(within(t.stat.back(), T, 10)) << t.stat.back();
            EXPECT_EQ(t.clamped.back(), 0);
            for (unsigned i = enter; i < enter + 30 && i < t.stat.size(); i++)
                EXPECT_TRUE(within(t.stat[i], T, 32)) << "frame " << i << " statistic " << t.stat[i];
            // Overshoot at most a quarter EV past the target, at most one reversal of the index.
            const bool brighter = c.to > c.from;
            unsigned reversals = 0;
            int last_dir = 0;
            for (unsigned i = 1; i < t.ev.size(); i++) {
                const int dir = t.ev[i] > t.ev[i - 1] ? 1 : t.ev[i] < t.ev[i - 1] ? -1 : 0;
                if (dir && last_dir && dir != last_dir)
                    reversals++;
                if (dir)
                    last_dir = dir;
            }
            EXPECT_LE(reversals, 1u);
            for (unsigned i = c.ramp; i < t.stat.size(); i++) {
                if (brighter)
                    EXPECT_GE(t.stat[i], T * std::exp2(-0.25)) << "frame " << i;
                else
                    EXPECT_LE(t.stat[i], T * std::exp2(0.25)) << "frame " << i;
            }
            // No frame 2 % outside the span of its neighbours once the light holds.
            for (unsigned i = c.ramp + 1; i + 1 < t.stat.size(); i++) {
                const double lo = std::min(t.stat[i - 1], t.stat[i + 1]), hi = std::max(t.stat[i - 1], t.stat[i + 1]);
                EXPECT_GE(t.stat[i], lo * 0.98) << "frame " << i;
                EXPECT_LE(t.stat[i], hi * 1.02) << "frame " << i;
            }
        });
    }
}

TEST(ae_control, at_the_floor_the_clamped_flag_is_set_and_the_picture_stays_dark)
{
    run([] {
        const trace_t t = closed_loop(1000, [](unsigned) { return 0.05; }, 600);
        EXPECT_EQ(t.clamped.back(), 1);
        EXPECT_EQ(t.ev.back(), ae_layout().floor_native);
        EXPECT_LT(t.stat.back(), t.target / 2);
        // The light comes back: off the floor, the flag clears.
        const trace_t u = closed_loop(0.05, [](unsigned) { return 1000.0; }, 400);
        EXPECT_EQ(u.clamped.back(), 0);
        EXPECT_TRUE(within(u.stat.back(), u.target, 10));
    });
}

} // namespace ae_control_cases
