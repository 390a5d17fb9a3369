// The OSD's status texts and icons: what each operation writes into its run-time string and which
// objects it shows or hides.
#include "src/app/app_osd.h"

#include <algorithm>
#include <array>
#include <bit>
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
// The live video_quality value is added to STR_QUALITY_BASE, so the quality names must stay
// consecutive from 227: quality 2 picks string 229.
constexpr uint32_t STR_RATE = 233, STR_QUALITY_BASE = 227, STR_DELETE_PROGRESS = 447, STR_FILE_COUNTER = 41;
constexpr uint32_t STR_ZOOM = 42, STR_RESOLUTION = 7;
// Registering and unregistering the blink callback both name this slot, so the two must change
// together.
constexpr uint32_t BLINK_SLOT = 2;
// The current applet keeps the warning line steady while it has this flag.
constexpr uint32_t APPLET_NO_BLINK = 0x40;
constexpr int32_t CLOCK_YEAR_MIN = 2012, CLOCK_YEAR_MAX = 2042;

struct warning_t {
    uint32_t kind;
    uint32_t string;
};
// The row count is written out. A count above the real rows would leave zero rows at the end, and
// kind 0 would then match one and answer string 0 instead of the blank text.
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
    // Counts the timer events of the blink and goes back to 0 only on the unregister event, so a
    // warning that replaces another while the line blinks continues the count.
    uint32_t ticks;
    // True for blink mode 1 and false for mode 2; other modes leave it as it was.
    bool stop_after_a_while;
    uint32_t warning; // the kind on the line while it is up, blinking or not
};
// Static storage starts it zeroed, so before the first warning the kind reads as WARN_NONE.
blink_t g_blink;

mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

uint32_t language() { return app_pref_live()->language; }

// Writes the text into string id of the current language.
void put_text(uint32_t id, const std::string& text)
{
    // One unit more than TEXT_ROOM, because app_str_to_wstr writes its terminator at index 64 when
    // the text fills the room.
    std::array<char16_t, TEXT_ROOM + 1> wide{};
    app_str_to_wstr(text.c_str(), wide.data(), TEXT_ROOM);
    VMP_gfx_set_string_text(0, id, arg(wide.data()));
}

// The text into its string, the string onto its object.
void put_on(uint32_t id, const std::string& text, uint32_t object)
{
    // Neither step shows the object. Callers that need it visible make that call themselves.
    put_text(id, text);
    VMP_gfx_set_obj_string(object, id);
}

// Text past 64 characters is cut by snprintf. The format arrives as a run-time pointer, so each
// argument must match its conversion in type; int values are cast by the callers for that reason.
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
// Hours are not limited here; the callers wrap them where the text has a fixed width. 3725 seconds
// give 1, 2 and 5.
hms_t split(uint32_t seconds) { return {seconds / 3600, seconds / 60 % 60, seconds % 60}; }

// Reads one number of a clock text ending at one of the stop characters; -1 without digits.
int32_t clock_number(const char* text, size_t length, size_t* at, const char* stops)
{
    int32_t v = 0;
    size_t digits = 0;
    // Six digits at most keep the value at 999999 or below, so the multiplication cannot overflow.
    // A seventh digit stays in place and is read by the next call as a number of its own.
    while (*at < length && text[*at] >= '0' && text[*at] <= '9' && digits < 6) {
        v = v * 10 + (text[*at] - '0');
        ++*at, ++digits;
    }
    if (digits == 0)
        return -1;
    // Only one stop character is consumed. Any other character stays where it is, so the next call
    // finds no digit there and answers -1.
    if (*at < length && std::strchr(stops, text[*at]) != nullptr)
        ++*at;
    return v;
}

std::string clock_time_12h(int32_t hour, int32_t minute)
{
    // Midnight and noon both print as 12: hour 0 gives "12:05AM", hour 12 "12:05PM" and hour 13
    // "01:05PM" for minute 5.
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
    // A null input ends the loop at once and gives an empty text. The cast through unsigned char
    // keeps a byte such as 0xE9 at 0x00E9; a signed char would widen to 0xFFE9.
    for (; in && in[n] && n < room; ++n)
        out[n] = char16_t(static_cast<unsigned char>(in[n]));
    out[n] = 0;
    return int32_t(n);
}

// ---- texts -----------------------------------------------------------------------------------

std::string app_osd_rec_time_text(uint32_t seconds)
{
    const hms_t t = split(seconds);
    // The hours wrap at 100 to keep the text eight characters wide: 360000 seconds print as
    // 00:00:00 again.
    return format("%02u:%02u:%02u", t.h % 100, t.m, t.s);
}

std::string app_osd_play_time_text(uint32_t seconds)
{
    const hms_t t = split(seconds);
    // The trailing slash separates this text from the total time, which is a string and an object
    // of its own. Hours keep one digit, so ten hours print as 0.
    return format("%u:%02u:%02u/", t.h % 10, t.m, t.s);
}

std::string app_osd_total_time_text(int32_t seconds)
{
    // The signed parameter exists for this case: a negative total stands for a length that is not
    // known, and the cast below relies on it being gone.
    if (seconds < 0)
        return "unknown";
    const hms_t t = split(uint32_t(seconds));
    return format("%u:%02u:%02u", t.h % 10, t.m, t.s);
}

// Four digits at most: 10000 starts again at 0.
std::string app_osd_counter_text(uint32_t n) { return format("%u", n % 10000); }

std::string app_osd_zoom_ratio_text(uint32_t percent)
{
    // At 100 percent or less a single blank replaces the earlier ratio. app_osd_set_zoom_ratio
    // does not hide the object, so this blank is what clears it from view.
    if (percent <= 100)
        return " ";
    // Digits are cut, not rounded: 259 gives "x2.5". The whole part keeps one digit, so 1000 would
    // read "x0.0".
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
    // Cutting at the first zero byte matters to clock_number: strchr also finds the terminator of
    // the stop list, so a zero inside the length would count as a stop and be stepped over.
    length = strnlen(text, length);
    size_t at = 0;
    // For "2024:05:17 15:30" the first three calls give 2024, 5 and 17, the third also taking the
    // blank after the day. The last two give 15 and 30, and the texts become 2024/05/17 and
    // 03:30PM.
    const int32_t year = clock_number(text, length, &at, ": ");
    const int32_t month = clock_number(text, length, &at, ": ");
    const int32_t day = clock_number(text, length, &at, ": ");
    // One blank has already gone with the day; this passes over further ones.
    while (at < length && text[at] == ' ')
        ++at;
    const int32_t hour = clock_number(text, length, &at, ":");
    const int32_t minute = clock_number(text, length, &at, ":");
    // A missing number came back as -1, so one test covers all five. The hour is bounded because
    // the 12-hour text would turn 24 into 12PM. Both outputs are written only after this test
    // passes.
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || hour > 23)
        return -1;
    *date = app_osd_date_text(year, month, day, language);
    *time = clock_time_12h(hour, minute);
    return 0;
}

// ---- message box and warning line -----------------------------------------------------------

void app_osd_show_msg_box(uint32_t string_id)
{
    // The text is set before the objects come up, so the box does not appear with the previous
    // message in it.
    VMP_gfx_set_obj_string(OSD_OBJ_MSG_TEXT, string_id);
    VMP_gfx_show_obj(OSD_OBJ_MSG_BOX);
    VMP_gfx_show_obj(OSD_OBJ_MSG_TEXT);
}

// Takes the box down unconditionally. app_osd_hide_msg_box starts with this and may then put a
// card message back.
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
    // The tests run in order of priority and the first match wins: card_state 0 decides whatever
    // card_busy holds. When none matches, id stays 0 and the box stays closed.
    if (sys_status.card_state == 0) {
        id = 2;
        // Only this case also takes the recording time off the screen; nothing here brings it back
        // when the state changes.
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

// Mode 1 blinks and ends by itself, mode 2 blinks until taken down, and any other value registers
// no timer. Such a call does not stop a blink already running; it only changes the text and the
// kind.
void app_osd_show_warning(uint32_t warning, uint32_t blink_mode)
{
    VMP_gfx_set_obj_string(OSD_OBJ_WARNING, app_osd_warning_string(warning));
    VMP_gfx_show_obj(OSD_OBJ_WARNING);
    g_blink.warning = warning;
    if (blink_mode == 1 || blink_mode == 2) {
        g_blink.stop_after_a_while = blink_mode == 1;
        app_timer_register(BLINK_SLOT, app_osd_blink_icon);
    }
}

void app_osd_blink_icon(int32_t event)
{
    // The clean-up sits in the unregister event, so a blink that ends by its own count also hides
    // the line and forgets its kind.
    if (event == TIMER_UNREGISTER) {
        g_blink.ticks = 0;
        g_blink.warning = WARN_NONE;
        VMP_gfx_hide_obj(OSD_OBJ_WARNING);
        return;
    }
    ++g_blink.ticks;
    const bool odd = g_blink.ticks % 2 != 0;
    // Odd ticks hide the line and even ticks show it. With the applet's flag set its visibility is
    // left alone, but the ticks still count, so a mode 1 warning ends at the same tick.
    if (!(app_cur_applet().flags & APPLET_NO_BLINK))
        show(OSD_OBJ_WARNING, !odd);
    // A fresh mode 1 warning ends at tick 11. The comparison is not an equality because a mode 2
    // blink may already be past 11 when mode 1 takes over; it then ends at the next odd tick.
    if (odd && g_blink.ticks >= 11 && g_blink.stop_after_a_while)
        app_timer_unregister(BLINK_SLOT, app_osd_blink_icon);
}

// The kind and the object are cleared here as well as in the callback, because a steady warning
// was put up without registering the timer.
void app_osd_hide_blink_icon()
{
    app_timer_unregister(BLINK_SLOT, app_osd_blink_icon);
    g_blink.warning = WARN_NONE;
    VMP_gfx_hide_obj(OSD_OBJ_WARNING);
}

uint32_t app_osd_warning_shown() { return g_blink.warning; }

void app_osd_hide_storage_warning()
{
    if (g_blink.warning != WARN_STORAGE_IO)
        app_osd_hide_blink_icon();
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

// The comma operator drops whatever the graphics call gives, so these functions report 0 in every
// case.
int32_t app_osd_show_rec_time() { return VMP_gfx_show_obj(OSD_OBJ_REC_TIME), 0; }
int32_t app_osd_hide_rec_time() { return VMP_gfx_hide_obj(OSD_OBJ_REC_TIME), 0; }
int32_t app_osd_show_play_time() { return VMP_gfx_show_obj(OSD_OBJ_PLAY_TIME), 0; }
int32_t app_osd_hide_play_time() { return VMP_gfx_hide_obj(OSD_OBJ_PLAY_TIME), 0; }
int32_t app_osd_show_total_time() { return VMP_gfx_show_obj(OSD_OBJ_TOTAL_TIME), 0; }
int32_t app_osd_hide_total_time() { return VMP_gfx_hide_obj(OSD_OBJ_TOTAL_TIME), 0; }
// The box comes up before the number and app_osd_hide_counter takes it down after it, so the
// number is not left without its background.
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
    // The texts are written whatever the preference says; it decides visibility alone. 1 shows the
    // date, 2 the time, 3 both, and any other value hides both rows.
    const uint8_t mode = app_pref_live()->datetime_display;
    show(OSD_OBJ_DATE, mode == 1 || mode == 3);
    show(OSD_OBJ_TIME, mode == 2 || mode == 3);
}

void app_osd_show_clock_text(const char* text, size_t length)
{
    std::string date, time;
    if (app_osd_clock_texts(text, length, language(), &date, &time) == 0) {
        app_osd_set_date_time(date.c_str(), time.c_str());
        return;
    }
    // No date to show: the rows go rather than keep another file's.
    VMP_gfx_hide_obj(OSD_OBJ_DATE);
    VMP_gfx_hide_obj(OSD_OBJ_TIME);
}

void app_osd_refresh_clock(int32_t event)
{
    // Unregistering leaves the rows as they are, with the last time shown.
    if (event == TIMER_UNREGISTER)
        return;
    // The clock is shown as it reads: the start-up check is the one place that resets a clock
    // outside its range, so a later clock (set by the user or the GPS) is neither hidden nor lost.
    rtc_tm_t now{};
    rtc_get_time(&now);
    // The running clock uses 24 hours with seconds, unlike a file's time, which clock_time_12h
    // writes with AM or PM.
    const std::string time = format("%02d:%02d:%02d", int(now.hour), int(now.min), int(now.sec));
    // The month is counted from 0 and needs the 1 added; the year is printed as read, so it has to
    // be the full year.
    const std::string date = app_osd_date_text(now.year, now.mon + 1, now.mday, language());
    app_osd_set_date_time(date.c_str(), time.c_str());
}

void app_osd_set_rate_text(uint32_t mbps_x10)
{
    const app_pref_t& p = *app_pref_live();
    // With automatic quality the object gets a ready string and the rate is not used; STR_RATE
    // keeps its old text.
    if (p.video_quality_manual == 0) {
        VMP_gfx_set_obj_string(OSD_OBJ_RATE, STR_QUALITY_BASE + p.video_quality);
        return;
    }
    const char* kind = p.enc_tune_15 == 2 ? "PCBR" : p.enc_tune_15 == 3 ? "VBR" : "CBR";
    // The rate is in tenths of a Mbps and the whole part is padded to two places: 125 gives "CBR
    // 12.5 Mbps".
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
    // The object is not shown here, so the caller has to bring it up for the text to be seen.
    put_on(STR_DELETE_PROGRESS, format("Deleting %u of %u", i, n), OBJ_DELETE_PROGRESS);
}

void app_osd_set_file_counter(uint32_t object, uint32_t current, uint32_t total)
{
    // The modulo keeps both numbers at five digits and the text at a constant width: file 123456
    // shows as 23456.
    put_on(STR_FILE_COUNTER, format("[%05u/%05u]", current % 100000, total % 100000), object);
}

void app_osd_cycle_display_mode()
{
    // The OSD groups are the layout's layers. Each level shows some and hides some; a group a
    // level does not name stays as it is.
    struct level_t {
        uint8_t show, hide; // bit g: group g
    };
    // Level 0 shows all seven groups. Level 1 shows 0, 1, 3 and 5 and hides 2 and 4. Level 2 hides
    // group 1 as well. Group 6 is named only by level 0, so the other two leave it alone.
    constexpr std::array<level_t, 3> LEVELS{{{0x7f, 0x00}, {0x2b, 0x14}, {0x29, 0x16}}};
    // The level is stored before the layers change and wraps from 2 to 0, so the third step brings
    // every group back.
    sys_status.osd_level = uint8_t((sys_status.osd_level + 1) % 3);
    const level_t& l = LEVELS[sys_status.osd_level];
    for (uint32_t group = 0; group < 7; ++group) {
        if (l.show & (1u << group))
            VMP_gfx_show_layer(group);
        else if (l.hide & (1u << group))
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
    // Indexed by the mode, so the order is fixed. Mode 1 has no picture, and modes from 12 up get
    // the same empty bitmap.
    constexpr std::array<uint32_t, 12> BITMAPS{0x81, OSD_BMP_NONE, 0x76, 0x79, 0x7c, 0x80,
                                               0x78, 0x7b,         0x7f, 0x77, 0x7a, 0x7e};
    VMP_gfx_set_obj_bitmap(object, mode < BITMAPS.size() ? BITMAPS[mode] : OSD_BMP_NONE);
}

void app_osd_show_option_icon(uint32_t object, uint32_t forced)
{
    uint8_t option = app_pref_live()->face_detect;
    // Forcing lowers option 2 to 1 for the icon only; the preference is not written, and other
    // options are unaffected.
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
    // The first match wins, so a row with an exact height must stand before the any-height row of
    // its width: 720x480 gives 67 and 720x576 falls to the next row, 68. A width without an
    // any-height row, such as 1280, needs its height listed.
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
    // The same number as OSD_BMP_NONE, 0x8a.
    return 138;
}

uint32_t app_osd_rate_bitmap(uint32_t kind, int32_t rate_code)
{
    // Kind 1 has its own bitmaps for the codes up to 60; the codes from 120 up give one bitmap
    // whatever the kind.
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
    // On a refusal the buffer is left untouched, so callers fill in their own text.
    if (!out || room == 0 || width <= 0 || height <= 0)
        return -1;
    // Code -1 asks for the size alone, as the photo text does. 1920x1080 with code 3 gives
    // "1920x1080 60P", and with code 29 "1920x1080".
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
    // The tests run left to right, so the profile is asked only in a recording mode, and the size
    // is formatted only once it is known. Any failure ends in the same substitute text.
    if (!recording || profile_mode_size(p.video_resolution, &w, &h, &rate) < 0 ||
        app_format_resolution(int32_t(w), int32_t(h), int32_t(rate), text.data(), text.size()) < 0)
        std::snprintf(text.data(), text.size(), "No Dim?");
    // The photo size text goes into this same string, so objects carrying it show whichever of the
    // two was written last.
    put_on(STR_RESOLUTION, text.data(), object);
    VMP_gfx_show_obj(object);
}

// ---- more setting icons ----------------------------------------------------------------------

namespace {

// The system mode the setting icons describe: the preference's mode. A played file's own
// description belongs to the players, which are not part of this build; its modes show nothing.
uint32_t system_mode() { return app_pref_live()->mode; }
bool recording_mode() { return system_mode() == 0 || system_mode() == 1; }

void set_bitmap(uint32_t object, uint32_t bitmap) { VMP_gfx_set_obj_bitmap(object, bitmap); }

const profile_photo_size_t* selected_photo_size()
{
    const profile_photo_size_t* sizes = profile_call_photo_sizes();
    const uint32_t i = sys_status.photo_size_index;
    // Null stands for both a missing table and an index past it; callers must test before use.
    return sizes && i < PROFILE_PHOTO_SIZES ? &sizes[i] : nullptr;
}

void put_wide(uint32_t id, const std::u16string& text, uint32_t object)
{
    std::array<char16_t, TEXT_ROOM + 1> wide{};
    // The array starts zeroed and its last unit is never written, so a text cut at 64 units still
    // ends in a terminator.
    for (size_t i = 0; i < text.size() && i < TEXT_ROOM; ++i)
        wide[i] = text[i];
    VMP_gfx_set_string_text(0, id, reinterpret_cast<mw_arg_t>(wide.data()));
    VMP_gfx_set_obj_string(object, id);
}

int32_t (*g_path_source)(uint32_t, char16_t*, size_t) = nullptr;

} // namespace

void app_osd_show_video_quality_icon(uint32_t object)
{
    // Outside the recording modes the object is left exactly as it was, unlike the resolution
    // icon, which switches to the empty bitmap.
    if (!recording_mode())
        return;
    VMP_gfx_show_obj(object);
    const app_pref_t& p = *app_pref_live();
    // With manual quality the object is shown but keeps the bitmap it already has.
    if (p.video_quality_manual != 0)
        return;
    constexpr std::array<uint32_t, 3> BITMAPS{137, 135, 136};
    if (p.video_quality < BITMAPS.size())
        set_bitmap(object, BITMAPS[p.video_quality]);
}

void app_osd_show_photo_quality_icon(uint32_t object)
{
    if (system_mode() > 2)
        return;
    VMP_gfx_show_obj(object);
    constexpr std::array<uint32_t, 4> BITMAPS{143, 141, 142, 140};
    const uint8_t q = app_pref_live()->photo_quality;
    if (q < BITMAPS.size())
        set_bitmap(object, BITMAPS[q]);
}

void app_osd_show_resolution_icon(uint32_t object)
{
    VMP_gfx_show_obj(object);
    uint32_t w = 0, h = 0;
    const bool known = recording_mode() && profile_mode_size(app_pref_live()->video_resolution, &w, &h, nullptr) == 0;
    set_bitmap(object, known ? app_osd_size_bitmap(int32_t(w), int32_t(h)) : OSD_BMP_NONE);
}

void app_osd_show_quality_icon(uint32_t object)
{
    VMP_gfx_show_obj(object);
    profile_mode_t m{};
    uint32_t w = 0, h = 0, rate = 0;
    const uint32_t mode = app_pref_live()->video_resolution;
    // Two lookups are needed: the size call gives the rate code and the mode record gives the kind
    // that app_osd_rate_bitmap chooses by. If either fails, the empty bitmap is set.
    const bool known = recording_mode() && profile_mode_size(mode, &w, &h, &rate) == 0 &&
                       profile_call_get_mode(mode, &m) == 0;
    set_bitmap(object, known ? app_osd_rate_bitmap(m.kind, int32_t(rate)) : OSD_BMP_NONE);
}

void app_osd_show_photo_size_icon(uint32_t object)
{
    VMP_gfx_show_obj(object);
    const profile_photo_size_t* s = selected_photo_size();
    uint32_t bitmap = OSD_BMP_NONE;
    if (system_mode() <= 2 && s) {
        // The list numbers its sizes from 1 while the stored index starts at 0, so index 3 looks
        // for size 4. The search runs to the end, and a later entry with the same size would win.
        for (const profile_photo_item_t& item : profile_photo_list())
            if (item.size == sys_status.photo_size_index + 1)
                bitmap = item.icon;
    }
    set_bitmap(object, bitmap);
}

// Sets the text without showing the object; app_osd_show_photo_icons adds that step, while the
// movie text shows its object itself.
void app_osd_set_photo_size_text(uint32_t object)
{
    const profile_photo_size_t* s = selected_photo_size();
    std::array<char, 32> text{};
    if (system_mode() <= 2 && s &&
        app_format_resolution(int32_t(s->width), int32_t(s->height), -1, text.data(), text.size()) == 0) {
        // Up to the first blank, as the photo-size labels are cut.
        if (char* blank = std::strchr(text.data(), ' '))
            *blank = 0;
    } else {
        std::snprintf(text.data(), text.size(), "No Dim?");
    }
    put_on(STR_RESOLUTION, text.data(), object);
}

void app_osd_show_movie_icons(uint32_t object) { app_osd_set_resolution_text(object); }

void app_osd_show_photo_icons(uint32_t object)
{
    app_osd_set_photo_size_text(object);
    VMP_gfx_show_obj(object);
}

void app_osd_show_video_size_icon(uint32_t object)
{
    set_bitmap(object, app_osd_size_bitmap(sys_status.pic_width, sys_status.pic_height));
    VMP_gfx_show_obj(object);
}

uint32_t app_osd_play_speed_bitmap(uint32_t direction, uint32_t kind, uint32_t speed)
{
    if (kind == 1)
        return 176;
    if (kind == 2)
        return direction == 0 ? 197 : 198;
    // Speed 0 has to leave here, because the slow branch below divides by it.
    if (kind != 0 || speed == 0)
        return 0;
    // The tables are indexed by the power of two: entry 0 is x1, entry 6 is x64. Entry 0 of the
    // slow tables is not reached, since a speed below 256 with an exact factor has a factor of at
    // least 2.
    constexpr std::array<uint32_t, 7> FWD{177, 171, 173, 175, 170, 172, 174};
    constexpr std::array<uint32_t, 7> FWD_SLOW{0, 186, 188, 190, 185, 187, 189};
    constexpr std::array<uint32_t, 7> BACK{178, 192, 194, 196, 191, 193, 195};
    constexpr std::array<uint32_t, 7> BACK_SLOW{0, 180, 182, 184, 179, 181, 183};
    const bool slow = speed < 256;
    // Speed 1024 gives factor 4, index 2 and forward bitmap 173; speed 64 gives factor 4 on the
    // slow side and bitmap 188. Speed 384 leaves a remainder and gets no icon.
    const uint32_t factor = slow ? 256 / speed : speed / 256;
    // Only whole powers of two from x1 to x64 have an icon.
    if ((slow ? 256 % speed : speed % 256) != 0 || factor == 0 || factor > 64 || (factor & (factor - 1)) != 0)
        return 0;
    const size_t i = size_t(std::countr_zero(factor));
    const auto& table = direction == 0 ? (slow ? FWD_SLOW : FWD) : (slow ? BACK_SLOW : BACK);
    return table[i];
}

void app_osd_set_play_speed_icon(uint32_t direction, uint32_t kind, uint32_t speed)
{
    if (const uint32_t b = app_osd_play_speed_bitmap(direction, kind, speed))
        set_bitmap(OSD_OBJ_PLAY_SPEED, b);
}

// ---- thumbnails, lists, menus ------------------------------------------------------------------

void app_osd_show_thumb_frames(uint32_t n)
{
    // Shows the first n pairs, six at most, and does not hide the rest: going from six to four
    // needs app_osd_hide_thumb_frames first.
    for (uint32_t i = 0; i < n && i < 6; ++i) {
        VMP_gfx_show_obj(49 + i);
        VMP_gfx_show_obj(43 + i);
    }
}

void app_osd_hide_thumb_frames()
{
    for (uint32_t i = 0; i < 6; ++i) {
        VMP_gfx_hide_obj(49 + i);
        VMP_gfx_hide_obj(43 + i);
    }
}

std::u16string app_osd_short_name(const char16_t* path)
{
    if (!path)
        return {};
    std::u16string p(path);
    const size_t slash = p.find_last_of(u"\\/");
    std::u16string name = slash == std::u16string::npos ? p : p.substr(slash + 1);
    const size_t dot = name.rfind(u'.');
    std::u16string base = dot == std::u16string::npos ? name : name.substr(0, dot);
    // The four units include the dot, so ".jpeg" becomes ".jpe". A long name such as
    // "holiday2024.jpeg" ends up as "holiday~.jpe".
    const std::u16string ext = dot == std::u16string::npos ? u"" : name.substr(dot, 4);
    if (base.size() > 8)
        base.replace(7, std::u16string::npos, u"~");
    return base + ext;
}

void app_osd_set_file_name(uint32_t slot, const char16_t* path)
{
    // Slots must stay within 0 to 5: slot 6 would land on string 518 and object 95, the first ones
    // app_osd_set_duration uses.
    put_wide(512 + slot, app_osd_short_name(path), 89 + slot);
    VMP_gfx_show_obj(89 + slot);
}

void app_osd_set_duration(uint32_t valid, uint32_t slot, uint32_t seconds)
{
    const hms_t t = split(seconds);
    // Hours are not wrapped here, so a hundred hours or more widen the text.
    put_on(518 + slot, valid ? format("%02u:%02u:%02u", t.h, t.m, t.s) : "---", 95 + slot);
    VMP_gfx_show_obj(95 + slot);
}

// These five write a string without touching an object and answer its number, so the caller can
// attach it where it needs it.
uint32_t app_osd_set_clock_year(uint32_t value) { return put_text(111, format("%u", value)), 111; }
uint32_t app_osd_set_clock_month(uint32_t value) { return put_text(112, format("%02u", value)), 112; }
uint32_t app_osd_set_clock_day(uint32_t value) { return put_text(113, format("%02u", value)), 113; }
uint32_t app_osd_set_clock_hour(uint32_t value) { return put_text(114, format("%02u", value)), 114; }
uint32_t app_osd_set_clock_minute(uint32_t value) { return put_text(115, format("%02u", value)), 115; }

uint32_t app_menu_set_number_text(uint32_t value, uint32_t field)
{
    // Only three fields exist; 0 tells the caller that nothing was written.
    if (field >= 3)
        return 0;
    put_text(394 + field, format("%3u", value));
    return 394 + field;
}

int32_t app_osd_file_label(const char16_t* path, uint8_t fs_type, int32_t applet, bool adv_player,
                           uint32_t media_kind, std::u16string* label)
{
    label->clear();
    if (!path)
        return -1;
    // Only the first 64 units are examined, so a dot beyond them counts as missing.
    const std::u16string p(path, std::min<size_t>(std::char_traits<char16_t>::length(path), 64));
    const size_t dot = p.rfind(u'.');
    if (dot == std::u16string::npos)
        return -1;
    // Pieces of the path, refused when they would reach outside it.
    bool inside = true;
    // substr would throw for a start past the end and silently shorten a piece that runs over it.
    // This check turns both, and a negative start, into a failure noted in one flag.
    auto piece = [&](ptrdiff_t from, size_t n) -> std::u16string {
        if (from < 0 || size_t(from) + n > p.size()) {
            inside = false;
            return {};
        }
        return p.substr(size_t(from), n);
    };
    const ptrdiff_t d = ptrdiff_t(dot);
    // Positions count back from the dot, so they fit names of fixed length. In
    // "C:\DCIM\100MEDIA\ABCD0001.JPG" the dot is at 25: 17 back gives "100", 4 back gives "0001",
    // and the label is "100-0001".
    auto dir_and_number = [&](ptrdiff_t back) { return piece(d - back, 3) + u"-" + piece(d - 4, 4); };
    // An unknown kind or file system is not an error: the answer is 0 with an empty label.
    if (media_kind > 5 || (fs_type != 0 && fs_type != 1))
        return 0;
    if (fs_type == 0) {
        if (applet == 40 || applet == 29)
            *label = dir_and_number(17);
        else if (applet == 28 || media_kind == 1)
            *label = piece(9, 9);
        else if (adv_player || media_kind >= 2)
            *label = dir_and_number(22);
        else
            *label = piece(d - 4, 4);
    } else {
        // The order of the tests differs from the branch above: here media kind 2 is decided
        // before applet 29 is looked at. The last case counts from the end of the path, which for
        // a three-letter extension gives the four characters before the dot.
        if (applet == 40 || media_kind == 2)
            *label = dir_and_number(17);
        else if (applet == 28 || media_kind == 1)
            *label = piece(9, 9);
        else if (applet == 29 || media_kind >= 3)
            *label = piece(d - 5, 5);
        else
            *label = piece(ptrdiff_t(p.size()) - 8, 4);
    }
    // Tested once at the end, so a label of which only one half could be read is dropped as a
    // whole.
    if (!inside) {
        label->clear();
        return -1;
    }
    return 0;
}

void app_osd_set_file_path_source(int32_t (*fn)(uint32_t, char16_t*, size_t)) { g_path_source = fn; }

int32_t app_osd_set_file_info(uint32_t index)
{
    constexpr uint32_t STR_LABEL = 39;
    constexpr std::array<uint32_t, 3> OBJECTS{63, 86, 88};
    // Zeroed and one unit longer than the room given to the source, so the path ends in a
    // terminator even if all 64 units are filled.
    std::array<char16_t, 65> path{};
    std::u16string label;
    // Each step runs only if the one before succeeded: without a source no path is asked for, and
    // without a path no label is made.
    const bool ok = g_path_source && g_path_source(index, path.data(), 64) == 0 &&
                    app_osd_file_label(path.data(), sys_status.fs_type, app_cur_index,
                                       sys_status.player_applet == APP_ADV_THUMBNAILS, sys_status.play_media_kind,
                                       &label) == 0;
    // The three objects share one string. On failure they are pointed at the blank text, so the
    // label of an earlier file does not stay on the screen.
    for (uint32_t o : OBJECTS) {
        if (ok)
            put_wide(STR_LABEL, label, o);
        else
            VMP_gfx_set_obj_string(o, OSD_STR_BLANK);
    }
    return ok ? 0 : -1;
}
