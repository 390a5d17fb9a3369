// The hardware watchdog at 0x7000c000: a 32-bit counter running down at the peripheral clock from
// the value a restart (0x4755) loads. At zero it sets its status bit and either resets the chip
// (control 3, when the clock block routes the time-out to the reset) or reloads and runs on
// (control 5; the chip wires that interrupt to no controller line here).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t WDT_BASE = 0x7000c000;
inline constexpr uint32_t WDT_SIZE = 0x1000;

// Message of a run ended by a watchdog chip reset (status MACHINE_EXIT_WATCHDOG).
inline constexpr const char* WDT_RESET_MESSAGE = "watchdog: chip reset";

enum wdt_model_reg : uint32_t {
    WDT_M_COUNTER = 0x00,    // r
    WDT_M_RELOAD = 0x04,     // rw
    WDT_M_RESTART = 0x08,    // w: 0x4755 loads the counter from the reload
    WDT_M_CONTROL = 0x0c,    // rw: 0 stopped, 3 run and reset, 5 run and interrupt
    WDT_M_STATUS = 0x10,     // r: bit 0 a time-out happened
    WDT_M_STATUS_CLR = 0x14, // w: bit 0 clears the status
    WDT_M_RESET_WIDTH = 0x18, // rw: 8 bits
};
inline constexpr uint32_t WDT_RESTART_KEY = 0x4755;
inline constexpr uint32_t WDT_CONTROL_STOP = 0;
inline constexpr uint32_t WDT_CONTROL_RESET = 3;
inline constexpr uint32_t WDT_CONTROL_IRQ = 5;

class wdt_model final : public bus_device {
public:
    // clock_hz gives the counting clock (the peripheral clock); reset_routed tells whether the
    // clock block routes a time-out to the chip reset; chip_reset ends the run.
    wdt_model(std::function<uint32_t()> clock_hz, std::function<bool()> reset_routed,
              std::function<void()> chip_reset);
    ~wdt_model() override;

    const char* name() const override { return "wdt"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    uint32_t counter() const;
    bool running() const { return control_ != WDT_CONTROL_STOP; }

private:
    void start_epoch(uint32_t count);
    void schedule();
    void timed_out();

    std::function<uint32_t()> clock_hz_;
    std::function<bool()> reset_routed_;
    std::function<void()> chip_reset_;
    uint32_t count0_ = 0;  // the counter at epoch (the counter itself while stopped)
    sim_time epoch_ = 0;
    uint64_t hz_ = 0;      // the counting rate since epoch
    uint32_t reload_ = 0;
    uint32_t control_ = WDT_CONTROL_STOP;
    uint32_t status_ = 0;
    uint32_t reset_width_ = 0;
    event_id ev_ = 0;
};

} // namespace sim
