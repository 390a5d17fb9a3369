// JPEG Huffman re-coding in place. The output lags behind the input in a ring inside the work
// block and is copied to the picture's start only once the reader has moved far enough ahead, so
// no second picture-sized buffer is needed. The new header goes through the same ring: a
// picture's own tables may be shorter than the standard ones, and a header written straight to
// the destination would then overwrite entropy-coded data not yet read.
#include "src/mw/fmt/exif/jpeg_recode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// ---- the standard tables (T.81 K.3), as a DHT segment holds them -----------------------------

constexpr std::array<uint8_t, 29> STD_LUM_DC = {
    0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<uint8_t, 29> STD_CHR_DC = {
    0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr std::array<uint8_t, 179> STD_LUM_AC = {
    0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d,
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
constexpr std::array<uint8_t, 179> STD_CHR_AC = {
    0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77,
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

// The standard DHT segment's length field: 2 + the four tables.
constexpr uint16_t STD_DHT_LEN = 0x01a2;
static_assert(2 + STD_LUM_DC.size() + STD_CHR_DC.size() + STD_LUM_AC.size() + STD_CHR_AC.size() == STD_DHT_LEN);

constexpr std::array<uint8_t, 14> STD_SOS = {0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00,
                                             0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00};

// A symbol the standard tables cannot write carries this length.
constexpr uint8_t NO_CODE = 48;

// ---- encoder tables: luminance DC, luminance AC, chrominance DC, chrominance AC ---------------

struct enc_table_t {
    uint32_t code[256];
    uint8_t len[256];
};
enum { ENC_LUM_DC, ENC_LUM_AC, ENC_CHR_DC, ENC_CHR_AC, ENC_TABLES };
enc_table_t enc_tables[ENC_TABLES];
bool enc_built = false;

void build_encoder(enc_table_t& t, const uint8_t* dht)
{
    for (int s = 0; s < 256; ++s) {
        t.code[s] = 0;
        t.len[s] = NO_CODE;
    }
    const uint8_t* counts = dht + 1;
    const uint8_t* vals = dht + 17;
    uint32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < counts[l - 1]; ++i, ++k, ++code) {
            t.code[vals[k]] = code;
            t.len[vals[k]] = uint8_t(l);
        }
        code <<= 1;
    }
}

// ---- decode tables: class (DC 0, AC 1) by table id (0, 1) ------------------------------------

constexpr int LOOKAHEAD = 9;
struct dec_table_t {
    bool defined;
    int32_t maxcode[18];  // the largest code of each length, -1 when the length has none
    int32_t valptr[17];   // index of the length's first symbol minus its first code
    uint8_t vals[256];
    // For the next LOOKAHEAD bits: the code's length (0: longer than LOOKAHEAD) and its symbol.
    uint8_t look_len[1 << LOOKAHEAD];
    uint8_t look_sym[1 << LOOKAHEAD];
};

// Everything one call works on; the re-coder is not re-entrant.
struct recode_state_t {
    dec_table_t dec[2][2];
    uint8_t comp_dc[3], comp_ac[3];

    // Source: the picture's bytes [0, end), read from pos.
    const uint8_t* src;
    uint32_t end;
    uint32_t pos;
    uint64_t bits;      // left-aligned
    int nbits;          // bits held, fill bits included
    int fill;           // zero bits standing in for data past a marker or the end
    bool failed;

    // Output ring and destination.
    uint8_t* ring;
    uint64_t mask;
    uint64_t written;   // bytes put into the ring so far
    uint64_t copied;    // bytes copied out of it
    uint8_t* dst;
    uint32_t room;
    uint64_t acc;       // bits not yet a whole byte, right-aligned
    int acc_bits;
};
recode_state_t st;

// ---- reading ---------------------------------------------------------------------------------

void fill_bits()
{
    while (st.nbits <= 56) {
        uint8_t b = 0;
        if (st.fill == 0 && st.pos < st.end) {
            b = st.src[st.pos];
            if (b == 0xff) {
                // FF 00 is one data byte; FF and anything else is a marker, left unread.
                if (st.pos + 1 < st.end && st.src[st.pos + 1] == 0x00) {
                    st.pos += 2;
                } else {
                    b = 0;
                    st.fill += 8;
                }
            } else {
                st.pos += 1;
            }
        } else {
            st.fill += 8;
        }
        st.bits |= uint64_t(b) << (56 - st.nbits);
        st.nbits += 8;
    }
}

// Takes n (0 to 16) bits; using the fill bits means the data ended early.
uint32_t take_bits(int n)
{
    if (n == 0)
        return 0;
    if (st.nbits < n)
        fill_bits();
    const uint32_t v = uint32_t(st.bits >> (64 - n));
    st.bits <<= n;
    st.nbits -= n;
    if (st.nbits < st.fill)
        st.failed = true;
    return v;
}

void reader_start(uint32_t pos)
{
    st.pos = pos;
    st.bits = 0;
    st.nbits = 0;
    st.fill = 0;
    fill_bits();
}

// One Huffman symbol of table t; -1 for a code no length up to 16 holds.
int decode_symbol(const dec_table_t& t)
{
    if (st.nbits < 16)
        fill_bits();
    const uint32_t peek = uint32_t(st.bits >> (64 - LOOKAHEAD));
    if (const int l = t.look_len[peek]; l != 0) {
        take_bits(l);
        return t.look_sym[peek];
    }
    const uint32_t top16 = uint32_t(st.bits >> 48);
    for (int l = LOOKAHEAD + 1; l <= 16; ++l) {
        const int32_t code = int32_t(top16 >> (16 - l));
        if (code <= t.maxcode[l]) {
            take_bits(l);
            return t.vals[t.valptr[l] + code];
        }
    }
    return -1;
}

// ---- writing ---------------------------------------------------------------------------------

bool put_byte(uint8_t b)
{
    if (st.written - st.copied > st.mask)
        return false;  // the ring is full
    st.ring[st.written & st.mask] = b;
    ++st.written;
    return true;
}

bool put_bytes(const uint8_t* p, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (!put_byte(p[i]))
            return false;
    return true;
}

bool put_bits(uint32_t code, int n)
{
    st.acc = (st.acc << n) | code;
    st.acc_bits += n;
    while (st.acc_bits >= 8) {
        st.acc_bits -= 8;
        const uint8_t b = uint8_t(st.acc >> st.acc_bits);
        if (!put_byte(b) || (b == 0xff && !put_byte(0x00)))
            return false;
    }
    return true;
}

// Pads the last byte with one bits.
bool flush_bits()
{
    if (st.acc_bits > 0)
        return put_bits((1u << (8 - st.acc_bits)) - 1, 8 - st.acc_bits);
    return true;
}

// Copies n bytes out of the ring to the destination; false past the room.
bool copy_out(uint64_t n)
{
    if (st.copied + n > st.room)
        return false;
    while (n > 0) {
        const uint64_t at = st.copied & st.mask;
        const uint64_t piece = std::min(n, st.mask + 1 - at);
        std::memcpy(st.dst + st.copied, st.ring + at, piece);
        st.copied += piece;
        n -= piece;
    }
    return true;
}

// ---- the picture's own tables ----------------------------------------------------------------

// Builds the tables of one DHT segment's contents; false for a malformed one.
bool build_decoders(const uint8_t* p, uint32_t n)
{
    while (n > 0) {
        if (n < 17)
            return false;
        const uint8_t tc = p[0] >> 4, th = p[0] & 0x0f;
        if (tc > 1 || th > 1)
            return false;
        uint32_t total = 0;
        for (int l = 0; l < 16; ++l)
            total += p[1 + l];
        if (total > 256 || total > n - 17)
            return false;
        dec_table_t& t = st.dec[tc][th];
        t = {};
        std::memcpy(t.vals, p + 17, total);
        int32_t code = 0;
        int k = 0;
        for (int l = 1; l <= 16; ++l) {
            const int count = p[l];
            if (count == 0) {
                t.maxcode[l] = -1;
            } else {
                // Every code of length l must fit in l bits.
                if (code + count > (1 << l))
                    return false;
                t.valptr[l] = k - code;
                for (int i = 0; i < count; ++i, ++k, ++code) {
                    if (l <= LOOKAHEAD) {
                        const int shift = LOOKAHEAD - l;
                        for (int j = 0; j < (1 << shift); ++j) {
                            t.look_len[(code << shift) | j] = uint8_t(l);
                            t.look_sym[(code << shift) | j] = t.vals[k];
                        }
                    }
                }
                t.maxcode[l] = code - 1;
            }
            code <<= 1;
        }
        t.maxcode[17] = 0x7fffffff;
        t.defined = true;
        p += 17 + total;
        n -= 17 + total;
    }
    return true;
}

// ---- one block, one MCU ----------------------------------------------------------------------

bool recode_block(const dec_table_t& dc, const dec_table_t& ac, const enc_table_t& edc, const enc_table_t& eac)
{
    int s = decode_symbol(dc);
    if (s < 0 || edc.len[s] == NO_CODE)
        return false;
    if (!put_bits(edc.code[s], edc.len[s]))
        return false;
    if (s != 0 && !put_bits(take_bits(s & 0x0f), s & 0x0f))
        return false;
    for (int k = 1; k < 64;) {
        s = decode_symbol(ac);
        if (s < 0 || eac.len[s] == NO_CODE)
            return false;
        if (!put_bits(eac.code[s], eac.len[s]))
            return false;
        const int extra = s & 0x0f;
        if (extra != 0 && !put_bits(take_bits(extra), extra))
            return false;
        if (s == 0x00)
            break;
        k += s == 0xf0 ? 16 : (s >> 4) + 1;
    }
    return !st.failed;
}

bool recode_mcu(int luma_blocks)
{
    const dec_table_t& ydc = st.dec[0][st.comp_dc[0]];
    const dec_table_t& yac = st.dec[1][st.comp_ac[0]];
    for (int i = 0; i < luma_blocks; ++i)
        if (!recode_block(ydc, yac, enc_tables[ENC_LUM_DC], enc_tables[ENC_LUM_AC]))
            return false;
    for (int c = 1; c < 3; ++c)
        if (!recode_block(st.dec[0][st.comp_dc[c]], st.dec[1][st.comp_ac[c]], enc_tables[ENC_CHR_DC],
                          enc_tables[ENC_CHR_AC]))
            return false;
    return true;
}

// A segment [pos - 2, pos - 2 + len) inside the picture, its length field included.
bool seg_inside(uint32_t pos, uint32_t len, uint32_t size)
{
    return pos >= 2 && len >= 2 && uint64_t(pos) - 2 + len <= size;
}

bool put_segment(uint8_t marker, uint32_t pos, uint32_t len)
{
    const uint8_t m[2] = {0xff, marker};
    return put_bytes(m, 2) && put_bytes(st.src + pos - 2, len);
}

// After a restart interval: the source's RST marker (behind any fill bytes) is skipped.
bool skip_restart_marker()
{
    uint32_t p = st.pos;
    while (p + 1 < st.end && st.src[p] == 0xff && st.src[p + 1] == 0xff)
        ++p;
    if (p + 1 >= st.end || st.src[p] != 0xff || (st.src[p + 1] & 0xf8) != 0xd0)
        return false;
    reader_start(p + 2);
    return true;
}

// The scan's tables: each component's DC and AC decoders from the picture's DHT segments (the
// scan header names three components, ids 1 to 3). Returns the luminance blocks of an MCU, or -1.
int scan_tables(const uint8_t* start, const jpeg_pic_info_t& pic, const jpeg_seg_info_t& seg)
{
    if (!seg_inside(seg.sos_pos, seg.sos_len, pic.size) || seg.sos_len < 3)
        return -1;
    const uint8_t* sos = start + seg.sos_pos;
    if (sos[0] != 3 || seg.sos_len < 2 + 1 + 3 * 2)
        return -1;
    for (int i = 0; i < 3; ++i) {
        const uint8_t id = sos[1 + 2 * i], sel = sos[2 + 2 * i];
        if (id < 1 || id > 3)
            return -1;
        st.comp_dc[id - 1] = sel >> 4;
        st.comp_ac[id - 1] = sel & 0x0f;
    }
    if (seg.dht_count > 4 || seg.dqt_count > 3)
        return -1;
    for (uint32_t i = 0; i < seg.dht_count; ++i) {
        if (!seg_inside(seg.dht_pos[i], seg.dht_len[i], pic.size) ||
            !build_decoders(start + seg.dht_pos[i], seg.dht_len[i] - 2u))
            return -1;
    }
    for (int c = 0; c < 3; ++c)
        if (st.comp_dc[c] > 1 || st.comp_ac[c] > 1 || !st.dec[0][st.comp_dc[c]].defined ||
            !st.dec[1][st.comp_ac[c]].defined)
            return -1;
    if (pic.h_samp == 1 && pic.v_samp == 1)
        return 1;
    if ((pic.h_samp == 2 && pic.v_samp == 1) || (pic.h_samp == 1 && pic.v_samp == 2))
        return 2;
    if (pic.h_samp == 2 && pic.v_samp == 2)
        return 4;
    return -1;
}

// ---- re-coding at a coarser quantisation ------------------------------------------------------

// A coefficient from its size category and extra bits (T.81 F.2.2.1), and back.
int extend(uint32_t v, int s) { return s == 0 ? 0 : v < (1u << (s - 1)) ? int(v) - (1 << s) + 1 : int(v); }

int size_of(int v)
{
    int n = 0;
    for (uint32_t a = uint32_t(v < 0 ? -v : v); a != 0; a >>= 1)
        ++n;
    return n;
}

bool put_coded(const enc_table_t& t, int sym, int v, int s)
{
    if (t.len[sym] == NO_CODE || !put_bits(t.code[sym], t.len[sym]))
        return false;
    return s == 0 || put_bits(uint32_t(v < 0 ? v + (1 << s) - 1 : v) & ((1u << s) - 1), s);
}

// A coefficient quantised with step from, given the nearest value of step to.
int requantize(int c, uint16_t from, uint16_t to)
{
    const int v = c * from;
    return v >= 0 ? (v + to / 2) / to : -((-v + to / 2) / to);
}

// One component of the scan as the coarser re-coder sees it: its decoders, its standard encoders,
// its old and new quantisation tables (zig-zag order, as DQT holds them) and both DC predictions.
struct coarse_comp_t {
    const dec_table_t* dc;
    const dec_table_t* ac;
    const enc_table_t* edc;
    const enc_table_t* eac;
    const uint16_t* from;
    const uint16_t* to;
    int pred_in, pred_out;
};

bool coarse_block(coarse_comp_t& c)
{
    int coef[64] = {};
    const int s = decode_symbol(*c.dc);
    if (s < 0 || s > 11)
        return false;
    c.pred_in += extend(take_bits(s), s);
    coef[0] = c.pred_in;
    for (int k = 1; k < 64;) {
        const int rs = decode_symbol(*c.ac);
        if (rs < 0)
            return false;
        const int run = rs >> 4, size = rs & 0x0f;
        if (size == 0) {
            if (run != 15)
                break;
            k += 16;
            continue;
        }
        k += run;
        if (k > 63 || size > 10)
            return false;
        coef[k++] = extend(take_bits(size), size);
    }
    if (st.failed)
        return false;
    for (int k = 0; k < 64; ++k)
        coef[k] = requantize(coef[k], c.from[k], c.to[k]);
    const int diff = coef[0] - c.pred_out;
    c.pred_out = coef[0];
    const int ds = size_of(diff);
    if (ds > 11 || !put_coded(*c.edc, ds, diff, ds))
        return false;
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (coef[k] == 0) {
            ++run;
            continue;
        }
        for (; run > 15; run -= 16)
            if (!put_coded(*c.eac, 0xf0, 0, 0))
                return false;
        const int as = size_of(coef[k]);
        if (as > 10 || !put_coded(*c.eac, (run << 4) | as, coef[k], as))
            return false;
        run = 0;
    }
    return run == 0 || put_coded(*c.eac, 0x00, 0, 0);
}

} // namespace

jpeg_std_table_t jpeg_std_table(int i)
{
    switch (i) {
    case 0: return {STD_LUM_DC.data(), uint32_t(STD_LUM_DC.size())};
    case 1: return {STD_CHR_DC.data(), uint32_t(STD_CHR_DC.size())};
    case 2: return {STD_LUM_AC.data(), uint32_t(STD_LUM_AC.size())};
    default: return {STD_CHR_AC.data(), uint32_t(STD_CHR_AC.size())};
    }
}

void jpeg_recode_build_std_tables()
{
    if (enc_built)
        return;
    build_encoder(enc_tables[ENC_LUM_DC], STD_LUM_DC.data());
    build_encoder(enc_tables[ENC_LUM_AC], STD_LUM_AC.data());
    build_encoder(enc_tables[ENC_CHR_DC], STD_CHR_DC.data());
    build_encoder(enc_tables[ENC_CHR_AC], STD_CHR_AC.data());
    enc_built = true;
}

int32_t jpeg_recode(uint8_t* start, uint8_t* work, uint32_t work_size, uint32_t room,
                    const jpeg_pic_info_t& pic, const jpeg_seg_info_t& seg)
{
    jpeg_recode_build_std_tables();
    st = {};
    st.src = start;
    st.end = pic.size;
    st.dst = start;
    st.room = room;

    const int luma_blocks = scan_tables(start, pic, seg);
    if (luma_blocks < 0)
        return -1;
    const uint32_t mcu_w = pic.h_samp == 2 ? 16 : 8, mcu_h = pic.v_samp == 2 ? 16 : 8;
    const uint64_t mcus = uint64_t((pic.width + mcu_w - 1) / mcu_w) * ((pic.height + mcu_h - 1) / mcu_h);

    // The ring: the largest power of two the work block holds.
    if (work_size < 1024)
        return -1;
    uint64_t ring_size = 1;
    while (ring_size * 2 <= work_size)
        ring_size *= 2;
    st.ring = work;
    st.mask = ring_size - 1;
    const uint64_t lag = ring_size / 1024;

    // The header.
    const uint8_t soi[2] = {0xff, 0xd8};
    if (!put_bytes(soi, 2))
        return -1;
    for (uint32_t i = 0; i < seg.dqt_count; ++i)
        if (!seg_inside(seg.dqt_pos[i], seg.dqt_len[i], pic.size) || !put_segment(0xdb, seg.dqt_pos[i], seg.dqt_len[i]))
            return -1;
    if (seg.dqt_count == 1 && seg.dqt_len[0] == 67) {
        // One table serves all three components: it becomes table 1 as well.
        const uint8_t head[5] = {0xff, 0xdb, 0x00, 0x43, 0x01};
        if (!put_bytes(head, 5) || !put_bytes(start + seg.dqt_pos[0] + 1, 64))
            return -1;
    }
    if (!seg_inside(seg.sof_pos, seg.sof_len, pic.size) || !put_segment(0xc0, seg.sof_pos, seg.sof_len))
        return -1;
    if (seg.dri_pos != 0 &&
        (!seg_inside(seg.dri_pos, seg.dri_len, pic.size) || !put_segment(0xdd, seg.dri_pos, seg.dri_len)))
        return -1;
    const uint8_t dht[4] = {0xff, 0xc4, STD_DHT_LEN >> 8, STD_DHT_LEN & 0xff};
    if (!put_bytes(dht, 4) || !put_bytes(STD_LUM_DC.data(), STD_LUM_DC.size()) ||
        !put_bytes(STD_CHR_DC.data(), STD_CHR_DC.size()) || !put_bytes(STD_LUM_AC.data(), STD_LUM_AC.size()) ||
        !put_bytes(STD_CHR_AC.data(), STD_CHR_AC.size()) || !put_bytes(STD_SOS.data(), STD_SOS.size()))
        return -1;

    // The entropy-coded data.
    reader_start(seg.sos_pos + seg.sos_len - 2);
    uint8_t rst = 0;
    uint32_t in_interval = 0;
    for (uint64_t m = 0; m < mcus; ++m) {
        if (!recode_mcu(luma_blocks))
            return -1;
        if (pic.restart_interval != 0 && ++in_interval == pic.restart_interval && m + 1 < mcus) {
            in_interval = 0;
            const uint8_t marker[2] = {0xff, uint8_t(0xd0 + rst)};
            if (!skip_restart_marker() || !flush_bits() || !put_bytes(marker, 2))
                return -1;
            rst = (rst + 1) & 7;
        }
        // What the reader has passed may be overwritten.
        const uint64_t lead = st.pos - st.copied, held = st.written - st.copied;
        if (st.pos > st.copied && lead > lag && held > lag && !copy_out(std::min(lead, held)))
            return -1;
    }
    // The source is read through: the ring empties before the last bits and the EOI go in.
    const uint8_t eoi[2] = {0xff, 0xd9};
    if (!copy_out(st.written - st.copied) || !flush_bits() || !put_bytes(eoi, 2) ||
        !copy_out(st.written - st.copied))
        return -1;
    return int32_t(st.copied);
}

int32_t jpeg_recode_coarser(const uint8_t* start, const jpeg_pic_info_t& pic, const jpeg_seg_info_t& seg,
                            uint32_t percent, uint8_t* work, uint32_t work_size, uint8_t* dst, uint32_t room)
{
    jpeg_recode_build_std_tables();
    st = {};
    st.src = start;
    st.end = pic.size;
    st.dst = dst;
    st.room = room;
    if (percent < 100 || pic.restart_interval != 0 || work_size < JPEG_COARSER_RING)
        return -1;
    const int luma_blocks = scan_tables(start, pic, seg);
    if (luma_blocks < 0)
        return -1;

    // The quantisation tables by id (8-bit entries only), each entry scaled, at most 255.
    uint16_t from[4][64] = {}, to[4][64] = {};
    bool defined[4] = {};
    for (uint32_t i = 0; i < seg.dqt_count; ++i) {
        if (!seg_inside(seg.dqt_pos[i], seg.dqt_len[i], pic.size))
            return -1;
        const uint8_t* q = start + seg.dqt_pos[i];
        for (uint32_t left = seg.dqt_len[i] - 2u; left > 0; left -= 65, q += 65) {
            const uint8_t id = q[0] & 0x0f;
            if (left < 65 || (q[0] >> 4) != 0 || id > 3)
                return -1;
            for (int k = 0; k < 64; ++k) {
                from[id][k] = q[1 + k];
                to[id][k] = uint16_t(std::clamp<uint32_t>((q[1 + k] * percent + 50) / 100, q[1 + k], 255));
                if (from[id][k] == 0)
                    return -1;
            }
            defined[id] = true;
        }
    }
    // The frame header: three components in the scan's order, each naming its table; the chroma
    // ones one block an MCU, as the scan is read.
    if (!seg_inside(seg.sof_pos, seg.sof_len, pic.size) || seg.sof_len != 17)
        return -1;
    const uint8_t* sof = start + seg.sof_pos;
    if (sof[0] != 8 || sof[5] != 3)
        return -1;
    coarse_comp_t comps[3];
    for (int c = 0; c < 3; ++c) {
        const uint8_t tq = sof[6 + 3 * c + 2];
        if (sof[6 + 3 * c] != c + 1 || tq > 3 || !defined[tq] || (c > 0 && sof[6 + 3 * c + 1] != 0x11))
            return -1;
        const bool luma = c == 0;
        comps[c] = {&st.dec[0][st.comp_dc[c]], &st.dec[1][st.comp_ac[c]],
                    &enc_tables[luma ? ENC_LUM_DC : ENC_CHR_DC], &enc_tables[luma ? ENC_LUM_AC : ENC_CHR_AC],
                    from[tq], to[tq], 0, 0};
    }
    const uint32_t mcu_w = pic.h_samp == 2 ? 16 : 8, mcu_h = pic.v_samp == 2 ? 16 : 8;
    const uint64_t mcus = uint64_t((pic.width + mcu_w - 1) / mcu_w) * ((pic.height + mcu_h - 1) / mcu_h);

    // The output passes through a ring of the work block into dst after every MCU; an MCU's
    // output, stuffing included, stays well inside it.
    st.ring = work;
    st.mask = JPEG_COARSER_RING - 1;

    uint32_t tables = 0;
    for (const bool d : defined)
        tables += d ? 1 : 0;
    const uint32_t dqt_len = 2 + 65 * tables;
    const uint8_t head[6] = {0xff, 0xd8, 0xff, 0xdb, uint8_t(dqt_len >> 8), uint8_t(dqt_len)};
    if (!put_bytes(head, 6))
        return -1;
    for (uint8_t id = 0; id < 4; ++id) {
        if (!defined[id])
            continue;
        if (!put_byte(id))
            return -1;
        for (int k = 0; k < 64; ++k)
            if (!put_byte(uint8_t(to[id][k])))
                return -1;
    }
    const uint8_t dht[4] = {0xff, 0xc4, STD_DHT_LEN >> 8, STD_DHT_LEN & 0xff};
    if (!put_segment(0xc0, seg.sof_pos, seg.sof_len) || !put_bytes(dht, 4) ||
        !put_bytes(STD_LUM_DC.data(), STD_LUM_DC.size()) || !put_bytes(STD_CHR_DC.data(), STD_CHR_DC.size()) ||
        !put_bytes(STD_LUM_AC.data(), STD_LUM_AC.size()) || !put_bytes(STD_CHR_AC.data(), STD_CHR_AC.size()) ||
        !put_bytes(STD_SOS.data(), STD_SOS.size()) || !copy_out(st.written - st.copied))
        return -1;

    reader_start(seg.sos_pos + seg.sos_len - 2);
    for (uint64_t m = 0; m < mcus; ++m) {
        for (int b = 0; b < luma_blocks; ++b)
            if (!coarse_block(comps[0]))
                return -1;
        if (!coarse_block(comps[1]) || !coarse_block(comps[2]) || !copy_out(st.written - st.copied))
            return -1;
    }
    const uint8_t eoi[2] = {0xff, 0xd9};
    if (!flush_bits() || !put_bytes(eoi, 2) || !copy_out(st.written - st.copied))
        return -1;
    return int32_t(st.copied);
}
