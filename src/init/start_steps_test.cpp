#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/cpu/cpu.h"
#include "sim/kernel/harness.h"
#include "sim/kernel/kernel.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/exception.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/init/init.h"
#include "src/init/shell_cmd_seeds.h"
#include "tests/support/boot_tags.h"
#include "tests/support/core_log_lines.h"

namespace {

constexpr uint32_t TAGS = 0xc0000100;

void boot_with(const std::string& cmdline)
{
    put_boot_tags(TAGS, cmdline);
    bootparam_set_taglist(TAGS);
    bootparam_copy_cmdline();
    ASSERT_EQ(mempool_init(), 0);
}

// The steps of this build's table that the command line lets run, in order.
std::vector<std::string> open_steps()
{
    std::vector<std::string> names;
    for (const start_step_t& s : start_steps())
        if (start_step_open(s))
            names.push_back(s.what);
    return names;
}

const std::string TEST = "test commands", DRV = "drivers", SWDOG = "software watchdog", UI = "user interface",
                  STORAGE = "storage", UCLD = "microcode loader", USB = "usb", AUDIO = "audio tasks",
                  IAV = "dsp interface", MW = "middleware registry", APP = "host control", TAVSH = "shell";

struct gate_case {
    const char* cmdline;
    std::vector<std::string> steps;
};

TEST(start_steps, gates_hold_back_their_steps_and_the_steps_that_need_them)
{
    const std::vector<std::string> all = {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, MW, APP, TAVSH};
    const gate_case cases[] = {
        {"", all},
        {"console=ttyS0 unknown words", all},
        {"usb=on", all},
        {"tavsh iav= mw=enable", all},
        {"IAV=disable", all},
        {"iav=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"mw=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, APP, TAVSH}},
        {"app=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, MW, TAVSH}},
        {"iav=on,disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"iav=on iav=disable", {TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, TAVSH}},
        {"test=disable ui=disable usb=disable audio=disable tavsh=disable",
         {DRV, SWDOG, STORAGE, UCLD, IAV, MW, APP}},
    };
    for (const gate_case& c : cases) {
        SCOPED_TRACE(c.cmdline);
        sim::run_in_task([&] {
            boot_with(c.cmdline);
            EXPECT_EQ(open_steps(), c.steps);
        });
    }
}

// The steps that run also run in this order, and a held-back step says so in the log; "test" closed
// leaves the shell's seed records unchained.
TEST(start_steps, running_them_skips_what_the_gates_hold_back_and_logs_it)
{
    sim::run_in_task([] {
        // The audio step needs the drivers, which this list leaves out: it is held back too.
        boot_with("test=disable mw=disable iav=disable ui=disable audio=disable");
        printk_init();
        test_cmd_node_t* head = test_cmd_list_head();
        head->next = nullptr;
        printk("-- steps --");
        // Only the gated steps: the drivers and the watchdog have tests of their own.
        std::vector<start_step_t> gated;
        for (const start_step_t& s : start_steps())
            if (s.gate)
                gated.push_back(s);
        start_steps_run(gated);
        EXPECT_EQ(head->next, nullptr) << "the test commands ran with their gate closed";
        const std::vector<std::string> expected = {
            "main_task: test commands skipped (test=disable)",
            "main_task: user interface skipped (ui=disable)",
            "main_task: audio tasks skipped (audio=disable)",
            "main_task: dsp interface skipped (iav=disable)",
            "main_task: middleware registry skipped (mw=disable)",
            "main_task: host control skipped (iav=disable)",
        };
        EXPECT_EQ(core_log_after("-- steps --"), expected);
    });
}

TEST(start_steps, this_build_has_every_step_in_the_start_order)
{
    std::vector<std::string> names;
    for (const start_step_t& s : start_steps())
        names.push_back(s.what);
    EXPECT_EQ(names, (std::vector<std::string>{TEST, DRV, SWDOG, UI, STORAGE, UCLD, USB, AUDIO, IAV, MW, APP,
                                               TAVSH}));
}

// Steps 2 to 8 as main_task runs them: the handlers in slots 0-5 in the order reset, undefined
// instruction, software interrupt, prefetch abort, data abort, reserved, and the task at priority 5.
TEST(main_task, prepare_defines_the_exception_handlers_and_raises_the_priority)
{
    sim::run_in_task([] {
        boot_with("");
        T_RTSK before{};
        ASSERT_EQ(ref_tsk(TSK_SELF, &before), E_OK);
        ASSERT_NE(before.tskpri, 5);
        main_task_prepare();
        T_RTSK after{};
        ASSERT_EQ(ref_tsk(TSK_SELF, &after), E_OK);
        EXPECT_EQ(after.tskpri, 5);
        EXPECT_EQ(after.tskbpri, 5);
        struct slot_case {
            EXCNO n;
            EXC_FP handler;
        };
        const slot_case slots[] = {
            {0, exc_reset_handler},    {1, exc_undef_handler}, {2, exc_swi_handler},
            {3, exc_prefetch_handler}, {4, exc_abort_handler}, {5, exc_reserved_handler},
        };
        for (const slot_case& s : slots)
            EXPECT_EQ(vref_exc(s.n), s.handler) << "slot " << s.n;
    });
}

// sys_init masks IRQ for the rest of the initial task; nothing in it unmasks it again.
TEST(init_task, sys_init_leaves_irq_masked)
{
    sim::harness_options opt;
    opt.tick = false; // sys_init starts the kernel tick itself
    sim::run_in_task(
        [] {
            cpu_cpsr_write(cpu_cpsr_read() & ~CPSR_I);
            sys_init();
            EXPECT_NE(cpu_cpsr_read() & CPSR_I, 0u);
            cpu_cpsr_write(cpu_cpsr_read() & ~CPSR_I);
        },
        opt);
}

TEST(test_cmd_list, seeds_are_chained_up_to_the_record_without_magic)
{
    test_cmd_list_init();
    std::vector<std::string> names;
    const test_cmd_node_t* n = test_cmd_list_head();
    for (; n->magic == TEST_CMD_MAGIC; n = n->next)
        names.push_back(n->name);
    EXPECT_EQ(names, (std::vector<std::string>{"help", "iavinfo", "app", "img"}));
    EXPECT_EQ(n->name, nullptr);
    EXPECT_EQ(n->next, nullptr) << "the end record stays untouched";

    test_cmd_node_t local[] = {{TEST_CMD_MAGIC, "a", nullptr, nullptr}, {0, "z", nullptr, nullptr}};
    test_cmd_list_chain(local);
    EXPECT_EQ(local[0].next, &local[1]);
    EXPECT_EQ(local[1].next, nullptr);
}

} // namespace
