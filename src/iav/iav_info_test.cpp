// "iavinfo" typed at a scripted console: its usage, its switches and its listings.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_cmd.h"
#include "src/iav/dsp_ctrl_cmds.h"
#include "src/iav/dsp_pipe_cmds.h"
#include "src/iav/iav.h"
#include "src/iav/iav_obj.h"
#include "src/init/shell_cmd_seeds.h"
#include "tests/support/core_log_lines.h"

namespace iav_info_test {

using tavsh_scripted::term;
using tavsh_scripted::term_flush;
using tavsh_scripted::term_getc;
using tavsh_scripted::term_putc;
using tavsh_scripted::term_t;

// Types a command line and returns what the console showed until the next prompt.
std::string command(const std::string& line)
{
    // Output is cumulative, so the reply is whatever appears after this position.
    const size_t from = term->out.size();
    term->in += line + "\n";
    for (int t = 0; t < 20000; t += 10) {
        // The search skips as many characters as were typed, to pass over the echoed line. While
        // the output is still shorter than that, find simply reports no match.
        const size_t p = term->out.find("a:\\> ", from + line.size());
        if (p != std::string::npos)
            return term->out.substr(from, p - from);
        // The delay lets the console task run; without it the loop would never see new output. The
        // loop gives up after 2000 such delays.
        dly_tsk(10);
    }
    // A text that no expectation looks for, so a hung command fails its check instead of blocking
    // the test.
    return "(no prompt)";
}

// Brings up a fresh log, memory pool, DSP interface and console inside a simulated task, then runs
// the body. An ASSERT that fails in here leaves the lambda, so the body is skipped.
void run(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        term_t t;
        // The terminal lives on this task's stack and the callbacks reach it through the global
        // pointer, so it is valid only until the lambda returns.
        term = &t;
        printk_shutdown();
        printk_init();
        // The pool has to exist before iav_init, which allocates its parameter buffers through
        // get_align_buf.
        ASSERT_EQ(mempool_init(), 0);
        ASSERT_EQ(iav_init(IDSP_RAM_START, IDSP_RAM_SIZE, IAV_BITS_FIFO_SIZE), 0);
        // Counters and the command registry are global; they are reset so that nothing registered
        // by an earlier test carries over.
        tavsh_counters = tavsh_counters_t{};
        test_cmd_registry_reset();
        test_cmd_list_init();
        tavsh_link_builtins();
        ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
        // Waits for the first prompt. If it came later, command() could take it for the end of the
        // first reply.
        for (int i = 0; i < 2000 && t.out.find("a:\\> ") == std::string::npos; i++)
            dly_tsk(10);
        body();
    });
}

TEST(IavInfo, UsageAndSwitches)
{
    run([] {
        const std::string usage = command("t iavinfo");
        // The handler writes plain newlines; the console shows each as a carriage return and
        // newline.
        EXPECT_NE(usage.find("Usage: iavinfo [info] op\r\n\tvalid ops:\r\n\tvid_enc - information of video encode object\r\n"),
                  std::string::npos)
            << usage;
        EXPECT_NE(usage.find("\tdsp_cmd [on/off]  - enable/disable dsp command message\r\n"), std::string::npos);
        EXPECT_NE(usage.find("\tiav_dump [path_file_name] - dump iav debug message to file\r\n"), std::string::npos);
        EXPECT_NE(command("t iavinfo bogus").find("Usage: iavinfo [info] op"), std::string::npos);
        // A switch with a word other than on or off shows the usage and changes nothing.
        EXPECT_NE(command("t iavinfo vdsp maybe").find("Usage: iavinfo [info] op"), std::string::npos);
        EXPECT_EQ(iav_msg_switch[0], 0);
        command("t iavinfo vdsp on");
        EXPECT_EQ(iav_msg_switch[0], 1);
        command("t iavinfo cmd_dbg on");
        EXPECT_EQ(iav_msg_switch[1], 1);
        command("t iavinfo dsp_cmd on");
        EXPECT_EQ(dsp_cmd_sender_state.cmd_log, 1u);
        command("t iavinfo idsp_cmd on");
        EXPECT_EQ(dsp_cmd_sender_state.idsp_log, 1u);
        // Turning the switches off again exercises the other word and leaves the globals as the
        // test found them.
        command("t iavinfo dsp_cmd off");
        command("t iavinfo idsp_cmd off");
        command("t iavinfo vdsp off");
        command("t iavinfo cmd_dbg off");
        EXPECT_EQ(dsp_cmd_sender_state.cmd_log, 0u);
        EXPECT_EQ(iav_msg_switch[0], 0);
    });
}

TEST(IavInfo, ListingsBeforeBoot)
{
    run([] {
        printk("-- mark msg");
        command("t iavinfo dsp_msg");
        EXPECT_EQ(core_log_after("-- mark msg"), std::vector<std::string>{"DSP is UNKNOWN mode"});

        printk("-- mark dump");
        command("t iavinfo iav_dump x.txt");
        EXPECT_EQ(core_log_after("-- mark dump"), std::vector<std::string>{"iav_dump not enabled"});
        printk("-- mark dump2");
        // Three commands, one log line each: the base address, then the missing path, which is
        // checked before the log itself, then the empty log.
        command("t iavinfo iavmsginit");
        command("t iavinfo iav_dump");
        command("t iavinfo iav_dump x.txt");
        const std::vector<std::string> l = core_log_after("-- mark dump2");
        ASSERT_EQ(l.size(), 3u);
        // rfind with position 0 is a prefix test; the rest of the line is an address that can
        // differ between runs.
        EXPECT_EQ(l[0].rfind("iav_msg.base at 0x", 0), 0u);
        EXPECT_EQ(l[1], "no path_file_name");
        EXPECT_EQ(l[2], "no iav msg to dump");

        dsp_set_default_cmd_mode(1); // collects the chip select first
        ASSERT_EQ(dsp_cmd_hd_echo_setup(1), 0);
        printk("-- mark def");
        command("t iavinfo def_cmd");
        // Has to match the length of the dashed line that op_def_cmd prints.
        const std::string dashes(45, '-');
        EXPECT_EQ(core_log_after("-- mark def"),
                  (std::vector<std::string>{dashes, "Total 2 commands in default command queue.", " 1. cmd_code = 0x1009",
                                            " 2. cmd_code = 0x100a", dashes}));
        dsp_set_default_cmd_mode(0);

        printk("-- mark vout");
        command("t iavinfo vout1_info");
        const std::vector<std::string> v = core_log_after("-- mark vout");
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v[0], "VOUT1 dsp data: ");
        EXPECT_EQ(v[1], "format \t\t\t= 0");
    });
}

// The object listings dump the object bound to the role, or say there is none.
TEST(IavInfo, ObjectListings)
{
    run([] {
        printk("-- mark none");
        // No object has been bound to the role yet, so the dump reports an error instead of
        // fields.
        command("t iavinfo vid_enc");
        const auto none = core_log_after("-- mark none");
        EXPECT_NE(std::find(none.begin(), none.end(), "ERR: iavobj not exist"), none.end());
        // A descriptor takes 16 bytes, so a ring of 1024 bytes holds 64 of them, the 0x40 expected
        // below.
        const int id = iavobj_create(0x10000, 1024);
        ASSERT_EQ(iavobj_set_role(IAVOBJ_PIC_ENC, id), 0);
        // The limit of 8 descriptors is what the listing shows as the run-out parameter 0x8.
        ASSERT_EQ(iavobj_set_mem_out(3, id, IAVOBJ_MO_DESC, 8), 0);
        printk("-- mark pic");
        command("t iavinfo pic_enc");
        const auto lines = core_log_after("-- mark pic");
        // Lines are compared whole, tabs and spacing included, but their order is not checked.
        for (const std::string want : {"Iavobj: ", "Bit buf len\t\t= 0x10000", "total_desc_count= 0x40",
                                       "avail_desc_count= 0x0", "mem_runout's  type: TYPE_DESC_BUF_NUM",
                                       "mem_runout's  param: 0x8"})
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    });
}

} // namespace iav_info_test
