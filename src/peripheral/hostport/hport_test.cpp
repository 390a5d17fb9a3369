/*
 * Sends packets through the host port's transmit path and compares the bytes the simulated peer
 * took off the wire with the sync word, length and payload that went in. Each body runs as a task,
 * since the driver calls wait for completion, on a newly initialised log, memory pool and DMA. A
 * test sets up the transmit side, sends, waits for completion and only then takes the wire bytes,
 * as an earlier take could find a packet half sent.
 */
#include "src/peripheral/hostport/hport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/hostport.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/peripheral/dma/dma.h"
#include "src/peripheral/intc/irq_manager.h"
#include "tests/support/core_log_lines.h"

namespace hport_test {

constexpr uint32_t PAYLOAD = 0xc4000000u;

sim::hostport_model& peer() { return sim::harness_soc().hostport(); }

uint32_t le32(const std::vector<uint8_t>& v, size_t at)
{
    return uint32_t(v[at]) | uint32_t(v[at + 1]) << 8 | uint32_t(v[at + 2]) << 16 | uint32_t(v[at + 3]) << 24;
}

template <typename F>
void with_hport(F body)
{
    sim::run_in_task([&] {
        irq_manager_init();
        printk_shutdown(); // a fresh log for this machine
        printk_init();
        ASSERT_EQ(mempool_init(), 0);
        dma_init();
        hport_tx_init();
        hport_config(0, 3);
        body();
    });
}

TEST(Hport, PacketGoesOutAsHeaderAndPayloadPieces)
{
    with_hport([] {
        EXPECT_EQ(peer().config(0x20), 0x3e3u);
        ASSERT_EQ(hport_tx_setup(32, 4, 0xfeedbeefu), 0);
        auto* p = static_cast<uint8_t*>(dram_virt(PAYLOAD));
        for (int i = 0; i < 100; ++i)
            p[i] = uint8_t(i + 1);
        ASSERT_EQ(hport_tx_send(p, 100), 0);
        EXPECT_EQ(hport_tx_wait_done(), 0);
        std::vector<uint8_t> wire = peer().sent_take();
        // The sync word, the length word and eight header words make 40 bytes, followed by the 100
        // payload bytes.
        ASSERT_EQ(wire.size(), 140u);
        EXPECT_EQ(le32(wire, 0), 0xfeedbeefu);
        EXPECT_EQ(le32(wire, 4), 100u | 0x80000000u);
        EXPECT_EQ(0, std::memcmp(wire.data() + 40, p, 100));
        const uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(hport_tx_send_header(words), 0);
        EXPECT_EQ(hport_tx_wait_done(), 0);
        wire = peer().sent_take();
        ASSERT_EQ(wire.size(), 40u);
        EXPECT_EQ(le32(wire, 4), 100u) << "header-only: the last length without bit 31";
        EXPECT_EQ(le32(wire, 36), 8u);
        hport_tx_close();
    });
}

TEST(Hport, LengthBeyondTheDescriptorsIsRefused)
{
    with_hport([] {
        ASSERT_EQ(hport_tx_setup(32, 4, 1), 0);
        auto* p = static_cast<uint8_t*>(dram_virt(PAYLOAD));
        struct len_case {
            uint32_t length;
            int result;
        };
        // Four descriptors of 32 bytes hold 4 * 32 = 128 bytes, so 129 is refused, as are 0 and
        // the largest 32-bit length.
        const len_case cases[] = {{128, 0}, {129, -1}, {0, -1}, {0xffffffffu, -1}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.length);
            EXPECT_EQ(hport_tx_send(p, c.length), c.result);
            if (c.result == 0) {
                EXPECT_EQ(hport_tx_wait_done(), 0);
                EXPECT_EQ(peer().sent_take().size(), 40u + c.length);
            }
        }
        static uint8_t host_buffer[16];
        EXPECT_EQ(hport_tx_send(host_buffer, 16), -1) << "outside the DRAM window";
        // rfind limited to position 0 matches only at the start, so this checks how the line
        // begins and ignores what follows.
        EXPECT_EQ(core_log_tail(1)[0].rfind("hport_tx_send: length 16 refused", 0), 0u);
    });
}

} // namespace hport_test
