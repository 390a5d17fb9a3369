// The capture-video-picture mux of the playback-capture kind: the picture the DSP coded from the
// shown frame (main picture and thumbnail) written, in the mux-manager task, as a new JPEG photo,
// as the thumbnail file of the movie it was taken from, or into an existing file through its
// edit format. Every end of a capture gives the recorder's mux bit back and tells the pipe.
#include <algorithm>
#include <iterator>
#include <memory>

#include "src/comsvc/printk.h"
#include "src/iav/iav_obj.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/fmt/fmt_edit.h"
#include "src/mw/fmt/fmt_registry.h"
#include "src/mw/mw_api_file.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_mux_thm.h"
#include "src/mw/rec/rec_mux_util.h"
#include "src/mw/rec/rec_pbcap.h"

namespace {

using namespace mmgr_util;

constexpr uint32_t FREE_MARGIN_KB = 1024;
constexpr uint32_t PROCESS_THUMB = 3, PROCESS_PICTURE = 9;
// The companion of a movie: its thumbnail file.
constexpr uint32_t COR_KIND_THM = 6;

mmgr_image_ctx_t& image_ctx(mw_mmgr_inst_t* in) { return *static_cast<mmgr_image_ctx_t*>(in->ctx); }

bool ext_is(const mmgr_image_ctx_t& c, const char16_t* e)
{
    for (int i = 0; i < 4; ++i) {
        if (c.ext[i] != e[i])
            return false;
        if (!e[i])
            return true;
    }
    return false;
}

const rec_pbcap_inst_t* owner(mw_mmgr_inst_t* in) { return rec_pbcap_at(in->pool->rec_index); }

// The capture is over: the object goes, the mux bit comes back, the pipe hears it, the slot goes.
void done(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (c.bits > 0) {
        iavobj_clear_notify(c.bits);
        iavobj_delete(c.bits);
    }
    c.bits = 0;
    recorder_set_flags(REC_FLG_MUX0_IDLE);
    in->state = MMGR_ST_IDLE;
    post_rec_event(in, REC_EV_RAW_TAKEN);
    release_format(in);
    rel_image_context(in);
}

int give_up(mw_mmgr_inst_t* in, int result)
{
    mmgr_drain_shot(image_ctx(in));
    done(in);
    return result;
}

// The card and buffer checks of a picture bound for a file; false when the capture is given up.
bool fits(mw_mmgr_inst_t* in, const bits_info_t& first, const bits_info_t& second)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    if (mw_get_active_drive_idx() < 0) {
        printk("PHOTOMMGR: No card present");
        return false;
    }
    const uint32_t full = bits_info_len(first), thm = bits_info_len(second);
    const uint32_t total = full + thm;
    printk("full %d", int(full));
    printk("thm %d", int(thm));
    printk("total size %d", int(total));
    const int free_kb = mw_get_cur_freespace();
    if (free_kb < 0 || uint32_t(free_kb) < total / 1024 + FREE_MARGIN_KB) {
        printk("PHOTOMMGR: encoded jpeg size > freespace!");
        return false;
    }
    if (c.bits_end <= c.bits_start || c.bits_end - c.bits_start < total) {
        printk(" PHOTOMMGR: Bitstream buffer < Picture size!");
        return false;
    }
    return true;
}

// The thumbnail written into the file the context names, through that file's edit format: the
// editors take the file as an edit list of one, on the capture's file stream, and the picture as
// the thumbnail the encoder object holds second.
int into_file(mw_mmgr_inst_t* in)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const mw_format_impl_t* edit = nullptr;
    ctx_format_t* x = nullptr;
    if (mw_format_cmd(FMT_GEN_FIND_EDITOR, reinterpret_cast<mw_arg_t>(c.name), reinterpret_cast<mw_arg_t>(&edit)) <= 0 ||
        !edit || !(x = fmt_ctx_get())) {
        printk("PHOTOMMGR: no edit format for the capture's file");
        return MMGR_ERR_MUXER;
    }
    mmgr_fill_image(c);
    x->ctx_type = MMGR_CTX_IMAGE;
    x->rec = &c.image;
    in->fctx = x;
    auto e = std::make_unique<edtmgr_ctx_t>();
    e->in_use = 1;
    e->n_entries = 1;
    e->stream_id = int32_t(c.stream_impl);
    e->idx_stream_id = -1;
    const size_t n = std::min<size_t>(std::size(c.name), EDTMGR_NAME_CHARS - 1);
    std::copy_n(c.name, n, e->names[0]);
    const edtmgr_thm_pic_t pic{c.bits, iavobj_get_bits_start(c.bits), iavobj_get_bits_limit(c.bits) + 1,
                               uint16_t(c.thm_width), uint16_t(c.thm_height)};
    int r = MMGR_ERR_MUXER;
    if (edit->open(x) >= 0) {
        if (edit->process(x, FMT_EDIT_UPDATE_THM, reinterpret_cast<mw_arg_t>(e.get()), reinterpret_cast<mw_arg_t>(&pic)) >= 0)
            r = MMGR_OK;
        if (edit->close(x) < 0)
            r = MMGR_ERR_MUXER;
    }
    release_format(in);
    return r;
}

// The picture as a file of its own: a new photo, or a companion of the movie it was taken from.
int as_file(mw_mmgr_inst_t* in, bool on_file)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const bool thm = ext_is(c, u"THM");
    // An AVCHD clip's thumbnail is a block of the drive's thumbnail data file, which the AVCHD
    // thumbnail muxer places and registers itself, as for a recording's thumbnail.
    if (on_file && ext_is(c, u"TDT"))
        return mmgr_write_avchd_thumbnail(in, iavobj_peek_next_frame(c.bits, 2));
    mmgr_picture_file_t how{.tag = "PHOTOMMGR:", .process_mode = thm ? PROCESS_THUMB : PROCESS_PICTURE};
    char16_t companion[MMGR_NAME_UNITS] = {};
    if (on_file && thm) {
        // The companion belongs to the movie the picture was taken from, which the context names.
        if (!c.name[0] || VMP_dmf_get_cor_file(DMF_VR_PHOTO, COR_KIND_THM, c.name,
                                               reinterpret_cast<mw_arg_t>(companion), 0) < 0 ||
            !companion[0]) {
            printk("PHOTOMMGR: no companion name for the movie");
            return MMGR_ERR_NAME;
        }
        how.name = companion;
        how.open_mode = u"w";
    }
    return mmgr_write_picture_file(in, how);
}

int picture(mw_mmgr_inst_t* in, uint32_t n)
{
    mmgr_image_ctx_t& c = image_ctx(in);
    const bits_info_t* first = iavobj_peek_next_frame(c.bits, 1);
    if (!first) {
        if (n == MMGR_DRAIN)
            done(in);
        return MMGR_OK;
    }
    if (is_end(*first) || (bits_info_no_data(*first) && n == MMGR_DRAIN)) {
        // Nothing was coded: the capture ends without a file.
        done(in);
        return MMGR_OK;
    }
    const bits_info_t* second = iavobj_peek_next_frame(c.bits, 2);
    if (bits_info_no_data(*first) || !second || bits_info_no_data(*second))
        return MMGR_OK; // the main picture and its thumbnail come together
    const bool on_file = is_file_stream(stream_ops(c.stream_impl));
    if (on_file && !fits(in, *first, *second))
        return give_up(in, MMGR_OK);
    in->state = MMGR_ST_WRITING;
    const rec_pbcap_inst_t* p = owner(in);
    const bool into = on_file && ext_is(c, u"THM") && p && p->capture_kind == REC_PBCAP_INTO_FILE;
    const int r = into ? into_file(in) : as_file(in, on_file);
    if (r != MMGR_OK)
        return give_up(in, r);
    if (c.expected > 0)
        --c.expected;
    if (c.expected == 0)
        done(in);
    return MMGR_OK;
}

} // namespace

int mmgr_init_capvpic(rec_pbcap_inst_t& p, const mmgr_capvpic_req_t& req, const char16_t* name)
{
    printk("mmgr_init_capvpic_start");
    mw_mmgr_inst_t* in = p.mux_pool ? mw_mmgr_get_image_context(p.mux_pool) : nullptr;
    if (!in)
        return -1;
    in->silent = 1;
    mmgr_image_ctx_t& c = image_ctx(in);
    c.format_id = req.format_id;
    c.stream_impl = req.stream_id;
    std::copy(req.ext, req.ext + 5, c.ext);
    c.ext[5] = 0;
    c.reset_word[0] = c.reset_word[1] = 0;
    c.kind = MMGR_PIC_JPEG_THM;
    c.expected = req.files;
    c.width = req.width;
    c.height = req.height;
    c.thm_width = req.thm_width;
    c.thm_height = req.thm_height;
    c.bits = req.bits;
    mmgr_object_range(c);
    c.bytes_per_picture = uint32_t(req.width) * req.height * 2;
    c.burst_index = 0;
    mmgr_image_name(c, name);
    printk("mmgr_init_capvpic_end");
    return 0;
}

int recmux_capvpic_func(uint32_t code, mw_arg_t argument, mw_mmgr_slot_t* slot)
{
    mw_mmgr_inst_t* in = slot ? slot->inst : nullptr;
    if (!in || in->ctx_type != MMGR_CTX_IMAGE || !in->ctx)
        return MMGR_OK;
    switch (code) {
    case MMGR_MSG_ARM_PHOTO:
        if (in->state != MMGR_ST_IDLE)
            return MMGR_OK;
        in->start_cmd = code;
        // Held until the capture is written or given up; the next capture waits for it.
        recorder_wait_flags(REC_FLG_MUX0_IDLE, REC_PBCAP_WAIT_FLAG_MS);
        in->state = MMGR_ST_ARMED;
        return MMGR_OK;
    case MMGR_MSG_VIDEO_READY:
    case MMGR_MSG_PIV_READY:
        if (in->state == MMGR_ST_IDLE)
            return MMGR_OK;
        return picture(in, uint32_t(argument));
    default:
        return MMGR_OK;
    }
}
