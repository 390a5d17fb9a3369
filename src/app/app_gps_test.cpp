// The car recorder's GPS: the RMC reading, the clock set from it, the OSD and stamp texts, and a
// route from the board's GPS module through the receiver into the handler on its timer slot.
#include "src/app/app_gps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/soc/adc_rtc.h"
#include "src/app/app_gps_test_util.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/uart/uart.h"
#include "tests/support/core_log_lines.h"

namespace {

using app_gps_test::nmea;
using app_gps_test::rmc_at;
using app_gps_test::with_sensors;

// 2024-03-23 12:35:19 UTC, moving at 22.4 knots (41.48 km/h).
const std::string RMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*61";
constexpr rtc_time_t RMC_TIME = 1711197319;

rtc_time_t rtc_now()
{
    rtc_tm_t tm{};
    rtc_get_time(&tm);
    return rtc_tm_to_sec(&tm);
}

void set_rtc(rtc_time_t s)
{
    rtc_tm_t tm{};
    rtc_gmtime_r(&s, &tm);
    rtc_set_time(&tm);
}

TEST(app_gps, rmc_sentences_give_their_time_only_when_valid)
{
    struct Case {
        const char* name;
        std::string sentence;
        bool valid;
        rtc_time_t time; // when valid
    };
    const Case cases[] = {
        {"valid", RMC, true, RMC_TIME},
        {"valid with line end", RMC + "\r\n", true, RMC_TIME},
        {"fraction of seconds", nmea("GPRMC,123519.50,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), true,
         RMC_TIME},
        {"no checksum", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W", true, RMC_TIME},
        {"leap day", nmea("GPRMC,000000,A,4807.038,N,01131.000,E,0,0,290224,,"), true, 1709164800},
        {"void", nmea("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"void lower case", nmea("GPRMC,123519,v,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"status not A", nmea("GPRMC,123519,X,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"five empty fields", nmea("GPRMC,123519,A,,,,,,230324,003.1,W"), false, 0},
        {"checksum bad", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*62", false, 0},
        {"checksum cut", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*6", false, 0},
        {"checksum not hex", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W*G1", false, 0},
        {"another talker", nmea("GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"another sentence", nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), false, 0},
        {"short", "$GPRMC,123519,A,48", false, 0},
        {"empty", "", false, 0},
        {"date with letters", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,23O324,003.1,W"), false, 0},
        {"date cut short", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,2303,003.1,W"), false, 0},
        {"date too long", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,2303245,003.1,W"), false, 0},
        {"date missing", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4"), false, 0},
        {"time with a sign", nmea("GPRMC,-23519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"time empty", nmea("GPRMC,,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"), false, 0},
        {"overlong", nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W," + std::string(60, '0')),
         false, 0},
    };
    for (const Case& c : cases) {
        rtc_tm_t tm{};
        const int32_t r = rec_car_sensor_parse_rmc(c.sentence.c_str(), &tm);
        EXPECT_EQ(r, c.valid ? 1 : 0) << c.name;
        if (r == 1 && c.valid) {
            EXPECT_EQ(rtc_tm_to_sec(&tm), c.time) << c.name;
        }
    }
}

// However a sentence is cut, what remains either reads as the whole sentence's time or not at all:
// a prefix never gives another time.
TEST(app_gps, a_sentence_cut_anywhere_never_gives_a_wrong_time)
{
    for (const std::string& whole : {RMC, RMC + "\r\n", rmc_at(RMC_TIME + 86399, 'A')}) {
        rtc_tm_t full{};
        ASSERT_EQ(rec_car_sensor_parse_rmc(whole.c_str(), &full), 1) << whole;
        int parsed = 0;
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            const std::string part = whole.substr(0, cut);
            rtc_tm_t tm{};
            if (rec_car_sensor_parse_rmc(part.c_str(), &tm) == 0)
                continue;
            ++parsed;
            EXPECT_EQ(rtc_tm_to_sec(&tm), rtc_tm_to_sec(&full)) << "cut at " << cut << ": " << part;
        }
        // Only the cuts that keep the whole date field (and drop the checksum whole) still read.
        EXPECT_LE(parsed, 16) << whole;
    }
}

TEST(app_gps, the_clock_follows_the_gps_time_and_zone_beyond_14_seconds)
{
    // GPS 12:00:00 UTC; zone and the clock before; the clock after (unchanged when equal).
    struct Case {
        int8_t zone;
        rtc_time_t rtc_before;
        int32_t set;
        rtc_time_t rtc_after;
    };
    constexpr rtc_time_t NOON = 1711195200; // 2024-03-23 12:00:00
    const Case cases[] = {
        {8, NOON + 8 * 3600 + 10, 0, NOON + 8 * 3600 + 10},
        {8, NOON + 8 * 3600 + 20, 1, NOON + 8 * 3600},
        {8, NOON + 8 * 3600 - 14, 0, NOON + 8 * 3600 - 14},
        {8, NOON + 8 * 3600 - 15, 1, NOON + 8 * 3600},
        {0, NOON + 60, 1, NOON},
        {-5, NOON, 1, NOON - 5 * 3600},
        {-12, NOON - 86400, 1, NOON - 12 * 3600},
    };
    with_sensors([&](sim::board&) {
        for (const Case& c : cases) {
            app_pref_live()->time_zone = c.zone;
            set_rtc(c.rtc_before);
            EXPECT_EQ(rec_car_sensor_gps_adjust_rtc(rmc_at(NOON, 'A').c_str()), c.set) << int(c.zone);
            EXPECT_NEAR(double(rtc_now()), double(c.rtc_after), 1.0) << int(c.zone) << " " << c.rtc_before;
        }
        // A date the calendar does not have is refused with its message.
        set_rtc(NOON);
        printk("-- bad date --");
        EXPECT_EQ(rec_car_sensor_gps_adjust_rtc(nmea("GPRMC,120000,A,4807.038,N,01131.000,E,0,0,290223,,").c_str()), 0);
        EXPECT_EQ(rec_car_sensor_gps_adjust_rtc(RMC.substr(0, 30).c_str()), 0);
        const auto after = core_log_after("-- bad date --");
        EXPECT_EQ(std::count(after.begin(), after.end(), "rec_car_sensor_gps_adjust_rtc(): tm struct not valid."), 2);
        EXPECT_NEAR(double(rtc_now()), double(NOON), 1.0);
    });
}

// The handler checks the clock on every tenth tick, and only against a sentence the receiver sent
// since the tick before with GPS on: an old sentence would pin the clock to its time.
TEST(app_gps, the_handler_sets_the_clock_only_from_new_sentences_with_gps_on)
{
    constexpr rtc_time_t ROUTE = 1711197300, OFF = 60;
    struct Case {
        const char* name;
        uint8_t gps_on;
        bool new_each_tick; // else one sentence at the first tick, then nothing
        int ticks;
        bool set;
    };
    const Case cases[] = {
        {"moving, 9 ticks", 1, true, 9, false},
        {"moving, 10 ticks", 1, true, 10, true},
        {"gps off", 0, true, 30, false},
        {"receiver stopped", 1, false, 30, false},
    };
    with_sensors([&](sim::board&) {
        for (const Case& c : cases) {
            rec_car_sensor_gps_reset();
            ASSERT_EQ(rec_car_sensor_sensors_start(true), 0);
            app_pref_live()->gps_on = c.gps_on;
            app_pref_live()->time_zone = 0;
            set_rtc(ROUTE + OFF);
            for (int t = 0; t < c.ticks; ++t) {
                if (c.new_each_tick || t == 0) {
                    const std::string s = rmc_at(ROUTE + t, 'A');
                    rec_car_sensor_gps_sentence_cb(s.c_str(), int(s.size() + 1));
                }
                rec_car_sensor_gps_timer_handler(TIMER_TICK);
            }
            const rtc_time_t last = ROUTE + c.ticks - 1;
            if (c.set)
                EXPECT_NEAR(double(rtc_now()), double(last), 1.0) << c.name;
            else
                EXPECT_NEAR(double(rtc_now()), double(ROUTE + OFF), 1.0) << c.name;
            rec_car_sensor_sensors_stop();
        }
    });
}

TEST(app_gps, sentences_are_taken_by_kind_cut_to_99_bytes_and_read_back_clean)
{
    with_sensors([](sim::board&) {
        char out[GPS_SENTENCE_SIZE];
        // Not started: nothing is taken, readers see an empty sentence.
        rec_car_sensor_gps_sentence_cb(RMC.c_str(), int(RMC.size() + 1));
        rec_car_sensor_get_gps_sentence(out, sizeof out);
        EXPECT_STREQ(out, "");
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);

        // Each line follows the one before: what the buffer holds after it.
        struct Case {
            const char* name;
            std::string line;
            int length; // as the receiver gives it (the text and its NUL); -1: the line's own
            std::string rmc_after;
        };
        const std::string long_rmc = "$GPRMC," + std::string(143, '1');
        const Case cases[] = {
            {"rmc", RMC + "\r\n", -1, RMC},
            {"vtg elsewhere", nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), -1, RMC},
            {"gga ignored", nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), -1, RMC},
            {"five bytes", "$GPRM", -1, RMC},
            {"zero length", "$GPRMC,2,A", 0, RMC},
            {"negative length", "$GPRMC,2,A", -5, RMC},
            {"blanks trimmed", "$GPRMC,1,A   \r\n  ", -1, "$GPRMC,1,A"},
            {"150 bytes cut to 99", long_rmc, -1, long_rmc.substr(0, 99)},
            {"no read past the length", RMC + "garbage", int(RMC.size()) + 1, RMC},
            {"a length shorter than the text", RMC, 21, RMC.substr(0, 20)},
        };
        for (const Case& c : cases) {
            rec_car_sensor_gps_sentence_cb(c.line.c_str(), c.length == -1 ? int(c.line.size() + 1) : c.length);
            rec_car_sensor_get_gps_sentence(out, sizeof out);
            EXPECT_EQ(std::string(out), c.rmc_after) << c.name;
        }
        // A reader's smaller buffer gets a terminated prefix.
        rec_car_sensor_gps_sentence_cb(RMC.c_str(), int(RMC.size() + 1));
        char small[10];
        rec_car_sensor_get_gps_sentence(small, sizeof small);
        EXPECT_STREQ(small, "$GPRMC,12");
        rec_car_sensor_sensors_stop();
        rec_car_sensor_get_gps_sentence(out, sizeof out);
        EXPECT_STREQ(out, "") << "stopped: the sentence is no longer shared";
    });
}

// Step by step as the handler builds them: the fix byte, the stamp text the date stamp burns in
// and the OSD speed text.
TEST(app_gps, position_and_speed_texts_follow_the_display_choices)
{
    const std::string rmc_85 = nmea("GPRMC,123519,A,4807.038,S,01131.000,W,045.9,084.4,230324,003.1,W"); // 85.01 km/h
    struct Case {
        const char* name;
        std::string sentence;
        uint8_t gps_on, location;
        int16_t speed;
        uint8_t fix;
        std::string stamp, osd;
    };
    const Case cases[] = {
        {"position and speed", RMC, 1, 1, 1, 1, "N048.1173 E011.5167 041.48KMH", "041.48KMH"},
        {"south west", rmc_85, 1, 1, 1, 1, "S048.1173 W011.5167 085.01KMH", "085.01KMH"},
        {"position hidden", RMC, 1, 2, 1, 1, std::string(19, ' ') + " 041.48KMH", "041.48KMH"},
        {"no position", RMC, 1, 0, 1, 1, "041.48KMH", "041.48KMH"},
        {"no speed", RMC, 1, 1, 0, 1, "N048.1173 E011.5167          ", "         "},
        {"within 80", RMC, 1, 1, 4, 1, "N048.1173 E011.5167 041.48KMH", "041.48KMH"},
        {"above 80", rmc_85, 1, 0, 4, 1, "         ", "085.01KMH"},
        {"within 90", rmc_85, 1, 0, 5, 1, "085.01KMH", "085.01KMH"},
        {"above 60", RMC, 1, 0, 8, 1, "041.48KMH", "041.48KMH"},
        {"choice 9", RMC, 1, 1, 9, 1, "N048.1173 E011.5167 ", "041.48KMH"},
        {"void", nmea("GPRMC,123519,V,,,,,,,230324,,"), 1, 1, 1, 0, "N000.0000 E000.0000 000.00KMH", "000.00KMH"},
        {"nothing received", "", 1, 1, 1, 0, "N000.0000 E000.0000 000.00KMH", "000.00KMH"},
        {"bad checksum", RMC.substr(0, RMC.size() - 1) + "0", 1, 1, 1, 0, "N000.0000 E000.0000 000.00KMH",
         "000.00KMH"},
        {"gps off", RMC, 0, 1, 1, 0, "", ""},
    };
    with_sensors([&](sim::board&) {
        for (const Case& c : cases) {
            rec_car_sensor_gps_reset();
            ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
            app_pref_t& p = *app_pref_live();
            p.gps_on = c.gps_on;
            p.gps_location_display = c.location;
            p.gps_speed_display = c.speed;
            sys_status.gps_fix = 7;
            rec_car_sensor_gps_sentence_cb(c.sentence.c_str(), int(c.sentence.size() + 1));
            rec_car_sensor_gps_timer_handler(TIMER_TICK);
            EXPECT_EQ(sys_status.gps_fix, c.fix) << c.name;
            char stamp[GPS_STAMP_TEXT_SIZE];
            rec_car_sensor_get_gps_stamp(stamp, sizeof stamp);
            EXPECT_EQ(std::string(stamp), c.stamp) << c.name;
            const std::u16string osd(rec_car_sensor_gps().osd_speed);
            EXPECT_EQ(osd, std::u16string(c.osd.begin(), c.osd.end())) << c.name;
            rec_car_sensor_sensors_stop();
        }
    });
}

// A receiver that keeps sending one sentence has lost its fix: after the third repeat the fix
// goes, and a new sentence brings it back.
TEST(app_gps, a_repeated_sentence_loses_the_fix)
{
    with_sensors([](sim::board&) {
        ASSERT_EQ(rec_car_sensor_sensors_start(false), 0);
        app_pref_live()->gps_on = 1;
        rec_car_sensor_gps_sentence_cb(RMC.c_str(), int(RMC.size() + 1));
        std::vector<int> fix;
        for (int t = 0; t < 5; ++t) {
            rec_car_sensor_gps_timer_handler(TIMER_TICK);
            fix.push_back(sys_status.gps_fix);
        }
        const std::string next = rmc_at(RMC_TIME + 1, 'A');
        rec_car_sensor_gps_sentence_cb(next.c_str(), int(next.size() + 1));
        rec_car_sensor_gps_timer_handler(TIMER_TICK);
        fix.push_back(sys_status.gps_fix);
        EXPECT_EQ(fix, (std::vector<int>{1, 1, 1, 0, 0, 1}));
        EXPECT_EQ(rec_car_sensor_gps().gps_repeat, 0u);
        rec_car_sensor_sensors_stop();
    });
}

// The whole path on the board: the GPS module sends a route on UART 0, the receiver's task hands
// each line to the callback, and the handler on timer slot 1 sets the clock, an hour ahead for the
// zone, within ten seconds. When the receiver stops, the clock runs on by itself.
TEST(app_gps, a_route_from_the_receiver_sets_the_clock_and_a_silent_receiver_leaves_it)
{
    constexpr rtc_time_t ROUTE = 1711197300;
    constexpr int8_t ZONE = 1;
    with_sensors([&](sim::board& pcb) {
        uart_init();
        pcb.plug_line();
        ASSERT_EQ(gps_mgr_init(), 0);
        ASSERT_EQ(gps_mgr_open(GPS_PROGIN_NAME), 0);
        app_pref_live()->gps_on = 1;
        app_pref_live()->time_zone = ZONE;
        set_rtc(ROUTE + 3600 - 60);
        std::vector<std::string> route;
        for (int s = 0; s < 40; ++s)
            route.push_back(rmc_at(ROUTE + s, 'A'));
        ASSERT_EQ(rec_car_sensor_sensors_start(true), 0);
        pcb.gps().play(route);
        const uint32_t start = app_test::now_ms();
        app_gps_test::run_timers(10500);
        // The sentence the handler reads is up to a second old (its transit at 9600 baud and the
        // tick's phase), and the clock counts whole seconds: the route's time within 2 s.
        EXPECT_NEAR(double(rtc_now()), double(ROUTE + 3600 + 10), 2.0) << "set within 10 s of the route's start";
        EXPECT_EQ(sys_status.gps_fix, 1);
        pcb.gps().stop();
        app_gps_test::run_timers(40000);
        const double ran = (app_test::now_ms() - start) / 1000.0;
        EXPECT_NEAR(double(rtc_now()), double(ROUTE + 3600) + ran, 2.0) << "the clock runs on without the receiver";
        EXPECT_EQ(sys_status.gps_fix, 0) << "a silent receiver has no fix";
        rec_car_sensor_sensors_stop();
        pcb.unplug_line();
    });
}

} // namespace
