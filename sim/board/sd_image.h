// A card's contents: an image file of 512-byte sectors, created sparse when it does not exist yet.
// Reads come from the file mapped into the host's memory (a card moves data at memory speed, so the
// machine must not add a system call per sector). Writes gather into runs of consecutive sectors
// that reach the file with one write each: storing through the mapping into the holes of a sparse
// file costs a page fault and a zero-filled page per 4 KB, several times the copy itself. A run
// goes out when the next sector does not follow it, when it is full, and at flush(), which the card
// calls whenever a transfer ends; reads see the sectors of the open run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint32_t SD_SECTOR = 512;

class sd_image {
public:
    sd_image() = default;
    ~sd_image();
    sd_image(const sd_image&) = delete;
    sd_image& operator=(const sd_image&) = delete;

    // Opens path; a missing file is created sparse with create_sectors sectors (0: refuse). An
    // existing file keeps its size (its whole sectors count). False with a message in error.
    bool open(const std::string& path, uint64_t create_sectors, std::string& error);

    uint64_t sectors() const { return sectors_; }
    const std::string& path() const { return path_; }

    // One sector; false on an I/O error or a sector past the end. A write's I/O error may show
    // only at the flush that writes its run.
    bool read(uint64_t sector, std::span<uint8_t, SD_SECTOR> out) const;
    bool write(uint64_t sector, std::span<const uint8_t, SD_SECTOR> in);
    // Sectors [first, first + count) read back as zeros afterwards.
    bool erase(uint64_t first, uint64_t count);
    // The open run to the file; false on an I/O error (the run is dropped then).
    bool flush();

    // Sectors a run holds at most.
    static constexpr uint32_t RUN_SECTORS = 256;

private:
    void unmap();

    int fd_ = -1;
    uint8_t* map_ = nullptr;
    uint64_t sectors_ = 0;
    std::string path_;
    // The open run: run_n_ sectors from run_first_.
    std::vector<uint8_t> run_;
    uint64_t run_first_ = 0;
    uint32_t run_n_ = 0;
};

// Parses a card size: a number of bytes with an optional K, M, G or T suffix (powers of 1024),
// a whole number of sectors, at least one sector. False when it is not one.
bool sd_parse_size(const std::string& text, uint64_t& bytes);

} // namespace sim
