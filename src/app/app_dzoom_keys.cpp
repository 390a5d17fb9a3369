// The zoom keys: the engine's start, stop and status commands, the bar and its two timers.
#include "src/app/app_dzoom_keys.h"

#include "src/app/app_button.h"
#include "src/app/app_task.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_dzoom.h"
#include "src/mw/mw_api_sensor.h"
#include "src/mw/mw_cmd.h"
#include "sim/kernel/itron.h"

namespace {

dzoom_keys_t g{};

// A press asks the engine for its middle speed and a distance past either end, so the zoom runs
// until the key's release stops it or an end is reached.
constexpr uint16_t ZOOM_SPEED = 3;
constexpr uint32_t ZOOM_DISTANCE = 0xffff;
constexpr int STOP_POLLS = 11;
// The bar stays this many ticks of its slot after the last key (3 s).
constexpr int32_t BAR_TIMEOUT_TICKS = 30;
constexpr RELTIM STOP_POLL_MS = 33;

struct zoom_status_t {
    uint8_t region;
    uint8_t running;
    int32_t step;
};

zoom_status_t read_status()
{
    uint8_t s[IMG_DZOOM_STATUS_SIZE] = {};
    if (VMP_simg_cmd_8a5(mw_arg_t(s)) != 0)
        return {};
    return {s[0], s[1], int32_t(int16_t(uint16_t(s[2] | s[3] << 8)))};
}

int32_t total_steps() { return app_dzoom_total_steps(); }

int32_t percent_of(int32_t step, int32_t total) { return total > 0 ? step * 100 / total : 0; }

void bar_timeout(int32_t event)
{
    if (event != TIMER_TICK || g.held || ++g.bar_ticks < BAR_TIMEOUT_TICKS)
        return;
    app_dzoom_hide_bar(TIMER_TICK);
}

bool is_press(hmsg_t m) { return m == HMSG_ZOOM_IN || m == HMSG_ZOOM_OUT; }
bool is_release(hmsg_t m) { return m == HMSG_ZOOM_IN_UP || m == HMSG_ZOOM_OUT_UP; }

int32_t press(hmsg_t m)
{
    app_timer_unregister(DZOOM_SLOT_BAR, bar_timeout);
    const img_dzoom_request_t q{m == HMSG_ZOOM_IN ? IMG_DZOOM_IN : IMG_DZOOM_OUT, 0, ZOOM_SPEED, ZOOM_DISTANCE};
    if (VMP_simg_cmd_8a3(mw_arg_t(&q)) != 0)
        return -1;
    g.held = m;
    g.end_reached = 0;
    app_dzoom_show_bar();
    app_timer_register(DZOOM_SLOT_MARKER, app_dzoom_update_osd);
    g.bar_ticks = 0;
    app_timer_register(DZOOM_SLOT_BAR, bar_timeout);
    return 0;
}

int32_t release()
{
    VMP_simg_cmd_8a4(2);
    g.held = 0;
    app_timer_unregister(DZOOM_SLOT_MARKER, app_dzoom_update_osd);
    app_dzoom_update_osd(TIMER_TICK);
    // The bar's timeout counts from the release.
    g.bar_ticks = 0;
    app_timer_register(DZOOM_SLOT_BAR, bar_timeout);
    return 0;
}

} // namespace

int32_t app_dzoom_total_steps()
{
    uint8_t p[8] = {};
    if (VMP_simg_cmd_8a2(mw_arg_t(p)) != 0)
        return 0;
    return int32_t(uint16_t(p[0] | p[1] << 8));
}

const dzoom_keys_t& app_dzoom_keys() { return g; }
void app_dzoom_keys_reset() { g = {}; }

int32_t app_dzoom_key(hmsg_t msg)
{
    if (is_press(msg))
        return press(msg);
    if (is_release(msg))
        return release();
    return -1;
}

void app_check_dzoom_stop()
{
    for (int polls = 0; read_status().running; ++polls) {
        if (polls == STOP_POLLS) {
            printk("Something wrong in the dzoom stop, abort");
            break;
        }
        printk("app_check_dzoom_stop: while loop, dzoom still running");
        dly_tsk(STOP_POLL_MS);
    }
    g.held = 0;
}

void app_dzoom_keys_disable()
{
    app_button_set_table(BTN_TBL_ENABLE | ZOOM_IN_KEY, 0);
    app_button_set_table(BTN_TBL_ENABLE | ZOOM_OUT_KEY, 0);
    // A zoom key held now would never see its release.
    hmsg_snd(HMSG_ZOOM_IN_UP);
    hmsg_snd(HMSG_ZOOM_OUT_UP);
}

void app_dzoom_keys_enable()
{
    app_button_set_table(BTN_TBL_ENABLE | ZOOM_IN_KEY, 1);
    app_button_set_table(BTN_TBL_ENABLE | ZOOM_OUT_KEY, 1);
}

void app_dzoom_show_bar()
{
    for (int obj = DZOOM_OBJ_BAR_FIRST; obj <= DZOOM_OBJ_BAR_LAST; ++obj)
        VMP_gfx_show_obj(mw_arg_t(obj));
    g.marker_percent = percent_of(read_status().step, total_steps());
    VMP_gfx_show_obj(mw_arg_t(DZOOM_OBJ_MARKER));
    g.bar_shown = 1;
}

void app_dzoom_hide_bar(int32_t reason)
{
    if (reason == TIMER_UNREGISTER)
        return;
    for (int obj = DZOOM_OBJ_BAR_FIRST; obj <= DZOOM_OBJ_LIMIT; ++obj)
        VMP_gfx_hide_obj(mw_arg_t(obj));
    g.bar_shown = 0;
    app_timer_unregister(DZOOM_SLOT_MARKER, app_dzoom_update_osd);
    app_timer_unregister(DZOOM_SLOT_BAR, bar_timeout);
}

void app_dzoom_update_osd(int32_t event)
{
    if (event != TIMER_TICK)
        return;
    const zoom_status_t st = read_status();
    g.marker_percent = percent_of(st.step, total_steps());
    // A held key whose zoom came to rest has reached its end: its key once more tells the
    // applet, which releases it.
    if (g.held && !st.running && !g.end_reached) {
        g.end_reached = 1;
        hmsg_snd(g.held);
    }
}
