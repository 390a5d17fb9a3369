// The movie-edit player's messages, keys and edit steps. The movie plays through the video
// player's pipe and rules; what differs is the record button walking the edit's points, the
// question, and the edit's run until the editor answers. A running edit owns the keys.
#include "src/app/app_edit_player.h"

#include <algorithm>
#include <cmath>

#include "src/app/app_disp.h"
#include "src/app/app_edit_picker.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_mw_edit.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_plist_pages.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/edt_mgr.h"
#include "src/mw/player/plyr_core.h"
#include "sim/kernel/itron.h"

namespace {

// Plays one picked movie, fixes one or two cut points in it and hands the edit to the movie
// editor. edit_player_start resets the state and posts MSG_START, whose handler opens the movie
// paused. The record key then moves ctx.step from NONE through A to B, or straight to B for a
// divide, and a further press asks the question. edit_player_yes stops playback and starts the
// editor, and editor_answer turns the editor's message into the result dialog. The step and points
// in ctx, the applet's flags and sys_status tie these methods together and decide which messages
// take effect.
constexpr uint32_t DIALOG_OPEN = APP_DIALOG_OPEN;
constexpr uint32_t SLOT_TIME = 1, SLOT_DOTS = 3;
constexpr uint32_t ROOT_MOVIES = 2;
constexpr uint32_t OSD_LAYER_BASE = 0, OSD_LAYER_PICTURE = 1;
constexpr uint32_t PLAYER_PIPE = STM_VIDEO_PLYR;
constexpr int THUMB_SETTLE_MS = 100;
constexpr uint32_t SOUND_REFUSED = 4;
constexpr uint32_t STR_PROCESSING = 445;
constexpr uint32_t DIALOGS = EPLAY2_CONFIRM | EPLAY2_RESULT;
// The time bar: its object and the colours it goes between.
constexpr uint32_t OBJ_BAR = OSD_OBJ_MARKER_BAR, BAR_FROM = 0x00ff00u, BAR_TO = 0xff0000u, BAR_BACK = 0;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_RECORD = 0xfffe000cu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t MSG_START = 7, MSG_PASS = 0xf0020001u, EDITOR_FAMILY = 0x40090000u;

edit_player_ctx_t ctx{};

const app_dialog_item_t YES{DLG_STR_YES, edit_player_yes};
const app_dialog_item_t NO{DLG_STR_NO, edit_player_no};
const app_dialog_item_t OK{DLG_STR_OK, edit_player_result_ok};
// The title here is only a starting value: record_key sets the one that fits the action before the
// question can open.
app_dialog_t confirm{2, EPLAY_STR_CROP_Q, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};
app_dialog_t result{1, EDIT_STR_RESULT[0], 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{STR_PROCESSING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

applet_t& self() { return *app_applet_table[APP_EDIT_PLAYER]; }
bool running() { return self().flags & APPLET_RUNNING; }
bool edit_running() { return self().flags2 & EPLAY2_RUNNING; }
void set_busy() { self().flags |= APPLET_BUSY; }
void clear_busy() { self().flags &= ~APPLET_BUSY; }
bool plist_tab() { return thumb_cur_tab() == THUMB_TAB_OPEN_LIST && sys_status.play_media_kind == 3; }
bool divide() { return sys_status.movie_edit_choice == MOVIE_EDIT_DIVIDE; }

bool avi_camera()
{
    for (const char* v : {"dcf_avi_aac", "dcf_avi_ac3", "dcf_avi_adpcm"})
        if (bootparam_exists("demoapp", v) == 1)
            return true;
    return false;
}

uint32_t kind() { return edit_player_kind(ctx.edit_mode != 0, plist_tab(), avi_camera()); }

void to_picker()
{
    clear_busy();
    self().switch_fn(APP_EDIT_PICKER);
}

// A negative position counts as 0; cast to unsigned as it stands, it would become a huge time in
// the points and the bar.
uint32_t position() { return uint32_t(std::max(VMP_play_cmd_205(), 0)); }

bool pause() { return app_play_movie_pause(self()); }
int32_t resume() { return app_play_movie_resume(self()); }

// The bar's colour and the pending markers for the play time now.
void draw_bar()
{
    sys_status.play_time = position() / 1000;
    app_osd_set_play_time(sys_status.play_time);
    app_osd_show_play_time();
    // total_time holds whole seconds, so a movie of 10900 ms counts as 10000 ms here, and
    // edit_player_bar_colour clamps positions past that.
    VMP_gfx_set_obj_color(OBJ_BAR, edit_player_bar_colour(BAR_FROM, BAR_TO, position(), sys_status.total_time * 1000), BAR_BACK);
    VMP_gfx_show_obj(OBJ_BAR);
    applet_t& a = self();
    // record_key only raises the mark flags; the marker is placed at the next draw. Clearing the
    // flag makes that happen once, so later ticks do not place it again.
    if (a.flags2 & EPLAY2_MARK_A) {
        app_osd_marker_place_330();
        VMP_gfx_show_obj(OSD_OBJ_MARKER_LEFT);
        a.flags2 &= ~EPLAY2_MARK_A;
        ctx.marker_drawn = 1;
    }
    if (a.flags2 & EPLAY2_MARK_B) {
        app_osd_marker_place_331();
        VMP_gfx_show_obj(OSD_OBJ_MARKER_RIGHT);
        a.flags2 &= ~EPLAY2_MARK_B;
    }
}

void time_tick(int32_t event)
{
    // Nothing is drawn while a child is set, nor for the event that ends the timer.
    if (event != TIMER_UNREGISTER && self().child == 0)
        draw_bar();
}

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

// The movie to edit opened paused at its start; false when it cannot play (back to the picker).
bool open_movie()
{
    {
        const loop_rec::wide_names wide;
        // Emptied first, so that a read that writes nothing leaves an empty name, which the check
        // below turns into a return to the picker.
        ctx.name[0] = 0;
        int32_t number = 0;
        if (plist_tab())
            VMP_plist_cmd_1c(reinterpret_cast<mw_arg_t>(ctx.name), VMP_PATH_UNITS, reinterpret_cast<mw_arg_t>(&number));
        else
            VMP_dmf_get_cur_file(ROOT_MOVIES, ctx.name, VMP_PATH_UNITS);
        ctx.name[VMP_PATH_UNITS - 1] = 0;
    }
    printk("Start playing %s", app_play_ascii(ctx.name).c_str());
    fmt_media_info_t info{};
    {
        const loop_rec::wide_names wide;
        // The order matters: info is filled by the second test and used by the next two, and the
        // movie is opened only once its kind and decoding demands are accepted. The frame rate is
        // rounded, so 29.97 is checked as 30.
        if (!ctx.name[0] || VMP_get_media_info(ctx.name, &info) < 0 || info.kind != FMT_INFO_VIDEO ||
            app_check_decode_capability(info.video.cabac, info.video.width, uint32_t(std::lround(info.video.frame_rate))) != 0 ||
            VMP_play_open(ctx.name, PLAY_OPEN_FIRST) < 0) {
            to_picker();
            return false;
        }
    }
    // The duration is in milliseconds and total_time in seconds, with the fraction dropped.
    sys_status.total_time = info.video.duration / 1000;
    app_osd_set_total_time(int32_t(sys_status.total_time));
    app_osd_show_total_time();
    sys_status.play_dir = 1;
    sys_status.play_state = 1;
    sys_status.play_speed = PLAY_SPEED_NORMAL;
    sys_status.play_time = 0;
    app_osd_set_play_time(0);
    video_player_speed_icon();
    return true;
}

void open_confirm()
{
    applet_t& a = self();
    // A play_state of 0 means playing, so the movie is held before the question covers it.
    if (sys_status.play_state == 0)
        pause();
    VMP_gfx_hide_layer(OSD_LAYER_BASE);
    app_play_dialog_open(a, confirm, EPLAY2_CONFIRM, DIALOGS);
}

// The record button: point A, point B, then the question.
void record_key()
{
    applet_t& a = self();
    // The key counts only while this applet is the current one, with no dialog open and no edit
    // running; otherwise a point could change under an open question.
    if (app_cur_index != APP_EDIT_PLAYER || (a.flags & DIALOG_OPEN) || edit_running())
        return;
    switch (ctx.step) {
    case EDIT_STEP_NONE:
        ctx.point_a = position();
        // A divide needs one point, so step A is skipped and the next press opens the question.
        // The point reaches the editor only in edit_player_yes.
        if (divide()) {
            ctx.step = EDIT_STEP_B;
            confirm.title = EPLAY_STR_DIVIDE_Q;
            pause();
            return;
        }
        app_editor_set_mark_a(kind(), ctx.point_a);
        a.flags2 |= EPLAY2_MARK_A;
        printk("point_a_time=%d", int(ctx.point_a));
        ctx.step = EDIT_STEP_A;
        confirm.title = sys_status.movie_edit_choice == MOVIE_EDIT_PARTIAL_DELETE ? EPLAY_STR_PDEL_Q : EPLAY_STR_CROP_Q;
        return;
    case EDIT_STEP_A: {
        const uint32_t b = position();
        // Play can run in reverse, so B may lie before A; only an equal position, a range of no
        // length, is refused. The step stays at A, so the key can be pressed again elsewhere.
        if (b == ctx.point_a) {
            app_play_beep(SOUND_REFUSED);
            return;
        }
        ctx.point_b = b;
        app_editor_set_mark_b(kind(), ctx.point_b);
        a.flags2 |= EPLAY2_MARK_B;
        printk("point_b_time=%d", int(ctx.point_b));
        ctx.step = EDIT_STEP_B;
        // play_state changes only if the pause was accepted, which keeps it in line with the
        // player.
        if (VMP_play_do_op(PLAY_OP_PAUSE, 0) >= 0) {
            sys_status.play_state = 1;
            clear_busy();
        }
        return;
    }
    case EDIT_STEP_B: open_confirm(); return;
    default: return;
    }
}

// The editor's answer while the edit runs; true when it was one.
bool editor_answer(hmsg_t msg)
{
    printk("editor_video_pbar_on_message(%x)", unsigned(msg));
    // Other messages are left to the caller, which drops them while the edit runs.
    if ((msg & 0xffff0000u) != EDITOR_FAMILY)
        return false;
    applet_t& a = self();
    result.title = edit_player_result_title(msg);
    // The dots timer ends before its dialog is hidden, so that no tick steps the dots of a closed
    // dialog.
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    app_osd_hide_play_time();
    // Until this flag is cleared, edit_player_on_message sends everything here, and the result
    // dialog would get no keys.
    a.flags2 &= ~EPLAY2_RUNNING;
    // A divide leaves two movies to refresh, the other edits one.
    if (msg == HMSG_EDTMGR_DONE)
        edit_player_refresh_thumbnail(divide() ? 2 : 1);
    app_play_dialog_open(a, result, EPLAY2_RESULT, DIALOGS);
    return true;
}

void start_message()
{
    applet_t& a = self();
    // RUNNING is set before the movie is opened, so a second start message does not open it again.
    if (running())
        return;
    a.flags |= APPLET_RUNNING;
    set_busy();
    // On failure open_movie has already gone back to the picker, which clears the busy flag as
    // well.
    if (open_movie())
        clear_busy();
}

void end_of_stream()
{
    self().flags2 |= EPLAY2_END;
    draw_bar();
    if (VMP_play_do_op(PLAY_OP_PAUSE, 0) >= 0)
        sys_status.play_state = 1;
    clear_busy();
}

// Confirm during normal play goes back to the picker; otherwise it plays on at normal speed.
void confirm_key()
{
    if (sys_status.play_state == 0 && sys_status.play_speed == PLAY_SPEED_NORMAL) {
        VMP_play_do_op(PLAY_OP_STOP, 1);
        to_picker();
        return;
    }
    // At the end of the stream play_state is 1, so the branch above is not taken and the key does
    // nothing.
    if (self().flags2 & EPLAY2_END)
        return;
    sys_status.play_state = 0;
    sys_status.play_speed = PLAY_SPEED_NORMAL;
    resume();
    video_player_speed_icon();
}

void up_key()
{
    // The first press pauses; further presses while paused step the picture, except at the end of
    // the stream.
    if (sys_status.play_state == 0) {
        pause();
        return;
    }
    if (self().flags2 & EPLAY2_END)
        return;
    app_play_movie_step();
}

} // namespace

edit_player_ctx_t& edit_player_ctx() { return ctx; }
uint32_t edit_player_current_kind() { return kind(); }

bool edit_player_refresh_thumbnail(int movies)
{
    if (bootparam_exists("thm_mode", "auto") != 1 || ctx.edit_mode != 0)
        return false;
    VMP_gfx_hide_layer(OSD_LAYER_PICTURE);
    // Each round opens the current movie, waits, captures a frame and stops before moving on. A
    // failure ends the loop but still reaches the call that shows the picture layer again.
    for (int i = 0; i < movies; ++i) {
        char16_t name[VMP_PATH_UNITS]{};
        const loop_rec::wide_names wide;
        if (VMP_dmf_get_cur_file(ROOT_MOVIES, name, VMP_PATH_UNITS) < 0 || VMP_play_open(name, PLAY_OPEN_FIRST) < 0)
            break;
        dly_tsk(THUMB_SETTLE_MS);
        VMP_play_capture_frame(1);
        VMP_play_do_op(PLAY_OP_STOP, 1);
        // No move after the last movie: with two, the second one is left as the current file.
        if (i + 1 < movies)
            VMP_dmf_get_next_file(ROOT_MOVIES, name, VMP_PATH_UNITS);
    }
    VMP_gfx_show_layer(OSD_LAYER_PICTURE);
    return true;
}
app_dialog_t& edit_player_confirm_dialog() { return confirm; }
app_dialog_t& edit_player_result_dialog() { return result; }

// The preference outranks the tab and the tab outranks the container, so avi matters only when the
// other two are false.
uint32_t edit_player_kind(bool edit_mode, bool plist, bool avi)
{
    if (edit_mode)
        return plist ? 3 : 1;
    if (plist)
        return 2;
    return avi ? 5 : 0;
}

uint32_t edit_player_result_title(hmsg_t answer)
{
    // For an answer below the family base the subtraction wraps to a large number, and for another
    // family the upper half differs; both end at entry 1. The answer 0x40090002 gives index 2, if
    // the table reaches that far.
    const uint32_t n = answer - EDITOR_FAMILY;
    return (answer & 0xffff0000u) == EDITOR_FAMILY && n < std::size(EDIT_STR_RESULT) ? EDIT_STR_RESULT[n] : EDIT_STR_RESULT[1];
}

// Each channel moves on its own, with play_ms clamped to total_ms. From 0x00ff00 to 0xff0000 at
// 5000 of 10000 ms, red is 0 + 127 and green 255 - 127, as the division truncates towards zero,
// giving 0x7f8000. The 64-bit arithmetic leaves room for the signed difference times the time.
uint32_t edit_player_bar_colour(uint32_t from, uint32_t to, uint32_t play_ms, uint32_t total_ms)
{
    // Nothing of no length is played: the start colour.
    const uint64_t num = std::min(play_ms, total_ms), den = std::max(total_ms, 1u);
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const int64_t f = (from >> shift) & 0xff, t = (to >> shift) & 0xff;
        const int64_t c = f + (t - f) * int64_t(num) / int64_t(den);
        out |= uint32_t(c) << shift;
    }
    return out;
}

int32_t edit_player_yes()
{
    // Playback and its timer end before the editor is set up, so the bar is no longer redrawn from
    // a stopped movie.
    applet_t& a = self();
    app_play_dialog_close(a, DIALOGS);
    app_timer_unregister(SLOT_TIME, time_tick);
    a.flags2 &= ~EPLAY2_TIMING;
    VMP_play_do_op(PLAY_OP_STOP, 1);
    clear_busy();
    // The progress dialog is not opened through app_play_dialog_open, so the flag is set by hand.
    // With EPLAY2_RUNNING set, messages go to editor_answer until the editor replies.
    a.flags |= DIALOG_OPEN;
    a.flags2 |= EPLAY2_RUNNING;
    ctx.step = EDIT_STEP_RUNNING;
    VMP_gfx_hide_layer(OSD_LAYER_BASE);
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, dots_tick);
    // The kind is fixed once for the run, so that the set-up, the marks and the edit command all
    // address the same editor.
    ctx.kind = kind();
    app_editor_setup_edit(ctx.kind, ctx.name);
    // The editor takes the points of the file it holds: registered again once the file is added.
    if (sys_status.movie_edit_choice != MOVIE_EDIT_DIVIDE) {
        app_editor_set_mark_a(ctx.kind, ctx.point_a);
        app_editor_set_mark_b(ctx.kind, ctx.point_b);
    }
    // Starts as a failure, so a choice with no case below, such as a merge, is reported too. The
    // failure is posted as a message and takes the same path through editor_answer as a real
    // reply.
    int32_t r = -1;
    switch (sys_status.movie_edit_choice) {
    case MOVIE_EDIT_CROP: r = app_editor_op_23(ctx.kind); break;
    case MOVIE_EDIT_PARTIAL_DELETE: r = app_editor_op_29(ctx.kind); break;
    case MOVIE_EDIT_DIVIDE: {
        if (plist_tab()) {
            // Static storage keeps the address passed to the editor valid after this method
            // returns.
            static const uint32_t whole[4] = {1, 0xffff, 0, 0};
            app_editor_cmd(ctx.kind, EDT_MARK_INFO, reinterpret_cast<mw_arg_t>(whole));
        }
        app_editor_set_mark_a(ctx.kind, ctx.point_a);
        r = app_editor_cmd(ctx.kind, EDT_DIVIDE, 0);
        break;
    }
    default: break;
    }
    // An edit the editor refused to start will send no answer: its failure is said at once.
    if (r < 0)
        hmsg_snd(HMSG_EDTMGR_FAIL);
    return 0;
}

int32_t edit_player_no()
{
    applet_t& a = self();
    // open_confirm hid this layer, so it must be shown again before leaving; edit_player_result_ok
    // does the same.
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    app_play_dialog_close(a, DIALOGS);
    to_picker();
    return 0;
}

int32_t edit_player_result_ok()
{
    applet_t& a = self();
    app_play_dialog_close(a, DIALOGS);
    VMP_gfx_show_layer(OSD_LAYER_BASE);
    ctx.step = EDIT_STEP_NONE;
    to_picker();
    return 0;
}

int32_t edit_player_start()
{
    applet_t& a = self();
    // Without ACTIVE this is a fresh entry: points and step are reset, and the movie is opened
    // later, when MSG_START is handled. Otherwise the applet is being resumed and keeps its state.
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        ctx.step = EDIT_STEP_NONE;
        ctx.point_a = ctx.point_b = 0;
        ctx.marker_drawn = 0;
        sys_status.play_time = sys_status.total_time = 0;
        sys_status.player_active = 1;
        VMP_config(STM_PLAY, PLAYER_PIPE);
        video_player_osd(0);
        hmsg_snd(MSG_START);
        return 0;
    }
    // The question was open when the applet was left, so it is opened again instead of redrawing
    // the player.
    if (ctx.step == EDIT_STEP_B && (a.flags2 & EPLAY2_CONFIRM)) {
        app_play_dialog_open(a, confirm, EPLAY2_CONFIRM, DIALOGS);
        return 0;
    }
    if (running()) {
        video_player_osd(3);
        video_player_osd(1);
        if (a.flags2 & EPLAY2_TIMING)
            draw_bar();
    }
    return 0;
}

int32_t edit_player_stop()
{
    applet_t& a = self();
    // Only a true result clears the timers, flags and step; otherwise they stay for
    // edit_player_start to resume from.
    if (app_play_movie_stop(a)) {
        app_timer_unregister(SLOT_TIME, time_tick);
        app_timer_unregister(SLOT_DOTS, dots_tick);
        app_play_dialog_close(a, DIALOGS | EPLAY2_RUNNING | EPLAY2_TIMING | EPLAY2_END | EPLAY2_MARK_A | EPLAY2_MARK_B);
        ctx.step = EDIT_STEP_NONE;
    }
    return 0;
}

namespace {
// Gives the shared message handler this player's tick, its timer slot and flag, and its way out to
// the picker.
const app_play_timing_t TIMING{SLOT_TIME, time_tick, EPLAY2_TIMING, to_picker};
} // namespace

int32_t edit_player_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Video Player"))
        return -1;
    // Comes before the dialog check because DIALOG_OPEN is set during an edit too, and the confirm
    // dialog must not get those keys.
    if (edit_running()) {
        if (editor_answer(msg))
            return 0;
        return msg == MSG_PASS ? -1 : 0;
    }
    if (a.flags & DIALOG_OPEN) {
        // Up and down are swallowed here, or they would pause or reverse the movie behind the
        // dialog.
        if (msg == KEY_UP || msg == KEY_DOWN)
            return 0;
        if (msg == MSG_PASS)
            return -1;
        app_dialog_t& d = (a.flags2 & EPLAY2_RESULT) ? result : confirm;
        // A message the dialog does not take goes on to the normal handling below.
        if (app_dialog_on_message(d, msg) == 0)
            return 0;
    }
    switch (msg) {
    case MSG_START: start_message(); return 0;
    case KEY_RECORD:
        if (running())
            record_key();
        return 0;
    case KEY_CONFIRM:
        if (running())
            confirm_key();
        return 0;
    case KEY_MENU:
        if (running())
            to_picker();
        return 0;
    case KEY_UP:
        if (running())
            up_key();
        return 0;
    case KEY_DOWN:
        if (!running())
            return 0;
        sys_status.play_state = 0;
        sys_status.play_speed = PLAY_SPEED_NORMAL;
        // Each press flips the direction: 2 becomes 1, and any other value becomes 2.
        sys_status.play_dir = sys_status.play_dir == 2 ? 1 : 2;
        resume();
        video_player_speed_icon();
        return 0;
    case KEY_PREV:
    case KEY_NEXT:
        // The speed changes only during play; when paused or at the end these keys do nothing.
        if (running() && !(a.flags2 & EPLAY2_END) && sys_status.play_state == 0) {
            sys_status.play_speed = video_player_speed_step(sys_status.play_speed, msg == KEY_NEXT, false);
            resume();
            video_player_speed_icon();
        }
        return 0;
    case HMSG_PLYR_EOS: end_of_stream(); return 0;
    default: app_play_movie_system_message(a, msg, TIMING); return 0;
    }
}
