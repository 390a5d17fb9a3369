// The cached clock: the calendar record read from the counter with the system time of the read;
// readings within the hour (and the day) are computed from the system time.
#include "src/comsvc/printk.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// A reading exactly this old is still computed from the cache; one millisecond more goes to the
// counter.
constexpr uint64_t RTC_CACHE_MAX_MS = 3600000;

// tm and time form a pair: time is the system time at which tm was true. Both are used only with
// the mutex held.
struct rtc_cache_t {
    ID mutex;
    rtc_tm_t tm;
    SYSTIM time; // system time of the cache read
    uint32_t valid;
};

rtc_cache_t cache;

uint64_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return systim_to_ms(t);
}

void cache_refresh()
{
    const int er = rtc_hw_get_time(&cache.tm);
    // Taken straight after the counter read, since later readings add the time passed since this
    // moment to the record.
    cache.time = systim_from_ms(now_ms());
    // A failed read leaves valid at 0, so the next reading tries the counter again instead of
    // computing from the record.
    cache.valid = er == 0;
    if (er != 0)
        printk("__rtc_get_time failed (%d)", er);
}

// The set-time steps of rtc_set_time, for callers already holding the mutex.
void set_time_locked(const rtc_tm_t* tm)
{
    if (int er = rtc_hw_set_time(tm); er != 0)
        printk("rtc_set_time failed (%d)", er);
    else
        cache_refresh();
}

void get_time_locked(rtc_tm_t* tm)
{
    const uint64_t now = now_ms();
    *tm = cache.tm;
    const uint64_t elapsed = now - systim_to_ms(cache.time);
    if (!cache.valid || elapsed > RTC_CACHE_MAX_MS) {
        cache_refresh();
        *tm = cache.tm;
        return;
    }
    const uint32_t secs = uint32_t(elapsed / 1000);
    // Both parts are below 60, so one carry is enough. With 12:35:50 cached and 75 s elapsed, 50 +
    // 15 gives 5 and a carry, then one more minute is added: 12:37:05.
    tm->sec += int32_t(secs % 60);
    if (tm->sec >= 60) {
        tm->sec -= 60;
        tm->min += 1;
    }
    tm->min += int32_t(secs / 60);
    tm->hour += tm->min / 60;
    tm->min %= 60;
    // Past midnight the day, and perhaps the month and year, must change. The counter is read
    // again rather than carrying into the date here.
    if (tm->hour >= 24) {
        cache_refresh();
        *tm = cache.tm;
        return;
    }
    tm->wday = rtc_day_of_week(tm->year, tm->mon, tm->mday);
}

// The public functions take the mutex once through this guard and then call only the _locked
// helpers, which do not lock again. The destructor releases it on early returns too.
struct clock_lock {
    clock_lock() { loc_mtx(cache.mutex); }
    ~clock_lock() { unl_mtx(cache.mutex); }
};

} // namespace

void rtc_init()
{
    cache = {};
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    // The mutex must exist before the guard below, and the mode must be known before the first
    // read, because it decides whether the flash offset is added.
    cache.mutex = acre_mtx(&cmtx);
    rtc_mode_init();
    clock_lock lock;
    rtc_tm_t tm{};
    // cache was cleared above, so this reading comes from the counter; setting the same time again
    // then reloads the counter and refreshes the cache.
    get_time_locked(&tm);
    set_time_locked(&tm);
}

void rtc_set_time(const rtc_tm_t* tm)
{
    clock_lock lock;
    set_time_locked(tm);
}

void rtc_get_time(rtc_tm_t* tm)
{
    clock_lock lock;
    get_time_locked(tm);
}

void rtc_resync()
{
    clock_lock lock;
    rtc_tm_t tm{};
    get_time_locked(&tm);
    set_time_locked(&tm);
}

int rtc_get_time_counter(rtc_tm_t* tm)
{
    clock_lock lock;
    if (const int er = rtc_hw_get_time(tm); er != 0)
        return er;
    rtc_tm_t cached{};
    get_time_locked(&cached);
    // A difference of one second is tolerated, as the two readings can fall on either side of a
    // second's edge. From two seconds on, the cache is read again.
    const rtc_time_t drift = rtc_tm_to_sec(tm) - rtc_tm_to_sec(&cached);
    if (drift > 1 || drift < -1)
        cache_refresh();
    return 0;
}

void rtc_set_alarm(const rtc_tm_t* tm)
{
    clock_lock lock;
    if (int er = rtc_hw_set_alarm(tm); er != 0)
        printk("rtc_set_alarm failed (%d)", er);
}

void rtc_get_alarm(rtc_tm_t* tm)
{
    clock_lock lock;
    if (int er = rtc_hw_get_alarm(tm); er != 0)
        printk("__rtc_get_time failed (%d)", er);
}

int rtc_get_status()
{
    clock_lock lock;
    return rtc_hw_status();
}
