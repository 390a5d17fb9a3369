// The SPI master (controller 0) at 0x70002000: 16-entry transmit and receive FIFOs, up to eight
// slaves by chip select, Motorola SPI, TI synchronous serial and National Microwire frames.
//
// Writing a non-zero slave select starts shifting: one frame per frame time at the programmed
// divider of the SPI clock. What each slave receives is recorded per slave select (the tests'
// trace); a slave answers with the frames queued for it (zeros when none). Transmit only sends
// without receiving; receive only clocks out control 1 + 1 frames, starting with the first frame
// in the transmit FIFO.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t SPI_BASE = 0x70002000;
inline constexpr uint32_t SPI_SIZE = 0x1000;
inline constexpr unsigned SPI_SLAVES = 8;
inline constexpr unsigned SPI_FIFO_DEPTH = 16;

enum spi_reg : uint32_t {
    SPI_CTRL0 = 0x00,     // rw: bits 0-3 dfs, 4-5 format, 6 phase, 7 polarity, 8-9 mode, 12-15 cfs
    SPI_CTRL1 = 0x04,     // rw: frames to receive - 1
    SPI_ENABLE = 0x08,    // rw
    SPI_MW_CTRL = 0x0c,   // rw: Microwire
    SPI_SELECT = 0x10,    // rw: bit n selects slave n; non-zero starts
    SPI_BAUD = 0x14,      // rw: divider, even
    SPI_TX_THR = 0x18,    // rw
    SPI_RX_THR = 0x1c,    // rw
    SPI_TX_LEVEL = 0x20,  // r
    SPI_RX_LEVEL = 0x24,  // r
    SPI_STATUS = 0x28,    // r: bit 0 busy, bit 1 tx not full, bit 3 rx not empty
    SPI_INT_MASK = 0x2c,  // rw
    SPI_INT_STATUS = 0x30, // r: bit 1 tx overflow, bit 3 rx overflow
    SPI_INT_CLEAR = 0x48, // r: clears the interrupt status
    SPI_DATA = 0x60,      // rw: FIFO access
};
inline constexpr uint32_t SPI_ST_BUSY = 1u << 0;
inline constexpr uint32_t SPI_ST_TX_NOT_FULL = 1u << 1;
inline constexpr uint32_t SPI_ST_RX_NOT_EMPTY = 1u << 3;
inline constexpr uint32_t SPI_INT_TX_OVERFLOW = 1u << 1;
inline constexpr uint32_t SPI_INT_RX_OVERFLOW = 1u << 3;

class spi_model final : public bus_device {
public:
    // ssi_hz gives the SPI clock the divider divides.
    explicit spi_model(std::function<uint32_t()> ssi_hz);
    ~spi_model() override;

    const char* name() const override { return "spi"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // Frames each slave received, in order; take also clears.
    const std::vector<uint16_t>& received(unsigned slave) const { return rx_log_.at(slave); }
    std::vector<uint16_t> received_take(unsigned slave);
    // Frames a slave sends back, one per frame clocked while it is selected.
    void queue_reply(unsigned slave, std::vector<uint16_t> frames);
    // Control 0 as the last transfer to the slave saw it (frame size and mode checks).
    uint32_t ctrl0_seen(unsigned slave) const { return ctrl0_seen_.at(slave); }
    sim_time frame_time() const;
    // A chip on a slave select: sees every frame sent to it with the control 0 in force (its
    // frame size and mode), after the frame has been recorded.
    void attach(unsigned slave, std::function<void(uint16_t frame, uint32_t ctrl0)> chip)
    {
        chips_.at(slave) = std::move(chip);
    }

private:
    int selected() const;
    void schedule();
    void shift();
    uint32_t mode() const { return (ctrl0_ >> 8) & 3; }
    uint16_t frame_mask() const { return uint16_t((1u << ((ctrl0_ & 0xf) + 1)) - 1); }

    std::function<uint32_t()> ssi_hz_;
    uint32_t ctrl0_ = 0, ctrl1_ = 0, enable_ = 0, mw_ = 0, select_ = 0, baud_ = 0;
    uint32_t tx_thr_ = 0, rx_thr_ = 0, int_mask_ = 0, int_status_ = 0;
    std::deque<uint16_t> tx_, rx_;
    uint32_t rx_left_ = 0; // receive-only frames still to clock
    bool shifting_ = false;
    event_id ev_ = 0;
    std::array<std::vector<uint16_t>, SPI_SLAVES> rx_log_;
    std::array<std::deque<uint16_t>, SPI_SLAVES> replies_;
    std::array<uint32_t, SPI_SLAVES> ctrl0_seen_{};
    std::array<std::function<void(uint16_t, uint32_t)>, SPI_SLAVES> chips_;
};

} // namespace sim
