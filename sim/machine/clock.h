// The machine's clock: simulated time and the events scheduled on it.
//
// Time is simulated. It moves only when the CPU has nothing to run (the kernel's idle jumps to
// the next event), when a register read costs its few nanoseconds, or when pacing to the wall
// clock asks for it. Device models never sleep or read the host's clock: a model that does
// something later schedules an event here. Events run in the machine's context on whichever
// host thread holds the CPU, one at a time, in time order (ties in scheduling order), so a run is
// the same every time for the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

using sim_time = uint64_t; // nanoseconds since power-on

inline constexpr sim_time NS = 1;
inline constexpr sim_time US = 1000 * NS;
inline constexpr sim_time MS = 1000 * US;
inline constexpr sim_time SEC = 1000 * MS;

using event_id = uint64_t; // 0 is never a valid event
using event_fn = std::function<void()>;

namespace clock_detail {
extern constinit sim_time now; // read through clock_now
}
inline sim_time clock_now() { return clock_detail::now; }

// Runs fn at time t (not earlier than now). Returns a handle for clock_cancel.
event_id clock_at(sim_time t, event_fn fn);
event_id clock_in(sim_time dt, event_fn fn);
// A watchdog event (a run's time limit): it runs like any other, but it is not something the
// machine waits for, so a machine with only watchdog events pending is dead-locked.
event_id clock_at_watchdog(sim_time t, event_fn fn);
// Cancelling an event that already ran or was cancelled is harmless.
void clock_cancel(event_id id);

// The time of the earliest pending event.
std::optional<sim_time> clock_next();
// True while an event other than a watchdog one is pending.
bool clock_has_live_events();

// Moves time forward to t, running every event due on the way, in order. Events scheduled by
// events are run too when they fall due before t.
void clock_advance_to(sim_time t);
void clock_advance(sim_time dt);

// Drops every event and sets time back to 0 (a new machine). Also thaws a frozen clock. Event
// ids are never reused, so a handle from before the reset cancels nothing.
void clock_reset();

// While frozen (a machine that is stopping) time does not move and no event runs.
void clock_freeze(bool on);

} // namespace sim
