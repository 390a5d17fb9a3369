// CAVLD macroblocks: the CAVLC macroblock layer read into the working record, the record's
// header words, and each residual block re-coded from CAVLC into JPEG run/size codes.
#include <array>

#include "src/iav/cavlc_tables.h"
#include "src/iav/cavld_state.h"

namespace cavld {
namespace {

using cavlc::vlc_code;

// A decoding table for a prefix code whose codes have at most 15 leading zeros and at most 6
// bits after the first one: [leading zeros][next 6 bits] = (length << 8) | value, 0 = invalid.
using vlc_lut = std::array<std::array<uint16_t, 64>, 16>;

// Spreads one code over the table entries it is a prefix of, so that read_vlc needs a single
// lookup. Code 00101 (length 5) has two leading zeros and the bits 01 after the first one, so it
// fills entries 16 to 31 of row 2.
constexpr void lut_add(vlc_lut& t, const vlc_code& c, int value) {
    if (c.len == 0) return;
    int lz = 0;
    while (lz < c.len && !((c.code >> (c.len - 1 - lz)) & 1)) ++lz;
    if (lz == c.len) {  // an all-zero code: every longer run of zeros starts with it
        for (int z = lz; z < 16; ++z)
            for (auto& e : t[z]) e = static_cast<uint16_t>((c.len << 8) | value);
        return;
    }
    const int rest = c.len - lz - 1;  // bits after the first one
    const uint32_t bits = c.code & ((1u << rest) - 1);
    const uint32_t first = bits << (6 - rest);
    for (uint32_t j = 0; j < (1u << (6 - rest)); ++j)
        t[lz][first + j] = static_cast<uint16_t>((c.len << 8) | value);
}

// Each value packs TotalCoeff << 2 | TrailingOnes, at most 67, so it fits the low byte of an
// entry. Class 3 stops at four coefficients, the size of a 4:2:0 chroma DC block.
constexpr auto build_coeff_token_luts() {
    std::array<vlc_lut, 4> t{};
    for (int cls = 0; cls < 4; ++cls)
        for (int tc = 0; tc <= 16; ++tc)
            for (int t1 = 0; t1 < 4 && t1 <= tc; ++t1)
                if (!(cls == 3 && tc > 4)) lut_add(t[cls], cavlc::coeff_token_tab[cls][tc][t1], (tc << 2) | t1);
    return t;
}
// Tables 0 to 14 serve blocks of 15 or 16 positions with 1 to 15 coefficients, tables 15 to 17 the
// chroma DC block with 1 to 3. A full block has no total_zeros code and so no table.
constexpr auto build_total_zeros_luts() {
    std::array<vlc_lut, 18> t{};
    for (int tc = 1; tc <= 15; ++tc)
        for (int z = 0; z <= 16 - tc; ++z) lut_add(t[tc - 1], cavlc::total_zeros_tab[tc - 1][z], z);
    for (int tc = 1; tc <= 3; ++tc)
        for (int z = 0; z <= 4 - tc; ++z) lut_add(t[15 + tc - 1], cavlc::total_zeros_dc_tab[tc - 1][z], z);
    return t;
}
// Indexed by the zeros still to place, less one. The seventh table serves every count from 7 up,
// so it can return a run larger than what is left; transcode_block checks for that.
constexpr auto build_run_before_luts() {
    std::array<vlc_lut, 7> t{};
    for (int zl = 1; zl <= 7; ++zl)
        for (int r = 0; r <= (zl < 7 ? zl : 14); ++r) lut_add(t[zl - 1], cavlc::run_before_tab[zl - 1][r], r);
    return t;
}

constexpr auto coeff_token_lut = build_coeff_token_luts();
constexpr auto total_zeros_lut = build_total_zeros_luts();
constexpr auto run_before_lut = build_run_before_luts();

// Reads one code of a table; -1 when the bits hold no code of it.
inline int read_vlc(bitreader& r, const vlc_lut& t) {
    const uint64_t c = r.peek();
    // The builtin is undefined for 0, hence the test; the cap below keeps the row index inside the
    // table.
    int lz = c ? __builtin_clzll(c) : 64;
    if (lz > 15) lz = 15;
    // The shifts drop the zeros and the first one bit, then bring the next six bits down as the
    // column.
    const uint16_t e = t[lz][static_cast<uint32_t>((c << lz) << 1 >> 58)];
    if (!e) return -1;
    r.skip(e >> 8);
    return e & 0xff;
}

inline void put_coeff(outwriter& o, const cavlc::jpeg_ac_table& t, int run, int level) {
    // Levels here are nonzero, so the size is at least 1 and a run of 15 cannot collide with the
    // ZRL symbol (run 15, size 0) that the escape borrows.
    const int size = cavlc::level_size(level);
    if (size > 10) {  // the escape: ZRL's code word, a 4-bit run and a 16-bit level
        // The writer takes at most 32 bits at once, so the escape code word may have at most 12.
        // The run is at most 15 and the level at most 2528 in magnitude, so both fit their fields.
        const int l = t.len[cavlc::JPEG_ESC];
        o.put((static_cast<uint32_t>(t.code[cavlc::JPEG_ESC]) << 20) | (static_cast<uint32_t>(run) << 16) |
                  (static_cast<uint32_t>(level) & 0xffff),
              l + 20);
        return;
    }
    const int sym = (run << 4) | size;
    // JPEG magnitude bits: a negative level is stored as level - 1 in its low bits. With size 2,
    // +3 gives 11, -3 gives 00 and -2 gives 01.
    const uint32_t mag = static_cast<uint32_t>(level > 0 ? level : level - 1) & ((1u << size) - 1);
    o.put((static_cast<uint32_t>(t.code[sym]) << size) | mag, t.len[sym] + size);
}

// Reads one CAVLC residual block and writes it as JPEG codes, highest frequency first.
// Returns TotalCoeff, or -1 when the block is not valid CAVLC.
int transcode_block(state& s, int nc, int positions, const cavlc::jpeg_ac_table& jt) {
    bitreader& r = s.slice_reader;
    int tok;
    // From nC 8 up the token is a fixed six-bit field: 000101 means two coefficients, one of them
    // a trailing one. The value 3 would mean one coefficient with three trailing ones, which is
    // impossible, so it stands for an empty block.
    if (nc >= 8) {
        const uint32_t v = r.u(6);
        if (v == 3) tok = 0;
        else {
            const int tc = static_cast<int>(v >> 2) + 1;
            const int t1 = static_cast<int>(v & 3);
            if (t1 > tc) return -1;
            tok = (tc << 2) | t1;
        }
    } else {
        tok = read_vlc(r, coeff_token_lut[cavlc::coeff_token_class(nc)]);
        if (tok < 0) return -1;
    }
    const int tc = tok >> 2;
    const int t1 = tok & 3;
    outwriter& o = s.out;
    if (tc == 0) {
        o.put(jt.code[cavlc::JPEG_EOB], jt.len[cavlc::JPEG_EOB]);
        return 0;
    }
    // Keeps the first run below from going negative. A 15-position block, for instance, can still
    // read a token for 16 coefficients.
    if (tc > positions) return -1;
    int level[16];
    int i = 0;
    // Levels arrive highest frequency first. Trailing ones carry only a sign bit, and they come
    // before the levels with a prefix.
    for (; i < t1; ++i) level[i] = r.u1() ? -1 : 1;
    int suffix_len = (tc > 10 && t1 < 3) ? 1 : 0;
    for (; i < tc; ++i) {
        const uint64_t c = r.peek();
        const int prefix = c ? __builtin_clzll(c) : 64;
        if (prefix > 15) return -1;  // beyond Baseline's level_prefix
        r.skip(prefix + 1);
        // Without a suffix length, prefix 14 carries four extra bits and covers codes 14 to 29.
        // Prefix 15 then starts at 15 + 15 = 30, so the two ranges join without a gap.
        int code = (prefix < 15 ? prefix : 15) << suffix_len;
        if (prefix == 14 && suffix_len == 0) code += static_cast<int>(r.u(4));
        else if (prefix == 15) code += static_cast<int>(r.u(12)) + (suffix_len == 0 ? 15 : 0);
        else if (suffix_len) code += static_cast<int>(r.u(suffix_len));
        // With fewer than three trailing ones, the next level cannot be +1 or -1, or it would have
        // been counted as one. The code skips those two values: code 0 becomes 2, which is level
        // +2.
        if (i == t1 && t1 < 3) code += 2;
        // Even codes are positive and odd ones negative: 0, 1, 2, 3 give +1, -1, +2, -2. The
        // magnitude is never 0.
        const int v = (code + 2) >> 1;
        level[i] = (code & 1) ? -v : v;
        // The order matters: a first level above 3 moves the suffix length from 0 to 1 and then
        // straight to 2. Later steps come above 6, 12, 24 and 48, up to length 6.
        if (suffix_len == 0) suffix_len = 1;
        if ((v > (3 << (suffix_len - 1))) && suffix_len < 6) ++suffix_len;
    }
    int zeros = 0;
    if (tc < positions) {
        const int z = read_vlc(r, total_zeros_lut[positions == 4 ? 15 + tc - 1 : tc - 1]);
        // The 16-position tables also serve 15-position blocks, where one coefficient with 15
        // zeros would decode but does not fit.
        if (z < 0 || z + tc > positions) return -1;
        zeros = z;
    }
    // run 0: positions above the highest coefficient; then each run_before.
    int run = positions - tc - zeros;
    // The run_before read after a coefficient is the run of the next lower one. With 16 positions,
    // 3 coefficients and 2 zeros, the first run is 11; run_before values 1 and 0 then give runs 1
    // and 0 and leave one zero.
    for (int k = 0; k < tc; ++k) {
        put_coeff(o, jt, run, level[k]);
        if (k == tc - 1) break;
        run = 0;
        if (zeros > 0) {
            run = read_vlc(r, run_before_lut[(zeros < 7 ? zeros : 7) - 1]);
            if (run < 0 || run > zeros) return -1;
            zeros -= run;
        }
    }
    // Zeros left over lie below the last coefficient, so the block has to be closed. When none are
    // left, the coefficients reach position 0 and no end code is written.
    if (zeros > 0) o.put(jt.code[cavlc::JPEG_EOB], jt.len[cavlc::JPEG_EOB]);
    return r.over ? -1 : tc;
}

// nC of a luma block at (x, y) in 4x4 units, from the TotalCoeff context.
inline int luma_nc(const state& s, const uint8_t* cur, int x, int y) {
    // -1 marks a neighbour outside the picture. Inside the macroblock the counts stored so far are
    // used; across its border it is column 3 of the left macroblock or row 3 of the one above.
    // Counts 3 and 4 average to 4, rounded up.
    int na = -1, nb = -1;
    if (x > 0) na = cur[x - 1 + 4 * y];
    else if (s.mb_x > 0) na = (cur - 16)[3 + 4 * y];
    if (y > 0) nb = cur[x + 4 * (y - 1)];
    else if (s.mb_y > 0) nb = (cur - 16 * size_t{s.pic_width_in_mbs})[x + 12];
    if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
    return na >= 0 ? na : nb >= 0 ? nb : 0;
}

inline int chroma_nc(const state& s, const uint8_t* cur, int c, int x, int y) {
    // The same rule on 2x2 blocks, with each chroma component reading only its own four counts:
    // column 1 of the left macroblock, row 1 of the one above.
    int na = -1, nb = -1;
    if (x > 0) na = cur[c * 4 + 2 * y];
    else if (s.mb_x > 0) na = (cur - 8)[c * 4 + 1 + 2 * y];
    if (y > 0) nb = cur[c * 4 + x];
    else if (s.mb_y > 0) nb = (cur - 8 * size_t{s.pic_width_in_mbs})[c * 4 + x + 2];
    if (na >= 0 && nb >= 0) return (na + nb + 1) >> 1;
    return na >= 0 ? na : nb >= 0 ? nb : 0;
}

// Indexed by (mb_type - 1) / 4: the low four bits cover luma, all or none, and the upper bits hold
// the chroma value 0 to 2. For mb_type 14, t is 13, giving prediction mode 1 and cbp 15.
constexpr uint8_t kI16Cbp[6] = {0, 16, 32, 15, 31, 47};

bool fits(int32_t v, int bits) { return v >= -(1 << (bits - 1)) && v < (1 << (bits - 1)); }

} // namespace

// Reads the macroblock's syntax up to its residual, which transcode_residual must read next from
// the same reader. Bad values set CAVLD_ERR_SYNTAX before the false return; forms the record
// cannot hold return false without setting a flag here.
bool parse_mb(state& s) {
    bitreader& r = s.slice_reader;
    mb_rec& m = s.mb;
    m = mb_rec{};
    m.top_edge = s.mb_y == 0;
    m.left_edge = s.mb_x == 0;
    uint32_t mb_type;
    if (s.slice_type == 0) {
        // A run is read once and used up over several calls. A run of 2 makes this call and the
        // next return skips; the third finds 0, resets it to -1 and parses a coded macroblock.
        if (s.skip_run < 0) {
            const uint32_t run = r.ue();
            // A run may reach exactly the end of the picture but not beyond it.
            if (r.over || run > s.pic_size_in_mbs - s.mb_addr) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
            s.skip_run = static_cast<int32_t>(run);
        }
        if (s.skip_run > 0) {
            --s.skip_run;
            m.kind = 0;
            m.skip_marker = 1;
            m.l0_flag[0] = m.l0_flag[1] = m.l0_flag[2] = m.l0_flag[3] = 1;
            return true;
        }
        s.skip_run = -1;
        mb_type = r.ue();
        if (mb_type < 5) {
            if (mb_type == 0) {
                m.kind = 1;
            } else if (mb_type == 3 || mb_type == 4) {
                m.kind = 8;
            } else {
                return false;  // 16x8 and 8x16 partitions have no record form
            }
        } else {
            // Intra types in a P slice are numbered from 5, so this maps them to I-slice
            // numbering. The kind is still 0 at that point, which is what sends them to the intra
            // branch.
            mb_type -= 5;
        }
        if (m.kind == 0) goto intra;
        m.l0_flag[0] = m.l0_flag[1] = m.l0_flag[2] = m.l0_flag[3] = 1;
        {
            const int parts = m.kind == 1 ? 1 : 4;
            if (m.kind == 8) {
                for (int i = 0; i < 4; ++i)
                    if (r.ue() != 0) return false;  // sub-8x8 partitions have no record form
            }
            // This type implies reference 0 for all four partitions and has no index in the
            // stream.
            const bool ref0 = mb_type == 4;
            const uint32_t nref = s.num_ref_idx_l0_active;
            for (int i = 0; i < parts; ++i) {
                uint32_t ref = 0;
                // With two references the index is a single inverted bit: 1 means 0 and 0 means 1.
                // With one reference nothing is coded.
                if (nref > 1 && !ref0) ref = nref == 2 ? !r.u1() : r.ue();
                if (ref >= nref || ref > 5) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
                m.ref_idx_l0[i] = static_cast<uint8_t>(ref);
            }
            // The stream holds all reference indices before the first motion difference, so the
            // two loops cannot be merged.
            for (int i = 0; i < parts; ++i) {
                m.mvd_x[i] = r.se();
                m.mvd_y[i] = r.se();
                // The record's motion word holds 15 and 12 bits.
                if (!fits(m.mvd_x[i], 15) || !fits(m.mvd_y[i], 12)) return false;
            }
            const uint32_t code = r.ue();
            if (code > 47) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
            m.cbp = cavlc::cbp_of_code[code][1];
        }
        goto qp;
    } else {
        mb_type = r.ue();
    }
intra:
    if (mb_type == 0) {
        m.kind = 9;
        // Four bits per 4x4 block, the first in the top nibble: 8 when the predicted mode is used,
        // else the three-bit remainder. Bits 1, 0 101, 1, 1 give 0x8588.
        for (int b8 = 0; b8 < 4; ++b8) {
            uint16_t w = 0;
            for (int k = 0; k < 4; ++k) {
                const uint32_t nib = r.u1() ? 8u : r.u(3);
                w = static_cast<uint16_t>((w << 4) | nib);
            }
            m.pred_codes[b8] = w;
        }
    } else if (mb_type <= 24) {
        m.kind = 10;
        const uint32_t t = mb_type - 1;
        m.intra16x16_pred_mode = static_cast<uint8_t>(t % 4);
        m.cbp = kI16Cbp[t / 4];
    } else {
        return false;  // I_PCM and beyond
    }
    {
        const uint32_t cpm = r.ue();
        if (cpm > 3) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
        m.intra_chroma_pred_mode = static_cast<uint8_t>(cpm);
    }
    if (m.kind == 9) {
        const uint32_t code = r.ue();
        if (code > 47) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
        m.cbp = cavlc::cbp_of_code[code][0];
    }
qp:
    // Intra 16x16 carries the delta even with cbp 0, because its luma DC block is coded
    // regardless.
    if (m.cbp || m.kind == 10) {
        const int32_t d = r.se();
        if (d < -26 || d > 25) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
        m.mb_qp_delta = static_cast<int8_t>(d);
    }
    // Reads past the end yield zeros and leave the flag set, so this one test covers the fields
    // above.
    if (r.over) { s.picture_errors |= CAVLD_ERR_SYNTAX; return false; }
    // Only a true P_Skip is marked: a coded 16x16 macroblock with zero motion difference
    // predicts its motion differently from a skip at picture and partition edges.
    m.skip_marker = m.kind == 0;
    return true;
}

// Writes whole words around the bit accumulator, which therefore has to be empty; end_mb sees to
// that after each macroblock.
void put_mb_header(state& s) {
    const mb_rec& m = s.mb;
    const bool intra = m.kind >= 9;
    uint32_t w = 0;
    if (m.skip_marker) w |= 1u << 31;
    if (m.kind == 0 || m.kind == 1 || m.kind == 10) w |= 1u << 30;
    if (intra) w |= 1u << 29;
    if (s.mb_addr + 1 == s.pic_size_in_mbs) w |= 1u << 28;
    // Both layouts keep the chroma value in bits 26 and 27. Intra 16x16 needs one bit for luma,
    // which frees bits 24 and 25 for its prediction mode.
    if (m.kind == 10) {
        w |= static_cast<uint32_t>(m.cbp >> 4) << 26;
        w |= static_cast<uint32_t>(m.intra16x16_pred_mode) << 24;
        if (m.cbp & 15) w |= 1u << 22;
    } else {
        w |= static_cast<uint32_t>(m.cbp) << 22;
    }
    w |= (static_cast<uint32_t>(m.mb_qp_delta) & 0x3f) << 16;
    if (m.left_edge) w |= 1u << 15;
    if (m.top_edge) w |= 1u << 14;
    if (intra) w |= static_cast<uint32_t>(m.intra_chroma_pred_mode) << 12;
    // 6 stands for intra; parse_mb admits inter references only up to 5, so the two stay distinct.
    const uint32_t ref = intra ? 6u : (m.l0_flag[0] ? m.ref_idx_l0[0] : 0u);
    w |= (ref > 6 ? 6u : ref) << 4;
    // The leading word keeps the kind, edge and reference bits but clears cbp, QP delta and chroma
    // mode, which appear only in the closing word.
    const uint32_t p = w & ~0x0fff3f08u;
    auto motion = [&](int i) {
        return ((static_cast<uint32_t>(m.mvd_x[i]) & 0x7fff) << 16) | (static_cast<uint32_t>(m.mvd_y[i]) & 0xfff);
    };
    outwriter& o = s.out;
    if ((m.skip_marker && !intra) || m.kind == 10) {
        o.word(w);
    } else if (m.kind == 9) {
        o.word(p);
        o.word((static_cast<uint32_t>(m.pred_codes[0]) << 16) | m.pred_codes[1]);
        o.word((static_cast<uint32_t>(m.pred_codes[2]) << 16) | m.pred_codes[3]);
        o.word(w);
    } else if (m.kind == 1) {
        o.word(p);
        o.word(motion(0));
        o.word(w);
    } else {
        o.word(p);
        auto ref = [&](int i) { return static_cast<uint32_t>(m.ref_idx_l0[i] > 6 ? 6 : m.ref_idx_l0[i]); };
        o.word((ref(1) << 24) | (ref(2) << 20) | (ref(3) << 16));
        for (int i = 0; i < 4; ++i) o.word(motion(i));
        o.word(w);
    }
}

// Follows the stream order: Intra 16x16 DC, luma, chroma DC, chroma AC. Counts are stored only for
// coded blocks, so the TotalCoeff arrays must hold zeros for the others before their neighbours
// read them.
bool transcode_residual(state& s) {
    const mb_rec& m = s.mb;
    uint8_t* const luma = s.tc_luma + size_t{s.mb_addr} * 16;
    uint8_t* const chroma = s.tc_chroma + size_t{s.mb_addr} * 8;
    if (m.kind == 0) return true;
    const auto& jl = cavlc::jpeg_ac[0];
    const auto& jc = cavlc::jpeg_ac[1];
    const bool i16 = m.kind == 10;
    // The DC count is not stored; neighbours see only the AC counts. Those AC blocks have 15
    // positions, as DC is already sent.
    if (i16 && transcode_block(s, luma_nc(s, luma, 0, 0), 16, jl) < 0) return false;
    for (int b8 = 0; b8 < 4; ++b8) {
        if (!((m.cbp >> b8) & 1)) continue;
        for (int b4 = 0; b4 < 4; ++b4) {
            const int blk = b8 * 4 + b4;
            const int x = cavlc::blk_x(blk), y = cavlc::blk_y(blk);
            const int tc = transcode_block(s, luma_nc(s, luma, x, y), i16 ? 15 : 16, jl);
            if (tc < 0) return false;
            luma[x + 4 * y] = static_cast<uint8_t>(tc);
        }
    }
    const int cp = m.cbp >> 4;
    if (cp >= 1) {
        // nC -1 selects the chroma DC token table, so no neighbour is consulted.
        for (int c = 0; c < 2; ++c)
            if (transcode_block(s, -1, static_cast<int>(s.chroma_dc_count), jc) < 0) return false;
    }
    if (cp == 2) {
        for (int c = 0; c < 2; ++c)
            for (int b = 0; b < 4; ++b) {
                const int x = b & 1, y = b >> 1;
                const int tc = transcode_block(s, chroma_nc(s, chroma, c, x, y), 15, jc);
                if (tc < 0) return false;
                chroma[c * 4 + b] = static_cast<uint8_t>(tc);
            }
    }
    return true;
}

// Pads with one bits to a word boundary, as JPEG does: 13 pending bits get 19 ones. Nothing is
// added when the last code ended on a boundary.
void end_mb(state& s) { s.out.fill_word(true); }

void end_picture(state& s) {
    outwriter& o = s.out;
    while ((o.p - o.mb_start) % 8) o.word(0);
    // The byte count includes the zero padding to eight words. It straddles two words: 96 bytes
    // leave 0x3b000000 in the first and 0x60 in the top byte of the second, whose low 24 bits are
    // kept. Once words have been dropped the count would be wrong, so the fields stay untouched.
    const uint32_t size = static_cast<uint32_t>(o.p - o.mb_start) * 4;
    if (!o.full) {
        o.size_field[0] = 0x3b000000 | (size >> 8);
        o.size_field[1] = (size << 24) | (o.size_field[1] & 0x00ffffff);
    }
    // Both trailers are 16 words long, including the two words written last.
    if (o.end_of_seq) {
        o.word(0x00000001);
        o.word(0x0a000000);
        for (int i = 0; i < 12; ++i) o.word(0);
    } else {
        for (int i = 0; i < 14; ++i) o.word(0);
    }
    o.word(0x00000001);
    o.word(0x00000000);
}

// After the last macroblock only the rbsp trailing bits may remain.
bool trailing_ok(state& s) {
    bitreader& r = s.slice_reader;
    if (r.over) return false;
    // The rest must be a one bit followed by zeros, within eight bits: with three bits left, only
    // 100 passes. A whole extra byte means the macroblocks did not use up the slice.
    const uint32_t left = static_cast<uint32_t>(r.end - r.begin) * 8 - r.bits_read();
    if (left == 0 || left > 8) return false;
    return r.u(static_cast<int>(left)) == (1u << (left - 1));
}

} // namespace cavld
