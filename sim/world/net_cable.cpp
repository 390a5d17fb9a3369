#include "sim/world/net_cable.h"

#include "sim/soc/eth_mac.h"

namespace sim {
namespace {

// The run's one network, as the board has one socket.
net_bridge* g_network = nullptr;

} // namespace

void net_cable_connect(net_bridge* network)
{
    g_network = network;
    eth_socket().attach(network);
}

net_bridge* net_cable_network() { return g_network; }

bool net_cable_plug(bool in, std::string& error)
{
    if (!g_network) {
        error = "no network behind the Ethernet socket (dashcam --tftp DIR gives the bootloader one)";
        return false;
    }
    eth_socket().attach(in ? g_network : nullptr);
    return true;
}

} // namespace sim
