// The host port (0x6000b000): a data port whose transmit FIFO is fed by DMA channel 4. Packets
// are a fixed 40-byte header (header word, payload length, eight caller words) optionally
// followed by a payload sent in pieces of the configured buffer size.
#pragma once

#include <cstdint>

inline constexpr unsigned HPORT_TX_DMA_CHANNEL = 4;
inline constexpr unsigned HPORT_RX_DMA_CHANNEL = 3;
inline constexpr uint32_t HPORT_HEADER_BYTES = 40;
inline constexpr uint32_t HPORT_TX_CTRL = 0x00720003u;
inline constexpr uint32_t HPORT_TX_CTRL_LAST = 0x01720003u;

// Register operations, one access each.
void hport_write_config(const uint32_t words[10]);
void hport_port_enable();
void hport_port_disable();
void hport_set_tx_bit();
void hport_clr_tx_bit();
void hport_set_rx_bit();
void hport_clr_rx_bit();
void hport_set_done_bit();
void hport_set_reg44(uint32_t v);
void hport_set_reg48(uint32_t v);
uint32_t hport_get_status();
uint32_t hport_get_status2();
void hport_config(int mode, uint32_t value);

// Transmit.
void hport_tx_init();
// 0, or -1 when memory pool 2 has no room (after its message; the memory is then not ready).
int hport_tx_setup(uint32_t size, uint32_t count, uint32_t header_word);
// 0, or -1 when the transmitter is not set up.
int hport_tx_send_header(const uint32_t words[8]);
// data lies in the DRAM window. 0, or -1 when the transmitter is not set up, data is not in the
// window, or length is 0 or more than the count x size bytes the descriptors can carry.
int hport_tx_send(const void* data, uint32_t length);
int hport_tx_wait_done();
void hport_tx_close();
void hport_tx_enable();
void hport_tx_disable();
