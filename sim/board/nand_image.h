// A NAND chip's array kept in a file: every page as main area then spare, pages in order from
// block 0, page 0. Each byte is stored inverted, so a hole in the sparse file reads as erased
// flash (0xff): a blank 528 MB chip takes no disk space and an erase punches its block out of the
// file again. The file is mapped and written in place, so what the chip holds is in the file the
// moment it is programmed (a power cut keeps exactly that).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sim/soc/nand_bus.h"

namespace sim {

class nand_image {
public:
    nand_image() = default;
    ~nand_image();
    nand_image(const nand_image&) = delete;
    nand_image& operator=(const nand_image&) = delete;

    // Opens path for a chip of geometry g; a missing file is created blank (all erased). An
    // existing file must have exactly the chip's size. False with a message in error.
    bool open(const std::string& path, const nand_geometry& g, std::string& error);
    bool created() const { return created_; }

    const nand_geometry& geometry() const { return geo_; }
    const std::string& path() const { return path_; }

    // The page's raw bytes (geometry().raw_page() of them).
    void read(uint32_t row, std::span<uint8_t> page) const;
    // Clears the bits that are 0 in page; bits already 0 stay 0.
    void program(uint32_t row, std::span<const uint8_t> page);
    // Sets every bit of the block's pages (main and spare) to 1.
    void erase(uint32_t block);
    // Sets the bits that are 1 in page: what an interrupted erase leaves behind.
    void raise(uint32_t row, std::span<const uint8_t> page);

private:
    uint8_t* at(uint32_t row) const { return map_ + uint64_t(row) * geo_.raw_page(); }
    void unmap();

    int fd_ = -1;
    uint8_t* map_ = nullptr;
    uint64_t bytes_ = 0;
    nand_geometry geo_{};
    std::string path_;
    bool created_ = false;
};

} // namespace sim
