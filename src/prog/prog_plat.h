// The bare-metal platform layer of the flash programmer (and, later, the bootloader): the clock
// block, the console UART, GPIO lines, memory helpers and CRC-32. No kernel, no heap, no print
// service: everything polls registers on the program's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Media flags of the bare-metal programs.
enum : uint32_t {
    PROG_MEDIA_NAND = 1u << 0,
    PROG_MEDIA_NOR = 1u << 1,
    PROG_MEDIA_PROM = 1u << 2,
    PROG_MEDIA_SM = 0xf0u, // any sector medium (SD/MMC)
    PROG_MEDIA_USB = 1u << 15,
};
// The boot strap that selects the sector medium on this board (the decoding below leaves it open).
inline constexpr uint32_t PROG_STRAP_SM = 1u << 12;

// Media flags from the boot configuration register.
uint32_t rct_boot_mode_prog();
uint32_t rct_get_core_freq_prog();
uint32_t rct_get_apb_freq_prog();
void rct_set_clock_divider_prog();
void rct_reset_pulse_prog();
void spi_stop_prog();

void uart_init_prog();
void uart_putc_prog(char c);
int uart_puts_prog(const char* s);
void uart_put_hex_prog(uint32_t v);
void uart_put_hex8_prog(uint32_t v);
void uart_put_dec_prog(uint32_t v);

void gpio_set_output_prog(unsigned line);
void gpio_set_high_prog(unsigned line);
void gpio_set_low_prog(unsigned line);

// CRC-32 of IEEE 802.3 (reflected, initial 0xffffffff, final complement) over one buffer.
uint32_t crc32_prog(const void* data, size_t len);

// A host pointer to a fixed area of the DRAM window.
uint8_t* prog_dram(uint32_t phys);

// ---- console input and time, for the programs that wait on the user (the bootloader) ----------
// The next received character, or -1 when none is waiting.
int uart_getc_prog();
bool uart_key_ready_prog();
// Milliseconds since the first call, counted from the free-running timer 3 (polled: the programs
// take no timer interrupt on this machine).
uint64_t timer_ms_prog();
void delay_ms_prog(uint32_t ms);
// Waits up to ms milliseconds for carriage return, line feed or escape; other characters are
// read and dropped. 1 when one arrived, else 0.
int uart_wait_key_prog(uint32_t ms);
// The prompt's line editor: echo, backspace, CR or LF ends the line (echoing "\r\n"); at most
// size - 1 characters; a time-out in seconds (0: none). The length, or -1 on time-out or when the
// console is closed.
int uart_getline_edit_prog(char* buf, int size, uint32_t timeout_s);
// A host-side end of the console: when it answers true, a wait for input gives up (tests and the
// launcher close the console this way; a board never does).
void prog_set_console_closed(bool (*closed)());
bool prog_console_closed();
