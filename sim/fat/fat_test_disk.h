// A block device over an image file for the FAT layer's tests and benchmark: the eight driver
// operations, a power cut after the N-th sector write, write protection; and the helpers that
// run the real FAT tools on an image.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/fat/pf_api.h"

namespace fat_test {

class ImageDisk {
public:
    explicit ImageDisk(const std::string& path);
    ~ImageDisk();
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    // Opens disk and partition 0 and attaches them as `letter`. 0 or -1.
    int attach(char letter);
    // Sector writes from the attach on; after `cut_after` of them nothing more reaches the image.
    uint64_t writes = 0;
    int64_t cut_after = -1;
    bool write_protect = false;
    // Write requests that reached the disk while its write protection was on (and were refused).
    uint64_t writes_refused = 0;
    bool fail_reads = false;
    // Read requests from the attach on, and the sectors they asked for.
    uint64_t reads = 0, read_sectors = 0;
    // Asked before each read; false fails it (a card pulled during the transfer).
    std::function<bool(uint32_t sector, uint32_t count)> before_read;
    PF_DRV_TBL tbl{};

    int read(uint8_t* buf, uint32_t sector, uint32_t count);
    int write(const uint8_t* buf, uint32_t sector, uint32_t count);
    uint32_t sectors() const { return sectors_; }
    PDM_DISK* disk() const { return disk_; }

private:
    int fd_ = -1;
    uint32_t sectors_ = 0;
    PDM_DISK* disk_ = nullptr;
    PDM_PARTITION* part_ = nullptr;
};

// Runs a shell command; returns its exit status and its output (stdout and stderr).
int run(const std::string& cmd, std::string* out = nullptr);
// A fresh image of `kib` KiB formatted by mkfs.fat with the given FAT type (12, 16, 32).
std::string make_image(const std::string& dir, const std::string& name, int fat, uint32_t kib,
                       const std::string& extra = "");
std::string temp_dir();
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed);
std::u16string u16(const char16_t* s);
std::vector<uint16_t> w(const char16_t* s);   // zero-terminated UTF-16 for the _w calls
// fsck.fat -n on an image: "" when clean, else its report.
std::string fsck_report(const std::string& img, const std::string& opts = "-n");
// An mtools command line (with its environment), its output.
std::string mtools(const std::string& args);
// Resets the layer and the disk manager.
void reset_fat();

} // namespace fat_test
