// Decode-side CAVLC stream to encode-side records (see cavlc_records.h). The decode side writes
// each block's coefficients from the highest frequency down, the encode side in scan order; both
// use the JPEG AC tables of T.81 Annex K, decoded here by their canonical code construction.
#include "sim/dsp/cavlc_records.h"

#include <algorithm>
#include <array>

#include "sim/dsp/cavlc_syntax.h"

namespace dsp {
namespace {

// T.81 Annex K.5 and K.6: number of codes of each length, then the symbols in code order.
constexpr uint8_t kLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125};
// Each symbol packs a run of zeros in its high four bits and a magnitude size in its low four:
// 0x21 is two zeros and a one-bit level. Both tables hold every pair of run 0 to 15 and size 1 to
// 10, plus 0x00 and 0xf0, which makes 162.
constexpr uint8_t kLumaSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
    0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};
constexpr uint8_t kChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119};
constexpr uint8_t kChromaSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
    0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
    0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa};

// One code table for both directions: code and len are indexed by symbol for writing, the rest by
// code length (1 to 16, entry 0 idle) for reading.
struct huffman {
    std::array<uint16_t, 256> code{};
    std::array<uint8_t, 256> len{};
    // Canonical decoding: per length, the first code and the index of its symbol.
    std::array<int32_t, 17> first{};
    std::array<int32_t, 17> count{};
    std::array<int32_t, 17> index{};
    // Borrowed, not copied: the array given to make_huffman must outlive the table.
    const uint8_t* symbols = nullptr;
};

// Codes of one length count upwards, and the next length goes on from the following code shifted
// left by one. For luma, length 2 gives 00 and 01 to symbols 0x01 and 0x02, length 3 starts at 100
// for 0x03, and length 4 at 1010 for 0x00.
huffman make_huffman(const uint8_t (&counts)[16], const uint8_t (&symbols)[162]) {
    huffman h;
    h.symbols = symbols;
    int code = 0, k = 0;
    for (int l = 1; l <= 16; ++l) {
        h.first[l] = code;
        h.count[l] = counts[l - 1];
        h.index[l] = k;
        for (int i = 0; i < counts[l - 1]; ++i, ++k, ++code) {
            h.code[symbols[k]] = static_cast<uint16_t>(code);
            h.len[symbols[k]] = static_cast<uint8_t>(l);
        }
        code <<= 1;
    }
    return h;
}

const huffman& table(int chroma) {
    // Built on first use and shared from then on by the converter, the writer and the reader.
    static const huffman luma = make_huffman(kLumaCounts, kLumaSymbols);
    static const huffman chrom = make_huffman(kChromaCounts, kChromaSymbols);
    return chroma ? chrom : luma;
}

constexpr uint8_t kEob = 0x00;
// JPEG uses this symbol for sixteen zeros. A block here has at most 16 positions, so no run before
// a coefficient exceeds 15, and the code instead announces a raw 4-bit run and a 16-bit signed
// level.
constexpr uint8_t kEscape = 0xf0;

// Reads bits from the top of each word down, starting at word index at. It only views the words,
// so they must outlive it.
class word_bits {
public:
    word_bits(std::span<const uint32_t> w, size_t at) : words_(w), pos_(at * 32) {}
    bool bit(uint32_t& b) {
        if (pos_ / 32 >= words_.size()) return false;
        b = (words_[pos_ / 32] >> (31 - pos_ % 32)) & 1;
        ++pos_;
        return true;
    }
    bool bits(int n, uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t b;
            if (!bit(b)) return false;
            v = (v << 1) | b;
        }
        return true;
    }
    bool symbol(const huffman& h, int& sym) {
        int code = 0;
        for (int l = 1; l <= 16; ++l) {
            uint32_t b;
            if (!bit(b)) return false;
            code = (code << 1) | static_cast<int>(b);
            // The difference cannot be negative: a prefix that matched no shorter code lies past
            // the last of them, so with the next bit added it is at least first[l]. One signed
            // comparison is therefore enough, and the index stays within the symbols.
            if (code - h.first[l] < h.count[l]) {
                sym = h.symbols[h.index[l] + code - h.first[l]];
                return true;
            }
        }
        return false;
    }
    // Rounds up to the next whole word, so a partly read word counts as used: bit position 33
    // gives 2, while 32 gives 1 and skips nothing.
    size_t next_word() const { return (pos_ + 31) / 32; }

private:
    std::span<const uint32_t> words_;
    size_t pos_;
};

// Bits needed for the absolute value: 5 and -5 both give 3, and 0 gives 0.
int magnitude_bits(int level) {
    int m = level < 0 ? -level : level, s = 0;
    while (m) { ++s; m >>= 1; }
    return s;
}

// One block: decode side (highest frequency first, each run the zeros above the coefficient,
// end-of-block when zeros remain below the lowest) to encode side (scan order, each run the
// zeros before the coefficient, end-of-block when zeros remain above the highest).
bool convert_block(word_bits& in, cavlc_record_writer& out, int positions, int chroma, std::string& error) {
    const huffman& h = table(chroma);
    int level[16], run[16], n = 0, used = 0;
    bool eob = false;
    // A block whose coefficients and runs fill every position has no end-of-block code, so the
    // count of used positions must end the loop too.
    while (used < positions) {
        int sym;
        if (!in.symbol(h, sym)) { error = "coefficient code not in the table"; return false; }
        if (sym == kEob) { eob = true; break; }
        uint32_t v;
        int r, lv;
        if (sym == kEscape) {
            uint32_t rr;
            if (!in.bits(4, rr) || !in.bits(16, v)) { error = "truncated escape"; return false; }
            r = static_cast<int>(rr);
            lv = static_cast<int16_t>(v);
        } else {
            r = sym >> 4;
            const int size = sym & 15;
            if (!in.bits(size, v)) { error = "truncated magnitude"; return false; }
            // A leading 1 means the level is positive and stands as it is; a leading 0 means
            // negative. With size 3, 101 is 5 and 010 is 2 - 7 = -5.
            lv = (v >> (size - 1)) ? static_cast<int>(v) : static_cast<int>(v) - ((1 << size) - 1);
        }
        used += r + 1;
        // This bound also keeps the placement below from stepping under scan[0].
        if (used > positions || n == 16) { error = "runs past the block"; return false; }
        level[n] = lv;
        run[n] = r;
        ++n;
    }
    const int below = positions - used;
    if (eob != (below > 0) && n > 0) { error = "end-of-block where none belongs"; return false; }
    // Back into scan order, then the encode side's codes.
    int scan[16] = {};
    int at = positions - 1;
    for (int k = 0; k < n; ++k) {
        // Fills from the highest position down. With 4 positions, levels 3, -2 and runs 1, 0 put 3
        // at index 2 and -2 at index 1, so scan becomes 0, -2, 3, 0.
        at -= run[k];
        scan[at--] = level[k];
    }
    cavlc_put_block(out, std::span<const int>(scan, static_cast<size_t>(positions)), chroma != 0);
    return true;
}

// Most significant byte first, the order in which the stream's bytes sit in its words.
std::vector<uint8_t> word_bytes(std::span<const uint32_t> w) {
    std::vector<uint8_t> b;
    for (uint32_t x : w)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(x >> s));
    return b;
}

// Turns one macroblock a pass into a record: optional lead words, a control word, then coefficient
// bits padded to a whole word. Each side starts a macroblock on a word boundary. The loop ends at
// the macroblock whose control word has bit 28 set; reaching end before that is an error.
bool convert_macroblocks(std::span<const uint32_t> w, size_t at, size_t end, cavlc_picture_records& out,
                         std::string& error) {
    cavlc_record_writer rec(out.records);
    for (;;) {
        if (at >= end) { error = "macroblock data end before the last macroblock"; return false; }
        const uint32_t x = w[at];
        uint32_t lead[6];
        size_t nlead = 0;
        const bool intra = (x >> 29) & 1;
        const bool one = (x >> 30) & 1;
        // The top three bits of the first word tell how many lead words precede the control word.
        // With none, that first word is itself the control word.
        if ((x >> 31) & 1 || (intra && one)) nlead = 0;
        else if (intra) nlead = 3;
        else if (one) nlead = 2;
        else nlead = 6;
        // The control word after the lead words must lie before end as well, hence >= and not >.
        if (at + nlead >= end) { error = "macroblock record cut short"; return false; }
        for (size_t i = 0; i < nlead; ++i) lead[i] = w[at + i];
        const uint32_t wd = w[at + nlead];
        at += nlead + 1;
        const uint32_t cbp = (wd >> 22) & 0x3f;
        const uint32_t common = (wd & 0x003f0000u) | (wd & 0x3000u);
        const bool skip = (wd >> 31) & 1;
        uint32_t enc;
        if (skip) {
            // A skipped macroblock takes nothing from the input word and carries no coefficients.
            enc = 0xc0000000u | (3u << 8);
            rec.word(enc);
        } else if (intra && one) {
            enc = 0x60000000u | (cbp << 22) | common;
            rec.word(enc);
        } else if (intra) {
            enc = 0x20000000u | (cbp << 22) | common | (1u << 8);
            rec.word(enc);
            // lead[0] has served its purpose in choosing the layout and is not passed on; the same
            // holds for the other kinds with lead words.
            rec.word(lead[1]);
            rec.word(lead[2]);
        } else if (one) {
            enc = 0x40000000u | (cbp << 22) | (wd & 0x003f0000u) | (2u << 8) | (wd & 0x70u);
            rec.word(enc);
            rec.word(lead[1]);
        } else {
            enc = (cbp << 22) | (wd & 0x003f0000u) | (3u << 8) | (wd & 0x70u);
            rec.word(enc);
            rec.word(lead[1] & 0x07770000u);
            for (int i = 2; i < 6; ++i) rec.word(lead[i]);
        }
        ++out.macroblocks;
        // Coefficients, in the order both sides share.
        word_bits in(w, at);
        if (!skip) {
            const bool i16 = intra && one;
            // With i16 the lowest pattern bit stands for all four 8x8 luma blocks; otherwise each
            // has its own bit.
            const uint32_t luma = i16 ? (((wd >> 22) & 1) ? 15u : 0u) : (cbp & 15);
            const uint32_t chroma = cbp >> 4;
            // The 16 luma DC levels come first as a block of their own, whatever the pattern says,
            // which is why the luma blocks after them have 15 positions and not 16.
            if (i16 && !convert_block(in, rec, 16, 0, error)) return false;
            for (int b8 = 0; b8 < 4; ++b8)
                if ((luma >> b8) & 1)
                    for (int b4 = 0; b4 < 4; ++b4)
                        if (!convert_block(in, rec, i16 ? 15 : 16, 0, error)) return false;
            if (chroma > 2) { error = "chroma pattern above 2"; return false; }
            // Pattern 1 codes only the two 4-level chroma DC blocks; pattern 2 adds the eight AC
            // blocks of 15.
            if (chroma >= 1)
                for (int c = 0; c < 2; ++c)
                    if (!convert_block(in, rec, 4, 1, error)) return false;
            if (chroma == 2)
                for (int b = 0; b < 8; ++b)
                    if (!convert_block(in, rec, 15, 1, error)) return false;
        }
        // Pads the output to a word before the next record, since word() does not look at bits
        // still waiting in the accumulator.
        rec.end_record();
        at = in.next_word();
        if ((wd >> 28) & 1) return true;
    }
}

} // namespace

// Goes straight to the bytes, past acc_, so it keeps the order only when no bits are pending: at a
// record's start or after end_record().
void cavlc_record_writer::word(uint32_t w) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(w >> s));
}

// Writes the low n bits of v, highest first. Bits reach the output only in full words, so the last
// ones stay in acc_ until end_record().
void cavlc_record_writer::bits(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        acc_ = (acc_ << 1) | ((v >> i) & 1);
        if (++n_ == 32) {
            word(acc_);
            acc_ = 0;
            n_ = 0;
        }
    }
}

void cavlc_record_writer::end_record() {
    if (n_) bits(0, 32 - n_);
}

// Codes each nonzero level with the count of zeros before it. Scan 0, -2, 3, 0 becomes run 1 with
// -2, run 0 with 3, then end-of-block for the zero left over.
void cavlc_put_block(cavlc_record_writer& out, std::span<const int> scan, bool chroma) {
    const huffman& h = table(chroma ? 1 : 0);
    int r = 0;
    for (const int lv : scan) {
        if (lv == 0) {
            ++r;
            continue;
        }
        const int size = magnitude_bits(lv);
        // The tables stop at size 10, that is at 1023 either way; 1024 needs 11 bits and takes the
        // escape.
        if (size > 10) {
            out.bits(h.code[kEscape], h.len[kEscape]);
            out.bits(static_cast<uint32_t>(r), 4);
            out.bits(static_cast<uint32_t>(lv) & 0xffff, 16);
        } else {
            const int sym = (r << 4) | size;
            out.bits(h.code[sym], h.len[sym]);
            // A negative level is sent as the low bits of level - 1, which makes its top bit 0: -5
            // gives -6, whose low three bits are 010.
            out.bits(static_cast<uint32_t>(lv > 0 ? lv : lv - 1) & ((1u << size) - 1), size);
        }
        r = 0;
    }
    // No end-of-block follows a nonzero level in the last position, as the reader stops there by
    // count.
    if (r > 0 || scan.empty()) out.bits(h.code[kEob], h.len[kEob]);
}

bool cavlc_record_reader::bits(int n, uint32_t& v) {
    v = 0;
    // Checked before any bit is taken, so a failed read leaves the position where it was.
    if (pos_ + static_cast<size_t>(n) > in_.size() * 8) return false;
    for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((in_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    return true;
}

bool cavlc_record_reader::word(uint32_t& w) {
    end_record();
    return bits(32, w);
}

// The inverse of cavlc_put_block: positions must be the length the block was written with, or the
// reader misjudges whether an end-of-block follows. On failure scan may be partly filled.
bool cavlc_record_reader::block(int positions, bool chroma, int (&scan)[16], std::string& error) {
    const huffman& h = table(chroma ? 1 : 0);
    for (int& c : scan) c = 0;
    int at = 0;
    while (at < positions) {
        int code = 0, sym = -1;
        for (int l = 1; l <= 16 && sym < 0; ++l) {
            uint32_t b;
            if (!bits(1, b)) { error = "records end inside a coefficient code"; return false; }
            code = (code << 1) | static_cast<int>(b);
            if (code - h.first[l] < h.count[l]) sym = h.symbols[h.index[l] + code - h.first[l]];
        }
        if (sym < 0) { error = "coefficient code not in the table"; return false; }
        if (sym == kEob) return true;
        uint32_t v;
        int run, level;
        if (sym == kEscape) {
            uint32_t r;
            if (!bits(4, r) || !bits(16, v)) { error = "records end inside an escape"; return false; }
            run = static_cast<int>(r);
            level = static_cast<int16_t>(v);
            // The writer folds zeros into runs and never escapes one.
            if (level == 0) { error = "escape with a zero level"; return false; }
        } else {
            run = sym >> 4;
            const int size = sym & 15;
            if (size == 0 || !bits(size, v)) { error = "records end inside a magnitude"; return false; }
            level = (v >> (size - 1)) ? static_cast<int>(v) : static_cast<int>(v) - ((1 << size) - 1);
        }
        at += run;
        if (at >= positions) { error = "runs past the block"; return false; }
        scan[at++] = level;
    }
    return true;
}

// Checks from the framing alone, without decoding coefficients, whether w begins with a complete
// unit of at most max_words. partial means the words fit so far but end too early; broken means a
// check failed or the limit leaves no room. len is set only for whole.
cavlc_unit_scan cavlc_decode_unit_extent(std::span<const uint32_t> w, size_t max_words, size_t& len) {
    // Units before the slice are parameter sets and the like: a few hundred bytes at most.
    constexpr size_t kMaxNalWords = 512;
    const size_t n = std::min(w.size(), max_words);
    size_t i = 0;
    for (;;) {
        // Once w already holds max_words, further words could not complete the unit, so running
        // out counts as broken.
        if (i >= n) return w.size() >= max_words ? cavlc_unit_scan::broken : cavlc_unit_scan::partial;
        if (w[i] != 1) return cavlc_unit_scan::broken;
        if (i + 1 >= n) return cavlc_unit_scan::partial;
        const uint32_t type = (w[i + 1] >> 24) & 0x1f;
        // The first byte is an H.264 NAL header: its top bit must be 0 and its low five bits give
        // the type, 1 and 5 being slices.
        if ((w[i + 1] >> 31) || (type != 1 && type != 5 && type != 6 && type != 7 && type != 8 && type != 26))
            return cavlc_unit_scan::broken;
        size_t e = i + 1;
        while (e < n && w[e] != 1 && e - i <= kMaxNalWords) ++e;
        if (e - i > kMaxNalWords || e == i + 1) return cavlc_unit_scan::broken;
        if (e >= n) return w.size() >= max_words ? cavlc_unit_scan::broken : cavlc_unit_scan::partial;
        if (type != 1 && type != 5) {
            i = e;
            continue;
        }
        if (e + 3 >= n) return cavlc_unit_scan::partial;
        if ((w[e + 1] >> 24) != 0x3b) return cavlc_unit_scan::broken;
        // The marker is one byte followed by two 32-bit values, so each value straddles two words.
        // Words 0x3b000001, 0x00000000, 0x03000000 give size 256 and k 3.
        const uint32_t size = ((w[e + 1] & 0x00ffffffu) << 8) | (w[e + 2] >> 24);
        const uint32_t k = ((w[e + 2] & 0x00ffffffu) << 8) | (w[e + 3] >> 24);
        // k counts bytes from the end of its own field to the data. The field ends one byte into
        // w[e + 3], so 3 means the data start at w[e + 4] and 7 one word later. size is in bytes
        // and must be a multiple of 32.
        if (k < 3 || (k - 3) % 4 || size % 32 || (k - 3) / 4 > 8) return cavlc_unit_scan::broken;
        // The records, the trailer (with or without the end of sequence), the closing pair.
        const uint64_t trailer = uint64_t{e} + 4 + (k - 3) / 4 + size / 4;
        // 16 is the 14 trailer words plus the closing pair. The sum is 64-bit, so a huge size
        // cannot wrap round and pass.
        if (trailer + 16 > max_words) return cavlc_unit_scan::broken;
        if (trailer + 2 > w.size()) return cavlc_unit_scan::partial;
        const size_t t = static_cast<size_t>(trailer);
        const size_t close = t + 14;
        if (close + 2 > w.size()) return cavlc_unit_scan::partial;
        if (w[close] != 1 || w[close + 1] != 0) return cavlc_unit_scan::broken;
        len = close + 2;
        return cavlc_unit_scan::whole;
    }
}

// Takes the units ahead of the slice and the slice header into out.header, converts the slice's
// macroblocks and returns after that first slice. out is cleared at the start, but on false it may
// hold part of a picture.
bool cavlc_records_from_decode(std::span<const uint32_t> w, cavlc_picture_records& out, std::string& error) {
    out = cavlc_picture_records{};
    size_t i = 0;
    while (i < w.size()) {
        if (w[i] != 1) { error = "no start word where a unit begins"; return false; }
        size_t e = i + 1;
        while (e < w.size() && w[e] != 1) ++e;
        if (e == i + 1) { error = "empty unit"; return false; }
        std::vector<uint8_t> bytes = word_bytes(w.subspan(i + 1, e - i - 1));
        const uint32_t type = bytes[0] & 0x1f;
        if (type == 1 || type == 5) {
            // The slice header, then the marker with the macroblock data's size and offset.
            if (e + 4 > w.size() || (w[e + 1] >> 24) != 0x3b) { error = "slice without its data marker"; return false; }
            cavlc_syntax::put_nal(out.header, bytes);
            const uint32_t size = ((w[e + 1] & 0x00ffffffu) << 8) | (w[e + 2] >> 24);
            const uint32_t k = ((w[e + 2] & 0x00ffffffu) << 8) | (w[e + 3] >> 24);
            if (k < 3 || (k - 3) % 4) { error = "bad data offset"; return false; }
            // The same arithmetic as in cavlc_decode_unit_extent: with k 3 and size 256 the data
            // are the 64 words from e + 4.
            const size_t start = e + 4 + (k - 3) / 4;
            const size_t end = start + size / 4;
            if (size % 32 || end > w.size()) { error = "macroblock data outside the unit"; return false; }
            if (!convert_macroblocks(w, start, end, out, error)) return false;
            // Start word, then a NAL header of type 10, end of sequence. The bound makes sure both
            // words exist before they are read.
            out.end_of_seq = end + 1 < w.size() && w[end] == 1 && w[end + 1] == 0x0a000000u;
            return true;
        }
        while (bytes.size() > 1 && bytes.back() == 0) bytes.pop_back();
        // The zeros dropped above only fill the last word: a NAL unit never ends in a zero byte,
        // so its content is intact.
        cavlc_syntax::put_nal(out.header, bytes);
        i = e;
    }
    error = "no slice in the unit";
    return false;
}

} // namespace dsp
