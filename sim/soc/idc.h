// The I2C master controller (IDC) at 0x70003000: one controller driving two buses, the board's
// device bus (0) and the display data channel (1), which is the same controller reached with
// GPIO pin 87 switched to its hardware function. Every byte (or FIFO chunk) takes its time on the
// wire at the programmed bus clock and is reported with a pulse on interrupt line 19.
//
// Chips attach per bus at their 7-bit address (sim/soc/i2c_slave.h). An address nobody answers
// is not acknowledged; the status word shows it. A disconnected controller never completes a
// byte, so no interrupt comes (the drivers' time-out path). Tests read the wire as a trace per
// bus: "S30" START with address byte 0x30, "05" a byte written, "r12" a byte read and
// acknowledged, "r12." the last byte read, "P" STOP; "!" marks a byte nobody acknowledged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"
#include "sim/soc/i2c_slave.h"

namespace sim {

inline constexpr uint32_t IDC_BASE = 0x70003000;
inline constexpr uint32_t IDC_SIZE = 0x1000;
inline constexpr unsigned IDC_IRQ_LINE = 19;
inline constexpr unsigned IDC_BUSES = 2;
inline constexpr unsigned IDC_DDC_PIN = 87; // hardware function: bus 1
inline constexpr unsigned IDC_FIFO_DEPTH = 63;

enum idc_reg : uint32_t {
    IDC_ENABLE = 0x00,    // rw: 0 off, 1 on
    IDC_CONTROL = 0x04,   // w: IDC_CTL_* below
    IDC_DATA = 0x08,      // rw: byte to send / byte received
    IDC_STATUS = 0x0c,    // r: bit 0 the last byte was not acknowledged
    IDC_PRESC_LO = 0x10,  // rw: prescaler low byte
    IDC_PRESC_HI = 0x14,  // rw: prescaler high byte
    IDC_FIFO_CTRL = 0x18, // w: IDC_FIFO_* below
    IDC_FIFO_DATA = 0x1c, // w: a byte queued for a FIFO-mode write
};
inline constexpr uint32_t IDC_CTL_CONTINUE = 0; // send the data byte, or receive one and acknowledge
inline constexpr uint32_t IDC_CTL_LAST = 1;     // receive the last byte without acknowledge
inline constexpr uint32_t IDC_CTL_START = 4;    // START, then send the data byte (an address)
inline constexpr uint32_t IDC_CTL_STOP = 8;
inline constexpr uint32_t IDC_FIFO_BEGIN = 4;    // a FIFO transfer starts: next chunk opens with START
inline constexpr uint32_t IDC_FIFO_SEND = 2;     // send the queued bytes, more follow
inline constexpr uint32_t IDC_FIFO_SEND_STOP = 0x0a; // send the queued bytes, then STOP
inline constexpr uint32_t IDC_ST_NACK = 1u << 0;

// One FIFO chunk as the driver handed it over: the bytes queued (address and sub-address
// included) and the FIFO control code that sent them.
struct idc_fifo_chunk {
    unsigned bytes;
    uint32_t control;
    bool operator==(const idc_fifo_chunk&) const = default;
};

class idc_model final : public bus_device {
public:
    // irq pulses line 19; periph_hz gives the peripheral clock the prescaler divides;
    // ddc_selected tells whether pin 87 carries the controller to bus 1.
    idc_model(std::function<void()> irq, std::function<uint32_t()> periph_hz,
              std::function<bool()> ddc_selected);
    ~idc_model() override;

    const char* name() const override { return "idc"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Board side: plugs chip in at the 7-bit address of bus (nullptr unplugs).
    void attach(unsigned bus, uint8_t address7, i2c_slave* chip);
    // Board side: false cuts the controller from its buses (no byte ever completes).
    void set_connected(bool on) { connected_ = on; }

    // The wire as the test trace; trace_take also clears it.
    std::string trace(unsigned bus) const;
    std::string trace_take(unsigned bus);
    // The FIFO chunks sent since the last call, in order; the call clears them.
    std::vector<idc_fifo_chunk> fifo_chunks_take();
    // The bus clock the prescaler gives now, in Hz.
    uint32_t bus_hz() const;
    // Time of one byte (8 bits and the acknowledge) at the current bus clock.
    sim_time byte_time() const;

private:
    enum class phase { idle, addr10, writing, reading };

    unsigned bus() const { return ddc_selected_() ? 1u : 0u; }
    void control(uint32_t value);
    void fifo_control(uint32_t value);
    void start(uint8_t byte);
    bool send(uint8_t byte);
    uint8_t receive(bool more);
    void stop();
    void done_after(unsigned bytes);
    void note(const std::string& token);

    std::function<void()> irq_;
    std::function<uint32_t()> periph_hz_;
    std::function<bool()> ddc_selected_;
    std::array<std::map<unsigned, i2c_slave*>, IDC_BUSES> chips_;
    std::array<std::vector<std::string>, IDC_BUSES> trace_;
    uint32_t enable_ = 0, data_ = 0, status_ = 0, presc_lo_ = 0, presc_hi_ = 0;
    bool connected_ = true;
    bool busy_ = false;
    phase phase_ = phase::idle;
    unsigned cur_bus_ = 0;
    uint8_t addr10_hi_ = 0; // first byte of a 10-bit address
    i2c_slave* target_ = nullptr;
    bool fifo_mode_ = false, fifo_start_ = false;
    std::vector<uint8_t> fifo_;
    std::vector<idc_fifo_chunk> chunks_;
    event_id ev_ = 0;
};

} // namespace sim
