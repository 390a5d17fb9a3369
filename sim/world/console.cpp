/*
 * Turns a console choice into a backend and keeps it as the process's single console on UART 0.
 * Parsing fills a spec, opening replaces the current console with one built from it, and closing
 * undoes the attachment before the backend goes away. The path and port queries ask the current
 * console and return empty or 0 when there is none. stop_pipe stands apart: a nonblocking pipe
 * into which signal() puts one byte.
 */
#include "sim/world/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "sim/machine/machine.h"
#include "sim/soc/uart.h"
#include "sim/world/console_backend.h"
#include "sim/world/fd_io.h"

namespace sim {
namespace {

std::unique_ptr<console_backend>& the_console()
{
    static std::unique_ptr<console_backend> c;
    return c;
}

} // namespace

stop_pipe::stop_pipe()
{
    // After a failure both ends are -1, which signal() and the destructor test for, so the object
    // then does nothing.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
        fds_[0] = fds_[1] = -1;
}

stop_pipe::~stop_pipe()
{
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
}

void stop_pipe::signal()
{
    char c = 0;
    // A full pipe makes the write fail instead of block, and it already holds unread bytes, so the
    // result can be ignored.
    if (fds_[1] >= 0)
        (void)!::write(fds_[1], &c, 1);
}


bool console_parse(std::string_view text, console_spec& out, std::string& error)
{
    // Filled locally and copied out only on success, so a failed parse leaves out untouched.
    console_spec spec;
    if (text == "stdio") {
        spec.type = console_spec::kind::stdio;
    } else if (text == "pty") {
        spec.type = console_spec::kind::pty;
    } else if (text.starts_with("tcp:")) {
        std::string_view num = text.substr(4);
        int port = -1;
        auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), port);
        // The number must use up the whole text: "tcp:80x" is refused, as is a value too large for
        // int, while "tcp:0" passes.
        if (num.empty() || ec != std::errc() || end != num.data() + num.size() || port < 0 ||
            port > 65535) {
            error = "bad TCP port in '" + std::string(text) + "' (0-65535)";
            return false;
        }
        spec.type = console_spec::kind::tcp;
        spec.port = port;
    } else if (text.starts_with("file:")) {
        spec.path = text.substr(5);
        if (spec.path.empty()) {
            error = "no file name in '" + std::string(text) + "'";
            return false;
        }
        spec.type = console_spec::kind::file;
    } else {
        error = "unknown console '" + std::string(text) + "' (stdio, pty, tcp:PORT or file:PATH)";
        return false;
    }
    out = spec;
    return true;
}

bool console_open(const console_spec& spec, std::string& error)
{
    // Closing comes first, so a failed open leaves no console attached, not the previous one.
    console_close();
    std::unique_ptr<console_backend> c;
    switch (spec.type) {
    case console_spec::kind::stdio: c = make_stdio_console(error); break;
    case console_spec::kind::pty: c = make_pty_console(spec.pty_master, spec.pty_slave, error); break;
    case console_spec::kind::tcp: c = make_tcp_console(spec.port, error); break;
    case console_spec::kind::file: c = make_file_console(spec.path, spec.append, error); break;
    }
    if (!c)
        return false;
    // The UART gets a raw pointer while the_console() takes ownership; moving the unique_ptr does
    // not move the backend, so the pointer stays valid.
    uart_attach(0, c.get());
    if (c->live_input())
        machine_expect_input(true);
    the_console() = std::move(c);
    return true;
}

void console_close()
{
    auto& c = the_console();
    if (!c)
        return;
    // Detached before the backend is destroyed, so the UART is not left with a dangling pointer.
    uart_attach(0, nullptr);
    machine_expect_input(false);
    c->close();
    c.reset();
}

std::string console_pty_path() { return the_console() ? the_console()->pty_path() : std::string(); }

int console_tcp_port() { return the_console() ? the_console()->tcp_port() : 0; }

} // namespace sim
