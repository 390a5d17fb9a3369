// Player-side CAVLC decoding: buffers, the source and destination objects, the task step and the
// feed (see cavlc_play.h).
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_play.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav_obj.h"

namespace {

constexpr uint32_t SLICE_I = 2;
// The low 28 bits of an address: phys_of clears the top four before it sets the DRAM base, so
// 0x00001234 and the same address with its base bits give one result.
constexpr uint32_t ADDR_MASK = 0x0fffffffu;

cavlc_play_t play;

uint8_t* host(uint32_t phys) { return static_cast<uint8_t*>(dram_virt(phys)); }
// FIFO words and DSP addresses carry the DRAM address with or without its top bits.
uint32_t phys_of(uint32_t v) { return (v & ADDR_MASK) | DRAM_PHYS_BASE; }

// Takes a block only when the pointer is still null, so a repeated allocation keeps the blocks
// already held and a retry after a failure goes on with those still lacking. The pool is polled,
// not waited for.
template <typename T> bool take(T*& p, uint32_t bytes)
{
    if (p)
        return true;
    VP blk = nullptr;
    if (pget_mpl(MPL_CACHED, bytes, &blk) != E_OK || !blk)
        return false;
    p = static_cast<T*>(blk);
    return true;
}

// Nulls the pointer after the release, which makes a second call harmless and lets take() allocate
// again.
template <typename T> void give(T*& p)
{
    if (p)
        rel_mpl(MPL_CACHED, const_cast<std::remove_const_t<T>*>(p));
    p = nullptr;
}

// The three decoder buffers; 0, or 1 to 3 for the one not available.
int alloc_decoder_buffers()
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    if (!take(c.out_buf, CAVLC_PLAY_OUT_BYTES))
        return 1;
    c.out_buf_size = CAVLC_PLAY_OUT_BYTES;
    if (!take(c.linear_buf, CAVLC_PLAY_LINEAR_BYTES))
        return 2;
    c.linear_size = CAVLC_PLAY_LINEAR_BYTES;
    if (!take(c.work, CAVLD_WORK_SIZE))
        return 3;
    c.work_size = CAVLD_WORK_SIZE;
    return 0;
}

void free_decoder_buffers()
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    give(c.out_buf);
    give(c.linear_buf);
    give(c.work);
    c.out_buf_size = c.linear_size = c.work_size = 0;
}

void set_source_ring(int object)
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    const iavobj_t* o = iavobj_get(object);
    // The limit is the ring's last byte, not the one after it. Without an object, or with an empty
    // one, both pointers are null.
    c.src_start = o && o->bits_size ? host(o->bits_start) : nullptr;
    c.src_limit = o && o->bits_size ? host(o->bits_limit) : nullptr;
}

void open_decoder()
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    // The buffers must be allocated by now: the work area is cleared before it is laid out and
    // initialised, so nothing of an earlier stream is left in it.
    if (c.work)
        std::memset(c.work, 0, c.work_size);
    cavld_setup_work(c);
    cavld_init(c);
}

// The access unit of a FIFO entry decoded into out_buf (an empty output when it is refused).
struct unit {
    uint8_t* data;
    uint8_t* last;
    // False when the unit was refused; its addresses then give no length to return to the source.
    bool in_ring;
};
unit decode_entry(const decfifo_entry_t& e)
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    unit u{host(phys_of(e.data)), host(phys_of(e.buffer)), false};
    c.out = c.out_buf;
    if (!u.data || !u.last || !c.out_buf || cavlc_dec_make_contiguous(c, u.data, u.last) != 0) {
        printk("ERR: cavlc decode: access unit 0x%x-0x%x outside the source buffer", e.data, e.buffer);
        c.out = c.out_buf;
        // The output pointer is back at the buffer's start, so copy_to_destination sees zero bytes
        // and the caller can drop the entry.
        return u;
    }
    u.in_ring = true;
    cavld_decode(c);
    return u;
}

// The output copied byte-swapped to the destination's write position; false when it does not
// fit the destination's free space (nothing is copied then).
bool copy_to_destination()
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    // The decoder writes 32-bit words, so three words are 12 bytes.
    const uint32_t bytes = uint32_t(c.out - c.out_buf) * 4;
    if (bytes == 0) {
        // An empty output counts as success. Clearing the size keeps the previous unit's value
        // from causing another bits update in the task step.
        c.out_size = 0;
        c.copy_dst = c.copy_end = nullptr;
        return true;
    }
    const int32_t space = iavobj_query_bits_space(play.dst_object);
    if (space < 0 || uint32_t(space) < bytes) {
        printk("ERR: cavlc decode: %u bytes do not fit the destination (%d free)", bytes, int(space));
        return false;
    }
    c.copy_dst = host(iavobj_get_bits_wp(play.dst_object));
    cavlc_dec_copy_out(c);
    // Moved only after the copy, so the write position never covers bytes not yet written.
    iavobj_update_bits_wp(play.dst_object, c.out_size);
    return true;
}

void give_back_source(uint32_t bytes)
{
    if (bytes > 0 && play.task)
        iavobj_dsp_update_bits_rp(play.task->source, bytes);
}

} // namespace

const cavlc_play_t& cavlc_play() { return play; }
cavlc_play_t& cavlc_play_record() { return play; }

void cavlc_dec_clear()
{
    // Overwrites the buffer pointers without releasing them, so held buffers must be freed before
    // this call.
    cavld_ctx_t& c = cavlc_dec_ctx();
    c = cavld_ctx_t{};
}

int cavlc_dec_alloc_buf() { return alloc_decoder_buffers(); }
void cavlc_dec_free_buf() { free_decoder_buffers(); }

void cavlc_dec_open(int object)
{
    set_source_ring(object);
    cavld_ctx_t& c = cavlc_dec_ctx();
    // No destination object is involved here: the destination range is the source ring itself.
    c.dst_start = c.src_start;
    c.dst_limit = c.src_limit;
    open_decoder();
}

// Closes the decoder only; its buffers stay held until they are freed.
void cavlc_dec_close() { cavld_close(cavlc_dec_ctx()); }
void cavlc_dec_close_play() { cavld_close(cavlc_dec_ctx()); }

int cavlc_dec_create_dst(uint32_t size)
{
    // A later call returns the existing object and ignores its size. After a failure the flag
    // stays clear, so the call can be repeated.
    if (!play.dst_created) {
        // Rounded down to a multiple of 32: 0x61007 becomes 0x61000.
        play.dst_size = size & ~31u;
        const int id = iavobj_create(play.dst_size, 0);
        if (id <= 0) {
            printk("ERR: cavlc decode: no destination object of 0x%x bytes", play.dst_size);
            return id;
        }
        play.dst_object = id;
        play.dst_created = 1;
        cavld_ctx_t& c = cavlc_dec_ctx();
        c.dst_start = host(iavobj_get_bits_start(id));
        c.dst_limit = host(iavobj_get_bits_limit(id));
    }
    return play.dst_object;
}

int cavlc_dec_alloc_play_buf() { return alloc_decoder_buffers(); }

void cavlc_dec_free_play_buf()
{
    if (play.dst_created) {
        iavobj_delete(play.dst_object);
        play.dst_created = 0;
        play.dst_object = 0;
    }
    free_decoder_buffers();
}

// Comes after cavlc_dec_create_dst and cavlc_dec_alloc_play_buf, whose object and buffers it uses,
// and before the first entry is pushed, since it resets the FIFO.
void cavlc_dec_open_play(int source)
{
    if (play.task)
        play.task->source = int16_t(source);
    decfifo_reset();
    cavlc_dec_ctx().pictures = 0;
    set_source_ring(source);
    const iavobj_t* d = iavobj_get(play.dst_object);
    cavld_ctx_t& c = cavlc_dec_ctx();
    if (d && d->bits_size) {
        c.dst_start = host(d->bits_start);
        c.dst_limit = host(d->bits_limit);
    }
    open_decoder();
}

void cavlc_dec_set_play_mode(uint32_t mode) { cavlc_dec_set_play_mode(play.pace, mode); }

// Handles at most one access unit: decode into out_buf, copy to the destination, tell the DSP,
// return the source bytes, drop the entry. The pacing counts each tick first, even when the FIFO
// is empty or the destination is short of space.
void cavlc_dec_step()
{
    if (!cavlc_dec_pace_tick(play.pace))
        return;
    if (decfifo_count() == 0)
        return;
    const int32_t space = iavobj_query_bits_space(play.dst_object);
    // The gate is three times the output buffer (3 * 0x20000). The signed comparison also stops
    // the step on a negative result.
    if (space < int32_t(CAVLC_PLAY_MIN_DST_SPACE))
        return;
    decfifo_entry_t* e = decfifo_peek();
    if (!e)
        return;
    const decfifo_entry_t entry = *e;
    const unit u = decode_entry(entry);
    cavld_ctx_t& c = cavlc_dec_ctx();
    if (!copy_to_destination())
        return; // the entry stays for a later tick
    if (c.out_size > 0) {
        // First and last byte of the output, both inclusive, with the value queued with the entry.
        const dsp_decode_bits_update_t rec{dram_phys(c.copy_dst), dram_phys(c.copy_end), entry.value};
        dsp_cmd_decode_bits_update(&rec);
    }
    // Only now may the demuxer reuse these bytes: the decoder has finished reading them.
    if (u.in_ring)
        give_back_source(cavlc_dec_source_size(c, u.data, u.last));
    decfifo_pop();
}

// Decodes without pacing and sends no bits updates; the caller learns the written range from the
// request instead.
void cavlc_dec_feed_frame(cavlc_feed_req_t* req)
{
    cavld_ctx_t& c = cavlc_dec_ctx();
    c.pictures = 0;
    uint32_t decoded = 0, i_pictures = 0;
    uint8_t* last_end = nullptr;
    const uint32_t n = std::min(req->count, CAVLC_FEED_MAX);
    for (uint32_t k = 0; k < n && decfifo_count() > 0; k++) {
        decfifo_entry_t* e = decfifo_peek();
        if (!e)
            break;
        const decfifo_entry_t entry = *e;
        const unit u = decode_entry(entry);
        // Unlike the task step, the feed has no free-space gate: an output the destination cannot
        // take ends the feed with its entry still queued.
        if (!copy_to_destination())
            break;
        if (u.in_ring)
            last_end = u.last;
        decfifo_pop();
        ++decoded;
        if (u.in_ring && c.last_slice_type == SLICE_I && ++i_pictures == CAVLC_FEED_MAX_I)
            break;
    }
    uint8_t* from = host(phys_of(req->start));
    // The source is returned in one piece, from the caller's start to the end of the last unit
    // decoded, and only if that start lies within the ring.
    if (last_end && from && c.src_start && from >= c.src_start && from <= c.src_limit)
        give_back_source(cavlc_dec_source_size(c, from, last_end));
    const uint32_t wp = iavobj_get_bits_wp(play.dst_object);
    const uint32_t start = iavobj_get_bits_start(play.dst_object);
    req->start = start;
    // The write position is the next free byte. At the ring's start the byte before it is the
    // ring's last one: for a ring 0x1000-0x10ff, position 0x1040 gives 0x103f and 0x1000 gives
    // 0x10ff.
    req->last = wp == start ? iavobj_get_bits_limit(play.dst_object) : wp - 1;
    req->count = decoded;
}
