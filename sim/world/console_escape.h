// The console's escape on a terminal, the way emulators take it: Ctrl-A then a letter is for
// the machine, every other key goes to the camera as it is (Ctrl-C included).
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint8_t CONSOLE_ESCAPE = 0x01; // Ctrl-A

class console_escape {
public:
    enum class action {
        none,      // the key was taken by the escape
        send,      // send byte to the camera
        power_off, // Ctrl-A x
        monitor,   // Ctrl-A c
        help,      // Ctrl-A h
    };
    struct result {
        action what;
        uint8_t byte;
    };

    result feed(uint8_t key);

private:
    bool armed_ = false;
};

// The escape keys, for the help text.
inline constexpr const char* CONSOLE_ESCAPE_HELP =
    "Ctrl-A x  power off and quit\n"
    "Ctrl-A c  open the monitor\n"
    "Ctrl-A h  this help\n"
    "Ctrl-A Ctrl-A  send Ctrl-A\n";

} // namespace sim
