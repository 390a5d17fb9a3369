// NMEA 0183 sentence parser: splits one sentence into fields, lets the handler of its type merge
// the values into the caller's parse state, and answers with a mask of what changed. Positions
// become signed decimal degrees, speed metres per second, date and time seconds since 1970 (UTC).
// The parser keeps nothing of its own apart from the mask text buffer.
#pragma once

#include <cstdint>

inline constexpr int NMEA_MAX_SENTENCE = 91; // characters, with the leading '$'
inline constexpr int NMEA_MAX_FIELDS = 91;
inline constexpr int NMEA_MAX_CHANNELS = 20;
inline constexpr int NMEA_MAX_NUMBER = 20;   // characters of a latitude or longitude read

// Change mask bits, in the order the mask text names them.
enum nmea_mask : uint32_t {
    NMEA_ONLINE = 1u << 0,
    NMEA_TIME = 1u << 1,
    NMEA_TIMERR = 1u << 2,
    NMEA_LATLON = 1u << 3,
    NMEA_ALTITUDE = 1u << 4,
    NMEA_SPEED = 1u << 5,
    NMEA_TRACK = 1u << 6,
    NMEA_CLIMB = 1u << 7,
    NMEA_STATUS = 1u << 8,
    NMEA_MODE = 1u << 9,
    NMEA_DOP = 1u << 10,
    NMEA_VERSION = 1u << 11,
    NMEA_HERR = 1u << 12,
    NMEA_VERR = 1u << 13,
    NMEA_PERR = 1u << 14,
    NMEA_POLICY = 1u << 15,
    NMEA_SATELLITE = 1u << 16,
    NMEA_RAW = 1u << 17,
    NMEA_USED = 1u << 18,
    NMEA_SPEEDERR = 1u << 19,
    NMEA_TRACKERR = 1u << 20,
    NMEA_CLIMBERR = 1u << 21,
    NMEA_DEVICE = 1u << 22,
    NMEA_DEVICELIST = 1u << 23,
    NMEA_DEVICEID = 1u << 24,
    NMEA_ERROR = 1u << 25,
    NMEA_RTCM2 = 1u << 26,
    NMEA_RTCM3 = 1u << 27,
    NMEA_AIS = 1u << 28,
    NMEA_PACKET = 1u << 29,
    NMEA_CLEAR = 1u << 30,
    NMEA_REPORT = 1u << 31,
};

// Fix modes.
inline constexpr int NMEA_MODE_NOT_SEEN = 0;
inline constexpr int NMEA_MODE_NO_FIX = 1;
inline constexpr int NMEA_MODE_2D = 2;
inline constexpr int NMEA_MODE_3D = 3;

struct gps_fix_t {
    double time; // seconds since 1970-01-01 00:00 UTC
    int mode;
    double ept;
    double lat; // degrees, south negative
    double epy;
    double lon; // degrees, west negative
    double epx;
    double alt; // metres above mean sea level
    double epv;
    double track; // degrees true
    double epd;
    double speed; // metres per second
    double eps;
    double climb;
    double epc;
};

// The leading part of the parse state: what the GPS manager hands its callers.
struct gps_data_t {
    uint32_t set;
    gps_fix_t fix;
    double separation; // geoid separation, metres
    int status;        // 0 no fix, 1 fix, 2 differential fix
    int satellites_used;
    int used[NMEA_MAX_CHANNELS];
    double dop[7]; // [2] pdop, [3] hdop, [4] vdop
    double skyview_time;
    int satellites_visible;
    int prn[NMEA_MAX_CHANNELS];
    int elevation[NMEA_MAX_CHANNELS];
    int azimuth[NMEA_MAX_CHANNELS];
    double snr[NMEA_MAX_CHANNELS];
    double cycle;    // 1.0 after nmea_state_init
    double mincycle; // 1.0 after nmea_state_init
    char tag[8];     // table name of the last recognised sentence
    char reserved[8];
};

// Broken-down UTC time of the sentences' date and time fields.
struct nmea_date_t {
    int sec;
    int min;
    int hour;
    int mday; // 1..31
    int mon;  // 0..11
    int year; // years since 1900; 0 = not yet known
    int wday;
    int yday;
    int isdst;
};

struct nmea_state_t {
    gps_data_t data;
    double spare_d0;
    int spare_w[3]; // -1 after nmea_state_init
    double spare_d1;
    int cycle_end_reliable;
    int part;
    int await;
    nmea_date_t date;
    double subseconds;
    const char* field[NMEA_MAX_FIELDS];
    char sentence[NMEA_MAX_SENTENCE + 1];
    double this_frac_time;
    double last_frac_time;
    int latch_frac_time;
    int last_tag;
    uint32_t cycle_enders;
};

void nmea_state_init(nmea_state_t* state);
// One sentence (with or without its line end) into state; the change mask.
uint32_t nmea_parse(const char* sentence, nmea_state_t* state);
// "{NAME|NAME}" of the set bits, in one shared buffer valid until the next call.
const char* nmea_mask_text(uint32_t mask);
// Seconds since 1970 (UTC) of a broken-down date.
int64_t nmea_mkgmtime(const nmea_date_t* date);
// Geoid separation in metres from the 10-degree grid.
double wgs84_separation(double lat, double lon);

// The parser's diagnostics go to the C library's standard output, which travels over the host
// link; without a host they are dropped. A test or a debugger may take them instead.
using gps_report_sink_t = void (*)(int level, const char* text);
void gps_report(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void gps_report_set_sink(gps_report_sink_t sink);
