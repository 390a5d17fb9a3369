// The Ethernet controller model: what lands in a receive descriptor for frames that fit, frames
// longer than the buffer and frames with no descriptor to take them; the interrupt wire.
#include "sim/soc/eth_mac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/soc/intc.h"
#include "sim/soc/regs.h"
#include "sim/soc/soc.h"

namespace eth_mac_test {

constexpr uint32_t DESC = 0xc0200000, BUF = 0xc0201000;

uint32_t get_le32(uint32_t addr)
{
    const auto* p = static_cast<const uint8_t*>(dram_virt(addr));
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_le32(uint32_t addr, uint32_t v)
{
    auto* p = static_cast<uint8_t*>(dram_virt(addr));
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

TEST(eth_mac, receive_descriptor_for_each_kind_of_frame)
{
    struct Case {
        const char* what;
        size_t len;      // without the check sequence
        bool owned;      // the descriptor belongs to the engine
        uint32_t status; // expected descriptor status; 0xffffffff: untouched
        bool rx_done, unavailable;
    };
    const Case cases[] = {
        {"short frame padded", 42, true, (64u << 16) | 0x300, true, false},
        {"fits exactly", 1496, true, (1500u << 16) | 0x300, true, false},
        {"longer than the buffer", 1514, true, (1518u << 16) | 0x300 | 0x8000 | 0x1000, true, false},
        {"no descriptor", 100, false, 0, false, true},
    };
    for (const Case& c : cases) {
        sim::run_in_task([&] {
            std::memset(dram_virt(BUF), 0xaa, 2048);
            put_le32(DESC, c.owned ? uint32_t(sim::ETH_DESC_OWN) : 0u);
            put_le32(DESC + 4, sim::ETH_DES1_CHAINED | 1500);
            put_le32(DESC + 8, BUF);
            put_le32(DESC + 12, DESC);
            writel(sim::ETH_BASE + 0x1000 + sim::ETH_DMA_RX_LIST, DESC);
            writel(sim::ETH_BASE + 0x1000 + sim::ETH_DMA_INT_ENABLE, 0x1a2fd);
            writel(sim::ETH_BASE + 0x1000 + sim::ETH_DMA_OP_MODE, sim::ETH_OP_START_RX);
            const uint32_t raw_before = readl(sim::INTC_BASE + sim::INTC_RAW) & (1u << 27);
            std::vector<uint8_t> f(c.len, 0x11);
            sim::eth_socket().send_to_camera(f);
            EXPECT_EQ(get_le32(DESC), c.status) << c.what;
            const uint32_t st = readl(sim::ETH_BASE + 0x1000 + sim::ETH_DMA_STATUS);
            EXPECT_EQ((st & sim::ETH_ST_RX_DONE) != 0, c.rx_done) << c.what;
            EXPECT_EQ((st & sim::ETH_ST_RX_UNAVAILABLE) != 0, c.unavailable) << c.what;
            // Nothing past the 1500-byte buffer.
            EXPECT_EQ(static_cast<const uint8_t*>(dram_virt(BUF))[1500], 0xaa) << c.what;
            // The wire idles high and goes low while the engine asks for service.
            EXPECT_EQ(raw_before, 1u << 27);
            EXPECT_EQ(readl(sim::INTC_BASE + sim::INTC_RAW) & (1u << 27), 0u) << c.what;
            writel(sim::ETH_BASE + 0x1000 + sim::ETH_DMA_STATUS, st);
            EXPECT_EQ(readl(sim::INTC_BASE + sim::INTC_RAW) & (1u << 27), 1u << 27) << c.what;
        });
    }
}

TEST(eth_mac, an_undefined_register_stops_the_machine)
{
    sim::harness_options opt;
    opt.allow_halt = true;
    const int rc = sim::run_in_task([] { writel(sim::ETH_BASE + 0x1000 + 0x20, 1); }, opt);
    EXPECT_NE(rc, 0);
}

} // namespace eth_mac_test
