/*
 * Drives the I2C driver against a simulated controller and checks what went over the wire, what
 * came back and what was logged. Each body runs as a task after a fixed initialisation, with one
 * recording chip attached to bus 0 at write address 0x30. In a trace, S opens a START with its
 * address byte, r marks a byte read, ! a refused byte and P the STOP. Taking a trace empties it,
 * so the next comparison sees only later transfers.
 */
#include "src/peripheral/i2c/idc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/ddc_edid.h"
#include "sim/soc/idc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace sim {
// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// the chunk type.
void PrintTo(const idc_fifo_chunk& c, std::ostream* os) { *os << "{" << c.bytes << " bytes, control " << c.control << "}"; }
} // namespace sim

namespace idc_test {

// A chip at 7-bit address 0x18 whose reads return 0xa0, 0xa1, ... and which records writes.
struct test_chip final : sim::i2c_slave {
    // Counts up with each byte read and is not reset by a new transfer, so the table test sets it
    // back before each case.
    uint8_t next = 0xa0;
    std::vector<uint8_t> written;
    bool i2c_start(bool) override { return true; }
    bool i2c_write(uint8_t b) override
    {
        // Gets the sub-address and data bytes but not the address byte, which the later size
        // checks rely on.
        written.push_back(b);
        return true;
    }
    uint8_t i2c_read(bool) override { return next++; }
    void i2c_stop() override {}
};

sim::idc_model& model() { return sim::harness_soc().idc(); }

template <typename F>
void with_idc(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown(); // a fresh log for this machine
        printk_init();
        gpio_init();
        idc_init();
        test_chip chip;
        model().attach(0, 0x18, &chip);
        body(chip);
        // The chip is a local of this task, so it is detached before it goes out of scope. An
        // ASSERT that fails in the body returns only from the body, so this line still runs.
        model().attach(0, 0x18, nullptr);
    });
}

int count_lines(const std::vector<std::string>& lines, const std::string& text)
{
    return int(std::count(lines.begin(), lines.end(), text));
}

TEST(Idc, TransfersGoOnTheWireAsTheirTypesSay)
{
    struct xfer_case {
        const char* name;
        bool read;
        int type;
        uint32_t address, subaddr;
        std::vector<uint16_t> units; // written, or the buffer of a read
        int count;                   // units passed
        std::string wire;
        std::vector<uint16_t> got;
    };
    // Type 2 sends only the low byte of the sub-address and of each unit: 0x1234 goes out as 34
    // and 0x1ff as ff. Type 0 drops sub-address 0x99 but still sends both STARTs. A read with
    // count 0 expects one unit, so its buffer has one element.
    const xfer_case cases[] = {
        {"read type 2", true, 2, 0x31, 5, {0}, 1, "S30 05 S31 ra0. P", {0xa0}},
        {"read count 0 reads one", true, 2, 0x31, 5, {0}, 0, "S30 05 S31 ra0. P", {0xa0}},
        {"read type 3", true, 3, 0x31, 0x7e, {0, 0}, 2, "S30 7e S31 ra0 ra1 ra2 ra3. P", {0xa0a1, 0xa2a3}},
        {"read type 4", true, 4, 0x31, 0x1234, {0, 0}, 2, "S30 12 34 S31 ra0 ra1. P", {0xa0, 0xa1}},
        {"read type 0", true, 0, 0x31, 0x99, {0}, 1, "S30 S31 ra0. P", {0xa0}},
        {"write type 5", false, 5, 0x30, 0x1234, {0xabcd, 0x0102}, 2, "S30 12 34 ab cd 01 02 P", {}},
        {"write type 2", false, 2, 0x30, 0x1234, {0x1ff, 0x07}, 2, "S30 34 ff 07 P", {}},
        {"write type 1", false, 1, 0x30, 0, {0x55aa}, 1, "S30 55 aa P", {}},
    };
    with_idc([&](test_chip& chip) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            chip.next = 0xa0;
            std::vector<uint16_t> buf = c.units;
            int r = c.read ? idc_read(0, c.type, c.address, c.subaddr, buf.data(), c.count)
                           : idc_write(0, c.type, c.address, c.subaddr, buf.data(), c.count);
            EXPECT_EQ(r, 0);
            EXPECT_EQ(model().trace_take(0), c.wire);
            if (c.read) {
                buf.resize(c.got.size());
                EXPECT_EQ(buf, c.got);
            }
        }
    });
}

TEST(Idc, FifoWriteSendsChunksOfTheControllerFifo)
{
    with_idc([](test_chip& chip) {
        std::vector<uint16_t> data(100);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint16_t(i);
        const uint32_t hits0 = irq_line_get(IDC_IRQ).hits_lo;
        model().fifo_chunks_take();
        EXPECT_EQ(idc_write_fifo(0, 4, 0x30, 0x0102, data.data(), 100), 0);
        // 58 bytes with the address and sub-address, then 42: one interrupt each.
        EXPECT_EQ(model().fifo_chunks_take(),
                  (std::vector<sim::idc_fifo_chunk>{{3 + 58, sim::IDC_FIFO_SEND}, {42, sim::IDC_FIFO_SEND_STOP}}));
        EXPECT_EQ(irq_line_get(IDC_IRQ).hits_lo - hits0, 2u);
        ASSERT_EQ(chip.written.size(), 102u);
        EXPECT_EQ(chip.written[0], 1);
        EXPECT_EQ(chip.written[1], 2);
        // Two sub-address bytes come first, so index 101 is data[99], which is also the
        // hexadecimal 63 that ends the trace.
        EXPECT_EQ(chip.written[101], 99);
        std::string wire = model().trace_take(0);
        EXPECT_EQ(wire.substr(0, 15), "S30 01 02 00 01");
        EXPECT_EQ(wire.substr(wire.size() - 5), " 63 P");
        chip.written.clear();
        const uint16_t units[40] = {0x1122};
        EXPECT_EQ(idc_write_fifo(0, 3, 0x30, 0x05, units, 40), 0);
        // 16-bit units: 30 in the first chunk (room 60), 10 in the second.
        EXPECT_EQ(irq_line_get(IDC_IRQ).hits_lo - hits0, 4u);
        EXPECT_EQ(chip.written.size(), 81u);
        EXPECT_EQ(model().trace_take(0).substr(0, 12), "S30 05 11 22");
    });
}

// How a FIFO write splits its data: the first chunk shares the FIFO with the address and
// sub-address (one place kept back for 8-bit data, halved for 16-bit units), later ones take 62
// bytes or 31 units; the last chunk ends with STOP.
TEST(Idc, FifoChunksFillTheFifoAsFarAsTheTypeAllows)
{
    using chunks = std::vector<sim::idc_fifo_chunk>;
    constexpr uint32_t MORE = sim::IDC_FIFO_SEND, LAST = sim::IDC_FIFO_SEND_STOP;
    struct chunk_case {
        const char* name;
        int type;
        int count;
        chunks sent;
    };
    // The first number of a sum is the address and sub-address bytes, the second the data. Counts
    // 58 and 59 sit on either side of the first chunk's limit for type 4. The 100 units without a
    // sub-address split into 30, 31, 31 and 8, that is 60, 62, 62 and 16 bytes.
    const chunk_case cases[] = {
        {"8-bit, 16-bit sub-address, 100 bytes", 4, 100, {{3 + 58, MORE}, {42, LAST}}},
        {"8-bit, 16-bit sub-address, 58 bytes: one chunk", 4, 58, {{3 + 58, LAST}}},
        {"8-bit, 16-bit sub-address, 59 bytes", 4, 59, {{3 + 58, MORE}, {1, LAST}}},
        {"8-bit, no sub-address, 150 bytes", 0, 150, {{1 + 60, MORE}, {62, MORE}, {28, LAST}}},
        {"16-bit, 8-bit sub-address, 40 units", 3, 40, {{2 + 60, MORE}, {20, LAST}}},
        {"16-bit, no sub-address, 100 units", 1, 100, {{1 + 60, MORE}, {62, MORE}, {62, MORE}, {16, LAST}}},
    };
    with_idc([&](test_chip& chip) {
        const std::vector<uint16_t> data(200, 0x0102);
        for (const chunk_case& c : cases) {
            SCOPED_TRACE(c.name);
            chip.written.clear();
            model().fifo_chunks_take();
            EXPECT_EQ(idc_write_fifo(0, c.type, 0x30, 0x0405, data.data(), c.count), 0);
            EXPECT_EQ(model().fifo_chunks_take(), c.sent);
            unsigned total = 0;
            for (const sim::idc_fifo_chunk& k : c.sent)
                total += k.bytes;
            EXPECT_EQ(chip.written.size(), total - 1) << "every byte but the address reaches the chip";
            model().trace_take(0);
        }
    });
}

TEST(Idc, ChipThatDoesNotAnswerFailsTheTransfer)
{
    with_idc([](test_chip&) {
        uint16_t v[2] = {1, 2};
        EXPECT_EQ(idc_write(0, 2, 0x40, 1, v, 2), -1);
        EXPECT_EQ(model().trace_take(0), "S40! P");
        // The read fails in its write-address phase: 0x41 - 1 = 0x40, hence the same trace.
        EXPECT_EQ(idc_read(0, 2, 0x41, 1, v, 1), -1);
        EXPECT_EQ(model().trace_take(0), "S40! P");
        // Two bytes fit one chunk, so the STOP comes from the FIFO command and not from a separate
        // control write.
        EXPECT_EQ(idc_write_fifo(0, 2, 0x40, 1, v, 2), -1);
        EXPECT_EQ(model().trace_take(0), "S40! P");
        EXPECT_EQ(count_lines(core_log_tail(3), "IDC no acknowledge"), 3);
        // The chip is still there for the next transfer.
        EXPECT_EQ(idc_write(0, 2, 0x30, 1, v, 2), 0);
    });
}

TEST(Idc, DisconnectedBusTimesOutEveryByteAndReportsIt)
{
    with_idc([](test_chip&) {
        model().set_connected(false);
        uint16_t v[1] = {0};
        const sim::sim_time t0 = sim::clock_now();
        EXPECT_EQ(idc_read(0, 2, 0x31, 5, v, 1), -1);
        // START, sub-address, repeated START, one byte: a second each.
        EXPECT_GE(sim::clock_now() - t0, 4 * sim::SEC - 10 * sim::MS);
        // A fifth timeout, such as one spent waiting for the STOP, would break this limit.
        EXPECT_LT(sim::clock_now() - t0, 5 * sim::SEC);
        EXPECT_EQ(count_lines(core_log_tail(4), "IDC bus failure"), 4);
        model().set_connected(true);
        // The failure is kept in the run object of one transfer, so it does not carry over to the
        // next.
        EXPECT_EQ(idc_read(0, 2, 0x31, 5, v, 1), 0);
    });
}

TEST(Idc, SpeedModesProgramThePrescaler)
{
    struct speed_case {
        int mode;
        uint32_t bus_hz;
    };
    // Mode 7 has no constant and takes the same branch as 400K. Both aim at 400 kHz but get 397058
    // Hz, since the prescaler divides by whole numbers only; 54 MHz / (4 * 34) gives this value.
    const speed_case cases[] = {{IDC_SPEED_100K, 100'000}, {IDC_SPEED_10K, 10'000}, {IDC_SPEED_400K, 397'058},
                                {7, 397'058}};
    with_idc([&](test_chip&) {
        EXPECT_EQ(model().bus_hz(), 100'000u) << "start-up speed";
        for (const auto& c : cases) {
            writel(0x70003000u, 0);
            idc_set_speed(0, c.mode);
            writel(0x70003000u, 1);
            EXPECT_EQ(model().bus_hz(), c.bus_hz) << "mode " << c.mode;
            EXPECT_EQ(idc_ctrl().speed, uint8_t(c.mode));
        }
    });
}

TEST(Idc, DisplayDataChannelReadsEdidSegmentsAndKeepsTheSpeed)
{
    with_idc([](test_chip&) {
        // The i / 256 term tells the segments apart: i * 3 alone repeats every 256 bytes as a
        // uint8_t, so byte 256 would equal byte 0. With it byte 256 is 769 modulo 256 = 1, the r01
        // in the trace below.
        std::vector<uint8_t> edid(384);
        for (size_t i = 0; i < edid.size(); ++i)
            edid[i] = uint8_t(i * 3 + i / 256);
        sim::harness_soc().ddc().set_edid(edid);
        writel(0x70003000u, 0);
        idc_set_speed(0, IDC_SPEED_10K);
        writel(0x70003000u, 1);
        uint8_t buf[128] = {};
        EXPECT_EQ(idc_read_ddc(1, 1, 0, buf, 128), 0);
        EXPECT_TRUE(std::equal(buf, buf + 128, edid.begin() + 256));
        EXPECT_EQ(idc_read_ddc(1, 0, 0x80, buf, 16), 0);
        EXPECT_TRUE(std::equal(buf, buf + 16, edid.begin() + 128));
        EXPECT_EQ(idc_ctrl().speed, IDC_SPEED_10K);
        EXPECT_EQ(model().bus_hz(), 10'000u);
        EXPECT_EQ(model().trace(0), "") << "bus 0 saw nothing";
        EXPECT_EQ(model().trace_take(1).substr(0, 22), "S60 01 Sa0 00 Sa1 r01 ");
        // Pin 87 back on the device bus for bus 0.
        uint16_t v[1] = {0};
        EXPECT_EQ(idc_read(0, 2, 0x31, 0, v, 1), 0);
        // The trace was emptied just above, so anything here would mean the bus 0 read had reached
        // the display data channel.
        EXPECT_EQ(model().trace(1), "");
    });
}

TEST(Idc, OnlyBusesZeroAndOneExist)
{
    with_idc([](test_chip&) {
        uint16_t v[1] = {0};
        uint8_t b[1] = {0};
        EXPECT_EQ(idc_read(2, 2, 0x31, 0, v, 1), -1);
        EXPECT_EQ(idc_write(5, 2, 0x30, 0, v, 1), -1);
        EXPECT_EQ(idc_write_fifo(2, 2, 0x30, 0, v, 1), -1);
        EXPECT_EQ(idc_read_ddc(3, 0, 0, b, 1), -1);
        // The bus number is rejected before the controller is touched, so no START appears.
        EXPECT_EQ(model().trace(0), "");
    });
}

} // namespace idc_test
