// Corners where one part of the kernel's state hangs on another: a priority change that reorders a
// pool's waiters or meets a ceiling, timer entries started or left behind around a tick, handlers
// inside handlers, queued activations, and the free list of a variable pool.
#include "sim/kernel/kernel_test_scenario.h"

#include <string>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace {

const scenario review_scenarios[] = {
    {
        // A pool serves its waiters in queue order. When a priority change brings a waiter whose
        // request fits to the head of a TA_TPRI queue, it gets its block at once instead of
        // staying behind the larger request it used to wait behind.
        .name = "mpl_priority_change_reorders_and_serves",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TPRI, .mplsz = 64, .mpl = nullptr};
                OK(cre_mpl(10, &c));
                static VP mine;
                OK(pget_mpl(10, 48, &mine));
                const ID a = start(10, [](VP_INT) {
                    VP got = nullptr;
                    trace("A:%s", er_str(get_mpl(10, 32, &got)).c_str());
                });
                const ID b = start(12, [](VP_INT) {
                    VP got = nullptr;
                    trace("B:%s", er_str(get_mpl(10, 8, &got)).c_str());
                });
                T_RMPL r{};
                OK(ref_mpl(10, &r));
                trace("M:head is A %s", r.wtskid == a ? "yes" : "no");
                OK(chg_pri(b, 8));
                trace("M:changed");
                OK(rel_mpl(10, mine));
                OK(ref_mpl(10, &r));
                trace("M:waiter %d", int(r.wtskid));
            },
        .expected = {"0 M:head is A yes", "0 B:E_OK", "0 M:changed", "0 A:E_OK", "0 M:waiter 0"},
    },
    {
        // A timer entry started by a handler of the tick that runs it belongs to a later tick: an
        // alarm handler re-arming itself with 0 runs again at the next tick, not in a loop inside
        // this one; a cyclic handler starting an alarm with 0 does not see it run in its own tick.
        .name = "timer_entry_started_in_its_tick_waits_for_the_next",
        .body =
            [] {
                static int runs;
                runs = 0;
                T_CALM a{.almatr = TA_HLNG,
                         .exinf = handler_slot([] {
                             trace("A:run %d", ++runs);
                             if (runs < 3)
                                 OK(sta_alm(12, 0));
                         }),
                         .almhdr = alm_entry};
                OK(cre_alm(12, &a));
                T_CALM b{.almatr = TA_HLNG, .exinf = handler_slot([] { trace("B:run"); }), .almhdr = alm_entry};
                OK(cre_alm(13, &b));
                T_CCYC c{.cycatr = TA_HLNG,
                         .exinf = handler_slot([] {
                             trace("C:start B");
                             OK(sta_alm(13, 0));
                             OK(stp_cyc(14));
                         }),
                         .cychdr = cyc_entry,
                         .cyctim = 10,
                         .cycphs = 10};
                OK(cre_cyc(14, &c));
                OK(sta_alm(12, 5));
                OK(sta_cyc(14));
                OK(dly_tsk(20));
                trace("M:end");
            },
        .expected = {"5 A:run 1", "6 A:run 2", "7 A:run 3", "10 C:start B", "11 B:run", "20 M:end"},
    },
    {
        // A base priority above a ceiling is refused for a task that waits to lock that ceiling
        // mutex, as for one that holds it: it would get the mutex with a priority over the ceiling.
        .name = "mtx_ceiling_refuses_base_priority_of_a_waiter",
        .body =
            [] {
                T_CMTX c{.mtxatr = TA_CEILING, .ceilpri = 10};
                OK(cre_mtx(8, &c));
                OK(loc_mtx(8));
                // The body runs at the ceiling now; A, at the ceiling too, gets to wait once the
                // body lets it run.
                const ID a = start(10, [](VP_INT) {
                    trace("A:%s", er_str(loc_mtx(8)).c_str());
                    PRI p = 0;
                    OK(get_pri(TSK_SELF, &p));
                    trace("A:pri %d", int(p));
                    OK(unl_mtx(8));
                });
                OK(rot_rdq(10));
                trace("M:A waits %s", state_of(a).c_str());
                trace("M:chg_pri over the ceiling %s", er_str(chg_pri(a, 5)).c_str());
                trace("M:chg_pri to the ceiling %s", er_str(chg_pri(a, 10)).c_str());
                OK(unl_mtx(8));
                trace("M:end");
            },
        .expected = {"0 M:A waits stat=0x4 wait=0x80 obj=8", "0 M:chg_pri over the ceiling E_ILUSE", "0 M:chg_pri to the ceiling E_OK",
                     "0 A:E_OK", "0 A:pri 10", "0 M:end"},
    },
    {
        // A task terminated while it waits with a time-out leaves no timer entry behind: started
        // again, its new wait is not ended by the old time-out.
        .name = "terminated_waiter_leaves_no_timeout",
        .body =
            [] {
                const ID a = start(10, [](VP_INT) { trace("A:%s", er_str(tslp_tsk(5)).c_str()); });
                OK(dly_tsk(2));
                OK(ter_tsk(a));
                OK(act_tsk(a));
                OK(dly_tsk(20));
                trace("M:end");
            },
        .expected = {"7 A:E_TMOUT", "22 M:end"},
    },
    {
        // Setting the system time moves neither a pending time-out nor a cyclic handler.
        .name = "set_tim_moves_no_relative_time",
        .body =
            [] {
                start(10, [](VP_INT) { trace("A:%s", er_str(tslp_tsk(10)).c_str()); });
                OK(dly_tsk(3));
                SYSTIM t = systim_from_ms(100000);
                OK(set_tim(&t));
                OK(dly_tsk(3));
                t = systim_from_ms(0);
                OK(set_tim(&t));
                OK(dly_tsk(10));
                OK(get_tim(&t));
                trace("M:systim %llu", static_cast<unsigned long long>(systim_to_ms(t)));
            },
        .expected = {"10 A:E_TMOUT", "16 M:systim 10"},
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
                    (void)readl(0x60003000); // the controller's status: time moves by the read's cost
                trace("M:end");
            },
        .expected = {"5 C:raise", "5 C:end", "5 I:irq", "5 B:run", "5 M:end"},
    },
    {
        // Activations queued while a task started by sta_tsk runs give further runs with exinf as
        // the argument; the running task may not suspend itself while it may not be dispatched.
        .name = "queued_activations_after_sta_tsk_and_self_suspension_refused",
        .body =
            [] {
                const ID a = task(20, [](VP_INT arg) { trace("A:run %d", int(arg)); }, TA_HLNG, 7);
                OK(sta_tsk(a, 42));
                OK(act_tsk(a));
                OK(act_tsk(a));
                trace("M:sta running %s", er_str(sta_tsk(a, 1)).c_str());
                OK(dis_dsp());
                trace("M:sus self, dispatch disabled %s", er_str(sus_tsk(TSK_SELF)).c_str());
                OK(ena_dsp());
                OK(loc_cpu());
                trace("M:sus self, CPU locked %s", er_str(sus_tsk(TSK_SELF)).c_str());
                OK(unl_cpu());
                OK(dly_tsk(1));
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:A stat 0x%x actcnt %u", unsigned(r.tskstat), unsigned(r.actcnt));
            },
        .expected = {"0 M:sta running E_OBJ", "0 M:sus self, dispatch disabled E_CTX", "0 M:sus self, CPU locked E_CTX",
                     "0 A:run 42", "0 A:run 7", "0 A:run 7", "1 M:A stat 0x10 actcnt 0"},
    },
    {
        // Freed blocks join their free neighbours on both sides and at both ends of the pool, so
        // once all is back the whole pool is one block again; a request larger than the pool can
        // never be met and is refused.
        .name = "mpl_coalescing_and_request_sizes",
        .body =
            [] {
                T_CMPL c{.mplatr = TA_TFIFO, .mplsz = 256, .mpl = nullptr};
                OK(cre_mpl(10, &c));
                static VP b[4];
                for (VP& x : b)
                    OK(pget_mpl(10, 64, &x));
                auto holes = [] {
                    T_VMPLHOLE h[4]{};
                    UINT n = 0;
                    OK(vref_mpl_holes(10, h, 4, &n));
                    std::string s;
                    for (UINT i = 0; i < n && i < 4; i++)
                        s += " " + std::to_string(h[i].size);
                    return s;
                };
                for (int i : {0, 2, 3, 1}) {
                    OK(rel_mpl(10, b[i]));
                    trace("M:free %d:%s", i, holes().c_str());
                }
                VP big = nullptr;
                trace("M:get 257 %s", er_str(pget_mpl(10, 257, &big)).c_str());
                trace("M:tget 257 %s", er_str(tget_mpl(10, 257, &big, 10)).c_str());
                trace("M:get 256 %s", er_str(pget_mpl(10, 256, &big)).c_str());
                trace("M:double free %s", er_str(rel_mpl(10, b[1])).c_str());
            },
        .expected = {"0 M:free 0: 64", "0 M:free 2: 64 64", "0 M:free 3: 64 128", "0 M:free 1: 256",
                     "0 M:get 257 E_PAR", "0 M:tget 257 E_PAR", "0 M:get 256 E_OK", "0 M:double free E_PAR"},
    },
};

INSTANTIATE_TEST_SUITE_P(review, scenario_test, testing::ValuesIn(review_scenarios), scenario_name);

} // namespace
} // namespace ktest
