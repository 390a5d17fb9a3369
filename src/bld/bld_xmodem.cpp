// XMODEM receiver of the bootloader. The sender paces the transfer; the receiver only answers,
// counts consecutive errors and cancels after five of them.
#include "src/bld/bld_xmodem.h"

#include <cstring>

#include "src/prog/prog_plat.h"

namespace {

enum : uint8_t {
    SOH = 0x01,
    STX = 0x02,
    EOT = 0x04,
    ACK = 0x06,
    BS = 0x08,
    NAK = 0x15,
    CAN = 0x18,
    REQ_CRC = 'C',
};
constexpr uint32_t BYTE_TIMEOUT_MS = 10000;
constexpr int MAX_ERRORS = 5;

// The block being received; a 1024-byte block is the largest.
uint8_t g_block[1024];

// One console byte within the time-out, or -1.
int getc_timeout(uint32_t ms)
{
    const uint64_t end = timer_ms_prog() + ms;
    for (;;) {
        const int c = uart_getc_prog();
        if (c >= 0)
            return c;
        if (timer_ms_prog() >= end || prog_console_closed())
            return -1;
    }
}

void drain_input()
{
    while (uart_getc_prog() >= 0) {
    }
}

void cancel()
{
    for (int i = 0; i < 5; ++i)
        uart_putc_prog(char(CAN));
    for (int i = 0; i < 5; ++i)
        uart_putc_prog(char(BS));
}

uint8_t checksum8(const uint8_t* data, uint32_t len)
{
    uint8_t s = 0;
    for (uint32_t i = 0; i < len; ++i)
        s = uint8_t(s + data[i]);
    return s;
}

} // namespace

uint16_t xmodem_crc16(const uint8_t* data, uint32_t len)
{
    uint16_t crc = 0;
    for (uint32_t i = 0; i < len; ++i) {
        crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

int xmodem_receive(uint32_t dst, uint32_t max_len)
{
    uint8_t expected = 1;
    uint8_t request = REQ_CRC;
    bool crc_form = true;
    int errors = 0;
    uint32_t total = 0;

    drain_input();
    uart_putc_prog(char(REQ_CRC));
    for (;;) {
        bool error = false;
        const int c = getc_timeout(BYTE_TIMEOUT_MS);
        if (c > 0)
            request = NAK;
        if (c == EOT) {
            uart_putc_prog(char(ACK));
            return int(total);
        }
        if (c == SOH || c == STX) {
            const uint32_t size = c == SOH ? 128 : 1024;
            const int num = getc_timeout(BYTE_TIMEOUT_MS);
            const int inv = num < 0 ? -1 : getc_timeout(BYTE_TIMEOUT_MS);
            bool ok = num >= 0 && inv >= 0 && inv == 255 - num;
            for (uint32_t i = 0; ok && i < size; ++i) {
                const int d = getc_timeout(BYTE_TIMEOUT_MS);
                if (d < 0)
                    ok = false;
                else
                    g_block[i] = uint8_t(d);
            }
            if (ok) {
                if (crc_form) {
                    const int hi = getc_timeout(BYTE_TIMEOUT_MS);
                    const int lo = hi < 0 ? -1 : getc_timeout(BYTE_TIMEOUT_MS);
                    ok = lo >= 0 && uint16_t(hi << 8 | lo) == xmodem_crc16(g_block, size);
                } else {
                    const int sum = getc_timeout(BYTE_TIMEOUT_MS);
                    ok = sum >= 0 && uint8_t(sum) == checksum8(g_block, size);
                }
            }
            if (ok && uint8_t(num) == uint8_t(expected - 1)) {
                uart_putc_prog(char(ACK)); // a repeat after a lost ACK: nothing kept
                continue;
            }
            if (ok && uint8_t(num) == expected) {
                // A block past the maximum is never stored: the transfer is cancelled rather than
                // counting bytes that did not land.
                if (size > max_len - total) {
                    cancel();
                    return -1;
                }
                std::memcpy(prog_dram(dst), g_block, size);
                dst += size;
                total += size;
                ++expected;
                errors = 0;
                uart_putc_prog(char(ACK));
                continue;
            }
            error = true;
        } else {
            error = true; // time-out, a 0 byte or anything else
        }
        if (error) {
            if (++errors >= MAX_ERRORS) {
                if (request == REQ_CRC) {
                    // Nothing came in answer to 'C': serve a sender of the checksum form.
                    crc_form = false;
                    request = NAK;
                    errors = 0;
                } else {
                    cancel();
                    return -1;
                }
            }
            drain_input();
            uart_putc_prog(char(request));
        }
    }
}
