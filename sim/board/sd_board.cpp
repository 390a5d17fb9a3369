/*
 * Opens or creates a card's image file and builds a card on it; the path is remembered only after
 * a successful open, so a failed insert keeps the earlier one.
 */
#include "sim/board/sd_board.h"

#include "sim/board/sd_card.h"
#include "sim/board/sd_image.h"

namespace sim {

std::string& sd_board_last_image()
{
    static std::string path;
    return path;
}

std::unique_ptr<sd_slot_card> sd_board_open_card(const std::string& path, uint64_t create_bytes,
                                                 std::string& error)
{
    auto image = std::make_unique<sd_image>();
    if (!image->open(path, create_bytes / SD_SECTOR, error))
        return nullptr;
    sd_board_last_image() = path;
    return sd_card_for_image(std::move(image));
}

} // namespace sim
