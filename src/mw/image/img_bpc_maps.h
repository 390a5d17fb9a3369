// The bad-pixel maps in use: one map per sensor mode group (full, 2x and 4x binned), each kept as
// eight bit-phase copies so the DSP can be handed a byte-aligned map for any window, their packed
// forms for storage, the correction set up for a pipeline kind, and the verification capture that
// lists what the DSP corrected.
#pragma once

#include <cstdint>

#include "src/iav/dsp_pipe_cmds.h"
#include "src/mw/image/img_bpc.h"

inline constexpr unsigned BPC_GROUPS = 3, BPC_COPIES = 8, BPC_TABLE_MAPS = 4;
inline constexpr unsigned BPC_STRENGTH_BLOCK = 9; // byte 0: the strength 0..5
inline constexpr uint32_t BPC_PACKED_TABLE_BYTES = 74;
inline constexpr uint8_t BPC_NOTHING_LOADED = 0xff;

// The packed-map table, read and written whole: a 16-bit map count, the stored area's address,
// the stored header's address, then per map {map bits, packed length, packed capacity, packed
// data address}, all little-endian.
inline constexpr uint32_t BPC_TABLE_COUNT = 0, BPC_TABLE_AREA = 2, BPC_TABLE_RECORD = 6, BPC_TABLE_ENTRY = 10;
inline constexpr uint32_t BPC_ENTRY_BITS = 0, BPC_ENTRY_LENGTH = 4, BPC_ENTRY_CAPACITY = 8, BPC_ENTRY_DATA = 12,
                          BPC_ENTRY_BYTES = 16;
static_assert(BPC_TABLE_ENTRY + BPC_TABLE_MAPS * BPC_ENTRY_BYTES == BPC_PACKED_TABLE_BYTES);

struct bpc_group_t {
    uint16_t width, height;          // the map: pitch x 8 pixels a row, rows
    uint16_t window_x, window_y;     // the capture window's start in the map
    uint32_t copy[BPC_COPIES];       // physical addresses; 0 where the mode bit is absent
    uint16_t origin_x, origin_y;     // the group's own window origin and decimation, from the sensor
    uint8_t decimation;
    uint16_t pixels;                 // the sensor's pixels a row (the map's rows are padded)
};

struct bpc_map_set_t {
    uint8_t enabled;
    bpc_group_t group[BPC_GROUPS];
    uint8_t table[BPC_PACKED_TABLE_BYTES];
    uint8_t cur_kind, cur_group, orientation, save;
    bpc_detect_cfg_t last_request;
    uint8_t loaded[BPC_GROUPS];      // the orientation loaded, BPC_NOTHING_LOADED for none
    uint8_t strength[BPC_GROUPS][BPC_STRENGTH_BLOCK];
    uint32_t tables;                 // the five strength tables and the bit-reversal table
};
bpc_map_set_t& img_bpc_maps();

// Once a power cycle (the pipeline's start): clears the set and, for each group the sensor
// describes, allocates and zeroes a copy for every mode bit present, and lays out the strength
// tables. What an earlier cycle held is forgotten, not given back.
void img_bad_pixel_build_maps();
// Gives back every copy and the tables within the cycle that took them (tests).
void img_bad_pixel_free_maps();
int img_bad_pixel_group(uint8_t kind);
int img_get_bad_pixel_map_offset(uint8_t kind, int16_t x, int16_t y, uint32_t* addr);
int img_bad_correction_prepare(uint8_t kind);
int img_bad_correction(uint8_t kind, const uint8_t strength_block[BPC_STRENGTH_BLOCK]);
int img_set_bad_pixel_correction_strength(uint8_t kind, uint8_t strength);
int img_get_bad_pixel_map_addr(uint8_t kind, uint32_t* addr);
int img_get_bad_pixel_map_size(uint8_t kind, uint16_t* width, uint16_t* height);
int img_bad_pixel_apply(uint8_t kind);
int img_save_bad_pixel(uint8_t kind);
// Copies 1..7 of a group rebuilt from its copy 0.
void img_bad_pixel_shift_copies(unsigned group);
// The detection's marks (frame coordinates, `pitch` bytes a row) set in the group's copy 0 at its
// capture window (those past the map's edge left out), and its copies rebuilt; false when the
// group has no map.
bool img_bad_pixel_take_marks(unsigned group, const uint8_t* marks, uint32_t pitch, uint32_t width, uint32_t height);
int img_verify_bad_pixel(uint8_t video);
void img_bpc_enable();
void img_bpc_disable();
int img_bpc_is_enabled();
void img_get_packed_map_table(uint8_t out[BPC_PACKED_TABLE_BYTES]);
void img_set_packed_map_table(const uint8_t in[BPC_PACKED_TABLE_BYTES]);
// The last set-up sent for the correction (72 bytes as the DSP takes them).
const dsp_bad_pixel_t& img_bpc_last_setup();
