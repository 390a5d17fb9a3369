/*
 * Compares two buffers byte by byte through one shared loop, which either only counts the
 * differences or also prints each with its neighbours. Both forms end with the total, and equal
 * buffers print nothing. A separate routine counts the clear bits in an array of words.
 */
#include "src/comsvc/mem_diff.h"

#include "src/comsvc/printk.h"

namespace {

// A byte next to a difference; the bytes before the first and after the last are not the
// caller's to read, so they show as 0.
uint8_t neighbour(const uint8_t* p, uint32_t len, int64_t i)
{
    // The index is signed and 64 bits wide, so the position before byte 0 arrives as -1 and does
    // not wrap to a large offset.
    return i < 0 || i >= int64_t(len) ? 0 : p[i];
}

// Keeps the low 32 bits of the address, also where pointers are wider.
uint32_t addr32(const uint8_t* p, uint32_t i) { return uint32_t(uintptr_t(p + i)); }

int diff(const uint8_t* a, const uint8_t* b, uint32_t len, bool dump)
{
    int count = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (a[i] == b[i])
            continue;
        count++;
        if (dump) {
            printk("\nsrc 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", addr32(a, i), neighbour(a, len, int64_t(i) - 1), a[i],
                   neighbour(a, len, int64_t(i) + 1));
            printk("dst 0x%.2x: 0x%.2x [0x%.2x] 0x%.2x", addr32(b, i), neighbour(b, len, int64_t(i) - 1), b[i],
                   neighbour(b, len, int64_t(i) + 1));
        }
    }
    if (count)
        printk("(data error byte counts %d)", count);
    return count;
}

} // namespace

int mem_diff_count(const uint8_t* a, const uint8_t* b, uint32_t len) { return diff(a, b, len, false); }
int mem_diff_dump(const uint8_t* a, const uint8_t* b, uint32_t len) { return diff(a, b, len, true); }

uint8_t count_zero_bits(const uint32_t* words, uint32_t nbits)
{
    uint32_t zeros = 0;
    // Bit 33, for example, is bit 1 of word 1.
    for (uint32_t i = 0; i < nbits; i++)
        if (!(words[i / 32] & (1u << (i % 32))))
            zeros++;
    return uint8_t(zeros);
}
