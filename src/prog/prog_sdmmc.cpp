// Bare-metal SD/MMC host driver: polled commands on the standard host register layout, card
// start-up for SD (standard and high capacity) and MMC, SDMA sector transfers in 512 KB windows.
#include "src/prog/prog_sdmmc.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/prog/prog_mem.h"
#include "src/prog/prog_plat.h"

namespace {

// Brings an SD or MMC card from reset to a tested read, then moves sectors between card and DRAM
// by polling the host's status word. sdmmc_init_card_prog picks the pins, resets the host and runs
// start_card, which fills g_card; the sector calls take validity, capacity and addressing mode
// from there, so start-up has to succeed first. Requests narrow from chunked through split to
// transfer, which sets up the DMA and sends the command with issue. Time-outs share one hardware
// timer, so a helper that restarts it also ends its caller's measurement.
constexpr uint32_t HOST = 0x60002000;
enum : uint32_t {
    SDMA = HOST + 0x00, BLOCK = HOST + 0x04, ARG = HOST + 0x08, CMD = HOST + 0x0c, RESP0 = HOST + 0x10,
    PRESENT = HOST + 0x24, HOST_CTRL = HOST + 0x28, CLOCK = HOST + 0x2c, STATUS = HOST + 0x30,
    STATUS_EN = HOST + 0x34, SIGNAL_EN = HOST + 0x38,
};
enum : uint32_t {
    FIO_CTRL = 0x60001000, FIO_SELECT = 0x60001080,
    GPIO2_FUNC = 0x7000e018, GPIO2_ENABLE = 0x7000e02c,
    RCT_SD_DIV = 0x7017000c,
    TIMER1_STATUS = 0x7000b000, TIMER1_RELOAD = 0x7000b004, TIMER_CONTROL = 0x7000b030,
};
constexpr uint32_t PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_CARD_INSERTED = 1u << 16;
constexpr uint32_t INT_CMD_DONE = 1u << 0, INT_XFER_DONE = 1u << 1, INT_DMA = 1u << 3;
constexpr uint32_t ERR_MASK = 0xffff0000u;
// Status bits latched: command and transfer complete, DMA boundary, every error.
constexpr uint32_t STATUS_ENABLES = 0x01ff000bu;
constexpr uint32_t CLK_INT_EN = 1u << 0, CLK_STABLE = 1u << 1, CLK_SD_EN = 1u << 2;
constexpr uint32_t TIMEOUT_MAX = 0xeu << 16;
constexpr uint32_t RESET_ALL = 1u << 24, RESET_CMD = 2u << 24, RESET_DAT = 4u << 24;
constexpr uint32_t POWER_3V3_ON = 0x0fu << 8;
constexpr uint32_t HC_4BIT = 1u << 1;
// Bits 0-11 give the block length, 0x200 = 512 bytes; bits 12-14 hold 7, the code for a 512 KB DMA
// boundary, which has to agree with WINDOW.
constexpr uint32_t BLOCK_512_BOUNDARY_512K = 0x7200;
constexpr uint32_t MODE_DMA = 1u << 0, MODE_COUNT = 1u << 1, MODE_AUTO12 = 1u << 2, MODE_READ = 1u << 4,
                   MODE_MULTI = 1u << 5;
constexpr uint32_t WINDOW = 512u * 1024u;
constexpr uint32_t SECTOR = 512;
constexpr uint32_t IDENT_DIVIDER = 0x80; // base / 256: inside the 400 kHz of identification
constexpr uint32_t MAX_REQUEST = 1024;
constexpr int INIT_RETRIES = 3;

sdmmc_card_t g_card{};

// Timer 1 counts down from 0xffffffff at the peripheral clock; elapsed time from its count.
void timer_restart()
{
    writel(TIMER_CONTROL, readl(TIMER_CONTROL) & ~1u);
    writel(TIMER1_RELOAD, 0xffffffffu);
    writel(TIMER1_STATUS, 0xffffffffu);
    writel(TIMER_CONTROL, readl(TIMER_CONTROL) | 1u);
}

uint32_t elapsed_ms()
{
    uint32_t per_ms = rct_get_apb_freq_prog() / 1000;
    // A clock reading below 1000 Hz would divide by zero below, so a fixed rate is used instead.
    if (per_ms == 0)
        per_ms = 108000;
    return (0xffffffffu - readl(TIMER1_STATUS)) / per_ms;
}

// Restarts the shared timer, so a caller timing something itself has to restart it afterwards.
// False means the bits were still set when the limit passed.
bool wait_clear(uint32_t reg, uint32_t mask, uint32_t timeout_ms)
{
    timer_restart();
    while (readl(reg) & mask)
        if (elapsed_ms() > timeout_ms)
            return false;
    return true;
}

void put_hex_plain(uint32_t v)
{
    char s[9];
    int n = 0;
    // Digits come out lowest first and are printed in reverse: 0x12 is stored as 2, 1. Testing v
    // after the first digit lets zero print as 0.
    do {
        s[n++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v && n < 8);
    while (n)
        uart_putc_prog(s[--n]);
}

// The software-reset byte shares the clock word; the clock and time-out fields are written back.
void reset_lines(uint32_t bits)
{
    writel(CLOCK, (readl(CLOCK) & 0x000fffffu) | bits);
    wait_clear(CLOCK, 0x07000000u, 100);
}

void set_clock(uint32_t code)
{
    const uint32_t div = (code & 0xff) << 8;
    // The divider is written with the card clock off; CLK_SD_EN follows in a second write, after
    // the wait for a stable clock. Code 0x80 becomes 0x8000 in the register.
    writel(CLOCK, div | CLK_INT_EN | TIMEOUT_MAX);
    timer_restart();
    while (!(readl(CLOCK) & CLK_STABLE))
        if (elapsed_ms() > 100)
            break;
    writel(CLOCK, div | CLK_INT_EN | CLK_SD_EN | TIMEOUT_MAX);
}

void host_reset()
{
    // A full reset returns the host's registers to their defaults, so power, status enables and
    // clock have to be set again before a command.
    writel(CLOCK, RESET_ALL);
    wait_clear(CLOCK, 0x07000000u, 100);
    writel(HOST_CTRL, POWER_3V3_ON);
    writel(STATUS_EN, STATUS_ENABLES);
    writel(SIGNAL_EN, 0); // polled: no interrupt line
    writel(STATUS, 0xffffffffu);
    set_clock(IDENT_DIVIDER);
}

void command_message(uint32_t cmd, const char* what)
{
    uart_puts_prog("sdmmc_command( 0x");
    uart_put_hex_prog(cmd);
    uart_puts_prog(what);
}

// One command with a transfer mode; the data phase (if any) is the caller's.
int issue(uint32_t cmd, uint32_t arg, uint32_t mode, uint32_t timeout_ms)
{
    // Bit 5 marks a data phase; a response type of 3 in the low two bits means the card may hold
    // DAT0 busy. SDCMD17 (0x113a) has data and no busy, SDCMD7 (0x071b) busy and no data.
    const bool data = cmd & 0x20;
    const bool busy = (cmd & 3) == 3;
    // A command is never written while the host still drives the lines of the previous one.
    if (!wait_clear(PRESENT, PS_CMD_INHIBIT | (data || busy ? PS_DAT_INHIBIT : 0), timeout_ms)) {
        command_message(cmd, " ) timeout\r\n");
        reset_lines(RESET_CMD | RESET_DAT);
        return -1;
    }
    // Clears leftovers, otherwise an old completion or error bit would end the wait below at once.
    writel(STATUS, 0xffffffffu);
    writel(ARG, arg);
    // Writing the command half of this word starts the command, so ARG has to be written before. A
    // single-sector read gives 0x113a0011.
    writel(CMD, mode | cmd << 16);
    timer_restart();
    uint32_t st = 0;
    bool timed_out = false;
    for (;;) {
        st = readl(STATUS);
        if (st & (INT_CMD_DONE | ERR_MASK))
            break;
        if (elapsed_ms() > timeout_ms) {
            timed_out = true;
            break;
        }
    }
    // INT_XFER_DONE and INT_DMA stay latched here: a short data phase may already have ended, and
    // transfer still has to see it.
    writel(STATUS, st & (INT_CMD_DONE | ERR_MASK));
    if (!timed_out && !(st & ERR_MASK)) {
        if (!busy)
            return 0;
        // Busy on DAT0 ends with transfer complete.
        timer_restart();
        while (!(readl(STATUS) & (INT_XFER_DONE | ERR_MASK)) && (readl(PRESENT) & PS_DAT_INHIBIT))
            if (elapsed_ms() > timeout_ms) {
                timed_out = true;
                break;
            }
        st = readl(STATUS);
        writel(STATUS, st & (INT_XFER_DONE | ERR_MASK));
        if (!timed_out && !(st & ERR_MASK))
            return 0;
    }
    command_message(cmd, " ) timeout\r\n");
    if (st & ERR_MASK)
        command_message(cmd, " ) failed\r\n");
    reset_lines(RESET_CMD | (data || busy ? RESET_DAT : 0));
    return -1;
}

uint32_t resp0() { return readl(RESP0); }

// Lines 64-68 (or the alternative set) to their hardware function. This chip's bank register at
// 0x2c holds only the bank's enable bit, so the bank is switched on rather than given the mask.
void select_slot(int slot_type)
{
    if (slot_type == SDMMC_SLOT_SD) {
        writel(GPIO2_FUNC, 0x1f);
        writel(GPIO2_ENABLE, 1);
        writel(FIO_CTRL, readl(FIO_CTRL) & ~1u);
    } else {
        writel(GPIO2_FUNC, 0x7e1);
        writel(GPIO2_ENABLE, 1);
        writel(FIO_CTRL, readl(FIO_CTRL) | 1u);
    }
}

int app_command(uint32_t cmd, uint32_t arg, uint32_t timeout_ms)
{
    // CMD55 makes the card take the next command as application-specific, so nothing may be sent
    // in between. rca is still 0 during identification.
    if (issue(SDCMD55, uint32_t(g_card.rca) << 16, 0, 1000) < 0)
        return -1;
    return issue(cmd, arg, 0, timeout_ms);
}

// Steps 2-6 of the start-up at the current divider; 0 or negative.
int start_card(int kind)
{
    g_card.sd = false;
    g_card.high_capacity = false;
    g_card.rca = 0;
    if (issue(SDCMD0, 0, 0, 1000) < 0)
        return -2;
    bool sd = false;
    if (kind <= SDMMC_SDHC) {
        bool hc_capable = kind == SDMMC_SDHC;
        // A card that knows CMD8 echoes the argument's low 12 bits. One that does not reply makes
        // issue fail, which is no error here: it is then asked as standard capacity.
        if (kind == SDMMC_DETECT && issue(SDCMD8, 0x1aa, 0, 1000) == 0 && (resp0() & 0xfff) == 0x1aa)
            hc_capable = true;
        for (int i = 0; i < 3000; ++i) {
            // Bit 30 tells the card that the host handles high capacity. A failed command, as from
            // a card that is not SD, leads on to the MMC path.
            if (app_command(SDACMD41, 0x00ff0000u | (hc_capable ? 1u << 30 : 0), 1000) < 0)
                break;
            g_card.ocr = resp0();
            if (g_card.ocr & (1u << 31)) {
                sd = true;
                break;
            }
        }
    }
    if (!sd) {
        // Not an SD card (or told so): MMC start-up. CMD0 once; CMD1 until the card is ready.
        if (issue(SDCMD0, 0, 0, 12288) < 0)
            return -2;
        bool ready = false;
        for (int i = 0; i < 1000 && !ready; ++i) {
            if (issue(SDCMD1, 0x40ff0000u, 0, 12288) < 0)
                return -3;
            g_card.ocr = resp0();
            ready = g_card.ocr & (1u << 31);
        }
        if (!ready)
            return -3;
    }
    g_card.sd = sd;
    g_card.high_capacity = (g_card.ocr >> 30) & 1;
    if (issue(SDCMD2, 0, 0, 1000) < 0)
        return -4;
    // An SD card picks its own address and returns it in the response's upper half; an MMC card is
    // given one, here 1.
    if (sd) {
        if (issue(SDCMD3, 0, 0, 1000) < 0)
            return -5;
        g_card.rca = uint16_t(resp0() >> 16);
    } else {
        g_card.rca = 1;
        if (issue(SDCMD3, uint32_t(g_card.rca) << 16, 0, 1000) < 0)
            return -5;
    }
    // The CSD can only be read while the card is deselected, so this comes before CMD7.
    if (issue(SDCMD9, uint32_t(g_card.rca) << 16, 0, 1000) < 0)
        return -6;
    for (int i = 0; i < 4; ++i)
        g_card.csd[i] = readl(RESP0 + 4u * uint32_t(i));
    g_card.capacity = sdmmc_csd_capacity_prog(g_card.csd, g_card.high_capacity);
    writel(HOST_CTRL, POWER_3V3_ON);
    if (issue(SDCMD13, uint32_t(g_card.rca) << 16, 0, 1000) < 0)
        return -7;
    if (issue(SDCMD7, uint32_t(g_card.rca) << 16, 0, 1000) < 0)
        return -8;
    if (sd) {
        // Command 42 with 0 disconnects the card's pull-up on DAT3, and command 6 with 2 selects
        // four data lines. The host follows once the card has switched; an MMC card stays on one
        // line.
        if (app_command(SDACMD42, 0, 12288) < 0 || app_command(SDACMD6, 2, 12288) < 0)
            return -9;
        writel(HOST_CTRL, POWER_3V3_ON | HC_4BIT);
    }
    if (issue(SDCMD16, SECTOR, 0, 1000) < 0)
        return -10;
    set_clock(g_card.divider);
    writel(BLOCK, BLOCK_512_BOUNDARY_512K);
    // Set before the test read because in_card rejects a card that is not valid; a failed read
    // takes it back. Two sectors also exercise the multi-block path.
    g_card.valid = true;
    if (sdmmc_read_sector_prog(1, 2, prog_dram(PROG_SM_TEST)) < 0) {
        g_card.valid = false;
        return -11;
    }
    return 0;
}

// The host's base clock comes from the clock block's SD divider (twice the core clock over it).
uint64_t base_clock_hz()
{
    const uint32_t d = readl(RCT_SD_DIV) & 0xffff;
    const uint64_t core = rct_get_core_freq_prog();
    return d && core ? 2 * core / d : 48000000u;
}

// Data clock: the fastest divider code (base / 2 x code) that keeps the card within its default
// 25 MHz.
uint32_t first_divider()
{
    // Rounding up keeps the clock within the limit: a 48 MHz base gives code 1, a 96 MHz base code
    // 2, and both run at 24 MHz.
    const uint64_t code = (base_clock_hz() + 49999999) / 50000000;
    return code == 0 ? 1 : code > IDENT_DIVIDER ? IDENT_DIVIDER : uint32_t(code);
}

uint8_t* dram_base() { return prog_dram(DRAM_PHYS_BASE); }

// The physical address of a buffer of len bytes, or 0 when it does not lie in the DRAM window.
uint32_t phys_of(const uint8_t* p, uint32_t len)
{
    const uint8_t* base = dram_base();
    if (p < base || len > DRAM_SIZE || uint64_t(p - base) + len > DRAM_SIZE)
        return 0;
    return DRAM_PHYS_BASE + uint32_t(p - base);
}

bool in_card(uint32_t sector, uint32_t count)
{
    // The sum needs 64 bits: sector 0xffffffff with count 1 would wrap to 0 in 32 bits and pass.
    return g_card.valid && count && uint64_t(sector) + count <= g_card.capacity / SECTOR;
}

int transfer(uint32_t sector, uint32_t count, uint8_t* buf, bool write)
{
    const char* fail = write ? "sdmmc_write_sector() failed (0x" : "sdmmc_read_sector() failed (0x";
    if (!in_card(sector, count) || count > 0xffff)
        return -1;
    const uint32_t bytes = count * SECTOR;
    const uint32_t phys = phys_of(buf, bytes);
    if (!phys)
        return -1;
    // Compares the windows of the first and last byte: a buffer starting 512 bytes before a
    // boundary can take one sector, not two.
    if (phys / WINDOW != (phys + bytes - 1) / WINDOW) {
        uart_puts_prog("WARNING: crosses 512KB DMA boundary!\r\n");
        return -1;
    }
    // Announces the block count so the card can erase ahead. It runs commands of its own, so it
    // goes out before the DMA registers are set.
    if (write && g_card.sd && count > 1 && app_command(SDACMD23, count, 1000) < 0)
        return -1;
    if (!wait_clear(PRESENT, PS_CMD_INHIBIT | PS_DAT_INHIBIT, 1000)) {
        reset_lines(RESET_CMD | RESET_DAT);
        return -1;
    }
    writel(SDMA, phys);
    writel(BLOCK, BLOCK_512_BOUNDARY_512K | (count > 1 ? count << 16 : 0));
    // Standard-capacity cards take a byte address: sector 8 becomes 4096.
    const uint32_t arg = g_card.high_capacity ? sector : sector * SECTOR;
    uint32_t mode = MODE_DMA | (write ? 0 : MODE_READ);
    uint32_t cmd = write ? SDCMD24 : SDCMD17;
    if (count > 1) {
        // With auto CMD12 the host itself sends the stop command after the last block.
        mode |= MODE_COUNT | MODE_MULTI | MODE_AUTO12;
        cmd = write ? SDCMD25 : SDCMD18;
    }
    if (issue(cmd, arg, mode, 1000) < 0)
        return -1;
    uint32_t next = (phys / WINDOW + 1) * WINDOW;
    // issue used the timer for the command, so the 5 second limit for the whole data phase starts
    // here.
    timer_restart();
    for (;;) {
        const uint32_t st = readl(STATUS);
        if (st & ERR_MASK) {
            writel(STATUS, st);
            uart_puts_prog(fail);
            put_hex_plain(st >> 16);
            uart_puts_prog(")\r\n");
            reset_lines(RESET_CMD | RESET_DAT);
            return -1;
        }
        if (st & INT_XFER_DONE) {
            writel(STATUS, st);
            return 0;
        }
        if (st & INT_DMA) {
            writel(STATUS, INT_DMA);
            // The engine pauses at a window boundary and resumes when the address register is
            // written.
            writel(SDMA, next);
            next += WINDOW;
        }
        if (elapsed_ms() > 5000) {
            uart_puts_prog(fail);
            put_hex_plain(0);
            uart_puts_prog(")\r\n");
            reset_lines(RESET_CMD | RESET_DAT);
            return -1;
        }
    }
}

// Splits a request at the sectors the SDMA engine cannot take in place: one that straddles a
// 512 KB window or lies outside DRAM goes alone through the bounce buffer.
int split(uint32_t sector, uint32_t count, uint8_t* buf, bool write)
{
    if (!in_card(sector, count))
        return -1;
    uint8_t* bounce = prog_dram(PROG_SM_BOUNCE);
    uint32_t i = 0;
    while (i < count) {
        uint8_t* p = buf + size_t(i) * SECTOR;
        const uint32_t phys = phys_of(p, SECTOR);
        if (!phys || phys / WINDOW != (phys + SECTOR - 1) / WINDOW) {
            if (write)
                std::memcpy(bounce, p, SECTOR);
            // The bounce buffer must itself lie in DRAM within one window, as transfer applies the
            // same checks to it.
            if (transfer(sector + i, 1, bounce, write) < 0)
                return -1;
            // Copied only after success, so a failed read leaves this sector of the caller's
            // buffer unchanged.
            if (!write)
                std::memcpy(p, bounce, SECTOR);
            ++i;
            continue;
        }
        // The run of whole sectors inside this window.
        const uint32_t room = ((phys / WINDOW + 1) * WINDOW - phys) / SECTOR;
        uint32_t n = count - i < room ? count - i : room;
        if (n > MAX_REQUEST)
            n = MAX_REQUEST;
        if (transfer(sector + i, n, p, write) < 0)
            return -1;
        i += n;
    }
    return 0;
}

int chunked(uint32_t sector, uint32_t count, uint8_t* buf, bool write)
{
    if (!in_card(sector, count))
        return -1;
    for (uint32_t done = 0; done < count;) {
        // 2500 sectors go out as 1024, 1024 and 452. A failure stops the loop with the earlier
        // pieces already transferred.
        const uint32_t n = count - done < MAX_REQUEST ? count - done : MAX_REQUEST;
        if (split(sector + done, n, buf + size_t(done) * SECTOR, write) < 0)
            return -1;
        done += n;
    }
    return 0;
}

// Gathers the field bit by bit because it may span two words: start 62, length 12 takes bits 22-31
// of csd[1] and bits 0-1 of csd[2]. start must be at least 8, as the subtraction is unsigned.
uint32_t csd_bits(const uint32_t csd[4], unsigned start, unsigned len)
{
    // The host holds CSD bits 127..8 in its response words from bit 0 up.
    uint32_t v = 0;
    for (unsigned i = 0; i < len; ++i) {
        const unsigned b = start + i - 8;
        v |= ((csd[b / 32] >> (b % 32)) & 1u) << i;
    }
    return v;
}

} // namespace

uint64_t sdmmc_csd_capacity_prog(const uint32_t csd[4], bool high_capacity)
{
    if (high_capacity)
        return (uint64_t(csd_bits(csd, 48, 22)) + 1) * 512 * 1024;
    const uint64_t c_size = csd_bits(csd, 62, 12), mult = csd_bits(csd, 47, 3), bl_len = csd_bits(csd, 80, 4);
    // That is (c_size + 1) x 2^(mult + 2) blocks of 2^bl_len bytes: 4095, 7 and 9 give 4096 << 18,
    // or 1 GB.
    return (c_size + 1) << (mult + 2 + bl_len);
}

int sdmmc_command_prog(uint32_t cmd, uint32_t arg, uint32_t timeout_ms) { return issue(cmd, arg, 0, timeout_ms); }

const sdmmc_card_t& sdmmc_card_prog() { return g_card; }

int sdmmc_init_card_prog(int slot_type, int kind)
{
    g_card = {};
    g_card.divider = first_divider();
    if (slot_type != SDMMC_SLOT_SD && slot_type != SDMMC_SLOT_ALT)
        return -13;
    if (kind < SDMMC_DETECT || kind > SDMMC_MMC_HC)
        kind = SDMMC_DETECT;
    int rc = -1;
    // INIT_RETRIES counts the repeats, so there are up to four attempts, each with a full host
    // reset.
    for (int attempt = 0; attempt <= INIT_RETRIES; ++attempt) {
        timer_restart();
        select_slot(slot_type);
        timer_restart();
        while (elapsed_ms() < 3) {
        }
        writel(FIO_SELECT, 3u << 28);
        host_reset();
        if (slot_type == SDMMC_SLOT_SD && !(readl(PRESENT) & PS_CARD_INSERTED)) {
            uart_puts_prog("No card present.\r\n");
            return -13;
        }
        rc = start_card(kind);
        if (rc == 0)
            return 0;
        // The next attempt runs at a slower data clock, for example codes 1, 2, 4, 8. The cap is
        // needed because set_clock keeps only eight bits, and 0x100 would turn into 0.
        g_card.divider = g_card.divider ? g_card.divider * 2 : 1;
        if (g_card.divider > 0x80)
            g_card.divider = 0x80;
    }
    uart_puts_prog("sdmmc init fail\r\n");
    return rc;
}

int sdmmc_read_sector_prog(uint32_t sector, uint32_t count, uint8_t* buf) { return transfer(sector, count, buf, false); }
int sdmmc_write_sector_prog(uint32_t sector, uint32_t count, const uint8_t* buf)
{
    // The engine only reads from the buffer on a write.
    return transfer(sector, count, const_cast<uint8_t*>(buf), true);
}
int sdmmc_read_sectors_prog(uint32_t sector, uint32_t count, uint8_t* buf) { return split(sector, count, buf, false); }
int sdmmc_write_sectors_prog(uint32_t sector, uint32_t count, const uint8_t* buf)
{
    return split(sector, count, const_cast<uint8_t*>(buf), true);
}
int sdmmc_read_prog(uint32_t sector, uint32_t count, uint8_t* buf) { return chunked(sector, count, buf, false); }
int sdmmc_write_prog(uint32_t sector, uint32_t count, const uint8_t* buf)
{
    return chunked(sector, count, const_cast<uint8_t*>(buf), true);
}
