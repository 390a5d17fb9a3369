#include "src/peripheral/gps/nmea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace nmea_test {

// "$body*CS" with the checksum a receiver would send.
std::string sentence(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char cs[4];
    std::snprintf(cs, sizeof cs, "%02X", sum);
    return "$" + body + "*" + cs + "\r\n";
}

struct NmeaParse : ::testing::Test {
    nmea_state_t st;
    std::vector<std::string> reports;
    static NmeaParse* current;

    void SetUp() override
    {
        nmea_state_init(&st);
        current = this;
        gps_report_set_sink([](int, const char* text) { current->reports.push_back(text); });
    }
    void TearDown() override { gps_report_set_sink(nullptr); }

    uint32_t parse(const std::string& s) { return nmea_parse(s.c_str(), &st); }
    bool reported(const std::string& part) const
    {
        for (const std::string& r : reports)
            if (r.find(part) != std::string::npos)
                return true;
        return false;
    }
};
NmeaParse* NmeaParse::current = nullptr;

TEST_F(NmeaParse, rmc_fix_on_a_fresh_state)
{
    const uint32_t mask = parse(sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230324,003.1,W"));
    EXPECT_EQ(mask & ~(NMEA_CLEAR | NMEA_REPORT),
              NMEA_TIME | NMEA_LATLON | NMEA_SPEED | NMEA_TRACK | NMEA_STATUS | NMEA_MODE);
    EXPECT_NEAR(st.data.fix.lat, 48.1173, 1e-9);
    EXPECT_NEAR(st.data.fix.lon, 11.516667, 1e-6);
    EXPECT_NEAR(st.data.fix.speed, 11.5235, 1e-4);
    EXPECT_DOUBLE_EQ(st.data.fix.track, 84.4);
    EXPECT_EQ(st.date.year, 124);
    EXPECT_EQ(st.date.mon, 2);
    EXPECT_EQ(st.date.mday, 23);
    EXPECT_DOUBLE_EQ(st.data.fix.time, 1711197319.0);
    EXPECT_EQ(st.data.fix.mode, NMEA_MODE_2D);
    EXPECT_EQ(st.data.status, 1);
    EXPECT_STREQ(st.data.tag, "RMC");
}

TEST_F(NmeaParse, two_digit_year_is_20yy_and_midnight_advances_the_day)
{
    parse(sentence("GPRMC,235959,A,4807.038,N,01131.000,E,0,0,230394,,"));
    EXPECT_EQ(st.date.year, 194);
    const double before = st.data.fix.time;
    // GGA carries no date: the hour going back from 23 to 00 moves to the next day.
    const uint32_t mask = parse(sentence("GPGGA,000001,4807.038,N,01131.000,E,1,05,1.0,10.0,M,47.0,M,,"));
    EXPECT_TRUE(mask & NMEA_TIME);
    EXPECT_EQ(st.date.mday, 24);
    EXPECT_DOUBLE_EQ(st.data.fix.time - before, 2.0);
}

TEST_F(NmeaParse, gga_before_any_year_gives_no_time)
{
    const uint32_t mask = parse(sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    EXPECT_FALSE(mask & NMEA_TIME);
    EXPECT_TRUE(mask & NMEA_ALTITUDE);
    EXPECT_EQ(st.data.fix.mode, NMEA_MODE_3D);
    EXPECT_DOUBLE_EQ(st.data.separation, 46.9);
    EXPECT_TRUE(reported("can't use GGA time until after ZDA or RMC has supplied a year."));
}

TEST_F(NmeaParse, gsv_sky_view_and_all_zero_azimuths)
{
    uint32_t mask = parse(sentence("GPGSV,1,1,02,05,40,083,46,12,20,200,41"));
    EXPECT_EQ(mask & NMEA_SATELLITE, NMEA_SATELLITE);
    EXPECT_EQ(st.data.satellites_visible, 2);
    EXPECT_EQ(st.data.azimuth[1], 200);
    mask = parse(sentence("GPGSV,1,1,02,05,40,000,46,12,20,000,41"));
    EXPECT_EQ(mask & NMEA_ERROR, NMEA_ERROR);
    EXPECT_EQ(st.data.satellites_visible, 0);
    EXPECT_EQ(st.data.prn[0], 0);
}

// More satellites in view than the sky-view table holds (20): the table never grows past its
// end, the fields behind it in the parse state stay as they were, and the group is refused.
TEST_F(NmeaParse, gsv_with_more_satellites_than_the_table_holds)
{
    // Satellites first to first + n - 1, four to a sentence.
    const auto gsv = [](int part, int parts, int in_view, int first, int n) {
        std::string body = "GPGSV," + std::to_string(parts) + "," + std::to_string(part) + "," + std::to_string(in_view);
        for (int prn = first; prn < first + n; ++prn)
            body += "," + std::to_string(prn) + ",45," + std::to_string(100 + prn) + ",40";
        return sentence(body);
    };
    struct Case {
        const char* what;
        std::vector<std::string> sentences;
    };
    std::vector<std::string> six_parts, repeated_part;
    for (int part = 1; part <= 6; ++part)
        six_parts.push_back(gsv(part, 6, 24, 4 * part - 3, 4));
    // A receiver that never sends part 1 again: the table is never cleared between groups.
    repeated_part.push_back(gsv(1, 2, 4, 1, 4));
    for (int i = 0; i < 5; ++i)
        repeated_part.push_back(gsv(2, 3, 24, 5 + 4 * i, 4));
    const Case cases[] = {{"24 satellites in six sentences", six_parts},
                          {"part 2 over and over", repeated_part}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nmea_state_init(&st);
        reports.clear();
        std::strcpy(st.data.tag, "GSV");
        std::memset(st.data.reserved, 0x5a, sizeof st.data.reserved);
        const gps_data_t before = st.data;
        uint32_t mask = 0;
        for (const std::string& s : c.sentences) {
            mask = parse(s);
            ASSERT_LE(st.data.satellites_visible, NMEA_MAX_CHANNELS) << s;
            // The neighbours of the table.
            EXPECT_EQ(st.data.cycle, before.cycle);
            EXPECT_EQ(st.data.mincycle, before.mincycle);
            EXPECT_EQ(std::memcmp(st.data.reserved, before.reserved, sizeof before.reserved), 0);
            EXPECT_EQ(st.data.skyview_time, before.skyview_time);
            EXPECT_EQ(st.data.satellites_used, before.satellites_used);
            EXPECT_EQ(st.spare_d0, 0.0);
            for (int i = 0; i < st.data.satellites_visible; ++i)
                EXPECT_EQ(st.data.azimuth[i], 100 + st.data.prn[i]) << "satellite " << i;
        }
        EXPECT_TRUE(reported("internal error - too many satellites!"));
        // The group that overflowed is not taken: no sky view from it.
        EXPECT_EQ(mask & NMEA_SATELLITE, 0u);
        EXPECT_EQ(mask & NMEA_ERROR, NMEA_ERROR);
        EXPECT_EQ(st.data.satellites_visible, 0);
    }
    // Twenty fit, and the next group is read afresh.
    nmea_state_init(&st);
    for (int part = 1; part <= 5; ++part)
        parse(gsv(part, 5, 20, 4 * part - 3, 4));
    EXPECT_EQ(st.data.satellites_visible, 20);
    EXPECT_EQ(st.data.prn[19], 20);
    EXPECT_EQ(st.data.azimuth[19], 120);
    EXPECT_EQ(parse(gsv(1, 1, 2, 40, 2)) & NMEA_SATELLITE, NMEA_SATELLITE);
    EXPECT_EQ(st.data.satellites_visible, 2);
    EXPECT_EQ(st.data.prn[0], 40);
}

TEST_F(NmeaParse, gsa_used_satellites_and_dop)
{
    const uint32_t mask = parse(sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"));
    EXPECT_EQ(mask & (NMEA_MODE | NMEA_USED | NMEA_DOP), NMEA_MODE | NMEA_USED | NMEA_DOP);
    EXPECT_EQ(st.data.fix.mode, 3);
    EXPECT_EQ(st.data.satellites_used, 5);
    EXPECT_EQ(st.data.used[4], 24);
    EXPECT_DOUBLE_EQ(st.data.dop[2], 2.5);
    EXPECT_DOUBLE_EQ(st.data.dop[3], 1.3);
    EXPECT_DOUBLE_EQ(st.data.dop[4], 2.1);
}

// Malformed sentences: each gives its mask, and leaves the position, the date and the lists
// as they were.
TEST_F(NmeaParse, malformed_sentences_change_nothing)
{
    struct Case {
        const char* what;
        std::string text;
        uint32_t mask;
    };
    const std::string good = sentence("GPRMC,101010,A,4807.038,N,01131.000,E,1.0,10.0,230324,,");
    std::string bad_sum = good;
    bad_sum[bad_sum.find('*') + 1] ^= 1;
    const std::string too_many_sats =
        sentence("GPGSA,A,3,1,2,3,4,5,6,7,8,9,1,2,3,4,5,6,7,8,9,1,2,3,4,5,6,7,8,1.0,1.0,1.0");
    const Case cases[] = {
        {"bad checksum", bad_sum, NMEA_ERROR},
        {"checksum not hex", "$GPRMC,101010,A,4807.038,N,01131.000,E,1.0,10.0,230324,,*ZZ", NMEA_ERROR},
        {"92 characters", "$GPRMC," + std::string(85, '1'), NMEA_ONLINE},
        {"rmc missing fields", sentence("GPRMC,101010,A,4807.038"), NMEA_ONLINE},
        {"gsa missing fields", sentence("GPGSA,A,3,04,05"), NMEA_ONLINE},
        {"gsa too many satellites", too_many_sats, NMEA_ERROR},
        {"gsv field count", sentence("GPGSV,1,1,01,05,40"), NMEA_ERROR},
        {"zda missing year", sentence("GPZDA,101010,23,03,,00,00"), NMEA_ERROR},
        {"rmc short time", sentence("GPRMC,1010,A,4807.038,N,01131.000,E,1.0,10.0,230324,,"), NMEA_ERROR},
        {"rmc short date", sentence("GPRMC,101010,A,4807.038,N,01131.000,E,1.0,10.0,2303,,"), NMEA_ERROR},
        {"gga short time", sentence("GPGGA,10,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), NMEA_ERROR},
        {"gll short time", sentence("GPGLL,4807.038,N,01131.000,E,1,A,A"), NMEA_ERROR},
        {"zda short time", sentence("GPZDA,1,23,03,2024,00,00"), NMEA_ERROR},
        {"unknown sentence", sentence("GPXYZ,1,2,3"), 0},
    };
    for (const Case& c : cases) {
        nmea_state_init(&st);
        ASSERT_EQ(parse(good) & NMEA_TIME, NMEA_TIME);
        parse(sentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"));
        const gps_data_t before = st.data;
        const nmea_date_t date = st.date;
        const uint32_t mask = parse(c.text);
        EXPECT_EQ(mask & ~(NMEA_CLEAR | NMEA_REPORT), c.mask) << c.what;
        EXPECT_EQ(std::memcmp(&before.fix, &st.data.fix, sizeof before.fix), 0) << c.what;
        EXPECT_EQ(std::memcmp(before.used, st.data.used, sizeof before.used), 0) << c.what;
        EXPECT_EQ(std::memcmp(before.dop, st.data.dop, sizeof before.dop), 0) << c.what;
        EXPECT_EQ(before.satellites_used, st.data.satellites_used) << c.what;
        EXPECT_EQ(std::memcmp(&date, &st.date, sizeof date), 0) << c.what;
    }
}

TEST_F(NmeaParse, overlong_fields_are_cut_and_stay_inside_the_record)
{
    // A latitude of 30 digits is read as its first 20.
    const std::string lat = "4807.0380000000000000000000000";
    const uint32_t mask = parse(sentence("GPGLL," + lat + ",N,01131.000,E,101010,A"));
    EXPECT_TRUE(mask & NMEA_LATLON);
    EXPECT_NEAR(st.data.fix.lat, 48.1173, 1e-9);
    // The most fields a sentence can have: every entry past them points at the empty end.
    const std::string commas = "$GP" + std::string(88, ',');
    ASSERT_EQ(commas.size(), size_t(NMEA_MAX_SENTENCE));
    parse(commas);
    for (int i = 1; i < NMEA_MAX_FIELDS; ++i)
        EXPECT_STREQ(st.field[i], "") << i;
}

TEST(nmea, mask_text)
{
    EXPECT_STREQ(nmea_mask_text(NMEA_TIME | NMEA_LATLON), "{TIME|LATLON}");
    EXPECT_STREQ(nmea_mask_text(0), "}");
    // Every bit named does not fit the buffer: the text is cut, not written past it.
    const std::string all = nmea_mask_text(0xffffffffu);
    EXPECT_EQ(all.size(), 172u);
    EXPECT_EQ(all.substr(0, 15), "{ONLINE|TIME|TI");
}

TEST(nmea, mkgmtime)
{
    struct Case {
        nmea_date_t date;
        int64_t seconds;
    };
    const Case cases[] = {
        {{.sec = 0, .min = 0, .hour = 0, .mday = 1, .mon = 0, .year = 70, .wday = 0, .yday = 0, .isdst = 0}, 0},
        {{.sec = 19, .min = 35, .hour = 12, .mday = 23, .mon = 2, .year = 124, .wday = 0, .yday = 0, .isdst = 0}, 1711197319},
        {{.sec = 0, .min = 0, .hour = 0, .mday = 29, .mon = 1, .year = 100, .wday = 0, .yday = 0, .isdst = 0}, 951782400},
        {{.sec = 7, .min = 14, .hour = 3, .mday = 19, .mon = 0, .year = 138, .wday = 0, .yday = 0, .isdst = 0}, 2147483647},
        {{.sec = 0, .min = 0, .hour = 0, .mday = 1, .mon = 2, .year = 200, .wday = 0, .yday = 0, .isdst = 0}, 4107542400},
        {{.sec = 0, .min = 0, .hour = 0, .mday = 1, .mon = 12, .year = 123, .wday = 0, .yday = 0, .isdst = 0}, 1704067200}, // month 12 = next January
    };
    for (const Case& c : cases)
        EXPECT_EQ(nmea_mkgmtime(&c.date), c.seconds) << c.seconds;
}

TEST(nmea, wgs84_separation_on_the_grid_and_between)
{
    struct Case {
        double lat, lon, sep;
    };
    const Case cases[] = {
        {-90, -180, -30}, {90, 170, 13}, {-80, -180, -53}, {-80, -170, -54}, {-80, 180, -53},
        {0, -180, 22}, {0, 0, 18}, {0, 60, -62}, {0, 80, -102},
        {0, 5, 15},          // halfway between 18 and 12 on the equator
        {-85, -180, -41.5},  // halfway between -30 and -53
        {200, 0, 0},         // outside the grid
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wgs84_separation(c.lat, c.lon), c.sep, 1e-9) << c.lat << "," << c.lon;
}

// A track written as a GPX file, turned into sentences by gpsbabel, parsed back: every fix must
// carry the track point's own values.
TEST_F(NmeaParse, gpsbabel_track_parses_to_its_own_points)
{
    struct Point {
        double lat, lon, ele, course, speed; // speed in m/s
        const char* time;
        int64_t epoch;
    };
    const Point points[] = {
        {48.1173, 11.516667, 545.4, 84.4, 11.5235, "2024-03-23T12:35:19Z", 1711197319},
        {48.1183, 11.518667, 546.0, 90.0, 12.0, "2024-03-23T12:35:20Z", 1711197320},
        {-33.8568, -151.2153, 12.5, 270.5, 0.5, "2038-01-19T03:14:07Z", 2147483647},
        {-33.8578, -151.2163, 13.0, 271.0, 30.0, "2038-01-19T03:14:09Z", 2147483649},
    };
    char dir[] = "/tmp/nmea_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string gpx = std::string(dir) + "/track.gpx";
    const std::string nmea = std::string(dir) + "/track.nmea";
    {
        std::ofstream f(gpx);
        f << "<?xml version=\"1.0\"?>\n<gpx version=\"1.0\" creator=\"test\" "
             "xmlns=\"http://www.topografix.com/GPX/1/0\"><trk><name>t</name><trkseg>\n";
        for (const Point& p : points) {
            char line[512];
            std::snprintf(line, sizeof line,
                          "<trkpt lat=\"%.6f\" lon=\"%.6f\"><ele>%.1f</ele><time>%s</time>"
                          "<course>%.1f</course><speed>%.4f</speed><fix>3d</fix><sat>7</sat>"
                          "<hdop>1.2</hdop><vdop>1.5</vdop><pdop>1.9</pdop></trkpt>\n",
                          p.lat, p.lon, p.ele, p.time, p.course, p.speed);
            f << line;
        }
        f << "</trkseg></trk></gpx>\n";
    }
    const std::string cmd = "gpsbabel -i gpx -f " + gpx + " -o nmea,gpgsa=1 -F " + nmea;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::ifstream in(nmea);
    std::string line;
    size_t point = 0;
    int sentences = 0;
    while (std::getline(in, line)) {
        ++sentences;
        // A fresh state per point, as the GPS manager parses: the year, once known, is kept.
        if (line.compare(3, 3, "RMC") == 0)
            nmea_state_init(&st);
        const uint32_t mask = parse(line + "\r\n");
        ASSERT_FALSE(mask & NMEA_ERROR) << line;
        if (line.compare(3, 3, "GGA") != 0)
            continue;
        // RMC then GGA of the same point: the whole fix is in.
        ASSERT_LT(point, std::size(points));
        const Point& p = points[point++];
        EXPECT_NEAR(st.data.fix.lat, p.lat, 2e-5) << line;
        EXPECT_NEAR(st.data.fix.lon, p.lon, 2e-5) << line;
        EXPECT_NEAR(st.data.fix.alt, p.ele, 1e-3) << line;
        EXPECT_NEAR(st.data.fix.track, p.course, 1e-2) << line;
        EXPECT_NEAR(st.data.fix.speed, p.speed, 0.01) << line;
        EXPECT_DOUBLE_EQ(st.data.fix.time, double(p.epoch)) << line;
        EXPECT_EQ(st.data.fix.mode, NMEA_MODE_3D) << line;
        EXPECT_EQ(st.data.satellites_used, 7) << line;
    }
    EXPECT_EQ(point, std::size(points));
    EXPECT_GE(sentences, 12);
    EXPECT_DOUBLE_EQ(st.data.dop[3], 1.2);
    std::remove(gpx.c_str());
    std::remove(nmea.c_str());
    rmdir(dir);
}

} // namespace nmea_test
