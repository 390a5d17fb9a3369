// The monitor framework: a monitor is a task that works while its flag holds both ENABLE and
// VALID, registered with the monitor front through a six-slot operations table.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/mw/mw_cmd.h"

// init and func first (the registry's head), then the four monitor slots.
struct mw_monitor_ops_t {
    mw_ops_t head;
    int (*set_param)(uint32_t code, uint32_t value);
    int (*get_param)(uint32_t code, uint32_t* value);
    int (*enable)();
    int (*disable)();
};

enum : mw_cmd_t {
    MW_MON_SET_PARAM = 0xb1000002u,
    MW_MON_GET_PARAM = 0xb1000003u,
    MW_MON_ENABLE = 0xb1000004u,
    MW_MON_DISABLE = 0xb1000005u,
    MW_MON_START = 0xb1000006u,
    MW_MON_STOP = 0xb1000007u,
    MW_MON_ADD_HOOK = 0xb1000009u,
    MW_MON_REMOVE_HOOK = 0xb100000au,
    MW_MON_ADD_FULL_CB = 0xb100000bu,
    MW_MON_ACTIVATE_CB = 0xb100000cu,
};

// Parameter codes: 0xb1008000 plus the monitor's number.
constexpr uint32_t mw_mon_param(uint32_t n) { return 0xb1008000u + n; }

struct mw_mon_set_t {
    uint32_t code;
    uint32_t value;
};
struct mw_mon_get_t {
    uint32_t code;
    uint32_t* value;
};

inline constexpr FLGPTN MW_MON_ENABLE_BIT = 0x1;
inline constexpr FLGPTN MW_MON_VALID_BIT = 0x2;

// A monitor's messages for its flag operations.
struct mw_mon_texts_t {
    const char* set_enable;
    const char* clear_enable;
    const char* set_valid;
    const char* clear_valid;
    const char* wait;
};

// What every monitor record holds after its stack.
struct mw_mon_base_t {
    int16_t task;
    int16_t flag;
    uint32_t enabled;
};

// Creates the flag and the task (started at once; it waits on the flag). 0 or -1.
int mw_mon_create(mw_mon_base_t& m, const char* name, PRI pri, TASK_FP entry, void* stack, SIZE stksz);
int mw_mon_enable(mw_mon_base_t& m, const mw_mon_texts_t& t);
int mw_mon_disable(mw_mon_base_t& m, const mw_mon_texts_t& t);
int mw_mon_start(mw_mon_base_t& m, const mw_mon_texts_t& t);
int mw_mon_stop(mw_mon_base_t& m, const mw_mon_texts_t& t);
// Waits until the monitor is enabled and started; a failing wait is reported and retried.
void mw_mon_wait(const mw_mon_base_t& m, const mw_mon_texts_t& t);
// Sleeps the rest of a period begun at start_ms.
void mw_mon_sleep_rest(uint32_t start_ms, uint32_t period_ms);
uint32_t mw_mon_now_ms();

// Waits for one interrupt of the system command's line (0xb0000022 to 0xb0000026) with a
// time-out: 0, or -1 once the time-out has passed. A wait refused at once (the DSP not booted)
// still takes the time-out, so a started monitor never spins.
int mw_mon_wait_line(mw_cmd_t code, uint32_t timeout_ms);
// Calls the active hooks of a three-slot hook table with the event number.
struct mw_frmon_hook_t {
    void (*cb)(int event);
    uint32_t active;
};
inline constexpr int MW_MON_HOOKS = 3;
void mw_mon_call_hooks(const mw_frmon_hook_t* const (&hooks)[MW_MON_HOOKS], int event);
// First free slot (0) or -1 when full; remove answers -1 for a record not in the table.
int mw_mon_hook_add(const mw_frmon_hook_t* (&hooks)[MW_MON_HOOKS], const mw_frmon_hook_t* h);
int mw_mon_hook_remove(const mw_frmon_hook_t* (&hooks)[MW_MON_HOOKS], const mw_frmon_hook_t* h);
