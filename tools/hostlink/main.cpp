// hostlink: the development host's agent for a camera started with --hostlink SOCKET.
//
//   hostlink SOCKET [--root DIR] [--trace]
//
// Serves the camera's console ("/dev/vtty": this program's stdin and stdout) and, with --root,
// the camera's "/host" file calls in DIR. Ends when the camera goes away.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/hostlink/agent.h"

namespace {

// Returns the exit status for a wrong command line, so main() can return the call itself; --help
// prints the same text but exits with 0.
int usage()
{
    std::fputs("usage: hostlink SOCKET [--root DIR] [--trace]\n", stderr);
    return 2;
}

// The steady clock does not jump when the system time is set, so the times given to tick() never
// go back.
uint64_t now_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A stream socket may take only part of the data, so this goes on until all of it is sent.
// MSG_NOSIGNAL makes a closed peer an error return instead of a signal that would end the program
// before the terminal is restored.
bool send_all(int fd, const uint8_t* p, size_t n)
{
    while (n) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socket_path, root;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root" && i + 1 < argc)
            root = argv[++i];
        else if (a.rfind("--root=", 0) == 0)
            root = a.substr(7);
        else if (a == "--trace")
            trace = true;
        else if (a == "--help")
            return usage(), 0;
        else if (!a.empty() && a[0] != '-' && socket_path.empty())
            socket_path = a;
        else
            return usage();
    }
    if (socket_path.empty())
        return usage();

    sockaddr_un addr{};
    // The path must leave room for a closing zero; addr starts zeroed, so the copy below needs
    // none of its own.
    if (socket_path.size() >= sizeof addr.sun_path)
        return usage();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "hostlink: cannot connect to %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }

    hostlink::agent::options opt;
    opt.root = root;
    opt.trace = trace;
    hostlink::agent ag(opt);
    ag.on_console = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    ag.tick(now_ms());
    ag.console_attach();

    // The camera's shell echoes what it reads: the terminal keeps its line editing but not its
    // own echo while the agent runs.
    termios saved{};
    // Settings are saved, changed and later restored only when stdin is a terminal; a pipe or file
    // is left alone.
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }

    std::vector<uint8_t> in;
    bool stdin_open = true;
    for (;;) {
        std::vector<uint8_t> out;
        uint32_t w;
        // Sends what the last round queued before poll() waits again. Words go out low byte first:
        // 0x11223344 becomes 44 33 22 11.
        while (ag.to_target(w)) {
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(w >> (8 * i)));
        }
        if (!out.empty() && !send_all(fd, out.data(), out.size()))
            break;
        if (trace) {
            for (const std::string& line : ag.trace())
                std::fprintf(stderr, "hostlink: %s\n", line.c_str());
            ag.trace().clear();
        }
        // poll() skips a negative descriptor. Without that, a stdin at its end would be ready
        // every time and the loop would spin. The 100 ms limit keeps tick() running when nothing
        // arrives.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stdin_open ? STDIN_FILENO : -1, POLLIN, 0}};
        const int n = ::poll(fds, 2, 100);
        ag.tick(now_ms());
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        // Any event counts, also a hang-up: recv() then returns 0 or an error and the loop ends.
        if (fds[0].revents) {
            uint8_t buf[4096];
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            in.insert(in.end(), buf, buf + r);
            size_t at = 0;
            // Only whole words are passed on; after 10 bytes, two words go to the agent and 2
            // bytes wait for the next read.
            for (; at + 4 <= in.size(); at += 4)
                ag.from_target(hostlink::get32(in.data() + at));
            in.erase(in.begin(), in.begin() + long(at));
        }
        if (stdin_open && fds[1].revents) {
            char buf[512];
            const ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
            // The end of stdin stops only the typing; the console's output goes on.
            if (r <= 0)
                stdin_open = false;
            else
                ag.console_type(std::string_view(buf, size_t(r)));
        }
    }
    if (tty)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    ::close(fd);
    return 0;
}
