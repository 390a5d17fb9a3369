// The console on a TCP port of the loopback interface, one client at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "sim/world/console_backend.h"
#include "sim/world/fd_io.h"

namespace sim {
namespace {

// Output kept for the next client while nobody is connected.
constexpr size_t TCP_BACKLOG_MAX = 64 * 1024;

class tcp_console final : public console_backend {
public:
    tcp_console(int listener, int port)
        : console_backend(rx_queue::source::live), listener_(listener), port_(port)
    {
        reader_ = std::thread([this] { serve(); });
    }
    ~tcp_console() override { close(); }

    void transmit(uint8_t byte) override
    {
        // The lock covers the choice as well as the send: without it serve could close client_, or
        // accept_one empty the backlog, in between.
        std::lock_guard lock(mutex_);
        if (client_ >= 0) {
            // A client that does not read loses what does not fit its socket.
            ::send(client_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            return;
        }
        // Pushing before trimming keeps the newest 65536 bytes: byte 65537 drops the first.
        backlog_.push_back(byte);
        if (backlog_.size() > TCP_BACKLOG_MAX)
            backlog_.pop_front();
    }

    void close() override
    {
        // Joined before the lock is taken, because the reader needs mutex_ on its way to the stop
        // check; the other order could deadlock.
        join_reader();
        std::lock_guard lock(mutex_);
        if (client_ >= 0)
            ::close(client_);
        if (listener_ >= 0)
            ::close(listener_);
        client_ = listener_ = -1;
    }

    int tcp_port() const override { return port_; }

private:
    void serve()
    {
        uint8_t buf[512];
        for (;;) {
            int client;
            {
                // A copy is enough outside the lock: until close has joined this thread, only this
                // thread changes client_.
                std::lock_guard lock(mutex_);
                client = client_;
            }
            pollfd fds[3] = {{stop_.fd(), POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
            // With no client the third entry is left out and its revents stays 0.
            int n = ::poll(fds, client >= 0 ? 3 : 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[0].revents)
                return;
            // A client accepted here is first polled on the next round, since the local copy still
            // holds the old value.
            if (fds[1].revents)
                accept_one();
            if (client >= 0 && fds[2].revents) {
                ssize_t r = ::recv(client, buf, sizeof buf, 0);
                if (r > 0) {
                    rx_.push(buf, size_t(r));
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // Closed and cleared under one lock, so transmit never sends to a number
                    // already closed; output then goes to the backlog again.
                    std::lock_guard lock(mutex_);
                    ::close(client_);
                    client_ = -1;
                }
            }
        }
    }

    void accept_one()
    {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Held until client_ is set, so a byte transmitted meanwhile waits and follows the backlog
        // instead of overtaking it.
        std::lock_guard lock(mutex_);
        if (client_ >= 0) {
            static const char busy[] = "console busy\r\n";
            ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            return;
        }
        // Output leaves a byte at a time, and Nagle's algorithm would hold such small segments
        // back.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending(backlog_.begin(), backlog_.end());
        backlog_.clear();
        // Blocking for the backlog only, so the new client sees the output it missed.
        write_all(fd, pending.data(), pending.size());
        client_ = fd;
    }

    std::mutex mutex_;
    int listener_;
    int client_ = -1;
    int port_;
    std::deque<uint8_t> backlog_;
};

} // namespace

std::unique_ptr<console_backend> make_tcp_console(int port, std::string& error)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot open a socket: ") + std::strerror(errno);
        return nullptr;
    }
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the system picks a free port, and getsockname writes it into addr for the
    // message and tcp_port().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    int bound = ntohs(addr.sin_port);
    std::fprintf(stderr, "console: listening on 127.0.0.1:%d\n", bound);
    return std::make_unique<tcp_console>(fd, bound);
}

} // namespace sim
