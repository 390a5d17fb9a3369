// The RAM disk: one block of memory pool 1 made, filled from an image file, saved, reported and
// removed by the shell, with sector reads and writes for a block profile.
#pragma once

#include <cstdint>

inline constexpr uint32_t RD_SECTOR_SIZE = 512;

struct rd_status_t {
    uint8_t* buffer; // none when there is no RAM disk
    uint32_t size;   // bytes, a multiple of 1024
    uint32_t sector_size;
    uint32_t sectors;
    uint32_t sectors_written;
    uint32_t sectors_read;
    uint8_t write_protect;
};

// 0; -1 for 0 bytes, -2 when a RAM disk exists, -3 without a pool block of that size.
int rd_setup(uint32_t bytes);
// 0; -1 when the file has no status, -2 when it cannot be opened, -3 when a RAM disk exists, no
// memory, or the file could not be read whole.
int rd_create_from_file(const char* file);
// 0; -1 without a RAM disk, -2 when the file cannot be opened, -3 for a short write.
int rd_save_to_file(const char* file);
int rd_status(rd_status_t* out);
int rd_set_write_protect(int flag);
// 0, or -1 without a RAM disk.
int rd_destroy();
// Bytes copied; -1 without a RAM disk, -2 for no sectors, -3 when first is past the last sector,
// -4 when the run goes beyond it.
int rd_write_sectors(const uint8_t* buffer, uint32_t first, uint32_t count);
int rd_read_sectors(uint8_t* buffer, uint32_t first, uint32_t count);
