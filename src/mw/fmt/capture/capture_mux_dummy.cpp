// The capture writer: each frame of the encoder's object goes to the stream as it comes, with no
// container around it; a single picture or a raw sensor capture goes out as one block.
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"

namespace {

// A capture file stops before 1850 MB.
constexpr uint32_t MAX_FILE_MB = 0x73a;
constexpr uint32_t IMAGE_TYPE_RAW = 0xb;
constexpr uint32_t CAPTURE_CLASS_SHARED = 2; // pictures in the video encoder's queue
constexpr uint32_t CMD_SECOND = 3;
constexpr uint32_t MISC_STREAM = 2;

capmux_module_t& mod() { return capmux_module(CAPMUX_DUMMY); }
capmux_dummy_inst_t* inst_of(ctx_format_t* ctx) { return static_cast<capmux_dummy_inst_t*>(ctx->inst); }

// The end of a stream is a descriptor whose length field holds a marker value instead of a byte
// count, so it has to be ruled out before that length is used as a size to write.
bool is_end(const bits_info_t& d) { return bits_info_len(d) == CAPMUX_END_OF_STREAM; }
// A written frame normally stays in its object and has its time overwritten with this marker;
// later scans step over it.
bool taken(const bits_info_t& d) { return d.pts == CAPMUX_TAKEN; }

int dummymux_init()
{
    return capmux_init(mod(), sizeof(capmux_dummy_inst_t), "TAVO Dummymux was inited before",
                       "TAVO Dummymux can't create mutex", "FMT_DUMMY: allocate context fail");
}

int dummymux_param(ctx_format_t* ctx, uint32_t, mw_arg_t) { return capmux_param(mod(), ctx); }

// The instance is taken first and stored in the context. Just a movie opens its stream here: a
// sound or picture record returns early and relies on a stream its caller has opened.
int dummymux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec)
        return -1;
    auto* in = capmux_take<capmux_dummy_inst_t>(mod(), "TAVO dummymux has too many instances");
    if (!in)
        return -1;
    ctx->inst = in;
    if (ctx->ctx_type != FMT_KIND_MOVIE)
        return 0;
    auto* mv = static_cast<fmt_movie_t*>(ctx->rec);
    fmt_mux_reset_state(mv);
    char name[FMT_NAME_CHARS] = {};
    // The 16-bit name is narrowed for the messages alone. The loop stops one short of the array,
    // so the zeroed last character still ends the string.
    for (int i = 0; i < FMT_NAME_CHARS - 1 && mv->fname[i]; ++i)
        name[i] = char(mv->fname[i]);
    if (mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w") < 0) {
        printk("dummymux_open(): p_strio_new->open(%s) fail.", name);
        // A failed open gives the instance back, or the place would stay used up; the cleared
        // pointer makes dummymux_process refuse this context.
        capmux_release(mod(), in);
        ctx->inst = nullptr;
        return -1;
    }
    printk("DUMMYMUX: %s opened", name);
    return 0;
}

int dummymux_close(ctx_format_t* ctx)
{
    if (!ctx)
        return -1;
    capmux_release(mod(), inst_of(ctx));
    ctx->inst = nullptr;
    return 0;
}

// The stream the JPEG pictures of a motion-JPEG capture are told apart as.
constexpr uint32_t JPEG_STREAM = 2;

// A movie's video or a sound record's frames, in stream order.
int process_stream(ctx_format_t* ctx, uint32_t n)
{
    capmux_dummy_inst_t& in = *inst_of(ctx);
    const bool movie = ctx->ctx_type == FMT_KIND_MOVIE;
    auto* mv = movie ? static_cast<fmt_movie_t*>(ctx->rec) : nullptr;
    auto* snd = movie ? nullptr : static_cast<fmt_sound_t*>(ctx->rec);
    const fmt_stream_ref_t& out = movie ? mv->p_source : snd->p_source;
    const int obj = int(movie ? mv->vbits : snd->abits);
    const uint32_t base = movie ? mv->vring_base : snd->aring_base;
    const uint32_t limit = movie ? mv->vring_limit : snd->aring_limit;
    const uint32_t stream_id = movie ? mv->vstream_id : 0;
    const bool two_fields = movie && mv->mode > 1;
    uint32_t& err = movie ? mv->err : snd->err;
    // The count asked for is stretched by half: n 4 allows 6 frames. With n 0 the loop runs until
    // the queue, the end or the size limit stops it.
    const uint32_t most = n ? n * 3 / 2 : 0x7fffffffu;
    int result = 0;
    for (uint32_t done = 0; done < most; ++done) {
        // The position is checked in whole megabytes before each frame, so the last frame may
        // carry the file past the limit.
        if (uint64_t(out.ops->get_pos(out.ctx)) >> 20 >= MAX_FILE_MB)
            return -3;
        bits_info_t* d = nullptr;
        // Frames stay queued after they are written, so each search starts again at position 1 and
        // passes over taken frames and those of other streams.
        for (uint32_t k = 1;; ++k) {
            bits_info_t* p = iavobj_peek_next_frame(obj, k);
            if (!p || bits_info_len(*p) == 0)
                return -2;
            // A motion-JPEG stream ends with the FIFO's end descriptor, which names no JPEG stream.
            const bool jpeg_end = stream_id == JPEG_STREAM && is_end(*p);
            if (!taken(*p) && (fmt_check_frame_desc(p) == stream_id || jpeg_end)) {
                d = p;
                break;
            }
        }
        // The end is not marked taken here, so another call finds it again and answers the same.
        if (is_end(*d))
            return -6;
        const bool first_field = in.toggle == 0;
        // Only the first field of a frame with a type below 5 feeds the movie's timing.
        if (movie && first_field && (d->len_type & 7) < 5) {
            if (mv->first_pts == 0)
                mv->first_pts = d->pts;
            fmt_mux_calc_pts(mv, d->pts);
        }
        if (fmt_write_stream(out.ops, out.ctx, bits_info_len(*d), d->start_addr, base, limit) != 0) {
            printk("dummymux_process(): fmt_write_stream() fail.");
            // A failed write does not leave at once: the frame is still marked, counted and
            // toggled below, so the next call goes on with the frame after it.
            err = 1;
            result = -1;
        }
        // This destroys the frame's time, so it must follow the timing code above that reads it.
        d->pts = CAPMUX_TAKEN;
        if (movie && mv->vtype && first_field) {
            ++mv->vcfno;
            ++mv->vframes;
        }
        // With two fields a frame, every second descriptor is a second field: ten descriptors
        // advance vcfno by five.
        if (two_fields)
            in.toggle ^= 1;
        if (result < 0)
            return result;
    }
    return 0;
}

// A picture that shares the video encoder's queue: the first misc frame among the next n + 1.
int process_shared_picture(fmt_image_t& im, uint32_t n)
{
    const int obj = int(im.iavobj);
    bits_info_t* d = nullptr;
    // Taken frames use up positions too: n 2 looks at positions 1 to 3 whatever they hold.
    for (uint32_t k = 1; k <= n + 1 && !d; ++k) {
        bits_info_t* p = iavobj_peek_next_frame(obj, k);
        if (!p)
            break;
        if (taken(*p))
            continue;
        if (is_end(*p)) {
            p->pts = CAPMUX_TAKEN;
            return -6;
        }
        if (fmt_check_frame_desc(p) == MISC_STREAM)
            d = p;
    }
    if (!d)
        return -2;
    printk(" dummy piv mux %d peek->pic_size=%d", int(d->frame_num), int(bits_info_len(*d)));
    if (bits_info_len(*d) == 0)
        return -2;
    if (fmt_write_stream(im.stream.ops, im.stream.ctx, bits_info_len(*d), d->start_addr, im.bits_start,
                         im.bits_end) != 0) {
        printk("dummymux_process(): fmt_write_stream() fail.");
        im.error = 1;
        // Here a failed write leaves the picture unmarked, so a later call can find it again.
        return -1;
    }
    d->pts = CAPMUX_TAKEN;
    return 1;
}

// A raw sensor capture: the DSP's raw picture, 16 bits a sample, as one linear block.
int process_raw(fmt_image_t& im)
{
    const uint32_t raw = iav_get_raw_pic_addr();
    printk("CFA capture, rawaddr = %x", raw);
    // The product is formed in 64 bits so that it cannot wrap, and the upper bound below keeps the
    // int32_t size positive.
    const uint64_t bytes = uint64_t(im.width) * im.height * 2;
    // The picture is read only where it lies whole inside DRAM.
    const bool inside = bytes > 0 && bytes <= 0x7fffffffu && dram_contains(raw, size_t(bytes));
    // The range check comes first in the condition, so the address is translated and read only
    // once it has passed. A short write counts as a failure too.
    if (!inside || im.stream.ops->write(im.stream.ctx, int32_t(bytes), dram_virt(raw)) != int32_t(bytes)) {
        printk("dummymux_process(): fmt_write_stream() fail.");
        im.error = 1;
    }
    // The descriptor leaves the object even after a failure; the result stays 0 and im.error
    // carries the news.
    iavobj_remove_next_frame(int(im.iavobj));
    return 0;
}

// Command 3 looks at the second descriptor, any other at the first. A failed write still marks the
// picture taken and returns 0, so the caller has to look at im.error.
int process_picture(fmt_image_t& im, uint32_t cmd)
{
    bits_info_t* d = iavobj_peek_next_frame(int(im.iavobj), cmd == CMD_SECOND ? 2 : 1);
    if (d && is_end(*d)) {
        d->pts = CAPMUX_TAKEN;
        return -6;
    }
    if (!d || bits_info_len(*d) == 0) {
        printk("MUXER_DATA_EMPTY");
        return -2;
    }
    uint32_t size = bits_info_len(*d);
    // In this mode twice the descriptor's length is written: a length of 100 sends 200 bytes.
    if (im.size_mode == 2)
        size *= 2;
    if (fmt_write_stream(im.stream.ops, im.stream.ctx, size, d->start_addr, im.bits_start, im.bits_end) != 0) {
        printk("dummymux_process(): fmt_write_stream() fail.");
        im.error = 1;
    }
    d->pts = CAPMUX_TAKEN;
    return 0;
}

// For pictures the shared class is tested before the raw type, so it wins when both are set. The
// count n matters to streams and shared pictures, cmd only to process_picture.
int dummymux_process(ctx_format_t* ctx, uint32_t cmd, mw_arg_t a, mw_arg_t)
{
    if (!ctx || !ctx->rec || !ctx->inst)
        return -1;
    const auto n = uint32_t(a);
    if (ctx->ctx_type == FMT_KIND_MOVIE || ctx->ctx_type == FMT_KIND_SOUND)
        return process_stream(ctx, n);
    if (ctx->ctx_type != FMT_KIND_IMAGE)
        return -1;
    fmt_image_t& im = *static_cast<fmt_image_t*>(ctx->rec);
    if (im.capture_class == CAPTURE_CLASS_SHARED)
        return process_shared_picture(im, n);
    if (im.type == IMAGE_TYPE_RAW)
        return process_raw(im);
    return process_picture(im, cmd);
}

int dummymux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return capmux_accepts(arg);
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 1024;
    default: return fmt_func_unknown("DUMMYMUX", "fmt_dummymux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_dummymux = {
    .init = dummymux_init,
    .set = dummymux_param,
    .get = dummymux_param,
    .open = dummymux_open,
    .close = dummymux_close,
    .process = dummymux_process,
    .func = dummymux_func,
};
