// The movie recorder's keys and events: the record key through pre-record, start and stop, pause
// and resume, the time-lapse clock, and the recorder's error events turned into an error stop and
// a warning.
#include "src/app/app_video_rec.h"

#include "src/app/app_car_rec.h"
#include "src/app/app_car_rec_osd.h"
#include "src/app/app_card.h"
#include "src/app/app_disp.h"
#include "src/app/app_dzoom_keys.h"
#include "src/app/app_menu.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_stamp.h"
#include "src/app/app_status.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "sim/kernel/itron.h"

namespace {

// The two recorders run the same code over their own records; the one a call is for is chosen
// at the entry (message, start, stop, timer tick). All of it runs in the application task.
struct recorder_t {
    // Applet number, also the index into app_applet_table.
    int32_t index;
    video_rec_state_t state;
    // Each recorder has handlers of its own because a tick brings only the event. The handler's
    // address tells which recorder to select and which timer to take off.
    app_timer_fn second_handler;
    app_timer_fn stop_blink;
    app_timer_fn self_timer;
};
template <int I>
void second_handler_of(int32_t event);
template <int I>
void stop_blink_of(int32_t event);
template <int I>
void self_timer_of(int32_t event);
template <int I>
constexpr recorder_t recorder_init{I, {}, second_handler_of<I>, stop_blink_of<I>, self_timer_of<I>};
recorder_t g_recorders[2] = {recorder_init<APP_VIDEO_RECORDER_DSC>, recorder_init<APP_VIDEO_RECORDER_DV>};
// Nearly every helper below reads this pointer, so an entry must call select first; otherwise it
// works on the recorder that ran last.
recorder_t* g_cur = &g_recorders[0];

// Any index other than the DV one gives the DSC recorder.
recorder_t& recorder_of(int32_t index) { return g_recorders[index == APP_VIDEO_RECORDER_DV ? 1 : 0]; }
void select(int32_t index) { g_cur = &recorder_of(index); }
int32_t my_index() { return g_cur->index; }
applet_t& self() { return *app_applet_table[my_index()]; }
app_pref_t& pref() { return *app_pref_live(); }

// Used by the self-timer and also by the second handler in normal recording, so the self-timer
// comes off before a recording starts.
constexpr uint32_t SLOT_SECOND = 1;
constexpr uint32_t SLOT_BLINK = 3;
constexpr int PIPE_PREVIEW = 1, PIPE_RECORD = 5;
constexpr uint32_t PIPE_NO_AUDIO = 0x00200000u;
constexpr int32_t CARD_LOW_SPACE = -4, CARD_NO_PRERECORD = -5;
constexpr uint8_t MEDIA_OWNER_MOVIE = 0x16;
constexpr uint8_t REC_PREVIEW = 1, REC_PRERECORD = 2, REC_RECORDING = 3;
constexpr uint32_t MENU_PAGES_DSC = 0x1 | 0x4 | 0x20 | 0x40, MENU_PAGES_DV = MENU_PAGES_DSC | 0x2;
constexpr uint32_t BMP_IDLE = 0xe9, BMP_RECORDING = 0xf0, BMP_PRERECORD = 0xf1;

struct time_lapse_row_t {
    uint32_t slot;
    int32_t seconds;
};
// By the time-lapse setting: off, a frame a second, every 5 s, every 30 s.
constexpr time_lapse_row_t TIME_LAPSE[] = {{1, 1}, {1, 1}, {5, 5}, {6, 30}};

constexpr hmsg_t MSG_PREVIEW = 0x00000001u;
constexpr hmsg_t MSG_FLOCK = 0x00000003u;
constexpr hmsg_t MSG_PAUSE = 0xfffe0000u;
constexpr hmsg_t MSG_MENU = 0xfffe0010u;

// The 32-bit value wraps after about 49 days. Only differences of two readings are used, and
// unsigned subtraction keeps them right across one wrap.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

bool running() { return (self().flags & VREC_RUNNING) != 0; }
bool busy() { return (self().flags & VREC_BUSY) != 0; }
// Compared with the whole mask: pre-record sets VREC_BUSY alone, and there movie() must stay false
// so that the next key press starts the recording.
bool movie() { return (self().flags & VREC_RECORDING) == VREC_RECORDING; }
// A setting beyond 3 counts as off, in line with video_rec_second_slot, which falls back to row 0.
bool time_lapse_on() { return pref().time_lapse >= 1 && pref().time_lapse <= 3; }

void warn(uint32_t n) { app_osd_show_warning(n, 1); }

void close_child()
{
    // Whichever applet is current is made to switch back to the recorder, so a record key also
    // works from a child applet.
    if (app_cur_index != my_index())
        app_cur_applet().switch_fn(my_index());
}

void back_to_preview()
{
    // Only asks for the change. What belongs to the end of a recording is done in preview_reached,
    // when the preview message comes.
    VMP_config(PIPE_PREVIEW, STM_PIPE_AV);
    sys_status.rec_state = REC_PREVIEW;
}

// The second handler may sit on any of the time-lapse slots; it comes off whichever holds it.
void second_handler_off()
{
    // All three slots are tried because the time-lapse setting may differ from the one the handler
    // was registered under.
    for (uint32_t slot : {1u, 5u, 6u})
        app_timer_unregister(slot, g_cur->second_handler);
}

void stop_blink_tick(int32_t event)
{
    if (event == TIMER_TICK)
        car_osd_bitmap(CAR_OBJ_LOOP, (self().flags2 & VREC2_STOP_REQ) ? BMP_RECORDING : BMP_IDLE);
}

// The recording ends: the pipeline back to preview; the preview event finishes the stop.
void stop_recording()
{
    applet_t& a = self();
    // A second stop request before the preview message arrives changes nothing.
    if (a.flags2 & VREC2_STOP_REQ)
        return;
    // A zoom key may still be held. Its release is given to the zoom here, and with the flag
    // cleared on_message no longer routes the real release there.
    if (a.flags2 & VREC2_DZOOM) {
        app_dzoom_key(HMSG_ZOOM_IN_UP);
        a.flags2 &= ~VREC2_DZOOM;
    }
    // preview_reached finishes only a stop marked by this flag, so it is set before the pipeline
    // is switched.
    a.flags |= VREC_STOPPING;
    a.flags2 |= VREC2_STOP_REQ;
    second_handler_off();
    app_timer_register(SLOT_BLINK, g_cur->stop_blink);
    back_to_preview();
}

void enter_prerecord()
{
    applet_t& a = self();
    if (sys_status.card_changed) {
        warn(WARN_CARD_PROTECTED);
        return;
    }
    const int32_t check = app_card_check_recordable(1);
    // These two results are told to the user by a beep and a warning; any other failure below ends
    // without a word.
    if (check == CARD_NO_PRERECORD || check == CARD_LOW_SPACE) {
        app_play_beep(4);
        back_to_preview();
        warn(check == CARD_NO_PRERECORD ? WARN_NO_PRERECORD_SPACE : WARN_CARD_FULL);
        return;
    }
    if (check != 0)
        return;
    VMP_rec_cmd_2012(0x5f);
    // Both the answer and the state must agree before the recorder is marked busy, otherwise it
    // stays in plain preview.
    if (app_prerecord(uint32_t(my_index()), 1) != 0 || sys_status.rec_state != REC_PRERECORD)
        return;
    car_osd_bitmap(CAR_OBJ_LOOP, BMP_PRERECORD);
    // VREC_BUSY alone, not the whole VREC_RECORDING: the next record key then sees no movie and
    // goes on to start_recording.
    a.flags |= VREC_BUSY;
    a.flags2 |= VREC2_MOVIE;
}

void start_recording()
{
    applet_t& a = self();
    app_pref_t& p = pref();
    if (sys_status.card_changed) {
        warn(WARN_CARD_PROTECTED);
        return;
    }
    // From pre-record the rate control was chosen when it was armed and cannot be chosen again.
    const bool from_prerecord = sys_status.rec_state == REC_PRERECORD;
    const int32_t check = app_card_check_recordable(from_prerecord ? 0 : 1);
    if (check == CARD_LOW_SPACE) {
        app_play_beep(4);
        back_to_preview();
        warn(WARN_CARD_FULL);
        return;
    }
    if (check != 0)
        return;
    if (!from_prerecord) {
        VMP_rec_cmd_2012(0x5f);
        app_set_gop_structure();
        app_rc_qmode_selector();
        app_set_split();
    }
    // Stays 0 unless the pre-record reports its length. The counter then begins there: 4600 ms
    // already recorded start it at 5 seconds.
    uint32_t prerecorded_ms = 0;
    if (from_prerecord)
        VMP_rec_cmd_204d(mw_arg_t(&prerecorded_ms));
    g_cur->state.rec_seconds = from_prerecord ? video_rec_seconds_of_ms(prerecorded_ms) : 0;
    g_cur->state.recorded_ms = from_prerecord ? prerecorded_ms : 0;
    // Start of the present stretch of recording; pause_button adds the time since then to
    // recorded_ms.
    g_cur->state.run_ms = now_ms();
    const bool lapse = time_lapse_on();
    app_rec_set_piv_option(lapse ? 0 : 1);
    app_rec_cmd_2021(lapse ? 1 : 0);
    // The slot sets the pace of the clock: slot 1 in normal recording, slot 5 or 6 for the slower
    // time-lapse settings.
    app_timer_register(video_rec_second_slot(p.time_lapse), g_cur->second_handler);
    a.flags |= VREC_RECORDING;
    a.flags2 |= VREC2_MOVIE;
    g_cur->state.last_capture = 1;
    g_cur->state.pause_state = 1;
    sys_status.media_owner = MEDIA_OWNER_MOVIE;
    car_osd_value(CAR_OBJ_REC_TIME, g_cur->state.rec_seconds);
    car_osd_show(CAR_OBJ_REC_TIME);
    car_osd_bitmap(CAR_OBJ_LOOP, BMP_RECORDING);
    if (!from_prerecord)
        stamp_setup(1);
    // Comes after flags, counters and timer are set, so events of the recording find the recorder
    // marked as recording. A time-lapse movie goes without audio.
    VMP_config(PIPE_RECORD, STM_PIPE_AV | (lapse ? PIPE_NO_AUDIO : 0));
    sys_status.rec_state = REC_RECORDING;
}

void show_count(int32_t n)
{
    for (int obj : {CAR_OBJ_COUNT_A, CAR_OBJ_COUNT_B}) {
        car_osd_value(obj, n);
        car_osd_show(obj);
    }
}

void self_timer_disarm()
{
    self().flags2 &= ~(VREC2_SELF_ARMED | VREC2_SELF_RUNNING);
    car_osd_hide(CAR_OBJ_COUNT_A);
    car_osd_hide(CAR_OBJ_COUNT_B);
    app_timer_unregister(SLOT_SECOND, g_cur->self_timer);
}

// Each second of the count; at 0 the record key comes again, this time to start.
void self_timer_tick(int32_t event)
{
    // A tick that comes after the count was cancelled is ignored.
    if (event != TIMER_TICK || !(self().flags2 & VREC2_SELF_RUNNING))
        return;
    // Counts down before it shows: from 3 the display reads 3, 2, 1, and the tick that reaches 0
    // goes on below.
    if (--g_cur->state.self_time > 0) {
        show_count(g_cur->state.self_time);
        return;
    }
    // Must come before the key is sent: it clears VREC2_SELF_ARMED, which would make the key start
    // a new count, and frees the slot the recording clock needs.
    self_timer_disarm();
    self().flags2 |= VREC2_SELF_EXPIRED;
    // Sent as a key and not called directly, so the storage, running and still checks of
    // record_button apply once more.
    hmsg_snd(HMSG_USER_RECORD_BUTTON);
}

void self_timer_button()
{
    applet_t& a = self();
    if (sys_status.storage_state < 2)
        return;
    // During a movie the button can only take off an armed timer, not arm one.
    if (movie()) {
        if (a.flags2 & VREC2_SELF_ARMED)
            self_timer_disarm();
        return;
    }
    // The first press only arms the timer and shows the full count; the record key sets it going.
    // The next press disarms it.
    if (!(a.flags2 & VREC2_SELF_ARMED)) {
        a.flags2 |= VREC2_SELF_ARMED;
        g_cur->state.self_time = VREC_SELF_TIMER_S;
        show_count(g_cur->state.self_time);
        return;
    }
    if (a.flags2 & VREC2_SELF_RUNNING)
        a.flags2 &= ~VREC2_MOVIE;
    self_timer_disarm();
}

void record_button()
{
    applet_t& a = self();
    if (sys_status.storage_state < 2)
        return;
    // Before any decision, so even a press that then starts nothing closes the child applet.
    close_child();
    if (movie()) {
        if (a.flags2 & VREC2_MOVIE)
            stop_recording();
        return;
    }
    if (!running() || (a.flags2 & VREC2_STILL))
        return;
    // Used up at once, so the next press is an ordinary one. This way also passes over pre-record
    // and records directly.
    if (a.flags2 & VREC2_SELF_EXPIRED) {
        a.flags2 &= ~VREC2_SELF_EXPIRED;
        start_recording();
        return;
    }
    if (a.flags2 & VREC2_SELF_ARMED) {
        // The first press starts the count, a press while it counts cancels it.
        if (!(a.flags2 & VREC2_SELF_RUNNING)) {
            a.flags2 |= VREC2_SELF_RUNNING;
            app_timer_register(SLOT_SECOND, g_cur->self_timer);
        } else {
            self_timer_disarm();
        }
        return;
    }
    // With pre-record on, the first press in preview arms it. The second finds REC_PRERECORD and
    // falls through to start_recording, and the third stops the movie.
    if (pref().pre_record && sys_status.rec_state == REC_PREVIEW) {
        enter_prerecord();
        return;
    }
    start_recording();
}

void pause_button()
{
    applet_t& a = self();
    // Refused also while a change to another applet is pending.
    if (sys_status.storage_state < 2 || sys_status.pending_applet != 0 || !movie() || !(a.flags2 & VREC2_MOVIE))
        return;
    if (time_lapse_on()) {
        printk("Time lapse doesn't support pause/resume.");
        return;
    }
    // 1 is recording and 2 is paused; preview_reached sets 0 when the movie is over.
    if (g_cur->state.pause_state == 1) {
        // The recorder's pause answers no recorded time: the time recorded is counted here, from
        // the start and each resume to the pause.
        int64_t ms = 0;
        VMP_rec_get_time_ms(&ms);
        // Adds up the stretches: 10 s, a pause, then 5 s give 15000, since run_ms is set anew at
        // each resume.
        g_cur->state.recorded_ms += now_ms() - g_cur->state.run_ms;
        g_cur->state.pause_state = 2;
        second_handler_off();
        // A time from the recorder is preferred; the time counted here serves when it gives none.
        g_cur->state.rec_seconds = video_rec_seconds_of_ms(ms > 0 ? uint32_t(ms) : g_cur->state.recorded_ms);
        car_osd_value(CAR_OBJ_REC_TIME, g_cur->state.rec_seconds);
        car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_PAUSED);
        car_osd_show(CAR_OBJ_REC_ICON);
        return;
    }
    stamp_setup(1);
    VMP_rec_cmd_201a();
    // The pause itself is left out of the recorded time by starting a new stretch here.
    g_cur->state.run_ms = now_ms();
    g_cur->state.pause_state = 1;
    // Slot of setting 0, as a time-lapse recording was turned away above.
    app_timer_register(video_rec_second_slot(0), g_cur->second_handler);
    car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_REC_HIDDEN);
    car_osd_hide(CAR_OBJ_REC_ICON);
}

// The pipeline is back in preview: the end of the start-up, of a stop or of an error stop.
void preview_reached()
{
    applet_t& a = self();
    app_disp_enable_layer(1);
    // The first preview after start(): from now on keys are accepted, and a pending switch to this
    // recorder is complete.
    if (!running()) {
        a.flags |= VREC_RUNNING;
        if (sys_status.pending_applet == my_index())
            sys_status.pending_applet = 0;
    }
    if (a.flags & VREC_STOPPING) {
        a.flags &= ~VREC_STOPPING;
        a.flags2 &= ~VREC2_STOP_REQ;
        app_timer_unregister(SLOT_BLINK, g_cur->stop_blink);
    }
    // Pre-record is busy too, and its state must survive a preview message.
    if (busy() && sys_status.rec_state != REC_PRERECORD) {
        second_handler_off();
        // While VREC2_CLOSING is set the recorder stays busy, and muxer_idle releases it later.
        if (!(a.flags2 & VREC2_CLOSING))
            a.flags &= ~(VREC_BUSY | VREC_MOVIE);
        a.flags2 &= ~(VREC2_MOVIE | VREC2_STILL);
        g_cur->state.pause_state = 0;
        car_osd_bitmap(CAR_OBJ_LOOP, BMP_IDLE);
        car_osd_bitmap(CAR_OBJ_REC_ICON, CAR_BMP_REC_HIDDEN);
        car_osd_hide(CAR_OBJ_REC_ICON);
        car_osd_hide(CAR_OBJ_REC_TIME);
        // Last, so a switch that waited for the recording starts from a recorder already tidied
        // up.
        app_switch_pending_mode();
    }
}

void muxer_idle()
{
    applet_t& a = self();
    a.flags2 &= ~VREC2_CLOSING;
    // The muxer message and the preview message may come in either order, and the later one ends
    // the busy state. If this one is first, VREC2_MOVIE is still set and the flags stay for
    // preview_reached.
    if (!(a.flags2 & (VREC2_MOVIE | VREC2_STILL)))
        a.flags &= ~(VREC_BUSY | VREC_MOVIE);
}

// A recorder error while busy: the recording stops where it is and the warning tells why.
void error_stop(uint32_t warning, const char* message)
{
    // Errors that arrive without a recording bring neither a stop nor a warning.
    if (!busy())
        return;
    if (message)
        printk("%s", message);
    app_play_beep(4);
    second_handler_off();
    // VREC_STOPPING is not set here, so no stop blink runs; preview_reached tidies up because the
    // recorder is still busy.
    back_to_preview();
    warn(warning);
}

void leave_prerecord()
{
    app_prerecord(uint32_t(my_index()), 0);
    applet_t& a = self();
    // Once the pre-record has become a movie, its flags belong to the recording and are left
    // alone.
    if (busy() && !movie()) {
        a.flags &= ~VREC_BUSY;
        a.flags2 &= ~VREC2_MOVIE;
        car_osd_bitmap(CAR_OBJ_LOOP, BMP_IDLE);
    }
}

// A zoom key zooms the preview while the recorder is current and settled: no stop or still in
// progress, no other zoom key held, the still path idle and a sensor that zooms.
void zoom_press(hmsg_t msg)
{
    applet_t& a = self();
    if (app_cur_index != my_index() || !running() || (a.flags2 & (VREC2_STILL | VREC2_STOP_REQ | VREC2_DZOOM)) ||
        app_rec_is_piv_busy() > 0 || !sys_status.zoom_capable)
        return;
    // Held only when the zoom took the key. on_message then hands the release to the zoom, and no
    // second zoom key is accepted until it comes.
    if (app_dzoom_key(msg) == 0)
        a.flags2 |= VREC2_DZOOM;
}

void menu_button()
{
    // Pre-record counts as busy, so the menu stays closed then as well.
    if (running() && !busy() && app_applet_available(APP_MENU))
        app_cur_applet().switch_fn(APP_MENU);
}

} // namespace

video_rec_state_t& video_rec_state(int32_t index) { return recorder_of(index).state; }

uint32_t video_rec_second_slot(uint8_t time_lapse)
{
    // An unknown setting uses row 0, the normal one-second clock, and never reads past the table.
    return TIME_LAPSE[time_lapse < 4 ? time_lapse : 0].slot;
}

int32_t video_rec_second_step(uint8_t time_lapse)
{
    return TIME_LAPSE[time_lapse < 4 ? time_lapse : 0].seconds;
}

// Rounds to the nearest second: 1499 gives 1, 1500 gives 2. The sum is 64 bits wide, so adding 500
// cannot overflow near the top of the range.
int32_t video_rec_seconds_of_ms(uint32_t ms) { return int32_t((uint64_t(ms) + 500) / 1000); }

namespace {
void second_tick(int32_t event)
{
    if (event != TIMER_TICK || !movie())
        return;
    // Adds the seconds one tick stands for, so setting 3 moves the display by 30 each time.
    g_cur->state.rec_seconds += video_rec_second_step(pref().time_lapse);
    // Each tick of the time-lapse clock is one frame of the movie.
    if (time_lapse_on())
        app_rec_cmd_204f();
    // The count goes on under an open child applet; only the drawing is left out.
    if (self().child == 0)
        car_osd_value(CAR_OBJ_REC_TIME, g_cur->state.rec_seconds);
}

template <int I>
void second_handler_of(int32_t event)
{
    // The other recorder may have been selected last, so each timer entry chooses its own before
    // anything is read.
    select(I);
    second_tick(event);
}

template <int I>
void self_timer_of(int32_t event)
{
    select(I);
    self_timer_tick(event);
}

template <int I>
void stop_blink_of(int32_t event)
{
    select(I);
    stop_blink_tick(event);
}

int32_t on_message(hmsg_t msg)
{
    applet_t& a = self();
    // Until start() has run, and again after stop(), each message is refused with -1; an active
    // recorder answers 0 even to messages it does not know.
    if (!(a.flags & VREC_ACTIVE)) {
        printk("Recorder handles message for other application!");
        return -1;
    }
    // While a zoom key is held its release belongs to the zoom.
    if ((a.flags2 & VREC2_DZOOM) && (msg == HMSG_ZOOM_IN_UP || msg == HMSG_ZOOM_OUT_UP)) {
        app_dzoom_key(msg);
        a.flags2 &= ~VREC2_DZOOM;
        return 0;
    }
    switch (msg) {
    case MSG_PREVIEW: preview_reached(); return 0;
    case MSG_FLOCK: a.flags2 |= VREC2_FLOCK; return 0;
    case HMSG_MUXER_IDLE: muxer_idle(); return 0;
    case HMSG_MUXER_BEEP: app_play_beep(5); return 0;
    case HMSG_CARD_FULL: error_stop(WARN_CARD_FULL, nullptr); return 0;
    case HMSG_RUNOUT_MEMORY: error_stop(WARN_LOW_SPEED_CARD, "REC: RUNOUT MEMORY"); return 0;
    case HMSG_DCF_CREATE_FAIL: error_stop(WARN_MAX_FILESIZE, "REC: DCF CREATE FAIL"); return 0;
    case HMSG_REACH_FILE_LIMIT: error_stop(WARN_MAX_FILESIZE, "REC: REACH FILE_LIMIT"); return 0;
    case HMSG_REACH_INDEX_LIMIT: error_stop(WARN_MAX_IDX_FILESIZE, "REC: REACH FILE_LIMIT"); return 0;
    case HMSG_STORAGE_IO_ERROR:
        // Marked before error_stop and only while busy, as error_stop does nothing otherwise.
        if (busy())
            a.flags |= VREC_ERROR;
        error_stop(WARN_STORAGE_IO, "REC: STORAGE IO ERROR");
        return 0;
    // Without these the recorder never learns that the card is ready and no key records.
    case HMSG_STORAGE_BUSY_CAR: rec_storage_busy(); return 0;
    case HMSG_STORAGE_IDLE: rec_storage_idle(); return 0;
    case HMSG_APP_DEFERRED_SWITCH:
        // The recording is ended first; the switch itself follows in preview_reached through
        // app_switch_pending_mode.
        if (busy())
            back_to_preview();
        return 0;
    case MSG_PAUSE: pause_button(); return 0;
    case HMSG_SELF_TIMER_BUTTON: self_timer_button(); return 0;
    case HMSG_USER_RECORD_BUTTON: record_button(); return 0;
    case HMSG_PRE_RECORD_EXIT: leave_prerecord(); return 0;
    case MSG_MENU: menu_button(); return 0;
    case HMSG_DISPLAY_BUTTON: app_osd_cycle_display_mode(); return 0;
    case HMSG_ZOOM_IN:
    case HMSG_ZOOM_OUT: zoom_press(msg); return 0;
    default: return 0;
    }
}

int32_t start()
{
    applet_t& a = self();
    // Done on the first start only, since stop() leaves VREC_STARTED set.
    if (!(a.flags & VREC_STARTED)) {
        a.flags |= VREC_STARTED;
        g_cur->state.meter_channels = 2;
    }
    g_cur->state.last_capture = 0;
    // A repeated start of an active recorder leaves out the whole set-up, so a running preview is
    // not disturbed.
    if (!(a.flags & VREC_ACTIVE)) {
        a.flags |= VREC_ACTIVE;
        // The layer stays off while input and display are set up; preview_reached switches it on
        // again.
        app_disp_disable_layer(1);
        sys_status.preview_input = 1;
        app_config_video_input();
        VMP_set_disp_device(app_select_disp_mode(app_get_disp_mode_for_res()));
        back_to_preview();
        // Must follow back_to_preview, which has just written REC_PREVIEW into this field.
        sys_status.rec_state = 0;
        sys_status.media_owner = 0xff;
        car_osd_bitmap(CAR_OBJ_LOOP, BMP_IDLE);
        // The setup pages of a camcorder: image, setup, movie and encoder pages; the photo page
        // too where stills are taken.
        menu_set_enabled(my_index() == APP_VIDEO_RECORDER_DV ? MENU_PAGES_DV : MENU_PAGES_DSC);
        g_cur->state.rec_seconds = 0;
        g_cur->state.self_time = 10;
    }
    if (!(a.flags2 & VREC2_MOVIE))
        a.flags &= ~VREC_BUSY;
    return 0;
}

int32_t stop()
{
    applet_t& a = self();
    // All timers of this recorder come off, so no tick draws on the screen of the next applet.
    second_handler_off();
    app_timer_unregister(SLOT_BLINK, g_cur->stop_blink);
    app_timer_unregister(SLOT_SECOND, g_cur->self_timer);
    // Left before the first preview message arrived, so no preview state is kept.
    if (!running())
        sys_status.rec_state = 0;
    a.flags &= ~(VREC_ACTIVE | VREC_RUNNING);
    app_osd_hide_blink_icon();
    return 0;
}

} // namespace

app_timer_fn video_rec_second_handler(int32_t index) { return recorder_of(index).second_handler; }
app_timer_fn video_rec_self_timer_handler(int32_t index) { return recorder_of(index).self_timer; }

// The comma operator selects the recorder first and then returns the handler's result; the entries
// below follow the same order.
int32_t video_rec_on_message(hmsg_t msg) { return select(APP_VIDEO_RECORDER_DSC), on_message(msg); }
int32_t video_rec_start() { return select(APP_VIDEO_RECORDER_DSC), start(); }
int32_t video_rec_stop() { return select(APP_VIDEO_RECORDER_DSC), stop(); }
int32_t dv_rec_on_message(hmsg_t msg) { return select(APP_VIDEO_RECORDER_DV), on_message(msg); }
int32_t dv_rec_start() { return select(APP_VIDEO_RECORDER_DV), start(); }
int32_t dv_rec_stop() { return select(APP_VIDEO_RECORDER_DV), stop(); }
