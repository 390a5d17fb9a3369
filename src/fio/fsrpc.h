// The file-system request protocol: every FAT file-system call runs in the server task "prfile2";
// a client fills a request frame, sends it to the server's mailbox and sleeps until the server
// has carried it out.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// Eleven words; the reference words and the result (a handle for the opening requests) are
// pointer-sized on the host, since they carry addresses.
struct fsrpc_req_t {
    uint32_t client_tid;
    int32_t code;
    uint8_t drive;
    uint8_t unused[3];
    int32_t num0;
    int32_t num1;
    uintptr_t ref0, ref1, ref2, ref3, ref4;
    intptr_t result;
};
static_assert(sizeof(fsrpc_req_t) == 6 * sizeof(uint32_t) + 6 * sizeof(uintptr_t));

struct fsrpc_server_t {
    uint32_t started;
    int32_t task_id;
    int32_t mbx_id;
};

inline constexpr PRI FSRPC_SERVER_PRI = 50;
inline constexpr uint32_t FSRPC_SERVER_STACK = 0x2000;

// Request code families.
inline constexpr int32_t FSRPC_WIDE = 100;
inline constexpr int32_t FSRPC_ERRNO = 200;
inline constexpr int32_t FSRPC_OWNER = 300;

// Code 80: a directory search continued for up to num0 entries in one request, so that a walk
// over a large directory trades the CPU with the server once per batch instead of once per entry.
// ref0 the search record (left wherever the last step left it), ref1 an array of num0 search
// records, each the record as it stood after one entry found, ref2 the stamp out (below), ref3 the
// end out: the failing step's result when the search ended before num0 entries, else 0. The
// result is the count found, or the failing step's result when not even one was.
inline constexpr int32_t FSRPC_FINDNEXT_AHEAD = 80;
inline constexpr int32_t FSRPC_FIND_AHEAD_MAX = 64;

// Sends one request and waits for it: 0, or -1 when it could not be sent or waited for.
int32_t fsrpc_call(fsrpc_req_t* req);
// Carries a frame out in the calling task.
void fsrpc_dispatch(fsrpc_req_t* req);
void fsrpc_server_start();
void fsrpc_server_stop();
const fsrpc_server_t& fsrpc_server_state();
// A count that moves with every request carried out (a medium coming or going is one too). Entries
// read ahead stand for what single steps would find as long as it has not moved since.
uint32_t fsrpc_dispatch_stamp();
// The client whose request the server is carrying out (0 when none).
uint32_t fsrpc_current_client();
// Initialises the file system and starts the server: 0, or -1.
int pf_init_prfile2();
