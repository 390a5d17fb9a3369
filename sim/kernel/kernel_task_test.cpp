// Task management and scheduling: pre-emption, FIFO order within a priority, activation and
// wake-up counts, termination, forced release, suspension, the task state record.
#include "sim/kernel/kernel_test_scenario.h"

#include <string>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace kernel_task_test {

// A task entry that just returns: returning from the entry ends the task as ext_tsk does.
void plain_entry(VP_INT exinf) { trace("P:run %d", int(exinf)); }

// Each entry pairs a body, run as the main task, with the exact trace lines it must produce. A
// line starts with the simulated time, so an entry checks both the order of events and the moment
// of each. Bodies steer the schedule by priority: helpers started at 10 to 13 run at once, ahead
// of the main task, while those at 20 stay ready until it gives way through settle() or dly_tsk().
// Moving a call across one of those points therefore changes the expected lines. Object ids such
// as semaphore 3 recur, so they must be free when a body begins.
const scenario task_scenarios[] = {
    {
        .name = "preemption_and_fifo_order",
        .body =
            [] {
                trace("M:start");
                ID a = task(20, [](VP_INT) { trace("A:run"); });
                ID b = task(20, [](VP_INT) { trace("B:run"); });
                ID c = task(20, [](VP_INT) { trace("C:run"); });
                // The activation order B, A, C differs from the creation order on purpose, so the
                // trace shows that the ready queue follows activation and not the task id.
                OK(act_tsk(b));
                OK(act_tsk(a));
                OK(act_tsk(c));
                trace("M:activated");
                // H outranks the main task, so it runs to its end inside this call, and "M:after
                // H" comes later although nothing here waits.
                start(10, [](VP_INT) { trace("H:run"); });
                trace("M:after H");
                // The three tasks at priority 20 get the processor only here. Without this call
                // "M:end" would be traced before any of them had run.
                settle();
                trace("M:end");
            },
        .expected = {"0 M:start", "0 M:activated", "0 H:run", "0 M:after H", "0 B:run", "0 A:run", "0 C:run",
                     "0 M:end"},
    },
    {
        // A task pre-empted by a higher one goes back to the head of its priority, not the tail.
        .name = "preempted_task_keeps_its_place",
        .body =
            [] {
                ID h = task(10, [](VP_INT) { trace("H:run"); });
                // The lambda reads h by reference from the body's frame, so the body must not
                // return before this task has run; settle() below sees to that.
                start(20, [&](VP_INT) {
                    trace("A:1");
                    // Activating H pre-empts A in the middle of this call. B is already ready at
                    // A's priority, so "A:2" ahead of "B:run" is what proves A kept its place.
                    OK(act_tsk(h));
                    trace("A:2");
                });
                start(20, [](VP_INT) { trace("B:run"); });
                settle();
                trace("M:end");
            },
        .expected = {"0 A:1", "0 H:run", "0 A:2", "0 B:run", "0 M:end"},
    },
    {
        .name = "rot_rdq_round_robin",
        .body =
            [] {
                for (const char* name : {"A", "B", "C"}) {
                    // The name is captured by value because the loop variable is gone by the time
                    // the tasks run in settle().
                    start(20, [name](VP_INT) {
                        for (int i = 1; i <= 2; i++) {
                            trace("%s:%d", name, i);
                            // Each call puts the running task behind its equals: after "A:1" the
                            // queue A, B, C becomes B, C, A. C passes TPRI_SELF, which means its
                            // own priority 20, so both forms of the argument must rotate the same
                            // queue.
                            OK(rot_rdq(name[0] == 'C' ? TPRI_SELF : 20));
                        }
                    });
                }
                settle();
                trace("M:end");
            },
        .expected = {"0 A:1", "0 B:1", "0 C:1", "0 A:2", "0 B:2", "0 C:2", "0 M:end"},
    },
    {
        // A runnable task whose priority is set goes to the tail of that priority, even when the
        // priority does not change; raising a ready task above the caller pre-empts the caller.
        .name = "chg_pri_order",
        .body =
            [] {
                start(20, [](VP_INT) {
                    trace("A:1");
                    // The priority stays 20, yet A moves behind B, which is why "B:run" falls
                    // between A's two lines.
                    OK(chg_pri(TSK_SELF, 20));
                    trace("A:2");
                });
                start(20, [](VP_INT) { trace("B:run"); });
                settle();
                ID l = start(20, [](VP_INT) {
                    PRI p = 0;
                    OK(get_pri(TSK_SELF, &p));
                    trace("L:run pri %d", int(p));
                });
                // L is ready but has not run, as 20 is below the main task, so its priority can be
                // changed and read back several times before its first line.
                OK(chg_pri(l, 30));
                PRI p = 0;
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
                // TPRI_INI brings back the priority given at creation, so the next reading is 20
                // again and not 30.
                OK(chg_pri(l, TPRI_INI));
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
                // At 10 the task outranks the main task and runs inside this call. It reads its
                // own priority as 10, and "M:end" follows it.
                OK(chg_pri(l, 10));
                trace("M:end");
            },
        .expected = {"0 A:1", "0 B:run", "0 A:2", "0 M:L pri 30", "0 M:L pri 20", "0 L:run pri 10", "0 M:end"},
    },
    {
        .name = "counted_wakeups",
        .body =
            [] {
                ID a = task(20, [](VP_INT) {
                    for (int i = 1; i <= 3; i++) {
                        ER er = slp_tsk();
                        trace("A:slp%d %s", i, er_str(er).c_str());
                    }
                });
                // A dormant task has no wake-up count to add to, so the call fails and the later
                // counts start from zero.
                trace("M:wup dormant %s", er_str(wup_tsk(a)).c_str());
                OK(act_tsk(a));
                for (int i = 0; i < 3; i++)
                    OK(wup_tsk(a));
                // can_wup returns the queued count and clears it in one step: the first call gives
                // 3 and the second 0.
                trace("M:can_wup %d", int(can_wup(a)));
                trace("M:can_wup %d", int(can_wup(a)));
                OK(wup_tsk(a));
                OK(wup_tsk(a));
                // The two wake-ups queued after the clearing must be all that is left, hence the
                // count of 2.
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:wupcnt %u", unsigned(r.wupcnt));
                // The two queued wake-ups let slp1 and slp2 return at once. The third slp_tsk
                // finds none and waits, which the state line shows as stat 0x4 with wait factor
                // 0x1.
                settle();
                trace("M:%s", state_of(a).c_str());
                OK(wup_tsk(a));
                settle();
                // A task may queue a wake-up for itself; the slp_tsk that follows uses it up and
                // returns E_OK without waiting.
                OK(wup_tsk(TSK_SELF));
                trace("M:self %s", er_str(slp_tsk()).c_str());
                ID b = start(20, [](VP_INT) {});
                // b stays ready behind the main task and uses up no wake-up, so the count climbs
                // to its limit and the next call must fail with E_QOVR.
                for (int i = 0; i < int(TMAX_WUPCNT); i++)
                    OK(wup_tsk(b));
                trace("M:wup 256 %s", er_str(wup_tsk(b)).c_str());
            },
        .expected = {"0 M:wup dormant E_OBJ", "0 M:can_wup 3", "0 M:can_wup 0", "0 M:wupcnt 2", "0 A:slp1 E_OK",
                     "0 A:slp2 E_OK", "0 M:stat=0x4 wait=0x1", "0 A:slp3 E_OK", "0 M:self E_OK",
                     "0 M:wup 256 E_QOVR"},
    },
    {
        // Activations of a live task are queued: each ext_tsk restarts it while some remain.
        .name = "activation_queue",
        .body =
            [] {
                ID a = task(20, [](VP_INT x) { trace("A:run %d", int(x)); }, TA_HLNG, 7);
                // The first activation makes the task ready and the other two are queued, so
                // actcnt is 2 and not 3.
                for (int i = 0; i < 3; i++)
                    OK(act_tsk(a));
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:actcnt %u", unsigned(r.actcnt));
                // This returns the two queued activations and drops them. The start already made
                // stays, so with the two calls below the task runs 1 + 2 = 3 times.
                trace("M:can_act %d", int(can_act(a)));
                OK(act_tsk(a));
                OK(act_tsk(a));
                settle();
                trace("M:%s", state_of(a).c_str());
                ID b = start(20, [](VP_INT) {});
                // start() has already used one activation to make b ready, so the full TMAX_ACTCNT
                // calls fit in the queue and only the one after them overflows.
                for (int i = 0; i < int(TMAX_ACTCNT); i++)
                    OK(act_tsk(b));
                trace("M:act 256 %s", er_str(act_tsk(b)).c_str());
            },
        .expected = {"0 M:actcnt 2", "0 M:can_act 2", "0 A:run 7", "0 A:run 7", "0 A:run 7", "0 M:stat=0x10",
                     "0 M:act 256 E_QOVR"},
    },
    {
        .name = "sta_tsk_and_return_from_entry",
        .body =
            [] {
                ID a = task(20, [](VP_INT x) { trace("A:run %d", int(x)); }, TA_HLNG, 7);
                // The start code 42 reaches the entry in place of exinf 7. Unlike act_tsk, sta_tsk
                // never queues: the second call fails because the task is no longer dormant.
                OK(sta_tsk(a, 42));
                trace("M:sta again %s", er_str(sta_tsk(a, 1)).c_str());
                settle();
                // The 42 held for that one start only; an ordinary activation passes exinf 7
                // again.
                OK(act_tsk(a));
                settle();
                // This task is created straight through cre_tsk, with a plain function as its
                // entry and a null stk, which leaves the stack to the kernel.
                T_CTSK ctsk{.tskatr = TA_HLNG, .exinf = 5, .task = plain_entry, .itskpri = 20, .stksz = 1024,
                            .stk = nullptr};
                OK(cre_tsk(30, &ctsk));
                OK(act_tsk(30));
                // The second activation is queued, so the plain return from the entry has to
                // restart the task, just as ext_tsk would, and "P:run 5" appears twice.
                OK(act_tsk(30));
                settle();
                trace("M:%s", state_of(30).c_str());
                // Deletion needs a dormant task, which the state line above has just confirmed.
                // From here on the id is unknown and gives E_NOEXS.
                OK(del_tsk(30));
                trace("M:act deleted %s", er_str(act_tsk(30)).c_str());
            },
        .expected = {"0 M:sta again E_OBJ", "0 A:run 42", "0 A:run 7", "0 P:run 5", "0 P:run 5", "0 M:stat=0x10",
                     "0 M:act deleted E_NOEXS"},
    },
    {
        // ter_tsk of a waiting task takes it off the wait queue; the restarted task begins anew.
        .name = "ter_tsk_of_waiting_task",
        .body =
            [] {
                // The count starts at 0, so the first wai_sem has to wait.
                OK(mk_sem(3, TA_TFIFO, 0, 1));
                ID a = start(10, [](VP_INT) {
                    trace("A:start");
                    trace("A:wai_sem %s", er_str(wai_sem(3)).c_str());
                });
                trace("M:%s", state_of(a).c_str());
                OK(ter_tsk(a));
                trace("M:%s", state_of(a).c_str());
                T_RSEM rs{};
                OK(ref_sem(3, &rs));
                trace("M:sem wtsk %d", int(rs.wtskid));
                // With no waiter left the signal must stay in the semaphore as a count of 1. Had
                // the terminated task still been queued, the signal would have gone to it and been
                // lost.
                OK(sig_sem(3));
                OK(ref_sem(3, &rs));
                trace("M:semcnt %u", unsigned(rs.semcnt));
                // The new run starts at the top of the entry, takes the stored count without
                // waiting and ends, so the task is dormant again for the next call.
                OK(act_tsk(a));
                trace("M:ter dormant %s", er_str(ter_tsk(a)).c_str());
                trace("M:ter self %s", er_str(ter_tsk(TSK_SELF)).c_str());
            },
        .expected = {"0 A:start", "0 M:stat=0x4 wait=0x4 obj=3", "0 M:stat=0x10", "0 M:sem wtsk 0", "0 M:semcnt 1",
                     "0 A:start", "0 A:wai_sem E_OK", "0 M:ter dormant E_OBJ", "0 M:ter self E_ILUSE"},
    },
    {
        // The time-out of a terminated task must not fire into its next activation.
        .name = "ter_tsk_cancels_timeout",
        .body =
            [] {
                // The first run would time out at 50. It is ended at 10 and restarted, so the new
                // time-out falls at 10 + 50 = 60.
                ID b = start(10, [](VP_INT) { trace("B:%s", er_str(tslp_tsk(50)).c_str()); });
                OK(dly_tsk(10));
                OK(ter_tsk(b));
                OK(act_tsk(b));
                // The delay ends at 10 + 100 = 110, past both moments, so a leftover time-out at
                // 50 would show up in the trace.
                OK(dly_tsk(100));
                trace("M:end");
            },
        .expected = {"60 B:E_TMOUT", "110 M:end"},
    },
    {
        .name = "rel_wai_of_waiting_task",
        .body =
            [] {
                OK(mk_sem(3, TA_TFIFO, 0, 1));
                ID a = start(10, [](VP_INT) {
                    trace("A:slp %s", er_str(slp_tsk()).c_str());
                    trace("A:dly %s", er_str(dly_tsk(100)).c_str());
                    trace("A:tslp %s", er_str(tslp_tsk(100)).c_str());
                    trace("A:wai_sem %s", er_str(wai_sem(3)).c_str());
                });
                // Each release lets the higher task run on to its next wait before the call
                // returns, so four calls walk it through all four waits to its end.
                for (int i = 0; i < 4; i++)
                    OK(rel_wai(a));
                T_RSEM rs{};
                OK(ref_sem(3, &rs));
                trace("M:sem wtsk %d", int(rs.wtskid));
                trace("M:rel_wai dormant %s", er_str(rel_wai(a)).c_str());
                ID b = start(20, [](VP_INT) {});
                trace("M:rel_wai ready %s", er_str(rel_wai(b)).c_str());
                // The released dly_tsk and tslp_tsk each had 100 to go. Waiting 200 gives a
                // leftover timer the chance to fire and spoil the trace.
                OK(dly_tsk(200));
                trace("M:end");
            },
        .expected = {"0 A:slp E_RLWAI", "0 A:dly E_RLWAI", "0 A:tslp E_RLWAI", "0 A:wai_sem E_RLWAI",
                     "0 M:sem wtsk 0", "0 M:rel_wai dormant E_OBJ", "0 M:rel_wai ready E_OBJ", "200 M:end"},
    },
    {
        // A waiting task suspended is WAITING-SUSPENDED; the wait ends without running it, and
        // only the last rsm_tsk (or frsm_tsk) lets it run.
        .name = "suspend_waiting_task",
        .body =
            [] {
                OK(mk_sem(3, TA_TFIFO, 0, 1));
                ID a = start(10, [](VP_INT) { trace("A:wai_sem %s", er_str(wai_sem(3)).c_str()); });
                // The two states combine as bits: waiting 0x4 and suspended 0x8 give 0xc, and the
                // wait factor and object id stay readable.
                OK(sus_tsk(a));
                trace("M:%s", state_of(a).c_str());
                OK(sus_tsk(a));
                // The signal ends the wait, so 0xc becomes 0x8, but both suspensions still hold
                // the task back and its trace line does not appear yet.
                OK(sig_sem(3));
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:%s suscnt %u", state_of(a).c_str(), unsigned(r.suscnt));
                OK(rsm_tsk(a));
                trace("M:%s", state_of(a).c_str());
                // This removes the second suspension. The task outranks the main task, so it
                // reports E_OK before "M:after rsm".
                OK(rsm_tsk(a));
                trace("M:after rsm");

                ID b = start(10, [](VP_INT) { trace("B:slp %s", er_str(slp_tsk()).c_str()); });
                for (int i = 0; i < 3; i++)
                    OK(sus_tsk(b));
                // One frsm_tsk clears all three suspensions but not the sleep, so the state is
                // plain waiting and wup_tsk is still needed.
                OK(frsm_tsk(b));
                trace("M:%s", state_of(b).c_str());
                OK(wup_tsk(b));
                trace("M:rsm dormant %s", er_str(rsm_tsk(b)).c_str());

                ID e = start(10, [](VP_INT) { trace("E:slp %s", er_str(slp_tsk()).c_str()); });
                OK(sus_tsk(e));
                // A forced release also works on a suspended waiter. The E_RLWAI result is kept
                // for the task and seen only once rsm_tsk lets it run.
                OK(rel_wai(e));
                trace("M:%s", state_of(e).c_str());
                OK(rsm_tsk(e));

                ID c = start(20, [](VP_INT) { trace("C:run"); });
                OK(sus_tsk(c));
                trace("M:%s", state_of(c).c_str());
                // The suspended task is not in the running order, so this passes without "C:run";
                // it comes only at the settle() after rsm_tsk.
                settle();
                trace("M:rsm");
                OK(rsm_tsk(c));
                trace("M:frsm ready %s", er_str(frsm_tsk(c)).c_str());
                settle();

                ID d = start(20, [](VP_INT) {});
                for (int i = 0; i < int(TMAX_SUSCNT); i++)
                    OK(sus_tsk(d));
                trace("M:sus 256 %s", er_str(sus_tsk(d)).c_str());
            },
        .expected = {"0 M:stat=0xc wait=0x4 obj=3", "0 M:stat=0x8 suscnt 2", "0 M:stat=0x8", "0 A:wai_sem E_OK",
                     "0 M:after rsm", "0 M:stat=0x4 wait=0x1", "0 B:slp E_OK", "0 M:rsm dormant E_OBJ",
                     "0 M:stat=0x8", "0 E:slp E_RLWAI", "0 M:stat=0x8", "0 M:rsm", "0 M:frsm ready E_OBJ",
                     "0 C:run", "0 M:sus 256 E_QOVR"},
    },
    {
        // The state record for every kind of wait, with the object waited on.
        .name = "ref_tsk_states_and_wait_factors",
        .body =
            [] {
                mk_unsatisfiable_objects(TA_TFIFO, 1024, 800);
                // The main task holds mutex 8 to the end, so the "mtx" waiter has to wait for it.
                OK(loc_mtx(8));

                trace("self %s", state_of(TSK_SELF).c_str());
                ID d = task(20, [](VP_INT) {});
                trace("dormant %s", state_of(d).c_str());
                OK(act_tsk(d));
                trace("ready %s", state_of(d).c_str());
                OK(sus_tsk(d));
                trace("suspended %s", state_of(d).c_str());

                struct waiter {
                    const char* what;
                    std::function<void()> wait;
                };
                // Lambdas without captures can name these because they are static. Static storage
                // also keeps the addresses good while the tasks sit in their waits.
                static VP_INT data;
                static T_MSG* msg;
                static FLGPTN ptn;
                static VP got;
                // Sending and receiving on a data queue are separate wait factors, 0x10 and 0x20,
                // so each has its own row and its own queue, 5 and 6.
                const waiter waiters[] = {
                    {"slp", [] { slp_tsk(); }},
                    {"dly", [] { dly_tsk(1000); }},
                    {"sem", [] { wai_sem(3); }},
                    {"flg", [] { wai_flg(4, 0x5, TWF_ORW, &ptn); }},
                    {"sdtq", [] { snd_dtq(5, 1); }},
                    {"rdtq", [] { rcv_dtq(6, &data); }},
                    {"mbx", [] { rcv_mbx(7, &msg); }},
                    {"mtx", [] { loc_mtx(8); }},
                    {"mpf", [] { get_mpf(9, &got); }},
                    {"mpl", [] { get_mpl(10, 800, &got); }},
                };
                for (const waiter& w : waiters) {
                    // At priority 10 the task runs into its wait before start() returns, so its
                    // state can be read straight away.
                    ID t = start(10, [&w](VP_INT) { w.wait(); });
                    trace("%s %s", w.what, state_of(t).c_str());
                    T_RTSK r{};
                    OK(ref_tsk(t, &r));
                    // The comparison goes through std::string because comparing two const char*
                    // values would compare addresses and not text.
                    if (w.what == std::string("flg"))
                        trace("flg waiptn 0x%x wfmode %u", unsigned(r.waiptn), unsigned(r.wfmode));
                    if (w.what == std::string("mpl"))
                        trace("mpl blksz %zu", size_t(r.blksz));
                }
                // d has stayed suspended since the start of the body. Its priority was never
                // changed, so the current, base and initial values are all 20.
                T_RTSK r{};
                OK(ref_tsk(d, &r));
                trace("record pri %d bpri %d ipri %d stksz %zu", int(r.tskpri), int(r.tskbpri), int(r.itskpri),
                      size_t(r.stksz));
            },
        .expected = {"0 self stat=0x1",
                     "0 dormant stat=0x10",
                     "0 ready stat=0x2",
                     "0 suspended stat=0x8",
                     "0 slp stat=0x4 wait=0x1",
                     "0 dly stat=0x4 wait=0x2",
                     "0 sem stat=0x4 wait=0x4 obj=3",
                     "0 flg stat=0x4 wait=0x8 obj=4",
                     "0 flg waiptn 0x5 wfmode 1",
                     "0 sdtq stat=0x4 wait=0x10 obj=5",
                     "0 rdtq stat=0x4 wait=0x20 obj=6",
                     "0 mbx stat=0x4 wait=0x40 obj=7",
                     "0 mtx stat=0x4 wait=0x80 obj=8",
                     "0 mpf stat=0x4 wait=0x2000 obj=9",
                     "0 mpl stat=0x4 wait=0x4000 obj=10",
                     "0 mpl blksz 800",
                     "0 record pri 20 bpri 20 ipri 20 stksz 4096"},
    },
    {
        // Dispatching disabled: a ready higher task waits for ena_dsp; a wait is refused.
        .name = "dis_dsp_defers_dispatch",
        .body =
            [] {
                OK(dis_dsp());
                trace("M:sns_dsp %d", int(sns_dsp()));
                // H is made ready here but cannot take over, so the main task goes on to its next
                // two lines first.
                start(10, [](VP_INT) { trace("H:run"); });
                trace("M:slp %s", er_str(slp_tsk()).c_str());
                trace("M:dly %s", er_str(dly_tsk(1)).c_str());
                // The held-back dispatch takes place inside this call, which puts "H:run" before
                // the second sns_dsp line.
                OK(ena_dsp());
                trace("M:sns_dsp %d", int(sns_dsp()));
            },
        .expected = {"0 M:sns_dsp 1", "0 M:slp E_CTX", "0 M:dly E_CTX", "0 H:run", "0 M:sns_dsp 0"},
    },
    {
        // chg_pri of a task waiting on a priority-ordered queue moves it in the queue.
        .name = "chg_pri_reorders_wait_queue",
        .body =
            [] {
                // The two semaphores differ in queue order: 3 serves waiters by priority and 4 by
                // arrival, so the same steps must give opposite results.
                OK(mk_sem(3, TA_TPRI, 0, 5));
                OK(mk_sem(4, TA_TFIFO, 0, 5));
                ID a = start(12, [](VP_INT) { trace("A:%s", er_str(wai_sem(3)).c_str()); });
                ID b = start(13, [](VP_INT) { trace("B:%s", er_str(wai_sem(3)).c_str()); });
                // B moves from 13 to 11 and so passes A at 12; the first signal goes to B.
                OK(chg_pri(b, 11));
                OK(sig_sem(3));
                OK(sig_sem(3));
                ID c = start(12, [](VP_INT) { trace("C:%s", er_str(wai_sem(4)).c_str()); });
                ID d = start(13, [](VP_INT) { trace("D:%s", er_str(wai_sem(4)).c_str()); });
                // D gets the same rise to 11, but a FIFO queue ignores priority, so C, which came
                // first, is still served first.
                OK(chg_pri(d, 11));
                OK(sig_sem(4));
                OK(sig_sem(4));
                (void)a;
                (void)c;
            },
        .expected = {"0 B:E_OK", "0 A:E_OK", "0 C:E_OK", "0 D:E_OK"},
    },
    {
        // Activations queued while a task started by sta_tsk runs give further runs with exinf as
        // the argument; the running task may not suspend itself while it may not be dispatched.
        .name = "queued_activations_after_sta_tsk_and_self_suspension_refused",
        .body =
            [] {
                const ID a = task(20, [](VP_INT arg) { trace("A:run %d", int(arg)); }, TA_HLNG, 7);
                OK(sta_tsk(a, 42));
                // A is ready but has not run, so both activations are queued behind the start with
                // 42, giving the arguments 42, 7, 7.
                OK(act_tsk(a));
                OK(act_tsk(a));
                trace("M:sta running %s", er_str(sta_tsk(a, 1)).c_str());
                // Suspending the caller would need a switch to another task, which is barred both
                // here and under loc_cpu, so each attempt gives E_CTX and the main task runs on.
                OK(dis_dsp());
                trace("M:sus self, dispatch disabled %s", er_str(sus_tsk(TSK_SELF)).c_str());
                OK(ena_dsp());
                OK(loc_cpu());
                trace("M:sus self, CPU locked %s", er_str(sus_tsk(TSK_SELF)).c_str());
                OK(unl_cpu());
                // The wait lets all three runs finish at time 0. The record read at time 1 then
                // shows a dormant task with an empty activation queue.
                OK(dly_tsk(1));
                T_RTSK r{};
                OK(ref_tsk(a, &r));
                trace("M:A stat 0x%x actcnt %u", unsigned(r.tskstat), unsigned(r.actcnt));
            },
        .expected = {"0 M:sta running E_OBJ", "0 M:sus self, dispatch disabled E_CTX", "0 M:sus self, CPU locked E_CTX",
                     "0 A:run 42", "0 A:run 7", "0 A:run 7", "1 M:A stat 0x10 actcnt 0"},
    },
};

// Each table entry becomes a test of its own, named through scenario_name, so a new scenario needs
// only a new entry above.
INSTANTIATE_TEST_SUITE_P(task, scenario_test, testing::ValuesIn(task_scenarios), scenario_name);

} // namespace kernel_task_test
} // namespace ktest
