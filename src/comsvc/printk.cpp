/*
 * Formats messages into a text ring in DRAM and lets a low-priority daemon carry them to the
 * console. A print call sets the service up if needed, formats and stores its text under the CPU
 * lock, notes where it starts in the line table, and then wakes the daemon if its context allows.
 * The daemon drains the ring between core_rd and core_wr and polls the DSP log. Positions and
 * switches live in the DRAM record, while the statics here say whether that record and the daemon
 * are in use. The window functions only read the record, to locate recent lines or DSP records.
 */
#include "src/comsvc/printk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/soc/regs.h"
#include "src/comsvc/log_ring.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk_record.h"
#include "src/peripheral/uart/uart.h"

namespace {

print_host_t host;
// Not enough alone: printk_ready also checks the record, as DRAM can be cleared while this is
// still 1.
uint32_t ready;
uint32_t daemon_started;
// Highest level printk_level lets through: 1 after setup, so levels 0 and 1 print.
uint32_t level;
uint32_t daemon_generation;  // counts printk_shutdown calls
// Both format buffers are shared by all callers, so they may be filled and read only under
// log_lock.
char printk_buf[PRINTK_BUF_SIZE];
char printk_nonl_buf[PRINTK_BUF_SIZE];

constexpr FLGPTN PRINT_FLG_WAKE = 0x2;
constexpr unsigned CONSOLE_PORT = 0;
// Room for the text with its CR LF and the terminator the formatter writes.
constexpr uint32_t PRINTK_TEXT_MAX = PRINTK_BUF_SIZE - 3;
constexpr uint32_t PRINTK_NONL_TEXT_MAX = PRINTK_BUF_SIZE - 1;

// setup_memory clears the logs by the MEM_ sizes but the rings are used by the PRINTK_ sizes, so
// the two must agree.
static_assert(MEM_CORE_LOG_SIZE == PRINTK_CORE_LOG_SIZE);
static_assert(MEM_DSP_LOG_SIZE == PRINTK_DSP_RECORDS * PRINTK_DSP_RECORD_SIZE);

// The CPU lock in the form of the caller's context. A caller that already holds it keeps it (the
// kernel's lock does not nest), and then nobody may wake the daemon: set_flg is refused while the
// CPU is locked.
class log_lock {
public:
    log_lock() : handler_(sns_ctx() != FALSE), taken_(sns_loc() == FALSE)
    {
        if (taken_)
            handler_ ? iloc_cpu() : loc_cpu();
    }
    ~log_lock()
    {
        if (taken_)
            handler_ ? iunl_cpu() : unl_cpu();
    }
    log_lock(const log_lock&) = delete;
    log_lock& operator=(const log_lock&) = delete;
    // From a task the writer wakes the daemon; from a handler the daemon finds the text at its
    // next periodic look.
    bool may_wake() const { return taken_ && !handler_; }

private:
    bool handler_;
    bool taken_;
};

print_record_t& rec() { return printk_record(); }

// The record still describes the logs it set up. A machine whose DRAM was cleared under the
// service (a test's fresh machine) has lost it, and the service starts over.
bool record_intact()
{
    // Cleared DRAM cannot pass, since the expected size and count are not zero.
    const print_record_t& r = rec();
    return r.core_base == MEM_CORE_LOG_BASE && r.core_size == PRINTK_CORE_LOG_SIZE &&
           r.dsp_base == MEM_DSP_LOG_BASE && r.dsp_count == PRINTK_DSP_RECORDS;
}

void setup_memory()
{
    auto* core = static_cast<char*>(dram_virt(MEM_CORE_LOG_BASE));
    auto* dsp = static_cast<uint8_t*>(dram_virt(MEM_DSP_LOG_BASE));
    // Leaves ready as it is, so after a shutdown store_line stores nothing and returns 0.
    if (!core || !dsp)
        return;
    std::memset(core, 0, MEM_CORE_LOG_SIZE);
    std::memset(dsp, 0, MEM_DSP_LOG_SIZE);
    print_record_t& r = rec();
    r.core_base = MEM_CORE_LOG_BASE;
    r.core_size = PRINTK_CORE_LOG_SIZE;
    r.core_rd = r.core_wr = 0;
    // -1 marks an unused entry, because 0 is a valid line start.
    std::fill(std::begin(r.line_table), std::end(r.line_table), -1);
    r.line_idx = 0;
    r.dsp_base = MEM_DSP_LOG_BASE;
    r.dsp_count = PRINTK_DSP_RECORDS;
    r.dsp_idx = 0;
    r.dsp_expect = 1;
    host.listener = nullptr;
    host.listener_arg = nullptr;
    r.running = 0;
    r.rtos_mesg = r.dsp_mesg = 0;
    r.code_base = r.mdxf_base = r.memd_base = 0;
    r.task_id = r.flag_id = 0;
    ready = 1;
    level = 1;
}

// The daemon needs a task that can wait for it to come up.
void start_daemon()
{
    // TA_CLR clears the flag when the daemon's wait is released, so several wakes before it runs
    // become one look.
    T_CFLG cflg{.flgatr = TA_CLR, .iflgptn = 0};
    ER_ID flg = acre_flg(&cflg);
    if (flg <= 0)
        return;
    print_record_t& r = rec();
    r.flag_id = int16_t(flg);
    ID self = 0;
    get_tid(&self);
    T_CTSK ctsk{.tskatr = TA_HLNG | TA_ACT,
                .exinf = VP_INT(self),
                .task = print_daemon_task,
                .itskpri = PRINTK_DAEMON_PRI,
                .stksz = sizeof(r.daemon_stack),
                .stk = r.daemon_stack};
    ER_ID tsk = acre_tsk(&ctsk);
    if (tsk <= 0) {
        // With the flag gone and daemon_started still 0, a later printk_init can try again.
        del_flg(flg);
        r.flag_id = 0;
        return;
    }
    r.task_id = int16_t(tsk);
    set_task_name(tsk, "print_daemon_task");
    // Set before sleeping, so that a printk_init from another task meanwhile does not create a
    // second daemon.
    daemon_started = 1;
    // Lets the daemon run although its priority is low. If its wup_tsk comes first, the wake-up is
    // queued and this returns at once.
    slp_tsk();
    level = 1;
}

void wake_daemon()
{
    if (daemon_started)
        set_flg(rec().flag_id, PRINT_FLG_WAKE);
}

int store_line(char* buf, bool crlf, const char* fmt, va_list ap)
{
    if (!printk_ready())
        printk_init();
    if (!printk_ready() || !fmt)
        return 0;
    bool wake = false;
    uint32_t len = 0;
    {
        log_lock lock;
        int n = std::vsnprintf(buf, PRINTK_BUF_SIZE, fmt, ap);
        // vsnprintf returns the full length even when it cuts the text. For 5000 characters n is
        // 5000, the limit makes it 1021, and CR LF then overwrites the bytes at 1021 and 1022,
        // giving 1023 stored. A formatting error counts as empty text.
        len = std::min<uint32_t>(n < 0 ? 0 : uint32_t(n), crlf ? PRINTK_TEXT_MAX : PRINTK_NONL_TEXT_MAX);
        if (crlf) {
            buf[len++] = '\r';
            buf[len++] = '\n';
        }
        print_record_t& r = rec();
        uint32_t at = log_ring_put(printk_core_ring(), r.core_size, &r.core_wr, buf, len);
        // Each call takes one entry, with or without a line end; after 1024 calls the oldest entry
        // is reused.
        r.line_table[r.line_idx] = int32_t(at);
        r.line_idx = (r.line_idx + 1) % PRINTK_LINE_TABLE_SIZE;
        wake = lock.may_wake();
    }
    // The block above has ended by now, so the lock is released before set_flg is called.
    if (wake)
        wake_daemon();
    return int(len);
}

// Hands text between core_rd and core_wr to the console UART; with output off (and not forced)
// the text is only marked as seen.
void drain_core(bool force)
{
    print_record_t& r = rec();
    const char* ring = printk_core_ring();
    for (;;) {
        // n bytes can be read straight on from core_rd, so text that wraps round the ring's end
        // takes another pass.
        uint32_t n = log_ring_chunk(r.core_size, &r.core_rd, r.core_wr);
        if (n == 0)
            return;
        if (!force && r.rtos_mesg == 0) {
            r.core_rd = r.core_wr;
            continue;
        }
        int done = uart_write(CONSOLE_PORT, int(n), ring + r.core_rd);
        if (done <= 0)
            return;  // the port takes nothing now; the next look tries again
        // A partial write moves core_rd only past what was taken: with n at 100 and done at 40,
        // the next pass starts 40 bytes on.
        log_ring_advance(r.core_size, &r.core_rd, std::min<uint32_t>(uint32_t(done), n));
    }
}

void set_switch(uint32_t* sw, uint32_t value)
{
    log_lock lock;
    *sw = value;
}

const char* level_colour(uint32_t lv)
{
    static constexpr const char* colours[] = {"\x1b[0;31m", "\x1b[0;32m", "\x1b[0;33m", "\x1b[0;34m",
                                              "\x1b[0;35m"};
    return lv < std::size(colours) ? colours[lv] : "\x1b[0m";
}

} // namespace

print_record_t& printk_record()
{
    return *static_cast<print_record_t*>(dram_virt(MEM_PRINT_RECORD));
}
print_host_t& printk_host() { return host; }
char* printk_core_ring() { return static_cast<char*>(dram_virt(rec().core_base)); }
uint8_t* printk_dsp_ring() { return static_cast<uint8_t*>(dram_virt(rec().dsp_base)); }
bool printk_ready() { return ready != 0 && record_intact(); }

// The text gets no line-table entry, so it does not count as a line in printk_get_core_lmsg, but
// it still shows in a window that spans it.
void printk_append_locked(const char* text, uint32_t len)
{
    print_record_t& r = rec();
    log_ring_put(printk_core_ring(), r.core_size, &r.core_wr, text, len);
}

// The two steps are separate, so a call that cannot wait still sets up the logs. The print
// functions here call this only while the logs are not ready; after such a call, the daemon needs
// another printk_init from a task.
void printk_init()
{
    if (!printk_ready())
        setup_memory();
    if (printk_ready() && !daemon_started && sns_dpn() == FALSE)
        start_daemon();
}

void printk_shutdown()
{
    // The wake must come before daemon_started is cleared, as wake_daemon tests it. It spares the
    // daemon the rest of its wait before it sees that it should end.
    if (daemon_started) {
        rec().running = 0;
        wake_daemon();
    }
    daemon_generation++;
    daemon_started = 0;
    ready = 0;
    level = 0;
}

int vprintk(const char* fmt, va_list ap) { return store_line(printk_buf, true, fmt, ap); }
int vprintk_nonl(const char* fmt, va_list ap) { return store_line(printk_nonl_buf, false, fmt, ap); }

int printk(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

int printk_nonl(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk_nonl(fmt, ap);
    va_end(ap);
    return n;
}

int printk_level(uint32_t lv, const char* fmt, ...)
{
    // Must precede the level test, because setup raises the level from the 0 left by a shutdown to
    // 1.
    if (!printk_ready())
        printk_init();
    if (!fmt || lv > level)
        return 0;
    // On the caller's stack, which needs room for it, because this formatting runs outside the
    // lock.
    char msg[PRINTK_BUF_SIZE];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (n < 0)
        return 0;
    printk_nonl("%s%s\x1b[0m\r\n", level_colour(lv), msg);
    // Counts the message without colour codes and line end: "msg 42" gives 6.
    return std::min<int>(n, int(sizeof(msg)) - 1);
}

int printk_set_level(uint32_t lv)
{
    level = lv;
    return 0;
}

void printk_flush()
{
    if (printk_ready())
        drain_core(true);
}

void printk_rtos_mesg_on() { set_switch(&rec().rtos_mesg, 1); }
void printk_rtos_mesg_off() { set_switch(&rec().rtos_mesg, 0); }
void printk_dsp_mesg_on() { set_switch(&rec().dsp_mesg, 1); }
void printk_dsp_mesg_off() { set_switch(&rec().dsp_mesg, 0); }

void printk_get_mesg_state(uint32_t* rtos, uint32_t* dsp)
{
    const print_record_t& r = rec();
    if (rtos)
        *rtos = r.rtos_mesg;
    if (dsp)
        *dsp = r.dsp_mesg;
}

void printk_set_dsp_bases(uint32_t code, uint32_t mdxf, uint32_t memd)
{
    log_lock lock;
    print_record_t& r = rec();
    r.code_base = code;
    r.mdxf_base = mdxf;
    r.memd_base = memd;
}

void printk_get_dsp_bases(uint32_t* code, uint32_t* mdxf, uint32_t* memd)
{
    const print_record_t& r = rec();
    if (code)
        *code = r.code_base;
    if (mdxf)
        *mdxf = r.mdxf_base;
    if (memd)
        *memd = r.memd_base;
}

int printk_get_core_lmsg(int n, printk_core_win_t* win)
{
    if (!printk_ready() || !win)
        return -1;
    const print_record_t& r = rec();
    const char* ring = printk_core_ring();
    win->start = ring;
    // A write offset resting at the ring's end is the ring's start, for a reader that wraps there.
    win->end = ring + (r.core_wr >= r.core_size ? 0 : r.core_wr);
    win->ring_start = ring;
    win->ring_end = ring + r.core_size;
    int steps = 0;
    // line_idx is the next slot to fill, so the walk steps back before reading. After three lines
    // and with n at 10 it visits slots 2, 1 and 0, wraps to 1023, finds -1 and returns 3.
    uint32_t idx = r.line_idx;
    const int limit = std::min<int>(n, int(PRINTK_LINE_TABLE_SIZE));
    while (steps < limit) {
        idx = idx == 0 ? PRINTK_LINE_TABLE_SIZE - 1 : idx - 1;
        if (r.line_table[idx] < 0)
            break;
        win->start = ring + r.line_table[idx];
        steps++;
    }
    return steps;
}

int printk_get_dsp_lmsg(int n, printk_dsp_win_t* win)
{
    if (!printk_ready() || !win)
        return -1;
    const print_record_t& r = rec();
    const uint8_t* ring = printk_dsp_ring();
    // n of 1 or less gives 0, which makes first equal to cur.
    const uint32_t back = uint32_t(std::clamp(n - 1, 0, int(PRINTK_DSP_RECORDS) - 1));
    // Adding the ring size keeps the difference from going below zero: with dsp_idx 2 and back 4,
    // first is 4094.
    const uint32_t first = (r.dsp_idx + PRINTK_DSP_RECORDS - back) % PRINTK_DSP_RECORDS;
    win->first = ring + first * PRINTK_DSP_RECORD_SIZE;
    win->cur = ring + r.dsp_idx * PRINTK_DSP_RECORD_SIZE;
    win->ring_first = ring;
    win->ring_last = ring + (PRINTK_DSP_RECORDS - 1) * PRINTK_DSP_RECORD_SIZE;
    win->code = r.code_base;
    win->mdxf = r.mdxf_base;
    win->memd = r.memd_base;
    return int(back);
}

void print_daemon_task(VP_INT exinf)
{
    // Read before the creator is woken: if it shuts the service down at once, the count differs
    // and this daemon ends, even though it sets running to 1 itself.
    const uint32_t generation = daemon_generation;
    wup_tsk(ID(exinf));
    rec().running = 1;
    // A daemon left over from before printk_shutdown must not run beside its successor.
    auto mine = [generation] { return rec().running == 1 && daemon_generation == generation; };
    while (mine()) {
        FLGPTN ptn = 0;
        // The result is not needed, as a wake and a timeout both lead to the same look.
        twai_flg(rec().flag_id, PRINT_FLG_WAKE, TWF_ORW, &ptn, PRINTK_DAEMON_PERIOD);
        // Checked again because a shutdown, and even a new setup, may have happened during the
        // wait.
        if (!mine())
            break;
        drain_core(false);
        printk_dsp_poll();
    }
    ext_tsk();
}
