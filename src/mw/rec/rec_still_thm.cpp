// The thumbnail of a decoded picture: the DSP codes a picture in memory at the thumbnail size,
// letterboxed by the mode's offsets, into the JPEG object the mux manager writes from.
#include <algorithm>
#include <iterator>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_dec_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/iav/iav_thumb.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_still_capture.h"

namespace {

constexpr int MODE_VERTICAL_FIT = 1, MODE_BY_ASPECT = 2;

// A picture shown in playback is captured by the decoder itself: the paused video's picture at
// the main size (mode 1), or the shown still at its own size (mode 2), each with its thumbnail
// letterboxed by the mode's offsets in the request's colour.
int capture_shown(const rec_thm_encode_req_t& r, int mode, uint16_t main_w, uint16_t main_h, uint32_t structure)
{
    const rec_thm_offsets_t off = rec_thumbnail_offsets(mode, r.src_w, r.src_h, r.thm_w, r.thm_h);
    const auto tw = uint16_t(std::max<int16_t>(r.thm_w, 0)), th = uint16_t(std::max<int16_t>(r.thm_h, 0));
    int result = -1;
    if (mode == MODE_VERTICAL_FIT) {
        dsp_capture_video_picture_t v{};
        std::copy(std::begin(r.table), std::end(r.table), v.quant_matrix);
        v.target_pic_width = main_w, v.target_pic_height = main_h;
        v.pic_structure = structure;
        v.thumbnail_width = tw, v.thumbnail_height = th;
        v.strip_height = uint8_t(std::clamp<int16_t>(off.y, 0, 255));
        v.strip_y = r.b[0], v.strip_cb = r.b[1], v.strip_cr = r.b[2];
        v.jpeg_obj = r.jpeg_obj;
        if (iav_bind_video_capture_object(&v) != 0)
            return -1;
        iavobj_set_notify(mw_mmgr_queue_id, int(r.jpeg_obj), REC_JPEG_NOTIFY);
        result = iav_capture_video_picture();
    } else {
        dsp_capture_still_picture_t v{};
        std::copy(std::begin(r.table), std::end(r.table), v.quant_matrix);
        v.thumbnail_width = tw, v.thumbnail_height = th;
        v.strip_width = uint16_t(std::max<int16_t>(off.x, 0)), v.strip_height = uint16_t(std::max<int16_t>(off.y, 0));
        v.strip_y = r.b[0], v.strip_cb = r.b[1], v.strip_cr = r.b[2];
        v.jpeg_obj = r.jpeg_obj;
        if (iav_bind_still_decode_object(&v) != 0)
            return -1;
        iavobj_set_notify(mw_mmgr_queue_id, int(r.jpeg_obj), REC_JPEG_NOTIFY);
        result = iav_dec_capture_still();
    }
    return result < 0 ? -1 : 0;
}

} // namespace

void rec_thm_encode_record_for(rec_still_mem_t* m, const rec_thm_encode_req_t& r, int mode)
{
    *m = rec_still_mem_t{};
    const rec_thm_offsets_t off = rec_thumbnail_offsets(mode, r.src_w, r.src_h, r.thm_w, r.thm_h);
    const auto tw = uint16_t(std::max<int16_t>(r.thm_w, 0)), th = uint16_t(std::max<int16_t>(r.thm_h, 0));
    m->output_select = 5;
    m->input_format = 1;
    m->resolution = 8;
    m->input_address = r.src_addr & 0x0fffffffu;
    m->input_chroma_address = (r.src_addr + uint32_t(r.src_w) * r.src_h) & 0x0fffffffu;
    m->input_pitch = m->input_chroma_pitch = r.src_w;
    m->input_w = r.src_w, m->input_h = r.src_h;
    m->main_w = tw, m->main_h = th;
    // The picture inside the thumbnail, the bands of the offsets around it.
    m->encode_x = uint16_t(std::max<int16_t>(off.x, 0)), m->encode_y = uint16_t(std::max<int16_t>(off.y, 0));
    m->encode_w = uint16_t(tw - 2 * m->encode_x), m->encode_h = uint16_t(th - 2 * m->encode_y);
    m->thumbnail_w = tw, m->thumbnail_h = th;
    m->input_center_x = uint32_t(r.src_w) << 15;
    m->input_center_y = uint32_t(r.src_h) << 15;
    m->zoom_factor_x = m->zoom_factor_y = REC_ZOOM_ONE;
    m->thumbnail_active_h = th;
    m->jpeg_obj = r.jpeg_obj;
}

int rec_encode_thumbnail(const rec_thm_encode_req_t* r, int mode)
{
    return r ? rec_encode_picture(r, mode, uint16_t(std::max<int16_t>(r->thm_w, 0)), uint16_t(std::max<int16_t>(r->thm_h, 0)))
             : -1;
}

int rec_encode_picture(const rec_thm_encode_req_t* r, int mode, uint16_t main_w, uint16_t main_h, uint32_t structure)
{
    if (!r || (mode != MODE_VERTICAL_FIT && mode != MODE_BY_ASPECT))
        return -1;
    if (iav_gate_decode()) {
        const rec_lock lock(REC_FLG_THM_ENCODE);
        return lock.held() ? capture_shown(*r, mode, main_w, main_h, structure) : -1;
    }
    // The picture is read whole by the DSP: it must lie in DRAM.
    const uint32_t bytes = uint32_t(r->src_w) * r->src_h * 3 / 2;
    if (r->src_w == 0 || r->src_h == 0 || r->thm_w <= 0 || r->thm_h <= 0 || !dram_virt(r->src_addr) ||
        !dram_virt(r->src_addr + bytes - 1)) {
        printk("rec_encode_thumbnail: no picture to code");
        return -1;
    }
    const rec_lock lock(REC_FLG_THM_ENCODE);
    if (!lock.held())
        return -1;
    jpeg_enc_cfg_t cfg{};
    cfg.chroma_format = 1;
    std::copy(std::begin(r->table), std::end(r->table), cfg.quant_matrix);
    cfg.jpeg_obj = r->jpeg_obj;
    if (iav_jpeg_encode_setup(&cfg, 0) != 0)
        return -1;
    rec_still_mem_t m;
    rec_thm_encode_record_for(&m, *r, mode);
    m.main_w = main_w, m.main_h = main_h;
    const bool first = mode == MODE_VERTICAL_FIT;
    if ((first ? iav_thumb_from_pic_setup(&m) : iav_thumb_from_pic_setup2(&m)) != 0)
        return -1;
    iavobj_set_notify(mw_mmgr_queue_id, int(r->jpeg_obj), REC_JPEG_NOTIFY);
    return first ? iav_thumb_from_pic_start() : iav_thumb_from_pic_start2();
}
