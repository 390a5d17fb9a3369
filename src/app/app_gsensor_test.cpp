// The car recorder's G-sensor handler against the board's chip: the sensitivity levels, one event
// per shock (a recording start and, a second later, the emergency request), the held sample.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/app_applet.h"
#include "src/app/app_gps.h"
#include "src/app/app_gps_test_util.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "tests/support/core_log_lines.h"

namespace app_gsensor_test {

using app_gps_test::with_sensors;

struct posted {
    hmsg_t msg;
    int tick; // after the shock: 0 is the shock's own tick
    bool operator==(const posted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const posted& p)
{
    return os << std::hex << "0x" << p.msg << std::dec << "@" << p.tick;
}

// Ticks of the handler with the messages each one posted (key messages only).
std::vector<posted> tick(int ticks, int first = 0)
{
    std::vector<posted> out;
    for (int t = 0; t < ticks; ++t) {
        handler_on_dmtard07_event(TIMER_TICK);
        hmsg_t m = 0;
        while (hmsg_trcv(&m, TMO_POL) == E_OK)
            if (app_test::is_key(m))
                out.push_back({m, first + t});
    }
    return out;
}

// The car recorder current, recording (flags 0x081, flags2 0x001) or in preview.
void set_recording(bool on)
{
    applet_t& car = *app_applet_table[APP_CAR_RECORDER];
    app_cur_index = APP_CAR_RECORDER;
    car.flags = on ? car.flags | 0x081u : car.flags & ~0x081u;
    car.flags2 = on ? car.flags2 | 0x001u : car.flags2 & ~0x001u;
    sys_status.rec_state = on ? 3 : 1;
}

constexpr hmsg_t EMERGENCY = HMSG_USER_EMERGENCY_BUTTON; // 0xfffe0045
constexpr hmsg_t RECORD = HMSG_USER_RECORD_BUTTON;       // 0xfffe000c

// The level's threshold comes at the fifth tick; then one shock, and 30 ticks of a car at rest.
TEST(app_gsensor, a_shock_above_the_level_is_one_event)
{
    struct Case {
        const char* name;
        uint8_t level;
        sim::g_reading shock;
        bool recording;
        std::vector<posted> want;
    };
    const std::vector<posted> emergency = {{EMERGENCY, 0}};
    const std::vector<posted> start_then_emergency = {{RECORD, 0}, {EMERGENCY, 10}};
    const Case cases[] = {
        {"level 3, 2.1 g on y, recording", 3, {0, 2.1f, 0}, true, emergency},
        {"level 3, 2.1 g on y, idle", 3, {0, 2.1f, 0}, false, start_then_emergency},
        {"level 3, 1.9 g on x", 3, {1.9f, 0, 0}, true, {}},
        {"level 3, -2.5 g on z", 3, {0, 0, -2.5f}, true, emergency},
        {"level 3, 1.5 g on x and y", 3, {1.5f, 1.5f, 0}, false, start_then_emergency},
        {"level 1, 0.69 g on x", 1, {0.6875f, 0, 0}, true, emergency},
        {"level 1, 0.59 g on x", 1, {0.59375f, 0, 0}, true, {}},
        {"level 2, 1.28 g on y", 2, {0, 1.28125f, 0}, false, {}},
        {"level 2, 1.34 g on y", 2, {0, 1.34375f, 0}, false, start_then_emergency},
        {"level 0, 3.9 g", 0, {0, 3.9f, 0}, true, {}},
    };
    with_sensors([&](sim::board& pcb) {
        for (const Case& c : cases) {
            rec_car_sensor_gps_reset();
            ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
            app_pref_live()->gsensor_level = c.level;
            set_recording(c.recording);
            EXPECT_EQ(tick(5), std::vector<posted>{}) << c.name << ": a car at rest";
            EXPECT_FLOAT_EQ(rec_car_sensor_sync().gsensor_threshold,
                            c.level ? float(c.level) * 0.66f : 10000.0f) << c.name;
            pcb.gsensor().shock(c.shock);
            EXPECT_EQ(tick(30), c.want) << c.name;
            rec_car_sensor_sensors_stop();
        }
    });
}

// The threshold starts at 0.055 g and takes the level only at the fifth tick.
TEST(app_gsensor, the_level_takes_effect_at_the_fifth_tick)
{
    with_sensors([](sim::board& pcb) {
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gsensor_level = 3;
        set_recording(true);
        EXPECT_FLOAT_EQ(rec_car_sensor_sync().gsensor_threshold, 0.055f);
        pcb.gsensor().shock({0, 0.5f, 0});
        EXPECT_EQ(tick(1), (std::vector<posted>{{EMERGENCY, 0}})) << "0.5 g is above the first threshold";
        tick(3);
        pcb.gsensor().shock({0, 0.5f, 0});
        EXPECT_EQ(tick(1), std::vector<posted>{}) << "the fifth tick's threshold is 1.98 g";
        rec_car_sensor_sensors_stop();
    });
}

// The handler is the sensor's only reader: every tick takes one sample, and a shock between two
// ticks is seen by the next one.
TEST(app_gsensor, every_tick_reads_one_sample)
{
    with_sensors([](sim::board& pcb) {
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gsensor_level = 1;
        set_recording(true);
        const unsigned before = pcb.gsensor().samples();
        tick(5);
        pcb.gsensor().shock({0, 1.0f, 0});
        dly_tsk(250); // the shock waits in the chip for the next sample
        EXPECT_EQ(tick(3), (std::vector<posted>{{EMERGENCY, 0}}));
        EXPECT_EQ(pcb.gsensor().samples() - before, 8u);
        rec_car_sensor_sensors_stop();
    });
}

// The shock sample is held for the text track 50 ticks after the last shock, then reads zero.
// Readers see zeros while the car recorder is stopped.
TEST(app_gsensor, the_shock_sample_is_held_for_five_seconds)
{
    with_sensors([](sim::board& pcb) {
        float a, x, y, z, t;
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_EQ(a + x + y + z + t, 0.0f) << "not started";
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gsensor_level = 3;
        set_recording(true);
        pcb.gsensor().set_temperature(31.0f);
        tick(7); // the hold's own count is at 43
        pcb.gsensor().shock({0.125f, 2.5f, -0.3125f});
        tick(1);
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_FLOAT_EQ(x, 0.125f);
        EXPECT_FLOAT_EQ(y, 2.5f);
        EXPECT_FLOAT_EQ(z, -0.3125f);
        EXPECT_NEAR(a, 2.5227f, 1e-3);
        EXPECT_EQ(t, 31.0f);
        tick(49);
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_FLOAT_EQ(y, 2.5f) << "49 ticks after the shock";
        tick(1);
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_EQ(a + x + y + z, 0.0f) << "50 ticks after the shock";
        EXPECT_EQ(t, 31.0f) << "the temperature stays";
        // A later shock is held again, its own 50 ticks.
        pcb.gsensor().shock({0, 0, 3.0f});
        tick(1);
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_FLOAT_EQ(z, 3.0f);
        tick(49);
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_FLOAT_EQ(z, 3.0f);
        rec_car_sensor_sensors_stop();
        rec_car_sensor_get_gsensor(&a, &x, &y, &z, &t);
        EXPECT_EQ(a + x + y + z + t, 0.0f) << "stopped";
    });
}

// Without a sample (the chip not programmed) nothing fires, whatever the chip feels.
TEST(app_gsensor, a_failed_read_fires_nothing)
{
    with_sensors([](sim::board& pcb) {
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gsensor_level = 1;
        tick(5);
        dmtard07_shutdown();
        pcb.gsensor().shock({0, 3.0f, 0});
        EXPECT_EQ(tick(12), std::vector<posted>{});
        EXPECT_EQ(rec_car_sensor_gps().gs_prev_a, 0.0f);
        rec_car_sensor_sensors_stop();
    });
}

// On their timer slot: the car recorder's start registers the handler on slot 4 (100 ms), a shock
// posts its message within a tick, and the stop takes the handler off with its message.
TEST(app_gsensor, the_handler_runs_on_its_slot_between_start_and_stop)
{
    with_sensors([](sim::board& pcb) {
        app_pref_live()->gsensor_level = 2;
        set_recording(false);
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_gps_test::run_timers(1000);
        pcb.gsensor().shock({2.0f, 0, 0});
        EXPECT_EQ(app_gps_test::run_timers(150), std::vector<hmsg_t>{RECORD}) << "within a tick";
        EXPECT_EQ(app_gps_test::run_timers(1350), std::vector<hmsg_t>{EMERGENCY}) << "a second later";
        printk("-- stop --");
        rec_car_sensor_sensors_stop();
        const auto after = core_log_after("-- stop --");
        EXPECT_NE(std::find(after.begin(), after.end(), "handler_on_dmtard07_event(): TIMER_UNREGISTER."), after.end());
        pcb.gsensor().shock({2.0f, 0, 0});
        EXPECT_EQ(app_gps_test::run_timers(1500), std::vector<hmsg_t>{}) << "stopped";
        EXPECT_EQ(app_timer_slot(APP_GSENSOR_TIMER_SLOT).handler[0], nullptr);
        EXPECT_EQ(app_timer_slot(APP_GPS_TIMER_SLOT).handler[0], nullptr);
    });
}

} // namespace app_gsensor_test
