/*
 * Decodes NMEA sentences one at a time into a caller-owned nmea_state_t. nmea_parse checks length
 * and checksum, splits a private copy into fields, and lets the handler found in the sentence
 * table update the data and return a mask of what it reported. It then turns the merged date and
 * time into a timestamp and works out which sentence type ends a reporting cycle. Date, satellite
 * parts and cycle history carry over between calls, so a stream should keep one state, set up once
 * by nmea_state_init. Diagnostics go to an optional sink.
 */
#include "src/peripheral/gps/nmea.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Knots to metres per second.
constexpr double KNOTS_TO_MPS = 0.51444444;

// A time field is hhmmss with optional fraction; a date field ddmmyy.
constexpr size_t NMEA_HHMMSS_DIGITS = 6;
constexpr size_t NMEA_DDMMYY_DIGITS = 6;

// While this is null, gps_report returns before formatting anything.
gps_report_sink_t report_sink = nullptr;

using nmea_handler_t = uint32_t (*)(int count, const char* const* field, nmea_state_t* st);

// One known sentence type. A null handler means the sentence only proves that the receiver is
// talking, and so does a field count below min_count: both make nmea_parse return NMEA_ONLINE.
struct nmea_sentence_t {
    const char* name;
    int min_count;
    nmea_handler_t handler;
};

// Handlers share one contract. field[0] is the tag, count is the index of the last field, and a
// '*' adds an empty field at the end. Entries past count point to an empty string, so a handler
// may read them without a null check. The returned mask tells what the sentence supplied or that
// it was rejected.
uint32_t nmea_rmc(int count, const char* const* field, nmea_state_t* st);
uint32_t nmea_gga(int count, const char* const* field, nmea_state_t* st);
uint32_t nmea_gll(int count, const char* const* field, nmea_state_t* st);
uint32_t nmea_gsa(int count, const char* const* field, nmea_state_t* st);
uint32_t nmea_gsv(int count, const char* const* field, nmea_state_t* st);
uint32_t nmea_zda(int count, const char* const* field, nmea_state_t* st);

// Order matters. Three-letter names are compared after skipping two characters, so "PGRMC" would
// also match "RMC" if its own entry did not come first. The position plus one also serves as the
// tag bit in cycle_enders.
constexpr nmea_sentence_t NMEA_SENTENCES[] = {
    {.name = "PGRMC", .min_count = 0, .handler = nullptr},
    {.name = "PGRMI", .min_count = 0, .handler = nullptr},
    {.name = "PGRMO", .min_count = 0, .handler = nullptr},
    {.name = "RMC", .min_count = 8, .handler = nmea_rmc},
    {.name = "GGA", .min_count = 13, .handler = nmea_gga},
    {.name = "GLL", .min_count = 7, .handler = nmea_gll},
    {.name = "GSA", .min_count = 17, .handler = nmea_gsa},
    {.name = "GSV", .min_count = 0, .handler = nmea_gsv},
    {.name = "VTG", .min_count = 0, .handler = nullptr},
    {.name = "ZDA", .min_count = 7, .handler = nmea_zda},
};

// Indexed by bit number in nmea_mask_text, so the order has to follow the bits of the NMEA_ mask
// values.
constexpr const char* MASK_NAMES[32] = {
    "ONLINE", "TIME",   "TIMERR",   "LATLON",   "ALTITUDE", "SPEED",    "TRACK",      "CLIMB",
    "STATUS", "MODE",   "DOP",      "VERSION",  "HERR",     "VERR",     "PERR",       "POLICY",
    "SATELLITE", "RAW", "USED",     "SPEEDERR", "TRACKERR", "CLIMBERR", "DEVICE",     "DEVICELIST",
    "DEVICEID", "ERROR", "RTCM2",   "RTCM3",    "AIS",      "PACKET",   "CLEAR",      "REPORT",
};

// Counts for a common year; nmea_mkgmtime accounts for the leap day separately.
constexpr int DAYS_BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Takes the full year, not years since 1900: 2000 is a leap year, 1900 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool digits(const char* text, size_t n)
{
    // Stops at the first character that is not a digit, the NUL included, so a short field is not
    // read past its end.
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Does no checking of its own; callers test the field with digits() first.
int two_digits(const char* text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// A receiver that sends fewer than six digits of hhmmss gives no time: reading hours, minutes and
// seconds at fixed positions would run past the field into the next one.
bool nmea_time_ok(const char* hhmmss) { return digits(hhmmss, NMEA_HHMMSS_DIGITS); }
bool nmea_date_ok(const char* ddmmyy) { return digits(ddmmyy, NMEA_DDMMYY_DIGITS); }

void merge_hhmmss(const char* hhmmss, nmea_state_t* st)
{
    const int old_hour = st->date.hour;
    st->date.hour = two_digits(hhmmss);
    // GGA and GLL carry a time but no date, so an hour that goes backwards, such as 23 to 00, is
    // taken as midnight and moves the day on. The day may then exceed the month's length, which
    // nmea_mkgmtime absorbs.
    if (st->date.hour < old_hour)
        st->date.mday++;
    st->date.min = two_digits(hhmmss + 2);
    st->date.sec = two_digits(hhmmss + 4);
    // For "123519.50" this reads "19.50" and subtracts 19, leaving 0.5.
    st->subseconds = std::atof(hhmmss + 4) - st->date.sec;
}

void merge_ddmmyy(const char* ddmmyy, nmea_state_t* st)
{
    const int yy = two_digits(ddmmyy + 4);
    const int mon = two_digits(ddmmyy + 2);
    const int mday = two_digits(ddmmyy);
    // Zero means that no year is known yet. Years count from 1900, so 24 is stored as 124.
    if (st->date.year == 0) {
        st->date.year = 100 + yy;
        gps_report(3, "merge_ddmmyy(%s) sets year %d from %s\n", ddmmyy, st->date.year, ddmmyy);
    }
    st->date.mon = mon - 1;
    st->date.mday = mday;
}

void register_fractional_time(const char* tag, const char* hhmmss, nmea_state_t* st)
{
    if (hhmmss[0] == '\0')
        return;
    // Keeps the previous time so that nmea_parse can compare the two. Both are plain hhmmss
    // numbers, such as 123519.00, and not seconds.
    st->last_frac_time = st->this_frac_time;
    st->this_frac_time = std::atof(hhmmss);
    st->latch_frac_time = 1;
    gps_report(3, "%s: registers fractional time %.2f\n", tag, st->this_frac_time);
}

// One coordinate: ddmm.mmmm (or dddmm.mmmm) and its hemisphere.
void do_coordinate(const char* number, const char* hemisphere, char negative, double* out)
{
    // An empty number keeps the previous coordinate.
    if (number[0] == '\0')
        return;
    char buf[NMEA_MAX_NUMBER + 1];
    // strncpy adds no NUL when the source fills the limit, so the last byte is set by hand.
    std::strncpy(buf, number, NMEA_MAX_NUMBER);
    buf[NMEA_MAX_NUMBER] = '\0';
    const double v = std::atof(buf);
    // 4807.038 / 100 = 48.07038, which gives 48 degrees. The remainder times 100 is 7.038 minutes,
    // so the value becomes 48 + 7.038 / 60 = 48.1173.
    const double degrees = std::trunc(v / 100.0);
    const double minutes = (v / 100.0 - degrees) * 100.0;
    double value = degrees + minutes / 60.0;
    if (hemisphere[0] == negative)
        value = -value;
    *out = value;
}

// Expects the four fields latitude, N or S, longitude, E or W in a row. Each caller passes the
// address of its first one, since their position differs by sentence.
void do_lat_lon(const char* const* field, nmea_state_t* st)
{
    do_coordinate(field[0], field[1], 'S', &st->data.fix.lat);
    do_coordinate(field[2], field[3], 'W', &st->data.fix.lon);
}

uint32_t raise_mode(nmea_state_t* st, int mode)
{
    // Only ever raises the mode, so an RMC or GLL asking for 2D does not undo the 3D that a GGA
    // with altitude has set. The mask bit is returned only on a change.
    if (st->data.fix.mode < mode) {
        st->data.fix.mode = mode;
        return NMEA_MODE;
    }
    return 0;
}

void clear_satellites(nmea_state_t* st)
{
    gps_data_t& d = st->data;
    std::memset(d.prn, 0, sizeof d.prn);
    std::memset(d.elevation, 0, sizeof d.elevation);
    std::memset(d.azimuth, 0, sizeof d.azimuth);
    std::memset(d.snr, 0, sizeof d.snr);
    d.satellites_visible = 0;
}

bool read_int(const char* text, int* out)
{
    // Unlike atoi, strtol shows through its end pointer whether there were digits at all, so an
    // empty field is told apart from a real 0.
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    *out = int(v);
    return true;
}

uint32_t nmea_rmc(int count, const char* const* field, nmea_state_t* st)
{
    gps_data_t& d = st->data;
    uint32_t mask = 0;
    if (std::strcmp(field[2], "V") == 0) {
        if (d.status != 0) {
            d.status = 0;
            mask |= NMEA_STATUS;
        }
        // A void sentence withdraws an earlier fix, but the last coordinates stay in the record.
        if (d.fix.mode >= NMEA_MODE_2D) {
            d.fix.mode = NMEA_MODE_NO_FIX;
            mask |= NMEA_MODE;
        }
        mask |= NMEA_ONLINE;
    } else if (std::strcmp(field[2], "A") == 0) {
        // Without both time and date the position is still used and only NMEA_TIME is left out.
        const bool dated = count >= 10 && field[1][0] != '\0' && field[9][0] != '\0';
        // Checked before anything is merged, so a rejected sentence leaves the state as it was.
        if (dated && (!nmea_time_ok(field[1]) || !nmea_date_ok(field[9]))) {
            gps_report(1, "RMC: malformed time %s or date %s, rejected.\n", field[1], field[9]);
            return NMEA_ERROR;
        }
        if (dated) {
            // Time goes first: it may advance the day, and the sentence's own date then overwrites
            // that guess.
            merge_hhmmss(field[1], st);
            merge_ddmmyy(field[9], st);
            register_fractional_time(field[0], field[1], st);
            mask |= NMEA_TIME;
        }
        do_lat_lon(&field[3], st);
        d.fix.speed = std::atof(field[7]) * KNOTS_TO_MPS;
        d.fix.track = std::atof(field[8]);
        mask |= NMEA_LATLON | NMEA_SPEED | NMEA_TRACK;
        if (d.status == 0) {
            d.status = 1;
            mask |= NMEA_STATUS;
        }
        mask |= raise_mode(st, NMEA_MODE_2D);
    }
    gps_report(3, "RMC: ddmmyy=%s hhmmss=%s lat=%.2f lon=%.2f speed=%.2f track=%.2f mode=%d status=%d mask=%s\n",
               field[9], field[1], d.fix.lat, d.fix.lon, d.fix.speed, d.fix.track, d.fix.mode, d.status,
               nmea_mask_text(mask));
    return mask;
}

uint32_t nmea_gll(int count, const char* const* field, nmea_state_t* st)
{
    gps_data_t& d = st->data;
    // Starts as an error, which stands unless a usable time or a valid position replaces it below.
    uint32_t mask = NMEA_ERROR;
    if (field[5][0] != '\0') {
        if (!nmea_time_ok(field[5])) {
            gps_report(1, "GLL: malformed time %s, rejected.\n", field[5]);
            return NMEA_ERROR;
        }
        merge_hhmmss(field[5], st);
        register_fractional_time(field[0], field[5], st);
        mask = NMEA_TIME;
        // Without a year no timestamp can be computed, so the time is withheld. The position below
        // may still clear the error.
        if (st->date.year == 0) {
            gps_report(1, "can't use GLL time until after ZDA or RMC has supplied a year.\n");
            mask = NMEA_ERROR;
        }
    }
    // With a checksum, a GLL without the mode field has count 7, because the '*' adds an empty
    // field; with it the count is 8. Mode 'N' means the position is not valid, and 'D' gives
    // status 2.
    const bool mode_field = count >= 8;
    if (std::strcmp(field[6], "A") == 0 && !(mode_field && field[7][0] == 'N')) {
        do_lat_lon(&field[1], st);
        mask &= ~NMEA_ERROR;
        mask |= NMEA_LATLON;
        mask |= raise_mode(st, NMEA_MODE_2D);
        d.status = mode_field && field[7][0] == 'D' ? 2 : 1;
        mask |= NMEA_STATUS;
    }
    gps_report(3, "GLL: hhmmss=%s lat=%.2f lon=%.2f mode=%d status=%d mask=%s\n", field[5], d.fix.lat,
               d.fix.lon, d.fix.mode, d.status, nmea_mask_text(mask));
    return mask;
}

uint32_t nmea_gga(int, const char* const* field, nmea_state_t* st)
{
    gps_data_t& d = st->data;
    d.status = std::atoi(field[6]);
    uint32_t mask = NMEA_STATUS;
    // Status 0 reports only the status; position, time and altitude stay as they were.
    if (d.status >= 1) {
        if (field[1][0] != '\0') {
            if (!nmea_time_ok(field[1])) {
                gps_report(1, "GGA: malformed time %s, rejected.\n", field[1]);
                return NMEA_ERROR;
            }
            merge_hhmmss(field[1], st);
            register_fractional_time(field[0], field[1], st);
            if (st->date.year != 0)
                mask |= NMEA_TIME;
            else
                gps_report(1, "can't use GGA time until after ZDA or RMC has supplied a year.\n");
        }
        do_lat_lon(&field[2], st);
        d.satellites_used = std::atoi(field[7]);
        if (field[9][0] != '\0') {
            d.fix.alt = std::atof(field[9]);
            mask |= NMEA_ALTITUDE | NMEA_LATLON;
            mask |= raise_mode(st, NMEA_MODE_3D);
        } else {
            // No altitude means the fix is no longer 3D, so the mode drops here, which raise_mode
            // cannot do.
            if (d.fix.mode == NMEA_MODE_3D) {
                d.fix.mode = NMEA_MODE_2D;
                mask |= NMEA_MODE;
            }
            mask |= NMEA_LATLON;
        }
        // Needs the position stored above, because an empty field 11 is replaced by a value
        // computed from latitude and longitude.
        d.separation = field[11][0] != '\0' ? std::atof(field[11]) : wgs84_separation(d.fix.lat, d.fix.lon);
    }
    gps_report(3, "GGA: hhmmss=%s lat=%.2f lon=%.2f alt=%.2f mode=%d status=%d mask=%s\n", field[1],
               d.fix.lat, d.fix.lon, d.fix.alt, d.fix.mode, d.status, nmea_mask_text(mask));
    return mask;
}

uint32_t nmea_gsa(int count, const char* const* field, nmea_state_t* st)
{
    gps_data_t& d = st->data;
    if (count < 17) {
        gps_report(3, "GPGSA: malformed, setting ONLINE_SET only.\n");
        return NMEA_ONLINE;
    }
    // Fields 3 to count - 4 are satellite numbers; a sentence with more of them than the record
    // holds would run past the list.
    const int satellite_fields = count - 4 - 3 + 1;
    // Twelve satellite fields followed by a checksum give count 18, so 18 - 4 - 3 + 1 = 12.
    if (satellite_fields > NMEA_MAX_CHANNELS) {
        gps_report(1, "GPGSA: too many satellites (%d), rejected.\n", satellite_fields);
        return NMEA_ERROR;
    }
    uint32_t mask = 0;
    // Sets the mode outright, so unlike raise_mode this can also lower it.
    d.fix.mode = std::atoi(field[2]);
    if (!(d.fix.mode == 0 && field[2][0] == 'E'))
        mask |= NMEA_MODE;
    gps_report(4, "GPGSA sets mode %d\n", d.fix.mode);
    for (double& v : d.dop)
        v = 0;
    d.dop[2] = std::atof(field[15]);
    d.dop[3] = std::atof(field[16]);
    d.dop[4] = std::atof(field[17]);
    d.satellites_used = 0;
    std::memset(d.used, 0, sizeof d.used);
    for (int i = 3; i <= count - 4; ++i) {
        const int prn = std::atoi(field[i]);
        // Unused channels are empty and convert to 0; skipping them packs the used satellites at
        // the front of the list.
        if (prn > 0)
            d.used[d.satellites_used++] = prn;
    }
    mask |= NMEA_USED | NMEA_DOP;
    gps_report(3, "GPGSA: mode=%d used=%d pdop=%.2f hdop=%.2f vdop=%.2f mask=%s\n", d.fix.mode,
               d.satellites_used, d.dop[2], d.dop[3], d.dop[4], nmea_mask_text(mask));
    return mask;
}

uint32_t nmea_gsv(int count, const char* const* field, nmea_state_t* st)
{
    gps_data_t& d = st->data;
    if (count < 4) {
        clear_satellites(st);
        return NMEA_ERROR;
    }
    // Four leading fields, groups of four and the empty field after the checksum make count a
    // multiple of 4. Four satellites give fields 0 to 19 and count 20.
    if (count % 4 != 0) {
        gps_report(1, "malformed GPGSV - fieldcount %d %% 4 != 0\n", count);
        clear_satellites(st);
        return NMEA_ERROR;
    }
    st->await = std::atoi(field[1]);
    if (!read_int(field[2], &st->part)) {
        clear_satellites(st);
        return NMEA_ERROR;
    }
    // Part 1 starts a new set, and later parts append after the satellites already stored.
    if (st->part == 1)
        clear_satellites(st);
    for (int f = 4; f < count; f += 4) {
        // A full table is emptied instead of overrun. With no satellites left, each path below
        // ends in NMEA_ERROR.
        if (d.satellites_visible >= NMEA_MAX_CHANNELS) {
            gps_report(0, "internal error - too many satellites!\n");
            clear_satellites(st);
            break;
        }
        const int i = d.satellites_visible;
        d.prn[i] = std::atoi(field[f]);
        d.elevation[i] = std::atoi(field[f + 1]);
        d.azimuth[i] = std::atoi(field[f + 2]);
        d.snr[i] = std::atof(field[f + 3]);
        // An entry without a satellite number does not advance the count, so the next group
        // overwrites it.
        if (d.prn[i] != 0)
            d.satellites_visible++;
    }
    if (st->part == st->await && std::atoi(field[3]) != d.satellites_visible)
        gps_report(1, "GPGSV field 3 value of %d != actual count %d\n", std::atoi(field[3]),
                   d.satellites_visible);
    // Here the error bit only tells the caller that the set is incomplete; the satellites
    // collected so far are kept for the next part.
    if (st->part < st->await) {
        gps_report(4, "Partial satellite data (%d of %d).\n", st->part, st->await);
        return NMEA_ERROR;
    }
    // The set counts as usable once one satellite has a nonzero azimuth. If all are 0 the whole
    // set is discarded.
    for (int i = 0; i < d.satellites_visible; ++i) {
        if (d.azimuth[i] != 0) {
            d.skyview_time = 0;
            gps_report(3, "GSV: Satellite data OK (%d of %d).\n", st->part, st->await);
            return NMEA_SATELLITE;
        }
    }
    gps_report(1, "Satellite data no good (%d of %d).\n", st->part, st->await);
    clear_satellites(st);
    return NMEA_ERROR;
}

uint32_t nmea_zda(int, const char* const* field, nmea_state_t* st)
{
    uint32_t mask;
    if (field[1][0] == '\0' || field[2][0] == '\0' || field[3][0] == '\0' || field[4][0] == '\0') {
        gps_report(1, "malformed ZDA\n");
        mask = NMEA_ERROR;
    } else if (!nmea_time_ok(field[1])) {
        gps_report(1, "malformed ZDA\n");
        mask = NMEA_ERROR;
    } else {
        // As in RMC, the time is merged before the date so that a day advanced at midnight is
        // overwritten by the sentence's own day.
        merge_hhmmss(field[1], st);
        // Replaces the year each time, whereas merge_ddmmyy sets it only when none is known. 2024
        // is stored as 124.
        st->date.year = std::atoi(field[4]) - 1900;
        st->date.mon = std::atoi(field[3]) - 1;
        st->date.mday = std::atoi(field[2]);
        mask = NMEA_TIME;
    }
    gps_report(3, "ZDA: mask=%s\n", nmea_mask_text(mask));
    return mask;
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

// The two hex digits after '*' are the exclusive or of every character between '$' and '*'. A
// line the serial link garbled must not move the position or the clock.
bool checksum_ok(const char* text, const char* star)
{
    // The leading '$' is not part of the sum.
    const char* p = text[0] == '$' ? text + 1 : text;
    uint8_t sum = 0;
    for (; p < star; ++p)
        sum ^= uint8_t(*p);
    const int hi = hex_digit(star[1]);
    // The second digit is read only if the first is valid; when the text ends right after '*',
    // star[2] lies past the NUL.
    const int lo = hi < 0 ? -1 : hex_digit(star[2]);
    return lo >= 0 && ((hi << 4) | lo) == sum;
}

const nmea_sentence_t* find_sentence(const char* name, int* index)
{
    for (size_t i = 0; i < std::size(NMEA_SENTENCES); ++i) {
        const nmea_sentence_t& s = NMEA_SENTENCES[i];
        // A three-letter entry accepts any two-character talker prefix, so "GPRMC" and "GNRMC"
        // both match "RMC". Longer names must match in full.
        const bool match = std::strlen(s.name) == 3
                               ? std::strlen(name) >= 2 && std::strcmp(name + 2, s.name) == 0
                               : std::strcmp(name, s.name) == 0;
        if (match) {
            *index = int(i);
            return &s;
        }
    }
    return nullptr;
}

void date_text(const nmea_date_t& d, double subseconds, char* out, size_t size)
{
    std::snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%05.2fZ", d.year + 1900, d.mon + 1, d.mday,
                  d.hour, d.min, d.sec + subseconds);
}

} // namespace

void gps_report_set_sink(gps_report_sink_t sink) { report_sink = sink; }

void gps_report(int level, const char* fmt, ...)
{
    if (report_sink == nullptr)
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    report_sink(level, text);
}

void nmea_state_init(nmea_state_t* st)
{
    // Zero is meaningful here: year 0 means no date yet, and last_tag 0 means no previous
    // sentence.
    std::memset(st, 0, sizeof *st);
    st->data.cycle = 1.0;
    st->data.mincycle = 1.0;
    for (int& w : st->spare_w)
        w = -1;
}

const char* nmea_mask_text(uint32_t mask)
{
    // The text lives in one static buffer, so each call overwrites the last result. Bits 1 and 3
    // give "{TIME|LATLON}".
    static char buf[173];
    size_t n = 0;
    auto put = [&](const char* s) {
        for (; *s && n + 1 < sizeof buf; ++s)
            buf[n++] = *s;
    };
    put("{");
    for (int bit = 0; bit < 32; ++bit) {
        if (mask & (1u << bit)) {
            put(MASK_NAMES[bit]);
            put("|");
        }
    }
    // The last '|' (or the '{' of an empty mask) becomes the closing brace.
    if (n > 0)
        buf[n - 1] = '}';
    buf[n] = '\0';
    return buf;
}

int64_t nmea_mkgmtime(const nmea_date_t* t)
{
    // Months outside 0 to 11 carry into the year. Month -1 gives remainder -1, which becomes month
    // 11 of the year before.
    int year = t->year + t->mon / 12;
    int mon = t->mon % 12;
    if (mon < 0) {
        mon += 12;
        year -= 1;
    }
    // Days since 1970. For 23 March 2024 the year is 124 and the month 2: 54 * 365 + 14 - 1 + 1 +
    // 59 + 23 - 1 = 19805. The day is simply added, so 32 January comes out as 1 February.
    int64_t days = int64_t(year - 70) * 365 + (year - 68) / 4 - year / 100 + (year + 300) / 400 +
                   DAYS_BEFORE_MONTH[mon] + t->mday - 1;
    // The leap terms already count this year's leap day, which January and February have not
    // reached.
    if (mon < 2 && leap_year(year + 1900))
        days -= 1;
    return t->sec + 60 * int64_t(t->min) + 3600 * int64_t(t->hour) + 86400 * days;
}

uint32_t nmea_parse(const char* text, nmea_state_t* st)
{
    const size_t len = std::strlen(text);
    // Must come before the copy into st->sentence below.
    if (len > size_t(NMEA_MAX_SENTENCE)) {
        gps_report(1, "Overlong packet rejected.\n");
        return NMEA_ONLINE;
    }
    const char* star = std::strchr(text, '*');
    // A sentence without '*' carries no checksum and is accepted unchecked.
    if (star && !checksum_ok(text, star)) {
        gps_report(1, "Bad checksum in %.*s, rejected.\n", int(star - text), text);
        return NMEA_ERROR;
    }

    std::memcpy(st->sentence, text, len + 1);
    char* s = st->sentence;
    size_t end = 0;
    for (; s[end] != '\0'; ++end) {
        if (s[end] == '*') {
            // Turning '*' into a comma closes the last data field and adds an empty one after it;
            // the checksum digits are cut off.
            s[end++] = ',';
            break;
        }
        // Without a '*', the carriage return or line feed ends the text.
        if (uint8_t(s[end]) < 0x20)
            break;
    }
    s[end] = '\0';
    char* const empty = s + end;

    int count = 0;
    char* p = s[0] == '$' ? s + 1 : s;
    st->field[0] = p;
    for (; *p != '\0'; ++p) {
        // Splits in place, so the fields point into st->sentence and last until the next parse.
        // Once the field table is full, later commas stay inside the last field.
        if (*p == ',' && count + 1 < NMEA_MAX_FIELDS) {
            *p = '\0';
            st->field[++count] = p + 1;
        }
    }
    // Lets handlers read optional fields beyond count, such as RMC's date, without testing for
    // null.
    for (int i = count + 1; i < NMEA_MAX_FIELDS; ++i)
        st->field[i] = empty;

    st->latch_frac_time = 0;
    uint32_t mask = 0;
    int this_tag = 0;
    int index = 0;
    if (const nmea_sentence_t* entry = find_sentence(st->field[0], &index)) {
        if (entry->handler == nullptr || count < entry->min_count) {
            mask = NMEA_ONLINE;
        } else {
            mask = entry->handler(count, st->field, st);
            std::memset(st->data.tag, 0, sizeof st->data.tag);
            std::strncpy(st->data.tag, entry->name, sizeof st->data.tag - 1);
            // One is added so that 0 can mean that no handler ran.
            this_tag = index + 1;
        }
    }

    if (mask & NMEA_TIME) {
        st->data.fix.time = double(nmea_mkgmtime(&st->date)) + st->subseconds;
        char when[48];
        date_text(st->date, st->subseconds, when, sizeof when);
        gps_report(3, "%s computed time is %2f = %s\n", st->field[0], st->data.fix.time, when);
    }

    if (st->latch_frac_time) {
        gps_report(4, "%s reporting cycle started on %.2f.\n", st->field[0], st->this_frac_time);
        // A changed time means a new reporting cycle has begun, so the sentence handled just
        // before it ended the old one. If RMC at 123519 is followed by GGA at 123520, RMC, at
        // table index 3, gets bit 4, and from then on each RMC that is handled returns
        // NMEA_REPORT.
        if (std::fabs(st->this_frac_time - st->last_frac_time) >= 0.01) {
            mask |= NMEA_CLEAR;
            gps_report(4, "%s starts a reporting cycle.\n", st->field[0]);
            if (st->last_tag != 0 && !(st->cycle_enders & (1u << st->last_tag))) {
                st->cycle_enders |= 1u << st->last_tag;
                gps_report(4, "tagged %s as a cycle ender.\n", NMEA_SENTENCES[st->last_tag - 1].name);
            }
        }
    }
    if (this_tag != 0 && (st->cycle_enders & (1u << this_tag))) {
        gps_report(4, "%s ends a reporting cycle.\n", st->field[0]);
        mask |= NMEA_REPORT;
    }
    // Updated only now, because the test above needs the tag of the previous sentence. One without
    // a handler stores 0, so it is not tagged as a cycle ender.
    st->last_tag = this_tag;
    if (st->cycle_enders != 0)
        st->cycle_end_reliable = 1;
    return mask;
}
