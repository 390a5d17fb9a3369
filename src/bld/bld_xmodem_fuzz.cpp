// A sender's byte stream through the bootloader's XMODEM receiver, as the console line delivers
// it: blocks of either form, their numbers, checks and fill bytes, an EOT or a ^X, noise between
// them. The stream ends with the line going quiet, so the receiver's time-outs end the transfer.
//
// Input: one byte sizing the receive area (1 to 64 blocks of 128 bytes), then the stream. The
// receiver must never store past its area nor count bytes it did not store.
#include <cstring>
#include <string>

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
    static bld_test::scripted_console console;
    console.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    console.at = 0;
    console.text.clear();
    fuzz_support::in_task(
        [&] {
            sim::uart_attach(0, &console);
            uart_init_prog();
            prog_set_console_closed(bld_test::console_closed);
            bld_test::watch_console(&console);
            auto* area = static_cast<uint8_t*>(prog_dram(DST));
            std::memset(area + max, MARK, GUARD);
            const int n = xmodem_receive(DST, max);
            // A count is whole blocks that landed inside the area, or the transfer was cancelled.
            if (n != -1 && (n < 0 || uint32_t(n) > max || n % 128 != 0))
                __builtin_trap();
            for (uint32_t i = 0; i < GUARD; ++i)
                if (area[max + i] != MARK)
                    __builtin_trap();
            bld_test::watch_console(nullptr);
            prog_set_console_closed(nullptr);
            sim::uart_attach(0, nullptr);
        },
        bare_machine());
    return 0;
}
