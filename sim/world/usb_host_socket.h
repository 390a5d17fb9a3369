// The built-in USB host on a Unix socket (--usb-host PATH), for PC programs such as tools/usbdl:
// the host is plugged into the camera's USB socket and a client asks it for transfers. The socket
// is made with mode 0600, so only the user running the camera can reach the camera's USB port.
//
// Requests and answers are little-endian. A request: op (u8), endpoint (u8), two zero bytes, a
// length (u32) and, for a bulk OUT, that many bytes. An answer: a status (i32, negative on
// failure), a length (u32) and that many bytes.
//   op 1 wait until the device is on the bus (length: wall milliseconds)
//   op 2 enumerate; the answer carries the bulk OUT and IN endpoint addresses and their packet
//        sizes (u8, u8, u16, u16)
//   op 3 bulk OUT of the bytes that follow, ending with a zero-length packet when the length is a
//        multiple of the packet size
//   op 4 bulk IN of at most length bytes
//   op 5 a control transfer: the eight bytes of the setup packet follow, then, for a host-to-device
//        request, its wLength bytes of data (length: 8 + those bytes); the answer carries what a
//        device-to-host request read. A stall answers USB_HOST_STALL (-4); a length that does not
//        match the setup packet answers USBSOCK_EINVAL and sends nothing on the bus.
//   op 6 bus signalling, chosen by the endpoint byte: 0 a bus reset (the device is at address 0
//        again: enumerate anew), 1 suspend, 2 resume
#pragma once

#include <cstdint>
#include <string>

namespace sim {

inline constexpr uint8_t USBSOCK_WAIT = 1, USBSOCK_ENUMERATE = 2, USBSOCK_BULK_OUT = 3, USBSOCK_BULK_IN = 4,
                         USBSOCK_CONTROL = 5, USBSOCK_BUS = 6;
inline constexpr uint8_t USBSOCK_BUS_RESET = 0, USBSOCK_BUS_SUSPEND = 1, USBSOCK_BUS_RESUME = 2;
// The answer to a request whose lengths or selector make no sense.
inline constexpr int32_t USBSOCK_EINVAL = -22;
// A bulk transfer asked for through the socket is at most this long.
inline constexpr uint32_t USBSOCK_MAX = 64u << 20;

bool usb_host_socket_open(const std::string& path, std::string& error);
void usb_host_socket_close();

} // namespace sim
