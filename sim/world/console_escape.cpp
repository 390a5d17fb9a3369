/*
 * Sorts typed bytes one at a time; armed_ remembers a Ctrl-A between calls, so its second key may
 * come from a later read.
 */
#include "sim/world/console_escape.h"

namespace sim {

console_escape::result console_escape::feed(uint8_t key)
{
    if (!armed_) {
        if (key == CONSOLE_ESCAPE) {
            armed_ = true;
            return {action::none, 0};
        }
        return {action::send, key};
    }
    // Disarmed whatever the second key is, so the key after it is plain again.
    armed_ = false;
    switch (key) {
    case CONSOLE_ESCAPE: return {action::send, CONSOLE_ESCAPE};
    case 'x':
    case 'X': return {action::power_off, 0};
    case 'c':
    case 'C': return {action::monitor, 0};
    case 'h':
    case 'H':
    case '?': return {action::help, 0};
    default: return {action::none, 0}; // an unknown escape is dropped
    }
}

} // namespace sim
