// Bytes on their way from the world outside (a keyboard, a pipe, a file, a socket) into a UART.
//
// A host thread reads the source and pushes what it got; the UART takes bytes one at a time in
// the machine's context, at its own line rate in simulated time. So where a byte enters the
// machine is decided by simulated time alone.
//
// A recorded source (a file, a pipe) is read like a recording of the line: when the UART wants
// its next byte and the reader has not got it yet, the machine waits for the reader, so a run fed
// from a file is the same every time. A pipe whose writer stays silent for longer than
// RX_RECORDED_PATIENCE is taken as a live source from then on, so a pipe kept open without
// input never stalls the machine. A live source (a terminal, a pty, a socket) never stalls it:
// its bytes enter when they come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace sim {

inline constexpr std::chrono::milliseconds RX_RECORDED_PATIENCE{200};

class rx_queue {
public:
    enum class source {
        live,          // bytes come when a user or a peer sends them
        recorded_pipe, // a stream that will end: wait for it, within the patience
        recorded_file, // a regular file: always wait for it
    };

    explicit rx_queue(source kind = source::live, unsigned port = 0) : kind_(kind), port_(port) {}

    // Host side (any thread).
    void push(const uint8_t* data, size_t n);
    void finish(); // the source ended: nothing more will come

    // Machine side: the next byte, or serial_peer::RX_NONE / RX_END. After RX_NONE the queue
    // wakes the UART (uart_peer_ready through machine_post) when a byte or the end arrives.
    int take();

    source kind() const;

private:
    void wake_locked(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<uint8_t> bytes_;
    source kind_;
    unsigned port_;
    bool ended_ = false;
    bool uart_waiting_ = false;
};

} // namespace sim
