// The SD/MMC host controller at 0x60002000, laid out like the SD Host Controller Standard:
// SDMA address, block size/count, argument, transfer mode/command, response, present state,
// host/power/clock/time-out/reset control, interrupt status and enables, capabilities. One
// controller reaches two sockets (the SD socket and the SDIO socket) through the flash I/O pins;
// the socket the pins are routed to is the card on the bus.
//
// The register bus is 32 bits wide, so the standard's 8- and 16-bit registers are reached as the
// bytes and halves of their 32-bit words (little-endian lanes). A write to the word at 0x0c writes
// the transfer mode and the command together and starts the command; a write to 0x30 clears the
// normal (low half) and error (high half) status bits written as 1; 0x2c holds clock control,
// time-out control (bits 16-19) and software reset (bits 24-26, self-clearing).
//
// Data moves only by SDMA through the DRAM window, a block at a time at the bus clock and width,
// pausing with a DMA interrupt at each SDMA buffer boundary until the driver writes the next
// address. Multi-block transfers may end with the automatic CMD12. Strict: an undefined offset,
// a write to a read-only register, a command while the lines are busy or the clock is stopped,
// a PIO data phase or an SDMA address outside DRAM stop the machine with the offset and value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/soc/sd_slot.h"
#include "sim/machine/clock.h"
#include "sim/soc/bus.h"

namespace sim {

inline constexpr uint32_t SD_HOST_BASE = 0x60002000u;
inline constexpr uint32_t SD_HOST_SIZE = 0x100u;
inline constexpr unsigned SD_HOST_IRQ_LINE = 18;
inline constexpr unsigned SD_CD_IRQ_LINE = 24; // card-detect change of the SD socket
inline constexpr unsigned SD_CD_GPIO = 67;     // card-detect level of the SD socket, 0 = card in

enum sd_host_reg : uint32_t {
    SDH_SDMA_ADDR = 0x00,  // rw: SDMA address; reads what was last written
    SDH_BLOCK = 0x04,      // rw: block size (bits 0-11, boundary 12-14) | block count << 16
    SDH_ARG = 0x08,        // rw
    SDH_CMD = 0x0c,        // rw: transfer mode | command << 16; a write starts the command
    SDH_RESP0 = 0x10,      // r: response bits 39..8 (R2: 39..8, 71..40, 103..72, 127..104)
    SDH_RESP1 = 0x14,
    SDH_RESP2 = 0x18,
    SDH_RESP3 = 0x1c,      // also the automatic CMD12's response
    SDH_BUFFER = 0x20,     // PIO data port: not wired on this chip
    SDH_PRESENT = 0x24,    // r
    SDH_HOST_CTRL = 0x28,  // rw: host control | power control << 8 | block gap << 16 | wake-up << 24
    SDH_CLOCK = 0x2c,      // rw: clock control | time-out << 16 | software reset << 24
    SDH_INT_STATUS = 0x30, // rw1c: normal | error << 16
    SDH_INT_STATUS_EN = 0x34,
    SDH_INT_SIGNAL_EN = 0x38,
    SDH_ACMD12_ERR = 0x3c, // r: automatic CMD12 error status (low half); host control 2 (high)
    SDH_CAPS = 0x40,       // r
    SDH_CAPS_HI = 0x44,    // r
    SDH_MAX_CURRENT = 0x48, // r
    SDH_FORCE_EVENT = 0x50, // w: auto CMD12 error (low) | error status (high) bits to raise
    SDH_VERSION = 0xfc,    // r: slot interrupt status | host controller version << 16
};

// Present state.
inline constexpr uint32_t SDH_PS_CMD_INHIBIT = 1u << 0;
inline constexpr uint32_t SDH_PS_DAT_INHIBIT = 1u << 1;
inline constexpr uint32_t SDH_PS_DAT_ACTIVE = 1u << 2;
inline constexpr uint32_t SDH_PS_WRITE_ACTIVE = 1u << 8;
inline constexpr uint32_t SDH_PS_READ_ACTIVE = 1u << 9;
inline constexpr uint32_t SDH_PS_CARD_INSERTED = 1u << 16;
inline constexpr uint32_t SDH_PS_CARD_STABLE = 1u << 17;
inline constexpr uint32_t SDH_PS_CARD_DETECT = 1u << 18;
inline constexpr uint32_t SDH_PS_WRITE_PROTECT = 1u << 19; // 1 = the tab is on "lock"

// Normal interrupt status bits.
inline constexpr uint32_t SDH_INT_CMD_DONE = 1u << 0;
inline constexpr uint32_t SDH_INT_XFER_DONE = 1u << 1;
inline constexpr uint32_t SDH_INT_BLOCK_GAP = 1u << 2;
inline constexpr uint32_t SDH_INT_DMA = 1u << 3;
inline constexpr uint32_t SDH_INT_CARD_INSERT = 1u << 6;
inline constexpr uint32_t SDH_INT_CARD_REMOVE = 1u << 7;
inline constexpr uint32_t SDH_INT_CARD_INT = 1u << 8;
inline constexpr uint32_t SDH_INT_ERROR = 1u << 15;
// Error interrupt status bits.
inline constexpr uint32_t SDH_ERR_CMD_TIMEOUT = 1u << 0;
inline constexpr uint32_t SDH_ERR_CMD_CRC = 1u << 1;
inline constexpr uint32_t SDH_ERR_CMD_END_BIT = 1u << 2;
inline constexpr uint32_t SDH_ERR_CMD_INDEX = 1u << 3;
inline constexpr uint32_t SDH_ERR_DATA_TIMEOUT = 1u << 4;
inline constexpr uint32_t SDH_ERR_DATA_CRC = 1u << 5;
inline constexpr uint32_t SDH_ERR_DATA_END_BIT = 1u << 6;
inline constexpr uint32_t SDH_ERR_AUTO_CMD12 = 1u << 8;
// Transfer mode bits.
inline constexpr uint32_t SDH_MODE_DMA = 1u << 0;
inline constexpr uint32_t SDH_MODE_BLOCK_COUNT = 1u << 1;
inline constexpr uint32_t SDH_MODE_AUTO_CMD12 = 1u << 2;
inline constexpr uint32_t SDH_MODE_READ = 1u << 4;
inline constexpr uint32_t SDH_MODE_MULTI = 1u << 5;

// Capabilities: 48 MHz time-out clock and base clock, 2048-byte blocks, SDMA, high speed,
// 3.3 V and 3.0 V.
inline constexpr uint32_t SDH_CAP_3V3 = 1u << 24;
inline constexpr uint32_t SDH_CAP_3V0 = 1u << 25;
inline constexpr uint32_t SDH_CAP_1V8 = 1u << 26;
inline constexpr uint32_t SD_HOST_DEFAULT_CAPS = 0x30u | 0x80u | (48u << 8) | (2u << 16) | (1u << 21) |
                                                 (1u << 22) | SDH_CAP_3V3 | SDH_CAP_3V0;

struct sd_host_handles {
    std::function<void(bool)> irq;                               // interrupt line 18
    std::function<void(unsigned slot, bool present)> card_detect; // detect switch levels (also at start)
    std::function<void(unsigned slot)> detect_edge;               // a detect switch changed
    std::array<sd_socket*, 2> sockets{};                          // 0: SD socket, 1: SDIO socket
    std::function<uint32_t()> base_clock_hz;                      // the clock block's SD clock
    std::function<int()> routed_slot;                             // socket on the pins, -1 none
    uint32_t caps = SD_HOST_DEFAULT_CAPS;
};

class sd_host final : public bus_device {
public:
    explicit sd_host(sd_host_handles h);
    ~sd_host() override;

    const char* name() const override { return "sd_host"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    sd_socket* socket(unsigned slot) const { return slot < 2 ? h_.sockets[slot] : nullptr; }
    // No bus time for commands and data (benchmarks measure the software around them).
    void set_instant(bool on) { instant_ = on; }
    // The SD clock the controller drives now (0 when stopped).
    uint32_t sd_clock_hz() const;

private:
    struct transfer {
        bool active = false;
        bool read = false;
        bool auto12 = false;
        uint32_t blksz = 0;
        uint32_t left = 0;
        uint32_t cursor = 0;
        bool first = true;
        bool paused = false;
        unsigned slot = 0;
    };

    sd_slot_card* card_on_bus(unsigned* slot = nullptr) const;
    sd_bus bus() const;
    sim_time bits_time(uint64_t bits) const;
    sim_time timeout_time() const;
    uint32_t power_mv() const;
    void apply_power();
    void socket_changed(unsigned slot, bool present);

    void start_command(uint32_t value);
    void finish_command(unsigned index, uint32_t arg, unsigned resp_type, bool crc, bool idx, bool data);
    void next_block();
    void block_done_read();
    void after_write_busy();
    void finish_data();
    void data_error(uint32_t err, sim_time after = 0);
    void busy_then_done(sim_time busy);
    void dma_resume(uint32_t addr);

    void raise(uint32_t normal, uint32_t error = 0);
    void update_irq();
    void software_reset(uint32_t bits);
    void cancel_command();
    void cancel_data();

    sd_host_handles h_;
    bool instant_ = false;

    uint32_t sdma_ = 0, block_ = 0, arg_ = 0, cmd_ = 0;
    bool draining_ = false;      // instant blocks moving in next_block's loop
    bool another_block_ = false; // a block asked for while the loop runs
    std::array<uint32_t, 4> resp_{};
    uint32_t host_ctrl_ = 0, clock_ = 0;
    uint32_t normal_ = 0, error_ = 0;
    uint32_t status_en_ = 0, signal_en_ = 0;
    uint32_t acmd12_err_ = 0, host_ctrl2_ = 0;
    uint32_t present_ = 0; // inhibit and activity bits
    bool line_ = false;
    bool powered_ = false;

    transfer xf_;
    event_id cmd_ev_ = 0, data_ev_ = 0;
};


} // namespace sim
