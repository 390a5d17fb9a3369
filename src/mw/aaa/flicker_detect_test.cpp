// Anti-flicker detection on synthetic frame sequences: the top row of AE tiles swinging as a
// rolling shutter sees a rippling light at the sensor's frame rate, then the AE loop's state
// machine that starts the detector, waits for it and applies its answer.
#include "src/mw/aaa/flicker_detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/ae_test_util.h"
#include "src/mw/image/img_state.h"
#include "tests/support/core_log_lines.h"

namespace {

// What the light does to the top row of tiles frame by frame: a mean level and a swing of the
// ripple at ripple_hz sampled at fps (0: a steady light).
struct light_t {
    double level;
    double ripple_hz;
    double swing;
};

void put_top_row(double luma)
{
    for (unsigned i = 0; i < 12; i++)
        img_state().tile_y[i] = uint16_t(std::lround(std::max(0.0, luma)));
    for (unsigned i = 12; i < 96; i++)
        img_state().tile_y[i] = 7; // the rest of the picture is not looked at
}

double top_row(const light_t& l, unsigned fps, unsigned frame)
{
    const double t = double(frame) / fps;
    return l.level + l.swing * std::cos(2 * std::numbers::pi * l.ripple_hz * t + 0.3);
}

// A fresh detector, AE state and pipeline state with the anti-flicker setting automatic, the
// board's sensor at a frame rate as the AE reads it, and a target the picture is near enough to
// measure on. (In ae_test::run, which gives the AE its own sensor back afterwards.)
void fresh(unsigned fps)
{
    img_state_reset();
    ae_reset_state();
    flicker_detect_reset();
    const ae_sensor_t s = ae_test::board_sensor(uint16_t(fps));
    ae_sensor_override(&s);
    ae_test::image_defaults(0);
    ae_status().fps = uint8_t(fps);
    ae_status().target = 100;
    ae_status().luma = 100;
}

// One frame as the image manager and the AE loop run it: the engine on the frame's statistics,
// then the AE's step with the state it keeps.
void frame(uint8_t& state)
{
    flicker_detect_frame();
    state = ae_flicker_step(state);
    ae_cfg().flicker_state = state;
}

bool logged(const std::string& mark, const std::string& text)
{
    for (const std::string& l : core_log_after(mark))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

std::string mark()
{
    static int n = 0;
    const std::string m = "--- flicker test mark " + std::to_string(++n) + " ---";
    printk("%s", m.c_str());
    return m;
}

} // namespace

// The cases at 30 frames per second: the ripple of 50 Hz mains (100 Hz) drifts through
// the frames at 10 Hz and is found; that of 60 Hz mains (120 Hz) stands still, and 60 Hz is the
// answer at 30 frames per second when neither filter hears anything, as under a steady light; a
// dark picture never starts the detector and gives up after five seconds' worth of frames.
TEST(flicker_detect, finds_the_mains_or_gives_up_within_ten_seconds_of_frames)
{
    ae_test::run([] {
        struct row_t {
            const char* name;
            light_t light;
            uint32_t luma; // the AE's statistic against its target of 100
            uint8_t hz;    // 0: no answer
            const char* line;
            uint8_t mains; // the flicker byte afterwards
        } rows[] = {
            {"50 Hz", {100, 100, 20}, 100, 50, "-----------Anti flicker : 50Hz.-----------", 2},
            {"60 Hz", {100, 120, 20}, 100, 60, "-----------Anti flicker : 60Hz.-----------", 1},
            {"steady", {100, 0, 0}, 100, 60, "-----------Anti flicker : 60Hz.-----------", 1},
            {"dark", {20, 100, 5}, 20, 0, "-----------Can't do anti flicker detection !-----------", 0},
        };
        constexpr unsigned FPS = 30;
        for (const row_t& r : rows) {
            SCOPED_TRACE(r.name);
            fresh(FPS);
            ae_status().luma = r.luma;
            const std::string m = mark();
            uint8_t state = FLICKER_WAITING;
            unsigned f = 0, ended = 0;
            for (; f < 10 * FPS && !ended; f++) {
                put_top_row(top_row(r.light, FPS, f));
                frame(state);
                if (state >= FLICKER_IDLE)
                    ended = f + 1;
            }
            ASSERT_NE(ended, 0u) << "no answer within 10 x fps frames";
            flicker_status_t st{};
            flicker_detect_get_status(&st);
            EXPECT_EQ(st.enabled, 0) << "the detector is stopped after its answer";
            EXPECT_TRUE(logged(m, r.line));
            EXPECT_EQ(flicker_mains(), r.mains);
            if (r.hz) {
                EXPECT_EQ(state, FLICKER_APPLIED);
                EXPECT_EQ(ae_status().mains, r.mains);
                // The AE's programs are built again for the mains found.
                EXPECT_TRUE(logged(m, r.mains == 2 ? "Flicker rate : 50Hz." : "Flicker rate : 60Hz."));
                EXPECT_EQ(ae_cfg().last_mains, r.mains);
                EXPECT_TRUE(logged(m, "-----------Enable anti flicker detection -----------"));
                // Six samples to fill the filters, then four blocks of 25: the answer comes with
                // the 101st sample.
                EXPECT_EQ(ended, 101u + 1u) << "the start frame, then 101 measured frames";
            } else {
                EXPECT_EQ(state, FLICKER_IDLE);
                EXPECT_EQ(ended, 5 * FPS + 1) << "the dark picture is waited on for five seconds";
                EXPECT_FALSE(logged(m, "Enable anti flicker detection"));
            }
            state = ae_flicker_step(state);
            EXPECT_EQ(state, FLICKER_IDLE) << "once answered or given up the loop stays idle";
        }
    });
}

// The decision rules by frame rate, fed through the engine: at 25 frames per second the ratio of
// the two filters' energies decides (with 50 Hz when neither leads), at other rates each energy
// against the level 70 (with 60 Hz at 30 and 60 frames per second, 50 Hz otherwise).
TEST(flicker_detect, decides_by_the_filters_energies_and_the_frame_rate)
{
    ae_test::run([] {
        struct row_t {
            unsigned fps;
            double alias_share; // the swing's frequency as a share of the frame rate
            double swing;
            uint8_t want;
        } rows[] = {
            {30, 0.4, 20, 60},   {30, 1.0 / 3, 20, 50}, {30, 0, 0, 60},     {30, 1.0 / 3, 4, 60},
            {60, 1.0 / 3, 20, 50}, {50, 0.4, 20, 60},   {50, 0, 0, 50},     {50, 1.0 / 3, 20, 50},
            {25, 0.4, 3, 60},    {25, 1.0 / 3, 3, 50},  {25, 0, 0, 50},     {120, 0, 0, 50},
        };
        for (const row_t& r : rows) {
            SCOPED_TRACE(testing::Message() << r.fps << " fps, swing " << r.swing << " at " << r.alias_share);
            fresh(r.fps);
            flicker_detect_enable(1);
            const light_t l{100, r.alias_share * r.fps, r.swing};
            unsigned f = 0;
            for (; f < 200; f++) {
                put_top_row(top_row(l, r.fps, f));
                flicker_detect_frame();
                flicker_status_t st{};
                flicker_detect_get_status(&st);
                if (!st.running)
                    break;
                ASSERT_EQ(st.result_hz, 0);
            }
            EXPECT_EQ(f, 100u) << "the answer comes with sample 101, after four blocks";
            EXPECT_EQ(flicker_detect_result(), r.want);
            flicker_status_t st{};
            flicker_detect_get_status(&st);
            EXPECT_EQ(st.result_hz, r.want);
            EXPECT_EQ(st.enabled, 1) << "the AE loop stops it";
        }
    });
}

// The switch and the status bytes: enable starts a measurement, disable and reset clear it and
// the engine, so a second measurement starts from empty filters; a frame run while the detector
// is off takes no sample.
TEST(flicker_detect, switch_and_reset_start_each_measurement_afresh)
{
    ae_test::run([] {
        fresh(30);
        flicker_status_t st{};
        flicker_detect_frame();
        flicker_detect_run(1, 0);
        flicker_detect_get_status(&st);
        EXPECT_EQ(st.enabled, 0);
        EXPECT_EQ(st.running, 0);

        auto measure = [](double swing) {
            flicker_detect_enable(1);
            for (unsigned f = 0; f < 101; f++) {
                put_top_row(top_row({100, 10, swing}, 30, f));
                flicker_detect_frame();
            }
            return flicker_detect_result();
        };
        EXPECT_EQ(measure(20), 50);
        flicker_detect_enable(0);
        flicker_detect_get_status(&st);
        EXPECT_EQ(st.enabled, 0);
        EXPECT_EQ(st.running, 0);
        EXPECT_EQ(st.result_hz, 0);
        EXPECT_EQ(flicker_detect_result(), 0);
        EXPECT_EQ(measure(0), 60) << "nothing of the first measurement's swing is left in the filters";

        flicker_detect_reset();
        flicker_detect_get_status(&st);
        EXPECT_EQ(st.enabled, 0);
        EXPECT_EQ(st.result_hz, 0);
        EXPECT_EQ(flicker_detect_result(), 0);
        flicker_detect_enable(1);
        for (unsigned f = 0; f < 100; f++)
            flicker_detect_frame();
        flicker_detect_get_status(&st);
        EXPECT_EQ(st.running, 1) << "after a reset the count starts again: 100 samples are not enough";
    });
}

// The AE loop's side around the detector: a still capture stops a measurement and asks for
// another once it is over; the request re-initialises the AE into measuring (not at 120 and 240
// frames per second); a detector that never answers is given up after ten seconds of frames; an
// idle loop stays idle.
TEST(flicker_detect, the_ae_step_restarts_after_a_capture_and_times_out)
{
    ae_test::run([] {
        fresh(30);
        EXPECT_EQ(ae_flicker_step(FLICKER_IDLE), FLICKER_IDLE);
        EXPECT_EQ(ae_flicker_step(FLICKER_APPLIED), FLICKER_IDLE);

        // Measuring when a still capture comes.
        uint8_t state = FLICKER_WAITING;
        frame(state);
        ASSERT_EQ(state, FLICKER_MEASURING);
        for (const uint8_t kind : {IMG_KIND_STILL, IMG_KIND_STILL_PREVIEW}) {
            SCOPED_TRACE(int(kind));
            img_state().cur_kind = img_state().req_kind = kind;
            const std::string m = mark();
            EXPECT_EQ(ae_flicker_step(FLICKER_MEASURING), FLICKER_IDLE);
            EXPECT_TRUE(logged(m, "-----------Disable anti flicker detection -----------"));
            EXPECT_EQ(flicker_restart_request(), 1);
            flicker_status_t st{};
            flicker_detect_get_status(&st);
            EXPECT_EQ(st.enabled, 0);
            flicker_restart_request() = 0;
        }
        // Idle through a preflash: nothing to stop, nothing asked.
        img_state().cur_kind = IMG_KIND_VIDEO;
        img_state().req_kind = IMG_KIND_PREFLASH;
        EXPECT_EQ(ae_flicker_step(FLICKER_IDLE), FLICKER_IDLE);
        EXPECT_EQ(flicker_restart_request(), 0);
        EXPECT_EQ(ae_flicker_step(FLICKER_WAITING), FLICKER_IDLE) << "waiting counts as a measurement to redo";
        EXPECT_EQ(flicker_restart_request(), 1);

        // Back to video: the request moves the loop into measuring, once, with the AE
        // re-initialised on the frame rate's own mains meanwhile (60 Hz at 30 frames a second,
        // 50 Hz at 25).
        img_state().req_kind = IMG_KIND_VIDEO;
        ae_status().mains = 2;
        EXPECT_EQ(ae_flicker_step(FLICKER_IDLE), FLICKER_MEASURING);
        EXPECT_EQ(ae_cfg().flicker_state, FLICKER_MEASURING) << "the AE is re-initialised in the measuring state";
        EXPECT_EQ(ae_status().mains, 1);
        EXPECT_EQ(flicker_restart_request(), 0);
        {
            fresh(25);
            ae_status().mains = 1;
            flicker_restart_request() = 1;
            EXPECT_EQ(ae_flicker_step(FLICKER_APPLIED), FLICKER_MEASURING);
            EXPECT_EQ(ae_status().mains, 2);
            fresh(30);
        }
        EXPECT_EQ(ae_flicker_step(FLICKER_IDLE), FLICKER_IDLE);
        for (const uint8_t fps : {120, 240}) {
            ae_status().fps = fps;
            flicker_restart_request() = 1;
            EXPECT_EQ(ae_flicker_step(FLICKER_IDLE), FLICKER_IDLE) << int(fps);
            EXPECT_EQ(flicker_restart_request(), 0);
        }

        // A detector whose frames never come: given up after ten seconds' worth.
        fresh(30);
        state = FLICKER_WAITING;
        state = ae_flicker_step(state);
        ASSERT_EQ(state, FLICKER_MEASURING);
        const std::string m = mark();
        unsigned f = 0;
        for (; f < 1000 && state == FLICKER_MEASURING; f++)
            state = ae_flicker_step(state);
        EXPECT_EQ(state, FLICKER_IDLE);
        EXPECT_EQ(f, 10u * 30 + 1);
        EXPECT_TRUE(logged(m, "-----------Anti flicker detection error!-----------"));
        flicker_status_t st{};
        flicker_detect_get_status(&st);
        EXPECT_EQ(st.enabled, 0);

        // A picture too bright waits too; one that comes into range within five seconds starts.
        fresh(30);
        ae_status().luma = 301;
        state = FLICKER_WAITING;
        for (unsigned k = 0; k < 100; k++)
            state = ae_flicker_step(state);
        EXPECT_EQ(state, FLICKER_WAITING);
        ae_status().luma = 299;
        EXPECT_EQ(ae_flicker_step(state), FLICKER_MEASURING);
        EXPECT_EQ(ae_status().flicker_frames, 0u);
    });
}

// The anti-flicker bytes: the setting is what the recorder writes with its AE configuration, the
// flicker byte and the restart request the AE parameters' own.
TEST(flicker_detect, the_setting_is_the_recorders_flicker_preference)
{
    ae_test::run([] {
        img_state_reset();
        ae_reset_state();
        img_state().ae_cfg.ctrl[1] = 0;
        EXPECT_EQ(flicker_setting(), 0);
        ae_params_sync();
        EXPECT_EQ(ae_params().flicker_setting, 0) << "the AE takes the setting from there";
        flicker_mains() = 1;
        flicker_restart_request() = 1;
        EXPECT_EQ(ae_params().flicker, 1);
        EXPECT_EQ(ae_params().restart, 1);
    });
}
