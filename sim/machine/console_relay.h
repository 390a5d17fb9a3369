// A TCP console for the boot chain. The programs of the chain come and go by exec, but a client's
// connection must not: the launcher listens on the port for the whole run and passes bytes
// between its one client and a pty that every program of the chain uses as its console.
#pragma once

#include <deque>
#include <string>
#include <thread>

namespace sim {

class console_tcp_relay {
public:
    console_tcp_relay() = default;
    ~console_tcp_relay();
    console_tcp_relay(const console_tcp_relay&) = delete;
    console_tcp_relay& operator=(const console_tcp_relay&) = delete;

    // Listens on 127.0.0.1:port (0: any free port; the port is printed on stderr as the console's
    // own backend does) and relays to the pty's slave side. False with a message in error.
    bool start(int port, int pty_slave, std::string& error);

private:
    void run();
    void send_to_client(const char* data, size_t n);

    int listener_ = -1, client_ = -1, slave_ = -1;
    int stop_[2] = {-1, -1};
    std::deque<char> backlog_; // what the camera said while nobody listened (at most 64 KB)
    std::thread thread_;
};

} // namespace sim
