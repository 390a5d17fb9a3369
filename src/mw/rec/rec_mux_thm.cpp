// The recording thumbnail on the mux manager's side: the DSP's preview picture kept in the
// thumbnail buffer while a movie is written, and the thumbnail JPEG the stop makes from it,
// written as the movie's ".THM" companion exactly as the DSP coded it (on an AVCHD drive, a block
// of the drive's thumbnail data file).
#include "src/mw/rec/rec_mux_thm.h"

#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/avchd_db.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/fmt/fmt_media.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/fmt/fmt_stream.h"
#include "src/mw/fmt/ts/avchd_thm.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_api_ids.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_mux_util.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t TYPE_THUMB = 6;
constexpr uint32_t COR_KIND_THM = 6;

mmgr_image_ctx_t& image_ctx(mw_mmgr_inst_t* in) { return *static_cast<mmgr_image_ctx_t*>(in->ctx); }

// The shot is over: the object goes, the recorder's IAV memory bit comes back (the stop waits on
// it), the context goes back.
void finish(mw_mmgr_inst_t* in, bool written)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (c.bits > 0)
        iavobj_delete(c.bits);
    c.bits = 0;
    c.written = 0;
    recorder_set_flags(MMGR_FLAG_STREAM0_IDLE);
    in->state = MMGR_ST_IDLE;
    if (!in->silent)
        set_inst_flag(in, MMGR_INST_PIC_DONE);
    if (written)
        post_app(MMGR_APP_PICTURE_IDLE);
    rel_image_context(in);
}

// The thumbnail's bits into the companion name of the movie the context names.
int write_thumbnail(mmgr_image_ctx_t& c, const bits_info_t& d)
{
    const uint32_t len = bits_info_len(d);
    if (len == 0 || c.bits_end <= c.bits_start || len > c.bits_end - c.bits_start) {
        printk("MMGR: thumbnail of %u bytes outside its buffer", unsigned(len));
        return MMGR_ERR_MUXER;
    }
    char16_t name[MMGR_NAME_UNITS] = {};
    if (!c.name[0] || VMP_dmf_get_cor_file(DMF_VR_PHOTO, COR_KIND_THM, c.name, reinterpret_cast<mw_arg_t>(name), 0) < 0 ||
        !name[0]) {
        printk("MMGR: no thumbnail name for the movie");
        return MMGR_ERR_NAME;
    }
    const mw_stream_ops_t* ops = stream_ops(c.stream_impl);
    mw_stream_t* s = ops ? mw_stream_ctx_alloc() : nullptr;
    if (!s)
        return MMGR_ERR_IO;
    int r = MMGR_OK;
    if (ops->open(s, name, u"w") < 0) {
        printk("MMGR: thumbnail stream open fail");
        r = MMGR_ERR_IO;
    } else {
        if (fmt_write_stream(ops, s, len, d.start_addr, c.bits_start, c.bits_end) < 0)
            r = MMGR_ERR_IO;
        if (ops->close(s) < 0 && r == MMGR_OK)
            r = MMGR_ERR_IO;
        if (ops->func && ops->func(MW_STREAM_FN_WAIT_DONE, reinterpret_cast<mw_arg_t>(name)) < 0 && r == MMGR_OK)
            r = MMGR_ERR_IO;
    }
    mw_stream_ctx_free(s);
    return r;
}

} // namespace

// An AVCHD movie's thumbnail is no companion file: the AVCHD thumbnail muxer stores it as a block
// of the drive's thumbnail data file and registers it with the play list, whose last mark then
// names it. The muxer takes the picture pair's second frame, which must be the thumbnail.
int mmgr_write_avchd_thumbnail(mw_mmgr_inst_t* in, const bits_info_t* thm)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (!thm || iavobj_peek_next_frame(c.bits, 2) != thm) {
        printk("MMGR: the thumbnail is not the second picture of the shot");
        return MMGR_ERR_MUXER;
    }
    char16_t tdt[MMGR_NAME_UNITS] = {};
    if (!c.name[0] ||
        VMP_dmf_get_cor_file(DMF_VR_MOVIE, AVCHD_PATH_TDT, c.name, reinterpret_cast<mw_arg_t>(tdt), MMGR_NAME_UNITS) < 0 ||
        !tdt[0]) {
        printk("MMGR: no thumbnail data file for the movie");
        return MMGR_ERR_NAME;
    }
    const mw_format_impl_t* mux = nullptr;
    if (mw_format_cmd(FMT_CMD_GET_OPS, mw_arg_t(mw_impl_ids().avchd_thm_mux_id), reinterpret_cast<mw_arg_t>(&mux)) < 0 ||
        !mux) {
        printk("MMGR: no AVCHD thumbnail muxer");
        return MMGR_ERR_MUXER;
    }
    // The muxer places the block itself: the file is opened for update, made when it is missing.
    const mw_stream_ops_t* ops = stream_ops(mw_impl_ids().fio_stream_id);
    mw_stream_t* s = ops ? mw_stream_ctx_alloc() : nullptr;
    if (!s)
        return MMGR_ERR_IO;
    if (ops->open(s, tdt, u"r+") < 0 && ops->open(s, tdt, u"w+") < 0) {
        printk("MMGR: thumbnail data file open fail");
        mw_stream_ctx_free(s);
        return MMGR_ERR_IO;
    }
    avchd_thm_rec_t rec{{ops, s}, c.bits, link_of(in).thm_plist_a, link_of(in).thm_plist_b, 0};
    int r = MMGR_ERR_MUXER;
    if (ctx_format_t* f = fmt_ctx_get()) {
        f->rec = &rec;
        f->inst = nullptr;
        if (mux->open(f) == 0) {
            r = mux->process(f, 0, 0, 0) >= 0 && rec.error == 0 ? MMGR_OK : MMGR_ERR_MUXER;
            mux->close(f);
        }
        fmt_ctx_release(f);
    }
    if (ops->close(s) < 0 && r == MMGR_OK)
        r = MMGR_ERR_IO;
    mw_stream_ctx_free(s);
    return r;
}

int mmgr_keep_preview(mw_mmgr_pool_t* pool)
{
    if (!pool)
        return -1;
    mmgr_rec_link_t& l = pool->rec;
    if (!l.rec_thm || !l.thm_buf)
        return -1;
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || y == 0 || uv <= y || pitch == 0)
        return -1;
    const uint32_t chroma = uv - y;
    // Luma and chroma planes, as far as the chroma lies from the luma twice over. A preview
    // larger than the buffer is not kept: copying it would write past the buffer.
    const uint32_t bytes = 2 * chroma;
    if (chroma % pitch != 0 || bytes > l.thm_buf_size) {
        printk("MMGR: preview picture of %u bytes does not fit the thumbnail buffer of %u", unsigned(bytes),
               unsigned(l.thm_buf_size));
        return -1;
    }
    const void* src = dram_virt(y);
    void* dst = dram_virt(l.thm_buf);
    if (!src || !dst)
        return -1;
    inv_d_cache_region(src, bytes);
    std::memcpy(dst, src, bytes);
    clean_d_cache_region(dst, bytes);
    l.thm_pitch = pitch;
    l.thm_chroma = chroma;
    l.thm_rows = chroma / pitch;
    return 0;
}

bool mmgr_is_rec_thm(const mmgr_image_ctx_t& c)
{
    return c.ext[0] == u'T' && c.ext[1] == u'H' && c.ext[2] == u'M' && c.ext[3] == 0;
}

int mmgr_write_rec_thm(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (in->state == MMGR_ST_ARMED)
        in->state = MMGR_ST_WRITING;
    // The shot is whole once its end marker is there: the main picture with its screen-nail, and
    // the screen-nail again with the thumbnail; the thumbnail is its last small picture.
    const iavobj_t* o = iavobj_get(c.bits);
    const uint32_t filled = o && o->filled > 0 ? uint32_t(o->filled) : 0;
    const bits_info_t* thm = nullptr;
    bool whole = false;
    for (uint32_t i = 1; i <= filled; ++i) {
        const bits_info_t* d = iavobj_peek_next_frame(c.bits, i);
        if (!d)
            break;
        if (is_end(*d)) {
            whole = true;
            break;
        }
        if (bits_info_no_data(*d))
            break;
        if ((d->len_type & 7) == TYPE_THUMB)
            thm = d;
    }
    if (!whole && n != MMGR_DRAIN)
        return MMGR_OK;
    if (!thm) {
        printk("MMGR: no thumbnail picture in the shot");
        finish(in, false);
        return MMGR_OK;
    }
    const int r = dmf_vrtype_map[DMF_VR_MOVIE] == DMF_BIND_AVCHD ? mmgr_write_avchd_thumbnail(in, thm) : write_thumbnail(c, *thm);
    finish(in, r == MMGR_OK);
    return r;
}
