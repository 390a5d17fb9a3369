// The CAVLC encode context: where the DSP writes slice headers and macroblock records for the
// ARM-side CAVLC coder, and what the coder spent per frame. The stream set-up command reads the
// ring bounds from it and the results report the per-frame bit counts.
#pragma once

#include <cstdint>

inline constexpr uint32_t CAVLC_MAX_RESULTS = 6;

struct cavlc_enc_ctx_t {
    uint32_t out_start;
    uint32_t out_end;
    uint32_t hdr_base;
    uint32_t hdr_limit;
    uint32_t mb_base;
    uint32_t mb_limit;
    uint32_t out_wp;
    uint32_t frame_hdr;
    uint32_t mb_rp;
    uint32_t out_size;
    uint32_t hdr_bytes;
    uint32_t mb_bytes;
    uint32_t mb_block;
    uint32_t hdr_block;
    uint32_t lib_error;
    uint32_t enc_error;
    uint32_t slice_type;
    uint32_t frame_index;
    uint32_t cat_bits[CAVLC_MAX_RESULTS][4];
    uint32_t total_bits[CAVLC_MAX_RESULTS];
    char version[8];
    char repository[128];
};
