// SmartMedia-style Hamming codes. Every stored bit is the complement of the parity it holds, so an
// erased (all ones) area and its all-ones code agree.
#include "src/fio/nand/ecc_hamming.h"

#include <bit>

namespace {

unsigned parity8(uint8_t x) { return unsigned(std::popcount(unsigned(x)) & 1); }

// The six column parities CP0..CP5 from the XOR of all data bytes.
uint8_t column_parities(uint8_t all)
{
    auto c = [all](int j) { return unsigned(all >> j) & 1u; };
    const unsigned cp[6] = {
        c(0) ^ c(2) ^ c(4) ^ c(6), c(1) ^ c(3) ^ c(5) ^ c(7), c(0) ^ c(1) ^ c(4) ^ c(5),
        c(2) ^ c(3) ^ c(6) ^ c(7), c(0) ^ c(1) ^ c(2) ^ c(3), c(4) ^ c(5) ^ c(6) ^ c(7),
    };
    uint8_t v = 0;
    for (int i = 0; i < 6; ++i)
        v = uint8_t(v | (cp[i] << i));
    return v;
}

} // namespace

int ecc_hamming_256(const uint8_t* data, uint8_t* code)
{
    unsigned lp = 0; // bit n = LP(n)
    uint8_t all = 0;
    for (unsigned i = 0; i < 256; ++i) {
        all = uint8_t(all ^ data[i]);
        if (!parity8(data[i]))
            continue;
        for (unsigned k = 0; k < 8; ++k)
            lp ^= 1u << (2 * k + ((i >> k) & 1u));
    }
    code[0] = uint8_t(~lp);
    code[1] = uint8_t(~(lp >> 8));
    code[2] = uint8_t(~(column_parities(all) << 2));
    return 0;
}

int ecc_hamming_512(const uint8_t* data, uint8_t* code)
{
    uint8_t e1[3], e2[3];
    ecc_hamming_256(data, e1);
    ecc_hamming_256(data + 256, e2);
    for (int i = 0; i < 3; ++i)
        code[i] = uint8_t(e1[i] ^ e2[i]);
    const unsigned b0 = ((e1[1] >> 7) ^ (e1[1] >> 6)) & 1u;
    const unsigned b1 = ((e2[1] >> 7) ^ (e2[1] >> 6)) & 1u;
    code[2] = uint8_t((code[2] & 0xfc) | b0 | (b1 << 1));
    return 0;
}

void ecc_hamming_3(const uint8_t* data, uint8_t* code)
{
    const unsigned r0 = parity8(data[0]), r1 = parity8(data[1]), r2 = parity8(data[2]);
    const uint8_t cp = column_parities(uint8_t(data[0] ^ data[1] ^ data[2]));
    const unsigned lo = (r0 ^ r2) | (r1 << 1) | ((r0 ^ r1) << 2) | (r2 << 3) | ((cp & 0x0fu) << 4);
    code[0] = uint8_t(~lo);
    code[1] = uint8_t(~((cp >> 4) & 3u));
}

ecc_result ecc_hamming_512_correct(uint8_t* data, const uint8_t* stored)
{
    uint8_t now[3];
    ecc_hamming_512(data, now);
    const uint32_t syn = uint32_t(stored[0] ^ now[0]) | (uint32_t(stored[1] ^ now[1]) << 8) |
                         (uint32_t(stored[2] ^ now[2]) << 16);
    if (!syn)
        return ECC_CLEAN;
    // A single flipped data bit flips exactly one bit of each of the 11 parity pairs (8 line
    // pairs, 3 column pairs) and the parity bit of its half.
    const uint32_t lines = syn & 0xffff, cols = (syn >> 18) & 0x3f, halves = (syn >> 16) & 3;
    bool single = halves == 1 || halves == 2;
    for (int k = 0; k < 8 && single; ++k)
        single = ((lines >> (2 * k)) & 3u) == 1 || ((lines >> (2 * k)) & 3u) == 2;
    for (int k = 0; k < 3 && single; ++k)
        single = ((cols >> (2 * k)) & 3u) == 1 || ((cols >> (2 * k)) & 3u) == 2;
    if (single) {
        unsigned byte = 0, bit = 0;
        for (unsigned k = 0; k < 8; ++k)
            byte |= ((lines >> (2 * k + 1)) & 1u) << k;
        for (unsigned k = 0; k < 3; ++k)
            bit |= ((cols >> (2 * k + 1)) & 1u) << k;
        data[(halves == 2 ? 256u : 0u) + byte] ^= uint8_t(1u << bit);
        return ECC_CORRECTED;
    }
    if (std::popcount(syn) == 1)
        return ECC_CODE_ERROR;
    return ECC_UNCORRECTABLE;
}
