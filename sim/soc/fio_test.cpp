// The flash I/O controller's routing of the shared pins: which SD socket, if any, the SD host
// reaches for each select and control setting the storage drivers write.
#include "sim/soc/fio.h"

#include <gtest/gtest.h>

namespace sim {
namespace fio_test {

TEST(Fio, TheSelectAndControlBitsRouteThePins)
{
    struct Case {
        const char* what;
        uint32_t select;
        uint32_t control;
        int slot;
    };
    const Case cases[] = {
        {"power-on: NAND", 0, 0, -1},
        {"NAND with control bit 0", 0, FIO_CONTROL_SDIO, -1},
        {"interface 1", 1u << FIO_SELECT_SHIFT, FIO_CONTROL_SDIO, -1},
        {"interface 2", 2u << FIO_SELECT_SHIFT, 0, -1},
        {"SD socket", 3u << FIO_SELECT_SHIFT, 0, 0},
        {"SDIO socket", 3u << FIO_SELECT_SHIFT, FIO_CONTROL_SDIO, 1},
        {"other select bits kept", (3u << FIO_SELECT_SHIFT) | 0x1234, 0x2, 0},
    };
    for (const Case& c : cases) {
        fio_model fio;
        fio.write32(FIO_SELECT, c.select);
        fio.write32(FIO_CONTROL, c.control);
        EXPECT_EQ(fio.sd_routed_slot(), c.slot) << c.what;
        EXPECT_EQ(fio.read32(FIO_SELECT), c.select) << c.what;
    }
}

TEST(FioDeathTest, StrictRegisters)
{
    fio_model fio;
    EXPECT_DEATH(fio.read32(0x010), "fio: read of an undefined register at offset 0x010");
    EXPECT_DEATH(fio.write32(FIO_INT_STATUS, 1), "fio: write to a read-only register at offset 0x004");
}

} // namespace fio_test
} // namespace sim
