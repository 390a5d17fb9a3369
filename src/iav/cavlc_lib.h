// The H.264 CAVLC coding library: pictures the DSP has encoded up to the syntax elements (NAL
// header bytes in a header ring, one packed record per macroblock in a macroblock ring) are
// finished as standard CAVLC slices in the stream's bits buffer. One picture at a time, all state
// static.
#pragma once

#include <cstdint>

// lib_error bits.
inline constexpr uint32_t CAVLC_LIB_ERR_HEADER = 0x1; // parameters the coder cannot handle
inline constexpr uint32_t CAVLC_LIB_ERR_RECORD = 0x2; // a macroblock record that breaks the format
inline constexpr uint32_t CAVLC_LIB_ERR_ROOM = 0x4;   // the picture would pass the consumer's read position

// Widest picture the neighbour context holds (1280 luma samples).
inline constexpr uint32_t CAVLC_MAX_MB_COLS = 80;

// The part of the encode context the library reads and fills. Rings run from their first to
// their last byte and wrap.
struct cavlc_lib_io {
    uint8_t* out_start;
    uint8_t* out_end;
    uint8_t* hdr_base;
    uint8_t* hdr_limit;
    uint8_t* mb_base;
    uint8_t* mb_limit;
    uint8_t* out_wp;           // where this picture's output starts
    const uint8_t* frame_hdr;  // this picture's header bytes in the header ring
    uint8_t* mb_rp;            // this picture's first macroblock record
    uint32_t out_room;         // bytes free from out_wp up to the consumer's read position
    uint32_t out_size;
    uint32_t hdr_bytes;
    uint32_t mb_bytes;
    uint32_t lib_error;
    uint32_t enc_error;
    uint32_t slice_type;
    uint32_t cat_bits[4];
    char version[8 + 128];
};

void cavlc_lib_setup(cavlc_lib_io& io);
// Codes one picture whose header data are hdr_bits long.
void cavlc_lib_code_frame(cavlc_lib_io& io, uint32_t hdr_bits);
