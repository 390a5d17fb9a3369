// The rebuild runs in the application task (movie_recover posts its outcome as the editor's
// event), so it is started by a message of the applet's own once the progress dialog has been
// drawn. The unsaved-movie mark of sys_status says a question is due in this power cycle; the
// record itself stays in the index area until "Yes" rebuilds or "No" deletes the movie. A rebuild
// counts as done only when the movie it made reads as a movie again.
#include "src/app/app_mvrecover.h"

#include <algorithm>
#include <iterator>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_player.h"
#include "src/mw/mw_api_sensor.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t DIALOG_OPEN = 0x40;
constexpr uint32_t SLOT_SECOND = 1, SLOT_DOTS = 3;
constexpr uint8_t APP_TYPE_CAR = 2;
constexpr int8_t CARD_STATE_SD = 4;
constexpr hmsg_t REBUILT = 0x40030002u, EDIT_DONE = 0x40090000u, EDIT_FAIL = 0x40090001u;
constexpr hmsg_t EDIT_DISK_FULL = 0x40090003u, EDIT_UNKNOWN_FORMAT = 0x40090004u;
constexpr hmsg_t CARD_RESET_BUSY = 0xf0010001u, CARD_RESET = 0xf0020004u, CARD_READY = 0xf0020003u;
// The video player's pipe, what stood before it stopped at once: the rebuilt movie is opened
// there for its thumbnail. (Only then: from the recorder's preview the switch waits for the DSP,
// which would hold the question back for seconds, and the recorder takes the pipes back anyway.)
constexpr uint32_t VIDEO_PLAYER_PIPE = 0x80000000u | STM_VIDEO_PLYR | 0x80000u;
static_assert(VIDEO_PLAYER_PIPE == 0x90080000u);
// The thumbnail: the layer the player's picture would show on is off meanwhile; the player is
// given 100 ms to hold the first picture, which the capture writes as the movie's THM.
constexpr uint32_t THUMB_HIDDEN_LAYER = 3;
constexpr int THUMB_SETTLE_MS = 100, THUMB_OPEN_PAUSED = 1, THUMB_TARGET_THM = 1, PLAY_STOP = 304;
// The sensor's own video modes, and the two recording modes with extra picture windows.
constexpr uint8_t SENSOR_MODE_FIRST = 1, SENSOR_MODE_LAST = 19;
constexpr uint32_t VIDEO_MODE_WINDOWED_FIRST = 14, VIDEO_MODE_WINDOWED_LAST = 15;

const app_dialog_item_t YES{DLG_STR_YES, mvrecover_yes};
const app_dialog_item_t NO{DLG_STR_NO, mvrecover_no};
const app_dialog_item_t OK{DLG_STR_OK, mvrecover_ok};

app_dialog_t question{2, MVRECOVER_STR_QUESTION, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};
app_dialog_t result{1, MVRECOVER_STR_DONE, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{MVRECOVER_STR_RECOVERING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

app_recover_info_t recovered{};
int32_t auto_left = 0; // seconds before the car configuration answers

applet_t& self() { return *app_applet_table[APP_MVRECOVER]; }
bool car_configuration() { return app_pref_live()->app_type == APP_TYPE_CAR; }

// The second tick of an open dialog: the car configuration's countdown (0: none), and the watch
// on the card the movie lies on.
void arm_auto_answer(int32_t seconds)
{
    auto_left = car_configuration() ? seconds : 0;
    app_timer_register(SLOT_SECOND, mvrecover_auto_answer_handler);
}

void disarm_auto_answer()
{
    auto_left = 0;
    app_timer_unregister(SLOT_SECOND, mvrecover_auto_answer_handler);
}

// The result notice with its title; the case is settled or given up for this power cycle.
void show_result(uint32_t title)
{
    applet_t& a = self();
    app_timer_unregister(SLOT_DOTS, mvrecover_dots_handler);
    app_osd_hide_progress_dialog(progress);
    sys_status.mvrecover_needed = 0;
    a.flags2 = (a.flags2 & ~(MVRECOVER_RECOVERING | MVRECOVER_QUESTION)) | MVRECOVER_RESULT;
    a.flags = (a.flags & ~APPLET_BUSY) | DIALOG_OPEN;
    result.title = title;
    result.cursor = result.selected = 2;
    app_osd_show_select_dialog(result);
    arm_auto_answer(MVRECOVER_AUTO_OK_S);
}

// To the applet the camera starts with, unless the pending switch already went somewhere.
void leave()
{
    const int32_t before = app_cur_index;
    app_switch_pending_mode();
    if (app_cur_index != before || app_cur_index != APP_MVRECOVER)
        return;
    const applet_t& a = self();
    const int32_t target = a.parent == 0 ? app_get_start_applet() : int32_t(a.prev);
    if (target > 0)
        app_cur_applet().switch_fn(target);
}

// The thumbnail the recorder would have written at the movie's close, taken from the rebuilt
// movie's first picture (boot option thm_mode=auto).
void take_thumbnail(const char16_t* name)
{
    app_disp_disable_layer(THUMB_HIDDEN_LAYER);
    VMP_config(STM_PLAY, VIDEO_PLAYER_PIPE);
    if (VMP_play_open(name, THUMB_OPEN_PAUSED) >= 0) {
        dly_tsk(THUMB_SETTLE_MS);
        if (VMP_play_capture_frame(THUMB_TARGET_THM) < 0)
            printk("mvrecover: no thumbnail for the recovered movie");
        VMP_play_do_op(PLAY_STOP, 0);
    }
    app_disp_enable_layer(THUMB_HIDDEN_LAYER);
}

// A case settled: the rebuilt movie must read as a movie (its media information), then it gets
// what the record said (the emergency mark, which renames it) and its thumbnail, taken under the
// name the movie keeps so that the two stay a pair.
void finish_rebuilt()
{
    {
        // The record's names are UTF-16, as the recorder's task wrote them.
        const loop_rec::wide_names wide;
        const int64_t ms = loop_rec::movie_duration_ms(recovered.name);
        if (ms <= 0) {
            printk("mvrecover: the recovered movie does not read as a movie");
            show_result(MVRECOVER_STR_FAIL);
            return;
        }
        printk("mvrecover: recovered movie of %d ms", int(ms));
    }
    char16_t renamed[REC_CAR_NAME_UNITS] = {};
    if ((recovered.mark & IDX_MARK_EMERGENCY) && rec_car_sensor_mark_emergency_file(recovered.name) >= 0 &&
        rec_car_emergency_name(recovered.name, renamed) > 0)
        std::copy(std::begin(renamed), std::end(renamed), recovered.name);
    // A player whose trick play steps by the interval rule (player option 1) takes no thumbnail.
    if (bootparam_exists("thm_mode", "auto") && app_pref_live()->player_option == 0) {
        // Without a capture to write it the player would be brought up for nothing, the recorder
        // kept waiting for the DSP meanwhile.
        const loop_rec::wide_names wide;
        if (!VMP_play_capture_available())
            printk("mvrecover: no thumbnail, the build has no playback capture");
        else
            take_thumbnail(recovered.name);
    }
    app_print_time_stamp("mvrecover: movie recovery successful");
    show_result(MVRECOVER_STR_DONE);
}

void card_absent()
{
    printk("mvrecover: card absent, the movie is kept for the card's return");
    show_result(MVRECOVER_STR_CARD_ABSENT);
}

// The movies are on the card: with it gone the camera roots on its internal drive, which does
// not hold them.
bool card_present()
{
    uint32_t drive = 0;
    return app_get_active_slot(&drive) > 0 && drive > 0 && sys_status.card_state == CARD_STATE_SD;
}

} // namespace

app_dialog_t& mvrecover_question() { return question; }
app_dialog_t& mvrecover_result() { return result; }
app_progress_t& mvrecover_progress() { return progress; }

void mvrecover_auto_answer_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    const uint32_t open = self().flags2;
    if ((open & MVRECOVER_QUESTION) && !card_present()) {
        disarm_auto_answer();
        app_osd_hide_dialog();
        card_absent();
        return;
    }
    if (auto_left <= 0 || --auto_left > 0)
        return;
    disarm_auto_answer();
    app_osd_hide_dialog();
    if (open & MVRECOVER_QUESTION) {
        printk("mvrecover: no answer in %d s, recovering", int(MVRECOVER_AUTO_YES_S));
        mvrecover_yes();
    } else if (open & MVRECOVER_RESULT) {
        mvrecover_ok();
    }
}

void mvrecover_dots_handler(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

int32_t mvrecover_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE))
        a.flags |= APPLET_ACTIVE | APPLET_RUNNING;
    a.flags |= DIALOG_OPEN;
    a.flags2 = MVRECOVER_QUESTION;
    // The video pipe set for playing: the rebuilt movie is read back through it.
    VMP_config(STM_PLAY, VIDEO_PLAYER_PIPE);
    app_osd_hide_msg_box();
    question.cursor = question.selected = 2;
    app_osd_show_select_dialog(question);
    app_print_time_stamp("mvrecover: Proceed with movie recovery?");
    arm_auto_answer(MVRECOVER_AUTO_YES_S);
    return 0;
}

int32_t mvrecover_yes()
{
    applet_t& a = self();
    disarm_auto_answer();
    if (!card_present()) {
        a.flags2 &= ~MVRECOVER_QUESTION;
        card_absent();
        return 0;
    }
    a.flags |= APPLET_BUSY | DIALOG_OPEN;
    a.flags2 = (a.flags2 & ~MVRECOVER_QUESTION) | MVRECOVER_RECOVERING;
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, mvrecover_dots_handler);
    app_print_time_stamp("mvrecover: recovering");
    app_index_reset();
    hmsg_snd(HMSG_MVRECOVER_RUN);
    return 0;
}

int32_t mvrecover_no()
{
    applet_t& a = self();
    disarm_auto_answer();
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~(MVRECOVER_QUESTION | MVRECOVER_RESULT);
    app_osd_hide_dialog();
    sys_status.mvrecover_needed = 0;
    printk("mvrecover: the unsaved movie is deleted");
    app_video_unsaved_movie_delete();
    sys_status.auto_rec_pending = 1;
    leave();
    return 0;
}

int32_t mvrecover_ok()
{
    applet_t& a = self();
    disarm_auto_answer();
    a.flags &= ~DIALOG_OPEN;
    a.flags2 &= ~MVRECOVER_RESULT;
    app_osd_hide_dialog();
    sys_status.auto_rec_pending = 1;
    leave();
    return 0;
}

int32_t mvrecover_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        printk("mvrecover handles message for other application!");
        return -1;
    }
    const bool dialog = (a.flags & DIALOG_OPEN) && (a.flags2 & (MVRECOVER_QUESTION | MVRECOVER_RESULT));
    if (dialog) {
        // Somebody is there: the car configuration's count starts again.
        if ((msg & 0xffff0000u) == HMSG_KEY_FAMILY && auto_left > 0)
            auto_left = (a.flags2 & MVRECOVER_QUESTION) ? MVRECOVER_AUTO_YES_S : MVRECOVER_AUTO_OK_S;
        if (app_dialog_on_message(a.flags2 & MVRECOVER_QUESTION ? question : result, msg) == 0)
            return 0;
    }
    if (const app_jack_event jack = app_jack_event_of(msg); jack != app_jack_event::none) {
        // Not yet running: the applet that runs next takes the cable as it finds it.
        if (a.flags & APPLET_RUNNING)
            app_jack_output_change(msg);
        else if (jack == app_jack_event::kept)
            sys_status.pending_jack_msg = msg;
        return 0;
    }
    switch (msg) {
    case HMSG_MVRECOVER_RUN:
        if (a.flags2 & MVRECOVER_RECOVERING) {
            // The record's names are UTF-16, as the recorder's task wrote them.
            const loop_rec::wide_names wide;
            movie_recover_with_info(&recovered);
        }
        return 0;
    case REBUILT:
    case EDIT_DONE:
        if (a.flags2 & MVRECOVER_RECOVERING)
            finish_rebuilt();
        return 0;
    case EDIT_FAIL:
    case EDIT_DISK_FULL:
    case EDIT_UNKNOWN_FORMAT:
        if (a.flags2 & MVRECOVER_RECOVERING) {
            printk("mvrecover: movie recovery fail (0x%08X)", msg);
            show_result(MVRECOVER_STR_FAIL);
        }
        return 0;
    case CARD_RESET_BUSY:
        // The card module has taken the card out of the lists already.
        printk("Illegal operation: Remove card during IO/busy");
        if (a.flags & APPLET_RUNNING)
            card_absent();
        return 0;
    case CARD_RESET:
        // The card went while the question was open: nothing can be done with the movie now; it
        // is kept for the card's return. Elsewhere the applet gives way.
        if (a.flags2 & (MVRECOVER_QUESTION | MVRECOVER_RESULT)) {
            if (a.flags2 & MVRECOVER_QUESTION)
                card_absent();
            else
                app_osd_show_select_dialog(result);
            return 0;
        }
        a.flags &= ~DIALOG_OPEN;
        app_osd_hide_dialog();
        leave();
        return 0;
    case CARD_READY: return 0;
    case HMSG_APP_DEFERRED_SWITCH:
        // A rebuild in progress finishes first; the switch waits in the pending applet.
        if (a.flags & APPLET_BUSY)
            return 0;
        a.flags &= ~DIALOG_OPEN;
        a.flags2 &= ~(MVRECOVER_QUESTION | MVRECOVER_RESULT);
        app_osd_hide_dialog();
        leave();
        return 0;
    default: return 0;
    }
}

int32_t mvrecover_stop()
{
    applet_t& a = self();
    disarm_auto_answer();
    app_timer_unregister(SLOT_DOTS, mvrecover_dots_handler);
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~(MVRECOVER_QUESTION | MVRECOVER_RESULT);
    app_osd_hide_dialog();
    app_osd_hide_progress_dialog(progress);
    // Left without an answer (a mode change, the applet's stop): the movie and its record stay
    // and the next start asks again; in this power cycle the question is not repeated.
    if (sys_status.mvrecover_needed) {
        printk("mvrecover: left without an answer, the unsaved movie is kept");
        sys_status.mvrecover_needed = 0;
    }
    // The picture windows the small recording modes put on the outputs were the recorder's; the
    // recorder sets them again as it starts.
    const uint8_t sensor = sys_status.sensor_mode;
    const uint32_t mode = app_pref_live()->video_resolution;
    if (sensor >= SENSOR_MODE_FIRST && sensor <= SENSOR_MODE_LAST &&
        (mode == VIDEO_MODE_WINDOWED_FIRST || mode == VIDEO_MODE_WINDOWED_LAST))
        app_remove_osd_windows();
    sys_status.auto_rec_pending = 1;
    return 0;
}
