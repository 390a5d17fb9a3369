// Interrupts: handler context, delivery deferred by loc_cpu and dis_int, service calls from a
// handler taking effect at the handler's end, and task-only calls from a handler (E_CTX, or the
// context assertion that stops the machine).
#include "sim/kernel/kernel_test_scenario.h"

#include <gmock/gmock.h>

#include <string>

#include "sim/cpu/cpu_core.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace kernel_intr_test {

constexpr unsigned LINE = 20;

// One handler-side call that readies a waiting task of priority 10: the task's wait, then the call.
struct wake_case {
    const char* name;
    void (*prepare)();  // creates the object the task waits on
    ER (*wait)();       // the task's wait
    ER (*wake)(ID tsk); // what the handler calls
};

VP_INT g_data;
FLGPTN g_intr_ptn;

const wake_case wake_cases[] = {
    {"iwup_tsk", [] {}, [] { return slp_tsk(); }, [](ID t) { return iwup_tsk(t); }},
    {"irel_wai", [] {}, [] { return slp_tsk(); }, [](ID t) { return irel_wai(t); }},
    {"isig_sem", [] { OK(mk_sem(3, TA_TFIFO, 0, 1)); }, [] { return wai_sem(3); }, [](ID) { return isig_sem(3); }},
    {"iset_flg", [] { OK(mk_flg(4, TA_WSGL)); }, [] { return wai_flg(4, 0x1, TWF_ORW, &g_intr_ptn); },
     [](ID) { return iset_flg(4, 0x1); }},
    {"ipsnd_dtq", [] { OK(mk_dtq(5, TA_TFIFO, 1)); }, [] { return rcv_dtq(5, &g_data); },
     [](ID) { return ipsnd_dtq(5, 1); }},
    {"ifsnd_dtq", [] { OK(mk_dtq(6, TA_TFIFO, 1)); }, [] { return rcv_dtq(6, &g_data); },
     [](ID) { return ifsnd_dtq(6, 1); }},
    {"iact_tsk", [] {}, nullptr, [](ID t) { return iact_tsk(t); }},
};

// Task-only calls that a handler must be refused.
struct task_only_call {
    const char* name;
    ER (*call)();
};
VP g_intr_blk;
T_MSG* g_intr_msg;
const task_only_call task_only_calls[] = {
    {"slp_tsk", [] { return slp_tsk(); }},
    {"tslp_tsk", [] { return tslp_tsk(10); }},
    {"dly_tsk", [] { return dly_tsk(1); }},
    {"wai_sem", [] { return wai_sem(3); }},
    {"twai_sem", [] { return twai_sem(3, 10); }},
    {"wai_flg", [] { return wai_flg(4, 1, TWF_ORW, &g_intr_ptn); }},
    {"snd_dtq", [] { return snd_dtq(5, 1); }},
    {"rcv_dtq", [] { return rcv_dtq(5, &g_data); }},
    {"rcv_mbx", [] { return rcv_mbx(7, &g_intr_msg); }},
    {"loc_mtx", [] { return loc_mtx(8); }},
    {"get_mpf", [] { return get_mpf(9, &g_intr_blk); }},
};

void make_objects_for_task_only_calls()
{
    OK(mk_sem(3, TA_TFIFO, 0, 1));
    OK(mk_flg(4, TA_WMUL));
    OK(mk_dtq(5, TA_TFIFO, 0));
    OK(mk_mbx(7, TA_MFIFO));
    OK(mk_mtx(8, TA_TFIFO));
    T_CMPF c{.mpfatr = TA_TFIFO, .blkcnt = 1, .blksz = 16, .mpf = nullptr};
    OK(cre_mpf(9, &c));
}

const scenario intr_scenarios[] = {
    {
        .name = "handler_context",
        .body =
            [] {
                on_irq(LINE, [] {
                    ID tid = 0;
                    ER er = iget_tid(&tid);
                    trace("I:ctx %d loc %d iget_tid %s %s", int(sns_ctx()), int(sns_loc()), er_str(er).c_str(),
                          tid == TSK_NONE ? "none" : "the interrupted task");
                    OK(iloc_cpu());
                    trace("I:iloc_cpu loc %d", int(sns_loc()));
                    OK(iunl_cpu());
                    trace("I:iunl_cpu loc %d", int(sns_loc()));
                    irq_ack(LINE);
                });
                trace("M:ctx %d", int(sns_ctx()));
                irq_raise(LINE);
                (void)sns_ctx();
                trace("M:after");
            },
        .expected = {"0 M:ctx 0", "0 I:ctx 1 loc 0 iget_tid E_OK the interrupted task", "0 I:iloc_cpu loc 1",
                     "0 I:iunl_cpu loc 0", "0 M:after"},
    },
    {
        // An interrupt raised while the CPU is locked (or the line disabled) is taken only when
        // the lock (or the mask) is lifted.
        .name = "irq_deferred_by_loc_cpu_and_dis_int",
        .body =
            [] {
                on_irq(LINE, [] {
                    trace("I:irq");
                    irq_ack(LINE);
                });
                OK(loc_cpu());
                trace("M:locked %d", int(sns_loc()));
                irq_raise(LINE);
                (void)sns_ctx();
                (void)sns_loc();
                trace("M:still locked");
                OK(unl_cpu());
                trace("M:unlocked %d", int(sns_loc()));
                OK(dis_int(LINE));
                irq_raise(LINE);
                (void)sns_ctx();
                OK(dly_tsk(2));
                trace("M:masked");
                OK(ena_int(LINE));
                trace("M:enabled");
            },
        .expected = {"0 M:locked 1", "0 M:still locked", "0 I:irq", "0 M:unlocked 0", "2 M:masked", "2 I:irq",
                     "2 M:enabled"},
    },
    {
        // A handler that readies a higher task does not switch to it in the middle: the task runs
        // when the handler ends, before the interrupted task goes on.
        .name = "handler_calls_preempt_at_handler_end",
        .body =
            [] {
                static const wake_case* current;
                static ID waiter;
                on_irq(LINE, [] {
                    ER er = current->wake(waiter);
                    trace("I:%s %s", current->name, er_str(er).c_str());
                    irq_ack(LINE);
                    trace("I:end");
                });
                for (const wake_case& c : wake_cases) {
                    current = &c;
                    c.prepare();
                    waiter = task(10, [](VP_INT) {
                        if (current->wait)
                            trace("H:%s", er_str(current->wait()).c_str());
                        else
                            trace("H:run");
                    });
                    if (c.wait)
                        OK(act_tsk(waiter));
                    irq_raise(LINE);
                    (void)sns_ctx();
                    trace("M:after %s", c.name);
                }
            },
        .expected = {"0 I:iwup_tsk E_OK",  "0 I:end", "0 H:E_OK",    "0 M:after iwup_tsk",
                     "0 I:irel_wai E_OK",  "0 I:end", "0 H:E_RLWAI", "0 M:after irel_wai",
                     "0 I:isig_sem E_OK",  "0 I:end", "0 H:E_OK",    "0 M:after isig_sem",
                     "0 I:iset_flg E_OK",  "0 I:end", "0 H:E_OK",    "0 M:after iset_flg",
                     "0 I:ipsnd_dtq E_OK", "0 I:end", "0 H:E_OK",    "0 M:after ipsnd_dtq",
                     "0 I:ifsnd_dtq E_OK", "0 I:end", "0 H:E_OK",    "0 M:after ifsnd_dtq",
                     "0 I:iact_tsk E_OK",  "0 I:end", "0 H:run",     "0 M:after iact_tsk"},
    },
    {
        // irot_rdq from a handler: the interrupted task goes behind its equals when the handler ends.
        .name = "irot_rdq_from_handler",
        .body =
            [] {
                on_irq(LINE, [] {
                    trace("I:irot %s", er_str(irot_rdq(20)).c_str());
                    irq_ack(LINE);
                });
                start(20, [](VP_INT) {
                    trace("A:1");
                    irq_raise(LINE);
                    (void)sns_ctx();
                    trace("A:2");
                });
                start(20, [](VP_INT) { trace("B:run"); });
                settle();
            },
        .expected = {"0 A:1", "0 I:irot E_OK", "0 B:run", "0 A:2"},
    },
    {
        // An interrupt scheduled on the machine's clock arrives while every task waits: idle takes
        // it at its time and the task it wakes runs at once.
        .name = "irq_at_a_set_time_wakes_idle_machine",
        .body =
            [] {
                static ID self;
                OK(get_tid(&self));
                on_irq(LINE, [] {
                    trace("I:irq");
                    OK(iwup_tsk(self));
                    irq_ack(LINE);
                });
                irq_raise_in(sim::MS * 7 / 2, LINE);
                OK(slp_tsk());
                trace("M:woke at %llu us", static_cast<unsigned long long>(sim::clock_now() / sim::US));
            },
        .expected = {"3 I:irq", "3 M:woke at 3500 us"},
    },
    {
        // With the assertion switch off, a task-only call from a handler is refused with E_CTX.
        .name = "task_only_calls_from_handler_E_CTX",
        .body =
            [] {
                make_objects_for_task_only_calls();
                trace("M:assert %d", int(vref_ctxassert()));
                on_irq(LINE, [] {
                    for (const task_only_call& c : task_only_calls)
                        trace("I:%s %s", c.name, er_str(c.call()).c_str());
                    irq_ack(LINE);
                });
                irq_raise(LINE);
                (void)sns_ctx();
                T_CCYC cyc{.cycatr = TA_STA,
                           .exinf = handler_slot([] { trace("C:wai_sem %s", er_str(wai_sem(3)).c_str()); }),
                           .cychdr = cyc_entry,
                           .cyctim = 10,
                           .cycphs = 1};
                OK(cre_cyc(11, &cyc));
                OK(dly_tsk(5));
                OK(stp_cyc(11));
                T_RSEM r{};
                OK(ref_sem(3, &r));
                trace("M:sem waiter %d", int(r.wtskid));
            },
        .expected = {"0 M:assert 0",         "0 I:slp_tsk E_CTX", "0 I:tslp_tsk E_CTX", "0 I:dly_tsk E_CTX",
                     "0 I:wai_sem E_CTX",    "0 I:twai_sem E_CTX", "0 I:wai_flg E_CTX", "0 I:snd_dtq E_CTX",
                     "0 I:rcv_dtq E_CTX",    "0 I:rcv_mbx E_CTX", "0 I:loc_mtx E_CTX", "0 I:get_mpf E_CTX",
                     "1 C:wai_sem E_CTX",    "5 M:sem waiter 0"},
    },
    {
        // An interrupt raised inside a cyclic handler waits for the handler's end; rot_rdq in the
        // interrupt handler then rotates the interrupted task's priority, and the task behind it
        // runs when the handlers end.
        .name = "irq_inside_cyclic_handler_and_rot_rdq_in_a_handler",
        .body =
            [] {
                on_irq(20, [] {
                    trace("I:irq");
                    irq_ack(20);
                    OK(irot_rdq(BODY_PRI));
                });
                T_CCYC c{.cycatr = TA_HLNG | TA_STA,
                         .exinf = handler_slot([] {
                             trace("C:raise");
                             irq_raise(20);
                             (void)sns_ctx();
                             OK(stp_cyc(14));
                             trace("C:end");
                         }),
                         .cychdr = cyc_entry,
                         .cyctim = 5,
                         .cycphs = 5};
                OK(cre_cyc(14, &c));
                OK(dly_tsk(4));
                task(BODY_PRI, [](VP_INT) { trace("B:run"); }, TA_ACT);
                while (sim::clock_now() < 5 * sim::MS + 100 * sim::US)
                    (void)readl(sim::INTC_BASE + sim::INTC_STATUS); // the controller's status: time moves by the read's cost
                trace("M:end");
            },
        .expected = {"5 C:raise", "5 C:end", "5 I:irq", "5 B:run", "5 M:end"},
    },
};

INSTANTIATE_TEST_SUITE_P(intr, scenario_test, testing::ValuesIn(intr_scenarios), scenario_name);

// With the switch on, the same call prints the assertion with its place and stops the machine:
// neither the handler nor the interrupted task goes on.
TEST(context_assertion, task_only_call_from_handler_stops_the_machine)
{
    scenario s{.name = "assert",
               .body =
                   [] {
                       OK(mk_sem(3, TA_TFIFO, 0, 1));
                       vset_ctxassert(TRUE);
                       trace("M:assert %d", int(vref_ctxassert()));
                       on_irq(LINE, [] {
                           trace("I:wai_sem");
                           ER er = wai_sem(3);
                           trace("I:went on %s", er_str(er).c_str());
                           irq_ack(LINE);
                       });
                       irq_raise(LINE);
                       (void)sns_ctx();
                       trace("M:went on");
                   },
               .expected = {"0 M:assert 1", "0 I:wai_sem"},
               .opt = {.allow_halt = true}};
    for (int pass = 0; pass < 2; pass++) {
        testing::internal::CaptureStderr();
        int status = 0;
        std::vector<std::string> got = run(s, &status);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, s.expected);
        EXPECT_EQ(status, sim::MACHINE_EXIT_ASSERT);
        EXPECT_THAT(err, testing::ContainsRegex("PRKSYS CONTEXT ASSERTION!\\([^:]+:[0-9]+\\)")) << err;
    }
}

// The other direction: an interrupt-only call from a task asserts too, for each of them; with
// the switch off it acts as its task-form twin.
struct intr_only_case {
    const char* name;
    ER (*call)();
};
const intr_only_case intr_only_cases[] = {
    {"iwup_tsk", [] { return iwup_tsk(TSK_SELF); }},
    {"isig_sem", [] { return isig_sem(3); }},
    {"iset_flg", [] { return iset_flg(4, 1); }},
    {"iact_tsk", [] { return iact_tsk(TSK_SELF); }},
    {"irel_wai", [] { return irel_wai(TSK_SELF); }},
    {"ipsnd_dtq", [] { return ipsnd_dtq(5, 0); }},
    {"ifsnd_dtq", [] { return ifsnd_dtq(5, 0); }},
    {"irot_rdq", [] { return irot_rdq(TPRI_SELF); }},
    {"iloc_cpu", [] { return iloc_cpu(); }},
    {"isig_tim", [] { return isig_tim(); }},
};

TEST(context_assertion, interrupt_only_call_from_a_task_stops_the_machine)
{
    for (const intr_only_case& c : intr_only_cases) {
        SCOPED_TRACE(c.name);
        static const intr_only_case* current;
        current = &c;
        scenario s{.name = "assert_intr",
                   .body =
                       [] {
                           OK(mk_sem(3, TA_TFIFO, 0, 1));
                           OK(mk_flg(4, TA_WSGL));
                           T_CDTQ d{.dtqatr = TA_TFIFO, .dtqcnt = 2, .dtq = nullptr};
                           OK(cre_dtq(5, &d));
                           vset_ctxassert(TRUE);
                           trace("M:call");
                           ER er = current->call();
                           trace("M:went on %s", er_str(er).c_str());
                       },
                   .expected = {"0 M:call"},
                   .opt = {.allow_halt = true}};
        testing::internal::CaptureStderr();
        int status = 0;
        std::vector<std::string> got = run(s, &status);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, s.expected);
        EXPECT_EQ(status, sim::MACHINE_EXIT_ASSERT);
        EXPECT_THAT(err, testing::ContainsRegex("PRKSYS CONTEXT ASSERTION!\\([a-z_]+\\.cpp:[0-9]+\\)")) << err;
    }
}

// The assertion's line goes to the output the platform installed instead of stderr.
std::string g_ctx_line;
void ctx_line_out(const char* line) { g_ctx_line = line; }

TEST(context_assertion, the_line_goes_to_the_installed_output)
{
    g_ctx_line.clear();
    scenario s{.name = "assert_out",
               .body =
                   [] {
                       OK(mk_sem(3, TA_TFIFO, 0, 1));
                       vdef_ctxassert_out(ctx_line_out);
                       vset_ctxassert(TRUE);
                       (void)isig_sem(3);
                   },
               .expected = {},
               .opt = {.allow_halt = true}};
    testing::internal::CaptureStderr();
    int status = 0;
    run(s, &status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, sim::MACHINE_EXIT_ASSERT);
    EXPECT_THAT(g_ctx_line, testing::MatchesRegex("PRKSYS CONTEXT ASSERTION!\\(sem\\.cpp:[0-9]+\\)"));
    EXPECT_EQ(err.find("PRKSYS"), std::string::npos) << err;
}

// An interrupt storm is told by its sign in the machine, not by the host's clock: one line taken
// over and over while no task runs. The machine stops with the storm's status, naming the line,
// after IRQ_STORM_ENTRIES entries in one run; a burst one entry shorter, a line raised again and
// again with the task going on between, and more ticks on an idle CPU than that are no storm.
// Without the tick the storming line is the only one taken, and its count is exact.
uint64_t g_left;

struct storm_case {
    const char* name;
    bool tick;
    std::function<void()> body; // its last act traces "M:after"
    int status;
    const char* message; // what stderr holds ("" for nothing)
};

const storm_case storm_cases[] = {
    // Three requests served as they should be, then a handler that stops clearing: only the
    // storm's own entries count.
    {"a_handler_that_stops_clearing", false,
     [] {
         g_left = 3;
         on_irq(LINE, [] {
             if (g_left > 0) {
                 --g_left;
                 irq_ack(LINE);
             }
         });
         for (int i = 0; i < 4; ++i) {
             irq_raise(LINE);
             (void)sns_ctx();
         }
         trace("M:after");
     },
     sim::MACHINE_EXIT_IRQ_STORM, "interrupt storm: line 20 taken 262144 times in a row while no task ran"},
    // Every entry's register reads move time a little, so the tick comes in among them.
    {"a_handler_that_reads_its_status_but_never_clears", true,
     [] {
         on_irq(LINE, [] { (void)readl(sim::INTC_BASE + sim::INTC_SENSE); });
         irq_raise(LINE);
         OK(dly_tsk(10));
         trace("M:after");
     },
     sim::MACHINE_EXIT_IRQ_STORM, "interrupt storm: line 20 taken [0-9]+ times in a row while no task ran"},
    // A device that keeps its request up until its FIFO is drained, one item per entry.
    {"a_burst_one_entry_short_of_a_storm", false,
     [] {
         g_left = sim::cpu::IRQ_STORM_ENTRIES - 1;
         on_irq(LINE, [] {
             if (--g_left == 0)
                 irq_ack(LINE);
         });
         irq_raise(LINE);
         (void)sns_ctx();
         trace("M:after");
     },
     0, ""},
    {"a_line_raised_again_and_again_while_the_task_goes_on", false,
     [] {
         on_irq(LINE, [] { irq_ack(LINE); });
         for (uint64_t i = 0; i <= sim::cpu::IRQ_STORM_ENTRIES; ++i) {
             irq_raise(LINE);
             (void)sns_ctx();
         }
         trace("M:after");
     },
     0, ""},
    {"ticks_on_an_idle_cpu_for_five_minutes", true,
     [] {
         OK(dly_tsk(300 * 1000));
         trace("M:after");
     },
     0, ""},
};

TEST(interrupt_storm, is_told_by_one_line_taken_over_and_over_while_no_task_runs)
{
    for (const storm_case& c : storm_cases) {
        SCOPED_TRACE(c.name);
        scenario s{.name = c.name, .body = c.body, .expected = {}, .opt = {.tick = c.tick, .allow_halt = true}};
        testing::internal::CaptureStderr();
        int status = -1;
        const std::vector<std::string> got = run(s, &status);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_THAT(got[0], testing::EndsWith(" M:after"));
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(got, std::vector<std::string>{});
            EXPECT_THAT(err, testing::ContainsRegex(c.message)) << err;
        }
    }
}

} // namespace kernel_intr_test
} // namespace ktest
