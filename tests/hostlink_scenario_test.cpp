// The host link as a user meets it: `dashcam --hostlink SOCKET` and the host agent on that
// socket, giving a second shell on the camera's "/dev/vtty" and the PC's folder under "/host".
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/camera_run.h"
#include "tools/hostlink/agent.h"

// Starts the camera as a child process with a host link socket and plays the PC's side of that
// link in the test itself. The agent turns console input and file requests into 32-bit words;
// link_session carries them over the socket and gathers the console text the agent hands back.
// Nothing moves unless pump_until runs, so each expectation is a condition pumped until it holds
// or its time is up. The session must be connected before it is pumped.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

uint64_t now_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch()).count());
}

// Owns the child process: a failed ASSERT leaves the test early, and the destructor still kills
// the camera and reaps it. The check for a positive pid matters, since kill with -1 would signal
// every process the user may signal.
struct camera {
    pid_t pid = -1;
    ~camera()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
    }
};

// The agent's side of the socket, pumped until done() or the wall limit.
struct link_session {
    int fd = -1;
    hostlink::agent ag;
    std::string console;
    std::vector<uint8_t> in;

    explicit link_session(hostlink::agent::options o) : ag(std::move(o))
    {
        // The callback keeps a pointer to this object, so a session must not be copied or moved
        // once built.
        ag.on_console = [this](std::string_view s) { console.append(s); };
    }
    ~link_session()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // The camera needs time to create its socket, so this tries up to 200 times, 50 ms apart,
    // about 10 s in all. Each try takes a new descriptor, and fd is back at -1 after a failure so
    // that the destructor doesn't close it twice.
    bool connect_to(const fs::path& sock)
    {
        for (int i = 0; i < 200; ++i) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return true;
            ::close(fd);
            fd = -1;
            ::usleep(50000);
        }
        return false;
    }

    // Each round sends the agent's waiting words, tests the condition, waits up to 20 ms for input
    // and ticks the agent. A failed or short send, or a closed socket, ends it with false at once.
    template <class Pred> bool pump_until(Pred done, int wall_ms)
    {
        const uint64_t end = now_ms() + uint64_t(wall_ms);
        while (now_ms() < end) {
            std::vector<uint8_t> out;
            uint32_t w;
            // Words travel lowest byte first: 0x11223344 goes out as 44 33 22 11.
            while (ag.to_target(w))
                for (int i = 0; i < 4; ++i)
                    out.push_back(uint8_t(w >> (8 * i)));
            if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size()))
                return false;
            if (done())
                return true;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                uint8_t buf[4096];
                const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                if (r <= 0)
                    return false;
                in.insert(in.end(), buf, buf + r);
                // A stream may split a word between two reads. Of 10 bytes, 8 go to the agent as
                // two words and 2 stay in the buffer for the next read.
                size_t at = 0;
                for (; at + 4 <= in.size(); at += 4)
                    ag.from_target(hostlink::get32(in.data() + at));
                in.erase(in.begin(), in.begin() + long(at));
            }
            ag.tick(now_ms());
        }
        // The last round may have brought the awaited text just as the time ran out, so the
        // condition gets one more look.
        return done();
    }

    bool run(const std::string& line, const std::string& expect, int wall_ms = 20000)
    {
        // The search starts where the console text ended before typing, so output of earlier
        // commands can't satisfy it.
        const size_t from = console.size();
        ag.console_type(line);
        return pump_until([&] { return console.find(expect, from) != std::string::npos; }, wall_ms);
    }
};

TEST(hostlink_scenario, a_second_shell_and_the_pcs_folder_over_the_link)
{
    const fs::path dir = fs::temp_directory_path() / ("hl_scn_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "pc");
    std::ofstream(dir / "pc" / "hello.txt") << "from the pc\n";
    fs::create_symlink(dir / "outside.txt", dir / "pc" / "dangling"); // its target does not exist
    const fs::path sock = dir / "cam.sock";

    const std::vector<std::string> args = {DASHCAM_EXE, "--realtime", "--dsp-threads", "1", "--resources", "plain", "--for", "60", "--run-dir", (dir / "run").string(),
                                           "--console", "file:" + (dir / "uart.txt").string(), "--log",
                                           "file:" + (dir / "log.txt").string(), "--hostlink", sock.string(),
                                           "--scene", camtest::STILL_SCENE};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn;
    // posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    camera cam;
    ASSERT_EQ(::posix_spawn(&cam.pid, DASHCAM_EXE, nullptr, nullptr, argv.data(), environ), 0);

    hostlink::agent::options o;
    o.root = (dir / "pc").string();
    o.trace = true;
    link_session s(o);
    ASSERT_TRUE(s.connect_to(sock));
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the camera's user may attach";

    s.ag.console_attach();
    // A new run folder: the shell opens once the first start has formatted the flash drives.
    const bool prompt = s.pump_until([&] { return s.console.find("a:\\> ") != std::string::npos; }, 60000);
    if (!prompt) {
        for (const std::string& t : s.ag.trace())
            if (t.find("transport") != std::string::npos)
                std::fprintf(stderr, "%s\n", t.c_str());
    }
    ASSERT_TRUE(prompt) << s.console;
    EXPECT_TRUE(s.run("echo over the link\n", "over the link\r\n")) << s.console;
    EXPECT_TRUE(s.run("t hostfs cat /host/hello.txt\n", "from the pc")) << s.console;
    s.ag.console_type("t hostfs put /host/out.txt written by the camera\n");
    // Typing the command doesn't wait for the file, so its content is polled while the link is
    // pumped. A missing or half-written file just compares unequal and is read again in the next
    // round.
    const auto written = [&] {
        std::ifstream f(dir / "pc" / "out.txt");
        return std::string((std::istreambuf_iterator<char>(f)), {}) == "written by the camera\n";
    };
    EXPECT_TRUE(s.pump_until(written, 20000)) << s.console;
    EXPECT_TRUE(s.run("t hostfs cat /host/../etc/passwd\n", "error 102")) << s.console;
    EXPECT_TRUE(s.run("t hostfs put /host/dangling out of the folder\n", "hostfs: put /host/dangling: error")) << s.console;
    EXPECT_FALSE(fs::exists(dir / "outside.txt")) << "a dangling link does not lead out of the folder";
    fs::remove_all(dir);
}

} // namespace
