// The movie on the video outputs, run by the video pipe's controller at open: each output in use
// fits the movie into its own video layer and gets a rescale computed from its own fit, so HDMI
// shows the picture placed for HDMI whether or not the LCD is set up too.
#include "src/mw/player/plyr_video_vout.h"

#include <algorithm>
#include <cmath>

#include "src/comsvc/printk.h"
#include "src/iav/iav_api.h"
#include "src/mw/player/plyr_api.h"
#include "src/ui/display.h"

namespace {

// Turns the fit of a movie on an output into the DSP's fixed-point rescale record.
// plyr_video_setup_outputs goes through both outputs: pv_output_in reads the display device and
// the controller's pan, zoom and alignment, pv_rescale_calc makes the record, and a single record
// is sent at the end. The zoom check passes the same inputs through the same pv_ratios, so it
// judges a pan by the extents a record would use. The shared state is v->c: setup writes the
// limited pan centre and output 0's summary back into it, while the check functions only read it.
constexpr double MAX_RATIO = 8.0;
constexpr uint32_t MIN_SHOWN = 136;
constexpr uint32_t RATIO_ONE = 0x10000;

// 16.16 fixed point, cut off rather than rounded: 1.5 gives 0x18000 and 1280 / 852 gives 0x18099.
uint32_t fixed16(double r) { return uint32_t(r * RATIO_ONE); }

} // namespace

namespace {

// The ratios of a rescale (output pixels per movie pixel), what they show, and the half extents
// of the shown part in movie pixels.
struct pv_ratios_t {
    double rx = 0, ry = 0;
    bool beyond = false; // a magnification above the DSP's largest, or fewer pixels shown than its least
    uint32_t shown_w = 0, shown_h = 0, hx = 0, hy = 0;
};

// The width leads: rx is limited and rounded first, and ry is scaled by the same quotient to keep
// the proportions. Callers must rule out zero sizes beforehand, because the sizes and the ratios
// made from them are divisors.
pv_ratios_t pv_ratios(const pv_rescale_in_t& in)
{
    pv_ratios_t r;
    const double W = in.src_w, H = in.src_h;
    const double p = in.pic_w, q = in.pic_h;
    // The shift removes the 8 fraction bits of zoom_factor, which acts on the width alone. The
    // product is taken in 64 bits because a large percentage could carry it past 32.
    double rx = double((uint64_t(in.pic_w) * in.zoom_pct * in.zoom_factor) >> 8) / 100.0 / W;
    double ry = q * in.zoom_pct / 100.0 / H;
    if (rx > MAX_RATIO) {
        r.beyond = true;
        // ry has to be scaled while rx still holds the unlimited ratio; after the next line the
        // quotient would be 1.
        ry = ry * MAX_RATIO / rx;
        rx = MAX_RATIO;
    }
    // The shown part of the source in whole groups of four pixels, never below the DSP's least.
    const double num = W < p ? W : p;
    // Movie pixels visible across. For 1080p on a 960 wide picture at zoom 200, rx is 1.0 and 960
    // / 1.0 leaves 960 of the 1920 columns.
    const auto visible = uint32_t(num / rx);
    r.beyond = r.beyond || visible < MIN_SHOWN;
    uint32_t c = std::max<uint32_t>(visible, MIN_SHOWN) & ~3u;
    // The ratio is recomputed so that exactly c pixels fill the width: 1280 / 1.5 gives 853, cut
    // to 852, and 1280 / 852 makes it 1.50235.
    double next = num / c;
    ry = ry * next / rx;
    rx = next;
    // Matched on the exact fixed-point value, which 1280 / 1064 produces. A change to the rounding
    // above would stop this case from being met.
    if (in.src_w == 1280 && in.src_h == 720 && fixed16(rx) == 0x133f8) {
        next = 1.175;
        ry = ry * next / rx;
        rx = next;
    }
    // Ratios strictly between 1.35 and 1.45 all become 1.41.
    if (std::fabs(rx - 1.4) < 0.05)
        rx = 1.41;
    r.rx = rx;
    r.ry = ry;
    r.shown_w = std::min<uint32_t>(uint32_t(W * rx), in.layer_w);
    r.shown_h = std::min<uint32_t>(uint32_t(H * ry), in.layer_h);
    // Half extents are rounded up so the limits on the centre cover a partly shown pixel. Adding
    // just under 1 leaves a whole number as it is: 480.0 stays 480.
    r.hx = uint32_t(r.shown_w / rx / 2 + 0.999999);
    r.hy = uint32_t(r.shown_h / ry / 2 + 0.999999);
    return r;
}

} // namespace

// With any size at zero the record carries only apply_yuv, and cx_out and cy_out are not written.
// Otherwise they receive the centre after limiting, which may differ from the one passed in.
dsp_rescale_postproc_t pv_rescale_calc(const pv_rescale_in_t& in, uint32_t* cx_out, uint32_t* cy_out)
{
    dsp_rescale_postproc_t rec{};
    rec.apply_yuv = 1;
    if (in.src_w == 0 || in.src_h == 0 || in.pic_w == 0 || in.pic_h == 0)
        return rec;
    const pv_ratios_t r = pv_ratios(in);
    const uint32_t shown_w = r.shown_w, shown_h = r.shown_h, hx = r.hx, hy = r.hy;
    // Signed 64-bit arithmetic keeps the upper limit from wrapping on a small movie. The lower
    // limit is applied last and wins when the two cross: 720p on 1080p has limits 639 and 624, so
    // a centre of 640 becomes 639.
    int64_t cx = std::max<int64_t>(std::min<int64_t>(in.cx, int64_t(in.src_w) - hx - 17), hx);
    // The horizontal centre is rounded up to an even column, so 639 becomes 640 and 1423 becomes
    // 1424.
    cx = (cx + 1) & ~int64_t(1);
    const int64_t cy = std::max<int64_t>(std::min<int64_t>(in.cy, int64_t(in.src_h) - hy - 1), hy);
    rec.input_center_x = uint16_t(std::max<int64_t>(cx, 0));
    rec.input_center_y = uint16_t(std::max<int64_t>(cy, 0));
    const auto half_gap = [](uint32_t layer, uint32_t shown) { return layer > shown ? (layer - shown) / 2 : 0u; };
    // The alignment multiplies half the free space. A 960 wide picture on a 1920 layer has a half
    // gap of 480, giving offsets 0, 480 or 960 for alignments 0, 1 and 2.
    rec.display_win_offset_x = uint16_t(in.align_h * half_gap(in.layer_w, shown_w));
    rec.display_win_offset_y = uint16_t(in.align_v * half_gap(in.layer_h, shown_h));
    rec.display_win_width = uint16_t(shown_w);
    rec.display_win_height = uint16_t(shown_h);
    rec.zoom_factor_x = fixed16(r.rx);
    rec.zoom_factor_y = fixed16(r.ry);
    if (cx_out)
        *cx_out = rec.input_center_x;
    if (cy_out)
        *cy_out = rec.input_center_y;
    return rec;
}

// Works on the centre as asked for, before any limiting, and collects the edge bits independently,
// so a move past the left and top edges answers 2 | 8 = 10. Zero sizes answer -2 without a
// message.
int plyr_video_check_zoom(const pv_rescale_in_t& in, int32_t dx, int32_t dy)
{
    if (in.src_w == 0 || in.src_h == 0 || in.pic_w == 0 || in.pic_h == 0)
        return -2;
    const pv_ratios_t r = pv_ratios(in);
    // Must come before the edge tests: beyond the limits pv_ratios has already replaced the ratio,
    // so the extents would belong to another zoom.
    if (r.beyond) {
        printk("PLYR_VIDEO: zoom factor %d exceeds max zoom factor %d", int(in.zoom_pct),
               int(plyr_video_max_zoom(in.pic_w, in.pic_h, in.src_w, in.src_h)));
        return -2;
    }
    // Widened to signed before adding, so a pan of -1000 from column 960 is -40 and counts as past
    // the left edge instead of wrapping.
    const int64_t cx = int64_t(in.cx) + dx, cy = int64_t(in.cy) + dy;
    int bits = 0;
    if (cx > int64_t(in.src_w) - r.hx - 17) {
        printk("PLYR_VIDEO: center x exceeds max cx");
        bits |= 1;
    }
    if (cx < int64_t(r.hx)) {
        printk("PLYR_VIDEO: center x is below min cx");
        bits |= 2;
    }
    if (cy > int64_t(in.src_h) - r.hy - 1) {
        printk("PLYR_VIDEO: center y exceeds max cy");
        bits |= 4;
    }
    if (cy < int64_t(r.hy)) {
        printk("PLYR_VIDEO: center y is below min cy");
        bits |= 8;
    }
    return bits;
}

// Returns a reference into the caller's array, which must outlive its use.
const dsp_rescale_postproc_t& pv_rescale_pick(const dsp_rescale_postproc_t out[2], bool out1_used)
{
    return out1_used ? out[1] : out[0];
}

uint32_t plyr_video_max_zoom(uint32_t w, uint32_t h, uint32_t W, uint32_t H)
{
    if (w == 0 || h == 0)
        return 100;
    // The first two terms are the percentages at which a side reaches eight times, the last two
    // those at which 136 movie pixels remain. For 1080p in 960 x 540 they are 1600, 1600, 1411 and
    // 794, so the height decides.
    return std::min({800 * W / w, 800 * H / h, 100 * W / MIN_SHOWN, 100 * H / MIN_SHOWN});
}

pv_fit_window_t pv_fit_window(uint32_t src_w, uint32_t src_h, uint16_t layer_w, uint16_t layer_h)
{
    pv_fit_window_t f{layer_w, layer_h, 0, 0};
    if (src_w == 720 && src_h == 480 && layer_w == 720 && layer_h != 480) {
        printk("NTSC to PAL, scaler tweak");
        // On a 720 x 576 layer this gives 600 x 480, with margins of 60 and 48.
        f.w = uint16_t(layer_w / 1.2);
        f.h = uint16_t(layer_h / 1.2);
        f.dx = int16_t((layer_w - f.w) / 2);
        f.dy = int16_t((layer_h - f.h) / 2);
    }
    return f;
}

plyr_csc_t pv_csc_choice(const uint32_t (&scaling)[13], uint32_t out_type, uint8_t src_domain)
{
    // Starts as the identity, with 1024 as one, and stays so when no branch applies. The
    // application's words are tested first and so override the range conversions.
    plyr_csc_t r{{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}, {0, 128, 128}};
    if (scaling[0] == 0) {
        // Words 1 to 9 are the matrix in order and 10 to 12 the offsets. The cast to int32_t
        // brings back negative coefficients stored in unsigned words.
        for (int i = 0; i < 9; ++i)
            r.matrix[i] = int32_t(scaling[1 + i]);
        for (int i = 0; i < 3; ++i)
            r.offset[i] = int32_t(scaling[10 + i]);
    } else if (out_type == DISP_DEV_LCD && src_domain == 0) {
        printk("plyr video: Vout is PC domain, src is TV domain, transit to PC domain using { { 1192, 0, 0, 0, 1024, 0, "
               "0, 0, 1024 }, -19, 128, 128}");
        r = {{1192, 0, 0, 0, 1024, 0, 0, 0, 1024}, {-19, 128, 128}};
    } else if (out_type != DISP_DEV_LCD && src_domain == 1) {
        printk("plyr video: Vout is TV domain, src is PC domain, transit to PC domain using { {  880, 0, 0, 0, 1024, 0, "
               "0, 0, 1024 },  16, 128, 128}");
        r = {{880, 0, 0, 0, 1024, 0, 0, 0, 1024}, {16, 128, 128}};
    }
    return r;
}

void pv_window_summary(const disp_vout_dev_t& dev, const dsp_rescale_postproc_t& rec, const pv_rescale_in_t& in,
                       uint32_t layout, uint32_t (&out)[8])
{
    const disp_win_t& video = dev.layer_win[0];
    const disp_win_t& osd = dev.layer_win[1];
    const double sx = video.w ? double(osd.w) / video.w : 0.0, sy = video.h ? double(osd.h) / video.h : 0.0;
    // The larger of the display's own offset and the record's offset becomes the margin, scaled to
    // OSD pixels. An offset of 119 on a 960 wide layer under a 480 wide OSD gives 59.
    const auto mx = int32_t(std::max<int32_t>(dev.display.x, rec.display_win_offset_x) * sx);
    const auto my = int32_t(std::max<int32_t>(dev.display.y, rec.display_win_offset_y) * sy);
    const int32_t w = std::max<int32_t>(int32_t(osd.w) - 2 * mx, 0), h = std::max<int32_t>(int32_t(osd.h) - 2 * my, 0);
    const int32_t margin = layout == 1 ? 0 : layout == 2 ? 2 : 1;
    const int32_t x = int32_t(osd.x) + margin * mx, y = int32_t(osd.y) + margin * my;
    const int32_t area[4] = {x, y, w, h};
    for (int i = 0; i < 4; ++i)
        out[i] = out[4 + i] = uint32_t(area[i]);
    // Both halves of out are already filled here, so returning leaves the visible part equal to
    // the whole area. A blank record has zero factors and also ends here.
    if (in.zoom_pct == 100 || rec.zoom_factor_x == 0 || rec.zoom_factor_y == 0)
        return;
    // The visible part of the picture within that area.
    const double rx = rec.zoom_factor_x / 65536.0, ry = rec.zoom_factor_y / 65536.0;
    const auto pw = int32_t(rx * in.src_w), ph = int32_t(ry * in.src_h);
    const auto cx = int32_t(rx * rec.input_center_x), cy = int32_t(ry * rec.input_center_y);
    if (pw <= 0 || ph <= 0)
        return;
    // OSD pixels per pixel of the whole scaled picture. At zoom 200, 1080p scales to 1920 across
    // in a 480 wide area, so fw is 0.25 and the 960 shown pixels become 240.
    const float fw = float(w) / float(pw), fh = float(h) / float(ph);
    out[6] = uint32_t(int32_t(float(rec.display_win_width) * fw));
    out[7] = uint32_t(int32_t(float(rec.display_win_height) * fh));
    out[4] = uint32_t(x + int32_t(float(cx - rec.display_win_width / 2) * fw));
    out[5] = uint32_t(y + int32_t(float(cy - rec.display_win_height / 2) * fh));
}

// Writes in only on success. A true answer also means that c.media is set, which
// plyr_video_setup_outputs relies on.
bool pv_output_in(const plyr_video_ctx_t* v, int o, pv_rescale_in_t& in)
{
    const pv_ctrl_t& c = v->c;
    const fmt_movie_t* m = c.media;
    if (!m)
        return false;
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(o), reinterpret_cast<mw_arg_t>(&dev));
    const disp_win_t& layer = dev.layer_win[0];
    if (!dev.output_on || layer.w == 0 || layer.h == 0)
        return false;
    plyr_vout_window_t fit{};
    fit.mode = uint32_t(dev.key.type);
    // Cross-multiplied to avoid a division; every ratio other than exactly 4:3 is treated as 16:9.
    fit.src_aspect = m->ar_x * 3 == m->ar_y * 4 ? PLYR_ASPECT_4_3 : PLYR_ASPECT_16_9;
    fit.out_aspect = uint8_t(dev.key.aspect);
    fit.src_w = uint16_t(m->width);
    fit.src_h = uint16_t(m->height);
    // The fit uses this possibly smaller window, but the record inputs keep the full layer size,
    // so the reduced picture is positioned by the alignment step of pv_rescale_calc.
    const pv_fit_window_t win = pv_fit_window(m->width, m->height, layer.w, layer.h);
    fit.win_w = win.w;
    fit.win_h = win.h;
    uint32_t zoom = 0x100;
    plyr_calc_vout_window(&fit, 0, dev.key.type == DISP_DEV_LCD && dev.portrait, c.crop_byte, &zoom);
    in = {fit.pic_w, fit.pic_h, layer.w, layer.h, m->width, m->height,
          c.zoom_pct, zoom, c.pan_x, c.pan_y, c.align_h, c.align_v};
    return true;
}

void plyr_video_setup_outputs(plyr_video_ctx_t* v)
{
    pv_ctrl_t& c = v->c;
    dsp_rescale_postproc_t rec[2]{};
    bool used[2]{};
    for (int o = 0; o < 2; ++o) {
        pv_rescale_in_t in{};
        used[o] = pv_output_in(v, o, in);
        if (!used[o])
            continue;
        disp_vout_dev_t dev{};
        mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(o), reinterpret_cast<mw_arg_t>(&dev));
        const plyr_csc_t csc = pv_csc_choice(c.scaling, uint32_t(dev.key.type), c.media->color_space);
        plyr_set_csc(&csc);
        // The limited centre goes back into the controller, so output 1 starts from what output 0
        // left: a pan_x of 1900 limited to 1424 is 1424 for the second pass.
        rec[o] = pv_rescale_calc(in, &c.pan_x, &c.pan_y);
        // The media summary follows output 0 alone.
        if (o == 0)
            pv_window_summary(dev, rec[0], in, c.layout, c.summary);
    }
    if (used[0] || used[1])
        iav_rescale_postproc(&pv_rescale_pick(rec, used[1]));
}

// Needs a state above PV_READY and a record, else -1. The edge bits of the outputs are combined,
// and one output answering -2 settles the result.
int pv_check_zoom_fn(const plyr_video_ctx_t* v, mw_arg_t arg)
{
    const auto* w = reinterpret_cast<const mw_arg_t*>(arg);
    const uint32_t state = v->c.play_state;
    if (state <= PV_READY) {
        printk("PLYR_VIDEO: player is not is correct state. %d", int(state));
        return -1;
    }
    if (!w)
        return -1;
    // Output 0 alone, output 1 alone, or both (also when neither answers in use).
    pv_rescale_in_t in[2]{};
    bool used[2] = {pv_output_in(v, 0, in[0]), pv_output_in(v, 1, in[1])};
    // With neither in use both entries are still zeroed, so the check below answers -2 for them.
    if (!used[0] && !used[1])
        used[0] = used[1] = true;
    int bits = 0;
    for (int o = 0; o < 2; ++o) {
        if (!used[o])
            continue;
        // The proposed zoom replaces the controller's in this local copy alone.
        in[o].zoom_pct = uint32_t(w[2]);
        const int r = plyr_video_check_zoom(in[o], int32_t(w[0]), int32_t(w[1]));
        if (r == -2)
            return -2;
        bits |= r;
    }
    return bits;
}

// Answers 100, no magnification, when the record or the movie is absent.
int pv_max_zoom_fn(const plyr_video_ctx_t* v, mw_arg_t arg)
{
    const auto* w = reinterpret_cast<const mw_arg_t*>(arg);
    const fmt_movie_t* m = v->c.media;
    if (!w || !m)
        return 100;
    return int(plyr_video_max_zoom(uint32_t(w[0]), uint32_t(w[1]), m->width, m->height));
}
