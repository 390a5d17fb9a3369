// Test harness: runs a test body inside a kernel task on a fresh machine, so firmware code under
// test sees a real task context, real interrupts and simulated time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/kernel/kernel.h"
#include "sim/machine/clock.h"

namespace sim {

class soc;
class dsp_model;
class board;

struct harness_options {
    PRI priority = 16;              // the body's task priority
    sim_time limit = 3600 * SEC;    // a body still running at this simulated time fails the test
    bool tick = true;               // run the 1 ms kernel tick on hardware timer 1
    bool allow_halt = false;        // a machine that halts returns its status instead of aborting
    const T_KINTCTL* intctl = nullptr; // the interrupt controller the kernel is given; nullptr:
                                       // the system-on-chip's own (sim/soc/soc.h soc_intctl)
    bool board = false;             // the board's chips on the buses, the DSP's picture exposed
                                    // as the board's sensor takes it (as the launcher wires them)
    bool motor_lens = false;        // with the board: a motor lens on the motor block's steppers
                                    // in place of the fixed lens, its focus blurring the picture
};

// The task ID the body runs as.
inline constexpr ID HARNESS_TSKID = 1;

// A fresh machine (clock at 0, DRAM cleared, every on-chip model reset), the kernel started with
// one task running body; returns when body returns. Tasks still alive then are terminated.
//
// Returns the machine's exit status: 0 when the body returned. A machine that stops otherwise
// (the time limit, a dead-lock, an interrupt storm, a context assertion, a CPU exception,
// cpu_halt) prints why and aborts the test program, unless opt.allow_halt is set: then its status
// is returned (the MACHINE_EXIT_* codes of sim/machine/machine.h, or cpu_halt's). No limit is
// taken from the wall clock: a slow or busy host makes a run slower, never a failure.
int run_in_task(const std::function<void()>& body, const harness_options& opt = {});

// What the machine's own tests share: a log of notes stamped with the simulated millisecond
// ("5 A run"), and a task made with the given priority and entry (started at once by default).
std::vector<std::string>& harness_log();
void harness_note(const std::string& text);
ID harness_task(PRI pri, TASK_FP fn, VP_INT exinf = 0, ATR atr = TA_ACT);

// The system-on-chip of the machine run_in_task is running: the body's way to the models (a line
// to raise, a pin to drive, a model's test hooks).
soc& harness_soc();
// The video DSP beside it (its faults to inject, what it logged and acted on).
dsp_model& harness_dsp();
// The board around them, when the options asked for one.
board& harness_board();
class motor_lens;
// The motor lens, when the options fitted one.
motor_lens& harness_motor_lens();

} // namespace sim
