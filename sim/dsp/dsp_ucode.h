// The microcode the DSP model runs: what the build packs into the DSP partition (three parts
// after a part table) and what the model checks at the addresses it was told before it starts.
//
// Each part opens with a 64-byte header naming the part and carrying the length and CRC-32 of
// the bytes after it, so a part copied short, copied to the wrong base or damaged on the way is
// refused. The code part carries its version words at offsets 0x20 (major << 16 | minor) and
// 0x24 (year << 16 | month << 8 | day), where the ARM side reads them. The memd part's body
// holds the format strings of the DSP's log records.
//
// Header-only: the packer under tools/ and the model share it without linking each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sim::ucode {

inline constexpr uint32_t PART_HEADER_SIZE = 64;
inline constexpr uint32_t PART_MAGIC = 0x55505344; // "DSPU"

enum part_id : uint32_t { PART_CODE = 0, PART_MEMD = 1, PART_DEFAULT_BINARY = 2, PART_COUNT = 3 };

// Header fields (byte offsets, little-endian words).
enum header_field : uint32_t {
    H_MAGIC = 0x00,
    H_PART = 0x04,
    H_BODY_LEN = 0x08, // bytes after the header
    H_BODY_CRC = 0x0c,
    H_LOG_STRINGS = 0x10, // memd: offset of the log format strings from the part's start
    H_VERSION = 0x20,     // code: major << 16 | minor
    H_DATE = 0x24,        // code: year << 16 | month << 8 | day
};

// The shipped lengths of the three parts (headers included).
inline constexpr std::array<uint32_t, PART_COUNT> PART_LENGTH = {0x8efd8, 0xc95dc, 0x40000};
inline constexpr uint32_t VERSION_WORD = (3u << 16) | 12u; // 3.12
inline constexpr uint32_t DATE_WORD = (2026u << 16) | (1u << 8) | 15u;

// The DSP partition's part table: five 16-byte entries, the first part right after it.
inline constexpr uint32_t TABLE_SIZE = 0x50;
inline constexpr uint32_t TABLE_ENTRIES = 5;

// The format strings of the DSP's log records, by index; the log record names an index.
inline constexpr std::array<std::string_view, 6> LOG_FORMATS = {
    "dsp: booted in %s",
    "dsp: mode %s",
    "dsp: cmd 0x%x refused: unknown code",
    "dsp: cmd 0x%x refused: field at 0x%x out of range",
    "dsp: cmd 0x%x refused: address 0x%x outside DRAM",
    "dsp: timer mode entered",
};

inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// CRC-32 (IEEE 802.3, as zlib computes it).
inline uint32_t crc32(std::span<const uint8_t> d)
{
    uint32_t c = 0xffffffffu;
    for (uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Why a part was refused, or nullptr when it is whole.
inline const char* part_check(std::span<const uint8_t> bytes, part_id id)
{
    if (bytes.size() < PART_HEADER_SIZE)
        return "too short";
    const uint8_t* h = bytes.data();
    if (get32(h + H_MAGIC) != PART_MAGIC)
        return "no microcode header";
    if (get32(h + H_PART) != id)
        return "another part";
    const uint32_t len = get32(h + H_BODY_LEN);
    if (len > bytes.size() - PART_HEADER_SIZE)
        return "body longer than its region";
    if (crc32(bytes.subspan(PART_HEADER_SIZE, len)) != get32(h + H_BODY_CRC))
        return "body CRC mismatch";
    return nullptr;
}

} // namespace sim::ucode
