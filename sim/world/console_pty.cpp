// The console on a new pseudo-terminal, for a terminal program (screen, minicom, picocom).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "sim/world/console.h"
#include "sim/world/console_backend.h"

namespace sim {
namespace {

class pty_console final : public console_backend {
public:
    pty_console(int master, int slave, std::string path)
        : console_backend(rx_queue::source::live), master_(master), slave_(slave), path_(std::move(path))
    {
        // Started last, once the members read_loop uses are set.
        reader_ = std::thread([this] { read_loop(); });
    }
    ~pty_console() override { close(); }

    // Nobody at the other end: what does not fit the pty's buffer is lost, as on a serial line
    // with nothing attached.
    void transmit(uint8_t byte) override
    {
        // On a non-blocking master a full buffer gives EAGAIN, which ends the loop and drops the
        // byte; only an interrupted call is repeated.
        ssize_t w;
        do
            w = ::write(master_, &byte, 1);
        while (w < 0 && errno == EINTR);
    }

    void close() override
    {
        // The reader goes first: it polls master_, and a number closed under it could be reused
        // for another file. The -1 below makes a second call skip both closes.
        join_reader();
        if (master_ >= 0)
            ::close(master_);
        if (slave_ >= 0)
            ::close(slave_);
        master_ = slave_ = -1;
    }

    std::string pty_path() const override { return path_; }

private:
    void read_loop()
    {
        uint8_t buf[512];
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            // Stop is looked at before the input, so closing does not wait for pending keys.
            if (n < 0 || fds[1].revents)
                return;
            ssize_t r = ::read(master_, buf, sizeof buf);
            // EIO is what Linux reports when no one has the slave open; it leads back to poll, as
            // do EINTR, EAGAIN and an empty read.
            if (r > 0)
                rx_.push(buf, size_t(r));
            else if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EIO)
                return;
        }
    }

    int master_;
    int slave_; // held open so the master never sees a hang-up between clients
    std::string path_;
};

} // namespace

bool console_pty_open(int& master, int& slave, bool announce, std::string& error)
{
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        error = std::string("cannot open a pty: ") + std::strerror(errno);
        return false;
    }
    // Raw mode matters on this side too: with echo on, the machine's own output, written to the
    // master, would come back as typed input.
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    // The flag sits on the open pty, not on the descriptor, so duplicates of the master share it.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    if (announce)
        std::fprintf(stderr, "console: %s\n", name);
    return true;
}

std::unique_ptr<console_backend> make_pty_console(int shared_master, int shared_slave, std::string& error)
{
    int master = -1, slave = -1;
    if (shared_master >= 0 && shared_slave >= 0) {
        // Numbers from 3 up keep the copies off stdin, stdout and stderr.
        master = fcntl(shared_master, F_DUPFD_CLOEXEC, 3);
        slave = fcntl(shared_slave, F_DUPFD_CLOEXEC, 3);
        const char* name = master >= 0 ? ptsname(master) : nullptr;
        if (master < 0 || slave < 0 || !name) {
            error = std::string("cannot use the shared pty: ") + std::strerror(errno);
            if (master >= 0)
                ::close(master);
            if (slave >= 0)
                ::close(slave);
            return nullptr;
        }
        return std::make_unique<pty_console>(master, slave, name);
    }
    if (!console_pty_open(master, slave, true, error))
        return nullptr;
    // console_pty_open leaves both ends inheritable; this pair is the console's own, so exec must
    // drop it.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // Without a name the console still runs, and pty_path() is empty.
    char name[256] = {};
    if (ptsname_r(master, name, sizeof name) != 0)
        name[0] = 0;
    return std::make_unique<pty_console>(master, slave, name);
}

} // namespace sim
