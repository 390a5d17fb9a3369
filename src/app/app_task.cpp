/*
 * Creates the application task and runs its message loop. The set-up clears the boot state, then
 * creates the task, which marks itself ready and enters the handler. That runs the start-up calls
 * once and then takes one message at a time. Each word is remapped, may be dropped as a key press
 * on a dark LCD, and reaches the current applet only if the rules let it through.
 */
#include "src/app/app_task.h"

#include "src/app/app_applet.h"
#include "src/app/app_button.h"
#include "src/app/app_gps.h"
#include "src/app/app_init.h"
#include "src/app/app_msg.h"
#include "src/app/app_mw.h"
#include "src/app/app_power_key.h"
#include "src/app/app_pref.h"
#include "src/app/app_stamp_clock.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_ext_writer.h"

sys_status_t sys_status{};

namespace {

constexpr uint32_t SLOT_AUTO_OFF = 0;
constexpr uint32_t APP_ID_MEDIA_PLAYER = 21;

app_boot_flags_t boot_flags{};
int16_t card_task_id = -1;
int32_t card_best_prio = 0;
// Set by the application task and read through host_ctrl_mgr_ready(); volatile makes each poll
// read memory again.
volatile int32_t host_ready = 0;

} // namespace

app_boot_flags_t& app_boot_flags() { return boot_flags; }
int16_t& app_card_task_id() { return card_task_id; }
int32_t& app_card_best_prio() { return card_best_prio; }

void app_set_boot_rec_started(uint8_t started) { boot_flags.boot_rec_started = started; }
uint8_t app_boot_rec_started() { return boot_flags.boot_rec_started; }
int32_t host_ctrl_mgr_ready() { return host_ready; }

void app_print_time_stamp(const char* text)
{
    SYSTIM t{};
    get_tim(&t);
    printk("%s --- %d", text, int(t.ltime));
}

void app_card_blink_end_handler(int32_t event)
{
    // An unregister event leaves the icon and message box alone; any other event hides both and
    // ends the timer.
    if (event == TIMER_UNREGISTER)
        return;
    app_osd_hide_blink_icon();
    app_osd_hide_msg_box();
    app_timer_unregister(1, app_card_blink_end_handler);
}

int32_t host_ctrl_mgr_init()
{
    // The state is reset before acre_tsk because TA_ACT makes the task ready at creation: a later
    // reset could wipe the host_ready it has just set.
    boot_flags = app_boot_flags_t{};
    card_task_id = -1;
    card_best_prio = 0;
    host_ready = 0;
    app_power_key_reset();
    stamp_clock_init();
    const T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT, .exinf = 0, .task = host_ctrl_mgr_task,
                      .itskpri = HOST_CTRL_TASK_PRI, .stksz = HOST_CTRL_TASK_STACK, .stk = nullptr};
    const ER_ID task = acre_tsk(&ctsk);
    if (task > 0)
        set_task_name(task, "Host Control Manager");
    else
        printk("host_ctrl_mgr_init: acre_tsk %d", task);
    app_button_task_init();
    return 0;
}

void host_ctrl_mgr_task(VP_INT)
{
    printk("Host control manager ready");
    host_ready = 1;
    handler(1, &host_ready);
}

void app_loop_before_message()
{
    app_auto_off_arm(0);
    // Registered again before each wait, unless the preference is 0 or applet 21 is current.
    if (app_pref_live()->lcd_auto_off != 0 && app_cur_applet().id != APP_ID_MEDIA_PLAYER)
        app_timer_register(SLOT_AUTO_OFF, app_lcd_off_handler);
}

void app_loop_handle_message(hmsg_t m)
{
    // A word refused here is not recorded in last_msg and skips the OSD set-up too.
    if (!app_msg_remap(m))
        return;
    sys_status.last_msg = m;
    if ((m & 0xffff0000u) == HMSG_KEY_FAMILY) {
        printk("application receives user command 0x%08X", m);
        app_timer_unregister(SLOT_AUTO_OFF, app_auto_off_handler);
        // Only a word with both 0x8000 and 0x2000 set is no press: 0xa001 masks to 0xa000, while
        // 0x8001 masks to 0x8000 and counts as one.
        const bool press = (m & 0xa000u) != 0xa000u;
        if (!sys_status.hdmi_plugin_flag && !sys_status.cs_plugin_flag && press) {
            if (app_backlight_seen() == 1) {
                // Read before the LCD-off handler is taken out, so the decision rests on the
                // backlight as the key found it.
                const int lit = bsp_backlight_state();
                app_timer_unregister(SLOT_AUTO_OFF, app_lcd_off_handler);
                if (!lit) {
                    printk("handler(): ignore key pressed event when LCD backlight is off.");
                    return;
                }
            } else {
                app_set_backlight_seen(1);
            }
        }
    }
    if (sys_status.shutter_profiling == 1)
        app_shutter_profile(m);
    // A refusal here keeps the word from the applet only; the OSD set-up below still runs.
    if (app_msg_rules(m))
        app_cur_applet().on_message(m);
    VMP_gfx_setup_osd();
}

namespace {

// The movie's text track: a GPS and G-sensor sample every 2 s from the car recorder's writer,
// which the recorder finds by its handle when a recording starts.
constexpr uint32_t TEXT_TRACK_TYPE_GPS = 1;
constexpr uint32_t TEXT_TRACK_PERIOD_MS = 2000;
constexpr uint32_t TEXT_TRACK_BUFFER = 0x400;

void text_track_start()
{
    const int32_t track = app_rec_ext_track_register(TEXT_TRACK_TYPE_GPS);
    // Without a track there is nothing to configure, and start-up goes on.
    if (track < 0)
        return;
    app_rec_ext_track_set_period(uint32_t(track), 1, TEXT_TRACK_PERIOD_MS,
                                 mw_ext_writer_handle(wt_text_track_producer));
    app_rec_ext_track_set(uint32_t(track), TEXT_TRACK_BUFFER);
}

} // namespace

void handler(int32_t, volatile int32_t*)
{
    app_print_time_stamp("@@@@@@@@@@@@@@@  Q3 Application start to init ");
    if (bsp_check_adc_level() == 1)
        app_check_release_file();
    printk_rtos_mesg_off();
    app_init();
    VMP_gfx_set_language(app_pref_live()->language);
    app_print_time_stamp("@@@@@@@@@@@@@@@@@@@@  Q3 Application boot DSP ");
    VMP_gfx_setup_osd();
    app_init_options();
    text_track_start();
    app_print_time_stamp("@@@@@@@@@@@@@@@  Q3 Application start to handle messages ");
    app_shutter_profile_clear();
    for (;;) {
        app_loop_before_message();
        hmsg_t m = 0;
        if (hmsg_rcv(&m) != E_OK) {
            // The pause keeps a lasting receive error from spinning and starving lower-priority
            // tasks.
            dly_tsk(10);
            continue;
        }
        app_loop_handle_message(m);
    }
}
