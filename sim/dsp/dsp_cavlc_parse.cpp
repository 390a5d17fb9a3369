// Reads the model encoder's CAVLC slices (H.264 clauses 7.3.4, 7.3.5, 9.1, 9.2) into the
// encode-side macroblock records. The variable-length tables are kept as (length, code) pairs
// and matched bit by bit: the model reads a picture once, speed is not its concern here.
#include "sim/dsp/dsp_cavlc_parse.h"

#include <array>
#include <vector>

#include "sim/dsp/cavlc_syntax.h"

namespace dsp {
namespace {

using namespace cavlc_syntax;

// Carries the reason from wherever parsing stops up to the two public functions, which catch it,
// copy the text into error and return false. It keeps just the pointer, so the text must outlive
// the throw; the callers here pass string literals.
class bad_stream {
public:
    explicit bad_stream(const char* w) : what(w) {}
    const char* what;
};

// Reads bits from the top of each byte down. The span is not owned, so its bytes must outlive the
// reader. They must already be unescaped and start after the NAL header byte, so pos_ counts from
// there.
class rbsp_reader {
public:
    explicit rbsp_reader(std::span<const uint8_t> b) : b_(b) {}
    uint32_t bit() {
        if (pos_ >= b_.size() * 8) throw bad_stream("the unit ends inside a syntax element");
        const uint32_t v = (b_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Counts the leading zeros z, then adds z more bits to 2^z - 1. The bits 00101 give z = 2 and
    // 3 + 1 = 4. With z held to 31 the largest result is 2^32 - 2, so a caller may add 1 without
    // wrapping.
    uint32_t ue() {
        int z = 0;
        while (bit() == 0)
            if (++z > 31) throw bad_stream("Exp-Golomb code out of range");
        return static_cast<uint32_t>((uint64_t{1} << z) - 1 + u(z));
    }
    // Odd codes map to positive values and even ones to zero or negative: 1, 2, 3, 4 become 1, -1,
    // 2, -2.
    int32_t se() {
        const uint32_t k = ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }
    // Index of the (len, code) entry the next bits match, among count entries.
    int match(const uint8_t* len, const uint8_t* code, int count) {
        // The code grows by one bit per round and is compared only with entries of that length, so
        // short codes are tried first. An entry of length 0 can never match, which lets a table
        // mark impossible combinations that way.
        uint32_t v = 0;
        for (int l = 1; l <= 16; ++l) {
            v = (v << 1) | bit();
            for (int i = 0; i < count; ++i)
                if (len[i] == l && code[i] == v) return i;
        }
        throw bad_stream("variable-length code not in its table");
    }
    size_t pos() const { return pos_; }
    // last ends up one past the final set bit. If that bit is the one at pos_, it is the stop bit
    // and the answer is false; the answer is also false when no set bit is left.
    bool more_data() const {
        // More data unless only the stop bit and zero bits remain.
        size_t last = b_.size() * 8;
        while (last > pos_ && ((b_[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1) == 0) --last;
        return last > pos_ + 1;
    }

private:
    std::span<const uint8_t> b_;
    size_t pos_ = 0;
};

// Drops the 3 of each 0 0 3 sequence. The zero count restarts there, so 0 0 3 0 0 3 becomes four
// zeros. The first byte is never dropped, so a unit that is not empty stays not empty.
std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
    std::vector<uint8_t> r;
    int zeros = 0;
    for (uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        r.push_back(b);
        zeros = b ? 0 : zeros + 1;
    }
    return r;
}

void read_sps(rbsp_reader& r, cavlc_stream_state& st) {
    const uint32_t profile = r.u(8);
    r.u(16); // constraint flags, reserved bits, level
    r.ue();
    // These profiles carry chroma format and bit depth fields at this point. Read on as Baseline
    // or Main, those fields would be taken for the frame number length and everything after would
    // be out of step.
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128)
        throw bad_stream("not a Baseline/Main sequence parameter set");
    st.log2_max_frame_num = r.ue() + 4;
    st.poc_type = r.ue();
    if (st.poc_type == 0) st.log2_max_poc_lsb = r.ue() + 4;
    else if (st.poc_type == 1) throw bad_stream("picture order count type 1");
    // Both values are later used as bit counts for fields of the slice header, so they are bounded
    // before anything relies on them.
    if (st.log2_max_frame_num > 16 || st.log2_max_poc_lsb > 16) throw bad_stream("frame number field out of range");
    r.ue();  // num_ref_frames
    r.u(1);  // gaps
    st.width_mbs = r.ue() + 1;
    st.height_mbs = r.ue() + 1;
    if (!r.u(1)) throw bad_stream("field coding");
    if (st.width_mbs > CAVLC_MAX_WIDTH_MBS || st.height_mbs > 4096) throw bad_stream("picture too large");
    st.sps = true;
}

// The fields kept in st decide which optional parts a slice header has. The others are read to
// stay in step, or refused where the slice parser has no branch for them.
void read_pps(rbsp_reader& r, cavlc_stream_state& st) {
    r.ue();
    r.ue();
    if (r.u(1)) throw bad_stream("CABAC");
    st.poc_present = r.u(1);
    if (r.ue() != 0) throw bad_stream("slice groups");
    st.num_ref_l0 = r.ue() + 1;
    r.ue();
    if (r.u(1) || r.u(2)) throw bad_stream("weighted prediction");
    r.se();
    r.se();
    r.se();
    st.deblock_control = r.u(1);
    r.u(1);
    st.redundant_present = r.u(1);
    if (r.more_data()) throw bad_stream("high-profile picture parameter set");
    st.pps = true;
}

struct slice_info {
    uint32_t type = 0; // 0 P, 2 I
    uint32_t num_ref_l0 = 1;
    size_t header_bits = 0;
};

// Little of the header is kept, but each field has to be consumed in order: header_bits is where
// the slice data begins, and one field misjudged as present or absent shifts everything after it.
slice_info read_slice_header(rbsp_reader& r, const cavlc_stream_state& st, uint32_t nal_type, uint32_t ref_idc) {
    slice_info s;
    if (r.ue() != 0) throw bad_stream("more than one slice");
    s.type = r.ue() % 5;
    if (s.type != 0 && s.type != 2) throw bad_stream("slice type outside P and I");
    r.ue();
    r.u(static_cast<int>(st.log2_max_frame_num));
    if (nal_type == 5) r.ue();
    if (st.poc_type == 0) {
        r.u(static_cast<int>(st.log2_max_poc_lsb));
        if (st.poc_present) r.se();
    }
    if (st.redundant_present) r.ue();
    s.num_ref_l0 = st.num_ref_l0;
    if (s.type == 0) {
        if (r.u(1)) s.num_ref_l0 = r.ue() + 1;
        // Checked outside the override branch, so a default count from the picture parameter set
        // is bounded too.
        if (s.num_ref_l0 > 16) throw bad_stream("reference count out of range");
        if (r.u(1))
            for (uint32_t n = 0;; ++n) {
                const uint32_t idc = r.ue();
                if (idc == 3) break;
                if (idc > 2 || n > 32) throw bad_stream("bad reordering");
                r.ue();
            }
    }
    if (ref_idc) {
        if (nal_type == 5) r.u(2);
        else if (r.u(1))
            for (uint32_t n = 0;; ++n) {
                const uint32_t op = r.ue();
                if (op == 0) break;
                if (op > 6 || n > 64) throw bad_stream("bad reference marking");
                // Operation 3 has two operands and so passes both this test and the last one;
                // operation 5 has none.
                if (op == 1 || op == 3) r.ue();
                if (op == 2) r.ue();
                if (op == 3 || op == 6 || op == 4) r.ue();
            }
    }
    r.se(); // slice_qp_delta
    if (st.deblock_control && r.ue() != 1) {
        r.se();
        r.se();
    }
    s.header_bits = r.pos();
    return s;
}


// One residual block (clause 7.3.5.3.2 with 9.2): its coefficients in scan order and TotalCoeff.
int read_block(rbsp_reader& r, int nc, int positions, int (&scan)[16]) {
    // The whole array is cleared, whatever positions is, so nothing of the previous block remains
    // and an early return for an empty block leaves zeros.
    for (int& c : scan) c = 0;
    int total, ones;
    if (nc == -1) {
        // The tables are flattened with four entries per total, so the index holds both numbers:
        // 13 means 3 coefficients, 1 of them a trailing one.
        const int k = r.match(&kChromaDcTokenLen[0][0], &kChromaDcTokenCode[0][0], 20);
        total = k / 4;
        ones = k % 4;
    } else if (nc >= 8) {
        // Busy neighbourhoods use a fixed 6-bit code: 5 gives a total of 2 with 1 trailing one.
        // The value 3 would mean 1 coefficient with 3 trailing ones, which cannot be, so it stands
        // for an empty block.
        const uint32_t v = r.u(6);
        if (v == 3) total = ones = 0;
        else {
            total = static_cast<int>(v >> 2) + 1;
            ones = static_cast<int>(v & 3);
        }
    } else {
        const int t = nc < 2 ? 0 : (nc < 4 ? 1 : 2);
        const int k = r.match(&kTokenLen[t][0][0], &kTokenCode[t][0][0], 68);
        total = k / 4;
        ones = k % 4;
    }
    // The later table indexes and writes to scan rely on this bound, for instance when a
    // 15-position block announces 16 coefficients.
    if (ones > total || total > positions) throw bad_stream("coeff_token outside the block");
    if (total == 0) return 0;
    int level[16];
    int suffix = total > 10 && ones < 3 ? 1 : 0;
    for (int i = 0; i < total; ++i) {
        if (i < ones) {
            level[i] = r.bit() ? -1 : 1;
            continue;
        }
        int prefix = 0;
        while (r.bit() == 0)
            if (++prefix > 24) throw bad_stream("level_prefix out of range");
        // Prefix and suffix form a code whose lowest bit is the sign. Prefix 2 with a 1-bit suffix
        // of 1 gives 5, which is level -3; a suffix bit of 0 gives 4, which is level 3.
        int code = (prefix < 15 ? prefix : 15) << suffix;
        int size = suffix;
        if (prefix == 14 && suffix == 0) size = 4;
        if (prefix >= 15) size = prefix - 3;
        if (size > 0) code += static_cast<int>(r.u(size));
        if (prefix >= 15 && suffix == 0) code += 15;
        // Prefix 15 has 12 suffix bits and covers 4096 codes, so prefix 16 must start 4096 higher:
        // 8192 - 4096.
        if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
        // With fewer than three trailing ones, the next level cannot be 1 or -1, or it would have
        // been counted among them. The code skips those two values, so 0 here means level 2.
        if (i == ones && ones < 3) code += 2;
        level[i] = (code % 2 == 0) ? (code + 2) >> 1 : (-code - 1) >> 1;
        // This step comes before the threshold test, so a first level above 3 in size moves the
        // suffix length from 0 straight to 2.
        if (suffix == 0) suffix = 1;
        if ((level[i] < 0 ? -level[i] : level[i]) > (3 << (suffix - 1)) && suffix < 6) ++suffix;
    }
    int zeros = 0;
    if (total < positions) {
        if (positions == 4) {
            const int t = total - 1;
            zeros = r.match(kDcZerosLen[t], kDcZerosCode[t], 5 - total);
        } else {
            const int t = total - 1;
            zeros = r.match(kZerosLen[t], kZerosCode[t], 17 - total);
        }
    }
    if (total + zeros > positions) throw bad_stream("total_zeros past the block");
    // Coefficients arrive from the highest position down. With 3 coefficients and 2 zeros, the
    // first goes to 4; a run of 1 puts the next at 2, a run of 0 the last at 1. The last run is
    // not coded: it is whatever zeros remain.
    int at = total + zeros - 1;
    for (int i = 0; i < total; ++i) {
        scan[at] = level[i];
        int run = 0;
        if (i < total - 1 && zeros > 0) {
            const int t = zeros > 6 ? 6 : zeros - 1;
            // More than 6 remaining zeros share one table of 15 runs, which can name a run longer
            // than what is left. The check below keeps at from going under zero.
            run = r.match(kRunLen[t], kRunCode[t], t == 6 ? 15 : zeros + 1);
            if (run > zeros) throw bad_stream("run_before past the zeros");
        } else if (i == total - 1) run = zeros;
        zeros -= run;
        at -= run + 1;
    }
    return total;
}

// Writes the records macroblock by macroblock while counts remembers the coefficient numbers that
// choose the tables for later blocks. A throw leaves the records written so far in out.
void read_slice_data(rbsp_reader& r, const cavlc_stream_state& st, const slice_info& s, cavlc_picture_records& out) {
    const uint32_t mbs = st.width_mbs * st.height_mbs;
    coeff_counts counts(st.width_mbs, st.height_mbs);
    cavlc_record_writer rec(out.records);
    uint32_t mb = 0;
    int scan[16];
    while (mb < mbs) {
        if (s.type == 0) {
            const uint32_t run = r.ue();
            if (run > mbs - mb) throw bad_stream("skip run past the picture");
            for (uint32_t i = 0; i < run; ++i, ++mb) rec.word(0xc0000000u | (3u << 8));
            // A skip run may finish the picture, and then no macroblock type follows it.
            if (mb == mbs) break;
        }
        // In a P slice the intra types come after the five inter ones, so 5 becomes intra 4x4 and
        // 6 the first intra 16x16 type.
        uint32_t type = r.ue();
        bool intra = true;
        if (s.type == 0) {
            if (type == 0) intra = false;
            else if (type < 5) throw bad_stream("macroblock partitions other than 16x16");
            else type -= 5;
        }
        if (intra && type > 24) throw bad_stream("macroblock type outside the subset (PCM or unknown)");
        const bool i16 = intra && type >= 1;
        uint32_t words[3] = {};
        uint32_t nwords = 0;
        uint32_t chroma_mode = 0, ref = 0, cbp = 0;
        if (intra && !i16) {
            for (int b = 0; b < 16; ++b) {
                // The value 8 says the predicted mode is used; 0 to 7 are the coded remaining
                // modes. Eight go in a word, the first in the top four bits: block 9 lands in
                // words[2], shifted by 24.
                uint32_t code = r.u(1) ? 8u : r.u(3);
                words[1 + b / 8] |= code << (28 - 4 * (b % 8));
            }
            nwords = 2;
            chroma_mode = r.ue();
        } else if (i16) {
            chroma_mode = r.ue();
        } else {
            // With two references the index is a single inverted bit; with one, nothing is coded
            // and ref stays 0.
            if (s.num_ref_l0 == 2) ref = r.u(1) ^ 1u;
            else if (s.num_ref_l0 > 2) ref = r.ue();
            if (ref >= s.num_ref_l0 || ref > 5) throw bad_stream("reference index out of range");
            const int32_t mx = r.se(), my = r.se();
            // The limits are those of the signed 15-bit and 12-bit fields the pair is packed into.
            // What is stored is the coded difference, not the final vector.
            if (mx < -16384 || mx > 16383 || my < -2048 || my > 2047) throw bad_stream("motion difference out of range");
            words[1] = ((static_cast<uint32_t>(mx) & 0x7fffu) << 16) | (static_cast<uint32_t>(my) & 0xfffu);
            nwords = 1;
        }
        if (chroma_mode > 3) throw bad_stream("chroma prediction mode out of range");
        uint32_t luma_ac = 0, chroma = 0;
        if (i16) {
            // The 16x16 type packs three choices. Type 18 gives t = 17: chroma 4 % 3 = 1, luma AC
            // present since 17 is at least 12, and prediction mode 17 % 4 = 1.
            const uint32_t t = type - 1;
            chroma = (t / 4) % 3;
            luma_ac = t >= 12 ? 15 : 0;
            cbp = (chroma << 4) | luma_ac;
        } else {
            const uint32_t k = r.ue();
            if (k > 47) throw bad_stream("coded_block_pattern out of range");
            cbp = intra ? kCbpIntra[k] : kCbpInter[k];
            chroma = cbp >> 4;
        }
        int32_t qpd = 0;
        // An intra 16x16 macroblock carries a quantiser difference even with an empty pattern,
        // because its luma DC block is still coded.
        if (i16 || cbp != 0) {
            qpd = r.se();
            if (qpd < -26 || qpd > 25) throw bad_stream("mb_qp_delta out of range");
        }
        const uint32_t q = (static_cast<uint32_t>(qpd) & 0x3fu) << 16;
        if (i16) {
            const uint32_t pred = (type - 1) % 4;
            words[0] = 0x60000000u | (chroma << 26) | (pred << 24) | (luma_ac ? (1u << 22) : 0) | q | (chroma_mode << 12);
        } else if (intra) {
            words[0] = 0x20000000u | (cbp << 22) | q | (chroma_mode << 12) | (1u << 8);
        } else {
            words[0] = 0x40000000u | (cbp << 22) | q | (2u << 8) | (ref << 4);
        }
        for (uint32_t i = 0; i <= nwords; ++i) rec.word(words[i]);
        // Residual, in the order CAVLC writes it and the records keep it.
        const uint32_t luma = i16 ? luma_ac : (cbp & 15);
        if (i16) {
            // The DC block borrows the context of block 0, but its count is not stored; neighbours
            // are predicted from the AC counts set below.
            read_block(r, counts.nc(mb, 0), 16, scan);
            cavlc_put_block(rec, std::span<const int>(scan, 16), false);
        }
        for (int b8 = 0; b8 < 4; ++b8)
            for (int b4 = 0; b4 < 4; ++b4) {
                const int blk = b8 * 4 + b4;
                if (!((luma >> b8) & 1)) {
                    // An uncoded block must count as 0, since later blocks take their table choice
                    // from it.
                    counts.at(mb, blk) = 0;
                    continue;
                }
                // In a 16x16 macroblock the DC coefficient was sent apart, leaving 15 positions.
                const int n = i16 ? 15 : 16;
                counts.at(mb, blk) = static_cast<uint8_t>(read_block(r, counts.nc(mb, blk), n, scan));
                cavlc_put_block(rec, std::span<const int>(scan, static_cast<size_t>(n)), false);
            }
        if (chroma >= 1)
            for (int c = 0; c < 2; ++c) {
                read_block(r, -1, 4, scan);
                cavlc_put_block(rec, std::span<const int>(scan, 4), true);
            }
        for (int c = 16; c < 24; ++c) {
            if (chroma < 2) {
                counts.at(mb, c) = 0;
                continue;
            }
            counts.at(mb, c) = static_cast<uint8_t>(read_block(r, counts.nc(mb, c), 15, scan));
            cavlc_put_block(rec, std::span<const int>(scan, 15), true);
        }
        rec.end_record();
        ++mb;
    }
    out.macroblocks = mbs;
    if (r.more_data()) throw bad_stream("slice data past the last macroblock");
}

} // namespace

// Parses one access unit holding exactly one slice. st carries the parameter sets from call to
// call, so a later unit may come without them. On failure out may be partly filled and st may
// already have changed.
bool cavlc_records_from_stream(std::span<const uint8_t> au, cavlc_stream_state& st, cavlc_picture_records& out,
                               std::string& error) {
    out = cavlc_picture_records{};
    try {
        size_t i = 0;
        auto next_start = [&](size_t from) {
            for (size_t k = from; k + 3 <= au.size(); ++k)
                if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
            return au.size();
        };
        i = next_start(0);
        bool slice = false;
        while (i < au.size()) {
            const size_t b = i + 3;
            const size_t n = next_start(b);
            // Start codes are found by their last three bytes, so the extra zero of a four-byte
            // one falls at the end of the unit before and is trimmed here with any padding.
            size_t e = n;
            while (e > b && au[e - 1] == 0) --e;
            i = n;
            if (e == b) continue;
            const std::vector<uint8_t> rbsp = unescape(au.subspan(b, e - b));
            const uint32_t type = rbsp[0] & 0x1f, ref_idc = (rbsp[0] >> 5) & 3;
            rbsp_reader r(std::span<const uint8_t>(rbsp).subspan(1));
            if (type == 10) {
                out.end_of_seq = true;
                continue;
            }
            // An end of sequence unit was handled above, so it may follow the slice; any other
            // unit after it is refused.
            if (slice) throw bad_stream("more than one slice");
            if (type == 7) read_sps(r, st);
            else if (type == 8) {
                if (!st.sps) throw bad_stream("picture parameter set before the sequence's");
                read_pps(r, st);
            } else if (type == 1 || type == 5) {
                if (!st.sps || !st.pps) throw bad_stream("slice before its parameter sets");
                const slice_info s = read_slice_header(r, st, type, ref_idc);
                // The header ring holds the slice NAL up to the byte the header's last bit is in.
                // The bits after it in that byte are the slice data's, not the header's: zero.
                std::vector<uint8_t> head(rbsp.begin(), rbsp.begin() + static_cast<long>(1 + (s.header_bits + 7) / 8));
                // With 13 header bits the last byte keeps its top 5, mask 0xf8.
                if (s.header_bits % 8) head.back() &= static_cast<uint8_t>(0xff00u >> (s.header_bits % 8));
                put_nal(out.header, head);
                read_slice_data(r, st, s, out);
                slice = true;
                continue;
            }
            put_nal(out.header, rbsp);
        }
        if (!slice) throw bad_stream("no slice in the access unit");
    } catch (const bad_stream& b) {
        error = b.what;
        return false;
    }
    return true;
}

// Splits a stored header: units ahead of the slice go to before, the unescaped slice header to
// slice. Its rbsp includes the NAL header byte, while header_bits counts from after it. The
// parameter sets met on the way update st first, as the slice header is read with them.
bool cavlc_read_header(std::span<const uint8_t> header, cavlc_stream_state& st, std::vector<uint8_t>& before,
                       cavlc_slice_head& slice, std::string& error) {
    before.clear();
    slice = cavlc_slice_head{};
    try {
        auto next_start = [&](size_t from) {
            for (size_t k = from; k + 3 <= header.size(); ++k)
                if (header[k] == 0 && header[k + 1] == 0 && header[k + 2] == 1) return k;
            return header.size();
        };
        size_t i = next_start(0);
        while (i < header.size()) {
            const size_t b = i + 3;
            const size_t n = next_start(b);
            size_t e = n;
            while (e > b && header[e - 1] == 0) --e;
            i = n;
            if (e == b) continue;
            // A slice header may end in zero bits that look like padding: it keeps all its bytes.
            const uint32_t type = header[b] & 0x1f, ref_idc = (header[b] >> 5) & 3;
            const bool is_slice = type == 1 || type == 5;
            const std::vector<uint8_t> rbsp = unescape(header.subspan(b, (is_slice ? n : e) - b));
            rbsp_reader r(std::span<const uint8_t>(rbsp).subspan(1));
            if (is_slice) {
                if (!st.sps || !st.pps) throw bad_stream("slice before its parameter sets");
                const slice_info s = read_slice_header(r, st, type, ref_idc);
                slice.type = s.type;
                slice.num_ref_l0 = s.num_ref_l0;
                slice.header_bits = s.header_bits;
                slice.rbsp = rbsp;
                // i already points at the next start code, so anything but the end means another
                // unit follows.
                if (i != header.size()) throw bad_stream("NAL units after the slice header");
                return true;
            }
            if (type == 7) read_sps(r, st);
            else if (type == 8) {
                if (!st.sps) throw bad_stream("picture parameter set before the sequence's");
                read_pps(r, st);
            } else if (type != 6 && type != 9 && type != 26) {
                throw bad_stream("NAL unit type outside the header's");
            }
            put_nal(before, rbsp);
        }
        throw bad_stream("no slice in the header");
    } catch (const bad_stream& b) {
        error = b.what;
        return false;
    }
}

} // namespace dsp
