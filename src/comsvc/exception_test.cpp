/*
 * Tests the CPU exception code in two stages: first the formatting helpers on their own, then
 * whole fatal events on the simulated machine. Most tests run a lambda through sim::run_in_task,
 * print a marker with printk and compare the lines core_log_after returns for that marker with the
 * expected text. A fatal trigger must not return, so those runs set allow_halt and are judged by
 * their exit status as well as by the log. Probes are the counterpart: the same abort is reported,
 * but the task must carry on with its CPU lock and mode unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/machine/machine.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/exception.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_builtins.h"
#include "src/init/init.h"

namespace exception_test {

// The machine names the firmware's halt status among its own, so a run's status tells it apart.
static_assert(EXC_HALT_STATUS == sim::MACHINE_EXIT_FW_HALT);

TEST(exception, mode_names_follow_the_five_mode_bits)
{
    struct mode_case {
        uint32_t mode;
        const char* name;
    };
    // A mode without a name of its own prints UK plus its low four bits, and bit 4 picks the
    // suffix: 22 is 16 + 6, hence UK6_32, while 4 has bit 4 clear, hence UK4_26.
    const mode_case cases[] = {
        {0, "USER_26"}, {3, "SVC_26"},  {4, "UK4_26"},  {15, "UK15_26"}, {16, "USER_32"},
        {17, "FIQ_32"}, {18, "IRQ_32"}, {19, "SVC_32"}, {20, "UK4_32"},  {22, "UK6_32"},
        {23, "ABT_32"}, {24, "UK8_32"}, {26, "UK10_32"}, {27, "UND_32"}, {28, "UK12_32"},
        {30, "UK14_32"}, {31, "SYS_32"},
    };
    // The flag bits and CPSR_I are set on purpose: the name must come from the low five bits
    // whatever the rest of the word holds.
    for (const mode_case& c : cases)
        EXPECT_STREQ(exc_mode_name(0xf0000000u | CPSR_I | c.mode), c.name) << c.mode;
}

TEST(exception, save_areas_are_256_bytes_apart)
{
    // Starts at 1 because each area is measured from the one before it; the byte pointers make the
    // difference a byte count.
    for (unsigned e = 1; e < EXC_EVT_COUNT; ++e) {
        const auto* prev = reinterpret_cast<const uint8_t*>(exc_save_area(exc_event(e - 1)));
        const auto* cur = reinterpret_cast<const uint8_t*>(exc_save_area(exc_event(e)));
        EXPECT_EQ(cur - prev, 256);
    }
}

TEST(exception, oops_dump_prints_every_register_flag_and_mode)
{
    sim::run_in_task([] {
        printk_init();
        exc_save_area_t a{};
        // Every byte of r[i] equals i, so a register printed in the wrong place shows at once: r12
        // must appear as 0c0c0c0c under ip and r11 as 0b0b0b0b under fp.
        for (uint32_t i = 0; i < 13; ++i)
            a.r[i] = 0x01010101u * i;
        a.sp = 0xc1fff000;
        a.lr = 0xc0101234;
        a.pc = 0xc0105678;
        // A data abort taken in system mode with both interrupts enabled, N and C set.
        a.cpsr = (1u << 31) | (1u << 29) | CPSR_MODE_SYS;
        printk("-- oops --");
        oops_dump(&a);
        const std::vector<std::string> expected = {
            "Oops: CPU Exception!",
            "pc : [<c0105678>]    lr : [<c0101234>]",
            "sp : c1fff000  ip : 0c0c0c0c  fp : 0b0b0b0b",
            "r10: 0a0a0a0a  r9 : 09090909  r8 : 08080808",
            "r7 : 07070707  r6 : 06060606  r5 : 05050505",
            "r4 : 04040404  r3 : 03030303  r2 : 02020202",
            "r1 : 01010101  r0 : 00000000",
            "Flags: NzCv",
            "IRQs on  FIQs on  Mode SYS_32",
        };
        EXPECT_EQ(core_log_after("-- oops --"), expected);

        a.cpsr = (1u << 30) | (1u << 28) | CPSR_I | CPSR_F | CPSR_MODE_ABT;
        printk("-- oops 2 --");
        oops_dump(&a);
        const std::vector<std::string> tail = core_log_after("-- oops 2 --");
        // Stops the test on a short log, since indices 7 and 8 are read next.
        ASSERT_EQ(tail.size(), 9u);
        EXPECT_EQ(tail[7], "Flags: nZcV");
        EXPECT_EQ(tail[8], "IRQs off  FIQs off  Mode ABT_32");
    });
}

TEST(exception, trap_init_enables_only_the_division_trap)
{
    trap_init();
    // The mask limits the comparison to the trap enable bits; other status bits may have any
    // value.
    EXPECT_EQ(trap_fp_status() & FPSCR_TRAP_MASK, FPSCR_DZE);
    EXPECT_EQ(trap_sigfpe_handler(), &sigfpe_handler);
}

// Writes an ARM frame {next fp at fp-12, sp at fp-8, lr at fp-4, pc at fp} into DRAM.
void put_frame(uint32_t fp, uint32_t pc, uint32_t lr, uint32_t sp, uint32_t next)
{
    // Listed by rising address from fp - 12, so index 0 is the link to the next frame and index 3
    // the pc at fp itself.
    const uint32_t words[] = {next, sp, lr, pc};
    for (int i = 0; i < 4; ++i) {
        // Each word is stored byte by byte, lowest byte first, so the frame is little-endian
        // whatever the host's own byte order is.
        auto* p = static_cast<uint8_t*>(dram_virt(fp - 12 + 4 * i));
        for (int b = 0; b < 4; ++b)
            p[b] = uint8_t(words[i] >> (8 * b));
    }
}

TEST(exception, backtrace_walks_frame_pointers_in_dram)
{
    sim::run_in_task([] {
        printk_init();
        // Two linked frames: the first points up to 0xc1000200, and the second has a zero link,
        // which ends the walk with a count of two.
        put_frame(0xc1000100, 0xc0100010, 0xc0100020, 0xc10000f0, 0xc1000200);
        put_frame(0xc1000200, 0xc0100030, 0xc0100040, 0xc10001f0, 0);
        printk("-- bt --");
        exc::backtrace(0xc1000100, CPSR_MODE_SVC);
        // The fp column shows the link saved in the frame, not the address of the frame itself, so
        // the last line shows a zero padded with blanks.
        const std::vector<std::string> expected = {
            "backtrace (ARM/ACPS):",
            "[pc : 0xc0100010] <lr : 0xc0100020> <sp : 0xc10000f0> <fp : 0xc1000200>",
            "[pc : 0xc0100030] <lr : 0xc0100040> <sp : 0xc10001f0> <fp : 0x       0>",
            "backtraced 2 stack frames",
        };
        EXPECT_EQ(core_log_after("-- bt --"), expected);

        printk("-- thumb --");
        // 0x20 is the Thumb state bit of the CPSR. The frame at this address is still valid, so
        // the single line shows that the state alone stops the walk.
        exc::backtrace(0xc1000100, CPSR_MODE_SVC | 0x20);
        EXPECT_EQ(core_log_after("-- thumb --"),
                  std::vector<std::string>{"backtrace (THUMB/ACPS): not supported!"});

        // A frame that points back up (or outside DRAM) ends the walk instead of looping.
        put_frame(0xc1000300, 1, 2, 3, 0xc1000300);
        printk("-- loop --");
        // Calls the ARM walker directly, without the state check that backtrace makes first. The
        // frame links to itself, so it must be counted once.
        exc::backtrace_arm(0xc1000300);
        const std::vector<std::string> loop = core_log_after("-- loop --");
        ASSERT_FALSE(loop.empty());
        EXPECT_EQ(loop.back(), "backtraced 1 stack frames");
    });
}

// ---- The fatal path, end to end: vector entry, save area, handler, dump, halt. ----------------

void handlers_as_main_task_defines_them()
{
    // Called after printk_init in the runs that expect handler output. The test of a missing
    // handler installs the vectors only.
    cpu_vectors_install();
    exception_handlers_define();
    trap_init();
}

// Volatile, so the address is read at run time and the store through it is really made.
volatile uintptr_t bad_address = 0x10;
void data_abort() { *reinterpret_cast<volatile uint32_t*>(bad_address) = 1; }

// Volatile, so the compiler can't fold 1000 / divisor or reason about the zero; the division has
// to happen when the test runs.
volatile int divisor = 0;
// With the sanitizer's check left on, it would report the division itself before the fault could
// reach the code under test.
__attribute__((no_sanitize("integer-divide-by-zero"), noinline)) int host_division()
{
    return 1000 / divisor;
}
// Storing the quotient gives the division a use, so it can't be dropped as dead code.
void integer_division_by_zero() { bad_address = uintptr_t(host_division()); }

// A register read nothing answers.
void unanswered_read() { (void)readl(0x60000000); }

// Accesses made inside a probe: the shell's register read (one the bus answers, one it does
// not), and a host fault.
using tavsh::bus_read;
using tavsh::bus_word;
void probed_host_fault(void*) { data_abort(); }

// One fatal event: how to raise it, the first line it must log, and whether the nine-line register
// dump follows that line.
struct fatal_case {
    const char* name;
    void (*trigger)();
    const char* first_line;
    bool dump;
};

TEST(exception, fatal_events_print_their_line_and_dump_then_halt)
{
    const fatal_case cases[] = {
        {"data abort", data_abort, "--- ARM ABORT EXCEPTION ---", true},
        {"register read nothing answers", unanswered_read, "--- ARM ABORT EXCEPTION ---", true},
        {"host fault inside a probe",
         [] {
             // A probe covers reads that the bus leaves unanswered. A fault of the host itself
             // stays fatal even inside one, so this case must halt.
             uint32_t fault = 0;
             exc_probe(probed_host_fault, nullptr, &fault);
         },
         "--- ARM ABORT EXCEPTION ---", true},
        {"unanswered read after probes",
         [] {
             // The first address is answered by nothing and the second by a register, so one probe
             // has to fail and the next has to succeed.
             bus_word missing{0x60000000, 0}, answered{0x70170000, 0};
             uint32_t fault = 0;
             const bool aborted = !exc_probe(bus_read, &missing, &fault);
             // The new mark is printed only when both probes behave as expected. If the second one
             // failed, the probes' reports would count against the ten lines checked below.
             if (aborted && exc_probe(bus_read, &answered, &fault))
                 printk("-- fatal --"); // the report of the probe's abort stays before the mark
             // The same kind of read outside a probe must be fatal again: finished probes may not
             // leave the abort handling in its forgiving state.
             unanswered_read();
         },
         "--- ARM ABORT EXCEPTION ---", true},
        {"host division by zero", integer_division_by_zero, "--- DIV0 Trapped! ---", true},
        {"division routine trap", [] { div0_trap_entry(); }, "--- DIV0 Trapped! ---", true},
        {"fp division routine trap", [] { fp_div0_trap_entry(); }, "--- FP DIV0 Trapped! ---", true},
        {"software interrupt", [] { cpu_raise(CPU_VEC_SWI); }, "--- ARM SWI EXCEPTION ---", true},
        {"undefined instruction", [] { cpu_raise(CPU_VEC_UNDEF); }, "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---",
         true},
        {"prefetch abort", [] { cpu_raise(CPU_VEC_PREFETCH); }, "--- ARM PREFETCH EXCEPTION ---", true},
        {"reserved vector", [] { cpu_raise(CPU_VEC_RESERVED); }, "--- ARM RESERVED EXCEPTION ---", true},
        {"unlisted floating-point code", [] { trap_sigfpe_handler()(8, 0x1234); }, "--- SIGFPE (Unknown) Trapped! ---",
         false},
        {"floating-point overflow", [] { trap_sigfpe_handler()(8, FPE_CODE_OVERFLOW); },
         "--- SIGFPE (Overflow) Trapped! ---", false},
    };
    sim::harness_options opt;
    opt.allow_halt = true;
    for (const fatal_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a run of its own, because the event under test ends the machine.
        const int status = sim::run_in_task(
            [&] {
                printk_init();
                handlers_as_main_task_defines_them();
                printk("-- fatal --");
                c.trigger();
                // Reached only if the trigger came back, which is a failure even when the log
                // looks right.
                ADD_FAILURE() << "the fatal event returned";
            },
            opt);
        EXPECT_EQ(status, EXC_HALT_STATUS);
        const std::vector<std::string> log = core_log_after("-- fatal --");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], c.first_line);
        if (c.dump) {
            // Ten lines are the event's own line plus the nine of the register dump.
            ASSERT_EQ(log.size(), 10u);
            EXPECT_EQ(log[1], "Oops: CPU Exception!");
            // rfind with position 0 is a starts-with test. The mode name after the prefix is left
            // open because it isn't the same for every event.
            EXPECT_EQ(log[9].rfind("IRQs on  FIQs on  Mode ", 0), 0u) << log[9];
        } else {
            EXPECT_EQ(log.size(), 1u);
        }
    }
}

TEST(exception, a_probe_reports_its_data_abort_and_goes_on)
{
    sim::run_in_task([] {
        printk_init();
        handlers_as_main_task_defines_them();
        // Taken before any probe, as the reference for the check that each one returns in the same
        // mode with the same mask bits.
        const uint32_t cpsr = cpu_cpsr_read();
        struct probe_case {
            const char* what;
            uint32_t addr;
            bool locked; // the caller holds the CPU locked already
            bool answered;
            uint32_t value;
        };
        // 0x70170002 lies two bytes into the register that the last case reads with success, so it
        // is the alignment alone that makes it abort.
        const probe_case cases[] = {
            {"unclaimed register", 0x60000000, false, false, 0},
            {"top of the register space", 0x7ffffffc, false, false, 0},
            {"unaligned register", 0x70170002, false, false, 0},
            {"unclaimed, CPU locked", 0x6ffffff0, true, false, 0},
            {"the core PLL", 0x70170000, false, true, 0x0f100101},
        };
        for (const probe_case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.locked)
                loc_cpu();
            printk("-- probe --");
            bus_word w{c.addr, 0};
            uint32_t fault = 0;
            // exc_probe returns true when the access completed and false when it aborted, so the
            // result has to equal the answered column.
            EXPECT_EQ(exc_probe(bus_read, &w, &fault), c.answered);
            EXPECT_EQ(sns_loc() != FALSE, c.locked) << "the CPU lock is the caller's again";
            EXPECT_EQ(cpu_cpsr_read(), cpsr) << "back in the interrupted mode";
            if (c.locked)
                unl_cpu();
            const std::vector<std::string> log = core_log_after("-- probe --");
            // An answered probe must log nothing, so the checks of the abort report are skipped
            // for it.
            if (c.answered) {
                EXPECT_EQ(w.value, c.value);
                EXPECT_TRUE(log.empty());
                continue;
            }
            EXPECT_EQ(fault, c.addr);
            ASSERT_EQ(log.size(), 10u);
            EXPECT_EQ(log[0], "--- ARM ABORT EXCEPTION ---");
            EXPECT_EQ(log[1], "Oops: CPU Exception!");
        }
        // Time moves and interrupts come in as before.
        EXPECT_EQ(dly_tsk(5), E_OK);
    });
}

TEST(exception, an_exception_before_the_handlers_exist_halts_the_machine)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    const int status = sim::run_in_task(
        [] {
            cpu_vectors_install();
            // A null handler leaves exception 4 with nothing to run, although the vectors are in
            // place and the abort is taken.
            const T_DEXC none{.excatr = TA_HLNG, .exchdr = nullptr};
            def_exc(4, &none);
            // printk was not initialised in this run, so only the exit status is checked.
            data_abort();
        },
        opt);
    EXPECT_EQ(status, EXC_HALT_STATUS);
}

TEST(exception, the_reset_handler_only_prints_its_line)
{
    sim::run_in_task([] {
        printk_init();
        printk("-- reset --");
        // Called as a plain function rather than through a vector. It returns, so this run needs
        // no allow_halt.
        exc_reset_handler();
        EXPECT_EQ(core_log_after("-- reset --"), std::vector<std::string>{"--- ARM RESET EXCEPTION ---"});
    });
}

} // namespace exception_test
