// The mirror of the firmware's core log: the machine shows the user what the firmware printed,
// the way a debugger watching DRAM would, without changing what the firmware does.
//
// Every 10 ms of simulated time the mirror reads the print service's record where the firmware
// keeps it in DRAM (its statics lie in the image's data) and writes the text between its own
// offset and the record's write offset, wrapping at the ring's end (CR LF line ends become LF,
// NUL bytes are dropped). A record not yet set up shows nothing; a log started afresh (its ring
// cleared, the write offset back at the start) is followed from its start. A writer that got a
// whole ring ahead between two looks costs text, and the mirror says so with a line
// "[log mirror: N bytes lost]" before the oldest whole line still in the ring.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace sim {

// Starts looking (on the machine's clock) and writes to out, which stays the caller's. Text the
// log already holds is not shown.
void log_mirror_start(FILE* out);
// Stops looking after one last look that drains what is left. When the machine stopped, that last
// look was taken as the stop began: text its unwinding stacks store afterwards is not shown.
void log_mirror_stop();

// Whoever waits for the firmware to print something (a script's "when" step) sees the text as the
// mirror shows it, look by look, so a line may come in pieces. A watcher returns false once it is
// done and is dropped; the watchers outlive a restart of the mirror (a stage's next start) until
// log_mirror_unwatch_all.
using log_watcher = std::function<bool(std::string_view shown)>;
void log_mirror_watch(log_watcher w);
void log_mirror_unwatch_all();

} // namespace sim
