// The battery level from a filtered ADC reading, its icons, and the low-battery shutdown: five
// low readings press the power key, five more release it, so the power key's own count powers
// the camera off; a recording car recorder is stopped on the way.
#include <array>

#include "src/app/app_applet.h"
#include "src/app/app_msg.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/peripheral/adc/adc.h"

namespace {

// Keeps a running average of ADC readings and turns it into the stored battery level, the icon on
// screen and, while the average is low, the warning and the key messages. Each reading goes
// through detect_battery_volts_level, which the icon and timer functions call and which keeps its
// history in g_battery. app_show_power_icon chooses the icon by dc_state and, on battery,
// registers the timer handler, which unregisters itself once dc_state turns 1.
constexpr size_t SAMPLES = 20;
constexpr uint32_t LOW_AVERAGE = 699;
constexpr int32_t LOW_COUNT_START = 10;
constexpr uint32_t BATTERY_OBJ = 0x1c, LOW_ICON_OBJ = 0x3e;
constexpr uint32_t CHARGING_BITMAP = 0x53;
constexpr uint32_t LEVEL_BITMAPS[] = {0x54, 0x4f, 0x50, 0x51, 0x52};
constexpr uint32_t LOW_SOUND = 4;
constexpr int32_t CAR_RECORDER = 15;
constexpr uint8_t REC_RECORDING = 3;
constexpr uint32_t BATTERY_SLOT = 1;

struct level_range_t {
    uint32_t upto;
    uint32_t level;
};
// The bounds are inclusive and must stay ascending, since the first match wins: 720 gives level 1
// and 721 gives 2.
constexpr level_range_t LEVELS[] = {{700, 0}, {720, 1}, {745, 2}, {760, 3}, {1023, 4}};

struct filter_t {
    std::array<uint16_t, SAMPLES> ring{};
    uint32_t written = 0;
    // Only counts down: a good average pauses it, and app_battery_reset alone restores it.
    int32_t low_count = LOW_COUNT_START;
    uint32_t handler_calls = 0;
};
filter_t g_battery;

} // namespace

void app_battery_reset()
{
    g_battery = filter_t{};
}

uint32_t app_battery_level_of(uint32_t average)
{
    for (const level_range_t& r : LEVELS)
        if (average <= r.upto)
            return r.level;
    return 4;
}

void detect_battery_volts_level()
{
    uint32_t value = 0;
    adc_read_ch1(&value);
    g_battery.ring[g_battery.written % SAMPLES] = uint16_t(value);
    ++g_battery.written;
    // Until the ring is full the average is over the readings taken so far.
    const uint32_t n = g_battery.written < SAMPLES ? g_battery.written : SAMPLES;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += g_battery.ring[i];
    // The count rises before this division, so n is at least 1 even on the first reading.
    const uint32_t average = sum / n;
    sys_status.pref->battery_level = uint16_t(app_battery_level_of(average));
    if (average >= LOW_AVERAGE)
        return;
    // Starting from 10, the fifth low reading gives 5 and the tenth gives 0. Past zero neither key
    // message comes again, but the odd and even branches go on blinking the icon, because -1 & 1
    // is still 1.
    const int32_t count = --g_battery.low_count;
    if (count == 5) {
        printk("detect_battery_volts_level(): !!!low battery %d!!!, should power off down.", int(count));
        hmsg_snd(0xfffe000au);
    } else if (count == 0) {
        printk("detect_battery_volts_level(): !!!low battery %d!!!, should power off up.", int(count));
        hmsg_snd(0xfffea00au);
    } else if (count & 1) {
        VMP_gfx_set_obj_color(LOW_ICON_OBJ, 0x10, 0x2f);
        VMP_gfx_show_obj(LOW_ICON_OBJ);
        app_play_beep(LOW_SOUND);
    } else {
        VMP_gfx_hide_obj(LOW_ICON_OBJ);
        if (app_cur_index == CAR_RECORDER && sys_status.rec_state == REC_RECORDING)
            hmsg_snd(0xfffe000cu);
    }
}

void app_show_charging_icon()
{
    VMP_gfx_set_obj_bitmap(BATTERY_OBJ, CHARGING_BITMAP);
    VMP_gfx_show_obj(BATTERY_OBJ);
}

void app_show_battery_icon()
{
    detect_battery_volts_level();
    const uint32_t level = sys_status.pref->battery_level;
    VMP_gfx_set_obj_bitmap(BATTERY_OBJ, LEVEL_BITMAPS[level < 5 ? level : 4]);
    VMP_gfx_show_obj(BATTERY_OBJ);
}

void app_show_power_icon()
{
    if (sys_status.pref->dc_state == 1) {
        app_show_charging_icon();
    } else if (sys_status.pref->dc_state == 2) {
        app_show_battery_icon();
        app_timer_register(BATTERY_SLOT, app_battery_timer_handler);
    }
}

void app_battery_timer_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    detect_battery_volts_level();
    // Every tenth call redraws the icon, and app_show_battery_icon adds a reading of its own on
    // that call.
    if (++g_battery.handler_calls % 10 == 0)
        app_show_battery_icon();
    if (sys_status.pref->dc_state == 1) {
        app_timer_unregister(BATTERY_SLOT, app_battery_timer_handler);
        app_show_charging_icon();
    }
}
