// The application task "Host Control Manager": it starts the application, then takes one message
// word at a time from the application message queue, applies the global rules (key remapping per
// applet, back-light and power-off timers, jacks, USB, memory cards, power key, debug toggles)
// and hands whatever they do not consume to the current applet.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/app_msg.h"

inline constexpr PRI HOST_CTRL_TASK_PRI = 55;
inline constexpr SIZE HOST_CTRL_TASK_STACK = 0x4000;
inline constexpr PRI CARD_INSERT_TASK_PRI = 80;
inline constexpr SIZE CARD_INSERT_TASK_STACK = 0x2500;

// Start-up step: creates and starts "Host Control Manager", then the button task. Returns 0.
int32_t host_ctrl_mgr_init();
void host_ctrl_mgr_task(VP_INT exinf);
// The application: start-up, then the loop; never returns.
void handler(int32_t arg, volatile int32_t* ready);
// 1 once the task has entered its loop.
int32_t host_ctrl_mgr_ready();

void app_print_time_stamp(const char* text);
void app_card_blink_end_handler(int32_t event);

// The car recorder marks its start-up recording request; until then DC events are dropped.
void app_set_boot_rec_started(uint8_t started);
uint8_t app_boot_rec_started();

// One turn of the loop, split where the message is taken (the loop and the tests run them):
// the timer rules before the wait, then everything the loop does with the message.
void app_loop_before_message();
void app_loop_handle_message(hmsg_t m);

// The global rules: true when m still goes to the current applet. m may be rewritten.
bool app_msg_rules(hmsg_t m);
// Key remapping by the current applet: false when m is dropped.
bool app_msg_remap(hmsg_t& m);
// The shutter-timing profile of step stamps (never consumes the message).
void app_shutter_profile(hmsg_t m);
void app_shutter_profile_clear();

// Loop state shared by the loop's files.
struct app_boot_flags_t {
    uint8_t short_power_armed;
    uint8_t boot_rec_started;
    int32_t card_insert_result;
};
app_boot_flags_t& app_boot_flags();
int16_t& app_card_task_id();
int32_t& app_card_best_prio();
