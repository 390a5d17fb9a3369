/*
 * Checks the parser, the escape keys, the monitor and the receive queue on their own, then whole
 * consoles opened through console_open. Those later tests play both sides: the machine's end
 * through uart_peer(0) or a UART model, the host's end through a pipe, file, pty or socket. The
 * open console is shared by the process, so each test closes it before the next one opens its own.
 * Host input crosses a reader thread, which is why receive_n and read_some wait with a time limit.
 */
#include "sim/world/console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/machine/clock.h"
#include "sim/soc/soc.h"
#include "sim/soc/uart.h"
#include "sim/world/console_escape.h"
#include "sim/world/monitor.h"
#include "sim/world/world_actions.h"
#include "sim/world/rx_queue.h"

namespace sim {
namespace console_test {

TEST(Console, ParsesItsForms)
{
    struct parse_case {
        const char* text;
        bool ok;
        console_spec::kind type;
        int port;
        const char* path;
    };
    // Ports run from 0 to 65535, so 65536 is the first one refused. In the failing rows the last
    // three values are fillers, as the loop stops at the error text.
    const parse_case cases[] = {
        {"stdio", true, console_spec::kind::stdio, 0, ""},
        {"pty", true, console_spec::kind::pty, 0, ""},
        {"tcp:4444", true, console_spec::kind::tcp, 4444, ""},
        {"tcp:0", true, console_spec::kind::tcp, 0, ""},
        {"file:run/console.txt", true, console_spec::kind::file, 0, "run/console.txt"},
        {"tcp:65536", false, {}, 0, ""},
        {"tcp:-1", false, {}, 0, ""},
        {"tcp:", false, {}, 0, ""},
        {"file:", false, {}, 0, ""},
        {"STDIO", false, {}, 0, ""},
        {"", false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        console_spec spec;
        std::string error;
        ASSERT_EQ(console_parse(c.text, spec, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(spec.type, c.type) << c.text;
        EXPECT_EQ(spec.port, c.port) << c.text;
        EXPECT_EQ(spec.path, c.path) << c.text;
    }
}

TEST(Console, EscapeKeys)
{
    using a = console_escape::action;
    struct escape_case {
        std::string keys;
        std::vector<a> actions; // one per key
        std::string sent;
    };
    // A hex escape in a literal runs on through every hex digit: \x01c would be the single byte
    // 0x1c, so that row is split into two literals.
    const escape_case cases[] = {
        {"ls\r", {a::send, a::send, a::send}, "ls\r"},
        {"\x03", {a::send}, "\x03"}, // Ctrl-C is the camera's
        {"\x01x", {a::none, a::power_off}, ""},
        {"\x01X", {a::none, a::power_off}, ""},
        {"\x01" "c", {a::none, a::monitor}, ""},
        {"\x01h", {a::none, a::help}, ""},
        {"\x01\x01", {a::none, a::send}, "\x01"},
        {"\x01\x01x", {a::none, a::send, a::send}, "\x01x"},
        {"\x01qa", {a::none, a::none, a::send}, "a"}, // an unknown escape is dropped
    };
    for (const auto& c : cases) {
        // A fresh decoder for each row, so none inherits an armed Ctrl-A. In the row 01 01 x the
        // second byte is sent and disarms, which leaves x an ordinary key.
        console_escape esc;
        std::string sent;
        ASSERT_EQ(c.keys.size(), c.actions.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            auto r = esc.feed(uint8_t(c.keys[i]));
            EXPECT_EQ(r.what, c.actions[i]) << "key " << i;
            if (r.what == a::send)
                sent.push_back(char(r.byte));
        }
        EXPECT_EQ(sent, c.sent);
    }
}

TEST(Console, MonitorCommands)
{
    char* text = nullptr;
    size_t len = 0;
    // text and len are final only after fclose, so the stream is closed before they are read; the
    // buffer then belongs to the test, which frees it.
    std::FILE* out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(monitor_execute("help", out), monitor_result::stay);
    EXPECT_EQ(monitor_execute("  quit  ", out), monitor_result::quit);
    EXPECT_EQ(monitor_execute("cont", out), monitor_result::resume);
    EXPECT_EQ(monitor_execute("", out), monitor_result::resume);
    EXPECT_EQ(monitor_execute("frobnicate now", out), monitor_result::stay);
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    EXPECT_NE(s.find("quit"), std::string::npos);
    EXPECT_NE(s.find("help"), std::string::npos);
    EXPECT_NE(s.find("unknown command: frobnicate"), std::string::npos);
}

// Every word a scenario line may start with is a monitor command: without its arguments it
// answers with its usage, never as an unknown command.
TEST(Console, MonitorTakesEveryScenarioWord)
{
    // An empty table would let the loop pass without checking anything.
    ASSERT_FALSE(world_verbs().empty());
    for (const world_verb& v : world_verbs()) {
        char* text = nullptr;
        size_t len = 0;
        std::FILE* out = open_memstream(&text, &len);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(monitor_execute(v.name, out), monitor_result::stay) << v.name;
        std::fclose(out);
        const std::string s(text, len);
        std::free(text);
        EXPECT_EQ(s.find("unknown"), std::string::npos) << v.name << ": " << s;
        EXPECT_NE(s.find("usage"), std::string::npos) << v.name << ": " << s;
    }
    // The scenario takes no word the table lacks.
    world_action a;
    std::string error;
    EXPECT_FALSE(world_parse("frobnicate 1 2", a, error));
    EXPECT_EQ(error, "unknown action 'frobnicate'");
}

TEST(Console, MonitorSessionReadsLinesUntilResume)
{
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const char typed[] = "help\nnope\ncont\n";
    ASSERT_EQ(write(in[1], typed, sizeof typed - 1), ssize_t(sizeof typed - 1));
    char* text = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&text, &len);
    // Typed-ahead text comes before the descriptor: this help first, then help, nope and cont from
    // the pipe, where cont ends the session.
    std::string ahead = "help\r";
    EXPECT_EQ(monitor_session(in[0], -1, out, ahead), monitor_result::resume);
    EXPECT_EQ(ahead, "");
    // The session has to end on quit itself: the pipe's write end is still open, so no end of file
    // would come.
    ahead = "quit\nls\r";
    EXPECT_EQ(monitor_session(in[0], -1, out, ahead), monitor_result::quit);
    EXPECT_EQ(ahead, "ls\r") << "keys after the monitor's last line are the console's";
    std::fclose(out);
    std::string s(text, len);
    std::free(text);
    EXPECT_NE(s.find("(monitor) "), std::string::npos);
    EXPECT_NE(s.find("unknown command: nope"), std::string::npos);
    ::close(in[0]);
    ::close(in[1]);
}

TEST(Console, RecordedSourcesAreWaitedFor)
{
    rx_queue file(rx_queue::source::recorded_file);
    std::thread writer([&] {
        // The delay makes it likely that take() is already waiting on an empty queue when the
        // bytes come.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint8_t b[] = {'o', 'k'};
        file.push(b, 2);
        file.finish();
    });
    EXPECT_EQ(file.take(), 'o') << "the machine waits for a file's next byte";
    EXPECT_EQ(file.take(), 'k');
    EXPECT_EQ(file.take(), serial_peer::RX_END);
    writer.join();

    rx_queue pipe(rx_queue::source::recorded_pipe);
    // Nothing is pushed here, so take() gives up after RX_RECORDED_PATIENCE and the queue counts
    // as live from then on. Only the lower bound is checked, as a busy host may take longer.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.take(), serial_peer::RX_NONE) << "a silent pipe is waited for only so long";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, RX_RECORDED_PATIENCE);
    EXPECT_EQ(pipe.kind(), rx_queue::source::live);
}

// The console's host side with stdin and stdout swapped for pipes.
class ConsolePipes : public testing::Test {
protected:
    void SetUp() override
    {
        clock_reset();
        ASSERT_EQ(pipe(in_), 0);
        ASSERT_EQ(pipe(out_), 0);
        // The real descriptors are saved before dup2 overwrites them; TearDown puts them back from
        // these copies.
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        dup2(in_[0], STDIN_FILENO);
        dup2(out_[1], STDOUT_FILENO);
    }
    void TearDown() override
    {
        // The console closes first, because its reader may still be polling STDIN_FILENO, which is
        // replaced below.
        console_close();
        chip_.reset();
        clock_reset();
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        for (int fd : {in_[0], in_[1], out_[0], out_[1], saved_in_, saved_out_})
            ::close(fd);
    }
    void type(const std::string& s) { ASSERT_EQ(write(in_[1], s.data(), s.size()), ssize_t(s.size())); }
    std::string drain_out()
    {
        std::string s;
        char buf[256];
        pollfd p{out_[0], POLLIN, 0};
        // The zero timeout takes only what is already in the pipe, so the output must have been
        // written before the call.
        while (poll(&p, 1, 0) == 1) {
            ssize_t r = read(out_[0], buf, sizeof buf);
            if (r <= 0)
                break;
            s.append(buf, size_t(r));
        }
        return s;
    }

    int in_[2], out_[2];
    int saved_in_ = -1, saved_out_ = -1;
    std::unique_ptr<soc> chip_;
};

// What the UART driver does at start: 115200 8N1 from the 13.5 MHz clock, receive interrupts on.
void uart_driver_setup(uart_model& u)
{
    // The divisor latch has to be open first: while it is, the next two writes go to the divisor's
    // low and high byte.
    u.write32(UART_LCR, LCR_DLAB);
    // 13.5 MHz / (16 x 115200) is 7.32, rounded to 7.
    u.write32(UART_DATA, 7);
    u.write32(UART_IER, 0);
    // Sets the 8N1 format and also closes the latch, so the next write reaches the interrupt
    // enables.
    u.write32(UART_LCR, 0x03);
    u.write32(UART_IER, 5);
}

TEST_F(ConsolePipes, PipedInputEntersAtTheLineRate)
{
    // Input and end of file are both in the pipe before the console opens. A recorded source is
    // waited for, so thread scheduling does not shift the simulated times.
    type("help\r");
    ::close(in_[1]);
    in_[1] = -1;
    std::string error;
    ASSERT_TRUE(console_open(console_spec{}, error)) << error;
    chip_ = std::make_unique<soc>();
    uart_model* u = &chip_->uart(0);
    uart_driver_setup(*u);
    const sim_time t = u->char_time();

    // A reader that takes each byte as soon as the line status says so.
    std::vector<std::pair<char, sim_time>> got;
    while (auto when = clock_next()) {
        clock_advance_to(*when);
        while (u->read32(UART_LSR) & LSR_DATA_READY)
            got.emplace_back(char(u->read32(UART_DATA)), clock_now());
    }
    ASSERT_EQ(got.size(), 5u);
    const std::string want = "help\r";
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i]);
        // Byte i is complete after i + 1 character times: h at t, e at 2t and the final \r at 5t.
        EXPECT_EQ(got[i].second, (i + 1) * t) << "byte " << i;
    }

    // The clock stands still here, so these bytes have to reach stdout within the register writes.
    for (char c : std::string("a:\\> "))
        u->write32(UART_DATA, uint8_t(c));
    EXPECT_EQ(drain_out(), "a:\\> ");
}

TEST_F(ConsolePipes, FileConsoleWritesAndTakesNoInput)
{
    char path[] = "/tmp/dashcam-console-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    console_spec spec;
    std::string error;
    ASSERT_TRUE(console_parse(std::string("file:") + path, spec, error));
    ASSERT_TRUE(console_open(spec, error)) << error;
    serial_peer* peer = uart_peer(0);
    ASSERT_NE(peer, nullptr);
    for (char c : std::string("boot ok\r\n"))
        peer->transmit(uint8_t(c));
    // A file console ends its receive queue when built, so the first receive() already reports the
    // end.
    EXPECT_EQ(peer->receive(), serial_peer::RX_END);
    // Closing flushes whatever is still buffered, so the file is read only afterwards. TearDown
    // calls console_close again, which must therefore work with no console open.
    console_close();
    EXPECT_EQ(uart_peer(0), nullptr);
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "boot ok\r\n");
    ::unlink(path);
}

// Takes bytes from the console's peer side until n arrived (live sources say RX_NONE meanwhile).
std::string receive_n(size_t n)
{
    std::string s;
    // On a timeout the short string is returned, so a lost byte fails the caller's comparison
    // instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (s.size() < n && std::chrono::steady_clock::now() < deadline) {
        int b = uart_peer(0)->receive();
        if (b >= 0)
            s.push_back(char(b));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s;
}

std::string read_some(int fd, size_t n)
{
    std::string s;
    char buf[256];
    while (s.size() < n) {
        // The five seconds start anew with each arrival. The result can be longer than n, as one
        // read takes up to 256 bytes, or shorter when the peer closes or goes silent.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0)
            break;
        s.append(buf, size_t(r));
    }
    return s;
}

TEST(ConsoleHost, PtyCarriesBothWays)
{
    console_spec spec;
    spec.type = console_spec::kind::pty;
    std::string error;
    ASSERT_TRUE(console_open(spec, error)) << error;
    std::string path = console_pty_path();
    ASSERT_FALSE(path.empty());
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "ls\r", 3), 3);
    EXPECT_EQ(receive_n(3), "ls\r");
    for (char c : std::string("a:\\>"))
        uart_peer(0)->transmit(uint8_t(c));
    // No newline ends this prompt, so a slave in canonical mode would hold it back; raw mode hands
    // it over at once.
    EXPECT_EQ(read_some(fd, 4), "a:\\>");
    ::close(fd);
    console_close();
}

TEST(ConsoleHost, TcpKeepsOutputForItsClient)
{
    console_spec spec;
    spec.type = console_spec::kind::tcp;
    std::string error;
    ASSERT_TRUE(console_open(spec, error)) << error;
    int port = console_tcp_port();
    ASSERT_GT(port, 0);
    for (char c : std::string("banner\r\n"))
        uart_peer(0)->transmit(uint8_t(c)); // nobody connected yet

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect can return before the console accepts, since the kernel queues the connection;
    // read_some waits for the eight banner bytes.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(read_some(fd, 8), "banner\r\n");

    // A second client is turned away while the first is connected.
    int second = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Asking for more than the message's 14 bytes makes the read go on until the console closes
    // the connection, so anything extra would show.
    EXPECT_EQ(read_some(second, 100), "console busy\r\n");
    ::close(second);

    ASSERT_EQ(write(fd, "ver\r", 4), 4);
    EXPECT_EQ(receive_n(4), "ver\r");
    // Wait until the client is attached for sure: its input arrived, so it is.
    uart_peer(0)->transmit('>');
    EXPECT_EQ(read_some(fd, 1), ">");
    ::close(fd);
    console_close();
}

} // namespace console_test
} // namespace sim
