// The cards the launcher and the monitor put in the board's SD socket (sim/soc/sd_slot.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/soc/sd_slot.h"

namespace sim {

inline constexpr uint64_t SD_DEFAULT_CARD_BYTES = uint64_t(8) << 30;

// A card for an image file: opened, or created sparse and unformatted with create_bytes when it
// does not exist. nullptr with a message in error when the file cannot be used.
std::unique_ptr<sd_slot_card> sd_board_open_card(const std::string& path, uint64_t create_bytes,
                                                 std::string& error);

// The image last put in the SD socket (for "card insert" without a file).
std::string& sd_board_last_image();

} // namespace sim
