#include "sim/soc/nand_ecc.h"

#include <bit>

namespace sim {
namespace {

unsigned parity8(uint8_t x) { return unsigned(std::popcount(x)) & 1u; }

// Column parities CP0..CP5 of the XOR of all bytes (c_j = bit j of that XOR).
unsigned column_parities(uint8_t all)
{
    auto c = [all](unsigned j) { return (all >> j) & 1u; };
    const unsigned cp[6] = {
        c(0) ^ c(2) ^ c(4) ^ c(6), c(1) ^ c(3) ^ c(5) ^ c(7), c(0) ^ c(1) ^ c(4) ^ c(5),
        c(2) ^ c(3) ^ c(6) ^ c(7), c(0) ^ c(1) ^ c(2) ^ c(3), c(4) ^ c(5) ^ c(6) ^ c(7),
    };
    unsigned out = 0;
    for (unsigned i = 0; i < 6; ++i)
        out |= cp[i] << i;
    return out;
}

uint32_t syndrome_512(std::span<const uint8_t, 512> data, std::span<const uint8_t, 3> stored)
{
    uint8_t code[3];
    nand_ecc_512(data, code);
    uint32_t syn = 0;
    for (unsigned i = 0; i < 3; ++i)
        syn |= uint32_t(uint8_t(code[i] ^ ~stored[i])) << (8 * i);
    return syn;
}

} // namespace

void nand_ecc_256(std::span<const uint8_t, 256> data, std::span<uint8_t, 3> code)
{
    // A byte of odd parity flips LP(2k + bit k of its index) for each k: LP(2k) when the bit is
    // clear, LP(2k + 1) when it is set. Over all such bytes that is the even line parities once
    // for each byte, and both of pair k flipped for each byte whose index has bit k set: their
    // count and the XOR of their indices give all sixteen, without a loop over the bits a byte.
    unsigned odd = 0, indices = 0;
    uint8_t all = 0;
    for (unsigned i = 0; i < 256; ++i) {
        all ^= data[i];
        const unsigned p = parity8(data[i]);
        odd ^= p;
        indices ^= i & (0u - p);
    }
    unsigned lp = odd ? 0x5555u : 0u; // bit n = LP(n)
    for (unsigned k = 0; k < 8; ++k)
        lp ^= ((indices >> k) & 1u) * (3u << (2 * k));
    const unsigned cp = column_parities(all);
    code[0] = uint8_t(~lp);
    code[1] = uint8_t(~(lp >> 8));
    code[2] = uint8_t(~(cp << 2));
}

void nand_ecc_512(std::span<const uint8_t, 512> data, std::span<uint8_t, 3> code)
{
    uint8_t e1[3], e2[3];
    nand_ecc_256(data.first<256>(), e1);
    nand_ecc_256(data.last<256>(), e2);
    for (unsigned i = 0; i < 3; ++i)
        code[i] = uint8_t(e1[i] ^ e2[i]);
    const unsigned h1 = ((e1[1] >> 7) ^ (e1[1] >> 6)) & 1u;
    const unsigned h2 = ((e2[1] >> 7) ^ (e2[1] >> 6)) & 1u;
    code[2] = uint8_t((code[2] & 0xfc) | h1 | (h2 << 1));
}

void nand_ecc_3(std::span<const uint8_t, 3> data, std::span<uint8_t, 2> code)
{
    const unsigned r0 = parity8(data[0]), r1 = parity8(data[1]), r2 = parity8(data[2]);
    const unsigned cp = column_parities(uint8_t(data[0] ^ data[1] ^ data[2]));
    const unsigned bits = (r0 ^ r2) | r1 << 1 | (r0 ^ r1) << 2 | r2 << 3 | (cp & 0xfu) << 4;
    code[0] = uint8_t(~bits);
    code[1] = uint8_t(~(cp >> 4) | 0xfc);
}

nand_ecc_result nand_ecc_correct_512(std::span<uint8_t, 512> data, std::span<const uint8_t, 3> stored)
{
    const uint32_t syn = syndrome_512(data, stored);
    if (syn == 0)
        return nand_ecc_result::clean;
    if (std::popcount(syn) == 1)
        return nand_ecc_result::corrected; // the check bytes took the hit
    // One flipped data bit flips exactly one parity of each of the twelve pairs.
    if (((syn ^ (syn >> 1)) & 0x555555u) != 0x555555u)
        return nand_ecc_result::uncorrectable;
    unsigned byte = 0;
    for (unsigned k = 0; k < 8; ++k)
        byte |= ((syn >> (2 * k + 1)) & 1u) << k;
    if (syn & (1u << 17))
        byte |= 256;
    const unsigned bit = ((syn >> 19) & 1u) | ((syn >> 21) & 1u) << 1 | ((syn >> 23) & 1u) << 2;
    data[byte] ^= uint8_t(1u << bit);
    return nand_ecc_result::corrected;
}

nand_ecc_result nand_ecc_correct_3(std::span<uint8_t, 3> data, std::span<const uint8_t, 2> stored)
{
    uint8_t code[2];
    nand_ecc_3(data, code);
    const unsigned syn = unsigned(code[0] ^ stored[0]) | unsigned(code[1] ^ stored[1]) << 8;
    if (syn == 0)
        return nand_ecc_result::clean;
    if (std::popcount(syn) == 1)
        return nand_ecc_result::corrected;
    // Three bytes are few enough to try every single flip.
    for (unsigned i = 0; i < 24; ++i) {
        data[i / 8] ^= uint8_t(1u << (i % 8));
        nand_ecc_3(data, code);
        if (code[0] == stored[0] && code[1] == stored[1])
            return nand_ecc_result::corrected;
        data[i / 8] ^= uint8_t(1u << (i % 8));
    }
    return nand_ecc_result::uncorrectable;
}

std::optional<nand_ecc_layout> nand_ecc_layout_for(uint32_t page_size, uint32_t spare_size)
{
    if (page_size == 2048 && spare_size == 64)
        return nand_ecc_layout{.group_size = 16, .main_check = 8, .spare_data = 2, .spare_check = 11};
    if (page_size == 512 && spare_size == 16)
        return nand_ecc_layout{.group_size = 16, .main_check = 6, .spare_data = 0, .spare_check = 9};
    return std::nullopt;
}

} // namespace sim
