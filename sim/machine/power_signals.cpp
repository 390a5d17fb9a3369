#include "sim/machine/power_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/board/board.h"
#include "sim/machine/clock.h"
#include "sim/machine/machine.h"
#include "sim/world/world_actions.h"

namespace sim {
namespace {

constexpr int POWER_SIGNALS[] = {SIGINT, SIGTERM};
// How often the watch looks whether the machine took a signal it was handed.
constexpr int TAKEN_POLL_MS = 20;

// What the handlers touch: plain words, written before the handlers go in.
volatile sig_atomic_t g_write_fd = -1; // where a handler puts the signal's number
volatile sig_atomic_t g_count = 0;     // signals taken by this process's handlers
int g_launcher_fds[2] = {-1, -1};

// The signal's number into the pipe; after the second, the next one ends the process.
void on_power_signal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (g_write_fd >= 0)
        (void)!::write(g_write_fd, &b, 1);
    g_count = g_count + 1;
    if (g_count >= 2) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        for (int s : POWER_SIGNALS)
            sigaction(s, &dfl, nullptr);
    }
    errno = saved;
}

void install(void (*handler)(int), struct sigaction* previous)
{
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(POWER_SIGNALS); ++i)
        sigaction(POWER_SIGNALS[i], &sa, previous ? &previous[i] : nullptr);
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "a signal"; }

void export_state(int fd, int acted)
{
    const std::string text = std::to_string(fd) + "," + std::to_string(acted);
    setenv(POWER_SIGNALS_ENV, text.c_str(), 1);
}

// The state the run's earlier programs left: the pipe to read (-1: none) and what they acted on.
void read_state(int& fd, int& acted)
{
    fd = -1;
    acted = 0;
    const char* env = std::getenv(POWER_SIGNALS_ENV);
    if (!env || std::sscanf(env, "%d,%d", &fd, &acted) != 2 || acted < 0) {
        fd = -1;
        acted = 0;
        return;
    }
    if (fd >= 0 && fcntl(fd, F_GETFD) < 0)
        fd = -1;
}

// The dispositions a watch replaced, put back at its stop.
struct sigaction g_previous[std::size(POWER_SIGNALS)];

} // namespace

bool power_signals_launcher_start(std::string& error)
{
    // The read end goes to every program of the chain (over their execs); the write end is the
    // launcher's alone.
    if (pipe2(g_launcher_fds, O_NONBLOCK) != 0) {
        error = std::string("cannot make the signals' pipe: ") + std::strerror(errno);
        return false;
    }
    fcntl(g_launcher_fds[1], F_SETFD, FD_CLOEXEC);
    g_write_fd = g_launcher_fds[1];
    install(on_power_signal, nullptr);
    return true;
}

void power_signals_launcher_export()
{
    int unread = 0;
    if (g_launcher_fds[0] < 0 || ioctl(g_launcher_fds[0], FIONREAD, &unread) != 0)
        unread = 0;
    const int acted = int(g_count) > unread ? int(g_count) - unread : 0;
    export_state(g_launcher_fds[0], acted);
}

void power_signals_child()
{
    for (int s : POWER_SIGNALS)
        std::signal(s, SIG_IGN);
    if (g_launcher_fds[1] >= 0)
        ::close(g_launcher_fds[1]);
    g_launcher_fds[1] = -1;
    g_write_fd = -1;
}

void power_signals_hold(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : POWER_SIGNALS)
        sigaddset(&set, s);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool power_signal_watch::start(std::string& error)
{
    int fd = -1, acted = 0;
    read_state(fd, acted);
    if (pipe2(stop_fds_, O_CLOEXEC) != 0) {
        error = std::string("cannot watch the signals: ") + std::strerror(errno);
        return false;
    }
    if (fd >= 0) {
        // The launcher takes the signals; this program only reads what it wrote.
        read_fd_ = fd;
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        for (size_t i = 0; i < std::size(POWER_SIGNALS); ++i)
            sigaction(POWER_SIGNALS[i], &ign, &g_previous[i]);
        ignoring_ = true;
    } else {
        if (pipe2(own_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            error = std::string("cannot watch the signals: ") + std::strerror(errno);
            ::close(stop_fds_[0]);
            ::close(stop_fds_[1]);
            stop_fds_[0] = stop_fds_[1] = -1;
            return false;
        }
        read_fd_ = own_fds_[0];
        g_count = acted;
        g_write_fd = own_fds_[1];
        install(on_power_signal, g_previous);
        own_handlers_ = true;
    }
    // Held over the exec that started this program.
    power_signals_hold(false);
    acted_ = acted;
    // The key was pressed for a program of the run that is gone: this one gets the press.
    if (acted == 1)
        clock_at(0, [] { world_power_off(board_current()); });
    thread_ = std::thread([this] { watch(); });
    return true;
}

void power_signal_watch::stop()
{
    if (thread_.joinable()) {
        (void)!::write(stop_fds_[1], "x", 1);
        thread_.join();
    }
    for (int& f : stop_fds_) {
        if (f >= 0)
            ::close(f);
        f = -1;
    }
    if (ignoring_) {
        for (size_t i = 0; i < std::size(POWER_SIGNALS); ++i)
            sigaction(POWER_SIGNALS[i], &g_previous[i], nullptr);
        ignoring_ = false;
        export_state(read_fd_, acted_);
    }
    if (own_handlers_) {
        // The handlers stay (a signal now goes nowhere rather than ending the process), and an
        // exec into the next program holds the signals until its watch takes them.
        g_write_fd = -1;
        for (int& f : own_fds_) {
            if (f >= 0)
                ::close(f);
            f = -1;
        }
        own_handlers_ = false;
        export_state(-1, acted_);
    }
    read_fd_ = -1;
}

void power_signal_watch::watch()
{
    for (;;) {
        pollfd fds[2] = {{read_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))
                return; // the writer went: no signal can come any more
            continue;
        }
        // The machine reads the pipe itself: what a stopping machine never takes stays there.
        taken_ = false;
        machine_post([this] { take(); });
        while (!taken_.load()) {
            pollfd s{stop_fds_[0], POLLIN, 0};
            if (::poll(&s, 1, TAKEN_POLL_MS) > 0)
                return;
        }
    }
}

void power_signal_watch::take()
{
    unsigned char b = 0;
    while (::read(read_fd_, &b, 1) == 1) {
        const int sig = b;
        const int n = ++acted_;
        if (n == 1) {
            std::fprintf(stderr, "dashcam: %s: POWER switches the camera off (a second signal cuts the power)\n",
                         signal_name(sig));
            world_power_off(board_current());
        } else {
            std::fprintf(stderr, "dashcam: %s again: the power is cut\n", signal_name(sig));
            std::fflush(stderr);
            taken_ = true;
            world_power_cut(128 + sig);
            return;
        }
    }
    taken_ = true;
}

} // namespace sim
