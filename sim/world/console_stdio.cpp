// The console on the process's own stdin and stdout.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/machine/machine.h"
#include "sim/world/console.h"
#include "sim/world/console_backend.h"
#include "sim/world/fd_io.h"
#include "sim/world/console_escape.h"
#include "sim/world/world_actions.h"
#include "sim/world/monitor.h"

namespace sim {
namespace {

// The terminal as it was, for every way out of the process. SIGINT and SIGTERM are not among them:
// they press the camera's power key, and the run then ends through the console's close.
termios g_saved_tty;
std::atomic<bool> g_tty_raw{false};
// SIGABRT too: abort() runs no exit handlers.
constexpr int restore_signals[] = {SIGHUP, SIGQUIT, SIGABRT};
constexpr size_t SIGNAL_COUNT = std::size(restore_signals);
struct sigaction g_previous[SIGNAL_COUNT];

void put_back_handlers()
{
    for (size_t i = 0; i < SIGNAL_COUNT; ++i)
        sigaction(restore_signals[i], &g_previous[i], nullptr);
}

// Gives the terminal back, then lets whatever handled the signal before handle it.
void restore_and_reraise(int sig)
{
    console_restore_terminal();
    put_back_handlers();
    std::raise(sig);
}

void take_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < SIGNAL_COUNT; ++i)
        sigaction(restore_signals[i], &sa, &g_previous[i]);
}

void enter_raw()
{
    termios t = g_saved_tty;
    // Keys raw, one at a time, no echo, no signals; output processing stays, so the machine's
    // own messages on stderr keep their line starts.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    g_tty_raw = true;
}

rx_queue::source stdin_kind(bool tty)
{
    if (tty)
        return rx_queue::source::live;
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode))
        return rx_queue::source::recorded_file;
    return rx_queue::source::recorded_pipe;
}

class stdio_console final : public console_backend {
public:
    explicit stdio_console(bool tty) : console_backend(stdin_kind(tty)), tty_(tty) {}
    ~stdio_console() override { close(); }

    void start()
    {
        if (tty_) {
            static bool at_exit_done = false;
            if (!at_exit_done && std::atexit(console_restore_terminal) == 0)
                at_exit_done = true;
            take_handlers();
            handlers_taken_ = true;
            enter_raw();
        }
        struct stat st;
        if (fstat(STDIN_FILENO, &st) != 0) {
            rx_.finish(); // no stdin at all
            return;
        }
        reader_ = std::thread([this] { read_loop(); });
    }

    void transmit(uint8_t byte) override { write_all(STDOUT_FILENO, &byte, 1); }

    void close() override
    {
        join_reader();
        if (tty_ && handlers_taken_) {
            console_restore_terminal();
            put_back_handlers();
            handlers_taken_ = false;
        }
    }

private:
    void read_loop()
    {
        char buf[512];
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents)
                return;
            ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                rx_.finish();
                return;
            }
            if (!tty_) {
                rx_.push(reinterpret_cast<const uint8_t*>(buf), size_t(r));
                continue;
            }
            if (!typed(std::string(buf, size_t(r))))
                return;
        }
    }

    // Keys from the terminal, through the escape. False when the console is done (quit).
    bool typed(std::string keys)
    {
        std::vector<uint8_t> send;
        while (!keys.empty()) {
            auto res = escape_.feed(uint8_t(keys.front()));
            keys.erase(0, 1);
            switch (res.what) {
            case console_escape::action::send: send.push_back(res.byte); break;
            case console_escape::action::none: break;
            case console_escape::action::power_off: power_off(); break;
            case console_escape::action::help: std::fputs(CONSOLE_ESCAPE_HELP, stderr); break;
            case console_escape::action::monitor:
                rx_.push(send.data(), send.size());
                send.clear();
                if (!run_monitor(keys))
                    return false;
                break;
            }
        }
        rx_.push(send.data(), send.size());
        return true;
    }

    // False when the session ended the console (quit). Keys typed ahead of it are its first
    // input; what it leaves goes back to the console.
    bool run_monitor(std::string& typed_ahead)
    {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
        std::fputs("\n", stderr);
        monitor_result res = monitor_session(STDIN_FILENO, stop_.fd(), stderr, typed_ahead);
        enter_raw();
        if (res == monitor_result::quit) {
            power_off();
            return false;
        }
        return true;
    }

    static void power_off()
    {
        machine_post([] { world_power_off(board_current()); });
    }

    bool tty_;
    bool handlers_taken_ = false;
    console_escape escape_;
};

} // namespace

void console_restore_terminal()
{
    if (g_tty_raw.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_tty);
}

std::unique_ptr<console_backend> make_stdio_console(std::string& error)
{
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_tty) == 0;
    auto c = std::make_unique<stdio_console>(tty);
    c->start();
    return c;
}

} // namespace sim
