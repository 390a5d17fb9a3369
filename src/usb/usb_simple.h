// The two small vendor test functions of the class table: the simple class (a bulk loop-back store
// of up to 16 KB behind a 16-byte header, and vendor control requests answered from a 256-byte
// buffer) and the isochronous test class (a counting pattern streamed on the isochronous IN
// endpoint for ever, its packet size chosen by the alternate setting).
#pragma once

#include <cstdint>

inline constexpr uint32_t SIMPLE_MAGIC = 0x67023a45, SIMPLE_CHECK = 0x98fdc5ba;
inline constexpr uint32_t SIMPLE_OP_WRITE = 0x123, SIMPLE_OP_READ = 0xabc;
inline constexpr uint32_t SIMPLE_HEADER_BYTES = 16, SIMPLE_DATA_BYTES = 16384, SIMPLE_CTRL_BYTES = 256;
inline constexpr int SIMPLE_ERR = -10437;
inline constexpr uint32_t ISO_PATTERN_WORDS = 76800;

// The class table rows' starts: descriptors, the class driver registered (and for the
// isochronous class its configuration and interface callbacks), the framework running.
int usb_simple_class_start();
int usb_iso_class_start();
// The class drivers' starts and stops (the class manager calls them); a second stop does nothing.
int usb_simple_start();
int usb_simple_stop();
int usb_iso_start();
int usb_iso_stop();
bool usb_simple_running();
bool usb_iso_running();
// The isochronous class's callbacks: SET_CONFIGURATION, and SET_INTERFACE with its setup packet.
void usb_iso_configured(uintptr_t arg);
void usb_iso_set_interface(uintptr_t setup);
// Forget the classes (tests start a new machine).
void usb_simple_reset();
void usb_iso_reset();
