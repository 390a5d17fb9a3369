// The write-speed monitor (is a card fit for continuous recording?) and the registration of the
// storage tests.
#include "src/comsvc/shell/tavsh_test_storage.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_test_cmd.h"
#include "src/fio/fsrpc_stubs.h"
#include "src/fio/scardmgr.h"
#include "src/peripheral/uart/uart.h"

namespace {

constexpr int ERR_FILE_TOO_LARGE = 27;
// A write of this many bytes at most is taken from the source area.
constexpr uint32_t MAX_BS = 16u << 20;

// The result wraps at 32 bits. Callers subtract two readings as unsigned numbers, which still
// gives the right interval across one wrap.
uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return t.ltime;
}

// Takes exactly one letter in either case: d and D give 3, while an empty word, d: and n give -1.
int slot_index(const char* word)
{
    if (!word[0] || word[1])
        return -1;
    const int c = std::tolower(static_cast<unsigned char>(word[0]));
    return c >= 'a' && c <= 'm' ? c - 'a' : -1;
}

struct monitor_t {
    // Set from the UART's receive handler while the write loop reads it, hence volatile.
    volatile uint32_t stop;
    uint32_t calcs, lows, max_run, run;
    float max_rate, min_rate;
    uint64_t prev_pos;
    // bytes and start describe the current interval only, and both are set anew after each sample;
    // the other counters cover the whole run.
    uint64_t bytes;
    uint32_t start;
};
monitor_t g_mon;

// Only raises the flag. The loop looks at it between writes, so a write under way is finished
// first and the file is still closed.
void monitor_key(int) { g_mon.stop = 1; }

// Called after each successful write. It returns at once until ms have passed, so an interval ends
// with the first write that reaches the limit and may be longer than ms; with ms at 0 every write
// is a sample.
void monitor_sample(uint64_t pos, uint32_t ms, uint32_t lim)
{
    const uint32_t elapsed = now_ms() - g_mon.start;
    if (elapsed < ms)
        return;
    ++g_mon.calcs;
    const float sec = float(elapsed) / 1000.0f;
    // 2^17 bytes are 2^20 bits, one Mbit, and the shift drops any fraction: 4 MB in 500 ms is 32
    // Mbit / 0.5 s = 64 Mbit/s. An interval of 0 ms gives 0 in place of a division by zero.
    const float rate = sec > 0 ? float(uint32_t(g_mon.bytes >> 17)) / sec : 0.0f;
    // The position printed is where the interval began, in bytes for a file and in sectors for raw
    // access.
    printk("%lu,%f", static_cast<unsigned long>(g_mon.prev_pos), double(rate));
    g_mon.prev_pos = pos;
    if (rate > g_mon.max_rate) {
        if (g_mon.max_rate != 0 && !(g_mon.max_rate > g_mon.min_rate))
            g_mon.min_rate = g_mon.max_rate;
        g_mon.max_rate = rate;
    } else if (rate < g_mon.min_rate) {
        g_mon.min_rate = rate;
    }
    if (rate < float(lim)) {
        ++g_mon.lows;
        ++g_mon.run;
        printk("\n\r--[%d]low speed (%d times)! rate: %f Mbit/sec--\n\r", int(g_mon.lows), int(g_mon.run),
               double(rate));
    } else {
        if (g_mon.run > g_mon.max_run)
            g_mon.max_run = g_mon.run;
        g_mon.run = 0;
    }
    // The clock is read again here, so that the time spent printing is not charged to the next
    // interval.
    g_mon.start = now_ms();
    g_mon.bytes = 0;
}

void monitor_run(int index, const uint8_t* src, uint32_t bs, uint32_t ms, uint32_t lim, bool phy)
{
    const char letter = char('a' + index);
    // One pass fills one file. Only the file size limit leads to another pass; raw access makes a
    // single one.
    for (;;) {
        uint64_t writes = 0;
        PF_FILE* f = nullptr;
        char name[64] = {};
        if (phy) {
            scardmgr_status_t st{};
            scardmgr_get_status(index, &st);
            // The caller has made sure that bs is a whole number of sectors and not 0, so the
            // divisor is at least 1.
            writes = st.sectors / (bs / 512);
        } else {
            PF_DEV_INF d{};
            if (const int r = fsrpc_getdev(letter, &d); r != 0) {
                printk("getdev error (%d)", r);
                return;
            }
            // Taken in 64 bits, since 131072 * 64 * 512 is already 4 GB and would wrap to 0 in 32.
            writes = uint64_t(d.ecl) * d.spc * d.bps / bs;
            // The time in the name keeps a following file from replacing the one just filled.
            std::snprintf(name, sizeof name, "%c:\\test%u.bin", letter, now_ms());
            f = fsrpc_fopen(name, "w");
            if (!f) {
                printk("'%s' %s!\n", name, tavsh_errno_text(fsrpc_errnum()));
                return;
            }
        }
        bool too_large = false, failed = false;
        uint64_t pos = 0;
        for (uint64_t i = 0; i < writes && !g_mon.stop; ++i) {
            if (phy) {
                if (scardmgr_write_sector(index, src, uint32_t(pos), bs / 512) < 0) {
                    failed = true;
                    break;
                }
                pos += bs / 512;
            } else {
                const int n = fsrpc_fwrite(src, 1, int32_t(bs), f);
                if (n != int(bs)) {
                    const int e = fsrpc_errnum();
                    // Reaching the largest file size is expected on a big card and is no failure;
                    // the outer loop goes on in a new file.
                    if (e == ERR_FILE_TOO_LARGE) {
                        too_large = true;
                    } else {
                        printk("[FAILED]%s!\n", tavsh_errno_text(e));
                        failed = true;
                    }
                    break;
                }
                pos += bs;
            }
            g_mon.bytes += bs;
            monitor_sample(pos, ms, lim);
        }
        if (!phy && fsrpc_fclose(f) < 0)
            printk("fclose failed (%d)", fsrpc_errnum());
        if (!too_large || failed || g_mon.stop)
            return;
        printk("\n\r--over 4GB limit, write to the other file--\n\r");
    }
}

} // namespace

int test_chk_low_spd(tavsh_ctx_t* ctx, int argc, char** argv)
{
    const int index = argc >= 2 && argc <= 6 ? slot_index(argv[1]) : -1;
    if (index < 0) {
        tavsh_printf(ctx,
                     "Usage: %s [slot] [bs] [ms] [lim] [mode]\n  bs is an option means block size of each write.\n"
                     "  ms is an option means each sampiling time.\n"
                     "  lim is an option means the lowest write speed in Mbs.\n"
                     "  mode is an option [phy] means phyical access\n",
                     argv[0]);
        // -1 reports a wrong number of arguments and -2 a slot word that is not accepted.
        return argc >= 2 && argc <= 6 ? -2 : -1;
    }
    scardmgr_status_t st{};
    if (scardmgr_get_status(index, &st) != 0 || !st.present)
        return -3;
    // Base 0 accepts 0x values as well as decimal ones. The default of 0x20000 bytes is 128 KB,
    // exactly one Mbit per write.
    const uint32_t bs = argc > 2 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : 0x20000;
    const uint32_t ms = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 0)) : 0;
    const uint32_t lim = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 0)) : 20;
    const bool phy = argc > 5 && std::strcmp(argv[5], "phy") == 0;
    // Each write comes from a fixed area of DRAM; raw writes go in whole sectors.
    if (bs == 0 || bs > MAX_BS || (phy && bs % 512 != 0)) {
        tavsh_printf(ctx, "bs must be 1 to %u bytes (whole sectors in phy mode)!\n", MAX_BS);
        return -1;
    }
    // Cleared before the handler is added; the other way round, a key pressed early would be wiped
    // out.
    g_mon = monitor_t{};
    g_mon.min_rate = 200.0f;
    uart_add_rx_handler(0, monitor_key);
    printk("\r\n------- start file write -------\r\nbs = %d, time interval = %d ms, limit = %d Mbit/sec\r\n"
           "press any key to stop...\r\n",
           int(bs), int(ms), int(lim));
    dly_tsk(1000);
    // Taken after the one-second pause, so that the pause does not lower the first rate.
    g_mon.start = now_ms();
    // The writes' source is a pool block: the start of DRAM, which the card's own transfers
    // bounce through, is no place to write from.
    void* src = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&src, &raw, bs, 32, 1) == 0) {
        monitor_run(index, static_cast<const uint8_t*>(src), bs, ms, lim, phy);
        // The block is given back by raw, the pointer the pool handed out, as src may have been
        // moved forward for alignment.
        rel_align_buf(raw, 1);
    }
    printk_nonl("\r\n\ntotal calc %d times\r\nlow speed %d times\r\nmax access speed is %f Mbit/sec\r\n"
                "min access speed is %f Mbit/sec\r\nmax consecutive number is %d times\r\n\n",
                int(g_mon.calcs), int(g_mon.lows), double(g_mon.max_rate), double(g_mon.min_rate),
                int(g_mon.max_run));
    uart_remove_rx_handler(0, monitor_key);
    tavsh_printf(ctx, "chk_low_spd completed!\n");
    return 0;
}

// Has to run after the command registry has been reset, since a reset drops these entries. The
// names are the words typed after t at the console.
void storage_test_cmds_init()
{
    test_cmd_register("sd", test_sd);
    test_cmd_register("fioprf_thruput", test_fioprf_thruput);
    test_cmd_register("fioprf_randvrfy", test_fioprf_randvrfy);
    test_cmd_register("fioprf_lgfvrfy", test_fioprf_lgfvrfy);
    test_cmd_register("fioffs_randvrfy", test_fioffs_randvrfy);
    test_cmd_register("fioffs_uc", test_fioffs_uc);
    test_cmd_register("fioffs_thruput", test_fioffs_thruput);
    test_cmd_register("chk_low_spd", test_chk_low_spd);
    test_cmd_register("fast_ecn", test_fast_ecn);
}
