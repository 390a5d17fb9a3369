/*
 * Drives the memory-mapped watchdog: a start turns milliseconds into peripheral clock ticks,
 * stores them as the reload value, loads the counter with the restart magic and then enables
 * counting through the control register. The action on time-out comes from a stored mode, which
 * reaches the hardware only when a start runs, so it has to be chosen beforehand. From then on the
 * caller must reload the counter, or stop it, before it reaches zero.
 */
#include "src/peripheral/wdt/wdt.h"

#include <limits>

#include "sim/soc/regs.h"
#include "src/comsvc/rct/rct.h"

namespace {

constexpr uint32_t WDT_BASE = 0x7000c000u;

enum wdt_reg : uint32_t {
    WDT_COUNTER = 0x00,
    WDT_RELOAD = 0x04,
    WDT_RESTART = 0x08,     // 0x4755 reloads the counter
    WDT_CONTROL = 0x0c,
    WDT_STATUS = 0x10,      // bit 0: a time-out happened
    WDT_STATUS_CLR = 0x14,
    WDT_RESET_WIDTH = 0x18, // 8 bits
};

constexpr uint32_t WDT_RESTART_MAGIC = 0x4755;
constexpr uint32_t WDT_CTRL_STOP = 0;
constexpr uint32_t WDT_CTRL_RESET = 3;
constexpr uint32_t WDT_CTRL_IRQ = 5;

// Clock-block registers that route the watchdog's time-out to the chip reset.
constexpr uint32_t RCT_WDT_ROUTE = 0x70170078u;
constexpr uint32_t RCT_WDT_RESET_SEL = 0x70170068u;

uint32_t wdt_rd(wdt_reg r) { return readl(WDT_BASE + r); }
void wdt_wr(wdt_reg r, uint32_t v) { writel(WDT_BASE + r, v); }

int wdt_mode = WDT_MODE_RESET;

uint32_t ticks_per_ms() { return rct_get_periph_freq() / 1000; }

// A time-out too long for the 32-bit counter runs for the longest the counter holds rather than
// wrapping into a much shorter one.
uint32_t ms_to_ticks(uint32_t ms)
{
    // The product is formed in 64 bits so that an overflow shows: 40000 ms at 108000 ticks per ms
    // is 4320000000, above 4294967295, and gets clamped.
    uint64_t ticks = uint64_t(ms) * ticks_per_ms();
    return ticks > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(ticks);
}

} // namespace

int wdt_set_mode(int mode)
{
    if (mode != WDT_MODE_RESET && mode != WDT_MODE_IRQ)
        return -1;
    wdt_mode = mode;
    return mode;
}

int wdt_get_mode() { return wdt_mode; }

uint32_t wdt_start_ticks(uint32_t reload)
{
    // The reload value must be in place before the magic is written, because the magic loads the
    // counter from it.
    wdt_wr(WDT_RELOAD, reload);
    wdt_wr(WDT_RESTART, WDT_RESTART_MAGIC);
    if (wdt_mode == WDT_MODE_RESET) {
        // The reset route is set up before the control write enables the counter.
        writel(RCT_WDT_ROUTE, 1);
        writel(RCT_WDT_RESET_SEL, 2);
        wdt_wr(WDT_CONTROL, WDT_CTRL_RESET);
    } else {
        wdt_wr(WDT_CONTROL, WDT_CTRL_IRQ);
    }
    return wdt_rd(WDT_CONTROL);
}

uint32_t wdt_start(uint32_t ms) { return wdt_start_ticks(ms_to_ticks(ms)); }

void wdt_restart(uint32_t ms)
{
    wdt_wr(WDT_RELOAD, ms_to_ticks(ms));
    wdt_wr(WDT_RESTART, WDT_RESTART_MAGIC);
}

void wdt_kick() { wdt_wr(WDT_RESTART, WDT_RESTART_MAGIC); }

void wdt_disable()
{
    wdt_wr(WDT_CONTROL, WDT_CTRL_STOP);
    // Returns once the stop reads back, so the caller can rely on the counter being off.
    while (wdt_rd(WDT_CONTROL) != WDT_CTRL_STOP) {
    }
}

uint32_t wdt_remaining_ms()
{
    uint32_t per_ms = ticks_per_ms();
    // A clock below 1 kHz truncates to 0 ticks per ms, which must not become the divisor.
    return per_ms == 0 ? 0 : wdt_rd(WDT_COUNTER) / per_ms;
}

uint32_t wdt_timed_out() { return wdt_rd(WDT_STATUS) & 1; }
void wdt_clear_status() { wdt_wr(WDT_STATUS_CLR, 1); }
uint32_t wdt_reset_routed() { return readl(RCT_WDT_ROUTE) & 1; }
void wdt_set_reset_width(uint8_t value) { wdt_wr(WDT_RESET_WIDTH, value); }
uint8_t wdt_get_reset_width() { return static_cast<uint8_t>(wdt_rd(WDT_RESET_WIDTH) & 0xff); }
