#include "src/comsvc/printk.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/world/log_mirror.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk_record.h"

namespace printk_test {

// The print service as a new boot finds it.
void fresh_printk()
{
    printk_shutdown();
    printk_init();
}

std::string ring_text(uint32_t from, uint32_t len)
{
    const char* ring = static_cast<const char*>(dram_virt(MEM_CORE_LOG_BASE));
    std::string s;
    for (uint32_t i = 0; i < len; i++)
        s.push_back(ring[(from + i) % PRINTK_CORE_LOG_SIZE]);
    return s;
}

// The last n lines as the shell's dmesg would walk them.
std::string last_lines(int n)
{
    printk_core_win_t win{};
    if (printk_get_core_lmsg(n, &win) < 0)
        return "<none>";
    std::string s;
    for (const char* p = win.start; p != win.end;) {
        s.push_back(*p);
        if (++p == win.ring_end)
            p = win.ring_start;
    }
    return s;
}

TEST(Printk, StoresLinesWithCrLf)
{
    sim::run_in_task([] {
        fresh_printk();
        EXPECT_EQ(printk("Branch: %s", "HEAD"), 14);
        EXPECT_EQ(printk_nonl("no end %d", 7), 8);
        EXPECT_EQ(printk("%s", ""), 2);
        EXPECT_EQ(printk(nullptr), 0);
        EXPECT_EQ(ring_text(0, 25), std::string("Branch: HEAD\r\nno end 7\r\n\0", 25));
        EXPECT_EQ(last_lines(2), "no end 7\r\n");
        EXPECT_EQ(last_lines(3), "Branch: HEAD\r\nno end 7\r\n");
        printk_core_win_t win{};
        EXPECT_EQ(printk_get_core_lmsg(10, &win), 3) << "stops at the first unused line entry";
        EXPECT_EQ(win.start, win.ring_start);
    });
}

TEST(Printk, LongMessagesAreCut)
{
    struct Case {
        size_t text;
        bool crlf;
        int stored;
    };
    const Case cases[] = {
        {1021, true, 1023}, {1022, true, 1023}, {5000, true, 1023}, {1023, false, 1023}, {5000, false, 1023},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            fresh_printk();
            const std::string text(c.text, 'x');
            EXPECT_EQ(c.crlf ? printk("%s", text.c_str()) : printk_nonl("%s", text.c_str()), c.stored) << c.text;
            if (c.crlf) {
                EXPECT_EQ(ring_text(uint32_t(c.stored) - 3, 4), std::string("x\r\n\0", 4)) << c.text;
            }
        });
    }
}

// Fills the ring so that a line ends exactly at its end; the next line starts at its start and
// the daemon drains both without running away.
TEST(Printk, LineEndingExactlyAtTheRingEnd)
{
    sim::run_in_task([] {
        fresh_printk();
        printk_rtos_mesg_on();
        const std::string filler(1000, 'f');  // 1002 bytes per line
        uint32_t stored = 0;
        while (PRINTK_CORE_LOG_SIZE - stored > 1023)
            stored += uint32_t(printk("%s", filler.c_str()));
        const uint32_t rest = PRINTK_CORE_LOG_SIZE - stored;
        std::string last(rest - 2, 'L');
        last[0] = '<';
        EXPECT_EQ(uint32_t(printk("%s", last.c_str())), rest);
        const print_record_t& rec = printk_record();
        EXPECT_EQ(rec.core_wr, PRINTK_CORE_LOG_SIZE);
        EXPECT_EQ(last_lines(1), last + "\r\n");
        dly_tsk(10);
        EXPECT_EQ(rec.core_rd % PRINTK_CORE_LOG_SIZE, 0u) << "the daemon took everything";

        EXPECT_EQ(printk("next"), 6);
        EXPECT_EQ(rec.core_wr, 6u);
        EXPECT_EQ(ring_text(0, 6), "next\r\n");
        EXPECT_EQ(last_lines(1), "next\r\n");
        EXPECT_EQ(last_lines(2), last + "\r\nnext\r\n");
        dly_tsk(10);
        EXPECT_EQ(rec.core_rd, 6u);
        printk_flush();
        EXPECT_EQ(rec.core_rd, 6u);
    });
}

TEST(Printk, WrapInsideALine)
{
    sim::run_in_task([] {
        fresh_printk();
        const std::string filler(1000, 'f');
        uint32_t stored = 0;
        while (PRINTK_CORE_LOG_SIZE - stored > 1002)
            stored += uint32_t(printk("%s", filler.c_str()));
        const uint32_t start = stored;
        EXPECT_EQ(printk("%s", std::string(1500, 'w').c_str()), 1023);
        EXPECT_EQ(printk_record().core_wr, start + 1023 - PRINTK_CORE_LOG_SIZE);
        EXPECT_EQ(ring_text(start, 1023), std::string(1021, 'w') + "\r\n");
        EXPECT_EQ(last_lines(1), std::string(1021, 'w') + "\r\n");
    });
}

// With console output off the daemon only marks the text as seen; printk_flush still outputs it.
TEST(Printk, ConsoleSwitch)
{
    sim::run_in_task([] {
        fresh_printk();
        uint32_t rtos = 9, dsp = 9;
        printk_get_mesg_state(&rtos, &dsp);
        EXPECT_EQ(rtos, 0u);
        EXPECT_EQ(dsp, 0u);
        printk("quiet");
        dly_tsk(10);
        const print_record_t& rec = printk_record();
        EXPECT_EQ(rec.core_rd, rec.core_wr);
        EXPECT_EQ(ring_text(0, 7), "quiet\r\n") << "the text stays in the log";
        printk_rtos_mesg_on();
        printk_get_mesg_state(&rtos, nullptr);
        EXPECT_EQ(rtos, 1u);
        printk("loud");
        dly_tsk(10);
        EXPECT_EQ(rec.core_rd, rec.core_wr);
    });
}

// A handler's line is not announced to the daemon; its periodic look finds it within 500 ms.
TEST(Printk, FromAHandlerWithoutWakingTheDaemon)
{
    sim::run_in_task([] {
        fresh_printk();
        printk_rtos_mesg_on();
        printk("from the task");
        dly_tsk(1);  // the daemon drains it and starts a new 500 ms wait
        const print_record_t& rec = printk_record();
        ASSERT_EQ(rec.core_rd, rec.core_wr);
        static int stored;
        T_CALM calm{.almatr = TA_HLNG, .exinf = 0, .almhdr = [](VP_INT) { stored = printk("from a handler"); }};
        ER_ID alm = acre_alm(&calm);
        ASSERT_GT(alm, 0);
        ASSERT_EQ(sta_alm(alm, 100), E_OK);
        dly_tsk(150);
        EXPECT_EQ(stored, 16);
        EXPECT_NE(rec.core_rd, rec.core_wr) << "not woken by the handler";
        EXPECT_EQ(last_lines(1), "from a handler\r\n");
        dly_tsk(400);
        EXPECT_EQ(rec.core_rd, rec.core_wr) << "found at the periodic look";
    });
}

// A caller that holds the CPU lock keeps it through printk.
TEST(Printk, InsideTheCallersLock)
{
    sim::run_in_task([] {
        fresh_printk();
        loc_cpu();
        EXPECT_EQ(printk("locked"), 8);
        EXPECT_EQ(sns_loc(), TRUE);
        unl_cpu();
        EXPECT_EQ(last_lines(1), "locked\r\n");
    });
}

TEST(Printk, Levels)
{
    struct Case {
        uint32_t level;
        uint32_t current;
        const char* colour;  // nullptr: dropped
    };
    const Case cases[] = {
        {0, 1, "\x1b[0;31m"}, {1, 1, "\x1b[0;32m"}, {2, 1, nullptr},     {2, 5, "\x1b[0;33m"},
        {3, 5, "\x1b[0;34m"}, {4, 5, "\x1b[0;35m"}, {5, 5, "\x1b[0m"}, {6, 5, nullptr},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            fresh_printk();
            printk("before");
            EXPECT_EQ(printk_set_level(c.current), 0);
            const int n = printk_level(c.level, "msg %d", 42);
            if (!c.colour) {
                EXPECT_EQ(n, 0) << c.level;
                EXPECT_EQ(last_lines(1), "before\r\n") << c.level;
            } else {
                EXPECT_EQ(n, 6) << c.level;
                EXPECT_EQ(last_lines(1), std::string(c.colour) + "msg 42\x1b[0m\r\n") << c.level;
            }
        });
    }
}

TEST(Printk, WindowsBeforeInit)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_core_win_t core{};
        printk_dsp_win_t dsp{};
        EXPECT_EQ(printk_get_core_lmsg(5, &core), -1);
        EXPECT_EQ(printk_get_dsp_lmsg(5, &dsp), -1);
    });
}

// The first printk brings the service up by itself, daemon included.
TEST(Printk, FirstPrintInitialises)
{
    sim::run_in_task([] {
        printk_shutdown();
        EXPECT_EQ(printk("early"), 7);
        EXPECT_STREQ(get_task_name(printk_record().task_id), "print_daemon_task");
        printk_init();  // main_task's call later changes nothing
        EXPECT_EQ(last_lines(1), "early\r\n");
    });
}

uint32_t dram_le32(uint32_t phys)
{
    const auto* p = static_cast<const uint8_t*>(dram_virt(phys));
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The record is where a debugger looks for it, in the words it expects.
TEST(Printk, RecordLivesInDram)
{
    sim::run_in_task([] {
        fresh_printk();
        const print_record_t& rec = printk_record();
        EXPECT_EQ(static_cast<const void*>(&rec), dram_virt(MEM_PRINT_RECORD));
        printk("Branch: HEAD");
        printk_rtos_mesg_on();
        printk_set_dsp_bases(0xc3600000u, 0xc3700000u, 0xc3800000u);
        dly_tsk(1);  // the daemon gets going
        struct Case {
            const char* field;
            uint32_t offset;
            uint32_t value;
        };
        const Case cases[] = {
            {"core_base", 512, MEM_CORE_LOG_BASE},
            {"core_size", 516, PRINTK_CORE_LOG_SIZE},
            {"core_wr", 524, 14},
            {"line_table[0]", 528, 0},
            {"line_table[1]", 532, 0xffffffffu},
            {"line_idx", 4624, 1},
            {"dsp_base", 4628, MEM_DSP_LOG_BASE},
            {"dsp_count", 4632, PRINTK_DSP_RECORDS},
            {"dsp_expect", 4640, 1},
            {"running", 4644, 1},
            {"rtos_mesg", 4648, 1},
            {"code_base", 4656, 0xc3600000u},
            {"memd_base", 4664, 0xc3800000u},
        };
        for (const Case& c : cases)
            EXPECT_EQ(dram_le32(MEM_PRINT_RECORD + c.offset), c.value) << c.field;
        EXPECT_EQ(dram_le32(MEM_PRINT_RECORD + 4668) & 0xffff, uint32_t(rec.task_id));
        // The daemon's stack is the record's first bytes.
        T_RTSK rtsk{};
        ASSERT_EQ(ref_tsk(rec.task_id, &rtsk), E_OK);
        EXPECT_EQ(rtsk.stk, dram_virt(MEM_PRINT_RECORD));
        EXPECT_EQ(rtsk.stksz, PRINTK_DAEMON_STACK);
    });
}

// A machine whose memory was cleared under the service (a test's new machine) has no log left:
// the next print starts it afresh.
TEST(Printk, ClearedMemoryStartsTheLogOver)
{
    sim::run_in_task([] {
        fresh_printk();
        printk("old machine");
    });
    sim::run_in_task([] {
        EXPECT_EQ(printk("new machine"), 13);
        printk_core_win_t win{};
        EXPECT_EQ(printk_get_core_lmsg(10, &win), 1);
        EXPECT_EQ(last_lines(10), "new machine\r\n");
        EXPECT_EQ(printk_record().core_wr, 13u);
    });
}

// What the machine's log mirror shows of it.
class mirror_capture {
public:
    mirror_capture() : f_(open_memstream(&buf_, &len_)) { sim::log_mirror_start(f_); }
    ~mirror_capture()
    {
        sim::log_mirror_stop();
        std::fclose(f_);
        std::free(buf_);
    }
    std::string text()
    {
        sim::log_mirror_stop();
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
};

// The mirror reads the record the service keeps: a line whose copies fill the ring several times
// over, a line crossing the ring's end and the log started afresh all appear once each.
TEST(Printk, MirrorShowsEveryLine)
{
    sim::run_in_task([] {
        mirror_capture mirror;  // on this new machine the record is not set up yet
        fresh_printk();
        const std::string line(14, 'r');  // 16 bytes stored: the ring holds a whole number of them
        for (int batch = 0; batch < 30; batch++) {
            for (int i = 0; i < 1000; i++)
                printk("%s", line.c_str());
            dly_tsk(20);
        }
        std::string want;
        for (int i = 0; i < 30000; i++)
            want += line + "\n";
        printk("%s", std::string(1500, 'c').c_str());
        want += std::string(1021, 'c') + "\n";
        dly_tsk(20);
        printk_shutdown();
        printk_init();
        printk("after the restart");
        want += "after the restart\n";
        EXPECT_EQ(mirror.text(), want);
    });
}

// The daemon runs below every other task of the system, at 96, so printing never pre-empts work.
TEST(Printk, DaemonTaskRunsAtItsPriority)
{
    sim::run_in_task([] {
        fresh_printk();
        const ID daemon = printk_record().task_id;
        ASSERT_GT(daemon, 0);
        T_RTSK r{};
        ASSERT_EQ(ref_tsk(daemon, &r), E_OK);
        EXPECT_EQ(r.tskbpri, 96);
        EXPECT_EQ(r.tskpri, 96);
    });
}

} // namespace printk_test
