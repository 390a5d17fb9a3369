// CAVLD access units: the scan over the NAL units of one picture, the parameter sets and the
// slice header, and the decode-side container around the macroblock records.
#include "src/iav/cavld.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "src/iav/cavld_state.h"

namespace cavld {
namespace {

// Copied with its terminator to the start of ctx.version, ahead of the path at offset 8, so it may
// have at most seven characters.
constexpr char kRevision[] = "1400";
constexpr char kRepoPath[] = "svn://dashcam/svn/audio/trunk/CAVLD/ARM_9";

constexpr uint32_t kStartWord = 0x00000001;

// The length test comes first, so fewer than four remaining bytes give false without being read.
bool is_start4(const uint8_t* p, const uint8_t* end) {
    return end - p >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Drops every 03 that follows two zero bytes; returns the new size.
uint32_t remove_emulation(uint8_t* p, uint32_t size) {
    // Compacts in place: w cannot overtake r, so no byte is overwritten before it has been read.
    uint32_t w = 0;
    int zeros = 0;
    for (uint32_t r = 0; r < size; ++r) {
        const uint8_t b = p[r];
        // The count restarts after a dropped 03, so 00 00 03 03 becomes 00 00 03 and the second 03
        // survives as data.
        if (zeros >= 2 && b == 3) { zeros = 0; continue; }
        p[w++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return w;
}

// Takes the unit from its header byte on, after remove_emulation, so the copy behind the start
// word carries no emulation bytes.
void put_nal_bytes(outwriter& o, const uint8_t* p, uint32_t size) {
    o.word(kStartWord);
    for (uint32_t i = 0; i < size; ++i) o.put(p[i], 8);
    o.fill_word(false);
}

// b points past the NAL header byte and capacity is in macroblocks. The record is cleared first
// and marked valid last, so a refused SPS also discards the one held before.
bool parse_sps(state& s, const uint8_t* b, const uint8_t* e, uint32_t capacity) {
    bitreader& r = s.sps_reader;
    r.start(b, e);
    sps_rec& p = s.sps;
    p = sps_rec{};
    p.profile_idc = static_cast<uint8_t>(r.u(8));
    // A profile 66 SPS carries no chroma_format_idc, which is why it is set to 1 (4:2:0) below
    // instead of being read.
    if (p.profile_idc != 66) return false;
    p.constraint_flags = static_cast<uint8_t>(r.u(4));
    r.u(4);
    p.level_idc = static_cast<uint8_t>(r.u(8));
    const uint32_t id = r.ue();
    p.chroma_format_idc = 1;
    const uint32_t l2fn = r.ue();
    const uint32_t poc_type = r.ue();
    // Checked before the casts to 8 bits: an id of 256 would otherwise turn into 0 and match the
    // wrong PPS.
    if (id > 31 || l2fn > 12 || poc_type > 2) return false;
    p.seq_parameter_set_id = static_cast<uint8_t>(id);
    p.log2_max_frame_num_minus4 = static_cast<uint8_t>(l2fn);
    p.pic_order_cnt_type = static_cast<uint8_t>(poc_type);
    if (poc_type == 0) {
        const uint32_t l2poc = r.ue();
        if (l2poc > 12) return false;
        p.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(l2poc);
    } else if (poc_type == 1) {
        p.delta_pic_order_always_zero_flag = static_cast<uint8_t>(r.u1());
        p.offset_for_non_ref_pic = r.se();
        p.offset_for_top_to_bottom_field = r.se();
        p.num_ref_frames_in_pic_order_cnt_cycle = r.ue();
        // Bounds both the loop and the index into offset_for_ref_frame.
        if (p.num_ref_frames_in_pic_order_cnt_cycle > 255) return false;
        for (uint32_t i = 0; i < p.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            p.offset_for_ref_frame[i] = r.se();
    }
    p.num_ref_frames = r.ue();
    p.gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(r.u1());
    p.pic_width_in_mbs_minus1 = r.ue();
    p.pic_height_in_map_units_minus1 = r.ue();
    p.frame_mbs_only_flag = static_cast<uint8_t>(r.u1());
    if (!p.frame_mbs_only_flag || p.num_ref_frames > 16) return false;
    p.direct_8x8_inference_flag = static_cast<uint8_t>(r.u1());
    p.frame_cropping_flag = static_cast<uint8_t>(r.u1());
    if (p.frame_cropping_flag)
        for (uint32_t& c : p.crop) c = r.ue();
    p.vui_parameters_present_flag = static_cast<uint8_t>(r.u1());
    if (r.over) return false;
    // The TotalCoeff context of the work area bounds the picture.
    const uint64_t mbs = (uint64_t{p.pic_width_in_mbs_minus1} + 1) * (p.pic_height_in_map_units_minus1 + 1);
    // Each side is limited to 1024 macroblocks as well as the product: 2000 x 1 would fit a
    // capacity of 3600 but is still refused, while 80 x 45 = 3600 just fits.
    if (p.pic_width_in_mbs_minus1 > 1023 || p.pic_height_in_map_units_minus1 > 1023 || mbs > capacity)
        return false;
    p.valid = true;
    return true;
}

// Does not look at the SPS it names; parse_slice_header makes that match, so the two sets may come
// in either order before the slice.
bool parse_pps(state& s, const uint8_t* b, const uint8_t* e) {
    bitreader& r = s.pps_reader;
    r.start(b, e);
    pps_rec& p = s.pps;
    p = pps_rec{};
    p.pic_parameter_set_id = r.ue();
    p.seq_parameter_set_id = r.ue();
    p.entropy_coding_mode_flag = static_cast<uint8_t>(r.u1());
    p.pic_order_present_flag = static_cast<uint8_t>(r.u1());
    p.num_slice_groups_minus1 = r.ue();
    // Several slice groups would need the slice-group map, which the DSP has no form for.
    if (p.pic_parameter_set_id > 255 || p.seq_parameter_set_id > 31 || p.entropy_coding_mode_flag ||
        p.num_slice_groups_minus1 != 0)
        return false;
    p.num_ref_idx_l0_active_minus1 = r.ue();
    p.num_ref_idx_l1_active_minus1 = r.ue();
    p.weighted_pred_flag = static_cast<uint8_t>(r.u1());
    p.weighted_bipred_idc = static_cast<uint8_t>(r.u(2));
    p.pic_init_qp_minus26 = r.se();
    p.pic_init_qs_minus26 = r.se();
    p.chroma_qp_index_offset = r.se();
    // The separate second offset belongs to the PPS extension, which is not read here, so both
    // chroma planes share the first one.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
    p.deblocking_filter_control_present_flag = static_cast<uint8_t>(r.u1());
    p.constrained_intra_pred_flag = static_cast<uint8_t>(r.u1());
    p.redundant_pic_cnt_present_flag = static_cast<uint8_t>(r.u1());
    if (r.over || p.num_ref_idx_l0_active_minus1 > 31 || p.num_ref_idx_l1_active_minus1 > 31 ||
        p.weighted_pred_flag || p.weighted_bipred_idc)
        return false;
    p.valid = true;
    return true;
}

// Reads the slice header; the flags it raises go to s.picture_errors.
bool parse_slice_header(state& s, const uint8_t* b, const uint8_t* e) {
    // The reader stays in the state: after the header its bits_read() tells put_slice_header how
    // many bits to copy.
    bitreader& r = s.slice_reader;
    r.start(b, e);
    const uint32_t first_mb = r.ue();
    uint32_t slice_type = r.ue();
    const uint32_t pps_id = r.ue();
    if (r.over) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
    if (slice_type > 9) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
    slice_type %= 5;
    // One slice per picture from macroblock 0, P and I only: anything else cannot be rebuilt.
    if (first_mb != 0 || (slice_type != 0 && slice_type != 2)) {
        s.picture_errors |= CAVLD_ERR_SUBSET;
        return false;
    }
    // The state holds one SPS and one PPS, so the ids are compared rather than looked up: slice to
    // PPS, then PPS to SPS.
    if (!s.sps.valid || !s.pps.valid || pps_id != s.pps.pic_parameter_set_id ||
        s.pps.seq_parameter_set_id != s.sps.seq_parameter_set_id) {
        s.picture_errors |= CAVLD_ERR_PARAM_SET;
        return false;
    }
    s.mb_addr = first_mb;
    s.slice_type = slice_type;
    s.pps_id = pps_id;
    // Sizes are derived at the first slice with matching sets. While both flags stay set,
    // scan_access_unit copies further parameter sets to the output without parsing them, so the
    // sizes hold until cavld_init or cavld_close clears the flags.
    if (!s.sps_active || !s.pps_active) {
        const sps_rec& q = s.sps;
        s.max_frame_num = 1u << (q.log2_max_frame_num_minus4 + 4);
        s.pic_width_in_mbs = q.pic_width_in_mbs_minus1 + 1;
        s.pic_height_in_map_units = q.pic_height_in_map_units_minus1 + 1;
        s.frame_height_in_mbs = s.pic_height_in_map_units * (2 - q.frame_mbs_only_flag);
        s.pic_size_in_mbs = s.pic_width_in_mbs * s.frame_height_in_mbs;
        s.width = s.pic_width_in_mbs * 16;
        s.height = s.frame_height_in_mbs * 16;
        // 4 x NumC8x8: 4 for 4:2:0 (the bit-0-cleared power of two would give 2 and misread
        // every chroma DC block).
        s.chroma_dc_count = q.chroma_format_idc == 2 ? 8u : q.chroma_format_idc == 1 ? 4u : 0u;
        s.sps_active = s.pps_active = true;
    }
    const sps_rec& q = s.sps;
    const pps_rec& pp = s.pps;
    s.frame_num = r.u(q.log2_max_frame_num_minus4 + 4);
    // parse_sps accepts only frame_mbs_only_flag = 1, so the header has no field bits to read at
    // this point.
    s.field_pic_flag = s.bottom_field_flag = 0;
    if (s.idr) s.idr_pic_id = r.ue();
    if (q.pic_order_cnt_type == 0) {
        s.pic_order_cnt_lsb = r.u(q.log2_max_pic_order_cnt_lsb_minus4 + 4);
        if (pp.pic_order_present_flag) s.delta_pic_order_cnt_bottom = r.se();
    } else if (q.pic_order_cnt_type == 1 && !q.delta_pic_order_always_zero_flag) {
        s.delta_pic_order_cnt[0] = r.se();
        if (pp.pic_order_present_flag) s.delta_pic_order_cnt[1] = r.se();
    }
    // Read to step past it; the value itself is not kept.
    if (pp.redundant_pic_cnt_present_flag) r.ue();
    s.num_ref_idx_l0_active = pp.num_ref_idx_l0_active_minus1 + 1;
    if (slice_type == 0) {
        if (r.u1()) {
            const uint32_t n = r.ue();
            if (n > 31) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
            s.num_ref_idx_l0_active = n + 1;
        }
        // Raises the flag but goes on, since cavld_decode still accepts a picture with this flag
        // alone.
        if (s.num_ref_idx_l0_active > 2) s.picture_errors |= CAVLD_ERR_REFS;
        if (r.u1()) {  // ref_pic_list_reordering_flag_l0
            // The commands are stepped over, not applied; the output gets them with the copied
            // header bits. The count and r.over end a list that lacks its closing 3.
            for (int i = 0;; ++i) {
                const uint32_t idc = r.ue();
                if (idc == 3) break;
                if (idc > 3 || i > 32 || r.over) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
                r.ue();
            }
        }
    }
    if (s.nal_ref_idc) {
        if (s.idr) {
            r.u1();
            r.u1();
        } else if (r.u1()) {
            for (int i = 0;; ++i) {
                const uint32_t op = r.ue();
                if (op == 0) break;
                if (op > 6 || i > 66 || r.over) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
                // Operation 3 carries two values, taken by this test and the one for 3 or 6;
                // operation 5 carries none, and 1, 2, 4 and 6 carry one.
                if (op == 1 || op == 3) r.ue();
                if (op == 2) r.ue();
                if (op == 3 || op == 6) r.ue();
                if (op == 4) r.ue();
            }
        }
    }
    const int32_t qp_delta = r.se();
    if (pp.deblocking_filter_control_present_flag) {
        const uint32_t disable = r.ue();
        if (disable > 2) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
        // The two filter offsets are present unless the filter is switched off with 1.
        if (disable != 1) {
            r.se();
            r.se();
        }
    }
    if (r.over || qp_delta < -51 || qp_delta > 51) {
        s.picture_errors |= CAVLD_ERR_SYNTAX;
        return false;
    }
    return true;
}

// The slice's output header: the NAL header byte and the slice header bits, the marker with
// the (later filled) macroblock data size, and zero words to a 32-byte boundary.
void put_slice_header(state& s, cavld_ctx_t& ctx, const uint8_t* nal, uint32_t header_bits) {
    outwriter& o = s.out;
    o.word(kStartWord);
    // The 8 is the NAL header byte. With 21 header bits the total is 29: three whole bytes, then
    // the top 5 bits of the fourth, shifted right by 3.
    const uint32_t bits = 8 + header_bits;
    for (uint32_t i = 0; i < bits / 8; ++i) o.put(nal[i], 8);
    if (bits % 8) o.put(static_cast<uint32_t>(nal[bits / 8]) >> (8 - bits % 8), static_cast<int>(bits % 8));
    o.fill_word(false);
    o.word(kStartWord);
    // Words from ctx.out including the three marker words, so parameter sets written before the
    // slice count too. With done = 13, pad is 3 and k is 15: the marker's three zero bytes plus 12
    // bytes of padding, and the macroblock data starts at word 16.
    const uint32_t done = static_cast<uint32_t>(o.p - ctx.out) + 3;
    const uint32_t pad = (8 - done % 8) % 8;
    const uint32_t k = 3 + 4 * pad;
    o.size_field = o.p;
    o.word(0x3b000000);                        // 3B, S filled in at the end of the picture
    o.word(k >> 8);                             // S's last byte, K's first three
    o.word((k & 0xff) << 24);                   // K's last byte, three zero bytes
    for (uint32_t i = 0; i < pad; ++i) o.word(0);
    o.mb_start = o.p;
}

// Scans the NAL units of the access unit up to its slice; false when it is refused.
bool scan_access_unit(state& s, cavld_ctx_t& ctx) {
    // ctx.au_end points at the last byte; from here on the end is exclusive.
    uint8_t* const au_end = ctx.au_end + 1;
    for (;;) {
        uint8_t* const at = ctx.read;
        if (!is_start4(at, au_end)) {
            s.picture_errors |= at >= au_end ? CAVLD_ERR_SYNTAX : CAVLD_ERR_START_CODE;
            return false;
        }
        uint8_t* const nal = at + 4;
        // A start code at the very end leaves no header byte to read.
        if (nal >= au_end) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
        const uint32_t type = nal[0] & 0x1f;
        s.nal.start_code_len = 4;
        s.nal.nal_unit_type = type;
        s.nal.nal_ref_idc = (nal[0] >> 5) & 3;
        s.nal.header = nal;
        uint8_t* end = au_end;
        uint8_t* next = au_end;
        if (type == 1 || type == 5) {
            // A slice takes the rest of the access unit without a search for another start code.
            // The one exception is a closing end-of-sequence unit (00 00 00 01 0a), which is cut
            // off and noted; 6 is its five bytes plus the slice's header byte.
            if (au_end - nal >= 6 && is_start4(au_end - 5, au_end) && au_end[-1] == 0x0a) {
                end = au_end - 5;
                s.out.end_of_seq = true;
            }
        } else {
            // Other units run to the next four-byte start code; a three-byte one does not end
            // them.
            for (uint8_t* q = nal + 1; q + 4 <= au_end; ++q)
                if (is_start4(q, au_end)) { next = end = q; break; }
        }
        while (end > nal + 1 && end[-1] == 0) --end;
        // Counts the raw bytes, start code and trimmed zeros included, and is overwritten for each
        // unit. ctx.read moves on before parsing, so a refused unit is already behind it.
        ctx.consumed = static_cast<uint32_t>(next - at);
        ctx.read = next;
        // Rewrites the caller's buffer, so the same bytes cannot be decoded a second time. Units
        // from next on are untouched because the data only shrinks.
        const uint32_t size = remove_emulation(nal, static_cast<uint32_t>(end - nal));
        s.nal.size = size;
        switch (type) {
        case 7:
            put_nal_bytes(s.out, nal, size);
            if (!s.sps_active && !parse_sps(s, nal + 1, nal + size, s.capacity)) {
                s.picture_errors |= CAVLD_ERR_PARAM_SET;
                s.sps.valid = false;
                return false;
            }
            break;
        case 8:
            put_nal_bytes(s.out, nal, size);
            if (!s.pps_active && !parse_pps(s, nal + 1, nal + size)) {
                s.picture_errors |= CAVLD_ERR_PARAM_SET;
                s.pps.valid = false;
                return false;
            }
            break;
        case 26:
            put_nal_bytes(s.out, nal, size);
            break;
        case 1:
        case 5:
            // Both fields must be set before parse_slice_header, which uses them to decide whether
            // idr_pic_id and the reference marking are present.
            s.idr = type == 5;
            s.nal_ref_idc = static_cast<uint8_t>(s.nal.nal_ref_idc);
            if (!parse_slice_header(s, nal + 1, nal + size)) return false;
            put_slice_header(s, ctx, nal, s.slice_reader.bits_read());
            // Clears the counts left by the previous picture: 16 luma and 8 chroma bytes per
            // macroblock. parse_sps held the picture to s.capacity, so both clears stay inside the
            // work area.
            std::memset(s.tc_luma, 0, size_t{s.pic_size_in_mbs} * 16);
            std::memset(s.tc_chroma, 0, size_t{s.pic_size_in_mbs} * 8);
            return true;
        // Other unit types are skipped and leave nothing in the output.
        default:
            break;
        }
        // The access unit ended without a slice.
        if (ctx.read >= au_end) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
    }
}

// Rounds up to a multiple of 8: 13 + 7 = 20, and clearing the low three bits gives 16.
constexpr uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

} // namespace

// Valid only after cavld_setup_work has built the state at ctx.work; launder is needed because the
// pointer comes from raw bytes.
state& get_state(cavld_ctx_t& ctx) {
    return *std::launder(reinterpret_cast<state*>(ctx.work));
}

} // namespace cavld

using cavld::state;

// The 24 bytes per macroblock are the 16 luma and 8 chroma counts, so 3600 macroblocks need 86400
// bytes besides the state.
uint32_t cavld_work_need(uint32_t max_mbs) {
    return cavld::align8(sizeof(state)) + max_mbs * 24;
}

// Must run before cavld_init. Failure is signalled by a null ctx.work, which cavld_decode later
// reports as CAVLD_ERR_ROOM.
void cavld_setup_work(cavld_ctx_t& ctx) {
    if (!ctx.work || ctx.work_size < cavld::align8(sizeof(state)) ||
        reinterpret_cast<uintptr_t>(ctx.work) % alignof(state) != 0) {
        ctx.work = nullptr;
        return;
    }
    state* s = std::construct_at(reinterpret_cast<state*>(ctx.work));
    const uint32_t room = (ctx.work_size - cavld::align8(sizeof(state))) / 24;
    const uint32_t limit = ctx.max_mbs ? ctx.max_mbs : CAVLD_MAX_MBS;
    // The smaller of what fits and what is allowed: room for 5000 with ctx.max_mbs at 3600 gives
    // 3600. A zero max_mbs selects the default limit.
    s->capacity = std::min(room, limit);
    s->tc_luma = ctx.work + cavld::align8(sizeof(state));
    s->tc_chroma = s->tc_luma + size_t{s->capacity} * 16;
}

// Fills in the version even without a work area; the state is reset only when there is one.
void cavld_init(cavld_ctx_t& ctx) {
    std::memset(ctx.version, 0, sizeof ctx.version);
    std::memcpy(ctx.version, cavld::kRevision, sizeof cavld::kRevision);
    std::memcpy(ctx.version + 8, cavld::kRepoPath, sizeof cavld::kRepoPath);
    ctx.copy_dst = ctx.dst_start;
    if (!ctx.work) return;
    state& s = cavld::get_state(ctx);
    s.slice_type = 2;
    s.sps_active = s.pps_active = false;
    s.sps.valid = s.pps.valid = false;
}

int cavld_decode(cavld_ctx_t& ctx) {
    if (!ctx.work || !ctx.out || !ctx.read || !ctx.au_end) {
        ctx.errors |= CAVLD_ERR_ROOM;
        return -1;
    }
    state& s = cavld::get_state(ctx);
    // Flags start afresh for each picture, while ctx.errors gathers them over all calls.
    s.picture_errors = 0;
    s.out = cavld::outwriter{};
    s.out.p = ctx.out;
    s.out.limit = ctx.out_buf ? ctx.out_buf + ctx.out_buf_size / 4 : ctx.out;
    // An output pointer outside the buffer gets a limit equal to itself, which leaves no room at
    // all.
    if (ctx.out < ctx.out_buf || ctx.out > s.out.limit) s.out.limit = ctx.out;
    bool ok = cavld::scan_access_unit(s, ctx);
    if (ok) {
        s.skip_run = -1;
        s.mb_y = 0;
        s.mb_x = 0;
        for (uint32_t i = 0; i < s.pic_size_in_mbs && ok; ++i) {
            ok = cavld::parse_mb(s);
            if (ok) {
                cavld::put_mb_header(s);
                ok = cavld::transcode_residual(s);
                cavld::end_mb(s);
            }
            // Stops at the macroblock that ran out of room instead of walking through the rest of
            // the picture.
            if (s.out.full) ok = false;
            ++s.mb_addr;
            if (++s.mb_x == s.pic_width_in_mbs) { s.mb_x = 0; ++s.mb_y; }
        }
        // A macroblock failure without a syntax or room flag is reported as unsupported content.
        if (!ok && !(s.picture_errors & (CAVLD_ERR_SYNTAX | CAVLD_ERR_ROOM)))
            s.picture_errors |= CAVLD_ERR_SUBSET;
        if (ok && !cavld::trailing_ok(s)) {
            s.picture_errors |= CAVLD_ERR_SYNTAX;
            ok = false;
        }
        if (ok) cavld::end_picture(s);
    }
    // Tested after all paths, so output filled up by parameter sets or the slice header is
    // reported too.
    if (s.out.full) s.picture_errors |= CAVLD_ERR_ROOM;
    ctx.errors |= s.picture_errors;
    // Flag 8 alone still decodes the picture.
    if (!ok || (s.picture_errors & ~CAVLD_ERR_REFS)) return -1;
    // Moves on only for an accepted picture; after a refusal ctx.out still points at the start of
    // the partial records.
    ctx.out = s.out.p;
    ++ctx.pictures;
    ctx.last_slice_type = s.slice_type;
    return 0;
}

// Frees nothing and keeps ctx.work. The next slice is refused until a new SPS and PPS have been
// parsed.
void cavld_close(cavld_ctx_t& ctx) {
    if (!ctx.work) return;
    state& s = cavld::get_state(ctx);
    s.sps_active = s.pps_active = false;
    s.sps.valid = s.pps.valid = false;
}
