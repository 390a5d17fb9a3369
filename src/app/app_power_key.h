// The power key, the automatic power-off and the LCD back-light timers: handlers on the
// application timer slots that the application loop registers and unregisters as messages
// arrive. Powering off is a mode change to the power-off applet.
#pragma once

#include <cstdint>

// What the key scanner tells the application: a key went down (the next key message may only
// wake the display).
void app_key_seen();
uint8_t app_backlight_seen();
void app_set_backlight_seen(uint8_t seen);
// Puts the counters back to their reload values (a new start).
void app_power_key_reset();

void handler_on_power(int32_t event);
void app_auto_off_handler(int32_t event);
int32_t app_auto_off_arm(int32_t disarm);
void app_lcd_off_handler(int32_t event);
void app_lcd_auto_off_arm(int32_t disarm);
void app_lcd_wake_handler(int32_t event);
void app_power_off_now();
