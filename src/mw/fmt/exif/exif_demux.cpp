// The EXIF demuxer's module front: the instance pool, the seven slots, and the load of one of a
// file's three pictures into the decoder's bitstream buffer.
#include "src/mw/fmt/exif/exif_demux.h"

#include <cstring>

#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_stream.h"
#include "src/mw/mw_sys.h"

namespace {

// The size of the pool, and so the number of files open at once; a further open is refused.
constexpr uint32_t MAX_INSTANCES = 2;
// The value of a picture's transcode field that asks for re-coding; with any other value the
// file's bytes are loaded as they are.
constexpr uint8_t TRANSCODE = 0xff;

// One pool slot. in_use alone decides whether open may take it.
struct exifdemux_inst_t {
    uint32_t index;
    uint16_t in_use;
};

// pool stays null until init has succeeded, and open refuses to work while it is. std_tables_built
// is set by the first process call, since the tables need building only once.
struct exifdemux_module_t {
    ID mutex;
    exifdemux_inst_t* pool;
    bool std_tables_built;
};
exifdemux_module_t g_mod{};

// Holds the module's mutex for a scope, so each return path gives it back. Copying is deleted
// because a copy would unlock a second time.
class module_lock {
  public:
    module_lock() { loc_mtx(g_mod.mutex); }
    ~module_lock() { unl_mtx(g_mod.mutex); }
    module_lock(const module_lock&) = delete;
    module_lock& operator=(const module_lock&) = delete;
};

// Null when either the context or its record is missing, so callers need one check for both.
fmt_image_t* image_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_image_t*>(ctx->rec) : nullptr; }

// 0 takes the file and -1 refuses it; a name without an extension is refused.
int accepts(const char16_t* name)
{
    const char16_t* e = fmt_get_extension(name);
    if (!e)
        return -1;
    for (const char16_t* ext : {u"THM", u"JPG", u"JPEG"})
        if (VMP_system_cmd(MW_SYS_WSTR_PREFIX, reinterpret_cast<mw_arg_t>(e), reinterpret_cast<mw_arg_t>(ext)) == 0)
            return 0;
    return -1;
}

// g_mod is written only after both the mutex and the pool have been obtained, so a failed init
// leaves it unchanged. When the pool fails, the mutex made before it is deleted again.
int exifdemux_init()
{
    // With TA_INHERIT a low-priority task holding the lock is raised to the priority of a task
    // waiting for it.
    const T_CMTX cmtx{.mtxatr = TA_INHERIT, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    // A created mutex has a positive ID; errors come back as negative numbers.
    if (mtx <= 0) {
        printk("TAVO exifdemux fmt can't create mutex");
        return -1;
    }
    void* block = nullptr;
    const uint32_t size = uint32_t(sizeof(exifdemux_inst_t)) * MAX_INSTANCES;
    if (mw_mpl_get(1, &block, nullptr, size) != 0) {
        del_mtx(mtx);
        printk("FMT: allocate exifdemux fmt contex fail");
        return -1;
    }
    // Zeroed memory marks each slot as free.
    std::memset(block, 0, size);
    g_mod.pool = static_cast<exifdemux_inst_t*>(block);
    g_mod.mutex = ID(mtx);
    return 0;
}

int exifdemux_set(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx)
        module_lock lock;
    return -1;
}

int exifdemux_get(ctx_format_t* ctx, uint32_t, mw_arg_t)
{
    if (ctx)
        module_lock lock;
    return -1;
}

// Claims a slot under the lock and opens the file after the lock is released, so slow card access
// does not hold up other users of the pool.
int exifdemux_open(ctx_format_t* ctx)
{
    fmt_image_t* rec = image_of(ctx);
    if (!rec || !g_mod.pool)
        return -1;
    {
        module_lock lock;
        exifdemux_inst_t* inst = nullptr;
        // Stops at the first free slot; inst stays null when all are taken.
        for (uint32_t i = 0; i < MAX_INSTANCES && !inst; ++i)
            if (!g_mod.pool[i].in_use)
                inst = &g_mod.pool[i];
        if (!inst) {
            printk("TAVO exifdemux fmt has too many instances");
            return -1;
        }
        inst->in_use = 1;
        inst->index = uint32_t(inst - g_mod.pool);
        ctx->inst = inst;
    }
    rec->error = 0;
    if (rec->stream.ops->open(rec->stream.ctx, rec->file_name, u"r") < 0) {
        // One character longer than the longest name and zeroed, so the narrowed copy for the
        // message is always terminated.
        char name[FMT_NAME_CHARS + 1] = {};
        for (int i = 0; i < FMT_NAME_CHARS && rec->file_name[i]; ++i)
            name[i] = char(rec->file_name[i]);
        printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.", name);
        return -1;
    }
    return 0;
}

int exifdemux_close(ctx_format_t* ctx)
{
    fmt_image_t* rec = image_of(ctx);
    module_lock lock;
    int r = 0;
    // A stream that fails to close is reported through the result, but the slot below is still
    // given back.
    if (rec && rec->stream.ops->close(rec->stream.ctx) < 0) {
        printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
        r = -1;
    }
    if (auto* inst = static_cast<exifdemux_inst_t*>(ctx ? ctx->inst : nullptr)) {
        *inst = {};
        ctx->inst = nullptr;
    }
    return r;
}

bool read_exact(const fmt_stream_ref_t& s, uint8_t* dst, uint32_t n, fmt_image_t* rec)
{
    // A short read counts as a failure. A length of 0 succeeds without touching the stream.
    if (n > 0 && s.ops->read(s.ctx, int32_t(n), dst) != int32_t(n)) {
        printk("fmt_exifdemux_process(): p_source->read() fail.");
        rec->error = 1;
        return false;
    }
    return true;
}

bool seek_to(const fmt_stream_ref_t& s, uint32_t pos, fmt_image_t* rec)
{
    if (s.ops->seek(s.ctx, pos, 0) < 0) {
        printk("fmt_exifdemux_process(): p_source->seek() fail.");
        // Only error is set here, unlike in refuse(): valid stays as it was, so a later load of
        // the same record is still attempted.
        rec->error = 1;
        return false;
    }
    return true;
}

// For a picture that cannot be loaded at all. Clearing valid makes later process calls return
// before they reach the load.
int refuse(fmt_image_t* rec)
{
    rec->valid = 0;
    rec->error = 1;
    return -1;
}

// The screennail's APP2 chain read at dst: the first segment's payload, then every FFE2 segment
// that follows, all within room. The bytes read, or -1.
int64_t read_screennail(fmt_image_t* rec, uint8_t* dst, uint32_t room)
{
    const fmt_stream_ref_t& s = rec->stream;
    // scr_pos lies just past the picture's FFD8 marker. The two bytes of the marker and the two of
    // the segment's length precede it, so four back is the length field.
    if (!seek_to(s, rec->scr_pos - 4, rec))
        return -1;
    uint8_t head[2];
    if (!read_exact(s, head, 2, rec))
        return -1;
    // The length is big-endian and counts its own two bytes: 0x12 0x34 is 4660, with 4658 bytes of
    // payload.
    uint32_t len = uint32_t(head[0] << 8 | head[1]);
    uint64_t total = 0;
    for (;;) {
        // Checked before each read. A length below 2 would wrap in len - 2, and the 64-bit total
        // keeps the sum from wrapping.
        if (len < 2 || total + len - 2 > room) {
            printk("Exifdemux: THUMBNAIL size %d > IAV Buffer size %d, IAV Buffer overflow!", uint32_t(total + len - 2),
                   room);
            return -1;
        }
        if (!read_exact(s, dst + total, len - 2, rec))
            return -1;
        total += len - 2;
        uint8_t m[4];
        // Another marker or the end of the file is the normal end of the chain, so a failed read
        // here is no error.
        if (s.ops->read(s.ctx, 4, m) != 4 || m[0] != 0xff || m[1] != 0xe2)
            break;
        len = uint32_t(m[2] << 8 | m[3]);
    }
    return int64_t(total);
}

// Places one picture at the object's write pointer. The room is checked first, then the bytes are
// read and re-coded if needed, and only a finished picture moves the pointer.
int load_picture(fmt_image_t* rec, uint32_t mode)
{
    int kind = mode == EXIFDEMUX_LOAD_THUMB ? EXIF_PIC_THUMB : mode == EXIFDEMUX_LOAD_SCREEN ? EXIF_PIC_SCREEN
                                                                                              : EXIF_PIC_FULL;
    if (kind == EXIF_PIC_SCREEN && !rec->three_jpeg) {
        printk("No screennail, show fullview");
        kind = EXIF_PIC_FULL;
    }
    exif_jpeg_tables_t& t = exif_jpeg_tables(*rec);
    uint32_t* size_field = kind == EXIF_PIC_THUMB ? &rec->thm_size : kind == EXIF_PIC_SCREEN ? &rec->scr_size
                                                                                             : &rec->full_size;
    uint32_t pos = kind == EXIF_PIC_THUMB ? rec->thm_pos : kind == EXIF_PIC_SCREEN ? rec->scr_pos : rec->full_pos;
    const uint8_t flag = kind == EXIF_PIC_THUMB ? rec->thm_transcode : kind == EXIF_PIC_SCREEN ? rec->scr_transcode
                                                                                                : rec->full_transcode;
    jpeg_pic_info_t& info = kind == EXIF_PIC_THUMB ? t.thm_info : kind == EXIF_PIC_SCREEN ? t.scr_info : t.full_info;
    const jpeg_seg_info_t& segs = kind == EXIF_PIC_THUMB ? t.thm_segs : kind == EXIF_PIC_SCREEN ? t.scr_segs
                                                                                                : t.full_segs;
    // The picture's size in the file: a re-coded picture's record field holds its new size, and a
    // second load must still read the file's bytes.
    uint32_t size = info.size;
    const bool full = kind == EXIF_PIC_FULL;
    const int obj = int(rec->iavobj);

    fmt_pad_bits_wp(obj, 32);
    const uint32_t wp = iavobj_get_bits_wp(obj);
    // bits_end is exclusive, so this also keeps the subtraction for room from going below zero.
    if (wp == IAVOBJ_BAD_ADDR || wp >= rec->bits_end)
        return refuse(rec);
    const uint32_t room = rec->bits_end - wp;
    // The full picture is measured by the whole file's length, the other two by their own size.
    const uint32_t need = full ? rec->file_size : size;
    // Summed in 64 bits, since a size near the 32-bit limit would wrap and pass the check.
    if (flag == TRANSCODE && uint64_t(need) + JPEG_RECODE_WORK_SIZE > room) {
        printk(full ? "Exifdemux: FULL_VIEW size %d + 768K > IAV Buffer size %d, IAV Buffer overflow!"
                    : "Exifdemux: THUMBNAIL size %d + 768K > IAV Buffer size %d, IAV Buffer overflow!",
               need, room);
        return refuse(rec);
    }
    if (flag != TRANSCODE && need > room) {
        printk(full ? "Exifdemux: FULL_VIEW size %d > IAV Buffer size %d, IAV Buffer overflow!"
                    : "Exifdemux: THUMBNAIL size %d > IAV Buffer size %d, IAV Buffer overflow!",
               need, room);
        return refuse(rec);
    }
    auto* dst = static_cast<uint8_t*>(dram_virt(wp));
    // The reads below ask for size - 2 bytes, which would wrap for a smaller size.
    if (!dst || size < 2)
        return refuse(rec);
    if (kind == EXIF_PIC_SCREEN) {
        // The limit passed is the size found by the parse, already known to fit the buffer.
        const int64_t n = read_screennail(rec, dst, size);
        if (n < 0)
            return refuse(rec);
        // The joined payloads without the segment headers, which may be fewer bytes than the parse
        // noted.
        size = uint32_t(n);
    } else {
        if (!seek_to(rec->stream, pos, rec))
            return -1;
        // The position lies past the start marker FFD8, so the marker is written by hand and the
        // rest read behind it: a size of 5000 reads 4998 bytes.
        dst[0] = 0xff;
        dst[1] = 0xd8;
        if (!read_exact(rec->stream, dst + 2, size - 2, rec))
            return -1;
    }
    if (flag == TRANSCODE) {
        void* work = nullptr;
        void* raw = nullptr;
        // Stays -1 when the work block cannot be had, so that case ends in the same refusal as a
        // failed re-coding.
        int32_t n = -1;
        if (mw_mpl_get(MW_MPL_DSP, &work, &raw, JPEG_RECODE_WORK_SIZE) == 0) {
            // A copy carries the size actually read; the table's own entry keeps the size in the
            // file for the next load.
            jpeg_pic_info_t in = info;
            in.size = size;
            n = jpeg_recode(dst, static_cast<uint8_t*>(work), JPEG_RECODE_WORK_SIZE, room, in, segs);
            mw_mpl_rel(MW_MPL_DSP, raw);
        }
        if (n < 0) {
            printk("fmt_exifdemux_process() transcode fail");
            return refuse(rec);
        }
        size = uint32_t(n);
    }
    *size_field = size;
    // The pointer advances by the final size and is padded to 32, ready for whatever is placed
    // next.
    iavobj_update_bits_wp(obj, size);
    fmt_pad_bits_wp(obj, 32);
    return 0;
}

// Parses the file on the first call and loads a picture if the mode names one; other modes stop
// after the parse. A record that is not valid returns the parse's result, or 0 when it was parsed
// earlier.
int exifdemux_process(ctx_format_t* ctx, uint32_t mode, mw_arg_t, mw_arg_t)
{
    fmt_image_t* rec = image_of(ctx);
    if (!rec)
        return -1;
    int result = 0;
    if (rec->parsed == 0)
        result = fmt_exifdemux_parse(rec, rec->stream.ops, rec->stream.ctx);
    if (!g_mod.std_tables_built) {
        jpeg_recode_build_std_tables();
        g_mod.std_tables_built = true;
    }
    if (!rec->valid)
        return result;
    if (mode == EXIFDEMUX_LOAD_FULL || mode == EXIFDEMUX_LOAD_THUMB || mode == EXIFDEMUX_LOAD_SCREEN) {
        if (load_picture(rec, mode) != 0)
            return -1;
    }
    return result;
}

int exifdemux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return accepts(reinterpret_cast<const char16_t*>(arg));
    case FMT_FUNC_CAPS: return FMT_CAP_DEMUXER;
    default: printk("EXIFDEMUX fmt_exifdemux_func() no such command 0x%x", cmd); return -1;
    }
}

} // namespace

const mw_format_impl_t fmt_exifdemux = {
    .init = exifdemux_init,
    .set = exifdemux_set,
    .get = exifdemux_get,
    .open = exifdemux_open,
    .close = exifdemux_close,
    .process = exifdemux_process,
    .func = exifdemux_func,
};

// Drops the mutex and the pool without freeing them, so init must run again before the next open.
void fmt_exifdemux_forget() { g_mod = {}; }
