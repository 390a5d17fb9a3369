// The dialog draws through the graphics module's objects only; its one piece of state is the
// dialog last shown and the applet that showed it, so a key can redraw it for its owner.
#include "src/app/app_dialog.h"

#include <string>

#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_setting.h"
#include "src/mw/mw_api_gfx.h"

namespace {

// Up and down are folded onto previous and next by remap, so the switch in app_dialog_on_message
// has cases for the second pair only.
constexpr hmsg_t KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_CANCEL = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u;
constexpr hmsg_t KEY_UP_RELEASE = 0xfffea000u, KEY_DOWN_RELEASE = 0xfffea001u;
constexpr hmsg_t KEY_PREV_RELEASE = 0xfffea002u, KEY_NEXT_RELEASE = 0xfffea003u;
constexpr hmsg_t DEFERRED_SWITCH = 0xf0020001u, CARD_RESET_BUSY = 0xf0010001u, CARD_RESET = 0xf0020004u;
constexpr uint32_t SOUND_KEY = 2;
constexpr uint32_t MENU_HIDES_FIRST = 162, MENU_HIDES_LAST = 167;
constexpr uint32_t MENU_DIALOG_BIT = 0x800;
constexpr uint32_t OSD_LAYER_BASE = 0;

// Both pointers are borrowed and stay set when the dialog is hidden, so the dialog record must
// stay alive for as long as app_dialog_on_message can be called.
struct dialog_state_t {
    app_dialog_t* dialog = nullptr;
    const applet_t* owner = nullptr;
};
dialog_state_t g_state;

int32_t do_nothing() { return 0; }

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

void show_box()
{
    for (uint32_t o : {DLG_OBJ_FRAME, DLG_OBJ_BOX, DLG_OBJ_RULE})
        VMP_gfx_show_obj(o);
}

// A count above DLG_DOTS is cut off, so the ids never run past the dot objects; zero or a negative
// count hides nothing.
void hide_dots(int32_t count)
{
    for (int32_t i = 0; i < count && i < DLG_DOTS; ++i)
        VMP_gfx_hide_obj(DLG_OBJ_DOT + uint32_t(i));
}

void hide_group()
{
    VMP_gfx_hide_obj(DLG_OBJ_FRAME);
    VMP_gfx_hide_obj(DLG_OBJ_BOX);
    VMP_gfx_hide_obj(DLG_OBJ_TITLE);
    for (int32_t i = 0; i < DLG_CHOICES; ++i)
        VMP_gfx_hide_obj(DLG_OBJ_CHOICE + uint32_t(i));
    VMP_gfx_hide_obj(DLG_OBJ_PROGRESS);
    hide_dots(DLG_DOTS);
    VMP_gfx_hide_obj(DLG_OBJ_RULE);
}

// A position out of range or with a null entry yields the blank choice, so callers need no check
// of their own.
const app_dialog_item_t& item_at(const app_dialog_t& d, int32_t pos)
{
    const app_dialog_item_t* it = pos >= 0 && pos < DLG_CHOICES ? d.item[pos] : nullptr;
    return it ? *it : app_dialog_blank_item;
}

void draw(const app_dialog_t& d)
{
    show_box();
    VMP_gfx_set_obj_string(DLG_OBJ_TITLE, d.title);
    VMP_gfx_show_obj(DLG_OBJ_TITLE);
    // All three positions are set, blank ones included, so no text or colour of an earlier dialog
    // stays behind.
    for (int32_t i = 0; i < DLG_CHOICES; ++i) {
        const uint32_t o = DLG_OBJ_CHOICE + uint32_t(i);
        VMP_gfx_set_obj_string(o, item_at(d, i).string_id);
        colour(o, DLG_COLOUR_NORMAL);
        VMP_gfx_show_obj(o);
    }
    // The cursor colour goes on after the loop, which has just given every choice the normal one.
    // A selected out of range leaves no choice highlighted.
    if (d.selected >= 0 && d.selected < DLG_CHOICES)
        colour(DLG_OBJ_CHOICE + uint32_t(d.selected), DLG_COLOUR_CURSOR);
}

// How far previous and next move the cursor: the blank middle of a two-choice dialog is jumped.
int32_t step_of(uint32_t kind)
{
    switch (kind) {
    case 2: return 2;
    case 3: return 1;
    default: return 0;
    }
}

// Moves without wrapping: a step that would leave 0 to 2 is dropped whole. With kind 2 and the
// cursor at 2, previous leads to 0, and a further previous would give -2 and is ignored. Only the
// two choices concerned are recoloured.
void move_cursor(app_dialog_t& d, int32_t by)
{
    const int32_t to = d.cursor + by;
    if (by == 0 || to < 0 || to >= DLG_CHOICES)
        return;
    colour(DLG_OBJ_CHOICE + uint32_t(d.cursor), DLG_COLOUR_NORMAL);
    d.cursor = to;
    d.selected = to;
    colour(DLG_OBJ_CHOICE + uint32_t(to), DLG_COLOUR_CURSOR);
}

void run(const app_dialog_item_t& it)
{
    if (it.handler)
        it.handler();
}

hmsg_t remap(hmsg_t m)
{
    switch (m) {
    case HMSG_USER_RECORD_BUTTON: return KEY_CONFIRM;
    case KEY_UP: return KEY_PREV;
    case KEY_DOWN: return KEY_NEXT;
    case KEY_UP_RELEASE: return KEY_PREV_RELEASE;
    case KEY_DOWN_RELEASE: return KEY_NEXT_RELEASE;
    default: return m;
    }
}

// Releases carry 0xa in bits 12 to 15, as in 0xfffea000, and so do not count as presses.
bool is_key_press(hmsg_t m) { return (m & 0xffff0000u) == HMSG_KEY_FAMILY && (m & 0xf000u) != 0xa000u; }

} // namespace

const app_dialog_item_t app_dialog_blank_item{DLG_STR_BLANK, do_nothing};

int32_t app_osd_show_select_dialog(app_dialog_t& dialog)
{
    g_state = {&dialog, &app_cur_applet()};
    draw(dialog);
    if (app_cur_applet().id == uint32_t(APP_MENU))
        for (uint32_t o = MENU_HIDES_FIRST; o <= MENU_HIDES_LAST; ++o)
            VMP_gfx_hide_obj(o);
    return 0;
}

int32_t app_osd_hide_dialog()
{
    hide_group();
    return 0;
}

int32_t app_osd_show_progress_dialog(app_progress_t& p)
{
    p.dot = 0;
    show_box();
    VMP_gfx_set_obj_string(DLG_OBJ_TITLE, p.title);
    VMP_gfx_show_obj(DLG_OBJ_TITLE);
    VMP_gfx_show_obj(DLG_OBJ_PROGRESS);
    // The single choice sits at the rightmost position and is highlighted from the start, as the
    // progress dialog has no cursor to move.
    const uint32_t last = DLG_OBJ_CHOICE + 2;
    VMP_gfx_set_obj_string(last, (p.item ? *p.item : app_dialog_blank_item).string_id);
    VMP_gfx_show_obj(last);
    colour(last, DLG_COLOUR_CURSOR);
    return 0;
}

int32_t app_osd_hide_progress_dialog(app_progress_t& p)
{
    VMP_gfx_hide_obj(DLG_OBJ_FRAME);
    VMP_gfx_hide_obj(DLG_OBJ_BOX);
    VMP_gfx_hide_obj(DLG_OBJ_RULE);
    VMP_gfx_hide_obj(DLG_OBJ_TITLE);
    VMP_gfx_hide_obj(DLG_OBJ_PROGRESS);
    hide_dots(p.dot_count);
    for (int32_t i = 0; i < DLG_CHOICES; ++i)
        VMP_gfx_hide_obj(DLG_OBJ_CHOICE + uint32_t(i));
    p.dot = 0;
    // Has to be cleared here for the text to start over, because app_osd_show_progress_dialog
    // resets dot but not phase.
    p.phase = 0;
    return 0;
}

void app_osd_step_progress_dots(app_progress_t& p)
{
    const int32_t count = p.dot_count < DLG_DOTS ? p.dot_count : DLG_DOTS;
    // dot runs from 0 to count. With nine dots, the first nine calls show objects 318 to 326; the
    // tenth finds dot at 9, hides them all and starts again from 0.
    if (p.dot < count) {
        VMP_gfx_show_obj(DLG_OBJ_DOT + uint32_t(p.dot));
        ++p.dot;
        return;
    }
    hide_dots(count);
    p.dot = 0;
}

void app_osd_step_processing_text(app_progress_t& p)
{
    // The phase advances before the text is built, so from phase 0 with four phases the first call
    // shows one dot, then two, three and none.
    p.phase = p.phase + 1 < p.phase_count ? p.phase + 1 : 0;
    const std::string text = "Processing" + std::string(size_t(p.phase < 0 ? 0 : p.phase % 4), '.');
    char16_t wide[16] = {};
    // The longest text, "Processing...", has 13 characters, so it fits the limit of 15 and leaves
    // room for the terminator.
    app_str_to_wstr(text.c_str(), wide, std::size(wide) - 1);
    VMP_gfx_set_string_text(0, p.title, reinterpret_cast<mw_arg_t>(wide));
    VMP_gfx_set_obj_string(DLG_OBJ_TITLE, p.title);
}

int32_t app_dialog_on_message(app_dialog_t& d, hmsg_t msg)
{
    // Judged on the message as received, before remap turns the record button into confirm.
    if (is_key_press(msg))
        app_play_beep(SOUND_KEY);
    msg = remap(msg);
    // The redraw comes before the key is handled: done afterwards, it would bring back the objects
    // that hide_group has just taken down.
    if (g_state.dialog && g_state.owner == &app_cur_applet())
        draw(*g_state.dialog);
    const int32_t step = step_of(d.kind);
    switch (msg) {
    case KEY_PREV:
        move_cursor(d, -step);
        return 0;
    case KEY_NEXT:
        move_cursor(d, step);
        return 0;
    case KEY_CANCEL:
        // Cancel counts as picking the rightmost choice wherever the cursor stood, so the record
        // is moved there before that choice's handler runs.
        d.cursor = 2;
        d.selected = 2;
        hide_group();
        run(item_at(d, 2));
        return 0;
    case KEY_CONFIRM:
        // Hidden before the handler runs, since a handler that shows another dialog would
        // otherwise have its objects hidden again.
        hide_group();
        run(item_at(d, d.cursor));
        return 0;
    case DEFERRED_SWITCH:
        if (!(app_cur_applet().flags & APPLET_BUSY))
            return 0;
        VMP_gfx_show_layer(OSD_LAYER_BASE);
        hide_group();
        return -1;
    case CARD_RESET_BUSY:
    case CARD_RESET: {
        VMP_gfx_show_layer(OSD_LAYER_BASE);
        hide_group();
        app_applet_table[APP_MENU]->flags2 &= ~MENU_DIALOG_BIT;
        const applet_t& cur = app_cur_applet();
        if (cur.id == uint32_t(APP_FORMAT))
            return -1;
        // Index 0 is taken as no parent, and the upper bound keeps the table lookup in range. The
        // parent's answer becomes the result.
        if (cur.parent != 0 && cur.parent < APPLET_COUNT && app_applet_table[cur.parent]->on_message)
            return app_applet_table[cur.parent]->on_message(msg);
        return -1;
    }
    default:
        VMP_gfx_show_layer(OSD_LAYER_BASE);
        return -1;
    }
}
