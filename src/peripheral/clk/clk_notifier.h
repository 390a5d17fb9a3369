// Clock-change notifier list: drivers whose timing hangs on the core clock register a callback,
// and whoever changes the core PLL at run time tells them the new frequency.
#pragma once

#include <cstdint>

// Events (a bit set, matched against each entry's mask).
inline constexpr uint32_t CLK_EVENT_CORE_CHANGED = 1; // value: the new core frequency in Hz

using clk_notifier_fn = void (*)(uintptr_t argument, uint32_t event, uint32_t value);

struct clk_notifier_t {
    clk_notifier_fn callback; // nullptr: free entry
    uintptr_t argument;       // passed back as it was given
    uint32_t mask;            // events the callback wants
};

inline constexpr unsigned CLK_NOTIFIER_MAX = 8;

// Stores the entry in the first free slot: 0, or -1 for a null callback or a full table.
int clk_notifier_add(clk_notifier_fn callback, uintptr_t argument, uint32_t mask);
// Clears the entry holding exactly this callback and argument: 0, or -1 when there is none.
int clk_notifier_remove(clk_notifier_fn callback, uintptr_t argument);
// Calls every entry whose mask shares a bit with event, in table order.
void clk_notifier_call(uint32_t event, uint32_t value);
