// The CAVLC coding library: header pass over the DSP's NAL header bytes, then each macroblock
// record's syntax elements and JPEG-coded coefficients written as CAVLC slice data.
#include "src/iav/cavlc_lib.h"

#include <cstring>

#include "src/iav/cavlc_tables.h"

namespace {

// Turns one picture's header bytes and macroblock records into H.264 CAVLC slice data.
// cavlc_lib_code_frame drives the work: header_pass parses up to the slice header's last bit and
// copies the bytes before it, then each record passes through write_mb_header and write_residual,
// which read from g_mb and write to g_out. This state is shared by the whole library, so one frame
// is coded at a time, and cavlc_lib_setup has to run before a recording's first frame. Parameter
// sets stay known from frame to frame, and failures gather as bits in g_error.
constexpr char kRevision[] = "1399";
constexpr char kRepoPath[] = "svn://dashcam/svn/audio/trunk/CAVLC/ARM_9";

// ---------------------------------------------------------------------------------------------
// Output: bits merged into bytes, emulation prevention inline, the ring wrapped at its limit and
// never written beyond the room the consumer left.

struct bitwriter {
    // Between calls at most 7 bits are pending, so a 32-bit put needs 39 bits at most. Bits
    // already written stay above them and do no harm, because the cast to a byte drops them.
    uint64_t acc;
    int n;             // pending bits in acc
    int zeros;         // zero bytes just written (0 to 2)
    uint8_t* ptr;
    uint8_t* base;
    uint8_t* limit;
    uint8_t* start;
    uint32_t written;  // bytes written since start, emulation prevention included
    uint32_t room;
    // Stays set once a byte was refused: written no longer grows, so all later bytes are refused
    // too.
    bool full;

    // Stores a byte as it is, for header bytes that already carry their emulation prevention. The
    // limit is the ring's last byte, not one past it.
    void raw(uint8_t b) {
        if (written >= room) { full = true; return; }
        *ptr = b;
        ptr = ptr == limit ? base : ptr + 1;
        ++written;
    }
    // After two zero bytes a value of 3 or less would look like a start code or an escape, so a 3
    // goes in between: 00 00 01 is written as 00 00 03 01.
    void byte(uint8_t b) {
        if (zeros >= 2 && b <= 3) {
            raw(3);
            zeros = 0;
        }
        raw(b);
        zeros = b ? 0 : zeros + 1;
    }
    void put(uint32_t v, int len) {  // len <= 32
        // A shift by 32 is undefined for a 32-bit value, so the full-width case skips the mask.
        acc = (acc << len) | (len == 32 ? v : (v & ((1u << len) - 1)));
        n += len;
        while (n >= 8) {
            n -= 8;
            byte(static_cast<uint8_t>(acc >> n));
        }
    }
    // Exp-Golomb: v + 1 in binary, led by one zero fewer than it has bits. For 3 that is 100
    // behind two zeros, 00100. Up to 16 significant bits the whole code fits in a single put;
    // longer ones take two. The value 0xffffffff is not allowed, since v + 1 would wrap to 0.
    void ue(uint32_t v) {
        const uint32_t x = v + 1;
        const int len = 32 - __builtin_clz(x);
        if (len <= 16) put(x, 2 * len - 1);
        else { put(0, len - 1); put(x, len); }
    }
    // Signed values map to 0, 1, -1, 2, -2 in the order of the codes 0, 1, 2, 3, 4.
    void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-v)); }
    uint64_t bits() const { return uint64_t{written} * 8 + static_cast<uint64_t>(n); }
};

// ---------------------------------------------------------------------------------------------
// Header bytes: the header ring read through its wrap, emulation prevention skipped.

struct hdr_reader {
    const uint8_t* start;
    const uint8_t* base;
    const uint8_t* limit;
    uint32_t budget;     // bytes of header data
    uint32_t idx;        // next raw byte
    // Reading past this index sets over and yields zeros, so parsers may run on and test the flag
    // afterwards.
    uint32_t end;        // end of the current NAL unit (raw)
    int zeros;
    uint32_t cur;
    int left;            // unread bits of cur
    uint32_t last_ep;    // raw index of the last emulation prevention byte skipped, or ~0
    bool over;

    // Corrects for one wrap only, so i must stay below the ring's span. In a ring of 0x100 bytes
    // with the header starting at offset 0xc0, index 0x50 reads offset 0x10.
    uint8_t at(uint32_t i) const {
        const uint8_t* p = start + i;
        const uint32_t span = static_cast<uint32_t>(limit - base) + 1;
        if (p > limit) p -= span;
        return *p;
    }
    // Drops the 3 that follows two zeros and returns the byte behind it. Its place is noted in
    // last_ep because header_pass needs to know whether it lies right before the join.
    uint32_t next_byte() {
        if (idx >= end) { over = true; return 0; }
        uint8_t b = at(idx++);
        if (zeros >= 2 && b == 3) {
            last_ep = idx - 1;
            zeros = 0;
            if (idx >= end) { over = true; return 0; }
            b = at(idx++);
        }
        zeros = b ? 0 : zeros + 1;
        return b;
    }
    uint32_t u(int nb) {
        uint32_t v = 0;
        while (nb > 0) {
            if (left == 0) { cur = next_byte(); left = 8; }
            const int take = nb < left ? nb : left;
            v = (v << take) | ((cur >> (left - take)) & ((1u << take) - 1));
            left -= take;
            nb -= take;
        }
        return v;
    }
    // For lz leading zeros the value is 2^lz - 1 plus the next lz bits: 00101 gives 3 + 1 = 4.
    // Past the end the reader returns zeros without end, so the loop also has to stop on over.
    uint32_t ue() {
        int lz = 0;
        while (!u(1)) {
            if (++lz > 31 || over) { over = true; return 0; }
        }
        return lz ? ((1u << lz) - 1 + u(lz)) : 0;
    }
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Raw bits consumed from the start of the header data.
    uint32_t bit_pos() const { return idx * 8 - static_cast<uint32_t>(left); }
};

// ---------------------------------------------------------------------------------------------
// Macroblock records: big-endian 32-bit words, never straddling the ring's limit.

struct mb_reader {
    uint8_t* base;
    uint8_t* limit;
    uint8_t* ptr;
    // Unread bits are kept at the top, so the next one is always bit 63.
    uint64_t cache;
    int valid;
    uint32_t words;     // words taken since the record start

    // The wrap is tested only after a whole word, so the ring's size and every record's start must
    // be multiples of 4.
    uint32_t word() {
        const uint32_t w = (uint32_t{ptr[0]} << 24) | (uint32_t{ptr[1]} << 16) | (uint32_t{ptr[2]} << 8) | ptr[3];
        ptr += 4;
        if (ptr > limit) ptr = base;
        ++words;
        return w;
    }
    // One word is enough to refill: with fewer than 32 bits left, adding 32 gives between 32 and
    // 63.
    uint64_t peek() {  // at least 32 valid bits
        if (valid < 32) {
            cache |= static_cast<uint64_t>(word()) << (32 - valid);
            valid += 32;
        }
        return cache;
    }
    // nb must be 1 to 32; 0 would shift the cache by 64, which is undefined.
    uint32_t u(int nb) {
        const uint32_t v = static_cast<uint32_t>(peek() >> (64 - nb));
        cache <<= nb;
        valid -= nb;
        return v;
    }
    void skip(int nb) { peek(); cache <<= nb; valid -= nb; }
    // Words of the record, the partly read one included.
    uint32_t record_words() const { return words - static_cast<uint32_t>(valid / 32); }
};

struct sps_t {
    uint32_t profile_idc, chroma_format_idc, log2_max_frame_num, pic_order_cnt_type;
    uint32_t log2_max_poc_lsb, delta_pic_order_always_zero_flag, frame_mbs_only_flag;
    uint32_t direct_8x8_inference_flag;
};
struct pps_t {
    uint32_t pic_order_present_flag, num_ref_idx_l0_active_minus1, num_ref_idx_l1_active_minus1;
    uint32_t weighted_pred_flag, weighted_bipred_idc, deblocking_filter_control_present_flag;
    uint32_t redundant_pic_cnt_present_flag, entropy_coding_mode_flag;
};

// The parameter sets and picture size last from one frame to the next, while position and skip run
// restart with each frame. mb_kind is 0 for skipped or direct, 1 for one inter partition, 8 for
// four, 9 for intra 4x4 and 10 for intra 16x16; cbp is what write_residual goes by.
struct lib_ctx {
    uint32_t mb_index, slice_type, skip_run, chroma_format_idc, mb_x, mb_y, cbp, mb_kind;
    uint32_t rate_category, chroma_dc_count, num_ref_idx_l0_active, num_ref_idx_l1_active;
    uint32_t pic_width_in_mbs, pic_height_in_map_units, frame_height_in_mbs, pic_size_in_map_units;
    uint32_t frame_size_in_mbs, bit_depth_y, bit_depth_c, direct_8x8_inference_flag;
    bool sps_seen, pps_seen;
    sps_t sps;
    pps_t pps;
    uint32_t nal_ref_idc, nal_unit_type;
};

lib_ctx g_lib;
bitwriter g_out;
mb_reader g_mb;
// TotalCoeff of the macroblock last coded in each column: rows 0-3 luma, 4-5 chroma.
uint8_t g_nb[CAVLC_MAX_MB_COLS][24];
uint32_t g_error;

// Position (row * 4 + column) of each block index: luma 0-15, Cb 16-19, Cr 20-23.
constexpr uint8_t kBlockPos[24] = {0,  1,  4,  5,  2,  3,  6,  7,  8,  9,  12, 13,
                                   10, 11, 14, 15, 16, 17, 20, 21, 18, 19, 22, 23};

// ---------------------------------------------------------------------------------------------
// Header pass.

bool read_sps(hdr_reader& r) {
    sps_t& s = g_lib.sps;
    s.profile_idc = r.u(8);
    r.u(16);  // constraint flags, reserved bits, level_idc
    r.ue();
    s.chroma_format_idc = 1;
    uint32_t bit_depth_y = 0, bit_depth_c = 0;
    // These profiles carry the chroma format and bit depths in the stream; for others 4:2:0 and 8
    // bits are implied.
    if (s.profile_idc == 100 || s.profile_idc == 110 || s.profile_idc == 122 || s.profile_idc == 144) {
        s.chroma_format_idc = r.ue();
        bit_depth_y = r.ue();
        bit_depth_c = r.ue();
        r.u(1);
        if (r.u(1)) return false;  // scaling matrices are not carried by the records
    }
    const uint32_t l2fn = r.ue();
    s.pic_order_cnt_type = r.ue();
    // Both fields set how much of a slice header is read later, so they are bounded here:
    // log2_max_frame_num ends up between 4 and 16 bits.
    if (l2fn > 12 || s.pic_order_cnt_type > 2) return false;
    s.log2_max_frame_num = l2fn + 4;
    if (s.pic_order_cnt_type == 0) {
        const uint32_t l = r.ue();
        if (l > 12) return false;
        s.log2_max_poc_lsb = l + 4;
    } else if (s.pic_order_cnt_type == 1) {
        s.delta_pic_order_always_zero_flag = r.u(1);
        r.se();
        r.se();
        const uint32_t n = r.ue();
        if (n > 255) return false;
        for (uint32_t i = 0; i < n; ++i) r.se();
    }
    r.ue();   // num_ref_frames
    r.u(1);
    const uint32_t w = r.ue() + 1;
    const uint32_t h = r.ue() + 1;
    s.frame_mbs_only_flag = r.u(1);
    if (!s.frame_mbs_only_flag) r.u(1);
    s.direct_8x8_inference_flag = r.u(1);
    if (r.u(1))
        for (int i = 0; i < 4; ++i) r.ue();
    r.u(1);   // vui_parameters_present_flag
    // The coder writes 4:2:0 8-bit progressive pictures up to the neighbour context's width.
    if (r.over || s.chroma_format_idc != 1 || bit_depth_y || bit_depth_c || !s.frame_mbs_only_flag ||
        w > CAVLC_MAX_MB_COLS || h > 1024)
        return false;
    // The picture size is stored only after every check has passed, so a refused set does not
    // change the macroblock count.
    g_lib.chroma_format_idc = s.chroma_format_idc;
    g_lib.chroma_dc_count = 4;  // 4 x NumC8x8 of 4:2:0
    g_lib.bit_depth_y = bit_depth_y + 8;
    g_lib.bit_depth_c = bit_depth_c + 8;
    g_lib.pic_width_in_mbs = w;
    g_lib.pic_height_in_map_units = h;
    g_lib.frame_height_in_mbs = h * (2 - s.frame_mbs_only_flag);
    g_lib.pic_size_in_map_units = w * h;
    g_lib.frame_size_in_mbs = w * g_lib.frame_height_in_mbs;
    g_lib.direct_8x8_inference_flag = s.direct_8x8_inference_flag;
    return true;
}

bool read_pps(hdr_reader& r) {
    pps_t& p = g_lib.pps;
    r.ue();
    r.ue();
    p.entropy_coding_mode_flag = r.u(1);
    p.pic_order_present_flag = r.u(1);
    const uint32_t groups = r.ue();
    p.num_ref_idx_l0_active_minus1 = r.ue();
    p.num_ref_idx_l1_active_minus1 = r.ue();
    p.weighted_pred_flag = r.u(1);
    p.weighted_bipred_idc = r.u(2);
    r.se();
    r.se();
    r.se();
    p.deblocking_filter_control_present_flag = r.u(1);
    r.u(1);
    p.redundant_pic_cnt_present_flag = r.u(1);
    // Refuses what the writer cannot produce, CABAC entropy coding and more than one slice group,
    // as well as reference counts over 32.
    return !r.over && !p.entropy_coding_mode_flag && groups == 0 && p.num_ref_idx_l0_active_minus1 < 32 &&
           p.num_ref_idx_l1_active_minus1 < 32;
}

// The weights themselves are not used. They are read to move past them, with one entry per active
// reference, so the reference counts must be final by now.
void read_weight_table(hdr_reader& r, uint32_t lists) {
    r.ue();
    if (g_lib.chroma_format_idc) r.ue();
    for (uint32_t l = 0; l < lists; ++l) {
        const uint32_t n = l ? g_lib.num_ref_idx_l1_active : g_lib.num_ref_idx_l0_active;
        for (uint32_t i = 0; i < n && !r.over; ++i) {
            if (r.u(1)) { r.se(); r.se(); }
            if (g_lib.chroma_format_idc && r.u(1))
                for (int j = 0; j < 4; ++j) r.se();
        }
    }
}

// Most fields are read just to reach the header's last bit, where the macroblock data has to join.
// What is kept is the slice type and the reference counts. A field skipped or read twice would
// shift everything behind it.
bool read_slice_header(hdr_reader& r) {
    const sps_t& s = g_lib.sps;
    const pps_t& p = g_lib.pps;
    const uint32_t first_mb = r.ue();
    // Types 5 to 9 mean the same as 0 to 4, with the promise that the whole picture is of that
    // type. After the remainder 0 is P, 1 is B and 2 is I.
    const uint32_t type = r.ue() % 5;
    r.ue();
    r.u(static_cast<int>(s.log2_max_frame_num));
    if (g_lib.nal_unit_type == 5) r.ue();
    if (s.pic_order_cnt_type == 0) {
        r.u(static_cast<int>(s.log2_max_poc_lsb));
        if (p.pic_order_present_flag) r.se();
    } else if (s.pic_order_cnt_type == 1 && !s.delta_pic_order_always_zero_flag) {
        r.se();
        if (p.pic_order_present_flag) r.se();
    }
    if (p.redundant_pic_cnt_present_flag) r.ue();
    if (type == 1) r.u(1);
    g_lib.num_ref_idx_l0_active = p.num_ref_idx_l0_active_minus1 + 1;
    g_lib.num_ref_idx_l1_active = p.num_ref_idx_l1_active_minus1 + 1;
    // The slice may replace the counts from the picture parameter set, but only for types that use
    // references; list 1 has a count of its own only in B slices.
    if (type == 0 || type == 1 || type == 3) {
        if (r.u(1)) {
            g_lib.num_ref_idx_l0_active = r.ue() + 1;
            if (type == 1) g_lib.num_ref_idx_l1_active = r.ue() + 1;
        }
    }
    if (type != 1) g_lib.num_ref_idx_l1_active = 0;
    if (type != 2 && type != 4) {
        for (int l = 0; l < (type == 1 ? 2 : 1); ++l) {
            if (!r.u(1)) continue;
            // Reordering commands run until the value 3. The limit on i ends the loop on damaged
            // data that never supplies it.
            for (int i = 0;; ++i) {
                const uint32_t idc = r.ue();
                if (idc == 3) break;
                if (idc > 3 || i > 32 || r.over) return false;
                r.ue();
            }
        }
    }
    if ((p.weighted_pred_flag && (type == 0 || type == 3)) || (p.weighted_bipred_idc == 1 && type == 1))
        read_weight_table(r, type == 1 ? 2 : 1);
    if (g_lib.nal_ref_idc) {
        if (g_lib.nal_unit_type == 5) {
            r.u(2);
        } else if (r.u(1)) {
            for (int i = 0;; ++i) {
                const uint32_t op = r.ue();
                if (op == 0) break;
                if (op > 6 || i > 66 || r.over) return false;
                // Each marking operation has one operand, apart from 3, which has two, and 5,
                // which has none.
                if (op == 1 || op == 3 || op == 2 || op == 6 || op == 4) r.ue();
                if (op == 3) r.ue();
            }
        }
    }
    r.se();  // slice_qp_delta
    if (type == 3 || type == 4) {
        if (type == 3) r.u(1);
        r.se();
    }
    if (p.deblocking_filter_control_present_flag) {
        // The two filter offsets are absent when the filter is switched off by the value 1.
        if (r.ue() != 1) { r.se(); r.se(); }
    }
    g_lib.slice_type = type;
    // One slice per picture; references the record's 3-bit fields can name.
    return !r.over && first_mb == 0 && type <= 2 && g_lib.num_ref_idx_l0_active <= 6 &&
           g_lib.num_ref_idx_l1_active <= 6;
}

// Returns the header length in bits, 0 when no slice was found.
uint32_t header_pass(cavlc_lib_io& io, uint32_t budget) {
    hdr_reader r{};
    r.start = io.frame_hdr;
    r.base = io.hdr_base;
    r.limit = io.hdr_limit;
    const uint32_t span = static_cast<uint32_t>(io.hdr_limit - io.hdr_base) + 1;
    // A longer budget would read header bytes twice, and at() corrects for one wrap only, so it is
    // cut to the ring's size.
    r.budget = budget < span ? budget : span;
    r.last_ep = ~0u;
    uint32_t i = 0;
    for (;;) {
        // The next start code within the budget.
        uint32_t z = 0;
        bool found = false;
        while (i < r.budget) {
            const uint8_t b = r.at(i++);
            if (b == 1 && z >= 2) { found = true; break; }
            z = b == 0 ? z + 1 : 0;
        }
        // With no slice in the budget the result is 0 without an error bit; cavlc_lib_code_frame
        // then sets enc_error.
        if (!found || i >= r.budget) return 0;
        // The NAL unit runs to the next start code (or the budget).
        uint32_t e = i + 1;
        uint32_t zz = 0;
        for (; e < r.budget; ++e) {
            const uint8_t b = r.at(e);
            // Steps back over the zeros of the start code. If a unit's last byte is at index 19
            // and 00 00 00 01 follows, the 1 is met at 23 with three zeros counted, so the unit
            // ends at 20 and the next search begins there.
            if (b == 1 && zz >= 2) { e -= zz; break; }
            zz = b == 0 ? zz + 1 : 0;
        }
        if (e > r.budget) e = r.budget;
        r.idx = i;
        r.end = i + 1 < e ? e : r.budget;
        r.left = 0;
        r.zeros = 0;
        r.over = false;
        const uint32_t h = r.u(8);
        g_lib.nal_ref_idc = (h >> 5) & 3;
        g_lib.nal_unit_type = h & 0x1f;
        if (g_lib.nal_unit_type == 1 || g_lib.nal_unit_type == 5) {
            r.end = r.budget;
            // The slice header's layout depends on both parameter sets, so it is not parsed until
            // both have been accepted since the last set-up.
            if (!g_lib.sps_seen || !g_lib.pps_seen || !read_slice_header(r)) {
                g_error |= CAVLC_LIB_ERR_HEADER;
                return 0;
            }
            break;
        }
        // Only the first set after cavlc_lib_setup is parsed. Later ones still reach the output
        // but do not change how slices are read, so new parameters need a new set-up.
        if (g_lib.nal_unit_type == 7 && !g_lib.sps_seen) {
            if (!read_sps(r)) {
                g_error |= CAVLC_LIB_ERR_HEADER;
                return 0;
            }
            g_lib.sps_seen = true;
        } else if (g_lib.nal_unit_type == 8 && !g_lib.pps_seen) {
            if (!read_pps(r)) {
                g_error |= CAVLC_LIB_ERR_HEADER;
                return 0;
            }
            g_lib.pps_seen = true;
        }
        i = e;
    }
    // Every whole byte up to the slice header's last bit goes out unchanged; the partly read
    // byte's bits continue in the accumulator.
    const uint32_t bits = r.bit_pos();
    uint32_t whole = bits / 8;
    const int part = static_cast<int>(bits % 8);
    // An emulation prevention byte just before the join is the writer's to decide again.
    const uint32_t copy = whole > 0 && r.last_ep == whole - 1 ? whole - 1 : whole;
    int zeros = 0;
    for (uint32_t k = 0; k < copy; ++k) {
        const uint8_t b = r.at(k);
        g_out.raw(b);
        zeros = b ? 0 : zeros + 1;
    }
    // Hands the count of trailing zeros to the writer, so that emulation prevention also works
    // across the join.
    g_out.zeros = zeros > 2 ? 2 : zeros;
    // The header's remaining bits are the top ones of this byte; they wait in the accumulator for
    // the first macroblock bits.
    if (part) g_out.put(r.at(whole) >> (8 - part), part);
    return bits;
}

// ---------------------------------------------------------------------------------------------
// Macroblock header.

inline void put_ref(uint32_t ref, uint32_t active) {
    // With one active reference nothing is written, as the index can only be 0. With two it is a
    // single inverted bit, 1 for index 0, and with more an Exp-Golomb code.
    if (active == 2) g_out.put(!ref, 1);
    else if (active > 2) g_out.ue(ref);
}

// Moving a field's sign bit up to bit 31 and shifting back extends the sign: 0x7fff in the upper
// field becomes -1.
inline void put_mvd(uint32_t m) {
    g_out.se(static_cast<int32_t>(m << 1) >> 17);       // bits 30..16
    g_out.se(static_cast<int32_t>(m << 20) >> 20);      // bits 11..0
}

// Bits 21 to 16 as a signed 6-bit number, so 0x3f gives -1.
inline int32_t qp_delta(uint32_t w) { return static_cast<int32_t>(w << 10) >> 26; }

// Writes everything ahead of the residual from the record's first word and the mode, reference or
// motion words behind it. It returns false when the record contradicts the slice or names a
// reference that is not active. Bits written up to then stay in the output.
bool write_mb_header(uint32_t w) {
    lib_ctx& c = g_lib;
    const bool s_flag = (w >> 31) & 1;
    const bool b30 = (w >> 30) & 1;
    const bool intra = (w >> 29) & 1;
    c.cbp = (w >> 22) & 0x3f;
    c.rate_category = (w >> 8) & 0xf;
    const uint32_t ref0_l0 = (w >> 4) & 7;
    const uint32_t ref0_l1 = w & 7;
    const bool last = c.mb_index + 1 == c.pic_size_in_map_units;
    const uint32_t st = c.slice_type;
    if (!intra) {
        if (st == 2) return false;
        // Skipped macroblocks are merely counted. The run goes out ahead of the next coded
        // macroblock, or here after the picture's last one, which has no successor to carry it.
        if (s_flag && c.cbp == 0) {
            c.mb_kind = 0;
            ++c.skip_run;
            if (last) {
                g_out.ue(c.skip_run);
                c.skip_run = 0;
            }
            return true;
        }
    }
    if (st != 2) {
        g_out.ue(c.skip_run);
        c.skip_run = 0;
    }
    if (intra) {
        // Intra types are numbered after the inter types of the slice: from 5 in P slices and 23
        // in B slices.
        const uint32_t offset = st == 0 ? 5 : st == 1 ? 23 : 0;
        const uint32_t cpm = (w >> 12) & 3;
        if (b30) {
            c.mb_kind = 10;
            const uint32_t chroma = c.cbp >> 4;
            if (chroma > 2) return false;
            // For intra 16x16 the six cbp bits are divided differently: the low two tell whether
            // luma AC is coded, the middle two hold the prediction mode and the top two the chroma
            // pattern. In a P slice, mode 2 with chroma pattern 1 and AC gives type 5 + 1 + 2 + 4
            // + 12 = 24.
            const bool ac = (w >> 22) & 3;
            g_out.ue(offset + 1 + ((w >> 24) & 3) + 4 * chroma + (ac ? 12 : 0));
            g_out.ue(cpm);
            g_out.se(qp_delta(w));
            // Rebuilt in the usual form, with all four luma bits alike, because write_residual
            // tests them one by one.
            c.cbp = (chroma << 4) | (ac ? 15 : 0);
            return true;
        }
        c.mb_kind = 9;
        g_out.ue(offset);
        for (int k = 0; k < 2; ++k) {
            const uint32_t pw = g_mb.word();
            for (int i = 0; i < 8; ++i) {
                const uint32_t nib = (pw >> (28 - 4 * i)) & 0xf;
                // Bit 3 says that the predicted mode is used, which takes a single 1. Otherwise
                // the nibble already is the syntax: a 0 flag followed by the 3-bit mode.
                if (nib & 8) g_out.put(1, 1);
                else g_out.put(nib, 4);
            }
        }
        g_out.ue(cpm);
        if (c.cbp > 47) return false;
        g_out.ue(cavlc::code_of_cbp[c.cbp][0]);
        if (c.cbp) g_out.se(qp_delta(w));
        return true;
    }
    if (c.cbp > 47) return false;
    const uint32_t n0 = c.num_ref_idx_l0_active, n1 = c.num_ref_idx_l1_active;
    if (st == 0) {
        // A P macroblock flagged as skipped that still has coefficients cannot go out as a skip,
        // so it is written as a 16x16 partition, and its record must carry a motion word.
        if (s_flag || b30) {
            c.mb_kind = 1;
            const uint32_t mv = g_mb.word();
            if (ref0_l0 >= n0) return false;
            g_out.ue(0);
            put_ref(ref0_l0, n0);
            put_mvd(mv);
        } else {
            c.mb_kind = 8;
            const uint32_t sub = g_mb.word();
            uint32_t ref[4] = {ref0_l0, (sub >> 24) & 7, (sub >> 20) & 7, (sub >> 16) & 7};
            uint32_t mv[4];
            for (uint32_t& m : mv) m = g_mb.word();
            // If all four references are 0, mb_type 4 (00101) implies them and the indices are
            // omitted; otherwise mb_type 3 (00100) is used and they follow.
            bool all0 = true;
            for (uint32_t r : ref) {
                if (r >= n0) return false;
                all0 = all0 && r == 0;
            }
            // mb_type and the four sub_mb_type codes of 0 in one write.
            if (all0) g_out.put(0b00101'1111, 9);
            else g_out.put(0b00100'1111, 9);
            if (!all0)
                for (uint32_t r : ref) put_ref(r, n0);
            for (uint32_t m : mv) put_mvd(m);
        }
    } else {  // B slice
        // Direct prediction with coefficients: a record with this flag and a cbp of 0 has already
        // left as a skip.
        if (s_flag) {
            c.mb_kind = 0;
            g_out.ue(0);
        } else if (b30) {
            c.mb_kind = 1;
            // A reference of 6 or 7 means the list is not used, which is why read_slice_header
            // accepts at most six active references.
            const bool l0 = ref0_l0 < 6, l1 = ref0_l1 < 6;
            if (!l0 && !l1) return false;
            const uint32_t mv0 = l0 ? g_mb.word() : 0;
            const uint32_t mv1 = l1 ? g_mb.word() : 0;
            if ((l0 && ref0_l0 >= n0) || (l1 && ref0_l1 >= n1)) return false;
            g_out.ue(l0 && l1 ? 3 : l0 ? 1 : 2);
            if (l0) put_ref(ref0_l0, n0);
            if (l1) put_ref(ref0_l1, n1);
            if (l0) put_mvd(mv0);
            if (l1) put_mvd(mv1);
        } else {
            c.mb_kind = 8;
            const uint32_t sub = g_mb.word();
            // A partition's direct flag is the bit just above its list 0 reference: bit 7 of the
            // first word for partition 0, bits 27, 23 and 19 of the second for the others.
            bool direct[4] = {((w >> 7) & 1) != 0, ((sub >> 27) & 1) != 0, ((sub >> 23) & 1) != 0, ((sub >> 19) & 1) != 0};
            uint32_t r0[4] = {ref0_l0, (sub >> 24) & 7, (sub >> 20) & 7, (sub >> 16) & 7};
            uint32_t r1[4] = {ref0_l1, (sub >> 8) & 7, (sub >> 4) & 7, sub & 7};
            bool u0[4], u1[4];
            for (int i = 0; i < 4; ++i) {
                u0[i] = !direct[i] && r0[i] < 6;
                u1[i] = !direct[i] && r1[i] < 6;
                if ((u0[i] && r0[i] >= n0) || (u1[i] && r1[i] >= n1)) return false;
            }
            // The record holds vectors only for the lists in use, all of list 0 before list 1.
            // Reading one too many or too few would take coefficient bits for motion.
            uint32_t mv0[4] = {}, mv1[4] = {};
            for (int i = 0; i < 4; ++i)
                if (u0[i]) mv0[i] = g_mb.word();
            for (int i = 0; i < 4; ++i)
                if (u1[i]) mv1[i] = g_mb.word();
            // The syntax wants all sub types first, then the references of list 0 and list 1, then
            // the vectors in the same order, hence the separate loops.
            g_out.ue(22);
            for (int i = 0; i < 4; ++i) g_out.ue(u0[i] && u1[i] ? 3 : u0[i] ? 1 : u1[i] ? 2 : 0);
            for (int i = 0; i < 4; ++i)
                if (u0[i]) put_ref(r0[i], n0);
            for (int i = 0; i < 4; ++i)
                if (u1[i]) put_ref(r1[i], n1);
            for (int i = 0; i < 4; ++i)
                if (u0[i]) put_mvd(mv0[i]);
            for (int i = 0; i < 4; ++i)
                if (u1[i]) put_mvd(mv1[i]);
        }
    }
    // Column 1 holds the inter mapping, column 0 the intra one. The quantiser change follows only
    // if something is coded.
    g_out.ue(cavlc::code_of_cbp[c.cbp][1]);
    if (c.cbp) g_out.se(qp_delta(w));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Residual.

struct coeff_list {
    int level[16];
    uint8_t run[16];   // zeros before each coefficient, in scan order
    bool escaped[16];
    int count;
    int used;          // positions up to and including the last coefficient
};

// Reads one block's JPEG codes; false when they break the format.
bool read_block(coeff_list& l, int positions, const cavlc::jpeg_ac_table& t) {
    // A block ends at its end code or as soon as all positions are used. A coefficient in the last
    // position therefore has no end code after it, and looking for one would take bits from the
    // next block.
    l.count = 0;
    l.used = 0;
    int left = positions;
    while (left > 0) {
        const uint64_t c = g_mb.peek();
        const uint32_t top = static_cast<uint32_t>(c >> 48);
        int len, sym;
        // The next 9 bits index a table that resolves short codes in one step, with the length in
        // the entry's high byte and the symbol in the low one. An entry of 0 means the code is
        // longer or invalid.
        const uint16_t f = t.fast[top >> 7];
        if (f) {
            len = f >> 8;
            sym = f & 0xff;
        } else {
            len = 0;
            sym = -1;
            for (int k = 10; k <= 16; ++k) {
                const int32_t code = static_cast<int32_t>(top >> (16 - k));
                // Codes of one length are consecutive numbers, so a range check finds the length
                // and the distance from mincode finds the symbol. A negative maxcode marks a
                // length without codes.
                if (t.maxcode[k] >= 0 && code <= t.maxcode[k] && code >= t.mincode[k]) {
                    len = k;
                    sym = t.sym[t.valptr[k] + code - t.mincode[k]];
                    break;
                }
            }
            if (sym < 0) return false;
        }
        g_mb.skip(len);
        if (sym == cavlc::JPEG_EOB) break;
        int run, level;
        bool esc = false;
        if (sym == cavlc::JPEG_ESC) {
            run = static_cast<int>(g_mb.u(4));
            level = static_cast<int16_t>(g_mb.u(16));
            esc = true;
            if (level == 0) return false;
        } else {
            run = sym >> 4;
            const int size = sym & 15;
            if (size == 0) return false;
            const uint32_t v = g_mb.u(size);
            // JPEG's signed form: a leading 1 means the value itself, a leading 0 a negative one.
            // With size 3, 101 is 5 and 010 is 2 - 7 = -5.
            level = (v >> (size - 1)) ? static_cast<int>(v) : static_cast<int>(v) - ((1 << size) - 1);
        }
        left -= run + 1;
        // Because each coefficient takes at least one position, this check before the store also
        // keeps count within the arrays.
        if (left < 0) return false;  // runs past the block's positions
        l.level[l.count] = level;
        l.run[l.count] = static_cast<uint8_t>(run);
        l.escaped[l.count] = esc;
        ++l.count;
        l.used = positions - left;
    }
    return true;
}

// A level code beyond the 12-bit suffix of level_prefix 15: level_prefix 16 and above, whose
// suffix of level_prefix - 3 bits adds (1 << (level_prefix - 3)) - 4096.
void put_level_escape(int rest) {
    // Prefix 16 covers remainders from 4096 to 12287 in 13 bits, and prefix 17 starts at 12288
    // with 14 bits. A remainder of 5000 is written as prefix 16 with the suffix 904.
    int prefix = 16;
    while (rest - ((1 << (prefix - 3)) - 4096) >= (1 << (prefix - 3))) ++prefix;
    g_out.put(1, prefix + 1);
    g_out.put(static_cast<uint32_t>(rest - ((1 << (prefix - 3)) - 4096)), prefix - 3);
}

void put_level_codes(const coeff_list& l, int t1) {
    const int tc = l.count;
    int suffix_len = (tc > 10 && t1 < 3) ? 1 : 0;
    // Levels are sent from the highest frequency down, starting below the trailing ones.
    for (int k = tc - 1 - t1; k >= 0; --k) {
        const int level = l.level[k];
        // Levels 1, -1, 2, -2 become codes 0, 1, 2, 3.
        int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
        if (k == tc - 1 - t1 && t1 < 3) code -= 2;
        if (suffix_len == 0 && code < 14) {
            g_out.put(1, code + 1);
        } else if (suffix_len == 0 && code < 30) {
            g_out.put(1, 15);
            g_out.put(static_cast<uint32_t>(code - 14), 4);
        } else if (suffix_len > 0 && code < (15 << suffix_len)) {
            // The code's upper part is sent as zeros ended by a 1, its lower suffix_len bits as
            // they are: code 13 with a suffix of 2 gives 0001 and 01.
            g_out.put(1, (code >> suffix_len) + 1);
            g_out.put(static_cast<uint32_t>(code) & ((1u << suffix_len) - 1), suffix_len);
        } else {
            const int rest = code - (suffix_len == 0 ? 30 : (15 << suffix_len));
            if (rest < 4096) {
                g_out.put(1, 16);
                g_out.put(static_cast<uint32_t>(rest), 12);
            } else {
                put_level_escape(rest);
            }
        }
        const int mag = level < 0 ? -level : level;
        // The suffix first becomes at least 1 and is then tested against 3, 6, 12, 24 and 48. A
        // first level of 5 thus moves it from 0 straight to 2. A decoder takes the same steps, so
        // their order matters.
        if (suffix_len == 0) suffix_len = 1;
        if (mag > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
    }
}

// Writes one block as CAVLC; returns TotalCoeff.
int write_block(const coeff_list& l, int nc, int positions) {
    const int tc = l.count;
    int t1 = 0;
    for (int k = tc - 1; k >= 0 && t1 < 3; --k) {
        if (l.escaped[k] || (l.level[k] != 1 && l.level[k] != -1)) break;
        ++t1;
    }
    if (nc >= 8) {
        // From 8 on the token has a fixed length of 6 bits: five coefficients with two trailing
        // ones give 4 * 4 + 2 = 18. The value 3 stands for an empty block.
        g_out.put(tc ? static_cast<uint32_t>(((tc - 1) << 2) | t1) : 3u, 6);
    } else {
        const cavlc::vlc_code& ct = cavlc::coeff_token_tab[cavlc::coeff_token_class(nc)][tc][t1];
        g_out.put(ct.code, ct.len);
    }
    if (tc == 0) return 0;
    uint32_t signs = 0;
    // The signs of the trailing ones go out highest frequency first, a 1 for a negative one.
    for (int k = tc - 1; k >= tc - t1; --k) signs = (signs << 1) | (l.level[k] < 0);
    if (t1) g_out.put(signs, t1);
    if (tc > t1) put_level_codes(l, t1);
    // These are the zeros below the last coefficient. When every position holds a coefficient
    // there can be none, and the count is not written.
    int zeros = l.used - tc;
    if (tc < positions) {
        const cavlc::vlc_code& tz =
            positions == 4 ? cavlc::total_zeros_dc_tab[tc - 1][zeros] : cavlc::total_zeros_tab[tc - 1][zeros];
        g_out.put(tz.code, tz.len);
    }
    // The loop leaves out the lowest coefficient, since its run is whatever zeros remain, and it
    // stops early when none are left.
    for (int k = tc - 1; k > 0 && zeros > 0; --k) {
        const int run = l.run[k];
        const cavlc::vlc_code& rb = cavlc::run_before_tab[(zeros < 7 ? zeros : 7) - 1][run];
        g_out.put(rb.code, rb.len);
        zeros -= run;
    }
    return tc;
}

// Predicts a block's coefficient count from its left and upper neighbours: the rounded mean of
// both, so 3 and 4 give 4, the one that exists, or 0. In chroma rows columns 0 and 1 are Cb and 2
// and 3 are Cr, so the left edge is judged per plane.
inline int nc_at(int pos) {
    const lib_ctx& c = g_lib;
    const uint8_t* cur = g_nb[c.mb_x];
    const int row = pos >> 2, col = pos & 3;
    int na = -1, nb = -1;
    const bool chroma = row >= 4;
    const int first_col = chroma ? (col & 2) : 0;
    if (col > first_col) na = cur[pos - 1];
    else if (c.mb_x > 0) na = g_nb[c.mb_x - 1][pos + (chroma ? 1 : 3)];
    // For the top row this still reads the macroblock above: its bottom row lies 12 entries on in
    // luma, 4 in chroma, and is overwritten later than it is needed here.
    if (row > (chroma ? 4 : 0)) nb = cur[pos - 4];
    else if (c.mb_y > 0) nb = cur[pos + (chroma ? 4 : 12)];
    if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
    return na >= 0 ? na : nb >= 0 ? nb : 0;
}

bool write_residual() {
    lib_ctx& c = g_lib;
    uint8_t* const cur = g_nb[c.mb_x];
    // Even with nothing to write the counts must be cleared, or the right and lower neighbours
    // would predict from the macroblock above this one.
    if (c.mb_kind == 0 && c.cbp == 0) {
        std::memset(cur, 0, 24);
        return true;
    }
    coeff_list l;
    const auto& jl = cavlc::jpeg_ac[0];
    const auto& jc = cavlc::jpeg_ac[1];
    const bool i16 = c.mb_kind == 10;
    // Intra 16x16 always has a luma DC block, even if its cbp is 0. The AC blocks after it then
    // have 15 positions instead of 16.
    if (i16) {
        if (!read_block(l, 16, jl)) return false;
        cur[0] = static_cast<uint8_t>(write_block(l, nc_at(0), 16));
    }
    for (int b8 = 0; b8 < 4; ++b8) {
        const bool coded = (c.cbp >> b8) & 1;
        for (int b4 = 0; b4 < 4; ++b4) {
            const int pos = kBlockPos[b8 * 4 + b4];
            if (!coded) {
                cur[pos] = 0;
                continue;
            }
            const int positions = i16 ? 15 : 16;
            if (!read_block(l, positions, jl)) return false;
            cur[pos] = static_cast<uint8_t>(write_block(l, nc_at(pos), positions));
        }
    }
    const uint32_t chroma = c.cbp >> 4;
    if (chroma > 2) return false;
    if (chroma >= 1) {
        for (int k = 0; k < 2; ++k) {
            // Both chroma DC blocks come before any chroma AC. They use their own token table,
            // chosen by -1, and their counts are not kept for prediction.
            if (!read_block(l, static_cast<int>(c.chroma_dc_count), jc)) return false;
            write_block(l, -1, static_cast<int>(c.chroma_dc_count));
        }
    }
    for (int b = 16; b < 24; ++b) {
        const int pos = kBlockPos[b];
        if (chroma < 2) {
            cur[pos] = 0;
            continue;
        }
        if (!read_block(l, 15, jc)) return false;
        cur[pos] = static_cast<uint8_t>(write_block(l, nc_at(pos), 15));
    }
    return true;
}

} // namespace

void cavlc_lib_setup(cavlc_lib_io& io) {
    std::memset(io.version, 0, sizeof io.version);
    std::memcpy(io.version, kRevision, sizeof kRevision);
    std::memcpy(io.version + 8, kRepoPath, sizeof kRepoPath);
    // Reading starts at the ring's base, so the caller must fill in the ring bounds before the
    // set-up.
    g_mb = mb_reader{io.mb_base, io.mb_limit, io.mb_base, 0, 0, 0};
    io.mb_rp = io.mb_base;
    // Mode 0 of the encode front: forget the parameter sets.
    g_lib.sps_seen = g_lib.pps_seen = false;
    // With a size of 0 no macroblock is coded until a sequence parameter set has been accepted.
    g_lib.pic_size_in_map_units = 0;
}

void cavlc_lib_code_frame(cavlc_lib_io& io, uint32_t hdr_bits) {
    g_error = 0;
    g_out = bitwriter{};
    g_out.ptr = g_out.start = io.out_wp;
    g_out.base = io.out_start;
    g_out.limit = io.out_end;
    g_out.room = io.out_room;
    io.cat_bits[0] = io.cat_bits[1] = io.cat_bits[2] = io.cat_bits[3] = 0;
    io.mb_bytes = 0;
    const uint32_t bits = header_pass(io, hdr_bits / 8);
    io.enc_error = bits == 0;
    lib_ctx& c = g_lib;
    c.mb_index = c.skip_run = c.mb_x = c.mb_y = 0;
    g_mb.base = io.mb_base;
    g_mb.limit = io.mb_limit;
    uint8_t* rec = io.mb_rp;
    const uint32_t ring = static_cast<uint32_t>(io.mb_limit - io.mb_base) + 1;
    // Nothing is coded from parameters the coder refused.
    const uint32_t count = (g_error & CAVLC_LIB_ERR_HEADER) ? 0 : c.pic_size_in_map_units;
    for (uint32_t i = 0; i < count; ++i) {
        // Every record starts on a fresh word; bits left in the last word of the one before are
        // padding and are dropped with the cache.
        g_mb.ptr = rec;
        g_mb.cache = 0;
        g_mb.valid = 0;
        g_mb.words = 0;
        // The count includes pending bits and emulation prevention bytes, so the difference is
        // what this macroblock really added to the stream.
        const uint64_t before = g_out.bits();
        const uint32_t w = g_mb.word();
        if (!write_mb_header(w) || !write_residual()) {
            g_error |= CAVLC_LIB_ERR_RECORD;
            break;
        }
        uint32_t cat = c.rate_category;
        if (cat > 3) {  // a category the bit counts have no place for
            g_error |= CAVLC_LIB_ERR_RECORD;
            cat = 3;
        }
        io.cat_bits[cat] += static_cast<uint32_t>(g_out.bits() - before);
        const uint32_t words = g_mb.record_words();
        io.mb_bytes += words * 4;
        const uint32_t off = static_cast<uint32_t>(rec - io.mb_base) + words * 4;
        rec = io.mb_base + off % ring;
        ++c.mb_index;
        if (++c.mb_x == c.pic_width_in_mbs) { c.mb_x = 0; ++c.mb_y; }
    }
    // The next frame starts on the next 32-byte boundary, past the wrap when the records wrapped.
    const uint32_t rounded = (io.mb_bytes + 31) & ~31u;
    // With 280 record bytes, read from offset 192 of a 256-byte ring, 288 are consumed and the
    // next frame starts at (192 + 288) % 256 = 224.
    const uint32_t off = static_cast<uint32_t>(io.mb_rp - io.mb_base) + rounded;
    io.mb_rp = io.mb_base + off % ring;
    if (bits) {
        // Closes the slice with the stop bit and fills the last byte with zeros; if the stop bit
        // completes a byte, no filling is needed.
        g_out.put(1, 1);
        if (g_out.n) g_out.put(0, 8 - g_out.n);
    }
    if (g_out.full) g_error |= CAVLC_LIB_ERR_ROOM;
    // A picture that did not fit is reported with size 0, although part of it lies in the buffer.
    // Its records were still read to the end, so the read position is right for the next frame.
    io.out_size = (g_error & CAVLC_LIB_ERR_ROOM) ? 0 : g_out.written;
    io.hdr_bytes = (bits + 7) / 8;
    io.slice_type = c.slice_type;
    io.lib_error = g_error;
}
