// Both pages apply every press at once so the driver sees the effect on the live picture or the
// panel; the stored setting changes only on confirm, and every other way out restores it.
#include "src/app/app_menu_adjust.h"

#include <iterator>

#include "src/app/app_menu_rows.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/vout/vout_dev.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr uint32_t SOUND_KEY = 2;
constexpr unsigned LCD_CHANNEL = 0;

app_pref_t& pref() { return *app_pref_live(); }
applet_t& applet(int32_t index) { return *app_applet_table[index]; }
// A parent number outside the applet table falls back to the root applet, so messages passed on
// still reach an existing entry.
applet_t& parent_of(int32_t index)
{
    const uint32_t p = applet(index).parent;
    return *app_applet_table[p < APPLET_COUNT ? p : APP_ROOT];
}
void back(int32_t index) { app_cur_applet().switch_fn(int32_t(applet(index).parent)); }

// Returns 0 for an active applet and -1 otherwise; both message handlers return that -1 before
// they touch any page state.
int32_t refuse_inactive(const applet_t& a)
{
    if (a.flags & APPLET_ACTIVE)
        return 0;
    printk("Menu handles message for other application!");
    return -1;
}

// ---- exposure bias ----

exposure_page_t bias{};

// The preference is checked because it indexes EXPOSURE_TEXTS and goes to the driver. Anything
// outside 0-12 counts as 13 / 2 = 6, the " 0.0 EV" entry.
int32_t stored_bias()
{
    const int32_t v = pref().day_ae;
    return v >= 0 && v < EXPOSURE_STEPS ? v : EXPOSURE_STEPS / 2;
}

uint32_t bias_label(int32_t field) { return EXPOSURE_STR_LABEL + uint32_t(field); }
// Ignores its argument because the page edits a single value. It rewrites the text of one string
// and returns that string's id, which the caller then sets on the row's value object.
uint32_t bias_text(int32_t)
{
    const char* text = EXPOSURE_TEXTS[bias.index >= 0 && bias.index < EXPOSURE_STEPS ? bias.index : 0];
    // Seven characters and the terminator fill this array exactly; the loop stops one short so
    // that the last unit stays zero.
    char16_t wide[8] = {};
    for (size_t i = 0; i + 1 < std::size(wide) && text[i]; ++i)
        wide[i] = char16_t(text[i]);
    VMP_gfx_set_string_text(0, EXPOSURE_STR_VALUE, reinterpret_cast<mw_arg_t>(wide));
    return EXPOSURE_STR_VALUE;
}
constexpr menu_rows_ops_t BIAS_ROWS{bias_label, bias_text};

// Limits the item's count to 1..ROWS_COUNT, so start checks the cursor and draws the rows against
// the same usable number.
int32_t bias_fields(const menu_item_t& it) { return it.count < 1 ? 1 : it.count < ROWS_COUNT ? it.count : ROWS_COUNT; }

// ---- LCD ----

lcd_page_t lcd{};

// Hands out a reference so that start and stop can read, and confirm can write, through one field
// mapping. Any field other than 0 and 1 means the third adjustment.
uint8_t& stored_lcd(int32_t field)
{
    return field == 0 ? pref().lcd_adj1 : field == 1 ? pref().lcd_adj2 : pref().lcd_adj3;
}

void lcd_apply(int32_t field, int32_t value)
{
    const uint32_t v = uint32_t(value);
    if (field == 0)
        lcd_set_picture_adj1(LCD_CHANNEL, v);
    else if (field == 1)
        lcd_set_picture_adj2(LCD_CHANNEL, v);
    else
        lcd_set_picture_adj3(LCD_CHANNEL, v);
}

uint32_t lcd_label(int32_t field) { return LCD_STR_LABEL + uint32_t(field); }
uint32_t lcd_text(int32_t field)
{
    return field >= 0 && field < LCD_FIELDS ? app_menu_set_number_text(uint32_t(lcd.value[field]), uint32_t(field)) : 0;
}
constexpr menu_rows_ops_t LCD_ROWS{lcd_label, lcd_text};
// Scroll position of the LCD rows: menu_rows_place sets it on start, and each up or down press
// passes it to menu_rows_move and keeps the result.
int32_t lcd_top = 0;

} // namespace

// ---- exposure bias ----

const exposure_page_t& exposure_page_state() { return bias; }

int32_t exposure_page_on_message(hmsg_t msg)
{
    applet_t& a = applet(APP_EXPOSURE_PAGE_INDEX);
    if (refuse_inactive(a) < 0)
        return -1;
    // Without an item there is nothing to edit, so even the keys handled below go to the parent.
    menu_item_t* it = bias.item;
    if (!it)
        return parent_of(APP_EXPOSURE_PAGE_INDEX).on_message(msg);
    switch (msg) {
    case KEY_NEXT:
    case KEY_PREV:
        app_play_beep(SOUND_KEY);
        // The index stops at both ends instead of wrapping: at 12, "+2.0 EV", another KEY_NEXT
        // leaves it at 12.
        if (msg == KEY_NEXT && bias.index < EXPOSURE_STEPS - 1)
            ++bias.index;
        else if (msg == KEY_PREV && bias.index > 0)
            --bias.index;
        printk("rval = %d, step = %d", int(bias.index), 1);
        // The row is added to an object number, so one outside the screen rows would change some
        // other object.
        if (it->row >= 0 && it->row < ROWS_COUNT)
            VMP_gfx_set_obj_string(ROWS_OBJ_VALUE + uint32_t(it->row), bias_text(0));
        // Only the driver gets the new step here; day_ae keeps the old one, which is what
        // stored_bias() falls back on.
        app_set_ae_bias(bias.index);
        return 0;
    case KEY_UP:
    case KEY_DOWN: return 0;
    case KEY_MENU:
        app_set_ae_bias(stored_bias());
        back(APP_EXPOSURE_PAGE_INDEX);
        return 0;
    case KEY_CONFIRM:
        app_play_beep(SOUND_KEY);
        // The preference is written before leaving. Stop takes the confirmed flag as the sign that
        // driver and preference already agree, and skips its restore.
        pref().day_ae = int16_t(bias.index);
        bias.confirmed = 1;
        back(APP_EXPOSURE_PAGE_INDEX);
        return 0;
    default: return parent_of(APP_EXPOSURE_PAGE_INDEX).on_message(msg);
    }
}

int32_t exposure_page_start()
{
    applet_t& a = applet(APP_EXPOSURE_PAGE_INDEX);
    // Item and index are loaded only when menu_page_begin returns nonzero; otherwise the page
    // reopens with the index it already had.
    if (menu_page_begin(a)) {
        bias.item = menu_cursor_item();
        bias.index = stored_bias();
    }
    bias.confirmed = 0;
    menu_item_t* it = bias.item;
    if (!it)
        return 0;
    menu_rows_open(*it);
    const int32_t fields = bias_fields(*it);
    // On this page the item's value is the row cursor, not an option, so a number that fits no row
    // is reset to the first.
    if (it->value < 0 || it->value >= fields)
        it->value = 0;
    menu_rows_draw(*it, menu_rows_place(*it), fields, BIAS_ROWS);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t exposure_page_stop()
{
    menu_rows_hide();
    // Covers every way out without confirm, including a switch that did not come from KEY_MENU.
    if (!bias.confirmed)
        app_set_ae_bias(stored_bias());
    // A stop with APPLET_RUNNING still set keeps the item for the next start; with the flag
    // cleared the item is dropped.
    if (!(applet(APP_EXPOSURE_PAGE_INDEX).flags & APPLET_RUNNING))
        bias.item = nullptr;
    return 0;
}

// ---- LCD ----

int32_t lcd_page_step(int32_t value, bool up)
{
    // 250 gives 255, which is still allowed; 253 would give 258 and so becomes 0.
    if (up)
        return value + LCD_STEP > 255 ? 0 : value + LCD_STEP;
    // 6 gives 1, but 5 would give 0 and becomes 255, so a press down never lands on 0. Results
    // stay within 0-255, and the casts to uint8_t lose nothing.
    return value - LCD_STEP < 1 ? 255 : value - LCD_STEP;
}

const lcd_page_t& lcd_page_state() { return lcd; }

int32_t lcd_page_on_message(hmsg_t msg)
{
    applet_t& a = applet(APP_LCD_PAGE_INDEX);
    if (refuse_inactive(a) < 0)
        return -1;
    menu_item_t* it = lcd.item;
    if (!it)
        return parent_of(APP_LCD_PAGE_INDEX).on_message(msg);
    switch (msg) {
    case KEY_NEXT:
    case KEY_PREV: {
        app_play_beep(SOUND_KEY);
        // The cursor chooses which of the three values the press changes; the array index is
        // checked first and falls back to field 0.
        const int32_t f = it->value >= 0 && it->value < LCD_FIELDS ? it->value : 0;
        lcd.value[f] = lcd_page_step(lcd.value[f], msg == KEY_NEXT);
        printk("rval = %d, step = %d", int(lcd.value[f]), LCD_STEP);
        if (it->row >= 0 && it->row < ROWS_COUNT)
            VMP_gfx_set_obj_string(ROWS_OBJ_VALUE + uint32_t(it->row), lcd_text(f));
        // The live copy in sys_status follows the panel on each press; stop sets both back
        // together if the edit is not confirmed.
        sys_status.lcd_adj_live[f] = uint8_t(lcd.value[f]);
        lcd_apply(f, lcd.value[f]);
        return 0;
    }
    case KEY_UP:
    case KEY_DOWN:
        app_play_beep(SOUND_KEY);
        lcd_top = menu_rows_move(*it, lcd_top, LCD_FIELDS, msg == KEY_UP ? 1 : 0, LCD_ROWS);
        return 0;
    // Nothing is restored here: confirmed is still 0, so stop puts the stored values back.
    case KEY_MENU:
        app_play_beep(SOUND_KEY);
        back(APP_LCD_PAGE_INDEX);
        return 0;
    case KEY_CONFIRM:
        app_play_beep(SOUND_KEY);
        // All three fields are stored, not just the one under the cursor, since several may have
        // been changed before this press.
        for (int32_t f = 0; f < LCD_FIELDS; ++f) {
            lcd_apply(f, lcd.value[f]);
            stored_lcd(f) = uint8_t(lcd.value[f]);
        }
        lcd.confirmed = 1;
        back(APP_LCD_PAGE_INDEX);
        return 0;
    default: return parent_of(APP_LCD_PAGE_INDEX).on_message(msg);
    }
}

int32_t lcd_page_start()
{
    applet_t& a = applet(APP_LCD_PAGE_INDEX);
    if (menu_page_begin(a)) {
        lcd.item = menu_cursor_item();
        for (int32_t f = 0; f < LCD_FIELDS; ++f) {
            lcd.value[f] = stored_lcd(f);
            sys_status.lcd_adj_live[f] = stored_lcd(f);
        }
    }
    lcd.confirmed = 0;
    menu_item_t* it = lcd.item;
    if (!it)
        return 0;
    it->first = 0;
    // The cursor is brought into range before menu_rows_place and menu_rows_draw work from the
    // item.
    if (it->value < 0 || it->value >= LCD_FIELDS)
        it->value = 0;
    menu_rows_open(*it);
    lcd_top = menu_rows_place(*it);
    menu_rows_draw(*it, lcd_top, LCD_FIELDS, LCD_ROWS);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t lcd_page_stop()
{
    menu_rows_hide();
    if (!lcd.confirmed)
        for (int32_t f = 0; f < LCD_FIELDS; ++f) {
            sys_status.lcd_adj_live[f] = stored_lcd(f);
            lcd_apply(f, stored_lcd(f));
        }
    if (!(applet(APP_LCD_PAGE_INDEX).flags & APPLET_RUNNING))
        lcd.item = nullptr;
    return 0;
}
