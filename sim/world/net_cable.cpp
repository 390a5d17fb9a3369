/*
 * Holds which network the run has and whether the cable is in, and applies both to the board's
 * Ethernet socket. The stage setup, the network and the plug can change in any order, since each
 * change attaches afresh from the shared state.
 */
#include "sim/world/net_cable.h"

#include "sim/soc/eth_mac.h"

namespace sim {
namespace {

// The run's one network, as the board has one socket.
struct cable_state {
    net_bridge* network = nullptr;
    bool run_has_network = false;
    bool plugged = true;
};
cable_state g_cable;

void attach() { eth_socket().attach(g_cable.plugged ? g_cable.network : nullptr); }

} // namespace

void net_cable_begin(bool run_has_network, bool plugged)
{
    g_cable.run_has_network = run_has_network;
    g_cable.plugged = plugged;
    attach();
}

void net_cable_connect(net_bridge* network)
{
    g_cable.network = network;
    attach();
}

net_bridge* net_cable_network() { return g_cable.network; }

bool net_cable_plug(bool in, std::string& error)
{
    // A run with a network may move its cable even in a stage that connected none.
    if (!g_cable.network && !g_cable.run_has_network) {
        error = "no network behind the Ethernet socket (dashcam --tftp DIR gives the bootloader one)";
        return false;
    }
    g_cable.plugged = in;
    attach();
    return true;
}

bool net_cable_plugged() { return g_cable.plugged; }

} // namespace sim
