// The numeric page of the print settings: copies (1..99, wrapping) or the crop's ratio and place.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "src/app/app_menu.h"
#include "src/app/app_menu_rows.h"
#include "src/app/app_print.h"
#include "src/app/app_status.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u,
                 KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr int32_t SLOT_COPIES = 3, COPIES_MAX = 99, RATIO_MAX = 10, XY_STEP = 10;
constexpr uint32_t STR_VALUE = 394, STR_COPIES = 578, STR_CROP_LABEL = 584;
// Indexed by the ratio field: entry r reads 100 - 5 * r percent, the same rule print_crop_compute
// uses, so the two must change together.
constexpr const char* RATIO_TEXT[RATIO_MAX + 1] = {"100%", "95%", "90%", "85%", "80%", "75%",
                                                   "70%",  "65%", "60%", "55%", "50%"};

// field[0] is the copies or the ratio's index, field[1] and field[2] the crop's place, field[3]
// and field[4] its size.
print_numeric_t n{};
menu_item_t* item = nullptr;
int32_t top = 0;

applet_t& self() { return *app_applet_table[APP_PRINT_NUMERIC]; }
bool copies() { return n.slot == SLOT_COPIES; }
int32_t fields() { return copies() ? 1 : 3; }

uint32_t label(int32_t field) { return copies() ? STR_COPIES + uint32_t(field) : STR_CROP_LABEL + uint32_t(field); }
// Writes the field's value into a string of its own, STR_VALUE + field, and returns that id, so
// rows shown together do not overwrite each other. 5 copies read "05".
uint32_t text(int32_t field)
{
    char t[12];
    if (field == 0 && copies())
        std::snprintf(t, sizeof t, "%02d", int(n.field[0]));
    else if (field == 0)
        std::snprintf(t, sizeof t, "%s", RATIO_TEXT[n.field[0]]);
    else
        std::snprintf(t, sizeof t, "%4d", int(n.field[field]));
    char16_t wide[12] = {};
    for (size_t i = 0; t[i] && i + 1 < std::size(wide); ++i)
        wide[i] = char16_t(t[i]);
    VMP_gfx_set_string_text(0, STR_VALUE + uint32_t(field), reinterpret_cast<mw_arg_t>(wide));
    return STR_VALUE + uint32_t(field);
}
constexpr menu_rows_ops_t ROWS{label, text};

void redraw(int32_t field)
{
    // A field scrolled out of the rows has no object to update.
    const int32_t row = field - top;
    if (row >= 0 && row < ROWS_COUNT)
        VMP_gfx_set_obj_string(ROWS_OBJ_VALUE + uint32_t(row), text(field));
}

void crop() { print_crop_compute(n, sys_status.pic_width, sys_status.pic_height); }

// Overshoot lands on the opposite end, not on the remainder: 99 copies plus one gives 1, and 1
// less one gives 99.
int32_t wrap(int32_t v, int32_t lo, int32_t hi) { return v > hi ? lo : v < lo ? hi : v; }

void step(int32_t dir)
{
    const int32_t f = item ? item->value : 0;
    if (f == 0 && copies())
        n.field[0] = wrap(n.field[0] + dir, 1, COPIES_MAX);
    else if (f == 0)
        n.field[0] = wrap(n.field[0] + dir, 0, RATIO_MAX);
    else {
        // The wrap uses the whole picture's limit and crop() then pulls the place in. With a width
        // of 4000 at 90%, a step left from 0 wraps to 4000 and is clamped to 400.
        const int32_t max = f == 1 ? n.x_max : n.y_max;
        n.field[f] = wrap(n.field[f] + dir * XY_STEP, 0, max);
    }
    // A new ratio can move the place, so both place rows are redrawn after crop() has clamped
    // them.
    if (!copies()) {
        crop();
        redraw(1);
        redraw(2);
    }
    redraw(f);
}

} // namespace

const print_numeric_t& print_numeric_state() { return n; }

void print_crop_compute(print_numeric_t& c, int32_t w, int32_t h)
{
    const int32_t r = c.field[0] < 0 ? 0 : c.field[0] > RATIO_MAX ? RATIO_MAX : c.field[0];
    // Whole-number percent keeps the product exact: 90% of 4000 is 3600, not 3599.
    const int32_t percent = 100 - 5 * r;
    // Ratio 0 is the whole picture and stores a size of 0. The 64-bit product keeps large widths
    // from overflowing.
    c.field[3] = r == 0 ? 0 : int32_t(int64_t(w) * percent / 100);
    c.field[4] = r == 0 ? 0 : int32_t(int64_t(h) * percent / 100);
    // Set only while 0, so the first size seen stays until print_numeric_start resets the state.
    if (c.x_max == 0)
        c.x_max = w;
    if (c.y_max == 0)
        c.y_max = h;
    // At 90% of 4000 x 3000 the size is 3600 x 2700, leaving x 0..400 and y 0..300. The floor of 0
    // keeps the upper bound from falling below the lower, which std::clamp requires.
    const int32_t x_hi = std::max(w - c.field[3], 0), y_hi = std::max(h - c.field[4], 0);
    c.field[1] = std::clamp(c.field[1], 0, x_hi);
    c.field[2] = std::clamp(c.field[2], 0, y_hi);
}

int32_t print_numeric_on_message(hmsg_t msg)
{
    applet_t& a = self();
    applet_t& parent = *app_applet_table[a.parent ? a.parent : APP_MENU];
    switch (msg) {
    case KEY_NEXT: step(1); return 0;
    case KEY_PREV: step(-1); return 0;
    case KEY_UP:
    case KEY_DOWN:
        if (item)
            top = menu_rows_move(*item, top, fields(), msg == KEY_UP ? 1 : 0, ROWS);
        return 0;
    case KEY_CONFIRM: {
        print_settings_t& s = print_settings();
        if (copies()) {
            s.copies = uint8_t(n.field[0]);
        } else {
            // Computed again so that the size and place stored belong to the ratio stored with
            // them.
            crop();
            s.crop_ratio = uint8_t(n.field[0]);
            s.crop_x = n.field[1];
            s.crop_y = n.field[2];
            s.crop_w = n.field[3];
            s.crop_h = n.field[4];
        }
        a.switch_fn(APP_MENU);
        return 0;
    }
    // Leaves without writing to the settings, so the edits are not kept there.
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    default: return parent.on_message(msg);
    }
}

int32_t print_numeric_start()
{
    applet_t& a = self();
    // The settings are loaded only when this returns true; otherwise the values being edited stay
    // as they are.
    if (menu_page_begin(a)) {
        item = menu_cursor_item();
        const print_settings_t& s = print_settings();
        n = print_numeric_t{};
        // Must follow the reset and come before copies(), which reads the slot.
        n.slot = menu_cur_page().cur_item;
        if (copies()) {
            // Copies count from 1, so a stored 0 is shown as 1.
            n.field[0] = s.copies ? s.copies : 1;
        } else {
            n.field[0] = s.crop_ratio;
            n.field[1] = s.crop_x;
            n.field[2] = s.crop_y;
            // Also fills x_max and y_max, which the reset cleared and step() needs as its limits.
            crop();
        }
        if (item) {
            item->first = 0;
            item->count = fields();
            item->value = 0;
        }
    }
    if (item) {
        menu_rows_open(*item);
        for (uint32_t o = ROWS_OBJ_BAR; o <= ROWS_OBJ_EXIT; ++o)
            VMP_gfx_show_obj(o);
        top = menu_rows_place(*item);
        menu_rows_draw(*item, top, fields(), ROWS);
    }
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t print_numeric_stop()
{
    menu_rows_hide();
    return 0;
}
