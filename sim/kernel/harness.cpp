// The test harness: a fresh machine whose one static task runs the test body.
//
// The kernel tick is what the firmware's system timers set up: hardware timer 1 counting down from
// a 1 ms reload, its underflow interrupt on line 12 as a rising edge, a handler that acknowledges
// the edge and calls isig_tim.
#include "sim/kernel/harness.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "sim/board/board.h"
#include "sim/board/motor_lens.h"
#include "sim/dsp/dsp_exposure.h"
#include "sim/dsp/dsp_model.h"
#include "sim/kernel/kernel.h"
#include "sim/machine/machine.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "sim/soc/timer.h"

namespace sim {
namespace {

constexpr INTNO TICK_LINE = 12;

// Timer 1 of the timer block.
constexpr uint32_t TIMER1_STATUS = TIMER_BASE + 0x00;
constexpr uint32_t TIMER1_RELOAD = TIMER_BASE + 0x04;
constexpr uint32_t TIMER1_MATCH1 = TIMER_BASE + 0x08;
constexpr uint32_t TIMER1_MATCH2 = TIMER_BASE + 0x0c;
constexpr uint32_t TIMER_CTRL = TIMER_BASE + 0x30;
constexpr uint32_t TIMER1_CTRL_MASK = 0xf;
constexpr uint32_t TIMER1_ENABLE_IRQ = 0x5;

struct harness_run {
    const std::function<void()>* body = nullptr;
    harness_options opt;
};
harness_run run;
std::optional<soc> chip;
// The video DSP beside the chip, built after it and dropped before it.
std::optional<dsp_model> dsp;
// The board, built after both and dropped before the chip it sits on.
std::optional<board> pcb;
// A motor lens on the chip's motor block, when the options fit one.
std::optional<motor_lens> lens;

void tick_handler()
{
    clr_int(TICK_LINE);
    isig_tim();
}

void start_tick()
{
    T_DINH dinh{.inhatr = TA_HLNG, .inthdr = tick_handler};
    def_inh(TICK_LINE, &dinh);
    uint32_t reload = uint32_t(chip->timer().clock_hz() / 1000);
    writel(TIMER_CTRL, readl(TIMER_CTRL) & ~TIMER1_CTRL_MASK);
    writel(TIMER1_STATUS, reload);
    writel(TIMER1_RELOAD, reload);
    writel(TIMER1_MATCH1, 0);
    writel(TIMER1_MATCH2, 0);
    writel(TIMER_CTRL, readl(TIMER_CTRL) | TIMER1_ENABLE_IRQ);
    // Rising edge.
    writel(INTC_BASE + INTC_SENSE, readl(INTC_BASE + INTC_SENSE) & ~(1u << TICK_LINE));
    writel(INTC_BASE + INTC_BOTH, readl(INTC_BASE + INTC_BOTH) & ~(1u << TICK_LINE));
    writel(INTC_BASE + INTC_EVENT, readl(INTC_BASE + INTC_EVENT) | (1u << TICK_LINE));
    ena_int(TICK_LINE);
}

void body_task(VP_INT)
{
    if (run.opt.tick)
        start_tick();
    (*run.body)();
    machine_stop(0);
}

} // namespace

int run_in_task(const std::function<void()>& body, const harness_options& opt)
{
    run.body = &body;
    run.opt = opt;
    clock_reset();
    chip.emplace();
    dsp.emplace(dsp_wire(*chip));
    if (opt.board) {
        pcb.emplace(*chip);
        dsp_wire_sensor(*dsp, pcb->sensor());
        dsp_wire_decoder(*dsp, pcb->sensor(), pcb->decoder());
        if (opt.motor_lens) {
            lens.emplace(chip->motor());
            motor_lens_fit(&*lens);
            dsp->set_blur_source([] { return lens->blur_px(); });
        }
    }
    clock_at_watchdog(opt.limit, [] {
        std::fprintf(stderr, "run_in_task: the body still runs at the time limit (%llu ms)\n",
                     static_cast<unsigned long long>(run.opt.limit / MS));
        machine_stop(MACHINE_EXIT_LIMIT, "time limit");
    });
    const T_KTSK tsk[] = {{.tskid = HARNESS_TSKID, .tskatr = TA_ACT, .itskpri = opt.priority, .task = body_task,
                           .stksz = 16384, .exinf = 0}};
    const T_KCFG cfg{.tsk = tsk, .tsknum = 1, .inirtn = nullptr, .sysstksz = 16384,
                     .intctl = opt.intctl ? opt.intctl : &soc_intctl};
    const int status = vsta_knl(&cfg);
    run.body = nullptr;
    dsp.reset();
    motor_lens_fit(nullptr);
    lens.reset();
    pcb.reset();
    chip.reset();
    if (status != 0 && !opt.allow_halt) {
        std::fprintf(stderr, "run_in_task: the machine stopped with status %d\n", status);
        std::fflush(stderr);
        std::abort();
    }
    return status;
}

std::vector<std::string>& harness_log()
{
    static std::vector<std::string> log;
    return log;
}

void harness_note(const std::string& text)
{
    harness_log().push_back(std::to_string(clock_now() / MS) + " " + text);
}

ID harness_task(PRI pri, TASK_FP fn, VP_INT exinf, ATR atr)
{
    T_CTSK c{.tskatr = atr, .exinf = exinf, .task = fn, .itskpri = pri, .stksz = 1024, .stk = nullptr};
    return acre_tsk(&c);
}

soc& harness_soc()
{
    if (!chip) {
        std::fprintf(stderr, "harness_soc: no machine is running\n");
        std::abort();
    }
    return *chip;
}

dsp_model& harness_dsp()
{
    if (!dsp) {
        std::fprintf(stderr, "harness_dsp: no machine is running\n");
        std::abort();
    }
    return *dsp;
}

board& harness_board()
{
    if (!pcb) {
        std::fprintf(stderr, "harness_board: no board on this machine (harness_options::board)\n");
        std::abort();
    }
    return *pcb;
}

motor_lens& harness_motor_lens()
{
    if (!lens) {
        std::fprintf(stderr, "harness_motor_lens: no motor lens on this machine (harness_options::motor_lens)\n");
        std::abort();
    }
    return *lens;
}

} // namespace sim
