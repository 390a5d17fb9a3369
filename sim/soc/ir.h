// The IR receiver at 0x70006000 (input on GPIO 35, interrupt line 22, high level): it measures
// the lengths between the edges of the remote's demodulated signal in ticks of the IR clock and
// queues them in a 64-entry FIFO. While capture is armed a new length raises the line; writing
// the re-arm bit lowers it (and raises it again at once when lengths are still waiting). A length
// arriving at a full FIFO is dropped and sets the overflow bit.
//
// The world sends pulse trains in microseconds (ir_pulses_* in sim/soc/ir_remote.h); each length
// enters the FIFO when its edge comes, so a frame arrives over its real duration.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t IR_BASE = 0x70006000;
inline constexpr uint32_t IR_SIZE = 0x1000;
inline constexpr unsigned IR_IRQ_LINE = 22;
inline constexpr unsigned IR_FIFO_DEPTH = 64;
inline constexpr uint32_t IR_MAX_TICKS = 0xffff; // a longer gap reads as this

enum ir_reg : uint32_t {
    IR_CONTROL = 0x00,    // rw: IR_CTL_* below
    IR_FIFO_LEVEL = 0x04, // r: lengths waiting
    IR_FIFO_DATA = 0x08,  // r: the oldest length
};
inline constexpr uint32_t IR_CTL_OVERFLOW = 1u << 3; // r
inline constexpr uint32_t IR_CTL_REARM = 1u << 12;   // w: re-arm capture and the interrupt
inline constexpr uint32_t IR_CTL_RESET = 1u << 14;   // w: empty the FIFO, clear overflow
inline constexpr uint32_t IR_CTL_RUN = 0x2184;       // capture running

class ir_model final : public bus_device {
public:
    // irq drives line 22; clock_hz gives the IR sampling clock (the clock block's IR divider).
    ir_model(std::function<void(bool)> irq, std::function<uint32_t()> clock_hz);
    ~ir_model() override;

    const char* name() const override { return "ir"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The world: a train of lengths in microseconds, starting now (the first is usually the idle
    // gap before the first edge). Trains sent while one is running follow it.
    void send_us(std::span<const uint32_t> lengths_us);
    // Lengths put straight into the FIFO, in ticks (tests of the FIFO's edges).
    void push_ticks(std::span<const uint16_t> ticks);
    size_t fifo_level() const { return fifo_.size(); }

private:
    void arrive(uint16_t ticks);
    void update_line();

    std::function<void(bool)> irq_;
    std::function<uint32_t()> clock_hz_;
    std::deque<uint16_t> fifo_;
    uint32_t control_ = 0;
    bool overflow_ = false, pending_ = false, line_ = false;
    sim_time train_end_ = 0;
    std::deque<event_id> events_;
};

} // namespace sim
