/*
 * Holds at most one card and reports changes to the listener; inserting over a card first ejects
 * and destroys the old one.
 */
#include "sim/board/sd_slot_card.h"

namespace sim {

void sd_socket::insert(std::unique_ptr<sd_slot_card> card)
{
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
