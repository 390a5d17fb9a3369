// The CPU's contexts in user space: the boot context and every task share the one host thread that
// started the kernel, and a switch between them saves the callee-saved registers and the stack
// pointer of one and loads those of the other, with no system call. A machine has one CPU, so its
// contexts never need host parallelism between them, and a switch costs nanoseconds instead of
// a futex round trip through the host's scheduler.
//
// What the host keeps per thread but the CPU's contexts each need of their own travels with the
// switch: errno, and the C++ runtime's exception state (the caught-exception stack and the count
// of exceptions in flight), since a context may be switched away inside a catch block or while
// its stack unwinds. Private to sim/kernel.
#pragma once

#include <cstddef>
#include <cstdint>

// The hand-written switch on x86-64; elsewhere (or built with SIM_FIBER_UCONTEXT) the C library's.
#if defined(__x86_64__) && !defined(SIM_FIBER_UCONTEXT)
#define SIM_FIBER_X86_64 1
#else
#include <ucontext.h>
#endif

namespace sim::kern {

// A context's own stack: mapped, with an inaccessible guard page below it so an overflow faults
// rather than writing over its neighbour. Freed with the record; with SIM_FIBER_KEEP_STACKS=1 in
// the environment it stays mapped without access instead, so a stale pointer into an ended
// context's stack faults where it is used.
class fiber_stack {
public:
    fiber_stack() = default;
    fiber_stack(const fiber_stack&) = delete;
    fiber_stack& operator=(const fiber_stack&) = delete;
    ~fiber_stack();

    // Maps a stack of `size` bytes (rounded up to whole pages) plus its guard; false when the host
    // has no room, with errno set.
    bool map(size_t size);
    explicit operator bool() const { return map_ != nullptr; }
    std::byte* bottom() const { return map_ ? map_ + guard_ : nullptr; }
    size_t size() const { return usable_; }

private:
    std::byte* map_ = nullptr;
    size_t map_size_ = 0, guard_ = 0, usable_ = 0;
};

// One context's saved state while it does not run.
struct fiber {
    void* sp = nullptr;  // the saved stack pointer; the registers sit on the stack below it
    int saved_errno = 0;
    void* eh_caught = nullptr; // the runtime's caught-exception stack
    unsigned eh_uncaught = 0;  // and its count of exceptions in flight
    // The stack's bounds for the address sanitizer (the host thread's own for the boot context).
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
    void* asan_fake_stack = nullptr;
    void (*entry)(void*) = nullptr; // what a fresh context runs
    void* arg = nullptr;
#ifndef SIM_FIBER_X86_64
    ucontext_t uc{}; // elsewhere the C library's switch keeps the registers here
#endif
};

// Prepares a fresh context on `stack` that runs entry(arg) when first switched to. entry never
// returns: a context that is done switches away for good.
void fiber_init(fiber& f, const fiber_stack& stack, void (*entry)(void*), void* arg);
// The context running now becomes `to`'s; returns when something switches back to `from`.
// `from` ended for good when `final` is set: it is never switched back to.
void fiber_switch(fiber& from, fiber& to, bool final = false);
// Records the bounds of the host thread's own stack for the context that runs on it.
void fiber_adopt_thread(fiber& f);

} // namespace sim::kern
