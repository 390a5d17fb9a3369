/*
 * Checks how 32-byte DSP log records become text, first through the formatter alone and then
 * through the print daemon and the listener calls. Test strings are written into simulated DRAM,
 * and records refer to them by offset from an image base. The daemon tests reset printk, post
 * records into ring slots, sleep so that the daemon can poll, and compare the core log or the
 * sequence numbers a listener saw. Records have to go in from slot 0 with sequence 1, because the
 * daemon keeps its own slot and expected number.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"

namespace dsp_log_test {

// Where the test's DSP images lie: the DSP addresses them 0x10000000 below the ARM.
constexpr uint32_t CODE_ARM = 0xc3600000u;
constexpr uint32_t MDXF_ARM = 0xc3700000u;
constexpr uint32_t MEMD_ARM = 0xc3800000u;
// The formatter adds 0x10000000 back before it reads DRAM: base 0xb3600000 plus offset 0x100 gives
// 0xc3600100, which is CODE_ARM + 0x100.
constexpr uint32_t CODE = CODE_ARM - 0x10000000u;
constexpr uint32_t MDXF = MDXF_ARM - 0x10000000u;
constexpr uint32_t MEMD = MEMD_ARM - 0x10000000u;

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void put_string(uint32_t arm, const char* s)
{
    // The terminating NUL is copied too, since the string reader stops at it.
    std::memcpy(dram_virt(arm), s, std::strlen(s) + 1);
}

// The fields a test chooses for one record. Source 0 selects the code image, 2 mdxf and any other
// value memd. Thread 0 prints no thread, while 3 prints as th2. Format is an offset into the
// chosen image, and 0 marks an empty record.
struct dsp_record {
    uint32_t seq;
    uint8_t source;
    uint8_t thread;
    uint32_t format;
    std::vector<uint32_t> args;

    void encode(uint8_t* out) const
    {
        // Clearing first makes arguments the test leaves out read as 0; those past the fifth are
        // dropped by the loop below.
        std::memset(out, 0, 32);
        put_le32(out, seq);
        out[4] = source;
        out[5] = thread;
        put_le32(out + 8, format);
        for (size_t i = 0; i < args.size() && i < 5; i++)
            put_le32(out + 12 + 4 * i, args[i]);
    }
    // Writes it into slot idx of the DSP log, as the DSP does.
    void post(uint32_t idx) const { encode(static_cast<uint8_t*>(dram_virt(MEM_DSP_LOG_BASE + 32 * idx))); }
};

// The daemon's DSP lines take their buffer from pool 1.
void start_services()
{
    // The tests that follow post sequence 1 into slot 0, so the daemon's position must be back at
    // the start of the ring.
    printk_shutdown();
    printk_init();
    ASSERT_EQ(mempool_init(), 0);
}

std::string format(const dsp_record& r, uint32_t code = CODE, uint32_t mdxf = MDXF, uint32_t memd = MEMD)
{
    uint8_t raw[32];
    r.encode(raw);
    char buf[PRINTK_BUF_SIZE];
    int n = printk_fmt_dsp_lmsg(buf, raw, code, mdxf, memd);
    // The returned length must match the text, also for an empty record, which yields 0 and an
    // empty string.
    EXPECT_EQ(size_t(n), std::strlen(buf));
    return std::string(buf, size_t(n));
}

void write_images()
{
    put_string(CODE_ARM + 0x100, "hello %d");
    put_string(CODE_ARM + 0x200, "name=%s, other=%s");
    put_string(CODE_ARM + 0x300, "world");
    // %n uses up an argument without printing and %% uses none. With 0xab, 3, 'z', 0x1234 and 77,
    // the 0x1234 goes to %n and 77 reaches %u.
    put_string(CODE_ARM + 0x400, "%5.2x|%-4d|%c|%%|%n|%u");
    // Six conversions against five argument words: the last one finds none left and prints 0.
    put_string(CODE_ARM + 0x500, "%d %d %d %d %d %d");
    // The trailing newline must not be doubled when the daemon ends the line with its own CR LF.
    put_string(CODE_ARM + 0x600, "line\n");
    put_string(CODE_ARM + 0x700, "%*d|%s");
    put_string(MDXF_ARM + 0x100, "mdxf %x");
    put_string(MEMD_ARM + 0x100, "memd %u");
}

TEST(DspLog, Format)
{
    struct Case {
        const char* name;
        dsp_record rec;
        uint32_t code_base;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", {1, 0, 0, 0x100, {5}}, CODE, "[code::1] hello 5"},
        {"thread", {7, 0, 3, 0x100, {0xffffffff}}, CODE, "[code:th2:7] hello -1"},
        {"mdxf", {2, 2, 0, 0x100, {255}}, CODE, "[mdxf::2] mdxf ff"},
        {"memd by 1", {3, 1, 1, 0x100, {9}}, CODE, "[memd:th0:3] memd 9"},
        {"memd by any other", {3, 200, 0, 0x100, {9}}, CODE, "[memd::3] memd 9"},
        {"empty record", {4, 0, 0, 0, {}}, CODE, ""},
        {"image not loaded", {5, 0, 0, 0x100, {5}}, 0, "[code::5] ???"},
        {"strings of the image", {6, 0, 0, 0x200, {0x300, 0}}, CODE, "[code::6] name=world, other=(null)"},
        {"string outside DRAM", {6, 0, 0, 0x200, {0x10000000u, 0x300}}, CODE, "[code::6] name=???, other=world"},
        {"format outside DRAM", {7, 0, 0, 0x08000000u, {}}, CODE, "[code::7] ???"},
        {"conversions", {8, 0, 0, 0x400, {0xab, 3, 'z', 0x1234, 77}}, CODE, "[code::8]    ab|3   |z|%||77"},
        {"more conversions than arguments", {9, 0, 0, 0x500, {1, 2, 3, 4, 5}}, CODE, "[code::9] 1 2 3 4 5 0"},
        // Two "%" signs pass two arguments; the string finds none.
        {"width from an argument", {10, 0, 0, 0x700, {4, 7, 0x300}}, CODE, "[code::10]    7|(null)"},
    };
    sim::run_in_task([&] {
        write_images();
        for (const Case& c : cases)
            EXPECT_EQ(format(c.rec, c.code_base), c.expected) << c.name;
    });
}

// The daemon turns new records into lines while conversion is on, in sequence order; a record
// older than expected stops it until a newer one arrives in that slot.
TEST(DspLog, DaemonConvertsNewRecords)
{
    sim::run_in_task([] {
        start_services();
        write_images();
        printk_set_dsp_bases(CODE, MDXF, MEMD);
        printk_dsp_mesg_on();
        printk("start");
        dsp_record{1, 0, 0, 0x100, {10}}.post(0);
        dsp_record{2, 0, 0, 0x600, {}}.post(1);
        dsp_record{0xfff, 0, 0, 0x100, {0}}.post(3);  // beyond a gap: not reached
        // Sleeping lets the daemon poll. It takes slots 0 and 1, then expects 3, finds a lower
        // number in slot 2 and stops there.
        dly_tsk(600);
        printk_core_win_t win{};
        auto tail = [&](int n) {
            printk_get_core_lmsg(n, &win);
            return std::string(win.start, win.end);
        };
        EXPECT_EQ(tail(1), "start\r\n[code::1] hello 10\r\n[code::2] line\r\n");
        // Filling slot 2 releases slot 3 as well: after 3 the daemon expects at least 4, and 0xfff
        // passes, so a jump in the numbers is accepted and 4095 is printed.
        dsp_record{3, 0, 0, 0x100, {30}}.post(2);
        dly_tsk(600);
        EXPECT_EQ(tail(1), "start\r\n[code::1] hello 10\r\n[code::2] line\r\n[code::3] hello 30\r\n"
                           "[code::4095] hello 0\r\n");
        printk_dsp_win_t dw{};
        // Four records are consumed, so the current slot is 4. Asking for 2 goes back one slot to
        // 3, and asking for 6 goes back five, past slot 0 to the last one.
        EXPECT_EQ(printk_get_dsp_lmsg(2, &dw), 1);
        EXPECT_EQ(dw.cur, dw.ring_first + 4 * 32);
        EXPECT_EQ(dw.first, dw.ring_first + 3 * 32);
        EXPECT_EQ(dw.code, CODE);
        EXPECT_EQ(printk_get_dsp_lmsg(6, &dw), 5);
        EXPECT_EQ(dw.first, dw.ring_last) << "walks back across the ring's start";
    });
}

// The daemon advances its slot and expected number even with conversion off, so turning it on
// later does not bring record 1 back.
TEST(DspLog, ConversionOffStillConsumes)
{
    sim::run_in_task([] {
        start_services();
        write_images();
        printk_set_dsp_bases(CODE, MDXF, MEMD);
        printk("start");
        dsp_record{1, 0, 0, 0x100, {10}}.post(0);
        dly_tsk(600);
        printk_dsp_mesg_on();
        dsp_record{2, 0, 0, 0x100, {20}}.post(1);
        dly_tsk(600);
        printk_core_win_t win{};
        printk_get_core_lmsg(1, &win);
        EXPECT_EQ(std::string(win.start, win.end), "start\r\n[code::2] hello 20\r\n");
    });
}

// Without a buffer for the text the record still counts as consumed.
TEST(DspLog, NoBufferForALine)
{
    // The daemon's line buffer comes from pool 1, so record 1 leaves just the out of memory
    // message and is not retried once the pool exists.
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();  // no pool 1 yet
        write_images();
        printk_set_dsp_bases(CODE, MDXF, MEMD);
        printk_dsp_mesg_on();
        printk("start");
        dsp_record{1, 0, 0, 0x100, {10}}.post(0);
        dly_tsk(600);
        ASSERT_EQ(mempool_init(), 0);
        dsp_record{2, 0, 0, 0x100, {20}}.post(1);
        dly_tsk(600);
        printk_core_win_t win{};
        // Two messages are requested because the out of memory text is a printk message of its
        // own; converted DSP lines come along without being counted.
        printk_get_core_lmsg(2, &win);
        EXPECT_EQ(std::string(win.start, win.end), "start\r\nout of memory\r\n[code::2] hello 20\r\n");
    });
}

struct seen {
    std::vector<uint32_t> seqs;
};

// Listener callback; arg must point to a seen. It joins the low two bytes of the sequence, enough
// for the small numbers used here.
void record_seq(void* arg, const uint8_t* record, uint32_t size)
{
    EXPECT_EQ(size, 32u);
    static_cast<seen*>(arg)->seqs.push_back(uint32_t(record[0]) | uint32_t(record[1]) << 8);
}

// Conversion stays off throughout, so no line buffer and no pool are needed.
TEST(DspLog, Listener)
{
    sim::run_in_task([] {
        printk_shutdown();
        printk_init();
        seen daemon_side, drained;
        void* arg = nullptr;
        EXPECT_EQ(printk_dsp_listener_drain(record_seq, &arg), -1) << "no listener yet";
        EXPECT_EQ(printk_dsp_listener_register(record_seq, &daemon_side), 0);
        // There is a single listener slot, so a second registration fails and leaves the first in
        // place.
        EXPECT_EQ(printk_dsp_listener_register(record_seq, &drained), -1);
        dsp_record{1, 0, 0, 0x100, {}}.post(0);
        dly_tsk(600);
        EXPECT_EQ(daemon_side.seqs, std::vector<uint32_t>{1});
        // Records the daemon has not reached yet go to the drain.
        dsp_record{2, 0, 0, 0x100, {}}.post(1);
        dsp_record{3, 0, 0, 0x100, {}}.post(2);
        // No sleep since the last posts, so the drain starts at the daemon's position, slot 1. It
        // passes the registered argument to the callback, which is why 2 and 3 land in
        // daemon_side.
        EXPECT_EQ(printk_dsp_listener_drain(record_seq, &arg), 0);
        EXPECT_EQ(arg, &daemon_side);
        EXPECT_EQ(daemon_side.seqs, (std::vector<uint32_t>{1, 2, 3}));
        dly_tsk(600);
        EXPECT_EQ(daemon_side.seqs.size(), 3u) << "the listener is gone";
        EXPECT_EQ(printk_dsp_listener_register(record_seq, &drained), 0);
    });
}

} // namespace dsp_log_test
