// Labels of the setup pages: the clock as the Time Setup item shows it, and the value texts of
// the encoder tuning page.
#include <array>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Formats the clock and the encoder tuning values as short texts, and writes them as wide strings
// under graphics string ids. Building and writing are separate: the text functions only return a
// string, while the two setters pass it to put_text and return the id written. The tuning setter
// reads the kind last stored, so a page must store its kind before writing its values.
constexpr size_t TEXT_ROOM = 32;

enum : uint8_t { KIND_GOP = 0, KIND_RC = 1, KIND_LOOP_FILTER = 2, KIND_MCTF = 3 };

uint8_t g_bitrate_kind = KIND_GOP;

std::string format(const char* fmt, auto... v)
{
    std::array<char, TEXT_ROOM + 1> b{};
    // snprintf cuts longer text at TEXT_ROOM characters and still terminates it.
    std::snprintf(b.data(), b.size(), fmt, v...);
    return b.data();
}

void put_text(uint32_t id, const std::string& text)
{
    std::array<char16_t, TEXT_ROOM + 1> wide{};
    app_str_to_wstr(text.c_str(), wide.data(), TEXT_ROOM);
    VMP_gfx_set_string_text(0, id, reinterpret_cast<mw_arg_t>(wide.data()));
}

// A named choice of a field, else its number.
std::string choice(int32_t value, std::initializer_list<std::pair<int32_t, const char*>> names)
{
    for (const auto& [v, name] : names)
        if (v == value)
            return name;
    // Padded to three places: 7 gives two spaces and "7".
    return format("%3d", int(value));
}

} // namespace

std::string app_osd_time_label_text(const rtc_tm_t& t, uint8_t pref_byte2, uint32_t language)
{
    // The month counts from 0 in rtc_tm_t, the year is printed as stored.
    const int y = int(t.year), mo = int(t.mon + 1), d = int(t.mday), h = int(t.hour), mi = int(t.min);
    // This preference wins over the language: 5 March 2024, 09:07 gives "3.5.2024 09:07" here,
    // "5.3.2024 09:07" for language 2, else "2024/03/05 09:07".
    if (pref_byte2 == 1)
        return format("%d.%d.%4d %02d:%02d", mo, d, y, h, mi);
    if (language == 2)
        return format("%d.%d.%4d %02d:%02d", d, mo, y, h, mi);
    return format("%4d/%02d/%02d %02d:%02d", y, mo, d, h, mi);
}

uint32_t app_osd_set_time_label(const rtc_tm_t& t)
{
    put_text(OSD_STR_TIME_LABEL, app_osd_time_label_text(t, sys_status.pref_byte2, app_pref_live()->language));
    return OSD_STR_TIME_LABEL;
}

void app_menu_set_bitrate_kind(uint8_t kind) { g_bitrate_kind = kind; }
uint8_t app_menu_bitrate_kind() { return g_bitrate_kind; }

std::string app_menu_bitrate_text(uint8_t kind, int32_t value, uint32_t field)
{
    switch (kind) {
    case KIND_GOP:
        return field == 0 ? choice(value, {{0, "ADV"}, {1, "SIM"}}) : format("%3d", int(value));
    case KIND_RC:
        if (field == 0)
            return choice(value, {{0, "QLTY"}, {1, "MANU"}});
        if (field == 1)
            return choice(value, {{1, "CBR"}, {2, "PCBR"}, {3, "VBR"}});
        // The value is held in tenths: 25 shows as "2.5".
        if (field == 2)
            return format("%d.%d", int(value / 10), int(value % 10));
        return format("%3d", int(value));
    case KIND_MCTF:
        // 255 blanks the text; other values without a name show as numbers.
        return field == 0 ? choice(value, {{0, "Yes"}, {255, ""}}) : format("%3d", int(value));
    default:
        // KIND_LOOP_FILTER and unknown kinds land here, a plain number for every field.
        return format("%3d", int(value));
    }
}

uint32_t app_menu_set_bitrate_text(int32_t value, uint32_t field)
{
    // Past the page's value strings lie the group titles and labels: never written.
    if (field >= OSD_MENU_VALUE_FIELDS)
        return 0;
    put_text(OSD_STR_MENU_VALUE + field, app_menu_bitrate_text(g_bitrate_kind, value, field));
    return OSD_STR_MENU_VALUE + field;
}
