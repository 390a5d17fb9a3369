// The host file system client: a directory tree of the development host under "/host". Every
// manager message for "/host" becomes a request to the host's file service on port 0x4001.
#pragma once

#include <cstdint>

#include "src/comsvc/fd/fd_layer.h"

inline constexpr size_t HOSTFS_BUF = 1280;

enum : uint32_t {
    HOSTFS_MOUNT = 0x10000,
    HOSTFS_OPEN = 2,
    HOSTFS_CLOSE = 3,
    HOSTFS_READ = 4,
    HOSTFS_WRITE = 5,
    HOSTFS_STAT = 6,
    HOSTFS_ACCESS = 7,
    HOSTFS_READDIR = 8,
    HOSTFS_DIRPATH = 9,
    HOSTFS_CMD10 = 10,
    HOSTFS_CMD11 = 11,
    HOSTFS_UNLINK = 12,
    HOSTFS_RENAME = 13,
    HOSTFS_CMD14 = 14,
    HOSTFS_PATH19 = 15,
    HOSTFS_MKDIR = 16,
    HOSTFS_RMDIR = 17,
};

struct hostfs_mount_entry_t {
    const char* path; // null ends the table
    uint32_t mount_id;
    uint32_t reserved;
};

int hostfs_mount(const hostfs_mount_entry_t* table);
int hostfs_handler(mgr_msg_t* msg);
int hostfs_call(size_t length);
// Forgets every mount: a new boot of the machine starts the client afresh.
void hostfs_forget();
