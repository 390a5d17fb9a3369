// The G-sensor driver against the board's chip on I2C bus 0, the board's shock threshold, and the
// motion detector's split between its 5 ms handler and its task.
#include "src/peripheral/gsensor/dmtard07.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/kernel/harness.h"
#include "sim/soc/soc.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/adc/adc.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gsensor/motion_detect.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace dmtard07_test {

// Runs the body inside a kernel task, because the drivers use kernel services. The sensor driver's
// own state is forgotten first, so an initialisation done by an earlier test does not count here.
// dmtard07_init() is left to the body, which lets a test read before it. A failed ASSERT leaves
// the lambda, so the body is then skipped.
template <typename F>
void with_sensor(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        gpio_init();
        idc_init();
        dmtard07_shutdown();
        sim::board pcb(sim::harness_soc());
        body(pcb);
    });
}

struct sample {
    int rc;
    float g, x, y, z, t;
};

sample sense()
{
    // Zeroed first, so an output the driver leaves untouched reads as 0; the tests of a refused
    // read compare against that.
    sample s{};
    s.rc = dmtard07_triax_sen_sense(&s.g, &s.x, &s.y, &s.z, &s.t);
    return s;
}

TEST(dmtard07, init_programs_the_chip_and_reads_convert_to_g)
{
    with_sensor([](sim::board& pcb) {
        sample s = sense();
        EXPECT_EQ(s.rc, -1) << "read before the initialisation";
        EXPECT_EQ(s.g, 0.0f);
        EXPECT_EQ(dmtard07_init(), 1);
        // Register and value pairs, read back from the chip model rather than from the driver, so
        // they prove the writes crossed the bus.
        const std::pair<uint8_t, uint8_t> programmed[] = {{0x45, 0x55}, {0x44, 0x2f}, {0x47, 0x05},
                                                          {0x4a, 0x3f}, {0x4c, 103},  {0x4d, 2}};
        for (auto [reg, value] : programmed)
            EXPECT_EQ(pcb.gsensor().reg(reg), value) << std::hex << int(reg);

        pcb.gsensor().set_reading({1.0f, 0.0f, -1.0f});
        pcb.gsensor().set_temperature(20.0f);
        s = sense();
        EXPECT_EQ(s.rc, 0);
        EXPECT_FLOAT_EQ(s.x, 1.0f);
        EXPECT_FLOAT_EQ(s.y, 0.0f);
        EXPECT_FLOAT_EQ(s.z, -1.0f);
        // sqrt(1 + 0 + 1) = 1.41421: the magnitude covers all three axes.
        EXPECT_NEAR(s.g, 1.41421f, 1e-5);
        EXPECT_FLOAT_EQ(s.t, 20.0f);
        EXPECT_EQ(pcb.gsensor().reg(0x40), 0xf6);
        // One g is 32 counts: X holds 0x20 = 32, and Z holds 0xe0, which is -32 as a signed byte.
        EXPECT_EQ(pcb.gsensor().reg(0x41), 0x20);
        EXPECT_EQ(pcb.gsensor().reg(0x43), 0xe0);
    });
}

TEST(dmtard07, a_chip_that_is_not_ready_gives_no_sample)
{
    with_sensor([](sim::board& pcb) {
        // Initialised first, so the -1 below comes from the chip's status and not from a missing
        // initialisation.
        dmtard07_init();
        // The control register cleared: the chip's status loses its ready bits.
        const uint16_t off = 0;
        dmtard07_write(0x44, &off);
        pcb.gsensor().set_reading({1.0f, 1.0f, 1.0f});
        pcb.gsensor().set_temperature(30.0f);
        const sample s = sense();
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(s.x, 0.0f);
        EXPECT_EQ(s.g, 0.0f);
        EXPECT_FLOAT_EQ(s.t, 30.0f) << "the temperature is still read";
    });
}

TEST(dmtard07, the_register_dump_above_its_threshold_and_a_shock_in_one_sample)
{
    struct Case {
        sim::g_reading shock;
        int dump_lines; // the driver's register dump above 0.055 g
        float g;        // the magnitude read
    };
    // The model rounds to whole counts of 1/32 g. 0.03 g becomes 1 count, 0.03125 g, below the
    // 0.055 g threshold; 2 counts are 0.0625 g, above it. 0.3 g becomes 10 counts, 0.3125 g, and
    // two such axes give 0.4419 g.
    const Case cases[] = {
        {{0.0f, 0.0f, 0.03f}, 0, 0.03125f},  // 1 count
        {{0.0f, 0.0f, 0.0625f}, 10, 0.0625f}, // 2 counts
        {{0.3f, 0.3f, 0.0f}, 10, 0.4419417f},
        {{0.1f, 2.5f, -0.3f}, 10, 2.5212f},
    };
    with_sensor([&](sim::board& pcb) {
        dmtard07_init();
        for (const Case& c : cases) {
            // The marker is the same text in each pass, so the expected counts hold only if the
            // search starts from the latest one.
            printk("-- case --");
            pcb.shock(c.shock);
            const sample s = sense();
            EXPECT_EQ(s.rc, 0);
            EXPECT_NEAR(s.g, c.g, 1e-3) << c.shock.y;
            int dumps = 0;
            // rfind at position 0 is a starts-with test; a dump has one such line for each of the
            // 10 data registers.
            for (const std::string& l : core_log_after("-- case --"))
                dumps += l.rfind("dmtard07_read_n(", 0) == 0;
            EXPECT_EQ(dumps, c.dump_lines) << c.shock.y;
            // A shock is one sample: the next reads the car at rest.
            EXPECT_EQ(sense().g, 0.0f);
        }
    });
}

// The detector's colour request waits for the middleware: it must run in the detector's task,
// never in the 5 ms handler.
struct fake_app {
    // Static members, because the operations are plain function pointers and their lambdas can
    // capture nothing.
    static inline uint32_t luma = 100;
    static inline int requests = 0;
    static inline int from_handler = 0;
};

// Every gate of the detector is held open: preference 1, car applet current, idle preview,
// brightness 200 above the minimum of 128. The luma is then the only thing that decides.
const motion_detect_ops_t APP_OPS = {
    .app_flag = [] { return true; },
    .pref_motion = []() -> uint8_t { return 1; },
    .rec_car_is_current = [] { return true; },
    .current_applet = []() -> uint32_t { return MOTION_CAR_APPLET; },
    .rec_car_recording = [] { return false; },
    .rec_car_idle_preview = [] { return true; },
    .scene_rgb =
        [](uint32_t* r, uint32_t* g, uint32_t* b) {
            // Equal components make the weighted luma equal the value itself: (30 + 59 + 11) * 109
            // / 100 = 109.
            ++fake_app::requests;
            fake_app::from_handler += sns_ctx() ? 1 : 0;
            *r = *g = *b = fake_app::luma;
        },
    .brightness = []() -> uint32_t { return 200; },
    .clear_one_shot = [] {},
    .app_print = [](const char* text) { printk("%s", text); },
};

TEST(motion_detect, luma_change_in_idle_preview_presses_record_from_the_task)
{
    sim::run_in_task([] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        hmsg_queue_init();
        // Has to come before the operations are installed, since it clears them along with the old
        // task and flag.
        motion_detect_shutdown();
        motion_detect_set_ops(&APP_OPS);
        motion_detect_init();
        const T_CCYC ccyc{.cycatr = TA_HLNG | TA_STA, .exinf = 0, .cychdr = motion_detect_tick,
                          .cyctim = MOTION_TICK_MS, .cycphs = 0};
        ASSERT_GT(acre_cyc(&ccyc), 0);
        // 1000 ms are about 200 ticks; at one body per 21 ticks that is 9 bodies, hence the bound
        // of 8 below.
        dly_tsk(1000); // past the warm-up
        EXPECT_GE(fake_app::requests, 8);
        EXPECT_EQ(fake_app::from_handler, 0);
        hmsg_t m = 0;
        // TMO_POL does not wait, so E_TMOUT means the queue is empty.
        EXPECT_EQ(hmsg_trcv(&m, TMO_POL), E_TMOUT);
        fake_app::luma = 109; // a change of 9: nothing
        dly_tsk(300);
        EXPECT_EQ(hmsg_trcv(&m, TMO_POL), E_TMOUT);
        // The reference moved to 109 with the last body, so this is a step of 10, the smallest
        // that counts.
        fake_app::luma = 119; // a change of 10
        dly_tsk(300);
        ASSERT_EQ(hmsg_trcv(&m, TMO_POL), E_OK);
        EXPECT_EQ(m, MOTION_RECORD_BUTTON);
        EXPECT_EQ(fake_app::from_handler, 0);
        // The cyclic handler is still running; without operations it returns at once.
        motion_detect_set_ops(nullptr);
    });
}

} // namespace dmtard07_test
