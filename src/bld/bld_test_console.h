// The bootloader and programmer tests' console: scripted bytes in, everything sent kept, the
// closed line the bootloader's prompt waits for once the script is used up, and the task that
// runs a test's body with it on UART 0.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sim/kernel/harness.h"
#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "src/prog/prog_plat.h"

namespace bld_test {

struct scripted_console : sim::serial_peer {
    std::string text, input;
    size_t at = 0;
    void transmit(uint8_t b) override { text.push_back(char(b)); }
    int receive() override { return at < input.size() ? uint8_t(input[at++]) : RX_NONE; }
};

inline scripted_console* g_watched = nullptr;
inline uint64_t g_drained_at = 0;

// Closed once every scripted byte was taken and a few quiet milliseconds passed.
inline bool console_closed()
{
    if (!g_watched || g_watched->at < g_watched->input.size())
        return false;
    const uint64_t now = timer_ms_prog();
    if (!g_drained_at)
        g_drained_at = now + 1;
    return now > g_drained_at + 20;
}

// The console console_closed looks at from now on (nullptr: none).
inline void watch_console(scripted_console* c)
{
    g_watched = c;
    g_drained_at = 0;
}

// Runs body in a task on the bare machine as the boot chain has it (no kernel tick) with UART 0
// on console; with allow_halt, a machine that halts gives its status back instead of aborting.
inline int run_on_console(sim::serial_peer& console, const std::function<void()>& body, bool allow_halt = true)
{
    sim::harness_options opt;
    opt.tick = false;
    opt.allow_halt = allow_halt;
    return sim::run_in_task(
        [&] {
            sim::uart_attach(0, &console);
            body();
            sim::uart_attach(0, nullptr);
        },
        opt);
}

// The console line at its fastest rate (the UART's clock undivided, divisor 1): what bounds a
// fuzz input's cost is then the receiver's own waiting, not the bytes' time on the line.
inline void fastest_line()
{
    constexpr uint32_t RCT_UART_DIV = 0x70170038;
    writel(RCT_UART_DIV, 1);
    writel(sim::UART0_BASE + sim::UART_LCR, 0x80);
    writel(sim::UART0_BASE + sim::UART_DATA, 1);
    writel(sim::UART0_BASE + sim::UART_IER, 0);
    writel(sim::UART0_BASE + sim::UART_LCR, 3);
}

} // namespace bld_test
