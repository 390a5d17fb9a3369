// The EXIF muxer's seven slots: one picture per open, written as the header area and the value
// area built in memory, the thumbnail and the full picture straight from the encoder's ring (or,
// in 3-JPEG mode, the screennail in APP2 segments with the thumbnail's place kept for a second
// call).
#include "src/mw/fmt/exif/exif_mux.h"

#include <cstdio>
#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/fio/ff.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_wstr.h"

namespace {

// Turns still pictures queued in an encoder bitstream object into JPEG files with an EXIF header.
// The init slot makes the mutex and the instance pool, open claims an instance, process writes,
// and close releases the picture's memory blocks. Process finds the descriptors, dispatches on the
// mode, builds and writes the header where the mode needs one, copies the bitstreams from the
// ring, and consumes the descriptors last, so a failed call leaves them queued. The 3-JPEG flag
// and stage sit in the module state that all instances share; that mode needs two process calls
// within one open.
constexpr uint32_t TYPE_FULL = 5, TYPE_THUMB = 6;
constexpr uint32_t END_OF_STREAM = 0xffffff;
constexpr uint32_t CAPTURE_CLASS_TAGGED = 2;

constexpr exifmux_state_t state_at_start()
{
    exifmux_state_t s{};
    s.max_instances = 2;
    s.thm_reserve = EXIF_THM_RESERVE;
    s.dump_counter = 1;
    return s;
}

exifmux_state_t g_state = state_at_start();

// Holds the module mutex for a scope. The mutex id is valid only once exifmux_init has run, so the
// slots test inited first; exifmux_process instead relies on the instance that only a successful
// open hands out.
class lock {
  public:
    lock() { loc_mtx(ID(g_state.mutex)); }
    ~lock() { unl_mtx(ID(g_state.mutex)); }
    lock(const lock&) = delete;
    lock& operator=(const lock&) = delete;
};

fmt_image_t* image_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_image_t*>(ctx->rec) : nullptr; }
exifmux_inst_t* inst_of(ctx_format_t* ctx) { return ctx ? static_cast<exifmux_inst_t*>(ctx->inst) : nullptr; }

uint32_t now_ms()
{
    SYSTIM t{};
    get_tim(&t);
    return uint32_t(systim_to_ms(t));
}

uint32_t type_of(const bits_info_t& d) { return d.len_type & 7u; }
bool taken(const bits_info_t& d) { return d.pts == IAVOBJ_TAKEN_PTS; }

// The first of positions [from, to] of a tagged capture with the type, not taken yet.
bits_info_t* find_tagged(int obj, uint32_t from, uint32_t to, uint32_t type)
{
    for (uint32_t i = from; i <= to; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(obj, i);
        if (d && fmt_check_frame_desc(d) == 2 && !taken(*d) && type_of(*d) == type)
            return d;
    }
    return nullptr;
}

// A short write counts as a failure, just like an error result.
bool write_all(const fmt_image_t& rec, const void* p, uint32_t n)
{
    return rec.stream.ops->write(rec.stream.ctx, int32_t(n), p) == int32_t(n);
}

// Writes in pieces of at most 512 bytes from a static block, so no pool memory is needed: the
// usual 24576-byte place takes 48 writes.
bool write_zeros(const fmt_image_t& rec, uint32_t n)
{
    static constexpr uint8_t zeros[512] = {};
    for (uint32_t left = n; left > 0;) {
        const uint32_t k = left < sizeof zeros ? left : uint32_t(sizeof zeros);
        if (!write_all(rec, zeros, k))
            return false;
        left -= k;
    }
    return true;
}

// A block of pool 1 given back when it goes out of scope.
struct pool_block {
    void* p = nullptr;
    pool_block() = default;
    pool_block(const pool_block&) = delete;
    pool_block& operator=(const pool_block&) = delete;
    ~pool_block()
    {
        if (p)
            mw_mpl_rel(1, p);
    }
};

// Marks the recording itself as failed, for errors that may leave a partly written file. Paths
// that give up before writing return a plain -1 and leave rec.error alone.
int fail(fmt_image_t& rec, const char* msg)
{
    printk("%s", msg);
    rec.error = 1;
    return -1;
}

// The blocks of the picture, given back to pool 1; the last release result.
int release_blocks(exifmux_inst_t& in)
{
    int r = 0;
    if (!in.buffers_allocated)
        return 0;
    if (in.header) {
        r = mw_mpl_rel(1, in.header);
        if (r != 0)
            printk("fmt_exifmux_close() release head mem fail %x", unsigned(r));
    }
    if (in.data) {
        r = mw_mpl_rel(1, in.data);
        if (r != 0)
            printk("fmt_exifmux_close() release info mem fail %x", unsigned(r));
    }
    in.header = in.data = nullptr;
    in.buffers_allocated = 0;
    return r;
}

// Sizes, blocks and header of one picture, then the header and value areas into the file.
// -1 when the blocks cannot be had or a write fails.
int write_header(fmt_image_t& rec, exifmux_inst_t& in, bool with_thumbnail, uint32_t thm_len, uint32_t full_size)
{
    // One picture per open: the blocks of a second would be taken beside the first's.
    if (in.buffers_allocated) {
        printk("fmt_exifmux_process(): one picture per open, the file has its picture");
        return -1;
    }
    // Tag values configured beyond what APP1 can hold would wrap its length and the offsets into
    // the value area: such a picture gets no header at all rather than a broken one.
    const uint32_t head = fmt_exifmux_calc_needed_size(&rec, with_thumbnail);
    // The 4 bytes taken off are SOI and the APP1 marker, which lie in the header area but outside
    // the segment's length. With a head of 3072 the largest thumbnail is 62467 bytes, as 3072 +
    // 62467 - 4 = 65535. The sum is made in 64 bits so that it cannot wrap. The IPTC bytes are not
    // in head, since APP13 is a segment of its own.
    if (uint64_t(head) + thm_len - 4 > EXIF_APP1_MAX) {
        printk("exifmux: header size 0x%x + tb size 0x%x - 4 > APP1 max size 0xFFFF, tag values too large, photo not "
               "written.",
               unsigned(head), unsigned(thm_len));
        return -1;
    }
    // Takes its block sizes from the module state, which fmt_exifmux_calc_needed_size has just
    // filled in; that call must come first, with the same with_thumbnail choice.
    if (fmt_exifmux_alloc_mem(&in) != 0)
        return -1;
    // Set before anything is written, so that exifmux_close gives the blocks back even when a
    // write below fails.
    in.buffers_allocated = 1;
    fmt_exifmux_build_header(&rec, thm_len, full_size, &in);
    // Both areas go out at full size, zero padding included. The APP1 length counts hdr_size +
    // data_size, so trimming either area to the bytes used would put the length and the
    // thumbnail's position out of step.
    if (!write_all(rec, in.header, in.header_len) || !write_all(rec, in.data, in.data_len))
        return fail(rec, "fmt_exifmux_process(): p_sink->write() fail.");
    return 0;
}

bool write_soi(fmt_image_t& rec) { return fmt_put_be16(rec.stream.ops, rec.stream.ctx, 0xFFD8) == 2; }

// The screennail unchanged in APP2 segments; an empty remainder still ends with a segment.
int write_app2(fmt_image_t& rec, const bits_info_t& scr)
{
    const uint32_t size = bits_info_len(scr);
    uint32_t pos = scr.start_addr;
    // The loop ends on the first piece shorter than 65533 bytes. A size of 70000 gives pieces of
    // 65533 and 4467; a size of exactly 65533 gives one full piece and then an empty segment whose
    // length field is 2.
    for (uint32_t left = size;;) {
        const uint32_t piece = left < EXIF_APP2_PIECE ? left : EXIF_APP2_PIECE;
        // The length field counts its own two bytes, so a full piece gives 65533 + 2 = 65535, the
        // most that 16 bits hold.
        const bool ok = fmt_put_be16(rec.stream.ops, rec.stream.ctx, 0xFFE2) == 2 &&
                        fmt_put_be16(rec.stream.ops, rec.stream.ctx, piece + 2) == 2 &&
                        (piece == 0 ||
                         fmt_write_stream(rec.stream.ops, rec.stream.ctx, piece, pos, rec.bits_start, rec.bits_end) == 0);
        if (!ok)
            return fail(rec, "fmt_exifmux_process(): fmt_write_stream() fail.");
        left -= piece;
        // The ring may wrap inside the screennail, so the next address comes from the ring helper
        // and not from a plain addition.
        pos = fmt_ring_ptr_advance(piece, pos, rec.bits_start, rec.bits_end);
        if (piece < EXIF_APP2_PIECE)
            return 0;
    }
}

void dump_file(const char* ext, uint32_t addr, uint32_t n)
{
    char name[24];
    std::snprintf(name, sizeof name, "%u%s", unsigned(g_state.dump_counter), ext);
    const void* p = dram_virt(addr);
    if (!p)
        return;
    if (ff_file_t* f = ff_fopen(name, "w")) {
        ff_fwrite(p, n, 1, f);
        ff_fclose(f);
    }
}

// Debug output only: nothing here changes the result of the picture. The files of one picture
// share a number, such as 1.Y, 1.UV and 1.RAW, so the counter moves on once at the end, and only
// if a dump was attempted.
void picture_dumps(const fmt_image_t& rec)
{
    bool dumped = false;
    const uint32_t n = rec.width * rec.height;
    if (g_state.dump_yuv) {
        uint32_t y = 0, uv = 0, pitch = 0;
        iav_get_encode_yuv_info(&y, &uv, &pitch);
        if (y == 0 && uv == 0) {
            printk("Exifmux: Cannot save yuv data except ENCODE_mode");
        } else {
            printk("Yaddr = %x %x", unsigned(y), unsigned(uv));
            dump_file(".Y", y, n);
            dump_file(".UV", uv, n);
            dumped = true;
        }
    }
    if (g_state.dump_raw) {
        const uint32_t raw = iav_get_raw_pic_addr();
        if (raw == 0) {
            printk("Exifmux: Cannot save bayer data except ENCODE_mode");
        } else {
            // The raw picture is dumped at two bytes per pixel.
            dump_file(".RAW", raw, n * 2);
            dumped = true;
        }
    }
    if (dumped)
        ++g_state.dump_counter;
}

// The two descriptors of the picture, consumed.
void consume(const fmt_image_t& rec, bits_info_t* a, bits_info_t* b)
{
    if (rec.capture_class == CAPTURE_CLASS_TAGGED) {
        if (a)
            a->pts = IAVOBJ_TAKEN_PTS;
        if (b)
            b->pts = IAVOBJ_TAKEN_PTS;
        return;
    }
    iavobj_remove_next_frame(int(rec.iavobj));
    iavobj_remove_next_frame(int(rec.iavobj));
}

int process_full(fmt_image_t& rec, exifmux_inst_t& in, bits_info_t* first, uint32_t t0)
{
    // Without tags the thumbnail may be queued ahead of the full picture, which is then at
    // position 2. For a tagged capture, exifmux_process has already searched for the full type.
    bits_info_t* full = first;
    if (rec.capture_class != CAPTURE_CLASS_TAGGED && type_of(*first) == TYPE_THUMB)
        full = iavobj_peek_next_frame(int(rec.iavobj), 2);
    if (!full || bits_info_no_data(*full) || bits_info_len(*full) == 0)
        return -1;
    const uint32_t size = bits_info_len(*full);
    printk("==> Picture Size: full %x", unsigned(size));
    if (write_header(rec, in, false, 0, size) != 0)
        return -1;
    printk("====exifmuxer takes %d ms to mux photo", int(now_ms() - t0));
    if (fmt_exifmux_write_stream(&rec, size, full->start_addr) != 0)
        return fail(rec, "fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    printk("====exifmuxer takes %d ms to write", int(now_ms() - t0));
    if (rec.capture_class == CAPTURE_CLASS_TAGGED)
        full->pts = IAVOBJ_TAKEN_PTS;
    else
        consume(rec, nullptr, nullptr);
    return 0;
}

// Copies the thumbnail's bitstream unchanged, with no EXIF header and no rearranging, from
// whichever of the first two positions holds it. The full picture queued with it is consumed too,
// without being written.
int process_thumb_as_made(fmt_image_t& rec, uint32_t t0)
{
    bits_info_t* thm = nullptr;
    for (uint32_t i = 1; i <= 2 && !thm; ++i) {
        bits_info_t* d = iavobj_peek_next_frame(int(rec.iavobj), i);
        if (d && !bits_info_no_data(*d) && type_of(*d) == TYPE_THUMB)
            thm = d;
    }
    if (!thm)
        return -1;
    if (fmt_write_stream(rec.stream.ops, rec.stream.ctx, bits_info_len(*thm), thm->start_addr, rec.bits_start,
                         rec.bits_end) != 0)
        return fail(rec, "fmt_exifmux_process(): fmt_write_stream() fail.");
    printk("====exifmuxer takes %d ms to write", int(now_ms() - t0));
    consume(rec, nullptr, nullptr);
    return 0;
}

int write_thumbnail(fmt_image_t& rec, const bits_info_t& thm)
{
    // fmt_exifmux_write_stream leaves out the bitstream's own SOI, so it is put here. That makes
    // the total come to the length stated in the header: 2 + 4 + 65 + 86 + 2 + 29 + 179 + 29 + 179
    // = 575 bytes, plus size - 609, is size - 34. The full picture needs no such call, as its SOI
    // opens the header area.
    if (!write_soi(rec))
        return fail(rec, "fmt_exifmux_process(): p_sink->write() fail.");
    if (fmt_exifmux_write_stream(&rec, bits_info_len(thm), thm.start_addr) != 0)
        return fail(rec, "fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    return 0;
}

int process_pair(fmt_image_t& rec, exifmux_inst_t& in, bits_info_t* first, uint32_t count, uint32_t t0)
{
    const int obj = int(rec.iavobj);
    bits_info_t* other = rec.capture_class == CAPTURE_CLASS_TAGGED ? find_tagged(obj, 0, count, TYPE_THUMB)
                                                                    : iavobj_peek_next_frame(obj, 2);
    // For a tagged capture -2 says that the wanted picture is not in the object, as in
    // exifmux_process; other failures give -1.
    if (!other)
        return rec.capture_class == CAPTURE_CLASS_TAGGED ? -2 : -1;
    if (bits_info_no_data(*other) || bits_info_len(*other) == 0)
        return -1;
    // The two may arrive in either order, so the type of the first decides which is which.
    bits_info_t* thm = type_of(*first) == TYPE_THUMB ? first : other;
    bits_info_t* full = thm == first ? other : first;
    const uint32_t thm_bits = bits_info_len(*thm), full_size = bits_info_len(*full);
    printk("==> Picture Size: thm %x full %x", unsigned(thm_bits), unsigned(full_size));
    const mw_stream_ops_t* ops = rec.stream.ops;
    mw_stream_t* ctx = rec.stream.ctx;
    exifmux_state_t& st = g_state;
    if (!st.three_jpeg) {
        uint32_t thm_len = thm_bits > EXIF_RECODE_SHRINK ? thm_bits - EXIF_RECODE_SHRINK : 0;
        // Sized here with the thumbnail to see whether both fit in APP1. If they do not, thm_len
        // becomes 0 and write_header sizes everything again without IFD1, so the full picture is
        // still written.
        const uint32_t head = fmt_exifmux_calc_needed_size(&rec, true);
        if (uint64_t(head) + thm_len - 4 > EXIF_APP1_MAX) {
            printk("exifmux: Detect tb size 0x%x + header size 0x%x - 4 > APP1 max size 0xFFFF, discard ifd1 and "
                   "thumbnail.",
                   unsigned(thm_len), unsigned(head));
            thm_len = 0;
        }
        if (write_header(rec, in, thm_len != 0, thm_len, full_size) != 0)
            return -1;
        if (thm_len) {
            // The position is read after the header and value areas and before the SOI, so it
            // points at the thumbnail's first byte.
            rec.thm_pos = uint32_t(ops->get_pos(ctx));
            rec.thm_size = thm_len;
            if (write_thumbnail(rec, *thm) != 0)
                return -1;
        }
        if (fmt_exifmux_write_stream(&rec, full_size, full->start_addr) != 0)
            return fail(rec, "fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
    } else if (st.three_jpeg_stage == 0) {
        rec.thm_width = EXIF_SCREENNAIL_THM_W;
        rec.thm_height = EXIF_SCREENNAIL_THM_H;
        // First pass: the header is built as if the thumbnail filled its whole place, which fixes
        // the APP1 length and all that follows. The second pass then only has to overwrite the
        // IFD1 length and the bytes in the place. Here thm is the screennail.
        if (write_header(rec, in, true, st.thm_reserve, full_size) != 0)
            return -1;
        rec.thm_pos = uint32_t(ops->get_pos(ctx));
        rec.thm_size = st.thm_reserve;
        printk("====exifmuxer takes %d ms to mux 3 jpeg", int(now_ms() - t0));
        if (!write_zeros(rec, st.thm_reserve))
            return fail(rec, "fmt_exifmux_process(): p_sink->write() fail.");
        if (write_app2(rec, *thm) != 0)
            return -1;
        if (fmt_exifmux_write_stream(&rec, full_size, full->start_addr) != 0)
            return fail(rec, "fmt_exifmux_process(): fmt_exifmux_write_stream() fail.");
        // Advanced only when all of the first pass has been written; an earlier return leaves the
        // stage at 0.
        st.three_jpeg_stage = 1;
    } else {
        // The thumbnail goes into the place kept for it, which it must not overrun: the APP2
        // segments of the screennail follow that place directly. A larger one is coded again,
        // coarser, rather than leave the place empty.
        const uint32_t made = thm_bits > EXIF_RECODE_SHRINK ? thm_bits - EXIF_RECODE_SHRINK : 0;
        pool_block coarser;
        const uint8_t* fitted = nullptr;
        // A bitstream of 24610 bytes makes 24576 and just fills the default place; one of 24611 is
        // a byte over and is coded again. The result 0 covers both a failed recoding and a
        // bitstream of 34 bytes or less.
        const uint32_t thm_len =
            made > st.thm_reserve ? fmt_exifmux_thumbnail_to_fit(&rec, *thm, st.thm_reserve, &coarser.p, &fitted) : made;
        if (thm_len == 0 || thm_len > st.thm_reserve) {
            printk("fmt_exifmux_process(): thumbnail 0x%x does not fit its place 0x%x", unsigned(made),
                   unsigned(st.thm_reserve));
            return -1;
        }
        // The header still states the reserved size, so the real length replaces it before the
        // thumbnail itself is written. Both seeks go to positions recorded in rec during the first
        // pass, so the same rec must be used for both.
        if (ops->seek(ctx, rec.thm_len_field_pos, 0) < 0)
            return fail(rec, "fmt_exifmux_process(): p_sink->seek() fail.");
        if (fmt_put_be32(ops, ctx, thm_len) != 4)
            return fail(rec, "fmt_exifmux_process(): p_sink->write() fail.");
        if (ops->seek(ctx, rec.thm_pos, 0) < 0)
            return fail(rec, "fmt_exifmux_process(): p_sink->seek() fail.");
        // A recoded thumbnail is a whole JPEG with its SOI and is written as it is; the encoder's
        // bitstream still has to be rearranged by write_thumbnail.
        if (fitted) {
            if (!write_all(rec, fitted, thm_len))
                return fail(rec, "fmt_exifmux_process(): p_sink->write() fail.");
        } else if (write_thumbnail(rec, *thm) != 0) {
            return -1;
        }
        st.three_jpeg_stage = 0;
    }
    picture_dumps(rec);
    consume(rec, thm, full);
    return 0;
}

// ---- the slots ----

int exifmux_init()
{
    if (g_state.inited) {
        printk("TAVO Exifmux was inited before");
        return -1;
    }
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("TAVO Exifmux can't create mutex");
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = uint32_t(sizeof(exifmux_inst_t)) * g_state.max_instances;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        del_mtx(mtx);
        printk("FMT_EXIF: allocate context fail");
        return -1;
    }
    std::memset(block, 0, size);
    g_state.pool = static_cast<exifmux_inst_t*>(block);
    g_state.mutex = int16_t(mtx);
    g_state.inited = 1;
    return 0;
}

int exifmux_set(ctx_format_t* ctx, uint32_t param, mw_arg_t value)
{
    // Settings belong to the module and are taken only with a null ctx; with a ctx the call is
    // accepted and ignored.
    if (ctx)
        return 0;
    if (!g_state.inited)
        return -1;
    lock l;
    switch (param) {
    case EXIF_SET_THREE_JPEG:
        // Lasts only until the next open, which takes the mode from the recording.
        g_state.three_jpeg = uint8_t(value);
        g_state.three_jpeg_stage = 0;
        return 0;
    case EXIF_SET_DUMP_YUV: g_state.dump_yuv = uint8_t(value); return 0;
    case EXIF_SET_DUMP_RAW: g_state.dump_raw = uint8_t(value); return 0;
    // Other codes go to the tag tables. The three state fields are passed by address because they
    // live here; iptc_count, for one, decides whether the header gets an APP13 segment.
    default: return exifmux_tags_set(param, value, &g_state.iso_snap, &g_state.flash_mask, &g_state.iptc_count);
    }
}

// There is nothing to read back: the mutex is taken and given back at once, and the result is -1
// in either case.
int exifmux_get(ctx_format_t*, uint32_t, mw_arg_t)
{
    if (g_state.inited)
        lock l;
    return -1;
}

int exifmux_open(ctx_format_t* ctx)
{
    fmt_image_t* rec = image_of(ctx);
    if (!rec || !g_state.inited)
        return -1;
    {
        // Search and claim share one lock, so two opens cannot take the same slot.
        lock l;
        exifmux_inst_t* in = nullptr;
        for (uint32_t i = 0; i < g_state.max_instances && !in; ++i)
            if (!g_state.pool[i].in_use)
                in = &g_state.pool[i];
        if (!in) {
            printk("TAVO exifmux has too many instances");
            return -1;
        }
        const auto index = uint8_t(in - g_state.pool);
        *in = exifmux_inst_t{};
        in->in_use = 1;
        in->index = index;
        ctx->inst = in;
    }
    g_state.three_jpeg = rec->three_jpeg ? 1 : 0;
    // Each file starts at its first pass: a file whose second pass failed leaves no stage behind.
    g_state.three_jpeg_stage = 0;
    printk(g_state.three_jpeg ? "3 JPEG mode turned on" : "3 JPEG mode turned off");
    // The header is marked as big-endian TIFF (MM) and its fields are written through this table,
    // so the writers must match that mark.
    tiff_rw_ops.put16 = memput_be16;
    tiff_rw_ops.put32 = memput_be32;
    fmt_exif_date_text(rec->date_text);
    return 0;
}

int exifmux_close(ctx_format_t* ctx)
{
    exifmux_inst_t* in = inst_of(ctx);
    if (!in || !g_state.inited)
        return -1;
    // The blocks are released before the instance is cleared, since clearing loses their pointers.
    // Clearing also resets in_use, which frees the slot for the next open.
    lock l;
    const int r = release_blocks(*in);
    *in = exifmux_inst_t{};
    ctx->inst = nullptr;
    return r;
}

// Returns 0 when the picture is written, 1 at the end of the stream, -2 when a tagged capture
// lacks the wanted picture, and -1 for other failures. The mutex is taken and given back once near
// the start and is not held while writing.
int exifmux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t count_arg, mw_arg_t)
{
    fmt_image_t* rec = image_of(ctx);
    exifmux_inst_t* in = inst_of(ctx);
    if (!rec || !in)
        return -1;
    const uint32_t t0 = now_ms();
    { lock l; }
    const auto count = uint32_t(count_arg);
    const int obj = int(rec->iavobj);
    bits_info_t* first = nullptr;
    if (rec->capture_class == CAPTURE_CLASS_TAGGED) {
        first = find_tagged(obj, 1, count + 1, TYPE_FULL);
        if (!first)
            return -2;
    } else {
        first = iavobj_peek_next_frame(obj, 1);
    }
    if (!first)
        return -1;
    const uint32_t len = bits_info_len(*first);
    if (len == 0)
        return -1;
    // Must be tested before the modes, which would otherwise take the end mark for a picture
    // length of 0xffffff bytes.
    if (len == END_OF_STREAM)
        return 1;
    switch (mode) {
    case EXIF_MODE_FULL: return process_full(*rec, *in, first, t0);
    case EXIF_MODE_THUMB_AS_MADE: return process_thumb_as_made(*rec, t0);
    case EXIF_MODE_THUMB_AND_FULL: return process_pair(*rec, *in, first, count, t0);
    default: return -1;
    }
}

int exifmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: {
        const char16_t* e = fmt_get_extension(reinterpret_cast<const char16_t*>(arg));
        // A name without an extension is refused before the comparison.
        return e && wstr_icmp_prefix(e, u"JPG") == 0 ? 0 : -1;
    }
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 1;
    default:
        printk("EXIFMUX fmt_exifmux_func() no such command 0x%x", unsigned(cmd));
        return -1;
    }
}

} // namespace

exifmux_state_t& exifmux_state() { return g_state; }

// Clears inited as well, so exifmux_init can run again. All four accessors are restored, while
// exifmux_open sets only the two writers.
void fmt_exifmux_forget()
{
    g_state = state_at_start();
    exifmux_tags_defaults();
    tiff_rw_ops = {memput_be16, memput_be32, memstream_get_be16, memstream_get_be32};
}

const mw_format_impl_t fmt_exifmux{.init = exifmux_init, .set = exifmux_set, .get = exifmux_get,
                                   .open = exifmux_open, .close = exifmux_close, .process = exifmux_process,
                                   .func = exifmux_func};
