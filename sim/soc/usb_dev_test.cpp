// The USB device controller model on its own: when the device is on the bus, what an OUT packet
// needs to land and where it lands, how IN data leave the FIFO, and the interrupt line.
#include "sim/soc/usb_dev.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/soc/regs.h"

namespace sim {
namespace usb_dev_test {

constexpr uint32_t DESC = 0xc0010000, BUF = 0xc0011000;

struct port : usb_host_port {
    int changes = 0;
    bool on = false;
    void connection_changed(bool c) override
    {
        ++changes;
        on = c;
    }
};

struct UsbDevTest : testing::Test {
    port host;
    bool irq = false, vbus = false, phy = true, hold = false;
    usb_connector conn;
    std::unique_ptr<usb_dev_model> dev;

    void SetUp() override
    {
        clock_reset();
        dev = std::make_unique<usb_dev_model>(usb_dev_handles{
            .irq = [this](bool l) { irq = l; },
            .vbus = [this](bool l) { vbus = l; },
            .phy_powered = [this] { return phy; },
            .phy_hold = [this] { return hold; },
            .connector = &conn,
        });
    }
    void TearDown() override { clock_reset(); }
    void desc(uint32_t status, uint32_t buffer)
    {
        auto* p = static_cast<uint8_t*>(dram_virt(DESC));
        const uint32_t w[4] = {status, 0xffffffff, buffer, 0};
        for (int i = 0; i < 4; ++i)
            for (int b = 0; b < 4; ++b)
                p[4 * i + b] = uint8_t(w[i] >> (8 * b));
    }
    uint32_t desc_status() const
    {
        const auto* p = static_cast<const uint8_t*>(dram_virt(DESC));
        return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
    }
    void connect()
    {
        conn.plug(&host);
        dev->write32(UDC_DEV_CTRL, UDC_DCTL_RDE | UDC_DCTL_TDE);
    }
};

TEST_F(UsbDevTest, on_the_bus_only_with_cable_phy_power_and_no_soft_disconnect)
{
    conn.plug(&host);
    EXPECT_TRUE(vbus);
    EXPECT_FALSE(dev->connected()); // soft-disconnected out of reset
    phy = false;
    dev->write32(UDC_DEV_CTRL, 0);
    EXPECT_FALSE(dev->connected());
    phy = true;
    dev->write32(UDC_DEV_CTRL, 0);
    EXPECT_TRUE(dev->connected());
    EXPECT_TRUE(host.on);
    dev->write32(UDC_DEV_CTRL, UDC_DCTL_SD);
    EXPECT_FALSE(host.on);
    EXPECT_EQ(host.changes, 2);
    dev->write32(UDC_DEV_CTRL, 0);
    EXPECT_TRUE(host.on);
    conn.plug(nullptr); // pulled while on the bus
    EXPECT_FALSE(vbus);
    EXPECT_FALSE(host.on);
    EXPECT_EQ(host.changes, 4);
}

TEST_F(UsbDevTest, an_out_packet_lands_only_where_a_ready_descriptor_says)
{
    connect();
    dev->write32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_MAXPKT, 512);
    dev->write32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_DESC, DESC);
    dev->write32(UDC_EP_INT_MASK, ~(1u << 17));
    const uint8_t data[5] = {1, 2, 3, 4, 5};

    desc(UDC_DESC_DMA_BUSY | UDC_DESC_LAST, BUF); // not host-ready: buffer not available
    EXPECT_EQ(dev->out(1, data), usb_handshake::nak);
    EXPECT_TRUE(dev->read32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_STATUS) & UDC_ST_BNA);
    EXPECT_TRUE(irq);
    dev->write32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_STATUS, UDC_ST_BNA);
    dev->write32(UDC_EP_INT, 1u << 17);
    EXPECT_FALSE(irq);

    desc(UDC_DESC_HOST_READY | UDC_DESC_LAST, BUF);
    dev->write32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_CTRL, UDC_CTRL_SNAK);
    EXPECT_EQ(dev->out(1, data), usb_handshake::nak); // NAKed endpoint
    dev->write32(UDC_OUT_BASE + UDC_EP_STRIDE + UDC_EP_CTRL, UDC_CTRL_CNAK);
    EXPECT_EQ(dev->out(1, data), usb_handshake::ack);
    EXPECT_EQ(desc_status(), UDC_DESC_DMA_DONE | UDC_DESC_LAST | 5);
    EXPECT_EQ(std::memcmp(dram_virt(BUF), data, 5), 0);
    EXPECT_TRUE(irq);
    EXPECT_EQ(dev->read32(UDC_DEV_CTRL) & UDC_DCTL_RDE, 0u); // off until the driver enables it
    EXPECT_EQ(dev->out(1, data), usb_handshake::nak);
    uint8_t big[513] = {};
    dev->write32(UDC_DEV_CTRL, UDC_DCTL_RDE);
    EXPECT_EQ(dev->out(1, big), usb_handshake::error); // more than the endpoint's packet
}

TEST_F(UsbDevTest, in_data_leave_in_packets_after_a_poll_demand)
{
    connect();
    const uint32_t in1 = UDC_EP_STRIDE;
    dev->write32(in1 + UDC_EP_MAXPKT, 64);
    dev->write32(in1 + UDC_EP_DESC, DESC);
    std::vector<uint8_t> got;
    EXPECT_EQ(dev->in(1, got), usb_handshake::nak);
    EXPECT_TRUE(dev->read32(in1 + UDC_EP_STATUS) & UDC_ST_IN_TOKEN);
    auto* b = static_cast<uint8_t*>(dram_virt(BUF));
    for (int i = 0; i < 100; ++i)
        b[i] = uint8_t(i);
    desc(UDC_DESC_HOST_READY | UDC_DESC_LAST | 100, BUF);
    dev->write32(in1 + UDC_EP_CTRL, UDC_CTRL_POLL);
    EXPECT_EQ(dev->in(1, got), usb_handshake::ack);
    EXPECT_EQ(got.size(), 64u);
    EXPECT_FALSE(dev->read32(in1 + UDC_EP_STATUS) & UDC_ST_TDC);
    EXPECT_EQ(dev->in(1, got), usb_handshake::ack);
    EXPECT_EQ(got.size(), 36u);
    EXPECT_EQ(got[35], 99);
    EXPECT_TRUE(dev->read32(in1 + UDC_EP_STATUS) & UDC_ST_TDC);
    EXPECT_EQ(desc_status() & UDC_DESC_BS_MASK, UDC_DESC_DMA_DONE);
}

// The frame number (status bits 31:21) advances at the skew's microframe (bits 20:18); a hold of
// the PHY's frame timer slips it back a microframe per 0x7000 loops of the wait that times the
// hold (a status read every fifth loop), counted when the hold ends. No hold, no slip.
TEST_F(UsbDevTest, a_hold_of_the_frame_timer_slips_the_frame_number_back_into_step)
{
    auto status = [&] { return dev->read32(UDC_DEV_STATUS); };
    // The microframe at which the frame number advances, over two frames from a frame's start.
    auto advances_at = [&] {
        clock_advance_to((clock_now() / (1000 * US) + 1) * 1000 * US);
        std::vector<uint32_t> at;
        uint32_t last = status() >> 21;
        for (int i = 0; i < 16; ++i) {
            clock_advance(125 * US);
            const uint32_t s = status();
            if (s >> 21 != last)
                at.push_back((s >> 18) & 7);
            last = s >> 21;
        }
        return at;
    };
    EXPECT_EQ(advances_at(), (std::vector<uint32_t>{0, 0}));
    dev->set_frame_skew(5);
    EXPECT_EQ(advances_at(), (std::vector<uint32_t>{5, 5}));
    struct Case {
        uint32_t loops;
        unsigned slip, skew_after;
    };
    const Case cases[] = {{3 * 0x7000, 3, 2}, {2 * 0x7000, 2, 0}, {0x7000 / 3, 0, 0}, {9 * 0x7000, 1, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loops);
        const unsigned before = dev->frame_skew();
        hold = true;
        for (uint32_t i = 0; i < c.loops; i += USB_DEV_LOOPS_PER_READ)
            (void)status();
        EXPECT_EQ(dev->frame_skew(), before) << "nothing slips while held";
        hold = false;
        (void)status();
        EXPECT_EQ(dev->last_hold_slip(), c.slip);
        EXPECT_EQ(dev->frame_skew(), c.skew_after);
        EXPECT_EQ(advances_at(), (std::vector<uint32_t>{c.skew_after, c.skew_after}));
    }
    EXPECT_EQ(dev->phy_holds(), 4u);
}

TEST_F(UsbDevTest, an_undefined_register_is_a_fault)
{
    EXPECT_DEATH(dev->read32(0x0f0), "usb_dev");
    EXPECT_DEATH(dev->write32(UDC_DEV_STATUS, 1), "usb_dev");
}

} // namespace usb_dev_test
} // namespace sim
