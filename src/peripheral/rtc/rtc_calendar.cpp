// Calendar conversions between seconds since 1970 (UTC) and the broken-down record.
#include <cstdio>

#include "src/peripheral/rtc/rtc.h"

namespace {

constexpr rtc_time_t SECS_PER_DAY = 86400;
// Indexed by leap year, then month from 0. The thirteenth entry is the length of the year, which
// lets rtc_check_tm work out December as 365 - 334 = 31.
constexpr int DAYS_BEFORE[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};
constexpr const char* DAY_NAMES[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTH_NAMES[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int year_days(int year) { return rtc_leap_year(year) ? 366 : 365; }

// Days from 1970-01-01 to the first day of year.
rtc_time_t days_to_year(int year)
{
    // At most one of the two loops runs: 1972 gives 730, and 1968 gives -731, the lengths of 1968
    // and 1969 taken away.
    rtc_time_t days = 0;
    for (int y = 1970; y < year; ++y)
        days += year_days(y);
    for (int y = year; y < 1970; ++y)
        days -= year_days(y);
    return days;
}

// Division in C++ rounds towards zero; this takes one off when the signs differ and there is a
// remainder, so one second before 1970 falls on day -1 and not day 0.
rtc_time_t floor_div(rtc_time_t a, rtc_time_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

const char* name_or_unknown(const char* const* names, int count, int index)
{
    return index >= 0 && index < count ? names[index] : "???";
}

} // namespace

bool rtc_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

rtc_time_t rtc_tm_to_sec(const rtc_tm_t* tm)
{
    // A month out of range is taken as January, to stay inside the table. The other fields are
    // simply added, so 32 January comes out as 1 February.
    const int mon = tm->mon >= 0 && tm->mon < 12 ? tm->mon : 0;
    const rtc_time_t days = days_to_year(tm->year) + DAYS_BEFORE[rtc_leap_year(tm->year)][mon] + tm->mday - 1;
    // Minutes and hours are widened before multiplying, so the products are not formed in 32 bits.
    return tm->sec + 60 * rtc_time_t(tm->min) + 3600 * rtc_time_t(tm->hour) + SECS_PER_DAY * days;
}

int rtc_sec_to_tm_offset(const rtc_time_t* seconds, rtc_time_t offset, rtc_tm_t* tm)
{
    rtc_time_t days = floor_div(*seconds, SECS_PER_DAY);
    // The offset can push the rest outside its day, so it is divided again: 0 seconds with an
    // offset of -3600 becomes day -1 at 82800, which is 23:00.
    rtc_time_t rest = *seconds - days * SECS_PER_DAY + offset;
    days += floor_div(rest, SECS_PER_DAY);
    rest -= floor_div(rest, SECS_PER_DAY) * SECS_PER_DAY;

    tm->hour = int32_t(rest / 3600);
    tm->min = int32_t(rest % 3600 / 60);
    tm->sec = int32_t(rest % 60);
    // 1970-01-01 was a Thursday, hence the 4; the second modulo keeps days before 1970 from giving
    // a negative weekday.
    tm->wday = int32_t(((days + 4) % 7 + 7) % 7);

    int year = 1970;
    while (days >= year_days(year))
        days -= year_days(year++);
    // Steps back first and then adds that year's length, so days ends up as the day within year,
    // counted from 0.
    while (days < 0)
        days += year_days(--year);
    tm->year = year;
    tm->yday = int32_t(days);
    const int* before = DAYS_BEFORE[rtc_leap_year(year)];
    // Searches down from December and stops at January at the latest, whose entry is 0. Day 59 of
    // a leap year is below 60 but not 31, so it is 29 February.
    int mon = 11;
    while (before[mon] > days)
        --mon;
    tm->mon = mon;
    tm->mday = int32_t(days - before[mon] + 1);
    return 1;
}

rtc_tm_t* rtc_gmtime_r(const rtc_time_t* seconds, rtc_tm_t* tm)
{
    if (seconds == nullptr || tm == nullptr)
        return nullptr;
    rtc_sec_to_tm_offset(seconds, 0, tm);
    return tm;
}

rtc_tm_t* rtc_sec_to_tm(const rtc_time_t* seconds)
{
    // The one static record is overwritten by the next call; callers that may overlap need
    // rtc_gmtime_r.
    static rtc_tm_t tm;
    return rtc_gmtime_r(seconds, &tm);
}

char* rtc_asctime_r(char* buffer, const rtc_tm_t* tm)
{
    if (buffer == nullptr || tm == nullptr)
        return nullptr;
    const int n = std::snprintf(buffer, RTC_ASCTIME_SIZE, "%3s %3s %02d %02d:%02d:%02d %04d",
                                name_or_unknown(DAY_NAMES, 7, tm->wday),
                                name_or_unknown(MONTH_NAMES, 12, tm->mon), tm->mday, tm->hour, tm->min,
                                tm->sec, tm->year);
    // The usual text is 24 characters with no newline. A longer result that was cut short is
    // reported as null.
    return n > 0 && n < RTC_ASCTIME_SIZE ? buffer : nullptr;
}

char* rtc_asctime(const rtc_tm_t* tm)
{
    static char buffer[RTC_ASCTIME_SIZE];
    return rtc_asctime_r(buffer, tm);
}

char* rtc_ctime_r(char* buffer, const rtc_time_t* seconds)
{
    rtc_tm_t tm;
    return rtc_gmtime_r(seconds, &tm) ? rtc_asctime_r(buffer, &tm) : nullptr;
}

char* rtc_ctime(const rtc_time_t* seconds)
{
    // Separate from the buffer in rtc_asctime, so neither call overwrites the other's text.
    static char buffer[RTC_ASCTIME_SIZE];
    return rtc_ctime_r(buffer, seconds);
}

int rtc_check_tm(const rtc_tm_t* tm)
{
    // The month is checked before it indexes the table below. Weekday and day of year are not
    // looked at.
    if (tm->year < 2000 || tm->year > 2099 || tm->mon < 0 || tm->mon > 11 || tm->hour < 0 ||
        tm->hour >= 24 || tm->min < 0 || tm->min >= 60 || tm->sec < 0 || tm->sec >= 60)
        return -1;
    const int* before = DAYS_BEFORE[rtc_leap_year(tm->year)];
    const int month_days = before[tm->mon + 1] - before[tm->mon];
    return tm->mday >= 1 && tm->mday <= month_days ? 0 : -1;
}

int rtc_day_of_week(int year, int mon, int mday)
{
    const int m = mon >= 0 && mon < 12 ? mon : 0;
    // mon counts from 0 as in rtc_tm_t. For 2000-01-01 this is 10957, and (10957 + 4) % 7 = 6, a
    // Saturday.
    const rtc_time_t days = days_to_year(year) + DAYS_BEFORE[rtc_leap_year(year)][m] + mday - 1;
    return int(((days + 4) % 7 + 7) % 7);
}

uint8_t rtc_bin2bcd(unsigned value)
{
    // Keeps two digits: 59 becomes 0x59 and 123 becomes 0x23.
    value %= 100;
    return uint8_t(((value / 10) << 4) | (value % 10));
}

rtc_time_t rtc_counter_to_sec(uint32_t counter)
{
    // The alarm flag is dropped first. A counter of 0 then stands for 2147483648, in 2038.
    const rtc_time_t c = counter & ~RTC_ALARM_ARMED;
    return c < RTC_WINDOW_START ? c + (rtc_time_t(1) << 31) : c;
}

uint32_t rtc_sec_to_counter(rtc_time_t seconds)
{
    // Undoes rtc_counter_to_sec for times inside the window, and leaves the alarm flag clear.
    return uint32_t(seconds & 0x7fffffff);
}
