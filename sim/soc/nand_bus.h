// What the flash I/O controller sees of a NAND chip on its flash bus: the ID bytes, the status
// register, and page reads, page programs, block erases and copy-backs, each taking its time on
// the chip. The controller knows no chip kinds; the board's chip model answers as its part
// number says.
//
// The chip is soldered on the board, so it outlives machines: the launcher (or a test) puts it in
// the board's NAND socket and every machine's flash controller reaches it there. A socket without
// a chip is a board with an empty footprint: the bus floats.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "sim/machine/clock.h"

namespace sim {

struct nand_geometry {
    uint32_t page_size = 0;       // main-area bytes of a page
    uint32_t spare_size = 0;      // spare bytes of a page
    uint32_t pages_per_block = 0;
    uint32_t blocks = 0;

    uint32_t raw_page() const { return page_size + spare_size; }
    uint32_t pages() const { return pages_per_block * blocks; }
    // Bytes the chip spans in the controller's main-area byte addresses.
    uint64_t main_bytes() const { return uint64_t(pages()) * page_size; }
};

// Bits of the chip's status register.
inline constexpr uint8_t NAND_STATUS_FAIL = 0x01;     // the last program or erase failed
inline constexpr uint8_t NAND_STATUS_READY = 0x40;    // not busy
inline constexpr uint8_t NAND_STATUS_WP_OFF = 0x80;   // write protect is not asserted

class nand_device {
public:
    virtual ~nand_device() = default;

    virtual nand_geometry geometry() const = 0;
    // The four ID bytes as one word: maker << 24 | device << 16 | byte 3 << 8 | byte 4.
    virtual uint32_t id_word() const = 0;
    // False once the chip lost its supply (a power cut): it answers nothing any more.
    virtual bool powered() const = 0;

    // Each operation returns how long the chip stays busy with it. A row is a page number
    // counted from the start of the chip (block * pages per block + page).
    virtual sim_time reset() = 0;
    virtual uint8_t status() const = 0;
    // The whole page, main area then spare, into page (raw_page() bytes).
    virtual sim_time read_page(uint32_t row, std::span<uint8_t> page) = 0;
    // Programs the whole page (raw_page() bytes; 0xff where nothing is to be written). The
    // write-protect line is sampled as the command starts.
    virtual sim_time program_page(uint32_t row, std::span<const uint8_t> page, bool write_protect) = 0;
    virtual sim_time erase_block(uint32_t block, bool write_protect) = 0;
    // Copies a page inside the chip, main and spare, without the data leaving it.
    virtual sim_time copy_back(uint32_t src_row, uint32_t dst_row, bool write_protect) = 0;
    // Whether the chip can copy between these two pages (the same plane).
    virtual bool copy_back_allowed(uint32_t src_row, uint32_t dst_row) const = 0;
};

class nand_socket {
public:
    nand_socket() = default;
    nand_socket(const nand_socket&) = delete;
    nand_socket& operator=(const nand_socket&) = delete;

    nand_device* chip() const { return chip_.get(); }
    // Solders a chip in (the one there before is dropped) / takes it out.
    void insert(std::unique_ptr<nand_device> chip) { chip_ = std::move(chip); }
    std::unique_ptr<nand_device> remove() { return std::move(chip_); }

private:
    std::unique_ptr<nand_device> chip_;
};

// The board's NAND footprint (one chip-enable bank populated).
nand_socket& nand_board_socket();

} // namespace sim
