// The timer block: three 32-bit count-down timers clocked by the peripheral clock.
//
// Counts are computed from simulated time when read, never stepped: a running timer costs one
// clock event per underflow, and only while its underflow interrupt is enabled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t TIMER_BASE = 0x7000b000;
inline constexpr uint32_t TIMER_SIZE = 0x1000;
inline constexpr unsigned TIMER_COUNT = 3;
inline constexpr uint64_t TIMER_DEFAULT_CLOCK_HZ = 108'000'000; // core 216 MHz / 2

// Per timer n (0-2) at n * TIMER_STRIDE:
enum timer_reg : uint32_t {
    TIMER_STATUS = 0x00, // rw: the current count (counting down)
    TIMER_RELOAD = 0x04, // rw: loaded into the count at each underflow
    TIMER_MATCH1 = 0x08, // rw: kept, no effect
    TIMER_MATCH2 = 0x0c, // rw: kept, no effect
    TIMER_STRIDE = 0x10,
    TIMER_CONTROL = 0x30, // rw: enables at bits 0, 4, 8; underflow interrupts at bits 2, 9, 10
};
// Control bits. The enables sit one per nibble; the underflow-interrupt enable of timer 1 sits in
// its nibble (bit 2), those of timers 2 and 3 together at bits 9 and 10, which is why the system
// timers' start-up sets 0x600 for both. The other bits below 12 are kept without effect.
inline constexpr uint32_t TIMER_CTL_ENABLE = 0x1; // shifted by 4n for timer n
inline constexpr std::array<uint32_t, 3> TIMER_CTL_IRQ = {1u << 2, 1u << 9, 1u << 10};
inline constexpr uint32_t TIMER_CTL_VALID = 0xfff;

class timer_block final : public bus_device {
public:
    // pulse(line) raises a timer's interrupt (an edge on lines 12, 13, 14 for timers 1-3).
    explicit timer_block(std::function<void(unsigned line)> pulse,
                         std::array<unsigned, TIMER_COUNT> lines = {12, 13, 14});
    ~timer_block() override;

    const char* name() const override { return "timer"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The counting clock (the peripheral clock). Running timers keep their current counts.
    void set_clock_hz(uint64_t hz);
    uint64_t clock_hz() const { return hz_; }

    // The count of timer n (0-2) now.
    uint32_t count(unsigned n) const;

private:
    struct hw_timer {
        uint32_t count0 = 0; // the count at epoch (the count itself while stopped)
        uint32_t reload = 0;
        uint32_t match[2] = {0, 0};
        sim_time epoch = 0;
        bool running = false;
        event_id ev = 0;
    };

    uint64_t ticks_since(const hw_timer& t, sim_time now) const;
    uint32_t count_at(const hw_timer& t, sim_time now) const;
    void rebase(hw_timer& t);
    void schedule(unsigned n);
    void underflow(unsigned n);

    std::function<void(unsigned)> pulse_;
    std::array<unsigned, TIMER_COUNT> lines_;
    std::array<hw_timer, TIMER_COUNT> timers_{};
    uint32_t control_ = 0;
    uint64_t hz_ = TIMER_DEFAULT_CLOCK_HZ;
};

} // namespace sim
