// The format runs in the asynchronous operation manager and ends with its done or failed word;
// the page only keeps the dialogs and the animation going meanwhile. A card pulled at any point
// ends in a notice and back to the recorder: the page never waits for a card that is gone.
#include "src/app/app_menu_format.h"

#include "src/app/app_card.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_async_op.h"

namespace {

constexpr hmsg_t CARD_RESET_BUSY = 0xf0010001u, CARD_READY = 0xf0020003u, CARD_RESET = 0xf0020004u;
constexpr hmsg_t REFRESH_STARTED = 0x4006000du;
constexpr uint32_t SLOT_TEXT = 2, SLOT_DOTS = 3;
constexpr int32_t NO_DRIVE = -1;
constexpr uint8_t CARD_READY_REFRESHING = 1, CARD_READY_DONE = 2;

int32_t first_yes();
int32_t second_yes();
int32_t answer_no();
int32_t notice_ok();

const app_dialog_item_t YES_FIRST{DLG_STR_YES, first_yes};
const app_dialog_item_t YES_SECOND{DLG_STR_YES, second_yes};
const app_dialog_item_t NO{DLG_STR_NO, answer_no};
const app_dialog_item_t OK{DLG_STR_OK, notice_ok};

app_dialog_t question{2, FORMAT_STR_QUESTION, 2, 2, 2, {&YES_FIRST, &app_dialog_blank_item, &NO}};
app_dialog_t caution{2, FORMAT_STR_CAUTION, 2, 2, 2, {&YES_SECOND, &app_dialog_blank_item, &NO}};
app_dialog_t failure{1, FORMAT_STR_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_dialog_t success{1, FORMAT_STR_DONE, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{FORMAT_STR_PROCESSING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

// The drive the questions were asked about (the card state when the page opened). A card pulled
// meanwhile makes the camera fall back on another drive, which must never be formatted instead.
int8_t asked_for = 0;
// The card module's word on a card pulled during the format came already.
bool pull_reported = false;

constexpr const char* PULLED = "Illegal operation: Remove card during IO/busy";

applet_t& self() { return *app_applet_table[APP_FORMAT]; }
applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }

void show(app_dialog_t& d, uint32_t bit)
{
    self().flags2 |= bit;
    d.cursor = d.selected = 2;
    app_osd_show_select_dialog(d);
}

void show_failure(uint32_t title)
{
    failure.title = title;
    show(failure, FORMAT_FAILED);
}

// The animation and the busy mark of a running format, taken down.
void end_running()
{
    applet_t& a = self();
    a.flags2 &= ~FORMAT_RUNNING;
    a.flags &= ~APPLET_BUSY;
    app_timer_unregister(SLOT_DOTS, format_page_dots_handler);
    app_timer_unregister(SLOT_TEXT, format_page_text_handler);
    app_osd_hide_progress_dialog(progress);
}

void format_done()
{
    end_running();
    printk("Format page: the format is done");
    const int32_t slot = sys_status.card_state;
    if (VMP_get_active_drive() == slot - 1) {
        VMP_set_active_drive(NO_DRIVE);
        const char16_t root[] = {char16_t('A' + slot - 1), u':', 0};
        const int rooted = VMP_set_root(root);
        if (rooted == -1 || rooted == -2) {
            printk("...fail to do set root after format...");
            sys_status.storage_state = CARD_READY_DONE;
        }
    }
    app_card_check_status();
    show(success, FORMAT_DONE);
}

void format_failed()
{
    end_running();
    printk("Format page: the format failed");
    const int32_t checked = app_card_check_status();
    app_set_photo_quality_control_cur();
    // A card that went during the format gets the card-absent notice rather than a silent return:
    // the driver pulled it and should see why nothing happened. The failed write usually reaches
    // the page before the card module's word on the removal does.
    if (checked < 0 && !pull_reported)
        printk("%s", PULLED);
    show_failure(checked < 0 ? FORMAT_STR_CARD_ABSENT : FORMAT_STR_FAILED);
}

int32_t first_yes()
{
    self().flags2 &= ~FORMAT_QUESTION;
    show(caution, FORMAT_CAUTION);
    return 0;
}

int32_t second_yes()
{
    self().flags2 &= ~FORMAT_CAUTION;
    return format_page_start_format();
}

int32_t answer_no()
{
    self().flags2 &= ~(FORMAT_QUESTION | FORMAT_CAUTION);
    app_osd_hide_dialog();
    return format_page_leave();
}

int32_t notice_ok()
{
    self().flags2 &= ~(FORMAT_FAILED | FORMAT_DONE);
    app_osd_hide_dialog();
    return format_page_leave();
}

} // namespace

app_dialog_t& format_page_question() { return question; }
app_dialog_t& format_page_caution() { return caution; }
app_dialog_t& format_page_failure() { return failure; }
app_dialog_t& format_page_success() { return success; }

int32_t format_page_target(uint8_t system_mode, uint8_t sub_mode, uint8_t sensor_mode, int32_t player_applet)
{
    constexpr uint8_t DV = 0, DSC = 1, CAR_DV = 2;
    constexpr uint8_t SUB_PHOTO = 2, SUB_PLAYBACK = 3, SUB_USB = 4;
    const bool sensor = sensor_mode >= 1 && sensor_mode <= 19;
    if (system_mode > CAR_DV)
        return -1;
    if (sub_mode == SUB_PLAYBACK)
        return player_applet;
    if (sub_mode == SUB_PHOTO && system_mode == DSC)
        return APP_PHOTO_CAPTURER;
    if (sub_mode == SUB_USB && system_mode != CAR_DV)
        return APP_AAA;
    switch (system_mode) {
    case DV: return sensor ? APP_VIDEO_RECORDER_DV : APP_NO_SENSOR;
    case DSC: return sensor ? APP_VIDEO_RECORDER_DSC : APP_NO_SENSOR;
    default: return sensor ? APP_CAR_RECORDER : -1;
    }
}

int32_t format_page_leave()
{
    const app_pref_t& p = *app_pref_live();
    int32_t target = format_page_target(p.app_type, p.mode, sys_status.sensor_mode, int32_t(sys_status.player_applet));
    // Where the table has no applet, or one this build does not have, the camera's start applet:
    // a page left standing with nothing on the screen would hold the keys for good.
    if (target <= 0 || !app_applet_available(target))
        target = app_get_start_applet();
    if (target <= 0 || !app_applet_available(target))
        target = int32_t(self().parent);
    app_cur_applet().switch_fn(target);
    return 0;
}

void format_page_dots_handler(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void format_page_text_handler(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_processing_text(progress);
}

int32_t format_page_start_format()
{
    applet_t& a = self();
    a.flags2 &= ~FORMAT_CAUTION;
    if (sys_status.card_state <= 0)
        return app_cur_applet().on_message(CARD_RESET_BUSY);
    if (sys_status.card_state != asked_for) {
        printk("Format: the card asked about is gone, drive %d left as it is", int(sys_status.card_state));
        show_failure(FORMAT_STR_CARD_ABSENT);
        return 0;
    }
    app_timer_reset();
    const int32_t started = app_card_format();
    if (started < 0) {
        show_failure(FORMAT_STR_FAILED);
        return -1;
    }
    a.flags2 |= FORMAT_RUNNING;
    pull_reported = false;
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, format_page_dots_handler);
    app_timer_register(SLOT_TEXT, format_page_text_handler);
    a.flags |= APPLET_BUSY;
    return 0;
}

int32_t format_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("Format handles message for other application!");
        return -1;
    }
    if ((a.flags2 & FORMAT_FAILED) && app_dialog_on_message(failure, msg) == 0)
        return 0;
    if ((a.flags2 & FORMAT_DONE) && app_dialog_on_message(success, msg) == 0)
        return 0;
    if (a.flags2 & FORMAT_RUNNING) {
        switch (msg) {
        case MW_EVT_ASYNC_DONE: format_done(); return 0;
        case MW_EVT_ASYNC_FAILED: format_failed(); return 0;
        case CARD_RESET_BUSY:
            // The card module has taken the card out of its lists; the format ends with its
            // failed word, which brings the notice.
            printk("%s", PULLED);
            pull_reported = true;
            return 0;
        default:
            // Keys wait for the format's end; the rest is the recorder's as usual.
            if ((msg & 0xffff0000u) == 0xfffe0000u)
                return 0;
            return parent().on_message(msg);
        }
    }
    if ((a.flags2 & FORMAT_CAUTION) && app_dialog_on_message(caution, msg) == 0)
        return 0;
    if ((a.flags2 & FORMAT_QUESTION) && app_dialog_on_message(question, msg) == 0)
        return 0;
    switch (msg) {
    case CARD_RESET_BUSY:
    case CARD_READY:
    case CARD_RESET:
        if (msg == CARD_RESET_BUSY)
            printk("%s", PULLED);
        if (!(a.flags & APPLET_RUNNING))
            return 0;
        // A card gone before the format could start (or after a failure) gets the card-absent
        // notice; with the first question or the result on the screen the page simply ends.
        if (!(a.flags2 & (FORMAT_QUESTION | FORMAT_DONE)) && (msg == CARD_READY || sys_status.card_state <= 0)) {
            a.flags2 &= ~(FORMAT_CAUTION | FORMAT_FAILED);
            show_failure(FORMAT_STR_CARD_ABSENT);
            return 0;
        }
        a.flags2 &= ~(FORMAT_QUESTION | FORMAT_CAUTION | FORMAT_FAILED | FORMAT_DONE);
        app_osd_hide_dialog();
        return format_page_leave();
    case REFRESH_STARTED: sys_status.storage_state = CARD_READY_REFRESHING; return 0;
    default: return parent().on_message(msg);
    }
}

int32_t format_page_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        question.title = FORMAT_STR_QUESTION;
        if (sys_status.format_page == 1) {
            question.title = FORMAT_STR_NOT_OPTIMUM;
            sys_status.format_page = 0;
        }
        // The request is being answered: a "No" must not bring the page straight back.
        sys_status.card_unformatted = 0;
        asked_for = sys_status.card_state;
    }
    a.flags2 = 0;
    show(question, FORMAT_QUESTION);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t format_page_stop()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_RUNNING)) {
        if (a.flags2 & (FORMAT_QUESTION | FORMAT_CAUTION | FORMAT_FAILED | FORMAT_DONE))
            app_osd_hide_dialog();
        if (a.flags2 & FORMAT_RUNNING)
            end_running();
        a.flags2 = 0;
    }
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    return 0;
}
