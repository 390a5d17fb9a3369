// The recorder core as the mux manager's tests need it: the real core registered afresh, one
// pipeline whose kind's mux handler the test chooses, and what reached the state-transition
// queue split by sender (the mux-manager task's own error reports, and the events the mux
// managers raise through the recorder front).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "src/mw/rec/rec_mmgr.h"

namespace rec_harness {

struct event {
    uint32_t code;
    uintptr_t first;
    uint32_t second;
    bool operator==(const event&) const = default;
};

// Inside a task: the core registered afresh (its flag with all low 24 bits set, an empty
// transition queue), the logs emptied, and pipeline 1 bound to a kind whose mux handler calls
// handler.
using handler_fn = std::function<int(uint32_t code, uintptr_t arg, mw_mmgr_slot_t* slot)>;
void install(handler_fn handler);
// Another handler for the kind, the core and its tasks left as they are.
void set_handler(handler_fn handler);

// What reached the state-transition queue, oldest first: the task's handler-error reports, and
// everything else (the events raised through the front).
std::vector<event>& stm_log();
std::vector<event>& front_log();
// The recorder event flag's bits now.
uint32_t flags();

} // namespace rec_harness
