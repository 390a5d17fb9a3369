// The movie's text-track samples: the exact text of a sample, its time in 90 kHz ticks past 2^31,
// the last RMC sentence and the held shock in it, and the G-sensor-only variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/app/app_gps.h"
#include "src/app/app_gps_test_util.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"

namespace app_text_track_test {

using app_gps_test::with_sensors;

struct sample {
    int32_t rc;
    std::string text;  // the length the writer gave
    std::string after; // the buffer's next byte
    uint8_t last;      // the buffer's last byte
};

template <typename W>
sample take(W writer)
{
    uint32_t length = 0;
    const uint8_t* buffer = nullptr;
    sample s{};
    s.rc = writer(&length, &buffer);
    if (s.rc < 0 || !buffer)
        return s;
    s.text.assign(reinterpret_cast<const char*>(buffer), length);
    s.after.assign(reinterpret_cast<const char*>(buffer) + length, 1);
    s.last = buffer[TEXT_TRACK_BUFFER_SIZE - 1];
    return s;
}

std::string empty_sample(const char* time)
{
    return std::string("$BEGIN;$TIME:") + time + "$END $BEGINGSENSOR:+0.00:+0.00:+0.00;$TIME:" + time + "$END";
}

// The sample count times 180000 ticks: 11931 samples (6 h 37 min) pass 2^31 and the time goes on
// growing, it never turns negative.
TEST(app_text_track, sample_times_count_in_90khz_ticks_past_2_to_the_31)
{
    struct Case {
        int count;
        const char* time;
    };
    const Case cases[] = {
        {1, "0000180000"}, {2, "0000360000"}, {11930, "2147400000"}, {11931, "2147580000"}, {23862, "4295160000"},
    };
    with_sensors([&](sim::board&) {
        int taken = 0;
        for (const Case& c : cases) {
            sample s{};
            while (taken < c.count) {
                s = take(wt_write_to_track);
                ++taken;
            }
            EXPECT_GE(s.rc, 0) << c.count;
            EXPECT_EQ(s.text, empty_sample(c.time)) << c.count;
            EXPECT_EQ(s.after, " ") << "the bytes after the text stay blank";
            EXPECT_EQ(s.last, 0) << "the buffer ends with a NUL";
        }
    });
}

// With the car recorder started: the last RMC sentence without its line end, and the held shock.
TEST(app_text_track, a_sample_carries_the_last_sentence_and_the_held_shock)
{
    const std::string rmc = app_gps_test::rmc_at(1711197319, 'A');
    with_sensors([&](sim::board& pcb) {
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gsensor_level = 3;
        sys_status.rec_state = 3;
        rec_car_sensor_gps_sentence_cb((rmc + "\r\n").c_str(), int(rmc.size() + 3));
        pcb.gsensor().shock({0.125f, 2.5f, -0.3125f});
        handler_on_dmtard07_event(TIMER_TICK);
        const sample s = take(wt_write_to_track);
        EXPECT_EQ(s.text, "$BEGIN" + rmc +
                              ";$TIME:0000180000$END $BEGINGSENSOR:+0.12:+2.50:-0.31;$TIME:0000180000$END");
        // 50 ticks later the shock is no longer held; the sentence stays the last one received.
        for (int t = 0; t < GSENSOR_HOLD_TICKS; ++t)
            handler_on_dmtard07_event(TIMER_TICK);
        EXPECT_EQ(take(wt_write_to_track).text,
                  "$BEGIN" + rmc + ";$TIME:0000360000$END $BEGINGSENSOR:+0.00:+0.00:+0.00;$TIME:0000360000$END");
        // A sentence of 99 characters fits whole.
        const std::string long_rmc = "$GPRMC," + std::string(92, '9');
        rec_car_sensor_gps_sentence_cb(long_rmc.c_str(), int(long_rmc.size() + 1));
        EXPECT_EQ(take(wt_write_to_track).text.substr(0, 6 + 99 + 1), "$BEGIN" + long_rmc + ";");
        rec_car_sensor_sensors_stop();
        EXPECT_EQ(take(wt_write_to_track).text, empty_sample("0000720000")) << "stopped: nothing shared";
    });
}

// The extra-data service's form of the writer hands over the same sample.
TEST(app_text_track, the_producer_gives_the_writers_sample)
{
    with_sensors([](sim::board&) {
        const auto producer = [](uint32_t* length, const uint8_t** buffer) {
            wt_text_track_producer(length, buffer);
            return int32_t(0);
        };
        EXPECT_EQ(take(producer).text, empty_sample("0000180000"));
    });
}

// The G-sensor-only writer: its own count, two steps a sample, and its terminator counted.
TEST(app_text_track, the_gsensor_writer_steps_its_count_twice_a_sample)
{
    with_sensors([](sim::board&) {
        for (const char* time : {"0000045000", "0000135000", "0000225000"}) {
            const sample s = take(write_to_gsensor_ext_track);
            EXPECT_GE(s.rc, 0);
            EXPECT_EQ(s.text, std::string("$BEGINGSENSOR:+0.00:+0.00:+0.00;$TIME:") + time + "$END" + '\0');
        }
        EXPECT_EQ(take(wt_write_to_track).text, empty_sample("0000180000")) << "the counts are separate";
    });
}

} // namespace app_text_track_test
