/*
 * Carries bytes between one TCP client at a time and a pty's slave side, on a thread of its own.
 * start() opens the listener and a stop pipe, then launches run(), which polls the pipe, the pty
 * and either the client or the listener. Console output passes through send_to_client(), which
 * holds it back while no client is connected. Once the thread runs, only it touches client_ and
 * backlog_, until the destructor has joined it.
 */
#include "sim/machine/console_relay.h"

#include "sim/world/fd_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr size_t BACKLOG_MAX = 64 * 1024;


} // namespace

bool console_tcp_relay::start(int port, int pty_slave, std::string& error)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error = std::string("cannot open a socket: ") + std::strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // For port 0 the kernel picks the port at bind; getsockname writes it back into addr, so the
    // line printed below shows the real one.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(stderr, "console: listening on 127.0.0.1:%d\n", int(ntohs(addr.sin_port)));
    slave_ = pty_slave;
    thread_ = std::thread([this] { run(); });
    return true;
}

console_tcp_relay::~console_tcp_relay()
{
    // After a failed start() there is no thread to wake, but whatever it opened is still closed
    // below.
    if (thread_.joinable()) {
        const char b = 0;
        (void)!::write(stop_[1], &b, 1);
        thread_.join();
    }
    for (int fd : {listener_, client_, stop_[0], stop_[1]})
        if (fd >= 0)
            ::close(fd);
}

void console_tcp_relay::send_to_client(const char* data, size_t n)
{
    if (client_ >= 0 && write_all(client_, data, n))
        return;
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
    backlog_.insert(backlog_.end(), data, data + n);
    // The oldest bytes go first: 65000 held plus 1000 new is 66000, so 464 are dropped.
    while (backlog_.size() > BACKLOG_MAX)
        backlog_.pop_front();
}

void console_tcp_relay::run()
{
    char buf[4096];
    for (;;) {
        // While a client is connected the listener is not polled, so a second connection is not
        // accepted until the first ends.
        pollfd fds[3] = {{stop_[0], POLLIN, 0}, {slave_, POLLIN, 0}, {client_ >= 0 ? client_ : listener_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(slave_, buf, sizeof buf);
            if (n > 0)
                send_to_client(buf, size_t(n));
        }
        if (!fds[2].revents)
            continue;
        if (client_ < 0) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The new client sees what it missed.
            const std::string pending(backlog_.begin(), backlog_.end());
            // Emptied before the send: if that fails, send_to_client() puts the bytes back once,
            // for the next client.
            backlog_.clear();
            client_ = fd;
            if (!pending.empty())
                send_to_client(pending.data(), pending.size());
            continue;
        }
        const ssize_t n = ::read(client_, buf, sizeof buf);
        if (n > 0) {
            write_all(slave_, buf, size_t(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(client_);
            client_ = -1;
        }
    }
}

} // namespace sim
