// The machinery under the service calls: the baton between host threads, unwinding of ended and
// terminated tasks, the machine's stop, dead-lock detection, CPU exceptions from host faults,
// time that moves only when the CPU waits, and the diagnostics.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/bus.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"

namespace {

// Shared by the tests, so each one that compares it clears it first.
std::vector<std::string> g_log;

// The division drops the part below a millisecond: an event at 2 ms + 5 ns is logged with the
// prefix "2".
void note(const std::string& s) { g_log.push_back(std::to_string(sim::clock_now() / sim::MS) + " " + s); }

// A lower number is a higher priority, and the test body runs at 16. With the default TA_ACT a
// task at 10 therefore runs before make_task returns, while one at 20 waits until the body gives
// up the CPU. The result is acre_tsk's: the new ID, or an error code.
ID make_task(PRI pri, TASK_FP fn, VP_INT exinf = 0, ATR atr = TA_ACT)
{
    T_CTSK c{.tskatr = atr, .exinf = exinf, .task = fn, .itskpri = pri, .stksz = 1024, .stk = nullptr};
    return acre_tsk(&c);
}

struct destructor_note {
    std::string what;
    ~destructor_note()
    {
        // A terminated task's destructors run, but its service calls are refused: in the
        // kernel's eyes it has already ended.
        ER er = sig_sem(1);
        note(what + " dtor " + std::to_string(er));
    }
};

// The body is the one task at work, so the clock goes from wait to wait. The prefixes 0, 10 and 15
// are the ends of the waits; the register read between them costs less than a millisecond and does
// not show in the log.
TEST(machine_core, time_moves_only_when_every_task_waits)
{
    g_log.clear();
    sim::run_in_task([] {
        note("start");
        EXPECT_EQ(dly_tsk(10), E_OK);
        note("after 10");
        SYSTIM t{};
        get_tim(&t);
        EXPECT_EQ(systim_to_ms(t), 10u);
        // A register read costs simulated time but no tick passes.
        sim::sim_time before = sim::clock_now();
        readl(0x60003010);
        EXPECT_GT(sim::clock_now(), before);
        EXPECT_EQ(tslp_tsk(5), E_TMOUT);
        note("timeout");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 start", "10 after 10", "15 timeout"}));
}

// Both tasks outrank the body, so each is already waiting when make_task returns. A's destructor
// note stands before "A terminated" because ter_tsk returns after the unwind. B is still asleep
// when the body ends, so its stack unwinds in the machine's shutdown and its note comes last.
TEST(machine_core, terminated_and_stopped_tasks_unwind_their_host_stacks)
{
    g_log.clear();
    sim::run_in_task([] {
        T_CSEM cs{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 10};
        ASSERT_EQ(cre_sem(1, &cs), E_OK);
        ID a = make_task(10, [](VP_INT) {
            destructor_note d{"A"};
            wai_sem(1); // never signalled
        });
        make_task(10, [](VP_INT) {
            destructor_note d{"B"};
            slp_tsk(); // left waiting when the machine stops
        });
        ASSERT_GT(a, 0);
        note("terminate A");
        EXPECT_EQ(ter_tsk(a), E_OK);
        note("A terminated");
        T_RSEM rs{};
        ref_sem(1, &rs);
        // The semaphore exists, so a destructor's sig_sem that got through would have left a count
        // of 1.
        EXPECT_EQ(rs.semcnt, 0u);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 terminate A", "0 A dtor -25", "0 A terminated", "0 B dtor -25"}));
}

// Each pass must give the same log from time 0. A clock, task or ID left over from the pass before
// would change the prefixes or the result.
TEST(machine_core, a_second_machine_runs_in_the_same_process)
{
    for (int i = 0; i < 3; i++) {
        g_log.clear();
        sim::run_in_task([] {
            make_task(5, [](VP_INT) { note("hi"); });
            dly_tsk(3);
            note("end");
        });
        EXPECT_EQ(g_log, (std::vector<std::string>{"0 hi", "3 end"}));
    }
}

TEST(machine_core, dead_lock_stops_the_machine)
{
    sim::harness_options opt;
    // Without the timer tick no event is ever pending once the body sleeps, so the idle loop finds
    // nothing to advance to. With the tick on, the same body would sleep until a time limit, as in
    // the next test.
    opt.tick = false;
    opt.allow_halt = true;
    int status = sim::run_in_task([] { slp_tsk(); }, opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_DEADLOCK);
}

// The ticks keep events coming, so a body that sleeps forever is no dead-lock here. The limit ends
// the run, and the clock must stand at exactly 50 ms, not at a later event.
TEST(machine_core, time_limit_stops_the_machine)
{
    sim::harness_options opt;
    opt.limit = 50 * sim::MS;
    opt.allow_halt = true;
    int status = sim::run_in_task([] { slp_tsk(); }, opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_LIMIT);
    EXPECT_EQ(sim::clock_now(), 50 * sim::MS);
}

TEST(machine_core, cpu_halt_status_comes_back)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            // Priority 3 outranks the body, so the halt happens inside make_task and the body
            // never gets the CPU back.
            make_task(3, [](VP_INT) { cpu_halt(42, "test"); });
            ADD_FAILURE() << "the body ran after the halt";
        },
        opt);
    EXPECT_EQ(status, 42);
}

cpu_exc_frame g_frame;
volatile uintptr_t g_bad_addr = 0; // opaque to the compiler
int g_abort_entries;

TEST(machine_core, host_fault_enters_the_abort_vector)
{
    g_abort_entries = 0;
    sim::harness_options opt;
    opt.allow_halt = true;
    // The vector is a plain function pointer, so the lambda captures nothing and leaves its
    // results in globals. The frame is copied because the test reads it after the run has ended.
    cpu_set_vector(CPU_VEC_ABORT, [] {
        g_abort_entries++;
        g_frame = *cpu_exc_frame_get();
        EXPECT_EQ(cpu_cpsr_read() & CPSR_MODE_MASK, CPSR_MODE_ABT);
        cpu_halt(43, "abort");
    });
    int status = sim::run_in_task(
        [] {
            *reinterpret_cast<volatile int*>(g_bad_addr + 16) = 1;
        },
        opt);
    EXPECT_EQ(status, 43);
    EXPECT_EQ(g_abort_entries, 1);
    EXPECT_EQ(g_frame.host_addr, 16u);
    // The frame keeps the mode of the interrupted task, SYS, while the CPSR read inside the vector
    // already shows ABT.
    EXPECT_EQ(g_frame.cpsr & CPSR_MODE_MASK, CPSR_MODE_SYS);
    // The vectors belong to the machine that stopped.
    EXPECT_EQ(sim::run_in_task([] {}), 0);
}

// Relies on the abort vector of the test before being gone: a vector left in place would run and
// end the machine with its own status instead.
TEST(machine_core, host_fault_without_a_vector_dumps_and_halts)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            *reinterpret_cast<volatile int*>(g_bad_addr + 8) = 1; // not null: that is UB the sanitizer stops
        },
        opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_EXCEPTION);
}

TEST(machine_core, context_assertion_from_a_handler)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            vset_ctxassert(TRUE);
            // The alarm is due after 2 ms, while the body is in its 10 ms delay, so slp_tsk is
            // called from a handler, where waiting is not allowed. The assertion stops the machine
            // before the delay ends.
            T_CALM ca{.almatr = TA_HLNG, .exinf = 0, .almhdr = [](VP_INT) { slp_tsk(); }};
            ASSERT_EQ(cre_alm(1, &ca), E_OK);
            sta_alm(1, 2);
            dly_tsk(10);
            ADD_FAILURE() << "no assertion";
        },
        opt);
    EXPECT_EQ(status, sim::MACHINE_EXIT_ASSERT);
    // Off, the call returns E_CTX.
    static ER seen;
    // Set to E_OK first, so E_CTX can only come from the handler. The second run does not call
    // vset_ctxassert and still gets the error code back, so the TRUE of the first run is no longer
    // in force.
    seen = E_OK;
    EXPECT_EQ(sim::run_in_task([] {
                  T_CALM ca{.almatr = TA_HLNG, .exinf = 0, .almhdr = [](VP_INT) { seen = slp_tsk(); }};
                  cre_alm(1, &ca);
                  sta_alm(1, 2);
                  dly_tsk(10);
              }),
              0);
    EXPECT_EQ(seen, E_CTX);
}

TEST(machine_core, interrupts_wait_for_the_i_bit_and_the_cpu_lock)
{
    g_log.clear();
    sim::run_in_task([] {
        T_DINH dinh{.inhatr = TA_HLNG, .inthdr = [] {
                        note(std::string("irq ctx=") + std::to_string(sns_ctx()));
                        // The source is lowered before the request is cleared: the line is level
                        // sensed, so one that is still high would ask for the interrupt again.
                        sim::harness_soc().lower(5);
                        clr_int(5);
                    }};
        def_inh(5, &dinh);
        writel(0x60003024, readl(0x60003024) | (1u << 5)); // level sensed
        writel(0x6000302c, readl(0x6000302c) | (1u << 5)); // high
        ena_int(5);
        uint32_t cpsr = cpu_cpsr_read();
        cpu_cpsr_write(cpsr | CPSR_I);
        sim::harness_soc().raise(5);
        note("masked");
        cpu_cpsr_write(cpsr); // taken here
        note("unmasked");
        loc_cpu();
        sim::harness_soc().raise(5);
        note("locked");
        unl_cpu(); // taken here
        note("unlocked");
        T_VINTSTAT st{};
        vref_intstat(5, &st);
        // One entry for each raise: a held-back interrupt is neither lost nor taken twice.
        EXPECT_EQ(st.count, 2u);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 masked", "0 irq ctx=1", "0 unmasked", "0 locked", "0 irq ctx=1",
                                               "0 unlocked"}));
}

// A task of priority 3 that sleeps until the handler of interrupt line L wakes it; the line is
// level-sensed, active high, and enabled.
template <unsigned L>
void wake_high_task_on_line()
{
    // Static so that the handler, a lambda without captures, can reach it; each line number L has
    // its own copy. The task outranks the body and is asleep before the handler is installed, so
    // iwup_tsk finds it waiting.
    static ID high;
    high = make_task(3, [](VP_INT) {
        slp_tsk();
        note("high woke");
    });
    T_DINH dinh{.inhatr = TA_HLNG, .inthdr = [] {
                    sim::harness_soc().lower(L);
                    iwup_tsk(high);
                    note("handler");
                }};
    def_inh(L, &dinh);
    writel(0x60003024, readl(0x60003024) | (1u << L));
    writel(0x6000302c, readl(0x6000302c) | (1u << L));
    ena_int(L);
}

TEST(machine_core, handler_wakes_a_higher_task_which_preempts_at_once)
{
    g_log.clear();
    sim::run_in_task([] {
        wake_high_task_on_line<6>();
        // Due 5 ns after the 2 ms mark, apart from any tick, while the body never waits. The log
        // can only show "2 handler" and "2 high woke" ahead of "3 body" if the register reads in
        // the loop take the interrupt.
        sim::clock_in(2 * sim::MS + 5, [] { sim::harness_soc().raise(6); });
        // Busy on registers: the event falls due during a read and is taken at that read.
        while (sim::clock_now() < 3 * sim::MS)
            readl(0x60003010);
        note("body");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"2 handler", "2 high woke", "3 body"}));
}

// An interrupt that an event raises during a read's own cost is taken at that read, before the
// read returns, and a task it wakes pre-empts there too: a poll does not run one access late.
TEST(machine_core, an_event_during_a_read_is_taken_at_that_read)
{
    g_log.clear();
    sim::run_in_task([] {
        wake_high_task_on_line<7>();
        dly_tsk(1);
        // Half the cost of one read from now, the event falls due inside the next readl. All three
        // log lines carry the prefix 1, so their order is the proof: the handler and the woken
        // task come before "read returned".
        sim::clock_in(sim::BUS_READ_COST / 2, [] { sim::harness_soc().raise(7); });
        readl(0x60003010);
        note("read returned");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"1 handler", "1 high woke", "1 read returned"}));
}

// The platform's task-switch hook sees every switch, idle as task 0, from the dispatcher's own
// context (not a task, interrupts masked, time readable) and before the new task runs.
std::vector<std::string> g_switches;

// Writes old->new, although the hook receives the new task first. Text is added only where a
// condition fails, so a plain "1->2" in the expected list also proves the context, the interrupt
// mask and the readable time.
void record_switch(ID newtsk, ID oldtsk)
{
    SYSTIM t{};
    std::string s = std::to_string(oldtsk) + "->" + std::to_string(newtsk);
    if (!sns_ctx())
        s += " in task context";
    if (!(cpu_cpsr_read() & CPSR_I))
        s += " with interrupts open";
    if (get_tim(&t) != E_OK)
        s += " without the time";
    g_switches.push_back(s);
}

TEST(machine_core, the_task_switch_hook_sees_every_switch)
{
    g_switches.clear();
    sim::run_in_task([] {
        // Set from inside the body, so the switch that started the body is not in the list. The
        // body is task 1 and the new one task 2: creating it gives 1->2, its sleep 2->1, the
        // body's delay 1->0 and 0->1, and the wake-up 1->2 and 2->1 again.
        vdef_dsphook(record_switch);
        static ID high;
        high = make_task(3, [](VP_INT) {
            g_switches.push_back("high runs");
            slp_tsk();
            g_switches.push_back("high woke");
        });
        g_switches.push_back("body");
        dly_tsk(2);
        wup_tsk(high); // high runs to its end
        g_switches.push_back("body again");
        EXPECT_EQ(sns_ctx(), FALSE);
        EXPECT_EQ(cpu_cpsr_read() & CPSR_I, 0u) << "the hook's mask is undone";
        // With the hook removed, the delay that follows must add no entry to the list.
        vdef_dsphook(nullptr);
        dly_tsk(1);
    });
    EXPECT_EQ(g_switches, (std::vector<std::string>{"1->2", "high runs", "2->1", "body", "1->0", "0->1", "1->2",
                                                    "high woke", "2->1", "body again"}));
    // A new machine starts without the last one's hook.
    g_switches.clear();
    sim::run_in_task([] { dly_tsk(1); });
    EXPECT_TRUE(g_switches.empty());
}

TEST(machine_core, a_stop_in_the_task_switch_hook_ends_the_run)
{
    struct stop_case {
        const char* name;
        ID newtsk, oldtsk;
    };
    // The hook is a plain function pointer and cannot capture the case, so it reads it from here.
    static const stop_case* current;
    // Three switches with a different side left behind each time: a task that has ended, a task
    // that starts to wait, and idle. The halt must get out of the dispatcher from all of them.
    const stop_case cases[] = {
        {"a task ends", 1, 2},
        {"the body waits", 0, 1},
        {"the CPU leaves idle", 1, 0},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        sim::harness_options opt;
        opt.allow_halt = true;
        const int status = sim::run_in_task(
            [] {
                vdef_dsphook([](ID n, ID o) {
                    if (n == current->newtsk && o == current->oldtsk)
                        cpu_halt(45, "stop in the hook");
                });
                make_task(3, [](VP_INT) {}); // runs to its end at once
                dly_tsk(1);
                ADD_FAILURE() << "the body ran after the stop";
            },
            opt);
        EXPECT_EQ(status, 45);
        // A run after each stop shows that nothing of the broken-off switch is carried into the
        // next machine.
        EXPECT_EQ(sim::run_in_task([] { dly_tsk(1); }), 0) << "the next machine runs";
    }
}

TEST(machine_core, diagnostics)
{
    sim::run_in_task([] {
        // The tasks at 20 and 30 rank below the body, so they are ready but have not run when the
        // ready queue is read. c is made without TA_ACT and joins through act_tsk. They run during
        // the body's dly_tsk(1).
        ID a = make_task(20, [](VP_INT) { dly_tsk(100); });
        ID b = make_task(20, [](VP_INT) {
            for (int i = 0; i < 10; i++)
                readl(0x60003010); // 100 ns each
        });
        ID c = make_task(30, [](VP_INT) { slp_tsk(); }, 0, TA_HLNG);
        act_tsk(c);
        ID ids[8] = {};
        // The body (16) first, then the two at 20 in order, then c.
        ER_UINT n = vref_rdq(ids, 8);
        ASSERT_EQ(n, 4);
        EXPECT_EQ(ids[0], sim::HARNESS_TSKID);
        EXPECT_EQ(ids[1], a);
        EXPECT_EQ(ids[2], b);
        EXPECT_EQ(ids[3], c);
        dly_tsk(1);
        T_VTMQ tmq[4] = {};
        n = vref_tmq(tmq, 4);
        // Only a waits with a time-out: b has ended and c sleeps without one. a began its 100 ms
        // at time 0, so after one tick 99 are left.
        ASSERT_EQ(n, 1);
        EXPECT_EQ(tmq[0].kind, TTMQ_TSK);
        EXPECT_EQ(tmq[0].id, a);
        EXPECT_EQ(tmq[0].lefttim, 99u);
        T_VTSKSTAT st{};
        ASSERT_EQ(vref_tskstat(b, &st), E_OK);
        EXPECT_EQ(st.dispatches, 1u);
        // Ten reads of 100 ns each make 1000 ns, all in the one dispatch.
        EXPECT_EQ(st.runtim, 1000u);
        EXPECT_EQ(st.stksz, 1024u);
        EXPECT_EQ(st.stkuse, TSTK_UNKNOWN);
        T_CSEM cs{.sematr = TA_TPRI, .isemcnt = 0, .maxsem = 1};
        ID s = acre_sem(&cs);
        static ID sem;
        sem = s;
        // Both rank below the body and reach wai_sem during the delay that follows. In the TA_TPRI
        // queue the task at 22 stands ahead of the one at 25.
        make_task(25, [](VP_INT) { wai_sem(sem); });
        make_task(22, [](VP_INT) { wai_sem(sem); });
        dly_tsk(1);
        n = vref_waiters(TOBJ_SEM, s, ids, 8);
        ASSERT_EQ(n, 2);
        T_RTSK r{};
        ref_tsk(ids[0], &r);
        EXPECT_EQ(r.tskpri, 22);
        EXPECT_EQ(vref_waiters(TOBJ_SEM, s + 1, ids, 8), E_NOEXS);
    });
}

// A named function rather than a lambda, so that its address can be compared with the entry
// vref_obj reports.
void nop_handler(VP_INT) {}

// Every kind of object as vref_obj describes it (its creation record and live count), and the
// queues vref_waiters reads; an object that does not exist gives E_NOEXS and an empty record.
TEST(machine_core, diagnostics_of_every_kind_of_object)
{
    sim::run_in_task([] {
        alignas(8) static std::byte mpf_mem[128];
        static VP_INT dtq_mem[4];
        T_CSEM csem{.sematr = TA_TPRI, .isemcnt = 2, .maxsem = 3};
        T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0x5};
        T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = 4, .dtq = dtq_mem};
        T_CDTQ cdtq0{.dtqatr = TA_TFIFO, .dtqcnt = 0, .dtq = nullptr};
        T_CMBX cmbx{.mbxatr = TA_MPRI, .maxmpri = 7, .mprihd = nullptr};
        T_CMTX cmtx{.mtxatr = TA_CEILING, .ceilpri = 5};
        T_CMPF cmpf{.mpfatr = TA_TFIFO, .blkcnt = 4, .blksz = 32, .mpf = mpf_mem};
        T_CMPL cmpl{.mplatr = TA_TFIFO, .mplsz = 128, .mpl = nullptr};
        T_CCYC ccyc{.cycatr = TA_STA, .exinf = 7, .cychdr = nop_handler, .cyctim = 10, .cycphs = 3};
        T_CALM calm{.almatr = TA_HLNG, .exinf = 8, .almhdr = nop_handler};
        // dtq0 is made before dtq on purpose: the loop below expects the ID after each table entry
        // to be unused, and in the other order dtq + 1 could be dtq0.
        ID dtq0 = acre_dtq(&cdtq0), dtq = acre_dtq(&cdtq), sem = acre_sem(&csem), flg = acre_flg(&cflg);
        ID mbx = acre_mbx(&cmbx), mtx = acre_mtx(&cmtx), mpf = acre_mpf(&cmpf), mpl = acre_mpl(&cmpl);
        ID cyc = acre_cyc(&ccyc), alm = acre_alm(&calm);
        static ID sender;
        sender = dtq0;
        // The queue has no room (dtqcnt 0) and no receiver, so the sender waits at once. The 9 is
        // its exinf, checked in the table.
        ID t = make_task(10, [](VP_INT) { snd_dtq(sender, 1); }, 9); // waits at once to send
        // These calls move the live counts away from their initial values: the semaphore goes from
        // 2 to 1, the flag from 0x5 to 0x5 | 0x8 = 0xd, the queue holds 1 item, the fixed pool has
        // 4 - 1 = 3 blocks left and the variable pool 128 - 40 = 88 bytes.
        ASSERT_EQ(wai_sem(sem), E_OK);
        ASSERT_EQ(set_flg(flg, 0x8), E_OK);
        ASSERT_EQ(snd_dtq(dtq, 1), E_OK);
        ASSERT_EQ(loc_mtx(mtx), E_OK);
        VP blk = nullptr;
        ASSERT_EQ(get_mpf(mpf, &blk), E_OK);
        ASSERT_EQ(get_mpl(mpl, 40, &blk), E_OK);

        struct expect {
            UINT kind;
            ID id;
            T_VOBJ r;
        };
        const VP handler = reinterpret_cast<VP>(&nop_handler);
        // The last value of each record is the live count, and its meaning depends on the kind:
        // for the mutex it is the ID of the task that holds it, for the cyclic handler 1 because
        // TA_STA started it, for the alarm 0 because it was never started.
        const expect table[] = {
            {TOBJ_TSK, t, {TA_ACT, 9, nullptr, 10, 1024, nullptr, 0}},
            {TOBJ_SEM, sem, {TA_TPRI, 0, nullptr, 2, 3, nullptr, 1}},
            {TOBJ_FLG, flg, {TA_WMUL, 0, nullptr, 0x5, 0, nullptr, 0xd}},
            {TOBJ_DTQ, dtq, {TA_TFIFO, 0, nullptr, 4, 0, dtq_mem, 1}},
            {TOBJ_MBX, mbx, {TA_MPRI, 0, nullptr, 7, 0, nullptr, 0}},
            {TOBJ_MTX, mtx, {TA_CEILING, 0, nullptr, 5, 0, nullptr, UINT(sim::HARNESS_TSKID)}},
            {TOBJ_MPF, mpf, {TA_TFIFO, 0, nullptr, 4, 32, mpf_mem, 3}},
            {TOBJ_MPL, mpl, {TA_TFIFO, 0, nullptr, 128, 0, nullptr, 88}},
            {TOBJ_CYC, cyc, {TA_STA, 7, handler, 10, 3, nullptr, 1}},
            {TOBJ_ALM, alm, {TA_HLNG, 8, handler, 0, 0, nullptr, 0}},
        };
        for (const expect& e : table) {
            SCOPED_TRACE(e.kind);
            T_VOBJ r{};
            ASSERT_EQ(vref_obj(e.kind, e.id, &r), E_OK);
            EXPECT_EQ(r.atr, e.r.atr);
            EXPECT_EQ(r.exinf, e.r.exinf);
            // A task's entry is the lambda given to make_task, whose address the table does not
            // have.
            if (e.kind != TOBJ_TSK) {
                EXPECT_EQ(r.entry, e.r.entry);
            }
            EXPECT_EQ(r.init, e.r.init);
            EXPECT_EQ(r.max, e.r.max);
            if (e.kind == TOBJ_MPL) {
                EXPECT_NE(r.area, nullptr); // the kernel's own memory
            } else {
                EXPECT_EQ(r.area, e.r.area);
            }
            EXPECT_EQ(r.count, e.r.count);
            // A value planted so that the 0 afterwards proves the failed call emptied the record.
            r.atr = 1;
            EXPECT_EQ(vref_obj(e.kind, e.id + 1, &r), E_NOEXS);
            EXPECT_EQ(r.atr, 0u);
        }
        T_VOBJ r{};
        // TOBJ_SDTQ names the queue of waiting senders for vref_waiters; it is not a kind of
        // object, so vref_obj refuses it even with a valid ID.
        EXPECT_EQ(vref_obj(TOBJ_SDTQ, dtq, &r), E_PAR);

        ID ids[2] = {};
        for (const expect& e : table) {
            // These three kinds have no wait queue to read; the last check of the test shows the
            // E_PAR such a kind gives.
            if (e.kind == TOBJ_TSK || e.kind == TOBJ_CYC || e.kind == TOBJ_ALM)
                continue;
            SCOPED_TRACE(e.kind);
            EXPECT_EQ(vref_waiters(e.kind, e.id, ids, 2), 0);
            EXPECT_EQ(vref_waiters(e.kind, e.id + 1, ids, 2), E_NOEXS);
        }
        EXPECT_EQ(vref_waiters(TOBJ_DTQ, dtq0, ids, 2), 0);
        // The waiting sender is listed under TOBJ_SDTQ alone; TOBJ_DTQ of the same queue gives 0.
        ASSERT_EQ(vref_waiters(TOBJ_SDTQ, dtq0, ids, 2), 1);
        EXPECT_EQ(ids[0], t);
        EXPECT_EQ(vref_waiters(TOBJ_CYC, cyc, ids, 2), E_PAR);
    });
}

// A task parked inside a noexcept function (a destructor that made a service call, say) cannot
// unwind: its host thread is parked for good, and the kernel and the machine go on without it.
void sleep_noexcept() noexcept { slp_tsk(); }

TEST(machine_core, a_stack_that_cannot_unwind_does_not_stop_the_machine)
{
    g_log.clear();
    sim::run_in_task([] {
        ID a = make_task(5, [](VP_INT) {
            note("A run");
            sleep_noexcept();
        });
        // Must succeed although the task's stack cannot be unwound: for the kernel the task has
        // ended, and act_tsk can start it again.
        EXPECT_EQ(ter_tsk(a), E_OK);
        note("terminated");
        EXPECT_EQ(act_tsk(a), E_OK); // a new host thread carries it
        make_task(6, [](VP_INT) { sleep_noexcept(); }); // left parked when the machine stops
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 A run", "0 terminated", "0 A run"}));
    // Two tasks were left parked in sleep_noexcept by the last machine, the restarted A and the
    // one at priority 6. A new machine must still start and end with status 0.
    EXPECT_EQ(sim::run_in_task([] { note("next machine"); }), 0);
}

TEST(machine_core, halt_on_the_reset_path_ends_machine_run)
{
    sim::clock_reset();
    // No kernel runs yet, so the halt takes the first branch of stop_machine: it records the
    // status and throws, and machine_run catches it.
    int status = sim::machine_run([] {
        cpu_halt(33, "before the kernel");
        ADD_FAILURE() << "cpu_halt returned";
    });
    EXPECT_EQ(status, 33);
    status = sim::machine_run([] {
        const T_KCFG cfg{.tsk = nullptr, .tsknum = 0, .inirtn = nullptr, .sysstksz = 0, .intctl = nullptr};
        // The configuration creates no task, so the kernel goes straight to its idle loop. Time
        // then moves to this event at 5 ns, whose stop with status 0 ends the run.
        sim::clock_in(5, [] { sim::machine_stop(0); });
        vsta_knl(&cfg);
    });
    EXPECT_EQ(status, 0);
}

TEST(machine_core, ended_tasks_unwind_and_deleted_threads_are_joined)
{
    g_log.clear();
    sim::run_in_task([] {
        static int runs;
        runs = 0;
        ID a = make_task(
            5,
            [](VP_INT) {
                // The destructor runs although ext_tsk does not return, because the ended task's
                // stack is unwound. This test creates no semaphore 1, yet the note still shows
                // -25: the refused call does not depend on the object.
                destructor_note d{"run" + std::to_string(++runs)};
                ext_tsk();
            },
            0, TA_HLNG);
        // Priority 5 outranks the body, so each act_tsk returns after the task has run to its end,
        // and runs is 2 without any delay.
        EXPECT_EQ(act_tsk(a), E_OK);
        EXPECT_EQ(act_tsk(a), E_OK); // ends, is queued once more and runs again
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(del_tsk(a), E_OK);
        // The deleted task's ID is free again and the next creation must get it, with a thread
        // that carries nothing over from the old task.
        EXPECT_EQ(make_task(5, [](VP_INT) { note("new task in the old slot"); }), a);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 run1 dtor -25", "0 run2 dtor -25", "0 new task in the old slot"}));
}

TEST(machine_core, wait_for_interrupt_lets_time_move)
{
    sim::run_in_task([] {
        static bool fired;
        fired = false;
        sim::clock_at(7 * sim::MS + 3, [] { fired = true; });
        uint32_t cpsr = cpu_cpsr_read();
        cpu_cpsr_write(cpsr | CPSR_I); // the ticks stay pending: time still moves
        // The wait can end for something other than this event, such as a pending tick, so the
        // flag decides. The clock must then stand exactly at the event, 3 ns past the 7 ms tick.
        while (!fired)
            cpu_wait_for_interrupt();
        EXPECT_EQ(sim::clock_now(), 7 * sim::MS + 3);
        cpu_cpsr_write(cpsr);
        SYSTIM t{};
        get_tim(&t);
        EXPECT_EQ(systim_to_ms(t), 1u); // the pending edge was one interrupt
    });
}

int g_undef_entries;

TEST(machine_core, raise_and_division_trap_take_their_vectors)
{
    g_undef_entries = 0;
    // The SWI entry returns, so the body goes on after cpu_raise and logs its next line. The UNDEF
    // entry halts, so SIGFPE ends the run and 44 becomes its status.
    cpu_set_vector(CPU_VEC_SWI, [] { note("swi"); });
    cpu_set_vector(CPU_VEC_UNDEF, [] {
        g_undef_entries++;
        cpu_halt(44, "undef");
    });
    g_log.clear();
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            cpu_raise(CPU_VEC_SWI); // returns when the entry does
            note("after swi");
            raise(SIGFPE); // as a host division by zero would (without the undefined behaviour)
        },
        opt);
    EXPECT_EQ(status, 44);
    EXPECT_EQ(g_undef_entries, 1);
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 swi", "0 after swi"}));
}

TEST(machine_core, realtime_paces_idle_time_to_the_wall_clock)
{
    // The setting is made outside the run and must be taken back afterwards, or later tests would
    // also run at wall-clock speed.
    sim::machine_set_realtime(true);
    auto t0 = std::chrono::steady_clock::now();
    sim::run_in_task([] { dly_tsk(60); });
    auto wall = std::chrono::steady_clock::now() - t0;
    sim::machine_set_realtime(false);
    // 60 ms of simulated delay must take at least 50 ms of real time, which leaves 10 ms of
    // tolerance. There is no upper bound, since a busy host may take longer.
    EXPECT_GE(wall, std::chrono::milliseconds(50));
}

TEST(machine_core, inputs_posted_from_host_threads_run_on_the_machine)
{
    g_log.clear();
    sim::harness_options opt;
    opt.tick = false;
    // Without the tick there is no event at all, which would end as a dead-lock. This tells the
    // machine that input may still come from outside; it is switched off again at the end for the
    // tests that follow.
    sim::machine_expect_input(true);
    // Declared outside the body so that it can be joined after the run: destroying a std::thread
    // that is still joinable ends the process.
    std::thread feeder;
    sim::run_in_task(
        [&] {
            static ID self;
            get_tid(&self);
            feeder = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // The posted function runs on the machine in handler context, hence ctx=1 and the
                // i form of the wake-up call. Should the post come before slp_tsk, the wake-up is
                // queued and the sleep returns at once.
                sim::machine_post([] {
                    note(std::string("posted ctx=") + std::to_string(sns_ctx()));
                    iwup_tsk(self);
                });
            });
            slp_tsk(); // no event at all: the machine waits for the input instead of dead-locking
            note("woken");
        },
        opt);
    feeder.join();
    sim::machine_expect_input(false);
    // Both prefixes are 0: the real 5 ms spent waiting for the feeder do not move simulated time.
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 posted ctx=1", "0 woken"}));
}

} // namespace
