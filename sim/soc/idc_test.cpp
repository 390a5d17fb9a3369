/*
 * Checks the I2C controller model through its registers, the way a driver uses it, on the
 * simulated clock. The fixture puts a small register chip on bus 0 and counts interrupts; the
 * tests advance the clock by byte times and compare chip contents, interrupt counts or the wire
 * trace. One test moves to bus 1 with an EDID chip. Interrupts come only while the clock is being
 * advanced.
 */
#include "sim/soc/idc.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/soc/ddc_edid.h"

namespace sim {
namespace idc_test {

// A chip with 8-bit registers behind an 8-bit register pointer (the first byte of a write).
struct reg_chip final : i2c_slave {
    uint8_t regs[256] = {};
    // Eight bits wide, so it wraps from 255 to 0 and stays inside regs.
    uint8_t ptr = 0;
    bool first = false;
    int stops = 0;
    bool i2c_start(bool read) override
    {
        // A read START leaves ptr alone, so the read continues from the register that the previous
        // write selected.
        first = !read;
        return true;
    }
    bool i2c_write(uint8_t b) override
    {
        if (first)
            ptr = b;
        else
            regs[ptr++] = b;
        first = false;
        return true;
    }
    uint8_t i2c_read(bool) override { return regs[ptr++]; }
    void i2c_stop() override { ++stops; }
};

class IdcModelTest : public testing::Test {
protected:
    void SetUp() override
    {
        clock_reset();
        idc.attach(0, 0x18, &chip);
        // 100 kHz from a 108 MHz peripheral clock: prescaler 269.
        idc.write32(IDC_PRESC_LO, 269 & 0xff);
        idc.write32(IDC_PRESC_HI, 269 >> 8);
        // Enabled last, because a prescaler write faults while the controller is on.
        idc.write32(IDC_ENABLE, 1);
    }
    void TearDown() override { clock_reset(); }

    // One byte step as a driver does it: data, control, then the wait for the interrupt.
    void step(uint32_t ctl, uint32_t data = 0)
    {
        idc.write32(IDC_DATA, data);
        idc.write32(IDC_CONTROL, ctl);
        // The control write only schedules the interrupt, so a count taken here is still the one
        // before it.
        int before = irqs;
        clock_advance(idc.byte_time());
        EXPECT_EQ(irqs, before + 1);
    }

    int irqs = 0;
    bool ddc = false;
    // idc keeps a pointer to this chip; declared first, the chip is destroyed after it.
    reg_chip chip;
    idc_model idc{[this] { ++irqs; }, [] { return 108'000'000u; }, [this] { return ddc; }};
};

TEST_F(IdcModelTest, ByteTakesNineBitTimesAtTheProgrammedClock)
{
    EXPECT_EQ(idc.bus_hz(), 100'000u);
    EXPECT_EQ(idc.byte_time(), 90 * US);
    idc.write32(IDC_DATA, 0x30);
    idc.write32(IDC_CONTROL, IDC_CTL_START);
    // Nine bits at 100 kHz take 90 us; one tick short of that, nothing may have fired.
    clock_advance(idc.byte_time() - 1);
    EXPECT_EQ(irqs, 0);
    clock_advance(1);
    EXPECT_EQ(irqs, 1);
}

TEST_F(IdcModelTest, RegisterWriteAndReadBack)
{
    step(IDC_CTL_START, 0x30);
    step(IDC_CTL_CONTINUE, 0x05);
    step(IDC_CTL_CONTINUE, 0xa5);
    idc.write32(IDC_CONTROL, IDC_CTL_STOP);
    EXPECT_EQ(chip.regs[5], 0xa5);
    step(IDC_CTL_START, 0x30);
    step(IDC_CTL_CONTINUE, 0x05);
    // A repeated START: no STOP precedes it, so chip.stops ends at 2. 0x31 is address 0x18 with
    // the read bit.
    step(IDC_CTL_START, 0x31);
    step(IDC_CTL_LAST);
    // step() wrote 0 to the data register before the receive, so 0xa5 can only have come from the
    // chip.
    EXPECT_EQ(idc.read32(IDC_DATA), 0xa5u);
    idc.write32(IDC_CONTROL, IDC_CTL_STOP);
    EXPECT_EQ(idc.trace_take(0), "S30 05 a5 P S30 05 S31 ra5. P");
    EXPECT_EQ(chip.stops, 2);
}

TEST_F(IdcModelTest, AddressNobodyAnswersIsNotAcknowledged)
{
    // 0x40 is address 0x20, where nothing is attached.
    step(IDC_CTL_START, 0x40);
    EXPECT_EQ(idc.read32(IDC_STATUS) & IDC_ST_NACK, IDC_ST_NACK);
    step(IDC_CTL_CONTINUE, 0x01);
    EXPECT_EQ(idc.read32(IDC_STATUS) & IDC_ST_NACK, IDC_ST_NACK);
    idc.write32(IDC_CONTROL, IDC_CTL_STOP);
    step(IDC_CTL_START, 0x30);
    EXPECT_EQ(idc.read32(IDC_STATUS), 0u);
    EXPECT_EQ(idc.trace_take(0), "S40! 01! P S30");
}

TEST_F(IdcModelTest, DisconnectedControllerNeverCompletes)
{
    idc.set_connected(false);
    idc.write32(IDC_DATA, 0x30);
    idc.write32(IDC_CONTROL, IDC_CTL_START);
    clock_advance(SEC);
    EXPECT_EQ(irqs, 0);
    EXPECT_EQ(idc.trace(0), "");
}

TEST_F(IdcModelTest, FifoChunksOpenWithStartAndEndWithStop)
{
    idc.write32(IDC_FIFO_CTRL, IDC_FIFO_BEGIN);
    for (uint8_t b : {0x30, 0x10, 1, 2})
        idc.write32(IDC_FIFO_DATA, b);
    // In FIFO mode this write puts nothing on the wire and leaves the controller free; if it made
    // it busy, the FIFO send below would fault.
    idc.write32(IDC_CONTROL, IDC_CTL_CONTINUE);
    idc.write32(IDC_FIFO_CTRL, IDC_FIFO_SEND);
    clock_advance(4 * idc.byte_time());
    EXPECT_EQ(irqs, 1);
    idc.write32(IDC_CONTROL, IDC_CTL_LAST);
    for (uint8_t b : {3, 4})
        idc.write32(IDC_FIFO_DATA, b);
    idc.write32(IDC_CONTROL, IDC_CTL_CONTINUE);
    idc.write32(IDC_FIFO_CTRL, IDC_FIFO_SEND_STOP);
    clock_advance(2 * idc.byte_time());
    EXPECT_EQ(irqs, 2);
    idc.write32(IDC_CONTROL, IDC_CTL_LAST);
    EXPECT_EQ(idc.trace_take(0), "S30 10 01 02 03 04 P");
    // The register pointer starts at 0x10 and carries on across both chunks, so the fourth data
    // byte lands in 0x13.
    EXPECT_EQ(chip.regs[0x13], 4);
}

TEST_F(IdcModelTest, DisplayDataChannelIsBusOneWithSegments)
{
    ddc_edid edid;
    std::vector<uint8_t> bytes(512);
    // The XOR makes the upper 256 bytes differ from the lower ones: offset 0x180 holds 0x80 ^ 0x11
    // = 0x91, while offset 0x80 holds 0x80.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i) ^ (i >= 256 ? 0x11 : 0);
    edid.set_edid(bytes);
    idc.attach(1, DDC_EDID_ADDR, &edid.data_port());
    idc.attach(1, DDC_SEGMENT_ADDR, &edid.segment_port());
    // start() samples the pin, so it must be switched before the first START.
    ddc = true;
    // Segment 1 adds 256 to the offset; with the pointer at 0x80, reading begins at 0x180.
    step(IDC_CTL_START, 0x60);
    step(IDC_CTL_CONTINUE, 1);
    step(IDC_CTL_START, 0xa0);
    step(IDC_CTL_CONTINUE, 0x80);
    step(IDC_CTL_START, 0xa1);
    step(IDC_CTL_CONTINUE);
    EXPECT_EQ(idc.read32(IDC_DATA), bytes[0x180]);
    step(IDC_CTL_LAST);
    EXPECT_EQ(idc.read32(IDC_DATA), bytes[0x181]);
    idc.write32(IDC_CONTROL, IDC_CTL_STOP);
    EXPECT_EQ(idc.trace(0), "");
    EXPECT_EQ(idc.trace_take(1), "S60 01 Sa0 80 Sa1 r91 r90. P");
}

TEST_F(IdcModelTest, StrictAboutControlWhileBusy)
{
    idc.write32(IDC_DATA, 0x30);
    idc.write32(IDC_CONTROL, IDC_CTL_START);
    // The clock has not moved, so the START byte is still on the wire and this write must end the
    // process.
    EXPECT_DEATH(idc.write32(IDC_CONTROL, IDC_CTL_CONTINUE), "idc");
}

} // namespace idc_test
} // namespace sim
