// Building and sending DSP command blocks. A sender fills a cleared 128-byte block through the
// little-endian accessors below and hands it, with its command's description, to dsp_cmd_send,
// which queues it in the command's shape and prints the title and field lines from the block
// itself, so that what is logged is what the DSP reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t DSP_CMD_BLOCK_SIZE = 128;
// The DSP addresses memory with the low 28 bits of the ARM address.
inline constexpr uint32_t DSP_ADDR_MASK = 0x0fffffffu;
constexpr uint32_t dsp_addr(uint32_t arm_addr) { return arm_addr & DSP_ADDR_MASK; }

// A command block under construction: every byte zero until a field is written.
class dsp_cmd_blk {
public:
    explicit constexpr dsp_cmd_blk(uint32_t code) { put32(0, code); }

    constexpr void put8(uint32_t off, uint32_t v) { b_[off] = uint8_t(v); }
    constexpr void put16(uint32_t off, uint32_t v)
    {
        b_[off] = uint8_t(v);
        b_[off + 1] = uint8_t(v >> 8);
    }
    constexpr void put32(uint32_t off, uint32_t v)
    {
        for (uint32_t i = 0; i < 4; i++)
            b_[off + i] = uint8_t(v >> (8 * i));
    }
    constexpr uint32_t get8(uint32_t off) const { return b_[off]; }
    constexpr uint32_t get16(uint32_t off) const { return uint32_t(b_[off]) | uint32_t(b_[off + 1]) << 8; }
    constexpr uint32_t get32(uint32_t off) const
    {
        return uint32_t(b_[off]) | uint32_t(b_[off + 1]) << 8 | uint32_t(b_[off + 2]) << 16 |
               uint32_t(b_[off + 3]) << 24;
    }
    const uint8_t* data() const { return b_.data(); }
    std::span<const uint8_t, DSP_CMD_BLOCK_SIZE> bytes() const { return b_; }

private:
    std::array<uint8_t, DSP_CMD_BLOCK_SIZE> b_{};
};
static_assert(sizeof(dsp_cmd_blk) == DSP_CMD_BLOCK_SIZE);

// Little-endian reads of a caller's byte record (records whose 16-bit values need no alignment).
constexpr uint32_t dsp_rec16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// One logged field: its place in the block, width in bytes (1, 2, 4), element count for arrays
// (the name then gets "[i]"), a bit range inside the word for bit fields (bits 0: the whole
// width), signedness, and decimal printing.
struct dsp_cmd_field_t {
    const char* name;
    uint8_t offset;
    uint8_t width;
    uint8_t count = 1;
    uint8_t shift = 0;
    uint8_t bits = 0;
    bool dec = false;
    bool is_signed = false;
};

// Shorthands for the field tables: plain hexadecimal, decimal, signed decimal, a bit range of a
// word, and an array of count elements.
constexpr dsp_cmd_field_t dsp_fx(const char* n, uint8_t off, uint8_t w) { return {n, off, w}; }
constexpr dsp_cmd_field_t dsp_fd(const char* n, uint8_t off, uint8_t w) { return {n, off, w, 1, 0, 0, true}; }
constexpr dsp_cmd_field_t dsp_fs(const char* n, uint8_t off, uint8_t w) { return {n, off, w, 1, 0, 0, true, true}; }
constexpr dsp_cmd_field_t dsp_fb(const char* n, uint8_t off, uint8_t w, uint8_t shift, uint8_t bits)
{
    return {n, off, w, 1, shift, bits};
}
constexpr dsp_cmd_field_t dsp_fa(const char* n, uint8_t off, uint8_t w, uint8_t count) { return {n, off, w, count}; }

enum class dsp_cmd_shape : uint8_t {
    def_ring, // the default-command list while the default-command mode is on, else ring 0
    ring,     // always ring 0
};

enum class dsp_cmd_log : uint8_t { cmd, idsp, none };

// One command: code, title (for the def/ring shape printed after "%s " with "[default_cmd]:" or
// "#"), block length, queue shape, the log switch it consults and its fields in block order
// (after the cmd_code line, which every command prints first).
struct dsp_cmd_desc_t {
    uint16_t code;
    const char* title;
    uint8_t length;
    dsp_cmd_shape shape;
    dsp_cmd_log log;
    std::span<const dsp_cmd_field_t> fields;
};

// Queues the block in the command's shape, stores the result as the sender state's last result,
// prints the title and, for a result >= 0, the field lines while the command's log switch is on.
// Returns the result: 0 queued, -1 refused.
int dsp_cmd_send(const dsp_cmd_desc_t& desc, const dsp_cmd_blk& blk);
// The field lines alone (the generic command prints its parameters with indices of its own).
void dsp_cmd_print_fields(const dsp_cmd_desc_t& desc, const dsp_cmd_blk& blk);
// Whether the command's log switch is on.
bool dsp_cmd_log_on(dsp_cmd_log log);

// The bitstream object lookup the set-up senders read (bits start and last byte by object id).
// The bitstream object module installs it; without it every id counts as invalid.
using dsp_cmd_obj_bits_fn = int (*)(int obj_id, uint32_t* bits_start, uint32_t* bits_limit);
void dsp_cmd_set_obj_lookup(dsp_cmd_obj_bits_fn fn);
// 0 with the object's bits start and last byte, or -1 with both 0.
int dsp_cmd_obj_bits(int obj_id, uint32_t* bits_start, uint32_t* bits_limit);

// The DSP's debug level per module: the DSP interface of this system does not carry the
// setting, so the call always fails (-1).
int dsp_set_debug_level(int module, int level);
