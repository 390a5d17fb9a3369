// The video-output controller at 0x60008000, so far only the words the clock routines read: the
// status word (non-zero once the output runs on its clock; bits 30-31 tell the clock set-up that
// the output was left running) and the field register. The display issue grows the rest.
#pragma once

#include <cstdint>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t VOUT_BASE = 0x60008000;
inline constexpr uint32_t VOUT_SIZE = 0x1000;

enum vout_reg : uint32_t {
    VOUT_STATUS = 0x400, // r
    VOUT_FIELD = 0x404,  // r
};

class vout_model final : public bus_device {
public:
    const char* name() const override { return "vout"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Test and board side: what the status word reads.
    void set_status(uint32_t status) { status_ = status; }

private:
    uint32_t status_ = 0; // the output is off at power-on
};


} // namespace sim
