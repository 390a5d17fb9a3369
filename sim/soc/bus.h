// The register bus of the system-on-chip, from the models' side: each device model claims an
// address range and answers 32-bit reads and writes at offsets inside it.
#pragma once

#include <cstdint>

#include "sim/machine/clock.h"
#include "sim/machine/machine.h"

namespace sim {

// What a register read costs in simulated time (a write is posted and costs nothing).
inline constexpr sim_time BUS_READ_COST = 100 * NS;

class bus_device {
public:
    virtual ~bus_device() = default;
    virtual const char* name() const = 0;
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;
};

// Claims [base, base + size) for dev. Overlapping claims are a programming error (the machine
// stops with both names).
void bus_map(uint32_t base, uint32_t size, bus_device* dev);
void bus_unmap(bus_device* dev);
// The device that claimed addr, or nullptr.
bus_device* bus_owner(uint32_t addr);

// A model's strict refusal: prints "<device>: <what> at offset 0x.. value 0x.." and stops the
// machine. For undefined offsets and writes the hardware would not accept.
[[noreturn]] void bus_fault(const bus_device& dev, const char* what, uint32_t offset, uint32_t value);

} // namespace sim
