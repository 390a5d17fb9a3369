// Clock block, console UART, GPIO and CRC-32 for the bare-metal programs.
#include "src/prog/prog_plat.h"

#include "sim/soc/regs.h"
#include "src/fio/fwfmt/fw_format.h"

namespace {

// Drives the clock, UART, GPIO and timer registers directly, with busy loops in place of
// interrupts. The core frequency read from the PLL sets the SD and SPI dividers, and half of it,
// the APB rate, turns timer counts into milliseconds. Delays, key waits and the line editor's
// time-out rest on timer_ms_prog, whose total in g_ticks advances only when it is called. Console
// output goes character by character through uart_putc_prog, after uart_init_prog has set the
// divisor.
enum : uint32_t {
    RCT_PLL = 0x70170000, RCT_PLL_FRAC = 0x70170004, RCT_SD_DIV = 0x7017000c, RCT_BOOT_CFG = 0x70170034,
    RCT_UART_DIV = 0x70170038, RCT_SPI_DIV = 0x7017003c, RCT_RESET = 0x70170074,
    RCT_ANALOG = 0x70170104,
    UART_DATA = 0x70005000, UART_DLH = 0x70005004, UART_LCR = 0x7000500c, UART_LSR = 0x70005014,
    SPI_ENABLE = 0x70002008, SPI_SELECT = 0x70002010,
};
constexpr uint32_t LSR_TX_EMPTY = 0x40;
constexpr uint32_t REF_HZ = 27000000;
constexpr uint32_t GPIO_BANKS[] = {0x70009000, 0x7000a000, 0x7000e000};
enum : uint32_t { GPIO_DATA = 0x00, GPIO_DIR = 0x04, GPIO_FUNC = 0x18, GPIO_MASK = 0x28 };

// volatile keeps the compiler from removing the empty loop. The argument counts passes, not time,
// so the delay depends on the core clock.
void spin(uint32_t turns)
{
    volatile uint32_t n = 0;
    while (n < turns)
        n = n + 1;
}

uint32_t bank_of(unsigned line) { return GPIO_BANKS[line < 32 ? 0 : line < 64 ? 1 : 2]; }
uint32_t bit_of(unsigned line) { return 1u << (line % 32); }

// The other lines of a bank share the register, so their bits are read and written back. The two
// steps are not atomic and rely on the program's single thread.
void set_bit(uint32_t reg, uint32_t bit, bool on)
{
    const uint32_t v = readl(reg);
    writel(reg, on ? v | bit : v & ~bit);
}

} // namespace

// The card strap overrides the flash choice. Otherwise NOR or NAND is picked by bit 0 unless 0x800
// is set without 0x400: cfg 0 gives NAND, 0x800 gives PROM alone, and 0xc01 gives NOR with PROM.
uint32_t rct_boot_mode_prog()
{
    const uint32_t cfg = readl(RCT_BOOT_CFG);
    uint32_t flags = 0;
    if (cfg & PROG_STRAP_SM)
        flags = 0x10; // the card slot
    else if ((cfg & 0x400) || !(cfg & 0x800))
        flags = (cfg & 1) ? PROG_MEDIA_NOR : PROG_MEDIA_NAND;
    if (cfg & 0x800)
        flags |= PROG_MEDIA_PROM;
    if (cfg & 0x100)
        flags |= PROG_MEDIA_USB;
    return flags;
}

// Returns 0 when the fraction register is in use, as only integer settings are worked out. An
// integer field of 15 with the other fields 0 gives 16 x 27 MHz = 432 MHz, halved to 216 MHz. The
// product can pass 32 bits, hence the 64-bit operands.
uint32_t rct_get_core_freq_prog()
{
    if (readl(RCT_PLL_FRAC) & 0x7fffffff)
        return 0;
    const uint32_t pll = readl(RCT_PLL);
    const uint64_t integer = (pll >> 24) & 0x7f, sdiv = (pll >> 12) & 0xf, sout = (pll >> 16) & 0xf;
    const uint64_t frac = (readl(RCT_ANALOG) >> 6) & 1;
    const uint64_t hz = (integer + frac + 1) * (sdiv + 1) * REF_HZ / (sout + 1);
    return uint32_t(hz / 2);
}

uint32_t rct_get_apb_freq_prog() { return rct_get_core_freq_prog() / 2; }

void rct_set_clock_divider_prog()
{
    const uint32_t hz = rct_get_core_freq_prog();
    uint32_t div;
    if (hz >= 270000000)
        div = 0x100000c;
    else if (hz >= 243000000)
        div = 0x100000b;
    else if (hz > 215999999)
        div = 0x100000a;
    else if (hz > 182249999)
        div = 0x1000008;
    else if (hz < 135000000)
        div = 0x1000005;
    else
        div = 0x1000006;
    // Clears bit 24 and the low 16 bits before the new value goes in and keeps the rest. A 216 MHz
    // core writes 0x100000a.
    writel(RCT_SD_DIV, (readl(RCT_SD_DIV) & ~0x100ffffu) | div);
}

void rct_reset_pulse_prog()
{
    writel(RCT_RESET, 15);
    spin(0xffff);
    writel(RCT_RESET, 0);
    spin(0xffff);
}

void spi_stop_prog()
{
    writel(SPI_SELECT, 0);
    writel(SPI_ENABLE, 0);
    writel(RCT_SPI_DIV, rct_get_core_freq_prog() / REF_HZ);
}

void uart_init_prog()
{
    writel(RCT_UART_DIV, 2);
    const uint32_t ref = REF_HZ / 2;
    // Tenths of the divisor decide the rounding.
    const uint32_t tenths = uint32_t(uint64_t(ref) * 10 / 1843200);
    // 13500000 x 10 / 1843200 is 73 tenths; the remainder 3 is below 5, so the divisor is 7.
    const uint32_t div = tenths / 10 + (tenths % 10 >= 5 ? 1 : 0);
    // Bit 7 of the line control register opens the divisor latch, so the next two writes set the
    // divisor instead of sending data. The final 3 closes it and selects 8 data bits, no parity
    // and one stop bit.
    writel(UART_LCR, 0x80);
    writel(UART_DATA, div & 0xff);
    writel(UART_DLH, (div >> 8) & 0xff);
    writel(UART_LCR, 3);
}

void uart_putc_prog(char c)
{
    // Waiting comes before the write, so the last character may still be on its way out when the
    // function returns.
    while (!(readl(UART_LSR) & LSR_TX_EMPTY)) {
    }
    writel(UART_DATA, uint8_t(c));
}

int uart_puts_prog(const char* s)
{
    if (!s)
        return 0;
    int n = 0;
    for (; s[n]; ++n)
        uart_putc_prog(s[n]);
    return n;
}

void uart_put_hex_prog(uint32_t v)
{
    for (int i = 7; i >= 0; --i)
        uart_putc_prog("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}

void uart_put_hex8_prog(uint32_t v)
{
    uart_putc_prog("0123456789abcdef"[(v >> 4) & 0xf]);
    uart_putc_prog("0123456789abcdef"[v & 0xf]);
}

void uart_put_dec_prog(uint32_t v)
{
    // Values above 1000000000 print as a question mark. Below, digits are collected lowest first
    // and sent in reverse, and the do loop makes 0 print one digit.
    if (v > 1000000000u) {
        uart_putc_prog('?');
        return;
    }
    char buf[12];
    int n = 0;
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        uart_putc_prog(buf[--n]);
}

// The level is not set here: the line shows what the data register holds until gpio_set_high_prog
// or gpio_set_low_prog is called.
void gpio_set_output_prog(unsigned line)
{
    const uint32_t bank = bank_of(line), bit = bit_of(line);
    set_bit(bank + GPIO_FUNC, bit, false);
    set_bit(bank + GPIO_MASK, bit, true);
    set_bit(bank + GPIO_DIR, bit, true);
}

void gpio_set_high_prog(unsigned line) { set_bit(bank_of(line) + GPIO_DATA, bit_of(line), true); }
void gpio_set_low_prog(unsigned line) { set_bit(bank_of(line) + GPIO_DATA, bit_of(line), false); }

uint32_t crc32_prog(const void* data, size_t len)
{
    return fwfmt::crc32(0, static_cast<const uint8_t*>(data), len);
}

uint8_t* prog_dram(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

namespace {
enum : uint32_t { UART_LSR_DR = 0x01, TIMER3_COUNT = 0x7000b020, TIMER3_RELOAD = 0x7000b024,
                  TIMER_CTRL = 0x7000b030, TIMER3_ENABLE = 1u << 8 };
bool (*g_console_closed)() = nullptr;
// Widens the 32-bit down-counter to 64 bits. At an APB rate of 108 MHz the counter wraps after
// about 39 seconds, so polls must come closer together than that.
struct tick_state {
    bool started = false;
    uint32_t last = 0;
    uint64_t counts = 0;
};
tick_state g_ticks;
} // namespace

int uart_getc_prog()
{
    if (!(readl(UART_LSR) & UART_LSR_DR))
        return -1;
    return int(readl(UART_DATA) & 0xff);
}

bool uart_key_ready_prog() { return (readl(UART_LSR) & UART_LSR_DR) != 0; }

void prog_set_console_closed(bool (*closed)()) { g_console_closed = closed; }
bool prog_console_closed() { return g_console_closed && g_console_closed(); }

uint64_t timer_ms_prog()
{
    // A timer found disabled is started again from the top. counts is kept, so the total does not
    // fall back.
    if (!g_ticks.started || !(readl(TIMER_CTRL) & TIMER3_ENABLE)) {
        writel(TIMER3_RELOAD, 0xffffffff);
        writel(TIMER3_COUNT, 0xffffffff);
        writel(TIMER_CTRL, (readl(TIMER_CTRL) & 0xfffu) | TIMER3_ENABLE);
        g_ticks.started = true;
        g_ticks.last = 0xffffffff;
    }
    const uint32_t now = readl(TIMER3_COUNT);
    // Unsigned subtraction carries the count across a wrap: from 5 to 0xfffffffe it gives 7.
    g_ticks.counts += uint32_t(g_ticks.last - now); // counts down; one wrap at most between polls
    g_ticks.last = now;
    const uint64_t per_ms = rct_get_apb_freq_prog() / 1000;
    return per_ms ? g_ticks.counts / per_ms : 0;
}

void delay_ms_prog(uint32_t ms)
{
    const uint64_t end = timer_ms_prog() + ms;
    while (timer_ms_prog() < end) {
    }
}

// With ms 0 the loop is not entered, so a key already waiting is not noticed.
int uart_wait_key_prog(uint32_t ms)
{
    const uint64_t end = timer_ms_prog() + ms;
    while (timer_ms_prog() < end) {
        const int c = uart_getc_prog();
        if (c == '\r' || c == '\n' || c == 27)
            return 1;
    }
    return 0;
}

int uart_getline_edit_prog(char* buf, int size, uint32_t timeout_s)
{
    if (!buf || size < 1)
        return -1;
    int n = 0;
    const uint64_t end = timer_ms_prog() + uint64_t(timeout_s) * 1000;
    for (;;) {
        const int c = uart_getc_prog();
        if (c < 0) {
            // The time-out covers the whole line and is not restarted by typing. It is looked at
            // only when no character waits, and buf is terminated even on this failure.
            if (prog_console_closed() || (timeout_s && timer_ms_prog() >= end)) {
                buf[n] = 0;
                return -1;
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            uart_puts_prog("\r\n");
            break;
        }
        if (c == 8 || c == 127) {
            if (n > 0) {
                --n;
                uart_puts_prog("\b \b");
            }
            continue;
        }
        // Once the buffer is full, further characters are dropped without echo, while backspace
        // and line end still work.
        if (n < size - 1) {
            buf[n++] = char(c);
            uart_putc_prog(char(c));
        }
    }
    buf[n] = 0;
    return n;
}
