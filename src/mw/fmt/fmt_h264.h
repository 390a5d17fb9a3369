// H.264 parameter sets and slice headers (the syntax of ITU-T H.264 section 7.3): a walker over
// Annex B byte streams, one bit reader with Exp-Golomb codes, parsers that fill plain records, and
// the one place that changes a stream: the SPS option rewrites num_units_in_tick in place.
//
// The reader is bounded: it reads the unit it was given and nothing after it (a read past the end
// yields zeros and marks the parse failed), it steps over emulation-prevention bytes, and an
// Exp-Golomb code with more than 31 leading zeros fails the parse. Counts from the stream that
// exceed the records' arrays are refused. There is one reader for the whole system; two parses
// never run at the same time.
#pragma once

#include <cstdint>

struct h264_nal_info_t {
    uint8_t start_code_len;
    uint32_t len;
    uint8_t forbidden_zero_bit;
    uint8_t nal_ref_idc;
    uint8_t nal_unit_type;
};

inline constexpr int H264_MAX_CPB = 32;
struct h264_hrd_t {
    uint8_t cpb_cnt_minus1;
    uint8_t cbr_flag[H264_MAX_CPB];
    uint32_t bit_rate_scale, cpb_size_scale;
    uint32_t bit_rate_value_minus1[H264_MAX_CPB];
    uint32_t cpb_size_value_minus1[H264_MAX_CPB];
    uint16_t initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
        dpb_output_delay_length_minus1, time_offset_length;
};

inline constexpr int H264_MAX_REF_CYCLE = 32;
struct h264_sps_t {
    uint32_t valid;
    uint8_t profile_idc, constraint_set0_flag, constraint_set1_flag, constraint_set2_flag, constraint_set3_flag,
        level_idc, seq_parameter_set_id, seq_scaling_matrix_present_flag;
    uint8_t seq_scaling_list_present_flag[12];
    uint8_t use_default_scaling_matrix_flag[12];
    uint8_t bit_depth_luma_minus8, bit_depth_chroma_minus8, log2_max_frame_num_minus4, pic_order_cnt_type,
        log2_max_pic_order_cnt_lsb_minus4, delta_pic_order_always_zero_flag, num_ref_frames_in_pic_order_cnt_cycle,
        gaps_in_frame_num_value_allowed_flag, frame_mbs_only_flag, mb_adaptive_frame_field_flag,
        direct_8x8_inference_flag, frame_cropping_flag, vui_parameters_present_flag, separate_colour_plane_flag,
        qpprime_y_zero_transform_bypass_flag;
    int8_t offset_for_ref_frame[H264_MAX_REF_CYCLE];
    uint8_t chroma_format_idc;
    int32_t offset_for_non_ref_pic, offset_for_top_to_bottom_field;
    uint32_t max_num_ref_frames, pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
    uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
    uint8_t aspect_ratio_info_present_flag, aspect_ratio_idc, overscan_info_present_flag, overscan_appropriate_flag,
        video_signal_type_present_flag, video_format, video_full_range_flag, colour_description_present_flag,
        colour_primaries, transfer_characteristics, matrix_coefficients, chroma_loc_info_present_flag,
        chroma_sample_loc_type_top_field, chroma_sample_loc_type_bottom_field, timing_info_present_flag,
        fixed_frame_rate_flag, nal_hrd_parameters_present_flag, low_delay_hrd_flag, pic_struct_present_flag,
        bitstream_restriction_flag, motion_vectors_over_pic_boundaries_flag, max_bytes_per_pic_denom,
        max_bits_per_mb_denom, vcl_hrd_parameters_present_flag;
    uint16_t log2_max_mv_length_vertical, log2_max_mv_length_horizontal, sar_width, sar_height;
    uint32_t max_num_reorder_frames, max_dec_frame_buffering, num_units_in_tick, time_scale;
    h264_hrd_t nal_hrd, vcl_hrd;
};

inline constexpr int H264_MAX_SLICE_GROUPS = 8;
struct h264_pps_t {
    uint32_t valid;
    uint8_t pic_parameter_set_id, seq_parameter_set_id, entropy_coding_mode_flag, transform_8x8_mode_flag,
        pic_scaling_matrix_present_flag;
    uint8_t pic_scaling_list_present_flag[12];
    uint8_t slice_group_change_direction_flag, weighted_pred_flag, weighted_bipred_idc,
        deblocking_filter_control_present_flag, constrained_intra_pred_flag, redundant_pic_cnt_present_flag,
        bottom_field_pic_order_in_frame_present_flag;
    uint8_t use_default_scaling_matrix_flag[12];
    uint16_t num_ref_idx_l0_default_active_minus1, num_ref_idx_l1_default_active_minus1;
    uint32_t slice_group_map_type, num_slice_groups_minus1;
    uint32_t run_length_minus1[H264_MAX_SLICE_GROUPS], top_left[H264_MAX_SLICE_GROUPS],
        bottom_right[H264_MAX_SLICE_GROUPS];
    uint32_t slice_group_change_rate_minus1, pic_size_in_map_units_minus1;
    uint8_t* slice_group_id;      // the caller's array
    uint32_t slice_group_id_size; // its length: a map longer than it is refused
    int32_t pic_init_qp_minus26, pic_init_qs_minus26, chroma_qp_index_offset, second_chroma_qp_index_offset;
};

struct h264_slice_info_t {
    uint32_t first_mb_in_slice;
    uint32_t frame_num;
    uint8_t pic_parameter_set_id;
    uint8_t field_pic_flag;
    uint16_t bottom_field_flag;
    uint16_t idr_pic_id;
    uint8_t slice_type;
};

// Bit reader.
void h264_bits_init(const uint8_t* addr, uint32_t size);
uint32_t h264_read_bit();
uint32_t h264_read_bits(uint32_t n); // 1 to 25 bits; more fails the parse
uint32_t h264_read_ue();
int32_t h264_read_se();
int h264_more_rbsp_data(uint32_t size);
void h264_put_bits32(uint32_t value);
// True once the reader was asked for more than its unit holds or for a code it does not take.
bool h264_bits_failed();

// Parsers.
int32_t h264_next_nal(const uint8_t* buf, uint32_t size, h264_nal_info_t* info);
int fmt_h264_parse_nalus(uint8_t* buf, uint32_t size, h264_sps_t* sps, h264_pps_t* pps, h264_slice_info_t* slice,
                         uint32_t* au_size);
int h264_parse_sps(uint8_t* unit, uint32_t size, h264_sps_t* sps);
int h264_parse_pps(const uint8_t* unit, uint32_t size, h264_pps_t* pps, uint32_t chroma_format_idc);
int h264_parse_slice_header(const uint8_t* unit, uint32_t size, h264_slice_info_t* slice, const h264_sps_t* sps,
                            const h264_nal_info_t* nal);
void h264_scaling_list(uint32_t size, uint8_t* use_default);
int h264_parse_hrd(h264_hrd_t* hrd);
void fmt_set_sps_parse_opt(uint32_t enable, uint32_t value);
uint32_t fmt_isomux_reserve_kb(const uint32_t* params);
