/*
 * Codes one picture's macroblock records as H.264 CAVLC slice data and wraps them, behind the
 * slice header, into a NAL unit. The header is parsed first, because the picture size and active
 * reference count it yields steer the rest; write_slice_data then takes the records in raster
 * order and sends syntax and residual blocks to one rbsp_writer. Coefficient counts kept along the
 * way choose the tables of later blocks, so blocks must be written in coding order. Malformed
 * records throw bad_records, which the entry point turns into false and a message.
 */
#include "sim/dsp/cavlc_slice_writer.h"

#include "sim/dsp/cavlc_syntax.h"

namespace dsp {
namespace {

using namespace cavlc_syntax;

class bad_records {
public:
    explicit bad_records(std::string w) : what(std::move(w)) {}
    std::string what;
};

// Collects bits most significant first. A partial byte waits in acc_ and is missing from bytes
// until trailing() closes it, so trailing() has to be the last write before bytes is read.
class rbsp_writer {
public:
    void u(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((v >> i) & 1));
            if (++n_ == 8) {
                bytes.push_back(acc_);
                acc_ = 0;
                n_ = 0;
            }
        }
    }
    // Exp-Golomb: len zeros, then v + 1 in len + 1 bits, so 3 becomes 00100. The 64-bit sum keeps
    // the largest v from wrapping to 0.
    void ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        int len = 0;
        while ((x >> (len + 1)) != 0) ++len;
        u(0, len);
        u(x, len + 1);
    }
    void se(int32_t v) { ue(v > 0 ? 2 * static_cast<uint32_t>(v) - 1 : 2 * static_cast<uint32_t>(-static_cast<int64_t>(v))); }
    void vlc(const uint8_t* len, const uint8_t* code, int index) {
        if (len[index] == 0) throw bad_records("no code for a value");
        u(code[index], len[index]);
    }
    void trailing() {
        u(1, 1);
        if (n_) u(0, 8 - n_);
    }
    std::vector<uint8_t> bytes;

private:
    uint8_t acc_ = 0;
    int n_ = 0;
};

// Reads the low bits of v as two's complement and drops the others: with 6 bits, 0x3f becomes 31 -
// 32 = -1.
int32_t sign_extend(uint32_t v, int bits) {
    const uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return static_cast<int32_t>(v ^ m) - static_cast<int32_t>(m);
}

uint32_t cbp_code(uint32_t cbp, bool intra) {
    const uint8_t* t = intra ? kCbpIntra : kCbpInter;
    for (uint32_t k = 0; k < 48; ++k)
        if (t[k] == cbp) return k;
    throw bad_records("coded_block_pattern without a code");
}

// residual_block_cavlc of one block given in scan order; returns its TotalCoeff.
int write_block(rbsp_writer& w, int nc, int positions, const int (&scan)[16]) {
    int level[16], pos[16], total = 0;
    // Levels and runs are coded from the highest frequency down, hence the backward walk; level[0]
    // is the last nonzero coefficient in scan order.
    for (int i = positions - 1; i >= 0; --i)
        if (scan[i]) {
            level[total] = scan[i];
            pos[total++] = i;
        }
    int ones = 0;
    while (ones < total && ones < 3 && (level[ones] == 1 || level[ones] == -1)) ++ones;
    if (nc == -1) {
        if (total > 4) throw bad_records("chroma DC block with more than four coefficients");
        w.vlc(&kChromaDcTokenLen[0][0], &kChromaDcTokenCode[0][0], total * 4 + ones);
    } else if (nc >= 8) {
        // Fixed six bits. Value 3 is free for the empty block because it would otherwise mean one
        // coefficient with three trailing ones.
        w.u(total == 0 ? 3u : static_cast<uint32_t>(((total - 1) << 2) | ones), 6);
    } else {
        const int t = nc < 2 ? 0 : (nc < 4 ? 1 : 2);
        w.vlc(&kTokenLen[t][0][0], &kTokenCode[t][0][0], total * 4 + ones);
    }
    if (total == 0) return 0;
    for (int i = 0; i < ones; ++i) w.u(level[i] < 0 ? 1 : 0, 1);
    int suffix = total > 10 && ones < 3 ? 1 : 0;
    for (int i = ones; i < total; ++i) {
        const int64_t lv = level[i];
        int64_t code = lv > 0 ? 2 * lv - 2 : -2 * lv - 1;
        // With fewer than three trailing ones this level cannot be 1 or -1, so the codes shift
        // down: level 2 goes from 2 to 0.
        if (i == ones && ones < 3) code -= 2;
        int64_t prefix, rest;
        int rest_bits;
        if (suffix == 0 && code < 14) {
            prefix = code;
            rest = 0;
            rest_bits = 0;
        } else if (suffix == 0 && code < 30) {
            prefix = 14;
            rest = code - 14;
            rest_bits = 4;
        } else if (suffix > 0 && code < (int64_t{15} << suffix)) {
            prefix = code >> suffix;
            rest = code & ((1 << suffix) - 1);
            rest_bits = suffix;
        } else {
            prefix = 15;
            rest = code - (suffix == 0 ? 30 : (int64_t{15} << suffix));
            rest_bits = 12;
            if (rest >= 4096) throw bad_records("level beyond the Baseline profile's codes");
        }
        w.u(0, static_cast<int>(prefix));
        w.u(1, 1);
        w.u(static_cast<uint32_t>(rest), rest_bits);
        if (suffix == 0) suffix = 1;
        // Larger levels lengthen the suffix for the next one. A first level of 4 at suffix 0 goes
        // to 1 above and then to 2 here, since 4 exceeds 3.
        if ((lv < 0 ? -lv : lv) > (int64_t{3} << (suffix - 1)) && suffix < 6) ++suffix;
    }
    // Zeros below the last nonzero coefficient. Nonzero positions 0, 2 and 5 give 5 + 1 - 3 = 3,
    // then runs 2 and 1 use them up; a full block leaves none and sends no total.
    int zeros = pos[0] + 1 - total;
    if (total < positions) {
        if (positions == 4) w.vlc(kDcZerosLen[total - 1], kDcZerosCode[total - 1], zeros);
        else w.vlc(kZerosLen[total - 1], kZerosCode[total - 1], zeros);
    }
    for (int i = 0; i + 1 < total && zeros > 0; ++i) {
        const int run = pos[i] - pos[i + 1] - 1;
        const int t = zeros > 6 ? 6 : zeros - 1;
        w.vlc(kRunLen[t], kRunCode[t], run);
        zeros -= run;
    }
    return total;
}

struct mb_words {
    uint32_t w = 0;
    uint32_t extra[6] = {};
};

void need(cavlc_record_reader& r, uint32_t& w) {
    if (!r.word(w)) throw bad_records("records end inside a macroblock");
}

// One active reference needs no index, two take a single inverted bit (index 0 is sent as 1), more
// take Exp-Golomb.
void write_ref(rbsp_writer& w, uint32_t ref, uint32_t refs) {
    if (ref >= refs) throw bad_records("reference index beyond the active references");
    if (refs == 2) w.u(ref ^ 1u, 1);
    else if (refs > 2) w.ue(ref);
}

void write_mvd(rbsp_writer& w, uint32_t motion) {
    w.se(sign_extend(motion >> 16, 15));
    w.se(sign_extend(motion, 12));
}

void write_slice_data(rbsp_writer& w, cavlc_record_reader& r, const cavlc_stream_state& st, const cavlc_slice_head& s) {
    const uint32_t mbs = st.width_mbs * st.height_mbs;
    coeff_counts counts(st.width_mbs, st.height_mbs);
    const bool p_slice = s.type == 0;
    uint32_t skip_run = 0;
    int scan[16];
    std::string why;
    for (uint32_t mb = 0; mb < mbs; ++mb) {
        uint32_t W;
        need(r, W);
        const bool skip_bit = (W >> 31) & 1, one = (W >> 30) & 1, intra = (W >> 29) & 1;
        const uint32_t cbp6 = (W >> 22) & 0x3f;
        const int32_t qpd = sign_extend(W >> 16, 6);
        const uint32_t chroma_mode = (W >> 12) & 3;
        if (!intra && !p_slice) throw bad_records("inter macroblock in an I slice");
        // A skipped macroblock sends nothing itself but lengthens the pending run; its counts stay
        // at the zeros they were built with. With coded blocks the skip bit does not skip, and an
        // inter record goes the 16x16 way below.
        if (!intra && skip_bit && cbp6 == 0) {
            ++skip_run;
            r.end_record();
            continue;
        }
        if (p_slice) {
            w.ue(skip_run);
            skip_run = 0;
        }
        const bool i16 = intra && one;
        uint32_t luma = 0, chroma = 0;
        if (i16) {
            chroma = cbp6 >> 4;
            luma = (cbp6 & 3) ? 15u : 0u;
            if (chroma > 2) throw bad_records("chroma pattern above 2");
            w.ue((p_slice ? 5u : 0u) + 1 + ((cbp6 >> 2) & 3) + 4 * chroma + (luma ? 12 : 0));
            w.ue(chroma_mode);
        } else if (intra) {
            uint32_t pred[2];
            need(r, pred[0]);
            need(r, pred[1]);
            w.ue(p_slice ? 5u : 0u);
            for (int b = 0; b < 16; ++b) {
                const uint32_t code = (pred[b / 8] >> (28 - 4 * (b % 8))) & 15;
                // With bit 3 clear, the four bits already are the zero flag and the three-bit
                // mode.
                if (code & 8) w.u(1, 1);
                else w.u(code, 4);
            }
            w.ue(chroma_mode);
        } else if (skip_bit || one) {
            uint32_t motion;
            need(r, motion);
            w.ue(0);
            write_ref(w, (W >> 4) & 7, s.num_ref_l0);
            write_mvd(w, motion);
        } else {
            uint32_t sub, motion[4];
            need(r, sub);
            for (uint32_t& m : motion) need(r, m);
            const uint32_t ref[4] = {(W >> 4) & 7, (sub >> 24) & 7, (sub >> 20) & 7, (sub >> 16) & 7};
            // Type 4 says that all four references are 0 and sends no indices. With one active
            // reference type 3 is kept, so write_ref still rejects a nonzero index.
            const bool ref0 = s.num_ref_l0 > 1 && !(ref[0] | ref[1] | ref[2] | ref[3]);
            w.ue(ref0 ? 4 : 3);
            for (int i = 0; i < 4; ++i) w.ue(0); // one 8x8 partition each
            if (!ref0)
                for (uint32_t x : ref) write_ref(w, x, s.num_ref_l0);
            for (uint32_t m : motion) write_mvd(w, m);
        }
        if (!i16) {
            luma = cbp6 & 15;
            chroma = cbp6 >> 4;
            if (chroma > 2) throw bad_records("chroma pattern above 2");
            w.ue(cbp_code(cbp6, intra));
        }
        if (i16 || cbp6) {
            if (qpd < -26 || qpd > 25) throw bad_records("mb_qp_delta out of range");
            w.se(qpd);
        } else if (qpd) {
            throw bad_records("mb_qp_delta without coded blocks");
        }
        auto block = [&](int positions, bool chroma_block) {
            if (!r.block(positions, chroma_block, scan, why)) throw bad_records(why);
        };
        if (i16) {
            block(16, false);
            // The DC block borrows block 0's context, and its count is not stored: neighbours see
            // the AC counts.
            write_block(w, counts.nc(mb, 0), 16, scan);
        }
        for (int blk = 0; blk < 16; ++blk) {
            if (!((luma >> (blk / 4)) & 1)) {
                counts.at(mb, blk) = 0;
                continue;
            }
            const int n = i16 ? 15 : 16;
            block(n, false);
            counts.at(mb, blk) = static_cast<uint8_t>(write_block(w, counts.nc(mb, blk), n, scan));
        }
        if (chroma >= 1)
            for (int c = 0; c < 2; ++c) {
                block(4, true);
                write_block(w, -1, 4, scan);
            }
        for (int c = 16; c < 24; ++c) {
            if (chroma < 2) {
                counts.at(mb, c) = 0;
                continue;
            }
            block(15, true);
            counts.at(mb, c) = static_cast<uint8_t>(write_block(w, counts.nc(mb, c), 15, scan));
        }
        r.end_record();
    }
    // Skips at the end of the picture have no macroblock after them to carry the run.
    if (skip_run) w.ue(skip_run);
    if (!r.at_end()) throw bad_records("records past the picture's last macroblock");
}

} // namespace

bool cavlc_stream_from_records(const cavlc_picture_records& pic, cavlc_stream_state& st, std::vector<uint8_t>& au,
                               std::string& error) {
    au.clear();
    cavlc_slice_head head;
    if (!cavlc_read_header(pic.header, st, au, head, error)) return false;
    if (pic.macroblocks != st.width_mbs * st.height_mbs) {
        error = "the records hold " + std::to_string(pic.macroblocks) + " macroblocks, the picture " +
                std::to_string(st.width_mbs * st.height_mbs);
        return false;
    }
    try {
        rbsp_writer w;
        w.u(head.rbsp[0], 8);
        // Bit by bit, because the header may end inside a byte and the first macroblock then goes
        // on in that same byte.
        for (size_t i = 0; i < head.header_bits; ++i) w.u((head.rbsp[1 + i / 8] >> (7 - i % 8)) & 1u, 1);
        cavlc_record_reader r(pic.records);
        write_slice_data(w, r, st, head);
        w.trailing();
        put_nal(au, w.bytes);
    } catch (const bad_records& b) {
        error = b.what;
        return false;
    }
    if (pic.end_of_seq) au.insert(au.end(), {0, 0, 0, 1, 0x0a});
    return true;
}

} // namespace dsp
