// Starting and stopping the kernel: vsta_knl, the host threads that carry the tasks, the idle
// loop, the context checks at the top of every service call, and the machine's stop.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

#include "sim/kernel/kernel_impl.h"

namespace sim::kern {

namespace {

// Host stacks are ample: the firmware's stack sizes are only recorded.
constexpr size_t TASK_HOST_STACK = 1u << 20;

void reset_tcb(tcb& t)
{
    t.exists = false;
    t.id = 0;
    t.c = T_CTSK{};
    t.state = TTS_DMT;
    t.bpri = t.pri = 0;
    t.actcnt = t.wupcnt = t.suscnt = 0;
    t.stacd = 0;
    q_reset(t.node);
    q_reset(t.tmo.node);
    t.w = winfo{};
    q_reset(t.held);
    t.tex = texinfo{};
    t.th.reset();
    t.runtime = 0;
    t.dispatches = 0;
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

enum class after_run { again, handed_over, stopped };

// The bookkeeping of a run that ended by itself (return from the entry or ext_tsk), then the CPU to
// the next task: again when it is this task (a queued activation and nothing higher to run),
// stopped when the task-switch hook stopped the machine (nothing was handed over then).
after_run end_of_run(hthread* self, tcb* t)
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
        return after_run::again;
    hthread* to = next ? thread_of(next) : &k.boot;
    try {
        note_switch(t, next);
    } catch (const task_unwind&) {
        self->unwinding = false;
        return after_run::stopped;
    }
    k.cpu_owner = to;
    to->baton.release();
    return after_run::handed_over;
}

void* task_main(void* arg)
{
    auto* self = static_cast<hthread*>(arg);
    tls_self = self;
    fault_thread_setup(self);
    bool have_cpu = false;
    for (;;) {
        if (!have_cpu)
            self->baton.acquire();
        have_cpu = false;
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
            r->baton.release();
            continue;
        }
        const after_run next = end_of_run(self, t);
        if (next == after_run::stopped)
            break;
        have_cpu = next == after_run::again;
    }
    fault_thread_teardown(self);
    hthread* r = self->reply ? self->reply : &K().boot;
    self->reply = nullptr;
    self->finished = true;
    tls_self = nullptr;
    r->baton.release();
    return nullptr;
}

// Unwinds and joins every task thread; runs on the boot thread once the machine stops.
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
        h->baton.release();
        k.boot.baton.acquire();
    }
    k.cpu_owner = &k.boot;
    for (tcb& t : k.tsk) {
        if (t.th && t.th->abandoned)
            keep_abandoned(std::move(t.th));
        else if (t.th && t.th->joinable)
            pthread_join(t.th->thread, nullptr);
        t.th.reset();
    }
}

std::vector<std::unique_ptr<hthread>>& abandoned_threads()
{
    static std::vector<std::unique_ptr<hthread>> v;
    return v;
}

} // namespace

void keep_abandoned(std::unique_ptr<hthread> h) { abandoned_threads().push_back(std::move(h)); }

void abandon_current_thread()
{
    hthread* self = tls_self;
    tcb* t = self->task;
    kernel& k = K();
    machine_message("task %d: its stack cannot unwind through a noexcept function; its host thread is "
                    "parked for good",
                    t ? t->id : 0);
    self->abandoned = true;
    self->unwinding = false;
    self->in_run = false;
    self->fault_armed = false;
    self->joinable = false;
    pthread_detach(pthread_self());
    hthread* wake = nullptr;
    if (machine_stopping()) {
        wake = self->reply ? self->reply : &k.boot;
    } else if (self->reply) {
        wake = self->reply; // ter_tsk: the terminator moves the record aside
    } else {
        // The task ended its run itself (ext_tsk): its bookkeeping, then the CPU to the next one,
        // which may be the same task on a new host thread.
        keep_abandoned(std::move(t->th));
        switch (end_of_run(self, t)) {
        case after_run::again:
            wake = thread_of(t);
            k.cpu_owner = wake;
            break;
        case after_run::stopped: wake = &k.boot; break;
        case after_run::handed_over: break;
        }
    }
    self->reply = nullptr;
    self->finished = true;
    tls_self = nullptr;
    if (wake)
        wake->baton.release();
    for (;;)
        pause();
}

hthread* thread_of(tcb* t)
{
    if (t->th)
        return t->th.get();
    t->th = std::make_unique<hthread>();
    hthread* h = t->th.get();
    h->task = t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, TASK_HOST_STACK);
    int rc = pthread_create(&h->thread, &attr, task_main, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        machine_message("cannot create the host thread of task %d: %s", t->id, std::strerror(rc));
        std::abort();
    }
    h->joinable = true;
    return h;
}

void kernel_reset()
{
    kernel& k = K();
    for (tcb& t : k.tsk)
        reset_tcb(t);
    for (semcb& s : k.sem) {
        s.exists = false;
        q_reset(s.waitq);
    }
    for (flgcb& f : k.flg) {
        f.exists = false;
        q_reset(f.waitq);
    }
    for (dtqcb& d : k.dtq) {
        d.exists = false;
        d.ring.clear();
        q_reset(d.swaitq);
        q_reset(d.rwaitq);
    }
    for (mbxcb& m : k.mbx) {
        m.exists = false;
        m.head = m.tail = nullptr;
        q_reset(m.waitq);
    }
    for (mtxcb& m : k.mtx) {
        m.exists = false;
        m.owner = nullptr;
        q_reset(m.held_link);
        q_reset(m.waitq);
    }
    for (mpfcb& p : k.mpf) {
        p.exists = false;
        p.own.reset();
        p.freelist.clear();
        p.used.clear();
        q_reset(p.waitq);
    }
    for (mplcb& p : k.mpl) {
        p.exists = false;
        p.own.reset();
        p.free_.clear();
        p.used_.clear();
        q_reset(p.waitq);
    }
    for (cyccb& c : k.cyc) {
        c.exists = false;
        c.started = false;
        q_reset(c.tm.node);
    }
    for (almcb& a : k.alm) {
        a.exists = false;
        a.started = false;
        q_reset(a.tm.node);
    }
    for (inhcb& h : k.inh)
        h = inhcb{};
    k.exc.fill(nullptr);
    tex_pending_tasks = 0; // the records that counted are reset above
    for (qnode& q : k.rdq)
        q_reset(q);
    k.rdq_map.fill(0);
    q_reset(k.tmq);
    k.tick = 0;
    k.last_tick_time = 0;
    k.systim_offset = 0;
    k.runtsk = nullptr;
    k.cpu_owner = nullptr;
    k.initializing = false;
    k.intnest = 0;
    k.cpu_locked = false;
    k.dsp_disabled = false;
    k.ctxassert = false;
    k.ctxout = nullptr;
    k.dsphook = nullptr;
    k.acct_mark = 0;
    k.idle_time = 0;
}

bool in_task_context()
{
    kernel& k = K();
    hthread* self = tls_self;
    return self && k.running && !k.initializing && k.intnest == 0 && k.runtsk && self->task == k.runtsk &&
           self == k.cpu_owner && !self->unwinding;
}

static bool machine_thread_ok()
{
    kernel& k = K();
    hthread* self = tls_self;
    return self && k.running && self == k.cpu_owner && !self->unwinding && !machine_stopping();
}

ER enter_any_call()
{
    if (!machine_thread_ok())
        return E_CTX;
    if (irq_deliverable()) {
        take_irqs();
        dispatch();
        tex_point();
    }
    return E_OK;
}

ER enter_task_call(const char* file, int line, bool init_ok)
{
    if (!machine_thread_ok())
        return E_CTX;
    if (!in_task_context()) {
        if (init_ok && K().initializing)
            return E_OK;
        if (K().ctxassert)
            context_assertion(file, line);
        return E_CTX;
    }
    if (irq_deliverable()) {
        take_irqs();
        dispatch();
        tex_point();
    }
    return E_OK;
}

ER enter_wait_call(const char* file, int line, TMO tmout)
{
    if (ER er = enter_task_call(file, line, false); er != E_OK)
        return er;
    if (tmout < TMO_FEVR)
        return E_PAR;
    kernel& k = K();
    if (tmout != TMO_POL && (k.cpu_locked || k.dsp_disabled))
        return E_CTX;
    return E_OK;
}

void machine_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("machine: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
}

void stop_machine(int status, const char* why)
{
    hthread* self = tls_self;
    kernel& k = K();
    if (!self && pre_kernel_stop_catchable()) {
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
    if (self->unwinding) {
        machine_message("halt while a task's stack unwinds: %s", why ? why : "-");
        std::abort();
    }
    if (self != &k.boot)
        self->unwinding = true;
    throw task_unwind{};
}

void idle_loop()
{
    for (;;) {
        if (irq_deliverable()) {
            take_irqs();
            continue;
        }
        if (tcb* next = rdq_top()) {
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
    machine_begin();
    fault_handlers_install();
    hthread& boot = k.boot;
    boot.kill = boot.exit = boot.unwinding = boot.finished = false;
    boot.reply = nullptr;
    boot.in_run = true;
    tls_self = &boot;
    fault_thread_setup(&boot);
    k.cpu_owner = &boot;
    k.running = true;
    k.initializing = true;
    CPU().cpsr = CPSR_MODE_SVC | CPSR_I | CPSR_F;
    k.acct_mark = sim::clock_now();
    k.last_tick_time = sim::clock_now();

    try {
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
    if (!sim::machine_stopping())
        machine_request_stop(sim::MACHINE_EXIT_INTERNAL, "kernel left its idle loop");
    shutdown_threads();
    fault_thread_teardown(&boot);
    tls_self = nullptr;
    k.running = false;
    kernel_reset();
    CPU() = cpu_state{};
    return sim::machine_exit_status();
}

void vdef_dsphook(DSPHOOK_FP hook) { K().dsphook = hook; }

