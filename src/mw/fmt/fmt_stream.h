// The byte layer every format shares: copying between the DSP's circular bitstream buffers and a
// middleware stream, fixed-width integers through a stream, bounded memory writers for headers
// built in memory, a memory (or windowed file) source that behaves like a stream, sector-wise
// patching of index temporary files and the CRC of MPEG-2 tables.
//
// Ring positions are physical DRAM addresses [base, limit); a position equal to limit is written
// as base. None of these functions keeps state; callers serialise use of a stream, ring or buffer.
#pragma once

#include <cstdint>

#include "src/mw/mw_stream.h"

// Ring and stream copying. A bad position prints "FMT: ptr %x out of (%x, %x)".
uint32_t fmt_ring_ptr_advance(uint32_t n, uint32_t pos, uint32_t base, uint32_t limit);
uint32_t fmt_ring_write(const void* src, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit);
// The n bytes at pos (wrapping at limit) into dst; the position after them.
uint32_t fmt_ring_read(void* dst, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit);
int fmt_write_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                     uint32_t limit);
uint32_t fmt_read_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                         uint32_t limit);
// A bad ring position (all ones).
inline constexpr uint32_t FMT_RING_BAD = 0xffffffffu;

// Integers through a stream. The 64-bit readers give the low 32 bits of the value; the 64-bit
// writers store a 32-bit value in 8 bytes.
uint32_t fmt_get_byte(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_le16(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_le32(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_le64(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_be16(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_be32(const mw_stream_ops_t* ops, mw_stream_t* ctx);
uint32_t fmt_get_be64(const mw_stream_ops_t* ops, mw_stream_t* ctx);
int32_t fmt_put_byte(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_le16(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_le32(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_le64(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_be16(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_be32(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_be64(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t v);
int32_t fmt_put_zeros(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t n);
constexpr uint32_t fmt_bswap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// Bounded-buffer writers: the caller's cursor variable and the buffer's [low, high). Each stores
// what fits below high (the first bytes of the encoding), advances the cursor by it and answers
// the count; a cursor outside the buffer prints the writer's message and answers -1.
int32_t memput_byte(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_le16(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_le32(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_le64(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_be16(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_be32(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_be64(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t v);
int32_t memput_padding(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t n);
int32_t memput_bytes(uint8_t** cur, const uint8_t* low, const uint8_t* high, uint32_t n, const void* src);
// The cursor moved to low + offset (0), cursor + offset (1) or high - offset (2), clamped to
// [low, high]; 0.
int memput_seek(uint8_t** cur, const uint8_t* low, const uint8_t* high, int64_t offset, int32_t whence);

// A memory source read like a stream. Without a window, low/high/cursor are addresses of bytes in
// memory. With a 256-byte window it reads a file: low and high are file positions, the cursor a
// position between them, and the window holds the aligned 256-byte block starting at win_start.
inline constexpr uint32_t MEMSTREAM_WINDOW = 256;
struct memstream_t {
    uintptr_t* cursor;
    uintptr_t low;
    uintptr_t high;
    uint8_t* window; // MEMSTREAM_WINDOW bytes, or nullptr
    int64_t win_start;
    int64_t win_end;
    const mw_stream_ops_t* ops;
    mw_stream_t* ctx;
};

struct memstream_ops_t {
    int32_t (*read)(memstream_t* src, int32_t n, void* dst);
    int32_t (*write)(memstream_t* src, int32_t n, const void* data);
    int (*seek)(memstream_t* src, int64_t offset, int32_t whence);
    int64_t (*tell)(memstream_t* src);
    int64_t (*length)(memstream_t* src);
};
extern const memstream_ops_t memstream_ops;

int32_t memstream_read(memstream_t* src, int32_t n, void* dst);
int32_t memput_bytes_cursor(memstream_t* src, int32_t n, const void* data);
int memstream_seek(memstream_t* src, int64_t offset, int32_t whence);
int64_t memstream_tell(memstream_t* src);
int64_t memstream_length(memstream_t* src);
uint32_t memstream_get_byte(memstream_t* src);
uint32_t memstream_get_le16(memstream_t* src);
uint32_t memstream_get_le32(memstream_t* src);
uint32_t memstream_get_le64(memstream_t* src);
uint32_t memstream_get_be16(memstream_t* src);
uint32_t memstream_get_be32(memstream_t* src);
uint32_t memstream_get_be64(memstream_t* src);

// An index temporary file: read and write at byte offsets, negative on failure.
struct fmt_idx_ops_t {
    int32_t (*read)(void* ctx, uint32_t offset, uint32_t size, void* dst);
    int32_t (*write)(void* ctx, uint32_t offset, uint32_t size, const void* src);
};
inline constexpr uint32_t FMT_IDX_SECTOR = 512;
// Writes size bytes at offset in whole sectors (a partial first sector is read, patched, written
// back). The failing call's negative result, else the last write's result.
int32_t fmt_idxfile_write(uint32_t offset, uint32_t size, const void* src, void* ctx, const fmt_idx_ops_t* ops);

// CRC-32/MPEG-2; 0xffffffff for a length of 0 or less.
uint32_t fmt_crc32_mpeg2(const uint8_t* data, int32_t len);
