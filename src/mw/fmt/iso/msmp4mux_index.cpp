// The profile MP4 muxer's index: the seven pieces in the recorder's index buffer, their regions in
// the index file, the index stream calls and the context image (every word by value, so a new
// process reads what the recording wrote whatever the host's record layout).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/dmf/mw_index.h"
#include "src/mw/fmt/iso/msmp4mux_int.h"

namespace {

// Places the seven tables twice from the same movie rates: as pieces of the index buffer, bounded
// by entry capacities, and as regions of the index file, tracked by running offsets. Capacities
// must be laid out before a piece is looked up, because its address is a sum over them. Saving and
// restoring the context share one walk over its words, and index file access goes through the
// movie's stream operations.
constexpr uint32_t IMAGE_MAGIC = 0x4d534d34; // "MSM4"

const mw_index_ops_t* index_ops(const fmt_movie_t& m) { return static_cast<const mw_index_ops_t*>(m.idx_ops); }
ctx_index_t* index_ctx(const fmt_movie_t& m) { return static_cast<ctx_index_t*>(m.idx); }

// Every 32-bit word of the context, in the image's order.
template <typename Ctx, typename F>
void each_word(Ctx& c, F&& f)
{
    // Put and get share this walk, so adding or moving a word shifts the ones after it and stored
    // images no longer match. slot, in_use and the silent_ fields are not visited and come back as
    // zero.
    const auto counts = [&](auto& k) {
        for (auto* w : {&k.vcfno, &k.acfno, &k.vno, &k.ano, &k.cvcfno, &k.cacfno, &k.astsc_cnt, &k.kcfno,
                        &k.ctts_cnt, &k.vchunk_n, &k.achunk_n, &k.last_spc, &k.run_count})
            f(*w);
        f(k.run_value);
        for (auto& w : k.fill)
            f(w);
        for (auto& w : k.off)
            f(w);
    };
    for (auto& w : c.cap)
        f(w);
    for (auto& w : c.region)
        f(w);
    f(c.region_end);
    counts(c.c);
    counts(c.snap);
    for (auto* w : {&c.cut_state, &c.idx_flushed, &c.snap_written, &c.sps_len, &c.pps_len, &c.ctime, &c.moov_pad,
                    &c.pano_en, &c.pano_val, &c.inserting, &c.insert_count})
        f(*w);
}

void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

void msmp4_ctx_image_put(const msmp4_ctx_t& ctx, uint8_t (&image)[MSMP4_CTX_IMAGE_SIZE])
{
    std::memset(image, 0, sizeof image);
    uint32_t at = 0;
    put32(image, IMAGE_MAGIC);
    at = 4;
    each_word(ctx, [&](const auto& w) {
        put32(image + at, uint32_t(w));
        at += 4;
    });
    // The magic and 82 words put the pads at bytes 332 and 333, the SPS at 334 and the PPS at 398,
    // 462 bytes in all. One byte is enough for a pad the reader accepts, at most 64.
    image[at++] = uint8_t(ctx.sps_pad);
    image[at++] = uint8_t(ctx.pps_pad);
    std::memcpy(image + at, ctx.sps, MSMP4_SPS_MAX);
    std::memcpy(image + at + MSMP4_SPS_MAX, ctx.pps, MSMP4_SPS_MAX);
}

int msmp4_ctx_image_get(const uint8_t* image, msmp4_ctx_t& ctx)
{
    if (get32(image) != IMAGE_MAGIC)
        return -1;
    // From here on the caller's context is overwritten, even if the length check then answers -1.
    ctx = {};
    uint32_t at = 4;
    each_word(ctx, [&](auto& w) {
        w = static_cast<std::remove_reference_t<decltype(w)>>(get32(image + at));
        at += 4;
    });
    ctx.sps_pad = image[at++];
    ctx.pps_pad = image[at++];
    std::memcpy(ctx.sps, image + at, MSMP4_SPS_MAX);
    std::memcpy(ctx.pps, image + at + MSMP4_SPS_MAX, MSMP4_SPS_MAX);
    // Lengths from a damaged image must not reach past the kept bytes.
    if (ctx.sps_len > MSMP4_SPS_MAX || ctx.pps_len > MSMP4_SPS_MAX || ctx.sps_pad > ctx.sps_len ||
        ctx.pps_pad > ctx.pps_len)
        return -1;
    return 0;
}

double msmp4_audio_per_chunk(const fmt_movie_t& m)
{
    // Both durations share one unit: N 15, vdelta 3000 and adelta 1920 give 45000 / 1920 =
    // 23.4375. Zero means no usable rate, so callers test it before dividing.
    return m.adelta > 0 ? double(m.N) * m.vdelta / m.adelta : 0.0;
}

uint8_t* msmp4_piece(const fmt_movie_t& m, const msmp4_ctx_t& ctx, uint32_t table)
{
    // Sizes first, then the chunk tables: audio sizes, video sizes, composition, audio chunk
    // offsets, audio sample-to-chunk, video chunk offsets, video sample-to-chunk.
    constexpr uint32_t ORDER[] = {MSMP4_ASIZE, MSMP4_VSIZE, MSMP4_CTTS, MSMP4_ACO, MSMP4_ASTSC, MSMP4_VCO, MSMP4_VSTSC};
    uint32_t at = 0;
    for (uint32_t t : ORDER) {
        if (t == table)
            break;
        at += ctx.cap[t] * MSMP4_ENTRY_SIZE[t];
    }
    return reinterpret_cast<uint8_t*>(m.idx_buf) + at;
}

bool msmp4_layout_pieces(const fmt_movie_t& m, msmp4_ctx_t& ctx)
{
    const uint32_t n = m.N ? m.N : 1;
    const double x = msmp4_audio_per_chunk(m);
    const uint32_t vchunk = MSMP4_VCAP / n;
    const uint32_t achunk = m.atype && x >= 1.0 ? uint32_t(MSMP4_VCAP / x) : 0;
    ctx.cap[MSMP4_ASIZE] = ctx.cap[MSMP4_VSIZE] = ctx.cap[MSMP4_CTTS] = MSMP4_VCAP;
    ctx.cap[MSMP4_VCO] = ctx.cap[MSMP4_VSTSC] = vchunk;
    ctx.cap[MSMP4_ACO] = ctx.cap[MSMP4_ASTSC] = achunk;
    // Each term costs 16 bytes per entry over its pieces (4 + 4 + 8, or 4 + 12), so this is the
    // 36864-byte buffer test divided by 4. At 23.4375 audio frames per chunk, N 15 needs (1024 +
    // 68 + 43) * 4 = 4540 and fits.
    return (uint64_t(MSMP4_VCAP) + vchunk + achunk) * 4 <= 9216;
}

namespace {
struct rates_t {
    uint32_t afps, vfps, gps, ach;
};
// Entries per second of each table. Chunks per second are rounded up: a truncated count lets a
// long recording's chunk tables run into the next region.
rates_t rates_of(const fmt_movie_t& m)
{
    rates_t r{};
    const uint32_t n = m.N ? m.N : 1;
    r.afps = m.atype ? (m.srate + 512) / 1024 : 0;
    r.vfps = m.vscale ? (m.vrate + m.vscale / 2) / m.vscale : 0;
    r.gps = (r.vfps + n - 1) / n;
    const double x = msmp4_audio_per_chunk(m);
    // 47 audio frames a second at 23.4375 per chunk is 2.005, rounded up to 3, plus one spare.
    r.ach = m.atype && x > 0 ? uint32_t(std::ceil(r.afps / x)) + 1 : 0;
    return r;
}
} // namespace

uint32_t msmp4_index_per_second(const fmt_movie_t& m)
{
    const rates_t r = rates_of(m);
    // Counted in 4-byte words: four per chunk (offset and sample-to-chunk entry), three per video
    // frame (size and composition entry). Rates of 47, 4, 30 and 2 give 644 bytes, without the
    // gaps between regions.
    return 4 * (r.afps + 4 * r.ach + 3 * r.vfps + 4 * r.gps);
}

uint32_t msmp4_layout_regions(const fmt_movie_t& m, msmp4_ctx_t& ctx, uint32_t d)
{
    const rates_t r = rates_of(m);
    const uint64_t bytes[MSMP4_TABLES] = {4ull * d * r.afps, 4ull * d * r.ach,  4ull * d * r.vfps, 4ull * d * r.gps,
                                          8ull * d * r.vfps, 12ull * d * r.ach, 12ull * d * r.gps};
    uint64_t at = MSMP4_REGIONS_AT;
    for (uint32_t t = 0; t < MSMP4_TABLES; ++t) {
        // Adding 2048, not 2047, moves to the next boundary even when a region ends exactly on
        // one, so an empty region still gets its own start.
        if (t > 0)
            at = (at + bytes[t - 1] + 2048) & ~uint64_t(2047);
        ctx.region[t] = uint32_t(at);
        // An offset equal to the region's start means no entries; the rebuild derives its entry
        // counts from this distance.
        ctx.c.off[t] = uint32_t(at);
    }
    ctx.region_end = uint32_t(at + bytes[MSMP4_TABLES - 1]);
    return ctx.region_end;
}

int32_t msmp4_idx_write(fmt_movie_t& m, uint32_t at, uint32_t size, const void* src)
{
    const mw_index_ops_t* o = index_ops(m);
    if (!o || !o->write)
        return -1;
    const int32_t r = o->write(index_ctx(m), at, size, src);
    // A short write counts as a failure, so callers need only test for a negative result.
    return r < 0 || uint32_t(r) != size ? (r < 0 ? r : -1) : r;
}

int32_t msmp4_idx_read(fmt_movie_t& m, uint32_t at, uint32_t size, void* dst)
{
    const mw_index_ops_t* o = index_ops(m);
    if (!o || !o->read)
        return -1;
    const int32_t r = o->read(index_ctx(m), at, size, dst);
    return r < 0 || uint32_t(r) != size ? (r < 0 ? r : -1) : r;
}

int32_t msmp4_idx_sync(fmt_movie_t& m)
{
    const mw_index_ops_t* o = index_ops(m);
    return o && o->sync ? o->sync(index_ctx(m)) : -1;
}

void msmp4_idx_close(fmt_movie_t& m)
{
    const mw_index_ops_t* o = index_ops(m);
    if (o && o->close && m.idx)
        o->close(index_ctx(m));
}

int32_t msmp4_write_images(fmt_movie_t& m, const msmp4_ctx_t& ctx)
{
    uint8_t movie[FMT_MOVIE_IMAGE_SIZE];
    uint8_t image[MSMP4_CTX_IMAGE_SIZE];
    fmt_movie_image_put(m, movie);
    msmp4_ctx_image_put(ctx, image);
    // Nothing is synced here; a caller that needs the images stored must sync afterwards. Success
    // is the context image's byte count, not zero.
    const int32_t r = msmp4_idx_write(m, 0, sizeof movie, movie);
    return r < 0 ? r : msmp4_idx_write(m, MSMP4_CTX_IMAGE_AT, sizeof image, image);
}
