// Print orders (command byte 0xbe): the photos marked for printing, kept in memory and on the card
// as the auto-print file "MISC\AUTPRINT.MRK".
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// The registry's head first (init, then func, which takes every command the front does not route
// to a slot), then the four slot operations.
struct mw_dpof_ops_t {
    mw_ops_t head;
    int (*start)(mw_arg_t p1, mw_arg_t p2) = nullptr;
    int (*stop)() = nullptr;
    int (*slot4)() = nullptr;
    int (*slot5)() = nullptr;
};

enum : mw_cmd_t {
    DPOF_START = 0xbe000002u,
    DPOF_STOP = 0xbe000003u,
    DPOF_SLOT4 = 0xbe000004u,
    DPOF_SLOT5 = 0xbe000005u,
    DPOF_SET_CREATOR = 0xbe000006u,
    DPOF_LOAD = 0xbe000007u,
    DPOF_REMOVE = 0xbe000008u,
    DPOF_SET_ORDER = 0xbe000009u,
    DPOF_GET_QTY = 0xbe00000au,
    DPOF_GET_TOTAL = 0xbe00000bu,
    DPOF_CLEAR_ALL = 0xbe00000cu,
};

// Print types (the record's type word holds them from bit 21).
inline constexpr uint32_t DPOF_TYPE_SHIFT = 21;
inline constexpr uint32_t DPOF_STD = 0, DPOF_IDX = 1, DPOF_MUL = 2, DPOF_SIZ = 3;

extern const mw_dpof_ops_t dpof_ops;

int mw_dpof_register(const mw_dpof_ops_t* ops);
int dpof_clear_all();
int dpof_free_list();
int dpof_set_active(uint32_t value);
int dpof_set_creator(const char* text);
int dpof_set_order(const char16_t* name, uint32_t qty, uint32_t type, uint32_t write);
int dpof_get_qty(const char16_t* name);
int dpof_get_total();
// Writes the auto-print file of the active drive now; 0, or -1.
int dpof_write_mrk();
// Back to power-on state (start-up and tests; the blocks of a previous run went with its pools).
void dpof_forget();
