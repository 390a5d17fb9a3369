// The UART: the 16550-style subset the camera's drivers use, with what is plugged into its
// connector (the console, later the GPS receiver) behind a small interface.
//
// Transmit is immediate: a byte written to the data register goes to the peer at once and the
// transmitter reads empty again. Receive runs in simulated time at the line's rate: the UART
// takes the next byte from its peer one character time (start, data, parity and stop bits at the
// programmed divisor) after the previous one, and holds back while its receive register is
// still full (a peer that waits for the line, so no byte from a file or pipe is lost).
//
// The modem control register carries the receiver's handshake: with flow control on (MCR_AFE)
// the UART's RTS output follows MCR_RTS, and a peer that honours it (the console's terminal, not
// the GPS module) sends only while it is high. A program that never turns flow control on (the
// state after reset) keeps RTS high, so its peers send freely.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t UART0_BASE = 0x70005000;
inline constexpr uint32_t UART_SIZE = 0x1000;
inline constexpr unsigned UART0_LINE = 9;
inline constexpr unsigned UART_PORTS = 1;
inline constexpr uint64_t UART_DEFAULT_CLOCK_HZ = 13'500'000; // 27 MHz / 2

enum uart_reg : uint32_t {
    UART_DATA = 0x00, // r: received byte; w: byte to send; divisor low byte while LCR_DLAB
    UART_IER = 0x04,  // rw: interrupt enable; divisor high byte while LCR_DLAB
    UART_IIR = 0x08,  // r: interrupt identification
    UART_LCR = 0x0c,  // rw: line control
    UART_MCR = 0x10,  // rw: modem control
    UART_LSR = 0x14,  // r: line status
};
inline constexpr uint32_t IER_RX_DATA = 0x01;
inline constexpr uint32_t IER_TX_EMPTY = 0x02;
inline constexpr uint32_t IER_LINE_STATUS = 0x04;
inline constexpr uint32_t IER_MODEM_STATUS = 0x08;
inline constexpr uint32_t IIR_NONE = 0x01;
inline constexpr uint32_t IIR_TX_EMPTY = 0x02;
inline constexpr uint32_t IIR_RX_DATA = 0x04;
inline constexpr uint32_t LCR_DATA_BITS = 0x03; // data bits - 5
inline constexpr uint32_t LCR_TWO_STOP = 0x04;
inline constexpr uint32_t LCR_PARITY = 0x08;
inline constexpr uint32_t LCR_DLAB = 0x80;
inline constexpr uint32_t MCR_DTR = 0x01;
inline constexpr uint32_t MCR_RTS = 0x02; // with MCR_AFE: the receiver has room
inline constexpr uint32_t MCR_AFE = 0x20; // flow control on: RTS follows MCR_RTS
inline constexpr uint32_t LSR_DATA_READY = 0x01;
inline constexpr uint32_t LSR_THR_EMPTY = 0x20;
inline constexpr uint32_t LSR_TX_EMPTY = 0x40;

// What is plugged into a UART. Called in the machine's context (on the thread holding the CPU).
class serial_peer {
public:
    static constexpr int RX_NONE = -1; // nothing to send now: the peer calls uart_peer_ready later
    static constexpr int RX_END = -2;  // nothing more, ever

    virtual ~serial_peer() = default;
    // A byte the UART sent.
    virtual void transmit(uint8_t byte) = 0;
    // The next byte the peer sends (0-255), RX_NONE or RX_END.
    virtual int receive() = 0;
};

class uart_model;

// A UART's connector on the board: what is plugged in outlives machines, and the UART model built
// for a machine is handed its connector and listens on it.
class serial_connector {
public:
    void attach(serial_peer* peer); // nullptr unplugs
    serial_peer* peer() const { return peer_; }
    // The peer, having answered RX_NONE, has a byte to send now (machine context).
    void peer_ready();
    // The UART's RTS output: false while its receiver asks a handshaking peer to hold.
    bool request_to_send() const { return rts_; }

private:
    friend class uart_model;
    serial_peer* peer_ = nullptr;
    uart_model* uart_ = nullptr;
    bool rts_ = true;
};
serial_connector& uart_connector(unsigned port);

// Plugs peer into UART port (nullptr unplugs).
void uart_attach(unsigned port, serial_peer* peer);
serial_peer* uart_peer(unsigned port);
// The peer of port, having answered RX_NONE, has a byte to send now. Machine context only (a
// host thread asks for it through machine_post).
void uart_peer_ready(unsigned port);

class uart_model final : public bus_device {
public:
    // irq(level) drives the UART's interrupt line.
    uart_model(serial_connector& connector, std::function<void(bool)> irq);
    ~uart_model() override;

    const char* name() const override { return "uart"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The UART's reference clock (the clock block's UART divider output).
    void set_clock_hz(uint64_t hz);
    // One character's time on the line now; 0 while the divisor is 0.
    sim_time char_time() const;
    // The peer was plugged or unplugged.
    void peer_changed();
    // The peer has a byte again after RX_NONE.
    void peer_ready();

private:
    // Why the receiver is not taking bytes from the peer right now.
    enum class rx_wait { scheduled, unplugged, baud, full, peer, end };

    uint32_t divisor() const { return dll_ | (dlm_ << 8); }
    bool rts() const { return !(mcr_ & MCR_AFE) || (mcr_ & MCR_RTS); }
    void set_mcr(uint32_t value);
    uint32_t iir() const;
    void update_irq();
    void resume();
    void pump();

    serial_connector& connector_;
    std::function<void(bool)> irq_;
    uint32_t dll_ = 0, dlm_ = 0, ier_ = 0, lcr_ = 0, mcr_ = 0;
    uint8_t rbr_ = 0;
    bool data_ready_ = false;
    bool tx_irq_ = false; // transmitter-empty interrupt pending
    bool irq_level_ = false;
    uint64_t clock_hz_ = UART_DEFAULT_CLOCK_HZ;
    event_id pump_ev_ = 0;
    rx_wait rx_ = rx_wait::unplugged;
};

} // namespace sim
