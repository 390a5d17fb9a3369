// The YUV step of a post-processed still: once the DSP has coded the capture (or, in modes 3
// and 4, the raw picture coded again after its callbacks), the callbacks of mode 1 get the
// picture it coded and the live preview picture, and the coded picture, as they left it, is coded
// once more into the capture object and written as the photo. The DSP's own JPEG before it is
// dropped.
//
// The photo is coded from the main picture, not from the preview picture: the preview is the
// small live-view picture, and coding it alone would leave a preview-sized photo on the card in
// place of the still asked for. The DSP makes the screen-nail and the thumbnail from the main
// picture.
#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/ui/display.h"

namespace {

constexpr uint32_t NO_ADDR = 0xdeadbeefu;
// The most rows a preview picture is taken to have: its chroma plane lies no further from its
// luma than this many rows of its pitch.
constexpr uint32_t PREVIEW_MAX_ROWS = 2160;

bool real(uint32_t addr) { return addr != 0 && addr != NO_ADDR; }

// The picture the DSP coded last (the capture's, or the raw picture's coded again), at the main
// size.
bool coded_picture(const rec_still_rec_t& s, rec_av_pp_pic_t& out)
{
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_encode_yuv_info(&y, &uv, &pitch) != 0 || !real(y) || !real(uv) || pitch < s.main_w)
        return false;
    // The chroma plane must follow a whole luma plane of the main size, or the coding would read
    // past the picture.
    if (uv < y || uv - y < pitch * s.main_h)
        return false;
    out = {y, uv, pitch, s.main_w, s.main_h};
    return true;
}

// The live preview picture (chroma interleaved after the luma, its rows given by the planes'
// distance); zero when the DSP tells none.
rec_av_pp_pic_t preview_picture()
{
    uint32_t y = 0, uv = 0, pitch = 0;
    if (iav_get_preview_yuv_info(&y, &uv, &pitch) != 0 || !real(y) || !real(uv) || pitch == 0 || uv <= y ||
        (uv - y) % pitch != 0 || (uv - y) / pitch > PREVIEW_MAX_ROWS)
        return {};
    return {y, uv, pitch, pitch, (uv - y) / pitch};
}

// What a callback may have written reaches memory before the DSP reads it.
void clean_planes(const rec_av_pp_pic_t& p)
{
    if (!p.y_addr)
        return;
    const uint32_t luma = p.pitch * p.height;
    if (const void* y = dram_virt(p.y_addr))
        clean_d_cache_region(y, luma);
    if (const void* uv = dram_virt(p.uv_addr))
        clean_d_cache_region(uv, luma / 2);
}

} // namespace

int rec_av_yuv_to_jpeg(rec_av_inst_t& a)
{
    const rec_still_rec_t& s = *a.still_cfg;
    rec_av_pp_info_t& info = a.pp_info;
    // Read first: the DSP tells the coded picture only through the frame that coded it.
    rec_av_pp_pic_t main{};
    if (!coded_picture(s, main)) {
        printk("yuv to jpeg: no coded picture told");
        return -1;
    }
    info.main = main;
    info.screennail = preview_picture();
    bool called = false;
    for (int i = 0; i < REC_AV_PP_SLOTS; ++i)
        if (a.pp_fn[i] && a.pp_mode[i] == 1) {
            a.pp_fn[i](&info);
            called = true;
        }
    if (called) {
        clean_planes(info.thumb);
        clean_planes(info.main);
        clean_planes(info.screennail);
    }
    const int obj = int(a.jpeg_cfg->jpeg_obj);
    if (obj <= 0) {
        printk("yuv to jpeg: no capture object");
        return -1;
    }
    rec_av_recode_ready(obj);
    const bool thm_std = s.thm_w == REC_THM_W && s.thm_h == REC_THM_H;
    const rec_mem_desc_t pic{.luma = main.y_addr,
                             .chroma = main.uv_addr,
                             .pitch = uint16_t(main.pitch),
                             .width = uint16_t(main.width),
                             .height = uint16_t(main.height),
                             .scr_w = s.scr_w,
                             .scr_h = s.scr_h,
                             .thm_w = s.thm_w,
                             .thm_h = s.thm_h,
                             .visible_h = thm_std ? rec_thm_visible_height(main.width, main.height) : s.thm_h};
    if (rec_av_arm_photo(a, obj) < 0) {
        printk("yuv to jpeg: no picture context");
        return -1;
    }
    if (rec_raw_to_jpeg(a.jpeg_cfg, &pic, a.stillmem_cfg) != 0) {
        // Nothing comes for the armed photo: its context goes back to the mux manager.
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_STOP_PIV, 0, 0);
        printk("yuv to jpeg: the picture is not coded again");
        return -1;
    }
    rec_av_wait_recode_started();
    if (mw_display_cmd(DISP_CHECK_VOUT_STATE, 0, 0x10) != 0 && mw_display_cmd(DISP_IS_SET_UP, 0, 0) != 0)
        mw_display_cmd(DISP_ENABLE_LAYER, 0, 1);
    return 0;
}
