// A post-processed still: once the post-processing callbacks have had the raw picture the DSP
// kept, the picture is coded again from it and that coding is the photo the card gets. The DSP's
// own JPEG of the capture lands in the capture object beforehand and is dropped.
#include "src/comsvc/mqueue.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"
#include "src/mw/mw_services.h"
#include "src/mw/rec/rec_av_still.h"
#include "src/mw/rec/rec_mmgr.h"
#include "src/mw/rec/rec_stm_util.h"
#include "src/ui/display.h"

namespace {

constexpr uint32_t ENC_STEP_MS = 2;
// The DSP's own coding of a picture ends within a few frames; a bound keeps a silent DSP from
// holding the state task.
constexpr uint32_t ENC_WAIT_MS = 2000;
constexpr uint32_t FRAME_WAIT_MS = 1000;

bool encoder_settled()
{
    const uint32_t s = iav_get_enc_state();
    return s == 0 || s == 2;
}

void wait_encoder_settled()
{
    for (uint32_t t = 0; t < ENC_WAIT_MS && !encoder_settled(); t += ENC_STEP_MS)
        dly_tsk(ENC_STEP_MS);
}

// The DSP's first JPEG and its end marker leave the object, so the photo's context reads the
// raw picture's coding from its start. Bounded by the object's descriptors.
void drop_first_coding(int obj)
{
    const int32_t most = iavobj_get_desc_size(obj);
    for (int32_t i = 0; i < most && iavobj_remove_next_frame(obj) >= 0; ++i) {
    }
}

} // namespace

void rec_av_recode_ready(int obj)
{
    wait_encoder_settled();
    rec_stm::wait_frames(1, FRAME_WAIT_MS);
    drop_first_coding(obj);
}

int rec_av_wait_recode_started()
{
    for (uint32_t t = 0; t < ENC_WAIT_MS; t += ENC_STEP_MS) {
        if (iav_get_enc_state() == 1)
            return 0;
        dly_tsk(ENC_STEP_MS);
    }
    printk("still coding from memory: the DSP did not start");
    return -1;
}

int rec_raw_capture_encode(rec_av_inst_t& a, uint32_t second_pass)
{
    const rec_still_rec_t& s = *a.still_cfg;
    // The last raw picture of the list: in a burst, the newest.
    const uint32_t raw = a.pp_info.raw_count ? a.pp_info.raw_addr[a.pp_info.raw_count - 1] : 0;
    const int obj = int(a.jpeg_cfg->jpeg_obj);
    if (raw == 0 || raw == 0xdeadbeefu || obj <= 0) {
        printk("raw capture encode: no raw picture kept");
        return -1;
    }
    // The DSP's own layout of the picture where it told it, else the main size's.
    const rec_av_pp_info_t& info = a.pp_info;
    const uint32_t pitch = info.raw_pitch ? info.raw_pitch : s.main_w;
    const uint32_t rows = info.raw_h ? info.raw_h : s.main_h;
    const rec_mem_desc_t pic{.luma = raw,
                             .chroma = raw + pitch * rows,
                             .pitch = uint16_t(pitch),
                             .width = s.main_w,
                             .height = s.main_h,
                             .scr_w = uint16_t(s.main_w / 2),
                             .scr_h = uint16_t(s.main_h / 2),
                             .thm_w = s.thm_w,
                             .thm_h = s.thm_h,
                             .visible_h = s.thm_h};
    wait_encoder_settled();
    rec_stm::wait_frames(1, FRAME_WAIT_MS);
    if (second_pass)
        return rec_raw_to_jpeg(a.jpeg_cfg, &pic, a.stillmem_cfg);
    drop_first_coding(obj);
    if (rec_av_arm_photo(a, obj) < 0) {
        printk("raw capture encode: no picture context");
        return -1;
    }
    if (rec_raw_to_jpeg(a.jpeg_cfg, &pic, a.stillmem_cfg) != 0) {
        // Nothing comes for the armed photo: its context goes back to the mux manager.
        snd_mqueue(mw_mmgr_queue_id, MMGR_MSG_STOP_PIV, 0, 0);
        printk("raw capture encode: the picture is not coded again");
        return -1;
    }
    rec_av_wait_recode_started();
    if (mw_display_cmd(DISP_CHECK_VOUT_STATE, 0, 0x10) != 0 && mw_display_cmd(DISP_IS_SET_UP, 0, 0) != 0)
        mw_display_cmd(DISP_ENABLE_LAYER, 0, 1);
    return 0;
}
