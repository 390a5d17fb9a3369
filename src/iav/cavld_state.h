// The CAVLD library's internal state: bit reader, parameter records, output writer, decoder
// state. Shared by the access-unit layer (cavld.cpp) and the macroblock layer (cavld_mb.cpp).
#pragma once

#include <cstdint>

#include "src/iav/cavld.h"

namespace cavld {

// Bit reader over an RBSP in memory (emulation prevention already removed). Reads past the end
// give zero bits and set `over`, so a truncated unit is refused rather than read beyond.
struct bitreader {
    uint64_t cache = 0;      // bits left-aligned
    int valid = 0;           // valid bits in the cache
    const uint8_t* p = nullptr;
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    bool over = false;       // read past the end or an Exp-Golomb code longer than 32 bits

    void start(const uint8_t* b, const uint8_t* e) {
        cache = 0; valid = 0; p = begin = b; end = e; over = false;
        refill();
    }
    void refill() {
        while (valid <= 56 && p < end) {
            cache |= static_cast<uint64_t>(*p++) << (56 - valid);
            valid += 8;
        }
    }
    uint32_t bits_read() const { return static_cast<uint32_t>((p - begin) * 8 - valid); }
    uint32_t u(int n) {
        if (n == 0) return 0;
        if (valid < n) {
            refill();
            if (valid < n) { over = true; valid = n; }
        }
        const uint32_t v = static_cast<uint32_t>(cache >> (64 - n));
        cache <<= n;
        valid -= n;
        return v;
    }
    uint32_t u1() { return u(1); }
    uint32_t ue() {
        if (valid < 57) refill();
        const int lz = cache ? __builtin_clzll(cache) : 64;
        if (lz > 31 || lz >= valid) { over = true; cache = 0; valid = 0; return 0; }
        skip(lz);
        return static_cast<uint32_t>((static_cast<uint64_t>(u(lz + 1))) - 1);
    }
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    void skip(int n) {
        if (valid < n) { refill(); if (valid < n) { over = true; valid = n; } }
        cache = n >= 64 ? 0 : cache << n;
        valid -= n;
    }
    // The next bits without consuming them, refilled to at least 57 when the unit has them.
    uint64_t peek() { if (valid < 57) refill(); return cache; }
};

struct sps_rec {
    bool valid;
    uint8_t profile_idc, constraint_flags, level_idc, seq_parameter_set_id;
    uint8_t chroma_format_idc, bit_depth_luma_minus8, bit_depth_chroma_minus8;
    uint8_t log2_max_frame_num_minus4, pic_order_cnt_type, log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic, offset_for_top_to_bottom_field;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];
    uint32_t num_ref_frames;
    uint8_t gaps_in_frame_num_value_allowed_flag;
    uint32_t pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
    uint8_t frame_mbs_only_flag, direct_8x8_inference_flag, frame_cropping_flag;
    uint32_t crop[4];
    uint8_t vui_parameters_present_flag;
};

struct pps_rec {
    bool valid;
    uint32_t pic_parameter_set_id, seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag, pic_order_present_flag;
    uint32_t num_slice_groups_minus1, num_ref_idx_l0_active_minus1, num_ref_idx_l1_active_minus1;
    uint8_t weighted_pred_flag, weighted_bipred_idc;
    int32_t pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset, second_chroma_qp_index_offset;
    uint8_t deblocking_filter_control_present_flag, constrained_intra_pred_flag;
    uint8_t redundant_pic_cnt_present_flag;
};

struct nal_rec {
    uint32_t start_code_len, size, nal_unit_type, nal_ref_idc;
    uint8_t* header;
};

// The working record of one macroblock.
struct mb_rec {
    uint8_t kind;          // 0 skipped, 1 16x16 inter, 8 8x8 inter, 9 Intra 4x4, 10 Intra 16x16
    uint8_t l0_flag[4];
    int8_t mb_qp_delta;
    uint8_t skip_marker;
    uint8_t intra_chroma_pred_mode;
    uint8_t intra16x16_pred_mode;
    uint8_t cbp;
    int32_t mvd_x[4], mvd_y[4];
    uint8_t ref_idx_l0[4];
    uint16_t pred_codes[4];
    uint8_t top_edge, left_edge;
};

// Output words in the processor's byte order, bits first in bit 31. Never written past `limit`.
struct outwriter {
    uint64_t acc = 0;
    int n = 0;
    uint32_t* p = nullptr;
    uint32_t* limit = nullptr;
    bool full = false;
    bool end_of_seq = false;
    uint32_t* mb_start = nullptr;
    uint32_t* size_field = nullptr;  // the word holding S's first three bytes

    void word(uint32_t w) {
        if (p < limit) *p++ = w;
        else full = true;
    }
    void put(uint32_t v, int len) {  // len <= 32, v holds exactly len bits
        acc = (acc << len) | v;
        n += len;
        if (n >= 32) {
            n -= 32;
            word(static_cast<uint32_t>(acc >> n));
        }
    }
    void fill_word(bool ones) {
        if (n == 0) return;
        const int pad = 32 - n;
        put(ones ? (1u << pad) - 1 : 0, pad);
    }
};

struct state {
    bitreader sps_reader, pps_reader;
    sps_rec sps;
    pps_rec pps;
    nal_rec nal;
    bitreader slice_reader;
    mb_rec mb;
    // decoder state
    uint8_t* tc_luma;     // 16 per macroblock, raster order of the 4x4 blocks
    uint8_t* tc_chroma;   // 8 per macroblock: Cb 0-3, Cr 4-7
    uint32_t capacity;    // macroblocks the TotalCoeff arrays hold
    uint32_t pps_id;
    uint32_t mb_addr, mb_x, mb_y;
    uint32_t slice_type;
    uint32_t width, height;
    uint32_t num_ref_idx_l0_active;
    uint32_t frame_num, idr_pic_id;
    uint8_t field_pic_flag, bottom_field_flag, idr, nal_ref_idc;
    uint32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom, delta_pic_order_cnt[2];
    uint32_t max_frame_num, pic_width_in_mbs, pic_height_in_map_units, frame_height_in_mbs;
    uint32_t pic_size_in_mbs;
    uint32_t chroma_dc_count;
    bool sps_active, pps_active;
    int32_t skip_run;     // -1: not read for the next macroblock
    uint32_t picture_errors;  // flags raised by the picture being decoded
    outwriter out;
};

state& get_state(cavld_ctx_t& ctx);

// Macroblock layer (cavld_mb.cpp); each returns false when the macroblock is refused.
bool parse_mb(state& s);
void put_mb_header(state& s);
bool transcode_residual(state& s);
void end_mb(state& s);
void end_picture(state& s);
bool trailing_ok(state& s);

} // namespace cavld
