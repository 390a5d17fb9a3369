// Stand-ins for the recorder core's calls the mux manager makes, for the tests of this folder
// until the core is built beside it: the recorder event flag on a kernel flag, the
// state-transition queue and the recorder front as event logs, and one pipeline whose kind's
// mux handler the test chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "src/mw/rec/rec_mmgr.h"

namespace rec_double {

struct event {
    uint32_t code;
    uintptr_t first;
    uint32_t second;
    bool operator==(const event&) const = default;
};

// Inside a task: the flag made (all low 24 bits set), the logs emptied, the front registered
// and pipeline 1 bound to a kind whose mux handler calls handler.
using handler_fn = std::function<int(uint32_t code, uintptr_t arg, mw_mmgr_slot_t* slot)>;
void install(handler_fn handler);

// What reached the state-transition queue and the recorder front, oldest first.
std::vector<event>& stm_log();
std::vector<event>& front_log();
// The recorder event flag's bits now.
uint32_t flags();

} // namespace rec_double
