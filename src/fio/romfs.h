// The ROM file system: a read-only image in the rom partition with the user interface's
// resources. Header and directory are read once at start and kept with a tree of names; file
// contents come straight from flash on request, past bad NAND blocks.
#pragma once

#include <cstdint>

struct romfs_node_t {
    romfs_node_t* parent;
    romfs_node_t* child;
    romfs_node_t* next;
    uint32_t is_file;
    const char* name;   // null for the root
    int32_t file_index; // -1 for directories
};

int romfs_init();
int romfs_initialised();
uint32_t romfs_get_file_count();
int romfs_get_file_name(int index, char* buf, int len);
int romfs_exists(const char* name);
int romfs_find(const char* name);
int romfs_get_size(const char* name);
int romfs_get_size_by_index(int index);
int romfs_read(const char* name, void* buf, uint32_t len, uint32_t offset);
int romfs_read_by_index(int index, void* buf, uint32_t len, uint32_t offset);
// Drive information: name "tav_romfs\n" and the partition's block count when initialised.
struct romfs_info_t {
    char name[16];
    uint32_t blocks, reserved, block_size, one;
};
int romfs_get_info(int drive, romfs_info_t* info);
// The tree of names (null before a successful start).
const romfs_node_t* romfs_root();
// Forgets everything (a new machine in tests).
void romfs_reset();
