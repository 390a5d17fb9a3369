/*
 * Turns each encoder-side record into a fixed-layout command block and queues it. A sender starts
 * a block with its command code, copies record members to byte offsets from 4 upward, then passes
 * the block with its descriptor to dsp_cmd_send and returns that result. The descriptors pair a
 * code and size with a table naming the fields, while the put calls state the same offsets
 * separately, so a layout change has to be made in both. Senders keep no state between calls and
 * read the record without a null check.
 */
#include "src/iav/dsp_enc_cmds.h"

#include "src/comsvc/printk.h"
#include "src/iav/dsp_cmd_block.h"
#include "src/iav/iav_obj.h"

namespace {

using F = dsp_cmd_field_t;
using S = dsp_cmd_shape;
using L = dsp_cmd_log;

// Entries give a name, a byte offset and a width in bytes. The dsp_fb form adds a first bit and a
// bit count inside that unit, so frame_rate_mode at (75, 1, 7, 1) is the top bit of byte 75. Six
// entries share the word at 16, which the sender writes in one go from rate_control.
constexpr F SETUP_FIELDS[] = {
    dsp_fx("mode", 4, 1),
    dsp_fx("M", 5, 1),
    dsp_fx("N", 6, 1),
    dsp_fx("quality", 7, 1),
    dsp_fx("average_bitrate", 8, 4),
    dsp_fx("vbr_cntl", 12, 4),
    dsp_fb("vbr_setting", 16, 4, 0, 8),
    dsp_fb("allow_I_adv", 16, 4, 8, 8),
    dsp_fb("cpb_buf_idc", 16, 4, 16, 8),
    dsp_fb("en_panic_rc", 16, 4, 24, 2),
    dsp_fb("cpb_cmp_idc", 16, 4, 26, 2),
    dsp_fb("fast_rc_idc", 16, 4, 28, 4),
    dsp_fx("target_storage_space", 20, 4),
    dsp_fx("bits_fifo_base", 24, 4),
    dsp_fx("bits_fifo_limit", 28, 4),
    dsp_fx("info_fifo_base", 32, 4),
    dsp_fx("info_fifo_limit", 36, 4),
    dsp_fx("audio_in_freq", 40, 1),
    dsp_fx("vin_frame_rate", 41, 1),
    dsp_fx("vout_frame_rate", 42, 1),
    dsp_fx("frame_sync", 43, 1),
    dsp_fx("initial_fade_in_gain", 44, 2),
    dsp_fx("final_fade_out_gain", 46, 2),
    dsp_fx("idr_interval", 48, 4),
    dsp_fx("cpb_user_size", 52, 4),
    dsp_fx("pjpg_bits_fifo_base", 56, 4),
    dsp_fx("pjpg_bits_fifo_limit", 60, 4),
    dsp_fx("vbr_cbp_rate", 64, 4),
    dsp_fx("qp_min_on_I", 68, 1),
    dsp_fx("qp_max_on_I", 69, 1),
    dsp_fx("qp_min_on_P", 70, 1),
    dsp_fx("qp_max_on_P", 71, 1),
    dsp_fx("qp_min_on_B", 72, 1),
    dsp_fx("qp_max_on_B", 73, 1),
    dsp_fx("force_intlc_tb_iframe", 74, 1),
    dsp_fb("custom_level_idc", 75, 1, 0, 6),
    dsp_fb("frame_rate_mode", 75, 1, 7, 1),
};
constexpr F SECOND_STREAM_FIELDS[] = {
    dsp_fx("primary_stream_channel", 4, 4), dsp_fd("output_width", 8, 2),  dsp_fd("output_height", 10, 2),
    dsp_fd("encode_width", 12, 2),          dsp_fd("encode_height", 14, 2),
};
// Offsets 20 and 22 have no entry although the sender fills them from the two reserved members.
// The frame rate is spread over two places: vin_frame_rate in the top byte of the word at 4 and
// vin_frame_rate_ext at 59.
constexpr F PREPROC_FIELDS[] = {
    dsp_fb("input_format", 4, 4, 0, 8),
    dsp_fb("sensor_id", 4, 4, 8, 8),
    dsp_fb("keep_states", 4, 4, 16, 8),
    dsp_fb("vin_frame_rate", 4, 4, 24, 8),
    dsp_fd("vidcap_w", 8, 2),
    dsp_fd("vidcap_h", 10, 2),
    dsp_fd("main_w", 12, 2),
    dsp_fd("main_h", 14, 2),
    dsp_fd("encode_w", 16, 2),
    dsp_fd("encode_h", 18, 2),
    dsp_fd("preview_w", 24, 2),
    dsp_fd("preview_h", 26, 2),
    dsp_fx("input_center_x", 28, 4),
    dsp_fx("input_center_y", 32, 4),
    dsp_fx("zoom_factor_x", 36, 4),
    dsp_fx("zoom_factor_y", 40, 4),
    dsp_fx("aaa_data_fifo_start", 44, 4),
    dsp_fx("sensor_readout_mode", 48, 4),
    dsp_fx("noise_filter_strength", 52, 1),
    dsp_fx("image_stabilize_strength", 53, 1),
    dsp_fx("bit_resolution", 54, 1),
    dsp_fx("bayer_pattern", 55, 1),
    dsp_fb("preview_format", 56, 1, 0, 7),
    dsp_fb("no_pipelineflush", 56, 1, 7, 1),
    dsp_fx("preview_frame_rate", 57, 1),
    dsp_fs("vin_decimation_frame_rate", 58, 1),
    dsp_fx("vin_frame_rate_ext", 59, 1),
    dsp_fx("vdsp_int_factor", 60, 1),
};
constexpr F FAST_AAA_FIELDS[] = {
    dsp_fd("input_image_width", 4, 2),
    dsp_fd("input_image_height", 6, 2),
    dsp_fx("start_record_id", 8, 4),
    dsp_fx("start_stop", 12, 1),
};
// The flags at 48 are bits of one 16-bit unit that the sender copies whole from vui_flags, so
// callers must build it with these positions: vui_enable and timing_info_present_flag together are
// 0x0101. Bit 12 has no name here.
constexpr F ENCODE_FIELDS[] = {
    dsp_fx("bits_fifo_next", 4, 4),
    dsp_fx("info_fifo_next", 8, 4),
    dsp_fx("start_encode_frame_no", 12, 4),
    dsp_fx("encode_duration", 16, 4),
    dsp_fb("is_flush", 20, 4, 0, 8),
    dsp_fb("sony_avc", 20, 4, 8, 1),
    dsp_fx("enable_slow_shutter", 24, 1),
    dsp_fx("res_rate_min", 25, 1),
    dsp_fs("alpha", 26, 1),
    dsp_fs("beta", 27, 1),
    dsp_fx("en_loop_filter", 28, 1),
    dsp_fx("max_upsampling_rate", 29, 1),
    dsp_fx("slow_shutter_upsampling_rate", 30, 1),
    dsp_fx("frame_cropping_flag", 31, 1),
    dsp_fx("frame_crop_left_offset", 32, 2),
    dsp_fx("frame_crop_right_offset", 34, 2),
    dsp_fx("frame_crop_top_offset", 36, 2),
    dsp_fx("frame_crop_bottom_offset", 38, 2),
    dsp_fx("num_ref_frame", 40, 1),
    dsp_fd("height_mjpeg_h264_simultaneous", 44, 2),
    dsp_fd("width_mjpeg_h264_simultaneous", 46, 2),
    dsp_fb("vui_enable", 48, 2, 0, 1),
    dsp_fb("aspect_ratio_info_present_flag", 48, 2, 1, 1),
    dsp_fb("overscan_info_present_flag", 48, 2, 2, 1),
    dsp_fb("overscan_appropriate_flag", 48, 2, 3, 1),
    dsp_fb("video_signal_type_present_flag", 48, 2, 4, 1),
    dsp_fb("video_full_range_flag", 48, 2, 5, 1),
    dsp_fb("colour_description_present_flag", 48, 2, 6, 1),
    dsp_fb("chroma_loc_info_present_flag", 48, 2, 7, 1),
    dsp_fb("timing_info_present_flag", 48, 2, 8, 1),
    dsp_fb("fixed_frame_rate_flag", 48, 2, 9, 1),
    dsp_fb("nal_hrd_parameters_present_flag", 48, 2, 10, 1),
    dsp_fb("vcl_hrd_parameters_present_flag", 48, 2, 11, 1),
    dsp_fb("pic_struct_present_flag", 48, 2, 13, 1),
    dsp_fb("bitstream_restriction_flag", 48, 2, 14, 1),
    dsp_fb("motion_vectors_over_pic_boundaries_flag", 48, 2, 15, 1),
    dsp_fx("aspect_ratio_idc", 50, 1),
    dsp_fx("SAR_width", 52, 2),
    dsp_fx("SAR_height", 54, 2),
    dsp_fx("video_format", 56, 1),
    dsp_fx("colour_primaries", 57, 1),
    dsp_fx("transfer_characteristics", 58, 1),
    dsp_fx("matrix_coefficients", 59, 1),
    dsp_fb("chroma_sample_loc_type_top_field", 60, 1, 0, 4),
    dsp_fb("chroma_sample_loc_type_bottom_field", 60, 1, 4, 4),
    dsp_fb("max_bytes_per_pic_denom", 64, 4, 0, 8),
    dsp_fb("max_bits_per_mb_denom", 64, 4, 8, 8),
    dsp_fb("log2_max_mv_length_horizontal", 64, 4, 16, 8),
    dsp_fb("log2_max_mv_length_vertical", 64, 4, 24, 8),
    dsp_fx("num_reorder_frames", 68, 2),
    dsp_fx("max_dec_frame_buffering", 70, 2),
    dsp_fx("piv_mode_sel", 72, 1),
    dsp_fb("I_IDR_sp_rc_handle_mask", 76, 4, 0, 8),
    dsp_fb("IDR_QP_adj_str", 76, 4, 8, 8),
    dsp_fb("IDR_class_adj_limit", 76, 4, 16, 8),
    dsp_fb("I_QP_adj_str", 80, 4, 0, 8),
    dsp_fb("I_class_adj_limit", 80, 4, 8, 8),
    dsp_fb("firstGOPstartB", 80, 4, 16, 8),
    dsp_fb("au_type", 80, 4, 24, 8),
};
// The eleven 16-bit sizes run without a gap from 4 to 25; the next field is 32 bits wide and
// starts at 28 to stay aligned, leaving 26 and 27 unused.
constexpr F FROM_MEMORY_FIELDS[] = {
    dsp_fx("vidcap_w", 4, 2),        dsp_fx("vidcap_h", 6, 2),         dsp_fx("vidcap_pitch", 8, 2),
    dsp_fx("main_w", 10, 2),         dsp_fx("main_h", 12, 2),          dsp_fx("encode_w", 14, 2),
    dsp_fx("encode_h", 16, 2),       dsp_fx("encode_x", 18, 2),        dsp_fx("encode_y", 20, 2),
    dsp_fx("preview_w", 22, 2),      dsp_fx("preview_h", 24, 2),       dsp_fx("input_center_x", 28, 4),
    dsp_fx("input_center_y", 32, 4), dsp_fx("zoom_factor_x", 36, 4),   dsp_fx("zoom_factor_y", 40, 4),
    dsp_fx("num_images", 44, 1),     dsp_fx("h264_bits_fifo_start", 48, 4), dsp_fx("h264_info_fifo_start", 52, 4),
};
constexpr F BITS_FIFO_UPDATE_FIELDS[] = {dsp_fx("bits_output_fifo_end", 4, 4)};
constexpr F STOP_FIELDS[] = {dsp_fx("stop_method", 4, 4)};

// The number after the name is the block size in bytes and has to reach past the last field: here
// the last one is the single byte at 75, giving 76.
constexpr dsp_cmd_desc_t H264_ENCODE_SETUP{0x1002, "h264 encode setup command", 76, S::def_ring, L::cmd, SETUP_FIELDS};
constexpr dsp_cmd_desc_t ENABLE_SECOND_STREAM{
    0x2125, "enable second stream command", 16, S::def_ring, L::cmd, SECOND_STREAM_FIELDS};
constexpr dsp_cmd_desc_t VIDEO_PREPROCESSING{
    0x3001, "video preprocessing command", 64, S::def_ring, L::cmd, PREPROC_FIELDS};
constexpr dsp_cmd_desc_t FAST_AAA_CAPTURE{0x3002, "Fast AAA capture command", 16, S::ring, L::cmd, FAST_AAA_FIELDS};
constexpr dsp_cmd_desc_t H264_ENCODE{0x3004, "h264 encode command", 88, S::ring, L::cmd, ENCODE_FIELDS};
// The size exceeds what the table names: the last named field ends at 56, and the eight extra
// words the sender appends fill 56 to 87.
constexpr dsp_cmd_desc_t H264_ENCODE_FROM_MEMORY{
    0x3005, "h264 encode from memory command", 88, S::ring, L::cmd, FROM_MEMORY_FIELDS};
constexpr dsp_cmd_desc_t H264_ENCODE_BITS_FIFO_UPDATE{
    0x3006, "h264 encode bits fifo update command", 8, S::ring, L::cmd, BITS_FIFO_UPDATE_FIELDS};
constexpr dsp_cmd_desc_t H264_ENCODE_STOP{0x3007, "h264 encode_stop command", 8, S::ring, L::cmd, STOP_FIELDS};

// Packs two stream selectors into the top byte of the command word: six bits at 24 to 29 and two
// bits at 30 and 31. With code 0x3004, first 2 and second 1 the result is 0x42003004. Larger
// values are masked, so a first of 64 becomes 0. The codes fit in 16 bits and therefore never
// overlap the selectors.
constexpr uint32_t selectors(uint32_t code, uint8_t first, uint8_t second)
{
    // The casts to uint32_t come before the shifts because a second selector of 2 or 3 moved up by
    // 30 would not fit in a signed int.
    return code | (uint32_t(first) & 0x3f) << 24 | (uint32_t(second) & 0x3) << 30;
}

} // namespace

int dsp_cmd_h264_encode_setup(const dsp_h264_encode_setup_t* rec)
{
    dsp_cmd_blk b(selectors(H264_ENCODE_SETUP.code, rec->stream_sel, rec->second_sel));
    b.put8(4, rec->mode);
    b.put8(5, rec->M);
    b.put8(6, rec->N);
    b.put8(7, rec->quality);
    b.put32(8, rec->average_bitrate);
    b.put32(12, rec->vbr_cntl);
    // The caller supplies this word already packed in the layout of SETUP_FIELDS: vbr_setting 1,
    // cpb_buf_idc 2 and fast_rc_idc 3 make 0x30020001.
    b.put32(16, rec->rate_control);
    b.put32(20, rec->target_storage_space);
    // The ranges start at zero because the object is consulted only when both selectors are 0. For
    // other streams the info range stays zero, and the bits range does too unless the cavlc block
    // below replaces it.
    uint32_t bits_base = 0, bits_limit = 0, info_base = 0, info_limit = 0;
    if (rec->stream_sel == 0 && rec->second_sel == 0) {
        const iavobj_fifo_t f = iavobj_get_fifo(int(rec->h264_obj));
        bits_base = f.bits_start;
        bits_limit = f.bits_limit;
        info_base = f.desc_start;
        info_limit = f.desc_limit;
    }
    uint32_t mb_base = 0, mb_limit = 0;
    // cavlc is optional and may be null. Its mb range goes to the pjpg fields at 56 and 60, and
    // only when both ends are nonzero does its hdr range take over the bits fifo. This must follow
    // the object lookup, since it overrides those values; the info range is left as it was. It
    // applies whatever the selectors are.
    if (rec->cavlc) {
        mb_base = rec->cavlc->mb_base;
        mb_limit = rec->cavlc->mb_limit;
        if (mb_base != 0 && mb_limit != 0) {
            bits_base = rec->cavlc->hdr_base;
            bits_limit = rec->cavlc->hdr_limit;
        }
    }
    b.put32(24, dsp_addr(bits_base));
    b.put32(28, dsp_addr(bits_limit));
    b.put32(32, dsp_addr(info_base));
    b.put32(36, dsp_addr(info_limit));
    b.put8(40, rec->audio_in_freq);
    // Only the low seven bits of the rate are carried here: 60 stays 60, while 240 would become
    // 112.
    b.put8(41, rec->vin_frame_rate & 0x7f);
    const uint32_t vout = rec->vout_frame_rate;
    // Bit 7 of the output rate byte is a separate flag, raised only in mode 2 and for rates other
    // than 0, 1 and 3. Mode 2 with rate 30 gives 0x9e; the same rate in mode 1 gives 0x1e, and
    // rate 3 in mode 2 stays 0x03.
    const bool flag = rec->mode == 2 && vout != 0 && vout != 1 && vout != 3;
    b.put8(42, (vout & 0x7f) | (flag ? 0x80 : 0));
    b.put8(43, rec->frame_sync);
    b.put16(44, rec->initial_fade_in_gain);
    b.put16(46, rec->final_fade_out_gain);
    b.put32(48, rec->idr_interval);
    b.put32(52, rec->cpb_user_size);
    b.put32(56, dsp_addr(mb_base));
    b.put32(60, dsp_addr(mb_limit));
    b.put32(64, rec->vbr_cbp_rate);
    // The array order is the wire order: minimum before maximum, for I, P and then B, landing on
    // bytes 68 to 73. Reordering the entries would silently exchange limits.
    const uint8_t qp[6] = {rec->qp_min_on_I, rec->qp_max_on_I, rec->qp_min_on_P,
                           rec->qp_max_on_P, rec->qp_min_on_B, rec->qp_max_on_B};
    for (uint32_t i = 0; i < 6; i++)
        b.put8(68 + i, qp[i]);
    b.put8(74, rec->force_intlc_tb_iframe);
    // Level in bits 0 to 5, mode in bit 7, bit 6 left clear. Level 41 with mode 1 gives 0xa9.
    b.put8(75, (rec->custom_level_idc & 0x3fu) | uint32_t(rec->frame_rate_mode & 1) << 7);
    return dsp_cmd_send(H264_ENCODE_SETUP, b);
}

int dsp_cmd_enable_second_stream(const dsp_second_stream_t* rec)
{
    dsp_cmd_blk b(ENABLE_SECOND_STREAM.code);
    b.put32(4, rec->primary_stream_channel);
    b.put16(8, rec->output_width);
    b.put16(10, rec->output_height);
    b.put16(12, rec->encode_width);
    b.put16(14, rec->encode_height);
    return dsp_cmd_send(ENABLE_SECOND_STREAM, b);
}

// Maps an input frame rate to a small multiplier, with 0 meaning unsupported. Multiples of 60 are
// divided by 30 and multiples of 50 by 25, so 60 gives 2, 120 gives 4 and 100 gives 4. Other rates
// up to 60 give 1, such as 24 or 30, and others above it, such as 90, give 0.
uint8_t dsp_vdsp_int_factor(uint32_t r)
{
    // Must come before the divisions: 0 is a multiple of 60 and would yield 0, the unsupported
    // mark, and 50 would yield 2 instead of 1.
    if (r == 0 || r == 1 || r == 50)
        return 1;
    if (r % 60 == 0)
        return uint8_t(r / 30);
    if (r % 50 == 0)
        return uint8_t(r / 25);
    return r <= 60 ? 1 : 0;
}

int dsp_cmd_video_preprocessing(const dsp_video_preproc_t* rec)
{
    const uint32_t r = rec->vin_frame_rate;
    dsp_cmd_blk b(VIDEO_PREPROCESSING.code);
    // The rate is split because only its low seven bits go into the top byte of this word; the
    // bits above them go to byte 59. A rate of 240 is sent as 112 here and 1 there, and 112 + 128
    // restores it.
    b.put32(4, uint32_t(rec->input_format) | uint32_t(rec->sensor_id) << 8 | uint32_t(rec->keep_states) << 16 |
                   (r & 0x7f) << 24);
    // Position in the array decides the offset, 8 + 2 * i, so the two reserved members must stay
    // in place: they keep preview_w at index 8, which is offset 24.
    const uint16_t sizes[] = {rec->vidcap_w, rec->vidcap_h, rec->main_w,     rec->main_h,     rec->encode_w,
                              rec->encode_h, rec->reserved20, rec->reserved22, rec->preview_w, rec->preview_h};
    for (uint32_t i = 0; i < std::size(sizes); i++)
        b.put16(8 + 2 * i, sizes[i]);
    b.put32(28, rec->input_center_x);
    b.put32(32, rec->input_center_y);
    b.put32(36, rec->zoom_factor_x);
    b.put32(40, rec->zoom_factor_y);
    b.put32(44, rec->aaa_data_fifo_start);
    b.put32(48, rec->sensor_readout_mode);
    b.put8(52, rec->noise_filter_strength);
    b.put8(53, rec->image_stabilize_strength);
    b.put8(54, rec->bit_resolution);
    b.put8(55, rec->bayer_pattern);
    b.put8(56, rec->preview_format);
    b.put8(57, rec->preview_frame_rate);
    b.put8(58, uint8_t(rec->vin_decimation_frame_rate));
    b.put8(59, r >> 7);
    const uint8_t factor = dsp_vdsp_int_factor(r);
    // An unsupported rate is only logged. The command is still queued with factor 0, and the
    // return value reports the queueing, not the rate.
    if (factor == 0)
        printk("video preprocessing command: Unsupported vin frame rate");
    b.put8(60, factor);
    return dsp_cmd_send(VIDEO_PREPROCESSING, b);
}

int dsp_cmd_fast_aaa_capture(const dsp_fast_aaa_capture_t* rec)
{
    dsp_cmd_blk b(FAST_AAA_CAPTURE.code);
    b.put16(4, rec->input_image_width);
    b.put16(6, rec->input_image_height);
    b.put32(8, rec->start_record_id);
    b.put8(12, rec->start_stop);
    return dsp_cmd_send(FAST_AAA_CAPTURE, b);
}

int dsp_cmd_h264_encode(const dsp_h264_encode_t* rec)
{
    dsp_cmd_blk b(selectors(H264_ENCODE.code, rec->stream_sel, rec->second_sel));
    b.put32(12, rec->start_encode_frame_no);
    b.put32(16, rec->encode_duration);
    // is_flush takes the whole low byte and sony_avc just bit 8, so is_flush 1 with sony_avc 1
    // gives 0x101. The mask keeps higher bits of sony_avc out of the word.
    b.put32(20, uint32_t(rec->is_flush) | uint32_t(rec->sony_avc & 1) << 8);
    b.put8(24, rec->enable_slow_shutter);
    b.put8(25, rec->res_rate_min);
    // The cast keeps the bit pattern of a negative value, so -3 travels as 0xfd; beta is handled
    // likewise.
    b.put8(26, uint8_t(rec->alpha));
    b.put8(27, uint8_t(rec->beta));
    b.put8(28, rec->en_loop_filter);
    b.put8(29, rec->max_upsampling_rate);
    b.put8(30, rec->slow_shutter_upsampling_rate);
    b.put8(31, rec->frame_cropping_flag);
    b.put16(32, rec->frame_crop_left_offset);
    b.put16(34, rec->frame_crop_right_offset);
    b.put16(36, rec->frame_crop_top_offset);
    b.put16(38, rec->frame_crop_bottom_offset);
    b.put8(40, rec->num_ref_frame);
    // Bytes 41 and 42 are passed through from the record and have no entry in ENCODE_FIELDS.
    b.put8(41, rec->byte41);
    b.put8(42, rec->byte42);
    b.put16(44, rec->height_mjpeg_h264_simultaneous);
    b.put16(46, rec->width_mjpeg_h264_simultaneous);
    b.put16(48, rec->vui_flags);
    b.put8(50, rec->aspect_ratio_idc);
    b.put16(52, rec->SAR_width);
    b.put16(54, rec->SAR_height);
    b.put8(56, rec->video_format);
    b.put8(57, rec->colour_primaries);
    b.put8(58, rec->transfer_characteristics);
    b.put8(59, rec->matrix_coefficients);
    b.put8(60, rec->chroma_loc);
    b.put32(64, uint32_t(rec->max_bytes_per_pic_denom) | uint32_t(rec->max_bits_per_mb_denom) << 8 |
                    uint32_t(rec->log2_max_mv_length_horizontal) << 16 |
                    uint32_t(rec->log2_max_mv_length_vertical) << 24);
    b.put16(68, rec->num_reorder_frames);
    b.put16(70, rec->max_dec_frame_buffering);
    b.put8(72, rec->piv_mode_sel);
    // Three bytes are packed from the low end and the top byte stays zero, whereas the next word
    // uses all four, with au_type at the top.
    b.put32(76, uint32_t(rec->I_IDR_sp_rc_handle_mask) | uint32_t(rec->IDR_QP_adj_str) << 8 |
                    uint32_t(rec->IDR_class_adj_limit) << 16);
    b.put32(80, uint32_t(rec->I_QP_adj_str) | uint32_t(rec->I_class_adj_limit) << 8 |
                    uint32_t(rec->firstGOPstartB) << 16 | uint32_t(rec->au_type) << 24);
    return dsp_cmd_send(H264_ENCODE, b);
}

int dsp_cmd_h264_encode_from_memory(const dsp_h264_encode_from_memory_t* rec)
{
    dsp_cmd_blk b(H264_ENCODE_FROM_MEMORY.code);
    // As in the preprocessing command, the order fixes the offsets, here 4 + 2 * i: encode_x is
    // index 7 and lands on 18. This order differs from that command's, with the pitch third and no
    // reserved entries.
    const uint16_t sizes[] = {rec->vidcap_w, rec->vidcap_h, rec->vidcap_pitch, rec->main_w,   rec->main_h,   rec->encode_w,
                              rec->encode_h, rec->encode_x, rec->encode_y,     rec->preview_w, rec->preview_h};
    for (uint32_t i = 0; i < std::size(sizes); i++)
        b.put16(4 + 2 * i, sizes[i]);
    b.put32(28, rec->input_center_x);
    b.put32(32, rec->input_center_y);
    b.put32(36, rec->zoom_factor_x);
    b.put32(40, rec->zoom_factor_y);
    b.put8(44, rec->num_images);
    b.put32(48, rec->h264_bits_fifo_start);
    b.put32(52, rec->h264_info_fifo_start);
    // The extra words go in unchanged; the last, at 56 + 4 * 7 = 84, ends exactly at the 88-byte
    // size of the descriptor, so the count cannot grow without enlarging it.
    for (uint32_t i = 0; i < 8; i++)
        b.put32(56 + 4 * i, rec->extra[i]);
    return dsp_cmd_send(H264_ENCODE_FROM_MEMORY, b);
}

int dsp_cmd_h264_encode_bits_fifo_update(const uint32_t* rec)
{
    dsp_cmd_blk b(H264_ENCODE_BITS_FIFO_UPDATE.code);
    // The record is read as plain words and the fifo end is the second, so the caller must supply
    // at least two. The first is not used here, and the address passes through dsp_addr as the
    // fifo ranges of the setup do.
    b.put32(4, dsp_addr(rec[1]));
    return dsp_cmd_send(H264_ENCODE_BITS_FIFO_UPDATE, b);
}

int dsp_cmd_h264_encode_stop(const dsp_h264_encode_stop_t* rec)
{
    // The selectors are packed as in the setup and encode commands, so a stop has to carry the
    // same pair to name the same stream.
    dsp_cmd_blk b(selectors(H264_ENCODE_STOP.code, rec->stream_sel, rec->second_sel));
    b.put32(4, rec->stop_method);
    return dsp_cmd_send(H264_ENCODE_STOP, b);
}
