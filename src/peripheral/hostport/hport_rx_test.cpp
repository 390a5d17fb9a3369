// Host-port receive: the peer's words through the port's FIFO, the DMA ring and the receive task
// into the consumer's buffers.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/hostport.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/task_name.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/hostport/hport.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace hport_rx_test {

constexpr uint32_t SYNC1 = 0x1234, SYNC2 = 0xabcd;
constexpr uint32_t RX_SIZE = 64; // 16 words a receive buffer
constexpr uint32_t RX_COUNT = 4;

sim::hostport_model& rx_peer() { return sim::harness_soc().hostport(); }

using out_buffer = std::array<uint32_t, RX_SIZE / 4>;

template <typename F>
void with_rx(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown();
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        dma_init();
        hport_config(0, 3);
        hport_rx_shutdown();
        hport_rx_init();
        ASSERT_EQ(hport_rx_setup(RX_SIZE, RX_COUNT, 16, 16, SYNC1 | SYNC2 << 16), 0);
        hport_rx_enable();
        body();
    });
}

// Words padded with zeros to whole receive buffers, so that the ring hands every word over.
void send_padded(std::vector<uint32_t> words)
{
    while (words.size() % (RX_SIZE / 4) != 0)
        words.push_back(0);
    rx_peer().peer_send(words);
}

std::vector<uint32_t> units(uint32_t first, uint32_t n)
{
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(first + i);
    return v;
}

std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

bool log_has(const std::string& text)
{
    for (const std::string& l : core_log_tail(30))
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(HportRx, PacketsAreFoundByTheirSyncUnitsAndDelivered)
{
    with_rx([] {
        EXPECT_TRUE(log_has("Initialize Host Port Rx Module"));
        static out_buffer a{}, b{};
        ASSERT_EQ(hport_rx_give_buffer(&a), E_OK);
        ASSERT_EQ(hport_rx_give_buffer(&b), E_OK);
        // A false start, then a packet with a 4-byte payload: only the payload is delivered.
        // Then a header-only packet: its 16 header units are delivered.
        send_padded(cat({{SYNC1, 7, SYNC1, SYNC2, 4, 0x8000}, units(0x100, 16), {0xdead0001, 0xdead0002},
                         {SYNC1, SYNC2, 0, 0}, units(0x200, 16), {0x5555}}));
        const intptr_t first = hport_rx_wait_packet();
        ASSERT_EQ(first, reinterpret_cast<intptr_t>(&a));
        EXPECT_EQ(a[0], 0xdead0001u);
        EXPECT_EQ(a[1], 0xdead0002u);
        intptr_t second = hport_rx_get_packet();
        if (second == HPORT_RX_NONE)
            second = hport_rx_wait_packet();
        ASSERT_EQ(second, reinterpret_cast<intptr_t>(&b));
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(b[i], 0x200 + i);
        EXPECT_EQ(hport_rx_packets(), 2u);
        EXPECT_EQ(hport_rx_get_packet(), HPORT_RX_NONE);
        uint32_t found = 0;
        for (ID id = 1; id < 96; ++id)
            found += std::string(get_task_name(id)) == "hport_rx_task";
        EXPECT_EQ(found, 1u);
    });
}

TEST(HportRx, LengthsFromThePeerAreBoundedByTheBuffer)
{
    struct len_case {
        const char* name;
        uint32_t low, high;
    };
    // Each payload would run past the 64-byte output buffer; the parser drops the header and
    // finds the next packet start.
    const len_case cases[] = {
        {"largest length", 0xffff, 0xffff},
        {"one word too many", 2 * (RX_SIZE / 4 + 1), 0x8000},
        {"junk above the unit", 0xffff0000u | 36, 0xffff8000u},
    };
    for (const auto& c : cases) {
        with_rx([&] {
            SCOPED_TRACE(c.name);
            static out_buffer a{}, guard{};
            a.fill(0);
            ASSERT_EQ(hport_rx_give_buffer(&a), E_OK);
            send_padded(cat({{SYNC1, SYNC2, c.low, c.high}, {SYNC1, SYNC2, 8, 0x8000}, units(0x300, 16),
                             {0x77, 0x78, 0x79, 0x7a}, {0}}));
            ASSERT_EQ(hport_rx_wait_packet(), reinterpret_cast<intptr_t>(&a));
            EXPECT_EQ(a[0], 0x77u);
            EXPECT_EQ(a[3], 0x7au);
            EXPECT_EQ(a[4], 0u);
            EXPECT_EQ(hport_rx_dropped(), 1u);
            EXPECT_TRUE(log_has("does not fit the 64-byte buffer, dropped"));
            EXPECT_EQ(guard, out_buffer{});
        });
    }
}

TEST(HportRx, PacketsAcrossBuffersAndRingWraps)
{
    with_rx([] {
        static std::array<out_buffer, 12> outs{};
        for (auto& o : outs)
            ASSERT_EQ(hport_rx_give_buffer(&o), E_OK);
        // Twelve packets of 14 payload words (7 x 4 bytes = 28 bytes: 14 units) each 34 words on
        // the wire: they cross receive buffers and run the 4-buffer ring round several times.
        std::vector<uint32_t> stream;
        for (uint32_t p = 0; p < 12; ++p)
            stream = cat({stream, {SYNC1, SYNC2, 28, 0x8000}, units(0, 16), units(p << 8, 14)});
        send_padded(stream);
        std::vector<intptr_t> got;
        while (got.size() < 12) {
            const intptr_t b = hport_rx_wait_packet();
            ASSERT_NE(b, HPORT_RX_NONE);
            got.push_back(b);
            for (intptr_t more; (more = hport_rx_get_packet()) != HPORT_RX_NONE;)
                got.push_back(more);
        }
        for (uint32_t p = 0; p < 11; ++p) { // the last is handed over by the word after it
            ASSERT_EQ(got[p], reinterpret_cast<intptr_t>(&outs[p]));
            for (uint32_t i = 0; i < 14; ++i)
                ASSERT_EQ(outs[p][i], (p << 8) + i) << "packet " << p << " word " << i;
        }
    });
}

TEST(HportRx, AConsumerWithoutBuffersStallsOnlyTheReceiver)
{
    with_rx([] {
        send_padded(cat({{SYNC1, SYNC2, 0, 0}, units(0x400, 16), {0}}));
        dly_tsk(20);
        EXPECT_TRUE(log_has("No Enough Space for Parsing Data"));
        static out_buffer a{};
        ASSERT_EQ(hport_rx_give_buffer(&a), E_OK);
        ASSERT_EQ(hport_rx_wait_packet(), reinterpret_cast<intptr_t>(&a));
        EXPECT_EQ(a[15], 0x40fu);
    });
}

TEST(HportRx, StopEndsTheRingWithinTwoBuffers)
{
    with_rx([] {
        hport_rx_stop();
        EXPECT_TRUE(log_has("Wait Host Port DMA RX Descriptor Stop TimeOut !!!")) << "a silent peer";
        EXPECT_NE(rx_peer().read32(sim::HPORT_CONTROL) & sim::HPORT_CTL_RX, 0u);
        // The peer sends two buffers' worth a little later: the buffer being filled and the next,
        // which ends the chain.
        sim::harness_task(10, [](VP_INT) {
            dly_tsk(3);
            send_padded(units(1, 2 * RX_SIZE / 4));
        });
        const uint64_t before = sim::clock_now();
        hport_rx_stop();
        EXPECT_LT(sim::clock_now() - before, 100 * sim::MS);
        EXPECT_EQ(rx_peer().read32(sim::HPORT_CONTROL) & sim::HPORT_CTL_RX, 0u);
        hport_rx_free();
    });
}

TEST(ExtaudRing, CountsDescriptorsAndStops)
{
    with_rx([] {
        hport_rx_free(); // the ring takes channel 3 on its own
        dma_init();
        constexpr uint32_t AREA = 0xc4200000u, N = 4, BYTES = 32;
        auto* descs = static_cast<dma_desc_t*>(dram_virt(AREA));
        auto* reports = static_cast<uint32_t*>(dram_virt(AREA + 0x100));
        for (uint32_t i = 0; i < N; ++i) {
            reports[i] = 0;
            descs[i] = dma_desc_t{.src = sim::HPORT_RX_FIFO, .dst = AREA + 0x1000 + i * BYTES,
                                  .next = AREA + 24 * ((i + 1) % N), .report = AREA + 0x100 + 4 * i,
                                  .count = BYTES, .ctrl = 0x00b20007u};
        }
        ASSERT_EQ(dma_add_handler(3, extaud_ring_isr, 0), 0);
        ASSERT_EQ(dma_enable_handler(3, extaud_ring_isr), 0);
        ASSERT_EQ(extaud_ring_start(descs, 3, N), 0);
        // One descriptor's worth at a time, as a sampling clock paces them: the ring accounts one
        // descriptor per completion interrupt.
        auto feed = [&](uint32_t first, uint32_t descriptors) {
            for (uint32_t d = 0; d < descriptors; ++d) {
                rx_peer().peer_send(units(first + d * BYTES / 4, BYTES / 4));
                dly_tsk(1);
            }
        };
        feed(0x900, 6);
        uint32_t completed = 0, current = 0, stopped = 0;
        extaud_ring_get_state(&completed, &current, &stopped);
        EXPECT_EQ(completed, 6u);
        EXPECT_EQ(current, 2u);
        EXPECT_EQ(stopped, 0u);
        EXPECT_EQ(static_cast<uint32_t*>(dram_virt(AREA + 0x1000))[0], 0x900u + 4 * BYTES / 4);
        extaud_ring_stop();
        feed(0, 8);
        extaud_ring_get_state(&completed, &current, &stopped);
        EXPECT_EQ(stopped, 1u);
        // The engine had already fetched the current descriptor; the next one ends the chain.
        EXPECT_EQ(completed, 8u);
        EXPECT_EQ(extaud_ring_start(nullptr, 3, N), -1);
    });
}

TEST(HportRing, TransmitRingSendsItsBuffersAndChecksTheirReports)
{
    with_rx([] {
        hport_rx_free();
        constexpr uint32_t AREA = 0xc4300000u, SIZE = 16, N = 3;
        for (uint32_t i = 0; i < SIZE * N; ++i)
            static_cast<uint8_t*>(dram_virt(AREA))[i] = uint8_t(i);
        EXPECT_EQ(hport_ring_build(0, AREA, SIZE, N), 0);
        EXPECT_EQ(hport_ring_build(0, 0x1000, SIZE, N), -1) << "outside the DRAM window";
        hport_ring_set_eoc(0, N); // every descriptor ends the chain: one buffer a start
        hport_ring_set_eoc(1, N - 1);
        hport_tx_init();
        hport_tx_enable();
        ASSERT_EQ(hport_ring_start(0), 0);
        EXPECT_EQ(dma_wait_complete(HPORT_TX_DMA_CHANNEL), 0);
        const std::vector<uint8_t> wire = rx_peer().sent_take();
        ASSERT_EQ(wire.size(), SIZE * N) << "the chain ends at the last descriptor";
        for (uint32_t i = 0; i < SIZE * N; ++i)
            ASSERT_EQ(wire[i], uint8_t(i));
        hport_ring_check();
        hport_ring_check();
        EXPECT_FALSE(log_has("status = 0x")) << "descriptors 0 and 1 reported done";
        hport_ring_check(); // the last one ended the chain: its report differs
        EXPECT_TRUE(log_has("status = 0x18400010 reg = 0x8400010"));
    });
}

} // namespace hport_rx_test
