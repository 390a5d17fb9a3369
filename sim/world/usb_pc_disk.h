// What a PC does with the camera's drives once it has configured the camera ("usb host luns|read|
// copy"): it lists the units, reads a unit into an image file (the PC's view of that drive, for
// fsck.fat and mtools) as an imaging tool does (of a FAT16 or FAT32 drive the blocks up to its
// first cluster and the clusters its FAT marks used, the free space left a hole; a small drive
// without one whole), and copies a file into a drive it read by letting mtools change its view
// and writing back the blocks that changed, in block order, as a PC flushes its cache.
//
// The work runs on the world's host in step with the machine, one job after the other, so every
// read and write lands at the same simulated time in every run (and a "power cut" can fall in the
// middle of a write). Each job says what it did on the machine's messages ("usb host: ...").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class usb_host;

struct usb_pc_job {
    enum class kind { luns, read, copy } what = kind::luns;
    uint8_t lun = 0;
    std::string image; // read: the image to write; luns: the listing to write
    std::string source; // copy: the PC's file
    std::string target; // copy: where it goes on the drive, as mtools names it ("::DCIM/X.JPG")
};

// Queues a job for the host (machine context); false with a message when the host is not the
// one on the socket or a copy names a unit no read has given the PC a view of.
bool usb_pc_disk_queue(usb_host& host, const usb_pc_job& job, std::string& error);
// Once the machine has stopped (which ends every wait of the host's): drops the jobs not begun and
// waits for the one under way to give up, so none of it runs on while the stage ends.
void usb_pc_disk_close();

// Where a FAT16 or FAT32 file system keeps its tables and its clusters, in blocks of the unit.
struct usb_pc_fat_layout {
    uint32_t fat_start = 0, fat_size = 0, first_data = 0, spc = 0, clusters = 0;
    bool fat32 = false;
};
// The layout the boot sector (at block part of a unit of that many blocks of size bytes) gives,
// every field bounded by the unit; false for anything else (FAT12 too: a PC reads a small drive
// whole). What the drive holds is the camera's to write: the fuzz target usb_pc_fat feeds both.
bool usb_pc_parse_fat(std::span<const uint8_t> boot, uint32_t part, uint32_t blocks, uint32_t size,
                      usb_pc_fat_layout& layout);
// The runs {first block, count} of the clusters the FAT (its bytes, as many as there are) marks used.
std::vector<std::pair<uint32_t, uint32_t>> usb_pc_used_runs(std::span<const uint8_t> fat, const usb_pc_fat_layout& layout);

} // namespace sim
