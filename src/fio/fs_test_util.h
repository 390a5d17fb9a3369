// Test helpers for the file-system tests: FAT card images made with the PC tools, put in the SD
// socket, and the storage step booted on the harness's machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fstest {

// Runs a shell command; its output, with "\nEXIT" appended when it failed.
std::string run(const std::string& cmd);
bool ok(const std::string& out);
// A test-unique image path.
std::string image_path(const std::string& name);
// A blank image of sectors sectors formatted with mkfs.fat opts (a whole-card volume, no
// partition table). Empty string on failure.
std::string make_fat_image(const std::string& name, const std::string& mkfs_opts, uint64_t sectors);
void insert(const std::string& path);
void eject();
// Inside a harness task: the common services and the storage step, then time for the storage
// task to bring the card up.
void boot_storage();
// The storage step alone, on a machine whose common services and GPIO already run, and time for
// the card to come up.
void start_storage();
// mtools' view of an image (drive letter ::).
std::string mtools(const std::string& tool, const std::string& image, const std::string& args);
// A file written through the file API (inside a harness task): true when all of it was.
bool write_file(const char* path, const std::vector<uint8_t>& data);
// A file of n pseudo-random bytes from seed.
std::string pattern(uint32_t n, uint32_t seed);
// The FAT volume of the internal drive FL1 (drive A: from its boot sector to the partition's
// end): first sector and count, from the profile's copy of the chip's partition table.
void internal_volume(uint32_t* first, uint32_t* count);
// Copies sectors [first, first + count) of FL1 through the profile into a sparse host file, for
// fsck.fat and mtools (chunks still erased on the flash stay holes); false when a read failed.
bool dump_internal_volume(const std::string& path, uint32_t first, uint32_t count);

} // namespace fstest
