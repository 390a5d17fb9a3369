// Test cards for the media-file management tests: FAT images built with mkfs.fat and mtools
// holding DCF trees, foreign names, split segments and leftover files, checked afterwards with
// fsck.fat, mdir and mattrib.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class sd_card;
}

namespace dmfcard {

struct file_t {
    std::string path;      // from the card's root, "/" between names: "DCIM/100MEDIA/TAVO0001.JPG"
    uint32_t size = 1;     // bytes (pseudo-random content)
    bool read_only = false;
    bool dir = false;      // an empty folder instead of a file
};

// Photos, sounds or movies: files first..first+files-1 in each of folders dir..dir+dirs-1
// ("DCIM/100MEDIA/TAVO0001.JPG"), each of size bytes.
std::vector<file_t> dcf_tree(int dir, int dirs, int first, int files, const std::string& ext, uint32_t size = 512,
                             const std::string& dir_part = "MEDIA", const std::string& prefix = "TAVO");

// A card image (a whole-card FAT volume made by mkfs.fat with mkfs_opts, sectors of 512 bytes)
// holding the given folders and files. Empty string (and a test failure) when a tool fails.
std::string build(const std::string& name, const std::vector<file_t>& files, const std::string& mkfs_opts = "-F 32",
                  uint64_t sectors = 131072);

// A card with a partition table whose first partition, of MBR type part_type, holds a FAT16 volume
// from sector 2048 on: only the type says the card is not the camera's. Empty string (and a test
// failure) when a tool fails.
std::string partitioned(const std::string& name, uint8_t part_type, uint64_t sectors = 131072);
inline constexpr uint64_t PARTITION_START = 2048;

// Puts a card for the image in the SD socket (drive D: once storage is up) and returns it, so a
// test can cut its writes (sim::sd_card::cut_after_writes).
sim::sd_card* insert(const std::string& image);
// The same with a card that answers at once, for benchmarks that time the camera's code and not
// the card's; nullptr when the image is empty (its tool failed) or cannot be opened.
sim::sd_card* insert_instant(const std::string& image);

// The PC tools' views of an image.
std::string fsck(const std::string& image);      // fsck.fat -n; its output, "\nEXIT" when it failed
bool fsck_clean(const std::string& image);
// mdir -/ -b: every path on the card, one per line, as mtools prints them ("::/DCIM/100MEDIA/TAVO0001.JPG").
std::vector<std::string> mdir_all(const std::string& image);
// mattrib of one path: the attribute letters mtools prints ("  R  ::/X" gives "R"), "" when none.
std::string mattrib(const std::string& image, const std::string& path);

} // namespace dmfcard
