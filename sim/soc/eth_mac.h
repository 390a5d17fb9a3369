// The Ethernet controller: the MAC (0x6000e000) with its PHY management port, and the
// descriptor-based DMA engine (0x6000f000) that moves frames between DRAM rings and the wire.
//
// One model answers both register blocks (the MAC's at offsets 0x0000-0x0fff, the engine's at
// 0x1000-0x1fff of its mapping). What is plugged into the RJ45 socket talks to it through the
// board's eth_connector: frames the engine sends go to the peer after their time on the wire; a
// frame the peer sends lands in the next receive descriptor the engine owns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t ETH_BASE = 0x6000e000; // MAC, followed by the DMA engine at +0x1000
inline constexpr uint32_t ETH_SIZE = 0x2000;
inline constexpr uint32_t ETH_DMA_OFFSET = 0x1000;
inline constexpr unsigned ETH_IRQ_LINE = 27;

enum eth_mac_reg : uint32_t {
    ETH_MAC_CONFIG = 0x00,
    ETH_MAC_FRAME_FILTER = 0x04,
    ETH_MAC_MII_ADDR = 0x10, // bits 11-15 PHY, 6-10 register, 2-4 clock range, 1 write, 0 busy
    ETH_MAC_MII_DATA = 0x14,
    ETH_MAC_ADDR_HIGH = 0x40, // MAC bytes 4 and 5
    ETH_MAC_ADDR_LOW = 0x44,  // MAC bytes 0 to 3
};
enum eth_dma_reg : uint32_t {
    ETH_DMA_BUS_MODE = 0x00, // bit 0 software reset, cleared by the engine when done
    ETH_DMA_TX_POLL = 0x04,
    ETH_DMA_RX_POLL = 0x08,
    ETH_DMA_RX_LIST = 0x0c,
    ETH_DMA_TX_LIST = 0x10,
    ETH_DMA_STATUS = 0x14, // write 1 bits to clear
    ETH_DMA_OP_MODE = 0x18, // bit 1 start receive, bit 13 start transmit
    ETH_DMA_INT_ENABLE = 0x1c,
};
// Status (and interrupt enable) bits.
enum : uint32_t {
    ETH_ST_TX_DONE = 1u << 0,
    ETH_ST_TX_STOPPED = 1u << 1,
    ETH_ST_TX_UNAVAILABLE = 1u << 2,
    ETH_ST_RX_DONE = 1u << 6,
    ETH_ST_RX_UNAVAILABLE = 1u << 7,
    ETH_ST_RX_STOPPED = 1u << 8,
    ETH_ST_BUS_ERROR = 1u << 13,
    ETH_ST_ABNORMAL = 1u << 15,
    ETH_ST_NORMAL = 1u << 16,
    ETH_ST_CLEARABLE = 0x1ffff,
};
enum : uint32_t { ETH_OP_START_RX = 1u << 1, ETH_OP_START_TX = 1u << 13 };
// Descriptor words (four little-endian words, chained).
enum : uint32_t {
    ETH_DESC_OWN = 1u << 31,
    ETH_RDES0_FIRST = 1u << 9,
    ETH_RDES0_LAST = 1u << 8,
    ETH_RDES0_ERROR = 1u << 15,
    ETH_RDES0_LENGTH_ERROR = 1u << 12,
    ETH_DES1_END_OF_RING = 1u << 25,
    ETH_DES1_CHAINED = 1u << 24,
    ETH_TDES1_IRQ = 1u << 31,
    ETH_DES1_SIZE_MASK = 0x7ff,
};
inline constexpr uint32_t ETH_DESC_SIZE = 16;
inline constexpr size_t ETH_FCS = 4;
inline constexpr uint16_t PHY_BMSR_LINK_UP = 0x782d;   // link up, auto-negotiation complete
inline constexpr uint16_t PHY_BMSR_LINK_DOWN = 0x7809; // no link, negotiation not done

// What is plugged into the Ethernet socket. Called in the machine's context.
class eth_peer {
public:
    virtual ~eth_peer() = default;
    // A frame the MAC sent (destination address first, no frame check sequence).
    virtual void frame_from_camera(std::span<const uint8_t> frame) = 0;
};

class eth_mac;

// The socket on the board: the peer outlives machines; the model built for a machine listens on
// it and the peer sends through it.
class eth_connector {
public:
    void attach(eth_peer* peer); // nullptr unplugs (link down)
    eth_peer* peer() const { return peer_; }
    // A frame for the camera (without frame check sequence); dropped while no model listens.
    void send_to_camera(std::span<const uint8_t> frame);

private:
    friend class eth_mac;
    eth_peer* peer_ = nullptr;
    eth_mac* mac_ = nullptr;
};
eth_connector& eth_socket();

class eth_mac final : public bus_device {
public:
    // line drives interrupt line 27's wire: the engine's output is active low (the wire idles
    // high), which is why the bootloader senses the line as a low level.
    eth_mac(eth_connector& socket, std::function<void(bool)> line);
    ~eth_mac() override;
    eth_mac(const eth_mac&) = delete;
    eth_mac& operator=(const eth_mac&) = delete;

    const char* name() const override { return "eth"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // A frame arriving from the wire (the connector calls this).
    void receive(std::span<const uint8_t> frame);

    // Test view.
    uint64_t frames_sent() const { return sent_; }
    uint64_t frames_received() const { return received_; }
    uint64_t frames_missed() const { return missed_; }
    uint32_t dma_status() const { return status_; }

private:
    uint32_t mac_read(uint32_t offset);
    void mac_write(uint32_t offset, uint32_t value);
    uint32_t dma_read(uint32_t offset);
    void dma_write(uint32_t offset, uint32_t value);
    void dma_reset();
    void transmit();
    void raise(uint32_t bits);
    void update_line();
    uint8_t* desc(uint32_t addr, const char* ring);

    eth_connector& socket_;
    std::function<void(bool)> line_;
    // MAC
    uint32_t config_ = 0, filter_ = 0, mii_addr_ = 0, mii_data_ = 0;
    uint32_t addr_high_ = 0xffff, addr_low_ = 0xffffffff;
    event_id mii_event_ = 0;
    // DMA
    uint32_t bus_mode_ = 0, rx_list_ = 0, tx_list_ = 0, status_ = 0, op_mode_ = 0, int_enable_ = 0;
    uint32_t rx_cur_ = 0, tx_cur_ = 0;
    event_id reset_event_ = 0;
    std::vector<event_id> wire_events_;
    bool line_asserted_ = false;
    uint64_t sent_ = 0, received_ = 0, missed_ = 0;
};

} // namespace sim
