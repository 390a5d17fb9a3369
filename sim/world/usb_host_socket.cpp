// The built-in USB host's Unix socket: one client at a time, one request after the other.
#include "sim/world/usb_host_socket.h"
#include "sim/world/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sim/world/console_backend.h"
#include "sim/world/usb_host.h"

namespace sim {

namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened before its shift, so a top byte of 0x80 or more never lands in the sign bit
// of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }


// Owns the listening socket, its path and the host. One thread accepts a client and runs its
// requests in turn until one returns false, which closes that connection; the next client is
// accepted only then.
class socket_server {
public:
    socket_server(int listen_fd, std::string path) : fd_(listen_fd), path_(std::move(path))
    {
        // Plugged before the thread starts, so the first request already finds the host on the
        // bus.
        host_.plug();
        thread_ = std::thread([this] { serve(); });
    }
    ~socket_server()
    {
        // The thread uses the host and the descriptor, so it is stopped and joined before either
        // is taken away.
        stop_.signal();
        if (thread_.joinable())
            thread_.join();
        host_.unplug();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

private:
    void serve()
    {
        for (;;) {
            // The wait has no time-out: the stop pipe is what wakes an idle server, and it is
            // looked at before a waiting client.
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno == EINTR)
                continue;
            if (fds[1].revents)
                return;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            while (request(client)) {
            }
            ::close(client);
        }
    }

    bool answer(int client, int32_t status, const std::vector<uint8_t>& data)
    {
        uint8_t head[8];
        // A negative status travels as its two's complement: -22 goes out as EA FF FF FF.
        le32(head, uint32_t(status));
        le32(head + 4, uint32_t(data.size()));
        return send_all(client, head, 8) && (data.empty() || send_all(client, data.data(), data.size()));
    }

    // True keeps the connection for another request. False ends it without an answer, as the
    // stream can no longer be followed: a short read, a failed send, an unknown op or an
    // impossible length.
    bool request(int client)
    {
        uint8_t head[8];
        if (!read_all(client, head, 8))
            return false;
        const uint8_t op = head[0], ep = head[1];
        const uint32_t len = le32(head + 4);
        std::vector<uint8_t> data;
        switch (op) {
        // Held to 600000 ms, ten minutes, which also keeps a large u32 from turning negative as an
        // int.
        case USBSOCK_WAIT: return answer(client, host_.wait_connected(int(std::min<uint32_t>(len, 600000))), data);
        case USBSOCK_ENUMERATE: {
            const int rc = host_.enumerate(info_);
            // The packet sizes are split by hand, low byte first: 512 becomes 00 02. The six bytes
            // go out whatever the status.
            data = {info_.bulk_out, info_.bulk_in, uint8_t(info_.bulk_out_mps), uint8_t(info_.bulk_out_mps >> 8),
                    uint8_t(info_.bulk_in_mps), uint8_t(info_.bulk_in_mps >> 8)};
            return answer(client, rc, data);
        }
        case USBSOCK_BULK_OUT:
            if (len > USBSOCK_MAX)
                return false; // a length no transfer has: the client is not one of ours
            // Sized only after the limit check, so a request makes the server allocate at most 64
            // MiB.
            data.resize(len);
            if (!read_all(client, data.data(), len))
                return false;
            return answer(client, host_.bulk_out(ep, data, true), {});
        case USBSOCK_BULK_IN: {
            if (len > USBSOCK_MAX)
                return false;
            const int rc = host_.bulk_in(ep, data, len);
            // A failed read sends its status alone, without the bytes that may have arrived before
            // the failure.
            return answer(client, rc, rc < 0 ? std::vector<uint8_t>{} : data);
        }
        case USBSOCK_CONTROL: return control(client, len);
        case USBSOCK_BUS: {
            // Indexed by the endpoint byte, so the order must stay that of USBSOCK_BUS_RESET,
            // SUSPEND and RESUME.
            static constexpr usb_host::bus_op OPS[] = {usb_host::bus_op::reset, usb_host::bus_op::suspend,
                                                       usb_host::bus_op::resume};
            if (ep >= std::size(OPS) || len != 0)
                return answer(client, USBSOCK_EINVAL, data);
            return answer(client, host_.bus_event(OPS[ep]), data);
        }
        default: return false;
        }
    }

    // The setup packet and its data are read whole before any check, so the stream stays in step
    // with the client whatever it asked.
    bool control(int client, uint32_t len)
    {
        // The bounds are the bare setup packet and one with the largest 16-bit wLength: 8 to 65543
        // bytes.
        if (len < 8 || len > 8 + 0xffffu)
            return false; // no control transfer is that long: not one of our clients
        std::vector<uint8_t> bytes(len);
        if (!read_all(client, bytes.data(), len))
            return false;
        std::array<uint8_t, 8> setup;
        std::copy_n(bytes.begin(), 8, setup.begin());
        const bool to_host = setup[0] & 0x80;
        // wLength is the last two setup bytes, low byte first: 12 01 means 274.
        const uint32_t length = uint32_t(setup[6] | setup[7] << 8);
        std::vector<uint8_t> data(bytes.begin() + 8, bytes.end());
        // A device-to-host request must bring no data, as its wLength says how much to read; a
        // host-to-device one must bring exactly wLength bytes.
        if (to_host ? !data.empty() : data.size() != length)
            return answer(client, USBSOCK_EINVAL, {});
        const int rc = host_.control(setup, data);
        return answer(client, rc, rc < 0 || !to_host ? std::vector<uint8_t>{} : data);
    }

    int fd_;
    std::string path_;
    usb_host host_;
    usb_device_info info_;
    stop_pipe stop_;
    std::thread thread_;
};

std::unique_ptr<socket_server> g_server;

} // namespace

bool usb_host_socket_open(const std::string& path, std::string& error)
{
    sockaddr_un addr{};
    // A path that just fills sun_path is refused too, which leaves room for the terminating zero
    // that addr's initialisation put there.
    if (path.size() >= sizeof addr.sun_path) {
        error = "--usb-host: socket path too long";
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("--usb-host: socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    // Whatever is left at the path is then removed, since bind fails on a name that exists.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    const mode_t old = ::umask(0077); // 0600 from the start: no moment where others could connect
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    // The message is built before the descriptor is closed, so errno still belongs to the call
    // that failed.
    if (rc < 0 || ::listen(fd, 1) < 0) {
        error = "--usb-host: " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    // From here the server owns the descriptor and the path, and its destructor closes and removes
    // them.
    g_server = std::make_unique<socket_server>(fd, path);
    return true;
}

// Returns once the serving thread has ended; without a server it does nothing.
void usb_host_socket_close() { g_server.reset(); }

} // namespace sim
