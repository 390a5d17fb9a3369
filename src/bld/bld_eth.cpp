// The Ethernet MAC driver: two descriptor rings with their buffers in one context, the MAC and
// DMA set-up, one frame sent per call, the PHY's link query and the DMA reset.
#include <cstring>
#include <memory>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/bld/bld_net.h"

namespace {

// Brings the MAC and its DMA engine from reset to running, then hands single frames to it.
// bld_eth_init builds both rings in the caller's context, hooks up the receive interrupt and
// starts reception, so it has to run before a frame is sent. A sender fills the buffer from
// bld_eth_tx_buffer and passes the length to bld_eth_send; both work on the slot that tx_index
// names. Received frames are left to bld_eth_rx_isr.
enum : uint32_t {
    RCT_BOOT_CFG = 0x70170034, BOOT_CFG_ETH = 1u << 15,
    MAC = 0x6000e000, MAC_CONFIG = MAC + 0x00, MAC_MII_ADDR = MAC + 0x10, MAC_MII_DATA = MAC + 0x14,
    MAC_ADDR_HIGH = MAC + 0x40, MAC_ADDR_LOW = MAC + 0x44,
    DMA = 0x6000f000, DMA_BUS_MODE = DMA + 0x00, DMA_TX_POLL = DMA + 0x04, DMA_RX_POLL = DMA + 0x08,
    DMA_RX_LIST = DMA + 0x0c, DMA_TX_LIST = DMA + 0x10, DMA_STATUS = DMA + 0x14, DMA_OP_MODE = DMA + 0x18,
    DMA_INT_ENABLE = DMA + 0x1c,
    INTC = 0x60003000, INTC_ENABLE = INTC + 0x10, INTC_SENSE = INTC + 0x24, INTC_BOTH = INTC + 0x28,
    INTC_EVENT = INTC + 0x2c,
};
constexpr uint32_t ETH_LINE = 27;
constexpr uint32_t DESC_OWN = 0x80000000, TX_CONTROL = 0xe1000000, RX_CONTROL = 0x010005dc,
                   END_OF_RING = 0x02000000;
constexpr uint32_t MII_READ_BMSR = 0x849, BMSR_AUTONEG_DONE = 1u << 5;

bld_eth_ctx_t* g_instance = nullptr;

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t get_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A descriptor is four little-endian words: status, control, buffer, next descriptor. Both
// addresses go in as physical ones, since the engine does not use the CPU's pointers.
void set_desc(uint8_t* d, uint32_t status, uint32_t control, const void* buf, const void* next)
{
    put_le32(d + 0, status);
    put_le32(d + 4, control);
    put_le32(d + 8, dram_phys(buf));
    put_le32(d + 12, dram_phys(next));
}

void wait_reset_done()
{
    while (readl(DMA_BUS_MODE) & 1) {
    }
}

// Interrupt-controller set-up of the platform layer: trigger type 4 (level sense, both edges off,
// event 0) and the line enabled.
void vic_set_type4_enable(uint32_t line)
{
    const uint32_t bit = 1u << line;
    writel(INTC_SENSE, readl(INTC_SENSE) | bit);
    writel(INTC_BOTH, readl(INTC_BOTH) & ~bit);
    writel(INTC_EVENT, readl(INTC_EVENT) & ~bit);
    writel(INTC_ENABLE, bit);
}

} // namespace

bld_eth_ctx_t* bld_eth_instance() { return g_instance; }
void bld_eth_forget() { g_instance = nullptr; }

// mac must lie outside ctx, which is zeroed before the address is read. Without Ethernet on the
// board g_instance stays as it was; on a first start that null tells bld_net_init there is no
// driver.
void bld_eth_init(void* owner, bld_eth_ctx_t* ctx, const uint8_t mac[6])
{
    if (!(readl(RCT_BOOT_CFG) & BOOT_CFG_ETH))
        return; // no Ethernet on this board
    // The reset comes before the rings are touched, so an engine left running cannot work on
    // descriptors while they are rewritten.
    writel(DMA_BUS_MODE, 1);
    wait_reset_done();
    g_instance = ctx;
    std::memset(ctx, 0, sizeof *ctx);
    for (int i = 0; i < BLD_ETH_TX_COUNT; ++i)
        set_desc(ctx->tx_desc[i], 0, TX_CONTROL | (i == BLD_ETH_TX_COUNT - 1 ? END_OF_RING : 0), ctx->tx_buf[i],
                 ctx->tx_desc[(i + 1) % BLD_ETH_TX_COUNT]);
    // Receive descriptors start out owned by the engine, transmit ones do not. In both rings the
    // last entry links back to entry 0.
    for (int i = 0; i < BLD_ETH_RX_COUNT; ++i)
        set_desc(ctx->rx_desc[i], DESC_OWN, RX_CONTROL | (i == BLD_ETH_RX_COUNT - 1 ? END_OF_RING : 0),
                 ctx->rx_buf[i], ctx->rx_desc[(i + 1) % BLD_ETH_RX_COUNT]);
    // The rings live in the DRAM window the engine reads directly: nothing to clean on this core.
    ctx->tx_buffer = bld_eth_tx_buffer;
    ctx->send = bld_eth_send;
    ctx->link_ok = bld_eth_link_ok;
    ctx->dma_reset = bld_eth_dma_reset;
    ctx->owner = owner;

    const T_DINH dinh{.inhatr = TA_HLNG, .inthdr = bld_eth_rx_isr};
    def_inh(ETH_LINE, &dinh);
    vic_set_type4_enable(ETH_LINE);

    writel(MAC_ADDR_HIGH, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);
    // The first byte goes lowest: 02:11:22:33:44:55 gives 0x33221102 here and 0x5544 in
    // MAC_ADDR_HIGH.
    writel(MAC_ADDR_LOW, uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
    // Both lists start at descriptor 0, in step with the indices zeroed above.
    writel(DMA_TX_LIST, dram_phys(ctx->tx_desc[0]));
    writel(DMA_RX_LIST, dram_phys(ctx->rx_desc[0]));
    writel(MAC_CONFIG, 0x880c);
    writel(DMA_INT_ENABLE, 0x1a2fd);
    writel(DMA_BUS_MODE, 0x11002);
    writel(DMA_OP_MODE, 0x1e01a);
    writel(DMA_STATUS, readl(DMA_STATUS));
    writel(DMA_RX_POLL, 1);
}

uint8_t* bld_eth_tx_buffer(bld_eth_ctx_t* ctx)
{
    if (!ctx)
        return nullptr;
    // The mask matches the modulo in bld_eth_send only while BLD_ETH_TX_COUNT is a power of two.
    return ctx->tx_buf[ctx->tx_index & (BLD_ETH_TX_COUNT - 1)];
}

int bld_eth_send(bld_eth_ctx_t* ctx, uint32_t len)
{
    if (!ctx)
        return -1;
    uint8_t* d = ctx->tx_desc[ctx->tx_index & (BLD_ETH_TX_COUNT - 1)];
    put_le32(d + 0, get_le32(d + 0) | DESC_OWN);
    // Only the low 11 bits change, so the control flags set at start survive: 42 bytes in slot 0
    // give 0xe100002a.
    put_le32(d + 4, (get_le32(d + 4) & ~0x7ffu) | (len & 0x7ff));
    writel(DMA_TX_POLL, 1);
    ctx->tx_index = (ctx->tx_index + 1) % BLD_ETH_TX_COUNT;
    return 0;
}

int bld_eth_link_ok()
{
    writel(MAC_MII_ADDR, MII_READ_BMSR);
    // The data register holds the PHY's answer only once bit 0, set by the command itself, has
    // cleared.
    while (readl(MAC_MII_ADDR) & 1) {
    }
    return (readl(MAC_MII_DATA) & BMSR_AUTONEG_DONE) ? 1 : 0;
}

int bld_eth_dma_reset()
{
    writel(DMA_BUS_MODE, 1);
    wait_reset_done();
    return 0;
}
