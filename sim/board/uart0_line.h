// The board's UART 0 line: one receive wire shared by the console and the GPS module, as on the
// board, plus bytes the world types into it.
//
// The line merges whole sentences: once the GPS module has begun a sentence it finishes it before
// anything else reaches the UART, and between sentences typed and console bytes go first. So the
// firmware sees the GPS's lines intact and the console's keys in between. Typed and console
// bytes keep to the UART's RTS handshake, as a terminal set for it does. The GPS talks only
// while it is powered and playing a route, and the monitor can pause it (gps pause) to give the
// shell the line alone.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sim/soc/uart.h"

namespace sim {

class gps_module;

class uart0_line final : public serial_peer {
public:
    explicit uart0_line(gps_module& gps) : gps_(gps) {}

    // The console behind the line (nullptr: none); transmitted bytes go to it.
    void set_console(serial_peer* console) { console_ = console; }
    serial_peer* console() const { return console_; }
    // Bytes the world types into the line (machine context).
    void type(const std::string& bytes);

    void transmit(uint8_t byte) override;
    int receive() override;

private:
    gps_module& gps_;
    serial_peer* console_ = nullptr;
    std::deque<uint8_t> typed_;
    bool console_ended_ = false;
};

} // namespace sim
