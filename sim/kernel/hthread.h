// The contexts of the CPU: the boot context (the kernel's start, the idle loop and the interrupts
// taken while idle) and one per task, all user-space contexts (fiber.h) on the host thread that
// started the kernel. Only the context holding the CPU runs; it gives the CPU away by switching to
// the next, so every access to the kernel's records is ordered by those switches and needs no
// lock. Private to sim/kernel.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/cpu/cpu.h"
#include "sim/kernel/fiber.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"

namespace sim::kern {

// The CPU handed between host threads (the carrier before the contexts shared one host thread,
// kept as the reference the kernel's benchmark and its tests hold the switch to): a word on a futex with a waiter flag. give() makes the wake-up
// system call only when the taker sleeps; take() may spin first, since the hand-back often comes
// within microseconds (a service call that wakes a task which answers at once) and a spin that
// catches it costs a fraction of a sleep and its wake-up. A spin pays only while the giver runs
// on another core, though: a peer with real work to do (an encoder coding a frame), a host whose
// cores are all taken, or a giver the host's scheduler put on the spinner's own core (as it does
// with threads that wake each other in turn) leave the spin to run out, and then it only burned
// the host's CPU, or held up the very giver it waits for, before the sleep it ends in anyway. So a
// spin that ran out is not tried again for a while, a while that doubles with each spin that
// runs out in a row (up to SPIN_BACKOFF_MAX takes), and a spin that catches the baton makes the
// next take spin at once.
class baton {
public:
    void give()
    {
        if (word_.exchange(GIVEN, std::memory_order_release) == SLEEPING)
            wake();
    }
    void take()
    {
        if (sim::machine_realtime() || sim::machine_waits_on_wall()) {
            // Paced to the wall clock, the machine has time to spare and the host's CPU is what
            // counts: a wake-up's few microseconds cost less than spinning for every hand-over.
            take_slow();
            return;
        }
        if (skip_ > 0) {
            --skip_;
            take_slow();
            return;
        }
        if (spin()) {
            backoff_ = 0;
            return;
        }
        backoff_ = backoff_ ? std::min(2 * backoff_, SPIN_BACKOFF_MAX) : 1;
        skip_ = backoff_;
        take_slow();
    }
    // The taker sleeps on the baton (a giver wakes it).
    bool asleep() const { return word_.load(std::memory_order_acquire) == SLEEPING; }
    // The taker's spins so far, and those that caught the baton (read once the taker is done).
    uint64_t spins() const { return spins_; }
    uint64_t spins_caught() const { return caught_; }

private:
    static constexpr uint32_t EMPTY = 0;
    static constexpr uint32_t GIVEN = 1;
    static constexpr uint32_t SLEEPING = 2; // empty, and the taker sleeps on it
    static constexpr int SPIN_ROUND = 64; // pauses between looks at the clock: a microsecond or so
    // The hand-backs a spin catches come within a few microseconds; a longer spin mostly ran
    // out on a peer that had gone on to real work, and cost a recording camera some 2 % of its
    // host CPU for no fewer sleeps.
    static constexpr int64_t SPIN_LONG_NS = 8'000;
    static constexpr uint32_t SPIN_BACKOFF_MAX = 64; // takes that go straight to sleep at most

    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    static int64_t now_ns();
    bool spin();
    void wake();
    void take_slow();

    std::atomic<uint32_t> word_{EMPTY};
    // The taker's own: the takes still to sleep without a spin, and the length of the last such run.
    uint32_t skip_ = 0, backoff_ = 0;
    uint64_t spins_ = 0, caught_ = 0;
};

// Thrown to unwind a task's host stack (see kernel_impl.h). The machine's own unwind, so a stop
// unwinds the same way from a task, the boot thread or the reset path.
using task_unwind = sim::machine_unwind;

struct tcb;

// One context of the CPU: a task, or the boot context (on the host thread's own stack).
struct hthread {
    fiber ctx;
    fiber_stack stack;         // a task's own; the boot context has none
    tcb* task = nullptr;       // nullptr for the boot context
    uint32_t cpsr = 0;         // status word while parked
    bool in_run = false;       // between the start of a task run and its end
    bool kill = false;         // unwind when next resumed
    bool exit = false;         // leave the thread when next resumed (deleted, or machine stop)
    bool unwinding = false;    // the stack is being unwound
    bool finished = false;     // the context's run is over; never switched to again
    bool abandoned = false;    // its unwinding hit a noexcept frame: parked for good, never resumed
    hthread* reply = nullptr;  // given the CPU once an unwind or an exit requested by it is done
    // CPU exceptions raised by a host signal in this context.
    sigjmp_buf fault_jmp;
    bool fault_armed = false;
    cpu_vector fault_vec = CPU_VEC_ABORT;
    // The host thread's alternate signal stack (the boot context's record keeps it for all).
    std::unique_ptr<std::byte[]> altstack;
    stack_t old_altstack{};
};

// The context running on this host thread, or nullptr for a thread that carries no machine. Every
// service call reads it: initial-exec, as the machine's library is loaded with the program (never
// opened later), so a read is one load rather than a call into the dynamic linker.
extern thread_local constinit hthread* tls_self __attribute__((tls_model("initial-exec")));

// Gives the CPU to `to` and parks `from` until the CPU comes back; then unwinds when `from` was
// killed meanwhile, or is the boot context of a stopping machine.
void hand_over(hthread* from, hthread* to);
// The context of a task, created on its first dispatch.
hthread* thread_of(tcb* t);
// Asks a task's context to leave and frees it with its stack (the task is deleted).
void task_thread_delete(tcb* t);
// Asks a task's context to unwind its current run (ter_tsk) and waits until it has.
void task_thread_kill(hthread* h);
// Unwinds and frees every task's context; runs in the boot context once the machine stops.
void shutdown_threads();

// An unwind that meets a noexcept frame (a task parked inside a destructor that made a service
// call, say) ends in std::terminate. The kernel's terminate handler then does what the entry
// wrapper would have done and parks the context for good: the machine goes on (or stops) without
// it. Its records and its stack are kept for the life of the process.
void abandon_current_thread [[noreturn]] ();
// Keeps the record of an abandoned thread (moved out of its task).
void keep_abandoned(std::unique_ptr<hthread> h);

// CPU exceptions from host signals (host_fault.cpp).
void fault_handlers_install();
void fault_thread_setup(hthread* h);
void fault_thread_teardown(hthread* h);
void fault_take(hthread* self); // runs the vector of the fault caught in this context; does not return

} // namespace sim::kern
