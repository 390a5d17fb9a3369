// Memory compare routines of the flash tests.
#pragma once

#include <cstdint>

// Number of differing bytes of a and b; when non-zero prints "(data error byte counts %d)".
int mem_diff_count(const uint8_t* a, const uint8_t* b, uint32_t len);
// The same, printing every difference with its neighbours first.
int mem_diff_dump(const uint8_t* a, const uint8_t* b, uint32_t len);
// Number of 0 bits among the first nbits bits of words (bit 0 of word 0 first), modulo 256.
uint8_t count_zero_bits(const uint32_t* words, uint32_t nbits);
