// Little-endian byte access for the host link's wire records.
#pragma once

#include <cstdint>

// Reads and writes 16-bit and 32-bit values byte by byte, lowest byte first, so a record may start
// at any address, whatever the processor's own byte order.
inline uint16_t hl_get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t hl_get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void hl_put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void hl_put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
