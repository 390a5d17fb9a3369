// Decoder feeding shared by the demuxers.
#include "src/mw/fmt/fmt_feed.h"

#include <array>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/decfifo.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_stream.h"

namespace {

// Feeds stream data to the decoders through their rings. A feeder takes the decoder object's write
// position or a descriptor's address, copies bytes there with wrapping at the ring's end, and then
// advances the write position or commits the descriptor. That order matters: a payload whose read
// failed is never announced to the decoder. Sizes are checked against the ring before the copy
// where they come from the file. The raw sound feeder also keeps its progress in fmt_sound_t,
// where ano counts the blocks and apts set to MAX_TIMESTAMP ends the feeding.
constexpr uint32_t PTS_MASK = 0x7fffffffu;
constexpr std::array<uint8_t, FMT_EOS_NAL_BYTES> EOS_NAL = {0, 0, 0, 1, 0x0a};

// The range is half-open: base is inside, limit is the first address outside. An empty range
// refuses any position, and a refusal is logged here, so callers just return.
bool in_ring(uint32_t pos, uint32_t base, uint32_t limit)
{
    if (pos >= base && pos < limit)
        return true;
    printk("FMT: ptr %x out of (%x, %x)", unsigned(pos), unsigned(base), unsigned(limit));
    return false;
}

// Most significant bit first into a byte string.
class bit_writer {
  public:
    explicit bit_writer(uint8_t* out) : out_(out) {}
    // Sets one bits and merely steps over zero bits, so the target bytes must be zero beforehand.
    // Bits of value above the given count are ignored. At position 0, put(5, 4) writes 0101 and
    // turns the first byte into 0x50.
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (value >> i & 1)
                out_[pos_ >> 3] |= uint8_t(0x80u >> (pos_ & 7));
            ++pos_;
        }
    }

  private:
    uint8_t* out_;
    // Counted in bits from out_: the upper part selects the byte, the low three bits the place
    // within it.
    uint32_t pos_ = 0;
};

// fmt_read_stream's failures: 0 for a short read, all ones for a position outside the ring.
bool read_failed(uint32_t next) { return next == 0 || next == 0xffffffffu; }

// A missing table or seek entry gives -1, so callers handle it with the same test as a failed
// seek.
int32_t seek_to(const mw_stream_ops_t* ops, mw_stream_t* ctx, int64_t offset, int32_t whence)
{
    return ops && ops->seek ? ops->seek(ctx, offset, whence) : -1;
}

// One audio block: the descriptor slot taken, m bytes from the stream into the block's piece of
// the ring, the descriptor committed.
int feed_audio_block(fmt_sound_t* s, const mw_stream_ops_t* ops, mw_stream_t* ctx, bits_info_t* slot, bool last)
{
    const uint32_t addr = iavobj_get_desc_bitsbuf(int(s->abits));
    const int64_t position = ops && ops->get_pos ? ops->get_pos(ctx) : -1;
    // An unknown position, or one at or past the end, leaves 0 bytes. The block is then committed
    // empty as the closing one, without a read.
    const uint32_t left = position >= 0 && position < int64_t(s->fsize) ? s->fsize - uint32_t(position) : 0;
    // With fsize 9000 and blksz 4096 the blocks are 4096, 4096 and 808 bytes.
    const uint32_t m = left < s->blksz ? left : s->blksz;
    // The zero length is tested first because a read result of 0 means failure. On failure the
    // slot stays uncommitted and ano unchanged.
    if (m && read_failed(fmt_read_stream(ops, ctx, m, addr, s->aring_base, s->aring_limit))) {
        s->err = 1;
        return -1;
    }
    uint32_t type = 0;
    // A full block that ends exactly at fsize is already the last: at position 8192 of 12288
    // bytes, m is 4096 and the sum matches, so no empty block has to follow.
    if (last || m < s->blksz || uint64_t(position) + m == s->fsize) {
        type = 1;
        // This value is what stops the loop in fmt_auddemux_forward.
        s->apts = MAX_TIMESTAMP;
        printk("Pure sound end");
    }
    slot->frame_num = s->ano;
    slot->pts = 0;
    slot->start_addr = addr;
    // The length sits above the low byte, which holds the type: 4096 bytes in a closing block give
    // 0x100001.
    slot->len_type = m << 8 | type;
    // Commits the descriptor, so its fields must be complete by now.
    const int rval = iavobj_update_desc_wp(int(s->abits));
    ++s->ano;
    return rval;
}

} // namespace

// Works in frame durations of d ticks at 90 kHz. Adding 0.49 before the cut to an integer rounds
// to the nearest frame, with an exact half going down. For vscale 1001 and vrate 30000, d is 3003,
// so 3002 becomes 3003 and 1502 becomes 0.
uint64_t fmt_gop_header_pts(const fmt_movie_t* movie, uint64_t pts)
{
    if (!movie->vrate)
        return 0;
    const double d = double(movie->vscale) * 1.0 * 90000.0 / double(movie->vrate);
    // A vscale of 0 makes d zero, which must not reach the division below.
    if (d <= 0.0)
        return 0;
    const double n = double(uint64_t(double(pts) / d + 0.49));
    // The fraction is dropped: with vrate 24000, d is 3753.75 and frame 1 gives 3753.
    return uint64_t(n * d);
}

int fmt_put_gop_header(fmt_movie_t* movie, uint32_t flag_a, uint32_t flag_b, uint32_t m, uint32_t n, uint64_t pts)
{
    const uint32_t wp = iavobj_get_bits_wp(int(movie->vbits));
    if (!in_ring(wp, movie->vring_base, movie->vring_limit))
        return 0;
    // The remaining 15 bytes start as zero, which bit_writer depends on.
    std::array<uint8_t, FMT_GOP_HEADER_BYTES> h{0, 0, 0, 1, 0x7a, 0x01, 0x01};
    const uint32_t written = uint32_t(fmt_gop_header_pts(movie, pts)) & PTS_MASK;
    bit_writer bits(h.data() + 7);
    bits.put(flag_a & 1, 1);
    bits.put(flag_b & 1, 1);
    // Each 16-bit half is followed by a 1 bit, so a run of zeros inside these words stays at 16
    // bits at most. The bit count is 2 + 3 * 34 + 16 = 120, exactly the 15 bytes after the fixed
    // seven.
    for (const uint32_t word : {movie->vscale, movie->vrate, written}) {
        bits.put(word >> 16, 16);
        bits.put(1, 1);
        bits.put(word & 0xffff, 16);
        bits.put(1, 1);
    }
    // n is written before m, the reverse of the parameter order, and they are cut to 8 and 4 bits.
    bits.put(n & 0xff, 8);
    bits.put(m & 0xf, 4);
    bits.put(0, 4);
    fmt_ring_write(h.data(), uint32_t(h.size()), wp, movie->vring_base, movie->vring_limit);
    return 0;
}

// Unlike the GOP header, these bytes are claimed by moving the write position.
int fmt_put_eos_nal(fmt_movie_t* movie)
{
    const uint32_t wp = iavobj_get_bits_wp(int(movie->vbits));
    if (!in_ring(wp, movie->vring_base, movie->vring_limit))
        return 0;
    fmt_ring_write(EOS_NAL.data(), FMT_EOS_NAL_BYTES, wp, movie->vring_base, movie->vring_limit);
    iavobj_update_bits_wp(int(movie->vbits), FMT_EOS_NAL_BYTES);
    // The address passed is that of the unit's last byte, hence the length less one. With wp three
    // bytes before the limit, it is base + 1.
    if (movie->cabac == 0)
        decfifo_set_last_buffer(fmt_ring_ptr_advance(FMT_EOS_NAL_BYTES - 1, wp, movie->vring_base, movie->vring_limit));
    return 0;
}

int fmt_pad_bits_wp(int obj, uint32_t n)
{
    const uint32_t wp = iavobj_get_bits_wp(obj);
    // The object keeps the address of its last byte; the ring's end lies one past it.
    const uint32_t base = iavobj_get_bits_start(obj), limit = iavobj_get_bits_limit(obj) + 1;
    // n & (n - 1) clears the lowest set bit, so it is zero just for powers of two; 48, for
    // example, leaves 32.
    if (n == 0 || (n & (n - 1)) || !in_ring(wp, base, limit))
        return 0;
    // The outer mask turns a full n into 0 for an aligned address. With n = 32, low bits of 7 give
    // 25 and low bits of 0 give 0.
    const uint32_t pad = (n - (wp & (n - 1))) & (n - 1);
    if (!pad)
        return 0;
    static constexpr std::array<uint8_t, 256> ZEROS{};
    uint32_t pos = wp;
    for (uint32_t left = pad; left;) {
        const uint32_t k = left < ZEROS.size() ? left : uint32_t(ZEROS.size());
        pos = fmt_ring_write(ZEROS.data(), k, pos, base, limit);
        left -= k;
    }
    // Moved once by the whole amount, after the zeros are in place.
    iavobj_update_bits_wp(obj, pad);
    return 0;
}

int fmt_demux_feed_thumb(fmt_movie_t* movie, const mw_stream_ops_t* ops, mw_stream_t* ctx)
{
    // The frame's bytes begin 4 past thm_pos. Widening before the addition keeps a large position
    // from wrapping at 32 bits.
    const int32_t sr = seek_to(ops, ctx, int64_t(movie->thm_pos) + 4, 0);
    if (sr < 0) {
        printk("fmt_demux_feed_thumb() p_source->seek fail %d", int(sr));
        movie->err = 1;
        return 0;
    }
    const int obj = int(movie->vbits);
    // The length comes from the file: a frame larger than the ring (with its two paddings) would
    // overwrite itself and whatever the decoder has not read.
    const uint32_t ring = movie->vring_limit - movie->vring_base;
    // The two paddings to 32 take at most 31 bytes each, which 64 covers. The comparison with ring
    // has to come before the subtraction, which would otherwise wrap.
    if (movie->vring_limit <= movie->vring_base || movie->thm_len > ring || ring - movie->thm_len < 64) {
        printk("fmt_demux_feed_thumb(): frame of %u bytes does not fit the ring, mark as invalid.",
               unsigned(movie->thm_len));
        movie->err = 1;
        return -1;
    }
    fmt_pad_bits_wp(obj, 32);
    // Must be fetched after the padding, which moves the position.
    const uint32_t wp = iavobj_get_bits_wp(obj);
    if (read_failed(fmt_read_stream(ops, ctx, movie->thm_len, wp, movie->vring_base, movie->vring_limit))) {
        printk("fmt_demux_feed_thumb(): cannot read frame, mark as invalid.");
        return -1;
    }
    iavobj_update_bits_wp(obj, movie->thm_len);
    fmt_pad_bits_wp(obj, 32);
    return 0;
}

int32_t fmt_isodemux_load_v(const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, uint32_t offset, void* dst)
{
    const int32_t sr = seek_to(ops, ctx, int64_t(offset), 0);
    if (sr < 0) {
        printk("fmt_isodemux_fw_load_v() p_idx->seek fail %d", int(sr));
        return sr;
    }
    // ops can't be null here, since seek_to would have returned -1. A short read is logged and its
    // count returned, so callers compare the result with size.
    const int32_t r = ops->read ? ops->read(ctx, int32_t(size), dst) : -1;
    if (r != int32_t(size))
        printk("fmt_isodemux_load_v() p_idx->read fail %d", int(r));
    return r;
}

int fmt_demux_feed_misc(fmt_movie_t* movie, const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t size, void* desc,
                        uint32_t i)
{
    auto* d = static_cast<bits_info_t*>(desc);
    if (!d || i >= FMT_MISC_MAX) {
        movie->err = 1;
        return -1;
    }
    // Clears the slot before the remaining checks, so a sample refused below leaves a zeroed
    // descriptor that is not committed.
    std::memset(d, 0, sizeof *d);
    fmt_misc_track_t& t = movie->misc[i];
    const uint32_t wp = t.bits ? iavobj_get_bits_wp(int(t.bits)) : 0;
    if (wp == 0 || wp == IAVOBJ_BAD_ADDR) {
        printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. buf %x", unsigned(i), unsigned(wp));
        movie->err = 1;
        return -1;
    }
    uint32_t n = size;
    if (t.fourcc == FMT_FOURCC_TEXT) {
        // A text sample starts with its own 2-byte length; a shorter sample is malformed.
        if (size < 2) {
            printk("DEMUX feed_misc(): misc[%u] sample of %u bytes has no length", unsigned(i), unsigned(size));
            movie->err = 1;
            return -1;
        }
        // Whence 1 is relative: the stream must stand at the sample's start, and its length field
        // is skipped.
        const int32_t sr = seek_to(ops, ctx, 2, 1);
        if (sr < 0) {
            printk("DEMUX feed_misc() p_source->seek fail %d", int(sr));
            movie->err = 1;
            return -1;
        }
        n = size - 2;
    }
    // The size comes from the file: larger than the track's ring it would overwrite itself.
    if (t.ring_limit <= t.ring_base || n > t.ring_limit - t.ring_base) {
        printk("DEMUX feed_misc(): misc[%u] sample of %u bytes does not fit its ring", unsigned(i), unsigned(n));
        movie->err = 1;
        return -1;
    }
    // An empty text sample (size 2, n 0) skips the read but still gets its descriptor.
    if (n && read_failed(fmt_read_stream(ops, ctx, n, wp, t.ring_base, t.ring_limit))) {
        printk("DEMUX feed_misc(): Detected run time err when feeding misc[%u]. ptr %x", unsigned(i), unsigned(wp));
        movie->err = 1;
        return -1;
    }
    d->frame_num = t.mno + 1;
    // Keeps the low 31 bits: 0x80000000 + 100 + 50 is stored as 150.
    d->pts = uint32_t(t.mpts + t.mdelta) & PTS_MASK;
    d->start_addr = wp;
    d->len_type = n << 8 | (d->len_type & 0xff);
    // The bytes are counted in before the descriptor that refers to them is committed.
    iavobj_update_bits_wp(int(t.bits), n);
    iavobj_update_desc_wp(int(t.bits));
    return 0;
}

int fmt_auddemux_forward(fmt_sound_t* sound, const mw_stream_ops_t* ops, mw_stream_t* ctx, uint32_t n)
{
    // The seek happens just while no block has been counted. Later calls carry on from the
    // stream's own position, so nothing else may move it in between.
    if (sound->ano == 0 && seek_to(ops, ctx, int64_t(sound->data_pos), 0) < 0) {
        printk("fmt_auddemux_forward(): p_source->seek() fail.");
        sound->err = 1;
    }
    int fed = 0;
    for (;;) {
        // The limit is checked once a block has gone in, so n = 0 still feeds one.
        if (fed > 0 && (uint32_t(fed) >= n || sound->apts == MAX_TIMESTAMP))
            break;
        bits_info_t* slot = iavobj_get_desc_wp(int(sound->abits));
        // A full descriptor ring ends the call without waiting, and the caller gets the count so
        // far.
        if (!slot)
            break;
        if (feed_audio_block(sound, ops, ctx, slot, false) < 0)
            break;
        ++fed;
    }
    return fed;
}

// Passes last = true, so the block is marked as closing whatever its length. An absent object is
// refused before the wait starts.
int fmt_auddemux_last_block(fmt_sound_t* sound, const mw_stream_ops_t* ops, mw_stream_t* ctx)
{
    // The audio decoder's task frees the descriptor: waiting without sleeping would keep it (and
    // simulated time) from ever moving.
    if (!iavobj_get(int(sound->abits)))
        return -1;
    bits_info_t* slot = nullptr;
    while (!(slot = iavobj_get_desc_wp(int(sound->abits))))
        dly_tsk(1);
    return feed_audio_block(sound, ops, ctx, slot, true);
}
