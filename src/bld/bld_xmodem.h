// XMODEM receive over the console: the 128-byte checksum form and the CRC form with 128- and
// 1024-byte blocks, straight into memory.
#pragma once

#include <cstdint>

// Receives into DRAM at dst, storing at most max_len bytes. The byte count received (a multiple of
// 128: the sender's fill bytes are counted and stored), or -1 when the transfer was cancelled.
int xmodem_receive(uint32_t dst, uint32_t max_len);

// CRC-16/XMODEM (polynomial 0x1021, initial 0, not reflected) over one block.
uint16_t xmodem_crc16(const uint8_t* data, uint32_t len);
