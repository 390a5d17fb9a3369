// The index module (command byte 0xb4): one interface to the backing stores of per-recording index
// data, its contexts and the two stores (temporary index file on the card, raw area in NAND).
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// A context a muxer takes for one store instance; the store writes `inst` in open, clears it in
// close.
struct ctx_index_t {
    uint32_t word0;
    void* inst;
};

// A store's table. The registry's head comes first (init, then refresh, which takes every
// maintenance command the front passes on); the seven instance operations follow.
struct mw_index_ops_t {
    mw_ops_t head; // init, refresh
    int32_t (*set)(ctx_index_t* ctx, mw_arg_t param, mw_arg_t value) = nullptr;
    int32_t (*get)(ctx_index_t* ctx, mw_arg_t param, uint32_t* out) = nullptr;
    int32_t (*open)(ctx_index_t* ctx, const char16_t* name, int32_t size) = nullptr;
    int32_t (*close)(ctx_index_t* ctx) = nullptr;
    int32_t (*read)(ctx_index_t* ctx, uint32_t offset, uint32_t length, void* buf) = nullptr;
    int32_t (*write)(ctx_index_t* ctx, uint32_t offset, uint32_t length, const void* buf) = nullptr;
    int32_t (*sync)(ctx_index_t* ctx) = nullptr;
};

enum : mw_cmd_t {
    MW_INDEX_GET_IMPL = 0xb4000002u,
    MW_INDEX_RELEASE_IMPL = 0xb4000003u,
    MW_INDEX_SET = 0xb4000004u,
    MW_INDEX_GET = 0xb4000005u,
    MW_INDEX_CHECK = 0xb4000006u,
    MW_INDEX_RESET = 0xb4000007u,
    MW_INDEX_FREE_INST = 0xb4000008u,
    // (flag) keeps the flag in the note beside the record of every recording in progress (0
    // clears it); the note goes when the record does. Stores without notes answer -1.
    MW_INDEX_MARK = 0xb4000009u,
};

// The get parameter that reads an open instance's note flag (0 none).
inline constexpr mw_arg_t IDX_PARAM_MARK = 0x4d41524b;
// The note flag of an emergency clip.
inline constexpr uint32_t IDX_MARK_EMERGENCY = 1;

// The movie context a muxer saves at the start of a store.
inline constexpr uint32_t IDX_CTX_MOVIE = 0x20001;
inline constexpr uint32_t IDX_CTX_DRIVE_AT = 16;
inline constexpr uint32_t IDX_CTX_NAME_AT = 36;
inline constexpr int IDX_NAME_UNITS = 64;

// The check's answer when the saved movie lies on a drive that is not there (its card pulled in
// the middle of the recording): whether the movie survived cannot be told yet.
inline constexpr int32_t IDX_CHECK_DRIVE_ABSENT = -2;

// Asks the stores whether a recording was left unfinished: 0 or more, one was (the caller tells
// the application); IDX_CHECK_DRIVE_ABSENT, its drive is out and the stores keep what they hold
// for the check of the drive's return; any other answer stamps the stores empty.
int32_t mw_index_look_for_unsaved();

int mw_index_create(mw_arg_t id, const mw_index_ops_t** out);
ctx_index_t* mw_index_alloc_context();
int mw_index_free_context(ctx_index_t* ctx);
// All four contexts free (start-up, tests).
void mw_index_reset_contexts();

extern const mw_index_ops_t idx_temp_ops;
extern const mw_index_ops_t idx_raw_ops;

// Back to power-on state: not initialised, nothing bound (start-up and tests; the blocks of a
// previous run went with its pools).
void idx_temp_forget();
void idx_raw_forget();

// The last step of the temporary store's check: the movie context at the start of a leftover index
// file names the drive of the unfinished movie (its letter is the result); a file without one still
// reports the movie, on the drive of slot. Nothing is deleted. -1 when the file cannot be read.
int32_t idx_temp_check_file(const char16_t* tmp, int slot);

// The raw area's sector access (the sector-media partition or the NAND translation layer's raw
// partition), filled at init. Tests may hand their own before init.
struct idx_raw_dev_t {
    int32_t id;
    uint32_t init_arg;
    uint32_t erase_arg;
    int (*is_init)(int id);
    int (*init)(int id, int arg);
    uint32_t (*total)(int id);
    int (*read)(int id, uint8_t* buf, uint32_t first, uint32_t count);
    int (*write)(int id, const uint8_t* buf, uint32_t first, uint32_t count);
    int (*erase)(int id, int arg);
    // Makes what was written survive a power loss (the translation layer's tables); null when
    // the device writes through.
    int (*sync)(int id);
};
// The filling init uses: the sector media when it has sectors, else NAND partition 2.
idx_raw_dev_t idx_raw_default_dev();
// Replaces the filling of the next init (null: back to the default).
void idx_raw_use_dev(const idx_raw_dev_t* dev);
