// JPEG pictures from pictures in memory: the recording thumbnail of a movie from the preview
// picture kept at its start, a still from a YUV picture, a raw picture re-encoded with its own
// preview window, and the photo pipe's re-encoding. The DSP codes them into the JPEG object; the
// mux manager writes them and gives the IAV memory bit back.
#include "sim/kernel/itron.h"
#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_cmd.h"
#include "src/mw/mw_services.h"
#include "src/mw/mw_sys.h"
#include "src/mw/rec/rec_lock.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_still_capture.h"
#include "src/ui/display.h"

namespace {

constexpr mw_cmd_t IMG_SENSOR_RECORD = 0xb6000885u;
constexpr mw_cmd_t IMG_SENSOR_APPLY = 0xb6000857u;

// The layers of VOUT 0 and 1 showing video, to be switched off around the DSP's still
// processing and on again after it.
struct video_layers {
    bool on[2] = {false, false};
    void note()
    {
        for (int v = 0; v < 2; ++v)
            on[v] = mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(v), 1) > 0;
    }
    void off() const
    {
        for (int v = 0; v < 2; ++v)
            if (on[v])
                mw_display_cmd(DISP_DISABLE_LAYER, mw_arg_t(v), 1);
    }
    void back_on() const
    {
        for (int v = 0; v < 2; ++v)
            if (on[v])
                mw_display_cmd(DISP_ENABLE_LAYER, mw_arg_t(v), 1);
    }
};

// Free KB of the active drive; negative without one.
int active_free_kb() { return mw_get_free_space('A' + mw_get_active_drive_idx()); }

// The space check every picture in memory makes: required_kb and space_ok of the core.
bool room_for(uint32_t width, uint32_t height)
{
    mw_rec_core_t& core = mw_rec_core();
    core.required_kb = rec_raw_required_kb(width, height);
    const int free_kb = active_free_kb();
    core.space_ok = free_kb > 0 && core.required_kb < uint32_t(free_kb) ? 1 : 0;
    return core.space_ok != 0;
}

int bind_jpeg(uint32_t obj) { return iavobj_set_notify(mw_mmgr_queue_id, int(obj), REC_JPEG_NOTIFY); }

} // namespace

// ---- the recording thumbnail -------------------------------------------------------------------

int rec_make_movie_thumbnail(rec_thm_req_t* q)
{
    video_layers layers;
    layers.note();
    if (rec_set_thm_quality(q->quality, q->jpeg) != 0)
        return -1;
    if (iav_jpeg_encode_setup(q->jpeg, 0) != 0) {
        printk("REC THM: JPEG set-up refused");
        return -1;
    }
    rec_still_mem_t m;
    rec_thm_mem_record_for(&m, *q, q->jpeg->jpeg_obj);
    bind_jpeg(q->jpeg->jpeg_obj);
    layers.off();

    // The sensor's record with its fourth byte cleared, around the still processing.
    uint8_t sensor[64] = {};
    const bool sensor_read = mw_img_sensor_cmd(IMG_SENSOR_RECORD, reinterpret_cast<mw_arg_t>(sensor), 0) >= 0;
    if (sensor_read) {
        sensor[3] = 0;
        mw_img_sensor_cmd(IMG_SENSOR_APPLY, reinterpret_cast<mw_arg_t>(sensor), 0);
    }
    recorder_clear_flags(REC_FLG_IAV_MEM);
    int result = iav_still_proc_from_mem(&m);
    if (result == 0) {
        // The mux manager sets the bit once the thumbnail is written.
        if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0)
            result = -1;
    }
    recorder_set_flags(REC_FLG_IAV_MEM);
    if (sensor_read)
        mw_img_sensor_cmd(IMG_SENSOR_APPLY, reinterpret_cast<mw_arg_t>(sensor), 0);

    rec_vout_change_end(0);
    VMP_system_cmd(MW_SYS_WAIT_LINE3, 2, 100);
    layers.back_on();

    // The buffer came from the IAV pool when the recording started: it goes back there (a block
    // handed to another pool would corrupt both).
    if (q->buf_addr && *q->buf_addr) {
        mw_mpl_rel(MW_MPL_DSP, dram_virt(*q->buf_addr));
        *q->buf_addr = 0;
    }
    rec_set_thm_quality(REC_THM_DEFAULT_QUALITY, q->jpeg);
    printk("==> REC THM on, release mpl");
    return result;
}

// ---- a still from a YUV picture ----------------------------------------------------------------

int rec_still_from_raw(jpeg_enc_cfg_t* cfg, const rec_mem_picture_t* pic, rec_still_mem_t* rec, int flag)
{
    if (iav_jpeg_encode_setup(cfg, flag) != 0)
        return -1;
    rec_still_rec_t thm{};
    thm.zoom_x = thm.zoom_y = REC_ZOOM_ONE;
    thm.center_x = uint32_t(pic->width) << 15;
    thm.center_y = uint32_t(pic->height) << 15;
    rec_still_mem_record_for(rec, *pic, thm, cfg->jpeg_obj);
    const rec_lock lock(REC_FLG_STILL_CFG);
    if (!lock.held())
        return -1;
    if (iav_still_proc_from_mem(rec) != 0)
        return -1;
    // Written by the mux manager: the bit comes back; a picture that never comes is given up.
    int result = recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS);
    recorder_set_flags(REC_FLG_IAV_MEM);
    rec_vout_change_begin(0);
    VMP_system_cmd(MW_SYS_WAIT_LINE3, 1, 1000);
    return result;
}

// ---- raw pictures ------------------------------------------------------------------------------

int rec_fit_rawmem_window(rec_rawmem_cfg_t* r)
{
    rec_window_t w{};
    w.mode = REC_WIN_RAWMEM;
    w.input_aspect = rec_aspect_class(r->input_w, r->input_h);
    const uint32_t a = mw_rec_core().rawmem_aspect;
    w.target_aspect = uint8_t(a ? a : w.input_aspect);
    w.input_w = r->input_w, w.input_h = r->input_h;
    w.width = r->encode_w, w.height = r->encode_h;
    w.center_x = r->center_x, w.center_y = r->center_y;
    rec_fit_window(&w);
    r->offset_x = w.offset_x, r->offset_y = w.offset_y;
    r->main_w = w.out_w, r->main_h = w.out_h;
    r->zoom_x = w.zoom_x, r->zoom_y = w.zoom_y;
    return 0;
}

int rec_set_rawmem_size(const rec_size_words_t* size, rec_rawmem_cfg_t* r)
{
    const rec_lock lock(REC_FLG_RAWCAP);
    if (!lock.held())
        return -1;
    r->input_w = r->encode_w = r->main_w = uint16_t(size->width);
    r->input_h = r->encode_h = r->main_h = uint16_t(size->height);
    r->window.width = uint16_t(size->width), r->window.height = uint16_t(size->height);
    r->center_x = (size->width / 2) << 16;
    r->center_y = (size->height / 2) << 16;
    r->zoom_x = r->zoom_y = REC_ZOOM_ONE;
    mw_rec_core().rawmem_aspect = size->aspect;
    rec_rawmem_vout_changed(&r->window);
    return 0;
}

int rec_set_rawmem_display_window(const rec_rawmem_cfg_t* r)
{
    disp_rect_t win{r->window.preview_w, r->window.preview_h, uint16_t(r->window.x), uint16_t(r->window.y)};
    return mw_display_cmd(DISP_SET_WINDOW, 0, reinterpret_cast<mw_arg_t>(&win));
}

void rec_raw_mem_record_for(rec_still_mem_t* m, const rec_raw_pic_t& p, uint32_t jpeg_obj)
{
    *m = rec_still_mem_t{};
    m->output_select = 5;
    m->input_format = p.a, m->bayer_pattern = p.b, m->resolution = p.c;
    m->input_address = p.luma & 0x0fffffffu, m->input_chroma_address = p.chroma & 0x0fffffffu;
    m->input_pitch = p.pitch;
    m->input_chroma_pitch = p.word;
    m->input_h = p.height, m->input_w = p.width;
    m->main_w = m->encode_w = p.width;
    m->main_h = m->encode_h = p.height;
    m->input_center_x = uint32_t(p.width / 2) << 16;
    m->input_center_y = uint32_t(p.height / 2) << 16;
    m->thumbnail_w = REC_THM_W, m->thumbnail_h = REC_THM_H;
    m->zoom_factor_x = m->zoom_factor_y = REC_ZOOM_ONE;
    m->thumbnail_active_h = rec_thm_visible_height(p.width, p.height);
    m->jpeg_obj = jpeg_obj;
}

int rec_raw_capture(const rec_raw_pic_t* pic, jpeg_enc_cfg_t* jpeg, uint8_t flag, rec_rawmem_cfg_t* rawmem,
                    rec_still_mem_t* rec)
{
    if (!room_for(pic->width, pic->height)) {
        // The tasks waiting on the capture are told there is none.
        if (flag == 0)
            mw_recorder_cmd(REC_EV_STILL_NO_ROOM, 0, 0);
        else
            mw_recorder_cmd(REC_EV_RAW_NO_ROOM, 0, 0);
        mw_recorder_cmd(REC_EV_RAW_TAKEN, 0, 0);
        return 0;
    }
    if (recorder_wait_flags(REC_FLG_IAV_MEM, REC_LOCK_TIMEOUT_MS) != 0)
        return -1;
    recorder_set_flags(REC_FLG_IAV_MEM);
    {
        const rec_lock lock(REC_FLG_RAWCAP);
        if (!lock.held())
            return -1;
        rec_raw_mem_record_for(rec, *pic, jpeg->jpeg_obj);
        if (pic->width != 0) {
            rawmem->input_w = pic->width, rawmem->input_h = pic->height;
            rawmem->center_x = rec->input_center_x, rawmem->center_y = rec->input_center_y;
            if (rawmem->encode_w == 0 || rawmem->encode_h == 0)
                rawmem->encode_w = pic->width, rawmem->encode_h = pic->height;
            rec_fit_rawmem_window(rawmem);
            rec->encode_w = rawmem->encode_w, rec->encode_h = rawmem->encode_h;
            rec->encode_x = uint16_t(rawmem->offset_x), rec->encode_y = uint16_t(rawmem->offset_y);
            rec->main_w = rawmem->main_w, rec->main_h = rawmem->main_h;
            rec->zoom_factor_x = rawmem->zoom_x, rec->zoom_factor_y = rawmem->zoom_y;
        }
        rec_rawmem_vout_changed(&rawmem->window);
    }
    const rec_lock lock(REC_FLG_THM_QTABLE);
    if (!lock.held())
        return -1;
    if (iav_jpeg_encode_setup(jpeg, flag) != 0)
        return -1;
    bind_jpeg(jpeg->jpeg_obj);
    rec_set_rawmem_display_window(rawmem);
    return iav_still_proc_from_mem(rec);
}

int rec_raw_to_jpeg(jpeg_enc_cfg_t* jpeg, const rec_mem_desc_t* pic, rec_still_mem_t* rec)
{
    if (!room_for(pic->width, pic->height))
        return -1;
    {
        const rec_lock lock(REC_FLG_RAWCAP);
        if (!lock.held())
            return -1;
        *rec = rec_still_mem_t{};
        rec->output_select = 5;
        rec->input_format = 1;
        rec->resolution = 8;
        rec->input_address = pic->luma & 0x0fffffffu, rec->input_chroma_address = pic->chroma & 0x0fffffffu;
        rec->input_pitch = pic->pitch, rec->input_chroma_pitch = pic->pitch;
        rec->input_w = rec->main_w = rec->encode_w = pic->width;
        rec->input_h = rec->main_h = rec->encode_h = pic->height;
        rec->input_center_x = uint32_t(pic->width) << 15;
        rec->input_center_y = uint32_t(pic->height) << 15;
        rec->zoom_factor_x = rec->zoom_factor_y = REC_ZOOM_ONE;
        rec->preview_w = pic->scr_w, rec->preview_h = pic->scr_h;
        rec->thumbnail_w = pic->thm_w, rec->thumbnail_h = pic->thm_h;
        rec->thumbnail_active_h = pic->visible_h;
        rec->jpeg_obj = jpeg->jpeg_obj;
    }
    if (iav_jpeg_encode_setup(jpeg, 0) != 0)
        return -1;
    return iav_still_proc_from_mem(rec);
}
