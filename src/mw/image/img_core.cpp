// The pipeline core: start-up, re-applying every stored parameter after a sensor mode change, and
// the per-frame step that counts frames in the current kind, runs the 3A step and applies its
// results, and switches kinds on request.
#include <algorithm>
#include <array>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/mempool.h"
#include "src/comsvc/printk.h"
#include "src/iav/iav_msg.h"
#include "src/mw/image/img_aaa_link.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_bpc_maps.h"
#include "src/mw/image/img_kernel.h"
#include "src/mw/image/img_stab.h"
#include "src/mw/image/img_still_seq.h"
#include "src/mw/image/img_sync.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_state_t& S() { return img_state(); }

struct core_t {
    uint8_t params_applied, filters_applied, stat_applied, aaa_inited, snapshot_started, capture_done;
};
core_t g_core;
std::array<uint8_t, IMG_STAT_BLOCK> g_stat_block;
// The statistics of the flashed frame, which the 3A step reads instead of the live ones while the
// pipeline meters a flash.
std::array<uint8_t, IMG_STAT_BLOCK> g_preflash_block;
// The live exposure the preflash put aside: shutter and gain come back when the metering ends.
struct preflash_saved_t {
    uint16_t sht = 0, agc = 0;
};
preflash_saved_t g_preflash_saved;

constexpr uint32_t REC_VIDEO = 0xba000042u;
constexpr uint32_t REC_IDLE = 0xba000041u;
constexpr uint32_t REC_VIDEO_STREAMING = 0xba000046u;
constexpr uint32_t REC_MJPEG_START = 0xba002038u;
constexpr uint32_t REC_STILL_PREVIEW = 0xba000043u;
constexpr uint32_t REC_3A_LOCKED = 0xba000044u;
constexpr uint8_t SUBMODE_CAPTURE_IN_VIDEO = 1;
// The frame of the capture-during-video sub-mode from which its 3A runs.
constexpr uint32_t CIV_AAA_FIRST_FRAME = 10;

void rec_notify(uint32_t code) { mw_recorder_cmd(code, 0, 0); }

// The still's 3A done, or given up after this many frames (a 3A that never finishes must not hold
// the shutter): the still then takes what the 3A has.
constexpr uint32_t STILL_3A_FRAMES = 30;
uint32_t g_still_3a_frames = 0;
bool still_3a_ready()
{
    if (img_aaa_result().done || ++g_still_3a_frames >= STILL_3A_FRAMES) {
        if (!img_aaa_result().done)
            printk("img: the still's 3A did not finish in %u frames", unsigned(STILL_3A_FRAMES));
        g_still_3a_frames = 0;
        return true;
    }
    return false;
}

// The electronic-shutter still of the board's sensor, as far as the recorder needs it: the still
// mode is confirmed on its first frame, the still's exposure is noted for its EXIF header on the
// second (where the still parameters are applied), and once the sensor has settled the recorder is
// asked for the picture ({type 1, size choice 0}). The recorder then takes the live picture back,
// which commits the next kind.
constexpr uint32_t REC_STILL_ANSWERED = 0xba000045u;
constexpr uint32_t REC_STILL_START = 0xba00202cu;
constexpr uint32_t STILL_CONFIRM_FRAME = 1, STILL_PARAMS_FRAME = 2, STILL_REQUEST_FRAME = 4;

void still_exif_setup()
{
    if (S().hooks.still_exif)
        S().hooks.still_exif();
}

void still_step(uint32_t frame)
{
    if (frame == STILL_CONFIRM_FRAME) {
        rec_notify(REC_STILL_ANSWERED);
    } else if (frame == STILL_PARAMS_FRAME) {
        still_exif_setup();
    } else if (frame == STILL_REQUEST_FRAME) {
        const uint32_t request[2] = {1, 0};
        mw_recorder_cmd(REC_STILL_START, 0, reinterpret_cast<uintptr_t>(request));
    }
}

// A still with the capture flag: the still-step hook runs the sensor's sequence, one step a frame,
// until it reports the capture done; the requested kind is committed only then.
constexpr uint16_t CAPTURE_FLAG_STILL = 0x01;
void still_capture_frame()
{
    const uint32_t frame = ++S().frame_count;
    if (frame == 1) {
        g_core.capture_done = 0;
        S().still_step = 0;
        rec_notify(REC_STILL_ANSWERED);
    }
    if (g_core.capture_done) {
        img_commit_kind();
        return;
    }
    ++S().still_step;
    if (S().hooks.still_step)
        g_core.capture_done = S().hooks.still_step(&S(), &img_aaa_result());
    else
        g_core.capture_done = 1;
}

// A still asked for with a flash meters it first: the request turns into the preflash kind.
void preflash_if_flash()
{
    if (S().req_kind == IMG_KIND_STILL && (img_aaa_result().exp_still[0].flash & 0xff) != 0)
        S().req_kind = IMG_KIND_PREFLASH;
}

// The preflash's exposure: the configuration's 1/60 s (short enough for the strobe to dominate),
// and the gain index moved by the shutter steps taken, in gain steps (the configuration's shutter
// steps per EV over the sensor's gain steps per EV; a larger index is less gain and a shorter
// shutter), within the sensor's gain range.
void preflash_exposure_start()
{
    ae_info_t work{};
    img_get_exposure_info(IMG_KIND_VIDEO, &work);
    g_preflash_saved = {work.sht, work.agc};
    ov2710_agc_config_t cfg{};
    ov2710_get_agc_config(&cfg);
    ov2710_gain_range_t range{};
    ov2710_get_status(&range);
    const int32_t q = range.steps_per_octave ? int32_t(cfg.steps_per_ev) / int32_t(range.steps_per_octave) : 0;
    const int32_t new_sht = cfg.idx_60hz;
    // Without a quotient (a sensor that reports no gain steps) the gain cannot follow the shutter:
    // it is left as it was.
    if (q != 0 && range.index_max > range.index_min) {
        const int32_t raise = (int32_t(work.sht) - new_sht) / q;
        work.agc = uint16_t(std::clamp<int32_t>(int32_t(work.agc) + raise, range.index_min, range.index_max));
    }
    work.sht = uint16_t(new_sht);
    img_set_exposure_info(IMG_KIND_VIDEO, &work);
}

void preflash_exposure_restore()
{
    ae_info_t work{};
    img_get_exposure_info(IMG_KIND_VIDEO, &work);
    work.sht = g_preflash_saved.sht;
    work.agc = g_preflash_saved.agc;
    img_set_exposure_info(IMG_KIND_VIDEO, &work);
}

// Metering a flash: the strobe code (run by the Digital Zoom task) fires once and keeps the
// flashed frame's AE tiles (its step 6); the 3A step then reads them, the still is asked for and
// the live exposure comes back. A strobe code that never gets there (its task stopped) does not
// hold the still for ever: after a second of frames the still is taken unmetered.
constexpr uint8_t PREFLASH_FIRST = 1, PREFLASH_METERED = 6;
constexpr uint32_t PREFLASH_GIVE_UP_FRAMES = 30;
void preflash_frame()
{
    const uint32_t frame = ++S().frame_count;
    if (frame == 1) {
        S().preflash_step = PREFLASH_FIRST;
        preflash_exposure_start();
        printk("preflash time start %d", int(img_ms_now()));
    } else if (S().preflash_step == PREFLASH_METERED || frame > PREFLASH_GIVE_UP_FRAMES) {
        if (S().preflash_step == PREFLASH_METERED) {
            g_preflash_block = g_stat_block;
            const auto& tiles = img_preflash_trace().tiles;
            std::copy(tiles.begin(), tiles.end(), g_preflash_block.begin());
            img_aaa_run();
        } else {
            printk("preflash not metered: the still goes on without it");
        }
        S().req_kind = IMG_KIND_STILL;
        S().preflash_step = 0;
        printk("preflash time end %d", int(img_ms_now()));
        preflash_exposure_restore();
    }
    img_commit_kind();
}

} // namespace

void img_pipeline_init()
{
    g_core = core_t{};
    S().effect = 0;
    img_vig_init();
    img_bad_pixel_build_maps();
    ov2710_vin_cfg_t vin{};
    ov2710_get_vin_config(&vin);
    std::memset(S().sensor_desc, 0, sizeof S().sensor_desc);
    std::memcpy(S().sensor_desc, vin.defaults, 4);
    for (uint8_t k : {0, 1, 4, 5})
        S().window[k] = {0, 0, vin.max_width, vin.max_height, 0};
    // Until the DSP interface gives the video window, both kinds see the sensor's full window.
    const img_capwin_t full{0, 0, 0, vin.max_width, vin.max_height, 0, 0, vin.max_width, vin.max_height};
    for (img_capwin_t* w : {&S().capwin_video, &S().capwin_still})
        if (w->out_w == 0)
            *w = full;
    for (uint8_t k : {0, 1, 4})
        S().kind_ev[k] = S().cur_ev;
    S().adjust = {0, 64, 64, 0};
    S().tuning16 = 0;
    S().aaa_active = (S().enables.ae || S().enables.awb || S().enables.af) ? 1 : 0;
    // The AE grid starts from the statistics defaults, the shifts following the tile area.
    const dsp_aaa_stat_t& d = ik_stat_video().stat;
    img_aaa_tile_t t{d.ae_awb_tile_col_start, d.ae_awb_tile_row_start, d.ae_awb_tile_width, d.ae_awb_tile_height,
                     d.ae_awb_tile_num_col,   d.ae_awb_tile_num_row,   uint16_t(d.ae_awb_pix_max_value),
                     uint16_t(d.ae_awb_pix_min_value), uint8_t(d.ae_awb_tile_rgb_shift),
                     uint8_t(d.ae_awb_tile_y_shift), uint8_t(d.ae_awb_tile_min_max_shift), 0};
    S().ae_tile_base = S().ae_tile_video = t;
    const img_af_tile_t af{d.af_tile_col_start, d.af_tile_row_start, d.af_tile_width, d.af_tile_height,
                           d.af_tile_num_col, d.af_tile_num_row, d.af_tile_active_width, d.af_tile_active_height,
                           uint8_t(d.af_tile_focus_value_shift), uint8_t(d.af_tile_y_shift), d.af_tile_strength};
    S().af_tile_other = S().af_tile_base_other = af;
}

int img_apply_all_params()
{
    img_statics_t& st = img_statics();
    if (!g_core.snapshot_started) {
        g_core.snapshot_started = 1;
        if (S().hooks.snapshot_start)
            S().hooks.snapshot_start();
    }
    if (S().sensor_mode != st.last_sensor_mode && S().aaa_running)
        g_core.aaa_inited = 0;
    st.last_sensor_mode = S().sensor_mode;
    if (S().sensor_mode < 1 || S().sensor_mode > 19) {
        aaa_load_default_block();
        return 0;
    }
    if (!g_core.aaa_inited) {
        g_core.aaa_inited = 1;
        if (S().hooks.aaa_init)
            S().hooks.aaa_init(0);
        S().dgain = 1024;
        img_select_color_preset(S().color_preset);
    }
    g_core.params_applied = 1;
    img_set_black_level(S().black);
    ik_sensor_input(S().sensor_desc);
    ik_turbo_enable(IK_TURBO_WB);
    img_set_wb_gain(S().cur_kind, &S().wb_video);
    // A calibrated lens's grids are cut for the window this start runs at (the calibration was
    // loaded before the window was known).
    if (S().vig_enable && S().vig_cal.enable)
        img_vig_build_from_cal();
    if (S().vig_enable)
        ik_vignette(&S().vig_video);
    img_apply_video_exposure();
    ik_rgb_to_rgb(&S().rgb2rgb_video);
    const img_rgb2yuv_t base = S().rgb2yuv_preset;
    img_apply_color_adjust(S().cur_kind, &base);
    // The AE/AWB grid covers the picture the video is developed at, made again when its size
    // changed since the last mode (a grid set for the same size stays).
    img_follow_picture_size();
    const img_aaa_tile_t ae = S().ae_tile_video;
    img_set_ae_tiles(S().cur_kind, &ae);
    const img_af_tile_t af = S().af_tile_other;
    img_set_af_tiles(S().cur_kind, &af);
    const img_tone_curve_t tone = S().tone_preset;
    img_set_tone_curve(S().cur_kind, &tone);
    if (S().aaa_active)
        img_set_aaa_stat_enable(1);
    g_core.stat_applied = S().aaa_active;
    if (iav_get_operation_mode() == 0) {
        img_send_filters();
        g_core.filters_applied = 1;
    }
    aaa_load_default_block();
    return 0;
}

int img_aaa_run()
{
    img_aaa_result_t& res = img_aaa_result();
    res.wb_apply = res.exp_apply = res.tone_apply = res.rgb2rgb_apply = res.rgb2yuv_apply = 0;
    res.ae_tile_apply = res.af_tile_apply = res.black_apply = 0;
    if (S().aaa_active != g_core.stat_applied) {
        g_core.stat_applied = S().aaa_active;
        img_set_aaa_stat_enable(S().aaa_active);
    }
    if (!g_core.stat_applied)
        return 0;
    // A new picture size without a new sensor mode (the recorder's preprocessing alone, which
    // switched the statistics off): a grid of its own, sent with the statistics on again.
    if (img_follow_picture_size()) {
        const img_aaa_tile_t ae = S().ae_tile_video;
        img_set_ae_tiles(S().cur_kind, &ae);
        img_set_aaa_stat_enable(1);
    }
    if (ik_read_stat(g_stat_block, img_stat_fifo()) == 0)
        S().stat_block = g_stat_block.data();
    if (S().cur_kind == IMG_KIND_PREFLASH) {
        g_stat_block = g_preflash_block;
        S().stat_block = g_stat_block.data();
    }
    if (S().hooks.aaa_algo)
        S().hooks.aaa_algo(&S(), &res);
    // The frame's top-row luma to the anti-flicker engine, while a measurement runs.
    if (const img_aaa_link_t* link = img_aaa_link(); link && link->flicker_frame)
        link->flicker_frame();
    if (!img_wait_vdsp())
        return 0;
    if (!res.exp_apply && img_take_manual_exposure(&res.exp))
        res.exp_apply = 1;
    const uint8_t k = S().cur_kind;
    img_slowshutter_step();
    const int wrote = img_exposure_delay_step(res.exp_apply, &res.exp);
    if (res.wb_apply || wrote || res.exp_apply)
        img_set_wb_gain(k, res.wb_apply ? &res.wb : &S().wb_video);
    if (res.tone_apply)
        img_set_tone_curve(k, &res.tone);
    if (res.rgb2rgb_apply)
        img_set_rgb_to_rgb(k, &res.rgb2rgb);
    if (res.rgb2yuv_apply)
        img_apply_color_adjust(k, &res.rgb2yuv);
    if (res.ae_tile_apply)
        img_set_ae_tiles(k, &res.ae_tile);
    if (res.af_tile_apply)
        img_set_af_tiles(k, &res.af_tile);
    if (res.black_apply)
        img_set_black_level(res.black);
    return 0;
}

int img_put_aaa_stat(const uint8_t* block)
{
    ik_read_stat(g_stat_block, img_stat_fifo());
    std::memcpy(g_stat_block.data(), block, g_stat_block.size());
    S().stat_block = g_stat_block.data();
    return 0;
}

void img_vdsp_step(uint32_t sequence)
{
    if (!(S().cur_kind == IMG_KIND_STILL && S().frame_count >= 3) && sequence != S().frame_counter)
        return; // a stale frame message
    switch (S().cur_kind) {
    case IMG_KIND_IDLE:
        if (++S().frame_count >= 3) {
            img_stab_dsp_enable(0);
            img_disable_vdsp_hook();
            rec_notify(REC_IDLE);
        }
        break;
    case IMG_KIND_VIDEO:
        if (++S().frame_count == 1) {
            rec_notify(REC_VIDEO);
            ik_turbo_enable(IK_TURBO_WB);
            img_set_wb_gain(IMG_KIND_VIDEO, &S().wb_video);
            if (img_eis_get_status() != 0)
                img_stab_dsp_enable(1);
            img_send_filters();
        } else if (!S().aaa_active) {
            img_wait_vdsp();
        } else {
            img_aaa_run();
            // The still preview holds the picture's 3A: it starts once the 3A has the still's
            // exposures and white balance (its result done), or the picture would be taken with
            // gains no one measured.
            if (S().req_kind == IMG_KIND_STILL_PREVIEW && !still_3a_ready())
                break;
        }
        preflash_if_flash();
        img_commit_kind();
        break;
    case IMG_KIND_VIDEO_STILL:
        // Video and streaming: the recorder starts encoding once it hears of this kind's first
        // frame (its video-mode bit), on a sensor mode as on a YUV input.
        if (++S().frame_count == 1) {
            rec_notify(REC_VIDEO_STREAMING);
            // The PC camera's pipe asks for its live picture with the capture-during-video
            // sub-mode and codes its MJPEG once that picture streams; a recorder's own video
            // (sub-mode 0) must not start it, as the start goes to every active pipe.
            if (S().cur_submode == SUBMODE_CAPTURE_IN_VIDEO)
                rec_notify(REC_MJPEG_START);
        }
        img_commit_kind();
        // With sub-mode 1 the capture-during-video sequence is the snapshot code's; the 3A keeps
        // the live picture exposed from its tenth frame on all the same, or the PC camera's
        // pictures would keep whatever exposure the sensor mode started with.
        if (S().cur_submode == SUBMODE_CAPTURE_IN_VIDEO ? S().frame_count >= CIV_AAA_FIRST_FRAME : S().aaa_active)
            img_aaa_run();
        break;
    case IMG_KIND_STILL:
        if (S().capture_flags & CAPTURE_FLAG_STILL) {
            still_capture_frame();
            break;
        }
        still_step(++S().frame_count);
        img_commit_kind();
        break;
    case IMG_KIND_STILL_PREVIEW:
        // The 3A lock: the exposure and focus of the live picture are held from its first frame
        // on, so the recorder hears the mode and the lock together.
        if (++S().frame_count == 1) {
            rec_notify(REC_STILL_PREVIEW);
            rec_notify(REC_3A_LOCKED);
        }
        preflash_if_flash();
        img_commit_kind();
        break;
    case IMG_KIND_PREFLASH:
        preflash_frame();
        break;
    default:
        // The capture sequences belong to the snapshot code.
        ++S().frame_count;
        img_commit_kind();
        break;
    }
}

bool img_frame_step_applies_exposure()
{
    return S().cur_kind == IMG_KIND_VIDEO && S().aaa_active && g_core.stat_applied && img_vdsp_hook_enabled();
}

int img_request_kind(uint8_t kind, uint32_t argument)
{
    S().req_submode = uint8_t(argument);
    S().req_kind = kind;
    if (kind == IMG_KIND_STILL) {
        S().capture_flags = uint16_t(argument);
        if (S().cur_kind == IMG_KIND_VIDEO || S().cur_kind == IMG_KIND_STILL_PREVIEW) {
            const bool preflash = (img_aaa_result().exp_still[0].flash & 0xff) != 0;
            S().cur_kind = S().req_kind = preflash ? IMG_KIND_PREFLASH : IMG_KIND_STILL;
            S().frame_count = 0;
        }
    }
    if (kind == IMG_KIND_VIDEO_STILL)
        S().cur_submode = S().req_submode;
    if (S().sensor_mode >= 1 && S().sensor_mode <= 19) {
        if (S().cur_kind == IMG_KIND_IDLE && kind != IMG_KIND_IDLE) {
            S().cur_kind = kind;
            S().frame_count = 0;
            img_enable_vdsp_hook();
        }
        return 0;
    }
    S().cur_kind = kind;
    // Without a sensor mode no shutter sequence runs: the still's exposure is noted here, before
    // the recorder hears that the still mode is in place.
    if (kind == IMG_KIND_STILL)
        still_exif_setup();
    static constexpr uint32_t TELL[6] = {0xba000041u, 0xba000042u, 0xba000043u, 0, 0xba000045u, 0xba000046u};
    // The recorder reads the byte as the pipeline to tell; a still's argument is its capture flags,
    // which name no pipeline, so every pipeline hears of it.
    const uint32_t pipe = kind == IMG_KIND_STILL ? 0 : argument & 0xff;
    if (kind < 6 && TELL[kind])
        mw_recorder_cmd(TELL[kind], pipe, S().sensor_mode);
    return 0;
}

void img_commit_kind()
{
    if (S().cur_kind == S().req_kind)
        return;
    S().cur_kind = S().req_kind;
    S().frame_count = 0;
}
