// The card in the camera's socket when the user names none: the run folder's own card image,
// made at the first start as a card comes from a shop (a sparse image, a master boot record with
// one FAT partition on the card's erase-unit boundary, the volume with the cluster size cameras
// expect), then kept with the run folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/machine/options.h"

namespace sim {

inline constexpr const char* RUN_CARD_NAME = "sd.img";

// The card image of a run: --card's file, else the run folder's sd.img.
std::string run_card_path(const dashcam_options& opt);

// Where the card's one partition starts: 4 MiB in, the erase-unit boundary shop cards are
// formatted on (mtools reach the volume as `sd.img@@4M`).
inline constexpr uint64_t RUN_CARD_PARTITION_OFFSET = uint64_t(4) << 20;
// The card sizes a run folder's card may have: room for a volume behind the boundary, and no
// more sectors than a master boot record can count.
inline constexpr uint64_t RUN_CARD_MIN_BYTES = 2 * RUN_CARD_PARTITION_OFFSET;
inline constexpr uint64_t RUN_CARD_MAX_BYTES = (uint64_t(1) << 41) - 512;

// Makes the run folder's card when it is not there yet (an existing one is kept as it is): a
// sparse file of bytes with a master boot record and one partition from
// RUN_CARD_PARTITION_OFFSET to the end, formatted by mkfs.fat. false with a reason when it cannot
// be made; no half-made image is left behind.
bool run_card_prepare(const std::string& path, uint64_t bytes, std::string& error);

// The mkfs.fat options for a volume of bytes: FAT32 with 32 KiB clusters above 1 GiB, 16 KiB
// clusters from 16 MiB up (FAT16 while the cluster count allows), mkfs.fat's own choice below.
std::string run_card_mkfs_options(uint64_t bytes);

// The master boot record of a card of card_sectors with one partition of type from
// first_sector to the card's end, its cylinder-head-sector fields in the 255-head, 63-sector
// geometry PCs give such a card (the largest address where the count runs out).
std::array<uint8_t, 512> run_card_mbr(uint64_t card_sectors, uint32_t first_sector, uint8_t type);

} // namespace sim
