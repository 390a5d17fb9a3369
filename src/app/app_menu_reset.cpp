// The settings reset page (applet 11): a question and a notice. "Yes" marks the stored preference
// record for the defaults at the next start, and "OK" restarts the camera; "No" clears the mark.
// Both answers save the record at once.
#include "src/app/app_menu_reset.h"

#include "src/app/app_dialog.h"
#include "src/app/app_pref.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/rct/rct.h"

namespace {

// A message matches only when all of these bits are set: 0xfffea010 does, while 0xfffe0010 lacks
// 0xa000 and does not.
constexpr hmsg_t KEY_RELEASE_BITS = 0xfffea000u;

int32_t reset_yes();
int32_t reset_no();
int32_t reset_ok();

const app_dialog_item_t YES{DLG_STR_YES, reset_yes};
const app_dialog_item_t NO{DLG_STR_NO, reset_no};
const app_dialog_item_t OK{DLG_STR_OK, reset_ok};
app_dialog_t question{2, RESET_STR_QUESTION, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};
app_dialog_t notice{1, RESET_STR_NOTICE, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};

applet_t& self() { return *app_applet_table[APP_RESET_PAGE_INDEX]; }
// A parent index outside the table falls back to the root applet, so the lookup stays in bounds.
applet_t& parent() { return *app_applet_table[self().parent < APPLET_COUNT ? self().parent : APP_ROOT]; }
void back() { app_cur_applet().switch_fn(int32_t(self().parent)); }

void save_with_mark(uint32_t mark)
{
    app_pref_live()->format_pending = mark;
    app_pref_save(1);
}

int32_t reset_yes()
{
    applet_t& a = self();
    // The bits change before the notice is drawn, since reset_page_on_message uses them to pick
    // the dialog that gets the next key.
    a.flags2 = (a.flags2 & ~RESET_QUESTION) | RESET_NOTICE;
    save_with_mark(1);
    // Entry 2 is the only item of the notice that is not blank.
    notice.cursor = notice.selected = 2;
    app_osd_show_select_dialog(notice);
    return 0;
}

int32_t reset_no()
{
    self().flags2 &= ~RESET_QUESTION;
    app_osd_hide_dialog();
    save_with_mark(0);
    back();
    return 0;
}

int32_t reset_ok()
{
    self().flags2 &= ~RESET_NOTICE;
    app_osd_hide_dialog();
    back();
    // With interrupts off, no handler can dirty a cache line between the clean and the reset.
    irq_disable_all();
    dcache_clean_all();
    rct_soft_reset();
}

} // namespace

app_dialog_t& reset_page_question() { return question; }
app_dialog_t& reset_page_notice() { return notice; }

int32_t reset_page_on_message(hmsg_t msg)
{
    applet_t& a = self();
    // A dialog answers 0 for a message it has used; other answers let the message go on.
    if ((a.flags2 & RESET_NOTICE) && app_dialog_on_message(notice, msg) == 0)
        return 0;
    if ((a.flags2 & RESET_QUESTION) && app_dialog_on_message(question, msg) == 0)
        return 0;
    if ((msg & KEY_RELEASE_BITS) == KEY_RELEASE_BITS)
        return 0;
    return parent().on_message(msg);
}

int32_t reset_page_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT | APPLET_ACTIVE;
    // Assigned whole, which also drops a notice bit left from an earlier visit.
    a.flags2 = RESET_QUESTION;
    question.cursor = question.selected = 2;
    app_osd_show_select_dialog(question);
    a.flags |= APPLET_RUNNING;
    return 0;
}

int32_t reset_page_stop()
{
    applet_t& a = self();
    // "No" and "OK" clear their bit and hide the dialog themselves, so only a page left unanswered
    // hides it here.
    if (!(a.flags & APPLET_RUNNING) && (a.flags2 & (RESET_QUESTION | RESET_NOTICE))) {
        a.flags2 &= ~(RESET_QUESTION | RESET_NOTICE);
        app_osd_hide_dialog();
    }
    return 0;
}
