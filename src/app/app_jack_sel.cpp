/*
 * Runs a three-entry selection page as applet callbacks sharing one record, st. Start shows the
 * objects and lights st.entry, the up and down keys move it, and OK turns it into a CHOICES row
 * for the status record and the parent applet. Messages without a case of their own go to the
 * parent. Start sets APPLET_ACTIVE, and while that flag is clear every message is refused with -1.
 */
#include "src/app/app_jack_sel.h"

#include "src/app/app_dzoom_keys.h"
#include "src/app/app_msg.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_D = 0xfffe000du, KEY_E = 0xfffe000eu, KEY_MENU = 0xfffe0010u;
constexpr hmsg_t KEY_OK = 0xfffe0011u;
constexpr uint32_t SOUND_KEY = 2;
// The USB class state from which the page's choice is taken (2: the class runs).
constexpr uint8_t USB_CLASS_RUNNING = 2;

// What each entry tells the applet underneath: the pending-jack byte and the jack event.
struct jack_choice_t {
    uint8_t pending;
    hmsg_t event;
};
constexpr jack_choice_t CHOICES[JACK_ENTRIES] = {
    {1, HMSG_YUV_IN_SET}, // a video source
    {2, HMSG_HP_IN_SET},  // headphones
    {3, HMSG_CS_IN_SET},  // a TV
};

jack_sel_t st{};

applet_t& self() { return *app_applet_table[APP_JACK]; }
applet_t& parent()
{
    const uint32_t p = self().parent;
    // A parent number outside the applet table falls back to the root applet, so the table is not
    // read past its end.
    return *app_applet_table[p < APPLET_COUNT ? p : APP_ROOT];
}

void colour(uint32_t object, const uint32_t (&pair)[2]) { VMP_gfx_set_obj_color(object, pair[0], pair[1]); }

void paint(int32_t entry, bool lit)
{
    colour(JACK_OBJ_FRAME + uint32_t(entry), lit ? JACK_FRAME_LIT : JACK_FRAME_PLAIN);
    colour(JACK_OBJ_MARK + uint32_t(entry), lit ? JACK_MARK_LIT : JACK_MARK_PLAIN);
}

void move(int32_t step)
{
    app_play_beep(SOUND_KEY);
    st.prev = st.entry;
    // Adding JACK_ENTRIES keeps the sum from going negative: up from entry 0 gives (0 - 1 + 3) % 3
    // = 2.
    st.entry = (st.entry + step + JACK_ENTRIES) % JACK_ENTRIES;
    paint(st.entry, true);
    paint(st.prev, false);
}

void back_to_parent() { app_cur_applet().switch_fn(int32_t(self().parent)); }

void confirm()
{
    app_play_beep(SOUND_KEY);
    if (sys_status.usb_active_flag < USB_CLASS_RUNNING)
        return;
    const jack_choice_t& c = CHOICES[st.entry];
    // Written before the event goes out, so the parent's handler already finds the byte that
    // matches the event.
    sys_status.pending_jack_byte = c.pending;
    parent().on_message(c.event);
    // The parent's handler may itself have switched applets, and jack_sel_stop then cleared the
    // flag; a second switch would undo its decision.
    if (self().flags & APPLET_RUNNING)
        back_to_parent();
}

} // namespace

const jack_sel_t& jack_sel_state() { return st; }
void jack_sel_reset() { st = {}; }

int32_t jack_sel_on_message(hmsg_t msg)
{
    if (!(self().flags & APPLET_ACTIVE)) {
        printk("JACK handles message for other application!");
        return -1;
    }
    switch (msg) {
    case KEY_UP: move(-1); return 0;
    case KEY_DOWN: move(1); return 0;
    case KEY_OK: confirm(); return 0;
    case HMSG_MJACK_IN_CLR: back_to_parent(); return 0;
    case KEY_RECORD:
    case KEY_D:
    case KEY_E:
    case KEY_PREV:
    case KEY_NEXT:
    case KEY_MENU: return 0;
    default: return parent().on_message(msg);
    }
}

int32_t jack_sel_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    for (uint32_t o = JACK_OBJ_PAGE_FIRST; o <= JACK_OBJ_PAGE_LAST; ++o)
        VMP_gfx_show_obj(o);
    for (int32_t e = 0; e < JACK_ENTRIES; ++e) {
        // The highlight starts from whatever st holds: stop leaves st alone, so the last entry
        // stays selected unless jack_sel_reset ran in between.
        paint(e, e == st.entry);
        VMP_gfx_show_obj(JACK_OBJ_MARK + uint32_t(e));
        VMP_gfx_show_obj(JACK_OBJ_FRAME + uint32_t(e));
    }
    // The two objects between the marks and the frames belong to the page too.
    VMP_gfx_show_obj(JACK_OBJ_MARK + JACK_ENTRIES);
    VMP_gfx_show_obj(JACK_OBJ_MARK + JACK_ENTRIES + 1);
    a.flags |= APPLET_RUNNING;
    app_dzoom_keys_disable();
    return 0;
}

int32_t jack_sel_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    a.flags &= ~APPLET_RUNNING;
    app_dzoom_keys_enable();
    return 0;
}
