// The camera's debug channel on a Unix socket (--hostlink PATH): a host agent connects there and
// exchanges the channel's 32-bit words with the core, little-endian, four bytes a word. The
// socket is made with mode 0600, so only the user running the camera can attach a debugger.
// Without a client the core's words are not taken, as with no JTAG adapter plugged in.
#pragma once

#include <memory>
#include <string>

namespace sim {

class hostlink_bridge;

// Opens the socket and attaches it to the debug channel. False with a message in error.
bool hostlink_open(const std::string& path, std::string& error);
// Detaches the channel, closes the socket and removes its file.
void hostlink_close();

} // namespace sim
