// What looks at the machine as it stops. A stop unwinds every task's host stack, and the firmware
// code on those stacks (its destructors) runs on against a kernel that refuses it; a chip that
// stopped runs nothing, so a watcher of the machine's memory takes its last look as the stop
// begins, before any stack unwinds, and nothing written after that is the chip's.
#pragma once

namespace sim {

// One watcher at a time; nullptr removes it. Called on the thread that stops the machine, once per
// stop, while nothing else runs on the machine.
void machine_set_stop_watch(void (*watch)());

} // namespace sim
