// Interrupt and CPU-exception slots, and interrupt masking at the interrupt controller.
//
// The controller is the board's: dis_int, ena_int, clr_int and the exception call's masking go
// through the operations the static configuration handed over, with IRQ and FIQ masked at the
// processor meanwhile.
#include "sim/kernel/kernel_impl.h"

namespace sim::kern {
namespace {

// Masks IRQ and FIQ at the processor for the life of the guard.
class irq_fiq_mask {
public:
    irq_fiq_mask() : saved_(CPU().cpsr) { CPU().cpsr |= CPSR_I | CPSR_F; }
    ~irq_fiq_mask() { CPU().cpsr = saved_; }
    irq_fiq_mask(const irq_fiq_mask&) = delete;
    irq_fiq_mask& operator=(const irq_fiq_mask&) = delete;

private:
    uint32_t saved_;
};

// The controller's line operations, or nullptr for a kernel configured without a controller.
const T_KINTCTL* line_ops() { return K().intctl; }

} // namespace

// The kernel's own IRQ entry, used while the firmware has installed none: the line the
// controller reports as pending, one line per entry.
void default_irq_entry()
{
    const T_KINTCTL* ops = line_ops();
    if (!ops || !ops->pending_line)
        return;
    int line = ops->pending_line();
    if (line >= 0)
        vcall_inh(INHNO(line));
}

} // namespace sim::kern

using namespace sim::kern;

ER def_inh(INHNO inhno, const T_DINH* pk_dinh)
{
    KCALL_INIT();
    if (inhno >= TMAX_INHNO)
        return E_PAR;
    inhcb& h = K().inh[inhno];
    if (!pk_dinh) {
        h.fn = nullptr;
        h.atr = 0;
        return E_OK;
    }
    if (pk_dinh->inhatr & ~TA_ASM)
        return E_RSATR;
    if (!pk_dinh->inthdr)
        return E_PAR;
    h.fn = pk_dinh->inthdr;
    h.atr = pk_dinh->inhatr;
    return E_OK;
}

ER def_exc(EXCNO excno, const T_DEXC* pk_dexc)
{
    KCALL_INIT();
    if (excno >= TMAX_EXCNO)
        return E_PAR;
    if (pk_dexc && (pk_dexc->excatr & ~TA_ASM))
        return E_RSATR;
    K().exc[excno] = pk_dexc ? pk_dexc->exchdr : nullptr;
    return E_OK;
}

ER dis_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    const T_KINTCTL* ops = line_ops();
    if (!ops || !ops->disable_line)
        return E_NOSPT;
    irq_fiq_mask mask;
    ops->disable_line(intno);
    return E_OK;
}

ER ena_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    const T_KINTCTL* ops = line_ops();
    if (!ops || !ops->enable_line)
        return E_NOSPT;
    {
        irq_fiq_mask mask;
        ops->enable_line(intno);
    }
    // A line enabled while it is requested interrupts at once.
    if (in_task_context())
        cpu_dispatch_point();
    return E_OK;
}

ER clr_int(INTNO intno)
{
    KCALL_ANY();
    if (intno >= TMAX_INHNO)
        return E_PAR;
    const T_KINTCTL* ops = line_ops();
    if (!ops || !ops->clear_line)
        return E_NOSPT;
    irq_fiq_mask mask;
    ops->clear_line(intno);
    return E_OK;
}

void vcall_inh(INHNO inhno)
{
    kernel& k = K();
    if (inhno >= TMAX_INHNO || !k.running)
        return;
    inhcb& h = k.inh[inhno];
    h.count++;
    if (h.run != CPU().irq_runs) {
        h.run = CPU().irq_runs;
        h.run_count = 0;
    }
    h.run_count++;
    if (!h.fn)
        return; // the default handler does nothing
    sim::sim_time t0 = sim::clock_now();
    h.fn();
    h.time += sim::clock_now() - t0;
}

EXC_FP vref_exc(EXCNO excno)
{
    if (excno >= TMAX_EXCNO)
        return nullptr;
    return K().exc[excno];
}

void vcall_exc(EXCNO excno)
{
    kernel& k = K();
    if (excno >= TMAX_EXCNO)
        return;
    EXC_FP fn = k.exc[excno];
    k.intnest++;
    // Outside the kernel's own critical section every controller line is masked around the handler.
    const T_KMSKHOOK* hooks = k.intctl ? k.intctl->mskhook : nullptr;
    const bool mask_lines = hooks && !k.cpu_locked && k.running;
    UW saved = 0;
    if (mask_lines) {
        saved = hooks->get_enable_mask();
        hooks->disable_mask(saved);
    }
    if (fn)
        fn();
    if (mask_lines)
        hooks->enable_mask(saved);
    k.intnest--;
}
