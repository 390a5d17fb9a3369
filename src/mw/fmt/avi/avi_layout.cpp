// The AVI header and index writers. Each list is built in memory with explicit little-endian puts
// and goes to the sink in one write; the index entries come back from the index temporary file in
// blocks.
#include "src/mw/fmt/avi/avi_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/fmt_mux_util.h"

namespace {

// A list under construction.
class avi_bytes {
  public:
    // Keeps only the low byte of v. The wider puts rely on that: they pass shifted values without
    // masking, so le16(0x1234) stores 34 then 12.
    avi_bytes& u8(uint32_t v)
    {
        b_.push_back(uint8_t(v));
        return *this;
    }
    avi_bytes& le16(uint32_t v) { return u8(v).u8(v >> 8); }
    avi_bytes& le32(uint32_t v) { return le16(v).le16(v >> 16); }
    avi_bytes& le64(uint64_t v) { return le32(uint32_t(v)).le32(uint32_t(v >> 32)); }
    avi_bytes& be16(uint32_t v) { return u8(v >> 8).u8(v); }
    avi_bytes& be32(uint32_t v) { return be16(v >> 16).be16(v); }
    avi_bytes& cc(const char (&s)[5]) { return le32(avi_cc(s)); }
    avi_bytes& zeros(uint32_t n)
    {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    // Puts exactly field bytes whatever the text's length: a longer text is cut, a shorter or null
    // one is filled up with zeros. A text that fills the field gets no terminator. The fixed chunk
    // sizes written before each text depend on this.
    avi_bytes& text(const char* s, uint32_t field)
    {
        const size_t n = s ? strnlen(s, field) : 0;
        b_.insert(b_.end(), s, s + n);
        return zeros(uint32_t(field - n));
    }
    uint32_t size() const { return uint32_t(b_.size()); }
    // An empty list succeeds without calling the sink, so a caller may ask for zero padding bytes.
    // A short write counts as a failure, the same as an error.
    int write(const fmt_avimux_out_t& out, const char* fail) const
    {
        if (b_.empty() || out.ops->write(out.ctx, int32_t(b_.size()), b_.data()) == int32_t(b_.size()))
            return 0;
        printk("%s", fail);
        return -1;
    }

  private:
    std::vector<uint8_t> b_;
};

const mw_index_ops_t* idx_ops(const fmt_movie_t* mv) { return static_cast<const mw_index_ops_t*>(mv->idx_ops); }
ctx_index_t* idx_ctx(const fmt_movie_t* mv) { return static_cast<ctx_index_t*>(mv->idx); }

uint32_t n_streams(const fmt_movie_t* mv) { return (mv->vtype ? 1 : 0) + (mv->atype ? 1 : 0); }

// A block for the index copies: the movie's read buffer when it has one.
struct copy_buf {
    // The size is a multiple of 8, so a block holds whole 8-byte index entries and whole 4-byte
    // words.
    uint8_t* p;
    uint32_t size;
};
// A read buffer under 8 bytes is passed over, because the copy loops would then take 0 entries per
// round and never end. The fallback block is static and shared by all copies, so its contents last
// only until the next one.
copy_buf buffer_of(const fmt_movie_t* mv)
{
    static uint8_t own[4096];
    if (mv->rdbuf && mv->rdbuf_size >= 8)
        return {reinterpret_cast<uint8_t*>(mv->rdbuf), mv->rdbuf_size & ~7u};
    return {own, sizeof own};
}

// The super index of one stream, with a single entry that points at its ix chunk: position, whole
// size and entry count n. The body comes to 40 bytes (24 of fields, 16 for the entry), and the
// strl list sizes count the chunk as 48 with its head.
void put_indx(avi_bytes& b, uint32_t chunk_id, uint32_t n, uint32_t ix_pos)
{
    b.cc("indx").le32(AVI_INDX_SIZE).le16(4).u8(0).u8(0).le32(1).le32(chunk_id).zeros(12);
    b.le64(ix_pos).le32(fmt_avimux_ix_size(n)).le32(n);
}

// The frame count is a parameter because a movie with an extension RIFF states only the first
// RIFF's pictures here.
int write_avih(const fmt_movie_t* mv, const fmt_avimux_out_t& out, uint32_t frames)
{
    avi_bytes b;
    // Microseconds per picture, rounded to nearest: 30000/1001 gives 33367. The product is 64-bit
    // since a vscale above 4294 would overflow 32 bits. No video or a zero rate gives 0.
    const uint32_t us = mv->vtype && mv->vrate
                            ? uint32_t((1000000ull * mv->vscale + mv->vrate / 2) / mv->vrate)
                            : 0;
    b.cc("avih").le32(56).le32(us).le32(0).le32(0).le32(0x110).le32(frames).le32(0);
    b.le32(n_streams(mv) + mv->misc_n).le32(0).le32(mv->disp_w).le32(mv->disp_h).zeros(16);
    return b.write(out, "fmt_avimux_write_avih(): Detect write error");
}

// The list size is the constant 272 for one field or two: 4 for the type, 64 strh, 48 strf, 44 for
// vprp without its fields, 32 per field, 48 indx, and 32 of JUNK when there is only one field. The
// header size sums build on that constant.
int write_video_strl(const fmt_movie_t* mv, const ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    avi_bytes b;
    const uint32_t fields = mv->mode > 1 ? 2 : 1;
    b.cc("LIST").le32(272).cc("strl");
    b.cc("strh").le32(56).cc("vids").be32(fmt_avimux_video_fourcc(mv->vtype)).le32(0).le32(0).le32(0);
    b.le32(mv->vscale).le32(mv->vrate).le32(0).le32(mv->vcfno).le32(c->max_vchunk).le32(10000).le32(0);
    b.le32(0).le16(mv->width).le16(mv->height);
    b.cc("strf").le32(40).le32(40).le32(mv->disp_w).le32(mv->disp_h).le16(1).le16(24);
    b.be32(fmt_avimux_video_fourcc(mv->vtype)).le32(uint32_t(mv->disp_w) * mv->disp_h * 6).zeros(16);
    // The refresh rate is rounded up to whole pictures per second: 30000/1001 gives 31000 / 1001 =
    // 30. A zero vscale gives 0 instead of a division by zero.
    b.cc("vprp").le32(36 + 32 * fields).le32(0).le32(0).le32(mv->vscale ? (mv->vrate + mv->vscale - 1) / mv->vscale : 0);
    b.le32(mv->disp_w).le32(mv->disp_h).le32(uint32_t(mv->ar_x) << 16 | mv->ar_y).le32(mv->disp_w).le32(mv->disp_h);
    b.le32(fields);
    for (uint32_t f = 0; f < fields; ++f) {
        // Each field has half the picture's lines: 1080 lines give two entries of 540.
        const uint32_t h = fields == 2 ? mv->disp_h / 2u : mv->disp_h;
        b.le32(h).le32(mv->disp_w).le32(h).le32(mv->disp_w).zeros(16);
    }
    // Takes the 32 bytes of the absent second field entry, so that the list still ends at its
    // stated 272.
    if (fields == 1)
        b.cc("JUNK").le32(24).zeros(24);
    put_indx(b, avi_cc("00dc"), mv->vcfno, c->ix_pos_v);
    return b.write(out, "fmt_avimux_write_video_strl(): Detect write error");
}

// The sound values that depend on the codec. scale and length go together: length * scale / sample
// rate is the duration in seconds, whether length counts coded frames or PCM samples.
struct audio_row {
    uint32_t handler; // big-endian as written
    uint32_t scale, length, sample_size, avg_bytes, block_align, bits;
};

audio_row audio_of(const fmt_movie_t* mv)
{
    const uint32_t f = mv->frmsz_a;
    switch (mv->atype) {
    case FMT_ATYPE_AAC: return {0x6d703461u, f, mv->acfno, 0, 16000, 1024, 0};
    case FMT_ATYPE_IMA_ADPCM: {
        // A block starts with 4 bytes per channel that carry its first sample; the other f - 1
        // samples take 4 bits each. With f = 505 and two channels that is 2 * 504 / 2 + 8 = 512
        // bytes. A zero frame size gives 0, which also keeps f - 1 from wrapping.
        const uint32_t align = f ? (mv->channels * (f - 1u)) / 2 + 4u * mv->channels : 0;
        return {0x6d730011u, f, mv->acfno, 0, f ? uint32_t(uint64_t(align) * mv->srate / f) : 0, align, 4};
    }
    case FMT_ATYPE_PCM: {
        // PCM counts single samples, so the scale is 1 and the length is frames times samples per
        // frame. 16 bits in stereo give an align of 4 and, at 48000 Hz, 192000 bytes per second.
        const uint32_t align = mv->abits_per_sample * mv->channels / 8u;
        return {1, 1, f * mv->acfno, align, align * mv->srate, align, mv->abits_per_sample};
    }
    case FMT_ATYPE_AC3: return {0x6d703461u, f, mv->acfno, 0, mv->channels == 6 ? 48000u : 24000u, 1536, 0};
    default: return {0, f, mv->acfno, 0, 0, 0, 0};
    }
}

// The size 154 is 4 for the type, 64 strh, 38 strf and 48 indx, and holds for every codec.
int write_audio_strl(const fmt_movie_t* mv, const ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    const audio_row a = audio_of(mv);
    avi_bytes b;
    b.cc("LIST").le32(154).cc("strl");
    b.cc("strh").le32(56).cc("auds").be32(a.handler).le32(0).le32(0).le32(0);
    b.le32(a.scale).le32(mv->srate).le32(0).le32(a.length).le32(c->max_aframe).le32(0).le32(a.sample_size);
    b.le32(0).le16(0).le16(0);
    b.cc("strf").le32(30).le16(mv->atype).le16(mv->channels).le32(mv->srate).le32(a.avg_bytes);
    b.le16(a.block_align).le16(a.bits);
    // Each case must put exactly 14 bytes: with the 16 already written they fill the 30 stated for
    // strf. A new codec has to keep to this, or the indx chunk after it is no longer found.
    switch (mv->atype) {
    case FMT_ATYPE_AAC: b.le16(2).be16(fmt_aac_asc(mv->srate, mv->channels)).le16(0).zeros(8); break;
    case FMT_ATYPE_IMA_ADPCM: b.le16(2).le16(mv->frmsz_a).le16(0).zeros(8); break;
    case FMT_ATYPE_MP3: b.le16(12).le16(1).le32(2).le16(0).le16(1).le16(1393); break;
    default: b.zeros(14); break;
    }
    put_indx(b, avi_cc("01wb"), mv->acfno, c->ix_pos_a);
    return b.write(out, "fmt_avimux_write_audio_strl(): Detect write error");
}

// A data track has no strf, so its list is 4 + 64 + 48 = 116 bytes. Its time scale is mdelta over
// 90000, one sample lasting mdelta ticks of a 90 kHz clock.
int write_misc_strl(const fmt_movie_t* mv, const ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t i)
{
    const fmt_misc_track_t& m = mv->misc[i];
    avi_bytes b;
    b.cc("LIST").le32(116).cc("strl");
    b.cc("strh").le32(56).cc("dats").be32(m.fourcc).le32(0).le32(0).le32(0);
    b.le32(m.mdelta).le32(90000).le32(0).le32(m.mcfno).le32(c->max_msample[i]).le32(0).le32(0);
    b.le32(0).le16(0).le16(0);
    put_indx(b, c->misc_id[i], m.mcfno, c->ix_pos_m[i]);
    return b.write(out, "fmt_avimux_write_misc_strl(): Detect write error");
}

// info_size is the whole list with its 8-byte head, and must already count INAM and ISFT when they
// are enabled. The date and time texts are followed by 2 zero bytes, which are part of the stated
// sizes 12 and 10.
int write_info(const fmt_movie_t* mv, const ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    avi_bytes b;
    b.cc("LIST").le32(c->info_size - 8).cc("INFO");
    b.cc("ICRD").le32(12).text(mv->date_text, 10).zeros(2);
    if (c->inam_en)
        b.cc("INAM").le32(AVI_INAM_BYTES).text(c->inam, AVI_INAM_BYTES);
    b.cc("ICRT").le32(10).text(mv->time_text, 8).zeros(2);
    if (c->isft_en)
        b.cc("ISFT").le32(AVI_ISFT_BYTES).text(c->isft, AVI_ISFT_BYTES);
    b.cc("ICMT").le32(AVI_ICMT_BYTES).text(fmt_avimux_cfg().icmt, AVI_ICMT_BYTES);
    return b.write(out, "fmt_avimux_write_info(): Detect write error");
}

// n 4-byte entries of a region to the sink.
int copy_words(const fmt_movie_t* mv, const fmt_avimux_out_t& out, uint32_t region, uint32_t n)
{
    // The entries go out byte for byte as the index file holds them. A read error is returned with
    // its own code, a sink error as -1.
    const copy_buf cb = buffer_of(mv);
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(n - done, cb.size / 4);
        if (int r = idx_ops(mv)->read(idx_ctx(mv), region + done * 4, k * 4, cb.p); r < 0)
            return r;
        if (out.ops->write(out.ctx, int32_t(k * 4), cb.p) != int32_t(k * 4)) {
            printk("fmt_avimux_priv_data(): Detect write error");
            return -1;
        }
        done += k;
    }
    return 0;
}

} // namespace

// Builds the chunk id with its first character in the low byte: '0', the stream's digit, then the
// first two characters of the track's code. After two streams, track 0 with "gps " gets "02gp".
// streams + i must stay below 10 to remain a digit.
uint32_t fmt_avimux_misc_id(uint32_t streams, uint32_t i, uint32_t fourcc)
{
    return uint32_t('0') | uint32_t('0' + streams + i) << 8 | (fourcc >> 24) << 16 | ((fourcc >> 16) & 0xff) << 24;
}

// Type 1 becomes "H264"; any other value is taken as the code itself. The first character is in
// the top byte, hence the be32 puts.
uint32_t fmt_avimux_video_fourcc(uint32_t vtype) { return vtype == 1 ? 0x48323634u : vtype; }

// Pads the bytes ahead of the movi LIST to a multiple of 16 in a movie without data tracks; the
// constants equal the fixed lists' sizes modulo 16. A gap of 8 or less grows by 16 to leave room
// for a chunk head. With video, sound and info_size 104: x = 106, the gap of 6 becomes 22.
uint32_t fmt_avimux_open_junk(const fmt_movie_t* mv, uint32_t info_size)
{
    const uint32_t x = info_size + (mv->vtype && mv->atype ? 2 : mv->vtype ? 400 : 234);
    if (x % 16 == 0)
        return 0;
    const uint32_t p = 16 - x % 16;
    return p <= 8 ? p + 16 : p;
}

// Returns the header's size, with 12 bytes for the movi LIST head. Without at_open it only
// computes: nothing is written and no junk is counted.
int fmt_avimux_init_header(fmt_movie_t* mv, const fmt_avimux_out_t& out, uint32_t streams, uint32_t info_size,
                           bool at_open)
{
    (void)streams;
    uint32_t h = mv->vtype ? AVI_HDRL_BASE + AVI_VIDEO_STRL : AVI_HDRL_BASE;
    if (mv->atype)
        h += AVI_AUDIO_STRL;
    h += AVI_MISC_STRL * mv->misc_n + info_size + 12;
    if (!at_open)
        return int(h);
    h += fmt_avimux_open_junk(mv, info_size);
    // The header's room, zeros until the header is written over them at close.
    if (avi_bytes{}.zeros(h).write(out, "fmt_avimux_init_header(): p_sink->write() fail.") < 0)
        return -1;
    return int(h);
}

// Rewrites the header from position 0 in one sequential pass. No part seeks, so each must put
// exactly the bytes its size field states or all later parts shift. The first failure skips the
// rest.
int fmt_avimux_write_header(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t riff_size,
                            uint32_t total_frames, uint32_t movi_size)
{
    if (out.ops->seek(out.ctx, 0, 0) < 0) {
        printk("fmt_avimux_write_header(): p_sink->seek() fail.");
        return -1;
    }
    // Video makes 396: 4 for the type, 64 avih, 280 strl and 48 odml. Sound alone makes 230 = 4 +
    // 64 + 162, and sound beside video adds its 162. A size change in a stream list must be
    // carried over here.
    const uint32_t hdrl = (mv->vtype ? 396u : 230u) + (mv->vtype && mv->atype ? 162u : 0u) + AVI_MISC_STRL * mv->misc_n;
    avi_bytes head;
    head.cc("RIFF").le32(riff_size).cc("AVI ").cc("LIST").le32(hdrl).cc("hdrl");
    int r = head.write(out, "fmt_avimux_write_header(): Detect write error fail.");
    if (r >= 0)
        r = write_avih(mv, out, total_frames);
    if (r >= 0 && mv->vtype)
        r = write_video_strl(mv, c, out);
    if (r >= 0 && mv->atype)
        r = write_audio_strl(mv, c, out);
    for (uint32_t i = 0; r >= 0 && i < mv->misc_n; ++i)
        r = write_misc_strl(mv, c, out, i);
    if (r >= 0 && mv->vtype) {
        avi_bytes b;
        // Unlike avih, this count covers the whole movie, extension RIFF included.
        b.cc("LIST").le32(40).cc("odml").cc("dmlh").le32(28).le32(mv->vcfno).zeros(24);
        r = b.write(out, "fmt_avimux_write_odml(): Detect write error");
    }
    if (r >= 0)
        r = write_info(mv, c, out);
    // junk counts the chunk's own 8-byte head. Inside come the reserved thumbnail chunk, then the
    // private record, then zeros to the end.
    if (r >= 0 && c->junk >= 8) {
        avi_bytes b;
        b.cc("JUNK").le32(c->junk - 8);
        uint32_t used = 0;
        if (mv->thm_size >= 8) {
            b.u8(0xa9).u8('t').u8('h').u8('m').le32(mv->thm_size - 8).zeros(mv->thm_size - 8);
            used += mv->thm_size;
        }
        r = b.write(out, "fmt_avimux_write_header(): Detect write error fail.");
        // priv_len must equal what fmt_avimux_priv_data() puts, since the zeros after it are
        // reckoned from it and the movi LIST has to start right where the JUNK chunk ends.
        if (r >= 0 && c->priv_idx && c->hdr_at_close) {
            r = fmt_avimux_priv_data(mv, c, out);
            used += c->priv_len;
        }
        if (r >= 0 && c->junk - 8 > used)
            r = avi_bytes{}.zeros(c->junk - 8 - used).write(out, "fmt_avimux_write_header(): Detect write error fail.");
    }
    // The list size counts the "movi" code too, hence 4 more than the media.
    if (r >= 0)
        r = avi_bytes{}.cc("LIST").le32(movi_size + 4).cc("movi").write(out, "fmt_avimux_write_header(): Detect write error fail.");
    if (r < 0)
        printk("fmt_avimux_write_header(): Detect write error fail.");
    return r;
}

// Without an extension, the RIFF runs to end_pos less its 8-byte head, and movi from movi_start to
// end_pos. With one, the first RIFF takes the sizes and picture count kept in c, and the
// extension's sizes are patched only if the header was not left for close. A failure also marks
// the movie through mv->err.
int fmt_avimux_update_header(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, bool has_ext)
{
    int r;
    if (!has_ext) {
        r = fmt_avimux_write_header(mv, c, out, mv->end_pos - 8, mv->vcfno, mv->end_pos - c->movi_start);
    } else {
        r = fmt_avimux_write_header(mv, c, out, c->riff1_size, c->split_vcfno, c->movi1_size);
        if (r >= 0 && !c->hdr_at_close)
            r = fmt_avimux_update_ext(out, c->ext_start, mv->end_pos - c->ext_start);
    }
    if (r < 0) {
        printk("fmt_avimux_update_header(): fmt_avimux_update_ext() fail.");
        mv->err = 1;
    }
    return r;
}

// x is the first byte after the extension's "movi" and l the bytes from there on. The 24 bytes
// before x are RIFF, size, AVIX, LIST, size, movi, so the sizes lie at x - 20 and x - 8. For l =
// 1000 they become 1016 and 1004.
int fmt_avimux_update_ext(const fmt_avimux_out_t& out, uint32_t x, uint32_t l)
{
    if (out.ops->seek(out.ctx, int64_t(x) - 20, 0) < 0) {
        printk("fmt_avimux_update_ext(): p_sink->seek() fail.");
        return -1;
    }
    avi_bytes riff, movi;
    riff.le32(l + 16);
    movi.le32(l + 4);
    if (riff.write(out, "fmt_avimux_update_ext(): Detect write error.") < 0)
        return -1;
    if (out.ops->seek(out.ctx, int64_t(x) - 8, 0) < 0) {
        printk("fmt_avimux_update_ext(): p_sink->seek() fail.");
        return -1;
    }
    return movi.write(out, "fmt_avimux_update_ext(): Detect write error.");
}

// Copies n 8-byte entries, adding ix_add to each offset in the block before it goes out.
// c->last_end collects the furthest padded chunk end over all calls, so it covers every stream;
// like the offsets, it counts from the index's base and not from the file's start.
int fmt_avimux_put_ix_a(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t n,
                        uint32_t region, uint32_t ix_add, uint32_t align)
{
    const copy_buf cb = buffer_of(mv);
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = std::min(n - done, cb.size / 8);
        if (int r = idx_ops(mv)->read(idx_ctx(mv), region + done * 8, k * 8, cb.p); r < 0)
            return r;
        for (uint32_t e = 0; e < k; ++e) {
            uint8_t* p = cb.p + e * 8;
            uint32_t off = 0, size = 0;
            for (int j = 3; j >= 0; --j) {
                off = off << 8 | p[j];
                size = size << 8 | p[4 + j];
            }
            off += ix_add;
            // The top bit of the size is a flag, not length: it is masked off for the end position
            // but written back unchanged. An entry at 100 with size 0x80000005 and align 4 ends at
            // 108.
            const uint32_t len = size & 0x7fffffffu;
            c->last_end = std::max(c->last_end, off + (len + align - 1) / align * align);
            for (int j = 0; j < 4; ++j) {
                p[j] = uint8_t(off >> (8 * j));
                p[4 + j] = uint8_t(size >> (8 * j));
            }
        }
        if (out.ops->write(out.ctx, int32_t(k * 8), cb.p) != int32_t(k * 8))
            return -1;
        done += k;
    }
    return 0;
}

namespace {

// One stream's index chunk: 24 bytes of fields, then 8 per entry. The base is movi_start - 4, the
// place of the "movi" code, and the entries' offsets count from there.
int put_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, const char (&name)[5], uint32_t id,
           uint32_t n, uint32_t region, const char* fail, uint32_t align)
{
    avi_bytes b;
    b.cc(name).le32(24 + 8 * n).le16(2).u8(0).u8(1).le32(n).le32(id).le64(c->movi_start - 4).le32(0);
    // With the header placed at close, each recorded offset is raised by ix_size, so this must
    // hold its final value before the first index is written. With 8192, an offset of 4 goes out
    // as 8196.
    const uint32_t add = c->hdr_at_close ? mv->ix_size : 0;
    if (b.write(out, fail) < 0 || fmt_avimux_put_ix_a(mv, c, out, n, region, add, align) < 0) {
        printk("%s", fail);
        return -1;
    }
    return 0;
}

} // namespace

int fmt_avimux_put_video_ix_a(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    return put_ix(mv, c, out, "ix00", avi_cc("00dc"), mv->vcfno, c->vid_start,
                  "fmt_avimux_put_video_ix_a(): Detect write error", 4);
}

int fmt_avimux_put_audio_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    return put_ix(mv, c, out, "ix01", avi_cc("01wb"), mv->acfno, c->aud_start,
                  "fmt_avimux_put_audio_ix(): Detect write error", 4);
}

// The digit in the name follows the video and sound streams: with both present, track 0 is "ix02".
// Data chunks are padded to 2 bytes where video and sound use 4, which matters for last_end.
int fmt_avimux_put_misc_ix(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out, uint32_t streams,
                           uint32_t track)
{
    char name[5] = {'i', 'x', '0', char('0' + streams + track), 0};
    const char(&nm)[5] = name;
    return put_ix(mv, c, out, nm, c->misc_id[track], mv->misc[track].mcfno, c->misc_start[track],
                  "fmt_avimux_put_misc_ix(): Detect write error", 2);
}

// Writes at the sink's current position; the caller has to seek to the indx chunk first.
int fmt_avimux_write_indx(const fmt_avimux_out_t& out, uint32_t chunk_id, uint32_t n, uint32_t ix_pos)
{
    avi_bytes b;
    put_indx(b, chunk_id, n, ix_pos);
    return b.write(out, "fmt_avimux_write_indx(): Detect write error");
}

// A big-endian record of 48 + 4 * (kcfno + vcfno) bytes: 45 pictures with 3 key frames take 240.
// mode, M, N and pts_mode keep only their low byte.
int fmt_avimux_priv_data(fmt_movie_t* mv, ctx_fmt_avimux_t* c, const fmt_avimux_out_t& out)
{
    avi_bytes b;
    b.cc("TAVO").be16(mv->ar_x).be16(mv->ar_y).u8(mv->mode).u8(mv->M).u8(mv->N).u8(mv->pts_mode);
    b.be32(mv->idr_interval).be32(mv->vscale).be32(mv->vrate).be32(mv->brate).be32(mv->est_brate);
    b.be32(mv->color_space).cc("kfrm").be32(c->kcfno);
    if (b.write(out, "fmt_avimux_priv_data(): Detect write error") < 0)
        return -1;
    if (int r = copy_words(mv, out, c->key_start, c->kcfno); r < 0)
        return r;
    if (avi_bytes{}.cc(" pts").write(out, "fmt_avimux_priv_data(): Detect write error") < 0)
        return -1;
    // No count goes before these entries: there is one per picture, and they start 44 + 4 * kcfno
    // + 4 bytes into the record.
    return copy_words(mv, out, c->pts_start, mv->vcfno);
}
