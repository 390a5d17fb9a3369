// The host link's two lowest layers over the processor's debug communications channel:
// DCC frames ("DEP_HEAD" ... "END_DATA" with checksums) moved word by word, and the link
// protocol on top (12-byte link header, sequence numbers, stop-and-wait acknowledgement with
// retries, presence probes and the host's bulk reads and writes of target memory).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t DCC_WORD_DEP = 0x5f504544u;  // "DEP_"
inline constexpr uint32_t DCC_WORD_HEAD = 0x44414548u; // "HEAD"
inline constexpr uint32_t DCC_WORD_END = 0x5f444e45u;  // "END_"
inline constexpr uint32_t DCC_WORD_DATA = 0x41544144u; // "DATA"
inline constexpr size_t DCC_FRAME_MAX = 65535;

inline constexpr size_t DLINK_HDR = 12;
inline constexpr uint32_t DLINK_MTU = 1400;
inline constexpr uint32_t DLINK_BLOCK = 1388;      // bytes per memory-read block
inline constexpr uint32_t DLINK_WR_BLOCK = 1396;   // bytes per memory-write block

enum : uint8_t {
    DLINK_DATA = 0x80,
    DLINK_ACK = 0x40,
    DLINK_HOLD = 0x20,
    DLINK_PROBE = 0x02,
    DLINK_PROBE_REPLY = 0x01,
    DLINK_MEMRD = 0x04,
    DLINK_MEMRD_READY = 0x03,
    DLINK_MEMRD_REQ = 0xf0,
    DLINK_MEMRD_BLOCK = 0x0a,
    DLINK_MEMRD_END = 0x0b,
    DLINK_MEMWR = 0x0c,
    DLINK_MEMWR_READY = 0x08,
    DLINK_MEMWR_ACK = 0x05,
    DLINK_MEMWR_END = 0x07,
};

inline constexpr uint32_t DLINK_RETRIES = 5;
inline constexpr uint32_t DLINK_ACK_TIMEOUT_MS = 10000;
inline constexpr uint32_t DLINK_TIMER_MS = 200;
// How long a word may wait in the transmit register before the frame is given up: with no
// debugger attached nothing ever takes it, and a sender must not hang.
inline constexpr uint32_t DCC_SEND_PATIENCE_MS = 200;

int dcc_init();
int dcc_send_frame(const void* data, size_t length);
size_t dcc_recv_frame(void* buffer, size_t size, size_t minimum);
void dcc_cache_sync(const void* address, size_t length);

int dlink_init();
uint32_t dlink_mtu();
int dlink_send(const void* header, size_t header_length, const void* data, size_t data_length);
int dlink_send_direct(const void* header, size_t header_length, void* receive_buffer);
size_t dlink_receive(void* buffer, size_t size);
int dlink_last_error();

// The host's direct reads and writes of target memory (the bulk modes) and the debug agent's
// memory service are off unless the boot command line carries hostdbg=on: an attached host
// must be trusted before it may touch memory. Every address is checked against DRAM.
bool hl_memory_access_allowed();
// Overrides the boot option: 1 on, 0 off, -1 back to the command line's word (a new boot).
void hl_debug_services_set(int on);
// The host address of [phys, phys + length) when access is allowed and the range lies in DRAM.
void* hl_memory_window(uint32_t phys, uint32_t length);
