#include "src/peripheral/uart/uart.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/peripheral/intc/vic.h"
#include "src/peripheral/peri_task/peri_task.h"

namespace {

// Registers (offsets from 0x70005000; 8-bit values in 32-bit registers).
constexpr uint32_t UART0_BASE = 0x70005000u;
constexpr uint32_t UART_DATA = UART0_BASE + 0x00; // received byte / byte to send / divisor low
constexpr uint32_t UART_IER = UART0_BASE + 0x04;  // interrupt enable / divisor high
constexpr uint32_t UART_IIR = UART0_BASE + 0x08;  // interrupt identification
constexpr uint32_t UART_LCR = UART0_BASE + 0x0c;  // line control
constexpr uint32_t UART_MCR = UART0_BASE + 0x10;  // modem control
constexpr uint32_t UART_LSR = UART0_BASE + 0x14;  // line status

constexpr uint32_t IER_RX_AND_LINE = 0x05;
constexpr uint32_t IIR_PENDING_MASK = 0x06;
constexpr uint32_t LCR_DIVISOR_ACCESS = 0x80;
constexpr uint32_t LSR_DATA_READY = 0x01;
constexpr uint32_t LSR_TX_EMPTY = 0x40;
constexpr uint32_t MCR_RTS = 0x02;
constexpr uint32_t MCR_FLOW = 0x20; // the handshake on: RTS follows MCR_RTS

// The receive handshake: the sender is asked to hold (RTS low) when the ring has little room
// left, and to go on once a reader has emptied half of it, so input faster than its readers take
// it waits at the sender instead of pushing the oldest bytes out of the ring.
constexpr uint32_t RX_HOLD_ROOM = 64;
constexpr uint32_t RX_GO_ROOM = UART_RX_RING_SIZE / 2;

constexpr unsigned UART_PIN_TX = 14;
constexpr unsigned UART_PIN_RX = 15;
constexpr uint32_t UART_FLAG_BYTE = 0x1000;
constexpr uint32_t UART_IRQ_FLAGS = 5; // mask while running + mark

uart_port_t uart0;
bool g_rx_held = false; // RTS is low

bool uart_port_ok(unsigned port) { return port == 0; }

uint32_t uart_ring_room() { return (uart0.rd + UART_RX_RING_SIZE - uart0.wr - 1) % UART_RX_RING_SIZE; }

// Interrupt context, after a byte went into the ring.
void uart_rx_hold_if_full()
{
    if (!g_rx_held && uart_ring_room() < RX_HOLD_ROOM) {
        g_rx_held = true;
        writel(UART_MCR, MCR_FLOW);
    }
}

// Task context, after a byte was taken; the CPU lock keeps the interrupt handler out between the
// look at the ring and the register write.
void uart_rx_go_if_room()
{
    loc_cpu();
    if (g_rx_held && uart_ring_room() >= RX_GO_ROOM) {
        g_rx_held = false;
        writel(UART_MCR, MCR_FLOW | MCR_RTS);
    }
    unl_cpu();
}

uint32_t uart_lcr_parity(int parity)
{
    switch (parity) {
    case 1: return 0x18; // enabled, even
    case 2: return 0x10;
    default: return 0x00;
    }
}

uint32_t uart_lcr_data_bits(int data_bits)
{
    return data_bits >= 5 && data_bits <= 8 ? uint32_t(data_bits - 5) : 0;
}

uint32_t uart_lcr_stop_bits(int stop_bits) { return stop_bits == 2 ? 0x04 : 0x00; }

// Takes the next byte of the ring, waiting for the flag while it is empty.
int uart_ring_take(TMO timeout)
{
    for (;;) {
        if (uart0.rd != uart0.wr) {
            loc_mtx(uart0.mutex);
            int byte = -1;
            bool more = false;
            if (uart0.rd != uart0.wr) { // another reader may have been first
                byte = uart0.rx_ring[uart0.rd];
                uart0.rd = (uart0.rd + 1) % UART_RX_RING_SIZE;
                more = uart0.rd != uart0.wr;
            }
            unl_mtx(uart0.mutex);
            uart_rx_go_if_room();
            // One interrupt's wake-up releases one reader and clears the flag: a reader that
            // leaves bytes behind passes the wake-up on to the next one waiting.
            if (more)
                set_flg(uart0.flag, UART_FLAG_BYTE);
            if (byte >= 0)
                return byte;
        }
        FLGPTN ptn = 0;
        ER er = timeout == TMO_FEVR ? wai_flg(uart0.flag, 0xffffffffu, TWF_ORW, &ptn)
                                    : twai_flg(uart0.flag, 0xffffffffu, TWF_ORW, &ptn, timeout);
        if (er != E_OK)
            return -1;
    }
}

void uart_tx_byte(uint8_t byte)
{
    for (;;) {
        uint32_t lsr = readl(UART_LSR);
        if (lsr == 0 || (lsr & LSR_TX_EMPTY))
            break;
    }
    writel(UART_DATA, byte);
}

void uart_tx(const char* text, size_t len)
{
    loc_mtx(uart0.mutex);
    for (size_t i = 0; i < len; ++i)
        uart_tx_byte(uint8_t(text[i]));
    unl_mtx(uart0.mutex);
}

void uart_echo(int echo, const char* text)
{
    if (echo)
        uart_tx(text, std::strlen(text));
}

} // namespace

void uart_init()
{
    std::memset(&uart0, 0, sizeof uart0);
    g_rx_held = false;
    gpio_config(UART_PIN_TX, 2);
    gpio_config(UART_PIN_RX, 2);
    // Several tasks read port 0 (the shell, the GPS receiver), so the flag takes several waiters;
    // each wake-up releases one of them and the readers pass it on while bytes remain.
    const T_CFLG cflg{.flgatr = TA_WMUL | TA_CLR, .iflgptn = 0};
    uart0.flag = acre_flg(&cflg);
    const T_CMTX cmtx{.mtxatr = TA_TFIFO, .ceilpri = 0};
    uart0.mutex = acre_mtx(&cmtx);
    rct_set_uart_clk();
    uart_config(0, 115200, 0, 8, 1);
    vic_set_irq_type(UART_IRQ, VIC_TRIG_HIGH);
    irq_request(UART_IRQ, UART_IRQ_FLAGS, uart_rx_isr, 0);
    irq_enable(UART_IRQ, uart_rx_isr);
    writel(UART_IER, IER_RX_AND_LINE);
    writel(UART_MCR, MCR_FLOW | MCR_RTS);
}

uint32_t uart_config(unsigned port, uint32_t baud, int parity, int data_bits, int stop_bits)
{
    if (!uart_port_ok(port) || baud == 0)
        return 0;
    uint64_t clk = rct_get_uart_freq();
    uint64_t t = (clk * 10 / baud) / 16;
    uint32_t divisor = uint32_t(t / 10) + (t % 10 >= 5 ? 1 : 0);
    uint32_t lcr = uart_lcr_parity(parity) | uart_lcr_data_bits(data_bits) | uart_lcr_stop_bits(stop_bits);
    writel(UART_LCR, LCR_DIVISOR_ACCESS);
    writel(UART_DATA, divisor & 0xff);
    writel(UART_IER, (divisor >> 8) & 0xff);
    writel(UART_LCR, lcr);
    return divisor;
}

uint32_t uart_config_8n1(unsigned port, uint32_t baud) { return uart_config(port, baud, 0, 8, 1); }
uint32_t uart_config_7e1(unsigned port, uint32_t baud) { return uart_config(port, baud, 1, 7, 1); }

void uart_add_rx_handler(unsigned port, uart_rx_hook_t hook)
{
    if (!uart_port_ok(port) || hook == nullptr)
        return;
    for (auto& slot : uart0.rx_hooks) {
        if (slot == nullptr) {
            slot = hook;
            return;
        }
    }
}

void uart_remove_rx_handler(unsigned port, uart_rx_hook_t hook)
{
    if (!uart_port_ok(port) || hook == nullptr)
        return;
    for (auto& slot : uart0.rx_hooks)
        if (slot == hook)
            slot = nullptr;
}

int uart_getc(unsigned port)
{
    if (!uart_port_ok(port))
        return -1;
    return uart_ring_take(TMO_FEVR);
}

int uart_read_char(unsigned port, TMO timeout)
{
    if (!uart_port_ok(port))
        return -1;
    return uart_ring_take(timeout);
}

int uart_gets(unsigned port, char* buffer, int size, int echo)
{
    if (!uart_port_ok(port) || buffer == nullptr || size <= 1)
        return 0;
    int count = 0;
    for (;;) {
        int c = uart_ring_take(TMO_FEVR);
        if (c < 0) {
            buffer[count] = '\0';
            return count;
        }
        if (c >= 0x80) {
            buffer[count] = '\0';
            uart_echo(echo, "\n");
            return c;
        }
        if (c == '\r' || c == '\n') {
            buffer[count] = '\0';
            uart_echo(echo, "\r\n");
            return count;
        }
        if (c == 0x08) {
            if (count > 0) {
                --count;
                uart_echo(echo, "\b \b");
            }
            continue;
        }
        if (c == 0x03) {
            buffer[0] = '\n';
            buffer[1] = '\0';
            return 1;
        }
        if (c < 0x20)
            continue;
        buffer[count++] = char(c);
        if (echo) {
            char one[2] = {char(c), '\0'};
            uart_echo(echo, one);
        }
        if (count >= size - 1) {
            buffer[count] = '\0';
            return count;
        }
    }
}

void uart_putc(unsigned port, int byte)
{
    if (!uart_port_ok(port))
        return;
    char c = char(byte);
    uart_tx(&c, 1);
}

void uart_puts(unsigned port, const char* text)
{
    if (!uart_port_ok(port) || text == nullptr)
        return;
    uart_tx(text, std::strlen(text));
}

int uart_write(unsigned, int length, const void*) { return length; }

void uart_rx_isr(uintptr_t)
{
    if ((readl(UART_IIR) & IIR_PENDING_MASK) != 0 && (readl(UART_LSR) & LSR_DATA_READY) != 0) {
        uint32_t byte = readl(UART_DATA) & 0xff;
        uart0.rx_ring[uart0.wr] = uint8_t(byte);
        uart0.wr = (uart0.wr + 1) % UART_RX_RING_SIZE;
        if (uart0.wr == uart0.rd)
            uart0.rd = (uart0.rd + 1) % UART_RX_RING_SIZE;
        uart_rx_hold_if_full();
        for (uart_rx_hook_t hook : uart0.rx_hooks)
            if (hook != nullptr)
                peri_task_dispatch_uart(hook, byte);
        iset_flg(uart0.flag, byte | UART_FLAG_BYTE);
    }
    irq_ack(UART_IRQ, uart_rx_isr);
}
