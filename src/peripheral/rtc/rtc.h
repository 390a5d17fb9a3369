// The real-time clock: the power controller's counter of seconds since 1970-01-01 00:00 UTC (it
// keeps running while the camera is off), its alarm, the calendar conversions, and a cached
// clock that computes readings within an hour from the system time instead of the counter.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

struct rtc_tm_t {
    int32_t sec;  // 0-59
    int32_t min;  // 0-59
    int32_t hour; // 0-23
    int32_t mday; // 1-31
    int32_t mon;  // 0-11
    int32_t year; // full year
    int32_t wday; // 0 = Sunday
    int32_t yday; // 0-365
    int32_t isdst;
};
static_assert(sizeof(rtc_tm_t) == 36);

// Seconds since 1970 are 64-bit everywhere: the 32-bit count runs out in 2038.
using rtc_time_t = int64_t;

// Calendar.
rtc_time_t rtc_tm_to_sec(const rtc_tm_t* tm);
int rtc_sec_to_tm_offset(const rtc_time_t* seconds, rtc_time_t offset, rtc_tm_t* tm);
rtc_tm_t* rtc_gmtime_r(const rtc_time_t* seconds, rtc_tm_t* tm);
rtc_tm_t* rtc_sec_to_tm(const rtc_time_t* seconds);
inline constexpr int RTC_ASCTIME_SIZE = 26;
char* rtc_asctime_r(char* buffer, const rtc_tm_t* tm); // buffer of RTC_ASCTIME_SIZE
char* rtc_asctime(const rtc_tm_t* tm);
char* rtc_ctime_r(char* buffer, const rtc_time_t* seconds);
char* rtc_ctime(const rtc_time_t* seconds);
int rtc_check_tm(const rtc_tm_t* tm);
int rtc_day_of_week(int year, int mon, int mday);
uint8_t rtc_bin2bcd(unsigned value);
bool rtc_leap_year(int year);

// Counter registers of the power controller.
inline constexpr uint32_t RTC_BASE = 0x7000d000;
inline constexpr uint32_t RTC_UPDATE0 = RTC_BASE + 0x20;
inline constexpr uint32_t RTC_UPDATE1 = RTC_BASE + 0x24;
inline constexpr uint32_t RTC_UPDATE2 = RTC_BASE + 0x28;
inline constexpr uint32_t RTC_ALARM_LOAD = RTC_BASE + 0x2c;
inline constexpr uint32_t RTC_TIME_LOAD = RTC_BASE + 0x30;
inline constexpr uint32_t RTC_TIME_NOW = RTC_BASE + 0x34;
inline constexpr uint32_t RTC_ALARM_NOW = RTC_BASE + 0x38;
inline constexpr uint32_t RTC_STATUS = RTC_BASE + 0x3c;
inline constexpr uint32_t RTC_STROBE = RTC_BASE + 0x40;
inline constexpr uint32_t RTC_UPDATE_KEY = 0x50;
inline constexpr uint32_t RTC_ALARM_ARMED = 0x80000000u;

// The counter keeps 31 bits of seconds (bit 31 is the alarm flag). Counts below the start of 2000
// stand for the 2^31 seconds after them, so the clock runs from 2000 to 2068 instead of ending
// in 2038.
inline constexpr rtc_time_t RTC_WINDOW_START = 946684800; // 2000-01-01 00:00:00 UTC
rtc_time_t rtc_counter_to_sec(uint32_t counter);
uint32_t rtc_sec_to_counter(rtc_time_t seconds);

// Flash mode keeps a correction offset in the boot medium's partition-table block. The storage
// layer installs its block read and write; without them flash mode fails its reads.
inline constexpr uint32_t RTC_PTB_SIZE = 2048;
struct rtc_ptb_ops_t {
    int (*read)(uint8_t* block);        // RTC_PTB_SIZE bytes; 0 or a negative code
    int (*write)(const uint8_t* block); // 0 or a negative code
};
void rtc_set_ptb_ops(const rtc_ptb_ops_t* ops);
// The offset's bytes in the block: bits 0-15 at 0x302, bits 16-31 at 0x38a, little-endian.
int32_t rtc_ptb_get_offset(const uint8_t* block);
void rtc_ptb_put_offset(uint8_t* block, int32_t offset);

// Counter driver.
void rtc_mode_init();
int rtc_hw_set_time(const rtc_tm_t* tm);
int rtc_hw_get_time(rtc_tm_t* tm);
int rtc_hw_set_alarm(const rtc_tm_t* tm);
int rtc_hw_get_alarm(rtc_tm_t* tm);
int rtc_hw_status();

// Clock front.
void rtc_init();
void rtc_set_time(const rtc_tm_t* tm);
void rtc_get_time(rtc_tm_t* tm);
void rtc_resync();
// The counter itself rather than the cached clock, read under the clock's lock (never between the
// two loads of a set): for a reader that follows the seconds as the counter turns them. A counter
// that was set behind the clock's back (more than a second from the cached reading) becomes the
// cached clock's new base, so every reader sees the new time. 0, or the counter driver's code.
int rtc_get_time_counter(rtc_tm_t* tm);
void rtc_set_alarm(const rtc_tm_t* tm);
void rtc_get_alarm(rtc_tm_t* tm);
int rtc_get_status();
