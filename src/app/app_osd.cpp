// The OSD's status texts and icons: what each operation writes into its run-time string and which
// objects it shows or hides.
#include "src/app/app_osd.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "src/app/app_applet.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Room of the widest run-time text these operations write.
constexpr size_t TEXT_ROOM = 64;

constexpr uint32_t OBJ_DELETE_PROGRESS = 313;
constexpr uint32_t STR_RATE = 233, STR_QUALITY_BASE = 227, STR_DELETE_PROGRESS = 447, STR_FILE_COUNTER = 41;
constexpr uint32_t STR_ZOOM = 42, STR_RESOLUTION = 7;
constexpr uint32_t BLINK_SLOT = 2;
// The current applet keeps the warning line steady while it has this flag.
constexpr uint32_t APPLET_NO_BLINK = 0x40;
constexpr int32_t CLOCK_YEAR_MIN = 2012, CLOCK_YEAR_MAX = 2042;

struct warning_t {
    uint32_t kind;
    uint32_t string;
};
constexpr std::array<warning_t, 14> WARNINGS{{
    {WARN_REFRESH, 446},
    {WARN_NO_FILES, 43},
    {WARN_MAX_FILESIZE, 452},
    {WARN_MAX_IDX_FILESIZE, 453},
    {WARN_LOW_SPEED_CARD, 451},
    {WARN_STORAGE_IO, 457},
    {WARN_CARD_PROTECTED, 47},
    {WARN_CARD_FULL, 46},
    {WARN_CARD_VOLUME_LIMIT, 48},
    {WARN_NO_PRERECORD_SPACE, 251},
    {WARN_CARD_INITIALIZING, 45},
    {WARN_MAX_FILE_INDEX, 454},
    {WARN_MAX_FILE_AMOUNT, 455},
    {WARN_EMG_LIMIT, 456},
}};

// The blinking warning line.
struct blink_t {
    uint32_t ticks;
    bool stop_after_a_while;
};
blink_t g_blink;

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

uint32_t language() { return app_pref_live()->language; }

// Writes the text into string id of the current language.
void put_text(uint32_t id, const std::string& text)
{
    std::array<char16_t, TEXT_ROOM + 1> wide{};
    app_str_to_wstr(text.c_str(), wide.data(), TEXT_ROOM);
    VMP_gfx_set_string_text(0, id, arg(wide.data()));
}

// The text into its string, the string onto its object.
void put_on(uint32_t id, const std::string& text, uint32_t object)
{
    put_text(id, text);
    VMP_gfx_set_obj_string(object, id);
}

std::string format(const char* fmt, auto... v)
{
    std::array<char, TEXT_ROOM + 1> b{};
    std::snprintf(b.data(), b.size(), fmt, v...);
    return b.data();
}

// Hours, minutes and seconds of a duration as the time texts split it.
struct hms_t {
    uint32_t h, m, s;
};
hms_t split(uint32_t seconds) { return {seconds / 3600, seconds / 60 % 60, seconds % 60}; }

// Reads one number of a clock text ending at one of the stop characters; -1 without digits.
int32_t clock_number(const char* text, size_t length, size_t* at, const char* stops)
{
    int32_t v = 0;
    size_t digits = 0;
    while (*at < length && text[*at] >= '0' && text[*at] <= '9' && digits < 6) {
        v = v * 10 + (text[*at] - '0');
        ++*at, ++digits;
    }
    if (digits == 0)
        return -1;
    if (*at < length && std::strchr(stops, text[*at]) != nullptr)
        ++*at;
    return v;
}

std::string clock_time_12h(int32_t hour, int32_t minute)
{
    const int32_t h12 = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
    return format("%02d:%02d%s", int(h12), int(minute), hour < 12 ? "AM" : "PM");
}

void show(uint32_t object, bool on)
{
    if (on)
        VMP_gfx_show_obj(object);
    else
        VMP_gfx_hide_obj(object);
}

} // namespace

uint32_t app_osd_warning_string(uint32_t kind)
{
    for (const warning_t& w : WARNINGS)
        if (w.kind == kind)
            return w.string;
    return OSD_STR_BLANK;
}

int32_t app_str_to_wstr(const char* in, char16_t* out, size_t room)
{
    size_t n = 0;
    for (; in && in[n] && n < room; ++n)
        out[n] = char16_t(static_cast<unsigned char>(in[n]));
    out[n] = 0;
    return int32_t(n);
}

// ---- texts -----------------------------------------------------------------------------------

std::string app_osd_rec_time_text(uint32_t seconds)
{
    const hms_t t = split(seconds);
    return format("%02u:%02u:%02u", t.h % 100, t.m, t.s);
}

std::string app_osd_play_time_text(uint32_t seconds)
{
    const hms_t t = split(seconds);
    return format("%u:%02u:%02u/", t.h % 10, t.m, t.s);
}

std::string app_osd_total_time_text(int32_t seconds)
{
    if (seconds < 0)
        return "unknown";
    const hms_t t = split(uint32_t(seconds));
    return format("%u:%02u:%02u", t.h % 10, t.m, t.s);
}

std::string app_osd_counter_text(uint32_t n) { return format("%u", n % 10000); }

std::string app_osd_zoom_ratio_text(uint32_t percent)
{
    if (percent <= 100)
        return " ";
    return format("x%u.%u", percent / 100 % 10, percent / 10 % 10);
}

std::string app_osd_date_text(int32_t year, int32_t month, int32_t day, uint32_t language)
{
    if (language == 2)
        return format("%02d/%02d/%04d", int(day), int(month), int(year));
    return format("%04d/%02d/%02d", int(year), int(month), int(day));
}

int32_t app_osd_clock_texts(const char* text, size_t length, uint32_t language, std::string* date, std::string* time)
{
    if (!text)
        return -1;
    length = strnlen(text, length);
    size_t at = 0;
    const int32_t year = clock_number(text, length, &at, ": ");
    const int32_t month = clock_number(text, length, &at, ": ");
    const int32_t day = clock_number(text, length, &at, ": ");
    while (at < length && text[at] == ' ')
        ++at;
    const int32_t hour = clock_number(text, length, &at, ":");
    const int32_t minute = clock_number(text, length, &at, ":");
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || hour > 23)
        return -1;
    *date = app_osd_date_text(year, month, day, language);
    *time = clock_time_12h(hour, minute);
    return 0;
}

// ---- message box and warning line -----------------------------------------------------------

void app_osd_show_msg_box(uint32_t string_id)
{
    VMP_gfx_set_obj_string(OSD_OBJ_MSG_TEXT, string_id);
    VMP_gfx_show_obj(OSD_OBJ_MSG_BOX);
    VMP_gfx_show_obj(OSD_OBJ_MSG_TEXT);
}

void app_osd_close_msg_box()
{
    VMP_gfx_hide_obj(OSD_OBJ_MSG_BOX);
    VMP_gfx_hide_obj(OSD_OBJ_MSG_TEXT);
}

void app_osd_hide_msg_box()
{
    app_osd_close_msg_box();
    // The card message that still applies takes the box again.
    uint32_t id = 0;
    if (sys_status.card_state == 0) {
        id = 2;
        VMP_gfx_hide_obj(OSD_OBJ_REC_TIME);
    } else if (sys_status.card_busy == -3) {
        id = 5;
    } else if (sys_status.card_state == -1 && sys_status.card_busy == -2) {
        id = 4;
    } else if (sys_status.card_busy == 0) {
        id = 3;
    }
    if (id != 0)
        app_osd_show_msg_box(id);
}

void app_osd_show_warning(uint32_t warning, uint32_t blink_mode)
{
    VMP_gfx_set_obj_string(OSD_OBJ_WARNING, app_osd_warning_string(warning));
    VMP_gfx_show_obj(OSD_OBJ_WARNING);
    if (blink_mode == 1 || blink_mode == 2) {
        g_blink.stop_after_a_while = blink_mode == 1;
        app_timer_register(BLINK_SLOT, app_osd_blink_icon);
    }
}

void app_osd_blink_icon(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        g_blink.ticks = 0;
        VMP_gfx_hide_obj(OSD_OBJ_WARNING);
        return;
    }
    ++g_blink.ticks;
    const bool odd = g_blink.ticks % 2 != 0;
    if (!(app_cur_applet().flags & APPLET_NO_BLINK))
        show(OSD_OBJ_WARNING, !odd);
    if (odd && g_blink.ticks >= 11 && g_blink.stop_after_a_while)
        app_timer_unregister(BLINK_SLOT, app_osd_blink_icon);
}

void app_osd_hide_blink_icon()
{
    app_timer_unregister(BLINK_SLOT, app_osd_blink_icon);
    VMP_gfx_hide_obj(OSD_OBJ_WARNING);
}

// ---- times, counters, clock ------------------------------------------------------------------

void app_osd_set_rec_time(uint32_t seconds) { put_on(OSD_STR_REC_TIME, app_osd_rec_time_text(seconds), OSD_OBJ_REC_TIME); }
void app_osd_set_play_time(uint32_t seconds)
{
    put_on(OSD_STR_PLAY_TIME, app_osd_play_time_text(seconds), OSD_OBJ_PLAY_TIME);
}
void app_osd_set_total_time(int32_t seconds)
{
    put_on(OSD_STR_TOTAL_TIME, app_osd_total_time_text(seconds), OSD_OBJ_TOTAL_TIME);
}

int32_t app_osd_show_rec_time() { return VMP_gfx_show_obj(OSD_OBJ_REC_TIME), 0; }
int32_t app_osd_hide_rec_time() { return VMP_gfx_hide_obj(OSD_OBJ_REC_TIME), 0; }
int32_t app_osd_show_play_time() { return VMP_gfx_show_obj(OSD_OBJ_PLAY_TIME), 0; }
int32_t app_osd_hide_play_time() { return VMP_gfx_hide_obj(OSD_OBJ_PLAY_TIME), 0; }
int32_t app_osd_show_total_time() { return VMP_gfx_show_obj(OSD_OBJ_TOTAL_TIME), 0; }
int32_t app_osd_hide_total_time() { return VMP_gfx_hide_obj(OSD_OBJ_TOTAL_TIME), 0; }
int32_t app_osd_show_counter()
{
    VMP_gfx_show_obj(OSD_OBJ_COUNTER_BOX);
    VMP_gfx_show_obj(OSD_OBJ_COUNTER);
    return 0;
}
int32_t app_osd_hide_counter()
{
    VMP_gfx_hide_obj(OSD_OBJ_COUNTER);
    VMP_gfx_hide_obj(OSD_OBJ_COUNTER_BOX);
    return 0;
}

void app_osd_set_counter(uint32_t n) { put_on(OSD_STR_COUNTER, app_osd_counter_text(n), OSD_OBJ_COUNTER); }

void app_osd_set_date_time(const char* date, const char* time)
{
    put_on(OSD_STR_DATE, date ? date : "", OSD_OBJ_DATE);
    put_on(OSD_STR_TIME, time ? time : "", OSD_OBJ_TIME);
    const uint8_t mode = app_pref_live()->datetime_display;
    show(OSD_OBJ_DATE, mode == 1 || mode == 3);
    show(OSD_OBJ_TIME, mode == 2 || mode == 3);
}

void app_osd_show_clock_text(const char* text, size_t length)
{
    std::string date, time;
    if (app_osd_clock_texts(text, length, language(), &date, &time) == 0)
        app_osd_set_date_time(date.c_str(), time.c_str());
}

void app_osd_refresh_clock(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    // The clock is shown as it reads: the start-up check is the one place that resets a clock
    // outside its range, so a later clock (set by the user or the GPS) is neither hidden nor lost.
    rtc_tm_t now{};
    rtc_get_time(&now);
    const std::string time = format("%02d:%02d:%02d", int(now.hour), int(now.min), int(now.sec));
    const std::string date = app_osd_date_text(now.year, now.mon + 1, now.mday, language());
    app_osd_set_date_time(date.c_str(), time.c_str());
}

void app_osd_set_rate_text(uint32_t mbps_x10)
{
    const app_pref_t& p = *app_pref_live();
    if (p.video_quality_manual == 0) {
        VMP_gfx_set_obj_string(OSD_OBJ_RATE, STR_QUALITY_BASE + p.video_quality);
        return;
    }
    const char* kind = p.enc_tune_15 == 2 ? "PCBR" : p.enc_tune_15 == 3 ? "VBR" : "CBR";
    put_on(STR_RATE, format("%s %2u.%u Mbps", kind, mbps_x10 / 10, mbps_x10 % 10), OSD_OBJ_RATE);
}

void app_osd_set_zoom_ratio(uint32_t percent)
{
    put_on(STR_ZOOM, app_osd_zoom_ratio_text(percent), OSD_OBJ_ZOOM_RATIO);
    if (percent > 100)
        VMP_gfx_show_obj(OSD_OBJ_ZOOM_RATIO);
}

void app_osd_set_delete_progress(uint32_t i, uint32_t n)
{
    put_on(STR_DELETE_PROGRESS, format("Deleting %u of %u", i, n), OBJ_DELETE_PROGRESS);
}

void app_osd_set_file_counter(uint32_t object, uint32_t current, uint32_t total)
{
    put_on(STR_FILE_COUNTER, format("[%05u/%05u]", current % 100000, total % 100000), object);
}

void app_osd_cycle_display_mode()
{
    // The OSD groups are the layout's layers; each level shows its groups and hides the others.
    constexpr std::array<uint8_t, 3> SHOWN{0x7f, 0x6b, 0x69};
    sys_status.osd_level = uint8_t((sys_status.osd_level + 1) % 3);
    const uint8_t shown = SHOWN[sys_status.osd_level];
    for (uint32_t group = 0; group < 7; ++group) {
        if (shown & (1u << group))
            VMP_gfx_show_layer(group);
        else
            VMP_gfx_hide_layer(group);
    }
}

// ---- setting icons ---------------------------------------------------------------------------

void app_osd_update_mic_icon()
{
    VMP_gfx_set_obj_bitmap(OSD_OBJ_MIC, OSD_BMP_MIC_OFF);
    show(OSD_OBJ_MIC, app_pref_live()->audio_record == 0);
}

void app_osd_show_mode_icon(uint32_t object, uint32_t mode)
{
    constexpr std::array<uint32_t, 12> BITMAPS{0x81, OSD_BMP_NONE, 0x76, 0x79, 0x7c, 0x80,
                                               0x78, 0x7b,         0x7f, 0x77, 0x7a, 0x7e};
    VMP_gfx_set_obj_bitmap(object, mode < BITMAPS.size() ? BITMAPS[mode] : OSD_BMP_NONE);
}

void app_osd_show_option_icon(uint32_t object, uint32_t forced)
{
    uint8_t option = app_pref_live()->face_detect;
    if (option == 2 && forced == 1)
        option = 1;
    VMP_gfx_set_obj_bitmap(object, option == 1 ? 0xa5 : option == 2 ? 0xa6 : OSD_BMP_NONE);
}

uint32_t app_osd_size_bitmap(int32_t width, int32_t height)
{
    struct size_bitmap_t {
        int32_t w, h; // h 0: any height
        uint32_t bitmap;
    };
    static constexpr size_bitmap_t TABLE[] = {
        {320, 0, 36},     {352, 0, 46},     {432, 0, 58},     {640, 0, 66},     {720, 480, 67},   {720, 0, 68},
        {848, 480, 69},   {848, 0, 70},     {912, 0, 71},     {960, 0, 72},     {1280, 720, 2},   {1280, 800, 3},
        {1280, 960, 4},   {1280, 1024, 1},  {1296, 0, 5},     {1440, 0, 6},     {1832, 0, 14},    {1920, 0, 15},
        {2048, 0, 16},    {2112, 0, 17},    {2208, 0, 18},    {2256, 0, 19},    {2304, 0, 20},    {2512, 0, 23},
        {2560, 0, 24},    {2592, 1728, 25}, {2592, 0, 26},    {2880, 1620, 29}, {2880, 0, 30},    {3072, 0, 32},
        {3200, 0, 35},    {3264, 1836, 37}, {3264, 2176, 38}, {3264, 2448, 39}, {3456, 1944, 40}, {3456, 2304, 41},
        {3456, 2592, 42}, {3488, 1962, 43}, {3488, 2324, 44}, {3488, 2616, 45}, {3648, 2052, 47}, {3648, 2432, 48},
        {3648, 2736, 49}, {3664, 2060, 50}, {3664, 2442, 51}, {3664, 2448, 52}, {3664, 2748, 53}, {3664, 2752, 54},
        {4000, 0, 56},    {4224, 0, 57},    {4608, 0, 59},
    };
    for (const size_bitmap_t& e : TABLE)
        if (e.w == width && (e.h == 0 || e.h == height))
            return e.bitmap;
    return 138;
}

uint32_t app_osd_rate_bitmap(uint32_t kind, int32_t rate_code)
{
    const bool video = kind == 1;
    switch (rate_code) {
    case 1:
    case 29:
    case 30: return video ? 0x22 : 0x40;
    case 0:
    case 3:
    case 59:
    case 60: return video ? 0x41 : 0x40;
    case 15: return video ? 0x07 : OSD_BMP_NONE;
    case 24: return video ? 0x16 : OSD_BMP_NONE;
    case 25: return video ? 0x1c : 0x3d;
    case 50: return video ? 0x3e : 0x3d;
    case 120: return 0;
    case 180: return 0x0c;
    case 240: return 0x15;
    case 300: return 0x1f;
    default: return OSD_BMP_NONE;
    }
}

int32_t app_format_resolution(int32_t width, int32_t height, int32_t rate_code, char* out, size_t room)
{
    if (!out || room == 0 || width <= 0 || height <= 0)
        return -1;
    const char* rate = rate_code == -1 || rate_code == 1 || rate_code == 29 ? ""
                       : rate_code == 3 || rate_code == 59              ? " 60P"
                                                                        : " unknownP";
    std::snprintf(out, room, "%dx%d%s", int(width), int(height), rate);
    return 0;
}

void app_osd_set_resolution_text(uint32_t object)
{
    const app_pref_t& p = *app_pref_live();
    // The recording modes describe the video mode being recorded; a played file's description
    // is the players' and is not shown here.
    std::array<char, 32> text{};
    uint32_t w = 0, h = 0, rate = 0;
    const bool recording = p.mode == 0 || p.mode == 1;
    if (!recording || profile_mode_size(p.video_resolution, &w, &h, &rate) < 0 ||
        app_format_resolution(int32_t(w), int32_t(h), int32_t(rate), text.data(), text.size()) < 0)
        std::snprintf(text.data(), text.size(), "No Dim?");
    put_on(STR_RESOLUTION, text.data(), object);
    VMP_gfx_show_obj(object);
}
