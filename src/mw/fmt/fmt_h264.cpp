/*
 * Walks an Annex B H.264 stream and decodes its parameter sets and slice headers into plain
 * records; a separate integer estimate of reserved recording space shares the file.
 * fmt_h264_parse_nalus finds the units and hands SPS, PPS and slice bodies, without start code and
 * header byte, to their parsers. These share one global bit reader and restart it on entry, so
 * starting one abandons the parse before it. A failed read only sets a sticky flag, which lets
 * them read on and test it near the end. The SPS must precede the PPS and slices that use it.
 */
#include "src/mw/fmt/fmt_h264.h"

#include <array>
#include <cstring>
#include <utility>

#include "src/comsvc/printk.h"

namespace {

// The one reader. Positions count raw bytes of the unit; emulation-prevention bytes (the 03 of
// 00 00 03) are stepped over, so the bits read are the RBSP's.
struct bit_reader_t {
    // Borrowed from the caller, not copied: the unit must stay in place until the parse is over.
    uint8_t* start = nullptr;
    uint32_t size = 0;
    uint32_t pos = 0;   // current byte
    uint32_t bit = 0;   // 0..7 from the most significant bit
    uint32_t zeros = 0; // zero bytes just consumed (for the emulation-prevention rule)
    // Cleared only when h264_bits_init replaces the whole struct, so one test after many reads
    // covers them all.
    bool failed = false;
};
bit_reader_t g_rd;

// Kept between parses: while enable is nonzero, parse_vui stores value into each SPS that carries
// timing info.
struct sps_opt_t {
    uint32_t enable = 0;
    uint32_t value = 0;
};
sps_opt_t g_sps_opt;

// With 31 leading zeros the largest code decodes to 2^32 - 2, so each accepted value fits a
// uint32_t.
constexpr uint32_t UE_MAX_ZEROS = 31;
constexpr uint32_t READ_BITS_MAX = 25;

// Leaves a byte whose eighth bit was just used, so pos must still be inside the unit on entry. In
// 00 00 03 01, leaving the second zero makes the count 2, the 03 is skipped and the count starts
// again from 0.
void step_byte(bit_reader_t& r)
{
    r.zeros = r.start[r.pos] == 0 ? r.zeros + 1 : 0;
    ++r.pos;
    r.bit = 0;
    if (r.zeros >= 2 && r.pos < r.size && r.start[r.pos] == 3) {
        ++r.pos;
        r.zeros = 0;
    }
}

// A profile added here whose SPS carries the chroma, bit depth and scaling fields must go into
// profile_high as well, or the fields after the id are read from the wrong bits.
bool profile_supported(uint32_t p)
{
    switch (p) {
    case 66: case 77: case 88: case 100: case 110: case 122: case 244: case 44: return true;
    default: return false;
    }
}

bool profile_high(uint32_t p) { return p == 100 || p == 110 || p == 122 || p == 244 || p == 44; }

// ceil(log2(groups)) for 2..8 slice groups: 1, 2 or 3 bits.
uint32_t slice_group_id_bits(uint32_t groups_minus1) { return groups_minus1 < 2 ? 1 : groups_minus1 < 4 ? 2 : 3; }

} // namespace

// ---- bit reader ----

void h264_bits_init(const uint8_t* addr, uint32_t size)
{
    // Only the SPS rewrite stores through this pointer, and its caller hands a writable unit.
    g_rd = bit_reader_t{const_cast<uint8_t*>(addr), size, 0, 0, 0, false};
}

bool h264_bits_failed() { return g_rd.failed; }

// At the unit's end it returns 0 and stays put, so a loop that waits for a 1 bit must also test
// the failed flag.
uint32_t h264_read_bit()
{
    bit_reader_t& r = g_rd;
    if (r.pos >= r.size) {
        r.failed = true;
        return 0;
    }
    const uint32_t b = (r.start[r.pos] >> (7 - r.bit)) & 1u;
    if (++r.bit == 8)
        step_byte(r);
    return b;
}

// Builds the value from its most significant bit down. A width over the cap fails before a bit is
// consumed; a unit that ends midway leaves zeros in the low bits and the flag set.
uint32_t h264_read_bits(uint32_t n)
{
    if (n > READ_BITS_MAX) {
        g_rd.failed = true;
        return 0;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = (v << 1) | h264_read_bit();
    return v;
}

// Counts z leading zeros, skips the 1 bit that ends them, reads z more bits and adds 2^z - 1. For
// the bits 00100, z is 2 and the suffix 0, which gives 0 + 4 - 1 = 3.
uint32_t h264_read_ue()
{
    uint32_t z = 0;
    while (h264_read_bit() == 0) {
        // Past the end each read gives 0, which would pass for another leading zero; the flag
        // stops the count there.
        if (g_rd.failed || ++z > UE_MAX_ZEROS) {
            g_rd.failed = true;
            return 0;
        }
    }
    if (z == 0)
        return 0;
    // A suffix can have up to 31 bits but one read gives at most 25, so long ones are taken in two
    // pieces.
    const uint32_t bits = z > 16 ? (h264_read_bits(z - 16) << 16) | h264_read_bits(16) : h264_read_bits(z);
    return uint32_t(uint64_t(bits) + (uint64_t(1) << z) - 1);
}

// Maps the unsigned code k to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2. Odd codes
// are positive, even ones negative, and the magnitude is (k + 1) / 2 rounded down.
int32_t h264_read_se()
{
    const uint32_t k = h264_read_ue();
    if (k < 2)
        return int32_t(k);
    const auto m = int32_t((uint64_t(k) + 1) / 2);
    return (k & 1u) ? m : -m;
}

// Tells whether optional syntax is left, without moving the reader. A further byte behind the
// current one counts as data; in the last byte, only a lone stop bit followed by zeros means the
// end.
int h264_more_rbsp_data(uint32_t size)
{
    const bit_reader_t& r = g_rd;
    if (r.pos + 1 < size)
        return 1;
    if (r.pos >= size || r.pos >= r.size)
        return 0;
    // With 3 bits used, the five bits left are compared with 10000: a match is just the stop bit
    // and its padding.
    const uint32_t rest = r.start[r.pos] & (0xffu >> r.bit);
    return rest == (0x80u >> r.bit) ? 0 : 1;
}

void h264_put_bits32(uint32_t value)
{
    // The 32 bits go where the next 32 reads would come from; nothing is written unless all fit.
    // The places are taken before anything is written: the written zeros change where a byte
    // after two of them counts as an emulation byte, and a walk over the new bytes could step
    // past the unit's end.
    bit_reader_t probe = g_rd;
    // Entry 0 is the place of bit 31 of the value, entry 31 that of bit 0; each is a byte position
    // and a one-bit mask.
    std::array<std::pair<uint32_t, uint8_t>, 32> at{};
    for (auto& a : at) {
        if (probe.pos >= probe.size) {
            g_rd.failed = true;
            return;
        }
        a = {probe.pos, uint8_t(0x80u >> probe.bit)};
        if (++probe.bit == 8)
            step_byte(probe);
    }
    // Only the masked bits change, so a field that starts in mid-byte leaves its neighbours in the
    // shared bytes as they were.
    for (int i = 31; i >= 0; --i) {
        const auto [pos, mask] = at[std::size_t(31 - i)];
        if ((value >> i) & 1u)
            g_rd.start[pos] |= mask;
        else
            g_rd.start[pos] &= uint8_t(~mask);
    }
}

void fmt_set_sps_parse_opt(uint32_t enable, uint32_t value) { g_sps_opt = {enable, value}; }

// ---- parsers ----

namespace {

// The walker's step; leading zeros beyond three are garbage a walk takes only before its first unit.
int32_t next_nal(const uint8_t* buf, uint32_t size, h264_nal_info_t* info, bool first)
{
    uint32_t i = 0;
    while (i < size && buf[i] == 0)
        ++i;
    // At least two zeros and then 01 must open the unit, or the walk ends here.
    if (i >= size || buf[i] != 0x01 || i < 2 || (!first && i > 3))
        return -1;
    const uint32_t header = i + 1;
    if (header >= size)
        return -1;
    info->start_code_len = uint8_t(i == 2 ? 3 : 4);
    uint32_t next = 0;
    bool found = false;
    // The search starts on the header byte itself, so two start codes in a row show up as an empty
    // unit of len 0.
    for (uint32_t q = header; q + 2 < size; ++q) {
        if (buf[q] == 0 && buf[q + 1] == 0 && buf[q + 2] == 1) {
            // One zero ahead of 00 00 01 is counted as part of a four-byte start code, and the
            // next call then starts on it.
            next = (q > header && buf[q - 1] == 0) ? q - 1 : q;
            found = true;
            break;
        }
    }
    uint32_t end = found ? next : size;
    // Zeros between units are not part of the payload: for 68 bb cc 00 before a four-byte start
    // code, len becomes 3. The header byte is kept even if it is zero.
    while (end > header + 1 && buf[end - 1] == 0)
        --end;
    info->len = end > header ? end - header : 0;
    info->forbidden_zero_bit = uint8_t(buf[header] >> 7);
    info->nal_ref_idc = uint8_t((buf[header] >> 5) & 3);
    info->nal_unit_type = uint8_t(buf[header] & 0x1f);
    return found ? int32_t(next) : int32_t(size - 1);
}

} // namespace

// Returns the offset of the next start code from buf, or size - 1 if this is the last unit, or -1
// if no unit starts here. info->len counts the header byte but not the start code.
int32_t h264_next_nal(const uint8_t* buf, uint32_t size, h264_nal_info_t* info)
{
    return next_nal(buf, size, info, true);
}

// Steps over one scaling list to keep the reader in place; the entries themselves are not stored.
// A scale of 0 ends the list early, and as the first entry it selects the default matrix: a delta
// of -8 gives (8 - 8 + 256) % 256 = 0. The flag is only ever set, so the caller clears it.
void h264_scaling_list(uint32_t size, uint8_t* use_default)
{
    uint32_t last = 8, next = 8;
    for (uint32_t j = 0; j < size && next != 0 && !g_rd.failed; ++j) {
        const int32_t delta = h264_read_se();
        next = uint32_t((int64_t(last) + delta + 256) % 256);
        if (j == 0 && next == 0)
            *use_default = 1;
        if (next != 0)
            last = next;
    }
}

int h264_parse_hrd(h264_hrd_t* hrd)
{
    const uint32_t cnt = h264_read_ue();
    // The code holds the count minus 1, so 31 means 32 entries and just fills the arrays; 32 is
    // refused before any store.
    if (cnt >= H264_MAX_CPB)
        return -1;
    hrd->cpb_cnt_minus1 = uint8_t(cnt);
    hrd->bit_rate_scale = h264_read_bits(4);
    hrd->cpb_size_scale = h264_read_bits(4);
    for (uint32_t i = 0; i <= cnt; ++i) {
        hrd->bit_rate_value_minus1[i] = h264_read_ue();
        hrd->cpb_size_value_minus1[i] = h264_read_ue();
        hrd->cbr_flag[i] = uint8_t(h264_read_bit());
    }
    hrd->initial_cpb_removal_delay_length_minus1 = uint16_t(h264_read_bits(5));
    hrd->cpb_removal_delay_length_minus1 = uint16_t(h264_read_bits(5));
    hrd->dpb_output_delay_length_minus1 = uint16_t(h264_read_bits(5));
    hrd->time_offset_length = uint16_t(h264_read_bits(5));
    return h264_bits_failed() ? -1 : 0;
}

namespace {

// Reads the fields strictly in stream order, since each present flag decides which bits come next.
// It can return 0 after a failed read; h264_parse_sps tests the flag afterwards.
int parse_vui(h264_sps_t* s)
{
    s->aspect_ratio_info_present_flag = uint8_t(h264_read_bit());
    if (s->aspect_ratio_info_present_flag) {
        s->aspect_ratio_idc = uint8_t(h264_read_bits(8));
        if (s->aspect_ratio_idc == 255) {
            s->sar_width = uint16_t(h264_read_bits(16));
            s->sar_height = uint16_t(h264_read_bits(16));
        }
    }
    s->overscan_info_present_flag = uint8_t(h264_read_bit());
    if (s->overscan_info_present_flag)
        s->overscan_appropriate_flag = uint8_t(h264_read_bit());
    s->video_signal_type_present_flag = uint8_t(h264_read_bit());
    if (s->video_signal_type_present_flag) {
        s->video_format = uint8_t(h264_read_bits(3));
        s->video_full_range_flag = uint8_t(h264_read_bit());
        s->colour_description_present_flag = uint8_t(h264_read_bit());
        if (s->colour_description_present_flag) {
            s->colour_primaries = uint8_t(h264_read_bits(8));
            s->transfer_characteristics = uint8_t(h264_read_bits(8));
            s->matrix_coefficients = uint8_t(h264_read_bits(8));
        }
    }
    s->chroma_loc_info_present_flag = uint8_t(h264_read_bit());
    if (s->chroma_loc_info_present_flag) {
        s->chroma_sample_loc_type_top_field = uint8_t(h264_read_ue());
        s->chroma_sample_loc_type_bottom_field = uint8_t(h264_read_ue());
    }
    s->timing_info_present_flag = uint8_t(h264_read_bit());
    if (s->timing_info_present_flag) {
        // The rewrite has to come before the reads below, so that they take the field from the
        // changed bytes.
        if (g_sps_opt.enable)
            h264_put_bits32(g_sps_opt.value);
        // A 32-bit field exceeds the 25-bit limit of one read, so it comes in two halves, high
        // half first.
        s->num_units_in_tick = h264_read_bits(16) << 16;
        s->num_units_in_tick |= h264_read_bits(16);
        s->time_scale = h264_read_bits(16) << 16;
        s->time_scale |= h264_read_bits(16);
        s->fixed_frame_rate_flag = uint8_t(h264_read_bit());
    }
    s->nal_hrd_parameters_present_flag = uint8_t(h264_read_bit());
    if (s->nal_hrd_parameters_present_flag && h264_parse_hrd(&s->nal_hrd) != 0)
        return -1;
    s->vcl_hrd_parameters_present_flag = uint8_t(h264_read_bit());
    if (s->vcl_hrd_parameters_present_flag && h264_parse_hrd(&s->vcl_hrd) != 0)
        return -1;
    if (s->nal_hrd_parameters_present_flag || s->vcl_hrd_parameters_present_flag)
        s->low_delay_hrd_flag = uint8_t(h264_read_bit());
    s->pic_struct_present_flag = uint8_t(h264_read_bit());
    s->bitstream_restriction_flag = uint8_t(h264_read_bit());
    if (s->bitstream_restriction_flag) {
        s->motion_vectors_over_pic_boundaries_flag = uint8_t(h264_read_bit());
        s->max_bytes_per_pic_denom = uint8_t(h264_read_ue());
        s->max_bits_per_mb_denom = uint8_t(h264_read_ue());
        s->log2_max_mv_length_horizontal = uint16_t(h264_read_ue());
        s->log2_max_mv_length_vertical = uint16_t(h264_read_ue());
        s->max_num_reorder_frames = h264_read_ue();
        s->max_dec_frame_buffering = h264_read_ue();
    }
    return 0;
}

} // namespace

// Fields whose presence flag is off are mostly left untouched, and valid is never cleared, so the
// caller passes a zeroed record. With the rewrite option on, the unit itself is modified.
int h264_parse_sps(uint8_t* unit, uint32_t size, h264_sps_t* s)
{
    h264_bits_init(unit, size);
    s->profile_idc = uint8_t(h264_read_bits(8));
    if (!profile_supported(s->profile_idc)) {
        printk("Unsupported Profile");
        return -1;
    }
    s->constraint_set0_flag = uint8_t(h264_read_bit());
    s->constraint_set1_flag = uint8_t(h264_read_bit());
    s->constraint_set2_flag = uint8_t(h264_read_bit());
    s->constraint_set3_flag = uint8_t(h264_read_bit());
    h264_read_bits(4); // constraint_set4/5 and the reserved bits
    s->level_idc = uint8_t(h264_read_bits(8));
    s->seq_parameter_set_id = uint8_t(h264_read_ue());
    // These defaults stand for the profiles whose SPS does not carry the fields; the others
    // overwrite them below.
    s->chroma_format_idc = 1;
    s->bit_depth_luma_minus8 = 0;
    s->bit_depth_chroma_minus8 = 0;
    s->qpprime_y_zero_transform_bypass_flag = 0;
    s->separate_colour_plane_flag = 0;
    if (profile_high(s->profile_idc)) {
        s->chroma_format_idc = uint8_t(h264_read_ue());
        if (s->chroma_format_idc == 3)
            s->separate_colour_plane_flag = uint8_t(h264_read_bit());
        s->bit_depth_luma_minus8 = uint8_t(h264_read_ue());
        s->bit_depth_chroma_minus8 = uint8_t(h264_read_ue());
        s->qpprime_y_zero_transform_bypass_flag = uint8_t(h264_read_bit());
        s->seq_scaling_matrix_present_flag = uint8_t(h264_read_bit());
        if (s->seq_scaling_matrix_present_flag) {
            // Six 4x4 lists of 16 entries come first, then the 8x8 lists of 64: two of them, or
            // six when chroma_format_idc is 3.
            const int lists = s->chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                s->seq_scaling_list_present_flag[i] = uint8_t(h264_read_bit());
                if (s->seq_scaling_list_present_flag[i])
                    h264_scaling_list(i < 6 ? 16 : 64, &s->use_default_scaling_matrix_flag[i]);
            }
        }
    }
    s->log2_max_frame_num_minus4 = uint8_t(h264_read_ue());
    s->pic_order_cnt_type = uint8_t(h264_read_ue());
    if (s->pic_order_cnt_type == 0) {
        s->log2_max_pic_order_cnt_lsb_minus4 = uint8_t(h264_read_ue());
    } else if (s->pic_order_cnt_type == 1) {
        s->delta_pic_order_always_zero_flag = uint8_t(h264_read_bit());
        s->offset_for_non_ref_pic = h264_read_se();
        s->offset_for_top_to_bottom_field = h264_read_se();
        const uint32_t cycle = h264_read_ue();
        // offset_for_ref_frame has 32 entries, so a cycle of 32 passes and 33 is refused before
        // the loop.
        if (cycle > H264_MAX_REF_CYCLE)
            return -1;
        s->num_ref_frames_in_pic_order_cnt_cycle = uint8_t(cycle);
        for (uint32_t i = 0; i < cycle; ++i)
            s->offset_for_ref_frame[i] = int8_t(h264_read_se());
    }
    s->max_num_ref_frames = h264_read_ue();
    s->gaps_in_frame_num_value_allowed_flag = uint8_t(h264_read_bit());
    s->pic_width_in_mbs_minus1 = h264_read_ue();
    s->pic_height_in_map_units_minus1 = h264_read_ue();
    s->frame_mbs_only_flag = uint8_t(h264_read_bit());
    if (!s->frame_mbs_only_flag)
        s->mb_adaptive_frame_field_flag = uint8_t(h264_read_bit());
    s->direct_8x8_inference_flag = uint8_t(h264_read_bit());
    s->frame_cropping_flag = uint8_t(h264_read_bit());
    if (s->frame_cropping_flag) {
        s->frame_crop_left_offset = uint16_t(h264_read_ue());
        s->frame_crop_right_offset = uint16_t(h264_read_ue());
        s->frame_crop_top_offset = uint16_t(h264_read_ue());
        s->frame_crop_bottom_offset = uint16_t(h264_read_ue());
    }
    // Set ahead of parse_vui, which replaces it only if the stream has a colour description.
    s->matrix_coefficients = 2;
    s->vui_parameters_present_flag = uint8_t(h264_read_bit());
    if (s->vui_parameters_present_flag && parse_vui(s) != 0)
        return -1;
    if (h264_bits_failed())
        return -1;
    s->valid = 1;
    return 0;
}

// For map type 6 the caller must have set slice_group_id and its size beforehand.
// chroma_format_idc comes from the SPS and decides how many scaling lists the tail holds.
int h264_parse_pps(const uint8_t* unit, uint32_t size, h264_pps_t* p, uint32_t chroma_format_idc)
{
    h264_bits_init(unit, size);
    p->pic_parameter_set_id = uint8_t(h264_read_ue());
    p->seq_parameter_set_id = uint8_t(h264_read_ue());
    p->entropy_coding_mode_flag = uint8_t(h264_read_bit());
    p->bottom_field_pic_order_in_frame_present_flag = uint8_t(h264_read_bit());
    p->num_slice_groups_minus1 = h264_read_ue();
    if (p->num_slice_groups_minus1 >= H264_MAX_SLICE_GROUPS)
        return -1;
    if (p->num_slice_groups_minus1 > 0) {
        p->slice_group_map_type = h264_read_ue();
        const uint32_t groups = p->num_slice_groups_minus1;
        if (p->slice_group_map_type == 0) {
            for (uint32_t i = 0; i <= groups; ++i)
                p->run_length_minus1[i] = h264_read_ue();
        } else if (p->slice_group_map_type == 2) {
            // One rectangle fewer than there are groups: the last group takes what the rectangles
            // leave over.
            for (uint32_t i = 0; i < groups; ++i) {
                p->top_left[i] = h264_read_ue();
                p->bottom_right[i] = h264_read_ue();
            }
        } else if (p->slice_group_map_type >= 3 && p->slice_group_map_type <= 5) {
            p->slice_group_change_direction_flag = uint8_t(h264_read_bit());
            p->slice_group_change_rate_minus1 = h264_read_ue();
        } else if (p->slice_group_map_type == 6) {
            p->pic_size_in_map_units_minus1 = h264_read_ue();
            // The field is the count minus 1: an array of 40 ids accepts 39 and refuses 40.
            if (!p->slice_group_id || uint64_t(p->pic_size_in_map_units_minus1) + 1 > p->slice_group_id_size)
                return -1;
            const uint32_t bits = slice_group_id_bits(groups);
            for (uint32_t i = 0; i <= p->pic_size_in_map_units_minus1 && !h264_bits_failed(); ++i)
                p->slice_group_id[i] = uint8_t(h264_read_bits(bits));
        }
    }
    p->num_ref_idx_l0_default_active_minus1 = uint16_t(h264_read_ue());
    p->num_ref_idx_l1_default_active_minus1 = uint16_t(h264_read_ue());
    p->weighted_pred_flag = uint8_t(h264_read_bit());
    p->weighted_bipred_idc = uint8_t(h264_read_bits(2));
    p->pic_init_qp_minus26 = h264_read_se();
    p->pic_init_qs_minus26 = h264_read_se();
    p->chroma_qp_index_offset = h264_read_se();
    p->deblocking_filter_control_present_flag = uint8_t(h264_read_bit());
    p->constrained_intra_pred_flag = uint8_t(h264_read_bit());
    p->redundant_pic_cnt_present_flag = uint8_t(h264_read_bit());
    if (h264_more_rbsp_data(size) == 1) {
        p->transform_8x8_mode_flag = uint8_t(h264_read_bit());
        p->pic_scaling_matrix_present_flag = uint8_t(h264_read_bit());
        if (p->pic_scaling_matrix_present_flag) {
            // Gives 6 lists without the 8x8 transform, 8 with it, and 12 with it when
            // chroma_format_idc is 3.
            const uint32_t lists = 6 + (chroma_format_idc == 3 ? 6 : 2) * p->transform_8x8_mode_flag;
            for (uint32_t i = 0; i < lists; ++i) {
                p->pic_scaling_list_present_flag[i] = uint8_t(h264_read_bit());
                if (p->pic_scaling_list_present_flag[i])
                    h264_scaling_list(i < 6 ? 16 : 64, &p->use_default_scaling_matrix_flag[i]);
            }
        }
        p->second_chroma_qp_index_offset = h264_read_se();
    } else {
        p->second_chroma_qp_index_offset = p->chroma_qp_index_offset;
    }
    if (h264_bits_failed())
        return -1;
    p->valid = 1;
    return 0;
}

int h264_parse_slice_header(const uint8_t* unit, uint32_t size, h264_slice_info_t* sl, const h264_sps_t* sps,
                            const h264_nal_info_t* nal)
{
    h264_bits_init(unit, size);
    sl->first_mb_in_slice = h264_read_ue();
    uint32_t type = h264_read_ue();
    // Types 5 to 9 repeat 0 to 4 with the promise that the whole picture uses that type, so 7 is
    // stored as 2.
    if (type > 4)
        type -= 5;
    sl->slice_type = uint8_t(type);
    sl->pic_parameter_set_id = uint8_t(h264_read_ue());
    if (sps->separate_colour_plane_flag)
        h264_read_bits(2);
    // The width comes from the SPS: a log2_max_frame_num_minus4 of 0 means 4 bits. A wrong SPS
    // shifts every field after this one.
    sl->frame_num = h264_read_bits(sps->log2_max_frame_num_minus4 + 4u);
    sl->field_pic_flag = 0;
    sl->bottom_field_flag = 0;
    if (!sps->frame_mbs_only_flag) {
        sl->field_pic_flag = uint8_t(h264_read_bit());
        if (sl->field_pic_flag)
            sl->bottom_field_flag = uint16_t(h264_read_bit());
    }
    sl->idr_pic_id = nal->nal_unit_type == 5 ? uint16_t(h264_read_ue()) : uint16_t(0xffff);
    return h264_bits_failed() ? -1 : 0;
}

// Results arrive through the records, not the return value: each exit returns -1, the normal end
// of the buffer included. Callers test the valid fields instead. A record may be null as long as
// no unit in the buffer needs it.
int fmt_h264_parse_nalus(uint8_t* buf, uint32_t size, h264_sps_t* sps, h264_pps_t* pps, h264_slice_info_t* slice,
                         uint32_t* au_size)
{
    uint32_t off = 0;
    for (bool first = true;; first = false) {
        h264_nal_info_t nal{};
        const int32_t next = next_nal(buf + off, size - off, &nal, first);
        if (next < 0)
            return -1;
        uint8_t* body = buf + off + nal.start_code_len + 1;
        const uint32_t body_size = nal.len > 0 ? nal.len - 1 : 0;
        // An empty unit has no header byte of its own, so it is treated as type 0 and skipped.
        switch (nal.len > 0 ? nal.nal_unit_type : 0) {
        case 1:
        case 5:
            if (!sps || !slice) {
                printk("SPS or SLICE_INFO empty");
                return -1;
            }
            h264_parse_slice_header(body, body_size, slice, sps, &nal);
            break;
        case 7:
            if (!sps) {
                printk("SPS empty");
                return -1;
            }
            h264_parse_sps(body, body_size, sps);
            break;
        case 8:
            if (!sps || !pps) {
                printk("SPS or PPS empty");
                return -1;
            }
            h264_parse_pps(body, body_size, pps, sps->chroma_format_idc);
            break;
        case 9:
            // Measured from the delimiter's own start code to the next one, not from the start of
            // buf.
            if (au_size)
                *au_size = uint32_t(next);
            break;
        default: break;
        }
        // After the last unit this leaves off on the final byte, where next_nal finds no start
        // code and ends the loop.
        off += uint32_t(next);
        if (off >= size)
            return -1;
    }
}

// Adds 5 times the data rate in KB/s to an index estimate that grows with the recording time the
// free space w[9] allows. For k 976 and w[9] 1000000, t is 1024 and t2, with an eighth added,
// 1152.
uint32_t fmt_isomux_reserve_kb(const uint32_t* w)
{
    const uint32_t k = w[0] >> 13;
    // Besides the switch in w[8], this keeps zero out of both divisors below, k and w[1].
    if (w[8] == 0 || k == 0 || w[1] == 0)
        return 5 * k;
    const uint64_t t = w[9] / k;
    const uint64_t t2 = t + t / 8;
    // Frames per second rounded to nearest: 30000 over 1001 gives (30000 + 500) / 1001 = 30.
    const uint64_t f = (uint64_t(w[2]) + w[1] / 2) / w[1];
    const uint64_t a = (uint64_t(w[7]) + 512) >> 10;
    const uint64_t levels = w[3] > 1 ? 2 : 1;
    const uint64_t idx = (8 * levels + 12) * t2 * f + 8 * t2 * a + 0x3800;
    return uint32_t(5 * uint64_t(k) + (idx >> 9));
}
