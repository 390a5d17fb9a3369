// The play-list player's messages, keys, programme and entries. The programme is the open play
// list opened as one movie; which entry plays is read from the play position against the entries'
// starts, counted from their lengths when the programme opens.
#include "src/app/app_plist_player.h"

#include <algorithm>
#include <cmath>

#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_thumb.h"
#include "src/app/app_timer.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t DIALOG_OPEN = APP_DIALOG_OPEN;
constexpr uint32_t SLOT_TIME = 3;
constexpr uint32_t TIME_EVERY = 4;
constexpr uint32_t OSD_LAYER_BASE = 0;
constexpr uint32_t PLAYER_PIPE = STM_VIDEO_PLYR;
// 0x3000 is 12288, so a capture needs 12 MB free when the space is counted in KB.
constexpr int CAPTURE_MIN_FREE_KB = 0x3000;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_CAPTURE = 0xfffe000eu, KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u;
constexpr hmsg_t KEY_DISPLAY = 0xfffe001cu, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t MSG_START = 7;

plist_player_ctx_t ctx{};

const app_dialog_item_t YES{DLG_STR_YES, plist_player_delete_yes};
const app_dialog_item_t NO{DLG_STR_NO, plist_player_delete_no};
app_dialog_t confirm{2, VPLAY_STR_DELETE_Q, 2, 2, 2, {&YES, &app_dialog_blank_item, &NO}};

applet_t& self() { return *app_applet_table[APP_PLIST_PLAYER]; }
bool running() { return self().flags & APPLET_RUNNING; }
void clear_busy() { self().flags &= ~APPLET_BUSY; }
// This is a reference into the tab's own record, not a copy: a write through it moves the tab and
// decides which entry open_programme opens next.
int32_t& tab_index() { return thumb_view(THUMB_TAB_OPEN_LIST).index; }

// Copies all VMP_PATH_UNITS units whatever the length of the text, so both sides must be full-size
// path buffers; a shorter source would be read past its end. The last unit is forced to zero,
// which cuts an overlong name but keeps it terminated.
void copy_name(char16_t* to, const char16_t* from)
{
    std::copy_n(from, VMP_PATH_UNITS, to);
    to[VMP_PATH_UNITS - 1] = 0;
}

void leave()
{
    clear_busy();
    app_play_leave(self(), APP_PLIST_PLAYER);
}

// The open play list's entry number i into name; false past its end.
bool entry_name(uint32_t i, char16_t* name)
{
    const loop_rec::wide_names wide;
    int32_t number = 0;
    // The index goes in through this call and the name comes out of the next one, which is given
    // no index, so the two must stay together and in this order.
    if (VMP_plist_cmd_1d(mw_arg_t(i)) < 0)
        return false;
    // Emptied first, so that a call which succeeds without writing a name counts as no entry.
    name[0] = 0;
    const int r = VMP_plist_cmd_1c(reinterpret_cast<mw_arg_t>(name), VMP_PATH_UNITS, reinterpret_cast<mw_arg_t>(&number));
    name[VMP_PATH_UNITS - 1] = 0;
    return r >= 0 && name[0] != 0;
}

bool movie_info(const char16_t* name, fmt_media_info_t& info)
{
    const loop_rec::wide_names wide;
    info = fmt_media_info_t{};
    return VMP_get_media_info(name, &info) >= 0 && info.kind == FMT_INFO_VIDEO;
}

// The open list read again: the entries' movies and their starts within the programme, from
// their lengths; the count is bounded by the table, however many the list claims.
void count_entries()
{
    // The lambda ends the wide-name scope before the loop below, where entry_name and movie_info
    // each open their own.
    const int n = [] {
        const loop_rec::wide_names wide;
        if (ctx.list[0])
            VMP_plist_open(ctx.list);
        return VMP_plist_cmd_2e();
    }();
    ctx.entries = 0;
    ctx.total_ms = 0;
    // A negative count, as from a failed call, becomes 0, and 70 would become 64, so the loop
    // stays inside the tables.
    const uint32_t count = uint32_t(std::clamp(n, 0, int(PLPLAY_ENTRIES_MAX)));
    for (uint32_t i = 0; i < count; ++i) {
        if (!entry_name(i, ctx.entry[i]))
            break;
        fmt_media_info_t info{};
        // Each start is the sum of the lengths before it: movies of 5000, 3000 and 4000 ms start
        // at 0, 5000 and 8000, and total_ms ends at 12000.
        ctx.start_ms[i] = ctx.total_ms;
        // A movie whose information cannot be read adds no length but keeps its row, so row
        // numbers still match the list's entry numbers.
        ctx.total_ms += movie_info(ctx.entry[i], info) ? info.video.duration : 0;
        // Raised only once the row is filled, so a break above leaves the count at the rows that
        // hold data.
        ctx.entries = i + 1;
    }
}

// The entry of the tab's index made current (its movie in cur_name); false when none.
bool take_entry()
{
    if (ctx.entries == 0)
        return false;
    // The index may be out of date, for instance after the list became shorter. The check above
    // ensures at least one entry, without which the upper bound would fall below the lower.
    tab_index() = std::clamp(tab_index(), 0, int32_t(ctx.entries) - 1);
    copy_name(ctx.cur_name, ctx.entry[tab_index()]);
    return true;
}

// The movie title is made from movie_name, not cur_name, so callers set movie_name before they
// call this. A path that does not fit the naming gives an empty title.
void show_titles()
{
    const std::u16string title = plist_player_title(ctx.list);
    VMP_gfx_set_string_text(0, PLPLAY_STR_TITLE, reinterpret_cast<mw_arg_t>(title.c_str()));
    VMP_gfx_show_obj(PLPLAY_OBJ_TITLE);
    const std::string label = plist_player_movie_label(ctx.movie_name, ctx.naming);
    const std::u16string wide(label.begin(), label.end());
    VMP_gfx_set_string_text(0, PLPLAY_STR_MOVIE, reinterpret_cast<mw_arg_t>(wide.c_str()));
    VMP_gfx_show_obj(PLPLAY_OBJ_MOVIE);
}

bool pause() { return app_play_movie_pause(self()); }
int32_t resume() { return app_play_movie_resume(self()); }

// Opens the programme: mode 1 at the tab's entry, paused at normal speed; mode 2 goes on in the
// current manner. A programme that cannot play marks the entry and goes back.
int32_t open_programme(int32_t mode)
{
    printk("Start playing %s", app_play_ascii(ctx.cur_name).c_str());
    // The table is rebuilt at each opening, so after a removal the starts and the total match the
    // list as it now is.
    count_entries();
    if (!take_entry()) {
        leave();
        return -1;
    }
    copy_name(ctx.movie_name, ctx.cur_name);
    fmt_media_info_t info{};
    // The decoder is asked only when movie_info succeeded, since otherwise the fields of info mean
    // nothing. The frame rate is rounded to a whole number: 29.97 is tested as 30.
    const bool playable = movie_info(ctx.cur_name, info) &&
                          app_check_decode_capability(info.video.cabac, info.video.width,
                                                      uint32_t(std::lround(info.video.frame_rate))) == 0;
    if (!playable) {
        printk("Play list entry %d cannot be played", int(tab_index()));
        clear_busy();
        leave();
        return -1;
    }
    const fmt_video_info_t& v = info.video;
    const uint32_t scan = v.mode == 2 ? 2 : 1;
    sys_status.pic_width = uint16_t(v.width);
    sys_status.pic_height = uint16_t(v.height);
    sys_status.pic_scan = uint8_t(scan);
    sys_status.pic_rate = uint8_t(video_player_output_rate(v.width, v.height, scan, v.frame_rate));
    const uint32_t out = app_get_playback_vout_mode(v.width, scan == 2, sys_status.pic_rate);
    if (out != sys_status.disp_mode)
        VMP_set_disp_device(out);
    // Whole seconds, rounded down: 12999 ms shows as 12.
    sys_status.total_time = ctx.total_ms / 1000;
    app_osd_set_total_time(int32_t(sys_status.total_time));
    app_osd_show_total_time();
    ctx.high_speed = 0;
    if (app_cur_index == APP_PLIST_PLAYER)
        show_titles();
    {
        const loop_rec::wide_names wide;
        if (VMP_play_open(ctx.list, PLAY_OPEN_FIRST) < 0) {
            leave();
            return -1;
        }
    }
    if (mode == 1) {
        // The seek comes before the pause, so that the player is held at the entry's start and not
        // at the start of the programme.
        VMP_play_do_op(PLAY_OP_SEEK, mw_arg_t(ctx.start_ms[tab_index()]));
        VMP_play_do_op(PLAY_OP_PAUSE, 0);
        sys_status.play_dir = 1;
        sys_status.play_state = 1;
        sys_status.play_speed = PLAY_SPEED_NORMAL;
        sys_status.play_time = 0;
        app_osd_set_play_time(0);
        clear_busy();
    } else {
        // Direction 0 means that none has been chosen yet, as plist_player_start leaves it; it
        // becomes forward.
        if (sys_status.play_dir == 0)
            sys_status.play_dir = 1;
        sys_status.play_speed = video_player_speed_clamp(sys_status.play_speed, ctx.high_speed != 0);
        const bool backward = sys_status.play_dir == 2;
        // Backward play has to begin at the far end of the programme. With starts 0, 5000 and 8000
        // and a total of 12000, backward seeks to 12000, while forward at entry 1 seeks to 5000.
        VMP_play_do_op(PLAY_OP_SEEK, mw_arg_t(backward ? ctx.total_ms : ctx.start_ms[tab_index()]));
        if (sys_status.play_state == 0) {
            resume();
        } else {
            VMP_play_do_op(PLAY_OP_PAUSE, backward ? 1 : 0);
            clear_busy();
        }
    }
    video_player_speed_icon();
    VMP_gfx_setup_osd();
    return 0;
}

// At normal speed while playing, the key stops and leaves. When paused or at another speed it
// returns to normal play in the same direction, and the current entry becomes the start of a new
// pass for end_of_stream.
void confirm_key()
{
    if (sys_status.play_state == 0 && sys_status.play_speed == PLAY_SPEED_NORMAL) {
        VMP_play_do_op(PLAY_OP_STOP, 1);
        leave();
        return;
    }
    copy_name(ctx.start_name, ctx.cur_name);
    sys_status.play_state = 0;
    sys_status.play_speed = PLAY_SPEED_NORMAL;
    if (sys_status.play_dir == 0)
        sys_status.play_dir = 1;
    resume();
    video_player_speed_icon();
}

// Pauses when playing and steps the picture when already paused. The speed goes back to normal
// only after the pause has succeeded, so a refused pause leaves the state and the icon as they
// were.
void up_key()
{
    if (sys_status.play_state == 0) {
        if (!pause())
            return;
        sys_status.play_speed = PLAY_SPEED_NORMAL;
        video_player_speed_icon();
        app_switch_pending_mode();
        return;
    }
    app_play_movie_step();
}

void down_key()
{
    copy_name(ctx.start_name, ctx.cur_name);
    sys_status.play_state = 0;
    sys_status.play_speed = PLAY_SPEED_NORMAL;
    // Turns the direction round: 2 becomes 1, and 1 or the unset 0 becomes 2. As the state is set
    // to playing above, the key also starts play from a pause.
    sys_status.play_dir = sys_status.play_dir == 2 ? 1 : 2;
    resume();
    video_player_speed_icon();
}

// Halves or doubles the speed of playing; nothing while paused (no file stepping here).
void speed_key(bool faster)
{
    if (sys_status.play_state != 0)
        return;
    // Stored before resume is called, since resume is passed no speed of its own.
    sys_status.play_speed = video_player_speed_step(sys_status.play_speed, faster, ctx.high_speed != 0);
    resume();
    video_player_speed_icon();
}

void delete_key()
{
    applet_t& a = self();
    if (!running() || a.child != 0 || (a.flags & DIALOG_OPEN))
        return;
    // The position must stand still while the question is open, because plist_player_delete_yes
    // works out the entry to remove from it. If the pause fails, no question is asked.
    if (sys_status.play_state == 0 && !pause())
        return;
    app_play_dialog_open(a, confirm, PLPLAY2_CONFIRM, PLPLAY2_CONFIRM);
}

void capture_key()
{
    applet_t& a = self();
    // Refused unless the play-time timer is running, and also while the delete question is open.
    if (!(a.flags2 & PLPLAY2_TIMING) || !running() || (a.flags & DIALOG_OPEN))
        return;
    if (a.child != 0)
        app_applet_table[a.child]->switch_fn(APP_PLIST_PLAYER);
    if (sys_status.card_changed != 0) {
        app_play_blink(VPLAY_STR_CARD_PROTECTED, 6);
        return;
    }
    if (VMP_get_drive_freespace(ctx.movie_name) < CAPTURE_MIN_FREE_KB) {
        app_play_beep(4);
        app_play_blink(VPLAY_STR_CARD_FULL, 6);
        return;
    }
    // Remembered so that a movie which was already paused stays paused after the capture.
    const bool was_playing = sys_status.play_state == 0;
    // The frame is taken from a paused player; when the pause fails, nothing is captured.
    if (was_playing && VMP_play_do_op(PLAY_OP_PAUSE, 0) < 0)
        return;
    VMP_play_capture_frame(0);
    if (was_playing)
        resume();
}

// The entry after (or before) the current one, wrapping round the list.
void step_entry(bool forward)
{
    // At least 1, so that an empty table does not lead to a division by zero.
    const int32_t n = std::max(int32_t(ctx.entries), 1);
    // Going back adds n - 1 instead of subtracting 1, which keeps the remainder from turning
    // negative: from entry 0 of 3, (0 + 2) % 3 gives 2.
    tab_index() = (tab_index() + (forward ? 1 : n - 1)) % n;
    copy_name(ctx.cur_name, ctx.entry[tab_index()]);
}

bool at_pass_start()
{
    // Compared by name and not by index, so a movie listed twice matches at either of its entries.
    return app_play_same_name(ctx.cur_name, ctx.start_name);
}

// Stops the player in any case, then lets the repeat preference choose between leaving and
// reopening. The tab's index, kept up to date by the time tick, tells where the programme ended.
void end_of_stream()
{
    app_play_blink_stop();
    VMP_play_do_op(PLAY_OP_STOP, 1);
    clear_busy();
    if (!running())
        return;
    const bool backward = sys_status.play_dir == 2;
    switch (app_pref_live()->movie_play) {
    case 1:
        step_entry(!backward);
        // One pass over the list. If it began at entry 0 of three and ended at entry 2, the step
        // wraps to 0, whose name matches start_name; the step back then leaves the tab on entry 2.
        if (at_pass_start()) {
            step_entry(backward);
            leave();
        } else {
            open_programme(2);
        }
        break;
    case 2: open_programme(2); break;
    case 3:
        step_entry(!backward);
        open_programme(2);
        break;
    default: leave(); break;
    }
}

void start_message()
{
    applet_t& a = self();
    if (running())
        return;
    a.flags |= APPLET_RUNNING;
    {
        const loop_rec::wide_names wide;
        // Emptied first, so that a call which fills in nothing leaves no name, and count_entries
        // then opens no list by name.
        ctx.list[0] = 0;
        VMP_plist_cmd_12(reinterpret_cast<mw_arg_t>(ctx.list));
        ctx.list[VMP_PATH_UNITS - 1] = 0;
    }
    // open_programme counts again, but the pass start has to be recorded before it, and cur_name
    // is known only after the entries are read.
    count_entries();
    take_entry();
    copy_name(ctx.start_name, ctx.cur_name);
    open_programme(1);
}

int32_t dialog_message(hmsg_t msg)
{
    // Any result but 0 tells plist_player_on_message to go on and treat the message as an ordinary
    // one.
    if (self().flags2 & PLPLAY2_CONFIRM)
        return app_dialog_on_message(confirm, msg);
    return -1;
}

} // namespace

plist_player_ctx_t& plist_player_ctx() { return ctx; }
app_dialog_t& plist_player_confirm_dialog() { return confirm; }
int32_t& plist_player_entry_index() { return tab_index(); }

uint32_t plist_player_entry_at(std::span<const uint32_t> starts, uint32_t pos_ms)
{
    // Finds the first start beyond the position and goes back one: with starts 0, 5000 and 8000,
    // position 6000 finds 8000 and gives entry 1. Where entries share a start because one has no
    // length, the last of them is taken.
    const auto past = std::upper_bound(starts.begin(), starts.end(), pos_ms);
    return past == starts.begin() ? 0 : uint32_t(past - starts.begin() - 1);
}

std::string plist_player_movie_label(const char16_t* path, uint8_t naming)
{
    if (!path)
        return {};
    const std::u16string p(path, std::char_traits<char16_t>::length(path));
    const size_t dot = p.rfind(u'.');
    if (dot == std::u16string::npos)
        return {};
    // Each unit beyond ASCII becomes a question mark, so the label keeps its length.
    auto ascii = [](std::u16string_view s) {
        std::string out;
        for (char16_t c : s)
            out += c < 0x80 ? char(c) : '?';
        return out;
    };
    if (naming == 1)
        return dot >= 5 ? ascii(std::u16string_view(p).substr(dot - 5, 5)) : std::string{};
    // \DCIM\100xxxxx\xxxx0001.MP4: the folder's three digits and the name's last four.
    const size_t slash = p.rfind(u'\\', dot);
    // The name needs at least four characters between the backslash and the dot. The lower limit
    // on slash also keeps slash - 1 below from wrapping round.
    if (slash == std::u16string::npos || slash < 9 || dot < slash + 5)
        return {};
    const size_t folder = p.rfind(u'\\', slash - 1);
    if (folder == std::u16string::npos || folder + 4 > slash)
        return {};
    const std::u16string_view v(p);
    // For \DCIM\100ABCDE\ABCD0001.MP4 the backslashes found are at 5 and 14 and the dot at 23, so
    // units 6 to 8 and 19 to 22 give 100-0001.
    return ascii(v.substr(folder + 1, 3)) + "-" + ascii(v.substr(dot - 4, 4));
}

std::u16string plist_player_title(const char16_t* list)
{
    if (!list)
        return {};
    const std::u16string p(list, std::char_traits<char16_t>::length(list));
    const size_t dot = p.rfind(u'.');
    const size_t slash = p.rfind(u'\\', dot);
    const size_t from = slash == std::u16string::npos ? 0 : slash + 1;
    // The four characters must all belong to the name itself. In \LIST0012.X the name starts at 1
    // and the dot is at 9, so the title is 0012. A missing dot is caught only here, as the
    // backslash search above accepts it and starts from the end.
    if (dot == std::u16string::npos || dot < from + 4)
        return {};
    return p.substr(dot - 4, 4);
}

int32_t plist_player_delete_yes()
{
    applet_t& a = self();
    app_play_dialog_close(a, PLPLAY2_CONFIRM);
    // Read before the stop below, as the position decides which entry is removed; a negative
    // result counts as 0.
    const int pos = std::max(VMP_play_cmd_205(), 0);
    VMP_play_do_op(PLAY_OP_STOP, 0);
    clear_busy();
    video_player_osd(2);
    const uint32_t entry = plist_player_entry_at({ctx.start_ms, ctx.entries}, uint32_t(pos));
    int remaining = 0;
    {
        const loop_rec::wide_names wide;
        // Opening the programme closed the list, so it is opened again before it can be edited.
        if (VMP_plist_open(ctx.list) < 0 ||
            VMP_plist_cmd_31(reinterpret_cast<mw_arg_t>(ctx.list), mw_arg_t(entry)) < 0) {
            printk("Play list entry %u cannot be removed", unsigned(entry));
            VMP_plist_close(ctx.list, 0);
            leave();
            return 0;
        }
        remaining = std::max(VMP_plist_cmd_2e(), 0);
        // Keeps the browser tab's total in step with the shortened list.
        thumb_view(THUMB_TAB_OPEN_LIST).total = remaining;
        VMP_plist_close(ctx.list, 1);
        if (remaining == 0) {
            VMP_plist_cmd_23(reinterpret_cast<mw_arg_t>(ctx.list));
            ctx.list[0] = 0;
        } else {
            VMP_plist_open(ctx.list);
        }
    }
    if (remaining == 0) {
        leave();
        return 0;
    }
    // Later entries move up by one, so the same index now names the entry that followed. When the
    // last was removed the index steps back: entry 2 of 3 leaves 2 entries, and min(2, 1) gives 1.
    tab_index() = std::min(int32_t(entry), remaining - 1);
    open_programme(1);
    return 0;
}

int32_t plist_player_delete_no()
{
    app_play_dialog_close(self(), PLPLAY2_CONFIRM);
    if (sys_status.play_state == 0)
        resume();
    return 0;
}

void plist_player_time_tick(int32_t event)
{
    if (event == TIMER_UNREGISTER || self().child != 0)
        return;
    const int pos = std::max(VMP_play_cmd_205(), 0);
    const uint32_t entry = plist_player_entry_at({ctx.start_ms, ctx.entries}, uint32_t(pos));
    // The tab follows the play position, so stepping, repeating and reopening start from the entry
    // that is really playing.
    if (ctx.entries)
        tab_index() = int32_t(entry);
    // Slot 3 ticks every 250 ms, so the shown time changes about once a second, while the entry is
    // checked at each tick.
    if (++ctx.ticks % TIME_EVERY == 0) {
        sys_status.play_time = uint32_t(pos) / 1000;
        app_osd_set_play_time(sys_status.play_time);
        app_osd_show_play_time();
    }
    // The titles are drawn again only when the position has crossed into a movie of another name.
    // movie_name has to change before show_titles, which reads it.
    if (ctx.entries && !app_play_same_name(ctx.entry[entry], ctx.movie_name)) {
        printk("\n\nChange file\n\n");
        copy_name(ctx.movie_name, ctx.entry[entry]);
        copy_name(ctx.cur_name, ctx.entry[entry]);
        show_titles();
    }
}

// The first call only sets up and posts MSG_START; the programme is opened later, when that
// message arrives. A call while already active, as after the menu, shows the hidden layer and the
// titles again without touching playback.
int32_t plist_player_start()
{
    applet_t& a = self();
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        sys_status.player_active = 1;
        VMP_config(STM_PLAY, PLAYER_PIPE);
        sys_status.play_dir = 0;
        ctx.ticks = 0;
        disp_set_osd_mode(0);
        hmsg_snd(MSG_START);
        return 0;
    }
    if (running()) {
        VMP_gfx_show_layer(OSD_LAYER_BASE);
        video_player_osd(3);
        video_player_osd(1);
        show_titles();
    }
    return 0;
}

int32_t plist_player_stop()
{
    applet_t& a = self();
    app_play_blink_stop();
    // The dialog and the timer are taken down only when app_play_movie_stop reports true;
    // otherwise both stay as they are.
    if (app_play_movie_stop(a)) {
        app_play_dialog_close(a, PLPLAY2_CONFIRM);
        a.flags2 &= ~PLPLAY2_TIMING;
        app_timer_unregister(SLOT_TIME, plist_player_time_tick);
    }
    return 0;
}

namespace {
// Slot and function must be the same pair that plist_player_stop unregisters, or the tick would
// outlive the player.
const app_play_timing_t TIMING{SLOT_TIME, plist_player_time_tick, PLPLAY2_TIMING, leave};
} // namespace

int32_t plist_player_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Video Player"))
        return -1;
    // An open dialog sees the message first, and only what it does not take reaches the keys
    // below.
    if ((a.flags & DIALOG_OPEN) && dialog_message(msg) == 0)
        return 0;
    switch (msg) {
    case MSG_START: start_message(); return 0;
    case KEY_CONFIRM:
        if (running())
            confirm_key();
        return 0;
    case KEY_MENU:
        app_play_beep_wait(2);
        if (running()) {
            VMP_gfx_hide_layer(OSD_LAYER_BASE);
            a.switch_fn(APP_MENU);
        }
        return 0;
    case KEY_UP:
        if (running())
            up_key();
        return 0;
    case KEY_DOWN:
        if (running())
            down_key();
        return 0;
    case KEY_PREV:
    case KEY_NEXT:
        if (running())
            speed_key(msg == KEY_NEXT);
        return 0;
    case KEY_CAPTURE: capture_key(); return 0;
    case KEY_DELETE: delete_key(); return 0;
    case KEY_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case HMSG_PLYR_EOS: end_of_stream(); return 0;
    // Leaves at once, without consulting the repeat preference as the normal end of stream does.
    case HMSG_PLYR_FORCED_STOP: leave(); return 0;
    default: app_play_movie_system_message(a, msg, TIMING); return 0;
    }
}
