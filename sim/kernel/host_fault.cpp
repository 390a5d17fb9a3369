// CPU exceptions from host faults, caught in the context that faulted: a bad memory access, an
// illegal instruction or an arithmetic trap in firmware code.
//
// The host delivers SIGSEGV, SIGBUS, SIGILL or SIGFPE on the faulting thread, on its alternate
// signal stack (so a task's stack that ran into its guard page still takes it). The handler fills
// the exception frame from the host's registers and jumps (siglongjmp) to the bottom of the
// context that faulted: the task's run in its entry wrapper, or the kernel's start in the boot
// context. The frames between are dropped without running their destructors, as a processor
// exception drops them. There the vector entry the firmware installed runs, on the context's own
// stack, in the exception's mode. A fatal entry ends in cpu_halt; one that returns
// halts the machine too, since the faulting code cannot be resumed.
//
// Vectors: SIGSEGV and SIGBUS are a data abort, or a prefetch abort when the faulting address is
// the instruction itself; SIGILL is an undefined instruction. SIGFPE (a host integer division by
// zero or overflow) is taken as an undefined instruction: the camera's division routines trap a
// zero divisor in software before dividing, so the hardware has no arithmetic exception of its own.
//
// A fault on a thread that is not part of a running machine, or outside a task's run, goes to
// whatever handled the signal before (the default action, a sanitizer).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <ucontext.h>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {
namespace {

constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr size_t ALTSTACK_SIZE = 256 * 1024;

struct sigaction previous[std::size(FAULT_SIGNALS)];
bool installed = false;
std::terminate_handler previous_terminate = nullptr;

// std::terminate on a task thread whose stack unwinds: the unwind met a noexcept frame.
void on_terminate()
{
    hthread* self = tls_self;
    if (self && self->task && self->unwinding)
        abandon_current_thread();
    if (previous_terminate)
        previous_terminate();
    std::abort();
}

void pass_on(int sig, siginfo_t* si, void* uc)
{
    for (size_t i = 0; i < std::size(FAULT_SIGNALS); i++) {
        if (FAULT_SIGNALS[i] != sig)
            continue;
        const struct sigaction& old = previous[i];
        if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
            old.sa_sigaction(sig, si, uc);
            return;
        }
        if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
            old.sa_handler(sig);
            return;
        }
        // The default action: put it back; the faulting instruction runs again and takes it.
        sigaction(sig, &old, nullptr);
        if (si->si_code <= 0)
            raise(sig);
        return;
    }
}

void fill_frame(cpu_exc_frame& f, const siginfo_t* si, const ucontext_t* uc, uint32_t cpsr)
{
    f = cpu_exc_frame{};
    f.cpsr = cpsr;
    f.host_addr = reinterpret_cast<uintptr_t>(si->si_addr);
    f.fault_addr = uint32_t(f.host_addr);
#if defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    // The host's registers in a fixed order of the machine's: arguments first, then the rest.
    static constexpr int order[13] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX, REG_R8,  REG_R9, REG_RAX,
                                      REG_RBX, REG_R10, REG_R12, REG_R13, REG_RBP, REG_R11};
    for (int i = 0; i < 13; i++)
        f.r[i] = uint32_t(g[order[i]]);
    f.sp = uint32_t(g[REG_RSP]);
    f.lr = uint32_t(g[REG_R14]);
    f.host_pc = uintptr_t(g[REG_RIP]);
    f.pc = uint32_t(f.host_pc);
#else
    (void)uc;
#endif
}

void on_fault(int sig, siginfo_t* si, void* ucv)
{
    hthread* self = tls_self;
    if (!self || !self->fault_armed || self->unwinding) {
        pass_on(sig, si, ucv);
        return;
    }
    cpu_exc_frame& f = CPU().frame;
    fill_frame(f, si, static_cast<const ucontext_t*>(ucv), CPU().cpsr);
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        self->fault_vec = (f.host_pc != 0 && f.host_pc == f.host_addr) ? CPU_VEC_PREFETCH : CPU_VEC_ABORT;
        break;
    default:
        self->fault_vec = CPU_VEC_UNDEF;
        break;
    }
    self->fault_armed = false;
    siglongjmp(self->fault_jmp, 1);
}

} // namespace

void fault_handlers_install()
{
    if (installed)
        return;
    installed = true;
    previous_terminate = std::set_terminate(on_terminate);
    for (size_t i = 0; i < std::size(FAULT_SIGNALS); i++) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(FAULT_SIGNALS[i], &sa, &previous[i]);
    }
}

void fault_thread_setup(hthread* h)
{
    h->altstack = std::make_unique<std::byte[]>(ALTSTACK_SIZE);
    stack_t ss{};
    ss.ss_sp = h->altstack.get();
    ss.ss_size = ALTSTACK_SIZE;
    ss.ss_flags = 0;
    sigaltstack(&ss, &h->old_altstack);
}

void fault_thread_teardown(hthread* h)
{
    if (!h->altstack)
        return;
    if (h->old_altstack.ss_sp && !(h->old_altstack.ss_flags & SS_DISABLE)) {
        sigaltstack(&h->old_altstack, nullptr);
    } else {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }
    h->altstack.reset();
}

void fault_take(hthread* self)
{
    cpu_state& c = CPU();
    cpu_vector v = self->fault_vec;
    c.cpsr = (c.cpsr & ~CPSR_MODE_MASK) | sim::cpu::EXC_MODE[v] | CPSR_I | CPSR_F;
    if (cpu_vector_fn entry = c.vec[v]) {
        entry();
        machine_message("the %s entry returned; the faulting code cannot go on", sim::cpu::vector_name(v));
    } else {
        sim::cpu::exc_dump(v, c.frame);
    }
    stop_machine(sim::MACHINE_EXIT_EXCEPTION, "CPU exception");
}

} // namespace sim::kern
