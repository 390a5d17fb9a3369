// The flash I/O controller at 0x60001000: the NAND flash controller, and the data path it shares
// with the SD host.
//
// Pins. The select register routes the flash I/O pins to one interface (bits 29:28: 0 NAND, 3 the
// SD controller); with the SD controller selected, control bit 0 picks its socket (clear: the SD
// socket, set: the SDIO socket).
//
// NAND commands. Reset, read ID, read status, erase and copy-back start with a write of the
// command word (the flash byte address OR the command code) after the command control word;
// they end with the command-done event (interrupt status bit 0, line 16), acknowledged by a write
// to 0x150. Page reads and programs start from the DMA control word (the select register with
// bit 31 set and the select bits 0): the data moves through the data port 0x60000000 on channel 0
// of the DMA engine, and they end with both the command-done event and the DMA-done event (the
// DMA status at 0x08c, line 17, acknowledged by a write to 0x08c). After each command the chip's
// status is in 0x140; a read ID leaves the four ID bytes in 0x144.
//
// The command control word says what a transfer covers: bit 27 the spare area (else the main
// area), bit 26 the ECC engine, whose area is bits 19:18 for a read and 17:16 for a program
// (bit 1 the main area, bit 0 the spare bytes), bit 20 a copy-back, bits 3:2 the chip-enable
// banks (0 one, 1 two, 2 four), bits 31:28 bits 35:32 of the byte address. A main-area byte
// address is (page * page size + column); a spare-area transfer addresses the page by its main
// byte address plus the column inside the spare. Transfers run on across pages.
//
// With the ECC engine on the main area, every 512-byte sector programmed gets the complement of
// its Hamming code in its spare group (bytes 8-10 of the sector's 16-byte group for 2048-byte
// pages, bytes 6-8 of the spare for 512-byte pages), and a read corrects one bad bit per sector;
// more makes the read fail (DMA status bit 26). With it on the spare, bytes 2-4 of each group
// (0-2 on small pages) are checked by a two-byte code in bytes 11-12 (9-10). A failed program
// or erase shows in the chip status (bit 0), not in the DMA status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/bus.h"
#include "sim/soc/dma.h"
#include "sim/soc/nand_bus.h"

namespace sim {

inline constexpr uint32_t FIO_BASE = 0x60001000u;
inline constexpr uint32_t FIO_SIZE = 0x1000u;
inline constexpr uint32_t FIO_DATA_PORT = 0x60000000u; // the DMA engine's end of the data path
inline constexpr unsigned FIO_CMD_IRQ_LINE = 16;
inline constexpr unsigned FIO_DMA_IRQ_LINE = 17;
inline constexpr unsigned FIO_DMA_CHANNEL = 0;
// The board's flash write-protect line: GPIO 39, asserted while driven low.
inline constexpr unsigned FIO_NAND_WP_GPIO = 39;

enum fio_reg : uint32_t {
    FIO_CONTROL = 0x000,    // rw: bit 0 SDIO socket (with the SD controller selected), 2-4 NAND
    FIO_INT_STATUS = 0x004, // r: bit 0 NAND command done, bits 1-2 further events
    FIO_SELECT = 0x080,     // rw: bits 29:28 the interface owning the pins; NAND DMA control
    FIO_DMA_ADDR = 0x084,   // rw: flash byte address (low word) of a page read or program
    FIO_DMA_STATUS = 0x08c, // rw: status of the last NAND transfer; a write acknowledges it
    FIO_CMD_CTRL = 0x120,   // rw: command control word
    FIO_CMD = 0x124,        // rw: command word; writing starts the command
    FIO_TIMING0 = 0x128,    // rw: six timing words, 0x128-0x13c
    FIO_TIMING5 = 0x13c,
    FIO_NAND_STATUS = 0x140, // r: the chip's status after the last command
    FIO_NAND_ID = 0x144,    // r: the ID word of the last read ID
    FIO_COPY_DEST = 0x148,  // rw: destination byte address of a copy-back
    FIO_REG_150 = 0x150,    // rw: a write acknowledges the NAND command-done event
    FIO_REG_1D0 = 0x1d0,    // rw: a write acknowledges event bit 1
    FIO_REG_24C = 0x24c,    // rw: a write acknowledges event bit 2
};
inline constexpr uint32_t FIO_CONTROL_SDIO = 1u << 0;
inline constexpr uint32_t FIO_SELECT_SHIFT = 28;
inline constexpr uint32_t FIO_SELECT_MASK = 3u << FIO_SELECT_SHIFT;
inline constexpr uint32_t FIO_SELECT_SD = 3;
inline constexpr uint32_t FIO_INT_NAND_DONE = 1u << 0;

// The select register as the NAND DMA control word.
inline constexpr uint32_t FIO_DMA_START = 1u << 31;
inline constexpr uint32_t FIO_DMA_TO_FLASH = 1u << 30; // a program (else a read)
inline constexpr uint32_t FIO_DMA_LEN_MASK = 0x003fffffu;

// DMA status bits.
inline constexpr uint32_t FIO_DMA_ST_DONE = 1u << 24;
inline constexpr uint32_t FIO_DMA_ST_PROG_ERR = 1u << 25; // kept clear: program faults are in the chip status
inline constexpr uint32_t FIO_DMA_ST_READ_ERR = 1u << 26; // a sector the ECC could not mend

// Command codes (low four bits of the command word).
enum fio_nand_cmd : uint32_t {
    FIO_NAND_RESET = 0x2,
    FIO_NAND_COPY_BACK = 0x7,
    FIO_NAND_ERASE = 0x9,
    FIO_NAND_READ_ID = 0xa,
    FIO_NAND_READ_STATUS = 0xc,
    FIO_NAND_READ = 0xe,    // started from the DMA control word, not the command word
    FIO_NAND_PROGRAM = 0xf, // likewise
};

// Command control word bits.
inline constexpr uint32_t FIO_CC_BANKS_SHIFT = 2;
inline constexpr uint32_t FIO_CC_BANKS_MASK = 3u << FIO_CC_BANKS_SHIFT;
inline constexpr uint32_t FIO_CC_PROG_AREA_SHIFT = 16;
inline constexpr uint32_t FIO_CC_READ_AREA_SHIFT = 18;
inline constexpr uint32_t FIO_CC_AREA_SPARE = 1;
inline constexpr uint32_t FIO_CC_AREA_MAIN = 2;
inline constexpr uint32_t FIO_CC_COPY_BACK = 1u << 20;
inline constexpr uint32_t FIO_CC_ECC = 1u << 26;
inline constexpr uint32_t FIO_CC_SPARE = 1u << 27;
inline constexpr uint32_t FIO_CC_ADDR_HIGH_SHIFT = 28;

// The flash bus: each byte in or out of the chip's page register.
inline constexpr sim_time FIO_NAND_BYTE_TIME = 25 * NS;
// Command and address cycles of a command without data.
inline constexpr sim_time FIO_NAND_CMD_TIME = 1 * US;

struct fio_handles {
    std::function<void(bool)> cmd_irq;   // line 16: high while an event bit is set
    std::function<void(bool)> dma_irq;   // line 17: high while a NAND DMA status waits
    std::function<void()> dma_ready;     // the data port has data (or room) again for channel 0
    // The data port answers channel 0 (true) or is not decoded (false). It answers from the
    // command control word's write until the command ends, so a transfer to it with no NAND
    // command set up is the engine's bus error.
    std::function<void(bool)> attach_port;
    nand_socket* nand = nullptr;         // the board's NAND footprint
    std::function<bool()> write_protect; // the flash write-protect line is asserted
};

class fio_model final : public bus_device, public dma_port {
public:
    fio_model();
    explicit fio_model(fio_handles handles);
    ~fio_model() override;

    const char* name() const override { return "fio"; }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;

    // The data port, for channel 0 of the DMA engine.
    size_t dma_pull(uint32_t addr, uint8_t* buf, size_t len) override;
    size_t dma_push(uint32_t addr, const uint8_t* buf, size_t len) override;

    // The SD host's socket on the pins: 0 the SD socket, 1 the SDIO socket, -1 when the pins are
    // routed to the NAND controller.
    int sd_routed_slot() const;
    // A NAND command or transfer is in progress.
    bool nand_busy() const { return busy_; }

private:
    // One page read or program moving through the data port.
    struct transfer {
        bool program = false;
        bool spare = false;     // spare area (else main area)
        bool main_ecc = false;
        bool spare_ecc = false;
        uint32_t first_row = 0; // page of the first byte
        uint32_t column = 0;    // offset of the first byte in its page's area
        std::vector<uint8_t> data;
        size_t pos = 0;         // bytes through the port so far
        bool port_open = false; // data ready to be pulled / room to push
        bool ecc_failed = false;
    };

    void write_select(uint32_t value);
    void command(uint32_t value);
    void start_transfer(uint32_t control);
    nand_device* chip_at(uint64_t addr, const char* what, uint32_t offset, uint32_t value);
    uint64_t byte_address(uint32_t low) const;
    void read_pages(nand_device& chip);
    void program_pages();
    // The command ends after `busy`; a transfer also reports its DMA status.
    void finish_after(sim_time busy, bool with_dma, uint32_t status);
    void raise_events(uint32_t bits);
    void update_lines();
    void set_port(bool on);

    fio_handles h_;
    bool port_on_ = false;
    uint32_t control_ = 0;
    uint32_t int_status_ = 0;
    uint32_t select_ = 0;
    uint32_t dma_addr_ = 0;
    uint32_t dma_status_ = 0;
    bool dma_event_ = false;
    uint32_t cmd_ctrl_ = 0;
    uint32_t cmd_ = 0;
    std::array<uint32_t, 6> timing_{};
    uint32_t nand_status_ = 0;
    uint32_t nand_id_ = 0;
    uint32_t copy_dest_ = 0;
    uint32_t reg150_ = 0, reg1d0_ = 0, reg24c_ = 0;

    bool busy_ = false;
    transfer xfer_;
    nand_device* xfer_chip_ = nullptr;
    event_id ev_ = 0;
};

} // namespace sim
