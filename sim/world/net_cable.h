// The cable between the camera's Ethernet socket and the network behind it: which network the
// run has (none without `dashcam --tftp`) and whether its cable is in the socket. The scenario's
// and the monitor's "net" words act through it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/world/net_bridge.h"

namespace sim {

// The network of this run, its cable plugged in (nullptr: none, the socket stays empty).
void net_cable_connect(net_bridge* network);
// The network of this run, plugged or not; nullptr when the run has none.
net_bridge* net_cable_network();
// Plugs the cable in or pulls it out (link up or down); false with a message when the run has
// no network.
bool net_cable_plug(bool in, std::string& error);

} // namespace sim
