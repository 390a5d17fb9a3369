// Software Hamming codes of the kind the flash controller stores beside each sector: the
// SmartMedia 22-bit code over 256 bytes, its 512-byte combination, and the small code over three
// spare bytes. The NAND low-level tests predict the controller's check bytes with them.
#pragma once

#include <cstdint>

// 256 bytes → 3 code bytes; returns 0.
int ecc_hamming_256(const uint8_t* data, uint8_t* code);
// 512 bytes → 3 code bytes (the two halves' codes combined, each half's parity in bits 0-1).
int ecc_hamming_512(const uint8_t* data, uint8_t* code);
// 3 bytes → 2 code bytes.
void ecc_hamming_3(const uint8_t* data, uint8_t* code);

// Outcome of checking 512 bytes against a stored ecc_hamming_512 code.
enum ecc_result : int {
    ECC_CLEAN = 0,          // no error
    ECC_CORRECTED = 1,      // one data bit was wrong and has been flipped back
    ECC_CODE_ERROR = 2,     // one bit of the stored code itself was wrong; the data is good
    ECC_UNCORRECTABLE = -1, // two or more bits wrong: the data cannot be trusted
};
// Checks data against the stored code and corrects a single flipped bit in place.
ecc_result ecc_hamming_512_correct(uint8_t* data, const uint8_t* stored);
