#include "sim/soc/uart.h"

#include <utility>

namespace sim {

void serial_connector::attach(serial_peer* peer)
{
    peer_ = peer;
    if (uart_)
        uart_->peer_changed();
}

void serial_connector::peer_ready()
{
    if (uart_)
        uart_->peer_ready();
}

serial_connector& uart_connector(unsigned port)
{
    static serial_connector connectors[UART_PORTS];
    return connectors[port < UART_PORTS ? port : 0];
}

void uart_attach(unsigned port, serial_peer* peer)
{
    if (port < UART_PORTS)
        uart_connector(port).attach(peer);
}

serial_peer* uart_peer(unsigned port) { return port < UART_PORTS ? uart_connector(port).peer() : nullptr; }

void uart_peer_ready(unsigned port)
{
    if (port < UART_PORTS)
        uart_connector(port).peer_ready();
}

uart_model::uart_model(serial_connector& connector, std::function<void(bool)> irq)
    : connector_(connector), irq_(std::move(irq))
{
    connector_.uart_ = this;
    connector_.rts_ = rts();
    peer_changed();
}

uart_model::~uart_model()
{
    clock_cancel(pump_ev_);
    if (connector_.uart_ == this) {
        connector_.uart_ = nullptr;
        connector_.rts_ = true;
    }
    if (irq_level_ && irq_)
        irq_(false);
}

sim_time uart_model::char_time() const
{
    uint32_t div = divisor();
    if (div == 0 || clock_hz_ == 0)
        return 0;
    uint64_t bits = 1 + 5 + (lcr_ & LCR_DATA_BITS) + ((lcr_ & LCR_PARITY) ? 1 : 0) +
                    ((lcr_ & LCR_TWO_STOP) ? 2 : 1);
    // 16 reference clocks per bit.
    return sim_time((unsigned __int128)(bits * 16 * div) * SEC / clock_hz_);
}

void uart_model::set_clock_hz(uint64_t hz) { clock_hz_ = hz; }

uint32_t uart_model::iir() const
{
    if ((ier_ & IER_RX_DATA) && data_ready_)
        return IIR_RX_DATA;
    if ((ier_ & IER_TX_EMPTY) && tx_irq_)
        return IIR_TX_EMPTY;
    return IIR_NONE;
}

void uart_model::update_irq()
{
    bool level = iir() != IIR_NONE;
    if (level == irq_level_)
        return;
    irq_level_ = level;
    if (irq_)
        irq_(level);
}

void uart_model::peer_changed()
{
    clock_cancel(pump_ev_);
    pump_ev_ = 0;
    rx_ = rx_wait::unplugged;
    resume();
}

// Modem control: the RTS output the connector shows the peer. A handshaking peer held by a low
// RTS answered RX_NONE, so RTS going high asks it again.
void uart_model::set_mcr(uint32_t value)
{
    if (value & ~(MCR_DTR | MCR_RTS | MCR_AFE))
        bus_fault(*this, "modem control bit that is not modelled", UART_MCR, value);
    const bool was = rts();
    mcr_ = value;
    connector_.rts_ = rts();
    if (!was && rts())
        peer_ready();
}

void uart_model::peer_ready()
{
    if (rx_ == rx_wait::peer)
        resume();
}

// The next byte comes one character time from now, when nothing holds the line back.
void uart_model::resume()
{
    if (rx_ == rx_wait::scheduled || rx_ == rx_wait::end)
        return;
    if (!connector_.peer()) {
        rx_ = rx_wait::unplugged;
        return;
    }
    sim_time t = char_time();
    if (t == 0) {
        rx_ = rx_wait::baud;
        return;
    }
    rx_ = rx_wait::scheduled;
    pump_ev_ = clock_in(t, [this] { pump(); });
}

void uart_model::pump()
{
    pump_ev_ = 0;
    rx_ = rx_wait::unplugged;
    serial_peer* peer = connector_.peer();
    if (!peer)
        return;
    if (data_ready_) {
        rx_ = rx_wait::full; // the peer waits until the receive register is read
        return;
    }
    if (char_time() == 0) {
        rx_ = rx_wait::baud;
        return;
    }
    int r = peer->receive();
    if (r == serial_peer::RX_END) {
        rx_ = rx_wait::end;
        return;
    }
    if (r == serial_peer::RX_NONE) {
        rx_ = rx_wait::peer;
        return;
    }
    rbr_ = uint8_t(r);
    data_ready_ = true;
    update_irq();
    resume();
}

uint32_t uart_model::read32(uint32_t offset)
{
    switch (offset) {
    case UART_DATA:
        if (lcr_ & LCR_DLAB)
            return dll_;
        if (data_ready_) {
            data_ready_ = false;
            update_irq();
            if (rx_ == rx_wait::full)
                resume();
        }
        return rbr_;
    case UART_IER: return (lcr_ & LCR_DLAB) ? dlm_ : ier_;
    case UART_IIR: {
        uint32_t v = iir();
        if (v == IIR_TX_EMPTY) {
            tx_irq_ = false; // reading the identification acknowledges it
            update_irq();
        }
        return v;
    }
    case UART_LCR: return lcr_;
    case UART_MCR: return mcr_;
    case UART_LSR:
        // A program that polls the line (a loader without interrupts, which never lets the
        // machine idle) looks again for a byte its live peer has got since it last had none.
        if (rx_ == rx_wait::peer)
            resume();
        return LSR_THR_EMPTY | LSR_TX_EMPTY | (data_ready_ ? LSR_DATA_READY : 0);
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void uart_model::write32(uint32_t offset, uint32_t value)
{
    if (value > 0xff)
        bus_fault(*this, "write wider than its 8-bit register", offset, value);
    switch (offset) {
    case UART_DATA:
        if (lcr_ & LCR_DLAB) {
            dll_ = value;
            return;
        }
        if (serial_peer* peer = connector_.peer())
            peer->transmit(uint8_t(value));
        tx_irq_ = true; // sent at once: the holding register is empty again
        update_irq();
        return;
    case UART_IER:
        if (lcr_ & LCR_DLAB) {
            dlm_ = value;
            return;
        }
        if ((value & IER_TX_EMPTY) && !(ier_ & IER_TX_EMPTY))
            tx_irq_ = true;
        ier_ = value & (IER_RX_DATA | IER_TX_EMPTY | IER_LINE_STATUS | IER_MODEM_STATUS);
        update_irq();
        return;
    case UART_LCR:
        lcr_ = value;
        if (rx_ == rx_wait::baud) // a line waiting for its baud rate starts at the new one
            resume();
        return;
    case UART_MCR: set_mcr(value); return;
    default: bus_fault(*this, "write to an undefined register", offset, value);
    }
}

} // namespace sim
