// The custom muxer: every frame goes to the sink stream after a frame-information record, so that
// a consumer outside the camera can rebuild the timing: kind, number, time, size and type, and
// where the frame and its ring lie.
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/fmt/capture/capture_mux.h"
#include "src/mw/fmt/fmt_mux_util.h"

namespace {

// Top bit of a movie's process count: set for audio, clear for video. The other bits are the
// count, so 0x80000002 asks for audio with a count of 2.
constexpr uint32_t AUDIO_BIT = 0x80000000u;
constexpr uint32_t TYPE_PICTURE = 5, TYPE_THUMBNAIL = 6;
constexpr uint8_t SECOND_FIELD_FOLLOWS = 0x80;
enum : uint32_t { CMD_PICTURE = 2, CMD_THUMBNAIL = 3, CMD_BOTH = 9 };

capmux_module_t& mod() { return capmux_module(CAPMUX_CUSTOM); }
capmux_custom_inst_t* inst_of(ctx_format_t* ctx) { return static_cast<capmux_custom_inst_t*>(ctx->inst); }

// The end mark sits in the length field, so a descriptor has to pass this test before its length
// is used as a byte count.
bool is_end(const bits_info_t& d) { return bits_info_len(d) == CAPMUX_END_OF_STREAM; }
uint32_t frame_type(const bits_info_t& d) { return d.len_type & 7; }

int custommux_init()
{
    return capmux_init(mod(), sizeof(capmux_custom_inst_t), "TAVO Custommux was inited before",
                       "TAVO Custommux can't create mutex", "FMT_CUSTOM: allocate context fail");
}

int custommux_param(ctx_format_t* ctx, uint32_t, mw_arg_t) { return capmux_param(mod(), ctx); }

// Null for an unknown kind. custommux_open() refuses such a context, which is why send()
// dereferences the result without a test.
const fmt_stream_ref_t* sink_of(ctx_format_t* ctx)
{
    switch (ctx->ctx_type) {
    case FMT_KIND_MOVIE: return &static_cast<fmt_movie_t*>(ctx->rec)->p_source;
    case FMT_KIND_SOUND: return &static_cast<fmt_sound_t*>(ctx->rec)->p_source;
    case FMT_KIND_IMAGE: return &static_cast<fmt_image_t*>(ctx->rec)->stream;
    default: return nullptr;
    }
}

uint32_t& error_of(ctx_format_t* ctx)
{
    switch (ctx->ctx_type) {
    case FMT_KIND_MOVIE: return static_cast<fmt_movie_t*>(ctx->rec)->err;
    case FMT_KIND_SOUND: return static_cast<fmt_sound_t*>(ctx->rec)->err;
    default: return static_cast<fmt_image_t*>(ctx->rec)->error;
    }
}

// The instance is taken before the sink is opened, so a failed open has to give it back. Only a
// movie's sink is opened here; for sound and images the stream is used as it stands in the record.
int custommux_open(ctx_format_t* ctx)
{
    if (!ctx || !ctx->rec || !sink_of(ctx))
        return -1;
    auto* in = capmux_take<capmux_custom_inst_t>(mod(), "TAVO custommux has too many instances");
    if (!in)
        return -1;
    ctx->inst = in;
    if (ctx->ctx_type == FMT_KIND_MOVIE) {
        auto* mv = static_cast<fmt_movie_t*>(ctx->rec);
        fmt_mux_reset_state(mv);
        if (mv->p_source.ops->open(mv->p_source.ctx, mv->fname, u"w") < 0) {
            char name[FMT_NAME_CHARS] = {};
            // Narrows the name for the log only. The loop stops one short of the array, so the
            // last zero stays as terminator.
            for (int i = 0; i < FMT_NAME_CHARS - 1 && mv->fname[i]; ++i)
                name[i] = char(mv->fname[i]);
            printk("fmt_custommux_open(): p_strio_new->open(%s) fail.", name);
            capmux_release(mod(), in);
            ctx->inst = nullptr;
            return -1;
        }
    }
    in->pic_sent = 0;
    in->video_sent = 0;
    return 0;
}

// Frees the instance but leaves the sink stream open. A second close finds a null inst, which
// capmux_release() ignores, and still returns 0.
int custommux_close(ctx_format_t* ctx)
{
    if (!ctx)
        return -1;
    capmux_release(mod(), inst_of(ctx));
    ctx->inst = nullptr;
    return 0;
}

mw_arg_t host_word(uint32_t phys) { return reinterpret_cast<mw_arg_t>(dram_virt(phys)); }

// The record, then the frame's bytes in one write (the sink follows the ring across its end).
void send(ctx_format_t* ctx, const bits_info_t& d, uint32_t kind, uint32_t time, uint32_t base, uint32_t limit)
{
    const fmt_stream_ref_t& sink = *sink_of(ctx);
    const mw_arg_t data = host_word(d.start_addr);
    const mw_arg_t ring = host_word(base);
    // The record lives on this stack frame, so its address is valid only until send() returns. The
    // ring's limit is its host base plus the ring's length, or 0 when the base has no host
    // address.
    const mw_arg_t info[CUSTOMMUX_INFO_WORDS] = {kind, d.frame_num, time, d.len_type, data, ring,
                                                 ring ? ring + (limit - base) : 0};
    if (sink.ops->set_param)
        sink.ops->set_param(sink.ctx, MW_STREAM_CUSTOM_PARAM, reinterpret_cast<mw_arg_t>(info));
    const auto size = int32_t(bits_info_len(d));
    // A frame outside its ring is not read. One that runs across the ring's end is the sink's to
    // gather through the ring words; its bytes past the end must still lie in DRAM, since a sink
    // may read them linearly.
    const bool inside = data && d.start_addr >= base && d.start_addr < limit && uint32_t(size) <= limit - base &&
                        dram_contains(d.start_addr, size_t(size));
    if (!inside || sink.ops->write(sink.ctx, size, reinterpret_cast<const void*>(data)) != size) {
        printk("fmt_custommux_process(): p_sink->write() fail.");
        error_of(ctx) = 1;
    }
}

int process_sound(ctx_format_t* ctx, uint32_t n)
{
    auto& s = *static_cast<fmt_sound_t*>(ctx->rec);
    const int obj = int(s.abits);
    // The limit leaves room above the count asked for: 4 gives 7 frames, 1 gives 2. With 0 there
    // is no limit, and the loop ends only with -2 (nothing ready) or -6 (end).
    const uint32_t most = n ? n * 3 / 2 + 1 : 0;
    for (uint32_t done = 0; most == 0 || done < most; ++done) {
        const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
        if (!d || bits_info_len(*d) == 0)
            return -2;
        // The end descriptor is not removed, so a later call finds it again and returns -6 once
        // more.
        if (is_end(*d))
            return -6;
        send(ctx, *d, CUSTOMMUX_AUDIO, 0, s.aring_base, s.aring_limit);
        iavobj_remove_next_frame(obj);
    }
    return 0;
}

int process_image(ctx_format_t* ctx, uint32_t cmd)
{
    auto& im = *static_cast<fmt_image_t*>(ctx->rec);
    const int obj = int(im.iavobj);
    const bits_info_t* d = iavobj_peek_next_frame(obj, 1);
    if (!d || bits_info_len(*d) == 0)
        return -1;
    if (is_end(*d))
        return 1;
    switch (cmd) {
    case CMD_PICTURE: send(ctx, *d, CUSTOMMUX_PICTURE, 0, im.bits_start, im.bits_end); break;
    case CMD_THUMBNAIL: send(ctx, *d, CUSTOMMUX_THUMBNAIL, 0, im.bits_start, im.bits_end); break;
    // Both descriptors have to be ready before either is sent, so a -1 leaves the queue untouched
    // for a retry. They may come in either order; the thumbnail goes to the sink first. One is
    // removed here and the other after the switch.
    case CMD_BOTH: {
        const bits_info_t* e = iavobj_peek_next_frame(obj, 2);
        if (!e || bits_info_len(*e) == 0 || is_end(*e))
            return -1;
        const bool first_thumb = frame_type(*d) == TYPE_THUMBNAIL;
        send(ctx, first_thumb ? *d : *e, CUSTOMMUX_THUMBNAIL, 0, im.bits_start, im.bits_end);
        send(ctx, first_thumb ? *e : *d, CUSTOMMUX_PICTURE, 0, im.bits_start, im.bits_end);
        iavobj_remove_next_frame(obj);
        break;
    }
    default: return -1;
    }
    iavobj_remove_next_frame(obj);
    return 0;
}

// Turns a frame count into time: at 48000 Hz an AAC frame lasts 1024 * 90000 / 48000 = 1920 ticks.
uint32_t samples_per_frame(const fmt_movie_t& mv)
{
    if (mv.atype == FMT_ATYPE_AAC)
        return 1024;
    if (mv.atype == FMT_ATYPE_AC3)
        return 1536;
    return mv.channels * 576;
}

// One audio frame after those already peeked: 1 sent, 0 at the end, -2 when none is ready.
int movie_audio_frame(ctx_format_t* ctx, fmt_movie_t& mv)
{
    // Frames are not removed here; apeek counts those already sent that still stand in the queue,
    // and the next one is a position further on.
    bits_info_t* d = iavobj_peek_next_frame(int(mv.abits), mv.apeek + 1);
    if (!d || bits_info_len(*d) == 0)
        return -2;
    if (is_end(*d)) {
        mv.adts = MAX_TIMESTAMP;
        return 0;
    }
    // Overwrites the queued descriptor's own time with the one worked out from the frame count.
    d->pts = uint32_t(mv.adts);
    send(ctx, *d, CUSTOMMUX_AUDIO, uint32_t(mv.adts), mv.aring_base, mv.aring_limit);
    ++mv.apeek;
    ++mv.ano;
    ++mv.acfno;
    // Computed from the total count, not added up per frame, so rounding does not build up: at
    // 44100 Hz two AAC frames give 4179 ticks, where adding 2089 twice would give 4178.
    const uint64_t ticks = mv.srate ? uint64_t(mv.acfno) * samples_per_frame(mv) * 90000 / mv.srate : 0;
    mv.adts = mv.adts_off + ticks + mv.adts_delay;
    return 1;
}

// The next descriptor of the video object not yet taken, from position *k on, up to `most`
// positions (0: no limit); *k moves past it.
bits_info_t* next_untaken(int obj, uint32_t* k, uint32_t most)
{
    for (; most == 0 || *k <= most; ++*k) {
        bits_info_t* p = iavobj_peek_next_frame(obj, *k);
        if (!p)
            return nullptr;
        if (p->pts != CAPMUX_TAKEN)
            return p;
    }
    return nullptr;
}

// One video frame (or field pair): the count of descriptors sent or taken, 0 at the end of the
// video, -2 when none is ready.
int movie_video_frame(ctx_format_t* ctx, fmt_movie_t& mv, uint32_t most)
{
    capmux_custom_inst_t& in = *inst_of(ctx);
    const int obj = int(mv.vbits);
    uint32_t k = 1;
    bits_info_t* d = next_untaken(obj, &k, most);
    if (!d)
        return -2;
    bits_info_t* second = nullptr;
    if ((d->len_type & SECOND_FIELD_FOLLOWS) && !is_end(*d)) {
        ++k;
        // Searched without a limit, so the pair is not split by the caller's count. If the second
        // field is not ready, nothing has been marked yet and the next call starts again with the
        // first.
        second = next_untaken(obj, &k, 0);
        if (!second || bits_info_len(*second) == 0)
            return -2;
    }
    if (bits_info_len(*d) == 0)
        return -2;
    bits_info_t* end = is_end(*d) ? d : second && is_end(*second) ? second : nullptr;
    if (end) {
        const uint32_t type = frame_type(*end);
        // An end mark counts only if it fits what was sent: before any video, only a picture's end
        // finishes the stream; after video, only an end of another type does. The rest are marked
        // taken and passed over, and count as one descriptor.
        const bool skip = (!in.video_sent && type != TYPE_PICTURE) || (in.video_sent && type == TYPE_PICTURE);
        if (skip) {
            end->pts = CAPMUX_TAKEN;
            return 1;
        }
        mv.vdts = MAX_TIMESTAMP;
        printk("muxer EOS %x %d", bits_info_len(*end), int(type));
        return 0;
    }
    const bool picture = frame_type(*d) == TYPE_PICTURE;
    uint32_t t = 0;
    if (picture) {
        send(ctx, *d, CUSTOMMUX_PICTURE, 0, mv.vring_base, mv.vring_limit);
        in.pic_sent = 1;
    } else {
        // Needs the descriptor's original pts, so it has to come before the taken mark overwrites
        // it.
        t = uint32_t(uint64_t(fmt_mux_calc_pts(&mv, d->pts)) - mv.pts_off);
        send(ctx, *d, CUSTOMMUX_VIDEO, t, mv.vring_base, mv.vring_limit);
        in.video_sent = 1;
    }
    d->pts = CAPMUX_TAKEN;
    int count = 1;
    if (second) {
        // vscale / 4 is half a frame's ticks when vrate is 180000: a vscale of 6006 makes a frame
        // of 3003 ticks and puts the second field 1501 later.
        send(ctx, *second, CUSTOMMUX_VIDEO, t + mv.vscale / 4, mv.vring_base, mv.vring_limit);
        second->pts = CAPMUX_TAKEN;
        ++count;
    }
    // A picture does not move the video clock. A field pair advances it by one frame, though it
    // counts as two descriptors in the return value.
    if (!picture) {
        ++mv.vno;
        ++mv.vcfno;
        ++mv.vframes;
        // Multiplied before dividing to keep precision: frame count 2, vscale 1001 and vrate 30000
        // give 6006 ticks, plus av_shift. A zero vrate leaves av_shift alone.
        mv.vdts = (mv.vrate ? uint64_t(mv.vcfno) * mv.vscale * 90000 / mv.vrate : 0) + mv.av_shift;
    }
    return count;
}

int process_movie(ctx_format_t* ctx, uint32_t n)
{
    auto& mv = *static_cast<fmt_movie_t*>(ctx->rec);
    const bool audio = n & AUDIO_BIT;
    // Three descriptors are allowed per frame asked for, and the loop runs while count <= most: a
    // count of 1 gives most 3, so up to four single-descriptor frames. A count of 0 runs until the
    // queue is empty or the stream ends.
    const uint32_t most = (n & ~AUDIO_BIT) * 3;
    for (uint32_t count = 0; most == 0 || count <= most;) {
        if (audio) {
            if (mv.adts == MAX_TIMESTAMP)
                break;
            const int r = movie_audio_frame(ctx, mv);
            if (r < 0)
                return r;
            if (r == 0)
                break;
            // With a video type set, audio frames are not counted, so the audio pass goes on until
            // no frame is ready or the audio ends.
            if (!mv.vtype)
                ++count;
        } else {
            if (mv.vdts == MAX_TIMESTAMP)
                break;
            const int r = movie_video_frame(ctx, mv, most ? most + 1 : 0);
            if (r < 0)
                return r;
            if (r == 0)
                break;
            count += uint32_t(r);
        }
    }
    // MAX_TIMESTAMP in vdts or adts marks that stream as ended. Only when both have ended does the
    // caller get -6; one ended stream alone still gives 0.
    return mv.vdts == MAX_TIMESTAMP && mv.adts == MAX_TIMESTAMP ? -6 : 0;
}

// The command matters only for images, where it picks picture, thumbnail or both. Sound and movies
// read their frame count from the first argument.
int custommux_process(ctx_format_t* ctx, uint32_t cmd, mw_arg_t a, mw_arg_t)
{
    if (!ctx || !ctx->rec || !ctx->inst)
        return -1;
    switch (ctx->ctx_type) {
    case FMT_KIND_SOUND: return process_sound(ctx, uint32_t(a));
    case FMT_KIND_IMAGE: return process_image(ctx, cmd);
    case FMT_KIND_MOVIE: return process_movie(ctx, uint32_t(a));
    default: return -1;
    }
}

int custommux_func(uint32_t cmd, mw_arg_t arg)
{
    switch (cmd) {
    case FMT_FUNC_ACCEPTS: return capmux_accepts(arg);
    case FMT_FUNC_IDX_FILES:
    case FMT_FUNC_COMPANION: return -1;
    case FMT_FUNC_CAPS: return FMT_CAP_MUXER;
    // Frames go out with no container around them, so no header bytes are needed.
    case FMT_FUNC_HEADER_BYTES: return 0;
    default: return fmt_func_unknown("CUSTOMMUX", "fmt_custommux_func", cmd);
    }
}

} // namespace

const mw_format_impl_t fmt_custommux = {
    .init = custommux_init,
    .set = custommux_param,
    .get = custommux_param,
    .open = custommux_open,
    .close = custommux_close,
    .process = custommux_process,
    .func = custommux_func,
};
