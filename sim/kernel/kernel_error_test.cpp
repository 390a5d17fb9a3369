// Exact error codes: bad and unused IDs, objects in the wrong state, bad parameters, counts that
// would overflow, illegal use, no free ID, and waits from a context that cannot wait.
//
// Each case runs on a fresh machine holding the same objects: task 2 (dormant, priority 20),
// semaphore 3 (0 of 1), event flag 4 (TA_WSGL), data queues 5 (2 entries) and 6 (none),
// mailbox 7 (TA_MPRI, priorities 1-5), mutex 8, fixed pool 9 (2 blocks), variable pool 10,
// cyclic handler 11, alarm handler 12.
#include "sim/kernel/kernel_test_scenario.h"

namespace ktest {
namespace kernel_error_test {

// Runs a table of service calls, each expected to give one exact error code. Every row becomes one
// parameterised test: its scenario body builds the common objects, calls the row's function and
// traces the result as text, which is compared with the expected line. A row first brings those
// objects into the state it needs, with its setup calls wrapped in OK, and returns only the code
// under test. Rows cannot capture anything, so what they share lives in globals.
alignas(16) uint8_t mpf_mem[64];
alignas(16) uint8_t mpl_mem[512];

// Returns at once, so a run of task 2 would be over as soon as it got the CPU. Rows that need the
// task not dormant rely on it staying ready behind the caller.
void idle_entry(VP_INT) {}
void nop_handler(VP_INT) {}

void make_objects()
{
    T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = idle_entry, .itskpri = 20, .stksz = 1024, .stk = nullptr};
    OK(cre_tsk(2, &t));
    // Starts empty with a maximum of 1, so one signal fills it and the second overflows.
    OK(mk_sem(3, TA_TFIFO, 0, 1));
    OK(mk_flg(4, TA_WSGL));
    OK(mk_dtq(5, TA_TFIFO, 2));
    // No capacity at all, which is what the forced send in fsnd_dtq_zero_capacity needs.
    OK(mk_dtq(6, TA_TFIFO, 0));
    // The highest message priority is 5, so the rows sending 0 and 6 lie just outside each end.
    OK(mk_mbx(7, TA_MPRI, 5));
    OK(mk_mtx(8, TA_INHERIT));
    // Two blocks of 32 bytes fill the 64 bytes of mpf_mem exactly; change the three numbers
    // together.
    T_CMPF f{.mpfatr = TA_TFIFO, .blkcnt = 2, .blksz = 32, .mpf = mpf_mem};
    OK(cre_mpf(9, &f));
    T_CMPL l{.mplatr = TA_TFIFO, .mplsz = sizeof mpl_mem, .mpl = mpl_mem};
    OK(cre_mpl(10, &l));
    T_CCYC c{.cycatr = TA_HLNG, .exinf = 0, .cychdr = nop_handler, .cyctim = 10, .cycphs = 0};
    OK(cre_cyc(11, &c));
    T_CALM a{.almatr = TA_HLNG, .exinf = 0, .almhdr = nop_handler};
    OK(cre_alm(12, &a));
}

// The call is a plain function pointer, so a row's lambda must be captureless. The name serves as
// scenario name, failure message and test name.
struct error_case {
    const char* name;
    ER (*call)();
    ER expected;
};

// Targets for output and message arguments. No row reads back what a call stores here.
T_MSG* g_msg;
FLGPTN g_ptn;
VP g_blk;
T_MSG_PRI g_msgpri;

// Calls fn until it fails; returns the failure (E_NOID when every ID is taken).
template <class F>
ER until_failure(F fn)
{
    // The bound ends the loop if creation never fails; the E_OK returned then mismatches E_NOID
    // and fails the row. It must stay above the number of free IDs in the largest table tried.
    for (int i = 0; i < 1000; i++) {
        ER_ID r = fn();
        if (r < 0)
            return r;
    }
    return E_OK;
}

// One buffer per possible pool ID, so pools that exist at the same time never share memory.
alignas(16) uint8_t many_mpf_mem[TMAX_MPFID][64];
alignas(16) uint8_t many_mpl_mem[TMAX_MPLID][256];

// Row order does not matter, since each row gets new objects. The IDs used as unused ones (20, 50,
// 60, 100) must stay within their table's limit and out of make_objects, or the row would get a
// different result than E_NOEXS.
const error_case error_cases[] = {
    // Bad IDs (out of range) and IDs not in use.
    {"act_tsk_negative", [] { return act_tsk(-1); }, E_ID},
    {"act_tsk_over_max", [] { return act_tsk(TMAX_TSKID + 1); }, E_ID},
    {"act_tsk_unused", [] { return act_tsk(50); }, E_NOEXS},
    {"ref_tsk_over_max", [] { T_RTSK r; return ref_tsk(TMAX_TSKID + 1, &r); }, E_ID},
    {"wai_sem_zero", [] { return wai_sem(0); }, E_ID},
    {"sig_sem_over_max", [] { return sig_sem(TMAX_SEMID + 1); }, E_ID},
    {"sig_sem_unused", [] { return sig_sem(60); }, E_NOEXS},
    {"del_sem_unused", [] { return del_sem(60); }, E_NOEXS},
    {"set_flg_zero", [] { return set_flg(0, 1); }, E_ID},
    {"set_flg_unused", [] { return set_flg(50, 1); }, E_NOEXS},
    {"snd_dtq_over_max", [] { return snd_dtq(TMAX_DTQID + 1, 1); }, E_ID},
    {"psnd_dtq_unused", [] { return psnd_dtq(20, 1); }, E_NOEXS},
    {"snd_mbx_over_max", [] { return snd_mbx(TMAX_MBXID + 1, &g_msgpri.msgque); }, E_ID},
    {"prcv_mbx_unused", [] { return prcv_mbx(20, &g_msg); }, E_NOEXS},
    {"loc_mtx_over_max", [] { return loc_mtx(TMAX_MTXID + 1); }, E_ID},
    {"ploc_mtx_unused", [] { return ploc_mtx(100); }, E_NOEXS},
    {"pget_mpf_over_max", [] { return pget_mpf(TMAX_MPFID + 1, &g_blk); }, E_ID},
    {"pget_mpf_unused", [] { return pget_mpf(20, &g_blk); }, E_NOEXS},
    {"pget_mpl_over_max", [] { return pget_mpl(TMAX_MPLID + 1, 16, &g_blk); }, E_ID},
    {"pget_mpl_unused", [] { return pget_mpl(20, 16, &g_blk); }, E_NOEXS},
    {"sta_cyc_over_max", [] { return sta_cyc(TMAX_CYCID + 1); }, E_ID},
    {"sta_cyc_unused", [] { return sta_cyc(20); }, E_NOEXS},
    {"sta_alm_over_max", [] { return sta_alm(TMAX_ALMID + 1, 1); }, E_ID},
    {"sta_alm_unused", [] { return sta_alm(20, 1); }, E_NOEXS},

    // Objects in the wrong state.
    {"cre_tsk_existing",
     [] {
         // The packet itself is valid, so only the taken ID can be the cause of the error.
         T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = idle_entry, .itskpri = 20, .stksz = 1024, .stk = nullptr};
         return cre_tsk(2, &t);
     },
     E_OBJ},
    {"cre_sem_existing", [] { return mk_sem(3, TA_TFIFO, 0, 1); }, E_OBJ},
    {"del_tsk_not_dormant", [] { OK(act_tsk(2)); return del_tsk(2); }, E_OBJ},
    {"sta_tsk_not_dormant", [] { OK(act_tsk(2)); return sta_tsk(2, 0); }, E_OBJ},
    {"ter_tsk_dormant", [] { return ter_tsk(2); }, E_OBJ},
    {"chg_pri_dormant", [] { return chg_pri(2, 10); }, E_OBJ},
    {"get_pri_dormant", [] { PRI p; return get_pri(2, &p); }, E_OBJ},
    {"wup_tsk_dormant", [] { return wup_tsk(2); }, E_OBJ},
    {"can_wup_dormant", [] { return ER(can_wup(2)); }, E_OBJ},
    {"sus_tsk_dormant", [] { return sus_tsk(2); }, E_OBJ},
    {"rel_wai_ready", [] { OK(act_tsk(2)); return rel_wai(2); }, E_OBJ},
    {"rsm_tsk_not_suspended", [] { OK(act_tsk(2)); return rsm_tsk(2); }, E_OBJ},
    {"frsm_tsk_not_suspended", [] { OK(act_tsk(2)); return frsm_tsk(2); }, E_OBJ},

    // Bad parameters.
    {"cre_tsk_priority_0",
     [] {
         // ID 30 is free and the other fields are valid, which leaves the priority as the only
         // thing to reject.
         T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = idle_entry, .itskpri = 0, .stksz = 1024, .stk = nullptr};
         return cre_tsk(30, &t);
     },
     E_PAR},
    {"cre_tsk_priority_256",
     [] {
         T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = idle_entry, .itskpri = 256, .stksz = 1024, .stk = nullptr};
         return cre_tsk(30, &t);
     },
     E_PAR},
    {"chg_pri_256", [] { return chg_pri(TSK_SELF, 256); }, E_PAR},
    {"chg_pri_negative", [] { return chg_pri(TSK_SELF, -1); }, E_PAR},
    {"rot_rdq_256", [] { return rot_rdq(256); }, E_PAR},
    {"cre_sem_initial_over_max", [] { return mk_sem(30, TA_TFIFO, 2, 1); }, E_PAR},
    {"cre_sem_max_0", [] { return mk_sem(30, TA_TFIFO, 0, 0); }, E_PAR},
    {"wai_flg_pattern_0", [] { return pol_flg(4, 0, TWF_ORW, &g_ptn); }, E_PAR},
    {"wai_flg_bad_mode", [] { return pol_flg(4, 1, 2, &g_ptn); }, E_PAR},
    {"tslp_tsk_bad_timeout", [] { return tslp_tsk(-3); }, E_PAR},
    {"twai_sem_bad_timeout", [] { return twai_sem(3, -5); }, E_PAR},
    {"snd_mbx_priority_0", [] { g_msgpri.msgpri = 0; return snd_mbx(7, &g_msgpri.msgque); }, E_PAR},
    {"snd_mbx_priority_over_max", [] { g_msgpri.msgpri = 6; return snd_mbx(7, &g_msgpri.msgque); }, E_PAR},
    {"cre_mpf_no_blocks",
     [] {
         // Only the block count is wrong here; the next row keeps the count valid and zeroes the
         // size instead.
         T_CMPF f{.mpfatr = TA_TFIFO, .blkcnt = 0, .blksz = 32, .mpf = nullptr};
         return cre_mpf(20, &f);
     },
     E_PAR},
    {"cre_mpf_block_size_0",
     [] {
         T_CMPF f{.mpfatr = TA_TFIFO, .blkcnt = 2, .blksz = 0, .mpf = nullptr};
         return cre_mpf(20, &f);
     },
     E_PAR},
    {"rel_mpf_foreign_block", [] { static uint8_t b[32]; return rel_mpf(9, b); }, E_PAR},
    {"get_mpl_size_0", [] { return pget_mpl(10, 0, &g_blk); }, E_PAR},
    {"cre_cyc_period_0",
     [] {
         // A phase of 0 is accepted for cyclic handler 11, so the period alone is at fault.
         T_CCYC c{.cycatr = TA_HLNG, .exinf = 0, .cychdr = nop_handler, .cyctim = 0, .cycphs = 0};
         return cre_cyc(20, &c);
     },
     E_PAR},
    {"def_inh_slot_over_max", [] { T_DINH d{.inhatr = TA_HLNG, .inthdr = [] {}}; return def_inh(TMAX_INHNO, &d); }, E_PAR},

    // Counts that would overflow.
    {"sig_sem_over_maxsem", [] { OK(sig_sem(3)); return sig_sem(3); }, E_QOVR},
    {"wup_tsk_256",
     [] {
         // Task 2 is ready, not sleeping, so each wake-up is queued. The loop fills the count to
         // TMAX_WUPCNT and the call after it is one too many.
         OK(act_tsk(2));
         for (UINT i = 0; i < TMAX_WUPCNT; i++)
             OK(wup_tsk(2));
         return wup_tsk(2);
     },
     E_QOVR},
    {"act_tsk_256",
     [] {
         // The first activation starts the task and is not queued; the loop's TMAX_ACTCNT calls
         // are, so the last call overflows.
         OK(act_tsk(2));
         for (UINT i = 0; i < TMAX_ACTCNT; i++)
             OK(act_tsk(2));
         return act_tsk(2);
     },
     E_QOVR},
    {"sus_tsk_256",
     [] {
         // Suspensions nest: the first of the loop suspends the task, the others only raise the
         // count up to its limit.
         OK(act_tsk(2));
         for (UINT i = 0; i < TMAX_SUSCNT; i++)
             OK(sus_tsk(2));
         return sus_tsk(2);
     },
     E_QOVR},

    // Illegal use.
    {"unl_mtx_not_locked", [] { return unl_mtx(8); }, E_ILUSE},
    {"unl_mtx_by_non_owner",
     [] {
         // The started task sleeps while still owning the mutex. It has to run before the unlock
         // below, because a free mutex gives the same E_ILUSE, as the row above shows.
         start(10, [](VP_INT) {
             OK(loc_mtx(8));
             OK(slp_tsk());
         });
         return unl_mtx(8);
     },
     E_ILUSE},
    {"loc_mtx_twice", [] { OK(loc_mtx(8)); return loc_mtx(8); }, E_ILUSE},
    {"fsnd_dtq_zero_capacity", [] { return fsnd_dtq(6, 1); }, E_ILUSE},
    {"ter_tsk_self", [] { return ter_tsk(TSK_SELF); }, E_ILUSE},

    // No free ID left.
    {"acre_tsk_noid",
     [] {
         return until_failure([] {
             T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = idle_entry, .itskpri = 20, .stksz = 1024, .stk = nullptr};
             return acre_tsk(&t);
         });
     },
     E_NOID},
    {"acre_sem_noid", [] { return until_failure([] { T_CSEM c{TA_TFIFO, 0, 1}; return acre_sem(&c); }); }, E_NOID},
    {"acre_flg_noid", [] { return until_failure([] { T_CFLG c{TA_WMUL, 0}; return acre_flg(&c); }); }, E_NOID},
    {"acre_dtq_noid", [] { return until_failure([] { T_CDTQ c{TA_TFIFO, 1, nullptr}; return acre_dtq(&c); }); }, E_NOID},
    {"acre_mbx_noid", [] { return until_failure([] { T_CMBX c{TA_MFIFO, 1, nullptr}; return acre_mbx(&c); }); }, E_NOID},
    {"acre_mtx_noid", [] { return until_failure([] { T_CMTX c{TA_TFIFO, 0}; return acre_mtx(&c); }); }, E_NOID},
    {"acre_mpf_noid",
     [] {
         // Static, so the captureless inner lambda can use it; reset because it keeps its value
         // between runs of the test.
         static int n;
         n = 0;
         return until_failure([] {
             // Pool 9 already holds an ID, so at most TMAX_MPFID - 1 calls succeed and the failing
             // one still gets an index in range. The modulo matters only if creation went on
             // succeeding.
             T_CMPF c{TA_TFIFO, 1, 32, many_mpf_mem[n++ % TMAX_MPFID]};
             return acre_mpf(&c);
         });
     },
     E_NOID},
    {"acre_mpl_noid",
     [] {
         static int n;
         n = 0;
         return until_failure([] {
             // Each pool gets a whole 256-byte row of many_mpl_mem, so the size here must not
             // exceed that row.
             T_CMPL c{TA_TFIFO, 256, many_mpl_mem[n++ % TMAX_MPLID]};
             return acre_mpl(&c);
         });
     },
     E_NOID},
    {"acre_cyc_noid",
     [] { return until_failure([] { T_CCYC c{TA_HLNG, 0, nop_handler, 10, 0}; return acre_cyc(&c); }); },
     E_NOID},
    {"acre_alm_noid", [] { return until_failure([] { T_CALM c{TA_HLNG, 0, nop_handler}; return acre_alm(&c); }); },
     E_NOID},

    // Waits where the caller cannot wait.
    {"slp_tsk_dispatch_disabled",
     [] {
         OK(dis_dsp());
         // The result is kept until dispatching is enabled again, so the row returns the wait's
         // code and leaves the task able to go on normally.
         ER er = slp_tsk();
         OK(ena_dsp());
         return er;
     },
     E_CTX},
    {"wai_sem_cpu_locked",
     [] {
         OK(loc_cpu());
         // Semaphore 3 has a count of 0, so this call could not succeed without waiting.
         ER er = wai_sem(3);
         OK(unl_cpu());
         return er;
     },
     E_CTX},
    {"get_mpf_dispatch_disabled",
     [] {
         // These two calls empty the pool, so the third would really have to wait for a block.
         OK(get_mpf(9, &g_blk));
         OK(get_mpf(9, &g_blk));
         OK(dis_dsp());
         ER er = get_mpf(9, &g_blk);
         OK(ena_dsp());
         return er;
     },
     E_CTX},
};

class error_code_test : public testing::TestWithParam<error_case> {};

TEST_P(error_code_test, code)
{
    const error_case& c = GetParam();
    scenario s{.name = c.name,
               .body =
                   [&c] {
                       // Built inside the body because the creation calls need a running kernel
                       // and a permitted context.
                       make_objects();
                       trace("%s", er_str(c.call()).c_str());
                   },
               .expected = {"0 " + er_str(c.expected)}};
    // The expected list has a single line, so any extra trace output fails the case as well as a
    // wrong code.
    EXPECT_EQ(run(s), s.expected) << c.name;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// error_case. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.name; }

// GoogleTest requires the generated names to be unique and made of letters, digits and
// underscores, which limits what a row may be called.
INSTANTIATE_TEST_SUITE_P(kernel, error_code_test, testing::ValuesIn(error_cases),
                         [](const testing::TestParamInfo<error_case>& info) { return std::string(info.param.name); });

} // namespace kernel_error_test
} // namespace ktest
