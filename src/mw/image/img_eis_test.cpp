// The stabiliser's front on the board's sensor without a gyro (DIS), frames stepped by hand: a
// start armed with every step pending finishes on the fourth frame and sets its event then, the
// sensor command switches it in the recorder's states that allow it, a mode it cannot serve is
// refused, and the DIS frame step hands the DSP's fresh motion to the algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "sim/kernel/harness.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/mw/aaa/stab_algo.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_test_util.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "sim/soc/adc_rtc.h"
#include "sim/soc/soc.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/sensor/ov2710.h"
#include "tests/support/core_log_lines.h"

int img_sensor_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second);

namespace eis_test {

using namespace mwapi_test;

constexpr mw_cmd_t REC_STATE = 0xba002003u, REC_DIS = 0xba002033u, REC_WINDOW_SIZE = 0xba00202fu;

// The sensor in a mode of 30 frames a second that DIS serves (or not), the front started on it.
template <typename F> void on_board(bool served, F body, const gyro_info_t* gyro = nullptr)
{
    sim::run_in_task([&] {
        setup(F_RECORDER);
        irq_manager_init();
        gpio_init();
        idc_init();
        ov2710_state_reset();
        ov2710_init_state();
        img_eis_reset_state();
        gyro_set_fitted(gyro);
        // The first mode of 30 frames a second outside the groups DIS refuses (0, 4, 8, 9), or
        // mode 0 for one it refuses.
        int mode = 0;
        for (int m = 1; served && m < 12; ++m) {
            if (m == 4 || m == 8 || m == 9 || ov2710_set_sensor_mode(m) < 0)
                continue;
            ov2710_mode_status_t st{};
            ov2710_get_mode_status(&st);
            if (st.current_fps == 30) {
                mode = m;
                break;
            }
        }
        ASSERT_TRUE(!served || mode != 0) << "a mode DIS serves";
        ASSERT_GE(ov2710_set_sensor_mode(mode), 0);
        img_dzoom_setup_mode();
        img_eis_set_status(1);
        img_eis_init();
        img_eis_setup_mode();
        body();
        img_eis_reset_state();
        gyro_set_fitted(nullptr);
    }, {.board = true});
}

uint8_t status_byte(unsigned i)
{
    uint8_t rec[IMG_EIS_STATUS_BYTES] = {};
    img_eis_get_status_record(rec);
    return rec[i];
}
bool running() { return status_byte(0) != 0; }
bool pending() { return status_byte(2) != 0; }
int16_t motion(unsigned axis) { return int16_t(status_byte(4 + 2 * axis) | status_byte(5 + 2 * axis) << 8); }

int seen(mw_cmd_t code)
{
    return int(std::count_if(g_seen.begin(), g_seen.end(), [code](const seen_t& s) { return s.code == code; }));
}

bool event_set()
{
    FLGPTN p = 0;
    return img_eis_flag() > 0 && pol_flg(img_eis_flag(), 1, TWF_ORW, &p) == E_OK;
}

TEST(img_eis, a_dis_start_takes_four_frames_and_a_stop_its_steps)
{
    on_board(true, [] {
        EXPECT_EQ(img_eis_type(), IMG_STAB_DIS) << "no gyro: DIS";
        img_eis_start();
        EXPECT_TRUE(pending());
        EXPECT_EQ(seen(REC_DIS), 1) << "DIS switched on in the recorder";
        int frames = 0;
        while (!running() && frames < 10) {
            EXPECT_FALSE(event_set()) << "frame " << frames;
            img_dis_frame();
            ++frames;
        }
        EXPECT_EQ(frames, 4) << "activate 1; run 1, activate 2; run 2, activate 3; run 3";
        EXPECT_FALSE(pending());
        EXPECT_TRUE(event_set()) << "the finished change sets bit 0";
        EXPECT_EQ(seen(REC_WINDOW_SIZE), 1) << "the size step told the recorder";

        img_eis_start(); // already running: nothing
        EXPECT_FALSE(pending());
        img_eis_stop();
        EXPECT_TRUE(pending());
        EXPECT_EQ(seen(REC_DIS), 2) << "and off again";
        for (int i = 0; i < 4; ++i)
            img_dis_frame();
        EXPECT_FALSE(running());
        EXPECT_FALSE(pending());
    });
}

// The image manager's message 0x53 is the same switch without the recorder's state check: any
// word but 0 starts the stabiliser, 0 stops it.
TEST(img_eis, the_managers_message_starts_and_stops_the_stabiliser)
{
    on_board(true, [] {
        img_mgr_dispatch(0x53, 0x100, 0);
        EXPECT_TRUE(pending()) << "a word whose low byte is 0 still starts it";
        EXPECT_EQ(seen(REC_DIS), 1);
        for (int i = 0; i < 4; ++i)
            img_dis_frame();
        EXPECT_TRUE(running());
        img_mgr_dispatch(0x53, 0, 0);
        EXPECT_TRUE(pending());
        EXPECT_EQ(seen(REC_DIS), 2);
        for (int i = 0; i < 4; ++i)
            img_dis_frame();
        EXPECT_FALSE(running());
    });
}

TEST(img_eis, the_switch_command_follows_the_recorder_state)
{
    on_board(true, [] {
        // The stabiliser task's part: a frame every 33 ms while the command waits for the change.
        static bool stepping;
        stepping = true;
        const T_CTSK task{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = [](VP_INT) {
                              while (stepping) {
                                  dly_tsk(33);
                                  img_dis_frame();
                              }
                              ext_tsk();
                          },
                          .itskpri = 17, .stksz = 8192, .stk = nullptr};
        const ID stepper = acre_tsk(&task);
        ASSERT_GT(stepper, 0);
        struct Case {
            const char* name;
            int state;
            uint8_t on;
            int rval;
            bool running_after;
        };
        const Case cases[] = {
            {"idle recorder refuses", 0, 1, -1, false},
            {"state 7 refuses", 7, 1, -1, false},
            {"state 8 refuses", 8, 1, -1, false},
            {"preview starts", 1, 1, 0, true},
            {"recording stops", 5, 0, 0, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_answer[REC_STATE] = c.state;
            EXPECT_EQ(img_sensor_func(0xb60008d1u, c.on, 0), c.rval);
            EXPECT_EQ(running(), c.running_after) << "finished before the command returned";
            EXPECT_FALSE(pending());
        }
        stepping = false;
        dly_tsk(50);
    });
}

TEST(img_eis, a_mode_dis_cannot_serve_is_refused)
{
    on_board(false, [] {
        const std::string mark = "-- dis refused";
        printk("%s", mark.c_str());
        img_eis_start();
        EXPECT_FALSE(pending());
        uint8_t mode = 0;
        img_eis_get_mode(&mode, nullptr);
        EXPECT_EQ(mode, 1);
        const auto log = core_log_after(mark);
        EXPECT_NE(std::find(log.begin(), log.end(), "current mode doesn't support DIS!"), log.end());
        EXPECT_EQ(seen(REC_DIS), 0);
    });
}

// The DSP's record of a frame: every block moved 6 pixels right and 4 down, then back, the frame count on.
uint32_t g_dsp_frames = 0;
void shaking_dsp(std::span<uint8_t, 284> out)
{
    dis_motion_t m;
    m.frame = ++g_dsp_frames;
    const bool odd = (g_dsp_frames & 1) != 0;
    m.hist[0][odd ? 6 : 64 - 6] = 200;
    m.hist[1][odd ? 4 : 64 - 4] = 200;
    dis_motion_to_bytes(m, out);
}

// The DSP's shared area as the DSP leaves it: the shaking record at byte 2048.
void shaking_shared_area()
{
    auto* area = static_cast<uint8_t*>(dsp_get_shared_area());
    ASSERT_NE(area, nullptr);
    shaking_dsp(std::span<uint8_t, 284>(area + 2048, 284));
}

TEST(img_eis, the_dis_frame_hands_fresh_motion_to_the_algorithm)
{
    struct Case {
        const char* name;
        bool own_source; // a source of the test's (null: none), else the DSP's shared area
        img_dis_motion_fn source;
        bool moves;
    };
    const Case cases[] = {{"no motion from the DSP", true, nullptr, false},
                          {"a shaking picture", true, shaking_dsp, true},
                          {"the DSP's shared area, still", false, nullptr, false},
                          {"the DSP's shared area, shaking", false, nullptr, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_board(true, [&] {
            if (c.own_source)
                img_eis_set_motion_source(c.source);
            if (auto* area = static_cast<uint8_t*>(dsp_get_shared_area()))
                std::fill(area + 2048, area + 2048 + 284, uint8_t(0));
            img_eis_start();
            for (int i = 0; i < 4; ++i)
                img_dis_frame();
            ASSERT_TRUE(running());
            // The start delay of ten frames, then the measured ones.
            bool moved = false;
            for (int i = 0; i < 30; ++i) {
                if (!c.own_source && c.moves)
                    shaking_shared_area();
                img_dis_frame();
                moved = moved || motion(0) != 0 || motion(1) != 0;
            }
            EXPECT_EQ(moved, c.moves);
        });
    }
}

// EIS on a fitted gyro: X on channel 0, Y on channel 3, at rest at 512 (the middle of its
// zero-rate limits); each frame's samples become rates against that rest, and a gyro that turns
// one way and back from frame to frame moves the window while one at rest does not.
TEST(img_eis, the_eis_frame_turns_the_gyro_samples_into_motion)
{
    gyro_info_t gyro{};
    gyro.flags = uint16_t(0 << 8 | 3 << 12 | 0x0800 | 0x8000);
    gyro.present = 0xff;
    gyro.sense1 = 10;
    gyro.sense2 = 10;
    gyro.resolution_scale = 1;
    gyro.divider = 1;
    gyro.zero_rate_upper = 1500;
    gyro.zero_rate_lower = 1000;
    gyro.deviation_max = 10;
    struct Case {
        const char* name;
        uint32_t swing; // ADC counts either side of rest, frame by frame
        bool moves;
    };
    for (const Case& c : {Case{"at rest", 0, false}, Case{"turning to and fro", 60, true}}) {
        SCOPED_TRACE(c.name);
        on_board(
            true,
            [&] {
                adc_shutdown();
                adc_init();
                adc_enable();
                EXPECT_EQ(img_eis_type(), IMG_STAB_EIS);
                img_eis_start();
                EXPECT_TRUE(pending());
                bool moved = false;
                for (int i = 0; i < 40; ++i) {
                    const uint32_t v = (i & 1) ? 512 + c.swing : 512 - c.swing;
                    sim::harness_soc().adc_rtc().set_input_raw(0, v);
                    sim::harness_soc().adc_rtc().set_input_raw(3, v);
                    dly_tsk(5); // the frame's start: the gyro's settle time runs on simulated time
                    img_eis_frame();
                    moved = moved || motion(0) != 0 || motion(1) != 0;
                }
                EXPECT_TRUE(running());
                EXPECT_EQ(moved, c.moves);
                adc_disable();
                adc_shutdown();
            },
            &gyro);
    }
}

} // namespace eis_test
