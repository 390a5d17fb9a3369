// The two sound players. One body serves both: the applet's traits (its list, its volume step,
// whether it shows lyrics) come from a constant record, its state from its own record. Every
// handler runs in the application task; the player answers by messages.
#include "src/app/app_sound_player.h"

#include <algorithm>
#include <array>
#include <string>

#include "src/app/app_audio_list.h"
#include "src/app/app_image_player.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"

namespace {

// Plays sound tracks from either of two file lists, with volume, delete, lyrics and a photo slide
// show behind the sound. The public functions choose a player record with of(), and start() posts
// MSG_START, on which on_message opens the first track. open_track picks a playable file and
// leaves it stopped, play() sets it going, and the decoder's end message leads through track_ended
// to the next one. play_state and the applet's flags are shared by these steps and by the timer
// ticks, which check them before acting. Deletes answer through the message queue, so the handler
// of a key returns before the result is dealt with.
constexpr uint32_t ROOT_SOUNDS = 1, ROOT_PHOTOS = 0;
constexpr uint32_t SLOT_VOLUME = 2, SLOT_TIME = 3, SLOT_DOTS = 3, SLOT_VOLUME_HIDE = 5, SLOT_SHOW = 5;
// The background slide show: its cross-fade (strength, ms), a photo's open code, the picture
// shown when the card holds no photo.
constexpr int SHOW_FADE = 255, SHOW_FADE_MS = 1000;
constexpr uint32_t OPEN_PHOTO = 100;
constexpr const char16_t* SHOW_LOGO = u"Z:\\logo.jpg";
constexpr int PLAY_STOP = 304, PLAY_FORWARD = 310, PLAY_PAUSE = 312;
constexpr int OPEN_SOUND = 1;
constexpr int32_t SPEED_NORMAL = 256;
constexpr uint32_t STR_CARD_PROTECTED = 47, STR_DELETE_Q = 436, STR_DELETE_FAILED = 449, STR_READ_ONLY = 450;
constexpr uint32_t STR_SET = 52;
constexpr int32_t BLINK_TICKS = 5;
// Marks that no lyric line is on screen. The line number is kept in 16 bits, so a real tag index
// must stay below this value.
constexpr uint16_t NO_LINE = 0xffff;
constexpr uint32_t OBJ_VOLUME_ICON = 109, OBJ_VOLUME_BAR = 110;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_VOL_UP = 0xfffe0008u, KEY_VOL_DOWN = 0xfffe0009u, KEY_RECORD = 0xfffe000cu;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u, KEY_DISPLAY = 0xfffe001cu, KEY_DELETE = 0xfffe0026u;
constexpr hmsg_t REL_VOL_UP = 0xfffea008u, REL_VOL_DOWN = 0xfffea009u;
constexpr hmsg_t MSG_START = 7, MSG_USB = 0x00030001u;
constexpr hmsg_t MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u, MSG_CARD_PULLED = 0xf0010001u;
constexpr hmsg_t MSG_HDMI_IN = 0x0012000au, MSG_HDMI_OUT = 0x0012000bu;
constexpr hmsg_t MSG_REFRESHED = 0x4006000eu; // the file lists were refreshed
constexpr uint8_t DCF_READY = 2;

// ---- the lists ---------------------------------------------------------------------------------

int32_t dcf_current(char16_t* p) { return VMP_dmf_get_cur_file(ROOT_SOUNDS, p, VMP_PATH_UNITS) < 0 ? -1 : 0; }
int32_t dcf_next(char16_t* p) { return VMP_dmf_get_next_file(ROOT_SOUNDS, p, VMP_PATH_UNITS) < 0 ? -1 : 0; }
int32_t dcf_prev(char16_t* p) { return VMP_dmf_get_prev_file(ROOT_SOUNDS, p, VMP_PATH_UNITS) < 0 ? -1 : 0; }
// An error, reported as a negative amount, counts as an empty list.
uint32_t dcf_count() { return uint32_t(std::max(VMP_dmf_get_file_amount(ROOT_SOUNDS), 0)); }
// The copy does not stop at the terminator, so p must be a full path buffer such as st.path and
// not a short string. The last unit of the zeroed local stays 0 and ends the name.
int32_t dcf_mode(const char16_t* p, uint32_t* mode)
{
    char16_t name[VMP_PATH_UNITS]{};
    std::copy_n(p, VMP_PATH_UNITS - 1, name);
    return VMP_dmf_get_file_mode(ROOT_SOUNDS, name, mw_arg_t(mode)) < 0 ? -1 : 0;
}
// Needs a full path buffer too, for the same reason as dcf_mode. The file is gone, or the call has
// failed, when this returns.
int32_t dcf_remove(const char16_t* p)
{
    char16_t name[VMP_PATH_UNITS]{};
    std::copy_n(p, VMP_PATH_UNITS - 1, name);
    return VMP_dmf_del_file(ROOT_SOUNDS, name) < 0 ? -1 : 0;
}

// Both tables follow one convention: a negative result is a failure, and next and prev move the
// list's current file. The rest of the player can then work without knowing which list it has.
constexpr sound_list_ops_t DCF_LIST{.current = dcf_current,
                                    .next = dcf_next,
                                    .prev = dcf_prev,
                                    .count = dcf_count,
                                    .mode = dcf_mode,
                                    .remove = dcf_remove};
constexpr sound_list_ops_t AUDIO_LIST{.current = audio_file_get_current,
                                      .next = audio_file_get_next,
                                      .prev = audio_file_get_prev,
                                      .count = audio_file_count,
                                      .mode = audio_file_get_mode,
                                      .remove = audio_file_delete};

// The order is fixed: entry 0 is the sound player and entry 1 the audio player, as hooks, make and
// of() assume. An entry moved here without them would hand messages to the wrong record.
constexpr sound_player_kind_t KINDS[2] = {
    {.applet = APP_SOUND_PLAYER, .name = "Sound Player", .list = &DCF_LIST, .volume_step = 2, .lyrics = false,
     .ok_label = STR_SET},
    {.applet = APP_AUDIO_PLAYER, .name = "Sound Player", .list = &AUDIO_LIST, .volume_step = 4, .lyrics = true,
     .ok_label = DLG_STR_OK},
};

// ---- one player --------------------------------------------------------------------------------

struct player {
    // Refers into KINDS, which lives as long as the program.
    const sound_player_kind_t& kind;
    sound_player_state_t st{};
    app_dialog_item_t yes{}, no{}, ok{}, unsupported_ok{};
    app_dialog_t delete_q{}, failed{}, unsupported{};
    app_progress_t progress{};
    // The ticks are kept as values so that register and unregister are given the same function.
    app_timer_fn time_tick{}, dots_tick{}, volume_tick{}, volume_hide{}, show_tick{};

    applet_t& self() const { return *app_applet_table[kind.applet]; }
    bool running() const { return self().flags & APPLET_RUNNING; }
    const sound_list_ops_t& list() const { return *kind.list; }
};

player& of(int32_t applet);

// For log lines only: a unit of 0x80 or more becomes '?', so the result must not be used to open a
// file.
std::string ascii(const char16_t* s)
{
    std::string out;
    for (int i = 0; i < VMP_PATH_UNITS && s[i]; ++i)
        out += s[i] < 0x80 ? char(s[i]) : '?';
    return out;
}

// Compares a fixed number of units, so both arguments must be whole path buffers.
bool same_name(const char16_t* a, const char16_t* b)
{
    return std::char_traits<char16_t>::compare(a, b, VMP_PATH_UNITS) == 0;
}

// SPLAY2_DELETING is not among these, as the progress display is no question and on_message
// handles it apart.
constexpr uint32_t DIALOG_BITS = SPLAY2_CONFIRM | SPLAY2_UNSUPPORTED | SPLAY2_FAILED;

// Leaves for the applet the player was entered from. If another applet is already current, the
// switch goes to the pending one instead.
void back(player& p)
{
    const applet_t& a = p.self();
    if (app_cur_index == p.kind.applet)
        a.switch_fn(int32_t(a.prev));
    else
        a.switch_fn(int32_t(sys_status.pending_applet));
}

// ---- lyrics --------------------------------------------------------------------------------------

void lyrics_hide(player& p)
{
    if (p.st.line != NO_LINE)
        VMP_gfx_hide_obj(SPLAY_OBJ_LYRIC);
    // Forgetting the line makes lyrics_show draw again, even when the next line has the same
    // index.
    p.st.line = NO_LINE;
}

// Hides the line first, then drops text and tags. shrink_to_fit asks for the memory back, which
// clear() alone would keep.
void lyrics_free(player& p)
{
    lyrics_hide(p);
    p.st.lyrics.clear();
    p.st.lyrics.shrink_to_fit();
    p.st.tags.clear();
}

// The old lyrics go first, so an early return here leaves no tags and lyrics_show then does
// nothing. A track without lyrics still plays.
void lyrics_load(player& p)
{
    lyrics_free(p);
    const std::u16string name = sound_player_lyrics_path(p.st.path);
    if (name.empty())
        return;
    const loop_rec::wide_names wide;
    ff_stat_t info{};
    if (ff_fstat(name.c_str(), &info) != 0 || info.size == 0) {
        printk("audio file not exist");
        return;
    }
    ff_file_t* f = ff_fopen(name.c_str(), u"r");
    if (!f) {
        printk("audio file fopen err");
        return;
    }
    // The file's size is the card's word: the buffer never grows past the bound.
    p.st.lyrics.resize(size_t(std::min<uint64_t>(info.size, SPLAY_LYRICS_MAX)));
    const int got = ff_fread(p.st.lyrics.data(), 1, uint32_t(p.st.lyrics.size()), f);
    ff_fclose(f);
    // Cuts the buffer to what was really read; a failed read, reported as a negative count, leaves
    // it empty.
    p.st.lyrics.resize(size_t(std::max(got, 0)));
    // The parser writes into room for LRC_MAX_TAGS entries, and its result then trims the vector
    // to the tags found.
    p.st.tags.resize(LRC_MAX_TAGS);
    p.st.tags.resize(lrc_parse(p.st.lyrics, p.st.tags));
}

// Runs on each time tick, but changes the screen only when the position has moved to another line.
void lyrics_show(player& p, int32_t position_ms)
{
    if (p.st.tags.empty())
        return;
    const int32_t line = lrc_line_at(p.st.tags, position_ms);
    // With no line for this position, whatever is shown stays.
    if (line < 0 || uint16_t(line) == p.st.line)
        return;
    p.st.line = uint16_t(line);
    // A tag holds an offset into the lyrics buffer, so text and tags must come from the same load.
    std::u16string text = lrc_line_text(p.st.lyrics, p.st.tags[size_t(line)].offset);
    if (text.size() > SPLAY_LYRIC_UNITS)
        text.resize(SPLAY_LYRIC_UNITS);
    VMP_gfx_set_string_text(0, SPLAY_STR_LYRIC, reinterpret_cast<mw_arg_t>(text.c_str()));
    VMP_gfx_set_obj_string(SPLAY_OBJ_LYRIC, SPLAY_STR_LYRIC);
    VMP_gfx_show_obj(SPLAY_OBJ_LYRIC);
}

// ---- playing --------------------------------------------------------------------------------------

bool acceptable(player& p, const char16_t* path, fmt_media_info_t* info)
{
    const loop_rec::wide_names wide;
    *info = fmt_media_info_t{};
    // A file that cannot be read and one that is not a sound are refused alike, so a stray file in
    // the folder is skipped.
    if (VMP_get_media_info(path, info) < 0 || info->kind != FMT_INFO_SOUND)
        return false;
    (void)p;
    // vout 2 is taken as HDMI, which narrows the rates: a 22050 Hz track is accepted on the other
    // outputs and refused there.
    return sound_player_rate_ok(info->sound.srate, sys_status.vout == 2);
}

// Changes state and icon only. A caller that interrupts a playing track has to unregister the time
// tick and clear BUSY itself.
void show_stopped(player& p)
{
    p.st.play_state = SPLAY_STOPPED;
    app_osd_set_play_speed_icon(0, 1, SPEED_NORMAL);
}

// Opens a track: 0 the current, 1 the next, 2 the previous; refused files are passed over in the
// same direction, at most once round the list. -1 when none plays.
int32_t open_track(player& p, int32_t direction)
{
    applet_t& a = p.self();
    const sound_list_ops_t& l = p.list();
    const uint32_t n = l.count();
    char16_t path[VMP_PATH_UNITS]{};
    fmt_media_info_t info{};
    bool found = false;
    // A count of 0 still gives one try. After a refusal, direction 0 goes on with next: in a list
    // of three with a bad current file, the order is current, next, next.
    for (uint32_t i = 0; i < std::max(n, 1u) && !found; ++i) {
        int32_t r = -1;
        if (direction == 2)
            r = l.prev(path);
        else if (direction == 1 || i > 0)
            r = l.next(path);
        else
            r = l.current(path);
        // A failed list call is no candidate and is not logged as skipped; the loop goes on until
        // its tries are used up.
        found = r >= 0 && acceptable(p, path, &info);
        if (r >= 0 && !found)
            printk("%s skips %s", p.kind.name, ascii(path).c_str());
    }
    // No file can be played, so the player leaves by itself. Callers must not touch the track
    // after a -1.
    if (!found) {
        printk("No valid files.");
        a.flags &= ~APPLET_BUSY;
        a.flags |= APPLET_RUNNING;
        back(p);
        return -1;
    }
    // The path is stored before the open, since the lyrics, delete and refresh code work from
    // st.path.
    std::copy(std::begin(path), std::end(path), p.st.path);
    if (!p.kind.lyrics)
        printk("Start playing %s", ascii(path).c_str());
    {
        // This -1 differs from the one above: the player has not switched away and stays on its
        // page.
        const loop_rec::wide_names wide;
        if (VMP_play_open(p.st.path, OPEN_SOUND) < 0)
            return -1;
    }
    if (!p.kind.lyrics)
        app_osd_set_file_info(ROOT_SOUNDS);
    if (p.kind.lyrics) {
        // Milliseconds become whole seconds, so 61500 shows as 61; a duration of 0 is passed on as
        // -1 rather than as a zero length.
        app_osd_set_total_time(info.sound.duration_ms ? int32_t(info.sound.duration_ms / 1000) : -1);
        sys_status.play_time = 0;
        app_osd_set_play_time(0);
        lyrics_load(p);
    }
    // An opened track is always stopped at first; the caller decides whether play() follows.
    show_stopped(p);
    return 0;
}

// If the player refuses the operation, nothing changes and the track counts as stopped. Otherwise
// BUSY stays set for as long as the track plays.
void play(player& p)
{
    if (VMP_play_do_op(PLAY_FORWARD, SPEED_NORMAL) < 0)
        return;
    app_osd_set_play_speed_icon(0, 0, SPEED_NORMAL);
    p.st.play_state = SPLAY_PLAYING;
    p.self().flags |= APPLET_BUSY;
    app_timer_register(SLOT_TIME, p.time_tick);
}

// The state is changed before on_message sees another message, so an end-of-stream report caused
// by the pause is ignored there. A pending mode switch comes last, once BUSY is clear.
void pause(player& p)
{
    VMP_play_do_op(PLAY_PAUSE, 0);
    app_osd_set_play_speed_icon(0, 1, SPEED_NORMAL);
    p.st.play_state = SPLAY_STOPPED;
    app_timer_unregister(SLOT_TIME, p.time_tick);
    p.self().flags &= ~APPLET_BUSY;
    app_switch_pending_mode();
}

void end_track(player& p)
{
    VMP_play_do_op(PLAY_STOP, 0);
    // The sound player leaves its tick registered here; the tick does nothing while play_state is
    // not playing, and HMSG_PLYR_STOPPED removes it.
    if (p.kind.lyrics) {
        app_timer_unregister(SLOT_TIME, p.time_tick);
        lyrics_free(p);
    }
}

// Moves to the next or previous track and keeps the mode: a playing track is followed by a playing
// one, a stopped one by a stopped one.
void step(player& p, int32_t direction)
{
    // Has to be read before open_track, which sets play_state to stopped.
    const bool was_playing = p.st.play_state == SPLAY_PLAYING;
    end_track(p);
    if (open_track(p, direction) == 0 && was_playing)
        play(p);
}

// Callers end the track first; this clears only the state and BUSY before the switch.
void stop_and_leave(player& p)
{
    p.st.play_state = SPLAY_STOPPED;
    p.self().flags &= ~APPLET_BUSY;
    back(p);
}

// The end of a track by the play preference: stop, play the list once, repeat the track, go on.
void track_ended(player& p)
{
    // Saved for the same reason as in step(): each branch below that opens a track resets
    // play_state.
    const bool was_playing = p.st.play_state == SPLAY_PLAYING;
    end_track(p);
    switch (app_pref_live()->movie_play) {
    case 1:
        // Files that do not play are passed over, so the wrap is seen on the track opened.
        if (open_track(p, 1) < 0)
            return;
        // st.first is the track the player was entered with, so meeting it again means the list
        // has gone round. With A, B, C entered at B, the order is B, C, A, and opening B ends it.
        if (same_name(p.st.path, p.st.first)) {
            end_track(p);
            // The wrap has already moved the list to the first track; one step back makes the last
            // track played the current file again before leaving.
            open_track(p, 2);
            stop_and_leave(p);
            return;
        }
        break;
    case 2:
        // Direction 0 opens the list's current file, which is the track that just ended; the list
        // is not moved.
        if (open_track(p, 0) < 0)
            return;
        break;
    case 3:
        if (open_track(p, 1) < 0)
            return;
        break;
    default: stop_and_leave(p); return;
    }
    // Opening has left the track stopped, so it is started here, unless the applet has stopped
    // running meanwhile.
    if (was_playing && p.running())
        play(p);
}

// Does nothing on the unregister call, while stopped or while a child applet is on top, so the
// time display does not change then.
void time_tick(player& p, int32_t event)
{
    if (event == TIMER_UNREGISTER || p.st.play_state != SPLAY_PLAYING || p.self().child != 0)
        return;
    // A negative position, an error, counts as 0. The display gets whole seconds and the lyrics
    // keep milliseconds, as their lines change between seconds.
    const int32_t position = std::max(VMP_play_cmd_205(), 0);
    sys_status.play_time = uint32_t(position / 1000);
    app_osd_set_play_time(sys_status.play_time);
    if (p.kind.lyrics)
        lyrics_show(p, position);
}

// ---- volume -----------------------------------------------------------------------------------------

void volume_apply(player& p)
{
    // Only the player with lyrics draws the level; the sound player changes the volume without
    // showing it.
    if (p.kind.lyrics) {
        app_osd_draw_volume_level(p.st.volume, SPLAY_VOLUME_MAX);
        app_osd_show_volume_icons();
    }
    app_set_audio_volume(sound_player_speaker_volume(p.st.volume));
}

// st.volume is on the page's scale, 0 to SPLAY_VOLUME_MAX, and volume_apply turns it into the
// speaker's.
void volume_step(player& p)
{
    p.st.volume = sound_player_volume_step(p.st.volume, p.st.volume_dir > 0, p.kind.volume_step);
    volume_apply(p);
}

// The first step is taken at once. With lyrics, the tick then repeats it while the key is held,
// and the hide timer is cancelled so that the bar does not vanish in between.
void volume_key(player& p, bool up)
{
    p.st.volume_dir = up ? 1 : -1;
    volume_step(p);
    if (p.kind.lyrics) {
        app_timer_unregister(SLOT_VOLUME_HIDE, p.volume_hide);
        app_timer_register(SLOT_VOLUME, p.volume_tick);
    }
}

void volume_release(player& p)
{
    // Cleared for both players and before the timers change, so a tick that still arrives finds no
    // direction and does nothing.
    p.st.volume_dir = 0;
    if (!p.kind.lyrics)
        return;
    // The repeat stops and the bar stays up until the hide timer comes round.
    app_timer_unregister(SLOT_VOLUME, p.volume_tick);
    app_timer_register(SLOT_VOLUME_HIDE, p.volume_hide);
}

void volume_tick(player& p, int32_t event)
{
    if (event != TIMER_UNREGISTER && p.st.volume_dir != 0)
        volume_step(p);
}

// Works once per release: it hides the bar and unregisters itself. The return on TIMER_UNREGISTER
// keeps the call made for that from doing the same again.
void volume_hide(player& p, int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    VMP_gfx_hide_obj(OBJ_VOLUME_ICON);
    VMP_gfx_hide_obj(OBJ_VOLUME_BAR);
    app_timer_unregister(SLOT_VOLUME_HIDE, p.volume_hide);
}

// ---- delete -------------------------------------------------------------------------------------------

void dots_tick(player& p, int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(p.progress);
}

// Asks before a delete. It is ignored under a child applet or an open dialog, and while
// card_changed is set only a notice blinks.
void delete_key(player& p)
{
    applet_t& a = p.self();
    if (a.child != 0 || (a.flags & APP_DIALOG_OPEN))
        return;
    if (sys_status.card_changed) {
        app_play_blink(STR_CARD_PROTECTED, BLINK_TICKS);
        return;
    }
    // A playing track is paused under the question. The time tick must go here, as SLOT_TIME and
    // SLOT_DOTS are the same number and delete_yes registers the dots. Unlike pause(), this runs
    // no pending mode switch, which could leave the page before the question opens.
    if (p.st.play_state == SPLAY_PLAYING) {
        VMP_play_do_op(PLAY_PAUSE, 0);
        p.st.play_state = SPLAY_STOPPED;
        app_timer_unregister(SLOT_TIME, p.time_tick);
        a.flags &= ~APPLET_BUSY;
    }
    app_play_dialog_open(a, p.delete_q, SPLAY2_CONFIRM, DIALOG_BITS);
}

// Handler of "Yes". A read-only file is refused with the failure dialog; otherwise the file is
// removed at once and delete_done finishes when the posted answer arrives.
int32_t delete_yes(player& p)
{
    applet_t& a = p.self();
    app_play_dialog_close(a, SPLAY2_CONFIRM);
    uint32_t mode = 0;
    p.list().mode(p.st.path, &mode);
    if (mode == 1) {
        // The title does double duty: it is the dialog's text, and failed_ok reads it to learn why
        // the dialog was open.
        p.failed.title = STR_READ_ONLY;
        app_play_dialog_open(a, p.failed, SPLAY2_FAILED, DIALOG_BITS);
        return 0;
    }
    // Playing is stopped before the file is removed from under it.
    end_track(p);
    a.flags |= APPLET_BUSY | APP_DIALOG_OPEN;
    // Set before the answer is posted, because on_message routes the answer to delete_done by this
    // bit.
    a.flags2 |= SPLAY2_DELETING;
    app_osd_show_progress_dialog(p.progress);
    app_timer_register(SLOT_DOTS, p.dots_tick);
    // The list's delete is done when it returns; its answer comes as the file manager's would.
    hmsg_snd(p.list().remove(p.st.path) >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t delete_no(player& p)
{
    app_play_dialog_close(p.self(), SPLAY2_CONFIRM);
    return 0;
}

// The progress is taken down before another dialog can open, since that dialog sets
// APP_DIALOG_OPEN again.
void delete_done(player& p, bool ok)
{
    applet_t& a = p.self();
    app_osd_set_delete_progress(1, 1);
    a.flags &= ~(APPLET_BUSY | APP_DIALOG_OPEN);
    a.flags2 &= ~SPLAY2_DELETING;
    app_timer_unregister(SLOT_DOTS, p.dots_tick);
    app_osd_hide_progress_dialog(p.progress);
    if (!ok) {
        p.failed.title = STR_DELETE_FAILED;
        app_play_dialog_open(a, p.failed, SPLAY2_FAILED, DIALOG_BITS);
        return;
    }
    // With no file left there is nothing to open, so the player goes back to its list.
    if (p.list().count() == 0) {
        back(p);
        return;
    }
    // Opens whatever file the list now holds as current and leaves it stopped.
    open_track(p, 0);
}

// Handler of the failure dialog's item. After a read-only refusal the file still exists, so the
// track is opened afresh.
int32_t failed_ok(player& p)
{
    // Copied first, because the title is reset further down.
    const uint32_t title = p.failed.title;
    app_play_dialog_close(p.self(), SPLAY2_FAILED);
    if (title == STR_READ_ONLY) {
        end_track(p);
        open_track(p, 0);
    }
    // Puts back the title that wire() gave, so the read-only text does not stay for a later
    // failure.
    p.failed.title = STR_DELETE_FAILED;
    show_stopped(p);
    return 0;
}

// The track cannot go on at its rate over HDMI, so confirming the notice ends it and leaves the
// player.
int32_t unsupported_ok(player& p)
{
    app_play_dialog_close(p.self(), SPLAY2_UNSUPPORTED);
    end_track(p);
    back(p);
    return 0;
}

// Passes the message to the one open dialog. The -1 without a dialog tells on_message to treat it
// as an ordinary message.
int32_t dialog_message(player& p, hmsg_t msg)
{
    const uint32_t f2 = p.self().flags2;
    if (f2 & SPLAY2_FAILED)
        return app_dialog_on_message(p.failed, msg);
    if (f2 & SPLAY2_CONFIRM)
        return app_dialog_on_message(p.delete_q, msg);
    if (f2 & SPLAY2_UNSUPPORTED)
        return app_dialog_on_message(p.unsupported, msg);
    return -1;
}

// ---- HDMI ---------------------------------------------------------------------------------------------

void hdmi_in(player& p)
{
    // Only the sound player reacts, and only while playing; a stopped track is checked by
    // acceptable() when it is next opened.
    if (p.kind.applet != APP_SOUND_PLAYER || p.st.play_state != SPLAY_PLAYING)
        return;
    fmt_media_info_t info{};
    {
        const loop_rec::wide_names wide;
        if (VMP_get_media_info(p.st.path, &info) < 0)
            return;
    }
    // HDMI is given as true without a look at vout, as the plug message itself says so. A 48000 Hz
    // track plays on, while a 22050 Hz one is paused and the notice opens.
    if (sound_player_rate_ok(info.sound.srate, true))
        return;
    VMP_play_do_op(PLAY_PAUSE, 0);
    show_stopped(p);
    app_timer_unregister(SLOT_TIME, p.time_tick);
    p.self().flags &= ~APPLET_BUSY;
    app_play_dialog_open(p.self(), p.unsupported, SPLAY2_UNSUPPORTED, DIALOG_BITS);
}

// The cable came out while the notice was still open. The player leaves as if it had been
// confirmed, so the notice cannot stay up without its cause.
void hdmi_out(player& p)
{
    if (!(p.self().flags2 & SPLAY2_UNSUPPORTED))
        return;
    end_track(p);
    app_play_dialog_close(p.self(), SPLAY2_UNSUPPORTED);
    printk("=====> Removed HDMI before press ok. Switch back to thumbnail lists");
    back(p);
}

// ---- the background slide show ----------------------------------------------------------------------

void show_next(player& p)
{
    char16_t name[VMP_PATH_UNITS]{};
    // Without a next photo the present picture stays, and the tick tries again later.
    if (VMP_dmf_get_next_file(ROOT_PHOTOS, name, VMP_PATH_UNITS) < 0)
        return;
    // Kept so that lists_refreshed can return the photo list to the picture now showing.
    std::copy(std::begin(name), std::end(name), p.st.show_photo);
    const loop_rec::wide_names wide;
    uint32_t code = 0;
    fmt_media_info_t info{};
    // Only the player with lyrics turns photos by their orientation. For the other, or for a file
    // whose information cannot be read, the code stays 0.
    if (p.kind.lyrics && VMP_get_media_info(name, &info) >= 0 && info.kind == FMT_INFO_IMAGE)
        code = IPLAY_ROTATION_CODE[image_player_rotation_step(info.image.orientation)];
    VMP_play_open(name, int(code | OPEN_PHOTO));
}

// The flag is tested as well as the event, so a tick after show_stop opens no further photo.
void show_tick(player& p, int32_t event)
{
    if (event != TIMER_UNREGISTER && (p.self().flags2 & SPLAY2_SHOW))
        show_next(p);
}

// Called on MSG_START and again when start() finds the applet running, since stop() has ended the
// show in between.
void show_start(player& p)
{
    // Without photos a fixed picture is opened and neither the flag nor the timer is set, so there
    // is no show to stop or restore.
    if (VMP_dmf_get_file_amount(ROOT_PHOTOS) <= 0) {
        const loop_rec::wide_names wide;
        VMP_play_open(SHOW_LOGO, int(OPEN_PHOTO));
        return;
    }
    // Must be read before the call for the last file moves the list, or show_stop would restore
    // the wrong photo.
    VMP_dmf_get_cur_file(ROOT_PHOTOS, p.st.saved_photo, VMP_PATH_UNITS);
    // On the last photo, so that the next is the first.
    char16_t last[VMP_PATH_UNITS]{};
    // Called for the move of the list, not for the name, which goes unused.
    VMP_dmf_get_last_file(ROOT_PHOTOS, last, VMP_PATH_UNITS);
    p.self().flags2 |= SPLAY2_SHOW;
    // The cross-fade is set before the first photo opens, so that it applies to that photo too.
    VMP_play_set_xy(SHOW_FADE, SHOW_FADE_MS);
    show_next(p);
    app_timer_register(SLOT_SHOW, p.show_tick);
}

// May be called with no show running: it then resets the fade, unregisters the tick and returns.
void show_stop(player& p)
{
    VMP_play_set_xy(-1, -1);
    app_timer_unregister(SLOT_SHOW, p.show_tick);
    if (!(p.self().flags2 & SPLAY2_SHOW))
        return;
    p.self().flags2 &= ~SPLAY2_SHOW;
    // Only the sound player puts the photo list back; an empty saved name means there was no
    // current photo to return to.
    if (p.kind.applet == APP_SOUND_PLAYER && p.st.saved_photo[0])
        VMP_dmf_set_cur_file(ROOT_PHOTOS, p.st.saved_photo);
}

// A refresh of the file lists starts them over at their last files: the player puts back the
// track it plays (the DCF list's player) and the photo its slide show is on, or the photo list's
// current file from before the show.
void lists_refreshed(player& p)
{
    // Only this player takes its tracks from the list that was refreshed; the audio player has a
    // list of its own.
    if (p.kind.applet == APP_SOUND_PLAYER && p.st.path[0])
        VMP_dmf_set_cur_file(ROOT_SOUNDS, p.st.path);
    char16_t* photo = (p.self().flags2 & SPLAY2_SHOW) ? p.st.show_photo : p.st.saved_photo;
    if (photo[0])
        VMP_dmf_set_cur_file(ROOT_PHOTOS, photo);
    // The state is set after both current files are back, and before the common code is told of
    // the refresh.
    sys_status.storage_state = DCF_READY;
    app_play_storage_refreshed();
}

// ---- the applet's front ---------------------------------------------------------------------------

int32_t start(player& p)
{
    applet_t& a = p.self();
    a.flags |= APPLET_ROOT_INIT;
    // First entry: state is prepared and MSG_START posted, and no track is opened until that
    // message arrives. Later calls skip this and so keep the volume and the track.
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        sys_status.player_active = 1;
        // The stored preference is on the speaker's scale of 0 to 7 and is spread over the page's
        // scale here.
        p.st.volume = sound_player_volume_of(app_pref_live()->volume);
        p.st.volume_dir = 0;
        p.st.line = NO_LINE;
        if (p.kind.lyrics)
            disp_set_osd_mode(0);
        VMP_config(STM_PLAY, STM_PHOTO_PLYR | STM_SOUND_PLYR);
        hmsg_snd(MSG_START);
        return 0;
    }
    // Return to a running player: the track is not touched, only the show and the displays are
    // brought back.
    if (p.running()) {
        show_start(p);
        app_osd_show_play_time();
        app_osd_show_total_time();
        VMP_gfx_show_obj(OSD_OBJ_PLAY_SPEED);
    }
    return 0;
}

// The screen, the volume timers and the slide show end in either case. With RUNNING still set the
// sound goes on and the state is kept for the next start().
int32_t stop(player& p)
{
    applet_t& a = p.self();
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    if (p.kind.lyrics) {
        app_timer_unregister(SLOT_VOLUME, p.volume_tick);
        app_timer_unregister(SLOT_VOLUME_HIDE, p.volume_hide);
    }
    show_stop(p);
    // The real end of the player: track, lyrics, flags, remaining timers and dialog are cleared,
    // so the next entry starts fresh.
    if (!(a.flags & APPLET_RUNNING)) {
        sys_status.player_active = 0;
        end_track(p);
        lyrics_free(p);
        p.st.play_state = SPLAY_STOPPED;
        a.flags &= ~(APPLET_BUSY | APP_DIALOG_OPEN);
        a.flags2 = 0;
        app_timer_unregister(SLOT_TIME, p.time_tick);
        app_timer_unregister(SLOT_DOTS, p.dots_tick);
        app_osd_hide_dialog();
    }
    return 0;
}

// Returns -1 for a refused message and 0 otherwise. An open dialog is asked first, then a running
// delete takes everything, and only then do the keys and events count.
int32_t on_message(player& p, hmsg_t msg)
{
    applet_t& a = p.self();
    if (app_play_refused(a, p.kind.name))
        return -1;
    if ((a.flags & APP_DIALOG_OPEN) && !(a.flags2 & SPLAY2_DELETING)) {
        // Caught ahead of the dialog, because the unplugging may remove the reason for the notice
        // being shown.
        if (msg == MSG_HDMI_OUT) {
            hdmi_out(p);
            return 0;
        }
        // A message the dialog does not take goes on to the switch below, so card and player
        // events still work under a question.
        if (dialog_message(p, msg) == 0)
            return 0;
    }
    if (a.flags2 & SPLAY2_DELETING) {
        if (msg == MW_EVT_ASYNC_DONE || msg == MW_EVT_ASYNC_FAILED)
            delete_done(p, msg == MW_EVT_ASYNC_DONE);
        // Other messages are dropped during a delete. The file operation is already over by then
        // and its answer is waiting in the queue.
        return 0;
    }
    // Taken once, before a case changes play_state.
    const bool stopped = p.st.play_state != SPLAY_PLAYING;
    switch (msg) {
    case MSG_START:
        // A repeated MSG_START is ignored, so the track is not opened a second time.
        if (!p.running()) {
            a.flags |= APPLET_RUNNING;
            if (!p.kind.lyrics)
                a.flags |= APPLET_BUSY;
            p.st.play_state = SPLAY_STOPPED;
            if (open_track(p, 0) == 0) {
                // Remembers the track really opened, after unplayable ones were passed over, as
                // the mark by which track_ended sees that the list has gone round.
                std::copy(std::begin(p.st.path), std::end(p.st.path), p.st.first);
                a.flags &= ~APPLET_BUSY;
                show_start(p);
            }
        }
        return 0;
    // Starts a stopped track, but ends a playing one and leaves the player; pausing is on KEY_UP.
    case KEY_CONFIRM:
        if (stopped) {
            play(p);
        } else {
            end_track(p);
            stop_and_leave(p);
        }
        return 0;
    // Pauses in both players, but resumes only in the one with lyrics.
    case KEY_UP:
        if (stopped && p.kind.lyrics)
            play(p);
        else if (!stopped)
            pause(p);
        return 0;
    case KEY_PREV:
    case KEY_NEXT: step(p, msg == KEY_PREV ? 2 : 1); return 0;
    case KEY_DOWN:
    case KEY_RECORD: return 0;
    case KEY_VOL_UP:
    case KEY_VOL_DOWN: volume_key(p, msg == KEY_VOL_UP); return 0;
    case REL_VOL_UP:
    case REL_VOL_DOWN: volume_release(p); return 0;
    case KEY_DELETE: delete_key(p); return 0;
    case KEY_MENU: a.switch_fn(APP_MENU); return 0;
    case KEY_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case HMSG_PLYR_EOS:
        // The decoder reports its stream ended when it is paused as well: only a track that
        // plays has come to its end.
        if (!stopped)
            track_ended(p);
        return 0;
    case HMSG_PLYR_STARTED: app_timer_register(SLOT_TIME, p.time_tick); return 0;
    case HMSG_PLYR_STOPPED: app_timer_unregister(SLOT_TIME, p.time_tick); return 0;
    case MSG_USB: app_play_usb_switch(a); return 0;
    case MSG_HDMI_IN:
        // The common jack handling goes first; hdmi_in then decides whether the current track can
        // continue.
        app_play_jack_message(msg, p.running());
        hdmi_in(p);
        return 0;
    // The files are out of reach in all three cases, so the track is ended and BUSY cleared before
    // leaving.
    case MSG_CARD_PULLED:
    case MSG_CARD_GONE:
    case MSG_CARD_RESET:
        end_track(p);
        a.flags &= ~APPLET_BUSY;
        back(p);
        return 0;
    case HMSG_APP_DEFERRED_SWITCH: app_play_deferred_switch(a); return 0;
    case MSG_REFRESHED: lists_refreshed(p); return 0;
    default: app_play_jack_message(msg, p.running()); return 0;
    }
}

// Ties the plain functions that dialogs and timers call to one player. The index selects the KINDS
// entry, whose applet leads to the record.
template <int I> struct hooks {
    static player& me() { return of(KINDS[I].applet); }
    static int32_t yes() { return delete_yes(me()); }
    static int32_t no() { return delete_no(me()); }
    static int32_t ok() { return failed_ok(me()); }
    static int32_t unsupported() { return unsupported_ok(me()); }
    static void time(int32_t e) { time_tick(me(), e); }
    static void dots(int32_t e) { dots_tick(me(), e); }
    static void vol(int32_t e) { volume_tick(me(), e); }
    static void hide(int32_t e) { volume_hide(me(), e); }
    static void show(int32_t e) { show_tick(me(), e); }
};

// Sets items and ticks but no dialogs, as the record is not yet at its final address in players.
template <int I> player make()
{
    using H = hooks<I>;
    player p{.kind = KINDS[I]};
    p.yes = {DLG_STR_YES, H::yes};
    p.no = {DLG_STR_NO, H::no};
    p.ok = {KINDS[I].ok_label, H::ok};
    p.unsupported_ok = {DLG_STR_OK, H::unsupported};
    p.time_tick = H::time;
    p.dots_tick = H::dots;
    p.volume_tick = H::vol;
    p.volume_hide = H::hide;
    p.show_tick = H::show;
    return p;
}

std::array<player, 2> players{make<0>(), make<1>()};

// Fills in the dialogs, which point at the record's own items; it must therefore run on the
// element in players and not on a copy.
void wire(player& p)
{
    p.st.line = NO_LINE;
    p.delete_q = {2, STR_DELETE_Q, 2, 2, 2, {&p.yes, &app_dialog_blank_item, &p.no}};
    p.failed = {1, STR_DELETE_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &p.ok}};
    p.unsupported = {8, SPLAY_STR_UNSUPPORTED, 3, 2, 2,
                     {&app_dialog_blank_item, &app_dialog_blank_item, &p.unsupported_ok}};
    p.progress = {447, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};
}

// Runs after players has been built, because it is defined later in the same source file.
struct wired {
    wired()
    {
        for (player& p : players)
            wire(p);
    }
} wired_once;

// Any id other than APP_SOUND_PLAYER gives the audio player's record.
player& of(int32_t applet) { return applet == APP_SOUND_PLAYER ? players[0] : players[1]; }

} // namespace

// Gives out the live state for writing, so a change made through it takes effect in the running
// player.
sound_player_state_t& sound_player_state(int32_t applet) { return of(applet).st; }

int32_t sound_player_on_message(hmsg_t msg) { return on_message(of(APP_SOUND_PLAYER), msg); }
int32_t sound_player_start() { return start(of(APP_SOUND_PLAYER)); }
int32_t sound_player_stop() { return stop(of(APP_SOUND_PLAYER)); }
int32_t audio_player_on_message(hmsg_t msg) { return on_message(of(APP_AUDIO_PLAYER), msg); }
int32_t audio_player_start() { return start(of(APP_AUDIO_PLAYER)); }
int32_t audio_player_stop() { return stop(of(APP_AUDIO_PLAYER)); }

// The result stays between 0 and SPLAY_VOLUME_MAX for a volume already in that range. With a step
// of 4, going down from 3 gives 0 and not -1.
int32_t sound_player_volume_step(int32_t volume, bool up, int32_t step)
{
    if (up)
        return std::min(volume + step, SPLAY_VOLUME_MAX);
    return volume <= step ? 0 : volume - step;
}

// Scales to 0 to 7, and adding half the divisor rounds to the nearest step. Full volume gives 7
// and exactly half gives 3.5, rounded to 4; a volume under a fourteenth of the maximum gives 0.
int32_t sound_player_speaker_volume(int32_t volume)
{
    constexpr int32_t SPEAKER_MAX = 7;
    const int32_t v = std::clamp(volume, 0, SPLAY_VOLUME_MAX);
    return (v * SPEAKER_MAX + SPLAY_VOLUME_MAX / 2) / SPLAY_VOLUME_MAX;
}

// The way back from the speaker's scale, rounded down. 0 gives 0, 7 gives SPLAY_VOLUME_MAX, and a
// stored 9 is taken as 7.
int32_t sound_player_volume_of(int32_t speaker)
{
    constexpr int32_t SPEAKER_MAX = 7;
    return std::clamp(speaker, 0, SPEAKER_MAX) * SPLAY_VOLUME_MAX / SPEAKER_MAX;
}

// Without HDMI any rate passes, even 0; with it only the three listed ones do.
bool sound_player_rate_ok(uint32_t rate, bool hdmi)
{
    return !hdmi || rate == 32000 || rate == 44100 || rate == 48000;
}

// Swaps the last three units for "lrc", so "D:\AUDIO\T01.WAV" gives "D:\AUDIO\T01.lrc". It does
// not look for the dot and so relies on a three-letter extension. A null or a name under four
// units gives an empty path, which lyrics_load takes as no lyrics.
std::u16string sound_player_lyrics_path(const char16_t* track)
{
    if (!track)
        return {};
    std::u16string s(track, std::char_traits<char16_t>::length(track));
    if (s.size() < 4)
        return {};
    s.replace(s.size() - 3, 3, u"lrc");
    return s;
}
