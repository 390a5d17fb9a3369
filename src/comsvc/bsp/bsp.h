// Board support: the board's GPIO pins at start-up, the five keys scanned every 30 ms with
// debouncing, remote-control and resistor-ladder keys turned into the same key events, the
// button task that carries every key event to its one consumer, the USB cable watch, the LCD
// backlight and the jacks.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

struct bsp_gpio_setting_t {
    uint16_t pin;
    uint8_t mode; // 1 output, 0 input
    uint8_t level;
};
static_assert(sizeof(bsp_gpio_setting_t) == 4);

struct bsp_key_t {
    uint32_t code;
    uint32_t pin;
    uint32_t pressed_min; // pin level that means pressed
    uint32_t pressed_max;
    uint8_t leave;        // leave the pin's configuration unchanged
    uint8_t pressed;
    uint16_t reload;      // debounce, ms
    int16_t counter;
    const char* name;
};

struct bsp_adc_key_t {
    int32_t code; // negative ends the table
    uint32_t channel;
    uint32_t min;
    uint32_t max;
};
static_assert(sizeof(bsp_adc_key_t) == 16);

// Key codes.
inline constexpr uint32_t KEY_UP = 0x00;
inline constexpr uint32_t KEY_DOWN = 0x01;
inline constexpr uint32_t KEY_POWER = 0x0a;
inline constexpr uint32_t KEY_MODE = 0x0f;
inline constexpr uint32_t KEY_MENU = 0x10;

// Board pins.
inline constexpr unsigned BSP_PIN_RESET_PULSE = 10;
inline constexpr unsigned BSP_PIN_BACKLIGHT_EN = 42;
inline constexpr unsigned BSP_PIN_DC_DETECT = 48;
inline constexpr unsigned BSP_PIN_LCD_BACKLIGHT = 49;
inline constexpr unsigned BSP_PIN_VIN_JACK = 47; // low = a cable in the video-input jack

inline constexpr uint32_t BSP_KEY_SCAN_MS = 30;
inline constexpr uint32_t BSP_KEY_EVENT_MARKER = 0x1000;
inline constexpr int BSP_KEY_LIMIT = 54;   // key codes at or above reach no consumer
inline constexpr int BSP_EVENT_LIMIT = 3;  // events at or above reach no consumer
inline constexpr PRI BUTTON_TASK_PRI = 101;
inline constexpr SIZE BUTTON_TASK_STACK = 1280;
inline constexpr uint32_t BUTTON_QUEUE_ENTRIES = 32;
inline constexpr uint32_t HMSG_USB_CABLE_IN = 0x00120004;
inline constexpr uint32_t HMSG_USB_CABLE_OUT = 0x00120005;
inline constexpr uint32_t HMSG_VIN_JACK_IN = 0x00120000;
inline constexpr uint32_t HMSG_VIN_JACK_OUT = 0x00120001;

using button_hook_t = void (*)(int key, int event);

// The key event word: key in bits 16-31, the marker in 12-15, the event in 0-11.
constexpr uint32_t bsp_key_event_word(uint32_t key, uint32_t event)
{
    return (key << 16) | BSP_KEY_EVENT_MARKER | (event & 0xfff);
}

// GPIO settings and the key scan.
void bsp_gpio_settings_init();
void bsp_gpio_button_init();
void bsp_board_button_init();
void gpio_key_scan(VP_INT exinf);
void adc_key_scan(VP_INT exinf);
void ir_key_handler(uint32_t code);
void adc_key_start();
void ir_key_start();
void bsp_key_cyc_init();
// The tables (tests read them).
const bsp_gpio_setting_t* bsp_gpio_settings(unsigned* count);
const bsp_key_t* bsp_keys(unsigned* count);

// Button task.
void button_task_init();
ER button_post_key(uint32_t key, uint32_t event);
ER button_post_key_isr(uint32_t key, uint32_t event);
void button_hook_add(button_hook_t fn);
void button_hook_remove(button_hook_t fn);
void button_set_repeat(uint32_t ms);
// The button task's loop for one event word (tests drive it directly).
void button_dispatch(uint32_t word);

// Jacks, backlight, DC and the service level.
int bsp_dc_cable_in();
int bsp_gpio42_write(int v);
void bsp_lcd_backlight(int on);
int bsp_backlight_state();
void bsp_backlight_gpio(int on);
void bsp_backlight_toggle();
int bsp_jack_status(int id);
int bsp_check_adc_level();
void bsp_usb_hook();

// Other subsystems the board layer asks: the USB layer's cable status and the HDMI transmitter's
// plug state. They install themselves when they start; until then: no cable, no sink.
struct bsp_board_ops_t {
    bool (*usb_cable_present)();
    bool (*hdmi_plugged)();
};
void bsp_set_board_ops(const bsp_board_ops_t* ops);

// Forgets the key scan's and the button task's state (a new machine in tests).
void bsp_shutdown();
