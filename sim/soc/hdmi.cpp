#include "sim/soc/hdmi.h"

#include <utility>

#include "sim/soc/ddc_edid.h"

namespace sim {
namespace {

// What CEC takes on the wire: a 4.5 ms start bit, then ten 2.4 ms bits a byte (eight data bits,
// end of message, acknowledge).
sim_time cec_frame_time(size_t bytes) { return 4500 * US + sim_time(bytes) * 24 * MS; }

struct range {
    uint32_t first, last;
};
constexpr range HDMI_RANGES[] = {
    {0x000, 0x014}, {0x100, 0x230}, {0x258, 0x274}, {0x288, 0x2b0}, {0x300, 0x300}, {0x500, 0x544}, {0x600, 0x600},
};
constexpr uint32_t HPORT_FIRST = 0x018, HPORT_LAST = 0x0ff;
constexpr uint32_t CEC_LEN_SHIFT_TX = 26, CEC_LEN_SHIFT_RX = 22;

uint8_t frame_byte(const uint32_t* words, size_t i) { return uint8_t(words[i / 4] >> (24 - 8 * (i % 4))); }

} // namespace

hdmi_model::hdmi_model(std::function<void(bool)> irq, ddc_edid& ddc, bus_device& hostport)
    : irq_(std::move(irq)), ddc_(ddc), hostport_(hostport)
{
    for (const range& r : HDMI_RANGES)
        for (uint32_t o = r.first; o <= r.last; o += 4)
            regs_[o] = 0;
    peers_[0] = cec_answer::ack;
}

hdmi_model::~hdmi_model()
{
    clock_cancel(tx_event_);
    clock_cancel(rx_event_);
}

bool hdmi_model::defined(uint32_t offset) const { return (offset & 3) == 0 && regs_.count(offset) != 0; }

uint32_t hdmi_model::reg(uint32_t offset) const
{
    auto it = regs_.find(offset);
    return it == regs_.end() ? 0 : it->second;
}

uint32_t hdmi_model::read32(uint32_t offset)
{
    if (offset >= HPORT_FIRST && offset <= HPORT_LAST)
        return hostport_.read32(offset);
    if (!defined(offset))
        bus_fault(*this, "read of an undefined register", offset, 0);
    switch (offset) {
    case HDMI_STATUS: return (hpd_ ? HDMI_ST_HPD : 0) | (rxsense_ ? HDMI_ST_RXSENSE : 0);
    case CEC_STATUS: return cec_running() && !tx_busy_ ? 3 : 0;
    default: return regs_[offset];
    }
}

void hdmi_model::write32(uint32_t offset, uint32_t value)
{
    if (offset >= HPORT_FIRST && offset <= HPORT_LAST) {
        hostport_.write32(offset, value);
        return;
    }
    if (!defined(offset))
        bus_fault(*this, "write of an undefined register", offset, value);
    // The host port's configuration words lie over the transmitter's first registers: the port
    // keeps what is written there as well.
    if (offset <= HDMI_STATUS)
        hostport_.write32(offset, value);
    switch (offset) {
    case HDMI_STATUS:
        return; // read-only here; the host port's word only
    case CEC_STATUS:
        bus_fault(*this, "write of a read-only register", offset, value);
    case HDMI_INT_STATUS: {
        // A bit written as 0 is acknowledged; a 1 leaves it as it is.
        const uint32_t before = regs_[offset];
        regs_[offset] &= value;
        update_irq();
        if ((before & HDMI_INT_CEC_RX) && !(regs_[offset] & HDMI_INT_CEC_RX))
            deliver();
        return;
    }
    case CEC_CTRL: {
        const uint32_t before = regs_[offset];
        regs_[offset] = value;
        if (!(value & CEC_CTRL_ENABLE)) {
            // The controller in reset: a frame on its way is lost.
            clock_cancel(tx_event_);
            tx_busy_ = false;
            regs_[offset] &= ~CEC_CTRL_TX;
        } else if ((value & CEC_CTRL_TX) && !(before & CEC_CTRL_TX)) {
            start_tx();
        }
        if ((value & CEC_CTRL_ENABLE) && !(before & CEC_CTRL_ENABLE))
            deliver();
        return;
    }
    case HDMI_INT_ENABLE:
        regs_[offset] = value;
        update_irq();
        return;
    case HDMI_CLOCK:
        regs_[offset] = value;
        deliver();
        return;
    default:
        regs_[offset] = value;
        return;
    }
}

void hdmi_model::update_irq() { irq_((regs_[HDMI_INT_STATUS] & regs_[HDMI_INT_ENABLE] & HDMI_INT_CEC_RX) != 0); }

void hdmi_model::plug(std::span<const uint8_t> edid, bool powered)
{
    ddc_.set_edid(edid);
    hpd_ = true;
    rxsense_ = powered;
}

void hdmi_model::unplug()
{
    ddc_.set_edid({});
    hpd_ = false;
    rxsense_ = false;
}

void hdmi_model::start_tx()
{
    if (!cec_running() || tx_busy_)
        return;
    const size_t len = ((regs_[CEC_CTRL] >> CEC_LEN_SHIFT_TX) & 0xf) + 1;
    const uint32_t words[4] = {regs_[CEC_TX], regs_[CEC_TX + 4], regs_[CEC_TX + 8], regs_[CEC_TX + 12]};
    std::vector<uint8_t> frame(len);
    for (size_t i = 0; i < len; ++i)
        frame[i] = frame_byte(words, i);
    tx_busy_ = true;
    tx_event_ = clock_in(cec_frame_time(len), [this, frame = std::move(frame)]() mutable { finish_tx(std::move(frame)); });
}

void hdmi_model::finish_tx(std::vector<uint8_t> frame)
{
    tx_busy_ = false;
    regs_[CEC_CTRL] &= ~CEC_CTRL_TX;
    const uint8_t dest = frame[0] & 0xf;
    bool acked = true;
    bool silent = false;
    if (dest != 0xf) {
        auto it = peers_.find(dest);
        acked = it != peers_.end() && it->second == cec_answer::ack;
        silent = it != peers_.end() && it->second == cec_answer::silent;
    }
    sent_.push_back(frame);
    if (observer_)
        observer_(frame, acked);
    // A peer that holds the line: the controller never sees the end of its frame.
    if (silent)
        return;
    regs_[HDMI_INT_STATUS] |= HDMI_INT_CEC_DONE | (acked ? 0 : HDMI_INT_CEC_NACK);
    update_irq();
}

bool hdmi_model::cec_peer_send(std::vector<uint8_t> frame)
{
    if (frame.empty() || frame.size() > 16)
        return false;
    inbox_.push_back(std::move(frame));
    deliver();
    return true;
}

// The next frame of the inbox into the receive registers, once the last one was taken and the
// controller runs. A frame the filter does not take is not acknowledged and dropped.
void hdmi_model::deliver()
{
    if (rx_event_ != 0 || inbox_.empty() || !cec_running() || (regs_[HDMI_INT_STATUS] & HDMI_INT_CEC_RX))
        return;
    const size_t len = inbox_.front().size();
    rx_event_ = clock_in(cec_frame_time(len), [this] {
        rx_event_ = 0;
        if (inbox_.empty())
            return;
        std::vector<uint8_t> frame = std::move(inbox_.front());
        inbox_.pop_front();
        const uint8_t dest = frame[0] & 0xf;
        if (cec_running() && (dest == 0xf || dest == cec_own_la())) {
            uint32_t words[4] = {};
            for (size_t i = 0; i < frame.size(); ++i)
                words[i / 4] |= uint32_t(frame[i]) << (24 - 8 * (i % 4));
            for (unsigned w = 0; w < 4; ++w)
                regs_[CEC_RX + 4 * w] = words[w];
            regs_[CEC_CTRL] = (regs_[CEC_CTRL] & ~(0xfu << CEC_LEN_SHIFT_RX)) |
                              uint32_t((frame.size() - 1) & 0xf) << CEC_LEN_SHIFT_RX;
            regs_[HDMI_INT_STATUS] |= HDMI_INT_CEC_RX;
            update_irq();
        }
        deliver();
    });
}

std::vector<std::vector<uint8_t>> hdmi_model::cec_sent_take() { return std::exchange(sent_, {}); }

} // namespace sim
