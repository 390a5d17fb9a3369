// NAND flash controller driver: each device operation fills the request block and runs it with
// the flash I/O controller owned; the outcome is the chip's status or the DMA status.
#include "src/fio/nand/nand_ctrl.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/memmap.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/fio/fio_ctrl.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/gpio/gpio.h"

// Counts op_read calls whose first attempt failed, once per call however many attempts followed.
uint32_t read_retry_events = 0;
// Highest number of failed attempts seen in a single op_read call, from 0 to READ_ATTEMPTS.
uint32_t read_retry_max = 0;

namespace {

enum : uint32_t {
    REG_CTRL = FIO_BASE + 0x000, REG_DMA_CTRL = FIO_BASE + 0x080, REG_DMA_ADDR = FIO_BASE + 0x084,
    REG_DMA_STATUS = FIO_BASE + 0x08c, REG_CMD_CTRL = FIO_BASE + 0x120, REG_CMD = FIO_BASE + 0x124,
    REG_TIMING0 = FIO_BASE + 0x128, REG_STATUS = FIO_BASE + 0x140, REG_ID = FIO_BASE + 0x144,
    REG_COPY_DST = FIO_BASE + 0x148, REG_150 = FIO_BASE + 0x150,
};
constexpr uint32_t CTRL_SPARE = 0x10, CTRL_READ_AREA = 0x04, CTRL_DONE_CLEAR = 0x1c;
// One bit for each interrupt handler, so a waiter can ask for the command end alone or for both
// command and DMA end.
constexpr uint32_t FLG_CMD = 1, FLG_DMA = 2;
constexpr TMO WAIT_MS = 5000;
constexpr unsigned WP_GPIO = 39;
constexpr unsigned DMA_CH = 0;
constexpr uint32_t DATA_PORT = 0x60000000;
constexpr uint32_t DMA_CTL_READ = 0x2e800000, DMA_CTL_PROG = 0x1e800000;
// Counts the first read too, so a failing read is repeated at most three times.
constexpr int READ_ATTEMPTS = 4;

// The single host instance. Tasks fill its request block, and the two interrupt handlers report
// back through its flag and dma_status.
nand_host_t g_host;

// Adds the request's bits to the chip's base control word. Only the low four bits of addr_hi
// survive the shift by 28. A NAND_MAIN_ECC read of area 0 with addr_hi 0 on a 2048-byte-page chip
// gives 0x3e00160 | 0x400 | 0x4000000 = 0x7e00560.
uint32_t control_word(const nand_req_t& r)
{
    uint32_t w = r.dev->control | 0x400u | (r.addr_hi << 28);
    if (r.type == NAND_MAIN_ECC)
        w |= 0x4000000;
    else if (r.type == NAND_SPARE || r.type == NAND_SPARE_ECC)
        w |= 0xc000000;
    static constexpr uint32_t read_area[4] = {0, 0x40000, 0x80000, 0xc0000};
    static constexpr uint32_t prog_area[4] = {0, 0x10000, 0x20000, 0x30000};
    if (r.cmd == NAND_CMD_READ)
        w |= read_area[r.area & 3];
    else if (r.cmd == NAND_CMD_PROGRAM)
        w |= prog_area[r.area & 3];
    else if (r.cmd == NAND_CMD_COPYBACK)
        w |= 0x100000;
    return w;
}

void wait_flag(FLGPTN pattern, MODE mode, const nand_req_t& r)
{
    FLGPTN got = 0;
    const ER er = twai_flg(g_host.flg_id, pattern, mode, &got, WAIT_MS);
    if (er == E_OK)
        return;
    printk("nand_tav_request twai_flg failed\n");
    if (r.cmd == NAND_CMD_READ || r.cmd == NAND_CMD_PROGRAM)
        printk("command 0x%x(0xe:read, 0xf:write)\n", r.cmd);
    printk("ercd %d\n", er);
}

bool needs_write_protect_off(uint32_t cmd)
{
    return cmd == NAND_CMD_ERASE || cmd == NAND_CMD_COPYBACK || cmd == NAND_CMD_PROGRAM;
}

// Copies for the bounce buffer: an exact copy whatever the alignment.
void bounce_copy(uint8_t* dst, const uint8_t* src, uint32_t len) { std::memcpy(dst, src, len); }

// Moves data for read and program. It sets up the control registers, picks the direct or bounce
// address, starts the DMA channel, then the controller, and waits for both to finish. The result
// comes from the status that nand_dma_done_isr saved.
int transfer(nand_req_t& r)
{
    const bool read = r.cmd == NAND_CMD_READ;
    const uint32_t ctl = control_word(r);
    // The bits ORed in here are removed again by nand_cmd_done_isr, whose mask 0x1c covers both
    // 0x10 and 0x04, so they do not carry over into the next transfer.
    uint32_t reg = readl(REG_CTRL);
    if (r.type >= 1 && r.type <= 3)
        reg |= CTRL_SPARE;
    if (read && r.area >= 1 && r.area <= 3)
        reg |= CTRL_READ_AREA;
    writel(REG_CTRL, reg);
    writel(REG_CMD_CTRL, ctl);

    // A buffer the DMA engine cannot use directly (misaligned or outside DRAM) goes through the
    // bounce area.
    uint32_t phys = 0;
    const auto addr = reinterpret_cast<uintptr_t>(r.buf);
    const auto base = reinterpret_cast<uintptr_t>(dram_virt(DRAM_PHYS_BASE));
    // The test addr >= base has to come before the subtraction, which would wrap for a lower
    // address. A 2048-byte buffer ending exactly at the end of DRAM still passes.
    const bool direct = addr % 8 == 0 && addr >= base && addr - base + r.len <= DRAM_SIZE;
    uint8_t* bounce = nullptr;
    if (direct) {
        phys = dram_phys(r.buf);
        // Cache work has to precede the DMA. For a read, old cached lines must not hide the bytes
        // the DMA writes; for a program, the CPU's pending writes must reach DRAM before the DMA
        // fetches them.
        if (read)
            flush_d_cache_region(r.buf, r.len);
        else
            clean_d_cache_region(r.buf, r.len);
    } else {
        // Too long for the bounce area: give up before the DMA or the controller is started.
        if (r.len > MEM_FIOS_DMA_SIZE)
            return NAND_OP_DRIVER_ER;
        bounce = static_cast<uint8_t*>(dram_virt(MEM_FIOS_DMA_START));
        phys = MEM_FIOS_DMA_START;
        if (!read)
            bounce_copy(bounce, r.buf, r.len);
    }
    // Source comes first, destination second: a read goes from the data port to memory, a program
    // the other way.
    const dma_desc_t desc = read ? dma_desc_t{DATA_PORT, phys, 0, 0, r.len, DMA_CTL_READ}
                                 : dma_desc_t{phys, DATA_PORT, 0, 0, r.len, DMA_CTL_PROG};
    // A status left over from an earlier transfer must never stand for this one.
    g_host.dma_status = 0;
    dma_start(&desc, DMA_CH);
    writel(REG_DMA_ADDR, r.addr_lo);
    // The last write before the wait; this path does not touch REG_CMD. Length and direction share
    // the word: a 2048-byte read writes 0x86800800, a program of the same size 0xc6800800.
    writel(REG_DMA_CTRL, r.len | (read ? 0x80000000u : 0xc0000000u) | 0x6800000u);
    // Command and DMA completion arrive as separate interrupts in either order, so the wait asks
    // for both bits.
    wait_flag(FLG_CMD | FLG_DMA, TWF_ANDW, r);
    dma_wait_complete(DMA_CH);
    // The bounce area holds the full data only once the DMA channel has completed, so the copy
    // cannot move up.
    if (read && bounce)
        bounce_copy(r.buf, bounce, r.len);
    return fio_status_to_err(g_host.dma_status);
}

} // namespace

nand_host_t* nand_get_host() { return &g_host; }

// Runs the request already filled in by begin; the caller must own the flash controller, as run
// arranges. Only read and program return a transfer status. The other known commands return 0, and
// the chip's verdict on an erase or copy-back has to be fetched with a status read.
int nand_tav_request(nand_host_t* host)
{
    nand_req_t& r = host->req;
    const bool wp = needs_write_protect_off(r.cmd);
    // The pin is high only while an erase, copy-back or program runs. Every case leaves through
    // the end of the switch, so it is lowered again after an error too.
    if (wp)
        gpio_set(WP_GPIO);
    int rc = 0;
    switch (r.cmd) {
    case NAND_CMD_RESET:
        writel(REG_CMD, NAND_CMD_RESET);
        wait_flag(FLG_CMD, TWF_ORW, r);
        break;
    case NAND_CMD_READ_ID:
    case NAND_CMD_READ_STATUS:
    case NAND_CMD_ERASE:
    case NAND_CMD_COPYBACK:
        // The destination must be in its register before the command write below starts the copy.
        if (r.cmd == NAND_CMD_COPYBACK)
            writel(REG_COPY_DST, r.copy_dst);
        writel(REG_CMD_CTRL, control_word(r));
        // The command code shares the word with the low address, so addr_lo must leave those bits
        // clear.
        writel(REG_CMD, r.addr_lo | r.cmd);
        wait_flag(FLG_CMD, TWF_ORW, r);
        if (r.cmd == NAND_CMD_READ_ID && r.result_ptr)
            *r.result_ptr = readl(REG_ID);
        if (r.cmd == NAND_CMD_READ_STATUS && r.result_ptr)
            *r.result_ptr = readl(REG_STATUS);
        break;
    case NAND_CMD_READ:
    case NAND_CMD_PROGRAM:
        rc = transfer(r);
        break;
    default:
        rc = NAND_OP_DRIVER_ER;
    }
    if (wp)
        gpio_clr(WP_GPIO);
    return rc;
}

namespace {

// Wipes the shared request block first, so no buffer, result pointer or copy target of an earlier
// operation remains. Callers must therefore set their extra fields after this call.
nand_req_t& begin(nand_host_t* h, nand_dev_t* d, uint32_t cmd, uint32_t hi, uint32_t lo)
{
    nand_req_t& r = h->req;
    r = {};
    r.cmd = cmd;
    r.host = h;
    r.dev = d;
    r.addr_hi = hi;
    r.addr_lo = lo;
    r.wait = 1;
    return r;
}

int run(nand_host_t* h)
{
    fio_select(FIO_IF_NAND, 1);
    const int rc = nand_tav_request(h);
    fio_release(1);
    return rc;
}

int op_reset(nand_host_t* h, nand_dev_t* d)
{
    begin(h, d, NAND_CMD_RESET, 0, 0);
    return run(h);
}

int op_read_id(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint32_t* id)
{
    begin(h, d, NAND_CMD_READ_ID, hi, lo).result_ptr = id;
    return run(h);
}

// Ignores the device argument and uses a fixed control word, the one chip() gives 2048-byte-page
// parts, so it works before dev->control is set. It bypasses the request block, and id must not be
// null because it is written even after a failed wait.
int op_pre_init_read_id4(nand_host_t* h, nand_dev_t*, uint32_t lo, uint32_t* id)
{
    fio_select(FIO_IF_NAND, 1);
    writel(REG_CMD_CTRL, 0x3e00160);
    writel(REG_CMD, lo | NAND_CMD_READ_ID);
    FLGPTN got = 0;
    const ER er = twai_flg(h->flg_id, FLG_CMD, TWF_ORW, &got, WAIT_MS);
    if (er != E_OK)
        printk("nand_tav_pre_init_read_id4 twai_flg failed: %d\n", er);
    *id = readl(REG_ID);
    fio_release(1);
    return er == E_OK ? 0 : -1;
}

int op_read_status(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint32_t* st)
{
    begin(h, d, NAND_CMD_READ_STATUS, hi, lo).result_ptr = st;
    return run(h);
}

int op_unsupported(nand_host_t*, nand_dev_t*) { return -1; }

// Reads the register as it stands, without sending a command or taking the controller.
int op_get_status(nand_host_t*, nand_dev_t*, uint32_t* st)
{
    *st = readl(REG_STATUS);
    return 0;
}

int op_copy_back(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint32_t dst, uint8_t)
{
    begin(h, d, NAND_CMD_COPYBACK, hi, lo).copy_dst = dst;
    return run(h);
}

int op_erase(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint8_t)
{
    begin(h, d, NAND_CMD_ERASE, hi, lo);
    return run(h);
}

int read_attempt(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint8_t* buf,
                 uint32_t len, uint32_t type, uint32_t area)
{
    nand_req_t& r = begin(h, d, NAND_CMD_READ, hi, lo);
    r.buf = buf;
    r.len = len;
    r.type = type;
    r.area = area;
    return run(h);
}

// Repeats the read only while the result is NAND_OP_ERASE_ER; success or any other error ends the
// loop at once. Two failures followed by a success add 1 to read_retry_events, raise
// read_retry_max to at least 2 and return the success. After four failures the error is returned.
int op_read(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint8_t* buf, uint32_t len,
            uint32_t type, uint32_t area, uint8_t)
{
    uint32_t failed = 0;
    int rc = 0;
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        rc = read_attempt(h, d, hi, lo, buf, len, type, area);
        if (rc != NAND_OP_ERASE_ER)
            break;
        if (++failed == 1)
            ++read_retry_events;
    }
    if (failed > read_retry_max)
        read_retry_max = failed;
    return rc;
}

// A single attempt that leaves the retry counters alone, so the caller sees the first result.
int op_read_once(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, uint8_t* buf, uint32_t len,
                 uint32_t type, uint32_t area, uint8_t, uint8_t)
{
    return read_attempt(h, d, hi, lo, buf, len, type, area);
}

int op_program(nand_host_t* h, nand_dev_t* d, uint32_t hi, uint32_t lo, const uint8_t* buf,
               uint32_t len, uint32_t type, uint32_t area, uint8_t)
{
    nand_req_t& r = begin(h, d, NAND_CMD_PROGRAM, hi, lo);
    r.buf = const_cast<uint8_t*>(buf); // the program direction only reads it
    r.len = len;
    r.type = type;
    r.area = area;
    return run(h);
}

// Writes six consecutive registers, 0x128 to 0x13c; a seventh word would land on REG_STATUS at
// 0x140. d->timing must be filled beforehand.
int op_set_timing(nand_host_t*, nand_dev_t* d)
{
    for (int i = 0; i < 6; ++i)
        writel(REG_TIMING0 + 4u * uint32_t(i), d->timing[i]);
    return 0;
}

} // namespace

const nand_ops_t nand_tav_ops = {
    .reset = op_reset,
    .read_id = op_read_id,
    .pre_init_read_id4 = op_pre_init_read_id4,
    .read_status = op_read_status,
    .unsupported = op_unsupported,
    .get_status = op_get_status,
    .copy_back = op_copy_back,
    .erase = op_erase,
    .read = op_read,
    .read_once = op_read_once,
    .program = op_program,
    .set_timing = op_set_timing,
};

// Clears the transfer bits before setting the flag, so the woken task builds its next request on a
// clean register. Without a valid flag ID the interrupt is still cleaned up but nobody is
// signalled.
void nand_cmd_done_isr()
{
    writel(REG_CTRL, readl(REG_CTRL) & ~CTRL_DONE_CLEAR);
    writel(REG_150, 0);
    if (g_host.flg_id > 0)
        iset_flg(g_host.flg_id, FLG_CMD);
}

void nand_dma_done_isr()
{
    // Must be saved before the flag is set, because transfer reads it as soon as it wakes.
    g_host.dma_status = readl(REG_DMA_STATUS);
    if (g_host.flg_id > 0)
        iset_flg(g_host.flg_id, FLG_DMA);
}

// Rounds up, and the truncated period makes the count err towards more cycles. At 135 MHz the
// period is 7 ns, so 25 ns gives (25 + 6) / 7 = 4 cycles, or 3 with minus_one. The result is at
// least 1, even for 0 ns. A zero frequency counts as 1 ns per cycle.
uint32_t nand_ns_to_cycles(int minus_one, uint32_t ns)
{
    const uint32_t hz = rct_get_core_freq();
    const uint32_t period = hz ? 1000000000u / hz : 1;
    uint32_t cycles = period ? (ns + period - 1) / period : ns;
    if (minus_one && cycles)
        --cycles;
    return cycles < 1 ? 1 : cycles;
}

void nand_init()
{
    printk("Initialize TAV flash host controller\n");
    g_host = {};
    // TA_CLR empties the flag whenever a wait is satisfied, so the next request starts with no
    // bits set.
    const T_CFLG cf{.flgatr = TA_TFIFO | TA_WMUL | TA_CLR, .iflgptn = 0};
    const ER_ID id = acre_flg(&cf);
    // A failed creation is stored as 0, which the interrupt handlers take to mean that there is no
    // flag to set.
    g_host.flg_id = int16_t(id > 0 ? id : 0);
    gpio_config(WP_GPIO, GPIO_MODE_OUTPUT);
    gpio_clr(WP_GPIO);
    g_host.dev.ops = nand_tav_ops;
    g_host.dev.host = &g_host;
    // Registration comes after the flag, the pin and the operation table are in place, since from
    // here on the device can be used.
    nand_media_register(&g_host.dev);
    // Cleared last, so retries during registration would not be counted.
    read_retry_events = 0;
    read_retry_max = 0;
}
