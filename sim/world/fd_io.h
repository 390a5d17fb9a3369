// Whole transfers on a file descriptor (pipe, pty, socket): a short read or write is continued,
// an interruption retried; false when the descriptor ends or refuses.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace sim {

// All n bytes through put(p, k) (a write(2) of k bytes at p), again after an interrupted call
// and after a short one.
template <class Put>
bool put_all(const void* data, size_t n, Put put)
{
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = put(p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

inline bool write_all(int fd, const void* data, size_t n)
{
    return put_all(data, n, [fd](const uint8_t* p, size_t k) { return ::write(fd, p, k); });
}

// write_all on a socket whose peer may be gone: no SIGPIPE, whatever the process does with it.
inline bool send_all(int fd, const void* data, size_t n)
{
    return put_all(data, n, [fd](const uint8_t* p, size_t k) { return ::send(fd, p, k, MSG_NOSIGNAL); });
}

inline bool read_all(int fd, void* data, size_t n)
{
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

} // namespace sim
