// The descriptors of a function with one interface and a bulk pair (0x01 OUT, 0x81 IN), as the
// high-speed and full-speed configuration descriptors of its descriptor set.
#pragma once

#include <cstdint>

inline constexpr uint32_t USB_BULK_PAIR_CONFIG_LEN = 32;

// One configuration descriptor: configuration 1, self-powered, 4 mA, the interface's class triple,
// both bulk endpoints with the given packet size.
template <uint16_t MPS, uint8_t CLS, uint8_t SUB, uint8_t PROTO>
struct usb_bulk_pair_config {
    uint8_t b[USB_BULK_PAIR_CONFIG_LEN] = {
        9, 2, 32, 0, 1, 1, 0, 0xc0, 2,                      // configuration
        9, 4, 0, 0, 2, CLS, SUB, PROTO, 0,                  // interface 0
        7, 5, 0x81, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0,  // bulk IN
        7, 5, 0x01, 2, uint8_t(MPS), uint8_t(MPS >> 8), 0,  // bulk OUT
    };
};
