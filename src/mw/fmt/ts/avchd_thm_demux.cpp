// The AVCHD thumbnail demuxer: thumbnail n of THUMB.TDT (its block at n x 16000, its length from
// the file manager's thumbnail index) read into the decoder's bitstream object at a 32-byte
// boundary. It works on the image record the EXIF demuxer uses, with that demuxer's messages.
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/fmt/fmt_demux_util.h"
#include "src/mw/fmt/fmt_feed.h"
#include "src/mw/fmt/ts/avchd_thm.h"
#include "src/mw/mw_stream.h"

namespace avchd_thm_detail {
// Defined beside the muxer's own pool, which has internal linkage there; this declaration lets the
// single reset at the end of the demuxer reach it.
void forget_mux();
} // namespace avchd_thm_detail

namespace {

constexpr uint32_t DMF_MOVIES = 2;

// Separate from the muxer's pool of the same name, so open demuxers take no instances from the
// muxer.
avchd_thm_pool_t g_pool;

fmt_image_t* image_of(ctx_format_t* ctx) { return ctx ? static_cast<fmt_image_t*>(ctx->rec) : nullptr; }

int demux_init()
{
    return avchd_thm_pool_init(g_pool, "TAVO avchdthmdemux was inited before", "TAVO avchdthmdemux can't create mutex",
                               "FMT_avchdthm: allocate context fail");
}
int demux_set(ctx_format_t*, uint32_t, mw_arg_t) { return -1; }
int demux_get(ctx_format_t*, uint32_t, mw_arg_t) { return -1; }

int demux_open(ctx_format_t* ctx)
{
    fmt_image_t* rec = image_of(ctx);
    if (!rec || !rec->stream.ops)
        return -1;
    avchd_thm_pool_t::inst_t* inst = avchd_thm_pool_take(g_pool);
    if (!inst) {
        printk("TAVO exifdemux fmt has too many instances");
        return -1;
    }
    ctx->inst = inst;
    rec->error = 0;
    if (rec->stream.ops->open(rec->stream.ctx, rec->file_name, u"r") < 0) {
        printk("fmt_exifdemux_open(): p_strio_new->open(%s) fail.", fmt_demux_name(rec->file_name));
        return -1;
    }
    return 0;
}

// A failed stream close is reported only after the instance has gone back to the pool, so the
// error does not cost a slot. Clearing ctx->inst makes a later demux_process return -1.
int demux_close(ctx_format_t* ctx)
{
    fmt_image_t* rec = image_of(ctx);
    int r = 0;
    if (rec && rec->stream.ops && rec->stream.ops->close(rec->stream.ctx) < 0) {
        printk("fmt_exifdemux_close(): p_strio_new->close() fail.");
        r = -1;
    }
    if (ctx) {
        avchd_thm_pool_give(g_pool, static_cast<avchd_thm_pool_t::inst_t*>(ctx->inst));
        ctx->inst = nullptr;
    }
    return r;
}

// Needs a non-null rec, which demux_process checks before its first use.
int refuse(fmt_image_t* rec, const char* why)
{
    printk("%s", why);
    rec->error = 1;
    return -1;
}

// Answers the byte count read. The write pointer moves only after a complete read, so a failure on
// the way leaves no partial picture counted in the bitstream object.
int demux_process(ctx_format_t* ctx, uint32_t, mw_arg_t, mw_arg_t)
{
    fmt_image_t* rec = image_of(ctx);
    if (!rec || !ctx->inst)
        return -1;
    const int obj = int(rec->iavobj);
    // Padding comes before the write pointer is fetched, because that pointer becomes the read's
    // destination.
    fmt_pad_bits_wp(obj, 32);
    const uint32_t wp = iavobj_get_bits_wp(obj);
    // Only the low 16 bits number the thumbnail: 0x10003 selects block 3, at byte 48000.
    const uint32_t index = rec->tdt_index & 0xffff;
    uint32_t size = 0;
    uint16_t a = 0, b = 0;
    if (dmf_get_thumb_blockinfo(DMF_MOVIES, index, reinterpret_cast<mw_arg_t>(&size), reinterpret_cast<mw_arg_t>(&a),
                                reinterpret_cast<mw_arg_t>(&b)) < 0)
        return refuse(rec, "fmt_exifdemux_process(): no thumbnail of that number");
    rec->tdt_info[0] = size, rec->tdt_info[1] = a, rec->tdt_info[2] = b;
    // The index's size is read from the card: a picture never reaches past its block or the ring.
    auto* dst = static_cast<uint8_t*>(dram_virt(wp));
    // wp >= bits_end is tested before the subtraction, which is unsigned and would wrap. With
    // bits_end 0x10000 and wp 0xf000, 4096 bytes remain, so a 5000-byte picture is refused
    // although it fits its block. The read is one straight run and does not wrap to the ring's
    // start.
    if (size > AVCHD_THM_BLOCK || wp == IAVOBJ_BAD_ADDR || !dst || wp >= rec->bits_end || size > rec->bits_end - wp)
        return refuse(rec, "fmt_exifdemux_process(): thumbnail size out of its block");
    const fmt_stream_ref_t& s = rec->stream;
    if (s.ops->seek(s.ctx, int64_t(index) * AVCHD_THM_BLOCK, 0) < 0)
        return refuse(rec, "fmt_exifdemux_process(): p_source->seek() fail.");
    const int32_t got = s.ops->read(s.ctx, int32_t(size), dst);
    // A negative read result is passed on as it is; a short count, say 4000 of 9000 bytes, becomes
    // -1 so that it cannot pass for success.
    if (got != int32_t(size)) {
        refuse(rec, "fmt_exifdemux_process(): p_source->read() fail.");
        return got < 0 ? got : -1;
    }
    iavobj_update_bits_wp(obj, size);
    return got;
}

int demux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return avchd_thm_accepts(arg);
    case FMT_FUNC_CAPS: return 2;
    default: printk("AVCHDTHMDEMUX fmt_avchdthmdemux_func() no such command 0x%x", unsigned(cmd)); return -1;
    }
}

} // namespace

const mw_format_impl_t fmt_avchdthmdemux = {
    .init = demux_init, .set = demux_set, .get = demux_get, .open = demux_open,
    .close = demux_close, .process = demux_process, .func = demux_func,
};

// Resets both pools, the muxer's too; the fresh record has inited at 0 and no instance array, so
// init must run again before an open.
void fmt_avchdthm_forget()
{
    g_pool = {};
    avchd_thm_detail::forget_mux();
}
