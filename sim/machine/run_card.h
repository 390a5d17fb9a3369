// The card in the camera's socket when the user names none: the run folder's own card image,
// made at the first start as a card comes from a shop (a sparse image, one FAT volume with the
// cluster size cameras expect), then kept with the run folder.
#pragma once

#include <cstdint>
#include <string>

#include "sim/machine/options.h"

namespace sim {

inline constexpr const char* RUN_CARD_NAME = "sd.img";

// The card image of a run: --card's file, else the run folder's sd.img.
std::string run_card_path(const dashcam_options& opt);

// Makes the run folder's card when it is not there yet (an existing one is kept as it is): a
// sparse file of bytes formatted by mkfs.fat. false with a reason when it cannot be made; no
// half-made image is left behind.
bool run_card_prepare(const std::string& path, uint64_t bytes, std::string& error);

// The mkfs.fat options for a card of bytes: FAT32 with 32 KiB clusters above 1 GiB, 16 KiB
// clusters from 16 MiB up (FAT16 while the cluster count allows), mkfs.fat's own choice below.
std::string run_card_mkfs_options(uint64_t bytes);

} // namespace sim
