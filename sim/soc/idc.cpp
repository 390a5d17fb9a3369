/*
 * Models an I2C master that acts on register writes at once but reports completion later. A
 * control or FIFO write runs start(), send(), receive() or stop() immediately, so the chip, the
 * status, the data register and the trace change before the write returns; done_after() then holds
 * busy_ for the bytes' wire time and fires the interrupt. START picks the bus and the chip, and
 * later bytes reuse that choice through cur_bus_, target_ and phase_. A driver sets the prescaler
 * before enabling the controller, and waits for the interrupt after each byte or chunk; a STOP on
 * its own raises none.
 */
#include "sim/soc/idc.h"

#include <cstdio>
#include <utility>

namespace sim {

namespace {

std::string hex2(uint8_t b)
{
    char s[4];
    std::snprintf(s, sizeof s, "%02x", b);
    return s;
}

// The top five bits 11110 mark the first byte of a 10-bit address: 0xf0 to 0xf7 match, 0xf8 does
// not.
bool is_addr10_header(uint8_t byte) { return (byte & 0xf8) == 0xf0; }

} // namespace

idc_model::idc_model(std::function<void()> irq, std::function<uint32_t()> periph_hz,
                     std::function<bool()> ddc_selected)
    : irq_(std::move(irq)), periph_hz_(std::move(periph_hz)), ddc_selected_(std::move(ddc_selected))
{
}

// A pending completion event captures this, so it must not outlive the model.
idc_model::~idc_model() { clock_cancel(ev_); }

void idc_model::attach(unsigned bus, uint8_t address7, i2c_slave* chip)
{
    if (bus >= IDC_BUSES)
        return;
    // The map stores bare pointers, so a chip must outlive its entry; a second chip at the same
    // address replaces the first.
    if (chip)
        chips_[bus][address7 & 0x7f] = chip;
    else
        chips_[bus].erase(address7 & 0x7f);
}

uint32_t idc_model::bus_hz() const
{
    // Low byte 0x0d and high byte 0x01 make 269; a 108 MHz clock then gives 108000000 / (4 * 270)
    // = 100000 Hz.
    uint32_t presc = (presc_lo_ & 0xff) | (presc_hi_ & 0xff) << 8;
    return periph_hz_() / (4 * (presc + 1));
}

sim_time idc_model::byte_time() const
{
    uint32_t hz = bus_hz();
    // A peripheral clock below the divisor makes bus_hz() 0; the byte then takes nine seconds, as
    // at 1 Hz, instead of dividing by zero.
    return hz ? 9 * SEC / hz : 9 * SEC;
}

std::string idc_model::trace(unsigned bus) const
{
    std::string s;
    if (bus >= IDC_BUSES)
        return s;
    for (const auto& t : trace_[bus]) {
        if (!s.empty())
            s += ' ';
        s += t;
    }
    return s;
}

std::string idc_model::trace_take(unsigned bus)
{
    std::string s = trace(bus);
    if (bus < IDC_BUSES)
        trace_[bus].clear();
    return s;
}

std::vector<idc_fifo_chunk> idc_model::fifo_chunks_take()
{
    std::vector<idc_fifo_chunk> c;
    c.swap(chunks_);
    return c;
}

// Tokens go to the bus chosen at the last START, so switching the pin in mid-transfer does not
// split the trace.
void idc_model::note(const std::string& token) { trace_[cur_bus_].push_back(token); }

uint32_t idc_model::read32(uint32_t offset)
{
    switch (offset) {
    case IDC_ENABLE: return enable_;
    case IDC_DATA: return data_;
    case IDC_STATUS: return status_;
    case IDC_PRESC_LO: return presc_lo_;
    case IDC_PRESC_HI: return presc_hi_;
    default: bus_fault(*this, "read of an undefined register", offset, 0);
    }
}

void idc_model::write32(uint32_t offset, uint32_t value)
{
    switch (offset) {
    case IDC_ENABLE:
        if (value > 1)
            bus_fault(*this, "enable other than 0 or 1", offset, value);
        enable_ = value;
        return;
    case IDC_CONTROL:
        if (!enable_)
            bus_fault(*this, "control written while the controller is off", offset, value);
        control(value);
        return;
    case IDC_DATA: data_ = value & 0xff; return;
    case IDC_PRESC_LO:
    case IDC_PRESC_HI:
        // The bus clock may only change while the controller is off.
        if (enable_)
            bus_fault(*this, "prescaler written while the controller is on", offset, value);
        (offset == IDC_PRESC_LO ? presc_lo_ : presc_hi_) = value & 0xff;
        return;
    case IDC_FIFO_CTRL:
        if (!enable_)
            bus_fault(*this, "FIFO control written while the controller is off", offset, value);
        fifo_control(value);
        return;
    case IDC_FIFO_DATA:
        // The 63rd byte still fits, the 64th faults.
        if (fifo_.size() >= IDC_FIFO_DEPTH)
            bus_fault(*this, "FIFO data written to a full FIFO", offset, value);
        fifo_.push_back(uint8_t(value));
        return;
    default: bus_fault(*this, "write of an undefined register", offset, value);
    }
}

void idc_model::control(uint32_t value)
{
    if (busy_)
        bus_fault(*this, "control written while a byte is on the wire", IDC_CONTROL, value);
    if (value == IDC_CTL_STOP) {
        stop();
        return;
    }
    if (value == IDC_CTL_START) {
        fifo_mode_ = false;
        if (connected_)
            start(uint8_t(data_));
        done_after(1);
        return;
    }
    if (value != IDC_CTL_CONTINUE && value != IDC_CTL_LAST)
        bus_fault(*this, "undefined control code", IDC_CONTROL, value);
    // In FIFO mode the chunk is sent by the FIFO control; these writes only step the sequence.
    if (fifo_mode_)
        return;
    if (connected_) {
        // After a read START the control code only chooses the acknowledge; otherwise the byte is
        // sent, and LAST is a fault.
        if (phase_ == phase::reading)
            data_ = receive(value == IDC_CTL_CONTINUE);
        else if (value == IDC_CTL_CONTINUE)
            send(uint8_t(data_));
        else
            bus_fault(*this, "receive without a read address", IDC_CONTROL, value);
    }
    done_after(1);
}

void idc_model::fifo_control(uint32_t value)
{
    if (busy_)
        bus_fault(*this, "FIFO control written while a chunk is on the wire", IDC_FIFO_CTRL, value);
    switch (value) {
    case IDC_FIFO_BEGIN:
        fifo_mode_ = true;
        fifo_start_ = true;
        // Bytes must be queued after BEGIN, since whatever was queued earlier is dropped here.
        fifo_.clear();
        return;
    case IDC_FIFO_SEND:
    case IDC_FIFO_SEND_STOP: {
        if (!fifo_mode_)
            bus_fault(*this, "FIFO send outside a FIFO transfer", IDC_FIFO_CTRL, value);
        unsigned n = unsigned(fifo_.size());
        // Recorded ahead of the connection check and with the queued count, so a refused or
        // disconnected chunk is still listed in full.
        chunks_.push_back({n, value});
        if (connected_) {
            size_t i = 0;
            // An empty first chunk leaves fifo_start_ set, so START goes out with the first chunk
            // that has bytes.
            if (fifo_start_ && !fifo_.empty()) {
                start(fifo_[i++]);
                fifo_start_ = false;
                // A 10-bit header names no chip yet and leaves the status clear, so its second
                // byte must go out before the NACK test below.
                if (phase_ == phase::addr10 && i < fifo_.size())
                    send(fifo_[i++]);
            }
            // status_ lasts across chunks: after a refusal, later chunks send no bytes until a new
            // START clears it.
            if (status_ & IDC_ST_NACK)
                i = fifo_.size(); // nobody answered the address
            for (; i < fifo_.size(); ++i)
                if (!send(fifo_[i]))
                    break; // the chip refused: the rest of the chunk stays off the wire
            if (value == IDC_FIFO_SEND_STOP)
                stop();
        }
        fifo_.clear();
        // Time is charged for the bytes queued, even those kept off the wire; an empty chunk
        // counts as one byte so that its interrupt still takes time.
        done_after(n ? n : 1);
        return;
    }
    default: bus_fault(*this, "undefined FIFO control code", IDC_FIFO_CTRL, value);
    }
}

void idc_model::start(uint8_t byte)
{
    cur_bus_ = bus();
    status_ = 0;
    if (is_addr10_header(byte) && !(byte & 1)) {
        // 10-bit address: the chip is named by the next byte.
        addr10_hi_ = byte;
        target_ = nullptr;
        phase_ = phase::addr10;
        note("S" + hex2(byte));
        return;
    }
    // A 10-bit header with the read bit set, such as 0xf5, skips the lookup and keeps the target_
    // found by the preceding write address. For a 7-bit address, 0x30 >> 1 looks up 0x18.
    if (!is_addr10_header(byte)) {
        auto it = chips_[cur_bus_].find(byte >> 1);
        target_ = it == chips_[cur_bus_].end() ? nullptr : it->second;
    }
    bool read = byte & 1;
    bool ack = target_ && target_->i2c_start(read);
    if (!ack) {
        target_ = nullptr;
        status_ |= IDC_ST_NACK;
    }
    // Set even when nobody answered, so a receive after a refused read address yields 0xff rather
    // than a fault.
    phase_ = read ? phase::reading : phase::writing;
    note("S" + hex2(byte) + (ack ? "" : "!"));
}

bool idc_model::send(uint8_t byte)
{
    if (phase_ == phase::addr10) {
        // Header 0xf4 and byte 0x12 give 0x400 | 2 << 8 | 0x12 = 0x612; bit 10 keeps these keys
        // apart from the 7-bit ones.
        unsigned key = 0x400u | ((addr10_hi_ >> 1) & 3u) << 8 | byte;
        auto it = chips_[cur_bus_].find(key);
        target_ = it == chips_[cur_bus_].end() ? nullptr : it->second;
        bool ack = target_ && target_->i2c_start(false);
        if (!ack)
            target_ = nullptr;
        phase_ = phase::writing;
        status_ = ack ? 0 : IDC_ST_NACK;
        note(hex2(byte) + (ack ? "" : "!"));
        return ack;
    }
    // A refused data byte leaves target_ in place, unlike a refused address, so the chip still
    // sees the STOP.
    bool ack = target_ && target_->i2c_write(byte);
    status_ = ack ? 0 : IDC_ST_NACK;
    note(hex2(byte) + (ack ? "" : "!"));
    return ack;
}

uint8_t idc_model::receive(bool more)
{
    // Nobody drives the wire: the pull-ups read as ones.
    uint8_t b = target_ ? target_->i2c_read(more) : 0xff;
    status_ = 0;
    note("r" + hex2(b) + (more ? "" : "."));
    return b;
}

void idc_model::stop()
{
    if (!connected_)
        return;
    if (target_)
        target_->i2c_stop();
    // From here a byte sent without a new START finds no target_ and is not acknowledged.
    target_ = nullptr;
    phase_ = phase::idle;
    note("P");
}

void idc_model::done_after(unsigned bytes)
{
    if (!connected_)
        return; // no clock on the wire: the byte never completes
    busy_ = true;
    ev_ = clock_in(byte_time() * bytes, [this] {
        // Both are reset before irq_(), so a handler may issue the next byte at once; resetting
        // them afterwards would wipe out the event it had just scheduled.
        ev_ = 0;
        busy_ = false;
        irq_();
    });
}

} // namespace sim
