// The clock block (reset, clock and power control) at 0x70170000: PLLs from the 27 MHz crystal,
// dividers, boot straps, chip and block resets, power bits.
//
// Registers read back what was written. The lock byte shows a PLL locked a short while after it
// was enabled out of reset. The core PLL comes up at 216 MHz (the peripheral clock 108 MHz, which
// the timer block counts with); the UART divider gives the UART model its reference clock (13.5 MHz
// at power-on). A soft reset and the power-off bit end the run the way the chip
// would: the machine stops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t RCT_BASE = 0x70170000;
inline constexpr uint32_t RCT_SIZE = 0x1000;
inline constexpr uint32_t RCT_REF_HZ = 27'000'000;
// The machine's stop reason when the firmware cuts the board's power (the power bit).
inline constexpr const char* RCT_POWER_OFF_REASON = "rct: power off";

// Boot straps at power-on: NAND boot (bit 10, bit 0 clear), 2048-byte NAND pages (bit 5),
// Ethernet fitted (bit 15).
inline constexpr uint32_t RCT_DEFAULT_STRAPS = 0x00008420;

// Offsets the model treats specially; every other defined offset is plain read-back.
enum rct_model_reg : uint32_t {
    RCT_M_CORE_PLL = 0x000,
    RCT_M_CORE_FRAC = 0x004,
    RCT_M_VOUT_PLL = 0x014,
    RCT_M_SENSOR_PLL = 0x024,
    RCT_M_LOCK = 0x02c,      // r: bit 1 video-output, 3 sensor, 6 core, 7 audio PLL locked
    RCT_M_STRAPS = 0x034,    // r: boot straps
    RCT_M_POWER = 0x050,     // bit 5: board power off
    RCT_M_UART_DIV = 0x038,  // the UART's reference: 27 MHz / this (0: no clock)
    RCT_M_SSI_DIV = 0x03c,   // the SPI clock: the peripheral clock / this
    RCT_M_IR_DIV = 0x044,    // the IR sampling clock: 27 MHz / bits 0-15
    RCT_M_AUDIO_PLL = 0x054,
    RCT_M_SD_CLOCK = 0x00c,   // bits 0-15 the SD divider, bit 24 enable
    RCT_M_SOFT_RESET = 0x068, // bit 0 going 0 -> 1 resets the chip; bit 1 watchdog reset select
    RCT_M_WDT_ROUTE = 0x078,  // bit 0: watchdog time-out resets the chip
    RCT_M_USB_PHY = 0x088,    // bit 5 holds the USB PHY's frame timer (read by the USB device model)
    RCT_M_CORE_ANALOG = 0x104, // bit 6 adds one to the core multiplier
    RCT_M_CARD2_STATUS = 0x1d0, // write 1 bits to acknowledge
};

// Time from enabling a PLL out of reset to its lock bit.
inline constexpr sim_time RCT_PLL_LOCK_TIME = 20 * US;

class rct_model final : public bus_device {
public:
    // periph_clock and uart_clock receive the peripheral clock (the timers' input) and the
    // UART's reference clock whenever the registers change them, and once at power-on.
    rct_model(std::function<void(uint32_t)> periph_clock, std::function<void(uint64_t)> uart_clock);

    const char* name() const override { return "rct"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Clocks as the registers set them, for the other models.
    uint32_t core_hz() const;
    uint32_t periph_hz() const { return core_hz() / 2; }
    // The sensor clock: the sensor PLL's output (27 MHz x (m + 1 + fraction) x (s_div + 1) /
    // (s_out + 1) / pre / post); 0 while the PLL is disabled.
    uint32_t sensor_hz() const;
    bool wdt_reset_routed() const;
    // The SD host's base clock: twice the core clock over the SD divider (48 MHz while the
    // divider is 0).
    uint32_t sd_hz() const { return sd_hz_; }

    // Board side: the strap pins (before the firmware reads them).
    void set_straps(uint32_t straps) { straps_ = straps; }
    uint32_t straps() const { return straps_; }
    // Board side: raise bits of the second card clock's status word.
    void card2_status_set(uint32_t bits) { regs_[RCT_M_CARD2_STATUS] |= bits; }

    // Every register write in order, while tracing is on (tests compare programming sequences).
    void trace(bool on);
    std::vector<std::pair<uint32_t, uint32_t>> trace_take();

private:
    struct pll_lock {
        uint32_t ctrl_offset;
        uint32_t lock_bit;
        sim_time locked_at; // the time the lock bit comes; UINT64_MAX while off
    };
    void pll_written(pll_lock& p, uint32_t before, uint32_t value);
    void clock_changed();
    void uart_clock_changed();
    void sd_clock_changed();

    std::function<void(uint32_t)> periph_clock_;
    std::function<void(uint64_t)> uart_clock_;
    std::map<uint32_t, uint32_t> regs_;
    uint32_t sd_hz_ = 0; // asked once a block by the SD host, so kept rather than computed
    std::vector<pll_lock> plls_;
    uint32_t straps_ = RCT_DEFAULT_STRAPS;
    bool tracing_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> trace_;
};

} // namespace sim
