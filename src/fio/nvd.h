// The non-volatile object stores: store 0 "nvd-pref" (preferences) and store 1 "nvd-calib"
// (calibration), each up to five numbered objects kept in 512-byte blocks of a small flash
// partition, mapped by a meta-data area at the start of the partition and protected by CRC-32.
#pragma once

#include <cstdint>
#include <span>

#include "sim/kernel/itron.h"

struct ff_file_t;

inline constexpr int NVD_STORES = 2;
inline constexpr uint32_t NVD_OBJECTS = 5;
inline constexpr uint32_t NVD_BLOCK_SIZE = 512;
inline constexpr uint32_t NVD_HEADER_SIZE = 108;
// The largest partition a store takes on (blocks): bounds what a partition reports before the
// table and the chain nodes are sized from it.
inline constexpr uint32_t NVD_MAX_BLOCKS = 1u << 16;

// Allocation table words.
inline constexpr uint32_t NVD_OAT_FREE = 0;
inline constexpr uint32_t NVD_OAT_META = 0xfffffffeu;
inline constexpr uint32_t NVD_OAT_LAST = 0xfffffff8u;

// Result codes.
inline constexpr int NVD_ERR_READ = -21;
inline constexpr int NVD_ERR_WRITE = -22;
inline constexpr int NVD_ERR_META_WRITE = -23;
inline constexpr int NVD_ERR_MPL = -24;
inline constexpr int NVD_ERR_NO_SPACE = -25;
inline constexpr int NVD_ERR_META_INVALID = -27;
inline constexpr int NVD_ERR_STORE = -28;
inline constexpr int NVD_ERR_PART_INIT = -29;
inline constexpr int NVD_ERR_META_SIZE = -30;
inline constexpr int NVD_ERR_ID = -31;
inline constexpr int NVD_ERR_NO_OBJECT = -32;
inline constexpr int NVD_ERR_MPF = -33;
inline constexpr int NVD_ERR_NODE_REL = -34;
inline constexpr int NVD_ERR_CRC = -60;
inline constexpr int NVD_ERR_ERASE = -100;

struct nvd_obj_t {
    uint32_t size;  // bytes; 0: no object
    uint32_t first; // first block
    uint32_t count; // blocks
    uint32_t crc;   // CRC-32 of the object's bytes
};
static_assert(sizeof(nvd_obj_t) == 16);

// The meta-data header as it is kept in memory; on flash it is written field by field,
// little-endian (nvd_meta_put / nvd_meta_get).
struct nvd_meta_header_t {
    uint32_t magic;
    uint32_t zero;
    uint32_t meta_size; // 108 + 4 x B
    nvd_obj_t obj[NVD_OBJECTS];
    uint32_t first_meta;  // 0
    uint32_t meta_blocks; // M
    uint32_t free_blocks;
    uint32_t crc;
};
static_assert(sizeof(nvd_meta_header_t) == NVD_HEADER_SIZE);

// The six partition operations of a store's medium, in slot order.
struct nvd_part_ops_t {
    int (*is_init)(int part);
    int (*init)(int part);
    uint32_t (*block_count)(int part);
    int (*read)(int part, uint8_t* buf, uint32_t first, uint32_t count);
    int (*write)(int part, const uint8_t* buf, uint32_t first, uint32_t count);
    int (*erase)(int part, int arg);
};

struct nvd_store_t {
    uint32_t initialised;
    uint32_t id;
    uint32_t objects;
    nvd_meta_header_t meta;
    uint32_t part;
    uint32_t erase_arg;
    uint32_t blocks;
    uint32_t part_size;
    uint32_t block_size;
    uint32_t page_blocks; // blocks per program unit of the medium (NAND page)
    const nvd_part_ops_t* ops;
    int16_t mpf;
    void* node_mem;
    uint32_t* oat;
    // The allocation table as the flash holds it after the last complete meta-data write: a
    // change is committed so that a power cut leaves either version readable (nvd_meta.cpp).
    uint32_t* oat_flash;
    uint32_t flash_known; // 1 while oat_flash is what the flash holds
    int16_t mtx;
    uint32_t lock_created;
};

struct nvd_info_t {
    uint32_t meta_blocks;
    uint32_t objects;
    uint32_t present;
    uint32_t free_blocks;
    nvd_obj_t obj[NVD_OBJECTS];
};

// Locked API (store 0 or 1).
int nvd_init_lock(int store);
int nvd_del_lock(int store);
int nvd_api_init(int store);
int nvd_api_deinit(int store);
int nvd_api_load(int store, int id, void* buf, uint32_t size);
int nvd_api_save(int store, int id, const void* buf, uint32_t size);
int nvd_api_erase(int store, int id);
int nvd_api_get_size(int store, int id);
int nvd_api_reinit(int store);
int nvd_api_get_info(int store, nvd_info_t* info);
int nvd_api_save_to_file(int store, int id, uint32_t size, ff_file_t* f);
nvd_store_t* nvd_get_store(int store);

// Inner functions (the caller holds the store's lock).
int nvd_init(nvd_store_t* s);
int nvd_deinit(nvd_store_t* s);
int nvd_load(nvd_store_t* s, int id, void* buf, uint32_t size);
int nvd_save(nvd_store_t* s, int id, const void* buf, uint32_t size);
int nvd_erase(nvd_store_t* s, int id);
int nvd_get_size(nvd_store_t* s, int id);
int nvd_reinit(nvd_store_t* s);
int nvd_get_info(nvd_store_t* s, nvd_info_t* info);
int nvd_save_to_file(nvd_store_t* s, int id, uint32_t size, ff_file_t* f);
int nvd_error_handler(nvd_store_t* s, int err);

// "nvd-pref" or "nvd-calib".
const char* nvd_name(const nvd_store_t* s);
const char* nvd_store_name(int store);

// Test support: forgets a store's record and lock without releasing anything (the machine it
// lived on is gone).
void nvd_forget(int store);
