/*
 * Passes bytes from a host thread to the UART under one mutex. The reader's side adds bytes or
 * marks the end, and take either waits for them or leaves a flag asking to be woken.
 */
#include "sim/world/rx_queue.h"

#include "sim/machine/machine.h"
#include "sim/soc/uart.h"

namespace sim {

// Expects the mutex held and returns with it released. Clearing the flag here means one RX_NONE
// leads to at most one post.
void rx_queue::wake_locked(std::unique_lock<std::mutex>& lock)
{
    bool post = uart_waiting_;
    uart_waiting_ = false;
    unsigned port = port_;
    lock.unlock();
    cv_.notify_all();
    if (post)
        machine_post([port] { uart_peer_ready(port); });
}

void rx_queue::push(const uint8_t* data, size_t n)
{
    if (n == 0)
        return;
    std::unique_lock lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + n);
    wake_locked(lock);
}

void rx_queue::finish()
{
    std::unique_lock lock(mutex_);
    ended_ = true;
    wake_locked(lock);
}

int rx_queue::take()
{
    std::unique_lock lock(mutex_);
    auto ready = [this] { return !bytes_.empty() || ended_; };
    if (kind_ == source::recorded_file)
        cv_.wait(lock, ready);
    else if (kind_ == source::recorded_pipe && !cv_.wait_for(lock, RX_RECORDED_PATIENCE, ready))
        kind_ = source::live; // a writer that takes its time is a live one
    // Queued bytes go out before the end is reported.
    if (!bytes_.empty()) {
        int b = bytes_.front();
        bytes_.pop_front();
        return b;
    }
    if (ended_)
        return serial_peer::RX_END;
    // Set under the same lock as the empty check, so a push cannot slip in between unnoticed.
    uart_waiting_ = true;
    return serial_peer::RX_NONE;
}

rx_queue::source rx_queue::kind() const
{
    std::lock_guard lock(mutex_);
    return kind_;
}

} // namespace sim
