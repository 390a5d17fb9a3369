/*
 * Holds the defined clock registers in a map seeded from the power-on table, so an offset outside
 * the table faults, except for the lock and strap words, which reads answer separately. A write
 * stores its value first, then updates PLL lock times and recomputes the clocks that depend on
 * that offset. The peripheral and UART clocks go out through callbacks, while the SD clock is
 * cached. Lock bits are not stored; a read compares simulated time with each PLL's lock time.
 */
#include "sim/soc/rct.h"

#include <limits>
#include <utility>

#include "sim/machine/machine.h"
#include "sim/soc/uart.h"

namespace sim {
namespace {

// As a lock time this keeps a PLL's lock bit clear, because the read tests now >= locked_at.
constexpr sim_time NEVER = std::numeric_limits<sim_time>::max();

// The UART divider at power-on; the UART model, built after the clock block, starts at its output.
constexpr uint32_t UART_DIV_POWER_ON = 2;
static_assert(RCT_REF_HZ / UART_DIV_POWER_ON == UART_DEFAULT_CLOCK_HZ);

// Every defined register and its value at power-on. The PLLs come up enabled: the core PLL at
// 216 MHz, the sensor and video-output PLLs at 27 MHz.
constexpr std::pair<uint32_t, uint32_t> power_on[] = {
    {0x000, 0x0f100101}, // core PLL: m 15, s_out 0, s_div 0 -> 27 MHz x 16 / 2
    {0x004, 0},          {0x008, 0},          {0x00c, 0x00000001},
    {0x014, 0x09111101}, {0x018, 0},          {0x01c, 0x00010001},
    {0x024, 0x0f110101}, {0x028, 0},          {0x030, 0x00010008},
    {0x038, UART_DIV_POWER_ON}, {0x03c, 8},          {0x040, 1},          {0x044, 1},
    {0x048, 0},          {0x04c, 0x00010001}, {0x050, 0},
    {0x054, 0},          {0x058, 0},          {0x05c, 0},          {0x060, 0},
    {0x068, 0},          {0x074, 0},          {0x078, 0},          {0x07c, 0},
    {0x084, 1},          {0x088, 0},          {0x090, 0},          {0x094, 0},
    {0x09c, 0x00010001}, {0x0a0, 0x0001000a}, {0x0a4, 0},          {0x0a8, 0},
    {0x0ac, 0},          {0x0b0, 0},          {0x0b4, 0},          {0x0b8, 0},
    {0x0bc, 0},          {0x0f0, 0},          {0x0f4, 0},
    {0x100, 0x3f710000}, {0x104, 0x00068300}, {0x11c, 0x3f710000}, {0x120, 0x00068300},
    {0x124, 0x3f770000}, {0x12c, 0x00068300}, {0x130, 0x3f770000}, {0x134, 0x00068300},
    {0x158, 0},          {0x15c, 0},          {0x198, 0},          {0x19c, 0},
    {0x1a8, 0x0f017101}, {0x1ac, 0},          {0x1b0, 0x00010001}, {0x1b4, 0x00010030},
    {0x1b8, 0x3f770000}, {0x1bc, 0x00068300}, {0x1c8, 0},          {0x1cc, 0x00000001},
    {0x1d0, 0},          {0x1d4, 0},
};

constexpr uint32_t PLL_ENABLE = 1u << 0;
constexpr uint32_t PLL_RESET = 1u << 4;
constexpr uint32_t POWER_OFF = 1u << 5;
constexpr uint32_t SOFT_RESET = 1u << 0;

// Reset wins over enable: a control word ending in 0x11 has both bits set and counts as stopped.
bool pll_running(uint32_t ctrl) { return (ctrl & PLL_ENABLE) && !(ctrl & PLL_RESET); }

} // namespace

// Both callbacks run during construction, so whatever they capture must already be initialised.
// The table has to be loaded before the three updates at the end, since they fetch registers with
// at(), which throws on a missing key.
rct_model::rct_model(std::function<void(uint32_t)> periph_clock, std::function<void(uint64_t)> uart_clock)
    : periph_clock_(std::move(periph_clock)), uart_clock_(std::move(uart_clock))
{
    for (const auto& [offset, value] : power_on)
        regs_[offset] = value;
    // Locked from power-on (the boot ROM waited for them).
    plls_ = {{RCT_M_CORE_PLL, 1u << 6, 0},
             {RCT_M_VOUT_PLL, 1u << 1, 0},
             {RCT_M_SENSOR_PLL, 1u << 3, 0},
             {RCT_M_AUDIO_PLL, 1u << 7, NEVER}};
    clock_changed();
    uart_clock_changed();
    sd_clock_changed();
}

// At power-on m is 15 and the other fields are 0, giving 27 MHz x 16 / 2 = 216 MHz. The product is
// formed in 64 bits because 27 MHz times the larger multipliers exceeds 32.
uint32_t rct_model::core_hz() const
{
    uint32_t ctrl = regs_.at(RCT_M_CORE_PLL);
    uint64_t m = (ctrl >> 24) & 0x7f;
    uint64_t s_out = (ctrl >> 16) & 0xf;
    uint64_t s_div = (ctrl >> 12) & 0xf;
    uint64_t b = (regs_.at(RCT_M_CORE_ANALOG) >> 6) & 1;
    return uint32_t(uint64_t(RCT_REF_HZ) * (m + b + 1) * (s_div + 1) / (s_out + 1) / 2);
}

uint32_t rct_model::sensor_hz() const
{
    const uint32_t ctrl = regs_.at(RCT_M_SENSOR_PLL);
    const uint64_t pre = regs_.at(0x030) & 0xffff, post = regs_.at(0x04c) & 0xffff;
    // A zero pre or post divider also yields 0 Hz, which keeps the division below defined.
    if (!(ctrl & 1) || pre == 0 || post == 0)
        return 0;
    const uint64_t m = (ctrl >> 24) & 0x7f, s_out = (ctrl >> 16) & 0xf, s_div = (ctrl >> 12) & 0xf;
    // (m + 1 + frac / 2^32) in 32.32 fixed point; the fraction word is signed.
    const int64_t mult = int64_t((m + 1) << 32) + int64_t(int32_t(regs_.at(0x028)));
    // With m at 127 and s_div at 15 the product needs about 68 bits, hence the 128-bit type.
    // Power-on values give 27 MHz x 16 / 2 / 8 / 1 = 27 MHz.
    const unsigned __int128 hz = (unsigned __int128)(uint64_t(mult)) * RCT_REF_HZ * (s_div + 1) / (s_out + 1) / pre / post;
    return uint32_t(hz >> 32);
}

// Must run after every change to the core PLL or the SD divider, because sd_hz() returns the
// cached result. The power-on divider of 1 gives 2 x 216 MHz = 432 MHz.
void rct_model::sd_clock_changed()
{
    const uint32_t d = regs_.at(RCT_M_SD_CLOCK) & 0xffff;
    sd_hz_ = d ? uint32_t(2ull * core_hz() / d) : 48'000'000u;
}

bool rct_model::wdt_reset_routed() const { return (regs_.at(RCT_M_WDT_ROUTE) & 1) != 0; }

void rct_model::clock_changed()
{
    uint32_t hz = periph_hz();
    if (periph_clock_ && hz != 0)
        periph_clock_(hz);
}

void rct_model::uart_clock_changed()
{
    const uint32_t div = regs_.at(RCT_M_UART_DIV);
    if (uart_clock_)
        uart_clock_(div != 0 ? RCT_REF_HZ / div : 0);
}

// Changing the control word of a running PLL starts the lock wait again; rewriting the same value
// leaves the lock time alone.
void rct_model::pll_written(pll_lock& p, uint32_t before, uint32_t value)
{
    if (!pll_running(value))
        p.locked_at = NEVER;
    else if (!pll_running(before) || before != value)
        p.locked_at = clock_now() + RCT_PLL_LOCK_TIME;
}

uint32_t rct_model::read32(uint32_t offset)
{
    if (offset == RCT_M_LOCK) {
        uint32_t lock = 0;
        sim_time now = clock_now();
        for (const auto& p : plls_) {
            if (now >= p.locked_at)
                lock |= p.lock_bit;
        }
        return lock;
    }
    if (offset == RCT_M_STRAPS)
        return straps_;
    auto it = regs_.find(offset);
    if (it == regs_.end())
        bus_fault(*this, "read of an undefined register", offset, 0);
    return it->second;
}

void rct_model::write32(uint32_t offset, uint32_t value)
{
    if (offset == RCT_M_LOCK || offset == RCT_M_STRAPS)
        bus_fault(*this, "write to a read-only register", offset, value);
    auto it = regs_.find(offset);
    if (it == regs_.end())
        bus_fault(*this, "write to an undefined register", offset, value);
    // Recorded only after the fault checks, and as the raw value written, even for the acknowledge
    // register whose stored result differs.
    if (tracing_)
        trace_.emplace_back(offset, value);

    uint32_t before = it->second;
    // Acknowledging clears just the bits written as 1: status 0x5 written with 0x1 leaves 0x4.
    it->second = offset == RCT_M_CARD2_STATUS ? before & ~value : value;

    for (auto& p : plls_) {
        if (p.ctrl_offset == offset)
            pll_written(p, before, value);
    }
    switch (offset) {
    case RCT_M_CORE_PLL:
    case RCT_M_CORE_FRAC:
    case RCT_M_CORE_ANALOG:
        clock_changed();
        sd_clock_changed();
        break;
    case RCT_M_SD_CLOCK:
        sd_clock_changed();
        break;
    case RCT_M_UART_DIV:
        uart_clock_changed();
        break;
    case RCT_M_SOFT_RESET:
        // Only the 0 to 1 edge stops the machine, so rewriting the register with the bit still set
        // does nothing more.
        if (!(before & SOFT_RESET) && (value & SOFT_RESET))
            machine_stop(MACHINE_EXIT_CHIP_RESET, "rct: chip reset");
        break;
    case RCT_M_POWER:
        if (!(before & POWER_OFF) && (value & POWER_OFF))
            machine_stop(0, RCT_POWER_OFF_REASON);
        break;
    default:
        break;
    }
}

// Switching in either direction drops the record, so take it before turning tracing off.
void rct_model::trace(bool on)
{
    tracing_ = on;
    trace_.clear();
}

std::vector<std::pair<uint32_t, uint32_t>> rct_model::trace_take()
{
    auto t = std::move(trace_);
    // A moved-from vector has an unspecified value, so it is cleared explicitly; tracing itself
    // stays on.
    trace_.clear();
    return t;
}



} // namespace sim
