// A sender's byte stream through the bootloader's XMODEM receiver, as the console line delivers
// it: blocks of either form, their numbers, checks and fill bytes, an EOT or a ^X, noise between
// them. The stream ends with the line going quiet, so the receiver's time-outs end the transfer.
//
// Input: one byte sizing the receive area (1 to 64 blocks of 128 bytes), then the stream. The
// receiver must never store past its area nor count bytes it did not store.
#include <cstring>
#include <string>

#include "sim/soc/regs.h"
#include "sim/soc/uart.h"
#include "src/bld/bld_test_console.h"
#include "src/bld/bld_xmodem.h"
#include "src/prog/prog_plat.h"
#include "tests/support/fuzz_harness.h"
#include "tests/support/fuzz_target.h"

namespace {

constexpr uint32_t DST = 0xc0200000;
constexpr uint32_t GUARD = 1024;
constexpr uint8_t MARK = 0xa5;

bld_test::scripted_console console;
uint64_t quiet_from = 0;

// The line closes one millisecond after its last byte went out (the test console's twenty would
// be most of an input's cost).
bool line_closed()
{
    if (console.at < console.input.size())
        return false;
    const uint64_t now = timer_ms_prog();
    if (!quiet_from)
        quiet_from = now + 1;
    return now > quiet_from;
}

sim::harness_options bare_machine()
{
    sim::harness_options o;
    o.tick = false; // the bootloader's machine: no kernel tick
    return o;
}

} // namespace

DASHCAM_FUZZ_TARGET(bld_xmodem)
{
    if (size < 1)
        return 0;
    const uint32_t max = 128u * (1u + data[0] % 64u);
    console.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    console.at = 0;
    console.text.clear();
    fuzz_support::in_task(
        [&] {
            sim::uart_attach(0, &console);
            uart_init_prog();
            bld_test::fastest_line();
            quiet_from = 0;
            prog_set_console_closed(line_closed);
            auto* area = static_cast<uint8_t*>(prog_dram(DST));
            std::memset(area + max, MARK, GUARD);
            const int n = xmodem_receive(DST, max);
            // A count is whole blocks that landed inside the area, or the transfer was cancelled.
            if (n != -1 && (n < 0 || uint32_t(n) > max || n % 128 != 0))
                __builtin_trap();
            for (uint32_t i = 0; i < GUARD; ++i)
                if (area[max + i] != MARK)
                    __builtin_trap();
            prog_set_console_closed(nullptr);
            sim::uart_attach(0, nullptr);
        },
        bare_machine());
    return 0;
}
