// The host threads that carry the CPU's contexts: each task runs on a host thread of its own, the
// boot thread carries the kernel's start, the idle loop and the interrupts taken while idle. Only
// the thread holding the baton runs; a thread gives the CPU away by handing the next thread its
// baton and waiting on its own, so every access to the kernel's records is ordered by those
// hand-overs and needs no lock. Private to sim/kernel.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/cpu/cpu.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_kernel.h"

namespace sim::kern {

// The CPU handed to one thread: a word on a futex with a waiter flag. give() makes the wake-up
// system call only when the taker sleeps; take() spins first, since the hand-back often comes
// within microseconds (a service call that wakes a task which answers at once). How long it
// spins follows how long its last wait lasted: after a short one (tasks trading the CPU quickly)
// the next wait spins long enough to cover a wake-up, so the pair keeps trading without system
// calls; after a long one (a task that gave the CPU to a peer with real work to do, such as an
// encoder coding a frame, or an idle machine paced to the wall clock) it barely spins, since a
// spin that cannot outlast the wait only burns the host's CPU before the sleep it ends in anyway.
// A sleeper learns when its wait really ended from the giver's stamp, as its own clock also
// counts the wake-up.
class baton {
public:
    void give()
    {
        // The taker asleep stays asleep until this give: the stamp is seen once it wakes.
        const bool asleep = word_.load(std::memory_order_relaxed) == SLEEPING;
        if (asleep)
            given_at_.store(now_ns(), std::memory_order_relaxed);
        if (word_.exchange(GIVEN, std::memory_order_release) == SLEEPING)
            wake();
    }
    void take()
    {
        int64_t since = 0; // when the spin began; read once the first round of spins failed
        while (spin_ns_ >= 0) {
            for (int i = 0; i < SPIN_ROUND; i++) {
                if (word_.load(std::memory_order_relaxed) == GIVEN) {
                    uint32_t given = GIVEN;
                    if (word_.compare_exchange_strong(given, EMPTY, std::memory_order_acquire)) {
                        spin_ns_ = SPIN_LONG_NS;
                        return;
                    }
                }
                relax();
            }
            // An idle machine sleeping on the wall clock hands nothing over for a while.
            if (spin_ns_ == 0 || sim::machine_waits_on_wall())
                break;
            const int64_t now = now_ns();
            if (since == 0)
                since = now;
            else if (now - since >= spin_ns_)
                break;
        }
        take_slow();
    }

private:
    static constexpr uint32_t EMPTY = 0;
    static constexpr uint32_t GIVEN = 1;
    static constexpr uint32_t SLEEPING = 2; // empty, and the taker sleeps on it
    static constexpr int SPIN_ROUND = 64;            // pauses between looks at the clock: a microsecond or so
    // The hand-backs a spin catches come within a few microseconds; a longer spin mostly ran
    // out on a peer that had gone on to real work, and cost a recording camera some 2 % of its
    // host CPU for no fewer sleeps.
    static constexpr int64_t SPIN_LONG_NS = 8'000;
    static constexpr int64_t SPIN_SHORT_NS = 0;      // one round
    static constexpr int64_t SPIN_NONE = -1;         // straight to sleep

    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    static int64_t now_ns();
    void wake();
    void take_slow();

    std::atomic<uint32_t> word_{EMPTY};
    std::atomic<int64_t> given_at_{0}; // when a give found the taker asleep
    int64_t spin_ns_ = SPIN_LONG_NS;   // the taker's own: SPIN_LONG_NS, SPIN_SHORT_NS or SPIN_NONE
};

// Thrown to unwind a task's host stack (see kernel_impl.h). The machine's own unwind, so a stop
// unwinds the same way from a task, the boot thread or the reset path.
using task_unwind = sim::machine_unwind;

struct tcb;

// A host thread carrying one context of the CPU: a task, or the boot thread.
struct hthread {
    baton cpu;
    pthread_t thread{};
    bool joinable = false;
    tcb* task = nullptr;       // nullptr for the boot thread
    uint32_t cpsr = 0;         // status word while parked
    bool in_run = false;       // between the start of a task run and its end
    bool kill = false;         // unwind when next resumed
    bool exit = false;         // leave the thread when next resumed (deleted, or machine stop)
    bool unwinding = false;    // the stack is being unwound
    bool finished = false;     // the thread function has returned (or is about to)
    bool abandoned = false;    // its unwinding hit a noexcept frame: parked for good, never joined
    hthread* reply = nullptr;  // given the CPU once an unwind or an exit requested by it is done
    // CPU exceptions raised by a host signal on this thread.
    sigjmp_buf fault_jmp;
    bool fault_armed = false;
    cpu_vector fault_vec = CPU_VEC_ABORT;
    std::unique_ptr<std::byte[]> altstack;
    stack_t old_altstack{};
};

// The thread running this code, or nullptr for a thread that is not part of the machine. Every
// service call reads it: initial-exec, as the machine's library is loaded with the program (never
// opened later), so a read is one load rather than a call into the dynamic linker.
extern thread_local constinit hthread* tls_self __attribute__((tls_model("initial-exec")));

// Gives the CPU to `to` and parks `from` until the CPU comes back; then unwinds when `from` was
// killed meanwhile, or is the boot thread of a stopping machine.
void hand_over(hthread* from, hthread* to);
// The host thread of a task, created on its first dispatch.
hthread* thread_of(tcb* t);
// Asks a task's host thread to leave and joins it (the task is deleted).
void task_thread_delete(tcb* t);
// Asks a task's host thread to unwind its current run (ter_tsk) and waits until it has.
void task_thread_kill(hthread* h);
// Unwinds and joins every task thread; runs on the boot thread once the machine stops.
void shutdown_threads();

// An unwind that meets a noexcept frame (a task parked inside a destructor that made a service
// call, say) ends in std::terminate. The kernel's terminate handler then does what the entry
// wrapper would have done and parks the thread for good, detached: the machine goes on (or stops)
// without it. Its records are kept for the life of the process.
void abandon_current_thread [[noreturn]] ();
// Keeps the record of an abandoned thread (moved out of its task).
void keep_abandoned(std::unique_ptr<hthread> h);

// CPU exceptions from host signals (host_fault.cpp).
void fault_handlers_install();
void fault_thread_setup(hthread* h);
void fault_thread_teardown(hthread* h);
void fault_take(hthread* self); // runs the vector of the fault caught on this thread; does not return

} // namespace sim::kern
