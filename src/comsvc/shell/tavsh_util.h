// Shared utilities of the shell and the diagnostics: numbers, text, MD5 and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

int tavsh_parse_u32(const char* text, uint32_t* out);
int text_casecmp(const char* a, const char* b);
int text_ncasecmp(const char* a, const char* b, size_t n);

struct md5_ctx_t {
    uint32_t state[4];
    uint32_t bits[2]; // message length in bits, low word first
    uint32_t count;   // bytes waiting in block
    uint8_t block[64];
};
void md5_init(md5_ctx_t* ctx);
void md5_update(md5_ctx_t* ctx, const void* data, size_t len);
void md5_final(md5_ctx_t* ctx);
void md5_digest_copy(uint8_t out[16], const md5_ctx_t* ctx);
void md5_buffer(const void* data, size_t len, uint8_t out[16]);
void md5_transform(const uint8_t block[64], uint32_t state[4]);

uint32_t crc32_init();
uint32_t crc_update2(const void* data, size_t len, uint32_t crc);
uint32_t crc32_final(uint32_t crc);
// Namespaced: zlib has a crc32 of its own.
namespace tavsh {
uint32_t crc32(const void* data, size_t len);
}

// Prints "not yet supported!" to the core log.
void tavsh_not_supported();
