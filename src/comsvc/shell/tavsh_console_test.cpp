// The shell driven through a scripted console: typed bytes in, the console's output captured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

#include "sim/kernel/harness.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_console.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/comsvc/shell/tavsh_util.h"
#include "src/init/init.h"
#include "src/init/shell_cmd_seeds.h"
#include "sim/soc/rct.h"
#include "sim/soc/soc.h"
#include "src/comsvc/cpu_support.h"
#include "tests/support/core_log_lines.h"

namespace tavsh_console_test {

using tavsh_scripted::term;
using tavsh_scripted::term_flush;
using tavsh_scripted::term_getc;
using tavsh_scripted::term_putc;
using tavsh_scripted::term_t;

// Only queues bytes behind what is already waiting; nothing runs until the calling task sleeps, so
// a test must wait for output before it checks a result.
void type(const std::string& s) { term->in += s; }

// Waits (simulated time) until the output holds `what` after `from`; false after the limit.
bool wait_for(const std::string& what, size_t from = 0, int limit_ms = 20000)
{
    // The limit counts the sleeps, not host time: the default of 20000 allows 2000 looks, 10
    // simulated ms apart. The sleep is also what lets the shell's task run and produce the awaited
    // text.
    for (int t = 0; t < limit_ms; t += 10) {
        if (term->out.find(what, from) != std::string::npos)
            return true;
        dly_tsk(10);
    }
    return false;
}

// Bytes of a generator: a pseudo-random stream, the same for the same seed.
uint8_t gen_byte(uint32_t& s)
{
    // A linear congruential step; the unsigned product wraps at 32 bits. The result comes from
    // bits 16 to 23 because the low bits of such a generator repeat after short periods.
    s = s * 1103515245u + 12345u;
    return uint8_t(s >> 16);
}

// "t gen N": writes N pseudo-random bytes to its output in 1000-byte writes.
int test_gen(tavsh_ctx_t* ctx, int argc, char** argv)
{
    // The seed is fixed at 7 so that the pipe test can produce the same stream for comparison.
    // Without an argument n stays 0 and nothing is written.
    uint32_t n = 0, seed = 7;
    tavsh_parse_u32(argc > 1 ? argv[1] : "0", &n);
    char buf[1000];
    while (n > 0) {
        // The last write carries the remainder: 2500 bytes go out as 1000, 1000 and 500.
        const uint32_t k = n < sizeof buf ? n : sizeof buf;
        for (uint32_t i = 0; i < k; ++i)
            buf[i] = char(gen_byte(seed));
        tavsh_write(ctx, buf, int(k));
        n -= k;
    }
    return 0;
}

// "t spin": runs until it is stopped.
int test_spin(tavsh_ctx_t*, int, char**)
{
    // The sleep gives up the processor on each turn, so the console's task can look for Ctrl-C
    // while this command runs.
    for (;;)
        dly_tsk(10);
}

// The global terminal pointer is set to t, so t must live as long as the shell uses it; the tests
// declare it inside the body that runs in the simulated task. The memory pool has to be ready
// before the console is opened, since contexts are allocated from it.
void start_shell(term_t& t)
{
    term = &t;
    // The processor's vectors and the exception handlers, as the reset path and main_task install
    // them: the memory commands' data aborts go through them.
    cpu_vectors_install();
    exception_handlers_define();
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
    // Zeroing this also empties the context list, so the new console becomes its head, and the
    // allocation counts that tests compare start from 0.
    tavsh_counters = tavsh_counters_t{};
    // The registry is emptied before it is filled again, so a repeated start does not add to an
    // earlier list. The expected output of a bare "t" shows spin before gen, although gen is
    // registered first.
    test_cmd_registry_reset();
    test_cmd_list_init();
    tavsh_link_builtins();
    test_cmd_register("gen", test_gen);
    test_cmd_register("spin", test_spin);
    // Waiting for the first prompt here means that text typed by a test is handled by a console
    // that is already reading.
    ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
    ASSERT_TRUE(wait_for("a:\\> "));
}

void run(const std::function<void()>& body)
{
    // The limit is 24 simulated hours. It must stay above the longest wait in a test, which is one
    // hour in the pipe test.
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(body, o);
}

// Gets a reference digest from the host's md5sum program, so the expected value does not depend on
// the shell's own MD5 code.
std::string host_md5sum(const std::vector<uint8_t>& data)
{
    // This must be a writable array, because mkstemp replaces the six X characters in place.
    char path[] = "/tmp/tavsh_md5_XXXXXX";
    const int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb");
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    // Closing flushes the buffered bytes to disk; md5sum would otherwise read a file that is still
    // short.
    fclose(f);
    const std::string cmd = std::string("md5sum ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {};
    fgets(line, sizeof line, p);
    pclose(p);
    std::remove(path);
    // md5sum prints 32 hex digits and then the file name, so the first 32 characters are the
    // digest.
    return std::string(line).substr(0, 32);
}

TEST(tavsh_console, banner_prompt_commands_and_errors)
{
    run([] {
        term_t t;
        start_shell(t);
        EXPECT_NE(t.out.find("*                           tavsh ;)                            *\r\n"), std::string::npos);
        EXPECT_NE(t.out.find("type 'help' for help\r\n\r\na:\\> "), std::string::npos);
        struct step {
            const char* typed;
            const char* shows;
        };
        // The steps share one shell and run in order. The writeb step stores only the low byte of
        // 0x1234, so the readl after it expects 0x00000034. The /dev/null step expects the prompt
        // directly after the echoed line, which shows that the command printed nothing.
        const step STEPS[] = {
            {"echo 100% sure\n", "echo 100% sure\r\n100% sure\r\na:\\> "},
            {"nothing\n", "-tavsh: nothing: command not found!\r\n"},
            {"| a\n", "line 1: syntax error '|'\r\n"},
            {"kill 90\n", "kill: does not exist!\r\n"},
            {"ps sem\n", "Usage: ps [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]\r\n"},
            {"t\n", "supported test commands:\r\n\thelp\r\n\tiavinfo\r\n\tapp\r\n\timg\r\n\tspin\r\n\tgen\r\n"},
            {"t help\n", "The 't' command is a collection of unit tests.\r\n"},
            {"t nope\n", "nope: test command not found!\r\n"},
            {"if false; then echo yes; fi; echo after\n", "echo after\r\nafter\r\n"},
            {"if true; then echo yes; else echo no; fi\n", "fi\r\nyes\r\n"},
            {"until true; do echo never; done; echo end\n", "done; echo end\r\nend\r\n"},
            {"readl 0x10\n", "readl: data abort at 0x00000010\r\n"},
            {"writeb 0xc0000100 0x1234\n", "a:\\> "},
            {"readl 0xc0000100\n", "0x00000034\r\n"},
            {"echo x > /dev/null\n", "/dev/null\r\na:\\> "},
            {"echo x > a:\\f.txt\n", "cannot open 'a:\\f.txt'!\r\n"},
        };
        for (const step& s : STEPS) {
            SCOPED_TRACE(s.typed);
            // Taken before typing, so that the searches below cannot match the output of an
            // earlier step.
            const size_t from = t.out.size();
            type(s.typed);
            ASSERT_TRUE(wait_for(s.shows, from)) << t.out.substr(from);
            ASSERT_TRUE(wait_for("a:\\> ", from + 1));
        }
    });
}

// The memory and clock commands at the console: an address nothing answers is a data abort that
// the command reports and survives, the clock commands change the clock block's registers.
TEST(tavsh_console, memory_and_clock_commands_reach_the_registers_and_survive_aborts)
{
    run([] {
        term_t t;
        start_shell(t);
        struct step {
            const char* typed;
            const char* shows;
            int aborts; // data-abort reports the command leaves in the core log
        };
        // Order matters, since register values carry over from step to step. 1050145 is
        // 0x00100621, which the next dll prints. A request for 200000000 Hz ends at 189000000, the
        // value checked after the loop. In "readl 0x10; readl 0x70170000" the second command must
        // still run after the first one aborts. The readb step prints an abort message but expects
        // no exception report in the core log.
        const step STEPS[] = {
            {"readl 0x60004000\n", "readl 0x60004000\r\n0xb000000a\r\n", 0},
            {"dramcfg\n",
             "DRAM_CFG:     0xb000000a\r\nDRAM_TIMING:  0x365b663a\r\nDRAM_TIMING2: 0x0000002a\r\n"
             "DRAM_MODE:    0x00001652\r\nDRAM_EMR1:    0x00000004\r\nDRAM_EMR2:    0x00000000\r\n"
             "DRAM_EMR3:    0x00000000\r\n",
             0},
            {"readl 0x60000000\n", "readl: data abort at 0x60000000\r\n", 1},
            {"readl 0x7ffffffc\n", "readl: data abort at 0x7ffffffc\r\n", 1},
            {"writel 0x6fff0000 5\n", "writel: data abort at 0x6fff0000\r\n", 1},
            {"readl 0x70170002\n", "readl: data abort at 0x70170002\r\n", 1},
            {"readl 0x10; readl 0x70170000\n", "readl: data abort at 0x00000010\r\n0x0f100101\r\n", 1},
            {"readb 0x70170000\n", "readb: data abort at 0x70170000\r\n", 0},
            {"writel 0x70170094 0x00100621\n", "a:\\> ", 0},
            {"readl 0x70170094\n", "0x00100621\r\n", 0},
            {"corefreq\n", "core freq: 216000000\r\n", 0},
            {"corefreq 243000000\n", "core freq: 243000000\r\n", 0},
            {"corefreq 200000000\n", "core freq: 189000000\r\n", 0},
            {"corefreq 1 2\n", "Usage: corefreq [freq]!\r\n", 0},
            {"dll 0x100620 1050145\n", "a:\\> ", 0},
            {"dll\n", "dll0: 0x00100620\r\ndll1: 0x00100621\r\n", 0},
            {"dll 1\n", "Usage: dll [dll0] [dll1]\r\n", 0},
            {"dll 1 2x\n", "Usage: dll [dll0] [dll1]\r\n", 0},
            {"dll 0x 2\n", "Usage: dll [dll0] [dll1]\r\n", 0},
            {"dll 0x1 2\n", "a:\\> ", 0},
            {"dll\n", "dll0: 0x00000001\r\ndll1: 0x00000002\r\n", 0},
        };
        sim::rct_model& rct = sim::harness_soc().rct();
        for (const step& s : STEPS) {
            SCOPED_TRACE(s.typed);
            // This marker separates the steps in the core log; only lines after it are counted
            // below, so each abort is charged to the command that caused it.
            printk("-- step --");
            const size_t from = t.out.size();
            type(s.typed);
            ASSERT_TRUE(wait_for(s.shows, from)) << t.out.substr(from);
            ASSERT_TRUE(wait_for("a:\\> ", from + 1));
            const std::vector<std::string> log = core_log_after("-- step --");
            // Both lines belong to one exception report, so each must appear exactly as often as
            // the step says.
            EXPECT_EQ(std::count(log.begin(), log.end(), "--- ARM ABORT EXCEPTION ---"), s.aborts);
            EXPECT_EQ(std::count(log.begin(), log.end(), "Oops: CPU Exception!"), s.aborts);
        }
        // The last accepted corefreq step decides this value; "corefreq 1 2" only prints its
        // usage.
        EXPECT_EQ(rct.core_hz(), 189000000u);
        EXPECT_EQ(rct.read32(0x0f0), 0u) << "dll writes 0 to the two words after the DLL's";
    });
}

TEST(tavsh_console, background_jobs_are_reported_once_with_their_words)
{
    run([] {
        term_t t;
        start_shell(t);
        // Both lines are queued at once, so the second job starts while the first may still be
        // running. The pause below gives both time to end, and the empty line then brings the
        // reports.
        type("sleep 1 &\nt app sleep 500 &\n");
        ASSERT_TRUE(wait_for("t app sleep 500 &\r\na:\\> "));
        dly_tsk(2000);
        const size_t from = t.out.size();
        type("\n");
        ASSERT_TRUE(wait_for("[1] Done\tsleep 1\r\n[2] Done\tt app sleep 500\r\na:\\> ", from));
        type("\n");
        dly_tsk(200);
        // The prompt is 5 characters long, so the newest one starts at size - 5. Searching back
        // from size - 6 finds the one before it, and the text from there covers only the second
        // empty line, which must not report the jobs again.
        EXPECT_EQ(t.out.find("Done", t.out.rfind("a:\\> ", t.out.size() - 6)), std::string::npos);
    });
}

TEST(tavsh_console, ctrl_c_stops_a_loop_and_the_shell_goes_on)
{
    run([] {
        term_t t;
        start_shell(t);
        type("while true; do t spin; done; echo not reached\n");
        // Gives the loop time to get into "t spin", so that Ctrl-C arrives while the console waits
        // for a running command.
        dly_tsk(500);
        type("\x03");
        const size_t from = t.out.size();
        ASSERT_TRUE(wait_for("a:\\> ", from));
        type("echo alive\n");
        ASSERT_TRUE(wait_for("alive\r\n", from));
        // The leading line break tells printed output from the echoed command line, where "echo "
        // stands before the words.
        EXPECT_EQ(t.out.find("\r\nnot reached\r\n"), std::string::npos);
        // Everything the loop made was released.
        EXPECT_EQ(tavsh_counters.env_mallocs - tavsh_counters.env_frees, 1u);
    });
}

TEST(tavsh_console, a_pipe_carries_megabytes_whole_and_ends_with_the_writer)
{
    run([] {
        term_t t;
        start_shell(t);
        constexpr uint32_t SIZE = 3 * 1000 * 1000;
        type("t gen 3000000 | md5\n");
        // The digest line ends in a tab and a dash. The limit is one simulated hour, because each
        // of the 3000000 bytes passes through the pipe's queue singly.
        ASSERT_TRUE(wait_for("\t-\r\n", 0, 3600 * 1000));
        std::vector<uint8_t> data(SIZE);
        uint32_t seed = 7;
        // Rebuilds the stream of "t gen" from the same seed; one lost, repeated or swapped byte
        // would change the digest.
        for (uint8_t& b : data)
            b = gen_byte(seed);
        const size_t at = t.out.find("\t-\r\n");
        EXPECT_EQ(t.out.substr(at - 32, 32), host_md5sum(data));
        EXPECT_TRUE(wait_for("a:\\> ", at));
        // By the time the prompt is back, the pipe's block must have been returned to the pool.
        EXPECT_EQ(tavsh_counters.pipe_mallocs, tavsh_counters.pipe_frees);
        // A reader that ends first lets the writer go.
        const size_t from = t.out.size();
        type("t gen 100000 | true; echo done2\n");
        EXPECT_TRUE(wait_for("done2\r\n", from));
    });
}

TEST(tavsh_console, line_editor_keys_and_history)
{
    run([] {
        term_t t;
        start_shell(t);
        // Insert two places before the end.
        type("echo ab\x1b[D\x1b[Dx\n");
        // Two steps left from the end of "echo ab" put the cursor on the a, so the line becomes
        // "echo xab".
        ASSERT_TRUE(wait_for("xab\r\n"));
        // Backspace deletes; DEL (0x7f) is inserted like a printable character.
        size_t from = t.out.size();
        type("echo abc\b\bZ\n");
        ASSERT_TRUE(wait_for("aZ\r\n", from)) << t.out;
        // The Delete key discards the line.
        from = t.out.size();
        // No line feed is typed: the key alone has to end the line and bring a new prompt.
        type("echo gone\x1b[3~");
        ASSERT_TRUE(wait_for("a:\\> ", from));
        type("echo kept\n");
        ASSERT_TRUE(wait_for("kept\r\n", from));
        EXPECT_EQ(t.out.find("gone\r\n", from), std::string::npos);
        // Cursor-up recalls the last line, twice the one before; ESC [ 2 ~ goes to the start.
        from = t.out.size();
        // The first cursor-up gives "echo kept" and the second "echo aZ"; the discarded line is
        // not among them.
        type("\x1b[A\x1b[A\n");
        ASSERT_TRUE(wait_for("aZ\r\n", from));
        from = t.out.size();
        // The missing first letter is inserted at the start, so "cho 1" runs as "echo 1".
        type("cho 1\x1b[2~e\n");
        ASSERT_TRUE(wait_for("1\r\n", from));
        // history lists the ring oldest first.
        from = t.out.size();
        type("history\n");
        // The recalled line is stored again as entry 3, the discarded one is absent, and the
        // history command already lists itself.
        ASSERT_TRUE(wait_for("  0 echo xab\r\n  1 echo aZ\r\n  2 echo kept\r\n  3 echo aZ\r\n  4 echo 1\r\n  5 history\r\n",
                             from))
            << t.out.substr(from);
    });
}

TEST(tavsh_console, readline_ends_at_253_characters_and_the_ring_keeps_255_lines)
{
    run([] {
        term_t t;
        start_shell(t);
        tavsh_ctx_t* console = tavsh_counters.head;
        // The line fills the editor's limit, while the message shows only the first 63 characters
        // of the word.
        type(std::string(253, 'e') + "\n");
        ASSERT_TRUE(wait_for("-tavsh: " + std::string(63, 'e') + ": command not found!\r\n"));
        // 300 lines are more than the 256 slots, so the ring has to wrap and drop its oldest
        // entries.
        for (int i = 0; i < 300; ++i)
            type("true\n");
        type("echo last\n");
        ASSERT_TRUE(wait_for("last\r\n", 0, 600000));
        const tavsh_hist_t* h = console->history;
        int lines = 0;
        // Equal indexes mean an empty ring, so one of the 256 slots stays unused and a full ring
        // counts 255 lines.
        for (int i = h->oldest; i != h->next; i = (i + 1) % TAVSH_HIST_LINES)
            ++lines;
        EXPECT_EQ(lines, 255);
        // The newest line is in the slot before next. Adding the ring size first keeps the index
        // from going negative: next 0 gives slot 255. Lines are stored with their line feed.
        EXPECT_STREQ(h->lines[(h->next + TAVSH_HIST_LINES - 1) % TAVSH_HIST_LINES], "echo last\n");
    });
}

TEST(tavsh_util, md5_and_crc32_agree_with_the_references)
{
    const std::string texts[] = {"", "abc", "The quick brown fox jumps over the lazy dog", std::string(1000, 'q')};
    for (const std::string& s : texts) {
        uint8_t d[16];
        md5_buffer(s.data(), s.size(), d);
        char hex[33];
        // Each call writes two digits and a terminator that the next call overwrites; the last
        // terminator lands in hex[32].
        for (int i = 0; i < 16; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_EQ(std::string(hex), host_md5sum(std::vector<uint8_t>(s.begin(), s.end()))) << s;
        // The unqualified-looking ::crc32 is zlib's function, used as the reference for the
        // shell's own.
        EXPECT_EQ(tavsh::crc32(s.data(), s.size()),
                  uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size()))))
            << s;
    }
    EXPECT_EQ(tavsh::crc32("abc", 3), 0x352441c2u);
    uint32_t v = 1;
    EXPECT_EQ(tavsh_parse_u32("0x1F", &v), 0);
    EXPECT_EQ(v, 31u);
    // A leading zero selects octal: 017 is 1 * 8 + 7 = 15.
    tavsh_parse_u32("017", &v);
    EXPECT_EQ(v, 15u);
    // Text without digits must store 0, not leave the 15 from the call before.
    tavsh_parse_u32("zz", &v);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(text_casecmp("HeLLo", "hello"), 0);
    EXPECT_NE(text_casecmp("hellp", "hello"), 0);
}

} // namespace tavsh_console_test
