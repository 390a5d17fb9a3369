/*
 * Moves cards in and out of the board's sockets, changing card_ before the listener hears of it.
 */
#include "sim/soc/sd_slot.h"

namespace sim {

std::array<sd_socket, SD_SOCKETS>& sd_sockets()
{
    static std::array<sd_socket, SD_SOCKETS> sockets;
    return sockets;
}

void sd_socket::insert(std::unique_ptr<sd_slot_card> card)
{
    // A swap reports false, then true.
    if (card_)
        eject();
    if (!card)
        return;
    card_ = std::move(card);
    if (listener_)
        listener_(true);
}

std::unique_ptr<sd_slot_card> sd_socket::eject()
{
    std::unique_ptr<sd_slot_card> out = std::move(card_);
    if (out && listener_)
        listener_(false);
    return out;
}

} // namespace sim
