// The board's card sockets (the SD socket and the SDIO socket) and the card the launcher puts in
// the SD socket. The sockets belong to the board, not to one power-on of the chip: a card stays
// in its socket across a reset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/board/sd_slot_card.h"

namespace sim {

inline constexpr uint64_t SD_DEFAULT_CARD_BYTES = uint64_t(8) << 30;

std::array<sd_socket, 2>& sd_board_sockets();

// A card for an image file: opened, or created sparse and unformatted with create_bytes when it
// does not exist. nullptr with a message in error when the file cannot be used.
std::unique_ptr<sd_slot_card> sd_board_open_card(const std::string& path, uint64_t create_bytes,
                                                 std::string& error);

// The image last put in the SD socket (for "card insert" without a file).
std::string& sd_board_last_image();

} // namespace sim
