// The camera's debug channel on a Unix socket (--hostlink PATH): a host agent connects there and
// exchanges the channel's 32-bit words with the core, little-endian, four bytes a word. The
// socket is made with mode 0600, so only the user running the camera can attach a debugger.
// Without a client the core's words are not taken, as with no JTAG adapter plugged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/cpu/cp14.h"

namespace sim {

// The channel's side of the bridge, apart from the socket: the words between the core and the
// one client connected now. A client may go away in the middle of a frame it was sending; the
// core would then take the next client's words as the rest of that frame, up to 64 KB of them.
// So the channel follows the frames the core reads and, when a client goes, owes the core the
// words of the frame it left unfinished: zero words, which end that frame with a bad "END_DATA"
// and are dropped. Every client starts on a frame boundary.
class hostlink_channel final : public dcc_host_port {
public:
    // send: bytes for the connected client; false when it could not take them (it went away).
    explicit hostlink_channel(std::function<bool(const uint8_t*, size_t)> send) : send_(std::move(send)) {}

    void client_connected();
    // Bytes from the client, in order; four make a word, low byte first.
    void client_bytes(const uint8_t* p, size_t n);
    // The client went away: what it sent and the core has not read is dropped.
    void client_gone();

    // The core's word: taken only while a client is connected.
    bool word_from_core(uint32_t word) override;
    bool word_to_core(uint32_t& word) override;

private:
    void flush_locked();
    void track_locked(uint32_t word);

    std::function<bool(const uint8_t*, size_t)> send_;
    std::mutex mutex_;
    bool connected_ = false;
    std::deque<uint8_t> in_;
    std::vector<uint8_t> out_;
    // The core's receiver as its words show it: 0 to 2 looking for a frame's three header words,
    // 3 inside a frame with frame_left_ words to come.
    int frame_state_ = 0;
    size_t frame_left_ = 0;
    size_t owed_ = 0; // zero words the core gets before the next client's
};

// Opens the socket and attaches it to the debug channel. False with a message in error.
bool hostlink_open(const std::string& path, std::string& error);
// Detaches the channel, closes the socket and removes its file.
void hostlink_close();

} // namespace sim
