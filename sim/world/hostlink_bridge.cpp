// The Unix-socket bridge between the debug channel and a host agent.
#include "sim/world/hostlink_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/cpu/cp14.h"
#include "sim/machine/machine.h"

namespace sim {

class hostlink_bridge final : public dcc_host_port {
public:
    hostlink_bridge(int listener, std::string path) : listener_(listener), path_(std::move(path))
    {
        if (::pipe(stop_) != 0)
            stop_[0] = stop_[1] = -1;
        reader_ = std::thread([this] { serve(); });
    }

    ~hostlink_bridge() override
    {
        if (stop_[1] >= 0) {
            const char c = 0;
            (void)!::write(stop_[1], &c, 1);
        }
        if (reader_.joinable())
            reader_.join();
        std::lock_guard lock(mutex_);
        if (client_ >= 0)
            ::close(client_);
        ::close(listener_);
        for (int fd : stop_) {
            if (fd >= 0)
                ::close(fd);
        }
        ::unlink(path_.c_str());
    }

    // The core's word: taken only while an agent is connected.
    bool word_from_core(uint32_t word) override
    {
        std::lock_guard lock(mutex_);
        if (client_ < 0)
            return false;
        for (int i = 0; i < 4; ++i)
            out_.push_back(uint8_t(word >> (8 * i)));
        // Frames end with "END_DATA": the last word goes out at once, so does a full buffer.
        if (word == 0x41544144u || out_.size() >= 4096)
            flush_locked();
        return true;
    }

    bool word_to_core(uint32_t& word) override
    {
        std::lock_guard lock(mutex_);
        if (in_.size() < 4)
            return false;
        word = 0;
        for (int i = 0; i < 4; ++i) {
            word |= uint32_t(in_.front()) << (8 * i);
            in_.pop_front();
        }
        return true;
    }

private:
    void flush_locked()
    {
        size_t at = 0;
        while (at < out_.size()) {
            const ssize_t n = ::send(client_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break; // the agent went away; the reader notices and drops it
            at += size_t(n);
        }
        out_.clear();
    }

    void serve()
    {
        uint8_t buf[4096];
        for (;;) {
            int client;
            {
                std::lock_guard lock(mutex_);
                client = client_;
            }
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
            const int n = ::poll(fds, client >= 0 ? 3 : 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[0].revents)
                return;
            if (fds[1].revents && client < 0) {
                const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    std::lock_guard lock(mutex_);
                    client_ = c;
                    in_.clear();
                    out_.clear();
                }
                continue;
            }
            if (client >= 0 && fds[2].revents) {
                const ssize_t r = ::recv(client, buf, sizeof buf, 0);
                if (r > 0) {
                    {
                        std::lock_guard lock(mutex_);
                        in_.insert(in_.end(), buf, buf + r);
                    }
                    machine_post([] {}); // an idle machine paced to the wall clock looks now
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    std::lock_guard lock(mutex_);
                    ::close(client_);
                    client_ = -1;
                    in_.clear();
                }
            }
        }
    }

    int listener_;
    std::string path_;
    int stop_[2] = {-1, -1};
    std::thread reader_;
    std::mutex mutex_;
    int client_ = -1;
    std::deque<uint8_t> in_;
    std::vector<uint8_t> out_;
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
    dcc_attach(bridge.get());
    return true;
}

void hostlink_close()
{
    dcc_attach(nullptr);
    bridge.reset();
}

} // namespace sim
