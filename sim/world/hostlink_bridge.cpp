// The Unix-socket bridge between the debug channel and a host agent.
#include "sim/world/hostlink_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "sim/machine/machine.h"

namespace sim {
namespace {

constexpr uint32_t WORD_DEP = 0x5f504544u;  // "DEP_"
constexpr uint32_t WORD_HEAD = 0x44414548u; // "HEAD"
constexpr uint32_t WORD_DATA = 0x41544144u; // "DATA", the last word of every frame

} // namespace

void hostlink_channel::client_connected()
{
    std::lock_guard lock(mutex_);
    connected_ = true;
    in_.clear();
    out_.clear();
}

void hostlink_channel::client_bytes(const uint8_t* p, size_t n)
{
    std::lock_guard lock(mutex_);
    if (connected_)
        in_.insert(in_.end(), p, p + n);
}

void hostlink_channel::client_gone()
{
    std::lock_guard lock(mutex_);
    connected_ = false;
    in_.clear();
    out_.clear();
    if (frame_state_ == 3)
        owed_ += frame_left_;
    frame_state_ = 0;
    frame_left_ = 0;
}

bool hostlink_channel::word_from_core(uint32_t word)
{
    std::lock_guard lock(mutex_);
    if (!connected_)
        return false;
    for (int i = 0; i < 4; ++i)
        out_.push_back(uint8_t(word >> (8 * i)));
    // Frames end with "END_DATA": the last word goes out at once, so does a full buffer.
    if (word == WORD_DATA || out_.size() >= 4096)
        flush_locked();
    return true;
}

bool hostlink_channel::word_to_core(uint32_t& word)
{
    std::lock_guard lock(mutex_);
    if (owed_) {
        --owed_;
        word = 0;
        return true;
    }
    if (in_.size() < 4)
        return false;
    word = 0;
    for (int i = 0; i < 4; ++i) {
        word |= uint32_t(in_.front()) << (8 * i);
        in_.pop_front();
    }
    track_locked(word);
    return true;
}

void hostlink_channel::flush_locked()
{
    if (!out_.empty() && !send_(out_.data(), out_.size()))
        connected_ = false; // the client went away; the socket's reader notices and drops it
    out_.clear();
}

// The same steps as the core's frame receiver: "DEP_", "HEAD", a length word whose fourth byte
// is the sum of the other three, then the payload, its padding and "END_DATA".
void hostlink_channel::track_locked(uint32_t w)
{
    switch (frame_state_) {
    case 0: frame_state_ = w == WORD_DEP ? 1 : 0; return;
    case 1: frame_state_ = w == WORD_HEAD ? 2 : (w == WORD_DEP ? 1 : 0); return;
    case 2: {
        const uint8_t b0 = uint8_t(w), b1 = uint8_t(w >> 8), b2 = uint8_t(w >> 16), b3 = uint8_t(w >> 24);
        if (uint8_t(b0 + b1 + b2) != b3) {
            frame_state_ = w == WORD_DEP ? 1 : 0;
            return;
        }
        const size_t length = size_t(b0) << 8 | b1;
        frame_left_ = (length + (4 - length % 4) % 4 + 8) / 4;
        frame_state_ = 3;
        return;
    }
    default:
        if (--frame_left_ == 0)
            frame_state_ = 0;
        return;
    }
}

class hostlink_bridge {
public:
    hostlink_bridge(int listener, std::string path)
        : listener_(listener), path_(std::move(path)), channel_([this](const uint8_t* p, size_t n) { return send(p, n); })
    {
        if (::pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        reader_ = std::thread([this] { serve(); });
    }

    ~hostlink_bridge()
    {
        if (stop_[1] >= 0) {
            const char c = 0;
            (void)!::write(stop_[1], &c, 1);
        }
        if (reader_.joinable())
            reader_.join();
        channel_.client_gone();
        if (client_ >= 0)
            ::close(client_);
        ::close(listener_);
        for (int fd : stop_) {
            if (fd >= 0)
                ::close(fd);
        }
        ::unlink(path_.c_str());
    }

    hostlink_channel& channel() { return channel_; }

private:
    // Called by the channel under its lock, only while a client is connected.
    bool send(const uint8_t* p, size_t n)
    {
        const int fd = client_;
        size_t at = 0;
        while (at < n) {
            const ssize_t r = ::send(fd, p + at, n - at, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            at += size_t(r);
        }
        return true;
    }

    void serve()
    {
        uint8_t buf[4096];
        for (;;) {
            const int client = client_;
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
            const int n = ::poll(fds, client >= 0 ? 3 : 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[0].revents)
                return;
            if (fds[1].revents && client < 0) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    client_ = c;
                    channel_.client_connected();
                }
                continue;
            }
            if (client >= 0 && fds[2].revents) {
                const ssize_t r = ::recv(client, buf, sizeof buf, 0);
                if (r > 0) {
                    channel_.client_bytes(buf, size_t(r));
                    machine_post([] {}); // an idle machine paced to the wall clock looks now
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // The channel stops sending first, so the descriptor is not in use when it
                    // closes; the words the core is owed go in at once.
                    channel_.client_gone();
                    ::close(client);
                    client_ = -1;
                    machine_post([] {});
                }
            }
        }
    }

    int listener_;
    std::string path_;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::atomic<int> client_{-1};
    hostlink_channel channel_;
};

namespace {
std::unique_ptr<hostlink_bridge> bridge;
}

bool hostlink_open(const std::string& path, std::string& error)
{
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = "hostlink: socket path must have 1 to " + std::to_string(sizeof addr.sun_path - 1) + " characters";
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "hostlink: " + path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str()); // a socket left by an earlier run
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("hostlink: socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // Made private from the start: no moment in which another user could connect.
    const mode_t old = ::umask(0177);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 1) != 0) {
        error = "hostlink: " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    bridge = std::make_unique<hostlink_bridge>(fd, path);
    dcc_attach(&bridge->channel());
    return true;
}

void hostlink_close()
{
    dcc_attach(nullptr);
    bridge.reset();
}

} // namespace sim
