// The bootloader tests' console: scripted bytes in, everything sent kept, and the closed line
// the bootloader's prompt waits for once the script is used up.
#pragma once
#include <cstdint>
#include <string>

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

} // namespace bld_test
