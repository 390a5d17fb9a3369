// What the movie kind's transition routines share: the instance bits, the live image, the VDSP
// monitors, the resources, the engine's requests made from the instance's records.
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_av.h"
#include "src/mw/rec/rec_engine.h"
#include "src/mw/rec/rec_stm.h"

namespace rec_stm {

// The sensor manager's commands every transition uses: the sensor mode, and the wait for the
// live picture.
inline constexpr mw_cmd_t SENSOR_MODE = 0xb6000850u;
inline constexpr mw_cmd_t SENSOR_LIVE_READY = 0xb6000840u;
// The still capture's flag word (the argument of SENSOR_MODE 4): bit 0 has the sensor's own still
// sequence take the picture (its settings, the raw frame asked for when the recorder is ready, the
// preview put back), bit 3 a burst, bit 6 a raw frame of the video path (exposed as the live
// picture is, not with the still's own exposure).
inline constexpr uint32_t SENSOR_STILL_SEQUENCE = 0x1, SENSOR_STILL_BURST = 0x8, SENSOR_STILL_VIDEO_EXPOSURE = 0x40;

rec_av_inst_t* inst(uint32_t instance);

// The application's events: the state message (the state number) and the 0x400xxxxx events.
void post(uint32_t event);

// Instance bits: wait (the kind's 10 s; false after its message), clear, set.
bool wait_bits(const rec_av_inst_t& a, FLGPTN bits);
void clear_bits(const rec_av_inst_t& a, FLGPTN bits);
void set_bits(const rec_av_inst_t& a, FLGPTN bits);

// The live image on or off: the YUV image manager for a video-decoder input (input source 0 or
// 1), else the sensor's.
void live_image(bool on);
// Live image on, waiting for it (bit 0x2).
void live_image_on_wait(const rec_av_inst_t& a);
// The two VDSP monitors (the second, then the first).
void vdsp_monitors_stop(const rec_av_inst_t& a);
void vdsp_monitors_start(const rec_av_inst_t& a);
void monitor_cmd(uint32_t id, mw_cmd_t code);

// Resources of the resource manager; 0 or -1.
int res_take(uint32_t id, TMO timeout);
int res_give(uint32_t id);
// A DSP-mode command (0xb8000007 boot or change, 0xb8000008 check, 0xb8000004 ...) under the
// DSP-mode resource.
int dsp_mode_cmd(mw_cmd_t code, mw_arg_t p1);

// n video frames, 100 ms at most each.
void wait_frames(uint32_t n, uint32_t each_ms = 100);

// True when boot option "mwaudio" is "disable".
bool audio_disabled();

// The engine's requests from the instance's records.
rec_setup_req_t setup_req(rec_av_inst_t& a);
rec_start_req_t start_req(rec_av_inst_t& a);
rec_stop_req_t stop_req(rec_av_inst_t& a, uint8_t stop_kind);

// The transition without its state bookkeeping (rec_av_transit does that).
int transit_routine(rec_av_inst_t& a, uint32_t target, uint32_t flags);
// The no-signal path of 0x50000041.
int no_signal(rec_av_inst_t& a, mw_arg_t param);
// The still-capture notices 0x50000002, 0x50000003, 0x50000011 and the MJPEG end.
int picture_captured(rec_av_inst_t& a, uint32_t flags);
int yuv_ready(rec_av_inst_t& a, uint32_t flags);
int jpeg_done(rec_av_inst_t& a, uint32_t flags);
int mjpeg_done(rec_av_inst_t& a, mw_arg_t param);
int still_to_preview(rec_av_inst_t& a, uint32_t flags);
// The live picture back in preview after a focus-locked still was refused.
void live_again_after_refused_still(const rec_av_inst_t& a);
int raw_continuation(rec_av_inst_t& a, uint32_t flags);
int yuv_to_jpeg(rec_av_inst_t& a, uint32_t flags);

} // namespace rec_stm
