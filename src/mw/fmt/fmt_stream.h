// The byte layer every format moves its bytes through: rings (the DSP's bitstream buffers and
// read buffers) to and from middleware streams, fixed-width integers through a stream, bounded
// memory writers, memory read as a stream, index temporary files patched by sectors, and the
// CRC of MPEG-2 tables. Positions and ring bounds are 32-bit physical addresses (the DRAM window).
#pragma once

#include <cstdint>

#include "src/mw/mw_stream.h"

// Ring and stream copying. A position outside [base, limit) prints "FMT: ptr %x out of (%x, %x)".
uint32_t fmt_ring_ptr_advance(uint32_t n, uint32_t pos, uint32_t base, uint32_t limit);
uint32_t fmt_ring_write(const void* src, uint32_t n, uint32_t pos, uint32_t base, uint32_t limit);
int fmt_write_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                     uint32_t limit);
uint32_t fmt_read_stream(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t pos, uint32_t base,
                         uint32_t limit);

// Integers through a stream.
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
uint32_t fmt_bswap32(uint32_t v);

// Bounded memory writers: the cursor variable, the buffer's [low, high), the value.
int memput_byte(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_le16(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_le32(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_le64(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_be16(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_be32(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_be64(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t v);
int memput_padding(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t n);
int memput_bytes(uint8_t** cur, uint8_t* low, uint8_t* high, uint32_t n, const void* src);
int memput_seek(uint8_t** cur, uint8_t* low, uint8_t* high, int64_t offset, int whence);

// Index temporary files: the index stream's read and write take a byte offset.
struct fmt_idx_ops_t {
    int32_t (*read)(void* ctx, uint32_t offset, uint32_t size, void* dst);
    int32_t (*write)(void* ctx, uint32_t offset, uint32_t size, const void* src);
};
int32_t fmt_idxfile_write(uint32_t offset, uint32_t size, const void* src, void* ctx, const fmt_idx_ops_t* ops);

uint32_t fmt_crc32_mpeg2(const uint8_t* data, int32_t length);
