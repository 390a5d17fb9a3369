// dsputil and vin typed at a scripted console, with DSP log files and images on a PC-made card.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/shell/tavsh_scripted_term.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/fio/fs_test_util.h"

namespace tavsh_dsp_test {

using tavsh_scripted::term;
using tavsh_scripted::term_flush;
using tavsh_scripted::term_getc;
using tavsh_scripted::term_putc;
using tavsh_scripted::term_t;

// What a command line printed, up to the next prompt.
std::string cmd(const std::string& line)
{
    const size_t from = term->out.size();
    term->in += line + "\n";
    for (int t = 0; t < 600000; t += 10) {
        const size_t echo = term->out.find("\r\n", from);
        const std::string& o = term->out;
        // The previous prompt still ends the output until the typed line has been echoed, so a
        // prompt counts only once the echo's own line end is there.
        if (echo != std::string::npos && o.size() >= 3 && o.compare(o.size() - 3, 3, "\\> ") == 0) {
            // The last line end separates output from prompt. If a command prints nothing, it is
            // the echo's own line end and the result is empty. With the echo ending at 100 and
            // "one" printed, it is at 105, and the five characters from 102 on are returned.
            const size_t line_start = o.rfind("\r\n");
            if (line_start != std::string::npos && line_start >= echo)
                return o.substr(echo + 2, line_start + 2 - (echo + 2));
        }
        dly_tsk(10);
    }
    ADD_FAILURE() << "no prompt after " << line;
    return "";
}

// Runs the body in a simulated task with storage booted, a console open and d: current, so the
// card must be inserted before the call. A failed console assertion leaves only the inner lambda,
// which skips the body.
void run(const std::function<void()>& body)
{
    sim::harness_options o;
    o.limit = 24 * 3600 * sim::SEC;
    sim::run_in_task(
        [&] {
            term_t t;
            // The terminal lives on this task's stack and cmd() reaches it through the global
            // pointer, so neither may be used after the lambda ends.
            term = &t;
            printk_shutdown();
            printk_init();
            fstest::boot_storage();
            tavsh_counters = tavsh_counters_t{};
            tavsh_link_builtins();
            ASSERT_NE(tavsh_open_console(0, term_getc, term_putc, term_flush), nullptr);
            for (int i = 0; i < 2000 && t.out.find("a:\\> ") == std::string::npos; ++i)
                dly_tsk(10);
            cmd("cd d:\\");
            body();
        },
        o);
}

// Stores v least significant byte first and pads a short string with zero bytes up to the end of
// the word. For 0x00010002 the four bytes are 02 00 01 00.
void le32(std::string& s, size_t off, uint32_t v)
{
    if (s.size() < off + 4)
        s.resize(off + 4, '\0');
    for (int i = 0; i < 4; i++)
        s[off + size_t(i)] = char(v >> (8 * i));
}

std::string host_file(const std::string& name, const std::string& data)
{
    const std::string path = testing::TempDir() + name + "_" + std::to_string(getpid());
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

// A DSP log record: sequence, source 0 (code image), the format's offset in the image, arguments.
std::string record(uint32_t seq, uint32_t fmt, uint32_t arg)
{
    // Each record is 32 bytes, zeroed first, so source 0 and the unused arguments need no write of
    // their own; only the first argument is set.
    std::string r(32, '\0');
    le32(r, 0, seq);
    le32(r, 8, fmt);
    le32(r, 12, arg);
    return r;
}

std::string card_with_dsp_files()
{
    const std::string img = fstest::make_fat_image("dsputil", "-F 32 -n CAMCARD", 2 * 65536);
    std::string code(0x200, '\0');
    le32(code, 0x20, 0x00010002);              // version 1.2
    // The year is in the upper half, the month in the next byte and the day in the lowest; ver
    // prints them as 2026/12/13.
    le32(code, 0x24, (2026u << 16) | (12u << 8) | 13u);
    const char fmt[] = "frame %d done";
    std::memcpy(&code[0x100], fmt, sizeof fmt);
    std::string log;
    // Starting at 10 leaves room to ask for a sequence before the first, and doubling the argument
    // keeps it apart from the sequence: record 11 must print frame 22.
    for (uint32_t seq = 10; seq < 14; seq++)
        log += record(seq, 0x100, seq * 2);
    const std::pair<const char*, std::string> files[] = {
        {"code.bin", code}, {"memd.bin", std::string(64, 'm')}, {"buf.bin", std::string(64, 'b')},
        {"log.bin", log},   {"short.bin", "abc"}};
    for (const auto& [name, data] : files)
        EXPECT_TRUE(fstest::ok(fstest::mtools("mcopy", img, host_file(name, data) + " ::" + name)));
    return img;
}

TEST(tavsh_dsp, dsputil_log_files_images_and_debug_level)
{
    const std::string img = card_with_dsp_files();
    ASSERT_FALSE(img.empty());
    fstest::insert(img);
    run([] {
        EXPECT_EQ(cmd("dsputil stat log.bin"),
                  "Total sequence number: 4\r\nFirst sequence number: 10\r\nLast sequence number : 13\r\n");
        // The file's three bytes are less than one 32-byte record, so all three numbers are 0.
        EXPECT_EQ(cmd("dsputil stat short.bin"),
                  "Total sequence number: 0\r\nFirst sequence number: 0\r\nLast sequence number : 0\r\n");
        EXPECT_EQ(cmd("dsputil stat"), "usage: stat [filename]\r\n");
        EXPECT_EQ(cmd("dsputil ver code.bin"), "version:1.2\r\ndate   :2026/12/13\r\n");
        EXPECT_EQ(cmd("dsputil ver nosuch.bin"), "ff_fopen nosuch.bin failed!\r\n");
        // Images that cannot be loaded: the usage line.
        EXPECT_EQ(cmd("dsputil display log.bin 10 2 nosuch.bin memd.bin buf.bin"),
                  "dsputil_load_file nosuch.bin failed!\r\n\r\nusage: display [filename] [start sequence] [number of "
                  "sequence] [codefile] [memdfile]\r\n");
        EXPECT_EQ(cmd("dsputil display log.bin 11 2 code.bin memd.bin buf.bin"),
                  "[code::11] frame 22 done\r\n[code::12] frame 24 done\r\n");
        EXPECT_EQ(cmd("dsputil display log.bin 9 2"), "The start sequence is less then the first sequence in file!\r\n");
        // The images are now the print service's: disp_all needs no image files.
        EXPECT_EQ(cmd("dsputil disp_all log.bin"),
                  "[code::10] frame 20 done\r\n[code::11] frame 22 done\r\n[code::12] frame 24 done\r\n"
                  "[code::13] frame 26 done\r\n");
        // Recording: a second openlog is refused and leaves its file empty; closelog ends it.
        EXPECT_EQ(cmd("dsputil openlog rec1.bin"), "");
        EXPECT_EQ(cmd("dsputil openlog rec2.bin"), "");
        EXPECT_EQ(cmd("dsputil closelog"), "");
        EXPECT_EQ(cmd("ls rec2.bin").find("0 rec2.bin") != std::string::npos, true);
        EXPECT_EQ(cmd("dsputil closelog x"), "usage: closelog\r\n");
        const std::string usage = cmd("dsputil set_debug encoder");
        EXPECT_EQ(usage.rfind("Usage: set_debug <module> <debug level>\r\n\twhere <module> is\r\n", 0), 0u) << usage;
        EXPECT_EQ(cmd("dsputil set_debug Encoder normal"), "");
    });
    fstest::eject();
}

TEST(tavsh_dsp, vin_registers_and_frame_rates)
{
    const std::string img = fstest::make_fat_image("vin", "-F 32 -n CAMCARD", 2 * 65536);
    fstest::insert(img);
    run([] {
        // This word is 0x02d001e0, the fourth one in the dump's first row, and parse prints its
        // halves as 720 and 480. It has to be written before either command runs.
        writel(0x60009000u + 0x0c, (720u << 16) | 480u); // S_Hwidth / S_Vwidth
        const std::string dump = cmd("vin info dump");
        EXPECT_EQ(dump.rfind("00000000: ", 0), 0u) << dump;
        EXPECT_NE(dump.find("00000000: 00000000 00000000 00000000 02d001e0 \r\n00000004: "), std::string::npos) << dump;
        // Each row shows four words and its label counts words, hence 00000004 on the second row;
        // sixteen rows cover 64 words.
        EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 16);
        const std::string parse = cmd("vin info parse");
        EXPECT_NE(parse.find("S_Hwidth:\t\t720\r\nS_Vwidth:\t\t480\r\n"), std::string::npos) << parse;
        EXPECT_NE(parse.find("vsync: no vsync\r\n"), std::string::npos) << parse;
        EXPECT_EQ(cmd("vin info"), "Usage: info [dump|parse]\r\n");
        EXPECT_EQ(cmd("vin irq 1"), "Vin frame rate:\t\t0.000\r\nVout frame rate:\t0.000\r\n");
        EXPECT_EQ(cmd("vin irq"), "Usage: irq [time_sec]\r\n");
        // Only the length is compared: the row must have this shape, but the register values may
        // differ.
        EXPECT_EQ(cmd("vin rct dump").size(), std::string("00000000: 0f100101 00000000 00000000 00000001 \r\n").size());
        // This chip has no sensor interface status: the heading alone, and result -1.
        cmd("vin rct parse");
        // cmd() drops what follows the last line end, so a heading that shares its line with the
        // prompt would be missing from its result; the whole terminal output is searched instead.
        EXPECT_NE(term->out.find("LVDS_LVCMOS and LVDS_ASYNC Status: "), std::string::npos);
    });
    fstest::eject();
}

} // namespace tavsh_dsp_test
