// The USB muxer: each frame goes to the USB stream as a frame request; the stream reads the
// request and sends the frame's bytes from its address. Frames leave the encoder's object as they
// are handed over.
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/fmt_mux_util.h"
#include "src/mw/fmt/fmt_stream.h"

namespace {

// Passes encoded frames to a stream by describing them, without copying their bytes. Open takes an
// instance from the capmux pool and, for a movie, also opens the stream; process fills the request
// block kept in that instance and lets hand_over peek, send and remove frames one at a time; close
// returns the instance. The block is rewritten for each frame sent, so one instance can serve one
// process call at a time. A movie's end is remembered in its two timestamps, one for video and one
// for audio.
constexpr uint32_t AUDIO_BIT = 0x80000000u;
enum : int { SENT_ALL = 0, AT_END = 1, NOT_READY = 2 };
enum : uint32_t { REQ_MAGIC = 0, REQ_KIND = 4, REQ_ADDR = 8, REQ_TOGGLE = 12 };

capmux_module_t& mod() { return capmux_module(CAPMUX_USB); }
capmux_usb_inst_t* inst_of(ctx_format_t* ctx) { return static_cast<capmux_usb_inst_t*>(ctx->inst); }

void put_le32(capmux_usb_inst_t& in, uint32_t at, uint32_t v)
{
    // Least significant byte first, whatever the host's order: 0x12345678 is stored as 78 56 34
    // 12.
    for (uint32_t i = 0; i < 4; ++i)
        in.req[at + i] = uint8_t(v >> (8 * i));
}

int usbmux_init()
{
    return capmux_init(mod(), sizeof(capmux_usb_inst_t), "TAVO Dummymux was inited before",
                       "TAVO Dummymux can't create mutex", "FMT_DUMMY: allocate context fail");
}

int usbmux_param(ctx_format_t* ctx, uint32_t, mw_arg_t) { return capmux_param(mod(), ctx); }

int usbmux_open(ctx_format_t* ctx)
{
    if (!ctx) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    if (!ctx->rec)
        return -1;
    auto* in = capmux_take<capmux_usb_inst_t>(mod(), "TAVO usbmux has too many instances");
    if (!in)
        return -1;
    ctx->inst = in;
    if (ctx->ctx_type != FMT_KIND_MOVIE)
        return 0;
    auto* mv = static_cast<fmt_movie_t*>(ctx->rec);
    fmt_mux_reset_state(mv);
    char name[FMT_NAME_CHARS] = {};
    // The narrowed copy is for the log lines alone; the stream gets the original wide name.
    // Stopping one short of the zero-filled buffer's end keeps the terminator.
    for (int i = 0; i < FMT_NAME_CHARS - 1 && mv->fname[i]; ++i)
        name[i] = char(mv->fname[i]);
    const int r = mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w");
    if (r < 0) {
        printk("usbmux : %s open fail", name);
        // The slot goes back to the pool and inst is cleared, so a later process call on this
        // context answers -1 and does not use a released instance.
        capmux_release(mod(), in);
        ctx->inst = nullptr;
        return r;
    }
    printk("USBMUX: %s opened", name);
    return 0;
}

int usbmux_close(ctx_format_t* ctx)
{
    if (!ctx) {
        printk("ctx_format_t is NULL");
        return -1;
    }
    capmux_release(mod(), inst_of(ctx));
    ctx->inst = nullptr;
    return 0;
}

// Hands the object's frames over, at most `most` of them (0: no limit), every other one only when
// skip_alt is set. The end descriptor answers AT_END and stays in the object.
int hand_over(capmux_usb_inst_t& in, const fmt_stream_ref_t& out, int obj, uint32_t kind, uint32_t most,
              bool skip_alt, uint32_t& err)
{
    put_le32(in, REQ_KIND, kind);
    for (uint32_t done = 0; most == 0 || done < most; ++done) {
        const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        const uint32_t size = d ? bits_info_len(*d) : 0;
        // A missing descriptor and a zero length both mean that nothing is waiting; frames already
        // sent in this call stay sent. With no limit, this return or AT_END is what ends the loop.
        if (size == 0)
            return NOT_READY;
        if (size == CAPMUX_END_OF_STREAM)
            return AT_END;
        // The toggle starts at 0 in each process call, so the first frame is sent, the second
        // dropped, the third sent. It flips without skip_alt too, and goes out as part of the
        // request.
        if (!skip_alt || in.req[REQ_TOGGLE] == 0) {
            put_le32(in, REQ_ADDR, d->start_addr);
            if (fmt_write_stream(out.ops, out.ctx, size, dram_phys(in.req.data()), 0, 0xffffffffu) != 0) {
                printk("usbmux_process(): fmt_write_stream() fail.");
                err = 1;
            }
        }
        // The frame is removed whether it was sent, skipped or failed, so a skipped frame also
        // counts towards the limit. A failed write shows in err, not in the return value.
        iavobj_remove_next_frame(obj);
        in.req[REQ_TOGGLE] ^= 1;
    }
    return SENT_ALL;
}

int usbmux_process(ctx_format_t* ctx, uint32_t, mw_arg_t a, mw_arg_t)
{
    if (!ctx) {
        printk("ctx_format_t is NULL");
        return 0;
    }
    if (!ctx->rec || !ctx->inst)
        return -1;
    capmux_usb_inst_t& in = *inst_of(ctx);
    put_le32(in, REQ_MAGIC, USBMUX_MAGIC);
    put_le32(in, REQ_TOGGLE, 0);
    const auto n = uint32_t(a);
    // The top bit picks audio for a movie and is masked off here: 0x80000004 leaves a count of 4.
    const uint32_t count = n & ~AUDIO_BIT;
    if (ctx->ctx_type == FMT_KIND_SOUND) {
        auto& s = *static_cast<fmt_sound_t*>(ctx->rec);
        // The limit is half as many again plus one: a count of 4 gives 4 * 3 / 2 + 1 = 7. Zero
        // must stay zero, since it means no limit, while the formula would turn it into 1.
        return hand_over(in, s.p_source, int(s.abits), USBMUX_KIND_AUDIO, count ? count * 3 / 2 + 1 : 0, false, s.err);
    }
    if (ctx->ctx_type != FMT_KIND_MOVIE)
        return -1;
    auto& mv = *static_cast<fmt_movie_t*>(ctx->rec);
    // Each track sets its own timestamp on reaching its end, so the movie is over when both are
    // set. Until then a finished track can be asked again and answers AT_END, because its end
    // descriptor stays in the object.
    if (mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP) {
        printk("end of data");
        return 0;
    }
    if (n & AUDIO_BIT) {
        const int r = hand_over(in, mv.p_source, int(mv.abits), USBMUX_KIND_AUDIO, 0, false, mv.err);
        if (r == AT_END)
            mv.adts = MAX_TIMESTAMP;
        return r;
    }
    // A count of 4 allows 5 frames; with alternate skipping, frames 1, 3 and 5 of those are sent
    // and all five are removed.
    const int r = hand_over(in, mv.p_source, int(mv.vbits), USBMUX_KIND_VIDEO, count ? count + 1 : 0,
                            mv.usb_skip_alt != 0, mv.err);
    if (r == AT_END)
        mv.vdts = MAX_TIMESTAMP;
    return r;
}

int usbmux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return capmux_accepts(arg);
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    case FMT_FUNC_HEADER_BYTES: return 0;
    default: return fmt_func_unknown("USBMUX", "fmt_usbmux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_usbmux = {
    .init = usbmux_init,
    .set = usbmux_param,
    .get = usbmux_param,
    .open = usbmux_open,
    .close = usbmux_close,
    .process = usbmux_process,
    .func = usbmux_func,
};
