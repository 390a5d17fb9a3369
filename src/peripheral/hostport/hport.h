// The host port (0x6000b000): a data port whose transmit FIFO is fed by DMA channel 4 and whose
// receive FIFO is drained by DMA channel 3. Packets
// are a fixed 40-byte header (header word, payload length, eight caller words) optionally
// followed by a payload sent in pieces of the configured buffer size.
#pragma once

#include <cstdint>

#include "src/peripheral/dma/dma.h"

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

// ---- Receive ------------------------------------------------------------------------------------
// The receive DMA ring (channel 3) fills n receive buffers from the port's FIFO; the task
// "hport_rx_task" finds packets in them by their two sync units and copies each into an output
// buffer the consumer handed over. Every output buffer must hold as many bytes as one receive
// buffer (the size given to hport_rx_setup): a packet that would not fit is dropped and reported.
inline constexpr uint32_t HPORT_RX_CTRL = 0x00b20007u;
inline constexpr uint32_t HPORT_RX_QUEUE_DEPTH = 16;
inline constexpr uint32_t HPORT_RX_HEADER_UNITS = 16;
inline constexpr intptr_t HPORT_RX_NONE = -1;

void hport_rx_init();
// size: bytes of one receive buffer (a multiple of 4); count: buffers (a power of two);
// sync = sync1 | sync2 << 16. 0, or -1 after its message.
int hport_rx_setup(uint32_t size, uint32_t count, uint32_t in_depth, uint32_t out_depth, uint32_t sync);
void hport_rx_enable();
void hport_rx_stop();
// The result of psnd_dtq on the free-buffer queue.
int hport_rx_give_buffer(void* buffer);
// A filled output buffer, or HPORT_RX_NONE.
intptr_t hport_rx_get_packet();
intptr_t hport_rx_wait_packet();
void hport_rx_free();
void hport_rx_dma_isr(uintptr_t arg);
// Packets delivered, and packets dropped for not fitting an output buffer, since the last reset.
uint32_t hport_rx_packets();
uint32_t hport_rx_dropped();
// Forgets the receive module (a new machine, in tests).
void hport_rx_shutdown();

// ---- Generic descriptor rings (channel 4 transmit, channel 3 receive) --------------------------
// 0, or -1 after its message.
int hport_ring_build(int direction, uint32_t base, uint32_t size, uint32_t count);
int hport_ring_start(int direction);
void hport_ring_set_eoc(int set, uint32_t count);
void hport_ring_check();

// ---- External-audio ring ------------------------------------------------------------------------
int extaud_ring_start(dma_desc_t* descs, unsigned channel, uint32_t count);
int extaud_ring_stop();
void extaud_ring_isr(uintptr_t arg);
void extaud_ring_get_state(uint32_t* completed, uint32_t* current, uint32_t* stopped);
