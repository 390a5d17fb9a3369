// The photo pipe's demux side: reading the chosen picture of a JPEG into the bitstream buffer
// through the EXIF demuxer, in the demux task.
#include <cstring>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/player/photo_pipe.h"

namespace {

// Process codes of the EXIF demuxer that load a picture.
constexpr uint32_t LOAD_FULL = 2, LOAD_THUMB = 3, LOAD_SCREEN = 4;

uint32_t load_code(uint32_t choice)
{
    return choice == PHOTO_CHOICE_SCREEN ? LOAD_SCREEN : choice == PHOTO_CHOICE_THUMB ? LOAD_THUMB : LOAD_FULL;
}

// Demux request 0xc0000810 {name, picture choice}. Every failure marks the record, so the open
// waiting for this request ends as a failed open.
void read_picture(plyr_photo_ctx_t* p, mw_arg_t arg)
{
    char16_t name[64] = {};
    uint32_t choice = 0;
    if (auto* block = reinterpret_cast<mw_arg_t*>(arg)) {
        if (const auto* n = reinterpret_cast<const char16_t*>(block[0])) {
            for (size_t i = 0; i + 1 < std::size(name) && n[i]; ++i)
                name[i] = n[i];
        }
        choice = uint32_t(block[1]);
        plyr_mpl_rel(block);
    }
    fmt_image_t* rec = nullptr;
    if (mw_format_cmd(FMT_GEN_CACHE_IMAGE, reinterpret_cast<mw_arg_t>(name), reinterpret_cast<mw_arg_t>(&rec)) < 0 ||
        !rec)
        return;
    mw_stream_t* stream = p->d.stream ? mw_stream_ctx_alloc() : nullptr;
    rec->stream = {p->d.stream, stream};
    ctx_format_t* fc = nullptr;
    mw_format_cmd(FMT_GEN_CTX_GET, 0, reinterpret_cast<mw_arg_t>(&fc));
    const mw_format_impl_t* fmt = nullptr;
    if (!fc || !stream) {
        rec->error = 1;
    } else if (!plyr_find_format(name, p->c.formats.count, p->c.formats.ops, &fmt) || !fmt) {
        // No registered format takes the file: the read ends as a failure, so the open ends too.
        printk("plyr_photo_demux_handler: Can not get registered format");
        rec->error = 1;
    } else {
        fc->ctx_type = FMT_KIND_IMAGE;
        fc->rec = rec;
        bool failed = false;
        if (fmt->open(fc) < 0) {
            printk("plyr_photo_demux_handler(): fmt->open() fail.");
            failed = true;
        } else if (fmt->process(fc, load_code(choice), 0, 0) < 0 || !rec->valid) {
            // A picture the demuxer's parse refused loads nothing, though the call succeeds.
            printk("plyr_photo_demux_handler(): exifdemux_func->process() fail.");
            failed = true;
        }
        if (fmt->close(fc) < 0) {
            printk("plyr_photo_demux_handler(): exifdemux_func->close() fail.");
            failed = true;
        }
        if (failed)
            rec->error = 1;
    }
    if (fc)
        mw_format_cmd(FMT_GEN_CTX_RELEASE, 0, reinterpret_cast<mw_arg_t>(fc));
    rec->stream.ctx = nullptr;
    if (stream)
        mw_stream_ctx_free(stream);
}

} // namespace

int plyr_photo_demux_init(plyr_ctx_head_t* ctx)
{
    photo_demux_t& d = photo_of(ctx)->d;
    d = photo_demux_t{};
    const T_CMTX cmtx{.mtxatr = TA_TPRI, .ceilpri = 0};
    const ER_ID mtx = acre_mtx(&cmtx);
    if (mtx <= 0) {
        printk("dmgr_init: can't create mutex");
        return -1;
    }
    d.mutex = int16_t(mtx);
    printk("DeMux manager ready");
    d.initialized = 1;
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}

int plyr_photo_demux_handler(mw_cmd_t cmd, mw_arg_t arg, plyr_ctx_head_t* ctx)
{
    plyr_photo_ctx_t* p = photo_of(ctx);
    plyr_wait_flg(PLYR_FLG_DEMUX);
    switch (cmd) {
    case PHOTO_DMX_SYNC:
        p->d.sync_gen = p->d.gen;
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    case PHOTO_DMX_READ:
        read_picture(p, arg);
        plyr_set_flg(PLYR_FLG_DEMUX_DONE);
        break;
    default:
        break;
    }
    plyr_set_flg(PLYR_FLG_DEMUX);
    return 0;
}
