// Inside the console: what every backend shares.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim/soc/uart.h"
#include "sim/world/rx_queue.h"

namespace sim {

// A pipe a backend's reader thread polls beside its input, so closing can wake it.
class stop_pipe {
public:
    stop_pipe();
    ~stop_pipe();
    stop_pipe(const stop_pipe&) = delete;
    stop_pipe& operator=(const stop_pipe&) = delete;
    int fd() const { return fds_[0]; }
    void signal();

private:
    int fds_[2] = {-1, -1};
};

class console_backend : public serial_peer {
public:
    explicit console_backend(rx_queue::source kind) : rx_(kind, 0) {}
    ~console_backend() override = default;

    int receive() override { return rx_.take(); }
    // Stops the reader thread and releases the host side (terminal, sockets, files). Idempotent.
    virtual void close() = 0;
    // True when input may still arrive (the machine should wait for it rather than stop idle).
    virtual bool live_input() const { return rx_.kind() == rx_queue::source::live; }

    virtual std::string pty_path() const { return {}; }
    virtual int tcp_port() const { return 0; }

protected:
    rx_queue rx_;
    stop_pipe stop_;
    std::thread reader_;

    void join_reader()
    {
        stop_.signal();
        if (reader_.joinable())
            reader_.join();
    }
};

std::unique_ptr<console_backend> make_stdio_console(std::string& error);
// With shared_master/shared_slave >= 0, the pty is one opened earlier (by the launcher, for every
// program of a boot chain): the console works on copies and leaves those open.
std::unique_ptr<console_backend> make_pty_console(int shared_master, int shared_slave, std::string& error);
std::unique_ptr<console_backend> make_tcp_console(int port, std::string& error);
std::unique_ptr<console_backend> make_file_console(const std::string& path, bool append, std::string& error);

} // namespace sim
