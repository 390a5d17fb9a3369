/*
 * Small helpers for the shell: number parsing, comparison without regard to case, MD5 and CRC-32.
 * An MD5 context goes through md5_init, any number of md5_update calls and one md5_final, after
 * which md5_digest_copy reads the result; md5_buffer does all of this for data held in one piece.
 * The CRC keeps no context: the caller carries the running value from crc32_init through
 * crc_update2 to crc32_final.
 */
#include "src/comsvc/shell/tavsh_util.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "src/comsvc/printk.h"

// Returns 0 for any text; a null pointer or a text without a leading number stores 0. Base 0 lets
// the prefix decide: 0x10 is 16 and 010 is 8.
int tavsh_parse_u32(const char* text, uint32_t* out)
{
    *out = uint32_t(std::strtoul(text ? text : "", nullptr, 0));
    return 0;
}

// Stops at the first difference, at a common end or after n characters, so n = 0 counts as equal.
// The casts matter because tolower is undefined for negative char values.
int text_ncasecmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (ca == 0)
            return 0;
    }
    return 0;
}

int text_casecmp(const char* a, const char* b) { return text_ncasecmp(a, b, SIZE_MAX); }

namespace {

constexpr uint32_t MD5_K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int MD5_S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                           14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must be 1 to 31, since a shift by 32 is undefined; the amounts in MD5_S run from 4 to 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Each entry is one byte sent through eight shift steps, lowest bit first. For 0x80 seven shifts
// leave 1, and the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

} // namespace

void md5_transform(const uint8_t block[64], uint32_t state[4])
{
    uint32_t m[16];
    // Built byte by byte, lowest first, so neither the host's byte order nor the alignment of the
    // caller's data matters.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Unrolled whole, each step's round, word and constants are fixed and the four words only
    // change names: the loop's bookkeeping would otherwise cost a third of the digest's time.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            // Picks the bit of c where b is 1 and the bit of d where b is 0.
            f = d ^ (b & (c ^ d));
            g = i;
        } else if (i < 32) {
            f = c ^ (d & (b ^ c));
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + MD5_K[i] + m[g], MD5_S[i]);
        a = t;
    }
    // Added to the old state, not stored over it, so each block's result depends on all blocks
    // before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_init(md5_ctx_t* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits[0] = ctx->bits[1] = 0;
    ctx->count = 0;
}

void md5_update(md5_ctx_t* ctx, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    const uint64_t bits = (uint64_t(ctx->bits[1]) << 32 | ctx->bits[0]) + uint64_t(len) * 8;
    ctx->bits[0] = uint32_t(bits);
    ctx->bits[1] = uint32_t(bits >> 32);
    // Bytes left from the last call are completed first: with 60 held and 10 new, 4 fill the block
    // and 6 go on below.
    if (ctx->count) {
        const size_t take = std::min<size_t>(len, 64 - ctx->count);
        std::memcpy(ctx->block + ctx->count, p, take);
        ctx->count += uint32_t(take);
        p += take;
        len -= take;
        // Without this return the copy at the end would set count to 0 and lose the bytes just
        // stored.
        if (ctx->count < 64)
            return;
        md5_transform(ctx->block, ctx->state);
        ctx->count = 0;
    }
    while (len >= 64) {
        md5_transform(p, ctx->state);
        p += 64;
        len -= 64;
    }
    std::memcpy(ctx->block, p, len);
    ctx->count = uint32_t(len);
}

void md5_final(md5_ctx_t* ctx)
{
    // Saved before padding, because md5_update adds the padding to the bit count too.
    uint8_t length[8];
    for (int i = 0; i < 4; ++i) {
        length[i] = uint8_t(ctx->bits[0] >> (8 * i));
        length[4 + i] = uint8_t(ctx->bits[1] >> (8 * i));
    }
    static constexpr uint8_t PAD[64] = {0x80};
    // Fills up to 56 bytes modulo 64, leaving 8 for the length: 3 held bytes need 53, and 56 need
    // 64. The result is 1 to 64, so the 0x80 byte always fits and PAD is never overrun.
    const uint32_t pad = ctx->count < 56 ? 56 - ctx->count : 120 - ctx->count;
    md5_update(ctx, PAD, pad);
    md5_update(ctx, length, 8);
}

void md5_digest_copy(uint8_t out[16], const md5_ctx_t* ctx)
{
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            out[4 * i + b] = uint8_t(ctx->state[i] >> (8 * b));
}

void md5_buffer(const void* data, size_t len, uint8_t out[16])
{
    md5_ctx_t ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx);
    md5_digest_copy(out, &ctx);
}

uint32_t crc32_init() { return 0xffffffffu; }

// Takes the running value, not a finished one, so data may be fed in pieces with the same result.
uint32_t crc_update2(const void* data, size_t len, uint32_t crc)
{
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        crc = CRC_TABLE[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc;
}

// The inversion undoes the starting value when there is no data, so the CRC of nothing is 0.
uint32_t crc32_final(uint32_t crc) { return ~crc; }

uint32_t tavsh::crc32(const void* data, size_t len) { return crc32_final(crc_update2(data, len, crc32_init())); }

void tavsh_not_supported() { printk("not yet supported!"); }
