// The machine's side of the kernel and the processor: how a stop unwinds the code that asks for
// it, and one step of simulated time for an idle CPU. The machine knows nothing of the kernel
// beyond the link the kernel hands over when it starts.
#pragma once

namespace sim {

// Thrown to unwind the host stack of the context that stops the machine, up to the bottom of its
// thread (a task's entry wrapper, the kernel's start, machine_run). Not derived from
// std::exception, so a catch (const std::exception&) in firmware code does not swallow it.
struct machine_unwind {};

// What the machine asks of a kernel.
struct machine_kernel_link {
    bool (*running)();          // a kernel runs (on any thread)
    bool (*on_kernel_thread)(); // the calling host thread is one of the kernel's
    // Records the stop and unwinds the calling context; does not return.
    void (*stop)(int status, const char* why);
};
// The kernel hands its link over when it starts (nullptr: none).
void machine_attach_kernel(const machine_kernel_link* link);

// A new machine: not stopping, no posted input, pacing anchor dropped, the clock thawed.
void machine_begin();
// Records the stop (the first one wins) and freezes the clock; the caller unwinds.
void machine_request_stop(int status, const char* why);
// The processor stops for good: records the stop and unwinds the caller (through the kernel when
// one runs, up to machine_run on the reset path); with neither, the process ends with status.
[[noreturn]] void machine_halt(int status, const char* why);
// On machine_run's thread with no kernel running: a stop unwinds to machine_run.
bool machine_on_reset_path();

// One step of simulated time for an idle CPU or a wait for interrupt: runs posted inputs, then
// moves the clock to the next event (paced in realtime mode). False when nothing can ever happen.
bool machine_idle_step();
// An idle CPU about to give itself to the task it made ready: in realtime mode, waits until the
// wall clock reaches the task's slice (the idle steps before it may have run ahead by a wider one).
void machine_pace_dispatch();
// How often realtime pacing has put the host to sleep until a moment of the wall clock.
uint64_t machine_wall_sleeps();

// Error reporting of the machine, on stderr.
void machine_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace sim
