// The sound pipe's demux side: the file's demuxer opened, fed into the audio bitstream buffer on
// request and when the feed monitor finds the buffer low, and closed; in the demux task.
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/player/sound_pipe.h"

namespace {

// Requests reach the handler, which takes PLYR_FLG_DEMUX, runs one of them against the pipe's
// shared demux state and gives the flag back. The controller raises the generation under the same
// flag, queues its request and waits for PLYR_FLG_DEMUX_DONE, so its requests must set that flag
// even when they fail. Feeding needs an earlier successful open, and closing undoes that open.
constexpr uint32_t OP_FORWARD = 5;

mw_arg_t a(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

int process(sound_demux_t& d, uint32_t op, mw_arg_t x, mw_arg_t y)
{
    return d.fmt && d.fc ? d.fmt->process(d.fc, op, x, y) : -1;
}

// Demux request 0xc000080c {name, refill frames}. A file no registered format takes leaves no
// demuxer: the request still completes, and the open finds no format context.
void open_demuxer(plyr_sound_ctx_t* s, mw_arg_t arg)
{
    sound_demux_t& d = s->d;
    // Holds at most 63 characters: the loop stops one short, so the zeroed last element always
    // ends the string.
    char16_t name[64] = {};
    uint32_t refill = 0;
    if (auto* block = reinterpret_cast<mw_arg_t*>(arg)) {
        if (const auto* n = reinterpret_cast<const char16_t*>(block[0]))
            for (size_t i = 0; i + 1 < std::size(name) && n[i]; ++i)
                name[i] = n[i];
        refill = uint32_t(block[1]);
        plyr_mpl_rel(block);
    }
    // Cleared before the first early return, because the controller judges the open by whether fc
    // is set once the request is done.
    d.fc = nullptr;
    d.fmt = nullptr;
    fmt_sound_t* media = nullptr;
    if (mw_format_cmd(FMT_GEN_CACHE_SOUND, a(name), a(&media)) < 0 || !media)
        return;
    d.media = media;
    d.stream = d.ops ? mw_stream_ctx_alloc() : nullptr;
    media->p_source = {d.ops, d.stream};
    const mw_format_impl_t* fmt = nullptr;
    if (!d.stream || !plyr_find_format(name, s->c.formats.count, s->c.formats.ops, &fmt) || !fmt) {
        printk("plyr_sound_demux_handler: Can not get registered format");
    } else {
        d.refill = refill;
        ctx_format_t* fc = nullptr;
        mw_format_cmd(FMT_GEN_CTX_GET, 0, a(&fc));
        if (fc) {
            fc->ctx_type = FMT_KIND_SOUND;
            fc->rec = media;
            if (fmt->open(fc) < 0) {
                fmt->close(fc);
                mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, a(fc));
            } else {
                // Published only after the format's open succeeded; the other paths fall through
                // to the cleanup below.
                d.fmt = fmt;
                d.fc = fc;
                return;
            }
        }
    }
    // The media record is not freed here, so it must not keep pointing at a stream context that is
    // about to go.
    media->p_source.ctx = nullptr;
    if (d.stream) {
        mw_stream_ctx_free(d.stream);
        d.stream = nullptr;
    }
}

// Closes the demuxer before freeing the context and stream it was opened with. Pointers are tested
// and then cleared, so a repeated close releases nothing twice.
void close_demuxer(sound_demux_t& d)
{
    if (d.fmt && d.fc)
        d.fmt->close(d.fc);
    if (d.fc)
        mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, a(d.fc));
    d.fc = nullptr;
    d.fmt = nullptr;
    if (d.media)
        d.media->p_source.ctx = nullptr;
    if (d.stream)
        mw_stream_ctx_free(d.stream);
    d.stream = nullptr;
}

} // namespace

int plyr_sound_demux_init(plyr_ctx_head_t* ctx)
{
    sound_demux_t& d = sound_of(ctx)->d;
    d = sound_demux_t{};
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("plyr_sound_demux_init: can't create mutex");
        return -1;
    }
    d.mutex = int16_t(mtx);
    printk("DeMux manager ready");
    d.initialized = 1;
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}

int plyr_sound_demux_handler(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_sound_ctx_t* s = sound_of(ctx);
    sound_demux_t& d = s->d;
    int rval = 0;
    plyr_wait_flg(PLYR_FLG_DEMUX);
    switch (cmd) {
    case SOUND_EVT_LOW:
        // Only while this pipe's demuxer feeds the buffer.
        if (d.fc) {
            // Feeds the refill amount stored at open, whereas SOUND_DMX_FEED brings its own amount
            // in arg.
            rval = process(d, OP_FORWARD, d.refill, 0);
            plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        }
        break;
    case SOUND_EVT_END:
        if (d.fc)
            plyr_stmgr_snd(SOUND_CTRL_EOS, s->head.player_id, 0);
        break;
    case SOUND_DMX_SYNC:
        // Records the generation the controller raised before its request: if that went from 4 to
        // 5, sync_gen becomes 5 here.
        d.sync_gen = d.gen;
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    case SOUND_DMX_OPEN:
        // A failed open still returns 0 from the handler; only the null fc shows it.
        open_demuxer(s, arg);
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    case SOUND_DMX_FEED_FROM:
        // The block is released here, not by its sender; a null one skips the feed but still
        // completes the request.
        if (auto* block = reinterpret_cast<mw_arg_t*>(arg)) {
            rval = process(d, FMT_OP_AUDIO_STEP_BACK, block[0], block[1]);
            plyr_mpl_rel(block);
        }
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    case SOUND_DMX_FEED:
        rval = process(d, OP_FORWARD, arg, 0);
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    case SOUND_DMX_CLOSE:
        close_demuxer(d);
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    default:
        break;
    }
    plyr_set_flg(PLYR_FLG_DEMUX);
    return rval;
}
