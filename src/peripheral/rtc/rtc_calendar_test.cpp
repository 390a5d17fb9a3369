/*
 * Checks the pure arithmetic of the clock: seconds to calendar record and back, text form,
 * validity check, BCD, the counter window and the offset bytes in the partition table. No task,
 * lock or register is involved; each test calls the conversion functions directly. The first test
 * takes its expected values from the system's date command, so it needs a shell and a date that
 * accepts -d @N. The others compare with fixed numbers, and the tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "src/peripheral/rtc/rtc.h"

namespace rtc_calendar_test {

// The calendar record as `date -u -d @N` gives it.
rtc_tm_t date_tool(rtc_time_t n)
{
    const std::string cmd = "date -u -d @" + std::to_string(n) + " '+%Y %m %d %H %M %S %w %j'";
    FILE* p = popen(cmd.c_str(), "r");
    rtc_tm_t tm{};
    int mon = 0, yday = 0;
    EXPECT_NE(p, nullptr);
    if (!p)
        return tm;
    // %d reads the zero-padded fields as decimal, so "08" is 8; %i would take the leading zero for
    // octal. A result of 8 means that every field was filled.
    EXPECT_EQ(std::fscanf(p, "%d %d %d %d %d %d %d %d", &tm.year, &mon, &tm.mday, &tm.hour, &tm.min,
                          &tm.sec, &tm.wday, &yday), 8) << cmd;
    pclose(p);
    // date counts months and days of the year from 1, the record from 0: for 1972-02-29 it prints
    // 02 and 060, which become 1 and 59.
    tm.mon = mon - 1;
    tm.yday = yday - 1;
    return tm;
}

TEST(rtc_calendar, conversions_agree_with_date_across_2038_and_2100)
{
    const rtc_time_t table[] = {
        0, 1, 86399, 86400, 68169600,  // 1972-02-29
        951782400,                     // 2000-02-29
        978307199,                     // end of 2000
        1711197319,                    // 2024-03-23 12:35:19
        2147483647, 2147483648, 2147483649, // the 32-bit edge in 2038
        4102444799, 4102444800,        // 2099-12-31 23:59:59, 2100-01-01
        4107542399, 4107542400,        // 2100-02-28 end, 2100-03-01 (no 29th)
        4294967295, 4294967296,        // 2106, past 32 unsigned bits
        -1, -86400, -2208988800,       // before 1970, 1900-01-01
    };
    for (rtc_time_t n : table) {
        const rtc_tm_t want = date_tool(n);
        rtc_tm_t got{};
        // ASSERT ends the test here, so a refused conversion is not followed by comparisons of an
        // empty record.
        ASSERT_NE(rtc_gmtime_r(&n, &got), nullptr);
        EXPECT_EQ(got.year, want.year) << n;
        EXPECT_EQ(got.mon, want.mon) << n;
        EXPECT_EQ(got.mday, want.mday) << n;
        EXPECT_EQ(got.hour, want.hour) << n;
        EXPECT_EQ(got.min, want.min) << n;
        EXPECT_EQ(got.sec, want.sec) << n;
        EXPECT_EQ(got.wday, want.wday) << n;
        EXPECT_EQ(got.yday, want.yday) << n;
        // The way back must give the same second, negative counts included.
        EXPECT_EQ(rtc_tm_to_sec(&got), n) << n;
        EXPECT_EQ(rtc_day_of_week(got.year, got.mon, got.mday), want.wday) << n;
    }
}

TEST(rtc_calendar, record_of_a_known_date)
{
    // mon is 2 for March and year is written in full. wday and yday are left at 0 although the
    // date is a Saturday, so the seconds must come from the date and time fields.
    const rtc_tm_t tm{.sec = 19, .min = 35, .hour = 12, .mday = 23, .mon = 2, .year = 2024, .wday = 0, .yday = 0, .isdst = 0};
    rtc_time_t s = rtc_tm_to_sec(&tm);
    EXPECT_EQ(s, 1711197319);
    rtc_tm_t back{};
    EXPECT_EQ(rtc_sec_to_tm_offset(&s, 0, &back), 1);
    EXPECT_EQ(back.wday, 6);
    // 31 days of January, 29 of February in a leap year and 22 full days of March make 82.
    EXPECT_EQ(back.yday, 82);
    EXPECT_STREQ(rtc_asctime(&back), "Sat Mar 23 12:35:19 2024");
    // An offset that moves past midnight moves the date.
    EXPECT_EQ(rtc_sec_to_tm_offset(&s, 12 * 3600, &back), 1);
    EXPECT_EQ(back.mday, 24);
    EXPECT_EQ(back.hour, 0);
    back.wday = 9;
    EXPECT_STREQ(rtc_asctime(&back), "??? Mar 24 00:35:19 2024");
    EXPECT_EQ(rtc_gmtime_r(nullptr, &back), nullptr);
    EXPECT_EQ(rtc_sec_to_tm(nullptr), nullptr);
    // s still reads 12:35:19, so the twelve-hour offset above went into the record and not into s.
    EXPECT_STREQ(rtc_ctime(&s), "Sat Mar 23 12:35:19 2024");
}

TEST(rtc_calendar, check_tm)
{
    struct Case {
        int year, mon, mday, hour, min, sec;
        int result;
    };
    // Accepted years run from 2000 to 2099, with a refused case on either side. Months count from
    // 0, so {2024, 3, 31} is 31 April and month 12 is out of range. Second 60 is refused, so there
    // is no room for a leap second.
    const Case cases[] = {
        {2023, 1, 29, 0, 0, 0, -1}, {2024, 1, 29, 0, 0, 0, 0},  {2100, 0, 1, 0, 0, 0, -1},
        {1999, 11, 31, 0, 0, 0, -1}, {2000, 0, 1, 0, 0, 0, 0},  {2024, 3, 31, 0, 0, 0, -1},
        {2024, 12, 1, 0, 0, 0, -1},  {2024, 0, 0, 0, 0, 0, -1}, {2024, 0, 1, 24, 0, 0, -1},
        {2024, 0, 1, 23, 60, 0, -1}, {2024, 0, 1, 23, 59, 60, -1}, {2099, 11, 31, 23, 59, 59, 0},
    };
    for (const Case& c : cases) {
        const rtc_tm_t tm{.sec = c.sec, .min = c.min, .hour = c.hour, .mday = c.mday, .mon = c.mon,
                          .year = c.year, .wday = 0, .yday = 0, .isdst = 0};
        EXPECT_EQ(rtc_check_tm(&tm), c.result) << c.year << "-" << c.mon + 1 << "-" << c.mday;
    }
}

TEST(rtc_calendar, bcd_and_counter_window)
{
    // Only the last two decimal digits are kept: 123 loses its hundred.
    EXPECT_EQ(rtc_bin2bcd(123), 0x23);
    EXPECT_EQ(rtc_bin2bcd(59), 0x59);
    // The 31-bit counter covers 2000 to 2068: past 2038 the count wraps below 2000 and reads back.
    const rtc_time_t table[] = {RTC_WINDOW_START, 1711197319, 2147483647, 2147483648, 3000000000,
                                RTC_WINDOW_START + 0x7fffffff};
    for (rtc_time_t s : table) {
        const uint32_t c = rtc_sec_to_counter(s);
        EXPECT_EQ(c & RTC_ALARM_ARMED, 0u) << s;
        EXPECT_EQ(rtc_counter_to_sec(c), s) << s;
        // The alarm flag shares the word with the count and must not change the time read from it.
        EXPECT_EQ(rtc_counter_to_sec(c | RTC_ALARM_ARMED), s) << s;
    }
}

TEST(rtc_calendar, partition_table_offset_bytes)
{
    uint8_t block[RTC_PTB_SIZE] = {};
    // -2 is 0xfffffffe. Its low 16 bits go to 0x302 and its high 16 bits to 0x38a, the lower byte
    // first in each pair.
    rtc_ptb_put_offset(block, -2);
    EXPECT_EQ(block[0x302], 0xfe);
    EXPECT_EQ(block[0x303], 0xff);
    EXPECT_EQ(block[0x38a], 0xff);
    EXPECT_EQ(block[0x38b], 0xff);
    EXPECT_EQ(rtc_ptb_get_offset(block), -2);
    rtc_ptb_put_offset(block, 0x12345678);
    EXPECT_EQ(block[0x302], 0x78);
    EXPECT_EQ(block[0x38b], 0x12);
}

} // namespace rtc_calendar_test
