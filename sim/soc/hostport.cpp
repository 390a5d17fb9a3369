/*
 * Turns register and DMA traffic into two byte streams, least significant byte first: sent_
 * collects what the port transmits until sent_take empties it, and rx_ queues what peer_send
 * delivers until a register read or dma_pull takes it. DMA in either direction needs the port
 * enable and that direction's control bit, else it moves nothing. ready_ wakes a stalled channel,
 * from peer_send when words arrive and from write32 when a direction is on.
 */
#include "sim/soc/hostport.h"

#include <utility>

namespace sim {

namespace {
bool is_config(uint32_t offset) { return offset <= 0x20 && (offset & 3) == 0; }
} // namespace

hostport_model::hostport_model(std::function<void(unsigned)> ready) : ready_(std::move(ready)) {}

uint32_t hostport_model::config(uint32_t offset) const
{
    auto it = config_.find(offset);
    return it == config_.end() ? 0 : it->second;
}

std::vector<uint8_t> hostport_model::sent_take() { return std::exchange(sent_, {}); }

void hostport_model::peer_send(std::span<const uint32_t> words)
{
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b)
            rx_.push_back(uint8_t(w >> (8 * b)));
    if (rx_on())
        ready_(HPORT_RX_CHANNEL);
}

size_t hostport_model::dma_push(uint32_t addr, const uint8_t* buf, size_t len)
{
    if (addr != HPORT_TX_FIFO || !tx_on())
        return 0; // the FIFO does not drain: the channel waits
    sent_.insert(sent_.end(), buf, buf + len);
    return len;
}

size_t hostport_model::dma_pull(uint32_t addr, uint8_t* buf, size_t len)
{
    if (addr != HPORT_RX_FIFO || !rx_on())
        return 0;
    size_t n = 0;
    // A short count means the queue ran out; peer_send wakes the channel when more arrives.
    for (; n < len && !rx_.empty(); ++n) {
        buf[n] = rx_.front();
        rx_.pop_front();
    }
    return n;
}

uint32_t hostport_model::read32(uint32_t offset)
{
    if (is_config(offset))
        return config(offset);
    switch (offset) {
    case HPORT_CONTROL: return control_;
    case HPORT_STATUS: return 1; // the transmitter sends as fast as the DMA feeds it
    case HPORT_STATUS2: return 0;
    case HPORT_REG44: return reg44_;
    case HPORT_REG48: return reg48_;
    case HPORT_ENABLE: return enable_;
    case HPORT_RX_DATA: {
        uint32_t w = 0;
        // Fewer than four queued bytes fill the low end of the word: 0x11 then 0x22 reads as
        // 0x2211, and an empty queue reads as 0.
        for (int b = 0; b < 4 && !rx_.empty(); ++b) {
            w |= uint32_t(rx_.front()) << (8 * b);
            rx_.pop_front();
        }
        return w;
    }
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void hostport_model::write32(uint32_t offset, uint32_t value)
{
    if (is_config(offset)) {
        config_[offset] = value;
        return;
    }
    switch (offset) {
    case HPORT_CONTROL:
        if (value & ~(HPORT_CTL_DONE | HPORT_CTL_RX | HPORT_CTL_TX))
            bus_fault(*this, "undefined control bits", offset, value);
        control_ = value;
        break;
    case HPORT_REG44: reg44_ = value; return;
    case HPORT_REG48: reg48_ = value; return;
    // Like control, this breaks out to the wake-up below instead of returning, so the two
    // registers can be set in either order: the second write finds the direction on.
    case HPORT_ENABLE: enable_ = value & 1; break;
    case HPORT_TX_DATA:
        // A register write cannot wait as a DMA channel does, so what makes dma_push return 0 is a
        // fault here.
        if (!tx_on())
            bus_fault(*this, "transmit FIFO written with the transmitter off", offset, value);
        for (int b = 0; b < 4; ++b)
            sent_.push_back(uint8_t(value >> (8 * b)));
        return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
    // A direction switched on lets its stalled channel move.
    if (tx_on())
        ready_(HPORT_TX_CHANNEL);
    if (rx_on() && !rx_.empty())
        ready_(HPORT_RX_CHANNEL);
}

} // namespace sim
