// Synchronisation and communication: semaphores, event flags, data queues, mailboxes, mutexes.
// Waiters are mostly of higher priority than the body, so each release shows in the trace at
// the moment it happens.
#include "sim/kernel/kernel_test_scenario.h"

#include <string>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/regs.h"

namespace ktest {
namespace kernel_sync_test {

// Exercises semaphores, event flags, data queues, mailboxes and mutexes through a body that
// creates objects, starts tasks that block on them, then signals, sends, unlocks or deletes and
// compares the trace. Tasks at priorities 8 to 12 normally run as soon as they are started or
// released, so their lines come before the body's next one. Tasks at 18 and 20 rank below the body
// and need settle to get their turn, unless a waiter lends them its priority. Object ids recur
// across scenarios, so each one needs a kernel where they are free.
const scenario sync_scenarios[] = {
    // ---- Semaphores ----------------------------------------------------------------------------
    {
        .name = "sem_fifo_and_priority_queues",
        .body =
            [] {
                // Both semaphores start at 0 with a maximum of 3, so the tasks block at once and
                // the later overflow is reached after three unclaimed signals.
                OK(mk_sem(3, TA_TFIFO, 0, 3));
                OK(mk_sem(4, TA_TPRI, 0, 3));
                for (ID sem : {3, 4}) {
                    // Arrival order A, B, C differs from priority order B, C, A, so the two queue
                    // kinds give different traces. The lambda copies name and sem because the
                    // tasks are still waiting after the loop variables are gone.
                    for (auto [name, pri] : {std::pair{"A", 12}, {"B", 10}, {"C", 11}})
                        start(pri, [name = name, sem](VP_INT) { trace("%s:sem%d %s", name, int(sem), er_str(wai_sem(sem)).c_str()); });
                    T_RSEM r{};
                    OK(ref_sem(sem, &r));
                    trace("M:sem%d first waiter is %s", int(sem), r.wtskid == 0 ? "none" : "set");
                    // Each signal goes straight to one waiter, so the count is still 0 after the
                    // three of them.
                    for (int i = 0; i < 3; i++)
                        OK(sig_sem(sem));
                }
                // With no waiters left, these three signals stay in the count and bring it to the
                // maximum of 3. The fourth is refused with E_QOVR and must leave the count at 3.
                OK(sig_sem(3));
                OK(sig_sem(3));
                OK(sig_sem(3));
                trace("M:sig over max %s", er_str(sig_sem(3)).c_str());
                T_RSEM r{};
                OK(ref_sem(3, &r));
                trace("M:semcnt %u", unsigned(r.semcnt));
                // Takes the three units through the polling, the plain and the timed call. None
                // has to wait, as a unit is there each time; the next poll finds 0.
                OK(pol_sem(3));
                OK(wai_sem(3));
                OK(twai_sem(3, 10));
                trace("M:pol empty %s", er_str(pol_sem(3)).c_str());
            },
        .expected = {"0 M:sem3 first waiter is set", "0 A:sem3 E_OK", "0 B:sem3 E_OK", "0 C:sem3 E_OK",
                     "0 M:sem4 first waiter is set", "0 B:sem4 E_OK", "0 C:sem4 E_OK", "0 A:sem4 E_OK",
                     "0 M:sig over max E_QOVR", "0 M:semcnt 3", "0 M:pol empty E_TMOUT"},
    },

    // ---- Event flags ---------------------------------------------------------------------------
    {
        // TA_CLR with several waiters: a set releases the first waiter in queue order whose
        // condition holds, with the pattern as set, clears the pattern and stops; the waiters
        // behind it keep waiting even when the pattern satisfied them too.
        .name = "flg_clear_releases_the_first_satisfied_waiter_only",
        .body =
            [] {
                OK(mk_flg(4, TA_WMUL | TA_CLR));
                // What one waiter asks for. A and B are content with a single bit, while C needs
                // both bits of 0x6 at once.
                struct w {
                    const char* name;
                    FLGPTN ptn;
                    MODE mode;
                };
                // All three tasks share priority 10, so they queue in the order A, B, C. Each
                // lambda holds its own copy of x, because the list elements do not outlive the
                // loop.
                for (const w& x : {w{"A", 0x1, TWF_ORW}, w{"B", 0x2, TWF_ORW}, w{"C", 0x6, TWF_ANDW}}) {
                    start(10, [x](VP_INT) {
                        FLGPTN got = 0;
                        ER er = wai_flg(4, x.ptn, x.mode, &got);
                        trace("%s:%s 0x%x", x.name, er_str(er).c_str(), unsigned(got));
                    });
                }
                // 0x3 satisfies A (0x1) and B (0x2). A comes first, sees 0x3 and clears the
                // pattern, so B is still waiting and the flag reads 0x0.
                OK(set_flg(4, 0x3));
                T_RFLG r{};
                OK(ref_flg(4, &r));
                trace("M:flg 0x%x waiter %s", unsigned(r.flgptn), r.wtskid ? "yes" : "no");
                // 0x4 alone satisfies neither B (0x2) nor C (both bits of 0x6), so nothing is
                // cleared and the bit stays for the next set.
                OK(set_flg(4, 0x4));
                OK(ref_flg(4, &r));
                trace("M:flg 0x%x", unsigned(r.flgptn));
                // Adds to the 0x4 left before, giving 0x6. B and C are both satisfied now; B is
                // first, receives 0x6 and clears it, so C goes on waiting.
                OK(set_flg(4, 0x2));
                OK(ref_flg(4, &r));
                trace("M:flg 0x%x waiter %s", unsigned(r.flgptn), r.wtskid ? "yes" : "no");
                // With B gone, C is the only waiter and gets its full pattern in one set.
                OK(set_flg(4, 0x6));
                OK(ref_flg(4, &r));
                trace("M:flg 0x%x waiter %s", unsigned(r.flgptn), r.wtskid ? "yes" : "no");
            },
        .expected = {"0 A:E_OK 0x3", "0 M:flg 0x0 waiter yes", "0 M:flg 0x4", "0 B:E_OK 0x6",
                     "0 M:flg 0x0 waiter yes", "0 C:E_OK 0x6", "0 M:flg 0x0 waiter no"},
    },
    {
        .name = "flg_and_or_waits",
        .body =
            [] {
                // Without TA_CLR a release leaves the pattern standing, so bits collect over
                // several sets and one set could serve several waiters.
                OK(mk_flg(4, TA_WMUL));
                start(10, [](VP_INT) {
                    FLGPTN got = 0;
                    ER er = wai_flg(4, 0x3, TWF_ANDW, &got);
                    trace("AND:%s 0x%x", er_str(er).c_str(), unsigned(got));
                });
                start(10, [](VP_INT) {
                    FLGPTN got = 0;
                    ER er = wai_flg(4, 0x3, TWF_ORW, &got);
                    trace("OR:%s 0x%x", er_str(er).c_str(), unsigned(got));
                });
                trace("M:set 0x1");
                // 0x1 is enough for the OR wait, which returns 0x1, but not for the AND wait on
                // 0x3, which started first and keeps waiting.
                OK(set_flg(4, 0x1));
                trace("M:set 0x2");
                // The earlier 0x1 is still set, so the pattern becomes 0x3 and the AND wait ends
                // with that value.
                OK(set_flg(4, 0x2));
                // The argument names the bits to keep, not the bits to clear: 0x3 & ~0x1 leaves
                // 0x2.
                OK(clr_flg(4, ~FLGPTN(0x1)));
                T_RFLG r{};
                OK(ref_flg(4, &r));
                trace("M:flg 0x%x", unsigned(r.flgptn));
                FLGPTN got = 0;
                // With 0x2 set, the AND poll on 0x3 fails while the OR poll below succeeds and
                // reports the whole pattern, 0x2.
                trace("M:pol AND 0x3 %s", er_str(pol_flg(4, 0x3, TWF_ANDW, &got)).c_str());
                ER er = pol_flg(4, 0x3, TWF_ORW, &got);
                trace("M:pol OR 0x3 %s 0x%x", er_str(er).c_str(), unsigned(got));
                // TA_WSGL admits one waiter. S1 takes that place, so S2 is refused with E_ILUSE at
                // once and its line appears before S1's, which waits for the set.
                OK(mk_flg(5, TA_WSGL));
                start(10, [](VP_INT) {
                    FLGPTN g = 0;
                    trace("S1:%s", er_str(wai_flg(5, 0x1, TWF_ORW, &g)).c_str());
                });
                start(10, [](VP_INT) {
                    FLGPTN g = 0;
                    trace("S2:%s", er_str(wai_flg(5, 0x1, TWF_ORW, &g)).c_str());
                });
                OK(set_flg(5, 0x1));
            },
        .expected = {"0 M:set 0x1", "0 OR:E_OK 0x1", "0 M:set 0x2", "0 AND:E_OK 0x3", "0 M:flg 0x2",
                     "0 M:pol AND 0x3 E_TMOUT", "0 M:pol OR 0x3 E_OK 0x2", "0 S2:E_ILUSE", "0 S1:E_OK"},
    },

    // ---- Data queues ---------------------------------------------------------------------------
    {
        // Senders blocked on a full queue enter it in order as room appears; data keeps its order.
        .name = "dtq_blocking_send_and_receive_order",
        .body =
            [] {
                OK(mk_dtq(5, TA_TFIFO, 2));
                OK(psnd_dtq(5, 1));
                OK(snd_dtq(5, 2));
                // The queue holds 1 and 2, its full capacity, so the poll fails and the value 3 is
                // not stored. The 3 received later comes from task A.
                trace("M:psnd full %s", er_str(psnd_dtq(5, 3)).c_str());
                start(10, [](VP_INT) { trace("A:snd 3 %s", er_str(snd_dtq(5, 3)).c_str()); });
                start(10, [](VP_INT) { trace("B:snd 4 %s", er_str(snd_dtq(5, 4)).c_str()); });
                T_RDTQ r{};
                OK(ref_dtq(5, &r));
                // The count covers only the two stored entries; the data of the waiting senders A
                // and B is not part of it.
                trace("M:count %u sender %s", unsigned(r.sdtqcnt), r.stskid ? "yes" : "no");
                // Each of the first two receives frees a slot that a waiting sender's data fills
                // at once: taking 1 lets in 3, taking 2 lets in 4. The sender runs inside rcv_dtq,
                // so its line precedes the body's line for the value taken.
                for (int i = 0; i < 4; i++) {
                    VP_INT d = 0;
                    OK(rcv_dtq(5, &d));
                    trace("M:rcv %d", int(d));
                }
                VP_INT d = 0;
                trace("M:prcv empty %s", er_str(prcv_dtq(5, &d)).c_str());
                for (const char* name : {"R1", "R2"})
                    start(10, [name](VP_INT) {
                        VP_INT x = 0;
                        ER er = rcv_dtq(5, &x);
                        trace("%s:%s %d", name, er_str(er).c_str(), int(x));
                    });
                OK(ref_dtq(5, &r));
                trace("M:receiver %s", r.rtskid ? "yes" : "no");
                // Two receivers wait in order of arrival, so 7 goes to R1 and 8 to R2 without
                // being stored. The polling send succeeds for the same reason.
                OK(snd_dtq(5, 7));
                OK(psnd_dtq(5, 8));
            },
        .expected = {"0 M:psnd full E_TMOUT", "0 M:count 2 sender yes", "0 A:snd 3 E_OK", "0 M:rcv 1",
                     "0 B:snd 4 E_OK", "0 M:rcv 2", "0 M:rcv 3", "0 M:rcv 4", "0 M:prcv empty E_TMOUT",
                     "0 M:receiver yes", "0 R1:E_OK 7", "0 R2:E_OK 8"},
    },
    {
        // A zero-capacity queue is a rendezvous: a send waits for a receiver.
        .name = "dtq_zero_capacity",
        .body =
            [] {
                OK(mk_dtq(5, TA_TFIFO, 0));
                // With no slot and no receiver, a polling send has nowhere to put its value and
                // fails; the value 1 is not kept.
                trace("M:psnd no receiver %s", er_str(psnd_dtq(5, 1)).c_str());
                start(10, [](VP_INT) { trace("A:snd %s", er_str(snd_dtq(5, 2)).c_str()); });
                VP_INT d = 0;
                // Takes 2 directly from the waiting sender A, which is released inside the call
                // and traces before the body.
                OK(rcv_dtq(5, &d));
                trace("M:rcv %d", int(d));
                start(10, [](VP_INT) {
                    VP_INT x = 0;
                    ER er = rcv_dtq(5, &x);
                    trace("R:%s %d", er_str(er).c_str(), int(x));
                });
                // The polling send succeeds this time because R is already waiting. Nothing stays
                // behind, so the poll after it finds the queue empty.
                OK(psnd_dtq(5, 3));
                trace("M:prcv %s", er_str(prcv_dtq(5, &d)).c_str());
            },
        .expected = {"0 M:psnd no receiver E_TMOUT", "0 A:snd E_OK", "0 M:rcv 2", "0 R:E_OK 3",
                     "0 M:prcv E_TMOUT"},
    },
    {
        // fsnd_dtq drops the oldest entry of a full queue and never waits; it hands straight to a
        // waiting receiver; a queue without room for even one entry cannot take a forced send.
        .name = "dtq_forced_send",
        .body =
            [] {
                OK(mk_dtq(5, TA_TFIFO, 2));
                // Four forced sends into two slots: 3 pushes out 1 and 4 pushes out 2, so the
                // count stays 2 and the loop below reads 3 and 4.
                OK(fsnd_dtq(5, 1));
                OK(fsnd_dtq(5, 2));
                OK(fsnd_dtq(5, 3));
                OK(fsnd_dtq(5, 4));
                T_RDTQ r{};
                OK(ref_dtq(5, &r));
                trace("M:count %u", unsigned(r.sdtqcnt));
                VP_INT d = 0;
                while (prcv_dtq(5, &d) == E_OK)
                    trace("M:rcv %d", int(d));
                start(10, [](VP_INT) {
                    VP_INT x = 0;
                    ER er = rcv_dtq(5, &x);
                    trace("R:%s %d", er_str(er).c_str(), int(x));
                });
                // The loop above has emptied the queue and R waits, so 9 reaches R without being
                // stored.
                OK(fsnd_dtq(5, 9));
                OK(mk_dtq(6, TA_TFIFO, 0));
                trace("M:fsnd zero capacity %s", er_str(fsnd_dtq(6, 1)).c_str());
            },
        .expected = {"0 M:count 2", "0 M:rcv 3", "0 M:rcv 4", "0 R:E_OK 9", "0 M:fsnd zero capacity E_ILUSE"},
    },
    {
        // Priority-ordered senders: the highest waiting sender's data enters first.
        .name = "dtq_priority_senders",
        .body =
            [] {
                // One slot, filled by the next line, makes both senders wait. Each sends its own
                // priority as data, so the values received show who was served.
                OK(mk_dtq(5, TA_TPRI, 1));
                OK(snd_dtq(5, 1));
                start(12, [](VP_INT) { trace("A:%s", er_str(snd_dtq(5, 12)).c_str()); });
                start(10, [](VP_INT) { trace("B:%s", er_str(snd_dtq(5, 10)).c_str()); });
                // Taking 1 lets in B's 10, though A queued earlier; taking 10 lets in A's 12. The
                // third receive finds no sender left to release.
                for (int i = 0; i < 3; i++) {
                    VP_INT d = 0;
                    OK(rcv_dtq(5, &d));
                    trace("M:rcv %d", int(d));
                }
            },
        .expected = {"0 B:E_OK", "0 M:rcv 1", "0 A:E_OK", "0 M:rcv 10", "0 M:rcv 12"},
    },

    // ---- Mailboxes -----------------------------------------------------------------------------
    {
        .name = "mbx_message_priority_and_fifo",
        .body =
            [] {
                // Priorities from 1 to 8 are accepted here; the sends of 0 and 9 at the end test
                // both sides of that range.
                OK(mk_mbx(7, TA_MPRI, 8));
                OK(mk_mbx(8, TA_MFIFO));
                // A mailbox passes addresses and does not copy messages, so each message must stay
                // alive and untouched until it has been received. Static storage ensures the
                // first.
                static T_MSG_PRI m[5];
                // Two pairs of equal priorities show that ties keep sending order. The expected
                // order is m1, m3 (priority 1), m2 (2), m0, m4 (3).
                const PRI pri[] = {3, 1, 2, 1, 3};
                for (int i = 0; i < 5; i++) {
                    m[i].msgpri = pri[i];
                    OK(snd_mbx(7, &m[i].msgque));
                }
                T_RMBX r{};
                OK(ref_mbx(7, &r));
                // Only the header's address was sent. The cast back to T_MSG_PRI holds because
                // msgque is the first member; the difference to m then gives the message's index.
                trace("M:head is m%d", int(reinterpret_cast<T_MSG_PRI*>(r.pk_msg) - m));
                for (int i = 0; i < 5; i++) {
                    T_MSG* got = nullptr;
                    OK(rcv_mbx(7, &got));
                    auto* mp = reinterpret_cast<T_MSG_PRI*>(got);
                    trace("M:rcv m%d pri %d", int(mp - m), int(mp->msgpri));
                }
                static T_MSG f[3];
                for (auto& x : f)
                    OK(snd_mbx(8, &x));
                for (int i = 0; i < 3; i++) {
                    T_MSG* got = nullptr;
                    OK(prcv_mbx(8, &got));
                    trace("M:fifo f%d", int(got - f));
                }
                T_MSG* got = nullptr;
                trace("M:prcv empty %s", er_str(prcv_mbx(8, &got)).c_str());
                start(10, [](VP_INT) {
                    T_MSG* x = nullptr;
                    ER er = rcv_mbx(8, &x);
                    trace("R:%s f%d", er_str(er).c_str(), int(x - f));
                });
                OK(ref_mbx(8, &r));
                trace("M:receiver %s", r.wtskid ? "yes" : "no");
                // f[2] may be sent again since it was received above. It goes straight to the
                // waiting R.
                OK(snd_mbx(8, &f[2]));
                // m[0] is out of the mailbox by now, so its priority may be changed. Doing that to
                // a queued message would upset the order of the queue.
                m[0].msgpri = 0;
                trace("M:pri 0 %s", er_str(snd_mbx(7, &m[0].msgque)).c_str());
                m[0].msgpri = 9;
                trace("M:pri over max %s", er_str(snd_mbx(7, &m[0].msgque)).c_str());
            },
        .expected = {"0 M:head is m1", "0 M:rcv m1 pri 1", "0 M:rcv m3 pri 1", "0 M:rcv m2 pri 2",
                     "0 M:rcv m0 pri 3", "0 M:rcv m4 pri 3", "0 M:fifo f0", "0 M:fifo f1", "0 M:fifo f2",
                     "0 M:prcv empty E_TMOUT", "0 M:receiver yes", "0 R:E_OK f2", "0 M:pri 0 E_PAR",
                     "0 M:pri over max E_PAR"},
    },

    // ---- Mutexes -------------------------------------------------------------------------------
    {
        // L holds X and Y; H1 waits for X, H2 for Y. L runs at the highest waiter's priority and
        // drops back step by step as it unlocks.
        .name = "mtx_inheritance_two_mutexes",
        .body =
            [] {
                OK(mk_mtx(8, TA_INHERIT));
                OK(mk_mtx(9, TA_INHERIT));
                // L runs below the body, so settle has to let it lock both mutexes and fall asleep
                // before H1 and H2 arrive. Otherwise they would find the mutexes free.
                ID l = start(20, [](VP_INT) {
                    OK(loc_mtx(8));
                    OK(loc_mtx(9));
                    OK(slp_tsk());
                    PRI p = 0;
                    OK(get_pri(TSK_SELF, &p));
                    trace("L:pri %d, unlock Y", int(p));
                    // Releasing Y takes away only H2's claim. H1 still waits for X, so L drops
                    // from 8 to 12 and not to its base of 20.
                    OK(unl_mtx(9));
                    OK(get_pri(TSK_SELF, &p));
                    trace("L:pri %d, unlock X", int(p));
                    OK(unl_mtx(8));
                    OK(get_pri(TSK_SELF, &p));
                    trace("L:pri %d", int(p));
                });
                settle();
                start(12, [](VP_INT) {
                    trace("H1:%s", er_str(loc_mtx(8)).c_str());
                    OK(unl_mtx(8));
                });
                PRI p = 0;
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
                start(8, [](VP_INT) {
                    trace("H2:%s", er_str(loc_mtx(9)).c_str());
                    OK(unl_mtx(9));
                });
                OK(get_pri(l, &p));
                T_RTSK r{};
                OK(ref_tsk(l, &r));
                // Only the current priority follows the waiters: 12 with H1 alone, 8 once H2 waits
                // as well. The base stays 20.
                trace("M:L pri %d base %d", int(r.tskpri), int(r.tskbpri));
                T_RMTX rm{};
                OK(ref_mtx(9, &rm));
                trace("M:Y owner %s waiter %s", rm.htskid == l ? "L" : "?", rm.wtskid ? "yes" : "no");
                // L wakes at the inherited priority 8, above the body, so it runs through both
                // unlocks inside this call. H2 and H1 run as they get their mutexes.
                OK(wup_tsk(l));
                // After the second unlock L is back at 20, below the body, so its last line needs
                // this turn.
                settle();
                trace("M:end");
            },
        .expected = {"0 M:L pri 12", "0 M:L pri 8 base 20", "0 M:Y owner L waiter yes", "0 L:pri 8, unlock Y",
                     "0 H2:E_OK", "0 L:pri 12, unlock X", "0 H1:E_OK", "0 L:pri 20", "0 M:end"},
    },
    {
        // A waiter that times out (or is released) no longer lends its priority to the owner.
        .name = "mtx_inheritance_undone_on_waiter_timeout",
        .body =
            [] {
                OK(mk_mtx(8, TA_INHERIT));
                ID l = start(20, [](VP_INT) {
                    OK(loc_mtx(8));
                    OK(slp_tsk());
                });
                settle();
                // H gives up after 5 ms and H2 waits without limit, so the two claims on L end at
                // different times and in different ways.
                start(10, [](VP_INT) { trace("H:%s", er_str(tloc_mtx(8, 5)).c_str()); });
                ID h2 = start(12, [](VP_INT) { trace("H2:%s", er_str(loc_mtx(8)).c_str()); });
                PRI p = 0;
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
                // During this delay H times out at 5, and L falls from 10 to 12, the priority of
                // the waiter that remains.
                OK(dly_tsk(10));
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
                // Ends the last wait from outside. H2 reports E_RLWAI, and L, with no waiter left,
                // returns to its base of 20 although it still holds the mutex.
                OK(rel_wai(h2));
                OK(get_pri(l, &p));
                trace("M:L pri %d", int(p));
            },
        .expected = {"0 M:L pri 10", "5 H:E_TMOUT", "10 M:L pri 12", "10 H2:E_RLWAI", "10 M:L pri 20"},
    },
    {
        // Inheritance passes along a chain of owners (H waits for N's mutex, N for L's) and is
        // taken back along it; a base priority set meanwhile counts only when it is the higher.
        .name = "mtx_inheritance_chain_and_base_priority",
        .body =
            [] {
                OK(mk_mtx(8, TA_INHERIT));
                OK(mk_mtx(9, TA_INHERIT));
                static ID l, n;
                // Returns the current priority first and the base priority second, so a trace can
                // tell an inherited value from a set one.
                auto pri = [](ID t) {
                    T_RTSK r{};
                    OK(ref_tsk(t, &r));
                    return std::pair{int(r.tskpri), int(r.tskbpri)};
                };
                l = start(20, [pri](VP_INT) {
                    OK(loc_mtx(8));
                    OK(slp_tsk());
                    trace("L:unlock X");
                    OK(unl_mtx(8));
                    trace("L:pri %d", pri(TSK_SELF).first);
                });
                settle();
                // N first takes Y and then blocks on X, which L holds. This makes it both an owner
                // and a waiter, the middle link of the chain.
                n = start(18, [](VP_INT) {
                    OK(loc_mtx(9));
                    trace("N:%s", er_str(loc_mtx(8)).c_str());
                    OK(unl_mtx(8));
                    OK(unl_mtx(9));
                });
                settle();
                trace("M:L %d N %d", pri(l).first, pri(n).first);
                // H waits for N's mutex, which lifts N from 18 to 10. N itself waits for L, so L
                // must rise to 10 too, though H does not wait for anything L holds.
                start(10, [](VP_INT) { trace("H:%s", er_str(tloc_mtx(9, 5)).c_str()); });
                trace("M:L %d N %d", pri(l).first, pri(n).first);
                // The new base is lower than the inherited 10, so only the base changes at first.
                // Once H has timed out, L follows N's 18 and not the old 20 or the new 25.
                OK(chg_pri(l, 25));
                trace("M:L %d base %d", pri(l).first, pri(l).second);
                OK(dly_tsk(10));
                trace("M:L %d N %d", pri(l).first, pri(n).first);
                // Now the base of 12 outranks the 18 inherited from N, so it sets the current
                // priority. It also lasts after the unlock, where L still reports 12.
                OK(chg_pri(l, 12));
                trace("M:L %d base %d", pri(l).first, pri(l).second);
                // At 12 L outranks the body and finishes inside this call. N gets X but stays at
                // 18, so its line comes only with the settle below.
                OK(wup_tsk(l));
                settle();
                trace("M:end");
            },
        .expected = {"0 M:L 18 N 18", "0 M:L 10 N 10", "0 M:L 10 base 25", "5 H:E_TMOUT", "10 M:L 18 N 18",
                     "10 M:L 12 base 12", "10 L:unlock X", "10 L:pri 12", "10 N:E_OK", "10 M:end"},
    },
    {
        // A task that ends holding a mutex gives it up: the first waiter gets it.
        .name = "mtx_released_when_owner_ends",
        .body =
            [] {
                OK(mk_mtx(8, TA_INHERIT));
                ID a = start(20, [](VP_INT) {
                    OK(loc_mtx(8));
                    OK(slp_tsk());
                    trace("A:ends holding");
                });
                settle();
                start(10, [](VP_INT) {
                    trace("H:%s", er_str(loc_mtx(8)).c_str());
                    trace("H:ends holding");
                });
                // A has inherited 10 from H, so it runs above the body and ends within this call.
                // H then gets the mutex, ends holding it as well, and with no further waiter the
                // owner reads 0.
                OK(wup_tsk(a));
                T_RMTX rm{};
                OK(ref_mtx(8, &rm));
                trace("M:owner %d waiter %d", int(rm.htskid), int(rm.wtskid));
                PRI p = 0;
                // The id still exists but its task is dormant and has no current priority to
                // report, which gives E_OBJ.
                trace("M:A dormant, get_pri %s", er_str(get_pri(a, &p)).c_str());
            },
        .expected = {"0 A:ends holding", "0 H:E_OK", "0 H:ends holding", "0 M:owner 0 waiter 0",
                     "0 M:A dormant, get_pri E_OBJ"},
    },
    {
        .name = "mtx_ownership_rules",
        .body =
            [] {
                OK(mk_mtx(8, TA_TPRI));
                trace("M:unl not locked %s", er_str(unl_mtx(8)).c_str());
                OK(loc_mtx(8));
                // A second lock by the owner is refused at once; the mutex does not nest, and
                // waiting for itself could never end.
                trace("M:loc twice %s", er_str(loc_mtx(8)).c_str());
                start(10, [](VP_INT) { trace("A:unl not owner %s", er_str(unl_mtx(8)).c_str()); });
                // A poll on a mutex held by another task yields E_TMOUT, while an unlock by a task
                // that does not own it yields E_ILUSE.
                start(10, [](VP_INT) { trace("A:ploc %s", er_str(ploc_mtx(8)).c_str()); });
                start(12, [](VP_INT) {
                    trace("B:loc %s", er_str(loc_mtx(8)).c_str());
                    OK(slp_tsk());
                });
                start(11, [](VP_INT) {
                    trace("C:loc %s", er_str(loc_mtx(8)).c_str());
                    OK(unl_mtx(8));
                });
                // B queued before C, but TA_TPRI gives the mutex to C at 11 first. C's own unlock
                // passes it on to B at 12, which then sleeps while holding it.
                OK(unl_mtx(8));
                // B now owns the mutex and sleeps: ending B gives the mutex to the next waiter.
                ID d = start(10, [](VP_INT) {
                    trace("D:loc %s", er_str(loc_mtx(8)).c_str());
                    OK(unl_mtx(8));
                });
                T_RMTX rm{};
                OK(ref_mtx(8, &rm));
                trace("M:owner %s", rm.htskid ? "set" : "none");
                // The owner read from ref_mtx is B. Terminating it hands the mutex to D, which
                // runs and unlocks it inside this call, so the next query finds no owner.
                OK(ter_tsk(rm.htskid));
                OK(ref_mtx(8, &rm));
                trace("M:owner %s", rm.htskid ? "set" : "none");
                (void)d;
            },
        .expected = {"0 M:unl not locked E_ILUSE", "0 M:loc twice E_ILUSE", "0 A:unl not owner E_ILUSE",
                     "0 A:ploc E_TMOUT", "0 C:loc E_OK", "0 B:loc E_OK", "0 M:owner set", "0 D:loc E_OK",
                     "0 M:owner none"},
    },

    // ---- Deletion wakes every waiter with E_DLT ------------------------------------------------
    {
        .name = "delete_wakes_waiters",
        .body =
            [] {
                mk_unsatisfiable_objects(TA_TFIFO, 512, 256);
                // The body holds the mutex itself, so the tloc_mtx of the mtx entry has to wait
                // like the other waits in the table.
                OK(loc_mtx(8));
                struct kind {
                    const char* name;
                    // Plain function pointers, so the lambdas in the table cannot capture
                    // anything. The variables that receive results are static for that reason.
                    ER (*wait)();
                    ER (*del)();
                };
                static VP_INT data;
                static T_MSG* msg;
                static FLGPTN ptn;
                static VP got;
                // The entries mix waits with and without a time limit. The data queue appears
                // twice, because waiting senders and waiting receivers are separate cases: id 5
                // for sending, id 6 for receiving.
                const kind kinds[] = {
                    {"sem", [] { return twai_sem(3, 100); }, [] { return del_sem(3); }},
                    {"flg", [] { return wai_flg(4, 1, TWF_ORW, &ptn); }, [] { return del_flg(4); }},
                    {"sdtq", [] { return snd_dtq(5, 1); }, [] { return del_dtq(5); }},
                    {"rdtq", [] { return trcv_dtq(6, &data, 100); }, [] { return del_dtq(6); }},
                    {"mbx", [] { return rcv_mbx(7, &msg); }, [] { return del_mbx(7); }},
                    {"mtx", [] { return tloc_mtx(8, 100); }, [] { return del_mtx(8); }},
                    {"mpf", [] { return get_mpf(9, &got); }, [] { return del_mpf(9); }},
                    {"mpl", [] { return tget_mpl(10, 400, &got, 100); }, [] { return del_mpl(10); }},
                };
                for (const kind& k : kinds) {
                    // Two waiters per object show that deletion releases all of them and not just
                    // the first. Holding k by reference is possible because kinds lives until the
                    // body ends, and the tasks finish when their object is deleted.
                    for (const char* who : {"A", "B"})
                        start(10, [&k, who](VP_INT) { trace("%s:%s %s", who, k.name, er_str(k.wait()).c_str()); });
                    trace("M:del %s", k.name);
                    OK(k.del());
                }
                // Waits past the 100 ms limits of the timed entries, so a time-out that survived
                // its wait would fall due before "M:end".
                OK(dly_tsk(200));
                trace("M:end");
            },
        .expected = {"0 M:del sem",  "0 A:sem E_DLT",  "0 B:sem E_DLT",  "0 M:del flg", "0 A:flg E_DLT",
                     "0 B:flg E_DLT", "0 M:del sdtq",   "0 A:sdtq E_DLT", "0 B:sdtq E_DLT", "0 M:del rdtq",
                     "0 A:rdtq E_DLT", "0 B:rdtq E_DLT", "0 M:del mbx",    "0 A:mbx E_DLT", "0 B:mbx E_DLT",
                     "0 M:del mtx",  "0 A:mtx E_DLT",  "0 B:mtx E_DLT",  "0 M:del mpf", "0 A:mpf E_DLT",
                     "0 B:mpf E_DLT", "0 M:del mpl",    "0 A:mpl E_DLT",  "0 B:mpl E_DLT", "200 M:end"},
    },
    {
        // A base priority above a ceiling is refused for a task that waits to lock that ceiling
        // mutex, as for one that holds it: it would get the mutex with a priority over the ceiling.
        .name = "mtx_ceiling_refuses_base_priority_of_a_waiter",
        .body =
            [] {
                T_CMTX c{.mtxatr = TA_CEILING, .ceilpri = 10};
                OK(cre_mtx(8, &c));
                // Locking raises the body to the ceiling of 10 at once, with no waiter needed. A
                // starts at the same priority and so does not preempt it.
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
                // Moves the body behind A in the ready queue of priority 10, so A runs and blocks
                // on the mutex. Without it A would not be waiting yet when its priority is
                // changed.
                OK(rot_rdq(10));
                trace("M:A waits %s", state_of(a).c_str());
                // 5 is higher than the ceiling of 10 and is refused while A waits; 10 equals the
                // ceiling and is allowed.
                trace("M:chg_pri over the ceiling %s", er_str(chg_pri(a, 5)).c_str());
                trace("M:chg_pri to the ceiling %s", er_str(chg_pri(a, 10)).c_str());
                // A gets the mutex while the body drops from the ceiling to its own lower
                // priority, so A's lines come before "M:end".
                OK(unl_mtx(8));
                trace("M:end");
            },
        .expected = {"0 M:A waits stat=0x4 wait=0x80 obj=8", "0 M:chg_pri over the ceiling E_ILUSE", "0 M:chg_pri to the ceiling E_OK",
                     "0 A:E_OK", "0 A:pri 10", "0 M:end"},
    },
};

// Turns the table into one gtest case per entry, named through scenario_name; a new scenario only
// needs an entry with a name of its own.
INSTANTIATE_TEST_SUITE_P(sync, scenario_test, testing::ValuesIn(sync_scenarios), scenario_name);

} // namespace kernel_sync_test
} // namespace ktest
