// The sound recorder applet: the record key starts and stops a sound recording, the recorder's
// and the card's events end it, the time ticks on the OSD.
#include "src/app/app_sound_rec.h"

#include "src/app/app_card.h"
#include "src/app/app_msg.h"
#include "src/app/app_osd.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_api_rec.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "sim/kernel/itron.h"

namespace {

sound_rec_ctx_t g_ctx{};

applet_t& self() { return *app_applet_table[APP_SOUND_RECORDER]; }

constexpr uint32_t SLOT_SECOND = 1, SLOT_BLINK = 2;
constexpr int TARGET_SOUND = 9;
constexpr uint32_t SOUND_PIPE = 0x70000000u;
// Stopping the recorder is the still background's playback (the photo player), which releases
// the recorder pipeline first.
constexpr uint32_t STOP_FLAG = 0x20000000u, STOP_CARD_GONE = 0x20100000u;
constexpr int SOUND_OUTPUT = 5, SOUND_FORMAT_WAV = 0x16, SOUND_FORMAT_AAC = 10;
constexpr uint32_t AUDIO_AAC = 0x20, AUDIO_ADPCM = 0x60, SOUND_CHANNELS = 2;
constexpr int32_t CARD_LOW_SPACE = -4;
constexpr int32_t SOUND_PLAYER = 24;
constexpr uint8_t CURRENT_RECORDER_SOUND = 24, CURRENT_RECORDER_NONE = 0xff;

constexpr hmsg_t MSG_IDLE_STATE = 0, MSG_PLAYER_IDLE = 7, MSG_RECORDING = 9;
constexpr hmsg_t MSG_CARD_FULL = 0x40060003u, MSG_RUNOUT = 0x40060004u, MSG_DCF_FAIL = 0x40060009u;
constexpr hmsg_t MSG_FILE_LIMIT = 0x4006000au, MSG_INDEX_LIMIT = 0x40060011u;
constexpr hmsg_t MSG_NEXT = 0xfffe0003u, MSG_MENU = 0xfffe0010u, MSG_DISPLAY = 0xfffe001cu;
constexpr hmsg_t MSG_CARD_RESET = 0xf0010001u, MSG_CARD_RESET2 = 0xf0020004u;

// GUI objects, bitmaps and strings of the screen.
constexpr uint32_t OBJ_PICTURE = 36, OBJ_TEXT = 40, OBJ_PANEL = 39, OBJ_FILE_A = 41, OBJ_FILE_B = 42;
constexpr uint32_t OBJ_TIME = 3, OBJ_MESSAGE = 61;
constexpr uint32_t BMP_IDLE = 168, BMP_RECORDING = 169;
constexpr uint32_t STR_REC = 1013, STR_STOP = 1014, STR_CARD_FULL = 46, STR_LOW_SPEED = 451;
constexpr uint32_t STR_MAX_FILESIZE = 452, STR_MAX_IDX_FILESIZE = 453;
constexpr int32_t BLINK_TICKS = 5;
constexpr mw_cmd_t REC_STATE_QUERY = 0xba002003u;

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

// BUSY follows the recorder's own MSG_RECORDING, not the key, so it is still clear just after
// start_recorder() and still set after stop_recorder() until the idle message.
bool busy() { return (self().flags & SOUND_REC_BUSY) != 0; }
bool running() { return (self().flags & SOUND_REC_RUNNING) != 0; }

void show_files(bool on)
{
    for (uint32_t o : {OBJ_FILE_A, OBJ_FILE_B})
        on ? VMP_gfx_show_obj(o) : VMP_gfx_hide_obj(o);
}

void screen(uint32_t bitmap, uint32_t text)
{
    VMP_gfx_set_obj_bitmap(OBJ_PICTURE, bitmap);
    VMP_gfx_set_obj_string(OBJ_TEXT, text);
}

// Ticks before MSG_RECORDING are not counted, since BUSY and RECORDING are still clear. The count
// goes on while another applet is current; only the OSD write is left out.
void time_tick(int32_t event)
{
    if (event != TIMER_TICK || !busy() || !(self().flags & SOUND_REC_RECORDING))
        return;
    ++g_ctx.rec_seconds;
    if (app_cur_index == APP_SOUND_RECORDER)
        app_osd_set_rec_time(g_ctx.rec_seconds);
}

// Each call other than the unregister event is one blink step. From blink = 1, steps 1, 3 and 5
// hide the message and steps 2 and 4 show it; the fifth raises blink to 6, above BLINK_TICKS, and
// takes the handler off its slot.
void error_blink(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        g_ctx.blink = 0;
        VMP_gfx_hide_obj(OBJ_MESSAGE);
        return;
    }
    (g_ctx.blink % 2) ? VMP_gfx_hide_obj(OBJ_MESSAGE) : VMP_gfx_show_obj(OBJ_MESSAGE);
    if (++g_ctx.blink > BLINK_TICKS)
        app_timer_unregister(SLOT_BLINK, error_blink);
}

void blink_message(uint32_t string_id)
{
    VMP_gfx_set_obj_string(OBJ_MESSAGE, string_id);
    g_ctx.blink = 1;
    app_timer_register(SLOT_BLINK, error_blink);
}

// This only asks for the stop: the flags and the screen change in recorder_idle(). The second
// timer goes at once, so the shown time stands still meanwhile.
void stop_recorder(uint32_t flag = STOP_FLAG)
{
    VMP_config(STM_PLAY, flag);
    app_timer_unregister(SLOT_SECOND, time_tick);
}

void start_recorder()
{
    applet_t& a = self();
    // Set at the key press, ahead of BUSY, so a second press before MSG_RECORDING goes to the stop
    // branch of record_button() instead of starting again.
    a.flags2 |= SOUND_REC2_RECORDING;
    show_files(false);
    VMP_config(TARGET_SOUND, SOUND_PIPE);
    g_ctx.state = 4;
    sys_status.media_owner = CURRENT_RECORDER_SOUND;
    g_ctx.start_ms = now_ms();
    app_timer_register(SLOT_SECOND, time_tick);
    g_ctx.rec_seconds = 0;
    app_osd_set_rec_time(0);
    VMP_gfx_show_obj(OBJ_TIME);
    screen(BMP_RECORDING, STR_STOP);
}

// The recorder back in idle: the recording ended (or the applet's first idle).
void recorder_idle()
{
    applet_t& a = self();
    // An idle that finds the applet not yet running only marks it so, as there is no recording to
    // wind up. Both cases go on to the storage check below.
    if (!running()) {
        a.flags |= SOUND_REC_RUNNING;
    } else if (busy()) {
        if (a.flags & SOUND_REC_CARD_PULLED) {
            if (sys_status.card_state <= 0)
                app_osd_hide_msg_box();
            a.flags &= ~SOUND_REC_CARD_PULLED;
        }
        app_timer_unregister(SLOT_SECOND, time_tick);
        VMP_gfx_hide_obj(OBJ_TIME);
        screen(BMP_IDLE, STR_REC);
        // state is 4 after a recording, so the file objects appear; card_reset() has put it to 0
        // if the card went, and then they stay hidden.
        show_files(g_ctx.state != 0);
        a.flags &= ~(SOUND_REC_BUSY | SOUND_REC_RECORDING);
        a.flags2 &= ~SOUND_REC2_RECORDING;
        app_switch_pending_mode();
    }
    if (sys_status.storage_state == 2)
        app_check_special_mode();
    else
        app_osd_hide_msg_box();
}

void record_button()
{
    applet_t& a = self();
    if (sys_status.storage_state < 2)
        return;
    if (app_cur_index != APP_SOUND_RECORDER)
        app_cur_applet().switch_fn(APP_SOUND_RECORDER);
    // RUNNING can still be missing right after the switch, when the recorder has not reached idle;
    // the key is then dropped, not remembered.
    if (!running())
        return;
    // Checked for a start and a stop alike: 0 goes on, CARD_LOW_SPACE warns and asks for a stop,
    // any other value drops the key.
    const int32_t check = app_card_check_recordable(0);
    if (check == CARD_LOW_SPACE) {
        app_play_beep(4);
        blink_message(STR_CARD_FULL);
        stop_recorder();
        return;
    }
    if (check != 0)
        return;
    if (!(a.flags2 & SOUND_REC2_RECORDING)) {
        start_recorder();
    } else if (busy() && (a.flags & SOUND_REC_CARD_PULLED)) {
        // card_reset() has already asked for the stop, so here the key only dismisses the notice.
        a.flags &= ~SOUND_REC_CARD_PULLED;
        if (sys_status.card_state <= 0)
            app_osd_hide_msg_box();
    } else {
        stop_recorder();
    }
}

// A recorder or storage event that ends the recording, with its warning.
void ended_by(const char* message, uint32_t string_id)
{
    // Events outside a recording give no beep or warning. BUSY stays set here, because
    // recorder_idle() needs it to tell that a recording has ended.
    if (!busy())
        return;
    if (message)
        printk("%s", message);
    app_play_beep(4);
    stop_recorder();
    blink_message(string_id);
}

// The file of a sound recording by the preferences: IMA ADPCM in a WAV file, or the AAC types
// as the encoder writes them, at the preference's rate.
void set_sound_format()
{
    const app_pref_t& p = *sys_status.pref;
    // Types 1 and 2 are AAC and passed on as they are; every other value falls back to ADPCM with
    // type 0. So audio_type 2 gives 0x20, 2 and format 10, while 0 gives 0x60, 0 and format 0x16.
    const bool aac = p.audio_type == 1 || p.audio_type == 2;
    VMP_rec_cmd_2016_sound(aac ? AUDIO_AAC : AUDIO_ADPCM, aac ? p.audio_type : 0, app_audio_rate_of(p.audio_freq),
                           SOUND_CHANNELS);
    VMP_rec_set_mux_format(SOUND_OUTPUT, aac ? SOUND_FORMAT_AAC : SOUND_FORMAT_WAV);
}

void card_reset()
{
    app_osd_hide_blink_icon();
    if (busy()) {
        self().flags |= SOUND_REC_CARD_PULLED;
        stop_recorder(STOP_CARD_GONE);
    }
    g_ctx.state = 0;
    sys_status.media_owner = CURRENT_RECORDER_NONE;
    show_files(false);
}

} // namespace

sound_rec_ctx_t& sound_rec_ctx() { return g_ctx; }

int32_t sound_rec_on_message(hmsg_t msg)
{
    applet_t& a = self();
    if (!(a.flags & SOUND_REC_ACTIVE)) {
        printk("Recorder handles message for other application!");
        return -1;
    }
    switch (msg) {
    case MSG_IDLE_STATE:
    case MSG_PLAYER_IDLE: recorder_idle(); break;
    case MSG_RECORDING: a.flags |= SOUND_REC_BUSY | SOUND_REC_RECORDING; break;
    case HMSG_USER_RECORD_BUTTON: record_button(); break;
    case MSG_NEXT:
        // A card too full to record on can still be played from, so CARD_LOW_SPACE passes here as
        // well as 0. state must be 4: a recording was started since the applet was entered or the
        // card last reset.
        if (sys_status.storage_state >= 2 && !busy() && g_ctx.state == 4 && app_applet_available(SOUND_PLAYER) &&
            (app_card_check_recordable(0) == 0 || app_card_check_recordable(0) == CARD_LOW_SPACE))
            app_cur_applet().switch_fn(SOUND_PLAYER);
        break;
    case MSG_MENU:
        if (!busy() && running() && app_applet_available(APP_MENU))
            app_cur_applet().switch_fn(APP_MENU);
        break;
    case MSG_DISPLAY: app_osd_cycle_display_mode(); break;
    case MSG_CARD_RESET:
    case MSG_CARD_RESET2: card_reset(); break;
    // Only the stop is requested; the waiting switch is taken up by recorder_idle(), after it has
    // cleared BUSY.
    case HMSG_APP_DEFERRED_SWITCH:
    case MSG_DCF_FAIL:
        if (busy())
            stop_recorder();
        break;
    case MSG_CARD_FULL: ended_by(nullptr, STR_CARD_FULL); break;
    case MSG_RUNOUT: ended_by("REC: RUNOUT MEMORY", STR_LOW_SPEED); break;
    case MSG_FILE_LIMIT: ended_by("REC: RUNOUT FILE_LIMIT", STR_MAX_FILESIZE); break;
    case MSG_INDEX_LIMIT: ended_by("REC: RUNOUT FILE_LIMIT", STR_MAX_IDX_FILESIZE); break;
    default: break;
    }
    // The application task does not use the answer.
    return -1;
}

int32_t sound_rec_start()
{
    applet_t& a = self();
    a.flags |= SOUND_REC_STARTED;
    // Entry work is done once: a second start while still ACTIVE keeps state and only redraws the
    // screen and applies the sound preferences again.
    if (!(a.flags & SOUND_REC_ACTIVE)) {
        a.flags |= SOUND_REC_ACTIVE;
        VMP_config(STM_PLAY, STOP_FLAG);
        g_ctx.state = 0;
        sys_status.media_owner = CURRENT_RECORDER_NONE;
        // The still background's player is not part of this build: with the recorder already
        // idle (or none current yet) no idle message comes, and the applet runs at once.
        const int32_t cur = vmp_cur_recorder();
        // A negative id decides the test before the query, so no command is sent without a current
        // recorder. The state is the answer's low byte, 0 being idle.
        if (cur < 0 || (mw_recorder_cmd(REC_STATE_QUERY, mw_arg_t(cur), 0) & 0xff) == 0)
            a.flags |= SOUND_REC_RUNNING;
    }
    screen(BMP_IDLE, STR_REC);
    set_sound_format();
    for (uint32_t o : {OBJ_PICTURE, OBJ_TEXT, OBJ_PANEL})
        VMP_gfx_show_obj(o);
    if (running())
        app_osd_hide_msg_box();
    return 0;
}

// With RUNNING cleared, the next entry has to find the recorder idle again before the record key
// works. The recorder itself is not told to stop here.
int32_t sound_rec_stop()
{
    applet_t& a = self();
    VMP_gfx_hide_all();
    app_timer_unregister(SLOT_SECOND, time_tick);
    app_timer_unregister(SLOT_BLINK, error_blink);
    a.flags &= ~(SOUND_REC_ACTIVE | SOUND_REC_RUNNING);
    return 0;
}
