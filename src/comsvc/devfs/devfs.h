// Device files: the "/dev" directory with its device registry, the root directory "/", the
// null device, the conversion between runtime and classic error numbers, and readiness waits.
#pragma once

#include <cstdint>

#include "src/comsvc/fd/fd_layer.h"

inline constexpr uint32_t DEV_BLOCK = 1;
inline constexpr uint32_t DEV_CHAR = 2;
inline constexpr uint32_t DEV_TTY = 4;
inline constexpr size_t DEV_NAME_MAX = 14;

// Device messages. Word 0 the operation, word 1 the registration flags, word 2 the open mode:
//   0 open, 1 close   word 3: open count
//   2 read, 3 write   word 3: buffer, word 4: int32_t* length (in wanted, out done)
//   4 control         words 3-7: arguments
enum : uintptr_t { DEV_OPEN = 0, DEV_CLOSE = 1, DEV_READ = 2, DEV_WRITE = 3, DEV_CONTROL = 4 };
struct dev_msg_t {
    uintptr_t w[8];
};
using dev_handler_t = int (*)(dev_msg_t* msg);

struct dev_rec_t {
    vfs_node_t hdr; // hdr.field: open count
    uint32_t flags;
    dev_handler_t handler;
    char name[DEV_NAME_MAX + 2];
};

uintptr_t dev_register(const char* path, uint32_t flags, dev_handler_t handler);
uintptr_t dev_open(const char* path);
int dev_close(uintptr_t handle);
int32_t dev_read(uintptr_t handle, void* buffer, int32_t length);
int32_t dev_write(uintptr_t handle, const void* buffer, int32_t length);
int dev_ioctl(uintptr_t handle, uintptr_t a0, uintptr_t a1, uintptr_t a2, uintptr_t a3);
dev_rec_t* dev_lookup(uintptr_t handle);
void dev_put(dev_rec_t* record);

int root_init();
int devdir_init();
int devnull_init();
int root_handler(mgr_msg_t* msg);
int devdir_handler(mgr_msg_t* msg);
int devnull_handler(dev_msg_t* msg);

// Direction 1: runtime to classic; direction 2: classic to runtime.
int errno_convert(int number, int direction);

int ready_wait(const void* object, int kind);
int ready_wake_all(const void* object, int kind);
int ready_wake_one(const void* object, int kind);
