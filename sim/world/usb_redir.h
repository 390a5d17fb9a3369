// The bridge from the camera's USB socket to QEMU's usb-redir device (--usb-redir PORT): a PC's
// operating system running in QEMU finds the camera on its own USB bus. The bridge listens on
// 127.0.0.1:PORT (QEMU's `-chardev socket,host=127.0.0.1,port=PORT` connects to it), speaks the
// usbredir protocol with libusbredirparser as the side that has the device, and carries what the
// guest asks to the built-in host plugged into the camera's socket.
//
// A program outside cannot be stopped with the camera, so while QEMU is attached the machine keeps
// to the wall clock (as --realtime), and goes back to its own pacing when QEMU leaves. QEMU may
// connect again later; one connection at a time.
//
// Everything QEMU sends is checked before it reaches the bus: a data packet for an endpoint the
// device does not have, a length that does not match its data, a bulk IN longer than
// USB_REDIR_BULK_MAX, is answered "invalid" and sends nothing.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The longest bulk transfer the bridge carries (a guest's storage driver asks for far less).
inline constexpr uint32_t USB_REDIR_BULK_MAX = 16u << 20;
// How long a camera started with --usb-redir waits for QEMU before it runs without it.
inline constexpr int USB_REDIR_HOLD_SECONDS = 120;

// Listens on 127.0.0.1:port (0: a free port, see usb_redir_port) and serves QEMU from a thread of
// its own. With hold_seconds, returns only once QEMU has connected or that long has passed (the
// machine has not started: its time waits for the guest). false with a message when the port
// cannot be had.
bool usb_redir_open(uint16_t port, int hold_seconds, std::string& error);
uint16_t usb_redir_port();
// True while a peer is connected.
bool usb_redir_attached();
// Plugs the bridge's host into the camera's socket again (the world's "usb plug redir", after
// another peer had the cable); false when no bridge is open.
bool usb_redir_plug();
void usb_redir_close();

// Serves one peer on fd (a connected stream) from the calling thread with a bridge of its own,
// the machine keeping its own pacing, until the peer closes its side; every request it sent is
// carried out before this returns (the fuzz target's way in).
void usb_redir_serve(int fd);

} // namespace sim
