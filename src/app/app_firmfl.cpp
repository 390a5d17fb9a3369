// The update itself runs in the operation manager's task and answers with its done or failed
// word; the applet only asks, shows that it works, and acts on the answer. The whole file is
// checked there before the first erase, so "Yes" on a file cut short or foreign costs nothing but
// the check.
#include "src/app/app_firmfl.h"

#include <cstdio>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_power_key.h"
#include "src/app/app_setting.h"
#include "src/app/app_special_jack.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_async_op.h"

namespace {

constexpr uint32_t DIALOG_OPEN = 0x40;
constexpr uint32_t SLOT_TEXT = 2, SLOT_DOTS = 3;
constexpr uint32_t LAYER_OSD_MAIN = 1;
constexpr int PLAYER_STOP = 304;
constexpr int PATH_UNITS = 32;

const app_dialog_item_t YES{DLG_STR_YES, firmfl_yes};
const app_dialog_item_t NO{DLG_STR_NO, firmfl_no};

app_dialog_t question{2, FIRMFL_STR_QUESTION, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};
app_progress_t progress{FIRMFL_STR_PROCESSING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

int32_t outstanding = 0;        // 1 while an update request is outstanding
char16_t file_path[PATH_UNITS]; // what the outstanding request reads

applet_t& self() { return *app_applet_table[APP_FIRMFL]; }

void dots_handler(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void text_handler(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_processing_text(progress);
}

// The progress dialog down and the update's marks cleared: what every end of an update shares.
void end_progress()
{
    applet_t& a = self();
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~(FIRMFL_QUESTION | FIRMFL_UPDATING);
    app_timer_unregister(SLOT_DOTS, dots_handler);
    app_timer_unregister(SLOT_TEXT, text_handler);
    app_osd_hide_progress_dialog(progress);
    sys_status.update_in_progress = 0;
    outstanding = 0;
}

// Back to the applet the update interrupted, unless a pending switch already went elsewhere.
void leave()
{
    if (app_cur_index != APP_FIRMFL)
        return;
    // The file's question was answered for this card: a card inserted again asks again. (The mark
    // stays while the applet runs, so that nothing else the card asks for, such as formatting,
    // takes the screen from the question.)
    sys_status.fw_found = 0;
    const applet_t& a = self();
    const int32_t target = a.parent == 0 ? app_get_start_applet() : int32_t(a.prev);
    // The recorder's start-up recording waited for this special mode.
    sys_status.auto_rec_pending = 1;
    if (target > 0 && target != APP_FIRMFL)
        app_cur_applet().switch_fn(target);
}

void update_done()
{
    end_progress();
    sys_status.fw_found = 0;
    app_print_time_stamp("Firmfl: firmware updated, powering off");
    app_power_off_now();
}

void update_failed()
{
    end_progress();
    sys_status.fw_found = 0;
    printk("Firmfl: firmware update failed");
    app_switch_pending_mode();
    leave();
}

// The question given up without an answer (the card's follow-ups, or the card pulled).
void give_way()
{
    applet_t& a = self();
    sys_status.update_in_progress = 0;
    app_osd_hide_dialog();
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~FIRMFL_QUESTION;
    VMP_play_do_op(PLAYER_STOP, 0);
    leave();
}

// The card went. An update already running goes on in the operation manager until its file reads
// fail; its failed word ends the applet then, so the flash is never left to a camera that has
// moved on.
void card_pulled()
{
    printk("Illegal operation: Remove card during IO/busy");
    uint32_t drive = 0;
    if (app_get_active_slot(&drive) <= 0)
        app_osd_hide_msg_box();
    if (!outstanding)
        give_way();
}

} // namespace

app_dialog_t& firmfl_question() { return question; }
app_progress_t& firmfl_progress() { return progress; }
int32_t firmfl_state() { return outstanding; }

void firmfl_file_path(uint8_t drive, char16_t* out, int units)
{
    char path[PATH_UNITS];
    std::snprintf(path, sizeof path, "%c:\\%s", char('A' + (drive < 26 ? drive : 0)), FIRMFL_FILE_NAME);
    app_str_to_wstr(path, out, size_t(units > 0 ? units - 1 : 0));
}

int32_t firmfl_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE))
        a.flags |= APPLET_ACTIVE | APPLET_RUNNING;
    app_disp_disable_layer(LAYER_OSD_MAIN);
    sys_status.update_in_progress = 1;
    a.flags |= DIALOG_OPEN;
    a.flags2 |= FIRMFL_QUESTION;
    question.cursor = question.selected = 2;
    app_osd_hide_msg_box();
    app_osd_show_select_dialog(question);
    app_print_time_stamp("Firmfl: Firmware update?");
    return 0;
}

int32_t firmfl_yes()
{
    applet_t& a = self();
    a.flags2 = (a.flags2 & ~FIRMFL_QUESTION) | FIRMFL_UPDATING;
    a.flags |= DIALOG_OPEN | APPLET_BUSY;
    progress.phase = 0;
    app_osd_show_progress_dialog(progress);
    VMP_gfx_set_obj_string(DLG_OBJ_TITLE, FIRMFL_STR_PROCESSING);
    app_timer_register(SLOT_DOTS, dots_handler);
    app_timer_register(SLOT_TEXT, text_handler);
    firmfl_file_path(sys_status.fw_drive, file_path, PATH_UNITS);
    outstanding = 1;
    app_print_time_stamp("Firmfl: updating");
    if (mw_async_op_request(MW_AOP_FW_UPDATE, 0, reinterpret_cast<mw_arg_t>(file_path)) < 0) {
        printk("Firmfl: the update cannot be queued");
        update_failed();
    }
    return 0;
}

int32_t firmfl_no()
{
    applet_t& a = self();
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~FIRMFL_QUESTION;
    app_osd_hide_dialog();
    sys_status.update_in_progress = 0;
    leave();
    return 0;
}

int32_t firmfl_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Firmfl handles message for other application!");
        return -1;
    }
    if ((a.flags2 & FIRMFL_QUESTION) && app_dialog_on_message(question, msg) == 0)
        return 0;
    if (app_special_jack_message(a, msg))
        return 0;
    switch (msg) {
    case MW_EVT_ASYNC_DONE:
        if (outstanding == 1 && (a.flags & APPLET_RUNNING))
            update_done();
        return 0;
    case MW_EVT_ASYNC_FAILED:
        if (outstanding == 1)
            update_failed();
        return 0;
    case HMSG_CARD_RESET_BUSY: card_pulled(); return 0;
    case HMSG_CARD_READY:
        // A card coming ready answers nothing: the question stays for the driver.
        return 0;
    case HMSG_CARD_RESET:
        // The card's state was reset; an update under way waits for its own answer.
        if (!outstanding)
            give_way();
        return 0;
    default: return 0;
    }
}

int32_t firmfl_stop()
{
    applet_t& a = self();
    if (a.flags2 & FIRMFL_QUESTION) {
        a.flags2 &= ~FIRMFL_QUESTION;
        app_osd_hide_dialog();
    }
    a.flags &= ~DIALOG_OPEN;
    // The layer the start took goes back to whatever follows.
    app_disp_enable_layer(LAYER_OSD_MAIN);
    return 0;
}
