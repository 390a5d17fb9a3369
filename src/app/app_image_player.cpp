// The image player's messages, keys, rotation saving, deletion and slide show. A photo is
// opened with the rotation its EXIF orientation asks for; the player answers "shown" or "failed"
// by message, and until then no other photo is opened.
#include "src/app/app_image_player.h"

#include <algorithm>
#include <string>

#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_loop_internal.h"
#include "src/app/app_menu.h"
#include "src/app/app_mw_edit.h"
#include "src/app/app_media_player.h"
#include "src/app/app_osd.h"
#include "src/app/app_play_common.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_async_op.h"
#include "src/mw/player/plyr_core.h"
#include "src/ui/display.h"
#include "sim/kernel/itron.h"

namespace {

constexpr uint32_t ROOT_PHOTOS = 0;
constexpr uint32_t DIALOG_OPEN = APP_DIALOG_OPEN;
// Each handler has a slot of its own: key_tick on SLOT_REPEAT, dots_tick on SLOT_DOTS and
// show_step on SLOT_SHOW, so taking one off leaves the others running.
constexpr uint32_t SLOT_REPEAT = 2, SLOT_DOTS = 3, SLOT_SHOW = 5;
constexpr int PLAY_STOP = 304;
constexpr uint32_t OPEN_PHOTO = 100;
constexpr uint32_t STR_CARD_PROTECTED = 47, STR_DELETE_Q = 436, STR_DELETE_FAILED = 449, STR_READ_ONLY = 450;
constexpr int32_t BLINK_TICKS = 5;
// The slide show's cross-fade: strength and length in ms.
constexpr int SHOW_FADE = 255, SHOW_FADE_MS = 1000;

constexpr hmsg_t KEY_UP = 0xfffe0000u, KEY_DOWN = 0xfffe0001u, KEY_PREV = 0xfffe0002u, KEY_NEXT = 0xfffe0003u;
constexpr hmsg_t KEY_ZOOM_IN = 0xfffe0008u, KEY_ZOOM_OUT = 0xfffe0009u, KEY_RECORD = 0xfffe000cu;
constexpr hmsg_t KEY_MENU = 0xfffe0010u, KEY_CONFIRM = 0xfffe0011u, KEY_DISPLAY = 0xfffe001cu, KEY_DELETE = 0xfffe0026u;
// A key's release is its press code plus 0xa000: zoom in is pressed as 0xfffe0008 and released as
// 0xfffea008.
constexpr hmsg_t REL_UP = 0xfffea000u, REL_DOWN = 0xfffea001u, REL_PREV = 0xfffea002u, REL_NEXT = 0xfffea003u;
constexpr hmsg_t REL_ZOOM_IN = 0xfffea008u, REL_ZOOM_OUT = 0xfffea009u;
constexpr hmsg_t MSG_START = 7, MSG_CARD_GONE = 0xf0020003u, MSG_CARD_RESET = 0xf0020004u, MSG_CARD_PULLED = 0xf0010001u;
// The messages that take the camera out of playback altogether (the mode key, the battery cover,
// the USB cable): a slide show is wound up and the player stopped on the way out.
constexpr hmsg_t LEAVING_MESSAGES[] = {0xfffe000fu, 0xfffe0027u, 0x00030001u};
// What the menu offers over a photo: the playback pages.
constexpr uint32_t MENU_PAGES_PLAYBACK = 0x10 | 0x20 | 0x40 | 0x80;

// The one state shared by the key, timer and message handlers. It is zero until
// image_player_open_file fills in the name, zoom, rotation and pan step.
image_player_ctx_t ctx{};

const app_dialog_item_t SAVE_YES{DLG_STR_YES, image_player_rotation_save};
const app_dialog_item_t SAVE_NO{DLG_STR_NO, image_player_rotation_undo};
const app_dialog_item_t DEL_YES{DLG_STR_YES, image_player_delete_yes};
const app_dialog_item_t DEL_NO{DLG_STR_NO, image_player_delete_no};
const app_dialog_item_t OK{DLG_STR_OK, image_player_notice_ok};
app_dialog_t save_q{2, IPLAY_STR_SAVE_Q, 2, 2, 2, {&SAVE_YES, &app_dialog_blank_item, &SAVE_NO}};
app_dialog_t delete_q{2, STR_DELETE_Q, 2, 2, 2, {&DEL_YES, &app_dialog_blank_item, &DEL_NO}};
// One box serves three texts, so the title is set before each opening, and image_player_notice_ok
// reads it back to decide what follows the OK.
app_dialog_t notice{1, STR_DELETE_FAILED, 3, 2, 2, {&app_dialog_blank_item, &app_dialog_blank_item, &OK}};
app_progress_t progress{447, DLG_DOTS, 0, 4, 0, &app_dialog_blank_item};

applet_t& self() { return *app_applet_table[APP_IMAGE_PLAYER]; }
bool running() { return self().flags & APPLET_RUNNING; }
bool zoomed() { return self().flags2 & IPLAY2_ZOOMED; }
bool showing() { return self().flags2 & IPLAY2_SHOW; }
bool decoding() { return self().flags2 & IPLAY2_DECODING; }


// The questions and notices that a key can answer. IPLAY2_DELETING is not among them: the progress
// box takes no keys and is closed by delete_done.
constexpr uint32_t DIALOG_BITS = IPLAY2_NOTICE | IPLAY2_CONFIRM | IPLAY2_SAVE_Q;

void show_dialog(app_dialog_t& d, uint32_t bit) { app_play_dialog_open(self(), d, bit, DIALOG_BITS); }

void close_dialog(uint32_t bit) { app_play_dialog_close(self(), bit); }

void blink_protected() { app_play_blink(STR_CARD_PROTECTED, BLINK_TICKS); }

// One step of the held key's direction. A zoom already at its limit asks the player for nothing,
// so no answer comes and the held key's repeat ends there, as a pan does at the picture's edge
// (the player refuses the move).
void repeat_step()
{
    switch (ctx.repeat_dir) {
    case 1:
    case 2: {
        const int32_t zoom = image_player_zoom_step(ctx.zoom, ctx.repeat_dir);
        // At 800, direction 1 is clamped back to 800, and at 100, direction 2 back to 100; either
        // way nothing is sent to the player.
        if (zoom == ctx.zoom)
            break;
        ctx.zoom = zoom;
        VMP_play_set_out_size(0, 0, mw_arg_t(ctx.zoom));
        // The flag follows the zoom, since the arrow keys pan only while it is set. A step out
        // from 110 to 100 clears it, and the previous and next keys open photos again.
        if (ctx.zoom > IPLAY_ZOOM_MIN)
            self().flags2 |= IPLAY2_ZOOMED;
        else
            self().flags2 &= ~IPLAY2_ZOOMED;
        app_osd_set_zoom_ratio(uint32_t(ctx.zoom));
        break;
    }
    case 3: VMP_play_set_out_size(0, -ctx.pan_step, mw_arg_t(ctx.zoom)); break;
    case 4: VMP_play_set_out_size(0, ctx.pan_step, mw_arg_t(ctx.zoom)); break;
    case 5: VMP_play_set_out_size(-ctx.pan_step, 0, mw_arg_t(ctx.zoom)); break;
    case 6: VMP_play_set_out_size(ctx.pan_step, 0, mw_arg_t(ctx.zoom)); break;
    default: break;
    }
}

// The key still held one tick after its first step: the second step, and from then on each of
// the player's "zoom done" answers asks for the next (zoom_done), as fast as the player redraws.
void key_tick(int32_t event)
{
    // The handler takes itself off the slot, so a press gets a single tick; the steps after it are
    // driven by the player's answers.
    app_timer_unregister(SLOT_REPEAT, key_tick);
    if (event == TIMER_UNREGISTER || ctx.repeat_dir == 0 || !running() || (self().flags & DIALOG_OPEN))
        return;
    ctx.repeat_done = 1;
    repeat_step();
}

// An answer that comes before key_tick has set repeat_done is ignored, so a short tap gives
// exactly one step. A release clears repeat_dir, which stops the chain even if an answer is still
// on its way.
void zoom_done()
{
    if (running() && !(self().flags & DIALOG_OPEN) && !showing() && ctx.repeat_done == 1 && ctx.repeat_dir != 0)
        repeat_step();
}

// A new press starts its own repeat: a tick still waiting from an earlier key is taken off first,
// so the second step comes one whole period after this press (registering a handler already on
// the slot would keep the earlier press's period running).
void hold(int32_t dir)
{
    app_timer_unregister(SLOT_REPEAT, key_tick);
    ctx.repeat_dir = dir;
    ctx.repeat_done = 0;
    repeat_step();
    app_timer_register(SLOT_REPEAT, key_tick);
}

// Harmless when no key is held, so the stop and card paths call it without checking.
void release()
{
    ctx.repeat_dir = 0;
    ctx.repeat_done = 0;
    app_timer_unregister(SLOT_REPEAT, key_tick);
}

void dots_tick(int32_t event)
{
    if (event != TIMER_UNREGISTER)
        app_osd_step_progress_dots(progress);
}

void show_step(int32_t event);

void send_transition(bool on) { VMP_play_cmd_223(on ? 1 : 0, IPLAY_TRANSITION_B, IPLAY_TRANSITION_C, 0); }

// A running slide show wound up: the transition command when the camera uses one, the fade set
// to xy (0 for the next photo shown without it, -1 taking it off the pipe), its tick gone.
void stop_show(int xy)
{
    if (sys_status.transition)
        send_transition(true);
    self().flags2 &= ~IPLAY2_SHOW;
    VMP_play_set_xy(xy, xy);
    app_timer_unregister(SLOT_SHOW, show_step);
}

// APPLET_BUSY stays set from photo to photo during a show, so it has to be dropped here before a
// mode switch that was waiting can be tried.
void end_show()
{
    stop_show(0);
    self().flags &= ~APPLET_BUSY;
    app_switch_pending_mode();
}

// The tick of the slide show. One that finds the last photo still decoding does nothing, so a slow
// photo stays on until a later tick.
void show_step(int32_t event)
{
    if (event == TIMER_UNREGISTER || !showing() || decoding())
        return;
    if (image_player_open_file(1) < 0) {
        end_show();
        return;
    }
    // With player_option 0 the show is a single round: it ends when the photo just opened is the
    // one it began with. With another value, only a failed open ends it here.
    if (app_pref_live()->player_option == 0 && app_play_same_name(ctx.cur_name, ctx.show_start_name))
        end_show();
}

void back()
{
    if (showing()) {
        stop_show(0);
        // With a decode still pending the busy flag is left for photo_shown, which drops it
        // because the show flag is already clear.
        if (!decoding())
            self().flags &= ~APPLET_BUSY;
    }
    app_play_leave(self(), APP_IMAGE_PLAYER);
}

// The photo's rows: the media player's own when it hosts this player, else this player's.
void show_rows()
{
    if (app_play_hosted())
        media_player_osd(3);
    else
        image_player_show_photo_rows(ROOT_PHOTOS, ctx.zoom);
}

// image_player_stop also runs when the menu covers the photo, and then the player must keep its
// state; the last message tells the two cases apart.
bool left_for_good()
{
    return std::find(std::begin(LEAVING_MESSAGES), std::end(LEAVING_MESSAGES), sys_status.last_msg) !=
           std::end(LEAVING_MESSAGES);
}

// The photo shown again at the rotation step rot (the player's turn command alone leaves the
// picture as it was).
void show_rotated()
{
    VMP_play_stop_send_432(IPLAY_ROTATION_CODE[ctx.rot]);
    const loop_rec::wide_names wide;
    // The rotation code is combined with the open mode: step 1 gives 0x1000 | 100 = 0x1064. The
    // decoding flag is set only if the open succeeds, as only then is an answer awaited.
    if (VMP_play_open(ctx.cur_name, int(IPLAY_ROTATION_CODE[ctx.rot] | OPEN_PHOTO)) >= 0) {
        self().flags |= APPLET_BUSY;
        self().flags2 |= IPLAY2_DECODING;
    }
}

// Turns one quarter on from the present step and compares it with the saved one. A photo opened at
// step 1 goes 2, 3, 0, 1; the fourth press brings it back to the saved step, so nothing is left to
// save.
void rotate()
{
    applet_t& a = self();
    if (showing())
        return;
    if (decoding())
        return;
    ctx.rot = (ctx.rot + 1) % 4;
    show_rotated();
    if (ctx.rot != ctx.rot_saved)
        a.flags2 |= IPLAY2_ROTATED;
    else
        a.flags2 &= ~IPLAY2_ROTATED;
}

// One key with several uses, tried in this order: leave the zoom, offer to save a turn, stop a
// running show, start a show. Each use returns or falls to the end, so a zoomed and turned photo
// needs two presses to reach the question.
int32_t confirm()
{
    applet_t& a = self();
    if (zoomed()) {
        release();
        ctx.zoom = IPLAY_ZOOM_MIN;
        VMP_play_set_out_size(0, 0, IPLAY_ZOOM_MIN);
        a.flags2 &= ~IPLAY2_ZOOMED;
        app_osd_set_zoom_ratio(IPLAY_ZOOM_MIN);
        return 0;
    }
    if ((a.flags2 & IPLAY2_ROTATED) && !(a.flags & DIALOG_OPEN)) {
        fmt_media_info_t info{};
        {
            // The inner braces end this object's life before a dialog is opened.
            const loop_rec::wide_names wide;
            VMP_get_media_info(ctx.cur_name, &info);
        }
        if (sys_status.card_changed) {
            blink_protected();
        } else if (info.kind == FMT_INFO_IMAGE && !info.image.no_orientation) {
            show_dialog(save_q, IPLAY2_SAVE_Q);
        } else {
            // The photo has no orientation to rewrite, so the turn can't be kept; OK on this
            // notice puts the picture back to the saved step.
            notice.title = IPLAY_STR_NO_EXIF;
            show_dialog(notice, IPLAY2_NOTICE);
        }
        return 0;
    }
    if (showing()) {
        a.flags2 &= ~IPLAY2_SHOW;
        VMP_play_set_xy(0, 0);
        app_timer_unregister(SLOT_SHOW, show_step);
        // Opens the current photo again without the fade. If that starts a decode, or one was
        // already pending, the busy flag is left below for photo_shown to drop.
        image_player_open_file(0);
    } else {
        if (decoding()) {
            printk("The previous jpeg has not decoded yet, Cannot doing slide show");
            return -1;
        }
        // A show needs at least two photos; with fewer, the key does nothing.
        if (VMP_dmf_get_file_amount(ROOT_PHOTOS) < 2)
            return 0;
        // The show flag and the fade are set before the first open so that it already counts as
        // part of the show, and both are taken back if the open fails.
        a.flags2 |= IPLAY2_SHOW;
        VMP_play_set_xy(SHOW_FADE, SHOW_FADE_MS);
        if (image_player_open_file(0) < 0) {
            a.flags2 &= ~IPLAY2_SHOW;
            VMP_play_set_xy(0, 0);
        } else {
            // Copied only after the open, because image_player_open_file may have moved past
            // unreadable files and cur_name now holds the photo really shown.
            std::copy(std::begin(ctx.cur_name), std::end(ctx.cur_name), ctx.show_start_name);
            app_timer_register(SLOT_SHOW, show_step);
            return 0;
        }
    }
    if (!decoding()) {
        a.flags &= ~APPLET_BUSY;
        app_switch_pending_mode();
    }
    return 0;
}

void delete_key()
{
    applet_t& a = self();
    if (a.child != 0)
        return;
    if (sys_status.card_changed) {
        blink_protected();
        return;
    }
    if (showing())
        stop_show(0);
    // Pressed while a photo of the show is decoding, the key only ends the show; the question
    // needs another press once the photo is there.
    if (!decoding() && !(a.flags & DIALOG_OPEN))
        show_dialog(delete_q, IPLAY2_CONFIRM);
}

// The player's answer to a successful open. Clearing the decoding flag is what lets the next photo
// be opened, turned or deleted.
void photo_shown()
{
    applet_t& a = self();
    show_rows();
    VMP_gfx_setup_osd();
    // During a show the busy flag is kept between photos; it is dropped where the show ends.
    if (!showing())
        a.flags &= ~APPLET_BUSY;
    a.flags2 &= ~IPLAY2_DECODING;
    // The answer can arrive when the player is no longer running, and then the flags are tidied
    // but no switch is tried.
    if (running())
        app_switch_pending_mode();
}

void delete_done(bool ok)
{
    applet_t& a = self();
    app_osd_set_delete_progress(1, 1);
    // The deleting state is cleared before the notice is opened. While IPLAY2_DELETING is set,
    // image_player_on_message swallows every other message, so the notice could not be answered.
    a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
    a.flags2 &= ~IPLAY2_DELETING;
    app_timer_unregister(SLOT_DOTS, dots_tick);
    app_osd_hide_progress_dialog(progress);
    if (!ok) {
        notice.title = STR_DELETE_FAILED;
        show_dialog(notice, IPLAY2_NOTICE);
        return;
    }
    if (VMP_dmf_get_file_amount(ROOT_PHOTOS) <= 0) {
        back();
        return;
    }
    // The list still has photos, so the one it now gives as current is opened in place of the
    // deleted one.
    image_player_open_file(0);
}

// Hands the message to whichever box is open. A result of 0 means the box used it; with another
// result, image_player_on_message treats it as an ordinary message.
int32_t dialog_message(hmsg_t msg)
{
    const uint32_t f2 = self().flags2;
    if (f2 & IPLAY2_NOTICE)
        return app_dialog_on_message(notice, msg);
    if (f2 & IPLAY2_CONFIRM)
        return app_dialog_on_message(delete_q, msg);
    if (f2 & IPLAY2_SAVE_Q)
        return app_dialog_on_message(save_q, msg);
    return -1;
}

} // namespace

image_player_ctx_t& image_player_ctx() { return ctx; }

// The reverse of IPLAY_EXIF_ORIENTATION: step 1 is written as 6, and 6 is read back as 1. The
// mirrored orientations 2, 4, 5 and 7 are shown unturned.
int32_t image_player_rotation_step(uint32_t orientation)
{
    switch (orientation) {
    case 3: return 2;
    case 6: return 1;
    case 8: return 3;
    default: return 0;
    }
}

// Only exact speeds match: 400 gives 4, but 125 gives 0 and not its nearest neighbour.
uint8_t image_player_iso_icon(uint32_t iso)
{
    for (const image_player_iso_icon_t& e : IPLAY_ISO_ICONS)
        if (e.iso == iso)
            return e.icon;
    return 0;
}

void image_player_show_photo_rows(uint32_t root, int32_t zoom)
{
    VMP_gfx_set_obj_bitmap(IPLAY_OBJ_PICTURE, IPLAY_BMP_PICTURE);
    VMP_gfx_show_obj(IPLAY_OBJ_PICTURE);
    app_osd_set_file_path_source(app_play_cur_path);
    app_osd_set_file_info(root);
    VMP_gfx_show_obj(IPLAY_OBJ_INFO);
    app_osd_show_video_size_icon(IPLAY_OBJ_SIZE);
    // The ISO icon is the one image_player_open_file stored for the photo it opened last.
    app_osd_show_mode_icon(IPLAY_OBJ_MODE, sys_status.iso_icon);
    VMP_gfx_show_obj(IPLAY_OBJ_MODE);
    app_osd_set_zoom_ratio(uint32_t(zoom));
}

// A direction other than 1 counts as out. The result equals the zoom passed in when the limit is
// reached, which repeat_step uses to stop.
int32_t image_player_zoom_step(int32_t zoom, int32_t direction)
{
    const int32_t next = direction == 1 ? zoom + IPLAY_ZOOM_STEP : zoom - IPLAY_ZOOM_STEP;
    return std::clamp(next, IPLAY_ZOOM_MIN, IPLAY_ZOOM_MAX);
}

// Finds an image, resets zoom and rotation for it and starts its decode; the picture is there only
// when the player's message arrives. It refuses with -1 before MSG_START has been handled or while
// a decode is pending. cur_name is overwritten by the search even if no image is found.
int32_t image_player_open_file(int32_t direction)
{
    applet_t& a = self();
    if (!running()) {
        if (!showing())
            printk("VMP_config has not complete.");
        return -1;
    }
    if (decoding()) {
        printk("The previous jpeg has not decoded yet.");
        return -1;
    }
    const int n = std::max(VMP_dmf_get_file_amount(ROOT_PHOTOS), 0);
    fmt_media_info_t info{};
    bool found = false;
    // Files that can't be read or aren't images are skipped. Direction 0 tries the current file
    // first and then moves forward; with 3 files that is the current one and up to 3 more. The
    // bound ends the search when no file qualifies.
    for (int i = 0; i <= n && !found; ++i) {
        if (direction == 2)
            VMP_dmf_get_prev_file(ROOT_PHOTOS, ctx.cur_name, VMP_PATH_UNITS);
        else if (direction == 1 || i > 0)
            VMP_dmf_get_next_file(ROOT_PHOTOS, ctx.cur_name, VMP_PATH_UNITS);
        else
            VMP_dmf_get_cur_file(ROOT_PHOTOS, ctx.cur_name, VMP_PATH_UNITS);
        const loop_rec::wide_names wide;
        // Cleared for each try, so a failed read can't leave the previous file's details behind.
        info = fmt_media_info_t{};
        found = VMP_get_media_info(ctx.cur_name, &info) >= 0 && info.kind == FMT_INFO_IMAGE;
    }
    if (!found) {
        printk("No valid files.");
        return -1;
    }
    sys_status.pic_width = uint16_t(info.image.width);
    sys_status.pic_height = uint16_t(info.image.height);
    sys_status.iso_icon = image_player_iso_icon(info.image.iso);
    // A 32nd of the height, rounded up to a multiple of 4: a height of 3000 gives 93, then 96.
    ctx.pan_step = ((int32_t(info.image.height) >> 5) + 3) & ~3;
    ctx.zoom = IPLAY_ZOOM_MIN;
    a.flags2 &= ~(IPLAY2_ZOOMED | IPLAY2_ROTATED);
    // Both start equal, so a photo turned only by its EXIF orientation doesn't count as changed.
    ctx.rot = ctx.rot_saved = image_player_rotation_step(info.image.orientation);
    printk("Start playing %s", app_play_ascii(ctx.cur_name).c_str());
    const loop_rec::wide_names wide;
    if (VMP_play_open(ctx.cur_name, int(IPLAY_ROTATION_CODE[ctx.rot] | OPEN_PHOTO)) < 0)
        return -1;
    // Set only once the open has succeeded. The "shown" or "failed" message clears them, so
    // setting them after a refused open would block later photos.
    a.flags |= APPLET_BUSY;
    a.flags2 |= IPLAY2_DECODING;
    return 0;
}

// Writes the orientation for the present step, so step 3 is stored as 8. The photo isn't opened
// again, since it is already shown that way.
int32_t image_player_rotation_save()
{
    close_dialog(IPLAY2_SAVE_Q);
    if (app_editor_set_file_orientation(ctx.cur_name, IPLAY_EXIF_ORIENTATION[ctx.rot]) < 0) {
        notice.title = IPLAY_STR_NO_EXIF;
        show_dialog(notice, IPLAY2_NOTICE);
        return 0;
    }
    // Later turns are now measured from the step just written.
    ctx.rot_saved = ctx.rot;
    self().flags2 &= ~IPLAY2_ROTATED;
    return 0;
}

int32_t image_player_rotation_undo()
{
    close_dialog(IPLAY2_SAVE_Q);
    self().flags2 &= ~IPLAY2_ROTATED;
    // Has to come before show_rotated, which takes the step from ctx.rot.
    ctx.rot = ctx.rot_saved;
    show_rotated();
    return 0;
}

// Refuses a read-only photo with a notice; otherwise it shows the progress box, deletes the file
// and leaves the rest to delete_done.
int32_t image_player_delete_yes()
{
    applet_t& a = self();
    close_dialog(IPLAY2_CONFIRM);
    uint32_t mode = 0;
    VMP_dmf_get_file_mode(ROOT_PHOTOS, ctx.cur_name, mw_arg_t(&mode));
    if (mode == 1) {
        notice.title = STR_READ_ONLY;
        show_dialog(notice, IPLAY2_NOTICE);
        return 0;
    }
    a.flags |= APPLET_BUSY | DIALOG_OPEN;
    // From here image_player_on_message lets through only the two result messages.
    a.flags2 |= IPLAY2_DELETING;
    app_osd_show_progress_dialog(progress);
    app_timer_register(SLOT_DOTS, dots_tick);
    const int r = VMP_dmf_del_file(ROOT_PHOTOS, ctx.cur_name);
    // The deletion has already returned, but its result is posted as a message, so delete_done
    // runs from the message handler and not inside the dialog's choice.
    hmsg_snd(r >= 0 ? MW_EVT_ASYNC_DONE : MW_EVT_ASYNC_FAILED);
    return 0;
}

int32_t image_player_delete_no()
{
    close_dialog(IPLAY2_CONFIRM);
    return 0;
}

int32_t image_player_notice_ok()
{
    const uint32_t title = notice.title;
    close_dialog(IPLAY2_NOTICE);
    // After the read-only notice the current photo is opened again; after the EXIF notice the turn
    // is undone; after a failed deletion nothing more is done.
    if (title == STR_READ_ONLY)
        image_player_open_file(0);
    else if (title == IPLAY_STR_NO_EXIF)
        image_player_rotation_undo();
    notice.title = STR_DELETE_FAILED;
    return 0;
}

// Has two cases: the first start configures the player, and a later one, with the applet still
// active, only brings back the transition and the rows.
int32_t image_player_start()
{
    applet_t& a = self();
    a.flags |= APPLET_ROOT_INIT;
    if (!(a.flags & APPLET_ACTIVE)) {
        a.flags |= APPLET_ACTIVE;
        sys_status.player_active = 1;
        VMP_config(STM_PLAY, STM_PHOTO_PLYR);
        ctx.rot = 0;
        menu_set_enabled(MENU_PAGES_PLAYBACK);
        VMP_gfx_set_obj_bitmap(IPLAY_OBJ_PICTURE, IPLAY_BMP_PICTURE);
        // The first photo is opened when this message is handled, after start has returned;
        // APPLET_RUNNING is set there too.
        hmsg_snd(MSG_START);
        return 0;
    }
    if (running()) {
        // Back from the menu: the photo comes back with or without the transition, its rows
        // with it.
        send_transition(sys_status.transition != 0);
        show_rows();
    }
    return 0;
}

// Run both when the player is covered and when it ends. While APPLET_RUNNING is still set, the
// active flag and the photo's state are kept for the next image_player_start.
int32_t image_player_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    VMP_gfx_setup_osd();
    release();
    // Out of playback altogether: a slide show is wound up before the player stops, so the pipe
    // keeps no fade for whoever takes it next.
    if (left_for_good()) {
        if (showing())
            stop_show(-1);
        a.flags &= ~APPLET_BUSY;
        a.flags2 &= ~IPLAY2_DECODING;
        VMP_play_do_op(PLAY_STOP, 0);
    }
    if (!(a.flags & APPLET_RUNNING)) {
        sys_status.player_active = 0;
        a.flags &= ~(APPLET_BUSY | DIALOG_OPEN);
        // Clears the show, zoom, rotation and dialog bits together, so the next start finds no
        // state from this run.
        a.flags2 = 0;
        VMP_play_do_op(PLAY_STOP, 0);
        app_timer_unregister(SLOT_DOTS, dots_tick);
        app_timer_unregister(SLOT_SHOW, show_step);
        app_osd_hide_dialog();
    }
    return 0;
}

int32_t image_player_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (app_play_refused(a, "Image Player"))
        return -1;
    // An open box sees the message first. A running deletion also sets DIALOG_OPEN but has no box
    // to answer, so it is left out here and handled below.
    if ((a.flags & DIALOG_OPEN) && !(a.flags2 & IPLAY2_DELETING) && dialog_message(msg) == 0)
        return 0;
    if (a.flags2 & IPLAY2_DELETING) {
        if (msg == MW_EVT_ASYNC_DONE || msg == MW_EVT_ASYNC_FAILED)
            delete_done(msg == MW_EVT_ASYNC_DONE);
        return 0;
    }
    switch (msg) {
    case MSG_START:
        // A repeated start message is ignored once the player runs.
        if (!running()) {
            a.flags |= APPLET_RUNNING;
            sys_status.has_audio = 1;
            disp_set_osd_mode(0);
            if (image_player_open_file(0) < 0)
                back();
        }
        return 0;
    case KEY_CONFIRM: confirm(); return 0;
    case KEY_PREV:
    case KEY_NEXT:
        if (showing())
            return 0;
        if (zoomed())
            hold(msg == KEY_PREV ? 5 : 6);
        else
            image_player_open_file(msg == KEY_PREV ? 2 : 1);
        return 0;
    case KEY_UP:
        if (zoomed())
            hold(3);
        else
            back();
        return 0;
    case KEY_DOWN:
        if (zoomed())
            hold(4);
        else if (a.child == 0 && sys_status.card_changed)
            blink_protected();
        return 0;
    case KEY_ZOOM_IN:
    case KEY_ZOOM_OUT:
        if (!showing())
            hold(msg == KEY_ZOOM_IN ? 1 : 2);
        return 0;
    // The zoom keys release without looking at the zoom flag, because zooming out to 100 clears
    // that flag while the key is still held.
    case REL_ZOOM_IN:
    case REL_ZOOM_OUT:
    case REL_NEXT:
        release();
        return 0;
    case REL_UP:
    case REL_DOWN:
    case REL_PREV:
        if (zoomed())
            release();
        return 0;
    case KEY_RECORD: rotate(); return 0;
    case KEY_DELETE: delete_key(); return 0;
    case KEY_MENU:
        app_play_beep_wait(2);
        a.switch_fn(APP_MENU);
        return 0;
    case KEY_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case HMSG_PLYR_PHOTO_DECODED: photo_shown(); return 0;
    case HMSG_PLYR_PHOTO_ZOOMED: zoom_done(); return 0;
    case HMSG_PLYR_OPEN_FAILED:
        // No "shown" message follows a failed open, so both flags are dropped here, before back
        // looks at the decoding flag.
        a.flags &= ~APPLET_BUSY;
        a.flags2 &= ~IPLAY2_DECODING;
        back();
        return 0;
    case MSG_CARD_PULLED:
        printk("Illegal operation: Remove card during IO/busy");
        [[fallthrough]];
    case MSG_CARD_RESET:
        release();
        // The zoom flag goes at once, so later arrow keys are no longer taken as pans of a photo
        // whose card is gone.
        a.flags2 &= ~IPLAY2_ZOOMED;
        back();
        return 0;
    case MSG_CARD_GONE:
        if (running()) {
            release();
            back();
        }
        return 0;
    case HMSG_APP_DEFERRED_SWITCH: app_play_deferred_switch(a); return 0;
    default:
        app_play_jack_message(msg, running());
        return 0;
    }
}
