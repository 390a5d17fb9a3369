// The video input/output page. The lists are static: what was chosen stays chosen for the power
// cycle, and a page opened again starts on it. The output choice sets the jack flag of its output
// alone and lets the jack rules pick the device, so an output that cannot be driven (HDMI without a
// sink answering) falls back the way a pulled cable does.
#include "src/app/app_vio.h"

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_menu.h"
#include "src/app/app_option.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/ui/display.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t CARD_PULLED = 0xf0010001u, MODE_CHANGE_END = 0xf0020004u;
constexpr uint32_t SOUND_KEY = 2;
constexpr uint32_t LIST_OPEN = 0x40;
constexpr uint8_t MASK_VIN = 1, MASK_BOTH = 3, MASK_COMPLETE = 0xf;
constexpr uint16_t COLUMN_VIN = 1, COLUMN_VOUT = 2;
constexpr uint32_t VIDEO_PIPE = 0x10000000u;
constexpr uint8_t TV_PAL = 1;
constexpr uint8_t SUBMODE_VIDEO = 1;
// The layers the page hides under itself (the recording screens' texts, icons and menus).
constexpr uint32_t COVERED_LAYERS[] = {0, 1, 2, 4, 5};
// Header colours: the highlighted column's, and the other's.
constexpr uint32_t HEADER_NORMAL[2] = {25, 25}, HEADER_TEXT_NORMAL[2] = {20, 31};
constexpr uint32_t OBJ_FRAME_LAST = 155;
constexpr int32_t LAST_ROW = VIO_ROWS - 1;

// Each list's bit does double duty: it marks the list as open in the applet's flags2, and as
// confirmed in the page's mask. The count bounds the choices the cursor can reach.
vio_list_t lists[2] = {
    {.bit = 1, .count = 2, .chosen = 0, .top = 0, .row = 0, .apply = vio_apply_input,
     .choices = {VIO_STR_SENSOR, VIO_STR_YUV_AUTO, VIO_STR_BLANK, VIO_STR_BLANK, VIO_STR_BLANK, VIO_STR_BLANK}},
    {.bit = 2, .count = 4, .chosen = 0, .top = 0, .row = 0, .apply = vio_apply_output,
     .choices = {VIO_STR_HDMI, VIO_STR_COMPONENT, VIO_STR_COMPOSITE, VIO_STR_LCD, VIO_STR_BLANK, VIO_STR_BLANK}},
};
// Copied when the program starts, before any choice is made. It has to stay below lists, because
// objects in one source file are initialised in the order they are defined.
const vio_list_t LISTS_AT_POWER_ON[2] = {lists[0], lists[1]};

applet_t& self() { return *app_applet_table[APP_VIO]; }
app_pref_t& pref() { return *sys_status.pref; }
uint16_t& column() { return sys_status.vio_word; }
uint8_t& mask() { return sys_status.vio_byte; }
// Any column value but COLUMN_VOUT means the input list, so the 0 that vio_reset() leaves is valid
// here.
vio_list_t& current() { return lists[column() == COLUMN_VOUT ? 1 : 0]; }
uint32_t column_index() { return column() == COLUMN_VOUT ? 1 : 0; }

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

void header(uint32_t c, bool lit)
{
    colour(VIO_OBJ_HEADER[c], lit ? MENU_BG_CURSOR : HEADER_NORMAL);
    colour(VIO_OBJ_HEADER_TEXT[c], lit ? MENU_TEXT_CURSOR : HEADER_TEXT_NORMAL);
}

void row_colour(int32_t row, bool cursor)
{
    if (row < 0 || row >= VIO_ROWS)
        return;
    colour(VIO_OBJ_ROW_BG + uint32_t(row), cursor ? MENU_BG_CURSOR : MENU_BG_NORMAL);
    colour(VIO_OBJ_ROW_TEXT + uint32_t(row), cursor ? MENU_TEXT_CURSOR : MENU_TEXT_NORMAL);
}

// The list's rows from its top: choices past its count are never shown.
void draw_rows(const vio_list_t& l)
{
    for (int32_t r = 0; r < VIO_ROWS; ++r) {
        const uint32_t bg = VIO_OBJ_ROW_BG + uint32_t(r), text = VIO_OBJ_ROW_TEXT + uint32_t(r);
        // Every row loses its cursor colours here, so a caller that redraws an open list has to
        // light the cursor row again afterwards.
        row_colour(r, false);
        const int32_t i = l.top + r;
        // Rows without a choice are hidden, background and text together. The input list has 2
        // choices, so with top at 0 rows 0 and 1 show and the rest disappear, even if the output
        // list had just filled them.
        if (i >= l.count || i >= VIO_ROWS) {
            VMP_gfx_hide_obj(bg);
            VMP_gfx_hide_obj(text);
            continue;
        }
        VMP_gfx_set_obj_string(text, l.choices[i]);
        VMP_gfx_show_obj(bg);
        VMP_gfx_show_obj(text);
    }
}

void hide_rows()
{
    for (int32_t r = 0; r < VIO_ROWS; ++r) {
        VMP_gfx_hide_obj(VIO_OBJ_ROW_BG + uint32_t(r));
        VMP_gfx_hide_obj(VIO_OBJ_ROW_TEXT + uint32_t(r));
    }
}

void place(vio_list_t& l)
{
    l.top = l.chosen < VIO_ROWS ? 0 : l.chosen - LAST_ROW;
    l.row = 0;
}

void other_column()
{
    // The old header must be unlit before the column changes, since column_index() and current()
    // both read the column word. After the change they name the new one.
    header(column_index(), false);
    hide_rows();
    column() = column() == COLUMN_VOUT ? COLUMN_VIN : COLUMN_VOUT;
    draw_rows(current());
    header(column_index(), true);
}

void open_list()
{
    vio_list_t& l = current();
    // While LIST_OPEN is set, vio_on_message() offers each message to the current list first. The
    // bit in flags2 lets vio_stop() see that this list is still open.
    self().flags |= LIST_OPEN;
    self().flags2 |= l.bit;
    row_colour(l.row, true);
}

void close_list(vio_list_t& l)
{
    self().flags &= ~LIST_OPEN;
    self().flags2 &= ~l.bit;
    row_colour(l.row, false);
}

void leave_to(int32_t index)
{
    // A negative index means there is nowhere to go, and the current applet stays.
    if (index >= 0)
        app_cur_applet().switch_fn(index);
}

// Both lists confirmed: the page gives way to the working applet.
void selection_complete()
{
    applet_t& a = self();
    a.flags &= ~APPLET_BUSY;
    app_switch_pending_mode();
    // The pending mode switch may already have made another applet current. leave_to() acts on the
    // current applet, so going on would move that one away. Without APPLET_RUNNING the page has
    // not yet seen its own start message and stays too.
    if (!(a.flags & APPLET_RUNNING) || app_cur_index != APP_VIO)
        return;
    // A parent index below 2 is not returned to; the start applet is chosen instead.
    if (a.parent < 2)
        leave_to(app_get_start_applet());
    else
        leave_to(int32_t(a.parent));
}

void card_pulled()
{
    printk("Illegal operation: Remove card during IO/busy");
    uint32_t drive = 0;
    if (app_get_active_slot(&drive) <= 0)
        app_osd_hide_msg_box();
}

bool sensor_mode(uint8_t m) { return m >= 1 && m <= 19; }

} // namespace

vio_list_t& vio_input_list() { return lists[0]; }
vio_list_t& vio_output_list() { return lists[1]; }

void vio_reset()
{
    lists[0] = LISTS_AT_POWER_ON[0];
    lists[1] = LISTS_AT_POWER_ON[1];
    // Clearing vio_done sends the next vio_start() down its first-visit branch, where both lists
    // must be confirmed again.
    sys_status.vio_word = 0;
    sys_status.vio_byte = 0;
    sys_status.vio_done = 0;
}

void vio_apply_input(vio_list_t& list, int32_t index)
{
    if (index < 0 || index >= list.count)
        return;
    const uint32_t choice = list.choices[index];
    if (choice == VIO_STR_SENSOR) {
        // A sensor mode already within 1 to 19 is kept. Anything else, such as the mode the YUV
        // choice may have left, is replaced by the first entry of the mode table.
        if (!sensor_mode(sys_status.sensor_mode))
            sys_status.sensor_mode = uint8_t(app_mode_table[0]);
        sys_status.vio_input_kind = VIO_INPUT_SENSOR;
    } else if (choice == VIO_STR_YUV_AUTO) {
        sys_status.sensor_mode = VIO_YUV_720P_MODE;
        sys_status.vio_input_kind = VIO_INPUT_YUV;
    } else {
        return; // blank rows choose nothing
    }
    list.chosen = index;
    // During the first visit vio_done is still 0 when this runs, because the confirm key sets it
    // after apply. The input is then just checked, and the display is left alone until a later
    // visit in the video submode.
    if (!(sys_status.vio_done == 1 && pref().mode == SUBMODE_VIDEO)) {
        app_yuv_input_check();
        return;
    }
    if (app_find_busy() != 0) {
        // A recording keeps its display; the recorder selects it again when it stops.
        sys_status.disp_change_pending = 1;
        return;
    }
    VMP_set_disp_device(sys_status.disp_wanted);
    app_yuv_input_check();
    // The mode is worked out after the input check, and only then mapped and given to the display,
    // so it reflects what the check left behind.
    const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    VMP_set_disp_device(mode);
}

void vio_apply_output(vio_list_t& list, int32_t index)
{
    if (index < 0 || index >= list.count)
        return;
    // The order must match the output list's choices: index 2, composite, sets cs_plugin_flag. A
    // fifth choice would need a fifth entry here, since index is checked against the list's count
    // and not against this array.
    uint8_t* const flags[] = {&sys_status.hdmi_plugin_flag, &sys_status.jack_b_flag, &sys_status.cs_plugin_flag,
                              &sys_status.lcd_flag};
    // All four flags are cleared before one is set, so the reselection below sees a single output
    // plugged in.
    for (uint8_t* f : flags)
        *f = 0;
    *flags[index] = 1;
    if (list.choices[index] != VIO_STR_LCD)
        disp_set_osd_mode(0);
    list.chosen = index;
    app_reselect_display(0);
    av_jack_audio_handler();
}

int32_t vio_list_on_message(vio_list_t& l, hmsg_t msg)
{
    switch (msg) {
    case KEY_UP:
        app_play_beep(SOUND_KEY);
        if (l.row > 0) {
            row_colour(l.row, false);
            row_colour(--l.row, true);
        } else if (l.top > 0) {
            --l.top;
            draw_rows(l);
            row_colour(l.row, true);
        }
        return 0;
    case KEY_DOWN:
        app_play_beep(SOUND_KEY);
        // The cursor stops at the last choice without wrapping: in the input list, top 0 and row 1
        // already meet the limit of 1.
        if (l.top + l.row >= l.count - 1)
            return 0;
        // While choices remain below the window, the cursor goes no lower than the row above the
        // last and the list scrolls under it, so the next choice stays visible. Once the window
        // reaches the end, the cursor may take the last row.
        if (l.row < LAST_ROW - 1 || l.top + VIO_ROWS >= l.count) {
            row_colour(l.row, false);
            row_colour(++l.row, true);
        } else {
            ++l.top;
            draw_rows(l);
            row_colour(l.row, true);
        }
        return 0;
    case KEY_PREV:
    // Swallowed so that the column cannot change under an open list; close_list() and vio_stop()
    // find the open list through the column.
    case KEY_NEXT: return 0;
    case KEY_CONFIRM: {
        app_play_beep(SOUND_KEY);
        l.apply(l, l.top + l.row);
        // On a first visit input then output gives 1, then 3, which becomes 0xf; the reverse order
        // gives 2, then 3. On a later visit the mask starts at 1, so confirming the output alone
        // completes it, while confirming the input leaves it at 1.
        mask() |= uint8_t(l.bit);
        if (mask() == MASK_BOTH) {
            mask() = MASK_COMPLETE;
            sys_status.vio_done = 1;
        }
        close_list(l);
        return 0;
    }
    // Returning -1 hands the message back to vio_on_message(), which then treats it as if no list
    // were open.
    default: return -1;
    }
}

int32_t vio_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("VIO handles message for other application!");
        return -1;
    }
    if (a.flags & LIST_OPEN) {
        vio_list_t& l = current();
        if (vio_list_on_message(l, msg) == 0) {
            // Checked after the list has handled the key, so the list is already closed and its
            // choice applied when the page leaves.
            if (msg == KEY_CONFIRM && mask() == MASK_COMPLETE)
                selection_complete();
            return 0;
        }
    }
    switch (msg) {
    case HMSG_VIO_START: a.flags |= APPLET_RUNNING; return 0;
    case KEY_PREV:
    case KEY_NEXT:
        app_play_beep(SOUND_KEY);
        other_column();
        return 0;
    case KEY_CONFIRM:
    case KEY_DOWN:
        app_play_beep(SOUND_KEY);
        open_list();
        return 0;
    case KEY_UP:
    case KEY_MENU:
    case MODE_CHANGE_END: return 0;
    case HMSG_VIO_BUTTON:
        // Until both lists have been confirmed once, the button does nothing and the page cannot
        // be left with it.
        if (sys_status.vio_done == 1)
            leave_to(int32_t(a.parent));
        return 0;
    case CARD_PULLED: card_pulled(); return 0;
    default: {
        // Messages the page does not know go to its parent, whose result is returned. A parent
        // index outside the table falls back to the root applet.
        applet_t& p = *app_applet_table[a.parent < APPLET_COUNT ? a.parent : APP_ROOT];
        return p.on_message(msg);
    }
    }
}

int32_t vio_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ROOT_INIT)) {
        a.flags |= APPLET_ROOT_INIT;
        if (pref().tv_type == TV_PAL) {
            lists[0].choices[3] = VIO_STR_YUV_576P;
            lists[0].choices[4] = VIO_STR_YUV_576I_COMPONENT;
            lists[0].choices[5] = VIO_STR_YUV_576I_COMPOSITE;
        }
    }
    a.flags |= APPLET_ACTIVE;
    if (sys_status.vio_done) {
        a.flags |= APPLET_RUNNING;
        mask() = MASK_VIN;
    } else {
        // Stays set until selection_complete() clears it. APPLET_RUNNING is set later, when the
        // HMSG_VIO_START sent below comes back through vio_on_message().
        a.flags |= APPLET_BUSY;
        VMP_set_disp_device(sys_status.disp_wanted);
        // Over a recorder the page shows the recorder's own preview: taking the video pipe from it
        // would wait for a DSP that never goes idle under a running preview.
        if (a.parent < 2)
            VMP_config(STM_PLAY, VIDEO_PIPE);
        mask() = sys_status.vio_done;
        hmsg_snd(HMSG_VIO_START);
    }
    // Set before current() and column_index() are used below, so each visit opens on the input
    // column.
    column() = COLUMN_VIN;
    const uint32_t parent = a.parent;
    // Parents 16 and 17, the movie recorders, and 20 keep the OSD mode they had.
    if (parent != 16 && parent != 17 && parent != 20)
        disp_set_osd_mode(0);
    for (uint32_t layer : COVERED_LAYERS)
        VMP_gfx_hide_layer(layer);
    VMP_gfx_setup_osd();
    VMP_gfx_set_obj_string(VIO_OBJ_HEADER_TEXT[0], VIO_STR_VIN);
    VMP_gfx_set_obj_string(VIO_OBJ_HEADER_TEXT[1], VIO_STR_VOUT);
    for (uint32_t c = 0; c < 2; ++c) {
        header(c, false);
        VMP_gfx_show_obj(VIO_OBJ_HEADER[c]);
        VMP_gfx_show_obj(VIO_OBJ_HEADER_TEXT[c]);
    }
    for (uint32_t o = VIO_OBJ_FRAME; o <= OBJ_FRAME_LAST; ++o)
        VMP_gfx_show_obj(o);
    for (vio_list_t& l : lists)
        place(l);
    header(column_index(), true);
    draw_rows(current());
    return 0;
}

int32_t vio_stop()
{
    applet_t& a = self();
    VMP_gfx_cmd_17(VIO_LAYER);
    for (uint32_t layer : COVERED_LAYERS)
        VMP_gfx_show_layer(layer);
    vio_list_t& l = current();
    // A page can be left with a list open, for example by HMSG_VIO_BUTTON. Without this, LIST_OPEN
    // would survive into the next visit and the keys would go straight to a list.
    if (a.flags2 & l.bit)
        close_list(l);
    header(column_index(), false);
    return 0;
}
