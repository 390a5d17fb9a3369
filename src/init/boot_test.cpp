#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu/cp15.h"
#include "sim/cpu/cpu.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/soc/soc.h"
#include "tests/support/core_log_lines.h"
#include "src/comsvc/exception.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/version.h"
#include "tests/support/boot_tags.h"
#include "src/init/init.h"
#include "src/peripheral/peri_task/peri_task.h"

namespace {

constexpr uint32_t BOOT_TAGS = 0xc0000100;

struct boot_result {
    int status;
    std::vector<std::string> log;
    STAT init_state;
    STAT main_state;
    SYSTIM systim;
    ER dis_int_er;
};

// Powers a fresh machine on, lets the firmware run for ms of simulated time, then stops it.
boot_result boot(const std::string& cmdline, sim::sim_time ms)
{
    sim::clock_reset();
    sim::soc chip;
    put_boot_tags(BOOT_TAGS, cmdline);
    boot_result r{};
    sim::clock_in(ms * sim::MS, [&r] {
        T_RTSK t{};
        r.init_state = ref_tsk(INIT_TASK_ID, &t) == E_OK ? t.tskstat : 0;
        r.main_state = ref_tsk(MAIN_TASK_ID, &t) == E_OK ? t.tskstat : 0;
        get_tim(&r.systim);
        r.dis_int_er = dis_int(127); // a pin line nothing uses
        r.log = core_log_tail(1000);
        sim::machine_stop(0);
    });
    fw_reset_entry(0, 0, BOOT_TAGS);
    r.status = sim::machine_exit_status();
    return r;
}

std::vector<std::string> from(const std::vector<std::string>& log, const std::string& first, size_t n)
{
    const auto it = std::find(log.begin(), log.end(), first);
    if (it == log.end())
        return {};
    return std::vector<std::string>(it, it + std::min<size_t>(n, size_t(log.end() - it)));
}

TEST(boot, the_firmware_starts_prints_its_banner_and_ends_its_start_tasks)
{
    // The shell step waits a second before it starts the console; main_task ends after it.
    const boot_result r = boot("", 1500);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.init_state, TTS_DMT);
    EXPECT_EQ(r.main_state, TTS_DMT);

    version_init();
    const std::vector<std::string> banner = {
        "Branch: HEAD",
        std::string("Built: ") + version_get_stamp("duvuvi") + "\n",
        "Memory Usage:",
        "fios/dma:           0xc0000000 - 0xc007ffff [0x00080000]",
        "rtos + app:         0xc0100000 - 0xc07ba48f [0x006ba490]",
        "cached heap:        0xc07c0000 - 0xc349ffff [0x02ce0000]",
        "non-cached heap:    0xc34a0000 - 0xc34fffff [0x00060000]",
        "dsp:                0xc3500000 - 0xc7ffffff [0x04b00000]",
        "total memory: 0x08000000",
        "cache id trademark: 0x41",
    };
    EXPECT_EQ(from(r.log, "Branch: HEAD", banner.size()), banner);
}

TEST(boot, the_same_command_line_gives_the_same_log_byte_for_byte)
{
    const boot_result a = boot("iav=disable ui=disable", 300);
    const boot_result b = boot("iav=disable ui=disable", 300);
    ASSERT_FALSE(a.log.empty());
    EXPECT_EQ(a.log, b.log);
}

// Drivers mask and unmask their lines through the kernel, which reaches the interrupt controller
// only through what the firmware's configuration handed over.
TEST(boot, the_kernel_masks_lines_on_the_controller_the_configuration_hands_over)
{
    const boot_result r = boot("", 500);
    EXPECT_EQ(r.dis_int_er, E_OK);
    EXPECT_GE(systim_to_ms(r.systim), 490u);
    EXPECT_LE(systim_to_ms(r.systim), 500u);
}

// ---- A fatal exception in a firmware task, end to end ------------------------------------------

volatile uintptr_t bad_address = 0x10;

// Runs in the peripheral task: byte is the vector to raise, or the data abort of a bad write.
void fault_in_task(int vector)
{
    if (vector == CPU_VEC_ABORT)
        *reinterpret_cast<volatile uint32_t*>(bad_address) = 1;
    else
        cpu_raise(cpu_vector(vector));
}

struct fault_case {
    cpu_vector vector;
    const char* first_line;
};

// The boot as above; at 300 ms the peripheral task is handed a client function that faults, so
// the exception is taken in a firmware task and reaches the handlers main_task defined.
TEST(boot, a_fault_in_a_firmware_task_reaches_its_handler_dumps_and_halts)
{
    const fault_case cases[] = {
        {CPU_VEC_UNDEF, "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---"},
        {CPU_VEC_SWI, "--- ARM SWI EXCEPTION ---"},
        {CPU_VEC_PREFETCH, "--- ARM PREFETCH EXCEPTION ---"},
        {CPU_VEC_ABORT, "--- ARM ABORT EXCEPTION ---"},
        {CPU_VEC_RESERVED, "--- ARM RESERVED EXCEPTION ---"},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.first_line);
        sim::clock_reset();
        auto chip = std::make_unique<sim::soc>();
        put_boot_tags(BOOT_TAGS, "");
        static int vector;
        vector = c.vector;
        sim::clock_in(300 * sim::MS, [] {
            printk("-- fault --");
            peri_task_dispatch_uart(fault_in_task, uint32_t(vector));
        });
        fw_reset_entry(0, 0, BOOT_TAGS);
        const int status = sim::machine_exit_status();
        const std::vector<std::string> log = core_log_after("-- fault --");
        chip.reset();
        EXPECT_EQ(status, EXC_HALT_STATUS);
        ASSERT_EQ(log.size(), 10u);
        EXPECT_EQ(log[0], c.first_line);
        EXPECT_EQ(log[1], "Oops: CPU Exception!");
        EXPECT_EQ(log[9].rfind("IRQs ", 0), 0u) << log[9];
    }
}

} // namespace
