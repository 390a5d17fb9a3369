// Checksums of a non-volatile store's backup file. The file (written by the firmware update before
// programming, read back after) holds the update context in bytes 0-183 and the objects from byte
// 512; the bytes between carry, from this firmware on, the CRC-32 of every object so that a backup
// damaged on the card is refused instead of being written into the store.
//
// Layout at offset 184, little-endian: u32 magic "NVDC"; u32 CRC-32 of object 0 to 4 (0 for an
// absent object); u32 CRC-32 of the 24 bytes before it.
#pragma once

#include <cstdint>
#include <span>

#include "src/fio/nvd.h"

inline constexpr uint32_t NVD_BACKUP_CRC_OFFSET = 184;
inline constexpr uint32_t NVD_BACKUP_CRC_SIZE = 28;
inline constexpr uint32_t NVD_BACKUP_DATA_OFFSET = 512;
inline constexpr uint32_t NVD_BACKUP_CRC_MAGIC = 0x4344564eu; // "NVDC"
static_assert(NVD_BACKUP_CRC_OFFSET + NVD_BACKUP_CRC_SIZE <= NVD_BACKUP_DATA_OFFSET);

// Writes the store's object CRCs (from its information) into the 512-byte head of a backup file.
void nvd_backup_put_crcs(std::span<uint8_t, NVD_BACKUP_DATA_OFFSET> head, const nvd_info_t& info);
// Reads them back: false when the block is missing or damaged (no restore may trust the file).
bool nvd_backup_get_crcs(std::span<const uint8_t, NVD_BACKUP_DATA_OFFSET> head, uint32_t crcs[NVD_OBJECTS]);
// 0 when the object's bytes read from a backup match the CRC its head recorded for object id;
// NVD_ERR_CRC otherwise (also for a head without the block, or a bad id).
int nvd_backup_check(std::span<const uint8_t, NVD_BACKUP_DATA_OFFSET> head, int id, const uint8_t* data, uint32_t size);
