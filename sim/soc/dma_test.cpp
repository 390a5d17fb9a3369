/*
 * Exercises the DMA engine through its registers and port hooks, with real data in the DRAM
 * window. The fixture gives each test a reset clock, zeroed memory and a new engine, and records
 * the interrupt level and its rising edges. Tests lay out buffers or descriptors, enable a channel
 * and then advance the clock from event to event, because register writes only schedule the work.
 * To see successive completions of one channel, run_until_done and ack must alternate: while the
 * bit is still set, run_until_done returns at once.
 */
#include "sim/soc/dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/dram.h"
#include "sim/soc/regs.h"

namespace sim {
namespace dma_test {

// The data buffers are 1 MiB apart, and the 4096 bytes between DESCS and REPORTS hold up to 170
// descriptors of 24 bytes.
constexpr uint32_t BUF_A = 0xc4000000u;
constexpr uint32_t BUF_B = 0xc4100000u;
constexpr uint32_t DESCS = 0xc4200000u;
constexpr uint32_t REPORTS = 0xc4201000u;
constexpr uint32_t FIFO = 0x60000000u; // a device's data port: not memory

uint8_t* mem(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }

// Reads in host byte order, so comparing with the engine's little-endian report words relies on a
// little-endian host.
uint32_t peek32(uint32_t phys)
{
    uint32_t v;
    std::memcpy(&v, mem(phys), 4);
    return v;
}

// The step of 7 is odd, so the pattern repeats only after 256 bytes and a small shift in copied
// data shows up. Seed 3 gives 3, 10, 17.
void fill(uint32_t phys, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; ++i)
        mem(phys)[i] = uint8_t(seed + i * 7);
}

// The field order is the order of the six words that the engine's fetch reads at offsets 0 to 20.
struct desc {
    uint32_t src, dst, next, report, count, ctrl;
};

void put_desc(uint32_t at, const desc& d)
{
    const uint32_t w[6] = {d.src, d.dst, d.next, d.report, d.count, d.ctrl};
    for (int i = 0; i < 6; ++i)
        for (int b = 0; b < 4; ++b)
            mem(at + 4 * i)[b] = uint8_t(w[i] >> (8 * b));
}

// These turn a channel number into a register offset: for channel 2, control is 0x20, status 0x2c
// and the descriptor address 0x88.
uint32_t ctrl_reg(unsigned c) { return DMA_CTRL + DMA_CHAN_STRIDE * c; }
uint32_t src_reg(unsigned c) { return DMA_SRC + DMA_CHAN_STRIDE * c; }
uint32_t dst_reg(unsigned c) { return DMA_DST + DMA_CHAN_STRIDE * c; }
uint32_t status_reg(unsigned c) { return DMA_STATUS + DMA_CHAN_STRIDE * c; }
uint32_t desc_reg(unsigned c) { return DMA_DESC_ADDR + 4 * c; }

struct fixture : ::testing::Test {
    bool line = false;
    int rises = 0;
    std::unique_ptr<dma_engine> dma;

    void SetUp() override
    {
        clock_reset();
        dram_map();
        dram_clear();
        dma = std::make_unique<dma_engine>([this](bool l) {
            // The engine reports the level on each update, so only a change from low to high
            // counts as a rise.
            if (l && !line)
                ++rises;
            line = l;
        });
    }
    void TearDown() override
    {
        // A test's port may be a local of its body and already destroyed here, so the engine's
        // pointers to it are dropped first.
        for (unsigned c = 0; c < DMA_CHANNELS; ++c)
            dma->attach_port(c, nullptr);
        // The engine's destructor cancels its clock events, so it runs before the clock is reset.
        dma.reset();
        clock_reset();
    }

    // Runs the machine's events until the channel's done bit rises (or a time limit).
    void run_until_done(unsigned c, sim_time limit = 100 * MS)
    {
        sim_time end = clock_now() + limit;
        while (!(dma->read32(DMA_INT_STATUS) & (1u << c))) {
            auto next = clock_next();
            // The assertion returns from this helper only; the calling test carries on after a
            // failure. An empty event queue fails it too, so a stalled channel cannot hang the
            // loop.
            ASSERT_TRUE(next && *next <= end) << "channel " << c << " never completed";
            clock_advance_to(*next);
        }
    }
    // Acknowledges a completion as the driver's interrupt handler does.
    uint32_t ack(unsigned c)
    {
        // Read first, because the write of 0 replaces the status word.
        uint32_t st = dma->read32(status_reg(c));
        dma->write32(status_reg(c), 0);
        return st;
    }
};

using DmaModel = fixture;

TEST_F(DmaModel, SingleBlockMovesBytesInSimulatedTime)
{
    // More than two chunks: the engine moves 4096, 4096 and then 1808 bytes.
    constexpr uint32_t n = 10000;
    fill(BUF_A, n, 3);
    dma->write32(src_reg(2), BUF_A);
    dma->write32(dst_reg(2), BUF_B);
    dma->write32(ctrl_reg(2), DMA_CTRL_ENABLE | n);

    // Nothing happens inside the register write.
    EXPECT_EQ(mem(BUF_B)[0], 0);
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 0u);
    EXPECT_FALSE(line);

    run_until_done(2);
    // Each chunk's time is rounded up, so their sum cannot be less than the time for the whole.
    // Here 32000 + 32000 + 14125 equals it exactly, at 78125.
    EXPECT_GE(clock_now(), DMA_SETUP_TIME + dma_xfer_time(n));
    EXPECT_EQ(0, std::memcmp(mem(BUF_A), mem(BUF_B), n));
    EXPECT_EQ(mem(BUF_B)[n], 0) << "wrote past the count";
    EXPECT_TRUE(line);
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 1u << 2);
    EXPECT_EQ(dma->read32(ctrl_reg(2)) & DMA_CTRL_ENABLE, 0u);
    EXPECT_EQ(ack(2), DMA_ST_BLOCK_DONE | n);
    EXPECT_FALSE(line);
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 0u);
}

TEST_F(DmaModel, ChainWritesReportWordsAndSignalsEachDescriptor)
{
    // Packed end to end, the blocks start at 0, 512 and 612 and total 2660 bytes, which the final
    // comparison covers in one go.
    const uint32_t sizes[] = {512, 100, 2048};
    uint32_t off = 0;
    for (int i = 0; i < 3; ++i) {
        fill(BUF_A + off, sizes[i], uint8_t(i * 50));
        put_desc(DESCS + 24 * i, {BUF_A + off, BUF_B + off, i < 2 ? DESCS + 24 * (i + 1) : 0,
                                  REPORTS + 4 * i, sizes[i], i == 2 ? DMA_DESC_CTRL_EOC : 0u});
        off += sizes[i];
    }
    dma->write32(desc_reg(0), DESCS);
    dma->write32(ctrl_reg(0), DMA_CTRL_ENABLE | DMA_CTRL_DESC_MODE);

    const uint32_t want[] = {DMA_ST_DESC_DONE | 512, DMA_ST_DESC_DONE | 100, DMA_ST_CHAIN_DONE | 2048};
    for (int i = 0; i < 3; ++i) {
        run_until_done(0);
        // Acknowledging inside the loop lowers the line, so each descriptor makes a rise of its
        // own and the count below reaches 3.
        EXPECT_EQ(ack(0), want[i]) << "descriptor " << i;
        EXPECT_EQ(peek32(REPORTS + 4 * i), want[i]) << "report word " << i;
    }
    EXPECT_EQ(rises, 3);
    EXPECT_EQ(0, std::memcmp(mem(BUF_A), mem(BUF_B), off));
    EXPECT_EQ(dma->read32(ctrl_reg(0)) & DMA_CTRL_ENABLE, 0u);
    EXPECT_FALSE(clock_next().has_value()) << "the engine still has work after the chain's end";
}

// A ring runs until a descriptor carries the end-of-chain bit, set while it runs.
TEST_F(DmaModel, RingRunsUntilEndOfChainIsMarked)
{
    constexpr int N = 4;
    constexpr uint32_t SZ = 256;
    // The last descriptor points back to the first, so no next pointer is 0 and only the
    // end-of-chain bit can stop the ring.
    for (int i = 0; i < N; ++i)
        put_desc(DESCS + 24 * i, {BUF_A + SZ * i, BUF_B + SZ * i, DESCS + 24 * ((i + 1) % N),
                                  REPORTS + 4 * i, SZ, 0});
    dma->write32(desc_reg(1), DESCS);
    dma->write32(ctrl_reg(1), DMA_CTRL_ENABLE | DMA_CTRL_DESC_MODE);
    for (int k = 0; k < 6; ++k) { // more than once round
        run_until_done(1);
        EXPECT_EQ(ack(1), DMA_ST_DESC_DONE | SZ) << "completion " << k;
    }
    // The engine is on descriptor 6 % 4 = 2 now; end the chain at descriptor 3.
    mem(DESCS + 24 * 3 + 20)[3] |= DMA_DESC_CTRL_EOC >> 24;
    // The control word is little-endian, so the flag is bit 0 of its byte 3. It is set before
    // descriptor 3 is fetched again: descriptor 2 still reports that the chain goes on, and 3
    // reports its end.
    run_until_done(1);
    EXPECT_EQ(ack(1), DMA_ST_DESC_DONE | SZ);
    run_until_done(1);
    EXPECT_EQ(ack(1), DMA_ST_CHAIN_DONE | SZ);
    EXPECT_EQ(peek32(REPORTS + 12), DMA_ST_CHAIN_DONE | SZ);
    EXPECT_FALSE(clock_next().has_value());
}

TEST_F(DmaModel, BusErrorsEndWithTheErrorBit)
{
    struct error_case {
        const char* name;
        bool desc_mode;
        uint32_t src, dst, count;
        uint32_t report; // descriptor mode: where the report word goes
    };
    // The cases share channel 3, which also shows that a failed channel can be started again. In
    // the DRAM end case the destination starts 32 bytes before the end, so the first chunk of 64
    // is refused.
    const error_case cases[] = {
        {"fifo source without a port", false, FIFO, BUF_B, 64, 0},
        {"fifo destination without a port", false, BUF_A, FIFO, 64, 0},
        {"no memory at either end", false, 0x70000000u, FIFO, 64, 0},
        {"runs past the end of DRAM", false, BUF_A, DRAM_PHYS_BASE + DRAM_SIZE - 32, 64, 0},
        {"descriptor's transfer fails", true, FIFO, BUF_B, 64, REPORTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.desc_mode) {
            put_desc(DESCS, {c.src, c.dst, 0, c.report, c.count, DMA_DESC_CTRL_EOC});
            dma->write32(desc_reg(3), DESCS);
            dma->write32(ctrl_reg(3), DMA_CTRL_ENABLE | DMA_CTRL_DESC_MODE);
        } else {
            dma->write32(src_reg(3), c.src);
            dma->write32(dst_reg(3), c.dst);
            dma->write32(ctrl_reg(3), DMA_CTRL_ENABLE | c.count);
        }
        run_until_done(3);
        EXPECT_EQ(ack(3), DMA_ST_ERROR);
        if (c.report) {
            EXPECT_EQ(peek32(c.report), DMA_ST_ERROR);
        }
    }
    // A descriptor address outside DRAM.
    dma->write32(desc_reg(3), 0x10000000u);
    // This fails in fetch before a report address is loaded, so the error appears in the status
    // register alone.
    dma->write32(ctrl_reg(3), DMA_CTRL_ENABLE | DMA_CTRL_DESC_MODE);
    run_until_done(3);
    EXPECT_EQ(ack(3), DMA_ST_ERROR);
}

// A device FIFO that gives or takes a limited number of bytes at a time.
struct fifo_port : dma_port {
    std::deque<uint8_t> rx;  // bytes the device has for memory
    std::vector<uint8_t> tx; // bytes memory sent to the device
    // The default is in effect unlimited; a test lowers it to make the port take part of a chunk.
    size_t room = SIZE_MAX;  // how many more bytes the device takes now
    // One entry per call, including calls that move nothing.
    std::vector<uint32_t> addrs;

    size_t dma_pull(uint32_t addr, uint8_t* buf, size_t len) override
    {
        addrs.push_back(addr);
        size_t n = std::min(len, rx.size());
        for (size_t i = 0; i < n; ++i) {
            buf[i] = rx.front();
            rx.pop_front();
        }
        return n;
    }
    size_t dma_push(uint32_t addr, const uint8_t* buf, size_t len) override
    {
        addrs.push_back(addr);
        size_t n = std::min(len, room);
        tx.insert(tx.end(), buf, buf + n);
        room -= n;
        return n;
    }
};

TEST_F(DmaModel, PortPacesTheTransferBothWays)
{
    fifo_port port;
    dma->attach_port(0, &port);

    // Device to memory: the data comes in two parts; the channel waits for the second.
    for (int i = 0; i < 300; ++i)
        port.rx.push_back(uint8_t(i));
    dma->write32(src_reg(0), FIFO);
    dma->write32(dst_reg(0), BUF_B);
    dma->write32(ctrl_reg(0), DMA_CTRL_ENABLE | 512);
    // A stalled channel has no event pending, so this loop ends. The first pull yields 300 bytes,
    // the next yields 0 and the channel waits.
    while (clock_next())
        clock_advance_to(*clock_next());
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 0u) << "completed without all its bytes";
    for (int i = 300; i < 512; ++i)
        port.rx.push_back(uint8_t(i));
    // Queuing bytes in the port wakes nothing by itself; the transfer resumes only through this
    // call.
    dma->port_ready(0);
    run_until_done(0);
    EXPECT_EQ(ack(0), DMA_ST_BLOCK_DONE | 512);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(mem(BUF_B)[i], uint8_t(i)) << "byte " << i;
    for (uint32_t a : port.addrs)
        EXPECT_EQ(a, FIFO) << "a FIFO address must not advance";

    // Memory to device, with room for only 100 bytes at first.
    fill(BUF_A, 200, 9);
    port.room = 100;
    dma->write32(src_reg(0), BUF_A);
    dma->write32(dst_reg(0), FIFO);
    dma->write32(ctrl_reg(0), DMA_CTRL_ENABLE | 200);
    while (clock_next())
        clock_advance_to(*clock_next());
    // The first push takes 100 bytes and the second takes none, leaving 100 for after port_ready.
    EXPECT_EQ(port.tx.size(), 100u);
    port.room = SIZE_MAX;
    dma->port_ready(0);
    run_until_done(0);
    EXPECT_EQ(ack(0), DMA_ST_BLOCK_DONE | 200);
    ASSERT_EQ(port.tx.size(), 200u);
    EXPECT_EQ(0, std::memcmp(port.tx.data(), mem(BUF_A), 200));
}

TEST_F(DmaModel, DisablingAChannelDropsItsTransfer)
{
    fill(BUF_A, 4096, 1);
    dma->write32(src_reg(4), BUF_A);
    dma->write32(dst_reg(4), BUF_B);
    dma->write32(ctrl_reg(4), DMA_CTRL_ENABLE | 4096);
    // Bit 31 is clear, so this write stops the channel. The clock has not moved since the enable,
    // so the set-up event is cancelled before any byte is copied.
    dma->write32(ctrl_reg(4), 0x38000000u);
    while (clock_next())
        clock_advance_to(*clock_next());
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 0u);
    // The source byte here is 1 + 7 = 8, so a copied chunk would show.
    EXPECT_EQ(mem(BUF_B)[1], 0);
}

TEST_F(DmaModel, InterruptStatusWriteKeepsOnlyBitsWrittenOne)
{
    for (unsigned c : {0u, 1u}) {
        dma->write32(src_reg(c), BUF_A);
        // Destinations 64 bytes apart keep the two 16-byte blocks from overlapping.
        dma->write32(dst_reg(c), BUF_B + 64 * c);
        dma->write32(ctrl_reg(c), DMA_CTRL_ENABLE | 16);
    }
    run_until_done(0);
    run_until_done(1);
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 3u);
    // 3 & 2 leaves 2: channel 0 is acknowledged, while channel 1 still holds the shared line high.
    dma->write32(DMA_INT_STATUS, 2u);
    EXPECT_EQ(dma->read32(DMA_INT_STATUS), 2u);
    EXPECT_TRUE(line);
    dma->write32(DMA_INT_STATUS, 0);
    EXPECT_FALSE(line);
}

} // namespace dma_test
} // namespace sim
