/*
 * Plays the person at the shell's console: typed text is appended to the scripted input, and
 * everything printed collects in one output string, which wait_for searches every 10 ms of
 * simulated time. All of it shares one global terminal, which open replaces with an empty one. run
 * supplies the kernel task in which the waiting works, and inside it start or open must come
 * before the first command.
 */
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/shell/tavsh_test_term.h"

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/init/shell_cmd_seeds.h"

namespace tavsh_term {
namespace {

using tavsh_scripted::term_flush;
using tavsh_scripted::term_getc;
using tavsh_scripted::term_putc;
using tavsh_scripted::term_t;

term_t g_term;

} // namespace

std::string& output() { return g_term.out; }

void type(const std::string& s) { g_term.in += s; }

bool wait_for(const std::string& what, size_t from, int limit_ms)
{
    for (int t = 0; t < limit_ms; t += 10) {
        if (g_term.out.find(what, from) != std::string::npos)
            return true;
        dly_tsk(10);
    }
    return false;
}

void start(const std::function<void()>& before)
{
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    open(before);
}

void open(const std::function<void()>& before)
{
    g_term = term_t{};
    tavsh_scripted::term = &g_term;
    tavsh_counters = tavsh_counters_t{};
    test_cmd_registry_reset();
    test_cmd_list_init();
    tavsh_link_builtins();
    // Runs after the registry has been reset, so the commands it registers are kept, and before
    // the console opens.
    if (before)
        before();
    ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
    ASSERT_TRUE(wait_for("a:\\> "));
}

std::string command(const std::string& line, int limit_ms)
{
    // Marks the end of the output before typing, so that an earlier prompt or the same command
    // typed before cannot match.
    const size_t from = g_term.out.size();
    type(line + "\n");
    // The echo of the line ends in CR LF; the command's output runs up to the next prompt.
    const std::string echo = line + "\r\n";
    EXPECT_TRUE(wait_for(echo, from, limit_ms)) << line;
    const size_t at = g_term.out.find(echo, from) + echo.size();
    EXPECT_TRUE(wait_for("a:\\> ", at, limit_ms)) << line << "\n" << g_term.out.substr(from);
    const size_t end = g_term.out.find("a:\\> ", at);
    return end == std::string::npos ? g_term.out.substr(at) : g_term.out.substr(at, end - at);
}

void run(const std::function<void()>& body)
{
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(body, o);
}

} // namespace tavsh_term
