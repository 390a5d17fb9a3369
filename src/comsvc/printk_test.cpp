#include "src/comsvc/printk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk_record.h"

namespace {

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

} // namespace
