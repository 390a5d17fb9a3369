#include "sim/soc/fio.h"

namespace sim {

fio_model::fio_model()
{
    for (uint32_t r : {FIO_CONTROL, FIO_INT_STATUS, FIO_SELECT, FIO_DMA_STATUS, FIO_REG_150, FIO_REG_1D0, FIO_REG_24C})
        regs_[r] = 0;
}

uint32_t fio_model::read32(uint32_t offset)
{
    auto it = regs_.find(offset);
    if (it == regs_.end())
        bus_fault(*this, "read of an undefined register", offset, 0);
    return it->second;
}

void fio_model::write32(uint32_t offset, uint32_t value)
{
    if (offset == FIO_INT_STATUS)
        bus_fault(*this, "write to a read-only register", offset, value);
    auto it = regs_.find(offset);
    if (it == regs_.end())
        bus_fault(*this, "write to an undefined register", offset, value);
    it->second = value;
}

int fio_model::sd_routed_slot() const
{
    if (((regs_.at(FIO_SELECT) & FIO_SELECT_MASK) >> FIO_SELECT_SHIFT) != FIO_SELECT_SD)
        return -1;
    return (regs_.at(FIO_CONTROL) & FIO_CONTROL_SDIO) ? 1 : 0;
}

} // namespace sim
