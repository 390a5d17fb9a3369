/*
 * Takes the GPS receiver's NMEA lines and makes from them the clock setting, the fix icon, the
 * speed on the screen and the position and speed text for the date stamp. The receiver's callback
 * stores the newest RMC or VTG line under gps_sem, and the timer handler copies the RMC line out
 * under the same semaphore and works on its copy from then on. Settings are read from the
 * preferences at each use. rec_car_sensor_sensors_start makes the semaphores before it connects
 * the callback and the timers, and rec_car_sensor_sensors_stop takes them down again.
 */
#include "src/app/app_gps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/app/app_pref.h"
#include "src/app/app_sensor_lock.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/gps/gps_mgr.h"
#include "src/peripheral/gps/nmea.h"

void handler_on_dmtard07_event(int32_t event); // app_gsensor.cpp

namespace {

// An id of -1 means "no semaphore yet": the start creates one only for a negative id.
constexpr rec_car_sensor_sync_t SYNC_AT_LOAD{
    .gps_sem = -1,
    .gsensor_sem = -1,
    .stop_done = 1,
    .gsensor_threshold = GSENSOR_THRESHOLD_START,
    .gsensor_hold = GSENSOR_HOLD_TICKS,
    .indicator = {0x1bd, 9, 0, 4},
};

constexpr int GPS_MGR_INDEX = 0;
// One less than the buffer, so a stored line keeps its closing NUL.
constexpr size_t GPS_TAKE_MAX = GPS_SENTENCE_SIZE - 1;
constexpr size_t GPS_MIN_SENTENCE = 6;
constexpr size_t RMC_MIN_LENGTH = 20;
constexpr size_t RMC_SHORT = 11; // shorter is no sentence worth calling stale
constexpr double MPS_TO_KMH = 3.6;
// Fields are counted by the commas before them: field 1 follows the first comma.
constexpr int RMC_TIME_FIELD = 1, RMC_STATUS_FIELD = 2, RMC_DATE_FIELD = 9;
constexpr char NO_FIX_POSITION[] = "N000.0000 E000.0000";
constexpr char NO_FIX_SPEED[] = "000.00KMH";
constexpr char SPEED_BLANKS[] = "         ";
constexpr char POSITION_BLANKS[] = "                   ";
// The blanks are as wide as the texts they replace, so the stamp keeps its width when a value is
// withheld.
static_assert(sizeof NO_FIX_POSITION == sizeof POSITION_BLANKS && sizeof NO_FIX_SPEED == sizeof SPEED_BLANKS);
// gps_speed_display 2-8: the highest speed (km/h) the stamp still shows.
constexpr double SPEED_LIMITS_KMH[] = {60, 70, 80, 90, 100, 110, 120};
// The setting that selects the table's first entry: setting 4 gives index 2, a limit of 80 km/h.
constexpr int16_t SPEED_LIMIT_FIRST = 2;

rec_car_sensor_sync_t g_sync = SYNC_AT_LOAD;
rec_car_sensor_gps_t g_car{};
// As received, written by the GPS receiver's task under gps_sem.
char g_rmc[GPS_SENTENCE_SIZE];
char g_vtg[GPS_SENTENCE_SIZE];
// Position and speed for the date stamp; written and read in the application task.
char g_stamp[GPS_STAMP_TEXT_SIZE];
// Started afresh at each tick with GPS on, then read by position_text and speed_texts, which
// therefore must run after the parse.
nmea_state_t g_parser;

int16_t make_sem()
{
    // One count, free at the start: the semaphore works as a lock between tasks.
    const T_CSEM csem{.sematr = TA_TFIFO, .isemcnt = 1, .maxsem = 1};
    const ER_ID id = acre_sem(&csem);
    return id > 0 && id <= INT16_MAX ? int16_t(id) : int16_t(-1);
}

void drop_sem(int16_t& sem)
{
    const int16_t id = sem;
    sem = -1; // readers stop taking it before it goes
    if (id > 0)
        del_sem(id);
}

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The field after the n-th comma of an NMEA sentence, or null when the sentence has fewer commas.
const char* field_after(const char* s, int n)
{
    // With n = 2, "$GPRMC,120530,A" yields "A". An empty field yields a pointer to the next comma,
    // not null.
    for (; n > 0; --n) {
        s = std::strchr(s, ',');
        if (!s)
            return nullptr;
        ++s;
    }
    return s;
}

// Two decimal digits, or -1.
int two_digits(const char* p)
{
    // The first character is tested before the second is read, so a string ending here is not read
    // past its NUL.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9')
        return -1;
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// hhmmss or ddmmyy: six digits at the field's start, the field going on only with a fraction (or
// ending); a field cut short or holding anything else is refused.
bool six_digits(const char* p, int out[3], bool fraction_ok)
{
    if (!p)
        return false;
    // "120530" gives 12, 5 and 30. The first bad pair ends the loop, which also keeps the later
    // reads inside a short string.
    for (int i = 0; i < 3; ++i)
        if ((out[i] = two_digits(p + 2 * i)) < 0)
            return false;
    const char next = p[6];
    return next == ',' || next == '*' || next == '\0' || next == '\r' || next == '\n' || (fraction_ok && next == '.');
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A sentence that carries a checksum must match it: a corrupted time never reaches the clock.
bool checksum_ok(const char* sentence)
{
    const char* star = std::strchr(sentence, '*');
    if (!star)
        return true;
    uint8_t sum = 0;
    // The sum is the XOR of the characters between '$' and '*', both left out.
    for (const char* p = sentence + 1; p < star; ++p)
        sum ^= uint8_t(*p);
    const int hi = hex_digit(star[1]);
    // The second digit is read only when the first is valid, so a line cut right after '*' is
    // refused without reading beyond it. "*4A" gives 4 and 10, that is 0x4A.
    const int lo = hi < 0 ? -1 : hex_digit(star[2]);
    return lo >= 0 && uint8_t(hi << 4 | lo) == sum;
}

app_pref_t& pref() { return *app_pref_live(); }

void show_gps_icon(bool gps_on, bool fix)
{
    if (!gps_on) {
        VMP_gfx_hide_obj(GPS_OSD_ICON);
        return;
    }
    VMP_gfx_set_obj_bitmap(GPS_OSD_ICON, fix ? GPS_ICON_FIX : GPS_ICON_NO_FIX);
    VMP_gfx_show_obj(GPS_OSD_ICON);
}

// Step 4 of the handler: the position part of the stamp text.
void position_text(bool fix, char* out, size_t size)
{
    // 0 leaves the position out and 1 writes the coordinates; other values keep its place with
    // blanks. Without a fix, every value but 0 gives the zero position.
    const uint8_t shown = pref().gps_location_display;
    if (shown == 0) {
        out[0] = '\0';
    } else if (!fix) {
        std::snprintf(out, size, "%s", NO_FIX_POSITION);
    } else if (shown == 1) {
        // The sign becomes a letter and the number is padded to three whole digits: -33.8688 and
        // 151.2093 give "S033.8688 E151.2093".
        const gps_fix_t& f = g_parser.data.fix;
        std::snprintf(out, size, "%s%08.4f %s%08.4f", f.lat < 0 ? "S" : "N", std::fabs(f.lat), f.lon < 0 ? "W" : "E",
                      std::fabs(f.lon));
    } else {
        std::snprintf(out, size, "%s", POSITION_BLANKS);
    }
}

// Step 5: the OSD's speed text and the stamp's.
void speed_texts(bool fix, char* osd, char* stamp, size_t size)
{
    const int16_t shown = pref().gps_speed_display;
    if (shown == 0) {
        std::snprintf(osd, size, "%s", SPEED_BLANKS);
        std::snprintf(stamp, size, "%s", SPEED_BLANKS);
        return;
    }
    if (!fix) {
        std::snprintf(osd, size, "%s", NO_FIX_SPEED);
        std::snprintf(stamp, size, "%s", NO_FIX_SPEED);
        return;
    }
    // 25 m/s becomes 90 km/h, written "090.00KMH". With setting 4 (limit 80) the stamp gets blanks
    // while the OSD still shows the speed; with setting 5 (limit 90) the stamp shows it too, as
    // the limit itself is included.
    const double kmh = g_parser.data.fix.speed * MPS_TO_KMH;
    std::snprintf(osd, size, "%06.2fKMH", kmh);
    constexpr int16_t last = SPEED_LIMIT_FIRST + int16_t(std::size(SPEED_LIMITS_KMH)) - 1;
    // Setting 1 has no limit. A value outside the table empties the stamp's speed, and this test
    // must come before the table is indexed.
    if (shown == 1)
        std::snprintf(stamp, size, "%s", osd);
    else if (shown < SPEED_LIMIT_FIRST || shown > last)
        stamp[0] = '\0';
    else if (kmh <= SPEED_LIMITS_KMH[shown - SPEED_LIMIT_FIRST])
        std::snprintf(stamp, size, "%s", osd);
    else
        std::snprintf(stamp, size, "%s", SPEED_BLANKS);
}

void show_speed(const char* osd)
{
    rec_car_sensor_gps_t& c = g_car;
    size_t i = 0;
    // Stops one short of the size to leave room for the terminator.
    for (; i + 1 < GPS_OSD_SPEED_SIZE && osd[i]; ++i)
        c.osd_speed[i] = char16_t(uint8_t(osd[i]));
    c.osd_speed[i] = u'\0';
    // The text is passed by address, from g_car and not from a local array, so it outlives this
    // call.
    VMP_gfx_set_string_text(pref().language, GPS_OSD_SPEED_STRING, reinterpret_cast<mw_arg_t>(c.osd_speed));
    VMP_gfx_set_obj_string(GPS_OSD_SPEED, GPS_OSD_SPEED_STRING);
    VMP_gfx_show_obj(GPS_OSD_SPEED);
}

} // namespace

rec_car_sensor_sync_t& rec_car_sensor_sync() { return g_sync; }
rec_car_sensor_gps_t& rec_car_sensor_gps() { return g_car; }

void rec_car_sensor_gps_sentence_cb(const char* sentence, int length)
{
    if (!sentence || length <= 0)
        return;
    // The length comes with the line (its text and the NUL); the text is never read past it.
    const size_t n = strnlen(sentence, std::min(size_t(length - 1), GPS_TAKE_MAX));
    if (n < GPS_MIN_SENTENCE)
        return;
    // Only RMC and VTG lines are kept, each in its own buffer; other sentences are dropped.
    char* target = starts_with(sentence, "$GPRMC") ? g_rmc : starts_with(sentence, "$GPVTG") ? g_vtg : nullptr;
    if (!target)
        return;
    // Taken only around the copy. If the semaphore cannot be had the line is dropped and the
    // earlier one stays.
    const sensor_lock lock(g_sync.gps_sem);
    if (!lock.held())
        return;
    // Clears the whole buffer first, so a shorter line leaves no tail of a longer one and is
    // always terminated.
    std::memset(target, 0, GPS_SENTENCE_SIZE);
    std::memcpy(target, sentence, n);
}

void rec_car_sensor_get_gps_sentence(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    // Cleared before the lock is tried, so a caller gets an empty string when it is not held.
    std::memset(buffer, 0, size);
    {
        const sensor_lock lock(g_sync.gps_sem);
        if (!lock.held())
            return;
        std::memcpy(buffer, g_rmc, std::min(size, GPS_SENTENCE_SIZE));
    }
    buffer[size - 1] = '\0'; // a full-size copy still ends as a string
    // Trims spaces, line ends and the zero fill from the end backwards: "*6A\r\n" becomes "*6A".
    for (size_t i = size; i-- > 0;) {
        const char c = buffer[i];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\0')
            break;
        buffer[i] = '\0';
    }
}

// Returns 1 for a usable sentence and 0 otherwise; tm is written only on success.
int32_t rec_car_sensor_parse_rmc(const char* sentence, rtc_tm_t* tm)
{
    if (!sentence || !tm)
        return 0;
    const size_t n = strnlen(sentence, GPS_SENTENCE_SIZE);
    // A count equal to the full size means no NUL was found, and the string searches below need
    // one.
    if (n < RMC_MIN_LENGTH || n >= GPS_SENTENCE_SIZE)
        return 0;
    const char* s = std::strstr(sentence, "$GPRMC");
    // Refuses a void status, four empty fields in a row and a wrong checksum.
    if (!s || std::strstr(s, ",V,") || std::strstr(s, ",v,") || std::strstr(s, ",,,,,") || !checksum_ok(s))
        return 0;
    const char* status = field_after(s, RMC_STATUS_FIELD);
    if (!status || status[0] != 'A')
        return 0;
    int hms[3], dmy[3];
    // Only the time may carry a fraction. "120530.00" and "250324" give 12:05:30 on 25 March 2024,
    // stored as mon 2 and year 2024.
    if (!six_digits(field_after(s, RMC_TIME_FIELD), hms, true) || !six_digits(field_after(s, RMC_DATE_FIELD), dmy, false))
        return 0;
    *tm = rtc_tm_t{.sec = hms[2], .min = hms[1], .hour = hms[0], .mday = dmy[0], .mon = dmy[1] - 1,
                   .year = 2000 + dmy[2], .wday = 0, .yday = 0, .isdst = 0};
    return 1;
}

int32_t rec_car_sensor_gps_adjust_rtc(const char* sentence)
{
    rtc_tm_t now{};
    rtc_get_time(&now);
    const rtc_time_t rtc_s = rtc_tm_to_sec(&now);
    rtc_tm_t gps{};
    // The parser accepts any two digits, so a month of 13 has to be caught by rtc_check_tm.
    if (!rec_car_sensor_parse_rmc(sentence, &gps) || rtc_check_tm(&gps) != 0) {
        printk("rec_car_sensor_gps_adjust_rtc(): tm struct not valid.");
        return 0;
    }
    // RMC time is UTC; the zone is in whole hours, so a zone of 8 adds 28800 seconds.
    const rtc_time_t gps_s = rtc_tm_to_sec(&gps) + rtc_time_t(pref().time_zone) * 3600;
    if (std::llabs(rtc_s - gps_s) <= GPS_RTC_TOLERANCE_S)
        return 0;
    rtc_tm_t set{};
    // Offset 0, because the zone is already in gps_s.
    rtc_sec_to_tm_offset(&gps_s, 0, &set);
    rtc_set_time(&set);
    return 1;
}

void rec_car_sensor_gps_timer_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    rec_car_sensor_gps_t& c = g_car;
    ++c.gps_ticks;
    {
        const sensor_lock lock(g_sync.gps_sem);
        // Without the lock the copy is emptied, so the last tick's sentence is not taken for a
        // current one.
        if (lock.held())
            std::memcpy(c.gps_rmc, g_rmc, GPS_SENTENCE_SIZE);
        else
            std::memset(c.gps_rmc, 0, GPS_SENTENCE_SIZE);
    }
    c.gps_rmc[GPS_SENTENCE_SIZE - 1] = '\0';
    const bool gps_on = pref().gps_on != 0;
    // A sentence the receiver sent since the last tick. An old one (the receiver stopped, or GPS
    // is switched off) would set the clock back to its time again and again.
    const bool fresh = std::strcmp(c.gps_rmc, c.gps_rmc_prev) != 0;
    // Must run after fresh is worked out and before gps_rmc_prev is overwritten below.
    if (c.gps_ticks % GPS_RTC_EVERY == 0 && gps_on && fresh)
        rec_car_sensor_gps_adjust_rtc(c.gps_rmc);

    if (!gps_on) {
        sys_status.gps_fix = 0;
        show_gps_icon(false, false);
        // The stamp text is emptied too, or the last position would go on being stamped.
        g_stamp[0] = '\0';
        VMP_gfx_hide_obj(GPS_OSD_POSITION);
        VMP_gfx_hide_obj(GPS_OSD_SPEED);
        return;
    }
    nmea_state_init(&g_parser);
    // A new or very short sentence restarts the repeat count; an identical one adds to it.
    if (std::strlen(c.gps_rmc) < RMC_SHORT || fresh) {
        std::memcpy(c.gps_rmc_prev, c.gps_rmc, GPS_SENTENCE_SIZE);
        c.gps_repeat = 0;
        nmea_parse(c.gps_rmc, &g_parser);
    } else {
        ++c.gps_repeat;
        // Past GPS_STALE_REPEATS the parser gets text that is no sentence, so a silent receiver's
        // last position is not shown for ever.
        nmea_parse(c.gps_repeat > GPS_STALE_REPEATS ? "invalid gps info" : c.gps_rmc, &g_parser);
    }
    const bool fix = g_parser.data.status >= 1;
    sys_status.gps_fix = fix ? 1 : 0;
    show_gps_icon(true, fix);

    char position[GPS_STAMP_TEXT_SIZE];
    position_text(fix, position, sizeof position);
    VMP_gfx_hide_obj(GPS_OSD_POSITION);
    char osd[GPS_OSD_SPEED_SIZE], speed_stamp[GPS_OSD_SPEED_SIZE];
    speed_texts(fix, osd, speed_stamp, sizeof osd);
    // The separating space is added only when there is a position before it.
    std::snprintf(g_stamp, sizeof g_stamp, "%s%s%s", position, position[0] ? " " : "", speed_stamp);
    show_speed(osd);
}

void rec_car_sensor_get_gps_stamp(char* buffer, size_t size)
{
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%s", g_stamp);
}

int32_t rec_car_sensor_sensors_start(bool dc_present)
{
    // A semaphore that already exists is kept, so a repeated start does not make a second one.
    if (g_sync.gsensor_sem < 0)
        g_sync.gsensor_sem = make_sem();
    if (dc_present) {
        printk("Before start recording video, set GPS_UART_GPIO to high in order to use GPS USB-UART interface.");
        gpio_set(GPS_UART_ENABLE_GPIO);
    }
    if (g_sync.gps_sem < 0)
        g_sync.gps_sem = make_sem();
    gps_mgr_set_callback(GPS_MGR_INDEX, rec_car_sensor_gps_sentence_cb);
    app_timer_register(APP_GPS_TIMER_SLOT, rec_car_sensor_gps_timer_handler);
    app_timer_register(APP_GSENSOR_TIMER_SLOT, handler_on_dmtard07_event);
    // The callback and timers are registered even when this returns -1, so a failed start still
    // needs the stop.
    return g_sync.gsensor_sem > 0 && g_sync.gps_sem > 0 ? 0 : -1;
}

void rec_car_sensor_sensors_stop()
{
    app_timer_unregister(APP_GSENSOR_TIMER_SLOT, handler_on_dmtard07_event);
    drop_sem(g_sync.gsensor_sem);
    // The callback is cleared before its semaphore is deleted; drop_sem sets the id back to -1, so
    // the next start makes a new one.
    gps_mgr_clear_callback(GPS_MGR_INDEX);
    drop_sem(g_sync.gps_sem);
    gpio_clr(GPS_UART_ENABLE_GPIO);
    app_timer_unregister(APP_GPS_TIMER_SLOT, rec_car_sensor_gps_timer_handler);
}

void rec_car_sensor_gps_reset()
{
    // A reset goes with a new kernel: the semaphore ids are forgotten, not deleted.
    g_sync = SYNC_AT_LOAD;
    g_car = rec_car_sensor_gps_t{};
    std::memset(g_rmc, 0, sizeof g_rmc);
    std::memset(g_vtg, 0, sizeof g_vtg);
    std::memset(g_stamp, 0, sizeof g_stamp);
    rec_car_sensor_text_track_reset();
}
