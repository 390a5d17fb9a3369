// What the G-sensor and GPS tests share: the board booted with the G-sensor programmed, the clock
// running, the application timers ready and the module at its load-time state; NMEA lines with
// their checksums; and the application loop's timer rule (a tick message calls its slot's
// handlers) for tests that let the handlers run on their slots.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sim/soc/adc_rtc.h"
#include "src/app/app_gps.h"
#include "src/app/app_test_util.h"
#include "src/app/app_timer.h"
#include "src/peripheral/gsensor/dmtard07.h"
#include "src/peripheral/i2c/idc.h"
#include "src/peripheral/rtc/rtc.h"

namespace app_gps_test {

inline constexpr uint32_t RTC_AT_BOOT = 1711195200; // 2024-03-23 12:00:00 UTC

template <typename F>
void with_sensors(F body)
{
    app_test::with_board([&](sim::board& pcb) {
        idc_init();
        dmtard07_shutdown();
        ASSERT_EQ(dmtard07_init(), 1);
        sim::harness_soc().adc_rtc().set_rtc_seconds(RTC_AT_BOOT);
        rtc_init();
        app_timer_init();
        rec_car_sensor_gps_reset();
        body(pcb);
        rec_car_sensor_gps_reset();
    });
}

// "$body*hh" with the sentence's checksum.
inline std::string nmea(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

// An RMC sentence of that second (UTC), moving at 22.4 knots.
inline std::string rmc_at(rtc_time_t t, char status)
{
    rtc_tm_t tm{};
    rtc_gmtime_r(&t, &tm);
    char body[96];
    std::snprintf(body, sizeof body, "GPRMC,%02d%02d%02d,%c,4807.038,N,01131.000,E,022.4,084.4,%02d%02d%02d,003.1,W",
                  int(tm.hour), int(tm.min), int(tm.sec), status, int(tm.mday), int(tm.mon + 1), int(tm.year % 100));
    return nmea(body);
}

// The loop's timer rule for ms of simulated time: each tick message runs its slot's handlers; the
// other messages are returned, oldest first.
inline std::vector<hmsg_t> run_timers(uint32_t ms)
{
    std::vector<hmsg_t> others;
    const uint32_t end = app_test::now_ms() + ms;
    for (uint32_t now = app_test::now_ms(); now < end; now = app_test::now_ms()) {
        hmsg_t m = 0;
        if (hmsg_trcv(&m, TMO(end - now)) != E_OK)
            continue;
        if (m >= HMSG_TIMER_TICK && m < HMSG_TIMER_TICK + APP_TIMER_SLOTS)
            app_timer_dispatch(m - HMSG_TIMER_TICK);
        else
            others.push_back(m);
    }
    return others;
}

} // namespace app_gps_test
