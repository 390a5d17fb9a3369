/*
 * Runs in.tftpd as a child process on a loopback UDP port and publishes that port through the
 * environment. start() finds the program, picks a port, forks, then polls until the port is bound;
 * only then does it set port_ and the TFTP_PORT_ENV variable. A process that inherits the
 * environment reads the number back with tftp_server_port_from_env(). stop() ends and reaps the
 * child, then withdraws the variable.
 */
#include "sim/machine/tftp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace sim {
namespace {

constexpr const char* PROGRAM = "in.tftpd";
// How long the server may take to take its port.
constexpr int START_POLLS = 300;
// 300 polls of 10 ms give the server about 3 seconds.
constexpr auto START_POLL = std::chrono::milliseconds(10);

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A UDP port on 127.0.0.1 nobody holds right now.
uint16_t free_port()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    // Port 0 lets the kernel choose; getsockname then reads its choice back into the same
    // structure.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Probes by binding the port itself. Only EADDRINUSE counts as taken, so any other failure keeps
// start() polling instead of announcing a server.
bool port_taken(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const sockaddr_in a = loopback(port);
    const bool taken = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(s);
    return taken;
}

} // namespace

std::string tftp_server_program()
{
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        // With "/bin::/usr/bin" the pieces start at 0, 5 and 6: the empty one at 5 is skipped, and
        // the last ends at 14 because min() replaces npos by the length.
        for (size_t b = 0; b <= p.size();) {
            const size_t e = std::min(p.find(':', b), p.size());
            if (e > b)
                dirs.push_back(p.substr(b, e - b));
            b = e + 1;
        }
    }
    dirs.push_back("/usr/sbin");
    dirs.push_back("/sbin");
    for (const std::string& d : dirs) {
        const std::string candidate = d + "/" + PROGRAM;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

uint16_t tftp_server_port_from_env()
{
    const char* v = std::getenv(TFTP_PORT_ENV);
    if (!v)
        return 0;
    unsigned port = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, port);
    // The whole text must be a number from 1 to 65535; "69x", "70000" and "" all give 0.
    return ec == std::errc() && p == end && port > 0 && port < 65536 ? uint16_t(port) : 0;
}

bool tftp_server::start(const std::string& dir, std::string& error)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        error = "--tftp: " + dir + " is no folder";
        return false;
    }
    const std::string program = tftp_server_program();
    if (program.empty()) {
        error = "--tftp: in.tftpd is not installed (the tftpd-hpa package; scripts/setup installs it)";
        return false;
    }
    const uint16_t port = free_port();
    if (!port) {
        error = "--tftp: no free UDP port on 127.0.0.1";
        return false;
    }
    const std::string root = std::filesystem::absolute(dir, ec).string();
    // -L keeps the server in the foreground, so the forked pid stays the one to wait for and
    // signal.
    std::vector<std::string> args = {PROGRAM, "-L", "-a", "127.0.0.1:" + std::to_string(port), "-s", root};
    // The server reads the folder as the user who runs the camera (by default it would become
    // "nobody", which an ordinary user cannot, and which may not read the user's folder).
    if (const passwd* pw = ::getpwuid(::geteuid())) {
        args.push_back("-u");
        args.push_back(pw->pw_name);
    }
    // These pointers lead into the strings of args, which must not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t launcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("--tftp: cannot start in.tftpd: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The server ends with the launcher, however the launcher ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A launcher that died before prctl took effect would send no signal; the changed parent
        // pid reveals that.
        if (::getppid() != launcher)
            _exit(127);
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < START_POLLS; ++i) {
        int ws = 0;
        // Reaping here clears pid_, so stop() cannot signal a pid that is no longer ours.
        if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
            pid_ = -1;
            error = "--tftp: in.tftpd stopped at once (status " +
                    std::to_string(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws)) + ")";
            return false;
        }
        if (port_taken(port)) {
            port_ = port;
            ::setenv(TFTP_PORT_ENV, std::to_string(port).c_str(), 1);
            return true;
        }
        std::this_thread::sleep_for(START_POLL);
    }
    stop();
    error = "--tftp: in.tftpd did not take its port";
    return false;
}

void tftp_server::stop()
{
    // The guard matters: kill() with -1 would signal every process the user may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    // port_ is set only together with the variable, so stopping after a failed start leaves the
    // environment alone.
    if (port_)
        ::unsetenv(TFTP_PORT_ENV);
    port_ = 0;
}

} // namespace sim
