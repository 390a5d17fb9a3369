// The host port at 0x6000b000: a data port to the device connected to it, with a transmit FIFO
// (0x6000b0c0) fed by DMA channel 4 and a receive FIFO (0x6000b080) drained by DMA channel 3.
//
// What the port transmits while it and its transmitter are enabled is recorded for the peer (the
// tests); the peer's words wait in the receive FIFO until the receiver is enabled. The chip has
// the HDMI transmitter's registers in the same block: the HDMI model (hdmi.h) answers the range
// and passes the port's offsets on to this model.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "sim/soc/bus.h"
#include "sim/soc/dma.h"

namespace sim {

inline constexpr uint32_t HPORT_BASE = 0x6000b000;
inline constexpr uint32_t HPORT_SIZE = 0x100;
inline constexpr uint32_t HPORT_RX_FIFO = HPORT_BASE + 0x80;
inline constexpr uint32_t HPORT_TX_FIFO = HPORT_BASE + 0xc0;
inline constexpr unsigned HPORT_RX_CHANNEL = 3;
inline constexpr unsigned HPORT_TX_CHANNEL = 4;

enum hport_reg : uint32_t {
    HPORT_CONTROL = 0x24, // rw: bit 0 done, bit 1 receive enable, bit 2 transmit enable
    HPORT_STATUS = 0x28,  // r: bit 0 transmit side idle
    HPORT_STATUS2 = 0x34, // r
    HPORT_REG44 = 0x44,
    HPORT_REG48 = 0x48,
    HPORT_ENABLE = 0x4c,  // rw: bit 0 port enable
    HPORT_RX_DATA = 0x80, // r: receive FIFO
    HPORT_TX_DATA = 0xc0, // w: transmit FIFO
};
inline constexpr uint32_t HPORT_CTL_DONE = 1u << 0;
inline constexpr uint32_t HPORT_CTL_RX = 1u << 1;
inline constexpr uint32_t HPORT_CTL_TX = 1u << 2;

class hostport_model final : public bus_device, public dma_port {
public:
    // ready(channel) tells the DMA engine that a stalled channel may move again.
    explicit hostport_model(std::function<void(unsigned)> ready);

    const char* name() const override { return "hostport"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    size_t dma_pull(uint32_t addr, uint8_t* buf, size_t len) override;
    size_t dma_push(uint32_t addr, const uint8_t* buf, size_t len) override;

    // The peer: bytes the port sent (take clears), words it sends to the port.
    std::vector<uint8_t> sent_take();
    void peer_send(std::span<const uint32_t> words);
    uint32_t config(uint32_t offset) const;

private:
    bool tx_on() const { return (enable_ & 1) && (control_ & HPORT_CTL_TX); }
    bool rx_on() const { return (enable_ & 1) && (control_ & HPORT_CTL_RX); }

    std::function<void(unsigned)> ready_;
    std::map<uint32_t, uint32_t> config_;
    uint32_t control_ = 0, enable_ = 0, reg44_ = 0, reg48_ = 0;
    std::vector<uint8_t> sent_;
    std::deque<uint8_t> rx_;
};

} // namespace sim
