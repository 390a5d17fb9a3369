// The machine as a whole, from the launcher's and the models' side: stopping it, pacing its
// simulated time to the wall clock, and feeding it from host threads outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace sim {

// Exit statuses of a machine that stopped by itself, every one the machine gives in one list so
// none collides. cpu_halt passes the firmware's own status through; the firmware's fatal-exception
// halt uses MACHINE_EXIT_FW_HALT's value. 2 is the launcher's bad-options status (nothing ran).
inline constexpr int MACHINE_EXIT_DEADLOCK = 3;    // every task waits and no event can come
inline constexpr int MACHINE_EXIT_EXCEPTION = 4;   // a CPU exception with no entry to take it
inline constexpr int MACHINE_EXIT_STATIC = 5;      // a static object could not be created
inline constexpr int MACHINE_EXIT_LIMIT = 6;       // the harness's time limit ran out
inline constexpr int MACHINE_EXIT_INTERNAL = 7;    // the machine found itself misused
inline constexpr int MACHINE_EXIT_WATCHDOG = 8;    // the hardware watchdog reset the chip
inline constexpr int MACHINE_EXIT_BUS_FAULT = 9;   // a strict model's refusal; an unanswered access no abort entry takes
inline constexpr int MACHINE_EXIT_FW_HALT = 10;    // the firmware's fatal-exception halt
inline constexpr int MACHINE_EXIT_CHIP_RESET = 11; // the firmware reset the chip (soft reset)
inline constexpr int MACHINE_EXIT_ASSERT = 12;     // context assertion
inline constexpr int MACHINE_EXIT_IRQ_STORM = 13;  // one interrupt taken over and over, no task running

// The list as the launcher's --help gives it.
struct machine_exit_meaning {
    int status;
    const char* meaning;
};
inline constexpr machine_exit_meaning MACHINE_EXIT_MEANINGS[] = {
    {MACHINE_EXIT_DEADLOCK, "dead-lock: every task waits and no event can come, or the boot ROM or\n"
                            "       bootstrap finds nothing whole to start (it would loop for ever)"},
    {MACHINE_EXIT_EXCEPTION, "CPU exception with no entry to take it"},
    {MACHINE_EXIT_STATIC, "a static kernel object could not be created"},
    {MACHINE_EXIT_LIMIT, "the test harness's time limit ran out"},
    {MACHINE_EXIT_INTERNAL, "the machine was misused"},
    {MACHINE_EXIT_WATCHDOG, "the hardware watchdog reset the chip"},
    {MACHINE_EXIT_BUS_FAULT, "bus fault (a refused register access, or one nothing answers with no abort entry to take it)"},
    {MACHINE_EXIT_FW_HALT, "the firmware halted on a fatal exception"},
    {MACHINE_EXIT_CHIP_RESET, "the firmware reset the chip"},
    {MACHINE_EXIT_ASSERT, "context assertion"},
    {MACHINE_EXIT_IRQ_STORM, "interrupt storm: one line taken over and over while no task runs"},
};

// Powers the machine on from the calling thread: runs power_on (the firmware's reset entry, which
// starts the kernel with vsta_knl) and returns the machine's exit status. A cpu_halt or
// machine_stop on the reset path, before the kernel runs, ends the run here too instead of
// ending the process.
int machine_run(const std::function<void()>& power_on);

// Stops the running machine with status (0: a clean power-off): vsta_knl returns status once every
// task's host stack is unwound. Called by code holding the CPU (a task, a handler, a clock event,
// a model) it does not return: the calling thread unwinds. Called while the machine is already
// stopping it only notes nothing and returns. Host threads outside the machine use machine_post.
void machine_stop(int status, const char* why = nullptr);
// True once a stop has begun (and until the next machine starts).
bool machine_stopping();
// The status the last machine stopped with, and why (a short text; nullptr when not given).
int machine_exit_status();
const char* machine_exit_reason();

// Paces simulated time to the wall clock (--realtime): when the machine is idle, time moves to the
// next event no faster than the wall clock does. Off by default (as fast as the host allows).
void machine_set_realtime(bool on);
bool machine_realtime();

// True while the idle machine sleeps until the wall clock or the world gives it something to do:
// nothing holds the CPU then, so a host thread waiting for the CPU gains nothing by spinning.
namespace machine_detail {
inline std::atomic<bool> wall_wait{false};
}
inline bool machine_waits_on_wall() { return machine_detail::wall_wait.load(std::memory_order_relaxed); }

// Runs fn on the machine, holding the CPU, at the next idle point (any host thread may call it;
// a running machine in realtime mode wakes for it at once, at the simulated time that corresponds to
// the wall clock). Inputs from the world outside (a console key, a monitor command) come in this way.
void machine_post(std::function<void()> fn);
// While on, an idle machine with no pending event waits for machine_post instead of stopping as
// dead-locked (a console that may still type).
void machine_expect_input(bool on);

// A peer outside the machine that lives in its simulated time (a printer or a PC that a host thread
// plays): while any peer holds the clock, an idle machine runs what is posted but moves no time, so
// what a peer does between two of its transfers takes no simulated time, however slow or busy the
// host. A peer lets the clock go when it hands the machine something to wait for, and takes it
// again (in the machine's context) when that ends. Holds count; each hold is released once.
void machine_peer_hold();
void machine_peer_release();
// A peer that takes what the machine produces on its own clock, with nothing posted (a host's
// standing isochronous stream): while any stream runs, a paced machine keeps its narrow slices,
// since a wide one would run a second of the stream past the peer's bounded queue. Each on is
// followed by one off.
void machine_peer_streaming(bool on);

// Which machine this process runs (machine_begin counts them from 1; 0 before the first): a stop
// one machine made says nothing of the next one's work.
uint64_t machine_run_number();

// Wakes a peer's host thread that waits on the machine (for a transfer to end) when the machine
// stops: a stopped machine finishes nothing, and a wait that only a wall-time bound ends would
// hold the process that long past its end. For its life, wake runs at every stop, on the stopping
// thread, once machine_stopping() holds; the waits it wakes check that themselves.
class machine_stop_waker {
public:
    explicit machine_stop_waker(std::function<void()> wake);
    ~machine_stop_waker();
    machine_stop_waker(const machine_stop_waker&) = delete;
    machine_stop_waker& operator=(const machine_stop_waker&) = delete;

private:
    std::function<void()> wake_;
};

} // namespace sim
