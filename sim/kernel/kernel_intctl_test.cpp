// The interrupt controller as the configuration hands it to the kernel: dis_int, ena_int and
// clr_int act through its line operations with IRQ and FIQ masked at the processor, the exception
// call masks every line through its mask hooks, the kernel's own IRQ entry asks it for the
// pending line, and a kernel given no controller refuses the line calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"

namespace kernel_intctl_test {

// A controller that records what the kernel asks of it.
struct recorder {
    std::vector<std::string> calls;
    UW enabled = 0x00f0;
    int pending = -1;
    bool masked_at_cpu = true; // every line call came with IRQ and FIQ masked
} rec;

void note(const std::string& what)
{
    rec.calls.push_back(what);
    if ((cpu_cpsr_read() & (CPSR_I | CPSR_F)) != (CPSR_I | CPSR_F))
        rec.masked_at_cpu = false;
}

constexpr T_KMSKHOOK hooks = {
    .get_enable_mask = [] { return rec.enabled; },
    .zero = [] { return UW(0); },
    .disable_mask = [](UW m) { rec.calls.push_back("mask " + std::to_string(m)); rec.enabled &= ~m; },
    .nop1 = [] {},
    .enable_mask = [](UW m) { rec.calls.push_back("unmask " + std::to_string(m)); rec.enabled |= m; },
    .nop2 = [] {},
};

constexpr T_KINTCTL controller = {
    .mskhook = &hooks,
    .disable_line = [](UINT l) { note("disable " + std::to_string(l)); },
    .enable_line = [](UINT l) { note("enable " + std::to_string(l)); },
    .clear_line = [](UINT l) { note("clear " + std::to_string(l)); return 0; },
    .pending_line = [] { return rec.pending; },
};

TEST(KernelIntctl, LineCallsGoThroughTheControllersOperations)
{
    rec = {};
    sim::harness_options opt;
    opt.tick = false;
    opt.intctl = &controller;
    sim::run_in_task(
        [] {
            EXPECT_EQ(dis_int(70), E_OK);
            EXPECT_EQ(ena_int(3), E_OK);
            EXPECT_EQ(clr_int(127), E_OK);
            EXPECT_EQ(dis_int(TMAX_INHNO), E_PAR) << "out of range never reaches the controller";
        },
        opt);
    const std::vector<std::string> want = {"disable 70", "enable 3", "clear 127"};
    EXPECT_EQ(rec.calls, want);
    EXPECT_TRUE(rec.masked_at_cpu);
}

TEST(KernelIntctl, TheExceptionCallMasksEveryEnabledLineAroundItsHandler)
{
    rec = {};
    sim::harness_options opt;
    opt.tick = false;
    opt.intctl = &controller;
    sim::run_in_task(
        [] {
            T_DEXC dexc{.excatr = TA_HLNG, .exchdr = [] { rec.calls.push_back("handler " + std::to_string(rec.enabled)); }};
            ASSERT_EQ(def_exc(1, &dexc), E_OK);
            vcall_exc(1);
        },
        opt);
    const std::vector<std::string> want = {"mask 240", "handler 0", "unmask 240"};
    EXPECT_EQ(rec.calls, want);
    EXPECT_EQ(rec.enabled, 0xf0u);
}

TEST(KernelIntctl, TheKernelsOwnIrqEntryServesThePendingLine)
{
    rec = {};
    sim::harness_options opt;
    opt.tick = false;
    opt.intctl = &controller;
    sim::run_in_task(
        [] {
            T_DINH dinh{.inhatr = TA_HLNG, .inthdr = [] {
                            rec.calls.push_back("line 77");
                            rec.pending = -1;
                        }};
            ASSERT_EQ(def_inh(77, &dinh), E_OK);
            rec.pending = 77;
            cpu_raise(CPU_VEC_IRQ); // no vector installed: the kernel's own entry
            rec.pending = -1;
            cpu_raise(CPU_VEC_IRQ); // nothing pending: no handler runs
        },
        opt);
    const std::vector<std::string> want = {"line 77"};
    EXPECT_EQ(rec.calls, want);
}

TEST(KernelIntctl, WithoutAControllerTheLineCallsAreNotSupported)
{
    static const T_KINTCTL none = {};
    sim::harness_options opt;
    opt.tick = false;
    opt.intctl = &none;
    sim::run_in_task(
        [] {
            EXPECT_EQ(dis_int(5), E_NOSPT);
            EXPECT_EQ(ena_int(5), E_NOSPT);
            EXPECT_EQ(clr_int(5), E_NOSPT);
        },
        opt);
}

} // namespace kernel_intctl_test
