// The user-space context switch under the CPU's contexts (fiber.h).
#include "sim/kernel/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cxxabi.h>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_FIBER_ASAN 1
#endif
#endif
#ifdef SIM_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim::kern {

namespace {

// The head of the runtime's per-thread exception record, as the Itanium C++ ABI lays it out (and
// both libstdc++ and libc++abi keep it): the innermost caught exception, then the count of
// exceptions thrown and not yet caught. Only these two are ever per context.
struct eh_globals {
    void* caught;
    unsigned int uncaught;
};

eh_globals* eh() { return reinterpret_cast<eh_globals*>(abi::__cxa_get_globals()); }

void asan_start(fiber& from, const fiber& to, bool final)
{
#ifdef SIM_FIBER_ASAN
    __sanitizer_start_switch_fiber(final ? nullptr : &from.asan_fake_stack, to.stack_bottom, to.stack_size);
#else
    (void)from, (void)to, (void)final;
#endif
}

void asan_finish(fiber& self)
{
#ifdef SIM_FIBER_ASAN
    __sanitizer_finish_switch_fiber(self.asan_fake_stack, nullptr, nullptr);
#else
    (void)self;
#endif
}

// A fresh context's first instructions after the switch that started it: a clean errno and no
// exception caught or in flight, then its entry.
[[noreturn]] void fiber_main(fiber* f)
{
    asan_finish(*f);
    errno = 0;
    eh_globals* g = eh();
    g->caught = nullptr;
    g->uncaught = 0;
    f->entry(f->arg);
    std::abort(); // an entry ends by switching away for good
}

} // namespace

} // namespace sim::kern

#ifdef SIM_FIBER_X86_64
// The switch proper: pushes the callee-saved registers with the SSE and x87 control words on the
// running stack, saves its stack pointer in *save, loads `load` and pops the other context's
// set. A fresh context's stack holds a set whose return address is the start trampoline, which
// calls fiber_main(r12) and marks the end of the call chain for unwinders and debuggers.
extern "C" __attribute__((visibility("hidden"))) void sim_kern_fiber_swap(void** save, void* load);
extern "C" __attribute__((visibility("hidden"))) void sim_kern_fiber_start();
extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void sim_kern_fiber_main(sim::kern::fiber* f) { sim::kern::fiber_main(f); }
asm(R"(
    .text
    .globl sim_kern_fiber_swap
    .hidden sim_kern_fiber_swap
    .type sim_kern_fiber_swap, @function
    .p2align 4
sim_kern_fiber_swap:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    pushq %rbx
    .cfi_adjust_cfa_offset 8
    pushq %r12
    .cfi_adjust_cfa_offset 8
    pushq %r13
    .cfi_adjust_cfa_offset 8
    pushq %r14
    .cfi_adjust_cfa_offset 8
    pushq %r15
    .cfi_adjust_cfa_offset 8
    subq $8, %rsp
    .cfi_adjust_cfa_offset 8
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size sim_kern_fiber_swap, .-sim_kern_fiber_swap

    .globl sim_kern_fiber_start
    .hidden sim_kern_fiber_start
    .type sim_kern_fiber_start, @function
    .p2align 4
sim_kern_fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    call sim_kern_fiber_main
    ud2
    .cfi_endproc
    .size sim_kern_fiber_start, .-sim_kern_fiber_start
)");
#endif

namespace sim::kern {

// ---- Stacks ----------------------------------------------------------------------------------------
bool fiber_stack::map(size_t size)
{
    if (map_)
        return true;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t usable = (size + page - 1) / page * page;
    void* p = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED)
        return false;
    if (mprotect(p, page, PROT_NONE) != 0) {
        const int e = errno;
        munmap(p, usable + page);
        errno = e;
        return false;
    }
    map_ = static_cast<std::byte*>(p);
    map_size_ = usable + page;
    guard_ = page;
    usable_ = usable;
    return true;
}

namespace {
// SIM_FIBER_KEEP_STACKS=1 (a debugging aid): an ended context's stack is not given back but left
// mapped without access, so a stale pointer into it faults at the access that uses it instead of
// landing in whatever the host maps there next.
bool keep_stacks()
{
    static const bool keep = [] {
        const char* v = std::getenv("SIM_FIBER_KEEP_STACKS");
        return v && *v && *v != '0';
    }();
    return keep;
}
} // namespace

fiber_stack::~fiber_stack()
{
    if (!map_)
        return;
    if (keep_stacks() && mprotect(map_, map_size_, PROT_NONE) == 0)
        return;
    munmap(map_, map_size_);
}

// ---- Contexts --------------------------------------------------------------------------------------
#ifdef SIM_FIBER_X86_64

void fiber_init(fiber& f, const fiber_stack& stack, void (*entry)(void*), void* arg)
{
    f.entry = entry;
    f.arg = arg;
    f.stack_bottom = stack.bottom();
    f.stack_size = stack.size();
    // The register set the first switch pops, 16-aligned so the trampoline's call is as the ABI
    // wants it: control words, r15, r14, r13, r12 (the record), rbx, rbp, then the return address.
    auto top = reinterpret_cast<uintptr_t>(stack.bottom() + stack.size()) & ~uintptr_t(15);
    auto* s = reinterpret_cast<uint64_t*>(top) - 10;
    constexpr uint64_t MXCSR_DEFAULT = 0x1f80, FPUCW_DEFAULT = 0x037f;
    s[0] = MXCSR_DEFAULT | FPUCW_DEFAULT << 32;
    s[1] = s[2] = s[3] = 0;
    s[4] = reinterpret_cast<uint64_t>(&f);
    s[5] = s[6] = 0;
    s[7] = reinterpret_cast<uint64_t>(&sim_kern_fiber_start);
    s[8] = s[9] = 0;
    f.sp = s;
}

namespace {
void swap_to(fiber& from, fiber& to) { sim_kern_fiber_swap(&from.sp, to.sp); }
} // namespace

#else

// Elsewhere the C library's context switch: slower (it saves the signal mask with a system call)
// but the same contexts.
namespace {

void start_trampoline(unsigned hi, unsigned lo)
{
    fiber_main(reinterpret_cast<fiber*>(uintptr_t(hi) << 32 | lo));
}

void swap_to(fiber& from, fiber& to)
{
    if (swapcontext(&from.uc, &to.uc) != 0)
        std::abort();
}

} // namespace

void fiber_init(fiber& f, const fiber_stack& stack, void (*entry)(void*), void* arg)
{
    f.entry = entry;
    f.arg = arg;
    f.stack_bottom = stack.bottom();
    f.stack_size = stack.size();
    ucontext_t* uc = &f.uc;
    getcontext(uc);
    uc->uc_stack.ss_sp = stack.bottom();
    uc->uc_stack.ss_size = stack.size();
    uc->uc_link = nullptr;
    const auto p = reinterpret_cast<uintptr_t>(&f);
    makecontext(uc, reinterpret_cast<void (*)()>(start_trampoline), 2, unsigned(p >> 32), unsigned(p));
}

#endif

void fiber_switch(fiber& from, fiber& to, bool final)
{
    eh_globals* g = eh();
    from.saved_errno = errno;
    from.eh_caught = g->caught;
    from.eh_uncaught = g->uncaught;
    asan_start(from, to, final);
    swap_to(from, to);
    // Back in `from` (the same host thread): its own state again.
    asan_finish(from);
    g->caught = from.eh_caught;
    g->uncaught = from.eh_uncaught;
    errno = from.saved_errno;
}

void fiber_adopt_thread(fiber& f)
{
#ifdef SIM_FIBER_ASAN
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* bottom = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &bottom, &size) == 0) {
            f.stack_bottom = bottom;
            f.stack_size = size;
        }
        pthread_attr_destroy(&attr);
    }
#else
    (void)f;
#endif
}

} // namespace sim::kern
