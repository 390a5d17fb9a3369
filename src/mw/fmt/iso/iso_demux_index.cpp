// The ISO demuxer's index windows: one block of index memory per open file holding a window of
// 16384 video entries (sizes tagged with picture type and B level, offsets, presentation times),
// the matching audio and text windows and the whole sync-sample table, loaded through the index
// stream straight from the file's sample tables.
//
// Offsets come from the chunk tables (stsc, stco) and the sizes of the samples before each one in
// its chunk, and composition offsets from the run-length ctts, so a file that keeps one sample per
// chunk and one ctts entry per frame (the camera's) reads as one that groups them (other writers,
// the profile variant). Every entry is tested against the file: a size of 0, above the file or
// above what a tagged entry holds, an offset above the file or not above the one before it make
// the file invalid.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/iso/iso_demux.h"
#include "src/mw/fmt/iso/iso_demux_io.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"

namespace {

// Bytes of one video area, a 32-bit word per window entry: 16384 entries take 65536 bytes. The
// sizes and the offsets each have an area of this size.
constexpr uint32_t V_AREA = ISODEMUX_V_WIN * 4;
constexpr uint32_t WIN_CAP = 1u << 16; // entries of an audio or text window at most

using areas_t = isodemux_areas_t;
areas_t areas(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m) { return isodemux_areas(c, m); }

// A length that cannot be had comes back as 0. check_entries then refuses the first entry it is
// given, since no nonzero size fits a file of length 0.
uint32_t file_len(const fmt_movie_t* m)
{
    const int n = mw_get_file_size(m->fname);
    return n > 0 ? uint32_t(n) : 0;
}

// A big-endian word table in the file read a page at a time.
class table_rd {
  public:
    table_rd(iso_rd& rd, uint32_t pos, uint32_t count) : rd_(rd), pos_(pos), count_(count) {}
    // Word i of the table, in host order. A miss loads up to 512 words starting at i itself, so a
    // forward walk costs one read a page, while a step back before the page reloads it. In a table
    // of 1000 words, get(0) loads words 0 to 511 and get(512) the remaining 488.
    bool get(uint32_t i, uint32_t& v)
    {
        if (i >= count_)
            return false;
        if (!(have_ && i >= first_ && i < first_ + n_)) {
            first_ = i;
            n_ = std::min<uint32_t>(PAGE, count_ - i);
            // first_ and n_ already describe the new page here, so a failed read must clear have_,
            // or the next call would serve words that were not loaded.
            if (!rd_.seek(int64_t(pos_) + 4 * int64_t(i)) || !rd_.read(page_, n_ * 4)) {
                have_ = false;
                return false;
            }
            have_ = true;
        }
        v = iso_get_be32(page_ + 4 * (i - first_));
        return true;
    }

  private:
    static constexpr uint32_t PAGE = 512;
    iso_rd& rd_;
    uint32_t pos_, count_;
    uint8_t page_[PAGE * 4];
    uint32_t first_ = 0, n_ = 0;
    bool have_ = false;
};

// The positions are those of the boxes' first bytes. Readers add 16 to pass size, type, version
// and entry count, and 20 for stsz, which also holds the common sample size before its entries.
struct track_tables {
    uint32_t stsc, stsc_cnt, stco, stco_cnt, stsz;
    // May be null: the walk then starts from the first stsc entry and nothing is remembered for
    // the next call.
    uint32_t* cache; // {first sample of an stsc entry, its index}
};

// The chunk holding sample s (0-based) and the samples before s in it.
bool locate(iso_rd& rd, const track_tables& t, uint32_t s, uint32_t& chunk, uint32_t& before)
{
    // Without stsc entries each sample is taken as a chunk of its own, so the sample number is
    // also the chunk number.
    if (t.stsc_cnt == 0) {
        chunk = s;
        before = 0;
        return true;
    }
    table_rd sc(rd, t.stsc + 16, t.stsc_cnt * 3);
    uint32_t e = 0, first_sample = 0;
    // The remembered run serves only a sample at or after its first one. For an earlier sample the
    // walk starts again at entry 0.
    if (t.cache && t.cache[1] < t.stsc_cnt && t.cache[0] <= s) {
        first_sample = t.cache[0];
        e = t.cache[1];
    }
    for (; e < t.stsc_cnt; ++e) {
        uint32_t fc = 0, spc = 0, nfc = 0;
        // Chunk numbers in stsc count from 1, so 0 is malformed, and a zero samples-per-chunk
        // would be a division by zero below.
        if (!sc.get(3 * e, fc) || !sc.get(3 * e + 1, spc) || fc == 0 || spc == 0)
            return false;
        const bool last = e + 1 == t.stsc_cnt;
        if (!last && (!sc.get(3 * (e + 1), nfc) || nfc <= fc))
            return false;
        // The last run has no successor to end it, so it reaches to the end of the chunk table:
        // with 10 chunks and first chunk 8 it covers 3. The min turns a first chunk beyond the
        // table into 0 chunks instead of a wrapped count.
        const uint64_t chunks = last ? uint64_t(t.stco_cnt) + 1 - std::min<uint64_t>(fc, uint64_t(t.stco_cnt) + 1)
                                     : nfc - fc;
        const uint64_t span = chunks * spc;
        // The last run takes whatever is left, even a sample past its span. Such a sample gets a
        // chunk number beyond stco, which the bounded table read in expand_offsets then refuses.
        if (last || uint64_t(s) < first_sample + span) {
            if (t.cache) {
                t.cache[0] = first_sample;
                t.cache[1] = e;
            }
            // Example: entries (1, 3) and (3, 2) as first chunk and samples per chunk. The first
            // run holds chunks 1 and 2, so 6 samples. Sample 7 is in the second run with in = 1,
            // giving 0-based chunk 2 and one sample before it.
            const uint64_t in = s - first_sample;
            chunk = uint32_t(fc - 1 + in / spc);
            before = uint32_t(in % spc);
            return true;
        }
        // The cast loses nothing: s is a 32-bit number at or past the end of this run, so the span
        // fits as well.
        first_sample += uint32_t(span);
    }
    return false;
}

// The samples-per-chunk of chunk ci (0-based), walking on from entry e.
bool chunk_spc(table_rd& sc, uint32_t cnt, uint32_t ci, uint32_t& e, uint32_t& spc)
{
    if (cnt == 0) {
        spc = 1;
        return true;
    }
    for (;;) {
        uint32_t fc = 0, nfc = 0;
        if (!sc.get(3 * e, fc) || !sc.get(3 * e + 1, spc) || spc == 0)
            return false;
        // ci counts from 0 and stsc from 1, hence ci + 1: with a next entry starting at chunk 3,
        // ci = 2 moves on to it. The walk only goes forward, so callers must ask for chunks in
        // rising order and keep e between calls.
        if (e + 1 < cnt && sc.get(3 * (e + 1), nfc) && ci + 1 >= nfc) {
            ++e;
            continue;
        }
        return true;
    }
}

// Offsets of samples [first, first + n) into out (big-endian words), sizes the window's (big-endian
// words, or the fixed size for all when fixed is nonzero).
bool expand_offsets(iso_rd& rd, const track_tables& t, uint32_t first, uint32_t n, const uint8_t* sizes,
                    uint32_t fixed, uint8_t* out)
{
    if (n == 0)
        return true;
    uint32_t chunk = 0, before = 0;
    if (!locate(rd, t, first, chunk, before))
        return false;
    table_rd co(rd, t.stco + 16, t.stco_cnt);
    table_rd sz(rd, t.stsz + 20, ~0u);
    table_rd sc(rd, t.stsc + 16, t.stsc_cnt * 3);
    // locate has just stored the entry that holds the first chunk, so it must run before this
    // line. Without a cache the walk starts at entry 0.
    uint32_t e = t.cache && t.stsc_cnt ? t.cache[1] : 0;
    uint32_t spc = 1;
    if (!chunk_spc(sc, t.stsc_cnt, chunk, e, spc))
        return false;
    uint32_t base = 0;
    if (!co.get(chunk, base))
        return false;
    // The chunk table gives only where a chunk begins, so the samples ahead of the first wanted
    // one are added up to reach it. Their sizes lie before the window and are read from the file.
    uint64_t acc = base;
    for (uint32_t j = 0; j < before; ++j) {
        uint32_t v = fixed;
        if (!fixed && !sz.get(first - before + j, v))
            return false;
        acc += v;
    }
    uint32_t in_chunk = before;
    for (uint32_t i = 0; i < n; ++i) {
        // A used-up chunk restarts the sum at the next chunk's own offset, as chunks need not
        // follow each other in the file. With 2 samples a chunk, chunks at 1000 and 5000 and sizes
        // 10, 20, 30, the offsets are 1000, 1010, 5000.
        if (in_chunk == spc) {
            ++chunk;
            in_chunk = 0;
            if (!chunk_spc(sc, t.stsc_cnt, chunk, e, spc) || !co.get(chunk, base))
                return false;
            acc = base;
        }
        // A sum beyond 32 bits is held at the top value instead of wrapping to a small, plausible
        // offset. check_entries then refuses it, because offset plus a nonzero size exceeds any
        // 32-bit file length.
        iso_put_be32(out + 4 * i, uint32_t(std::min<uint64_t>(acc, 0xffffffffu)));
        // The window's sizes come from memory here, so callers must have loaded them before asking
        // for offsets.
        acc += fixed ? fixed : iso_get_be32(sizes + 4 * i);
        ++in_chunk;
    }
    return true;
}

// size_cap depends on where the sizes go: the tagged word's size field, the audio descriptor's
// piece, or just the file length. The end of an entry is summed in 64 bits so that it cannot wrap.
// The first entry has no predecessor to be compared with, and n = 0 passes.
bool check_entries(fmt_movie_t* m, const uint8_t* sizes, const uint8_t* offs, uint32_t n, uint32_t flen,
                   uint32_t size_cap, const char* what)
{
    uint32_t prev = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t s = iso_get_be32(sizes + 4 * i), o = iso_get_be32(offs + 4 * i);
        if (s == 0 || s > flen || s > size_cap || o > flen || uint64_t(o) + s > flen || (i && o <= prev)) {
            printk("ISODEMUX detect %s entry error. (%d) size %x, offset %x, file size %x", what, int(i), unsigned(s),
                   unsigned(o), unsigned(flen));
            m->err = 1;
            return false;
        }
        prev = o;
    }
    return true;
}

// Composition offsets of frames [first, first + n), as (1, offset) pairs into out.
bool expand_ctts(iso_rd& rd, fmt_isodemux_ctx_t* c, uint32_t first, uint32_t n, uint8_t* out)
{
    // A track without ctts still gets its pairs, with offset 0, because isodemux_calc_pts reads an
    // offset for each frame and writes its 8-byte time over the pair.
    if (c->ctts == 0) {
        for (uint32_t i = 0; i < n; ++i) {
            iso_put_be32(out + 8 * i, 1);
            iso_put_be32(out + 8 * i + 4, 0);
        }
        return true;
    }
    table_rd ct(rd, c->ctts + 16, c->ctts_cnt * 2);
    uint32_t e = 0, sample = 0;
    // The cached run is usable only if it starts at or before the wanted frame. Otherwise the walk
    // begins at the first run.
    if (c->ctts_cache[0][1] < c->ctts_cnt && c->ctts_cache[0][0] <= first) {
        sample = c->ctts_cache[0][0];
        e = c->ctts_cache[0][1];
    }
    uint32_t cnt = 0, off = 0;
    for (;;) {
        if (!ct.get(2 * e, cnt) || !ct.get(2 * e + 1, off))
            return false;
        // Runs of 3 and 2 frames, first = 4: the run starting at 0 ends at 3 and is passed, the
        // next covers 3 and 4 and is taken, which leaves used = 1 below.
        if (uint64_t(sample) + cnt > first)
            break;
        sample += cnt;
        // A window whose first frame lies past the table fails, whereas later frames of a window
        // that started inside it are given the last offset.
        if (++e >= c->ctts_cnt)
            return false;
    }
    // The run of the window's first frame is remembered, not that of its last, so a next window
    // that overlaps this one can still start from it.
    c->ctts_cache[0][0] = sample;
    c->ctts_cache[0][1] = e;
    uint32_t used = first - sample;
    for (uint32_t i = 0; i < n; ++i) {
        // A loop rather than a single test, so that runs with a count of 0 are stepped over.
        while (used >= cnt) {
            if (++e >= c->ctts_cnt) {
                // Frames past the table keep the last offset.
                used = 0;
                // The huge count keeps the loop above from being entered again for the rest of the
                // window, so the table is not read past its end.
                cnt = ~0u;
                break;
            }
            if (!ct.get(2 * e, cnt) || !ct.get(2 * e + 1, off))
                return false;
            used = 0;
        }
        iso_put_be32(out + 8 * i, 1);
        iso_put_be32(out + 8 * i + 4, off);
        ++used;
    }
    return true;
}

// The B level from 1 to 3 of position p in its group of M. With L = 2, remainder 1 gives level 1
// and the others 2. With L = 3, remainder 1 gives 1, remainders 2 and 5 give 2, the rest 3. An M
// of 0 counts as remainder 0.
uint32_t level_of(int L, uint32_t p, uint32_t M)
{
    const uint32_t r = M ? p % M : 0;
    if (L <= 1)
        return 1;
    if (L == 2)
        return r == 1 ? 1 : 2;
    return r == 1 ? 1 : (r == 2 || r == 5) ? 2 : 3;
}

// The type goes in the top three bits and the level in the three below, ready to be joined to a
// size. since is the distance from the last sync frame, and M and N must be nonzero for any other
// frame, as both are divisors.
uint32_t tag_frame(const fmt_movie_t* m, uint32_t since, bool key)
{
    const uint32_t M = m->M, N = m->N;
    // The level count sits above the low five bits of pts_mode, one too high: 96 gives 3 - 1 = 2.
    // A mode of 0 means one level.
    const int L = m->pts_mode == 0 ? 1 : int(m->pts_mode >> 5) - 1;
    const uint32_t p = since + (key ? M - 1 : 0);
    uint32_t type = 0, level = 0;
    // Tested on since and not on p, because a sync frame is passed with key set and its p would be
    // M - 1.
    if (since == 0) {
        type = ISODEMUX_IDR;
    } else if (p < M) {
        if (L <= 1) {
            type = ISODEMUX_P;
            level = 1;
        } else {
            type = p > uint32_t(L) ? ISODEMUX_B : ISODEMUX_P;
            level = level_of(L, p, M);
        }
    } else if (p % N == 0) {
        type = ISODEMUX_I;
    } else if (p % M == 0) {
        type = ISODEMUX_P;
    } else {
        type = ISODEMUX_B;
        level = level_of(L, p, M);
    }
    return type << 29 | level << 26;
}

} // namespace

// Walks the window and the sync intervals side by side. It needs the sync table in memory and c->k
// matched to m->vno, and it leaves c->since_key at the count of the window's last frame.
void isodemux_tag_window(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint8_t* vsz, uint32_t n)
{
    uint32_t keys = 0;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t f = c->off_v + j + 1;
        // The window opens on the sync frame that closes the interval before c->k, hence the minus
        // one; at frame 0 c->k is already that interval. With sync samples 1, 16, 31 and vno 20,
        // c->k is 2, the first f is 16 and kk is 1, whose range ends at 16.
        const int32_t kk = std::max<int32_t>(0, c->k + int32_t(keys) - (m->vno != 0 ? 1 : 0));
        uint32_t a = 0, b = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, kk);
        if ((f <= a || f > b) && f < m->vcfno)
            printk("ASSERT! v k miss match. v %d, k %d, cur %d, k %d", int(f), int(kk), int(m->vno), int(c->k));
        bool key;
        if (f == b) {
            ++keys;
            c->since_key = 0;
            key = true;
        } else {
            ++c->since_key;
            // Inside an interval the flag says that its length is not a multiple of M, which
            // shifts the picture pattern in tag_frame.
            key = m->M && (b - a) % m->M != 0;
        }
        // The mask drops the bits the tag goes into, so they must hold no part of the size. The
        // cap given to check_entries beforehand ensures that.
        const uint32_t w = iso_get_be32(vsz + 4 * j);
        iso_put_be32(vsz + 4 * j, (w & ISODEMUX_SIZE_MASK) | tag_frame(m, c->since_key, key));
    }
}

// Turns each (1, offset) pair into a 64-bit time in place, so it can run only once on freshly
// loaded pairs. The period is added before use: the file's first frame lies one period after
// vdts_off, before its composition offset.
void isodemux_calc_pts(fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint8_t* pts, uint32_t n)
{
    double t = double(m->vdts_off) + double(c->off_v) * m->vdelta;
    const bool ntsc60 = m->vdelta == 1501.5;
    for (uint32_t i = 0; i < n; ++i) {
        // Periods of 1501 and 1502 in turn keep the steps whole and still average 1501.5, so the
        // times do not drift. The turn follows the position in the window.
        t += ntsc60 ? (i % 2 == 0 ? 1501.0 : 1502.0) : m->vdelta;
        // The stored word is read as signed, since a composition offset may be negative.
        const int64_t off = int64_t(int32_t(iso_get_be32(pts + 8 * i + 4))) - c->ctts_corr;
        // From track units to 90 kHz: an offset of 1001 at a timescale of 30000 becomes 3003. A
        // timescale of 0 adds nothing, which also avoids the division.
        const int64_t add = m->vtimescale ? off * 90000 / int64_t(m->vtimescale) : 0;
        const double v = t + double(add);
        // A negative time becomes 0, as the stored value is unsigned.
        const uint64_t p = v > 0 ? uint64_t(v) : 0;
        iso_put_be32(pts + 8 * i, uint32_t(p >> 32));
        iso_put_be32(pts + 8 * i + 4, uint32_t(p));
    }
}

namespace {

// A short read counts as a failure and marks the movie invalid, so callers need not set m->err
// themselves. With n = 0 the file is not touched.
bool read_words(fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, uint32_t pos, uint32_t n, void* dst,
                const char* msg)
{
    if (n == 0)
        return true;
    if (fmt_isodemux_load_v(ops, idx, n * 4, pos, dst) != int32_t(n * 4)) {
        printk("%s", msg);
        m->err = 1;
        return false;
    }
    return true;
}

// How far the window's first frame lies after the video start, which places the audio and text
// windows. It is valid only after isodemux_calc_pts has filled the times, and may be negative.
int64_t first_frame_delta(fmt_isodemux_ctx_t* c, fmt_movie_t* m)
{
    return int64_t(isodemux_v_pts(c, m, c->off_v)) - int64_t(m->vdts_off);
}

// The caller sets c->off_a first. Each failure path sets m->err, which fmt_isodemux_fw_load_v
// relies on when it ignores the result.
bool load_audio_window(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, uint32_t flen)
{
    const areas_t ar = areas(c, m);
    // The inner min keeps the subtraction from wrapping when off_a is past the last entry; the
    // window is then empty.
    const uint32_t n = std::min(m->acfno - std::min(c->off_a, m->acfno), ar.n_a);
    // For these types an entry is a whole chunk of a_chunk_bytes, so the chunk table already holds
    // the offsets and no sums over samples are needed.
    const bool fixed = m->atype == FMT_ATYPE_PCM || m->atype == FMT_ATYPE_IMA_ADPCM;
    if (fixed) {
        for (uint32_t i = 0; i < n; ++i)
            iso_put_be32(ar.a_size + 4 * i, c->a_chunk_bytes);
        if (!read_words(m, ops, idx, c->a_stco + 16 + 4 * c->off_a, n, ar.a_off,
                        "fmt_isodemux_load_index(): loading audio offset failed"))
            return false;
    } else {
        if (!read_words(m, ops, idx, c->a_stsz + 20 + 4 * c->off_a, n, ar.a_size,
                        "fmt_isodemux_load_index(): loading audio size failed"))
            return false;
        iso_rd rd(ops, idx);
        const track_tables t{c->a_stsc, c->a_stsc_cnt, c->a_stco, c->a_chunks, c->a_stsz, c->a_stsc_cache[0]};
        if (!expand_offsets(rd, t, c->off_a, n, ar.a_size, 0, ar.a_off)) {
            printk("fmt_isodemux_load_index(): loading audio offset failed");
            m->err = 1;
            return false;
        }
    }
    // A frame larger than an audio descriptor's piece could never be fed.
    const uint32_t piece = iavobj_registry().aud_dec_piece;
    return check_entries(m, ar.a_size, ar.a_off, n, flen, piece ? piece : flen, "audio");
}

} // namespace

// Entries of a track from sample 0 into the caller's buffers: 4 * n bytes each for sizes and
// offsets, 8 * n for ctts when given. It needs no index memory.
bool fmt_isodemux_track_entries(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* s, bool video,
                                uint32_t n, uint8_t* sizes, uint8_t* offs, uint8_t* ctts)
{
    if (n == 0)
        return true;
    // No stsc cache is passed, so the places remembered by the window loaders stay as they are.
    const track_tables t = video ? track_tables{c->v_stsc, c->v_stsc_cnt, c->v_stco, c->v_chunks, c->v_stsz, nullptr}
                                 : track_tables{c->a_stsc, c->a_stsc_cnt, c->a_stco, c->a_chunks, c->a_stsz, nullptr};
    iso_rd rd(ops, s);
    if (!rd.seek(int64_t(t.stsz) + 20) || !rd.read(sizes, 4 * n) || !expand_offsets(rd, t, 0, n, sizes, 0, offs))
        return false;
    if (video && ctts) {
        c->ctts_cache[0][0] = c->ctts_cache[0][1] = 0;
        if (!expand_ctts(rd, c, 0, n, ctts))
            return false;
    }
    // These sizes are not tagged, so the file length is the only cap for both kinds of track.
    return check_entries(m, sizes, offs, n, c->flen, c->flen, video ? "video" : "audio");
}

// The one place that divides up the index block. fmt_isodemux_idx_size must add up the same areas,
// so a change here needs the same change there. Without idx_buf the pointers are meaningless and
// only the counts may be used.
isodemux_areas_t isodemux_areas(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m)
{
    isodemux_areas_t r{};
    auto* p = reinterpret_cast<uint8_t*>(m->idx_buf);
    r.n_a = fmt_isodemux_a_win_size(m, ISODEMUX_V_WIN);
    r.a_size = p;
    r.a_off = p + 4 * r.n_a;
    r.v_size = p + 8 * r.n_a;
    r.v_off = r.v_size + V_AREA;
    r.stss = r.v_off + V_AREA;
    r.pts = r.stss + fmt_isodemux_stss_area_size(c) * 4;
    uint8_t* q = r.pts + ISODEMUX_CTTS_AREA;
    for (uint32_t i = 0; i < ISODEMUX_MISC_MAX; ++i) {
        // A slot beyond misc_n gets 0 entries and takes no room, so the window tests answer false
        // for it.
        r.n_m[i] = i < m->misc_n ? fmt_isodemux_m_win_size(c, m, ISODEMUX_V_WIN, i) : 0;
        r.misc[i] = q;
        q += 8 * r.n_m[i];
    }
    r.ahead = q;
    return r;
}

uint32_t fmt_isodemux_v_win_frames() { return ISODEMUX_V_WIN; }

uint32_t fmt_isodemux_a_win_size(const fmt_movie_t* m, uint32_t frames)
{
    if (!m->atype || m->adelta <= 0)
        return 0;
    // The audio entries that span the same time as the video frames, plus 512, since loaders start
    // a window 256 entries early. With periods 3003 and 1920, 16384 frames give 26137, rounded up
    // to 26624.
    const double x = double(frames) * (m->vdelta / m->adelta) + 512.0;
    const uint64_t n = (uint64_t(x) / 1024 + 1) * 1024;
    return uint32_t(std::min<uint64_t>(n, WIN_CAP));
}

uint32_t fmt_isodemux_m_win_size(const fmt_isodemux_ctx_t*, const fmt_movie_t* m, uint32_t frames, uint32_t i)
{
    // A track without a period gets no window, which also keeps the division below from a zero
    // divisor.
    if (i >= ISODEMUX_MISC_MAX || !m->misc[i].mdelta)
        return 0;
    const double y = double(frames) * m->vdelta / m->misc[i].mdelta;
    const uint64_t n = (uint64_t(y) / 1024 + 1) * 1024;
    return uint32_t(std::min<uint64_t>(n, WIN_CAP));
}

// In words, and larger than the count even for an exact multiple: 1024 sync samples reserve 2048.
uint32_t fmt_isodemux_stss_area_size(const fmt_isodemux_ctx_t* c) { return (c->stss_cnt / 1024 + 1) * 1024; }

uint32_t fmt_isodemux_idx_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m)
{
    uint32_t total = 8 * fmt_isodemux_a_win_size(m, ISODEMUX_V_WIN) + 2 * V_AREA +
                     fmt_isodemux_stss_area_size(c) * 4 + ISODEMUX_CTTS_AREA;
    for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i)
        total += 8 * fmt_isodemux_m_win_size(c, m, ISODEMUX_V_WIN, i);
    return total + ISODEMUX_AHEAD_BYTES;
}

// Interval k as the 1-based frames above a, up to and including b. With sync samples 1, 16, 31 and
// 40 frames: k = 0 gives (0, 1), 1 gives (1, 16), 3 gives (31, 41), and 4 the empty (41, 41).
void fmt_isodemux_get_k_range(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t* a, uint32_t* b, int32_t k)
{
    const auto* stss = m->idx_buf ? areas(c, m).stss : nullptr;
    const auto sync = [&](uint32_t i) { return stss ? iso_get_be32(stss + 4 * i) : 0; };
    if (k <= 0) {
        *a = 0;
        *b = sync(0);
    } else if (uint32_t(k) == c->stss_cnt) {
        *a = sync(c->stss_cnt - 1);
        *b = m->vcfno + 1;
    } else if (uint32_t(k) > c->stss_cnt) {
        *a = *b = m->vcfno + 1;
    } else {
        *a = sync(uint32_t(k) - 1);
        *b = sync(uint32_t(k));
    }
}

// Sets c->k to the interval that holds m->vno, and with reload reads the sync table first. The
// result is 0 even on failure, so callers must look at m->err.
int fmt_isodemux_match_k_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload)
{
    const uint64_t g = uint64_t(m->idr_interval) * m->N;
    // A first guess from the nominal interval, exact for evenly spaced sync frames: 15 frames an
    // interval and vno 20 give 2. The walk below corrects it for uneven ones.
    c->k = int32_t(std::min<uint64_t>(g ? m->vno / g + 1 : 1, c->stss_cnt + 1));
    if (reload) {
        uint8_t* area = areas(c, m).stss;
        const uint32_t bytes = fmt_isodemux_stss_area_size(c) * 4;
        iso_rd rd(ops, idx);
        if (!rd.seek(int64_t(c->stss) + 16)) {
            printk("fmt_isodemux_match_k_v() p_idx->seek fail %d", rd.last());
            m->err = 1;
            return 0;
        }
        std::memset(area, 0, bytes);
        if (!rd.read(area, c->stss_cnt * 4)) {
            printk("fmt_isodemux_match_k_v() p_idx->read fail %d", rd.last());
            m->err = 1;
            return 0;
        }
        // The interval walk relies on sync samples that rise within the video.
        for (uint32_t i = 0; i < c->stss_cnt; ++i) {
            const uint32_t s = iso_get_be32(area + 4 * i);
            if (s == 0 || s > m->vcfno || (i && s <= iso_get_be32(area + 4 * (i - 1)))) {
                printk("fmt_isodemux_match_k_v(): sync sample %u (%u) out of order, invalid", unsigned(i),
                       unsigned(s));
                m->err = 1;
                return 0;
            }
        }
    }
    const uint32_t v1 = m->vno + 1;
    // The guard bounds the walk, so that a table on which the two steps undo each other cannot
    // hold the task here.
    for (uint32_t guard = 0; guard <= c->stss_cnt + 2; ++guard) {
        uint32_t a = 0, b = 0;
        fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
        if (v1 > b && uint32_t(c->k) <= c->stss_cnt)
            ++c->k;
        else if (v1 <= a && c->k > 0)
            --c->k;
        else
            break;
    }
    return 0;
}

// The block is taken and idx_buf set before loading, because the loaders find their areas through
// it. idx_buf and its handle are overwritten, so an earlier block must be released first.
int fmt_isodemux_init_mem(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int dir)
{
    void *aligned = nullptr, *raw = nullptr;
    if (mw_mpl_get(MW_MPL_DSP, &aligned, &raw, fmt_isodemux_idx_size(c, m)) != 0) {
        printk("ISODEMUX init_mem(): cannot get mpl");
        return -1;
    }
    m->idx_buf = reinterpret_cast<uintptr_t>(aligned);
    // The raw pointer is kept as well, since the pool takes back that one and not the aligned one.
    m->idx_buf_h = reinterpret_cast<uintptr_t>(raw);
    if (!ops || ops->open(idx, m->fname, u"r") < 0) {
        printk("ISODEMUX init_mem(): cannot open p_idx");
        fmt_isodemux_release_mem(m);
        return -1;
    }
    const int r = dir == ISODEMUX_DIR_FW ? fmt_isodemux_fw_load_v(c, m, ops, idx, 1)
                                         : fmt_isodemux_bw_load_v(c, m, ops, idx, 1);
    if (r < 0) {
        printk("ISODEMUX init_mem(): cannot load v");
        return -1;
    }
    return 0;
}

// Clearing both fields makes a second call harmless and lets the window tests answer false from
// then on.
void fmt_isodemux_release_mem(fmt_movie_t* m)
{
    if (m->idx_buf_h)
        mw_mpl_rel(MW_MPL_DSP, reinterpret_cast<void*>(m->idx_buf_h));
    m->idx_buf = 0;
    m->idx_buf_h = 0;
}

int fmt_isodemux_fw_load_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload)
{
    if (c->twin)
        return c->twin->fw_load_v(c, m, ops, idx, reload);
    const uint32_t flen = file_len(m);
    fmt_isodemux_match_k_v(c, m, ops, idx, reload);
    if (m->err) {
        printk("ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
        return -1;
    }
    uint32_t a = 0, b = 0;
    fmt_isodemux_get_k_range(c, m, &a, &b, c->k);
    // The window starts on the sync frame that opens the interval, turned from 1-based to 0-based:
    // a = 16 gives 15.
    c->off_v = a >= 2 ? a - 1 : 0;
    const areas_t ar = areas(c, m);
    const uint32_t n = std::min(m->vcfno - std::min(c->off_v, m->vcfno), ISODEMUX_V_WIN);
    iso_rd rd(ops, idx);
    bool ok = read_words(m, ops, idx, c->v_stsz + 20 + 4 * c->off_v, n, ar.v_size,
                         "fmt_isodemux_load_index(): loading video size failed");
    if (ok) {
        const track_tables tv{c->v_stsc, c->v_stsc_cnt, c->v_stco, c->v_chunks, c->v_stsz, c->v_stsc_cache};
        ok = expand_offsets(rd, tv, c->off_v, n, ar.v_size, 0, ar.v_off);
        if (!ok) {
            printk("fmt_isodemux_load_index(): loading video offset failed");
            m->err = 1;
        }
    }
    if (ok && !expand_ctts(rd, c, c->off_v, n, ar.pts)) {
        printk("fmt_isodemux_load_index(): loading ctts failed");
        m->err = 1;
        ok = false;
    }
    // Must come before the tagging, which puts type and level in the upper bits of the size words
    // and would make them fail the test.
    if (ok)
        ok = check_entries(m, ar.v_size, ar.v_off, n, flen, ISODEMUX_SIZE_MASK, "video");
    if (!ok) {
        printk("ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
        return -1;
    }
    // The tagger counts since_key through the whole window. The value from before is put back, so
    // loading a window does not move it.
    const uint32_t since = c->since_key;
    isodemux_tag_window(c, m, ar.v_size, n);
    c->since_key = since;
    isodemux_calc_pts(c, m, ar.pts, n);
    const int64_t d = first_frame_delta(c, m);
    if (m->atype && ar.n_a) {
        const double x = double(d) / m->adelta - 256.0;
        // Starts 256 entries before the one that matches the first frame: d = 1001000 with a
        // period of 1920 gives 521.35 - 256, so entry 265. A negative d is caught by the x test
        // before the unsigned cast.
        c->off_a = x <= 0 ? 0 : uint32_t(std::floor(double(uint64_t(d)) / m->adelta - 256.0));
        load_audio_window(c, m, ops, idx, flen);
    }
    if (!m->is_msmp4) {
        for (uint32_t i = 0; i < m->misc_n && i < ISODEMUX_MISC_MAX; ++i) {
            const fmt_misc_track_t& t = m->misc[i];
            // Clipped to the track's count, where the window is simply empty. A first frame at or
            // before the video start begins at entry 0.
            const uint32_t first = d > 0 ? uint32_t(std::min<uint64_t>(uint64_t(d) / t.mdelta, t.mcfno)) : 0;
            if (isodemux_load_misc(c, m, ops, idx, i, first) < 0)
                break;
        }
    }
    if (m->err) {
        printk("ISODEMUX fw_load_v(): Detected file invalid while loading index, set dmux eos");
        return -1;
    }
    return 0;
}

int isodemux_load_misc(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, uint32_t i,
                       uint32_t first)
{
    if (c->twin)
        return c->twin->load_misc(c, m, ops, idx, i, first);
    const areas_t ar = areas(c, m);
    const fmt_misc_track_t& t = m->misc[i];
    c->off_m[i] = std::min(first, t.mcfno);
    const uint32_t nm = std::min(t.mcfno - c->off_m[i], ar.n_m[i]);
    uint8_t* sz = ar.misc[i];
    // The offsets start after the full capacity of sizes, not after the nm loaded ones.
    // isodemux_m_off uses the same step.
    uint8_t* of = ar.misc[i] + 4 * ar.n_m[i];
    if (!read_words(m, ops, idx, c->misc[i].stsz_pos + 20 + 4 * c->off_m[i], nm, sz,
                    "fmt_isodemux_load_index(): loading misc size failed") ||
        !read_words(m, ops, idx, c->misc[i].stco_pos + 16 + 4 * c->off_m[i], nm, of,
                    "fmt_isodemux_load_index(): loading misc offset failed") ||
        !check_entries(m, sz, of, nm, file_len(m), ISODEMUX_SIZE_MASK, "misc"))
        return -1;
    return 0;
}

int fmt_isodemux_bw_load_v(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx, int reload)
{
    const uint32_t g = std::max<uint32_t>(1, m->idr_interval * m->N);
    // Places the window so that most of it lies behind vno, with three intervals left over for its
    // rounding and the frames ahead. With 15 frames an interval, 1092 fit and keep is 15 * 1089 =
    // 16335, so vno 20000 starts at 3665.
    const uint32_t keep = ISODEMUX_V_WIN / g > 3 ? g * (ISODEMUX_V_WIN / g - 3) : 0;
    const uint32_t start = m->vno > keep ? m->vno - keep : 0;
    const uint32_t vno = m->vno;
    // The forward loader takes its position from m->vno, so the start is lent to it for the call
    // and the real frame put back afterwards.
    m->vno = start;
    const int r = fmt_isodemux_fw_load_v(c, m, ops, idx, reload);
    m->vno = vno;
    // The load left c->k at the window's start. It is matched again to the real frame, without a
    // reload as the sync table is in memory.
    fmt_isodemux_match_k_v(c, m, ops, idx, 0);
    if (r < 0) {
        printk("ISODEMUX bw_load_v(): cannot fw load v");
        return -1;
    }
    if (!isodemux_v_in_win(c, m, vno))
        printk("ASSERT! Miss v. off_v %d, vno %d", int(c->off_v), int(vno));
    return 0;
}

int fmt_isodemux_load_a(fmt_isodemux_ctx_t* c, fmt_movie_t* m, isodemux_ops ops, mw_stream_t* idx)
{
    if (!m->atype) {
        printk("ISODEMUX load_a(): No audio data.");
        return 0;
    }
    // Keeps 256 entries behind the current one, so short steps back stay within the window.
    c->off_a = m->ano > 256 ? m->ano - 256 : 0;
    if (!load_audio_window(c, m, ops, idx, file_len(m)) || m->err) {
        printk("ISODEMUX load_a(): Detected file invalid while loading index, set dmux eos");
        return -1;
    }
    return 0;
}

// ---- window views ----

uint32_t isodemux_v_entries(const fmt_movie_t* m) { return m->vcfno; }

bool isodemux_v_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno)
{
    // The same count as fmt_isodemux_fw_load_v loaded, so a window cut short by the end of the
    // video does not admit entries that were not filled.
    const uint32_t n = std::min(m->vcfno - std::min(c->off_v, m->vcfno), ISODEMUX_V_WIN);
    return m->idx_buf && vno >= c->off_v && vno < c->off_v + n;
}

// The word with its tag still in it; callers take the size out. 0 means outside the window, as a
// loaded entry has a nonzero size.
uint32_t isodemux_v_word(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno)
{
    if (!isodemux_v_in_win(c, m, vno))
        return 0;
    return iso_get_be32(areas(c, m).v_size + 4 * (vno - c->off_v));
}

uint32_t isodemux_v_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno)
{
    if (!isodemux_v_in_win(c, m, vno))
        return 0;
    return iso_get_be32(areas(c, m).v_off + 4 * (vno - c->off_v));
}

uint64_t isodemux_v_pts(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t vno)
{
    if (!isodemux_v_in_win(c, m, vno))
        return 0;
    const uint8_t* p = areas(c, m).pts + 8 * (vno - c->off_v);
    return uint64_t(iso_get_be32(p)) << 32 | iso_get_be32(p + 4);
}

// Track time t less the skipped start, on top of adts_off. Times inside the skipped part all map
// to adts_off.
uint64_t isodemux_a_time(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint64_t t)
{
    return m->adts_off + (t > c->a_skip ? t - c->a_skip : 0);
}

uint32_t isodemux_a_after(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint64_t t)
{
    if (m->adelta <= 0)
        return 0;
    // At or before the start, the entry in which the skipped part ends: a skip of 2000 with a
    // period of 1920 gives entry 1.
    if (t <= m->adts_off)
        return uint32_t(c->a_skip / m->adelta);
    // The first entry that begins after t. For t 4000 past adts_off and a skip of 2000, 6000 /
    // 1920 + 1 gives entry 4, which begins at 7680 - 2000 = 5680. The result is not clipped to the
    // track's count.
    return uint32_t(double(t - m->adts_off + c->a_skip) / m->adelta + 1.0);
}

void isodemux_a_start(const fmt_isodemux_ctx_t* c, fmt_movie_t* m, uint64_t half)
{
    m->ano = isodemux_a_after(c, m, 0);
    // half is added before the skip is taken off: entry 1 with period 1920, half 960 and skip 2000
    // lands 880 after adts_off.
    m->adts = isodemux_a_time(c, m, uint64_t(double(m->ano) * m->adelta) + half);
}

bool isodemux_a_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano)
{
    const uint32_t n = std::min(m->acfno - std::min(c->off_a, m->acfno), areas(c, m).n_a);
    return m->idx_buf && ano >= c->off_a && ano < c->off_a + n;
}

uint32_t isodemux_a_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano)
{
    return isodemux_a_in_win(c, m, ano) ? iso_get_be32(areas(c, m).a_size + 4 * (ano - c->off_a)) : 0;
}

uint32_t isodemux_a_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t ano)
{
    return isodemux_a_in_win(c, m, ano) ? iso_get_be32(areas(c, m).a_off + 4 * (ano - c->off_a)) : 0;
}

bool isodemux_m_in_win(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno)
{
    // The index is tested first because the lines below use it on the track arrays. An is_msmp4
    // movie answers false, as the forward loader fills no such windows for it.
    if (i >= ISODEMUX_MISC_MAX || !m->idx_buf || m->is_msmp4)
        return false;
    const uint32_t n = std::min(m->misc[i].mcfno - std::min(c->off_m[i], m->misc[i].mcfno), areas(c, m).n_m[i]);
    return mno >= c->off_m[i] && mno < c->off_m[i] + n;
}

uint32_t isodemux_m_size(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno)
{
    return isodemux_m_in_win(c, m, i, mno) ? iso_get_be32(areas(c, m).misc[i] + 4 * (mno - c->off_m[i])) : 0;
}

uint32_t isodemux_m_off(const fmt_isodemux_ctx_t* c, const fmt_movie_t* m, uint32_t i, uint32_t mno)
{
    const areas_t ar = areas(c, m);
    return isodemux_m_in_win(c, m, i, mno) ? iso_get_be32(ar.misc[i] + 4 * ar.n_m[i] + 4 * (mno - c->off_m[i])) : 0;
}
