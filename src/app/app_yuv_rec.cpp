// The video-input recorder's keys and events. The input's loss stops a recording with the stop
// progress shown and starts the signal watch, which brings the preview back after ten good reads
// of the decoder in a row; the record key does nothing while there is no signal.
#include "src/app/app_yuv_rec.h"

#include "src/app/app_car_rec_osd.h"
#include "src/app/app_card.h"
#include "src/app/app_dialog.h"
#include "src/app/app_disp.h"
#include "src/app/app_jack_sel.h"
#include "src/app/app_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/app/app_video_player.h"
#include "src/app/app_yuv_input.h"
#include "src/comsvc/printk.h"
#include "src/fio/scardmgr.h"
#include "src/mw/audio/audio_api.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/ui/display.h"

#include <algorithm>

namespace {

// The recorder's own clock and pause state, shared by the keys, the timer handlers and start/stop.
// Its rec_state (0 to 2) is not sys_status.rec_state, which holds the REC_ values of the pipeline.
yuv_rec_ctx_t g_ctx{};

applet_t& self() { return *app_applet_table[APP_NO_SENSOR]; }
app_pref_t& pref() { return *app_pref_live(); }

constexpr int32_t APP_USB_IMAGE = 36;
constexpr int PIPE_PREVIEW = 1, PIPE_RECORD = 5, PIPE_PLAYER = 7;
// The preview from the video input, and the recorder stopped for the player's target.
constexpr uint32_t PIPE_YUV_PREVIEW = 0xb0080000u, PIPE_YUV_OFF = 0x90080000u;
// Values of sys_status.rec_state. It is written as soon as a change is requested, while the
// applet's flags follow when MSG_PREVIEW arrives.
constexpr uint8_t REC_STOPPED = 0, REC_PREVIEW = 1, REC_PRERECORD = 2, REC_RECORDING = 3;
constexpr uint8_t MEDIA_OWNER_YUV = 22, MEDIA_OWNER_NONE = 0xff;
constexpr int32_t CARD_LOW_SPACE = -4, CARD_NO_PRERECORD = -5;
constexpr uint32_t BMP_IDLE = 233, BMP_RECORDING = 240, BMP_PRERECORD = 241;
constexpr uint32_t GFX_NO_SIGNAL = 12;
constexpr uint32_t DISP_LAYER_ON = 1, DISP_INPUT_READY = 2;
// The stop progress dialog: "Processing..." with its row of dots.
constexpr uint32_t STR_PROCESSING = 445;
app_progress_t g_stop_progress{STR_PROCESSING, DLG_DOTS, 0, 0, 0, nullptr};
// The setup pages of the video-input recorder.
constexpr uint32_t YUV_MENU_PAGES = 0x1 | 0x20 | 0x40, YUV_MENU_PAGE_PHOTO = 0x2;

constexpr hmsg_t MSG_PREVIEW = 1;
constexpr hmsg_t MSG_PAUSE = 0xfffe0000u, MSG_IGNORED = 0xfffe0002u, MSG_PLAYER = 0xfffe0003u;
constexpr hmsg_t MSG_MENU = 0xfffe0010u, MSG_PRERECORD_OFF = 0xfffe0011u, MSG_DISPLAY = 0xfffe001cu;
constexpr hmsg_t MSG_DISP_RESELECT = 0xf0030500u, MSG_TO_PREVIEW = 0xf0020001u, MSG_CARD_PULLED = 0xf0010001u;
constexpr hmsg_t MSG_CARD_FULL = 0x40060003u, MSG_RUNOUT = 0x40060004u, MSG_FILE_LIMIT = 0x4006000au;
constexpr hmsg_t MSG_INDEX_LIMIT = 0x40060011u, MSG_IO_ERROR = 0x4006000cu, MSG_REC_ENDED = 0x40060009u;
constexpr hmsg_t MSG_REFRESH = 0x4006000du, MSG_CARD_READY = 0x4006000eu, MSG_USB = 0x00030001u;
constexpr hmsg_t MSG_VIN_SET = 0x00120000u, MSG_VIN_CLR = 0x00120001u;
constexpr hmsg_t MSG_MJACK_SET = 0x00120010u, MSG_MJACK_CLR = 0x00120011u, MSG_MJACK_CLR2 = 0x00120014u;

bool running() { return (self().flags & YREC_RUNNING) != 0; }
bool busy() { return (self().flags & YREC_BUSY) != 0; }
// Both bits of the mask must be set: armed pre-recording sets YREC_BUSY alone, so flags of 0x101
// give 0x001 against 0x081 and do not count as recording.
bool recording() { return (self().flags & YREC_RECORDING) == YREC_RECORDING; }
bool stopping() { return (self().flags2 & YREC2_STOPPING) != 0; }
bool card_ready() { return sys_status.storage_state >= 2; }
bool no_child() { return self().child == 0; }

// Only requests the preview. The busy, movie and armed flags stay set until MSG_PREVIEW reaches
// preview_reached(), which does the clean-up.
void back_to_preview()
{
    VMP_config(PIPE_PREVIEW, STM_PIPE_AV);
    sys_status.rec_state = REC_PREVIEW;
}

void pause_picture_off()
{
    car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_REC_HIDDEN);
    car_osd_hide(CAR_OBJ_REC_ICON);
}

// The recording stops: the progress shows until the pipeline is back in preview.
void stop_recording(bool announce)
{
    applet_t& a = self();
    // This flag and YREC2_STOPPING are set together here and cleared together in
    // close_stop_progress(). Until then a second stop, the menu key and a repeated loss message
    // are held off.
    a.flags |= YREC_STOP_SHOWN;
    a.flags2 |= YREC2_STOPPING;
    app_timer_register(YREC_SLOT_DOTS, yuv_rec_stop_dots);
    g_stop_progress.dot = 0;
    app_osd_show_progress_dialog(g_stop_progress);
    app_timer_unregister(YREC_SLOT_CLOCK, yuv_rec_time_tick);
    back_to_preview();
    if (announce)
        printk("STOP ENCODE: the input signal is lost");
    g_ctx.rec_state = 0;
    // Cleared after the clock is unregistered, because the handler's unregister event can still
    // add to pause_ms.
    g_ctx.pause_ms = 0;
    pause_picture_off();
}

void close_stop_progress()
{
    applet_t& a = self();
    // Start-up and error stops reach the preview without this dialog, so there is nothing to take
    // down for them.
    if (!(a.flags & YREC_STOP_SHOWN))
        return;
    a.flags &= ~YREC_STOP_SHOWN;
    a.flags2 &= ~YREC2_STOPPING;
    app_timer_unregister(YREC_SLOT_DOTS, yuv_rec_stop_dots);
    app_osd_hide_progress_dialog(g_stop_progress);
}

void signal_text(bool shown)
{
    if (shown)
        VMP_gfx_show_obj(YREC_OBJ_SIGNAL);
    else
        VMP_gfx_hide_obj(YREC_OBJ_SIGNAL);
}

void signal_lost()
{
    printk("illeagal signal");
    applet_t& a = self();
    a.flags2 &= ~YREC2_SIGNAL;
    // The input may be lost before the first preview message arrives. Marking the applet as
    // running lets the menu and cable messages work without a picture.
    a.flags |= YREC_RUNNING;
    app_timer_register(YREC_SLOT_SIGNAL, yuv_rec_signal_watch);
    VMP_gfx_cmd_1a(GFX_NO_SIGNAL);
    VMP_gfx_set_obj_string(YREC_OBJ_SIGNAL, YREC_STR_NO_SIGNAL);
    if (no_child())
        signal_text(true);
    // The text is on the screen now, so the count starts at an odd number: the first tick of the
    // watch hides it, the second shows it again.
    g_ctx.signal_blink = 1;
    if (recording() && (a.flags2 & YREC2_ARMED) && !stopping())
        stop_recording(true);
}

// The recorder's status line: the recording picture, the power icon, the bit rate (or, with the
// GPS receiver on, its icon in that place), the size and quality icons.
void recorder_osd()
{
    car_osd_show(CAR_OBJ_LOOP);
    app_show_power_icon();
    if (pref().gps_on) {
        car_osd_hide(OSD_OBJ_RATE);
        car_osd_show_gps_icon();
    } else {
        app_osd_set_rate_text(uint32_t(sys_status.rec_bitrate_mbps) * 10);
        car_osd_show(OSD_OBJ_RATE);
    }
    app_osd_show_resolution_icon(32);
    app_osd_show_quality_icon(34);
}

// The date stamp's text, drawn at once and redrawn every second.
void date_stamp_on()
{
    if (pref().stamp_mode == 0)
        return;
    app_osd_refresh_clock(TIMER_TICK);
    // Slot 1 is shared with the recording clock and the battery tick. Handlers are added and
    // removed one by one, so each user must unregister its own function.
    app_timer_register(YREC_SLOT_CLOCK, app_osd_refresh_clock);
}

// The card's answer to a capture that cannot start: a beep, the warning, back to preview.
void refuse(uint32_t warning, bool keep_prerecord = false)
{
    app_play_beep(4);
    app_osd_show_warning(warning, 1);
    // With keep_prerecord set, a pre-recording already under way is left running; otherwise the
    // refusal ends in preview.
    if (!(keep_prerecord && sys_status.rec_state == REC_PRERECORD))
        back_to_preview();
}

// First press of the record key with pre-recording on. The movie flag stays clear, so the next
// press is taken as a start and not as a stop.
void arm_prerecord()
{
    applet_t& a = self();
    if (!running() || (a.flags2 & YREC2_BLOCKED))
        return;
    const int32_t check = app_card_check_recordable(1);
    // These two answers are told to the user, -4 as a full card and -5 as too little room for
    // pre-recording. Other non-zero answers end below without a message.
    if (check == CARD_LOW_SPACE || check == CARD_NO_PRERECORD) {
        app_play_beep(4);
        app_osd_show_warning(check == CARD_LOW_SPACE ? WARN_CARD_FULL : WARN_NO_PRERECORD_SPACE, 1);
        back_to_preview();
        return;
    }
    if (check != 0 || app_prerecord(uint32_t(APP_NO_SENSOR), 1) != 0)
        return;
    car_osd_bitmap(CAR_OBJ_LOOP, BMP_PRERECORD);
    a.flags |= YREC_BUSY;
    a.flags2 |= YREC2_ARMED;
}

// Entered from plain preview or from armed pre-recording. The checks come first, so a refusal
// leaves the clock, the flags and the media owner untouched.
void start_recording()
{
    applet_t& a = self();
    if (!running())
        return;
    if (sys_status.card_changed) {
        app_osd_show_warning(WARN_CARD_PROTECTED, 1);
        return;
    }
    const int32_t check = app_card_check_recordable(sys_status.rec_state == REC_PRERECORD ? 0 : 1);
    if (check == CARD_LOW_SPACE) {
        refuse(WARN_CARD_FULL, true);
        return;
    }
    if (check != 0)
        return;
    // The rate control and file split settings are made before the pipeline is switched to
    // PIPE_RECORD at the end.
    app_rec_cmd_2021(0);
    app_rc_qmode_selector();
    app_set_split();
    g_ctx.shown_seconds = 0;
    g_ctx.pause_ms = 0;
    g_ctx.start_ms = app_now_ms();
    app_timer_register(YREC_SLOT_CLOCK, yuv_rec_time_tick);
    // From armed pre-recording the clock starts at the whole seconds already recorded.
    uint32_t prerecorded_ms = 0;
    if (pref().pre_record == 1 && sys_status.rec_state == REC_PRERECORD)
        VMP_rec_cmd_204d(mw_arg_t(&prerecorded_ms));
    // Integer division drops the remainder: 2900 ms already recorded start the clock at 2. Without
    // pre-recording the value stays 0.
    g_ctx.rec_seconds = prerecorded_ms / 1000;
    car_osd_value(CAR_OBJ_REC_TIME, int32_t(g_ctx.rec_seconds));
    car_osd_show(CAR_OBJ_REC_TIME);
    car_osd_bitmap(CAR_OBJ_LOOP, BMP_RECORDING);
    a.flags |= YREC_RECORDING;
    a.flags2 |= YREC2_ARMED;
    // Opens the way to the player: player_button() wants 1 here, and both the applet's first start
    // and a pulled card put it back to 0.
    g_ctx.card_ok = 1;
    sys_status.media_owner = MEDIA_OWNER_YUV;
    g_ctx.rec_state = 1;
    VMP_config(PIPE_RECORD, STM_PIPE_AV);
    sys_status.rec_state = REC_RECORDING;
}

void record_button()
{
    applet_t& a = self();
    if (!card_ready())
        return;
    // A child such as the menu lies over the recorder. It is asked to hand over to this applet
    // first, then the key is acted on.
    if (!no_child())
        app_cur_applet().switch_fn(APP_NO_SENSOR);
    // Tested before the signal, so a running recording can be stopped whether or not the input is
    // there.
    if (recording()) {
        if ((a.flags2 & YREC2_ARMED) && !stopping())
            stop_recording(false);
        return;
    }
    if (!(a.flags2 & YREC2_SIGNAL))
        return;
    // Only plain preview arms. On the second press rec_state is already REC_PRERECORD, so control
    // falls through to start_recording().
    if (pref().pre_record == 1 && sys_status.rec_state == REC_PREVIEW) {
        arm_prerecord();
        return;
    }
    start_recording();
}

void pause_button()
{
    if (!card_ready() || sys_status.pending_applet != 0 || !recording() || !(self().flags2 & YREC2_ARMED))
        return;
    if (g_ctx.rec_state == 1) {
        int64_t ms = 0;
        VMP_rec_get_time_ms(&ms);
        // Set before the timer is unregistered: the handler's unregister event adds the part
        // second to pause_ms only when it finds state 2.
        g_ctx.rec_state = 2;
        app_timer_unregister(YREC_SLOT_CLOCK, yuv_rec_time_tick);
        car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_PAUSED);
        car_osd_show(CAR_OBJ_REC_ICON);
    } else if (g_ctx.rec_state == 2) {
        VMP_rec_cmd_201a();
        g_ctx.rec_state = 1;
        g_ctx.shown_seconds = 0;
        // The start time is taken anew, so the next pause measures from this resume and the time
        // spent paused is left out.
        g_ctx.start_ms = app_now_ms();
        app_timer_register(YREC_SLOT_CLOCK, yuv_rec_time_tick);
        pause_picture_off();
    }
}

// The pipeline is in preview: the end of the start-up or of a recording.
int32_t preview_reached()
{
    applet_t& a = self();
    int32_t result = 0;
    // Only the first preview after a start comes here. A message deferred during start-up is sent
    // once, its mark cleared beforehand.
    if (!running()) {
        a.flags |= YREC_RUNNING;
        if (sys_status.deferred_mark == 1) {
            sys_status.deferred_mark = 0;
            hmsg_snd(sys_status.deferred_msg);
        }
        if (card_ready() && app_check_special_mode() == -1) {
            // The result is only remembered; the status line and the clean-up below still run
            // before -1 is returned.
            result = -1;
            disp_send_cmd09(DISP_INPUT_READY);
            app_osd_hide_msg_box();
        }
    }
    recorder_osd();
    app_disp_enable_layer(APP_DISP_LAYER_1);
    close_stop_progress();
    if (busy()) {
        // Set by an I/O error or a pulled card while busy, and cleared once its box is shown, so
        // that it appears a single time.
        if (a.flags & YREC_ERROR) {
            app_osd_show_msg_box(2);
            a.flags &= ~YREC_ERROR;
        }
        // A preview message that arrives while pre-recording is armed must not tear it down. Each
        // real stop went through back_to_preview(), which has already set REC_PREVIEW.
        if ((a.flags2 & YREC2_ARMED) && sys_status.rec_state != REC_PRERECORD) {
            app_timer_unregister(YREC_SLOT_CLOCK, yuv_rec_time_tick);
            car_osd_hide(CAR_OBJ_REC_TIME);
            car_osd_bitmap(CAR_OBJ_LOOP, BMP_IDLE);
            // Clears the busy and movie bits together, which also covers a pre-recording that
            // ended without becoming a movie.
            a.flags &= ~YREC_RECORDING;
            a.flags2 &= ~YREC2_ARMED;
            g_ctx.rec_state = 1;
            g_ctx.shown_seconds = 0;
            g_ctx.pause_ms = 0;
            sys_status.media_owner = MEDIA_OWNER_NONE;
            pause_picture_off();
        }
    }
    // Comes last, when the flags and the media owner already describe an idle recorder.
    app_switch_pending_mode();
    return result;
}

// A recorder error while busy: the recording ends where it is and the warning tells why.
void error_stop(uint32_t warning, const char* message)
{
    // Applies to pre-recording as well, since that also sets YREC_BUSY. While idle the event has
    // no effect. The flags are left for preview_reached() to clear.
    if (!busy())
        return;
    if (message)
        printk("%s", message);
    app_play_beep(4);
    back_to_preview();
    app_osd_show_warning(warning, 1);
}

int32_t storage_io_error()
{
    if (busy()) {
        printk("REC: STORAGE IO ERROR");
        self().flags |= YREC_ERROR;
        app_play_beep(4);
        back_to_preview();
    }
    // A recording already being stopped gets no further warning on top of the progress dialog.
    if (stopping() && recording())
        return 0;
    // The card's own word on whether it is still there decides the warning.
    scardmgr_status_t st{};
    if (sys_status.card_state < 1)
        return 0;
    // card_state counts from 1 and 0 means no card, while the card manager counts from 0: a
    // card_state of 4 asks for card 3.
    const int r = scardmgr_get_status(sys_status.card_state - 1, &st);
    if (r != 0)
        return r;
    if (st.present)
        app_osd_show_warning(WARN_STORAGE_IO, 1);
    return 0;
}

void card_pulled()
{
    g_ctx.card_ok = 0;
    sys_status.media_owner = MEDIA_OWNER_NONE;
    app_osd_hide_blink_icon();
    // Flagged before the preview is requested, so that preview_reached() finds it and shows the
    // error box.
    if (busy())
        self().flags |= YREC_ERROR;
    app_osd_hide_msg_box();
    back_to_preview();
}

void player_button()
{
    // card_ok must be 1, so the player opens only after a recording has been started since the
    // applet's first start or the last card removal.
    if (!card_ready() || busy() || g_ctx.card_ok != 1 || !app_applet_available(APP_VIDEO_PLAYER))
        return;
    sys_status.menu_shortcut = 3;
    switch_to(APP_VIDEO_PLAYER);
}

void usb_connected()
{
    if (!running() || !app_can_switch_now())
        return;
    const uint8_t mode = pref().usb_function;
    if (mode == 2) {
        switch_to(APP_USB_IMAGE);
    } else if (mode <= 3) {
        switch_to(APP_MSC);
        // Below 2, card_ready() is false, which blocks the record, pause and player keys until
        // MSG_CARD_READY sets 2 again.
        sys_status.storage_state = 1;
    }
}

// The cable of the video input pulled: the sensor's recorder takes over. The car recorder the
// input replaced comes back (a car camera has no other sensor recorder running); otherwise the
// video recorder of the system mode.
void input_cable_removed()
{
    applet_t& a = self();
    // Cleared here and not in preview_reached(), because the pipeline goes to the player's target
    // and the applet is left without a preview message.
    a.flags &= ~YREC_RECORDING;
    a.flags2 &= ~YREC2_ARMED;
    VMP_config(PIPE_PLAYER, PIPE_YUV_OFF);
    app_jack_output_change(MSG_VIN_CLR);
    if (a.prev == uint32_t(APP_CAR_RECORDER))
        switch_to(APP_CAR_RECORDER);
    else
        switch_to(pref().app_type == 0 ? APP_VIDEO_RECORDER_DV : APP_VIDEO_RECORDER_DSC);
}

int32_t jack_message(hmsg_t msg)
{
    const app_jack_event kind = app_jack_event_of(msg);
    // Before the first preview no switch is made. A message of the kept kind is stored, and a
    // later one overwrites it.
    if (!running()) {
        if (kind == app_jack_event::kept)
            sys_status.pending_jack_msg = msg;
        return 0;
    }
    if (msg == MSG_VIN_CLR)
        input_cable_removed();
    else if (msg == MSG_MJACK_CLR || msg == MSG_MJACK_CLR2)
        app_jack_replay_pending();
    else if (msg == MSG_MJACK_SET)
        switch_to(APP_JACK);
    else
        app_jack_output_change(msg);
    return 0;
}

void display_reselect()
{
    uint32_t mode = sys_status.disp_wanted;
    // A new mode is worked out from the resolution only when nothing is busy and no pre-recording
    // runs. Otherwise the wanted mode is applied unchanged.
    if (app_find_busy() == 0 && sys_status.rec_state != REC_PRERECORD) {
        mode = app_select_disp_mode(app_get_disp_mode_for_res());
        app_map_disp_mode(mode);
    }
    VMP_set_disp_device(mode);
}

} // namespace

yuv_rec_ctx_t& yuv_rec_ctx() { return g_ctx; }

void yuv_rec_stop_dots(int32_t event)
{
    if (event == TIMER_TICK && no_child())
        app_osd_step_progress_dots(g_stop_progress);
}

void yuv_rec_time_tick(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        if (g_ctx.rec_state == 2) {
            g_ctx.now_ms = app_now_ms();
            // Adds the part second since the last start or resume: from 10000 to 12300 ms adds
            // 300. The unsigned subtraction stays right when the millisecond counter wraps.
            g_ctx.pause_ms += int32_t((g_ctx.now_ms - g_ctx.start_ms) % 1000);
        }
        return;
    }
    if (!busy() || !(self().flags2 & (YREC2_ARMED | 0x4)))
        return;
    if (g_ctx.pause_ms > 0)
        g_ctx.shown_seconds = std::max(uint32_t(g_ctx.pause_ms) / 1000, g_ctx.rec_seconds);
    ++g_ctx.rec_seconds;
    if (no_child())
        car_osd_value(CAR_OBJ_REC_TIME, int32_t(g_ctx.pause_ms > 0 ? g_ctx.shown_seconds : g_ctx.rec_seconds));
}

void yuv_rec_signal_watch(int32_t event)
{
    applet_t& a = self();
    // The watch cleans up after itself here, so code that ends it needs only to unregister it.
    if (event == TIMER_UNREGISTER) {
        g_ctx.signal_blink = 0;
        signal_text(false);
        VMP_gfx_cmd_1a(0);
        return;
    }
    if (a.flags2 & YREC2_SIGNAL)
        return;
    if (g_ctx.signal_blink > 0 && no_child()) {
        // Odd counts hide the text and even ones show it. Under a child the count stands still and
        // nothing is drawn.
        signal_text(g_ctx.signal_blink % 2 == 0);
        ++g_ctx.signal_blink;
    }
    // All ten reads are made within one tick. A single bad one ends the tick, and the next tick
    // starts again from zero.
    for (int32_t read = 0; read < YREC_GOOD_READS; ++read) {
        const uint8_t mode = sys_status.sensor_mode;
        const int32_t status = app_read_yuv_input();
        // The mode is compared with its value before the read. A read that moves the capture mode
        // therefore counts as bad, and the new mode has to hold for ten reads on a later tick.
        if (status == 0 || status == 0x80 || status == -1 || sys_status.sensor_mode != mode) {
            app_osd_hide_msg_box();
            return;
        }
    }
    // Remembered before the input is detected again, so that app_apply_capture_mode() can tell
    // whether the resolution changed. With equal values it does nothing.
    const uint32_t before = pref().video_resolution;
    app_refresh_yuv_input();
    app_setup_yuv_input();
    app_apply_capture_mode(before, pref().video_resolution);
    const int result = VMP_config(PIPE_PREVIEW, PIPE_YUV_PREVIEW);
    if (result == 0) {
        disp_send_cmd09(DISP_INPUT_READY);
        a.flags2 |= YREC2_SIGNAL;
    }
    app_osd_hide_msg_box();
    // A negative result keeps the watch registered, and the whole sequence is tried again on the
    // next tick.
    if (result >= 0)
        app_timer_unregister(YREC_SLOT_SIGNAL, yuv_rec_signal_watch);
}

int32_t yuv_rec_on_message(hmsg_t msg)
{
    applet_t& a = self();
    // YREC_ACTIVE is set by yuv_rec_start(), so a message that comes before the start is turned
    // away with -1.
    if (!(a.flags & YREC_ACTIVE)) {
        printk("Recorder handles message for other application!");
        return -1;
    }
    switch (msg) {
    case MSG_PREVIEW: return preview_reached();
    case HMSG_YUV_SIGNAL_LOST: signal_lost(); return 0;
    case HMSG_USER_RECORD_BUTTON: record_button(); return 0;
    case MSG_PAUSE: pause_button(); return 0;
    case MSG_IGNORED: return 0;
    case MSG_PLAYER: player_button(); return 0;
    case MSG_MENU:
        // Refused during a stop, as the progress dialog is on the screen then.
        if (running() && !stopping())
            switch_to(APP_MENU);
        return 0;
    case MSG_PRERECORD_OFF:
        if (card_ready() && sys_status.rec_state == REC_PRERECORD)
            app_prerecord(uint32_t(APP_NO_SENSOR), 0);
        return 0;
    case MSG_DISPLAY: app_osd_cycle_display_mode(); return 0;
    case MSG_DISP_RESELECT: display_reselect(); return 0;
    case MSG_TO_PREVIEW:
        if (busy())
            back_to_preview();
        return 0;
    case MSG_CARD_PULLED: card_pulled(); return 0;
    case MSG_CARD_FULL: error_stop(WARN_CARD_FULL, nullptr); return 0;
    case MSG_RUNOUT: error_stop(WARN_LOW_SPEED_CARD, "REC: RUNOUT MEMORY"); return 0;
    case MSG_FILE_LIMIT: error_stop(WARN_MAX_FILESIZE, "REC: RUNOUT FILE_LIMIT"); return 0;
    case MSG_INDEX_LIMIT: error_stop(WARN_MAX_IDX_FILESIZE, "REC: RUNOUT FILE_LIMIT"); return 0;
    case MSG_IO_ERROR: return storage_io_error();
    case MSG_REC_ENDED:
        if (busy())
            back_to_preview();
        return 0;
    case MSG_REFRESH:
        sys_status.storage_state = 1;
        app_osd_show_warning(WARN_REFRESH, 2);
        return 0;
    case MSG_CARD_READY:
        sys_status.storage_state = 2;
        app_osd_hide_blink_icon();
        // The special mode is looked at only when the card's status check returns 0.
        return app_card_check_status() == 0 ? app_check_special_mode() : 0;
    case MSG_USB: usb_connected(); return 0;
    default:
        // The cable messages share the upper half 0x0012: 0x00120014 masked gives 0x00120000. The
        // lower half is sorted out in jack_message().
        if ((msg & 0xffff0000u) == (MSG_VIN_SET & 0xffff0000u))
            return jack_message(msg);
        return 0;
    }
}

int32_t yuv_rec_start()
{
    applet_t& a = self();
    a.flags |= YREC_STARTED;
    // True only for the first start. When a child closes, this function runs again with the flag
    // still set, and the input, the pipeline and a recording are left alone.
    if (!(a.flags & YREC_ACTIVE)) {
        a.flags |= YREC_ACTIVE;
        if (app_is_sensor_mode(sys_status.sensor_mode)) {
            VMP_config(PIPE_PLAYER, PIPE_YUV_OFF);
            app_jack_output_change(MSG_VIN_SET);
        }
        // The signal is taken as present until HMSG_YUV_SIGNAL_LOST says otherwise; the record key
        // depends on this bit.
        a.flags2 |= YREC2_SIGNAL;
        car_osd_bitmap(CAR_OBJ_LOOP, BMP_IDLE);
        disp_send_cmd09(DISP_LAYER_ON);
        app_refresh_yuv_input();
        // Replaces a sensor mode still in force, so that app_take_yuv_input() has an input mode to
        // set up even if its read detects no standard. app_setup_yuv_input() returns -1 for a
        // sensor mode.
        app_select_yuv_input();
        app_take_yuv_input();
        VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
        app_set_gop_structure();
        // The input must be set up by now. The answer comes later as MSG_PREVIEW, and
        // preview_reached() then marks the applet as running and draws the status line.
        back_to_preview();
        app_configure_video_input();
        g_ctx.card_ok = 0;
        sys_status.media_owner = MEDIA_OWNER_NONE;
        // The pages add up to 0x61, or to 0x63 with the photo page when app_type is 0.
        menu_set_enabled(YUV_MENU_PAGES | (pref().app_type == 0 ? YUV_MENU_PAGE_PHOTO : 0));
        g_ctx.rec_state = 0;
        g_ctx.pause_ms = 0;
    }
    audio_ain_enable();
    // Back from a child: yuv_rec_stop() hid the whole display, so it is drawn again. On the first
    // start this is left to preview_reached().
    if (running()) {
        app_osd_hide_msg_box();
        if (!(a.flags2 & YREC2_SIGNAL)) {
            VMP_gfx_cmd_1a(GFX_NO_SIGNAL);
            signal_text(true);
        }
        recorder_osd();
        if (sys_status.storage_state < 2 && sys_status.card_state > 0)
            app_osd_show_warning(WARN_REFRESH, 2);
    }
    // A recording went on under the child. Its time is shown again, with the progress dialog if it
    // is stopping and the pause picture if it is paused.
    if (busy() && sys_status.rec_state == REC_RECORDING) {
        car_osd_show(CAR_OBJ_REC_TIME);
        if (a.flags2 & YREC2_STOPPING)
            app_osd_show_progress_dialog(g_stop_progress);
        if (g_ctx.rec_state == 2)
            car_osd_show(CAR_OBJ_REC_ICON);
    }
    date_stamp_on();
    return 0;
}

// The applet stays on the chain when a child (the menu) replaces it: its flags are the framework's
// to clear when it closes, and a recording goes on under the child.
int32_t yuv_rec_stop()
{
    car_osd_hide_all();
    app_osd_hide_blink_icon();
    app_timer_unregister(YREC_SLOT_CLOCK, yuv_rec_time_tick);
    app_timer_unregister(YREC_SLOT_CLOCK, app_battery_timer_handler);
    app_timer_unregister(YREC_SLOT_CLOCK, app_osd_refresh_clock);
    app_timer_unregister(YREC_SLOT_DOTS, yuv_rec_stop_dots);
    // A recording that goes on under the menu keeps its sound track, silent until the start.
    audio_ain_disable();
    // The running flag is gone only when the applet really closes. Under a child the signal watch
    // stays registered, so a lost input can still be brought back.
    if (!running()) {
        sys_status.rec_state = REC_STOPPED;
        VMP_gfx_cmd_1a(0);
        app_timer_unregister(YREC_SLOT_SIGNAL, yuv_rec_signal_watch);
    }
    return 0;
}
