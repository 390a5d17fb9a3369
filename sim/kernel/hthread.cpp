// The carrier of the CPU's contexts: the tasks' contexts, the hand-over of the one CPU between
// them, a task's run from its entry to its end, and taking the contexts down.
#include "sim/kernel/hthread.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

thread_local constinit hthread* tls_self __attribute__((tls_model("initial-exec"))) = nullptr;

// ---- The baton -----------------------------------------------------------------------------------
void baton::wake()
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int64_t baton::now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool baton::spin()
{
    ++spins_;
    int64_t since = 0; // when the spin began; read once the first round failed
    for (;;) {
        for (int i = 0; i < SPIN_ROUND; i++) {
            if (word_.load(std::memory_order_relaxed) == GIVEN) {
                uint32_t given = GIVEN;
                if (word_.compare_exchange_strong(given, EMPTY, std::memory_order_acquire)) {
                    ++caught_;
                    return true;
                }
            }
            relax();
        }
        // An idle machine sleeping on the wall clock hands nothing over for a while.
        if (sim::machine_waits_on_wall())
            return false;
        const int64_t now = now_ns();
        if (since == 0)
            since = now;
        else if (now - since >= SPIN_LONG_NS)
            return false;
    }
}

void baton::take_slow()
{
    for (;;) {
        // Mark the sleep; a give() that comes between this and the wait sees the flag, and the wait
        // returns at once since the word is no longer SLEEPING.
        if (word_.exchange(SLEEPING, std::memory_order_acquire) == GIVEN) {
            word_.store(EMPTY, std::memory_order_relaxed);
            return;
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, SLEEPING, nullptr, nullptr,
                0);
    }
}

namespace {

// Host stacks are ample: the firmware's stack sizes are only recorded.
constexpr size_t TASK_HOST_STACK = 1u << 20;

// The one switch between the CPU's contexts: `from` parks until something switches back to it.
// A context that is done (`final`) is never switched back to.
void switch_cpu(hthread* from, hthread* to, bool final = false)
{
    // A context that ended, or a switch to the one running, would load a stack pointer that is no
    // longer (or not yet) saved: stop here rather than run on a stale stack.
    if (to == nullptr || to == from || to->finished) {
        machine_message("switch of the CPU to a context that cannot take it (%s)",
                        to == nullptr ? "none" : to == from ? "the running one" : "ended");
        std::abort();
    }
    tls_self = to;
    fiber_switch(from->ctx, to->ctx, final);
}

enum class run_end { ended, killed, stopped };

// One run of a task, from its entry to its end; catches the unwinding of ext_tsk, ter_tsk and
// the machine's stop, and takes a CPU exception raised by a host signal on this thread.
run_end run_once(hthread* self, tcb* t)
{
    try {
        if (sigsetjmp(self->fault_jmp, 1) == 0) {
            self->fault_armed = true;
            t->c.task(t->stacd);
            self->fault_armed = false;
        } else {
            self->fault_armed = false;
            fault_take(self);
        }
    } catch (const task_unwind&) {
        self->fault_armed = false;
    } catch (const std::exception& e) {
        self->fault_armed = false;
        machine_message("task %d: host exception escaped the task: %s", t->id, e.what());
        machine_request_stop(MACHINE_EXIT_EXCEPTION, "host exception in a task");
    } catch (...) {
        self->fault_armed = false;
        machine_message("task %d: host exception escaped the task", t->id);
        machine_request_stop(MACHINE_EXIT_EXCEPTION, "host exception in a task");
    }
    self->unwinding = false;
    if (machine_stopping())
        return run_end::stopped;
    if (self->reply)
        return run_end::killed;
    return run_end::ended;
}

enum class after_run { again, hand_over, stopped };
struct run_next {
    after_run how;
    hthread* to = nullptr; // the context to hand the CPU to (hand_over)
};

// The bookkeeping of a run that ended by itself (return from the entry or ext_tsk), and who gets
// the CPU next: again when it is this task (a queued activation and nothing higher to run),
// stopped when the task-switch hook stopped the machine (nothing is handed over then).
run_next end_of_run(hthread* self, tcb* t)
{
    kernel& k = K();
    k.cpu_locked = false;   // ext_tsk leaves the CPU unlocked and dispatching enabled
    k.dsp_disabled = false;
    task_make_dormant(t);
    if (t->actcnt > 0) {
        t->actcnt--;
        task_start(t, t->c.exinf);
    }
    tcb* next = rdq_top();
    acct();
    k.runtsk = next;
    if (next)
        next->dispatches++;
    if (next == t)
        return {after_run::again};
    hthread* to = next ? thread_of(next) : &k.boot;
    try {
        note_switch(t, next);
    } catch (const task_unwind&) {
        self->unwinding = false;
        return {after_run::stopped};
    }
    k.cpu_owner = to;
    return {after_run::hand_over, to};
}

// A task's context from its first dispatch: a run each time the CPU comes back, until it is asked
// to leave. The CPU first comes with the switch that starts the context.
[[noreturn]] void task_main(void* arg)
{
    auto* self = static_cast<hthread*>(arg);
    tls_self = self;
    for (;;) {
        if (self->exit || machine_stopping())
            break;
        tcb* t = self->task;
        CPU().cpsr = CPSR_MODE_SYS; // a task starts in system mode with interrupts open
        self->in_run = true;
        run_end end = run_once(self, t);
        self->in_run = false;
        if (end == run_end::stopped)
            break;
        if (end == run_end::killed) {
            hthread* r = self->reply;
            self->reply = nullptr;
            switch_cpu(self, r);
            continue;
        }
        const run_next next = end_of_run(self, t);
        if (next.how == after_run::stopped)
            break;
        if (next.how == after_run::hand_over)
            switch_cpu(self, next.to);
    }
    hthread* r = self->reply ? self->reply : &K().boot;
    self->reply = nullptr;
    self->finished = true;
    switch_cpu(self, r, true);
    std::abort(); // never switched back to
}

// Asks a task's context to leave (exit) or to unwind its current run (kill), and waits for it.
void thread_request(hthread* h, bool kill)
{
    kernel& k = K();
    hthread* self = tls_self;
    h->reply = self;
    if (kill)
        h->kill = true;
    else
        h->exit = true;
    k.cpu_owner = h;
    switch_cpu(self, h);
    k.cpu_owner = self;
    h->reply = nullptr;
}

std::vector<std::unique_ptr<hthread>> abandoned_threads;

} // namespace

void hand_over(hthread* from, hthread* to)
{
    kernel& k = K();
    from->cpsr = CPU().cpsr;
    k.cpu_owner = to;
    switch_cpu(from, to);
    // The CPU is back.
    CPU().cpsr = from->cpsr;
    if (from->kill) {
        from->kill = false;
        from->unwinding = true;
        throw task_unwind{};
    }
    if (from == &k.boot && machine_stopping())
        throw task_unwind{};
}

void task_thread_delete(tcb* t)
{
    if (!t->th)
        return;
    hthread* h = t->th.get();
    if (!h->finished)
        thread_request(h, false);
    t->th.reset();
}

void task_thread_kill(hthread* h) { thread_request(h, true); }

void shutdown_threads()
{
    kernel& k = K();
    for (tcb& t : k.tsk) {
        hthread* h = t.th.get();
        if (!h || h->finished)
            continue;
        h->reply = &k.boot;
        if (h->in_run)
            h->kill = true;
        else
            h->exit = true;
        k.cpu_owner = h;
        switch_cpu(&k.boot, h);
    }
    k.cpu_owner = &k.boot;
    for (tcb& t : k.tsk) {
        if (t.th && t.th->abandoned)
            keep_abandoned(std::move(t.th));
        t.th.reset();
    }
}

void keep_abandoned(std::unique_ptr<hthread> h) { abandoned_threads.push_back(std::move(h)); }

void abandon_current_thread()
{
    hthread* self = tls_self;
    tcb* t = self->task;
    kernel& k = K();
    machine_message("task %d: its stack cannot unwind through a noexcept function; its context is "
                    "parked for good",
                    t ? t->id : 0);
    self->abandoned = true;
    self->unwinding = false;
    self->in_run = false;
    self->fault_armed = false;
    hthread* wake = nullptr;
    if (machine_stopping()) {
        wake = self->reply ? self->reply : &k.boot;
    } else if (self->reply) {
        wake = self->reply; // ter_tsk: the terminator moves the record aside
    } else {
        // The task ended its run itself (ext_tsk): its bookkeeping, then the CPU to the next one,
        // which may be the same task in a new context.
        keep_abandoned(std::move(t->th));
        const run_next next = end_of_run(self, t);
        switch (next.how) {
        case after_run::again:
            wake = thread_of(t);
            k.cpu_owner = wake;
            break;
        case after_run::stopped: wake = &k.boot; break;
        case after_run::hand_over: wake = next.to; break;
        }
    }
    self->reply = nullptr;
    self->finished = true;
    switch_cpu(self, wake, true);
    std::abort(); // never switched back to
}

hthread* thread_of(tcb* t)
{
    if (t->th)
        return t->th.get();
    auto h = std::make_unique<hthread>();
    h->task = t;
    if (!h->stack.map(TASK_HOST_STACK)) {
        machine_message("cannot map the stack of task %d: %s", t->id, std::strerror(errno));
        std::abort();
    }
    fiber_init(h->ctx, h->stack, task_main, h.get());
    t->th = std::move(h);
    return t->th.get();
}

} // namespace sim::kern
