// Bad-pixel maps: one bit a pixel (least significant first, rows padded to 32 bytes), their packed
// run-length form for storage, the eight bit-phase copies the DSP is handed, and the detection of
// defective pixels on dark raw frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The map's row length in bytes for a width in pixels.
constexpr uint32_t img_bpc_pitch(uint32_t width) { return ((width / 8) + 31) & ~31u; }

// Packed form: a byte n < 255 is n good pixels then a bad one; 255 is 255 good pixels; the last
// byte is the final good run. `len` is the room in, the bytes written out (0 when it overflowed);
// the result is the number of bad pixels.
int img_unpack(const uint8_t* packed, uint32_t count, uint8_t* dst, uint32_t* len);
// The reverse form: the stream's pixels run from the map's end backwards, the end being `tail`
// bytes before the room's end (the padding of the last row). Counts and lengths as img_unpack.
int img_unpack_reverse(const uint8_t* packed, uint32_t count, uint8_t* dst, uint32_t* len, uint32_t tail = 0);
// The map's first `bits` pixels packed; past `len` (the room) nothing is written, the length
// stays, the result is 0 and `overflowed` (when given) is set.
int img_pack(const uint8_t* map, uint32_t bits, uint8_t* dst, uint32_t* len, bool* overflowed = nullptr);

// Copy k of a map: each row shifted by k pixels (out = in << k | the previous byte's carry).
void img_bad_pixel_shift_copy(const uint8_t* map, uint8_t* out, uint32_t pitch, uint32_t height, unsigned k);

// Where a window's pixel (x, y) starts in the copies: the copy and the byte offset in it.
struct img_bpc_place_t {
    unsigned copy;
    uint32_t offset;
};
img_bpc_place_t img_bpc_map_place(uint16_t window_x, uint16_t window_y, int16_t x, int16_t y, uint32_t pitch,
                                  bool layout6);

#pragma pack(push, 1)
struct bpc_detect_cfg_t {
    uint8_t captures;
    uint8_t mode;     // 0 bright, 1 dark, 2 both
    uint8_t combine;  // 0 average, 1 OR
    uint8_t gain_db;
    uint16_t shutter;
    uint16_t upper;   // per mille of the block's mean
    uint16_t lower;
    uint8_t save;
    uint16_t block_w, block_h;
    uint8_t spare;
    uint8_t abs_diff;
};
#pragma pack(pop)
static_assert(sizeof(bpc_detect_cfg_t) == 17);

// The block sizes a request may ask for.
inline constexpr uint16_t BPC_BLOCK_MIN = 24, BPC_BLOCK_MAX = 160;
void img_bpc_clamp_blocks(bpc_detect_cfg_t* cfg);

// A raw frame of 12-bit values (`line` pixels a row) marked into `map`; prints the new and the
// total marks, returns the total (-1 for an unknown mode).
int img_bad_pixel_detect_core(const uint16_t* frame, uint32_t width, uint32_t height, uint32_t line,
                              const bpc_detect_cfg_t& cfg, uint8_t* map, uint32_t pitch);
// Captures summed in 32 bits (up to 255 frames of 12 bits do not fit 16), then averaged into
// 16-bit values over the sums' own memory: the first half of the sum buffer, returned. One
// buffer serves both, so a 1080p detection fits beside a running recorder.
void img_bpc_accumulate(std::span<uint32_t> sum, std::span<const uint16_t> frame);
std::span<const uint16_t> img_bpc_average(std::span<uint32_t> sum, uint32_t captures);

// The correction strengths: 0 (off) and the five tables of 771 bytes (a 768-byte threshold curve,
// a 16-bit value, a byte) the DSP reads for strengths 1 to 5.
inline constexpr uint8_t BPC_STRENGTH_MAX = 5;
inline constexpr uint32_t BPC_STRENGTH_TABLE_BYTES = 771;
inline constexpr uint16_t BPC_STRENGTH_VALUE[BPC_STRENGTH_MAX] = {9353, 13385, 12873, 8777, 8777};
inline constexpr uint8_t BPC_STRENGTH_BYTE = 3;

// The window a correction covers: its first pixel at bit 0 of the byte at `map`.
struct img_bpc_window_t {
    uint32_t map;
    uint32_t pitch;
    uint32_t width, height;
};
// "bad pixel correct setup" for a window at a strength (tables at `tables`); false for a strength
// above 5, which sets nothing up.
struct dsp_bad_pixel_t;
bool img_bpc_setup_record(const img_bpc_window_t& w, uint8_t strength, uint32_t tables, dsp_bad_pixel_t* out);
