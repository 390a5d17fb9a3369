// The camera's console: UART0 connected to the terminal, a pty, a TCP port or a file.
//
//   stdio       the terminal (or whatever stdin/stdout are). On a terminal the keys go to the
//               camera raw (Ctrl-C is the shell's) and Ctrl-A is the machine's escape: Ctrl-A x
//               powers off, Ctrl-A c opens the monitor, Ctrl-A Ctrl-A sends one Ctrl-A. A pipe or
//               file on stdin is fed to the line as a recording (see rx_queue.h).
//   pty         a new pseudo-terminal; its path is printed on stderr for a terminal program.
//   tcp:PORT    one client at a time on 127.0.0.1:PORT (0: any free port, printed on stderr);
//               output while nobody is connected waits (up to 64 KB) for the next client.
//   file:PATH   output written to PATH; no input.
#pragma once

#include <string>
#include <string_view>

namespace sim {

struct console_spec {
    enum class kind { stdio, pty, tcp, file };
    kind type = kind::stdio;
    int port = 0;     // tcp
    std::string path; // file
    bool append = false; // file: keep what an earlier program of the same run wrote
    int pty_master = -1, pty_slave = -1; // pty: one already open, kept by its opener (see console_pty_open)
};

// Parses the --console argument. False with a message in error when it is not one of the forms.
bool console_parse(std::string_view text, console_spec& out, std::string& error);

// Opens the console and plugs it into UART0 (for every machine until console_close). False with
// a message in error when the backend cannot be opened.
bool console_open(const console_spec& spec, std::string& error);
// Unplugs the console, stops its reader, flushes its output and gives the terminal back.
void console_close();

// Puts the terminal back into the mode it had before console_open. Safe in a signal handler and
// at exit; console_close does it too.
void console_restore_terminal();

// Opens a pty for consoles to share (a console_spec takes it as pty_master/pty_slave): its path is printed
// on stderr once when announce is set. The descriptors are inherited by programs it starts. False
// with a message.
bool console_pty_open(int& master, int& slave, bool announce, std::string& error);

// The slave path of a pty console, the bound port of a tcp console (empty / 0 otherwise).
std::string console_pty_path();
int console_tcp_port();

} // namespace sim
