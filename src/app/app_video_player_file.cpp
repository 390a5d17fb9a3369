// The video player's files: opening a movie with its picture and output set-up, the step to the
// next playable movie, the end-of-file rule, deletion with its dialogs, the timers, and the pure
// rules of speed and trick play.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_async_op.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t ROOT_MOVIES = 2;
// Bit of the applet's flags, shared by the question, the progress and the notice. Whichever of
// them closes last has to clear it.
constexpr uint32_t DIALOG_OPEN = 0x40;
constexpr uint32_t SLOT_TIME = 1, SLOT_BLINK = 2, SLOT_DOTS = 3;
constexpr uint32_t OBJ_WARNING = 61;
constexpr int32_t READ_ONLY = 1;

// The one record of the player. Dialog answers, timer ticks and the open path all work on it
// directly, which holds only while they run in the same task.
video_player_ctx_t ctx{};

const app_dialog_item_t YES{DLG_STR_YES, video_player_delete_yes};
const app_dialog_item_t NO{DLG_STR_NO, video_player_delete_no};
const app_dialog_item_t OK{DLG_STR_OK, video_player_notice_ok};
app_dialog_t confirm{2, VPLAY_STR_DELETE_Q, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};
// OK sits at index 2 behind two blank items, so cursor and selected are set to 2 each time before
// the notice is shown.
app_dialog_t notice{1, VPLAY_STR_DELETE_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{VPLAY_STR_DELETING, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

applet_t& self() { return *app_applet_table[APP_VIDEO_PLAYER]; }
// The busy flag stands for a running playback: video_player_resume sets it, stop and pause clear
// it, and video_player_open_file leaves out VMP_play_open while it is set.
bool busy() { return self().flags & APPLET_BUSY; }
void set_busy() { self().flags |= APPLET_BUSY; }
void clear_busy() { self().flags &= ~APPLET_BUSY; }

bool same_name(const char16_t* a, const char16_t* b)
{
    // Compares all VMP_PATH_UNITS units without stopping at the terminator, so both buffers must
    // have that full length and the units behind the name count too.
    return std::char_traits<char16_t>::compare(a, b, VMP_PATH_UNITS) == 0;
}

bool read_current() { return VMP_dmf_get_cur_file(ROOT_MOVIES, ctx.cur_name, VMP_PATH_UNITS) >= 0; }

// The movie's information; false when it cannot be read or is not a movie.
bool movie_info(fmt_media_info_t& info)
{
    // A named local, so that it lives until the return and covers the call below; an unnamed
    // temporary would be gone before it.
    const loop_rec::wide_names wide;
    // Cleared first, so a failed read leaves no values of the movie tried before.
    info = fmt_media_info_t{};
    return VMP_get_media_info(ctx.cur_name, &info) >= 0 && info.kind == FMT_INFO_VIDEO;
}

bool playable(fmt_media_info_t& info)
{
    // The decoder check runs only after movie_info has filled the record. The rate is rounded for
    // it: 29.97 is asked as 30.
    return movie_info(info) &&
           app_check_decode_capability(info.video.cabac, info.video.width,
                                       uint32_t(std::lround(info.video.frame_rate))) == 0;
}

// Overwrites ctx.cur_name with the neighbour's name. The result of the call is not passed on, so
// callers judge the step by the name or by playable().
void step(bool forward)
{
    if (forward)
        VMP_dmf_get_next_file(ROOT_MOVIES, ctx.cur_name, VMP_PATH_UNITS);
    else
        VMP_dmf_get_prev_file(ROOT_MOVIES, ctx.cur_name, VMP_PATH_UNITS);
}

void go_prev()
{
    clear_busy();
    const applet_t& a = self();
    a.switch_fn(int32_t(a.prev));
}

int32_t give_up()
{
    printk("No valid files.");
    // One step against the direction in which the search in video_player_open_file went.
    step(sys_status.play_dir == 2);
    clear_busy();
    VMP_play_do_op(PLAY_OP_STOP, 0);
    video_player_osd(2);
    VMP_gfx_setup_osd();
    ctx.zoom = VPLAY_ZOOM_MIN;
    go_prev();
    return -1;
}

// The picture's size, scan and rate into sys_status and the output mode set for them.
void apply_picture(const fmt_video_info_t& v)
{
    // Only mode 2 counts as interlaced; any other value is handled as scan 1.
    const uint32_t scan = v.mode == 2 ? 2 : 1;
    sys_status.pic_width = uint16_t(v.width);
    sys_status.pic_height = uint16_t(v.height);
    sys_status.pic_scan = uint8_t(scan);
    // Must be set before the output mode is asked for below, which goes by this rate: 1080
    // interlaced at 29.97 is asked as 59.
    sys_status.pic_rate = uint8_t(video_player_output_rate(v.width, v.height, scan, v.frame_rate));
    sys_status.has_audio = v.atype != 0 ? 1 : 0;
    const uint32_t mode = app_get_playback_vout_mode(v.width, scan == 2, sys_status.pic_rate);
    // The display device is set up again only when the movie needs another mode than the present
    // one.
    if (mode == sys_status.disp_mode)
        app_disp_cmd_b700002c();
    else
        VMP_set_disp_device(mode);
}

void unregister_blink() { app_timer_unregister(SLOT_BLINK, video_player_blink_tick); }

// The name for the log: DCF names are ASCII; anything else shows as '?'.
std::string ascii_name(const char16_t* name)
{
    std::string out;
    // Ends at the terminator or at the full buffer length, so a name that fills the buffer is not
    // overrun.
    for (int i = 0; i < VMP_PATH_UNITS && name[i]; ++i)
        out += name[i] < 0x80 ? char(name[i]) : '?';
    return out;
}

} // namespace

video_player_ctx_t& video_player_ctx() { return ctx; }
app_dialog_t& video_player_confirm_dialog() { return confirm; }
app_dialog_t& video_player_notice_dialog() { return notice; }
app_progress_t& video_player_progress() { return progress; }

// The limits are tried in rising order, each branch relying on the one before having failed. The
// numbers below use a = 4, b = 16, c = 32.
uint32_t video_player_trick_interval(uint16_t a, uint16_t b, uint32_t c, uint32_t speed)
{
    if (speed <= uint32_t(PLAY_SPEED_NORMAL))
        return 1;
    const uint32_t s = speed >> 8;
    // The limit is 3 * 4 / 2 = 6. Speed 512 gives s = 2, which divides 4, so 2; speed 768 gives s
    // = 3, which does not, so a itself, 4.
    if (s <= (3u * a) / 2)
        return s != 0 && a % s == 0 ? s : a;
    if (s < uint32_t(b) / 2)
        return b;
    if (s < c / 2)
        return c;
    // With c of 0 or 1 the half is 0, and the return below keeps the division from running with
    // it.
    const uint32_t half = c >> 1;
    if (half == 0)
        return c;
    // Rounds s / half up and takes that many times c: s = 17 with half 16 gives (17 + 15) / 16 =
    // 2, so 64.
    return c * ((s + half - 1) / half);
}

int32_t video_player_speed_clamp(int32_t speed, bool high_speed)
{
    // Tested before the clamp, which would turn a pause (0) into the slowest speed, 4, instead of
    // normal.
    if (speed <= 0)
        return PLAY_SPEED_NORMAL;
    return std::clamp(speed, PLAY_SPEED_MIN, high_speed ? PLAY_SPEED_MAX_HS : PLAY_SPEED_MAX);
}

int32_t video_player_speed_step(int32_t speed, bool faster, bool high_speed)
{
    // The clamp brings an overshoot back: 1024 doubled is 2048 and returns to 1024 unless the file
    // is high-speed; 4 halved is 2 and returns to 4.
    return video_player_speed_clamp(faster ? speed * 2 : speed / 2, high_speed);
}

// In effect height / 32 rounded up to a multiple of 4: 1080 gives 33, then 36; 480 gives 15, then
// 16. Below 32 lines the step is 0.
int32_t video_player_pan_step(int32_t height) { return ((height >> 5) + 3) & ~3; }

uint32_t video_player_output_rate(uint32_t width, uint32_t height, uint32_t scan, double frame_rate)
{
    uint32_t rate = uint32_t(std::lround(frame_rate));
    if (width == 1920 && height == 1080 && scan == 2) {
        // Rounding has already made 29.97 into 30, so 30 has to be accepted next to 29.
        if (rate == 29 || rate == 30)
            rate = 59;
        else if (rate == 25)
            rate = 50;
    }
    return rate;
}

void video_player_speed_icon()
{
    const uint32_t dir = sys_status.play_dir == 2 ? 1 : 0;
    // Clamped so that an unexpected state still picks one of the three kinds.
    const uint32_t kind = uint32_t(std::clamp(sys_status.play_state, 0, 2));
    app_osd_set_play_speed_icon(dir, kind, uint32_t(std::max(sys_status.play_speed, 0)));
}

int32_t video_player_resume()
{
    const int op = sys_status.play_dir == 2 ? PLAY_OP_BACKWARD : PLAY_OP_FORWARD;
    const int r = VMP_play_do_op(op, mw_arg_t(sys_status.play_speed));
    // Set only when the player took the command. A failure leaves the flag as it was, and the next
    // open decides by it.
    if (r >= 0)
        set_busy();
    return r;
}

int32_t video_player_find_playable(bool forward)
{
    // At least one step is made, even when the file manager reports no files.
    const int n = std::max(VMP_dmf_get_file_amount(ROOT_MOVIES), 1);
    fmt_media_info_t info{};
    for (int i = 0; i < n; ++i) {
        // Steps before it tests, so the file it began from comes last: from B in A, B, C the order
        // is C, A, B.
        step(forward);
        if (playable(info))
            return 0;
    }
    return -1;
}

int32_t video_player_open_file(int32_t mode)
{
    printk("Start playing %s", ascii_name(ctx.cur_name).c_str());
    fmt_media_info_t info{};
    // An unplayable file is skipped in the direction of play, at most once round the list. An
    // empty list gives no turn of the loop and ends in give_up.
    if (!playable(info)) {
        const bool forward = sys_status.play_dir != 2;
        const int n = std::max(VMP_dmf_get_file_amount(ROOT_MOVIES), 0);
        bool found = false;
        for (int i = 0; i < n && !found; ++i) {
            step(forward);
            found = playable(info);
        }
        if (!found)
            return give_up();
    }
    // Catches the end of a single pass when skipping leads back to its start. With A, B, C begun
    // at A and C unplayable, the end of B steps to C, the search goes on to A, and the player
    // leaves instead of starting again.
    if (app_pref_live()->movie_play == 1 && mode == 2 && same_name(ctx.cur_name, ctx.start_name)) {
        step(sys_status.play_dir == 2);
        go_prev();
        return -1;
    }
    const fmt_video_info_t& v = info.video;
    apply_picture(v);
    ctx.high_speed = 0; // the format module reports no high-speed movies
    video_player_osd(3);
    // The duration is in milliseconds and the fraction is dropped: 90500 shows as 90 seconds.
    sys_status.total_time = v.duration / 1000;
    app_osd_set_total_time(int32_t(sys_status.total_time));
    app_osd_show_total_time();
    // Zoom and panning carry over to the next movie only if it has the same picture size; a first
    // open resets them in any case.
    if (mode == 1 || int32_t(v.width) != ctx.pic_width || int32_t(v.height) != ctx.pic_height) {
        ctx.pic_width = int32_t(v.width);
        ctx.pic_height = int32_t(v.height);
        ctx.pan_step = video_player_pan_step(ctx.pic_height);
        ctx.zoom = VPLAY_ZOOM_MIN;
        self().flags2 &= ~(VPLAY2_ZOOMED | VPLAY2_PAN);
    }
    // Not drawn while another applet is the current one.
    if (app_cur_index == APP_VIDEO_PLAYER)
        video_player_osd(1);
    const loop_rec::wide_names wide;
    switch (mode) {
    case 0:
    case 1:
        // A failed open returns before the playback fields change.
        if (!busy() && VMP_play_open(ctx.cur_name, PLAY_OPEN_FIRST) < 0)
            return -1;
        sys_status.play_dir = 1;
        sys_status.play_state = 1;
        // Mode 0 stores 0 as the speed; a later open in mode 2 turns it into normal speed through
        // video_player_speed_clamp.
        sys_status.play_speed = mode == 0 ? 0 : PLAY_SPEED_NORMAL;
        video_player_speed_icon();
        if (mode == 1) {
            sys_status.play_time = 0;
            app_osd_set_play_time(0);
            app_osd_show_play_time();
        }
        break;
    case 2: {
        if (!busy())
            VMP_play_open(ctx.cur_name, PLAY_OPEN_AGAIN);
        if (sys_status.play_dir == 0)
            sys_status.play_dir = 1;
        // The speed comes from the movie before and may lie outside this file's range, or be 0
        // after a pause.
        sys_status.play_speed = video_player_speed_clamp(sys_status.play_speed, ctx.high_speed != 0);
        video_player_speed_icon();
        const bool backward = sys_status.play_dir == 2;
        if (sys_status.play_state == 0) {
            // Backward play has to begin at the end of the file, so it seeks to the full duration,
            // in milliseconds, before the resume.
            if (backward) {
                VMP_play_do_op(PLAY_OP_SEEK, v.duration);
                sys_status.play_time = v.duration / 1000;
            }
            video_player_resume();
        } else {
            sys_status.play_speed = 0;
            if (backward) {
                VMP_play_do_op(PLAY_OP_SEEK, v.duration);
                sys_status.play_time = v.duration / 1000;
            }
            VMP_play_do_op(PLAY_OP_PAUSE, backward ? 1 : 0);
            // A paused movie does not count as busy, so the next open really opens its file.
            clear_busy();
        }
        break;
    }
    default: dly_tsk(0); break;
    }
    video_player_osd(3);
    VMP_gfx_setup_osd();
    return 0;
}

int32_t video_player_stop_playback(int32_t keep)
{
    const int r = VMP_play_do_op(PLAY_OP_STOP, mw_arg_t(keep));
    // With keep set, the OSD and the zoom stay as they are.
    if (keep == 0) {
        video_player_osd(2);
        VMP_gfx_setup_osd();
        ctx.zoom = VPLAY_ZOOM_MIN;
    }
    // Stays busy when the player refuses the stop. The return value is 0 either way, so callers
    // cannot see the refusal.
    if (r >= 0)
        clear_busy();
    return 0;
}

void video_player_repeat()
{
    const bool backward = sys_status.play_dir == 2;
    // 0 leaves after this movie, 1 plays the list once, 2 repeats the movie, 3 goes round the list
    // without end.
    switch (app_pref_live()->movie_play) {
    case 0:
        ctx.zoom = VPLAY_ZOOM_MIN;
        go_prev();
        break;
    case 1:
        step(!backward);
        if (!same_name(ctx.cur_name, ctx.start_name)) {
            video_player_open_file(2);
        } else {
            // Takes back the step that reached the start of the pass, so the last movie played
            // stays the current one.
            step(backward);
            ctx.zoom = VPLAY_ZOOM_MIN;
            go_prev();
        }
        break;
    case 2:
        // Fetches the file manager's current name again, as the same movie is to be played once
        // more.
        read_current();
        video_player_open_file(2);
        break;
    case 3:
        step(!backward);
        video_player_open_file(2);
        break;
    default: dly_tsk(0); break;
    }
}

// ---- delete -------------------------------------------------------------------------------------

int32_t video_player_delete_yes()
{
    applet_t& a = self();
    read_current();
    uint32_t mode = 0;
    VMP_dmf_get_file_mode(ROOT_MOVIES, ctx.cur_name, mw_arg_t(&mode));
    if (int32_t(mode) == READ_ONLY) {
        // Stopped with 1 and not through video_player_stop_playback(0), which would hide the OSD
        // and reset the zoom.
        if (VMP_play_do_op(PLAY_OP_STOP, 1) >= 0)
            clear_busy();
        // video_player_notice_ok tells the two notices apart by this title, so it must be set
        // before the notice opens.
        notice.title = VPLAY_STR_READ_ONLY;
        a.flags2 = (a.flags2 & ~VPLAY2_CONFIRM) | VPLAY2_NOTICE;
        notice.cursor = notice.selected = 2;
        app_osd_show_select_dialog(notice);
        return 0;
    }
    // The movie to be deleted is the one in the player, so playback ends before the file manager
    // is asked.
    video_player_stop_playback(0);
    a.flags2 = (a.flags2 & ~VPLAY2_CONFIRM) | VPLAY2_DELETING;
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, video_player_dots_tick);
    // The file manager deletes at once; its answer comes back as the asynchronous operations'
    // end, which closes the progress in one place for both outcomes.
    const int r = VMP_dmf_del_file(ROOT_MOVIES, ctx.cur_name);
    app_osd_set_delete_progress(1, 1);
    hmsg_snd(r >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t video_player_delete_no()
{
    applet_t& a = self();
    a.flags &= ~DIALOG_OPEN;
    a.flags2 &= ~VPLAY2_CONFIRM;
    app_osd_hide_dialog();
    // Only a movie that was playing goes on; a paused one (state 1) stays paused.
    if (sys_status.play_state == 0)
        video_player_resume();
    video_player_osd(1);
    return 0;
}

int32_t video_player_notice_ok()
{
    applet_t& a = self();
    VMP_gfx_setup_osd();
    a.flags2 &= ~VPLAY2_NOTICE;
    a.flags &= ~DIALOG_OPEN;
    app_osd_hide_dialog();
    // The read-only path stopped the playback, so the movie is opened again here. After a failed
    // delete nothing is reopened.
    if (notice.title == VPLAY_STR_READ_ONLY) {
        app_osd_show_play_time();
        ctx.zoom = VPLAY_ZOOM_MIN;
        read_current();
        video_player_open_file(1);
        // The index goes into the upper 16 bits and the root into the lower: index 3 gives
        // 0x30002.
        VMP_dmf_set_cur_file((ctx.cur_index << 16) + ROOT_MOVIES, ctx.cur_name);
    }
    notice.title = VPLAY_STR_DELETE_FAILED;
    return 0;
}

// The delete's end: the progress closed; a failure says so instead of leaving the progress up.
void video_player_delete_done(bool ok)
{
    applet_t& a = self();
    app_osd_set_delete_progress(1, 1);
    a.flags &= ~DIALOG_OPEN;
    a.flags2 &= ~VPLAY2_DELETING;
    app_timer_unregister(SLOT_DOTS, video_player_dots_tick);
    app_osd_hide_progress_dialog(progress);
    if (!ok) {
        printk("Video Player: delete failed");
        notice.title = VPLAY_STR_DELETE_FAILED;
        notice.cursor = notice.selected = 2;
        // Set again because the notice takes the place of the progress closed above.
        a.flags |= DIALOG_OPEN;
        a.flags2 |= VPLAY2_NOTICE;
        app_osd_show_select_dialog(notice);
        return;
    }
    // With the last movie gone there is nothing to open, so the player returns to where it came
    // from.
    if (VMP_dmf_get_file_amount(ROOT_MOVIES) <= 0) {
        go_prev();
        return;
    }
    app_osd_show_play_time();
    // Name and index still belong to the deleted movie and are read again before the open.
    read_current();
    // A negative answer becomes 0, as the index is shifted into the upper half of the argument
    // below.
    ctx.cur_index = uint32_t(std::max(VMP_dmf_get_cur_id(ROOT_MOVIES), 0));
    video_player_open_file(1);
    VMP_dmf_set_cur_file((ctx.cur_index << 16) + ROOT_MOVIES, ctx.cur_name);
}

// ---- timers -------------------------------------------------------------------------------------

void video_player_time_tick(int32_t event)
{
    // No OSD is drawn while a child applet is open.
    if (event == TIMER_UNREGISTER || self().child != 0)
        return;
    video_player_osd(3);
}

void video_player_blink_tick(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        ctx.msg_blink = 0;
        VMP_gfx_hide_obj(OBJ_WARNING);
        return;
    }
    // video_player_blink shows the text and sets the count to 1. Odd counts hide and even ones
    // show: 1 hides, 2 shows, 3 hides, 4 shows, 5 hides and ends, so the text is seen three times.
    if (ctx.msg_blink > 0 && self().child == 0) {
        if (ctx.msg_blink & 1) {
            VMP_gfx_hide_obj(OBJ_WARNING);
            // Not a test for exactly 5: the count goes on while a child is open and may pass 5
            // unseen, and the next odd count then ends the blinking.
            if (ctx.msg_blink >= 5) {
                ctx.msg_blink = 0;
                unregister_blink();
                return;
            }
        } else {
            VMP_gfx_show_obj(OBJ_WARNING);
        }
    }
    ++ctx.msg_blink;
}

namespace {

void zoom_to(int32_t next)
{
    applet_t& a = self();
    const int32_t old = ctx.zoom;
    ctx.zoom = next;
    // Any answer but 0 is a refusal, and the old zoom comes back, so the ratio shown at the end is
    // the one in force.
    if (VMP_play_set_out_size(0, 0, mw_arg_t(ctx.zoom)) != 0)
        ctx.zoom = old;
    // Panning is switched on only on entering the zoom. From 110 to 120 the flag is left alone, so
    // panning switched off in between stays off.
    if (ctx.zoom != VPLAY_ZOOM_MIN && !(a.flags2 & VPLAY2_ZOOMED))
        a.flags2 |= VPLAY2_ZOOMED | VPLAY2_PAN;
    if (ctx.zoom == VPLAY_ZOOM_MIN)
        a.flags2 &= ~(VPLAY2_ZOOMED | VPLAY2_PAN);
    app_osd_set_zoom_ratio(uint32_t(ctx.zoom));
}

} // namespace

void video_player_zoom_in_tick(int32_t event)
{
    // Checks the value after the step: 490 still goes to 500, and at 500 nothing happens.
    if (event != TIMER_UNREGISTER && ctx.zoom + VPLAY_ZOOM_STEP <= VPLAY_ZOOM_MAX)
        zoom_to(ctx.zoom + VPLAY_ZOOM_STEP);
}

void video_player_zoom_out_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER && ctx.zoom - VPLAY_ZOOM_STEP >= VPLAY_ZOOM_MIN)
        zoom_to(ctx.zoom - VPLAY_ZOOM_STEP);
}

void video_player_dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void video_player_blink(uint32_t string_id)
{
    VMP_gfx_set_obj_string(OBJ_WARNING, string_id);
    VMP_gfx_show_obj(OBJ_WARNING);
    // A new text starts the count afresh, even in the middle of an earlier blink.
    ctx.msg_blink = 1;
    app_timer_register(SLOT_BLINK, video_player_blink_tick);
}

void video_player_unregister_timers()
{
    // The blink timer is not among these; it takes itself off after the third showing.
    app_timer_unregister(SLOT_TIME, video_player_time_tick);
    app_timer_unregister(SLOT_DOTS, video_player_dots_tick);
}
