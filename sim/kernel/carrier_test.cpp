// The contexts that carry the tasks: what each keeps of its own across a switch (errno, the
// exception being handled or in flight), a stack overflow, machines on other host threads,
// unwinding of ended, terminated and stopped tasks, a stack that cannot unwind, the task-switch
// hook, the context assertion; and the baton the kernel's benchmark hands a CPU between threads with.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/hthread.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"

namespace carrier_test {

std::vector<std::string>& g_log = sim::harness_log();
using sim::harness_note;
using sim::harness_task;

struct destructor_note {
    std::string what;
    ~destructor_note()
    {
        // A terminated task's destructors run, but its service calls are refused: in the
        // kernel's eyes it has already ended.
        ER er = sig_sem(1);
        harness_note(what + " dtor " + std::to_string(er));
    }
};

TEST(kernel_carrier, terminated_and_stopped_tasks_unwind_their_host_stacks)
{
    g_log.clear();
    sim::run_in_task([] {
        T_CSEM cs{.sematr = TA_TFIFO, .isemcnt = 0, .maxsem = 10};
        ASSERT_EQ(cre_sem(1, &cs), E_OK);
        ID a = harness_task(10, [](VP_INT) {
            destructor_note d{"A"};
            wai_sem(1); // never signalled
        });
        harness_task(10, [](VP_INT) {
            destructor_note d{"B"};
            slp_tsk(); // left waiting when the machine stops
        });
        ASSERT_GT(a, 0);
        harness_note("terminate A");
        EXPECT_EQ(ter_tsk(a), E_OK);
        harness_note("A terminated");
        T_RSEM rs{};
        ref_sem(1, &rs);
        EXPECT_EQ(rs.semcnt, 0u);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 terminate A", "0 A dtor -25", "0 A terminated", "0 B dtor -25"}));
}

TEST(kernel_carrier, ended_tasks_unwind_and_deleted_threads_are_joined)
{
    g_log.clear();
    sim::run_in_task([] {
        static int runs;
        runs = 0;
        ID a = harness_task(
            5,
            [](VP_INT) {
                destructor_note d{"run" + std::to_string(++runs)};
                ext_tsk();
            },
            0, TA_HLNG);
        EXPECT_EQ(act_tsk(a), E_OK);
        EXPECT_EQ(act_tsk(a), E_OK); // ends, is queued once more and runs again
        EXPECT_EQ(runs, 2);
        EXPECT_EQ(del_tsk(a), E_OK);
        EXPECT_EQ(harness_task(5, [](VP_INT) { harness_note("new task in the old slot"); }), a);
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 run1 dtor -25", "0 run2 dtor -25", "0 new task in the old slot"}));
}

// ---- What a context keeps across a switch ------------------------------------------------------
std::string current_what()
{
    try {
        if (std::exception_ptr e = std::current_exception())
            std::rethrow_exception(e);
        return "none";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string own_state(const char* who)
{
    return std::string(who) + " errno " + std::to_string(errno) + " handling " + current_what() + " in flight " +
           std::to_string(std::uncaught_exceptions());
}

// A task switched away inside a catch block, and one switched away while an exception of its
// own unwinds its stack (a destructor that waits), find their errno and the exception they
// handle or throw as they left them, whatever the others threw, caught and set meanwhile.
struct waits_while_unwinding {
    ~waits_while_unwinding()
    {
        errno = EAGAIN;
        harness_note(own_state("C before"));
        dly_tsk(1); // the body runs, throws and catches meanwhile
        harness_note(own_state("C after"));
    }
};

TEST(kernel_carrier, each_context_keeps_its_errno_and_its_exception_state)
{
    g_log.clear();
    sim::run_in_task([] {
        errno = 0;
        static ID a;
        a = harness_task(5, [](VP_INT) {
            try {
                throw std::runtime_error("A's");
            } catch (const std::exception&) {
                errno = EINTR;
                slp_tsk(); // the body runs inside its own catch block meanwhile
                harness_note(own_state("A"));
            }
        });
        harness_task(6, [](VP_INT) {
            try {
                waits_while_unwinding w;
                throw std::runtime_error("C's");
            } catch (const std::exception& e) {
                harness_note(std::string("C caught ") + e.what() + ", " + own_state("C"));
            }
        });
        harness_note(own_state("body"));
        try {
            throw std::runtime_error("the body's");
        } catch (const std::exception&) {
            errno = EDOM;
            wup_tsk(a); // A runs at once
            harness_note(own_state("body"));
            dly_tsk(2); // C wakes inside its destructor
            harness_note(own_state("body"));
        }
        harness_note(own_state("body"));
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "0 C before errno 11 handling none in flight 1",
                         "0 body errno 0 handling none in flight 0",
                         "0 A errno 4 handling A's in flight 0",
                         "0 body errno 33 handling the body's in flight 0",
                         "1 C after errno 11 handling none in flight 1",
                         "1 C caught C's, C errno 11 handling C's in flight 0",
                         "2 body errno 33 handling the body's in flight 0",
                         "2 body errno 33 handling none in flight 0",
                     }));
}

// A task that runs off the end of its stack meets the guard page below it, whatever lies under
// that: the CPU's data abort, as for any bad access, and the machine after it starts clean.
volatile int g_overflow_limit = 1 << 30; // far past any stack; opaque to the compiler

int overflow_depth(int n)
{
    volatile char frame[4096];
    frame[0] = char(n);
    if (n >= g_overflow_limit)
        return 0;
    return overflow_depth(n + 1) + frame[0];
}

TEST(kernel_carrier, a_task_that_overflows_its_stack_takes_the_abort_vector)
{
    static int aborts;
    static uintptr_t fault, stack_top;
    aborts = 0;
    sim::harness_options opt;
    opt.allow_halt = true;
    cpu_set_vector(CPU_VEC_ABORT, [] {
        aborts++;
        fault = cpu_exc_frame_get()->host_addr;
        cpu_halt(47, "overflow");
    });
    const int status = sim::run_in_task(
        [] {
            const ID over = harness_task(5, [](VP_INT) {
                slp_tsk();
                volatile char here = 0;
                stack_top = reinterpret_cast<uintptr_t>(&here);
                overflow_depth(0);
            });
            // The host maps this one's stack next, as a rule just under the first: without the
            // guard the overflow would run on through it.
            harness_task(5, [](VP_INT) { slp_tsk(); });
            wup_tsk(over);
        },
        opt);
    EXPECT_EQ(status, 47);
    EXPECT_EQ(aborts, 1);
    // A task's host stack is 1 MB: the fault is the page just under it, not somewhere past it.
    constexpr uintptr_t STACK = 1u << 20, SLACK = 64u << 10;
    EXPECT_LT(fault, stack_top - STACK + SLACK);
    EXPECT_GT(fault, stack_top - STACK - SLACK) << "the fault is the guard under the task's stack";
    EXPECT_EQ(sim::run_in_task([] { dly_tsk(1); }), 0);
}

// Machines one after another on different host threads: each runs its contexts on the thread that
// started it.
TEST(kernel_carrier, machines_run_on_whichever_host_thread_starts_them)
{
    g_log.clear();
    const auto machine = [] {
        return sim::run_in_task([] {
            static ID peer;
            peer = harness_task(5, [](VP_INT) {
                while (slp_tsk() == E_OK)
                    harness_note("peer");
            });
            for (int i = 0; i < 2; i++)
                wup_tsk(peer);
        });
    };
    int on_other = -1;
    std::thread([&] { on_other = machine(); }).join();
    EXPECT_EQ(on_other, 0);
    EXPECT_EQ(machine(), 0);
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 peer", "0 peer", "0 peer", "0 peer"}));
}

void host_busy(int us)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < end) {
    }
}

// Two tasks trading the CPU through data queues while the peer's turn takes no host time, then a
// few tens of microseconds, then a millisecond, in a pattern that moves each waiting thread
// between its long spin, its short spin and the sleep: every hand-over arrives, none twice.
TEST(kernel_carrier, hand_overs_arrive_whatever_the_peer_keeps_the_cpu_for)
{
    static ID ping, pong;
    static std::vector<VP_INT> echoed;
    echoed.clear();
    // Host time a turn takes, in microseconds; simulated time stands still meanwhile.
    static constexpr int TURN_US[] = {0, 0, 40, 0, 1000, 1000, 0, 40, 40, 0, 5, 1000, 0};
    sim::run_in_task([] {
        T_CDTQ q{.dtqatr = TA_TFIFO, .dtqcnt = 1, .dtq = nullptr};
        ping = acre_dtq(&q);
        pong = acre_dtq(&q);
        ASSERT_GT(ping, 0);
        ASSERT_GT(pong, 0);
        harness_task(16, [](VP_INT) {
            for (;;) {
                VP_INT d = 0;
                if (rcv_dtq(ping, &d) != E_OK)
                    return;
                host_busy(TURN_US[size_t(d) % std::size(TURN_US)]);
                snd_dtq(pong, d);
            }
        });
        constexpr int ROUNDS = 3 * int(std::size(TURN_US));
        for (int i = 0; i < ROUNDS; i++) {
            VP_INT d = 0;
            ASSERT_EQ(snd_dtq(ping, VP_INT(i)), E_OK);
            host_busy(TURN_US[(size_t(i) + 3) % std::size(TURN_US)]);
            ASSERT_EQ(rcv_dtq(pong, &d), E_OK);
            echoed.push_back(d);
        }
    });
    ASSERT_EQ(echoed.size(), 3 * std::size(TURN_US));
    for (size_t i = 0; i < echoed.size(); i++)
        EXPECT_EQ(echoed[i], VP_INT(i));
}

// A task parked inside a noexcept function (a destructor that made a service call, say) cannot
// unwind: its host thread is parked for good, and the kernel and the machine go on without it.
void sleep_noexcept() noexcept { slp_tsk(); }
void end_noexcept() noexcept { ext_tsk(); }

TEST(kernel_carrier, a_stack_that_cannot_unwind_does_not_stop_the_machine)
{
    g_log.clear();
    sim::run_in_task([] {
        ID a = harness_task(5, [](VP_INT) {
            harness_note("A run");
            sleep_noexcept();
        });
        EXPECT_EQ(ter_tsk(a), E_OK);
        harness_note("terminated");
        EXPECT_EQ(act_tsk(a), E_OK); // a new host thread carries it
        harness_task(6, [](VP_INT) { sleep_noexcept(); }); // left parked when the machine stops
        // A task that ends its run itself from inside a noexcept function: with an activation
        // queued, and without.
        static ID e;
        static int runs;
        runs = 0;
        e = harness_task(7, [](VP_INT) {
            harness_note("E run");
            if (++runs == 1)
                act_tsk(TSK_SELF);
            end_noexcept();
        }, 0, TA_HLNG);
        act_tsk(e);
        act_tsk(e);
        harness_note("after E");
    });
    EXPECT_EQ(g_log, (std::vector<std::string>{"0 A run", "0 terminated", "0 A run", "0 E run", "0 E run", "0 E run",
                                               "0 after E"}));
    EXPECT_EQ(sim::run_in_task([] { harness_note("next machine"); }), 0);
}

// The platform's task-switch hook sees every switch, idle as task 0, from the dispatcher's own
// context (not a task, interrupts masked, time readable) and before the new task runs.
std::vector<std::string> g_switches;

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

TEST(kernel_carrier, the_task_switch_hook_sees_every_switch)
{
    g_switches.clear();
    sim::run_in_task([] {
        vdef_dsphook(record_switch);
        static ID high;
        high = harness_task(3, [](VP_INT) {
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

TEST(kernel_carrier, a_stop_in_the_task_switch_hook_ends_the_run)
{
    struct stop_case {
        const char* name;
        ID newtsk, oldtsk;
    };
    static const stop_case* current;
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
                harness_task(3, [](VP_INT) {}); // runs to its end at once
                dly_tsk(1);
                ADD_FAILURE() << "the body ran after the stop";
            },
            opt);
        EXPECT_EQ(status, 45);
        EXPECT_EQ(sim::run_in_task([] { dly_tsk(1); }), 0) << "the next machine runs";
    }
}

TEST(kernel_carrier, context_assertion_from_a_handler)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    int status = sim::run_in_task(
        [] {
            vset_ctxassert(TRUE);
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

} // namespace carrier_test

// ---- The baton ----------------------------------------------------------------------------------
// The baton that hands the one CPU between host threads: a spin that runs out is not tried again
// for a while that doubles with each such spin in a row, and a spin that catches the baton makes
// the next take spin at once. The giver waits until the taker sleeps (its spin has run out, or it
// did not spin), or gives before the take (the spin's first look catches it), so no case depends
// on the host's speed.
namespace baton_test {

using sim::kern::baton;

enum class give { before_take, once_asleep };

struct step {
    give how;
    uint64_t spins, caught; // the taker's counts once this take has returned
};

// One take per step, the baton given as the step says.
void play(baton& b, std::initializer_list<step> steps)
{
    int n = 0;
    for (const step& s : steps) {
        ++n;
        if (s.how == give::before_take) {
            b.give();
            b.take();
        } else {
            std::thread giver([&b] {
                while (!b.asleep())
                    std::this_thread::yield();
                b.give();
            });
            b.take();
            giver.join();
        }
        EXPECT_EQ(b.spins(), s.spins) << "take " << n;
        EXPECT_EQ(b.spins_caught(), s.caught) << "take " << n;
    }
}

TEST(Baton, SpinsThatRunOutBackOffDoublingAndACatchSpinsAgainAtOnce)
{
    baton b;
    play(b, {
                {give::once_asleep, 1, 0}, // ran out: the next take sleeps at once
                {give::once_asleep, 1, 0},
                {give::once_asleep, 2, 0}, // ran out again: two takes without a spin
                {give::once_asleep, 2, 0},
                {give::before_take, 2, 0}, // in the back-off even a baton already given is taken without a spin
                {give::before_take, 3, 1}, // the spin catches it: the back-off is over
                {give::before_take, 4, 2},
                {give::once_asleep, 5, 2}, // runs out: one take without a spin, as at the start
                {give::before_take, 5, 2},
                {give::before_take, 6, 3},
            });
}

TEST(Baton, TheBackOffStopsDoublingAtItsMost)
{
    baton b;
    // Spins that run out at takes 1, 3, 6, 11, 20, 37, 70, 135, then every 65th.
    uint64_t spins = 0;
    int next_spin = 1, gap = 1;
    for (int take = 1; take <= 135 + 65 * 2; ++take) {
        std::thread giver([&b] {
            while (!b.asleep())
                std::this_thread::yield();
            b.give();
        });
        b.take();
        giver.join();
        if (take == next_spin) {
            ++spins;
            next_spin += gap + 1;
            gap = std::min(2 * gap, 64);
        }
        ASSERT_EQ(b.spins(), spins) << "take " << take;
    }
    EXPECT_EQ(b.spins(), 10u);
    EXPECT_EQ(b.spins_caught(), 0u);
}

} // namespace baton_test
