// The fields live in the page's own array while they are edited; the preference record sees them
// only on confirm, so the menu key leaves the encoder as it was.
#include "src/app/app_menu_encoder.h"

#include <algorithm>

#include "src/app/app_disp.h"
#include "src/app/app_menu_rows.h"
#include "src/app/app_mw.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"

namespace {

// Picks one group of encoder fields by the title of the menu item, loads them from the preference
// bytes, steps them by key and writes them back. A field's index in GROUPS is also its index in
// page.value, its place in the list and the case enc_page_change chooses. enc_page_start has to
// fill page first; when no group matches, messages go on to the parent applet. On confirm the
// bytes are stored before the group's apply call.
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr uint32_t SOUND_KEY = 2;
constexpr int32_t PREF_LIVE = 1;

// How a field sits in the preference record.
enum class store_t : uint8_t { u8, s8, u16 };
struct field_t {
    uint32_t label;
    uint32_t offset;
    store_t store;
};
struct group_t {
    enc_group_t group;
    uint32_t title;
    uint8_t text_kind; // of app_menu_set_bitrate_text
    int32_t fields;
    field_t field[ENC_FIELDS_MAX];
};

// Field order matters: enc_page_change, derive_gop, locked and confirm address fields by index, so
// moving one changes its range and role. The count before each list must match it. The u16 at 0x16
// also takes 0x17, so the next field starts at 0x18.
constexpr group_t GROUPS[] = {
    {enc_group_t::gop, ENC_TITLE_GOP, 0, 4, {{376, 0x1d, store_t::u8}, {377, 0x1e, store_t::u8}, {378, 0x1f, store_t::u8},
                                             {379, 0x20, store_t::u8}}},
    {enc_group_t::loop, ENC_TITLE_LOOP, 2, 3, {{391, 0x21, store_t::s8}, {392, 0x22, store_t::s8}, {393, 0x23, store_t::u8}}},
    {enc_group_t::rc, ENC_TITLE_RC, 1, 8, {{381, 0x13, store_t::u8}, {382, 0x15, store_t::u8}, {383, 0x16, store_t::u16},
                                           {384, 0x18, store_t::u8}, {385, 0x19, store_t::u8}, {386, 0x1a, store_t::u8},
                                           {387, 0x1b, store_t::u8}, {388, 0x1c, store_t::u8}}},
    {enc_group_t::mctf, ENC_TITLE_MCTF, 3, 18,
     {{413, 0x35, store_t::u8}, {414, 0x24, store_t::u8}, {415, 0x25, store_t::u8}, {416, 0x26, store_t::u8},
      {417, 0x27, store_t::u8}, {418, 0x28, store_t::u8}, {419, 0x29, store_t::u8}, {420, 0x2a, store_t::u8},
      {421, 0x2b, store_t::u8}, {422, 0x2c, store_t::u8}, {423, 0x2d, store_t::u8}, {424, 0x2e, store_t::u8},
      {425, 0x2f, store_t::u8}, {426, 0x30, store_t::u8}, {427, 0x31, store_t::u8}, {428, 0x32, store_t::u8},
      {429, 0x33, store_t::u8}, {430, 0x34, store_t::u8}}},
};

enc_page_t page{};

applet_t& self() { return *app_applet_table[APP_ENCODER_PAGE_INDEX]; }
applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }
void back() { app_cur_applet().switch_fn(int32_t(self().parent)); }

const group_t* group_of(enc_group_t g)
{
    for (const group_t& x : GROUPS)
        if (x.group == g)
            return &x;
    return nullptr;
}

// Signed fields are widened through int8_t, so byte 0xfa loads as -6 and not 250. A u16 lies low
// byte first: 0x2c then 0x01 gives 300.
int32_t load(const field_t& f)
{
    const uint8_t lo = app_pref_get_byte(PREF_LIVE, f.offset);
    switch (f.store) {
    case store_t::s8: return int8_t(lo);
    case store_t::u16: return int32_t(lo | app_pref_get_byte(PREF_LIVE, f.offset + 1) << 8);
    default: return lo;
    }
}

// The inverse of load: the cast keeps the low eight bits, so -6 goes back as 0xfa.
void store(const field_t& f, int32_t v)
{
    app_pref_set_byte(PREF_LIVE, f.offset, uint8_t(v));
    if (f.store == store_t::u16)
        app_pref_set_byte(PREF_LIVE, f.offset + 1, uint8_t(uint32_t(v) >> 8));
}

// A value stepped within lo..hi, going round at either end.
int32_t wrap(int32_t v, int32_t by, int32_t lo, int32_t hi)
{
    v += by;
    return v > hi ? lo : v < lo ? hi : v;
}

// The step depends on the value before the press, so the way down can differ from the way up: 75
// goes up to 80, but 80 goes down to 70.
int32_t bitrate_step(int32_t before) { return before < 15 ? 1 : before < 76 ? 5 : before < 211 ? 10 : 20; }

// N and Idr after a change of M, Idr after a change of N. A record with M or N at 0 (never written
// by this page) must not divide by zero: they count as 1.
void derive_gop(int32_t (&v)[ENC_FIELDS_MAX], bool from_m)
{
    // Whole division keeps N at 1 to 8 times M and Idr at 1 to 5 times N. With N 15 and Idr 30, a
    // change of M from 3 to 4 gives N = 4 * 3 = 12, then Idr = 12 * 2 = 24. N is settled first
    // because Idr is computed from it. An Idr of 0 becomes N here.
    const int32_t m = std::max(v[1], 1);
    if (from_m)
        v[2] = m * std::clamp(v[2] / m, 1, 8);
    const int32_t n = std::max(v[2], 1);
    v[3] = n * std::clamp(v[3] / n, 1, 5);
}

uint32_t label_of(int32_t field)
{
    const group_t* g = group_of(page.group);
    return g && field >= 0 && field < g->fields ? g->field[field].label : 0;
}
uint32_t value_of(int32_t field)
{
    return field >= 0 && field < ENC_FIELDS_MAX ? app_menu_set_bitrate_text(page.value[field], uint32_t(field)) : 0;
}
constexpr menu_rows_ops_t ROWS{label_of, value_of};

// The row of a field, when it is on the screen.
void redraw_value(int32_t field)
{
    const int32_t row = field - page.top;
    if (row >= 0 && row < ROWS_COUNT)
        VMP_gfx_set_obj_string(ROWS_OBJ_VALUE + uint32_t(row), value_of(field));
}

// The group's first field gates the rest: rate control by quality and the filter's defaults.
bool locked() { return (page.group == enc_group_t::rc || page.group == enc_group_t::mctf) && page.value[0] == 0; }

void confirm()
{
    const group_t* g = group_of(page.group);
    if (!g)
        return;
    switch (page.group) {
    case enc_group_t::gop:
        for (int32_t f = 0; f < g->fields; ++f)
            store(g->field[f], page.value[f]);
        app_set_gop_structure();
        break;
    case enc_group_t::loop:
        for (int32_t f = 0; f < g->fields; ++f)
            store(g->field[f], page.value[f]);
        // Here the values travel in the command itself, the third field first. The signed ones go
        // as their byte, so -6 is sent as 0xfa.
        VMP_rec_cmd_200e(uint8_t(page.value[2]), uint8_t(int8_t(page.value[0])), uint8_t(int8_t(page.value[1])));
        break;
    case enc_group_t::rc: {
        // (The video page's Quality item, whose levels follow the RC type, is not offered by the
        // car recorder's pages.)
        for (int32_t f = 0; f < g->fields; ++f)
            store(g->field[f], page.value[f]);
        app_rc_qmode_selector();
        break;
    }
    case enc_group_t::mctf:
        if (page.value[0] == 0) {
            // Defaults replace whatever was edited in fields 1 to 17. The table has no entry for
            // the switch, hence f - 1: field 1 at 0x24 gets 64 and field 17 at 0x34 gets 54.
            for (int32_t f = 1; f < g->fields; ++f)
                store(g->field[f], ENC_MCTF_DEFAULTS[f - 1]);
            store(g->field[0], 0);
        } else {
            for (int32_t f = 0; f < g->fields; ++f)
                store(g->field[f], page.value[f]);
        }
        // The recorder's command applies the temporal filter's set-up it keeps.
        app_rec_apply_block(0);
        break;
    default: break;
    }
}

} // namespace

const enc_page_t& enc_page_state() { return page; }

void enc_page_change(enc_group_t group, int32_t field, bool up, int32_t (&v)[ENC_FIELDS_MAX])
{
    if (field < 0 || field >= ENC_FIELDS_MAX)
        return;
    const int32_t by = up ? 1 : -1;
    int32_t& x = v[field];
    switch (group) {
    case enc_group_t::gop:
        if (field == 0) {
            x = x == 0 ? 1 : 0;
        } else if (field == 1) {
            x = wrap(x, by, 1, 8);
            derive_gop(v, true);
        } else if (field == 2) {
            const int32_t m = std::max(v[1], 1);
            // N moves in steps of M. An increase stops at 8 * M, while a decrease from M goes
            // round to it: with M 3, 24 stays 24 going up and 3 goes down to 24.
            if (up)
                x = x <= 8 * m - 1 ? x + m : x;
            else
                x = x >= m + 1 ? x - m : 8 * m;
            derive_gop(v, false);
        } else if (field == 3) {
            // Idr runs through 0, N, 2N up to 5N and round again: with N 12, 60 goes up to 0 and 0
            // goes down to 60.
            const int32_t n = v[2];
            if (up)
                x = x <= 5 * n - 1 ? x + n : 0;
            else
                x = x > 0 ? x - n : 5 * n;
        }
        break;
    case enc_group_t::loop: x = field < 2 ? wrap(x, by, -6, 6) : wrap(x, by, 0, 2); break;
    case enc_group_t::rc:
        if (field == 0)
            x = x == 0 ? 1 : 0;
        else if (field == 1)
            x = wrap(x, by, 1, 3);
        else if (field == 2)
            x = up ? (x > 299 ? 1 : x + bitrate_step(x)) : (x < 2 ? 300 : x - bitrate_step(x));
        else if (field == 5 || field == 7)
            x = wrap(x, by, 0, 100);
        else
            x = wrap(x, by, 0, 255);
        break;
    // The switch toggles between 0 and 255, but another nonzero value loaded from the record
    // counts as on too.
    case enc_group_t::mctf: x = field == 0 ? (x == 0 ? 255 : 0) : wrap(x, by, 0, 255); break;
    default: break;
    }
}

int32_t enc_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Menu handles message for other application!");
        return -1;
    }
    menu_item_t* it = page.item;
    if (!it || page.fields == 0)
        return parent().on_message(msg);
    switch (msg) {
    case KEY_NEXT:
    case KEY_PREV: {
        app_play_beep(SOUND_KEY);
        // Kept from before the press because a change of M or N moves other GOP fields too; those
        // that differ afterwards are redrawn.
        const int32_t before[3] = {page.value[1], page.value[2], page.value[3]};
        enc_page_change(page.group, it->value, msg == KEY_NEXT, page.value);
        redraw_value(it->value);
        if (page.group == enc_group_t::gop)
            for (int32_t f = 1; f <= 3; ++f)
                if (page.value[f] != before[f - 1])
                    redraw_value(f);
        return 0;
    }
    case KEY_UP:
        app_play_beep(SOUND_KEY);
        page.top = menu_rows_move(*it, page.top, page.fields, 1, ROWS);
        return 0;
    case KEY_DOWN:
        // With the first field at 0 the down key is dropped without a beep, so it cannot take the
        // cursor off that field.
        if (locked())
            return 0;
        app_play_beep(SOUND_KEY);
        page.top = menu_rows_move(*it, page.top, page.fields, 0, ROWS);
        return 0;
    case KEY_MENU:
        app_play_beep_wait(SOUND_KEY);
        back();
        return 0;
    case KEY_CONFIRM:
        app_play_beep(SOUND_KEY);
        confirm();
        back();
        return 0;
    default: return parent().on_message(msg);
    }
}

int32_t enc_page_start()
{
    applet_t& a = self();
    // When this returns false, the loaded group and the edits so far are kept and just drawn
    // again; when true, the page starts from the record.
    if (menu_page_begin(a)) {
        page = enc_page_t{};
        page.item = menu_cursor_item();
        for (const group_t& g : GROUPS)
            if (page.item && g.title == page.item->title) {
                page.group = g.group;
                page.fields = g.fields;
                app_menu_set_bitrate_kind(g.text_kind);
                for (int32_t f = 0; f < g.fields; ++f)
                    page.value[f] = load(g.field[f]);
            }
        if (page.item) {
            // The list takes its length from the group. The item's value serves as the field index
            // here, so one outside the group is put to 0 before it is used.
            page.item->count = page.fields;
            page.item->first = 0;
            if (page.item->value < 0 || page.item->value >= page.fields)
                page.item->value = 0;
        }
    }
    menu_item_t* it = page.item;
    if (!it || page.fields == 0)
        return 0;
    menu_rows_open(*it);
    if (locked()) {
        it->value = it->row = 0;
        page.top = 0;
    } else {
        page.top = menu_rows_place(*it);
    }
    menu_rows_draw(*it, page.top, page.fields, ROWS);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t enc_page_stop()
{
    menu_rows_hide();
    // With APPLET_RUNNING still set, the item is kept for a later start. Otherwise it is dropped,
    // and enc_page_on_message hands messages to the parent until a start sets it again.
    if (!(self().flags & APPLET_RUNNING))
        page.item = nullptr;
    return 0;
}
