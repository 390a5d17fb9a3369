// Time: the tick semantics of delays and time-outs, system time, every time-out form and every
// polling form, cyclic and alarm handlers.
//
// The kernel counts time-outs in ticks of the 1 ms timer: a delay or time-out of N ms called at a
// tick ends at the N-th tick after the call (N ms later), a delay of 0 at the next tick; one called
// between two ticks counts from the next tick, so it never lasts less than N ms.
#include "sim/kernel/kernel_test_scenario.h"

#include <string>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace kernel_time_test {

// The objects of mk_unsatisfiable_objects, the mutex held by a sleeping task, and too little left
// in the variable pool for a request of 300 bytes.
void make_objects()
{
    mk_unsatisfiable_objects(TA_INHERIT, 512, 300);
    start(10, [](VP_INT) {
        OK(loc_mtx(8));
        OK(slp_tsk());
    });
}

struct timed_call {
    const char* name;
    ER (*call)(TMO tmout);
};

VP_INT g_data;
T_MSG* g_msg;
FLGPTN g_ptn;
VP g_blk;

const timed_call timed_calls[] = {
    {"tslp_tsk", [](TMO t) { return tslp_tsk(t); }},
    {"twai_sem", [](TMO t) { return twai_sem(3, t); }},
    {"twai_flg", [](TMO t) { return twai_flg(4, 0x1, TWF_ORW, &g_ptn, t); }},
    {"tsnd_dtq", [](TMO t) { return tsnd_dtq(5, 1, t); }},
    {"trcv_dtq", [](TMO t) { return trcv_dtq(6, &g_data, t); }},
    {"trcv_mbx", [](TMO t) { return trcv_mbx(7, &g_msg, t); }},
    {"tloc_mtx", [](TMO t) { return tloc_mtx(8, t); }},
    {"tget_mpf", [](TMO t) { return tget_mpf(9, &g_blk, t); }},
    {"tget_mpl", [](TMO t) { return tget_mpl(10, 300, &g_blk, t); }},
};

struct poll_call {
    const char* name;
    ER (*call)();
};

const poll_call poll_calls[] = {
    {"pol_sem", [] { return pol_sem(3); }},
    {"pol_flg", [] { return pol_flg(4, 0x1, TWF_ORW, &g_ptn); }},
    {"psnd_dtq", [] { return psnd_dtq(5, 1); }},
    {"prcv_dtq", [] { return prcv_dtq(6, &g_data); }},
    {"prcv_mbx", [] { return prcv_mbx(7, &g_msg); }},
    {"ploc_mtx", [] { return ploc_mtx(8); }},
    {"pget_mpf", [] { return pget_mpf(9, &g_blk); }},
    {"pget_mpl", [] { return pget_mpl(10, 300, &g_blk); }},
};

unsigned long long systim_now()
{
    SYSTIM t{};
    OK(get_tim(&t));
    return systim_to_ms(t);
}

const scenario time_scenarios[] = {
    {
        .name = "delay_tick_semantics",
        .body =
            [] {
                OK(dly_tsk(5));
                trace("M:dly 5");
                OK(dly_tsk(0));
                trace("M:dly 0");
                OK(dly_tsk(1));
                trace("M:dly 1 systim %llu", systim_now());
                trace("M:tslp 3 %s", er_str(tslp_tsk(3)).c_str());
                trace("M:tslp forever woken %s", er_str([] {
                          ID self = 0;
                          get_tid(&self);
                          start(10, [self](VP_INT) {
                              OK(dly_tsk(4));
                              OK(wup_tsk(self));
                          });
                          return tslp_tsk(TMO_FEVR);
                      }()).c_str());
            },
        .expected = {"5 M:dly 5", "6 M:dly 0", "7 M:dly 1 systim 7", "10 M:tslp 3 E_TMOUT",
                     "14 M:tslp forever woken E_OK"},
    },
    {
        // A delay must last at least the time asked for, also when it starts between two ticks:
        // a 1 ms delay begun at 0.5 ms cannot end at the 1 ms tick.
        .name = "delay_started_between_ticks",
        .body =
            [] {
                ID a = start(10, [](VP_INT) {
                    OK(slp_tsk());
                    sim::sim_time t0 = sim::clock_now();
                    OK(dly_tsk(1));
                    sim::sim_time t1 = sim::clock_now();
                    trace("A:slept at least 1 ms: %s", t1 - t0 >= sim::MS ? "yes" : "no");
                });
                on_irq(20, [a] {
                    OK(iwup_tsk(a));
                    irq_ack(20);
                });
                irq_raise_in(sim::MS / 2, 20);
                OK(dly_tsk(5));
            },
        .expected = {"2 A:slept at least 1 ms: yes"},
    },
    {
        .name = "system_time",
        .body =
            [] {
                trace("M:systim %llu", systim_now());
                OK(dly_tsk(10));
                trace("M:systim %llu", systim_now());
                SYSTIM t = systim_from_ms(0x123456789aULL);
                OK(set_tim(&t));
                SYSTIM got{};
                OK(get_tim(&got));
                trace("M:utime 0x%x ltime 0x%x", unsigned(got.utime), unsigned(got.ltime));
                OK(dly_tsk(5));
                trace("M:systim 0x%llx", systim_now());
                trace("M:get_tim null %s", er_str(get_tim(nullptr)).c_str());
            },
        .expected = {"0 M:systim 0", "10 M:systim 10", "10 M:utime 0x12 ltime 0x3456789a",
                     "15 M:systim 0x123456789f", "15 M:get_tim null E_PAR"},
    },
    {
        // Every timed wait ends with E_TMOUT after its time-out, and leaves no trace on the object.
        .name = "every_timeout_returns_E_TMOUT",
        .body =
            [] {
                make_objects();
                for (const timed_call& c : timed_calls)
                    trace("M:%s %s", c.name, er_str(c.call(10)).c_str());
                T_RSEM rs{};
                OK(ref_sem(3, &rs));
                T_RMTX rm{};
                OK(ref_mtx(8, &rm));
                T_RMPL rl{};
                OK(ref_mpl(10, &rl));
                trace("M:waiters left %d %d %d", int(rs.wtskid), int(rm.wtskid), int(rl.wtskid));
            },
        .expected = {"10 M:tslp_tsk E_TMOUT", "20 M:twai_sem E_TMOUT", "30 M:twai_flg E_TMOUT",
                     "40 M:tsnd_dtq E_TMOUT", "50 M:trcv_dtq E_TMOUT", "60 M:trcv_mbx E_TMOUT",
                     "70 M:tloc_mtx E_TMOUT", "80 M:tget_mpf E_TMOUT", "90 M:tget_mpl E_TMOUT",
                     "90 M:waiters left 0 0 0"},
    },
    {
        // The polling forms, and the timed forms with TMO_POL, fail at once with E_TMOUT.
        .name = "every_polling_form_returns_E_TMOUT",
        .body =
            [] {
                make_objects();
                for (const poll_call& c : poll_calls)
                    trace("M:%s %s", c.name, er_str(c.call()).c_str());
                for (const timed_call& c : timed_calls)
                    trace("M:%s(TMO_POL) %s", c.name, er_str(c.call(TMO_POL)).c_str());
            },
        .expected = {"0 M:pol_sem E_TMOUT",
                     "0 M:pol_flg E_TMOUT",
                     "0 M:psnd_dtq E_TMOUT",
                     "0 M:prcv_dtq E_TMOUT",
                     "0 M:prcv_mbx E_TMOUT",
                     "0 M:ploc_mtx E_TMOUT",
                     "0 M:pget_mpf E_TMOUT",
                     "0 M:pget_mpl E_TMOUT",
                     "0 M:tslp_tsk(TMO_POL) E_TMOUT",
                     "0 M:twai_sem(TMO_POL) E_TMOUT",
                     "0 M:twai_flg(TMO_POL) E_TMOUT",
                     "0 M:tsnd_dtq(TMO_POL) E_TMOUT",
                     "0 M:trcv_dtq(TMO_POL) E_TMOUT",
                     "0 M:trcv_mbx(TMO_POL) E_TMOUT",
                     "0 M:tloc_mtx(TMO_POL) E_TMOUT",
                     "0 M:tget_mpf(TMO_POL) E_TMOUT",
                     "0 M:tget_mpl(TMO_POL) E_TMOUT"},
    },
    {
        .name = "ref_tsk_time_left",
        .body =
            [] {
                ID a = start(10, [](VP_INT) { OK(tslp_tsk(30)); });
                ID b = start(10, [](VP_INT) { OK(slp_tsk()); });
                OK(dly_tsk(10));
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:A lefttmo %d", int(r.lefttmo));
                OK(ref_tsk(b, &r));
                trace("M:B lefttmo %d", int(r.lefttmo));
            },
        .expected = {"10 M:A lefttmo 20", "10 M:B lefttmo -1"},
    },

    // ---- Cyclic handlers ---------------------------------------------------------------------------
    {
        // TA_STA: the first call one phase after creation, then one per period; stp_cyc stops it;
        // sta_cyc restarts it one period later (no TA_PHS).
        .name = "cyclic_phase_and_period",
        .body =
            [] {
                T_CCYC c{.cycatr = TA_STA,
                         .exinf = handler_slot([] { trace("C:run ctx %d", int(sns_ctx())); }),
                         .cychdr = cyc_entry,
                         .cyctim = 10,
                         .cycphs = 5};
                OK(cre_cyc(11, &c));
                OK(dly_tsk(12));
                T_RCYC r{};
                OK(ref_cyc(11, &r));
                trace("M:stat %u left %u", unsigned(r.cycstat), unsigned(r.lefttim));
                OK(dly_tsk(28));
                OK(stp_cyc(11));
                OK(ref_cyc(11, &r));
                trace("M:stopped, stat %u", unsigned(r.cycstat));
                OK(dly_tsk(30));
                trace("M:sta_cyc");
                OK(sta_cyc(11));
                OK(dly_tsk(25));
                OK(del_cyc(11));
                OK(dly_tsk(20));
                trace("M:end");
            },
        .expected = {"5 C:run ctx 1", "12 M:stat 1 left 3", "15 C:run ctx 1", "25 C:run ctx 1", "35 C:run ctx 1",
                     "40 M:stopped, stat 0", "70 M:sta_cyc", "80 C:run ctx 1", "90 C:run ctx 1", "115 M:end"},
    },
    {
        // Without TA_STA nothing runs until sta_cyc. With TA_PHS the activation times keep the
        // phase set at creation even while stopped.
        .name = "cyclic_start_and_keep_phase",
        .body =
            [] {
                T_CCYC c{.cycatr = TA_HLNG,
                         .exinf = handler_slot([] { trace("C:run"); }),
                         .cychdr = cyc_entry,
                         .cyctim = 10,
                         .cycphs = 0};
                OK(cre_cyc(11, &c));
                T_CCYC p{.cycatr = TA_PHS,
                         .exinf = handler_slot([] { trace("P:run"); }),
                         .cychdr = cyc_entry,
                         .cyctim = 10,
                         .cycphs = 3};
                OK(cre_cyc(12, &p));
                OK(dly_tsk(15));
                trace("M:sta_cyc both");
                OK(sta_cyc(11));
                OK(sta_cyc(12));
                OK(dly_tsk(20));
                OK(stp_cyc(11));
                OK(stp_cyc(12));
                trace("M:end");
            },
        .expected = {"15 M:sta_cyc both", "23 P:run", "25 C:run", "33 P:run", "35 C:run", "35 M:end"},
    },
    {
        // A cyclic handler that wakes a task each period: the task runs right after the handler.
        .name = "cyclic_handler_wakes_task",
        .body =
            [] {
                static ID a;
                a = start(10, [](VP_INT) {
                    for (;;) {
                        OK(slp_tsk());
                        trace("A:woke");
                    }
                });
                T_CCYC c{.cycatr = TA_STA,
                         .exinf = handler_slot([] {
                             trace("C:iwup %s", er_str(iwup_tsk(a)).c_str());
                         }),
                         .cychdr = cyc_entry,
                         .cyctim = 4,
                         .cycphs = 4};
                OK(cre_cyc(11, &c));
                OK(dly_tsk(10));
                OK(stp_cyc(11));
            },
        .expected = {"4 C:iwup E_OK", "4 A:woke", "8 C:iwup E_OK", "8 A:woke"},
    },

    // ---- Alarm handlers ------------------------------------------------------------------------
    {
        .name = "alarm_handlers",
        .body =
            [] {
                T_CALM c{.almatr = TA_HLNG,
                         .exinf = handler_slot([] { trace("A:run ctx %d", int(sns_ctx())); }),
                         .almhdr = alm_entry};
                OK(cre_alm(12, &c));
                T_RALM r{};
                OK(ref_alm(12, &r));
                trace("M:stat %u", unsigned(r.almstat));
                OK(sta_alm(12, 10));
                OK(dly_tsk(4));
                OK(ref_alm(12, &r));
                trace("M:stat %u left %u", unsigned(r.almstat), unsigned(r.lefttim));
                OK(dly_tsk(11));
                OK(ref_alm(12, &r));
                trace("M:stat %u", unsigned(r.almstat));
                OK(sta_alm(12, 20));
                OK(dly_tsk(5));
                trace("M:restart");
                OK(sta_alm(12, 10));
                OK(dly_tsk(15));
                OK(sta_alm(12, 10));
                OK(dly_tsk(5));
                trace("M:stop");
                OK(stp_alm(12));
                OK(dly_tsk(20));
                trace("M:end");
            },
        .expected = {"0 M:stat 0", "4 M:stat 1 left 6", "10 A:run ctx 1", "15 M:stat 0", "20 M:restart",
                     "30 A:run ctx 1", "40 M:stop", "60 M:end"},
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
};

INSTANTIATE_TEST_SUITE_P(time, scenario_test, testing::ValuesIn(time_scenarios), scenario_name);

} // namespace kernel_time_test
} // namespace ktest
