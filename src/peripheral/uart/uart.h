// The UART (port 0 at 0x70005000, interrupt line 9): the board's serial line for the console and
// the GPS receiver. Received bytes go into a 1024-byte ring filled by the interrupt handler and
// are handed to up to eight receive hooks, which run in the peripheral task. The receiver keeps
// an RTS handshake with the line: a sender that honours it holds while the ring is nearly full.
// Transmission is polled, one byte at a time, under the port's mutex.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

using uart_rx_hook_t = void (*)(int byte);

inline constexpr unsigned UART_RX_RING_SIZE = 1024;
inline constexpr unsigned UART_RX_HOOKS = 8;
inline constexpr unsigned UART_IRQ = 9;

struct uart_port_t {
    uart_rx_hook_t rx_hooks[UART_RX_HOOKS]; // null = free
    uint8_t rx_ring[UART_RX_RING_SIZE];
    uint32_t rd; // next byte to read
    uint32_t wr; // next byte to fill; rd == wr: empty
    ID flag;     // set by the interrupt handler for every byte
    ID mutex;    // serialises transmit and ring reads
};

void uart_init();

// Programs baud rate and line format; returns the divisor written (0, with nothing written, for
// a port other than 0 or a baud rate of 0).
uint32_t uart_config(unsigned port, uint32_t baud, int parity, int data_bits, int stop_bits);
uint32_t uart_config_8n1(unsigned port, uint32_t baud);
uint32_t uart_config_7e1(unsigned port, uint32_t baud);

void uart_add_rx_handler(unsigned port, uart_rx_hook_t hook);
void uart_remove_rx_handler(unsigned port, uart_rx_hook_t hook);

// The next received byte (0-255), waiting as long as it takes; -1 when the wait itself fails.
int uart_getc(unsigned port);
// As uart_getc with a time-out in milliseconds for each wait; -1 when a wait ends in an error.
int uart_read_char(unsigned port, TMO timeout);
// Line input with editing; the count of characters stored (or a byte >= 0x80 that ended it).
int uart_gets(unsigned port, char* buffer, int size, int echo);

void uart_putc(unsigned port, int byte);
void uart_puts(unsigned port, const char* text);
// The print service's output: in this system it writes nothing, so the core log's text stays
// in the memory log. Returns length.
int uart_write(unsigned port, int length, const void* buffer);

// The interrupt handler of line 9: one received byte per interrupt.
void uart_rx_isr(uintptr_t arg);
