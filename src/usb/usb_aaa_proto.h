// The image-tuning class's wire protocol: the 32-byte command block, the acknowledgement the
// device answers it with, the reply forms, and the command table through which a command's
// group, id, parameter count and data sizes are checked before any data phase.
#pragma once

#include <array>
#include <cstdint>
#include <span>

inline constexpr uint32_t AAA_CMD_SIGNATURE = 0x55434d44u;   // "UCMD"
inline constexpr uint32_t AAA_ACK_SIGNATURE = 0x5552aaaau;
inline constexpr uint32_t AAA_REPLY_SIGNATURE = 0x55525350u; // "URSP"
inline constexpr uint32_t AAA_CODE_PROTOCOL_INFO = 0x00000053u;
inline constexpr uint32_t AAA_SIZE_ANY = 0xffffffffu;
inline constexpr size_t AAA_CMD_BYTES = 32, AAA_ACK_BYTES = 8, AAA_REPLY_BYTES = 16;
inline constexpr unsigned AAA_GROUPS = 4, AAA_MAX_PARAMS = 4;
// Commands a group holds (ids 0 .. entries - 1).
inline constexpr uint8_t AAA_GROUP_ENTRIES[AAA_GROUPS] = {6, 13, 25, 32};

// Little-endian fields of the protocol's blocks.
inline void aaa_put16(std::span<uint8_t> b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void aaa_put32(std::span<uint8_t> b, size_t at, uint32_t v)
{
    aaa_put16(b, at, uint16_t(v));
    aaa_put16(b, at + 2, uint16_t(v >> 16));
}
inline uint16_t aaa_get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t aaa_get32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(aaa_get16(b, at)) | uint32_t(aaa_get16(b, at + 2)) << 16;
}

struct aaa_cmd_block_t {
    uint32_t signature;
    uint32_t code;      // bits 0-7 id, 8-11 group, 16-31 parameter count
    uint32_t argument;
    uint32_t argument2;
    uint32_t sizes[AAA_MAX_PARAMS];
};
static_assert(sizeof(aaa_cmd_block_t) == AAA_CMD_BYTES);

// Acknowledgement status codes.
enum aaa_status_t : uint32_t {
    AAA_STS_OK = 0,
    AAA_STS_BAD_SIGNATURE = 2,
    AAA_STS_BAD_GROUP = 3,
    AAA_STS_BAD_ID = 4,
    AAA_STS_BAD_COUNT = 5,
    AAA_STS_DATA_WRONG_SIZE = 6,
};

// One command: its id, parameter count and fixed sizes (AAA_SIZE_ANY: the host's own).
struct aaa_cmd_entry_t {
    uint8_t id;
    uint8_t count;
    std::array<uint32_t, AAA_MAX_PARAMS> sizes;
};
struct aaa_cmd_group_t {
    uint8_t group;
    uint8_t highest_id;
    std::span<const aaa_cmd_entry_t> entries;
};
std::span<const aaa_cmd_group_t, AAA_GROUPS> aaa_cmd_table();

// A received transfer as a command block: false unless exactly 32 bytes arrived.
bool aaa_cmd_decode(std::span<const uint8_t> bytes, aaa_cmd_block_t* out);
// The checks of a command block in their order, stopping at the first failure; every parameter
// size that differs from the table prints its own "[STS_DATA_WRONG_SIZE]" line.
uint32_t aaa_check_command(const aaa_cmd_block_t& cmd);
// The command's table entry, nullptr when its group or id lies outside the table.
const aaa_cmd_entry_t* aaa_cmd_lookup(uint32_t code);

void aaa_ack_bytes(uint32_t status, std::span<uint8_t, AAA_ACK_BYTES> out);
// The reply forms: success, failure, and the echo of the reserved commands.
void aaa_reply_bytes_ok(std::span<uint8_t, AAA_REPLY_BYTES> out);
void aaa_reply_bytes_fail(std::span<uint8_t, AAA_REPLY_BYTES> out);
void aaa_reply_bytes_echo(const aaa_cmd_block_t& cmd, std::span<uint8_t, AAA_REPLY_BYTES> out);
