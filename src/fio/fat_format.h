// The FAT formatter: the master boot record, the volume boot sector, the FSINFO sectors and empty
// FATs of a FAT12/16/32 volume, written through the caller's sector writer. The block profiles
// choose the layout; these routines only lay the structures down.
#pragma once

#include <cstdint>

// Writes count 512-byte sectors from buf starting at sector; negative on failure.
using fatfmt_write_fn = int (*)(const uint8_t* buf, uint32_t sector, uint32_t count);

struct fatfmt_param_t {
    uint32_t first_sector;  // hidden sectors: the volume's start LBA
    uint32_t bs_pos;        // start requested with "bs=" (0 = none)
    uint32_t last_sector;   // last sector of the medium
    uint32_t reserved;      // reserved sectors (0 = default)
    uint32_t sectors;       // sectors in the volume
    uint16_t heads;
    uint16_t spt;           // sectors per track
    uint16_t cylinders;
    uint16_t spc;           // sectors per cluster, 0xffff = not chosen yet
    uint32_t fat_size;      // sectors per FAT
    uint16_t root_entries;  // 0 = default
    uint16_t fat_bits;      // 12, 16 or 32
    uint16_t part_type;     // 1, 4, 6, 0x0b; 0xffff = not chosen yet
    uint16_t ll_target;     // medium id: 0 / 5 the internal drives (low-level options allowed)
};
using fat_fmt_rec_t = fatfmt_param_t;

inline constexpr uint16_t FATFMT_NOT_CHOSEN = 0xffff;
inline constexpr uint32_t FATFMT_SECTOR = 512;
inline constexpr uint32_t FATFMT_SERIAL = 0x87654321;

// 0 when sector is not a FAT volume boot sector, else 1 (FAT12), 6 (FAT16) or 11 (FAT32).
int fat_check_boot_sector(const uint8_t* sector);

// Reads the comma-separated options into p for a medium of size_mb MiB: 0, -1 refused, -2 a
// low-level erase failed.
int fat_parse_format_opts(uint32_t size_mb, const char* opts, fatfmt_param_t* p);

// Sectors per FAT for SD cards: grown until the FAT covers the data area's clusters.
uint32_t fat_size_by_clusters(uint32_t fat_bits, uint32_t total, uint32_t reserved, uint32_t root_sectors,
                              uint32_t spc);
// Sectors per FAT for the internal drives, from a cluster estimate.
uint32_t fat_size_by_count(uint32_t fat_bits, uint32_t clusters, uint32_t spc);
inline uint32_t fat_fat_size(uint32_t fat_bits, uint32_t clusters, uint32_t spc)
{
    return fat_size_by_count(fat_bits, clusters, spc);
}
inline uint32_t fat_fat_size_by_area(uint32_t fat_bits, uint32_t total, uint32_t reserved, uint32_t root_sectors,
                                     uint32_t spc)
{
    return fat_size_by_clusters(fat_bits, total, reserved, root_sectors, spc);
}

void fat_build_mbr(const fatfmt_param_t* p, uint8_t* buf);
uint8_t* fat_build_boot_sector(const fatfmt_param_t* p, uint8_t* buf);
void fat_build_fsinfo(uint8_t* buf);
int fat_write_boot_sectors(const fatfmt_param_t* p, fatfmt_write_fn write);
int create_fat(const fatfmt_param_t* p, const uint8_t* boot, fatfmt_write_fn write);

// Empty hooks the shell's card tests replace in their builds.
void fatfmt_fat1x_hook(const uint8_t* sector);
void fatfmt_fat32_hook(const uint8_t* sector);
// Called with every freshly read or built sector 0.
void fs_media_info_hook(const uint8_t* sector);

// Erases an internal drive's translation-layer partition for the low-level options; the NAND
// partition API provides it once the internal drives exist.
int nftl_api_erase_partition(int part, int mode);
