// The mirror of the firmware's core log: the machine shows the user what the firmware printed,
// the way a debugger watching DRAM would, without changing what the firmware does.
//
// Every 10 ms of simulated time the mirror looks at the core log's ring in DRAM and writes the
// text appended since its last look (CR LF line ends become LF). It knows the ring only from
// its contents: the firmware's own offsets are not on the bus. New text is found by comparing
// the ring with what it held at the last look, from the point where the previous text ended.
#pragma once

#include <cstdio>

namespace sim {

// Starts looking (on the machine's clock) and writes to out, which stays the caller's.
void log_mirror_start(FILE* out);
// Stops looking after one last look that drains what is left.
void log_mirror_stop();

} // namespace sim
