/*
 * Bridges the kernel's plain C entry points to closures and records what a scenario does as text
 * lines. Creating a task or handler files its closure in one shared state object under a task ID,
 * interrupt line or slot number; the matching entry function later looks it up there and calls it.
 * run() clears that state, runs the body in a kernel task, and takes the trace out before clearing
 * again. The parameterised test does this twice per scenario, so nothing may carry over in the
 * shared state.
 */
#include "sim/kernel/kernel_test_scenario.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"

namespace ktest {
namespace {

// Only one task or handler holds the CPU at a time, so the scenario state needs no lock: the
// kernel's hand-over of the CPU orders every access.
struct scenario_state {
    std::vector<std::string> trace;
    // Indexed directly by task ID, hence the extra element: IDs start at 1 and slot 0 stays empty.
    std::array<task_fn, TMAX_TSKID + 1> tasks;
    std::array<std::function<void()>, 32> irqs;
    std::vector<std::function<void()>> handlers;
};

scenario_state& state()
{
    static scenario_state s;
    return s;
}

// Shared entry of every task made by task(): it finds its closure by asking the kernel for its own
// ID. The argument passes through unchanged, and a closure that returns falls into ext_tsk.
void task_entry(VP_INT arg)
{
    ID self = 0;
    get_tid(&self);
    if (self > 0 && self <= TMAX_TSKID && state().tasks[size_t(self)])
        state().tasks[size_t(self)](arg);
    ext_tsk();
}

// An interrupt handler receives no argument to tell lines apart, so each line gets its own
// instantiation with the number built in.
template <unsigned L>
void irq_entry()
{
    if (state().irqs[L])
        state().irqs[L]();
}

template <unsigned... L>
constexpr std::array<INH_FP, sizeof...(L)> make_irq_entries(std::integer_sequence<unsigned, L...>)
{
    return {&irq_entry<L>...};
}
constexpr auto irq_entries = make_irq_entries(std::make_integer_sequence<unsigned, 32>{});

} // namespace

void trace(const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[300];
    // The text holds at most 255 characters; with up to 20 digits and a space it still fits in
    // 300, so only vsnprintf can cut a line short.
    snprintf(line, sizeof line, "%llu %s", static_cast<unsigned long long>(sim::clock_now() / sim::MS), text);
    state().trace.emplace_back(line);
}

std::string er_str(ER er)
{
    switch (er) {
    case E_OK: return "E_OK";
    case E_SYS: return "E_SYS";
    case E_NOSPT: return "E_NOSPT";
    case E_RSFN: return "E_RSFN";
    case E_RSATR: return "E_RSATR";
    case E_PAR: return "E_PAR";
    case E_ID: return "E_ID";
    case E_CTX: return "E_CTX";
    case E_MACV: return "E_MACV";
    case E_OACV: return "E_OACV";
    case E_ILUSE: return "E_ILUSE";
    case E_NOMEM: return "E_NOMEM";
    case E_NOID: return "E_NOID";
    case E_OBJ: return "E_OBJ";
    case E_NOEXS: return "E_NOEXS";
    case E_QOVR: return "E_QOVR";
    case E_RLWAI: return "E_RLWAI";
    case E_TMOUT: return "E_TMOUT";
    case E_DLT: return "E_DLT";
    case E_CLS: return "E_CLS";
    case E_WBLK: return "E_WBLK";
    case E_BOVR: return "E_BOVR";
    default: return std::to_string(er);
    }
}

ER check_ok(ER er, const char* call, int line)
{
    // Only negative values are errors; a positive result, such as an ID, passes untraced.
    if (er < 0)
        trace("!%s = %s (line %d)", call, er_str(er).c_str(), line);
    return er;
}

ID task(PRI pri, task_fn fn, ATR atr, VP_INT exinf)
{
    // The closure must be in place before the task can run, and a TA_ACT task of higher priority
    // runs inside acre_tsk; so create dormant, store, then activate.
    T_CTSK ctsk{.tskatr = TA_HLNG, .exinf = exinf, .task = task_entry, .itskpri = pri, .stksz = 4096, .stk = nullptr};
    ER_ID id = acre_tsk(&ctsk);
    if (id <= 0) {
        trace("!acre_tsk = %s", er_str(id).c_str());
        return id;
    }
    state().tasks[size_t(id)] = std::move(fn);
    if (atr & TA_ACT)
        OK(act_tsk(id));
    return id;
}

void settle()
{
    // The second call is reached only once the body gets the CPU back. It sets BODY_PRI whatever
    // priority the body had before.
    OK(chg_pri(TSK_SELF, TMAX_TPRI));
    OK(chg_pri(TSK_SELF, BODY_PRI));
}

std::string state_of(ID tskid)
{
    T_RTSK r{};
    ER er = ref_tsk(tskid, &r);
    if (er != E_OK)
        return "ref_tsk=" + er_str(er);
    char text[80];
    // Sleeping and delayed tasks wait on no object, so wobjid is left out for them.
    if ((r.tskstat & TTS_WAI) && (r.tskwait == TTW_SLP || r.tskwait == TTW_DLY))
        snprintf(text, sizeof text, "stat=0x%x wait=0x%x", unsigned(r.tskstat), unsigned(r.tskwait));
    else if (r.tskstat & TTS_WAI)
        snprintf(text, sizeof text, "stat=0x%x wait=0x%x obj=%d", unsigned(r.tskstat), unsigned(r.tskwait), int(r.wobjid));
    else
        snprintf(text, sizeof text, "stat=0x%x", unsigned(r.tskstat));
    return text;
}

void mk_unsatisfiable_objects(ATR mtxatr, SIZE mplsz, UINT taken)
{
    alignas(16) static uint8_t mpf_mem[64];
    alignas(16) static uint8_t mpl_mem[1024];
    OK(mk_sem(3, TA_TFIFO, 0, 1));
    OK(mk_flg(4, TA_WMUL));
    OK(mk_dtq(5, TA_TFIFO, 0));
    OK(mk_dtq(6, TA_TFIFO, 1));
    OK(mk_mbx(7, TA_MFIFO));
    OK(mk_mtx(8, mtxatr));
    T_CMPF cmpf{.mpfatr = TA_TFIFO, .blkcnt = 1, .blksz = 32, .mpf = mpf_mem};
    OK(cre_mpf(9, &cmpf));
    T_CMPL cmpl{.mplatr = TA_TFIFO, .mplsz = std::min(mplsz, sizeof mpl_mem), .mpl = mpl_mem};
    OK(cre_mpl(10, &cmpl));
    VP blk = nullptr;
    OK(get_mpf(9, &blk));
    // get_mpl waits when the pool cannot supply the size, so `taken` must fit or the body blocks
    // here. Neither block is given back.
    OK(get_mpl(10, taken, &blk));
}

void on_irq(unsigned line, std::function<void()> fn)
{
    // The test lines are level-sensed, active high: pending while the wire is up, so a handler
    // takes the request away by lowering the wire.
    uint32_t b = uint32_t(1) << line;
    writel(sim::INTC_BASE + sim::INTC_SENSE, readl(sim::INTC_BASE + sim::INTC_SENSE) | b);
    writel(sim::INTC_BASE + sim::INTC_EVENT, readl(sim::INTC_BASE + sim::INTC_EVENT) | b);
    // Stored before the line is enabled, because a request already pending could enter the handler
    // at once.
    state().irqs.at(line) = std::move(fn);
    T_DINH dinh{.inhatr = TA_HLNG, .inthdr = irq_entries.at(line)};
    OK(def_inh(line, &dinh));
    OK(ena_int(line));
}

void irq_raise(unsigned line) { sim::harness_soc().raise(line); }

void irq_raise_in(sim::sim_time dt, unsigned line)
{
    sim::clock_in(dt, [line] { sim::harness_soc().raise(line); });
}

void irq_ack(unsigned line)
{
    // The wire goes down first: while it is up, a level-sensed line would be requested again after
    // the clear.
    sim::harness_soc().lower(line);
    OK(clr_int(line));
}

VP_INT handler_slot(std::function<void()> fn)
{
    state().handlers.push_back(std::move(fn));
    // The index is the handle: the first closure gets 0, and slots are only appended during a run,
    // so earlier numbers stay valid.
    return VP_INT(state().handlers.size() - 1);
}

void cyc_entry(VP_INT exinf) { state().handlers.at(size_t(exinf))(); }
void alm_entry(VP_INT exinf) { state().handlers.at(size_t(exinf))(); }

std::vector<std::string> run(const scenario& s, int* status)
{
    state() = scenario_state{};
    int st = sim::run_in_task(s.body, s.opt);
    if (status)
        *status = st;
    std::vector<std::string> out = std::move(state().trace);
    // Destroys the closures too, so whatever they captured does not outlive the run.
    state() = scenario_state{};
    return out;
}

TEST_P(scenario_test, trace)
{
    const scenario& s = GetParam();
    std::vector<std::string> first = run(s);
    EXPECT_EQ(first, s.expected) << "scenario " << s.name;
    std::vector<std::string> second = run(s);
    // Compared with the first trace rather than the expected one, so a wrong but repeatable trace
    // fails only the first check.
    EXPECT_EQ(second, first) << "scenario " << s.name << " is not deterministic";
}

} // namespace ktest
