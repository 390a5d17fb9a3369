// The vectored interrupt controller: 32 input lines, each sensed by level or by edge as
// configured, masked by the enable set and routed to the core's IRQ input.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t INTC_BASE = 0x60003000;
inline constexpr uint32_t INTC_SIZE = 0x1000;

// Register offsets; one bit per line in each.
enum intc_reg : uint32_t {
    INTC_STATUS = 0x00,    // r: pending lines that are enabled and routed to IRQ
    INTC_RAW = 0x08,       // r: the input wires' levels
    INTC_SELECT = 0x0c,    // rw: 1 = FIQ, 0 = IRQ
    INTC_ENABLE = 0x10,    // r: enabled set; w: 1 bits enable
    INTC_ENABLE_CLR = 0x14, // w: 1 bits disable
    INTC_SENSE = 0x24,     // rw: 1 = level, 0 = edge
    INTC_BOTH = 0x28,      // rw: 1 = an edge either way
    INTC_EVENT = 0x2c,     // rw: 1 = rising edge / high level, 0 = falling edge / low level
    INTC_EDGE_CLR = 0x38,  // w: 1 bits clear a latched edge
};

class intc_model final : public bus_device {
public:
    // irq_out drives the core's IRQ input; it is called on every change and once at reset.
    explicit intc_model(std::function<void(bool)> irq_out);
    ~intc_model() override;

    const char* name() const override { return "intc"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The wire of one input line (0-31; others are ignored).
    void set_line(unsigned line, bool level);
    // A short pulse: both edges, the wire's level unchanged afterwards.
    void pulse(unsigned line);

    uint32_t status() const;
    bool irq_asserted() const { return irq_; }

private:
    void edge(unsigned line, bool rising);
    void update();

    std::function<void(bool)> irq_out_;
    uint32_t raw_ = 0;     // wire levels
    uint32_t latched_ = 0; // edges seen and not cleared
    uint32_t select_ = 0;
    uint32_t enable_ = 0;
    uint32_t sense_ = 0;
    uint32_t both_ = 0;
    uint32_t event_ = 0;
    bool irq_ = false;
};

} // namespace sim
