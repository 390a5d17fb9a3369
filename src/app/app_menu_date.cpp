// The date and time page (applet 6): year, month, day, hour and minute on one screen, written to
// the clock with zero seconds on confirm. The field cursor is the Time Setup item's value.
#include "src/app/app_menu_date.h"

#include <cstdio>
#include <iterator>

#include "src/app/app_menu_rows.h"
#include "src/app/app_setting.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr uint32_t SOUND_KEY = 2;
constexpr int32_t FIELDS = 5;

date_page_t page{};

applet_t& self() { return *app_applet_table[APP_DATE_PAGE_INDEX]; }

// Maps a field number to its member so that drawing and changing share one numbering, 0 for the
// year to 4 for the minute. Any other number gives the minute.
int32_t* field(int32_t f)
{
    switch (f) {
    case 0: return &page.year;
    case 1: return &page.month;
    case 2: return &page.day;
    case 3: return &page.hour;
    default: return &page.minute;
    }
}

void draw_value(int32_t f)
{
    char text[8];
    // The year is printed as it is, the other fields with two digits, so month 7 shows as "07".
    std::snprintf(text, sizeof text, f == 0 ? "%d" : "%02d", int(*field(f)));
    char16_t wide[8] = {};
    for (size_t i = 0; i + 1 < std::size(wide) && text[i]; ++i)
        wide[i] = char16_t(text[i]);
    // Each field has its own string and value object, both offset by the field number: the month,
    // field 1, uses string 112 on object 272.
    const uint32_t string_id = DATE_STR_VALUE + uint32_t(f);
    VMP_gfx_set_string_text(0, string_id, reinterpret_cast<mw_arg_t>(wide));
    VMP_gfx_set_obj_string(DATE_OBJ_VALUE + uint32_t(f), string_id);
    VMP_gfx_show_obj(DATE_OBJ_VALUE + uint32_t(f));
}

constexpr menu_row_objects_t FIELD_OBJECTS{DATE_OBJ_FIELD_BG, DATE_OBJ_LABEL, DATE_OBJ_ARROW_LEFT, DATE_OBJ_ARROW_RIGHT,
                                           DATE_OBJ_VALUE};

void field_colours(int32_t f, bool cursor) { menu_row_colour(FIELD_OBJECTS, f, cursor); }

// A day past the month's end after a change of year or month becomes its last day.
void clamp_day()
{
    // From 31 January 2024 a step to February gives a last day of 29; a further step to 2025 makes
    // it 28. The day does not grow back when a longer month follows.
    const int32_t last = date_days_in_month(page.year, page.month);
    if (page.day > last) {
        page.day = last;
        draw_value(2);
    }
}

// Each field wraps within its own limits and carries nothing into its neighbour: minute 59 plus
// one becomes 0 and the hour stays as it was.
void change(int32_t f, int32_t by)
{
    int32_t lo = 0, hi = 0;
    switch (f) {
    case 0: lo = DATE_YEAR_FIRST, hi = DATE_YEAR_LAST; break;
    case 1: lo = 1, hi = 12; break;
    // The day's upper limit follows the year and month on screen, so 30 April plus one wraps to 1.
    case 2: lo = 1, hi = date_days_in_month(page.year, page.month); break;
    case 3: lo = 0, hi = 23; break;
    default: lo = 0, hi = 59; break;
    }
    int32_t& v = *field(f);
    v += by;
    if (v > hi)
        v = lo;
    else if (v < lo)
        v = hi;
    draw_value(f);
    // Only the year and the month can shorten the month, so the other fields need no check of the
    // day.
    if (f <= 1)
        clamp_day();
}

applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }
void back() { app_cur_applet().switch_fn(int32_t(self().parent)); }

} // namespace

int32_t date_days_in_month(int32_t year, int32_t month)
{
    // A century year is a leap year only if 400 divides it: 2000 has 29 days in February, 2100 has
    // 28. Month numbers outside 1-12 get 31.
    switch (month) {
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    case 2: return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 29 : 28;
    default: return 31;
    }
}

const date_page_t& date_page_state() { return page; }

int32_t date_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Menu handles message for other application!");
        return -1;
    }
    app_play_beep(SOUND_KEY);
    menu_item_t* it = page.item;
    if (!it)
        return parent().on_message(msg);
    // Used only to wrap the cursor; an item count outside 1-5 is replaced by the full five fields.
    const int32_t count = it->count > 0 && it->count <= FIELDS ? it->count : FIELDS;
    switch (msg) {
    case KEY_NEXT: change(it->value, 1); return 0;
    case KEY_PREV: change(it->value, -1); return 0;
    case KEY_UP:
    case KEY_DOWN: {
        // The old field loses its highlight first, while the item's value still names it.
        field_colours(it->value, false);
        const int32_t s = it->step ? it->step(msg == KEY_UP ? 1 : 0, it->row) : 1;
        int32_t f = it->value + (msg == KEY_UP ? -s : s);
        // With five fields and a step of 1, up from field 0 gives -1 and lands on 4, and down from
        // 4 gives 5 and lands on 0.
        if (f < 0)
            f = count - 1;
        else if (f >= count)
            f = 0;
        // All the fields are on screen at once, so the row is the same number as the field.
        it->value = it->row = f;
        field_colours(f, true);
        return 0;
    }
    // The edits live only in the page state, so leaving without confirm needs no restore: the
    // clock has not been touched.
    case KEY_MENU:
        app_play_beep_wait(SOUND_KEY);
        back();
        return 0;
    case KEY_CONFIRM: {
        rtc_tm_t tm{};
        tm.sec = page.second;
        tm.min = page.minute;
        tm.hour = page.hour;
        tm.mday = page.day;
        // The clock structure counts months from 0 and the page from 1: March is 3 here and 2
        // there. The year is the full number in both.
        tm.mon = page.month - 1;
        tm.year = page.year;
        // The page has no weekday field, so it is worked out from the date, again with the month
        // counted from 0.
        tm.wday = rtc_day_of_week(page.year, page.month - 1, page.day);
        rtc_set_time(&tm);
        back();
        return 0;
    }
    default: return parent().on_message(msg);
    }
}

int32_t date_page_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    // The clock is read only when the applet was not yet active. A start while it is active
    // redraws the values and cursor being edited.
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        page.item = menu_cursor_item();
        rtc_tm_t tm{};
        rtc_get_time(&tm);
        // A clock reading before 2012 opens as 2012, although the keys can still take the year
        // down to 2008.
        page.year = tm.year < DATE_YEAR_OPEN_MIN ? DATE_YEAR_OPEN_MIN : tm.year;
        page.month = tm.mon + 1;
        page.day = tm.mday;
        page.hour = tm.hour;
        page.minute = tm.min;
        page.second = 0;
        if (page.item)
            page.item->value = page.item->row = 0;
    }
    menu_item_t* it = page.item;
    if (!it)
        return 0;
    VMP_gfx_set_obj_bitmap(DATE_OBJ_ICON, it->bitmaps[0]);
    VMP_gfx_set_obj_string(DATE_OBJ_TITLE, it->title);
    // This loop stops before the labels and the next covers only the arrows; labels and values are
    // shown in the field loop, once their texts are set.
    for (uint32_t o = DATE_OBJ_ICON; o < DATE_OBJ_LABEL; ++o)
        VMP_gfx_show_obj(o);
    for (uint32_t o = DATE_OBJ_ARROW_LEFT; o < DATE_OBJ_VALUE; ++o)
        VMP_gfx_show_obj(o);
    for (int32_t f = 0; f < FIELDS; ++f) {
        field_colours(f, false);
        draw_value(f);
        VMP_gfx_set_obj_string(DATE_OBJ_LABEL + uint32_t(f), DATE_STR_LABEL + uint32_t(f));
        VMP_gfx_show_obj(DATE_OBJ_LABEL + uint32_t(f));
    }
    field_colours(it->value, true);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t date_page_stop()
{
    for (uint32_t o = DATE_OBJ_ICON; o < DATE_OBJ_VALUE + uint32_t(FIELDS); ++o)
        VMP_gfx_hide_obj(o);
    // The highlight is cleared while the item still tells which field has it, before the item may
    // be dropped below.
    if (page.item)
        field_colours(page.item->value, false);
    if (!(self().flags & APPLET_RUNNING))
        page.item = nullptr;
    return 0;
}
