// Scenario support for the kernel's conformance tests.
//
// A scenario is a body run inside a kernel task on a fresh machine plus the trace it must leave.
// Tasks, handlers and the body append lines ("A:E_TMOUT") to one trace; each line is stamped
// with the simulated millisecond it was written at, so a line reads "5 A:E_TMOUT". A scenario
// passes when its whole trace equals the expected one, and it is run twice: the second run must
// leave the same trace as the first (the machine is deterministic).
//
// The body runs as task "M" at priority 16 (the harness default). Helpers here start tasks and
// define handlers from closures, so a scenario reads top to bottom.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/kernel/itron.h"

namespace ktest {

inline constexpr PRI BODY_PRI = 16;

// ---- Trace -------------------------------------------------------------------------------------
// Appends "<ms> <text>" to the running scenario's trace.
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The kernel's name of an error code ("E_OK", "E_TMOUT", ...), or the number.
std::string er_str(ER er);

// Traces "!<call> = <code> (line N)" when a call that should succeed does not, so an unexpected
// error shows up in the trace diff at the place it happened. Returns er.
ER check_ok(ER er, const char* call, int line);
#define OK(call) ::ktest::check_ok((call), #call, __LINE__)

// ---- Tasks from closures -----------------------------------------------------------------------
// The task's argument is exinf (or sta_tsk's start code). Returning ends the task (ext_tsk).
using task_fn = std::function<void(VP_INT)>;

// acre_tsk with the given priority and attribute (TA_ACT to start at once); the closure is kept
// by task ID until the scenario ends. Returns the ID (or traces the failure and returns it).
ID task(PRI pri, task_fn fn, ATR atr = TA_HLNG, VP_INT exinf = 0);
inline ID start(PRI pri, task_fn fn, VP_INT exinf = 0) { return task(pri, std::move(fn), TA_ACT, exinf); }

// Lets every task of higher priority than the body run until it blocks or ends, without letting
// time move: the body drops to the lowest priority and comes back.
void settle();

// State of a task as a short trace text: "stat=0x4 wait=0x4 obj=3" (wait only when waiting, obj
// only when waiting on an object).
std::string state_of(ID tskid);

// ---- Objects in one line ----------------------------------------------------------------------
inline ER mk_sem(ID id, ATR atr, UINT init, UINT max)
{
    T_CSEM c{.sematr = atr, .isemcnt = init, .maxsem = max};
    return cre_sem(id, &c);
}
inline ER mk_flg(ID id, ATR atr, FLGPTN init = 0)
{
    T_CFLG c{.flgatr = atr, .iflgptn = init};
    return cre_flg(id, &c);
}
inline ER mk_dtq(ID id, ATR atr, UINT cnt)
{
    T_CDTQ c{.dtqatr = atr, .dtqcnt = cnt, .dtq = nullptr};
    return cre_dtq(id, &c);
}
inline ER mk_mbx(ID id, ATR atr, PRI maxmpri = TMAX_MPRI)
{
    T_CMBX c{.mbxatr = atr, .maxmpri = maxmpri, .mprihd = nullptr};
    return cre_mbx(id, &c);
}
inline ER mk_mtx(ID id, ATR atr)
{
    T_CMTX c{.mtxatr = atr, .ceilpri = 0};
    return cre_mtx(id, &c);
}

// Objects none of which can satisfy a request: an empty semaphore (3), a clear flag (4, TA_WMUL),
// a data queue without room (5) and an empty one (6), an empty mailbox (7), a mutex (8, for the
// caller to hold), an exhausted fixed pool (9) and a variable pool of mplsz bytes (at most 1024)
// with `taken` of them handed out (10).
void mk_unsatisfiable_objects(ATR mtxatr, SIZE mplsz, UINT taken);

// ---- Handlers from closures --------------------------------------------------------------------
// Interrupt handler on controller line `line` (defined with def_inh, enabled with ena_int).
void on_irq(unsigned line, std::function<void()> fn);
// Raises line `line` now; the handler must call irq_ack(line) or the line stays requested.
void irq_raise(unsigned line);
// Raises line `line` at simulated time now + dt from the machine's clock.
void irq_raise_in(sim::sim_time dt, unsigned line);
// Takes the request away (drives the line low and clears it in the controller).
void irq_ack(unsigned line);

// A cyclic or alarm handler closure; returns the exinf to put in T_CCYC / T_CALM.
VP_INT handler_slot(std::function<void()> fn);
// The entry points that call the closure of their exinf.
void cyc_entry(VP_INT exinf);
void alm_entry(VP_INT exinf);

// ---- Scenarios ---------------------------------------------------------------------------------
struct scenario {
    std::string name;
    std::function<void()> body;
    std::vector<std::string> expected;
    sim::harness_options opt{};
};

// Runs one scenario on a fresh machine; returns its trace (and the machine's exit status).
std::vector<std::string> run(const scenario& s, int* status = nullptr);

inline void PrintTo(const scenario& s, std::ostream* os) { *os << s.name; }
inline std::string scenario_name(const testing::TestParamInfo<scenario>& info) { return info.param.name; }

// The parameterised test: each file instantiates it with its own table:
//   INSTANTIATE_TEST_SUITE_P(task, scenario_test, testing::ValuesIn(task_scenarios), scenario_name);
class scenario_test : public testing::TestWithParam<scenario> {};

} // namespace ktest
