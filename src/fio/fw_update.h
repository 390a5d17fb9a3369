// Firmware update from a firmware file on a card drive: the objects of the two non-volatile stores
// saved to backup files on the card, the images programmed, then the translation-layer partitions
// laid out again from the file's header (erased, re-created and formatted where their layout
// changed) and the saved objects written back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/fio/fwprog.h"
#include "src/fio/nand/nand_dev.h"

// Result codes of the update's own phases.
inline constexpr int FLPROG_ERR_PRE = -17, FLPROG_ERR_POST = -18;

inline constexpr int FLPROG_STORES = 2;      // 0 "nvd-pref", 1 "nvd-calib"
inline constexpr int FLPROG_MAX_OBJECTS = 5; // objects a store record has room for
inline constexpr uint32_t FLPROG_BACKUP_DATA = 512; // where the objects start in a backup file

// One store's part of the update context (a 72-byte record of the backup file).
struct flprog_store_t {
    uint32_t count, backed_up;
    uint32_t offset[FLPROG_MAX_OBJECTS], size[FLPROG_MAX_OBJECTS];
    char file[16];
    uint32_t total, largest;
};

// The update context. Its 184-byte form heads every backup file; see flprog_ctx_pack.
struct flprog_ctx_t {
    char path[32];
    uint8_t changed[NAND_NUM_PARTS];
    uint8_t keep_backups;
    flprog_store_t store[FLPROG_STORES];
};
inline constexpr size_t FLPROG_CTX_SIZE = 184, FLPROG_STORE_SIZE = 72;
void flprog_ctx_pack(const flprog_ctx_t& c, uint8_t out[FLPROG_CTX_SIZE]);
void flprog_store_unpack(const uint8_t* rec, flprog_store_t* s);
// The first 40 bytes (path, changed flags, keep flag) of a packed context.
void flprog_ctx_unpack_head(const uint8_t* raw, flprog_ctx_t* c);

// What the update needs of the non-volatile stores. The storage start registers the stores' entry
// points here (flprog_use_nvd); until then the stores count as holding no object. A store whose
// get_info fails (it did not come up) is skipped by the update, which says so, and never makes it
// fail.
struct flprog_store_info_t {
    uint32_t count;
    uint32_t size[FLPROG_MAX_OBJECTS];
    uint32_t crc[FLPROG_MAX_OBJECTS]; // CRC-32 of each object, kept in its backup file
};
struct flprog_store_ops_t {
    int (*get_info)(int store, flprog_store_info_t* info);
    int (*load)(int store, int object, uint8_t* buf, uint32_t size); // size: as get_info gave it
    int (*save)(int store, int object, const uint8_t* buf, uint32_t size);
    int (*init)(int store);
    int (*deinit)(int store);
};
void flprog_set_store_ops(const flprog_store_ops_t* ops);
// Registers the non-volatile stores (nvd_api_*) as the update's stores.
void flprog_use_nvd();
// The adapter between the update and the stores' locked API.
extern const flprog_store_ops_t flprog_nvd_ops;
const flprog_store_ops_t* flprog_store_ops();
const char* flprog_store_name(int store);
const char* flprog_nftl_name(int part);

// The translation-layer layout a firmware header asks for on this device, from first_free (the
// first block after the firmware partitions) to the end of the chip. 0; -1 when the header's
// fields do not give a layout that fits (a zero zone limit, sizes beyond the device, partitions
// running into each other): the message is printed and out is left as the device has it, so a
// damaged or foreign header never moves a drive. A header without any translation-layer size
// (an older file) also keeps the device's layout (result 1).
int flprog_nftl_layout(const fwfmt::fw_header_t& h, const nand_dev_t* dev, uint32_t first_free,
                       nand_layout_t* out);
// Changed flag per partition: its five words differ from the device's current descriptor.
void flprog_changed_flags(const nand_layout_t& next, const nand_layout_t& now, uint8_t changed[NAND_NUM_PARTS]);

int flprog_pre_process(flprog_ctx_t* ctx);
int flprog_restore_store(int store, flprog_ctx_t* ctx);
int flprog_post_process(ff_file_t* fw, flprog_ctx_t* ctx);
int flprog_restore_nvd(ff_file_t* fw, flprog_ctx_t* ctx);

// The full update: backup, programming, re-layout and restore.
int firmfl_prog(const char* path, uint32_t ignored, fw_progress_fn cb, void* arg);
// The firmware file at path read through once and checked whole (fwprog_check_source): 0 when
// every image in it would program; nothing is written anywhere.
int firmfl_check(const char* path);
// Programs the firmware file at path: stat, open, program every image it holds, close. The
// result of programming when it failed, else the result of closing the file.
int firmfl_prog_only(const char* path, uint32_t ignored, fw_progress_fn cb, void* arg);
// The backup alone, and the re-layout and restore alone (the context taken from the backup files,
// which are kept).
int firmfl_prepro(const char* path);
int firmfl_postpro(const char* path);
// 0-12 for 'a'...'m' in either case, else -1.
int fw_drive_letter_to_index(int letter);
