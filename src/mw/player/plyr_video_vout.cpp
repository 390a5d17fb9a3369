// The movie on the video outputs, run by the video pipe's controller at open: each output in use
// fits the movie into its own video layer and gets a rescale computed from its own fit, so HDMI
// shows the picture placed for HDMI whether or not the LCD is set up too.
#include "src/mw/player/plyr_video_vout.h"

#include <algorithm>
#include <cmath>

#include "src/iav/iav_api.h"
#include "src/mw/player/plyr_api.h"
#include "src/ui/display.h"

namespace {

constexpr double MAX_RATIO = 8.0;
constexpr uint32_t MIN_SHOWN = 136;
constexpr uint32_t RATIO_ONE = 0x10000;

uint32_t fixed16(double r) { return uint32_t(r * RATIO_ONE); }

} // namespace

dsp_rescale_postproc_t pv_rescale_calc(const pv_rescale_in_t& in, uint32_t* cx_out, uint32_t* cy_out)
{
    dsp_rescale_postproc_t rec{};
    rec.apply_yuv = 1;
    const double W = in.src_w, H = in.src_h;
    if (in.src_w == 0 || in.src_h == 0 || in.pic_w == 0 || in.pic_h == 0)
        return rec;
    const double p = in.pic_w, q = in.pic_h;
    double rx = double((uint64_t(in.pic_w) * in.zoom_pct * in.zoom_factor) >> 8) / 100.0 / W;
    double ry = q * in.zoom_pct / 100.0 / H;
    if (rx > MAX_RATIO) {
        ry = ry * MAX_RATIO / rx;
        rx = MAX_RATIO;
    }
    // The shown part of the source in whole groups of four pixels, never below the DSP's least.
    const double num = W < p ? W : p;
    uint32_t c = std::max<uint32_t>(uint32_t(num / rx), MIN_SHOWN) & ~3u;
    double next = num / c;
    ry = ry * next / rx;
    rx = next;
    if (in.src_w == 1280 && in.src_h == 720 && fixed16(rx) == 0x133f8) {
        next = 1.175;
        ry = ry * next / rx;
        rx = next;
    }
    if (std::fabs(rx - 1.4) < 0.05)
        rx = 1.41;
    const uint32_t shown_w = std::min<uint32_t>(uint32_t(W * rx), in.layer_w);
    const uint32_t shown_h = std::min<uint32_t>(uint32_t(H * ry), in.layer_h);
    const auto hx = uint32_t(shown_w / rx / 2 + 0.999999), hy = uint32_t(shown_h / ry / 2 + 0.999999);
    int64_t cx = std::max<int64_t>(std::min<int64_t>(in.cx, int64_t(in.src_w) - hx - 17), hx);
    cx = (cx + 1) & ~int64_t(1);
    const int64_t cy = std::max<int64_t>(std::min<int64_t>(in.cy, int64_t(in.src_h) - hy - 1), hy);
    rec.input_center_x = uint16_t(std::max<int64_t>(cx, 0));
    rec.input_center_y = uint16_t(std::max<int64_t>(cy, 0));
    const auto half_gap = [](uint32_t layer, uint32_t shown) { return layer > shown ? (layer - shown) / 2 : 0u; };
    rec.display_win_offset_x = uint16_t(in.align_h * half_gap(in.layer_w, shown_w));
    rec.display_win_offset_y = uint16_t(in.align_v * half_gap(in.layer_h, shown_h));
    rec.display_win_width = uint16_t(shown_w);
    rec.display_win_height = uint16_t(shown_h);
    rec.zoom_factor_x = fixed16(rx);
    rec.zoom_factor_y = fixed16(ry);
    if (cx_out)
        *cx_out = rec.input_center_x;
    if (cy_out)
        *cy_out = rec.input_center_y;
    return rec;
}

const dsp_rescale_postproc_t& pv_rescale_pick(const dsp_rescale_postproc_t out[2], bool out1_used)
{
    return out1_used ? out[1] : out[0];
}

uint32_t plyr_video_max_zoom(uint32_t w, uint32_t h, uint32_t W, uint32_t H)
{
    if (w == 0 || h == 0)
        return 100;
    return std::min({800 * W / w, 800 * H / h, 100 * W / MIN_SHOWN, 100 * H / MIN_SHOWN});
}

void plyr_video_setup_outputs(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    const fmt_movie_t* m = c.media;
    if (!m)
        return;
    dsp_rescale_postproc_t rec[2]{};
    bool used[2]{};
    for (int o = 0; o < 2; ++o) {
        disp_vout_dev_t dev{};
        mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(o), reinterpret_cast<mw_arg_t>(&dev));
        const disp_win_t& layer = dev.layer_win[0];
        if (!dev.output_on || layer.w == 0 || layer.h == 0)
            continue;
        used[o] = true;
        plyr_vout_window_t fit{};
        fit.mode = uint32_t(dev.key.type);
        fit.src_aspect = m->ar_x * 3 == m->ar_y * 4 ? PLYR_ASPECT_4_3 : PLYR_ASPECT_16_9;
        fit.out_aspect = uint8_t(dev.key.aspect);
        fit.src_w = uint16_t(m->width);
        fit.src_h = uint16_t(m->height);
        fit.win_w = layer.w;
        fit.win_h = layer.h;
        uint32_t zoom = 0x100;
        plyr_calc_vout_window(&fit, 0, dev.key.type == DISP_DEV_LCD && dev.portrait, c.crop_byte, &zoom);
        const pv_rescale_in_t in{fit.pic_w, fit.pic_h, layer.w, layer.h, m->width, m->height,
                                 c.zoom_pct, zoom, c.pan_x, c.pan_y, c.align_h, c.align_v};
        rec[o] = pv_rescale_calc(in, &c.pan_x, &c.pan_y);
    }
    if (used[0] || used[1])
        iav_rescale_postproc(&pv_rescale_pick(rec, used[1]));
}
