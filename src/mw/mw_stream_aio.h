// The asynchronous file stream's records, shared by its writing side (mw_stream_aio.cpp) and its
// read-ahead (mw_stream_aio_read.cpp).
#pragma once

#include <cstdint>
#include <type_traits>

#include "src/fio/ff.h"
#include "src/mw/mw_stream_common.h"

// Lays out the record of one open file, whose buffer is divided into banks that a task and its
// client pass back and forth through an event flag. Each bank has a free bit and a full bit in
// that flag, and two higher bits tell when the task may run and when a step is over. In reading,
// the task fills the bank at prod and the client empties the one at cons.
inline constexpr FLGPTN AFILE_ACT_DONE = 0x01000000;
inline constexpr FLGPTN AFILE_ACT_NONSTOP = 0x02000000;
// Eight banks with two bits each need 16 bits, so the bank bits stay below DONE and NONSTOP.
inline constexpr FLGPTN AIO_BANK_BITS = 0xffff;

inline constexpr uint32_t AIO_MODE_WRITE = 0x20000000;
inline constexpr uint32_t AIO_MODE_READ = 0x10000000;
inline constexpr uint32_t AIO_MODE_CLOSED = 0x40000000;
// Set by the reading task after a short read that is not the end of the file; closing still has to
// release such an instance.
inline constexpr uint32_t AIO_MODE_STOPPED = 0xdeaf;

inline constexpr int AIO_MAX_BANKS = 8;
inline constexpr int AIO_NAME_UNITS = 66;
inline constexpr uint32_t AIO_RESERVE = 0x80000;
inline constexpr TMO AIO_BANK_WAIT_MS = 5000;

enum : uint8_t {
    AIO_ERR_FLAG = 0x01,
    AIO_ERR_SEEK = 0x02,
    AIO_ERR_WRITE = 0x04,
    AIO_ERR_READ_STOP = 0x08,
    AIO_ERR_SYNC = 0x10,
};

struct aio_bank_t {
    uint16_t free_bit;
    uint16_t full_bit;
    uint16_t close_req;
    uint16_t seek_req;
    uint8_t* buf;
    // Next byte for the client; rp - buf is how far a seek can go back without rereading.
    uint8_t* rp;
    // Bytes still unread from rp on, not the capacity; 0 makes a read wait for the full bit.
    int32_t size;
    int32_t end;
    int32_t seek_origin;
    int32_t seek_offset;
    ff_file_t* file;
};

struct aio_inst_t {
    int16_t tsk;
    int16_t flg;
    uint8_t started;
    uint8_t prod;
    uint8_t cons;
    uint8_t speed_check;
    uint8_t index;
    uint8_t users;
    uint8_t inflight;
    uint8_t err;
    void* raw;
    uint8_t* buf;
    int32_t bank_count;
    uint32_t bank_size;
    uint32_t buf_size;
    aio_bank_t banks[AIO_MAX_BANKS];
    ff_file_t* file;
    char16_t name[AIO_NAME_UNITS];
    // The client's position; in reading, the file's own position runs ahead of it.
    int64_t pos;
    int64_t length;
    uint32_t mode;
    uint32_t counted_writes;
    uint32_t bytes_since_count;
    uint32_t written_since_flush;
    uint32_t sync_bytes, sync_count, sync_size;
    uint32_t speed_min, speed_thr;
    uint32_t win_bytes, win_time;
    uint16_t tolerated_slow;
    uint16_t slow;
    uint8_t samples;
    uint8_t reported;
    uint8_t skip;
};
static_assert(std::is_trivially_copyable_v<aio_inst_t>);

struct aio_parked_t {
    uint32_t size; // 0: empty entry
    void* raw;
    uint8_t* buf;
    int32_t banks;
};

struct aio_module_t {
    mw_stream_module_t m;
    aio_inst_t* starting;
    uint32_t sync_bytes, sync_count, sync_size;
    uint8_t prio;
    uint8_t allocated;
    uint8_t speed_check;
    uint32_t speed_min, speed_thr, min_rate, limit_rate, period;
    uint8_t samples_per;
    uint8_t speed_skip;
    uint8_t speed_on;
    uint32_t align;
    aio_parked_t* parked;
    void* parked_raw;
};

extern aio_module_t g_aio;

// Puts the instance's buffer into the parked-buffer table.
void aio_park(aio_inst_t* in);
// One speed measurement: bytes moved in elapsed milliseconds.
void aio_speed_check(aio_inst_t* in, uint32_t elapsed, uint32_t bytes);
// After a failure that freed the instance: its file is closed so no file slot is lost.
void aio_drop_file(aio_inst_t* in);

// The reading side.
int aio_open_read(aio_inst_t* in, const void* name);
void aio_reader_step(aio_inst_t* in);
int32_t aio_read(mw_stream_t* ctx, int32_t size, void* dst);
int aio_seek_read(aio_inst_t* in, int64_t offset, int32_t origin);
int aio_close_read(aio_inst_t* in);
