// The TFTP server behind the camera's Ethernet socket for `dashcam --tftp DIR`: in.tftpd of
// tftpd-hpa serving DIR on a free loopback port, a child of the launcher for as long as it runs.
// The port travels to the chain's stages in the environment, where the bootloader's bridge
// relays to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace sim {

// The environment variable that carries the server's loopback port to the chain's stages.
inline constexpr const char* TFTP_PORT_ENV = "DASHCAM_TFTP_PORT";

class tftp_server {
public:
    tftp_server() = default;
    tftp_server(const tftp_server&) = delete;
    tftp_server& operator=(const tftp_server&) = delete;
    ~tftp_server() { stop(); }

    // Starts the server on dir and sets TFTP_PORT_ENV; false with a message in error (no such
    // folder, no in.tftpd installed, a server that did not come up).
    bool start(const std::string& dir, std::string& error);
    void stop();
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// The server's port from the environment; 0 when none was started.
uint16_t tftp_server_port_from_env();

// Where in.tftpd is installed (the search path, then the system folders a user's path often
// lacks); empty when nowhere.
std::string tftp_server_program();

} // namespace sim
