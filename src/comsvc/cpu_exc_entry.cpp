// The fatal exception entries: they save the interrupted context into the event's save area and
// call the handler, as the vector code does on the camera.
#include "src/comsvc/cpu_support.h"

#include <csetjmp>
#include <utility>

#include "sim/cpu/cpu.h"
#include "sim/kernel/kernel.h"
#include "src/comsvc/exception.h"

namespace {

// Kernel exception slots of the entries.
constexpr EXCNO EXC_SLOT_UNDEF = 1;
constexpr EXCNO EXC_SLOT_SWI = 2;
constexpr EXCNO EXC_SLOT_PREFETCH = 3;
constexpr EXCNO EXC_SLOT_ABORT = 4;
constexpr EXCNO EXC_SLOT_RESERVED = 5;
constexpr EXCNO EXC_SLOT_FIQ = 7;

// The interrupted context, from the machine's exception frame.
void save_frame(exc_event ev)
{
    exc_save_area_t* area = exc_save_area(ev);
    const cpu_exc_frame* f = cpu_exc_frame_get();
    for (int i = 0; i < 13; ++i)
        area->r[i] = f->r[i];
    area->sp = f->sp;
    area->lr = f->lr;
    area->pc = f->pc;
    area->cpsr = f->cpsr;
}

// A division routine calls its trap entry as a function: the caller's own context stands in for
// the exception frame.
void save_caller(exc_event ev, uintptr_t caller)
{
    exc_save_area_t* area = exc_save_area(ev);
    for (uint32_t& r : area->r)
        r = 0;
    area->sp = uint32_t(get_sp());
    area->lr = uint32_t(caller);
    area->pc = uint32_t(caller);
    area->cpsr = cpu_cpsr_read();
}

// The host divides in hardware and traps a zero divisor (or the one overflowing quotient) as an
// arithmetic fault, which the machine takes as an undefined instruction. On the camera that trap
// comes from the division routine instead, so it is told apart by the faulting instruction: an
// x86-64 DIV or IDIV (opcode F6/F7 with reg field 6 or 7, after any prefixes) is the only
// integer instruction that raises it. A host trap names the instruction as its fault address too,
// which an undefined instruction raised by software (cpu_raise) does not.
bool host_division_fault(const cpu_exc_frame* f)
{
#if defined(__x86_64__)
    const uintptr_t host_pc = f->host_pc;
    if (host_pc == 0 || f->host_addr != host_pc)
        return false;
    const auto* p = reinterpret_cast<const uint8_t*>(host_pc);
    int i = 0;
    for (; i < 14; ++i) {
        const uint8_t b = p[i];
        const bool legacy = b == 0x66 || b == 0x67 || b == 0xf0 || b == 0xf2 || b == 0xf3 || b == 0x26 ||
                            b == 0x2e || b == 0x36 || b == 0x3e || b == 0x64 || b == 0x65;
        if (!legacy)
            break;
    }
    if ((p[i] & 0xf0) == 0x40) // REX
        ++i;
    if (p[i] != 0xf6 && p[i] != 0xf7)
        return false;
    const unsigned reg = (p[i + 1] >> 3) & 7;
    return reg == 6 || reg == 7;
#else
    (void)f;
    return false;
#endif
}

// The fatal handlers never return. A slot still holding the kernel's empty default (an exception
// before main_task installed its handlers) does, and the host cannot resume a faulted
// instruction: the processor stops as the camera would hang there.
[[noreturn]] void fatal_call(EXCNO slot)
{
    vcall_exc(slot);
    cpu_halt(EXC_HALT_STATUS, "unhandled CPU exception");
}

[[noreturn]] void fatal_entry(exc_event ev, EXCNO slot)
{
    irq_fiq_disable();
    save_frame(ev);
    fatal_call(slot);
}

// The armed probe: where its access resumes after an abort. One at a time: a probe holds the CPU
// locked, so nothing else runs until it is done.
struct probe_record {
    std::jmp_buf resume;
    uintptr_t frame = 0; // the probe's stack frame
};
probe_record* armed_probe = nullptr;

// From the abort entry: a probe's access aborted, so it is reported and resumed at its fixup.
// Only an abort taken below the probe's frame, on its stack, is its access's: a host fault
// has already left that frame for the bottom of the thread, and stays fatal like any other.
void probe_fixup()
{
    // Taken or not, the fixup is spent: an abort that is not the probe's halts the system.
    probe_record* p = std::exchange(armed_probe, nullptr);
    if (!p || reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= p->frame)
        return;
    exc_abort_report();
    std::longjmp(p->resume, 1);
}

uintptr_t return_address(void* ra) { return reinterpret_cast<uintptr_t>(ra); }

} // namespace

void exc_entry_undef()
{
    if (host_division_fault(cpu_exc_frame_get())) {
        irq_fiq_disable();
        save_frame(EXC_EVT_DIV0);
        div0_trap_handler();
    }
    fatal_entry(EXC_EVT_UNDEF, EXC_SLOT_UNDEF);
}
void exc_entry_swi() { fatal_entry(EXC_EVT_SWI, EXC_SLOT_SWI); }
void exc_entry_prefetch() { fatal_entry(EXC_EVT_PREFETCH, EXC_SLOT_PREFETCH); }
void exc_entry_abort()
{
    irq_fiq_disable();
    save_frame(EXC_EVT_ABORT);
    probe_fixup();
    fatal_call(EXC_SLOT_ABORT);
}
void exc_entry_fiq() { fatal_entry(EXC_EVT_ABORT, EXC_SLOT_FIQ); }

// The reserved vector calls its handler directly, without the kernel's exception call.
void exc_entry_reserved()
{
    irq_fiq_disable();
    save_frame(EXC_EVT_RESERVED);
    if (EXC_FP handler = vref_exc(EXC_SLOT_RESERVED))
        handler();
    cpu_halt(EXC_HALT_STATUS, "reserved exception handler returned");
}

void div0_trap_entry()
{
    save_caller(EXC_EVT_DIV0, return_address(__builtin_return_address(0)));
    irq_fiq_disable();
    div0_trap_handler();
}

void fp_div0_trap_entry()
{
    save_caller(EXC_EVT_FP_DIV0, return_address(__builtin_return_address(0)));
    irq_fiq_disable();
    fp_div0_trap_handler();
}

bool exc_probe(exc_probe_fn access, void* arg, uint32_t* fault_addr)
{
    // Locked, no interrupt or other task runs while the fixup is armed: an abort meanwhile can
    // only be this access's. A handler runs with interrupts masked already.
    const bool lock = !sns_ctx() && !sns_loc();
    const uint32_t cpsr = cpu_cpsr_read();
    struct armed {
        probe_record record{};
        probe_record* outer = armed_probe;
        bool lock;
        explicit armed(bool l) : lock(l)
        {
            if (lock)
                loc_cpu();
        }
        ~armed()
        {
            armed_probe = outer;
            if (lock)
                unl_cpu();
        }
    } a(lock);
    if (setjmp(a.record.resume) != 0) {
        // Back from the abort entry: the interrupted status word, as the return from the
        // exception restores it, and the address from the processor's fault record.
        cpu_cpsr_write(cpsr);
        *fault_addr = cpu_exc_frame_get()->fault_addr;
        return false;
    }
    a.record.frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    armed_probe = &a.record;
    access(arg);
    return true;
}

void cpu_vectors_install()
{
    cpu_set_vector(CPU_VEC_UNDEF, exc_entry_undef);
    cpu_set_vector(CPU_VEC_SWI, exc_entry_swi);
    cpu_set_vector(CPU_VEC_PREFETCH, exc_entry_prefetch);
    cpu_set_vector(CPU_VEC_ABORT, exc_entry_abort);
    cpu_set_vector(CPU_VEC_RESERVED, exc_entry_reserved);
    cpu_set_vector(CPU_VEC_IRQ, irq_entry);
    cpu_set_vector(CPU_VEC_FIQ, exc_entry_fiq);
}
