// The flash controller's Hamming check bytes, as it stores them beside the data it programs and
// checks them on the way back: per 512-byte sector the complement of a 24-bit SmartMedia-style
// code (two 256-byte halves folded together), per three protected spare bytes a 16-bit code.
// Both correct one flipped bit and detect two.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sim {

// The SmartMedia code of 256 bytes: 16 line parities, 6 column parities, stored complemented.
void nand_ecc_256(std::span<const uint8_t, 256> data, std::span<uint8_t, 3> code);
// The code of a 512-byte sector: the two halves' codes XORed, the halves' own parities in bits
// 0 and 1 of the last byte.
void nand_ecc_512(std::span<const uint8_t, 512> data, std::span<uint8_t, 3> code);
// The code of three spare bytes.
void nand_ecc_3(std::span<const uint8_t, 3> data, std::span<uint8_t, 2> code);

enum class nand_ecc_result : uint8_t {
    clean,
    corrected,     // one bit was wrong (in the data, which is now mended, or in the check bytes)
    uncorrectable, // two or more bits wrong: the data is left as it was read
};

// Checks a sector against the check bytes stored with it (the complement of its code).
nand_ecc_result nand_ecc_correct_512(std::span<uint8_t, 512> data, std::span<const uint8_t, 3> stored);
// Checks three spare bytes against their stored code.
nand_ecc_result nand_ecc_correct_3(std::span<uint8_t, 3> data, std::span<const uint8_t, 2> stored);

// Where the controller keeps its check bytes in a page's spare: one group of spare bytes per
// 512-byte sector of the main area.
struct nand_ecc_layout {
    uint32_t group_size;   // spare bytes per sector
    uint32_t main_check;   // first of the three check bytes of the sector, in its group
    uint32_t spare_data;   // first of the three protected spare bytes, in the group
    uint32_t spare_check;  // first of their two check bytes (low byte first), in the group
};
// The layout for a page geometry; none for a geometry the controller cannot check.
std::optional<nand_ecc_layout> nand_ecc_layout_for(uint32_t page_size, uint32_t spare_size);

} // namespace sim
