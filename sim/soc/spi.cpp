/*
 * Moves frames between the FIFOs and the selected slave, one clock event per frame. Writes to the
 * data or select register call schedule(), which arms an event if the controller is enabled, a
 * slave is selected and work remains. The event runs shift() for that frame and calls schedule()
 * again, so a burst continues until the work runs out. Work means queued transmit frames, or in
 * receive-only mode the count in rx_left_.
 */
#include "sim/soc/spi.h"

#include <utility>

namespace sim {

spi_model::spi_model(std::function<uint32_t()> ssi_hz) : ssi_hz_(std::move(ssi_hz)) {}

// The event's callback captures this, so a pending one must not outlive the model.
spi_model::~spi_model() { clock_cancel(ev_); }

std::vector<uint16_t> spi_model::received_take(unsigned slave)
{
    std::vector<uint16_t> v = std::move(rx_log_.at(slave));
    // A moved-from vector has unspecified contents; clearing makes the log surely empty.
    rx_log_.at(slave).clear();
    return v;
}

void spi_model::queue_reply(unsigned slave, std::vector<uint16_t> frames)
{
    auto& q = replies_.at(slave);
    q.insert(q.end(), frames.begin(), frames.end());
}

sim_time spi_model::frame_time() const
{
    uint32_t hz = ssi_hz_();
    uint32_t div = baud_ ? baud_ : 2;
    uint32_t bits = (ctrl0_ & 0xf) + 1;
    // With a size field of 7, divider 4 and a 1 MHz clock, a frame takes 8 * 4 = 32 us. A stopped
    // clock falls back to 1 us per bit, which avoids dividing by zero.
    return hz ? sim_time(bits) * div * SEC / hz : bits * US;
}

int spi_model::selected() const
{
    // The lowest set bit wins: 0x06 selects slave 1.
    for (unsigned s = 0; s < SPI_SLAVES; ++s)
        if (select_ & (1u << s))
            return int(s);
    return -1;
}

void spi_model::schedule()
{
    if (shifting_ || !enable_ || selected() < 0)
        return;
    bool work = mode() == 2 ? rx_left_ > 0 : !tx_.empty();
    if (!work)
        return;
    shifting_ = true;
    ev_ = clock_in(frame_time(), [this] {
        ev_ = 0;
        // Cleared before schedule() runs, which would otherwise return at once and end the burst.
        shifting_ = false;
        shift();
        schedule();
    });
}

void spi_model::shift()
{
    const int s = selected();
    // The select is looked up again when the frame ends; if it was dropped meanwhile, the frame
    // stays in the FIFO.
    if (s < 0 || !enable_)
        return;
    uint16_t out = 0;
    if (!tx_.empty()) {
        out = tx_.front();
        tx_.pop_front();
    }
    if (mode() == 2) {
        --rx_left_;
    } else {
        rx_log_[s].push_back(uint16_t(out & frame_mask()));
        if (chips_[s])
            chips_[s](uint16_t(out & frame_mask()), ctrl0_);
    }
    // Transmit-only mode leaves the slave's queued replies untouched.
    if (mode() == 1)
        return;
    uint16_t in = 0;
    if (!replies_[s].empty()) {
        in = replies_[s].front();
        replies_[s].pop_front();
    }
    // On overflow the new frame is lost, already taken from the reply queue; the 16 older ones
    // stay.
    if (rx_.size() >= SPI_FIFO_DEPTH)
        int_status_ |= SPI_INT_RX_OVERFLOW;
    else
        rx_.push_back(uint16_t(in & frame_mask()));
}

uint32_t spi_model::read32(uint32_t offset)
{
    switch (offset) {
    case SPI_CTRL0: return ctrl0_;
    case SPI_CTRL1: return ctrl1_;
    case SPI_ENABLE: return enable_;
    case SPI_MW_CTRL: return mw_;
    case SPI_SELECT: return select_;
    case SPI_BAUD: return baud_;
    case SPI_TX_THR: return tx_thr_;
    case SPI_RX_THR: return rx_thr_;
    case SPI_TX_LEVEL: return uint32_t(tx_.size());
    case SPI_RX_LEVEL: return uint32_t(rx_.size());
    case SPI_STATUS: {
        // Matches the conditions in schedule(), with a frame in flight counted too.
        bool busy = shifting_ || (enable_ && selected() >= 0 && (mode() == 2 ? rx_left_ > 0 : !tx_.empty()));
        return (busy ? SPI_ST_BUSY : 0) | (tx_.size() < SPI_FIFO_DEPTH ? SPI_ST_TX_NOT_FULL : 0) |
               (rx_.empty() ? 0 : SPI_ST_RX_NOT_EMPTY);
    }
    case SPI_INT_MASK: return int_mask_;
    case SPI_INT_STATUS: return int_status_;
    case SPI_INT_CLEAR: {
        uint32_t v = int_status_;
        int_status_ = 0;
        return v;
    }
    case SPI_DATA: {
        if (rx_.empty())
            return 0;
        uint16_t v = rx_.front();
        rx_.pop_front();
        return v;
    }
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void spi_model::write32(uint32_t offset, uint32_t value)
{
    auto configuring = [&] {
        if (enable_)
            bus_fault(*this, "configuration written while enabled", offset, value);
    };
    switch (offset) {
    case SPI_CTRL0: configuring(); ctrl0_ = value & 0xf3ff; return;
    case SPI_CTRL1: configuring(); ctrl1_ = value & 0xffff; return;
    case SPI_ENABLE:
        enable_ = value & 1;
        if (!enable_) {
            // Disabling the controller empties its FIFOs and stops the shifter.
            clock_cancel(ev_);
            ev_ = 0;
            shifting_ = false;
            tx_.clear();
            rx_.clear();
            rx_left_ = 0;
        } else if (mode() == 2) {
            // Control 1 holds the count less one, so 0 asks for one frame.
            rx_left_ = ctrl1_ + 1;
        }
        return;
    case SPI_MW_CTRL: configuring(); mw_ = value & 7; return;
    case SPI_SELECT:
        if (value & ~0xffu)
            bus_fault(*this, "select of a slave above 7", offset, value);
        select_ = value;
        if (int s = selected(); s >= 0)
            ctrl0_seen_[s] = ctrl0_;
        schedule();
        return;
    case SPI_BAUD:
        configuring();
        // Zero is accepted, and frame_time() treats it as 2.
        if (value != 0 && ((value & 1) || value < 2 || value > 65534))
            bus_fault(*this, "baud divider not even in 2-65534", offset, value);
        baud_ = value;
        return;
    case SPI_TX_THR: tx_thr_ = value; return;
    case SPI_RX_THR: rx_thr_ = value; return;
    case SPI_INT_MASK: int_mask_ = value; return;
    case SPI_DATA:
        if (tx_.size() >= SPI_FIFO_DEPTH) {
            int_status_ |= SPI_INT_TX_OVERFLOW;
            return;
        }
        // Stored unmasked; shift() cuts it to the frame size.
        tx_.push_back(uint16_t(value));
        schedule();
        return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
}

} // namespace sim
