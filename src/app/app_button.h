// The application button task: raw key changes of the key scanner (key index, pressed or
// released) become the application's key messages (HMSG_KEY_DOWN + k, HMSG_KEY_UP + k). Per key
// a table entry says how: debounced, long press, combination, auto-repeat, self-releasing.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Key types.
inline constexpr uint8_t BTN_COMBINABLE = 0xf1;
inline constexpr uint8_t BTN_DEBOUNCED = 0xf2;
inline constexpr uint8_t BTN_PLAIN = 0xf3;
inline constexpr uint8_t BTN_LONG_PRESS = 0xf4;
inline constexpr uint8_t BTN_SELF_RELEASING = 0xf5;
inline constexpr uint8_t BTN_CONTINUOUS_LONG = 0xf6;
inline constexpr uint8_t BTN_AUTO_REPEAT = 0xf7;
inline constexpr uint8_t BTN_SELF_RELEASING_MIN = 0xf8;

inline constexpr uint16_t BTN_PRESSED = 0;
inline constexpr uint16_t BTN_RELEASED = 1;
inline constexpr uint16_t BTN_NO_ALT = 0xffff;

// Table codes of app_button_set_table / app_button_get_table (key index in bits 0-11).
inline constexpr uint32_t BTN_TBL_PAIR = 0xb9012000;
inline constexpr uint32_t BTN_TBL_TYPE = 0xb9022000;
inline constexpr uint32_t BTN_TBL_THRESHOLD = 0xb9032000;
inline constexpr uint32_t BTN_TBL_ALT = 0xb9042000;
inline constexpr uint32_t BTN_TBL_ENABLE = 0xb9052000;
inline constexpr uint32_t BTN_TBL_ENABLE_ALL = 0xb9062000;
inline constexpr uint32_t BTN_TBL_COUNT = 0xb9072000;
inline constexpr uint32_t BTN_TBL_STATE = 0xb9082000;
inline constexpr uint32_t BTN_TBL_COMBO_WINDOW = 0xb9092000;
inline constexpr uint32_t BTN_TBL_REPEAT_PERIOD = 0xb90a2000;
// Combination codes of app_button_set_combkey (first key in bits 0-11).
inline constexpr uint32_t BTN_COMBO_ADD = 0xb9011000;
inline constexpr uint32_t BTN_COMBO_REMOVE = 0xb9021000;
inline constexpr uint32_t BTN_COMBO_CLEAR = 0xb9031000;

inline constexpr uint32_t APP_BUTTON_KEYS = 75;
inline constexpr uint32_t APP_BUTTON_COMBOS = 6;
inline constexpr uint32_t APP_BUTTON_QUEUE_ENTRIES = 20;
inline constexpr PRI APP_BUTTON_TASK_PRI = 100;
inline constexpr PRI APP_BUTTON_TASK_RUN_PRI = 102;
inline constexpr SIZE APP_BUTTON_TASK_STACK = 8192;

struct app_button_entry_t {
    uint8_t type;
    uint8_t enable; // 0: tracked, never posted
    uint16_t threshold; // ms
    uint16_t alt;       // the key posted for a long press
    uint16_t state;     // BTN_PRESSED / BTN_RELEASED
    uint32_t time;      // kernel ms of the last accepted event
    uint32_t time2;     // kernel ms of the first report of a continuous press
};

struct app_button_combo_t {
    uint32_t key1; // 0xffffffff ends the list
    uint32_t key2;
    uint32_t result;
};

// What app_button_set_table installs: the entries (with their number, which bounds `count`)
// and the combination list.
struct app_button_table_t {
    app_button_entry_t* entries;
    uint32_t capacity;
    app_button_combo_t* combos;
};

int32_t app_button_task_init();
void app_button_input(int key, int state);
int32_t app_button_set_table(uint32_t code, uintptr_t value);
int32_t app_button_get_table(uint32_t code, uintptr_t* out);
void app_button_enable();
void app_button_disable();
int32_t app_button_set_combkey(uint32_t code, uint32_t value);
// Installs the application's key table and enables the task.
void app_button_setup();
// The application's key table (app_button_setup installs it).
app_button_table_t& app_button_default_table();
