#include "sim/board/uart0_line.h"

#include "sim/board/gps_module.h"

namespace sim {

void uart0_line::type(const std::string& bytes)
{
    typed_.insert(typed_.end(), bytes.begin(), bytes.end());
    uart_peer_ready(0);
}

void uart0_line::transmit(uint8_t byte)
{
    if (console_)
        console_->transmit(byte);
}

int uart0_line::receive()
{
    if (gps_.mid_sentence() && gps_.has_byte())
        return gps_.next_byte();
    // The console's terminal keeps to the UART's handshake: its keys wait while the receiver has
    // no room (the UART raises RTS again when it has). The GPS module has no handshake.
    if (!uart_connector(0).request_to_send())
        return gps_.has_byte() ? gps_.next_byte() : RX_NONE;
    if (!typed_.empty()) {
        const uint8_t b = typed_.front();
        typed_.pop_front();
        return b;
    }
    if (console_ && !console_ended_) {
        const int r = console_->receive();
        if (r >= 0)
            return r;
        if (r == RX_END)
            console_ended_ = true;
    }
    if (gps_.has_byte())
        return gps_.next_byte();
    // The GPS or the world may still talk: the line is never at its end.
    return RX_NONE;
}

} // namespace sim
