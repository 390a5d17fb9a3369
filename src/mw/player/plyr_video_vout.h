// The movie on the video outputs: each output's own fit of the picture and the DSP's rescale
// record computed from it, with the pan and zoom the application set.
#pragma once

#include <cstdint>

#include "src/iav/dsp_dec_cmds.h"
#include "src/mw/player/plyr_api.h"
#include "src/mw/player/plyr_video.h"
#include "src/ui/display.h"

// What the rescale of one output is computed from.
struct pv_rescale_in_t {
    uint16_t pic_w, pic_h;     // the picture as the output's fit placed it (output pixels)
    uint16_t layer_w, layer_h; // the output's video layer
    uint32_t src_w, src_h;     // the movie
    uint32_t zoom_pct;         // 100 = none
    uint32_t zoom_factor;      // 8.8, from the fit
    uint32_t cx, cy;           // pan centre in movie pixels
    uint8_t align_h, align_v;  // 0 left or top, 1 centred, 2 right or bottom
};

// The output's rescale record; the pan centre comes back limited to what the output can show.
dsp_rescale_postproc_t pv_rescale_calc(const pv_rescale_in_t& in, uint32_t* cx = nullptr, uint32_t* cy = nullptr);
// The record the DSP gets: output 1's own when it is in use, else output 0's.
const dsp_rescale_postproc_t& pv_rescale_pick(const dsp_rescale_postproc_t out[2], bool out1_used);
// The largest zoom percentage for a window of w x h pixels showing a movie of W x H.
uint32_t plyr_video_max_zoom(uint32_t w, uint32_t h, uint32_t W, uint32_t H);
// A proposed pan (dx, dy movie pixels from the centre) at the record's zoom: -2 after its message
// when the zoom is beyond the DSP (above eight times, or under 136 movie pixels across), else the
// edges the centre would pass, each with its message: 1 right, 2 left, 4 bottom, 8 top. Nothing
// is changed.
int plyr_video_check_zoom(const pv_rescale_in_t& in, int32_t dx, int32_t dy);
// The window a movie is fitted into on a video layer, and how far the fit is moved in it: the
// layer itself, but a 720 x 480 movie on a layer 720 wide and not 480 high (an NTSC movie on a
// PAL output) is fitted into the layer's size / 1.2, centred.
struct pv_fit_window_t {
    uint16_t w, h;
    int16_t dx, dy;
};
pv_fit_window_t pv_fit_window(uint32_t src_w, uint32_t src_h, uint16_t layer_w, uint16_t layer_h);
// The colour conversion for an output: the application's own when its first scaling word
// (0xc0000215) is 0, TV range taken to PC range on an LCD (device type 0), PC range taken to TV
// range elsewhere, else none; each conversion with its message.
plyr_csc_t pv_csc_choice(const uint32_t (&scaling)[13], uint32_t out_type, uint8_t src_domain);
// The media summary (0xc000020f) of output 0: where the movie shows in the OSD layer's
// coordinates {x, y, w, h} (margins by the display layout word: 1 none at the origin, 2 twice),
// then the part of the picture a zoom leaves visible within it (the same four at zoom 100).
void pv_window_summary(const disp_vout_dev_t& dev, const dsp_rescale_postproc_t& rec, const pv_rescale_in_t& in,
                       uint32_t layout, uint32_t (&out)[8]);
// What output o's rescale is computed from; false when the output is not in use.
bool pv_output_in(const plyr_video_ctx_t* v, int o, pv_rescale_in_t& in);
// Fits the open movie into every output in use and sends the rescale record.
void plyr_video_setup_outputs(plyr_video_ctx_t* v);
// Pipe functions, their records in words: 0xc0000202 {dx, dy, zoom} checked on the outputs in use;
// 0xc0000224 {width, height}, the largest zoom for an output of that size.
int pv_check_zoom_fn(const plyr_video_ctx_t* v, mw_arg_t arg);
int pv_max_zoom_fn(const plyr_video_ctx_t* v, mw_arg_t arg);
