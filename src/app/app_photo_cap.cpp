// The photo capturer applet: the photo pipeline's preview, the two shutter stages, the muxer's
// and the card's events of a shot.
#include "src/app/app_photo_cap.h"

#include "src/app/app_car_rec.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_option.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_api_sensor.h"
#include "sim/kernel/itron.h"

namespace {

photo_cap_state_t g_state{};

applet_t& self() { return *app_applet_table[APP_PHOTO_CAPTURER]; }
app_pref_t& pref() { return *app_pref_live(); }

constexpr uint32_t PHOTO_PIPE = 0x50000000u;
// VMP_config targets and flags of the photo pipeline.
constexpr int TARGET_PREVIEW = 1, TARGET_STILL_PREVIEW = 2, TARGET_CAPTURE = 4;
constexpr uint32_t CAPTURE = 0x50010000u, CAPTURE_AEB = 0x50010008u;
constexpr uint32_t STILL_PREVIEW_AEB = 0x50000008u;
// The photo output's container: EXIF JPEG.
constexpr int PHOTO_OUTPUT = 2, PHOTO_FORMAT_EXIF = 5;

constexpr hmsg_t MSG_PREVIEW = 0x00000001u;
constexpr hmsg_t MSG_FLOCK = 0x00000003u;
constexpr hmsg_t MSG_MUXER_IDLE = 0x40030003u;
constexpr hmsg_t MSG_MUXER_BEEP = 0x40030005u;
constexpr hmsg_t MSG_CARD_FULL = 0x40060003u;
constexpr hmsg_t MSG_RUNOUT = 0x40060004u;
constexpr hmsg_t MSG_DCF_FAIL = 0x40060009u;
constexpr hmsg_t MSG_FILE_LIMIT = 0x4006000au;
constexpr hmsg_t MSG_IO_ERROR = 0x4006000cu;
constexpr hmsg_t MSG_MENU = 0xfffe0010u;
constexpr hmsg_t MSG_DISPLAY = 0xfffe001cu;
constexpr hmsg_t MSG_FACE_SHUTTER = 0xfffe0042u;
constexpr hmsg_t MSG_ZOOM_IN = HMSG_ZOOM_IN, MSG_ZOOM_OUT = HMSG_ZOOM_OUT;
constexpr hmsg_t MSG_ZOOM_IN_UP = HMSG_ZOOM_IN_UP, MSG_ZOOM_OUT_UP = HMSG_ZOOM_OUT_UP;
constexpr hmsg_t MSG_SNAP1_UP = 0xfffea00du;

constexpr int32_t CARD_LOW_SPACE = -4;
constexpr uint8_t PHOTO_QUALITY_AUTO = 3;
constexpr mw_cmd_t REC_GBLEND_ON = 0xba002058u;

// The record key is the full shutter; the pause and self-timer keys zoom.
hmsg_t remap(hmsg_t m)
{
    switch (m) {
    case 0xfffe000cu: return HMSG_USER_SNAP2_BUTTON;
    case 0xfffe0000u: return MSG_ZOOM_IN;
    case 0xfffe0001u: return MSG_ZOOM_OUT;
    case 0xfffea000u: return MSG_ZOOM_IN_UP;
    case 0xfffea001u: return MSG_ZOOM_OUT_UP;
    default: return m;
    }
}

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

void beep(uint32_t n) { app_play_beep(n); }
void warn(uint32_t n) { app_osd_show_warning(n, 1); }
bool storage_ready() { return sys_status.storage_state >= 2; }
bool running() { return (self().flags & PHOTO_CAP_RUNNING) != 0; }
bool writing() { return (self().flags2 & PHOTO_CAP2_WRITING) != 0; }
bool busy() { return (self().flags & PHOTO_CAP_BUSY) != 0; }

// A child applet (a menu) open over the capturer closes first.
void close_child()
{
    if (app_cur_index != APP_PHOTO_CAPTURER)
        app_cur_applet().switch_fn(APP_PHOTO_CAPTURER);
}

void back_to_preview()
{
    VMP_config(TARGET_PREVIEW, PHOTO_PIPE);
    sys_status.rec_state = 1;
}

void muxer_idle()
{
    applet_t& a = self();
    a.flags2 &= ~PHOTO_CAP2_WRITING;
    if (!(a.flags2 & PHOTO_CAP2_CAPTURING))
        a.flags &= ~(PHOTO_CAP_BUSY | PHOTO_CAP_CAPTURE);
    app_switch_pending_mode();
}

void preview_reached()
{
    applet_t& a = self();
    app_disp_enable_layer(1);
    if (!(a.flags & PHOTO_CAP_RUNNING)) {
        a.flags |= PHOTO_CAP_RUNNING;
        app_print_time_stamp("boot to photo preview");
        if (sys_status.pending_applet == APP_PHOTO_CAPTURER)
            sys_status.pending_applet = 0;
        app_check_special_mode();
        mw_recorder_cmd(REC_GBLEND_ON, mw_arg_t(mw_impl_ids().photo_recorder), 1);
        app_flashlight_apply();
    }
    if (a.flags & PHOTO_CAP_BUSY) {
        g_state.done_ms = now_ms();
        printk("write time elapsed : %f sec", double(g_state.done_ms - g_state.capture_ms) / 1000.0);
        a.flags &= ~PHOTO_CAP_ERROR;
        if (!writing())
            a.flags &= ~(PHOTO_CAP_BUSY | PHOTO_CAP_CAPTURE);
        a.flags2 &= ~(PHOTO_CAP2_CAPTURING | PHOTO_CAP2_REQUEST | PHOTO_CAP2_FLOCK);
        app_switch_pending_mode();
    }
    app_image_setup();
    app_set_photo_quality_control_cur();
}

// The first shutter stage: the still preview (3A lock) for the shot.
void half_press()
{
    applet_t& a = self();
    if (!storage_ready())
        return;
    close_child();
    if ((a.flags2 & PHOTO_CAP2_REQUEST) || !running() || busy() || sys_status.sensor_mode < 1 ||
        sys_status.sensor_mode > 19)
        return;
    if (app_card_check_recordable(1) == CARD_LOW_SPACE) {
        beep(4);
        warn(WARN_CARD_FULL);
        return;
    }
    VMP_config(TARGET_STILL_PREVIEW, pref().aeb ? STILL_PREVIEW_AEB : PHOTO_PIPE);
    a.flags |= PHOTO_CAP_BUSY;
    a.flags2 |= PHOTO_CAP2_CAPTURING | PHOTO_CAP2_REQUEST;
}

void half_release()
{
    applet_t& a = self();
    if (!storage_ready() || !(a.flags2 & PHOTO_CAP2_REQUEST) || g_state.countdown > 0)
        return;
    a.flags |= PHOTO_CAP_BUSY;
    back_to_preview();
    a.flags2 &= ~PHOTO_CAP2_REQUEST;
}

// The photos a shot takes: the capture count, or the bracketing's 3 or 5.
int32_t photos_needed()
{
    const uint8_t aeb = pref().aeb;
    return aeb == 1 ? 3 : aeb == 2 ? 5 : app_get_capture_count();
}

void take(uint32_t flag)
{
    applet_t& a = self();
    app_set_photo_preview_size(0);
    app_set_photo_quality();
    VMP_rec_cmd_2010(mw_arg_t(pref().aeb == 0 ? app_get_capture_count() : 1));
    a.flags2 |= PHOTO_CAP2_WRITING;
    g_state.capture_ms = now_ms();
    VMP_config(TARGET_CAPTURE, flag);
    bsp_gpio42_write(0);
    a.flags |= PHOTO_CAP_BUSY | PHOTO_CAP_CAPTURE;
    a.flags2 &= ~PHOTO_CAP2_REQUEST;
    g_state.last_capture = 2;
    sys_status.media_owner = 0x17;
}

// The full shutter (and the record key).
void full_press()
{
    applet_t& a = self();
    if (!storage_ready() || !running())
        return;
    close_child();
    if (sys_status.card_changed) {
        warn(WARN_CARD_PROTECTED);
        return;
    }
    if (app_card_check_recordable(1) == CARD_LOW_SPACE) {
        beep(4);
        warn(WARN_CARD_FULL);
        return;
    }
    // Without the first stage both stages come, in their order, through the queue.
    if (!(a.flags2 & PHOTO_CAP2_REQUEST)) {
        if (!busy()) {
            hmsg_snd(HMSG_USER_SNAP1_BUTTON);
            hmsg_snd(HMSG_USER_SNAP2_BUTTON);
        }
        return;
    }
    // The budget knows nothing before the size of a photo is known (photo_kb 0): no refusal then.
    if (pref().photo_quality == PHOTO_QUALITY_AUTO && pref().photo_kb != 0) {
        uint32_t remaining = 0;
        app_show_photo_remaining(&remaining);
        if (photos_needed() > int32_t(remaining)) {
            beep(4);
            warn(WARN_CARD_VOLUME_LIMIT);
            back_to_preview();
            a.flags2 &= ~(PHOTO_CAP2_REQUEST | PHOTO_CAP2_CAPTURING);
            a.flags &= ~PHOTO_CAP_BUSY;
            return;
        }
    }
    // The board's lens has no flash: the flash forms of the capture are never asked for.
    take(pref().aeb == 0 ? CAPTURE : CAPTURE_AEB);
}

// An error of the shot while it is written: the muxer's idle handling, the warning.
void shot_error(uint32_t warning, const char* message)
{
    if (!busy())
        return;
    if (message)
        printk("%s", message);
    beep(4);
    if (writing())
        muxer_idle();
    warn(warning);
}

// The card read again (the file manager's refresh over): the shutter is taken again, and the photo
// budget follows the card as it is now.
void storage_idle()
{
    if (!rec_storage_idle())
        return;
    app_set_photo_quality_control_cur();
    uint32_t remaining = 0;
    app_show_photo_remaining(&remaining);
}

void mode_change_stop()
{
    if (!busy())
        return;
    back_to_preview();
}

// The zoom keys zoom the preview while no shot is taken or written.
void zoom_press(hmsg_t msg)
{
    applet_t& a = self();
    if (app_cur_index != APP_PHOTO_CAPTURER || !running() || busy() || (a.flags2 & PHOTO_CAP2_DZOOM) ||
        !sys_status.zoom_capable)
        return;
    if (app_dzoom_key(msg) == 0)
        a.flags2 |= PHOTO_CAP2_DZOOM;
}

void menu_button()
{
    if (running() && !((self().flags2 & PHOTO_CAP2_CAPTURING) && app_find_busy() != 0) &&
        app_applet_available(APP_MENU))
        app_cur_applet().switch_fn(APP_MENU);
}

} // namespace

photo_cap_state_t& photo_cap_state() { return g_state; }

int32_t photo_cap_on_message(hmsg_t msg)
{
    msg = remap(msg);
    applet_t& a = self();
    if (!(a.flags & PHOTO_CAP_ACTIVE)) {
        printk("Photo capturer handles message for other application!");
        return -1;
    }
    switch (msg) {
    case MSG_PREVIEW: preview_reached(); return 0;
    case MSG_FLOCK: a.flags2 |= PHOTO_CAP2_FLOCK; return 0;
    case MSG_MUXER_IDLE: muxer_idle(); return 0;
    case MSG_MUXER_BEEP:
        beep(5);
        bsp_gpio42_write(1);
        return 0;
    case MSG_CARD_FULL: shot_error(WARN_CARD_FULL, nullptr); return 0;
    case MSG_RUNOUT:
    case MSG_FILE_LIMIT: shot_error(WARN_LOW_SPEED_CARD, "REC: RUNOUT MEMORY"); return 0;
    case MSG_DCF_FAIL:
        if (busy() && writing())
            muxer_idle();
        return 0;
    case MSG_IO_ERROR:
        if (busy())
            a.flags |= PHOTO_CAP_ERROR;
        shot_error(WARN_STORAGE_IO, "REC: STORAGE IO ERROR");
        return 0;
    // Without these a capturer current while the card is read again never learns that it is
    // ready (no shot after a card change), nor that it is being read (a shot into the refresh).
    case HMSG_STORAGE_BUSY_CAR: rec_storage_busy(); return 0;
    case HMSG_STORAGE_IDLE: storage_idle(); return 0;
    case HMSG_APP_DEFERRED_SWITCH: mode_change_stop(); return 0;
    case HMSG_USER_SNAP1_BUTTON: half_press(); return 0;
    case HMSG_USER_SNAP2_BUTTON: full_press(); return 0;
    case MSG_SNAP1_UP: half_release(); return 0;
    case MSG_MENU: menu_button(); return 0;
    case MSG_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case MSG_ZOOM_IN:
    case MSG_ZOOM_OUT: zoom_press(msg); return 0;
    case MSG_ZOOM_IN_UP:
    case MSG_ZOOM_OUT_UP:
        if (a.flags2 & PHOTO_CAP2_DZOOM) {
            app_dzoom_key(msg);
            a.flags2 &= ~PHOTO_CAP2_DZOOM;
        }
        return 0;
    case MSG_FACE_SHUTTER:
        // The face shutter is not part of this build: the key is taken and changes nothing.
        return 0;
    default: return 0;
    }
}

int32_t photo_cap_start()
{
    applet_t& a = self();
    app_pref_t& p = pref();
    g_state.last_capture = 0;
    if (!(a.flags & PHOTO_CAP_STARTED)) {
        a.flags |= PHOTO_CAP_STARTED;
        p.mode = 2;
    }
    if (!(a.flags & PHOTO_CAP_ACTIVE)) {
        a.flags |= PHOTO_CAP_ACTIVE;
        app_disp_disable_layer(1);
        sys_status.preview_input = 1;
        app_config_video_input();
        app_yuv_input_check();
        VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
        VMP_rec_set_mux_format(PHOTO_OUTPUT, PHOTO_FORMAT_EXIF);
        back_to_preview();
        sys_status.rec_state = 0;
        p.mode = 2;
        sys_status.media_owner = 0xff;
        // The setup pages of a still camera: image, setup, photo and encoder pages.
        menu_set_enabled(0x2 | 0x4 | 0x20 | 0x40 | 0x80);
    }
    if (running() && storage_ready()) {
        app_set_photo_quality_control_cur();
        uint32_t remaining = 0;
        app_show_photo_remaining(&remaining);
    }
    if (!(a.flags2 & PHOTO_CAP2_REQUEST) && !writing())
        a.flags &= ~PHOTO_CAP_BUSY;
    return 0;
}

int32_t photo_cap_stop()
{
    applet_t& a = self();
    if (!(a.flags & PHOTO_CAP_RUNNING))
        sys_status.rec_state = 0;
    a.flags &= ~(PHOTO_CAP_ACTIVE | PHOTO_CAP_RUNNING);
    app_osd_hide_blink_icon();
    return 0;
}
