// What the diagnostics read: the ready queue, the timer queue, each task's statistics, each
// object's creation record and waiters.
#include <gtest/gtest.h>

#include <cstddef>

#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"

namespace diag_test {

// With the default TA_ACT the task is ready as soon as it is created, so one of higher priority
// than the caller runs before this returns.
ID make_task(PRI pri, TASK_FP fn, VP_INT exinf = 0, ATR atr = TA_ACT)
{
    T_CTSK c{.tskatr = atr, .exinf = exinf, .task = fn, .itskpri = pri, .stksz = 1024, .stk = nullptr};
    return acre_tsk(&c);
}

TEST(kernel_diag, diagnostics)
{
    // The body runs at priority 16, ahead of the tasks at 20 and 30, so none of them runs until
    // the body itself waits.
    sim::run_in_task([] {
        ID a = make_task(20, [](VP_INT) { dly_tsk(100); });
        // Ten reads at 100 ns are the 1000 expected of runtim below.
        ID b = make_task(20, [](VP_INT) {
            for (int i = 0; i < 10; i++)
                readl(sim::INTC_BASE + sim::INTC_ENABLE); // 100 ns each
        });
        // Created without TA_ACT, so it joins the ready queue only through act_tsk.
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
        // Lets the others run: a starts its delay, b does its reads and ends, c goes to sleep.
        dly_tsk(1);
        T_VTMQ tmq[4] = {};
        n = vref_tmq(tmq, 4);
        // Only a is left on the timer queue: the body's own delay is over and slp_tsk waits
        // without a time limit.
        ASSERT_EQ(n, 1);
        EXPECT_EQ(tmq[0].kind, TTMQ_TSK);
        EXPECT_EQ(tmq[0].id, a);
        // The body's delay of 1 and a's delay of 100 began in the same tick, so 99 remain when the
        // body wakes.
        EXPECT_EQ(tmq[0].lefttim, 99u);
        T_VTSKSTAT st{};
        ASSERT_EQ(vref_tskstat(b, &st), E_OK);
        // b never waits, so a single dispatch carries it from start to end.
        EXPECT_EQ(st.dispatches, 1u);
        EXPECT_EQ(st.runtim, 1000u);
        EXPECT_EQ(st.stksz, 1024u);
        EXPECT_EQ(st.stkuse, TSTK_UNKNOWN);
        T_CSEM cs{.sematr = TA_TPRI, .isemcnt = 0, .maxsem = 1};
        ID s = acre_sem(&cs);
        // A lambda passed as a plain function pointer cannot capture, so the semaphore's ID
        // reaches the tasks through a static.
        static ID sem;
        sem = s;
        make_task(25, [](VP_INT) { wai_sem(sem); });
        make_task(22, [](VP_INT) { wai_sem(sem); });
        // Both tasks find the count at 0 and wait; the one at 22 runs first and heads the queue
        // although it was created second.
        dly_tsk(1);
        n = vref_waiters(TOBJ_SEM, s, ids, 8);
        ASSERT_EQ(n, 2);
        T_RTSK r{};
        ref_tsk(ids[0], &r);
        EXPECT_EQ(r.tskpri, 22);
        // Only one semaphore has been created, so the next ID does not exist.
        EXPECT_EQ(vref_waiters(TOBJ_SEM, s + 1, ids, 8), E_NOEXS);
    });
}

// The creation checks refuse a null handler, and the address of this one is compared with the
// entry that vref_obj reports.
void nop_handler(VP_INT) {}

// Every kind of object as vref_obj describes it (its creation record and live count), and the
// queues vref_waiters reads; an object that does not exist gives E_NOEXS and an empty record.
TEST(kernel_diag, diagnostics_of_every_kind_of_object)
{
    sim::run_in_task([] {
        // Room for exactly the pool described below: four blocks of 32 bytes.
        alignas(8) static std::byte mpf_mem[128];
        static VP_INT dtq_mem[4];
        T_CSEM csem{.sematr = TA_TPRI, .isemcnt = 2, .maxsem = 3};
        T_CFLG cflg{.flgatr = TA_WMUL, .iflgptn = 0x5};
        T_CDTQ cdtq{.dtqatr = TA_TFIFO, .dtqcnt = 4, .dtq = dtq_mem};
        // With no room at all, a send waits unless a receiver is already there, which gives the
        // test a sender that is sure to block.
        T_CDTQ cdtq0{.dtqatr = TA_TFIFO, .dtqcnt = 0, .dtq = nullptr};
        T_CMBX cmbx{.mbxatr = TA_MPRI, .maxmpri = 7, .mprihd = nullptr};
        T_CMTX cmtx{.mtxatr = TA_CEILING, .ceilpri = 5};
        T_CMPF cmpf{.mpfatr = TA_TFIFO, .blkcnt = 4, .blksz = 32, .mpf = mpf_mem};
        T_CMPL cmpl{.mplatr = TA_TFIFO, .mplsz = 128, .mpl = nullptr};
        T_CCYC ccyc{.cycatr = TA_STA, .exinf = 7, .cychdr = nop_handler, .cyctim = 10, .cycphs = 3};
        T_CALM calm{.almatr = TA_HLNG, .exinf = 8, .almhdr = nop_handler};
        // The queue without room is created first so that dtq gets the higher ID; the loop below
        // needs e.id + 1 to be unused for every object in the table.
        ID dtq0 = acre_dtq(&cdtq0), dtq = acre_dtq(&cdtq), sem = acre_sem(&csem), flg = acre_flg(&cflg);
        ID mbx = acre_mbx(&cmbx), mtx = acre_mtx(&cmtx), mpf = acre_mpf(&cmpf), mpl = acre_mpl(&cmpl);
        ID cyc = acre_cyc(&ccyc), alm = acre_alm(&calm);
        static ID sender;
        sender = dtq0;
        // Priority 10 is above the body's 16, so the task is already in the send queue when
        // make_task returns.
        ID t = make_task(10, [](VP_INT) { snd_dtq(sender, 1); }, 9); // waits at once to send
        // This and the calls below move each live count away from its initial value: the semaphore
        // goes from 2 to 1, the flag from 0x5 to 0xd, the fixed pool from 4 free blocks to 3, and
        // the variable pool from 128 free bytes to 88.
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
        // The values follow the order of T_VOBJ: attributes, exinf, entry, init, max, area, count.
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
            // The task's entry is an unnamed lambda, so there is no address to compare it with.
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
            // Spoils the record so that the check after the failed call shows it was really
            // cleared.
            r.atr = 1;
            EXPECT_EQ(vref_obj(e.kind, e.id + 1, &r), E_NOEXS);
            EXPECT_EQ(r.atr, 0u);
        }
        T_VOBJ r{};
        EXPECT_EQ(vref_obj(TOBJ_SDTQ, dtq, &r), E_PAR);

        ID ids[2] = {};
        for (const expect& e : table) {
            if (e.kind == TOBJ_TSK || e.kind == TOBJ_CYC || e.kind == TOBJ_ALM)
                continue;
            SCOPED_TRACE(e.kind);
            EXPECT_EQ(vref_waiters(e.kind, e.id, ids, 2), 0);
            EXPECT_EQ(vref_waiters(e.kind, e.id + 1, ids, 2), E_NOEXS);
        }
        // The waiting task is a sender, so the receive queue of the same object is empty.
        EXPECT_EQ(vref_waiters(TOBJ_DTQ, dtq0, ids, 2), 0);
        ASSERT_EQ(vref_waiters(TOBJ_SDTQ, dtq0, ids, 2), 1);
        EXPECT_EQ(ids[0], t);
        EXPECT_EQ(vref_waiters(TOBJ_CYC, cyc, ids, 2), E_PAR);
    });
}

} // namespace diag_test
