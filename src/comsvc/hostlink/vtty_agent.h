// The virtual console: the host's console service is the terminal of target tasks. The host
// opens channels (a channel binds a host channel number to a target task) and delivers typed
// input to port 4 "vtty_agent_server"; console reads and writes go to host port 0x4002.
// Also the two serial devices "/dev/srl0" and "/dev/srl1" on the board's serial hooks.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"
#include "src/comsvc/devfs/devfs.h"

inline constexpr int VTTY_CHANNELS = 9;
inline constexpr size_t VTTY_HDR = 16;

enum : uint32_t {
    VTTY_CONNECT = 3,
    VTTY_DISCONNECT = 4,
    VTTY_OPEN = 5,
    VTTY_WRITE = 6,
    VTTY_READ = 7,
    VTTY_CLOSE = 8,
    VTTY_DISCONNECTED = 9,
    VTTY_INPUT = 10,
};
enum : uint32_t { VTTY_DONE = 1, VTTY_REFUSED = 2 };

struct vtty_req_t {
    uint32_t op; // 1 write, 2 read
    ID task;
    int32_t* count;
    uint8_t* buffer;
};

inline constexpr int VTTY_OK = 3;
inline constexpr int VTTY_FAIL = 4;
inline constexpr int VTTY_OFFLINE = 5;

void vtty_agent_server(VP_INT);
int vtty_transfer(vtty_req_t* request, void* scratch);
int vtty_reset(intptr_t argument);
int srl_register();
int srl0_handler(dev_msg_t* msg);
int srl1_handler(dev_msg_t* msg);
bool vtty_connected();
