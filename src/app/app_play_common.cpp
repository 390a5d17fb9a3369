#include "src/app/app_play_common.h"

#include "src/app/app_disp.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"

namespace {

constexpr uint32_t SLOT_BLINK = 2, OBJ_MESSAGE = 61;

int32_t blink_left = 0;

void blink_tick(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        blink_left = 0;
        VMP_gfx_hide_obj(OBJ_MESSAGE);
        return;
    }
    if (--blink_left <= 0) {
        app_timer_unregister(SLOT_BLINK, blink_tick);
        return;
    }
    if (blink_left & 1)
        VMP_gfx_hide_obj(OBJ_MESSAGE);
    else
        VMP_gfx_show_obj(OBJ_MESSAGE);
}

} // namespace

void app_play_dialog_open(applet_t& a, app_dialog_t& dialog, uint32_t bit, uint32_t dialog_bits)
{
    a.flags |= APP_DIALOG_OPEN;
    a.flags2 = (a.flags2 & ~dialog_bits) | bit;
    dialog.cursor = dialog.selected = 2;
    app_osd_show_select_dialog(dialog);
}

void app_play_dialog_close(applet_t& a, uint32_t dialog_bits)
{
    a.flags &= ~APP_DIALOG_OPEN;
    a.flags2 &= ~dialog_bits;
    app_osd_hide_dialog();
}

void app_play_blink(uint32_t string_id, int32_t ticks)
{
    VMP_gfx_set_obj_string(OBJ_MESSAGE, string_id);
    VMP_gfx_show_obj(OBJ_MESSAGE);
    blink_left = ticks + 1;
    app_timer_register(SLOT_BLINK, blink_tick);
}

void app_play_blink_stop() { app_timer_unregister(SLOT_BLINK, blink_tick); }

bool app_play_refused(const applet_t& a, const char* name)
{
    if (a.flags & APPLET_ACTIVE)
        return false;
    printk("%s handles message for other application!", name);
    return true;
}

bool app_play_jack_message(hmsg_t msg, bool running)
{
    if (app_jack_event_of(msg) == app_jack_event::none)
        return false;
    if (!running)
        sys_status.pending_jack_msg = msg;
    else
        app_jack_output_change(msg);
    return true;
}
