// The button-event hook: the button task's one consumer. It turns key events into application
// messages and drops repeated down events of the same key within a time threshold.
#pragma once

#include <cstdint>

#include "src/comsvc/app_msg.h"

inline constexpr int32_t KEYHOOK_NO_KEY = 255;
inline constexpr hmsg_t KEYHOOK_MSG_DOWN = 0xfffe0000u;
inline constexpr hmsg_t KEYHOOK_MSG_UP = 0xfffea000u;
inline constexpr int KEY_EVENT_DOWN = 0;
inline constexpr int KEY_EVENT_UP = 1;
inline constexpr int KEY_EVENT_THIRD = 2;

struct keyhook_state_t {
    int32_t last_key;
    int32_t last_key_ev2;
    uint32_t threshold_ms;
    SYSTIM last_time;
    uint32_t enabled;
    int16_t mutex;
};

void keyhook_init();
void keyhook_enable();
void keyhook_disable();
void keyhook_handler(int key, int kind);
const keyhook_state_t& keyhook_state();
