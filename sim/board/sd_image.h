// A card's contents: an image file of 512-byte sectors, created sparse when it does not exist yet.
// Reads come from the file mapped into the host's memory (a card moves data at memory speed, so the
// machine must not add a system call per sector). Writes gather into runs of consecutive sectors
// that reach the file with one write each: storing through the mapping into the holes of a sparse
// file costs a page fault and a zero-filled page per 4 KB, several times the copy itself. A run
// goes out when the next sector does not follow it, when it is full, and at flush(), which the card
// calls whenever a transfer ends; reads see the sectors of the open run.
// A read of the sector after the one read last (a transfer streaming out) takes the sectors ahead
// of it from the file with one read into a buffer of the image's own: on a host whose page faults
// are dear, touching fresh pages of the mapping costs many times the copy. The buffer is dropped at
// every flush, the one way a write or an erase reaches the file, so the reads after it (and between
// transfers) take the file as it stands.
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
    // Sectors one read ahead takes at most.
    static constexpr uint32_t AHEAD_SECTORS = 128;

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
    // The sectors read ahead: ahead_n_ from ahead_first_; and the sector read last.
    mutable std::vector<uint8_t> ahead_;
    mutable uint64_t ahead_first_ = 0, last_read_ = ~uint64_t(0);
    mutable uint32_t ahead_n_ = 0;
    bool read_ahead(uint64_t sector) const;
};

// Parses a card size: a number of bytes with an optional K, M, G or T suffix (powers of 1024),
// a whole number of sectors, at least one sector. False when it is not one.
bool sd_parse_size(const std::string& text, uint64_t& bytes);

} // namespace sim
