// Rescuing a camera through its bootloader as a user does: the boot stopped with Enter, then an
// image sent over USB with tools/usbdl through the camera's USB host socket, or over the serial
// console (a pty) with `sx` of lrzsz. The camera runs in the background while the PC side talks
// to it; each waits on what the other printed, under a wall-clock guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/camera_run.h"
#include "tests/support/temp_dir.h"
#include "tools/usbdl/usbdl_client.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* SHELL_PROMPT = "a:\\> ";
constexpr const char* BLD_PROMPT = "tavboot> ";

std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
bool in_order(const std::string& text, const std::string& a, const std::string& b)
{
    const size_t i = text.find(a);
    return i != std::string::npos && text.find(b, i + a.size()) != std::string::npos;
}

std::string hex8(uint32_t v)
{
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// Bytes that no two tests share by accident: a fixed pseudo-random fill.
std::vector<uint8_t> test_image(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return v;
}

uint32_t crc_of(const std::vector<uint8_t>& v) { return uint32_t(crc32(0, v.data(), uInt(v.size()))); }

// A program started in the background; stopped (by its own id) when the test is done with it.
struct child {
    pid_t pid = -1;
    int status = -1;

    void start(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
               int in_fd = -1, int out_fd = -1)
    {
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (auto& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            const int o = out_fd >= 0 ? out_fd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int i = in_fd >= 0 ? in_fd : open("/dev/null", O_RDONLY);
            dup2(i, 0);
            dup2(o, 1);
            dup2(e, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    // Waits for the exit; false when it is still running at the deadline.
    bool wait(int wall_s)
    {
        const auto end = clock_type::now() + std::chrono::seconds(wall_s);
        while (clock_type::now() < end) {
            int ws = 0;
            if (waitpid(pid, &ws, WNOHANG) == pid) {
                status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        if (!wait(10)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~child() { stop(); }
};

// Polls until pred holds or the wall-clock limit passes.
bool wait_for(const std::function<bool()>& pred, int wall_s)
{
    const auto end = clock_type::now() + std::chrono::seconds(wall_s);
    while (clock_type::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct download_rig : ::testing::Test {
    const test_support::temp_dir dir{"bld_download_test"};
    fs::path at(const char* name) const { return dir / name; }
    std::string script(const std::string& text) const
    {
        std::ofstream(at("scenario.txt")) << text;
        return at("scenario.txt").string();
    }
    void write(const fs::path& p, const std::vector<uint8_t>& data) const
    {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    }
    std::vector<std::string> camera(std::vector<std::string> extra) const
    {
        std::vector<std::string> a = {DASHCAM_EXE, "--fast", "--dsp-threads", "1", "--resources", "plain", "--run-dir", at("run").string(),
                                      "--log", "file:" + at("core.log").string(), "--scene", camtest::STILL_SCENE};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The factory's run: a blank run folder's flash programmed and booted once.
    void program_flash()
    {
        const camtest::camera_result first = camtest::camera_run_in(at("run").string(), {"--for", "1", "--scene", camtest::STILL_SCENE});
        ASSERT_EQ(first.status, 0) << first.stderr_text;
    }
};

// Disabled until the built-in host enumerates the bootloader through the whole chain: the socket
// answers, but the device stays off its bus ("the device did not enumerate").
TEST_F(download_rig, usbdl_sends_an_image_to_the_stopped_bootloader_and_a_wrong_signature_is_refused)
{
    const fs::path console = at("console.txt"), sock = at("usb.sock");
    child cam;
    cam.start(camera({"--console", "file:" + console.string(), "--usb-host", sock.string(), "--script",
                      script("0 type \"\\r\"\n0.2 type \"usbdl\\r\"\n")}),
              at("cam.out"), at("cam.err"));
    ASSERT_TRUE(wait_for([&] { return has(slurp(console), "Start transferring using USB...\r\n"); }, 120))
        << slurp(at("cam.err")) << slurp(console);
    // The host's socket is the user's alone.
    EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    {
        // A command block without the protocol's signature: reported, and nothing answered.
        usbdl::client c;
        std::string error;
        ASSERT_TRUE(c.open(sock.string(), 30000, error)) << error;
        std::vector<uint8_t> block(32, 0);
        const uint32_t bad = 0x12345678;
        for (int i = 0; i < 4; ++i)
            block[size_t(i)] = uint8_t(bad >> (8 * i));
        block[4] = 1; // "start to receive" had the signature been right
        ASSERT_TRUE(c.send(block));
        EXPECT_TRUE(wait_for([&] { return has(slurp(console), "Wrong signature 0x12345678\r\n"); }, 30)) << slurp(console);
        EXPECT_FALSE(has(slurp(console), "start to recv data"));
    }

    // The tool sends a whole image; the bootloader reports its CRC on arrival and what it took.
    const std::vector<uint8_t> image = test_image(300 * 1024 + 77, 23);
    write(at("image.bin"), image);
    child tool;
    tool.start({USBDL_EXE, "--socket", sock.string(), "--host", at("image.bin").string()}, at("tool.out"),
               at("tool.err"));
    ASSERT_TRUE(tool.wait(60)) << slurp(console);
    EXPECT_EQ(tool.status, 0) << slurp(at("tool.err"));
    EXPECT_EQ(slurp(at("tool.out")), "usbdl: " + std::to_string(image.size()) + " bytes sent to 0xc0100000\n");

    const std::string crc = hex8(crc_of(image));
    const std::string n = std::to_string(image.size());
    ASSERT_TRUE(wait_for([&] { return has(slurp(console), "Successfully transferred"); }, 30)) << slurp(console);
    cam.stop();
    const std::string out = slurp(console);
    EXPECT_TRUE(in_order(out, "tavboot> usbdl\r\nStart transferring using USB...\r\n",
                         "start to recv data, crc=0x" + crc + "\r\n"))
        << out;
    EXPECT_TRUE(in_order(out, "start to recv data, crc=0x" + crc,
                         "totoal rcv data length = " + n + " bytes, crc32 = 0x" + crc + "\r\n"))
        << out;
    EXPECT_TRUE(in_order(out, "crc32 = 0x" + crc, "Successfully transferred " + n + " bytes.\r\n"))
        << out;
    EXPECT_FALSE(has(out, "transfer failed!"));
    EXPECT_FALSE(has(out, SHELL_PROMPT));
}

TEST_F(download_rig, a_plugged_usb_host_leaves_the_automatic_boot_as_it_was)
{
    // The bootloader quiets the controller before booting: with the host in the socket the
    // chain reaches the firmware's shell exactly as without it.
    for (bool plugged : {false, true}) {
        SCOPED_TRACE(plugged ? "host plugged" : "no host");
        const fs::path console = at(plugged ? "plugged.txt" : "bare.txt");
        // A new run folder: the shell opens once the flash's first format is done.
        std::vector<std::string> extra = {"--for", "16", "--console", "file:" + console.string()};
        if (plugged) {
            extra.push_back("--usb-host");
            extra.push_back(at("usb.sock").string());
        }
        child cam;
        cam.start(camera(extra), at("cam.out"), at("cam.err"));
        ASSERT_TRUE(cam.wait(120)) << slurp(at("cam.err"));
        ASSERT_EQ(cam.status, 0) << slurp(at("cam.err"));
        const std::string out = slurp(console);
        EXPECT_TRUE(in_order(out, "decompressing PRI to c0100000 ... done", SHELL_PROMPT)) << out;
        EXPECT_FALSE(has(out, BLD_PROMPT)) << out;
        EXPECT_FALSE(has(out, "Start transferring using USB")) << out;
        EXPECT_TRUE(has(slurp(at("core.log")), "Branch: HEAD"));
    }
}

// The camera's console on a pty: the test reads it byte by byte up to the receiver's first
// request, then hands the line to sx as a user's terminal program does.
struct pty_session {
    int fd = -1;
    std::string path;
    std::string seen;
    ~pty_session()
    {
        if (fd >= 0)
            close(fd);
    }
    bool open_from(const fs::path& camera_stderr, int wall_s)
    {
        const bool found = wait_for(
            [&] {
                const std::string err = slurp(camera_stderr);
                const size_t i = err.find("console: ");
                const size_t e = i == std::string::npos ? i : err.find('\n', i);
                if (e == std::string::npos)
                    return false;
                path = err.substr(i + 9, e - i - 9);
                return true;
            },
            wall_s);
        if (!found)
            return false;
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
    }
    // Reads until text has been seen (and not one byte further), or the wall-clock limit.
    bool read_until(const std::string& text, int wall_s)
    {
        const auto end = clock_type::now() + std::chrono::seconds(wall_s);
        while (clock_type::now() < end) {
            char c;
            const ssize_t r = ::read(fd, &c, 1);
            if (r == 1) {
                seen += c;
                if (seen.size() >= text.size() && seen.compare(seen.size() - text.size(), text.size(), text) == 0)
                    return true;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

struct xmodem_case {
    const char* name;
    std::vector<std::string> sx_options;
    size_t size;
    size_t received; // what the receiver counts: the sender pads its last block
};

TEST_F(download_rig, xmdl_takes_a_file_from_sx_through_the_console_pty)
{
    program_flash();
    const xmodem_case cases[] = {
        {"128-byte blocks with CRC", {}, 3000, 3072},
        {"1K blocks with CRC", {"-k"}, 5000, 5120},
    };
    for (const xmodem_case& x : cases) {
        SCOPED_TRACE(x.name);
        const std::vector<uint8_t> image = test_image(x.size, uint32_t(x.size));
        write(at("image.bin"), image);
        fs::remove(at("cam.err")); // the last camera's pty path must not be taken for this one's
        child cam;
        cam.start(camera({"--console", "pty", "--script",
                          script("0 type \"\\r\"\n0.2 type \"xmdl 0xc0100000\\r\"\n")}),
                  at("cam.out"), at("cam.err"));
        pty_session pty;
        ASSERT_TRUE(pty.open_from(at("cam.err"), 60)) << slurp(at("cam.err"));
        ASSERT_TRUE(pty.read_until("  press ^X to quit\r\n", 120)) << pty.seen << slurp(at("cam.err"));
        EXPECT_TRUE(in_order(pty.seen, "tavboot> xmdl 0xc0100000\r\ndownload to 0xc0100000\r\n",
                             "start sending using the XMODEM protocol...\r\n"))
            << pty.seen;

        std::vector<std::string> sx = {"/usr/bin/sx"};
        sx.insert(sx.end(), x.sx_options.begin(), x.sx_options.end());
        sx.push_back(at("image.bin").string());
        child sender;
        // The sender's own opening of the line, blocking as a terminal program expects.
        const int line = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(line, 0);
        sender.start(sx, {}, at("sx.err"), line, line);
        close(line);
        ASSERT_TRUE(sender.wait(120)) << slurp(at("sx.err"));
        EXPECT_EQ(sender.status, 0) << slurp(at("sx.err"));

        const std::string result = "\r\nsuccessfully received " + std::to_string(x.received) + " bytes.\r\n";
        EXPECT_TRUE(pty.read_until(result, 30)) << pty.seen;
        EXPECT_TRUE(pty.read_until(BLD_PROMPT, 30)) << pty.seen;
        EXPECT_FALSE(has(pty.seen, "download failed!")) << pty.seen;
        // The file's bytes landed: its first and its last whole word, read back at the prompt.
        for (size_t off : {size_t(0), (x.size & ~size_t(3)) - 4}) {
            const uint32_t word = uint32_t(image[off]) | uint32_t(image[off + 1]) << 8 |
                                  uint32_t(image[off + 2]) << 16 | uint32_t(image[off + 3]) << 24;
            const std::string addr = hex8(uint32_t(0xc0100000 + off));
            const std::string cmd = "r32 0x" + addr + "\r";
            ASSERT_EQ(::write(pty.fd, cmd.data(), cmd.size()), ssize_t(cmd.size()));
            EXPECT_TRUE(pty.read_until("0x" + addr + "  :  0x" + hex8(word) + "\r\n", 30)) << pty.seen;
            EXPECT_TRUE(pty.read_until(BLD_PROMPT, 30)) << pty.seen;
        }
        // sx's own report: the whole file went.
        EXPECT_TRUE(has(slurp(at("sx.err")), "Bytes Sent:" )) << slurp(at("sx.err"));
        cam.stop();
    }
}

} // namespace
