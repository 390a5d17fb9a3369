// Task exceptions: the routine runs in the task itself as soon as the task holds the CPU with its
// exceptions enabled and a pattern raised, not earlier (disabled, waiting, ready behind others)
// and not inside a handler; patterns raised meanwhile are OR'ed; the routine's own calls leave the
// task's pending call and its result alone; and the exact error codes.
//
// Tasks get their letter as extended information ('A', 'B'); the body M has 0. The routine traces
// "X:<letter> <pattern> dis <sns_tex>" and then runs the scenario's extra step, if any.
#include "sim/kernel/kernel_test_scenario.h"

#include <functional>

#include "sim/cpu/cpu.h"

namespace ktest {
namespace kernel_tex_test {

constexpr unsigned TEX_LINE = 21;

std::function<void(TEXPTN)> g_in_routine; // the scenario's extra step inside the routine

char letter(VP_INT exinf) { return exinf ? char(exinf) : 'M'; }

void routine(TEXPTN ptn, VP_INT exinf)
{
    trace("X:%c 0x%x dis %d", letter(exinf), unsigned(ptn), int(sns_tex()));
    if (g_in_routine)
        g_in_routine(ptn);
}

void other_routine(TEXPTN ptn, VP_INT exinf) { trace("Y:%c 0x%x", letter(exinf), unsigned(ptn)); }

const T_DTEX dtex{.texatr = TA_HLNG, .texrtn = routine};

// The routine defined for tskid and, unless disabled is set, enabled (for the calling task only).
void define(ID tskid, bool enable = true)
{
    OK(def_tex(tskid, &dtex));
    if (enable)
        OK(ena_tex());
}

// "ena 0x5" / "dis 0x0", or the error of ref_tex.
std::string tex_of(ID tskid)
{
    T_RTEX r{};
    if (ER er = ref_tex(tskid, &r); er != E_OK)
        return "ref_tex=" + er_str(er);
    char text[40];
    snprintf(text, sizeof text, "%s 0x%x", r.texstat == TTEX_ENA ? "ena" : "dis", unsigned(r.pndptn));
    return text;
}

// Each scenario starts without an extra step in the routine.
void body_start() { g_in_routine = nullptr; }

ID g_m;
ID g_a;

const scenario tex_scenarios[] = {
    {
        // Raised to itself with its exceptions enabled: the routine runs as ras_tex returns, with
        // the exceptions disabled meanwhile and enabled again after.
        .name = "raise_to_self_runs_on_return",
        .body =
            [] {
                body_start();
                trace("M:dis %d before a routine", int(sns_tex()));
                define(TSK_SELF);
                trace("M:dis %d %s", int(sns_tex()), tex_of(TSK_SELF).c_str());
                ER er = ras_tex(TSK_SELF, 0x5);
                trace("M:ras_tex %s dis %d %s", er_str(er).c_str(), int(sns_tex()), tex_of(TSK_SELF).c_str());
            },
        .expected = {"0 M:dis 1 before a routine", "0 M:dis 0 ena 0x0", "0 X:M 0x5 dis 1",
                     "0 M:ras_tex E_OK dis 0 ena 0x0"},
    },
    {
        // Raised to a ready task of lower priority: nothing runs until that task gets the CPU
        // back; then the routine runs before the call it was pre-empted in returns to it.
        .name = "raise_to_lower_ready_task_runs_when_it_gets_the_cpu",
        .body =
            [] {
                body_start();
                OK(get_tid(&g_m));
                g_a = task(
                    20,
                    [](VP_INT) {
                        define(TSK_SELF);
                        trace("A:raises M");
                        OK(chg_pri(g_m, 10));
                        trace("A:back");
                    },
                    TA_HLNG, 'A');
                OK(act_tsk(g_a));
                OK(chg_pri(TSK_SELF, 30)); // A runs and raises M above itself
                trace("M:A %s, %s", state_of(g_a).c_str(), tex_of(g_a).c_str());
                OK(ras_tex(g_a, 0x2));
                trace("M:raised %s", tex_of(g_a).c_str());
                OK(chg_pri(TSK_SELF, 30));
                trace("M:end");
            },
        .expected = {"0 A:raises M", "0 M:A stat=0x2, ena 0x0", "0 M:raised ena 0x2", "0 X:A 0x2 dis 1", "0 A:back",
                     "0 M:end"},
    },
    {
        // Raised while disabled: pending (and OR'ed) until ena_tex, whose return runs the routine
        // once with everything raised.
        .name = "raised_while_disabled_pends_until_ena_tex",
        .body =
            [] {
                body_start();
                define(TSK_SELF, false);
                OK(ras_tex(TSK_SELF, 0x1));
                OK(ras_tex(TSK_SELF, 0x4));
                OK(ras_tex(TSK_SELF, 0x1));
                trace("M:pending %s", tex_of(TSK_SELF).c_str());
                OK(ena_tex());
                trace("M:after ena_tex %s", tex_of(TSK_SELF).c_str());
                OK(dis_tex());
                OK(ras_tex(TSK_SELF, 0x80000000));
                OK(dly_tsk(3));
                trace("M:still %s", tex_of(TSK_SELF).c_str());
                OK(ena_tex());
                trace("M:end");
            },
        .expected = {"0 M:pending dis 0x5", "0 X:M 0x5 dis 1", "0 M:after ena_tex ena 0x0", "3 M:still dis 0x80000000",
                     "3 X:M 0x80000000 dis 1", "3 M:end"},
    },
    {
        // Patterns raised while the routine runs (its exceptions are disabled) are OR'ed and run
        // the routine once more as soon as it returns.
        .name = "raised_during_routine_ored_and_run_again",
        .body =
            [] {
                body_start();
                g_in_routine = [](TEXPTN ptn) {
                    if (ptn != 0x1)
                        return;
                    OK(ras_tex(TSK_SELF, 0x10));
                    OK(ras_tex(TSK_SELF, 0x20));
                    trace("X:raised %s", tex_of(TSK_SELF).c_str());
                };
                define(TSK_SELF);
                OK(ras_tex(TSK_SELF, 0x1));
                trace("M:end %s", tex_of(TSK_SELF).c_str());
            },
        .expected = {"0 X:M 0x1 dis 1", "0 X:raised dis 0x30", "0 X:M 0x30 dis 1", "0 M:end ena 0x0"},
    },
    {
        // Raised from a handler (TSK_SELF means no task there): the routine runs in the
        // interrupted task when the handler has ended, at whichever dispatch point took the
        // interrupt; at a service call's entry it runs before the call acts.
        .name = "iras_tex_from_handler_runs_after_the_handler",
        .body =
            [] {
                body_start();
                OK(get_tid(&g_m));
                on_irq(TEX_LINE, [] {
                    trace("I:self %s", er_str(iras_tex(TSK_SELF, 0x1)).c_str());
                    trace("I:iras_tex %s dis %d", er_str(iras_tex(g_m, 0x8)).c_str(), int(sns_tex()));
                    irq_ack(TEX_LINE);
                    trace("I:end");
                });
                define(TSK_SELF);
                irq_raise(TEX_LINE);
                (void)sns_ctx();
                trace("M:after sns_ctx");
                irq_raise(TEX_LINE);
                cpu_dispatch_point();
                trace("M:after a dispatch point");
                irq_raise(TEX_LINE);
                OK(dly_tsk(2));
                trace("M:after dly_tsk");
                OK(dis_tex());
                irq_raise(TEX_LINE);
                (void)sns_ctx();
                trace("M:disabled %s", tex_of(TSK_SELF).c_str());
                OK(ena_tex());
                trace("M:end");
            },
        .expected = {"0 I:self E_ID",  "0 I:iras_tex E_OK dis 0", "0 I:end", "0 X:M 0x8 dis 1",
                     "0 M:after sns_ctx",
                     "0 I:self E_ID",  "0 I:iras_tex E_OK dis 0", "0 I:end", "0 X:M 0x8 dis 1",
                     "0 M:after a dispatch point",
                     "0 I:self E_ID",  "0 I:iras_tex E_OK dis 0", "0 I:end", "0 X:M 0x8 dis 1",
                     "2 M:after dly_tsk",
                     "2 I:self E_ID",  "2 I:iras_tex E_OK dis 1", "2 I:end", "2 M:disabled dis 0x8",
                     "2 X:M 0x8 dis 1", "2 M:end"},
    },
    {
        // A waiting task is not released by a raise: the routine runs once the wait has ended,
        // before the waiting call returns; the routine's own waits leave that call's result alone.
        .name = "waiting_task_keeps_waiting",
        .body =
            [] {
                body_start();
                g_in_routine = [](TEXPTN) { trace("X:tslp_tsk %s", er_str(tslp_tsk(2)).c_str()); };
                g_a = task(
                    10,
                    [](VP_INT) {
                        define(TSK_SELF);
                        trace("A:slp_tsk %s", er_str(slp_tsk()).c_str());
                        trace("A:tslp_tsk %s", er_str(tslp_tsk(10)).c_str());
                    },
                    TA_HLNG, 'A');
                OK(act_tsk(g_a));
                OK(ras_tex(g_a, 0x3));
                trace("M:A %s, %s", state_of(g_a).c_str(), tex_of(g_a).c_str());
                OK(dly_tsk(5));
                trace("M:A %s", state_of(g_a).c_str());
                OK(wup_tsk(g_a));
                trace("M:A %s, %s", state_of(g_a).c_str(), tex_of(g_a).c_str());
                OK(dly_tsk(5));
                OK(ras_tex(g_a, 0x4));
                trace("M:A %s, %s", state_of(g_a).c_str(), tex_of(g_a).c_str());
                OK(dly_tsk(20));
                trace("M:A %s", state_of(g_a).c_str());
            },
        .expected = {"0 M:A stat=0x4 wait=0x1, ena 0x3", "5 M:A stat=0x4 wait=0x1", "5 X:A 0x3 dis 1",
                     "5 M:A stat=0x4 wait=0x1, dis 0x0", "7 X:tslp_tsk E_TMOUT", "7 A:slp_tsk E_OK",
                     "10 M:A stat=0x4 wait=0x1, ena 0x4", "17 X:A 0x4 dis 1", "19 X:tslp_tsk E_TMOUT",
                     "19 A:tslp_tsk E_TMOUT", "30 M:A stat=0x10"},
    },
    {
        // Releasing the routine drops what was raised; a new definition finds the exceptions
        // disabled. Replacing a routine keeps the pattern and the state.
        .name = "def_tex_release_and_replace",
        .body =
            [] {
                body_start();
                define(TSK_SELF, false);
                OK(ras_tex(TSK_SELF, 0x1));
                trace("M:pending %s", tex_of(TSK_SELF).c_str());
                OK(def_tex(TSK_SELF, nullptr));
                trace("M:released %s dis %d", tex_of(TSK_SELF).c_str(), int(sns_tex()));
                define(TSK_SELF, false);
                trace("M:defined %s", tex_of(TSK_SELF).c_str());
                OK(ena_tex());
                OK(dis_tex());
                OK(ras_tex(TSK_SELF, 0x6));
                const T_DTEX other{.texatr = TA_HLNG, .texrtn = other_routine};
                OK(def_tex(TSK_SELF, &other));
                trace("M:replaced %s", tex_of(TSK_SELF).c_str());
                OK(ena_tex());
                trace("M:end");
            },
        .expected = {"0 M:pending dis 0x1", "0 M:released ref_tex=E_OBJ dis 1", "0 M:defined dis 0x0",
                     "0 M:replaced dis 0x6", "0 Y:M 0x6", "0 M:end"},
    },
    {
        // The routine stays defined across runs; each run starts disabled with nothing raised.
        // A routine may end its task.
        .name = "restart_disables_and_routine_may_end_the_task",
        .body =
            [] {
                body_start();
                g_in_routine = [](TEXPTN ptn) {
                    if (ptn & 0x100) {
                        trace("X:ext_tsk");
                        ext_tsk();
                    }
                };
                g_a = task(
                    10,
                    [](VP_INT) {
                        trace("A:start %s", tex_of(TSK_SELF).c_str());
                        OK(ena_tex());
                        OK(slp_tsk());
                        trace("A:woken");
                    },
                    TA_HLNG, 'A');
                OK(def_tex(g_a, &dtex));
                trace("M:dormant %s", tex_of(g_a).c_str());
                OK(act_tsk(g_a));
                OK(ras_tex(g_a, 0x1));
                OK(ter_tsk(g_a));
                OK(act_tsk(g_a));
                OK(ras_tex(g_a, 0x100));
                OK(wup_tsk(g_a));
                trace("M:A %s, %s", state_of(g_a).c_str(), tex_of(g_a).c_str());
                OK(act_tsk(g_a));
                trace("M:end");
            },
        .expected = {"0 M:dormant ref_tex=E_OBJ", "0 A:start dis 0x0", "0 A:start dis 0x0", "0 X:A 0x100 dis 1",
                     "0 X:ext_tsk", "0 M:A stat=0x10, ref_tex=E_OBJ", "0 A:start dis 0x0", "0 M:end"},
    },
    {
        // Whatever the routine did to the CPU lock and to dispatching is undone when it returns;
        // a task the routine made ready while dispatching was disabled then runs.
        .name = "routine_cpu_lock_and_dispatch_state_restored",
        .body =
            [] {
                body_start();
                g_in_routine = [](TEXPTN) {
                    OK(dis_dsp());
                    start(10, [](VP_INT) { trace("B:run"); }, 'B');
                    OK(loc_cpu());
                    trace("X:loc %d dsp %d", int(sns_loc()), int(sns_dsp()));
                };
                define(TSK_SELF);
                OK(ras_tex(TSK_SELF, 0x1));
                trace("M:loc %d dsp %d", int(sns_loc()), int(sns_dsp()));
                OK(dis_dsp());
                OK(ras_tex(TSK_SELF, 0x2));
                trace("M:loc %d dsp %d", int(sns_loc()), int(sns_dsp()));
                OK(ena_dsp());
                trace("M:end");
            },
        .expected = {"0 X:M 0x1 dis 1", "0 X:loc 1 dsp 1", "0 B:run", "0 M:loc 0 dsp 0", "0 X:M 0x2 dis 1",
                     "0 X:loc 1 dsp 1", "0 M:loc 0 dsp 1", "0 B:run", "0 M:end"},
    },
};

INSTANTIATE_TEST_SUITE_P(tex, scenario_test, testing::ValuesIn(tex_scenarios), scenario_name);

// ---- Error codes ---------------------------------------------------------------------------------
// Each case on a fresh machine with task 2 dormant with a routine, task 3 ready without one, and
// the body without one.
void tex_idle_entry(VP_INT) {}

void make_tasks()
{
    T_CTSK t{.tskatr = TA_HLNG, .exinf = 0, .task = tex_idle_entry, .itskpri = 20, .stksz = 1024, .stk = nullptr};
    OK(cre_tsk(2, &t));
    OK(def_tex(2, &dtex));
    OK(cre_tsk(3, &t));
    OK(act_tsk(3));
}

struct tex_error_case {
    const char* name;
    ER (*call)();
    ER expected;
};

T_RTEX g_rtex;
ER g_handler_er;

// The code a call gives from an interrupt handler.
ER from_handler(ER (*call)())
{
    static ER (*s_call)();
    s_call = call;
    on_irq(TEX_LINE, [] {
        g_handler_er = s_call();
        irq_ack(TEX_LINE);
    });
    irq_raise(TEX_LINE);
    (void)sns_ctx();
    return g_handler_er;
}

const tex_error_case tex_error_cases[] = {
    {"def_tex_id_over_max", [] { return def_tex(TMAX_TSKID + 1, &dtex); }, E_ID},
    {"def_tex_unused", [] { return def_tex(50, &dtex); }, E_NOEXS},
    {"def_tex_reserved_attribute", [] { T_DTEX d{.texatr = 0x10, .texrtn = routine}; return def_tex(TSK_SELF, &d); },
     E_RSATR},
    {"def_tex_no_routine", [] { T_DTEX d{.texatr = TA_HLNG, .texrtn = nullptr}; return def_tex(TSK_SELF, &d); },
     E_PAR},
    {"def_tex_from_handler", [] { return from_handler([] { return def_tex(3, &dtex); }); }, E_CTX},
    {"ras_tex_negative_id", [] { return ras_tex(-1, 1); }, E_ID},
    {"ras_tex_unused", [] { return ras_tex(50, 1); }, E_NOEXS},
    {"ras_tex_pattern_0", [] { define(TSK_SELF); return ras_tex(TSK_SELF, 0); }, E_PAR},
    {"ras_tex_dormant", [] { return ras_tex(2, 1); }, E_OBJ},
    {"ras_tex_no_routine", [] { return ras_tex(3, 1); }, E_OBJ},
    {"ras_tex_self_no_routine", [] { return ras_tex(TSK_SELF, 1); }, E_OBJ},
    {"iras_tex_self_from_handler", [] { return from_handler([] { return iras_tex(TSK_SELF, 1); }); }, E_ID},
    {"ena_tex_no_routine", [] { return ena_tex(); }, E_OBJ},
    {"dis_tex_no_routine", [] { return dis_tex(); }, E_OBJ},
    {"ena_tex_from_handler", [] { define(TSK_SELF, false); return from_handler([] { return ena_tex(); }); }, E_CTX},
    {"dis_tex_from_handler", [] { define(TSK_SELF); return from_handler([] { return dis_tex(); }); }, E_CTX},
    {"ref_tex_self_from_handler", [] { return from_handler([] { return ref_tex(TSK_SELF, &g_rtex); }); }, E_ID},
    {"ref_tex_unused", [] { return ref_tex(50, &g_rtex); }, E_NOEXS},
    {"ref_tex_no_packet", [] { define(TSK_SELF); return ref_tex(TSK_SELF, nullptr); }, E_PAR},
    {"ref_tex_dormant", [] { return ref_tex(2, &g_rtex); }, E_OBJ},
    {"ref_tex_no_routine", [] { return ref_tex(3, &g_rtex); }, E_OBJ},
};

class tex_error_test : public testing::TestWithParam<tex_error_case> {};

TEST_P(tex_error_test, code)
{
    const tex_error_case& c = GetParam();
    scenario s{.name = c.name,
               .body =
                   [&c] {
                       body_start();
                       make_tasks();
                       trace("%s", er_str(c.call()).c_str());
                   },
               .expected = {"0 " + er_str(c.expected)}};
    EXPECT_EQ(run(s), s.expected) << c.name;
}

void PrintTo(const tex_error_case& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(tex, tex_error_test, testing::ValuesIn(tex_error_cases),
                         [](const testing::TestParamInfo<tex_error_case>& info) { return std::string(info.param.name); });

} // namespace kernel_tex_test
} // namespace ktest
