// Message queues of three-word messages (a command code and two parameters) between tasks and
// from interrupt handlers to tasks, in arrival order, with a capacity fixed at creation.
//
// Built on kernel primitives: a ring from memory pool 1, the CPU lock, and one event flag per
// queue on which full senders and empty receivers wait.
#pragma once

#include <cstdint>

#include "sim/kernel/itron.h"

// The parameters may carry pointers, so on the host they are pointer-sized.
struct mqueue_msg_t {
    uint32_t msg;
    uintptr_t param1;
    uintptr_t param2;
};

inline constexpr int MQUEUE_MAX = 16;
// Event-flag bits of a queue.
inline constexpr FLGPTN MQUEUE_FLG_SPACE = 0x1;  // space freed: senders wait on it
inline constexpr FLGPTN MQUEUE_FLG_MSG = 0x2;    // message put: receivers wait on it

struct mqueue_t {
    int16_t id;
    int16_t flag_id;
    uint32_t capacity;
    int32_t count;
    uint32_t high_water;
    uint32_t total;
    mqueue_msg_t* buf_start;
    mqueue_msg_t* buf_end;
    mqueue_msg_t* read_ptr;
    mqueue_msg_t* write_ptr;
    uint32_t waiting_senders;
    uint32_t waiting_receivers;
};

// Clears all slots; once, at the end of comsvc_init, before any queue is created.
void mqueue_init();

// A queue holding capacity messages: its ID 1-16, or 0 when no slot is free (or the queue cannot
// be made: capacity 0, no memory).
int16_t acre_mqueue(uint32_t capacity);
int del_mqueue(int16_t id);

// Task context. A bad ID prints the operation's "fails" text and returns 0 with nothing done.
int snd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);   // full: waits for space
int psnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);  // full: -1
int fsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);  // full: replaces the newest
int rcv_mqueue(int16_t id, uint32_t* msg, uintptr_t* p1, uintptr_t* p2);   // empty: waits
int prcv_mqueue(int16_t id, uint32_t* msg, uintptr_t* p1, uintptr_t* p2);  // empty: -1

// Interrupt context.
int isnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);   // full: refused (-1)
int ipsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);  // full: -1
int ifsnd_mqueue(int16_t id, uint32_t msg, uintptr_t p1, uintptr_t p2);  // full: replaces the newest

// A copy of a queue's record (statistics for diagnostics); 0, or -1 for a bad ID.
int ref_mqueue(int16_t id, mqueue_t* out);
