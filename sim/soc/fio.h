// The flash I/O controller at 0x60001000: the shared data path of the NAND controller and the SD
// host. Its select register routes the flash I/O pins to one interface (bits 29:28: 0 NAND, 3 the
// SD controller); with the SD controller selected, control bit 0 picks its socket (clear: the SD
// socket, set: the SDIO socket). The remaining registers are kept as written until the NAND
// controller's model gives them their meaning.
#pragma once

#include <cstdint>
#include <map>

#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t FIO_BASE = 0x60001000u;
inline constexpr uint32_t FIO_SIZE = 0x1000u;

enum fio_reg : uint32_t {
    FIO_CONTROL = 0x000,    // rw: bit 0 SDIO socket (with the SD controller selected)
    FIO_INT_STATUS = 0x004, // r: bit 0 NAND command done, bits 1-2 further events
    FIO_SELECT = 0x080,     // rw: bits 29:28 the interface owning the pins
    FIO_DMA_STATUS = 0x08c, // rw
    FIO_REG_150 = 0x150,    // rw
    FIO_REG_1D0 = 0x1d0,    // rw
    FIO_REG_24C = 0x24c,    // rw
};
inline constexpr uint32_t FIO_CONTROL_SDIO = 1u << 0;
inline constexpr uint32_t FIO_SELECT_SHIFT = 28;
inline constexpr uint32_t FIO_SELECT_MASK = 3u << FIO_SELECT_SHIFT;
inline constexpr uint32_t FIO_SELECT_SD = 3;

class fio_model final : public bus_device {
public:
    fio_model();

    const char* name() const override { return "fio"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The SD host's socket on the pins: 0 the SD socket, 1 the SDIO socket, -1 when the pins are
    // routed to the NAND controller.
    int sd_routed_slot() const;

private:
    std::map<uint32_t, uint32_t> regs_;
};

} // namespace sim
