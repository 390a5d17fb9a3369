// Recorder picture geometry and preview: how the input (sensor or video decoder), the requested
// video mode and the video output turn into the DSP's video-preprocessing record (capture, main
// and encode sizes, crop offsets and zoom), the preview window and where it sits on the display,
// the H.264 sample aspect and VUI fields, and the frame-rate monitors of a video mode.
// Everything runs in the caller's task under the recorder lock bits (rec_core.h).
//
// The computations are kept apart from the commands that gather their inputs (display status,
// input status, the core record) so each rule can be checked on its own: the `_for` functions
// are pure, the Part-named operations gather, compute and store.
#pragma once

#include <cstdint>

#include "src/iav/dsp_enc_cmds.h"
#include "src/mw/rec/rec_core.h"
#include "src/mw/rec/rec_params.h"
#include "src/ui/display.h"

// The DSP's video-preprocessing record is the recorder's preprocessing record.
using video_preproc_t = dsp_video_preproc_t;

// ---- aspects ----------------------------------------------------------------------------------
// Aspect codes of a picture.
enum : uint8_t { REC_ASPECT_4_3 = 1, REC_ASPECT_16_9 = 2, REC_ASPECT_3_2 = 3 };
// Device aspect codes as the display module's device record carries them.
enum : int32_t { REC_DEV_ASPECT_4_3 = 1, REC_DEV_ASPECT_16_9 = 2 };

// The aspect class of a still or PC-camera picture from height x 100 / width: 71 or more 4:3,
// 61 to 70 3:2, below 61 16:9. A zero width counts as 4:3.
constexpr uint8_t rec_aspect_class(uint32_t width, uint32_t height)
{
    if (width == 0)
        return REC_ASPECT_4_3;
    const uint32_t r = height * 100u / width;
    return r >= 71 ? REC_ASPECT_4_3 : r >= 61 ? REC_ASPECT_3_2 : REC_ASPECT_16_9;
}

constexpr uint32_t REC_ZOOM_ONE = 0x10000u; // 1.0 in 16.16

// ---- capture window ---------------------------------------------------------------------------
enum : uint8_t { REC_WIN_MOVIE = 1, REC_WIN_STILL = 2, REC_WIN_PCCAM = 3, REC_WIN_RAWMEM = 4 };

// Work record of rec_fit_window.
struct rec_window_t {
    uint8_t mode;          // REC_WIN_*: movie sizes are rounded up to 16
    uint8_t input_aspect;
    uint8_t target_aspect;
    uint8_t pass;          // passed through (the image-stabilise byte)
    uint16_t input_w, input_h;
    uint16_t out_w, out_h;
    uint16_t width, height;
    int16_t offset_x, offset_y;
    uint32_t center_x, center_y; // 16.16
    uint32_t zoom_x, zoom_y;     // 16.16
};

int rec_fit_window(rec_window_t* w);
// Fits width x height into the preprocessing record's capture (mode 2 for vin mode 11).
int rec_set_capture_window(uint16_t width, uint16_t height, video_preproc_t* pp);

// ---- preview window ---------------------------------------------------------------------------
enum : uint8_t { REC_PREVIEW_MOVIE = 1, REC_PREVIEW_STILL = 2, REC_PREVIEW_PCCAM = 3 };

// In and out of rec_calc_preview_window.
struct rec_preview_req_t {
    uint8_t mode;          // REC_PREVIEW_*
    uint8_t aspect;        // picture aspect, 0 = as the device
    uint8_t input;
    uint8_t format;        // out: preview format
    uint8_t rate;          // out: preview rate byte
    uint16_t width, height; // out
    int16_t x, y;          // out
    uint8_t low_rate;
    uint8_t second_output;
    uint8_t sd_encoding;
    uint8_t vout;
};

// The core record's words the preview window reads.
struct rec_geom_state_t {
    uint32_t vin_mode = 0xff;
    uint32_t busy = 0;
    uint32_t pan_scan = 0; // parameter 0xba008012
};

// The display status of a VOUT; a display module that does not answer shows no video layer.
disp_vout_dev_t rec_display_status(uint32_t vout);
// The display's output is on and it has a device: only then are display commands sent.
bool rec_display_live(uint32_t vout);

// The window for a display status (pure); `hint` is -1 or the decimation byte.
void rec_preview_window_for(rec_preview_req_t* req, int hint, const disp_vout_dev_t& d, const rec_geom_state_t& s);
// Reads the request's VOUT status and the core, then as rec_preview_window_for.
int rec_calc_preview_window(rec_preview_req_t* req, int hint);

// Arguments of rec_issue_preproc and rec_update_preview.
struct rec_preview_args_t {
    video_preproc_t* pp;
    h264_enc_setup_t* setup;
    h264_enc_param_t* enc;  // or null
    rec_movie_info_t* info;      // or null
    uint16_t* real_w_1080;       // the real width of a 1080-line capture
    uint8_t* capture_1080;       // the 1080-capture flag
    uint8_t* encoding;           // or null
    int16_t* x;
    int16_t* y;
    uint8_t align_h;             // 0 left, 1 centred, 2 right
    uint8_t align_v;             // 0 top, 1 centred, 2 bottom
    uint8_t state;               // the recorder kind's state
};

int rec_issue_preproc(rec_preview_args_t* a);
int rec_update_preview(rec_preview_args_t* a);

// ---- encode size and video mode ---------------------------------------------------------------
// Size request of rec_set_video_size and rec_apply_input_mode.
struct rec_size_req_t {
    uint8_t b0, b1;
    uint8_t aspect;
    uint8_t store;     // 0: also store it as the VIN configuration
    uint16_t width, height;
    uint8_t mode;      // 1 progressive, 2 interlaced
    uint8_t b9;
    uint16_t out_rate; // output frame-rate code
};

int rec_set_encode_size(rec_preview_args_t* a, const rec_size_req_t* size);
int rec_set_video_size(rec_preview_args_t* a, const rec_size_req_t* size);

struct rec_size_t {
    uint16_t width, height;
};
// The encode size of a video mode (the table of rec_set_video_mode); vin modes 11 and 12 ask the
// image pipeline, any mode the table does not know keeps the capture size.
rec_size_t rec_video_mode_encode_size(uint32_t vin_mode, uint8_t sensor_id, uint32_t second_output, uint16_t vidcap_w,
                                      uint16_t vidcap_h);
// The size request of a video-input change: sensor VIN modes 11 and 12 take the sensor mode's own
// size, progressive; any other keeps the request's.
rec_size_req_t rec_vin_change_size(const rec_size_req_t& request, const video_preproc_t& pp);
// A sensor input at an SD width is encoded as SD.
bool rec_is_sd_encoding(bool sensor_input, uint16_t width, uint16_t vidcap_w, uint32_t vin_mode, bool mode_table);

// Arguments of rec_set_video_mode and rec_apply_input_mode.
struct rec_video_mode_args_t {
    rec_preview_args_t* preview;
    jpeg_enc_cfg_t* jpeg;       // the JPEG configurations (frame-rate byte)
    uint32_t jpeg_count;
    uint8_t deinterlace_720;    // de-interlace an interlaced 720-wide input
    int vdsp2_monitor, avsync_monitor, vdsp_monitor; // monitor ids
};
int rec_set_video_mode(rec_video_mode_args_t* a);
int rec_apply_input_mode(rec_video_mode_args_t* a, const rec_size_req_t* size);
// The input's capture size again, the preview left where the kind placed it (x and y, its place
// on the display): a zoom step re-issues the record while the LCD shows it.
int rec_set_video_input(video_preproc_t* pp, int16_t* x, int16_t* y);

// ---- H.264 sample aspect and VUI --------------------------------------------------------------
struct rec_sample_aspect_t {
    uint8_t idc = 1;
    uint16_t sar_w = 0, sar_h = 0;
    uint16_t disp_w = 0, disp_h = 0;
};
// By the input aspect and the encode size (1088 lines show as 1080).
rec_sample_aspect_t rec_sample_aspect_for(uint32_t input_aspect, uint16_t width, uint16_t height);
void rec_calc_sample_aspect(uint8_t* idc, uint16_t* sar_w, uint16_t* sar_h, uint16_t width, uint16_t height,
                            rec_movie_info_t* info);

// The VUI and cropping fields of an encode record for an encode size (pure).
void rec_vui_for(h264_enc_param_t* enc, uint32_t input_aspect, uint16_t encode_w, uint16_t encode_h,
                 bool interlaced);
// The video signal type of an encode record: the range and matrix the image pipeline's RGB-to-YUV
// (m: nine coefficients, 1024 = 1.0; y_off: the Y offset in 8-bit codes) codes the pictures in,
// so that a player decodes them with the same ones (pure).
void rec_vui_signal_type(h264_enc_param_t* enc, const int16_t m[9], int16_t y_off);
int rec_set_vui(uint8_t enable, h264_enc_param_t* enc, video_preproc_t* pp, h264_enc_setup_t* setup);

// ---- stills and PC camera ---------------------------------------------------------------------
struct rec_still_rec_t; // rec_still.h
int rec_set_still_input(uint32_t which, rec_still_rec_t* still);
// What a still's geometry takes of the live input's status record.
struct rec_still_input_t {
    uint8_t scan = 0, interlaced = 0;
    uint16_t width = 0, height = 0, second_w = 0, second_h = 0;
    uint32_t readout_mode = 0;
    uint8_t rate_code = 0, sensor_id = 0;
};
rec_still_input_t rec_still_input_of(const uint8_t* status);
// The live input's status (the video decoder's or the sensor's, by the core's input source).
rec_still_input_t rec_read_input_status();
// The capture window (the input's first size, or with which 1 its second), the main size fitted
// into it; the still aspect class (pure).
uint8_t rec_still_geometry_for(rec_still_rec_t* still, uint32_t which, const rec_still_input_t& input);
// A photo's screen-nail: the picture its quick view shows, as wide as the still preview but never
// wider than the main picture, in the main picture's shape; none (0 x 0) below 16 pixels.
rec_size_t rec_photo_screennail_size(uint16_t preview_w, uint16_t main_w, uint16_t main_h);
// The screen-nail's visible height for the still aspect class.
uint16_t rec_still_visible_height(uint8_t cls, uint16_t scr_w, uint16_t scr_h);
int rec_fit_still_window(rec_still_rec_t* still);
int rec_calc_still_preview(rec_still_rec_t* still);

// The PC camera's motion-JPEG geometry: the capture from the input's status, the encode size the
// host asked for fitted into it (no rounding), the PC-camera aspect class (pure).
uint8_t rec_mjpeg_geometry_for(video_preproc_t* pp, uint8_t pccam_aspect, const rec_still_input_t& input);
// The preview of the stream: the two sizes a host streams most keep their own preview, a
// 640 x 240 stream a 240-line one as wide as the window, any other the window.
rec_size_t rec_mjpeg_preview_size(uint16_t encode_w, uint16_t encode_h, uint16_t win_w, uint16_t win_h);
int rec_fit_mjpeg_window(video_preproc_t* pp);
// The whole PC-camera window: input status, fit and preview into the preprocessing record, the
// MJPEG configuration's rate byte, the record issued to the DSP and the display window set
// (at most 320 x 240 at x, y, both 0 after this call).
int rec_mjpeg_window(video_preproc_t* pp, jpeg_enc_cfg_t* jpeg, h264_enc_setup_t* setup, uint32_t* x, uint32_t* y);
