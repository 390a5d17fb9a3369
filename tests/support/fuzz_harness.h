// The kernel harness of the fuzz targets whose code needs a task: one machine, started on the
// first input and kept for the whole run, as libFuzzer runs millions of inputs in one process
// (a fresh machine per input would measure the machine, not the parser).
#pragma once

#include <functional>

#include "sim/kernel/harness.h"

namespace fuzz_support {

// Runs fn inside the one kernel task of the program's machine and returns when it has.
// opt applies to the first call, which starts the machine.
void in_task(const std::function<void()>& fn, const sim::harness_options& opt = {});

}  // namespace fuzz_support
