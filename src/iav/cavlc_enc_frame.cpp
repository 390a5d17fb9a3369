// Per-frame processing of the CAVLC encode service (see cavlc_enc_frame.h).
#include "src/iav/cavlc_enc_frame.h"

#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/cavlc_enc_service.h"
#include "src/iav/cavlc_lib.h"
#include "src/iav/iav_obj.h"

namespace {

// Turns the next descriptor of an object into data in the bits ring. Pictures are coded from the
// DSP's headers and macroblock records, and other frames are copied from the header ring; either
// way the descriptor is rewritten to point at the result and out_wp moves on in 32-byte steps. The
// context keeps 32-bit addresses, while the library works on host pointers in the one shared io,
// so code_picture converts before the call and stores the results after it. Library set-up must
// come first, and frames must be handled one at a time.
constexpr uint32_t CACHED_VIEW = 0xc0000000u;
constexpr uint32_t NO_FRAME = 0xffffffffu;
// Types 0 to 4 are coded as pictures; 5 to 7 are copied.
constexpr uint32_t FIRST_OTHER_TYPE = 5;
constexpr uint32_t LINE = 32;

cavlc_lib_io io;

// The mask works because LINE is a power of two: 33 becomes 64, and 64 stays 64.
uint32_t round_up(uint32_t v) { return (v + LINE - 1) & ~(LINE - 1); }
// 0 stands for a ring not (yet) allocated.
uint8_t* host(uint32_t phys) { return phys ? static_cast<uint8_t*>(dram_virt(phys)) : nullptr; }
// The limit is inclusive; a missing base or a limit below it gives 0, which callers treat as no
// ring.
uint32_t ring_size(uint32_t base, uint32_t limit) { return limit >= base && base ? limit - base + 1 : 0; }

// Invalidates [addr, addr + len) of a ring, in two ranges when it runs past the limit.
void invalidate_ring(uint32_t addr, uint32_t len, uint32_t base, uint32_t limit)
{
    // Expects addr inside the ring and len no longer than the ring, so that one wrap is enough;
    // both callers check this first.
    const uint32_t first = std::min(len, limit - addr + 1);
    inv_d_cache_region(host(addr), round_up(first));
    if (len > first)
        inv_d_cache_region(host(base), round_up(len - first));
}

// Bytes the coder may write from out_wp before it reaches data the recorder has not taken yet.
uint32_t out_room(const cavlc_enc_ctx_t& c, int object)
{
    const uint32_t size = ring_size(c.out_start, c.out_end);
    // The object's positions mean something here only if its bits buffer is exactly this ring;
    // otherwise no room is reported.
    const iavobj_t* o = iavobj_get(object);
    if (!o || size == 0 || o->bits_start != c.out_start || o->bits_size != size)
        return 0;
    // With nothing unsaved only the alignment gap behind the last frame is taken; otherwise
    // everything from the oldest unsaved byte up to out_wp is.
    const bool empty = o->bits_wp == o->bits_rp;
    const uint32_t from = empty ? o->bits_wp : o->bits_rp;
    const uint32_t oldest = from + 1 > c.out_end ? c.out_start : from + 1;
    // Adding size first avoids underflow when out_wp has wrapped. In a 0x1000-byte ring with the
    // oldest byte at offset 0xf00 and out_wp at 0x80, 0x180 bytes are taken and 0xe80 are free.
    const uint32_t used = (c.out_wp + size - oldest) % size;
    // Equal positions mean either an empty or a full ring, and unsaved data tells that it is full.
    if (used == 0 && !empty)
        return 0;
    return size - used;
}

bool in_ring(uint32_t addr, uint32_t base, uint32_t limit) { return base && addr >= base && addr <= limit; }

int code_picture(cavlc_enc_ctx_t& c, cavlc_enc_stats_t& s, bits_info_t& d, int object)
{
    ++s.video_count;
    c.frame_hdr = d.start_addr | CACHED_VIEW;
    const uint32_t hdr_ring = ring_size(c.hdr_base, c.hdr_limit);
    // Header data the DSP placed outside its ring are not read.
    const bool usable = in_ring(c.frame_hdr, c.hdr_base, c.hdr_limit) && ring_size(c.out_start, c.out_end) != 0;
    // Clipped to the ring's size, so the invalidation and the coder never get more than one lap of
    // headers.
    c.hdr_bytes = usable ? std::min(bits_info_len(d), hdr_ring) : 0;
    if (usable)
        invalidate_ring(c.frame_hdr, c.hdr_bytes, c.hdr_base, c.hdr_limit);
    const uint32_t slot = c.frame_index;
    const bool counted = slot < CAVLC_MAX_RESULTS; // past six, counts have no place
    if (counted)
        std::memset(c.cat_bits[slot], 0, sizeof c.cat_bits[slot]);
    SYSTIM t0{}, t1{};
    get_time_start(&t0);
    io.out_start = host(c.out_start);
    io.out_end = host(c.out_end);
    io.hdr_base = host(c.hdr_base);
    io.hdr_limit = host(c.hdr_limit);
    io.mb_base = host(c.mb_base);
    io.mb_limit = host(c.mb_limit);
    // Records are read on from where the last picture stopped; a zero pointer falls back to the
    // start of the ring.
    io.mb_rp = host(c.mb_rp ? c.mb_rp : c.mb_base);
    io.out_wp = host(c.out_wp);
    io.frame_hdr = host(c.frame_hdr);
    io.out_room = out_room(c, object);
    if (usable && io.mb_base && io.mb_rp) {
        cavlc_lib_code_frame(io, c.hdr_bytes * 8);
    } else {
        // With nothing coded, the zero size makes the descriptor empty and leaves out_wp where it
        // is.
        io.out_size = 0;
        io.hdr_bytes = 0;
        io.enc_error = 1;
        io.lib_error = CAVLC_LIB_ERR_HEADER;
    }
    const uint32_t elapsed = get_time_end(&t0, &t1);
    c.mb_rp = io.mb_rp ? dram_phys(io.mb_rp) : 0;
    c.out_size = io.out_size;
    c.hdr_bytes = io.hdr_bytes;
    c.mb_bytes = io.mb_bytes;
    c.lib_error = io.lib_error;
    c.enc_error = io.enc_error;
    c.slice_type = io.slice_type;
    if (counted)
        std::memcpy(c.cat_bits[slot], io.cat_bits, sizeof io.cat_bits);
    if (c.slice_type == 2) {
        ++s.i_frames;
        s.i_time_ms += elapsed;
        s.i_bytes += c.out_size;
    } else if (c.slice_type == 0) {
        ++s.p_frames;
        s.p_time_ms += elapsed;
        s.p_bytes += c.out_size;
    }
    const uint32_t old_wp = c.out_wp;
    d.start_addr = old_wp;
    // The length sits above the low byte, which is kept because it carries the type: size 0x1234
    // with low byte 0x01 gives 0x123401.
    d.len_type = c.out_size << 8 | (d.len_type & 0xff);
    if (counted)
        c.total_bits[slot] = c.out_size * 8;
    // The write pointer wraps when the rounded size reaches the ring's end. With 64 bytes left, a
    // 100-byte picture rounds to 128 and leaves out_wp 64 bytes past the start; a rounded size of
    // exactly 64 leaves it at the start, never one past the end.
    const uint32_t rounded = round_up(c.out_size);
    if (rounded > c.out_end - old_wp)
        c.out_wp = c.out_start + (rounded - (c.out_end - old_wp + 1));
    else
        c.out_wp = old_wp + rounded;
    ++c.frame_index;
    if (c.enc_error)
        printk("========== CAVLC ENC ERROR Slice_type: %d, ErrorCode: %x ==========", int(c.slice_type), c.enc_error);
    if (c.lib_error & CAVLC_LIB_ERR_ROOM)
        printk("ERR: cavlc frame dropped: the bits buffer has no room before the recorder's data");
    return CAVLC_FRAME_H264;
}

int copy_other(cavlc_enc_ctx_t& c, cavlc_enc_stats_t& s, bits_info_t& d, int object)
{
    ++s.image_count;
    const uint32_t len = bits_info_len(d);
    if (len == 0) {
        d.start_addr = c.out_wp;
        return CAVLC_FRAME_OTHER;
    }
    const uint32_t src = d.start_addr | CACHED_VIEW;
    // Whole 32-byte units are copied so that out_wp stays in step, while the descriptor keeps the
    // true length.
    const uint32_t bytes = round_up(len);
    const uint32_t hdr_ring = ring_size(c.hdr_base, c.hdr_limit);
    const uint32_t out_ring = ring_size(c.out_start, c.out_end);
    // A frame from outside the header ring, longer than it, or with no room in the bits buffer
    // is not copied: it is passed on empty rather than read or written out of bounds.
    if (!in_ring(src, c.hdr_base, c.hdr_limit) || bytes > hdr_ring || out_ring == 0 || bytes > out_room(c, object)) {
        printk("ERR: cavlc frame of %u bytes at 0x%x not copied", len, src);
        d.start_addr = c.out_wp;
        d.len_type &= 0xff;
        return CAVLC_FRAME_OTHER;
    }
    invalidate_ring(src, bytes, c.hdr_base, c.hdr_limit);
    const uint32_t old_wp = c.out_wp;
    uint32_t from = src, to = old_wp;
    for (uint32_t left = bytes; left > 0;) {
        // Each piece stops at the nearest of the data's end and the two ring ends. For 96 bytes
        // with 32 left in the source and 64 in the destination, three pieces of 32 are copied.
        const uint32_t n = std::min({left, c.hdr_limit - from + 1, c.out_end - to + 1});
        std::memmove(host(to), host(from), n);
        left -= n;
        from = from + n > c.hdr_limit ? c.hdr_base : from + n;
        to = to + n > c.out_end ? c.out_start : to + n;
    }
    d.start_addr = old_wp;
    c.out_wp = to;
    return CAVLC_FRAME_OTHER;
}

} // namespace

void cavlc_enc_lib_setup(cavlc_enc_ctx_t& c)
{
    // Clears all state left in io; the other ring pointers are filled in again for each picture.
    io = cavlc_lib_io{};
    io.mb_base = host(c.mb_base);
    io.mb_limit = host(c.mb_limit);
    cavlc_lib_setup(io);
    c.mb_rp = c.mb_base;
    std::memcpy(c.version, io.version, sizeof c.version);
    // The repository text follows directly behind the eight version bytes in the library's string.
    std::memcpy(c.repository, io.version + sizeof c.version, sizeof c.repository);
}

int cavlc_encode_frame(int object)
{
    cavlc_enc_stats_t& s = cavlc_enc_stats();
    cavlc_enc_ctx_t& c = cavlc_enc_ctx();
    if (!s.active)
        return CAVLC_FRAME_INACTIVE;
    bits_info_t* d = iavobj_get_desc_wp(object);
    if (!d)
        return CAVLC_FRAME_NONE;
    // Must come before the first read of the descriptor, or stale cached fields could be used.
    inv_d_cache_region(d, sizeof *d);
    const uint32_t type = d->len_type & 0x7;
    // A descriptor without a frame is counted by its type, but neither it nor the bits ring is
    // changed.
    if (d->frame_num == NO_FRAME) {
        if (type < FIRST_OTHER_TYPE)
            ++s.video_count;
        else
            ++s.image_count;
        return CAVLC_FRAME_NONE;
    }
    if (type < FIRST_OTHER_TYPE)
        return code_picture(c, s, *d, object);
    return copy_other(c, s, *d, object);
}
