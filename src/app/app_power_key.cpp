/*
 * Counts idle time down to switch off the LCD backlight and the power, and counts the power key's
 * timer ticks. Both idle handlers run on timer slot 0 and lower the one counter that the matching
 * preference selects. The unregister event refills their counters, so disarming also restarts the
 * idle time. For the LCD it also powers the panel and starts a short slot-3 timer, whose own
 * unregister event switches the backlight on.
 */
#include "src/app/app_power_key.h"

#include "src/app/app_applet.h"
#include "src/app/app_pref.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/lcd/ili8961.h"

namespace {

// With ticks of 10 s the three settings give 20 seconds, 3 minutes and 5 minutes.
constexpr int32_t AUTO_OFF_RELOAD[3] = {2, 18, 30}; // slot-0 ticks of 10 s
constexpr int32_t LCD_OFF_RELOAD[3] = {1, 3, 6};
constexpr int32_t LCD_WAKE_TICKS = 2; // slot-3 ticks of 250 ms
constexpr uint32_t SLOT_POWER_KEY = 1;
constexpr uint32_t SLOT_LCD_WAKE = 3;
constexpr uint32_t SLOT_AUTO_OFF = 0;

struct app_lcd_state_t {
    uint8_t backlight_seen;
    int32_t auto_off[3];
    int32_t lcd_off[3];
    int32_t wake_ticks;
};

app_lcd_state_t lcd{};

void reload_auto_off()
{
    for (int i = 0; i < 3; ++i)
        lcd.auto_off[i] = AUTO_OFF_RELOAD[i];
}

void reload_lcd_off()
{
    for (int i = 0; i < 3; ++i)
        lcd.lcd_off[i] = LCD_OFF_RELOAD[i];
}

// The counter a setting of 1-3 selects, else none.
int32_t* counter_for(int32_t (&counters)[3], uint32_t setting)
{
    return setting >= 1 && setting <= 3 ? &counters[setting - 1] : nullptr;
}

struct lcd_init {
    // Fills the counters at program start; left at zero, an enabled auto-off would cut the power
    // at its first tick.
    lcd_init() { app_power_key_reset(); }
} lcd_init_once;

} // namespace

void app_power_key_reset()
{
    lcd = app_lcd_state_t{};
    reload_auto_off();
    reload_lcd_off();
}

void app_key_seen() { lcd.backlight_seen = 1; }
uint8_t app_backlight_seen() { return lcd.backlight_seen; }
void app_set_backlight_seen(uint8_t seen) { lcd.backlight_seen = seen; }

void handler_on_power(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        sys_status.power = 0;
        printk("handler_on_power(): TIMER_UNREGISTER.");
        return;
    }
    sys_status.power = uint8_t(sys_status.power + 1);
    printk("handler_on_power(): sys_status.power = %d", sys_status.power);
    if (app_cur_applet().id == uint32_t(APP_WEBCAM))
        app_timer_unregister(SLOT_POWER_KEY, handler_on_power);
}

void app_auto_off_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        reload_auto_off();
        return;
    }
    const app_pref_t& pref = *app_pref_live();
    if (pref.auto_off_lock != 0)
        return;
    int32_t* counter = counter_for(lcd.auto_off, pref.auto_off);
    if (counter == nullptr)
        return;
    // Setting 1 starts at 2, so the first tick leaves 1 and the second reaches 0 and powers off.
    if (--*counter <= 0)
        app_power_off_now();
}

int32_t app_auto_off_arm(int32_t disarm)
{
    const applet_t& a = app_cur_applet();
    const bool excluded = a.id == uint32_t(APP_MSC) || a.id == uint32_t(APP_USB_SEL) || a.id == uint32_t(APP_WEBCAM);
    // The timer runs only when no condition forbids it; any other case unregisters it, so a busy
    // applet is not switched off.
    if (!(a.flags & APPLET_BUSY) && !excluded && app_pref_live()->motion_detect != 1 && disarm != 1)
        return app_timer_register(SLOT_AUTO_OFF, app_auto_off_handler);
    return app_timer_unregister(SLOT_AUTO_OFF, app_auto_off_handler);
}

void app_lcd_off_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER) {
        reload_lcd_off();
        ili8961_set_power(1);
        app_timer_register(SLOT_LCD_WAKE, app_lcd_wake_handler);
        return;
    }
    int32_t* counter = counter_for(lcd.lcd_off, app_pref_live()->lcd_auto_off);
    if (counter == nullptr)
        return;
    // Tested for exactly 0, so the backlight is switched off once, while later ticks merely count
    // on below zero.
    if (--*counter == 0)
        bsp_lcd_backlight(0);
}

void app_lcd_auto_off_arm(int32_t disarm)
{
    if (disarm == 1)
        app_timer_unregister(SLOT_AUTO_OFF, app_lcd_off_handler);
    else
        app_timer_register(SLOT_AUTO_OFF, app_lcd_off_handler);
}

void app_lcd_wake_handler(int32_t event)
{
    ++lcd.wake_ticks;
    if (event == TIMER_UNREGISTER) {
        lcd.wake_ticks = 0;
        gpio_set(BSP_PIN_LCD_BACKLIGHT);
        bsp_gpio42_write(0);
        return;
    }
    // Two ticks of 250 ms give the panel about half a second before the unregister event lights
    // it.
    if (lcd.wake_ticks == LCD_WAKE_TICKS)
        app_timer_unregister(SLOT_LCD_WAKE, app_lcd_wake_handler);
}

void app_power_off_now()
{
    printk("============================");
    printk("======= Power Off (%d)=======", 1);
    printk("============================\r\n");
    app_cur_applet().switch_fn(APP_POWER_OFF);
}
