// The cable between the camera's Ethernet socket and the network behind it: which network the
// run has (none without `dashcam --tftp`) and whether its cable is in the socket. The scenario's
// and the monitor's "net" words act through it.
//
// The cable is the world's: pulled, it stays out until it is plugged in again, whichever program
// of the camera runs meanwhile. A stage whose program has no use for the network (the main
// firmware) still has the cable to pull and plug; the boot chain carries its state to the next
// stage and over resets.
#pragma once

#include <cstdint>
#include <string>

#include "sim/world/net_bridge.h"

namespace sim {

// A stage begins: whether the run has a network (dashcam --tftp) and whether the cable is in.
void net_cable_begin(bool run_has_network, bool plugged);
// The network behind the socket in this stage (nullptr: none); reaches the camera while the
// cable is in.
void net_cable_connect(net_bridge* network);
// The network of this stage, plugged or not; nullptr when it has none.
net_bridge* net_cable_network();
// Plugs the cable in or pulls it out (link up or down); false with a message when the run has
// no network.
bool net_cable_plug(bool in, std::string& error);
bool net_cable_plugged();

} // namespace sim
