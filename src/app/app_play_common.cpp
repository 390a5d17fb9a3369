/*
 * Gives the playback applets their shared behaviour by working on the caller's applet flags, on
 * sys_status and on the file manager's lists. The one variable kept here is the blink countdown of
 * the message line. A file of the mixed list is first classified by kind, and that kind then
 * decides in which player list it becomes current. A movie player's system messages enter one
 * dispatcher, which hands them to the card, USB, jack and deferred-switch helpers. Pause, resume
 * and stop keep APPLET_BUSY in step with the playback, and a deferred switch acts only while that
 * flag is set.
 */
#include "src/app/app_play_common.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_video_player.h"
#include "src/mw/player/plyr_core.h"
#include "sim/kernel/itron.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_player.h"

namespace {

constexpr uint32_t SLOT_BLINK = 2, OBJ_MESSAGE = 61;

// Falls by one per timer tick; an odd value hides the text, an even one shows it, and 0 ends the
// blink.
int32_t blink_left = 0;

void blink_tick(int32_t event)
{
    // Both ways of ending, the countdown running out and app_play_blink_stop, only unregister the
    // timer; the text is hidden here, on the event that follows.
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
    // The extra one puts the end on the tick after the last blink step. With ticks 3 the count
    // starts at 4: the ticks hide at 3, show at 2, hide at 1 and unregister at 0.
    blink_left = ticks + 1;
    app_timer_register(SLOT_BLINK, blink_tick);
}

void app_play_blink_stop() { app_timer_unregister(SLOT_BLINK, blink_tick); }

void app_play_card_pulled()
{
    printk("Illegal operation: Remove card during IO/busy");
    uint32_t drive = 0;
    const int32_t slot = app_get_active_slot(&drive);
    if (slot > 0) {
        sys_status.card_state = -1;
        // The slot number, counted from 1, goes into the second byte: slot 1 posts 0x00010001,
        // slot 2 posts 0x00010101.
        hmsg_snd(0x00010001u + 0x100u * uint32_t(slot - 1));
    } else {
        app_osd_hide_msg_box();
    }
}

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
    // There is room for one pending event, so a later one replaces an earlier one that was not yet
    // handled.
    if (!running)
        sys_status.pending_jack_msg = msg;
    else
        app_jack_output_change(msg);
    return true;
}

bool app_play_read_only(uint32_t media, char16_t* name)
{
    uint32_t mode = 0;
    VMP_dmf_get_file_mode(media, name, mw_arg_t(&mode));
    return mode == 1;
}

bool app_play_movie_or_photo(const char16_t* name)
{
    constexpr int MOVIE = 1, PHOTO = 2;
    const loop_rec::wide_names wide;
    const int type = VMP_get_media_type(name);
    return type == MOVIE || type == PHOTO;
}

int32_t app_play_kind_of(const char16_t* name)
{
    if (!name || !name[0])
        return APP_PLAY_KIND_NONE;
    fmt_media_info_t info{};
    {
        // The inner block ends the life of wide right after the media query, so the decoder check
        // below runs without it.
        const loop_rec::wide_names wide;
        if (VMP_get_media_info(name, &info) < 0)
            return APP_PLAY_KIND_NONE;
    }
    // A video the decoder cannot take also fails the image test and ends as no kind. The cast
    // drops any fraction of the frame rate before the check.
    if (info.kind == FMT_INFO_VIDEO &&
        app_check_decode_capability(info.video.cabac, info.video.width, uint32_t(info.video.frame_rate)) == 0)
        return APP_PLAY_KIND_MOVIE;
    if (info.kind == FMT_INFO_IMAGE)
        return APP_PLAY_KIND_PHOTO;
    return APP_PLAY_KIND_NONE;
}

void app_play_make_own_current(int32_t kind, const char16_t* name)
{
    constexpr uint32_t ROOT_PHOTOS = 0, ROOT_MOVIES = 2;
    if (kind != APP_PLAY_KIND_MOVIE && kind != APP_PLAY_KIND_PHOTO)
        return;
    // The buffer starts zeroed and at most VMP_PATH_UNITS - 1 units are copied, so even a cut name
    // stays terminated. The name is read only after the kind test, so it must be a terminated
    // string for a movie or a photo.
    char16_t own[VMP_PATH_UNITS]{};
    std::char_traits<char16_t>::copy(own, name, std::min<size_t>(std::char_traits<char16_t>::length(name), VMP_PATH_UNITS - 1));
    VMP_dmf_set_cur_file(kind == APP_PLAY_KIND_MOVIE ? ROOT_MOVIES : ROOT_PHOTOS, own);
}

int32_t app_play_cur_path(uint32_t root, char16_t* out, size_t room)
{
    return VMP_dmf_get_cur_file(root, out, int(std::min<size_t>(room, VMP_PATH_UNITS))) >= 0 ? 0 : -1;
}

bool app_play_same_name(const char16_t* a, const char16_t* b)
{
    // The comparison covers all VMP_PATH_UNITS units and does not stop at the terminator. Both
    // buffers must be that long, and what follows the terminator counts too, so fill the rest with
    // zeros.
    return std::char_traits<char16_t>::compare(a, b, VMP_PATH_UNITS) == 0;
}

std::string app_play_ascii(const char16_t* name)
{
    std::string out;
    // The bound also ends a name that has no terminator within the path length. Each UTF-16 unit
    // gives one character, so a surrogate pair prints as two question marks.
    for (int i = 0; i < VMP_PATH_UNITS && name[i]; ++i)
        out += name[i] < 0x80 ? char(name[i]) : '?';
    return out;
}

bool app_play_hosted() { return (app_applet_table[APP_MEDIA_PLAYER]->flags & APPLET_ACTIVE) != 0; }

void app_play_leave(const applet_t& a, int32_t own_index)
{
    if (app_cur_index == own_index || app_cur_index == APP_MEDIA_PLAYER)
        a.switch_fn(int32_t(a.prev));
    else
        a.switch_fn(int32_t(sys_status.pending_applet));
}

bool app_play_delete_all(uint32_t media, int32_t total)
{
    // The names first: each delete moves the list's current file. The mixed list is walked over
    // all it holds, its movies and photos kept.
    const int32_t walk = media == APP_MEDIA_MIXED ? std::max(VMP_dmf_get_file_amount(media), 0) : std::max(total, 0);
    std::vector<std::array<char16_t, VMP_PATH_UNITS>> names;
    for (int32_t i = 0; i < walk; ++i) {
        std::array<char16_t, VMP_PATH_UNITS> name{};
        if (i == 0)
            VMP_dmf_get_first_file(media, name.data(), VMP_PATH_UNITS);
        else
            VMP_dmf_get_next_file(media, name.data(), VMP_PATH_UNITS);
        if (media != APP_MEDIA_MIXED || app_play_movie_or_photo(name.data()))
            names.push_back(name);
    }
    bool ok = true;
    uint32_t done = 0;
    for (auto& name : names) {
        app_osd_set_delete_progress(++done, uint32_t(names.size()));
        // A read-only file is skipped without counting as a failure, though the progress includes
        // it: of 5 names with 1 read-only, the progress still reaches 5 of 5. A failed delete is
        // remembered and the loop goes on with the remaining names.
        if (!app_play_read_only(media, name.data()) && VMP_dmf_del_file(media, name.data()) < 0)
            ok = false;
    }
    return ok;
}

void app_play_deferred_switch(applet_t& a)
{
    if (a.flags & APPLET_BUSY) {
        a.flags &= ~APPLET_BUSY;
        a.switch_fn(int32_t(sys_status.pending_applet));
    }
}

void app_play_usb_switch(applet_t& a)
{
    if (!app_can_switch_now())
        return;
    switch (app_pref_live()->usb_function) {
    case 1: a.switch_fn(40); break;
    case 2: a.switch_fn(36); break;
    default:
        sys_status.usb_active_flag = 1;
        a.switch_fn(APP_MSC);
        break;
    }
}

int32_t app_play_storage_refreshed()
{
    if (app_card_check_status() < 0) {
        sys_status.slot_present[0] = sys_status.slot_present[1] = sys_status.slot_present[2] = 0;
        return -1;
    }
    uint32_t drive = 0;
    app_get_active_slot(&drive);
    app_set_photo_quality_control(drive);
    app_set_photo_quality_control_cur();
    return 0;
}

bool app_play_movie_pause(applet_t& a)
{
    if (VMP_play_do_op(PLAY_OP_PAUSE, 0) < 0)
        return false;
    sys_status.play_state = 1;
    video_player_speed_icon();
    a.flags &= ~APPLET_BUSY;
    return true;
}

int32_t app_play_movie_resume(applet_t& a)
{
    // Any direction other than 2 plays forward. When the player refuses, the busy flag stays as it
    // was; play_state and the speed icon are left alone either way.
    const int r = VMP_play_do_op(sys_status.play_dir == 2 ? PLAY_OP_BACKWARD : PLAY_OP_FORWARD,
                                 mw_arg_t(sys_status.play_speed));
    if (r >= 0)
        a.flags |= APPLET_BUSY;
    return r;
}

bool app_play_movie_system_message(applet_t& a, hmsg_t msg, const app_play_timing_t& t)
{
    constexpr hmsg_t USB = 0x00030001u, CARD_PULLED = 0xf0010001u, CARD_GONE = 0xf0020003u, CARD_RESET = 0xf0020004u;
    switch (msg) {
    case HMSG_PLYR_STARTED:
        app_timer_register(t.slot, t.tick);
        a.flags2 |= t.bit;
        return true;
    case HMSG_PLYR_STOPPED:
        app_timer_unregister(t.slot, t.tick);
        a.flags2 &= ~t.bit;
        return true;
    case USB: app_play_usb_switch(a); return true;
    case CARD_PULLED: app_play_card_pulled(); return true;
    case HMSG_APP_DEFERRED_SWITCH: app_play_deferred_switch(a); return true;
    case CARD_GONE:
    case CARD_RESET: t.leave(); return true;
    // A message that nobody here knows also answers true, so the result does not tell a caller
    // whether the message meant anything.
    default:
        if (!app_play_jack_message(msg, a.flags & APPLET_RUNNING))
            dly_tsk(0);
        return true;
    }
}

void app_play_movie_step()
{
    constexpr int STEP_SHOW_MS = 200;
    sys_status.play_state = 2;
    VMP_play_do_op(PLAY_OP_STEP, sys_status.play_dir == 1 ? 1 : 0);
    video_player_speed_icon();
    VMP_gfx_setup_osd();
    // Blocks the calling task for the 200 ms during which the step state shows, so that task
    // handles no message until the state is back to paused.
    dly_tsk(STEP_SHOW_MS);
    sys_status.play_state = 1;
    video_player_speed_icon();
}

bool app_play_movie_stop(applet_t& a)
{
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    VMP_gfx_show_layer(0);
    // The caller must clear APPLET_RUNNING before a final stop. With the flag still set, only the
    // OSD is reset, and the playback and the busy flag stay untouched.
    if (a.flags & APPLET_RUNNING)
        return false;
    sys_status.player_active = 0;
    VMP_play_do_op(PLAY_OP_STOP, 0);
    a.flags &= ~APPLET_BUSY;
    return true;
}
