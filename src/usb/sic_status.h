// The still-image transport's pipes and the endpoint stall state the class requires after a
// failed data phase: the stall flags, the device-status answer built from them, the class
// requests by their bRequest, and when a bulk-in write ends with a zero-length packet.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIC_ERR_PIPE = 0x08000004;

// Pipes 0 "CtrlOut", 1 "CtrlIn", 2 "BulkOut", 3 "BulkIn", 4 "IntrIn".
struct sic_pipe_t {
    const char* name;
    uint8_t fw_index;   // the framework's endpoint index
    uint8_t ep_addr;    // the endpoint address the device status lists
    uint8_t stall_slot;
};
inline constexpr uint32_t SIC_PIPE_COUNT = 5;
const sic_pipe_t* sic_pipe(uint32_t pipe);
const char* sic_pipe_name(uint32_t pipe);

// What the transport asks the controller about an endpoint, by framework index.
struct sic_ep_ops_t {
    bool (*halted)(void* ctx, unsigned fw_index);
    int (*stall)(void* ctx, unsigned fw_index, int set);
    void* ctx;
};

// One flag per stall slot: 1 while the transport has stalled the endpoint and not seen it cleared.
struct sic_stalls_t {
    uint32_t flag[4];
};

uint32_t sic_set_stall(sic_stalls_t& s, const sic_ep_ops_t& ep, uint32_t pipe, int on);
void sic_clear_all_stalls(sic_stalls_t& s, const sic_ep_ops_t& ep);
// The GetDevStatus answer: u16 length, u16 code, the stalled endpoints' addresses as u32; the
// stalls are cleared as they are reported. out holds 20 bytes.
uint32_t sic_device_status(sic_stalls_t& s, const sic_ep_ops_t& ep, uint16_t code, uint8_t* out, uint32_t* length);

// Class requests: 0 CancelReq (0x64), 1 GetExtEvtData (0x65), 2 DevReset (0x66), 3 GetDevStatus
// (0x67); another bRequest gives -1.
int sic_class_request(uint8_t bRequest);
const char* sic_class_request_name(int code);

// A write of length bytes with the end flag is followed by a zero-length packet when it fills its
// last packet.
bool sic_needs_zlp(uint32_t length, uint16_t max_packet);

// A sender's bounce buffer: where a write that needs an aligned block of its own (a header with
// its data, bytes off an 8-byte boundary) is put together. It only grows: a write larger than its
// capacity takes a new block of the length plus the alignment, and the old one goes back; a
// refused block leaves it empty. It lives until the transfer tasks stop.
struct sic_bounce_t {
    uint8_t* raw;
    uint8_t* aligned;
    uint32_t capacity;
    uint32_t alignment;
};
inline constexpr uint32_t SIC_BOUNCE_ALIGN = 8;
struct sic_mem_ops_t {
    void* (*get)(uint32_t size);
    void (*rel)(void* p);
};
// An aligned area of at least need bytes, or null when no block could be had.
uint8_t* sic_bounce_take(sic_bounce_t& b, uint32_t need, const sic_mem_ops_t& mem);
void sic_bounce_empty(sic_bounce_t& b, const sic_mem_ops_t& mem);
