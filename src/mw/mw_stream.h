// Streams: the operations table every stream implementation provides, the stream context a
// client holds, the context pool, the shared parameter and special-function codes, and the
// implementations start-up registers.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

enum : mw_cmd_t {
    MW_STREAM_GIVE_UP = 0xb2030000u,
    MW_STREAM_SET_PARAM = 0xb2040000u,
    MW_STREAM_GET_PARAM = 0xb2050000u,
};

// Parameter ids.
enum : uint32_t {
    MW_STREAM_BUF_SIZE = 0xb2070000u,
    MW_STREAM_BUF_ADDR = 0xb2070001u,
    MW_STREAM_CUSTOM_PARAM = 0xb2070002u,
    MW_STREAM_FILE_HANDLE = 0xb2070003u,
    MW_STREAM_BANK_NUM = 0xb2070004u,
    MW_STREAM_RAW_ADDR = 0xb2070005u,
    MW_STREAM_SYNC_ENABLE = 0xb2070006u,
    MW_STREAM_SYNC_WRITE_SIZE = 0xb2070007u,
    MW_STREAM_SYNC_WRITE_COUNT = 0xb2070008u,
    MW_STREAM_SYNC_BYTES = 0xb2070009u,
    MW_STREAM_SPEED_CHECK = 0xb207000au,
    MW_STREAM_SPEED_MIN_SIZE = 0xb207000bu,
    MW_STREAM_SPEED_THRESHOLD = 0xb207000cu,
    MW_STREAM_INSTANCE_NUM = 0xb207000eu,
    MW_STREAM_SPEED_SKIP = 0xb2070010u,
    MW_STREAM_SPEED_MIN_RATE = 0xb2070011u,
    MW_STREAM_SPEED_LIMIT_RATE = 0xb2070012u,
    MW_STREAM_SPEED_PERIOD = 0xb2070013u,
    MW_STREAM_BUF_ALIGN = 0xb2070014u,
};

// Special-function codes.
enum : uint32_t {
    MW_STREAM_FN_WAIT_DONE = 0xb2060001u,
    MW_STREAM_FN_RELEASE_POOL = 0xb2060002u,
    MW_STREAM_FN_GET_ERROR = 0xb2060003u,
    MW_STREAM_FN_PENDING = 0xb2060004u,
    MW_STREAM_FN_SET_BANKS = 0xb2060005u,
    MW_STREAM_FN_SET_BUF_SIZE = 0xb2060006u,
    MW_STREAM_FN_SET_PRIORITY = 0xb2060007u,
    MW_STREAM_FN_GET_KIND = 0xb2060008u,
    MW_STREAM_FN_WAIT_CLOSED = 0xb2060009u,
    MW_STREAM_FN_SYNC_ALL = 0xb206000au,
    // (stream): what was written to that stream's file is on the card and synced; -1 on failure.
    MW_STREAM_FN_FLUSH = 0xb206000bu,
    MW_STREAM_FN_SPEED_ON = 0xb2080000u,
    MW_STREAM_FN_SPEED_OFF = 0xb2090000u,
};

// Kind tags written by open.
enum : uint32_t {
    MW_STREAM_TAG_FIO = 0x01000001u,
    MW_STREAM_TAG_MEM = 0x01000002u,
    MW_STREAM_TAG_AIO = 0x01000003u,
    MW_STREAM_TAG_PCCAM = 0x01000004u,
    MW_STREAM_TAG_BIO = 0x01000005u,
    MW_STREAM_TAG_USB = 0x01000006u,
};

// Events the streams report.
inline constexpr hmsg_t MW_EVT_STORAGE_SLOW = 0x40060004u;   // to the application
inline constexpr mw_cmd_t MW_REC_CMD_WRITE_FAILED = 0xba000087u; // to the recorder

// The stream context: the kind tag and the implementation's instance.
struct mw_stream_t {
    uint32_t kind;
    void* inst;
};

// One table per implementation, slots in this order. Parameter values and out words are
// argument words: some carry pointers.
struct mw_stream_ops_t {
    int (*init)();
    int (*set_param)(mw_stream_t* ctx, uint32_t id, mw_arg_t value);
    int (*get_param)(mw_stream_t* ctx, uint32_t id, mw_arg_t* out);
    int (*open)(mw_stream_t* ctx, const void* name, const void* mode);
    int (*close)(mw_stream_t* ctx);
    int32_t (*read)(mw_stream_t* ctx, int32_t size, void* dst);
    int32_t (*write)(mw_stream_t* ctx, int32_t size, const void* src);
    int (*seek)(mw_stream_t* ctx, int64_t offset, int32_t origin);
    int (*get_eos)(mw_stream_t* ctx);
    int64_t (*get_pos)(mw_stream_t* ctx);
    int64_t (*get_length)(mw_stream_t* ctx);
    int (*func)(uint32_t code, mw_arg_t arg);
};

inline constexpr int MW_STREAM_CTX_MAX = 6;

mw_stream_t* mw_stream_ctx_alloc();
int mw_stream_ctx_free(mw_stream_t* ctx);
// Back to power-on state: every context free.
void mw_stream_ctx_reset();

// The implementations.
extern const mw_stream_ops_t mw_stream_fio_ops;
extern const mw_stream_ops_t mw_stream_mem_ops;
extern const mw_stream_ops_t mw_stream_aio_ops;
extern const mw_stream_ops_t mw_stream_ext_ops;
extern const mw_stream_ops_t mw_stream_bio_ops;

// Ids start-up gave the implementations (-1: not registered).
struct mw_stream_ids_t {
    int32_t fio = -1, mem = -1, aio = -1, ext = -1, pccam = -1, bio = -1, usbvideo = -1, usbmjpeg = -1;
};
extern mw_stream_ids_t mw_stream_ids;

// Registers the implementations in their fixed order and gives async IO its start-up settings.
void mw_stream_register_all();

// Each implementation back to power-on state (tests restart the middleware on a fresh machine).
void mw_stream_fio_reset();
void mw_stream_mem_reset();
void mw_stream_aio_reset();
void mw_stream_ext_reset();
void mw_stream_bio_reset();
// Whether file streams opened from now on answer position queries from the position they moved
// (on by default) or ask the file system each time.
void mw_stream_fio_track_pos(bool on);
