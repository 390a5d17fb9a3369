// The car recorder's message handling: the record and emergency keys, the microphone switch, the
// pipeline's return to preview, storage ready and busy, and the recorder's error events, each
// turned into a recording start or stop, an OSD warning and the state of the flag words.
#include <cstdio>

#include "src/app/app_applet.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_msg.h"
#include "src/app/app_option.h"
#include "src/app/app_stamp.h"
#include "src/app/app_stamp_clock.h"
#include "src/app/app_mw.h"
#include "src/app/app_pref.h"
#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_gps.h"
#include "src/app/app_loop_rec.h"
#include "src/app/app_setting.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/app/app_vio.h"
#include "src/app/app_video_player.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/fio/scardmgr.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr uint32_t SLOT_SECOND = 1;
constexpr uint32_t SLOT_BLINK = 3;
constexpr uint32_t SLOT_FAST = 4;
constexpr uint32_t SLOT_SECOND_B = 5;
constexpr uint32_t SLOT_SECOND_C = 6;
constexpr int32_t CARD_SD = 4;          // card_state of the SD card in slot 3
constexpr int32_t CARD_LOW_SPACE = -4;  // app_card_check_recordable: under 0x3000 KB free
constexpr uint32_t FULL_THRESHOLD_S = 320;
constexpr int32_t ERROR_CHECK_TICKS = 4;
constexpr uint32_t PIPE_RECORD = 5;
constexpr uint32_t PIPE_PREVIEW = 1;
constexpr uint32_t PIPE_NO_AUDIO = 0x00200000u;
constexpr uint8_t MEDIA_OWNER_CAR = 0x16;
constexpr uint32_t SELF_TIMER_SECONDS = 5;
constexpr mw_cmd_t REC_PREVIEW_READY = 0xba002058u;
constexpr uint32_t INDEX_LIMIT_RESTART_S = 600;
constexpr hmsg_t HMSG_EDTMGR_ILLEGAL_INTERVAL = 0x40090005u;
constexpr uint32_t HIGH_RATE_MODES_AFTER = 24; // video modes 25-27: 320 x 240 at 120-240 frames

applet_t& car() { return *app_applet_table[APP_CAR_RECORDER]; }
app_pref_t& pref() { return *app_pref_live(); }

bool recording() { return (car().flags & CAR_BUSY) != 0; }
bool child_open() { return car().child != 0; }

void beep(uint32_t n) { app_play_beep(n); }
void warn(uint32_t n) { app_osd_show_warning(n, n == CAR_WARN_REFRESH ? 2 : 1); }

void unregister_recording_handlers()
{
    app_timer_unregister(SLOT_SECOND, rec_car_led_handler);
    app_timer_unregister(SLOT_SECOND, rec_car_second_handler);
    app_timer_unregister(SLOT_SECOND_B, rec_car_second_handler);
    app_timer_unregister(SLOT_SECOND_C, rec_car_second_handler);
    app_timer_unregister(SLOT_FAST, rec_car_icon_anim_handler);
    stamp_clock_stop();
}

void show_count(int32_t n)
{
    car_osd_value(CAR_OBJ_COUNT_A, n);
    car_osd_value(CAR_OBJ_COUNT_B, n);
    car_osd_show(CAR_OBJ_COUNT_A);
    car_osd_show(CAR_OBJ_COUNT_B);
}

void hide_count()
{
    car_osd_hide(CAR_OBJ_COUNT_A);
    car_osd_hide(CAR_OBJ_COUNT_B);
}

void self_timer_disarm()
{
    car().flags2 &= ~(CAR2_SELF_ARMED | CAR2_SELF_RUNNING);
    hide_count();
    app_timer_unregister(SLOT_SECOND, rec_car_self_timer_handler);
}

// A card too small for the loop's reserve and two clips: the loop would stop at the first full
// card with nothing it may delete. No recording; the warning stays until another card comes.
void card_too_small(uint32_t split)
{
    printk("REC: card too small for loop recording, split_interval = 0x%02X", unsigned(split));
    beep(4);
    car().flags2 &= ~CAR2_ERR_RESTART;
    app_osd_show_warning(CAR_WARN_VOLUME_LIMIT, 2);
}

// Recording starts: the encoder set-up for this clip series, the handlers, the pipeline to record.
void start_recording()
{
    rec_car_sensor_t& s = rec_car_sensor();
    app_pref_t& p = pref();
    app_set_codec_input(p.audio_record);
    VMP_rec_cmd_2012(0x5f);
    if (sys_status.rec_state == 1 && sys_status.disp_mode_mapped == 0)
        VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
    const bool fast_cavlc =
        sys_status.decode_fast_core && (p.video_resolution == 11 || p.video_resolution == 15);
    app_rec_set_cavlc(fast_cavlc ? 1 : 0);
    app_set_gop_structure();
    app_rc_qmode_selector();
    app_set_split();
    // The split just stored the boot line's interval in the preference: the loop's reserve and
    // its rules follow the clips recorded from now on, not the shop's interval.
    s.split_interval = rec_car_refresh_split();
    if (!rec_car_card_holds_loop(s.split_interval)) {
        card_too_small(s.split_interval);
        return;
    }
    app_set_dual_stream();
    s.rec_seconds = 0;
    app_rec_set_piv_option(1);
    app_rec_cmd_2021(0);
    app_timer_register(SLOT_SECOND, rec_car_led_handler);
    app_timer_register(SLOT_SECOND, rec_car_second_handler);
    car().flags |= CAR_RECORDING;
    car().flags2 |= CAR2_MOVIE;
    // Recording again: an error stop's restart is done.
    car().flags2 &= ~CAR2_ERR_RESTART;
    s.last_capture = 1;
    sys_status.media_owner = MEDIA_OWNER_CAR;
    s.pause_state = 1;
    if (p.audpower == 1)
        app_audio_line_path(0, s.meter_channels);
    rec_car_sensor_osd_update(2);
    app_timer_register(SLOT_FAST, rec_car_icon_anim_handler);
    if (!(p.pre_record == 1 && sys_status.rec_state == 2)) {
        // The last recording's layers and what the stamp remembers of its texts go first: every
        // text is drawn again for this clip.
        if (p.stamp_mode != 0 || sys_status.stamp_debug || sys_status.stamp_logo || sys_status.stamp_status)
            app_stamp_clear_movie();
        sys_status.date_relayout = 1;
        sys_status.gps_relayout = 1;
        stamp_setup(1);
        if (sys_status.stamp_debug)
            stamp_blend_test(STAMP_KIND_MOVIE);
        if (sys_status.stamp_logo)
            stamp_logo_setup();
    }
    stamp_clock_start(rec_car_stamp_second);
    VMP_config(int(PIPE_RECORD), STM_PIPE_AV | (p.time_lapse != 0 ? PIPE_NO_AUDIO : 0));
    sys_status.rec_state = 3;
    if (p.audpower == 1)
        app_audio_line_path2(1, s.meter_channels);
}

// The stop of a recording the user asked for: the pipeline goes back to preview and the clip is
// closed; the preview event finishes the stop.
} // namespace

void rec_car_request_stop()
{
    applet_t& a = car();
    if (!(a.flags2 & CAR2_MOVIE))
        return;
    if (a.flags2 & CAR2_POWER_OFF)
        rec_car_sensor_dc_in_message();
    if (a.flags2 & CAR2_STOP_REQ)
        return;
    a.flags |= CAR_STOPPING;
    a.flags2 |= CAR2_STOP_REQ;
    app_timer_unregister(SLOT_SECOND, rec_car_led_handler);
    app_timer_register(SLOT_BLINK, rec_car_stop_blink_handler);
    rec_car_video.force_restart_record = 0;
    rec_car_back_to_preview();
    app_timer_unregister(SLOT_FAST, rec_car_icon_anim_handler);
    app_set_codec_input(pref().audio_record);
}

namespace {

void record_button()
{
    rec_car_sensor_t& s = rec_car_sensor();
    applet_t& a = car();
    beep(2);
    if (sys_status.card_state != CARD_SD) {
        app_osd_show_msg_box(2);
        car_osd_hide(CAR_OBJ_REC_TIME);
        return;
    }
    if (const int32_t emg = rec_car_video.emg_state; emg != EMG_NONE) {
        printk("%s(): HMSG_USER_RECORD_BUTTON - in emergency status (%d) - Stop recording anyway.",
               "rec_car_sensor_on_message", emg);
        // A recording that stops now keeps its emergency: the clips are marked once the stop is
        // through (back in preview). Dropping it here would leave the crash clip to the rotation.
        if (!(a.flags & CAR_RECORDING)) {
            printk("rec_car_sensor_clean_simp_emergency()");
            rec_car_video.emg_state = EMG_NONE;
            car_osd_hide(CAR_OBJ_EMERGENCY);
        }
    }
    if (sys_status.storage_state < 2)
        return;
    if (child_open())
        switch_to(APP_CAR_RECORDER);
    if ((a.flags2 & CAR2_SELF_RUNNING) && (a.flags2 & CAR2_STILL))
        return;
    if (a.flags & CAR_RECORDING) {
        rec_car_request_stop();
        return;
    }
    if (sys_status.rec_state == 1) {
        if (sys_status.cs_plugin_flag == 1)
            s.stop_on_av_change = 1;
        else if (sys_status.hdmi_plugin_flag == 1)
            s.stop_on_hdmi_change = 1;
    }
    if (!rec_car_loop_on(s.split_interval)) {
        uint32_t remain = 0;
        app_get_video_remain_seconds(&remain);
        if (remain < FULL_THRESHOLD_S) {
            printk("Warning: Card full reached, remain_seconds = %dS, threshold_seconds = %dS", int(remain),
                   int(FULL_THRESHOLD_S));
            if (a.flags2 & CAR2_SELF_ARMED)
                self_timer_disarm();
            hmsg_snd(HMSG_CARD_FULL);
            return;
        }
    }
    if (!(a.flags & CAR_RUNNING) || (a.flags2 & CAR2_STILL))
        return;
    if (sys_status.card_changed) {
        warn(CAR_WARN_PROTECTED);
        return;
    }
    const int32_t check = app_card_check_recordable(1);
    if (check == CARD_LOW_SPACE) {
        beep(4);
        rec_car_back_to_preview();
        warn(CAR_WARN_CARD_FULL);
        return;
    }

    if (a.flags2 & CAR2_SELF_ARMED) {
        if (!(a.flags2 & CAR2_SELF_RUNNING)) {
            a.flags2 |= CAR2_SELF_RUNNING | CAR2_MOVIE;
            app_timer_register(SLOT_SECOND, rec_car_self_timer_handler);
            return;
        }
        a.flags2 &= ~(CAR2_SELF_ARMED | CAR2_SELF_RUNNING | CAR2_MOVIE | CAR2_SELF_EXPIRED);
        hide_count();
        app_timer_unregister(SLOT_SECOND, rec_car_self_timer_handler);
    }
    if (check == 0)
        start_recording();
}

void self_timer_button()
{
    applet_t& a = car();
    if (sys_status.storage_state < 2)
        return;
    if (a.flags2 & CAR2_POWER_OFF) {
        rec_car_sensor_dc_in_message();
        return;
    }
    if ((a.flags & CAR_RECORDING) != 0) {
        if (a.flags2 & CAR2_SELF_ARMED)
            self_timer_disarm();
        return;
    }
    if (!(a.flags2 & CAR2_SELF_ARMED)) {
        a.flags2 |= CAR2_SELF_ARMED;
        rec_car_sensor().self_time = int32_t(SELF_TIMER_SECONDS);
        show_count(rec_car_sensor().self_time);
        return;
    }
    const bool was_running = (a.flags2 & CAR2_SELF_RUNNING) != 0;
    self_timer_disarm();
    if (was_running) {
        if (a.flags2 & CAR2_STILL) {
            a.flags |= CAR_BUSY;
            rec_car_back_to_preview();
        } else {
            a.flags2 &= ~CAR2_MOVIE;
        }
    }
    a.flags2 &= ~CAR2_SELF_RUNNING;
}

// The pipeline is back in preview: the end of a start-up, of a stop or of an error stop.
void back_in_preview()
{
    rec_car_sensor_t& s = rec_car_sensor();
    applet_t& a = car();
    app_pref_t& p = pref();
    sys_status.rec_state = 1;
    if (!(a.flags & CAR_RUNNING)) {
        a.flags |= CAR_RUNNING;
        app_print_time_stamp("boot to preview");
        if (sys_status.pending_applet == APP_CAR_RECORDER)
            sys_status.pending_applet = 0;
        if (sys_status.deferred_mark) {
            sys_status.deferred_mark = 0;
            hmsg_snd(sys_status.deferred_msg);
        }
        if (sys_status.storage_state == 2)
            app_check_special_mode();
        if (a.flags & CAR_RUNNING) {
            app_osd_hide_msg_box();
            mw_recorder_cmd(REC_PREVIEW_READY, mw_arg_t(mw_impl_ids().av_recorder), 1);
            // Back from a special mode (the movie recovery) that took the start-up's recording
            // request: it is made now.
            if (sys_status.auto_rec_pending && app_cur_index == APP_CAR_RECORDER) {
                sys_status.auto_rec_pending = 0;
                if (sys_status.usb_connect || bsp_dc_cable_in())
                    rec_car_sensor_start_auto_recording();
            }
        }
    }
    if (p.audpower == 1) {
        app_audio_line_path(1, s.meter_channels);
        app_timer_register(SLOT_FAST, rec_car_audio_meter_handler);
    }
    rec_car_sensor_osd_update(1);
    if (!child_open())
        rec_car_sensor_osd_update(3);
    if ((a.flags & CAR_STOPPING) && (a.flags2 & CAR2_MOVIE)) {
        a.flags &= ~CAR_STOPPING;
        a.flags2 &= ~CAR2_STOP_REQ;
        app_timer_unregister(SLOT_BLINK, rec_car_stop_blink_handler);
    }
    app_disp_enable_layer(1);
    if (a.flags & CAR_BUSY) {
        if (a.flags & CAR_ERROR) {
            if (sys_status.card_state != CARD_SD || sys_status.storage_state < 2)
                app_osd_hide_msg_box();
            a.flags &= ~CAR_ERROR;
        }
        if (a.flags2 & CAR2_MOVIE) {
            a.flags &= ~CAR_RECORDING;
            // The stamp's clock watch reads the counter every few milliseconds for the clip: with
            // the clip closed it sleeps (a parked camera's CPU stays idle) until the next start.
            stamp_clock_stop();
            if (!(a.flags2 & CAR2_SELF_RUNNING))
                a.flags2 &= ~CAR2_MOVIE;
            s.pause_state = 1;
            // A clip that ended before its split keeps the emergency mark it was given.
            app_emg_finish_on_stop();
        } else {
            if (!(a.flags2 & CAR2_CLOSING))
                a.flags &= ~CAR_RECORDING;
            a.flags2 &= ~(CAR2_STILL_REQ | CAR2_FLOCK);
        }
        // The file just made is where serial numbering goes on from, after a power cut too.
        app_keep_file_positions();
        app_pref_save(1);
        app_switch_pending_mode();
        if ((a.flags & CAR_RUNNING) && !sys_status.pending_capture && !(a.flags2 & CAR2_STILL) &&
            sys_status.disp_mode_mapped == 0) {
            app_disp_disable_layer(1);
            VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
            app_disp_enable_layer(1);
            app_image_setup();
        }
    }
    a.flags2 &= ~CAR2_STILL;
    if ((a.flags2 & CAR2_SELF_ARMED) && s.self_time == int32_t(SELF_TIMER_SECONDS)) {
        printk("Self timer is stopped, so inject another HMSG_USER_RECORD_BUTTON.");
        // Straight to the record key: through the queue a dark screen would swallow it.
        record_button();
    }
    if (rec_car_video.force_restart_record == FORCE_RESTART_RECORD_ON) {
        printk("HMSG_REACH_INDEX_LIMIT error happened in recycle mode, force to restart recording again. "
               "split_interval = 0x%02X",
               unsigned(s.split_interval));
        rec_car_video.force_restart_record = 0;
        record_button();
    }
    rec_car_error_restart();
}

// At start-up the internal drive's refresh ends first, while the card in the socket is still
// queued behind it: that idle is not the recording's (it would log "Start auto video recording"
// and then "No card"); the card's own idle follows and makes the request.
bool card_on_its_way()
{
    constexpr int8_t CARD_SD = 4;
    scardmgr_status_t st{};
    return sys_status.card_state != CARD_SD && scardmgr_get_status(CARD_SD - 1, &st) >= 0 && st.present;
}

void storage_idle()
{
    rec_storage_idle();
    // The first storage idle is where the start-up's own recording request is made: from here
    // on the DC cable's coming and going reach this applet (before, the loop dropped them, and a
    // camera that lost its DC would record on battery until it died).
    app_set_boot_rec_started(1);
    // A special mode entered above (the movie recovery) has the screen: the request waits for
    // this applet's return.
    if (app_cur_index != APP_CAR_RECORDER)
        sys_status.auto_rec_pending = 1;
    else if ((sys_status.usb_connect || bsp_dc_cable_in()) && !card_on_its_way())
        rec_car_sensor_start_auto_recording();
}

void storage_io_error()
{
    if (recording()) {
        printk("REC: STORAGE IO ERROR");
        // A stop the driver asked for stays a stop.
        rec_car_error_stop(CAR_WARN_IO_ERROR, true, !(car().flags & CAR_STOPPING));
        return;
    }
    // Also once the recording has stopped while its clip is still being closed: the write that
    // failed may have cost the clip. Whether a card is there does not matter: a card pulled while
    // recording is the usual cause, and its error comes while the camera is already bringing up
    // the internal drive in its place (no medium then; asking the card would also clear the
    // medium's status under the insertion).
    warn(CAR_WARN_IO_ERROR);
}

void audio_toggle()
{
    printk("rec_car_sensor_on_message(): HMSG_USER_AUDIO_RECORD_TOGGLE_BUTTON");
    app_pref_t& p = pref();
    p.audio_record = p.audio_record >= 1 ? 0 : 1;
    car_osd_bitmap(CAR_OBJ_MIC_OFF, CAR_BMP_MIC_OFF);
    if (p.audio_record == 0)
        car_osd_show(CAR_OBJ_MIC_OFF);
    else
        car_osd_hide(CAR_OBJ_MIC_OFF);
    app_set_codec_input(p.audio_record);
}

// The current card taken in again as if it were re-inserted: the insertion run mounts it, sets
// the media root (the file manager reads the card anew) and ends in a storage idle. False when no
// slot holds a card.
bool retake_card()
{
    uint32_t drive = 0;
    if (app_get_active_slot(&drive) <= 0 || drive == 0)
        return false;
    const uint32_t slot = drive - 1;
    uint8_t* presence = nullptr;
    uint8_t* changed = nullptr;
    uint32_t number = 0;
    if (app_get_slot_status(slot, &presence, &changed, &number) >= 0 && presence)
        *presence = 2;
    sys_status.card_state = int8_t(-1);
    hmsg_snd(HMSG_CARD_FAMILY | slot << 8 | HMSG_CARD_INSERTED);
    return true;
}

void card_state_reset()
{
    rec_car_sensor_t& s = rec_car_sensor();
    applet_t& a = car();
    s.last_capture = 0;
    sys_status.media_owner = 0xff;
    if (a.flags2 & CAR2_SELF_ARMED) {
        self_timer_disarm();
        a.flags2 &= ~(CAR2_SELF_ARMED | CAR2_SELF_RUNNING | CAR2_MOVIE);
    }
    app_osd_hide_blink_icon();
    if (a.flags & CAR_BUSY) {
        a.flags |= CAR_ERROR;
        a.flags2 &= ~CAR2_CLOSING;
        if (!retake_card())
            app_osd_hide_msg_box();
    }
    rec_car_back_to_preview();
}

void mode_change_stop()
{
    applet_t& a = car();
    if ((a.flags2 & CAR2_CLOSING) || !(a.flags & CAR_BUSY) || ((a.flags & CAR_MOVIE) && (a.flags2 & CAR2_STILL)))
        return;
    app_timer_unregister(SLOT_SECOND, rec_car_sensor_gps_timer_handler);
    unregister_recording_handlers();
    VMP_config(int(PIPE_PREVIEW), 0xb0000000u);
    sys_status.rec_state = 1;
}

void menu_button()
{
    applet_t& a = car();
    if (recording()) {
        a.flags2 &= ~CAR2_CLOSING;
        rec_car_back_to_preview();
    }
    if ((a.flags & CAR_RUNNING) && !((a.flags2 & CAR2_MOVIE) && app_find_busy() != 0)) {
        beep(2);
        if (app_applet_available(APP_MENU))
            app_cur_applet().switch_fn(APP_MENU);
    }
}

// Key 51: the video input/output page over the preview; a recording keeps its input and output.
void vio_button()
{
    applet_t& a = car();
    if (recording() || !(a.flags & CAR_RUNNING) || app_find_busy() != 0 || !app_applet_available(APP_VIO))
        return;
    beep(2);
    app_cur_applet().switch_fn(APP_VIO);
}

// The play key: the player of what was taken last, when there is something of that kind.
void play_button()
{
    constexpr uint32_t ROOT_PHOTOS = 0, ROOT_MOVIES = 2;
    constexpr uint16_t KIND_PHOTOS = 2, KIND_MOVIES = 3;
    constexpr int32_t IMAGE_PLAYER = 23;
    const applet_t& a = car();
    if (sys_status.storage_state < 2 || (a.flags & CAR_BUSY) || (a.flags2 & CAR2_SELF_ARMED))
        return;
    const rec_car_sensor_t& s = rec_car_sensor();
    int32_t target = 0;
    if (s.last_capture == 1 && VMP_dmf_get_file_amount(ROOT_MOVIES) > 0) {
        sys_status.play_media_kind = KIND_MOVIES;
        target = APP_VIDEO_PLAYER;
    } else if (s.last_capture == 2 && VMP_dmf_get_file_amount(ROOT_PHOTOS) > 0) {
        sys_status.play_media_kind = KIND_PHOTOS;
        target = IMAGE_PLAYER;
    }
    if (target == 0 || !app_applet_available(target))
        return;
    // What was just taken plays at once, as the driver pressed the key to see it.
    sys_status.autoplay = 1;
    app_cur_applet().switch_fn(target);
}

// The card-full event: loop recording makes room by deleting the oldest deletable clip and goes
// on; without loop recording, or when nothing could be deleted, the recording stops.
void card_full()
{
    const int32_t r = rec_car_sensor_card_full_handling();
    if (r == 0)
        return;
    printk("REC: CARD FULL FAIL");
    // Only the newest emergency clips could have gone: they stay, and the driver is told why the
    // recording stopped.
    const uint32_t warning = r == REC_CAR_ROTATION_EMG_KEPT ? CAR_WARN_EMG_LIMIT : CAR_WARN_CARD_FULL;
    if (!recording()) {
        beep(4);
        warn(warning);
        return;
    }
    // A card with nothing left to delete fails the next start the same way: no restart.
    rec_car_error_stop(warning, true, false);
}

// The index limit: the recording stops; loop recording (or enough time left) restarts it at
// the next preview.
void index_limit()
{
    if (!recording())
        return;
    printk("REC: HMSG_REACH_INDEX_LIMIT");
    uint32_t remain = 0;
    if (app_get_video_remain_seconds(&remain) < 0)
        remain = 0;
    const bool loop = rec_car_loop_on(rec_car_sensor().split_interval);
    if (!loop && remain < INDEX_LIMIT_RESTART_S)
        beep(4);
    rec_car_stop_recording_part();
    rec_car_back_to_preview();
    if (rec_car_index_limit_restart(int32_t(remain)) == 0)
        warn(CAR_WARN_MAX_IDX_FILESIZE);
}

// A PC on the cable (the mass-storage applet's late host, or a cable found while a special mode
// waited): the USB mode preference picks the applet, only while nothing is busy and on battery.
void usb_connected()
{
    if (!(car().flags & CAR_RUNNING) || app_find_busy() || bsp_dc_cable_in())
        return;
    switch (pref().usb_function) {
    case 0:
    case 1:
        app_cur_applet().switch_fn(APP_MSC);
        sys_status.storage_state = 1;
        return;
    case 2: app_cur_applet().switch_fn(APP_USB_IMAGE); return;
    case 3:
        VMP_gfx_hide_all();
        VMP_gfx_setup_osd();
        app_disp_disable_layer(1);
        // The webcam takes the sensor over: a zoom still moving would run on into its pipe.
        app_check_dzoom_stop();
        if (sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19) {
            app_cur_applet().switch_fn(APP_WEBCAM);
        } else {
            app_cur_applet().switch_fn(APP_MSC);
            sys_status.storage_state = 1;
        }
        app_disp_enable_layer(1);
        return;
    default: return;
    }
}

int32_t handle(hmsg_t msg)
{
    if (app_jack_event_of(msg) != app_jack_event::none) {
        rec_car_jack_message(msg);
        return 0;
    }
    switch (msg) {
    case CAR_MSG_PREVIEW: back_in_preview(); return 0;
    case CAR_MSG_FLOCK: car().flags2 |= CAR2_FLOCK; return 0;
    case HMSG_DC_IN_SET:
        printk("rec_car_sensor_on_message(): HMSG_DC_IN_SET");
        rec_car_sensor_dc_in_message();
        return 0;
    case HMSG_DC_IN_CLR:
        printk("rec_car_sensor_on_message(): HMSG_DC_IN_CLR");
        rec_car_sensor_dc_out_message();
        return 0;
    case HMSG_USB_DETECT_CONNECT: usb_connected(); return 0;
    case HMSG_MUXER_IDLE: rec_car_muxer_idle_hdlr(); return 0;
    case HMSG_MUXER_BEEP: beep(5); return 0;
    case HMSG_CARD_FULL: card_full(); return 0;
    case HMSG_RUNOUT_MEMORY:
        if (recording()) {
            printk("REC: RUNOUT MEMORY");
            rec_car_error_stop(CAR_WARN_LOW_SPEED, true, true);
        }
        return 0;
    case HMSG_DCF_CREATE_FAIL:
        if (recording()) {
            printk("REC: DCF CREATE FAIL");
            rec_car_error_stop(CAR_WARN_MAX_FILESIZE, false, true);
            // The clip's folder may be gone (a card formatted from the shell): the file manager
            // reads the card anew.
            rec_car_sensor().error_retake = true;
        }
        return 0;
    case HMSG_REACH_FILE_LIMIT:
        if (recording()) {
            printk("REC: REACH FILE_LIMIT, HMSG_REACH_FILE_LIMIT");
            rec_car_error_stop(CAR_WARN_MAX_FILESIZE, false, true);
        }
        return 0;
    case HMSG_STORAGE_IO_ERROR: storage_io_error(); return 0;
    case HMSG_STORAGE_BUSY_CAR: rec_storage_busy(); return 0;
    case HMSG_STORAGE_IDLE: storage_idle(); return 0;
    case HMSG_REACH_INDEX_LIMIT: index_limit(); return 0;
    case HMSG_REC_AUTO_SPLIT: rec_car_sensor_auto_split(); return 0;
    case HMSG_EDTMGR_ILLEGAL_INTERVAL: printk("HMSG_EDTMGR_ILLEGAL_INTERVAL"); return 0;
    case HMSG_CARD_STATE_RESET:
    case HMSG_CARD_STATE_RESET2: card_state_reset(); return 0;
    case HMSG_APP_DEFERRED_SWITCH: mode_change_stop(); return 0;
    case HMSG_SELF_TIMER_BUTTON: self_timer_button(); return 0;
    case HMSG_USER_RECORD_BUTTON: record_button(); return 0;
    case HMSG_USER_MENU_BUTTON: menu_button(); return 0;
    case HMSG_VIO_BUTTON: vio_button(); return 0;
    case HMSG_PLAY_BUTTON: play_button(); return 0;
    case HMSG_DISPLAY_BUTTON: app_osd_cycle_display_mode(); return 0;
    case HMSG_USER_EMERGENCY_BUTTON:
        printk("Received HMSG_USER_EMERGENCY_BUTTON message in rec_car_sensor_on_message()");
        rec_car_sensor_emergency_on_message(msg);
        return 0;
    case HMSG_USER_AUDIO_RECORD_TOGGLE_BUTTON: audio_toggle(); return 0;
    default: return 0;
    }
}

} // namespace

void rec_car_back_to_preview()
{
    VMP_config(int(PIPE_PREVIEW), STM_PIPE_AV);
    sys_status.rec_state = 1;
}

void rec_car_stop_recording_part()
{
    unregister_recording_handlers();
    if (car().flags2 & CAR2_CLOSING)
        rec_car_muxer_idle_hdlr();
}

void rec_car_error_stop(uint32_t warning, bool with_check, bool restart)
{
    applet_t& a = car();
    if (restart)
        a.flags2 |= CAR2_ERR_RESTART;
    rec_car_sensor().error_warning = warning;
    // A write that failed leaves the file system's and the file manager's view of the card in
    // doubt (the card may even have been formatted under the recording).
    const bool io_error = warning == CAR_WARN_IO_ERROR;
    rec_car_sensor().error_retake = io_error;
    if (with_check && io_error) {
        a.flags |= CAR_ERROR;
        a.flags2 |= CAR2_ERR_CHECK;
        app_timer_register(SLOT_SECOND, rec_car_error_check_handler);
    }
    beep(4);
    rec_car_stop_recording_part();
    rec_car_back_to_preview();
    if (with_check && !io_error) {
        a.flags2 |= CAR2_ERR_CHECK;
        app_timer_register(SLOT_SECOND, rec_car_error_check_handler);
    }
    warn(warning);
}

void rec_car_self_timer_handler(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    applet_t& a = car();
    rec_car_sensor_t& s = rec_car_sensor();
    if (a.flags2 & CAR2_SELF_EXPIRED)
        return;
    --s.self_time;
    if (s.self_time <= 0) {
        s.self_time = 0;
        a.flags2 |= CAR2_SELF_EXPIRED;
        if (a.flags2 & CAR2_MOVIE)
            app_cur_applet().on_message(HMSG_USER_RECORD_BUTTON);
        else if (a.flags2 & CAR2_STILL)
            app_cur_applet().on_message(HMSG_USER_SNAP2_BUTTON);
    }
    if (!child_open())
        car_osd_value(CAR_OBJ_COUNT_A, s.self_time);
}

void rec_car_error_check_handler(int32_t event)
{
    rec_car_sensor_t& s = rec_car_sensor();
    if (event == TIMER_UNREGISTER) {
        s.error_ticks = 0;
        return;
    }
    if (s.error_ticks < ERROR_CHECK_TICKS) {
        ++s.error_ticks;
        return;
    }
    applet_t& a = car();
    if (a.flags2 & CAR2_ERR_CHECK) {
        // A card pulled in the middle of the clip leaves the store its record: the card's return
        // (or the next start) asks again once the card is the root.
        if (mw_index_look_for_unsaved() >= 0) {
            hmsg_snd(HMSG_UNSAVED_MOVIE);
            app_osd_hide_blink_icon();
        }
    }
    a.flags2 &= ~CAR2_ERR_CHECK;
    app_timer_unregister(SLOT_SECOND, rec_car_error_check_handler);
    rec_car_error_restart();
}

void rec_car_error_restart()
{
    applet_t& a = car();
    rec_car_sensor_t& s = rec_car_sensor();
    if (!(a.flags2 & CAR2_ERR_RESTART))
        return;
    // Not before the stop is through (back in preview) and the unsaved-movie check is over, and
    // not while something else starts or stops the recording.
    if (!rec_car_sensor_is_current() || !(a.flags & CAR_RUNNING) || (a.flags & (CAR_BUSY | CAR_STOPPING)) ||
        (a.flags2 & (CAR2_ERR_CHECK | CAR2_STOP_REQ | CAR2_SELF_ARMED | CAR2_POWER_OFF)) ||
        sys_status.rec_state != 1 || sys_status.storage_state < 2)
        return;
    if (!sys_status.usb_connect && !bsp_dc_cable_in()) {
        // On the battery the camera records only when asked: the warning tells the driver.
        a.flags2 &= ~CAR2_ERR_RESTART;
        return;
    }
    if (s.error_restarts >= REC_CAR_ERROR_RESTARTS) {
        printk("REC: no restart after %d error stops in a row", int(s.error_restarts));
        a.flags2 &= ~CAR2_ERR_RESTART;
        // The last error's warning stays on the screen: the camera does not record.
        app_osd_show_warning(s.error_warning, 2);
        return;
    }
    ++s.error_restarts;
    printk("REC: recording starts again after an error stop (%d of %d)", int(s.error_restarts),
           int(REC_CAR_ERROR_RESTARTS));
    // The flag stays until the recording runs: a start that the card refuses, or that a switch
    // to another applet (the movie recovery) cancels, is made again at the next preview.
    // A card in doubt is taken in anew, and its storage idle starts the recording.
    if (s.error_retake && retake_card())
        return;
    rec_car_sensor_start_auto_recording();
}

int32_t rec_car_sensor_on_message(hmsg_t msg)
{
    if (!(car().flags & CAR_ACTIVE)) {
        printk("Recorder handles message for other application!");
        return -1;
    }
    // The high-frame-rate modes carry no date stamp.
    if (pref().video_resolution > HIGH_RATE_MODES_AFTER && (car().flags & CAR_RUNNING))
        app_stamp_clear();
    return handle(msg);
}

void rec_storage_busy()
{
    sys_status.storage_state = 1;
    app_osd_hide_msg_box();
    warn(CAR_WARN_REFRESH);
}

bool rec_storage_idle()
{
    app_print_time_stamp("boot to record");
    sys_status.storage_state = 2;
    app_osd_hide_storage_warning();
    if (app_card_check_status() == -1) {
        printk("HMSG_STORAGE_IDLE: no SD card ...");
        for (uint8_t& b : sys_status.slot_present)
            b = 0;
        return false;
    }
    app_restore_file_positions();
    uint32_t remain = 0;
    if (app_get_video_remain_seconds(&remain) >= 0) {
        car_osd_value(CAR_OBJ_REC_TIME, int32_t(remain));
        car_osd_show(CAR_OBJ_REC_TIME);
    }
    app_check_special_mode();
    return true;
}
