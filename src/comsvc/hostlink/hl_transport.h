// The host link's transport: numbered, named message ports on both sides of the link; requests
// to target ports are received and answered, calls to host ports wait for their reply. Every
// message is one or more frames of a 24-byte header and at most one MTU of payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/kernel/itron.h"

inline constexpr size_t HL_HDR = 24;
inline constexpr uint32_t HL_NODE_ADDR = 0x11223344u;
inline constexpr uint32_t HL_LOCAL_ADDR = 0x7f000001u;
inline constexpr uint32_t HL_PORT_MAX = 0x7fff;

enum : uint16_t { HL_T_REQUEST = 1, HL_T_REPLY = 2, HL_T_ERROR = 4, HL_T_UNREACHABLE = 8 };

enum : int {
    HL_ENOPORT = -1,
    HL_EINVAL = -2,
    HL_ENOREQ = -3,
    HL_EBUSY = -5,
    HL_ELINK = -6,
    HL_ENOMEM = -7,
    HL_ELOCK = -100,
    HL_EKIND = -101,
    HL_ENOANSWER = -103,
};

// Target ports and host ports of the firmware's services.
inline constexpr uint16_t HL_PORT_DBG = 1;
inline constexpr uint16_t HL_PORT_BRS = 2;
inline constexpr uint16_t HL_PORT_VTTY = 4;
inline constexpr uint16_t HL_HOST_FILES = 0x4001;
inline constexpr uint16_t HL_HOST_CONSOLE = 0x4002;

// A reply handle: the requester's node address and the fragment ID of its request frame.
struct hl_handle_t {
    uint32_t address;
    uint16_t fragment;
};

int hl_init();
uint16_t hl_port_open(uint32_t number, const char* name);
int hl_port_close(uint32_t number);
uint16_t hl_port_by_name(const char* name);
int hl_port_name(uint32_t number, char* buffer, size_t size);
int hl_receive(uint16_t port, size_t size, void* buffer, uint16_t* max_reply_out, hl_handle_t* handle_out);
int hl_reply(uint32_t address, uint16_t fragment, size_t length, const void* data);
int hl_reply_error(uint32_t address, uint16_t fragment, size_t length, const void* data);
int hl_call(uint32_t kind_and_port, size_t length, const void* request, size_t max_reply, void* reply);
void hl_rx_task(VP_INT);
uint32_t hl_mtu();
int hl_errno();
int hl_lock();
int hl_unlock();

using hl_hook_fn = int (*)(intptr_t argument);
int hl_hook_set(uint32_t event, hl_hook_fn callback);
hl_hook_fn hl_hook_find(uint32_t event);
inline constexpr int HL_HOOKS = 10;

// The sender's node address of the request being served last on a port (for services that
// answer only the directly attached host).
uint32_t hl_request_sender(const hl_handle_t& handle);
