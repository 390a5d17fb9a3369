// Starting and stopping the kernel: vsta_knl, the idle loop, the machine's stop, and what the
// kernel hands the processor and the machine when it starts.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

namespace {

// ---- What the processor asks of the kernel -------------------------------------------------------
bool irq_allowed()
{
    // An IRQ gets in only on the thread that owns the CPU, outside handlers, once initialization
    // is over and while the CPU is unlocked. A thread that unwinds, or a machine that stops, takes
    // none, so no handler runs between the destructors of an ended task.
    kernel& k = K();
    hthread* self = tls_self;
    return k.running && !k.initializing && !k.cpu_locked && k.intnest == 0 && self && self == k.cpu_owner &&
           !self->unwinding && !machine_stopping();
}

void irq_enter()
{
    acct();
    K().intnest++;
}

void irq_leave()
{
    acct(); // the handler's time is the interrupt's, not the task's
    K().intnest--;
}

void after_irqs()
{
    // The switch comes first: a task the handlers woke may run inside dispatch, and tex_point is
    // for the task that has the CPU once it returns.
    dispatch();
    tex_point(); // a task exception the interrupts raised for the task they return to
}

sim::cpu::wfi_mode wfi()
{
    kernel& k = K();
    hthread* self = tls_self;
    if (!k.running || !self)
        return sim::cpu::wfi_mode::no_kernel;
    if (self != k.cpu_owner || self->unwinding || machine_stopping())
        return sim::cpu::wfi_mode::refused;
    return sim::cpu::wfi_mode::may_wait;
}

bool context_ended()
{
    hthread* self = tls_self;
    return self && self->unwinding;
}

void where(char* buf, size_t size)
{
    kernel& k = K();
    // Tested before runtsk, so a handler is reported as one whatever task it interrupted. The last
    // branch checks size because it writes to buf directly; snprintf with size 0 writes nothing.
    if (k.intnest > 0)
        std::snprintf(buf, size, " in a handler");
    else if (k.runtsk)
        std::snprintf(buf, size, " in task %d", k.runtsk->id);
    else if (size > 0)
        buf[0] = '\0';
}

// The processor's run of IRQ entries never ends: one line taken over and over while no task runs.
// Names the line the run took most and stops the machine.
void irq_storm(uint64_t entries)
{
    kernel& k = K();
    INHNO busiest = 0;
    uint64_t most = 0;
    for (INHNO n = 0; n < k.inh.size(); ++n) {
        const inhcb& h = k.inh[n];
        if (h.run == CPU().irq_runs && h.run_count > most) {
            most = h.run_count;
            busiest = n;
        }
    }
    if (most > 0)
        machine_message("interrupt storm: line %u taken %llu times in a row while no task ran (time %llu ns); "
                        "a status its handler never clears?",
                        unsigned(busiest), static_cast<unsigned long long>(most),
                        static_cast<unsigned long long>(clock_now()));
    else
        machine_message("interrupt storm: the IRQ vector entered %llu times in a row while no task ran (time "
                        "%llu ns); a request its entry never takes away?",
                        static_cast<unsigned long long>(entries), static_cast<unsigned long long>(clock_now()));
    stop_machine(sim::MACHINE_EXIT_IRQ_STORM, "interrupt storm");
}

constexpr sim::cpu::kernel_hooks CPU_HOOKS = {
    .irq_allowed = irq_allowed,
    .irq_enter = irq_enter,
    .irq_leave = irq_leave,
    .irq_default = default_irq_entry,
    .after_irqs = after_irqs,
    .wfi = wfi,
    .context_ended = context_ended,
    .where = where,
    .irq_storm = irq_storm,
};

// ---- What the machine asks of the kernel ---------------------------------------------------------
bool kernel_running() { return K().running; }
bool on_kernel_thread() { return tls_self != nullptr; }
void stop(int status, const char* why) { stop_machine(status, why); }

constexpr sim::machine_kernel_link MACHINE_LINK = {
    .running = kernel_running,
    .on_kernel_thread = on_kernel_thread,
    .stop = stop,
};

} // namespace

void attach_hooks()
{
    sim::cpu::set_kernel_hooks(&CPU_HOOKS);
    sim::machine_attach_kernel(&MACHINE_LINK);
}

// Runs at both ends of vsta_knl. It clears intctl, so the start must set that field after the
// reset.
void kernel_reset()
{
    task_reset();
    sem_reset();
    flg_reset();
    dtq_reset();
    mbx_reset();
    mtx_reset();
    mpf_reset();
    mpl_reset();
    cyc_alm_reset();
    tex_reset();
    time_reset();
    sched_reset();
    // The interrupt handler and CPU exception handler tables.
    kernel& k = K();
    for (inhcb& h : k.inh)
        h = inhcb{};
    k.exc.fill(nullptr);
    k.intctl = nullptr;
}

// Does not return: it throws task_unwind, exits or aborts. In a running machine the status is
// recorded before the throw, which is why vsta_knl can catch task_unwind with an empty block.
void stop_machine(int status, const char* why)
{
    hthread* self = tls_self;
    kernel& k = K();
    if (!self && sim::machine_on_reset_path()) {
        // The reset path, before the kernel runs: machine_run catches it.
        machine_request_stop(status, why);
        throw task_unwind{};
    }
    if (!self || !k.running) {
        // No machine runs on this thread (firmware code called outside one): the run ends here.
        machine_message("halted outside a running machine: %s (status %d)", why ? why : "-", status);
        std::exit(status);
    }
    machine_request_stop(status, why);
    // A halt called by a destructor during the unwind cannot throw again: an exception that leaves
    // a destructor while another is in flight ends in std::terminate. The message gives the reason
    // before the process ends.
    if (self->unwinding) {
        machine_message("halt while a task's stack unwinds: %s", why ? why : "-");
        std::abort();
    }
    // The flag keeps interrupts and waits away from this thread while its destructors run. The
    // boot context stays unmarked: its throw ends in vsta_knl, which carries on with the shutdown
    // in that same context.
    if (self != &k.boot)
        self->unwinding = true;
    throw task_unwind{};
}

// Interrupts come first because a handler may ready a task, then a ready task, and time moves on
// only when there is neither. After each step the loop looks again from the top; it is left by an
// exception alone.
void idle_loop()
{
    for (;;) {
        if (irq_deliverable()) {
            take_irqs();
            continue;
        }
        if (tcb* next = rdq_top()) {
            idle_pace();
            switch_to(next);
            continue;
        }
        if (!idle_advance()) {
            machine_message("dead-lock: every task waits and no event is pending (time %llu ns)",
                            static_cast<unsigned long long>(clock_now()));
            stop_machine(MACHINE_EXIT_DEADLOCK, "dead-lock");
        }
    }
}

} // namespace sim::kern

using namespace sim::kern;

int vsta_knl(const T_KCFG* cfg)
{
    kernel& k = K();
    if (k.running || tls_self) {
        machine_message("vsta_knl: a machine already runs");
        return sim::MACHINE_EXIT_INTERNAL;
    }
    kernel_reset();
    sim::machine_begin();
    attach_hooks();
    fault_handlers_install();
    hthread& boot = k.boot;
    boot.kill = boot.exit = boot.unwinding = boot.finished = false;
    boot.reply = nullptr;
    boot.in_run = true;
    boot.ctx = fiber{};
    fiber_adopt_thread(boot.ctx);
    tls_self = &boot;
    fault_thread_setup(&boot); // the host thread's, for every context on it
    k.cpu_owner = &boot;
    k.running = true;
    k.initializing = true;
    k.intctl = cfg ? cfg->intctl : nullptr;
    CPU().cpsr = CPSR_MODE_SVC | CPSR_I | CPSR_F;
    k.acct_mark = sim::clock_now();
    k.last_tick_time = sim::clock_now();

    try {
        // Returns 0 when called directly; a host fault that jumps back to boot.fault_jmp arrives
        // with another value and takes the else branch. The 1 saves the signal mask, so the jump
        // also restores the signals blocked in the handler. fault_armed may be true only while
        // this frame is live.
        if (sigsetjmp(boot.fault_jmp, 1) == 0) {
            boot.fault_armed = true;
            if (cfg && cfg->inirtn)
                for (const KINIT_FP* f = cfg->inirtn; *f; f++)
                    (*f)();
            for (UINT i = 0; cfg && cfg->tsk && i < cfg->tsknum; i++) {
                const T_KTSK& s = cfg->tsk[i];
                T_CTSK c{.tskatr = s.tskatr, .exinf = s.exinf, .task = s.task, .itskpri = s.itskpri,
                         .stksz = s.stksz, .stk = nullptr};
                if (ER er = cre_tsk(s.tskid, &c); er != E_OK) {
                    machine_message("static task %d cannot be created (%d)", s.tskid, er);
                    stop_machine(sim::MACHINE_EXIT_STATIC, "static object creation failed");
                }
            }
            k.initializing = false;
            CPU().cpsr = CPSR_MODE_SVC; // idle waits with interrupts open
            idle_loop();
        } else {
            boot.fault_armed = false;
            fault_take(&boot);
        }
    } catch (const task_unwind&) {
    } catch (const std::exception& e) {
        machine_message("host exception escaped the machine: %s", e.what());
        machine_request_stop(sim::MACHINE_EXIT_EXCEPTION, "host exception");
    } catch (...) {
        machine_message("host exception escaped the machine");
        machine_request_stop(sim::MACHINE_EXIT_EXCEPTION, "host exception");
    }
    boot.fault_armed = false;
    boot.in_run = false;
    // idle_loop has no normal return, so getting here without a stop request is an internal error
    // and needs a status of its own.
    if (!sim::machine_stopping())
        machine_request_stop(sim::MACHINE_EXIT_INTERNAL, "kernel left its idle loop");
    // Must come before tls_self and running are cleared: tasks still waiting unwind their stacks
    // during the shutdown, and their destructors may make service calls that need a kernel to
    // refuse them.
    shutdown_threads();
    fault_thread_teardown(&boot);
    tls_self = nullptr;
    k.running = false;
    kernel_reset();
    CPU() = cpu_state{};
    return sim::machine_exit_status();
}

void vdef_dsphook(DSPHOOK_FP hook) { K().dsphook = hook; }

