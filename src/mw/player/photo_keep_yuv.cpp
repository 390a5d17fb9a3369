// The photo pipe's keep-YUV copy: the whole shown picture kept at the resolution of VOUT 0's OSD
// layer (so it is as much smaller than the shown picture as that layer is than the video layer),
// and the overview drawn from it into the zoomed picture VOUT 0 shows. A copy made while the
// picture is zoomed first shows it whole, copies that, and zooms again.
#include <algorithm>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/mw/mw_resample.h"
#include "src/mw/mw_sys.h"
#include "src/mw/player/photo_pipe.h"
#include "src/ui/display.h"

namespace {

constexpr int RESCALE_POLLS = 5000;
constexpr uint32_t ZOOM_NONE = 100;
constexpr uint8_t BLACK_Y = 0x10, BLACK_C = 0x80;
constexpr uint32_t NO_ADDR = 0xffffffffu;
constexpr uint32_t MAX_PITCH = 8192;

int32_t even(int32_t v) { return v & ~1; }

disp_vout_dev_t device(int v)
{
    disp_vout_dev_t dev{};
    mw_display_cmd(DISP_GET_DEVICE, mw_arg_t(v), reinterpret_cast<mw_arg_t>(&dev));
    return dev;
}

// The DSP's rescaled picture of the last decode, asked for every tick until it names its planes.
bool rescaled_picture(int v, photo_yuv_t& out)
{
    for (int i = 0; i < RESCALE_POLLS; ++i) {
        uint32_t pitch = 0, y = NO_ADDR, uv = 0;
        uint16_t w = 0, h = 0;
        // Both planes whole inside the DSP's area, or the picture is not taken.
        if (iav_get_jpeg_rescale_info(&pitch, &w, &h, &y, &uv) == 0 && y != 0 && y != NO_ADDR && uv != 0 &&
            pitch >= w && pitch <= MAX_PITCH && iav_dsp_addr_ok(y, pitch * uint32_t(h)) &&
            iav_dsp_addr_ok(uv, pitch * uint32_t(h))) {
            out = {static_cast<uint8_t*>(dram_virt(y)), static_cast<uint8_t*>(dram_virt(uv)), int32_t(pitch), w, h};
            if (out.y && out.uv)
                return true;
        }
        dly_tsk(1);
    }
    printk("PLYR_PHOTO: Cannot get decoded rescale info vout %d...", v);
    return false;
}

void fill(const photo_yuv_t& pic)
{
    const size_t plane = size_t(pic.pitch) * size_t(pic.h);
    std::memset(pic.y, BLACK_Y, plane);
    std::memset(pic.uv, BLACK_C, plane);
}

void set_freeze(photo_ctrl_t& c, uint32_t mode)
{
    iav_jpeg_decode_freeze(uint8_t(mode));
    c.freeze = mode;
}

// Decodes again with the outputs' new windows, the old picture held until the new one is there.
int redecode(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    set_freeze(c, 1);
    const uint8_t was = c.dec.already_decoded;
    c.dec.already_decoded = 1;
    const int r = photo_decode_plain(p);
    c.dec.already_decoded = was;
    return r;
}

// The copy's block: OSD width x height x 2 bytes of heap 1, taken again when the layer's size
// changed.
bool copy_buffer(photo_yuv_copy_t& k, int32_t w, int32_t h)
{
    if (k.y && k.pitch == w && k.rows == h)
        return true;
    if (k.raw)
        VMP_system_cmd(MW_SYS_MPL_REL, 1, reinterpret_cast<mw_arg_t>(k.raw));
    k = {};
    if (w <= 0 || h <= 0)
        return false;
    const uint32_t plane = uint32_t(w) * uint32_t(h);
    mw_mpl_req_t req{nullptr, reinterpret_cast<void*>(uintptr_t(-1)), plane * 2};
    if (VMP_system_cmd(MW_SYS_MPL_GET, 1, reinterpret_cast<mw_arg_t>(&req)) < 0 || !req.aligned)
        return false;
    k.raw = req.raw;
    k.y = static_cast<uint8_t*>(req.aligned);
    k.uv = k.y + plane;
    k.pitch = w;
    k.rows = h;
    std::memset(k.y, BLACK_Y, plane);
    std::memset(k.uv, BLACK_C, plane);
    return true;
}

// One plane of the shown picture's rectangle resampled into the copy's.
void resample(uint8_t* src, const photo_yuv_t& from, const photo_rect_t& s, uint8_t* dst, const photo_yuv_copy_t& k,
              const photo_rect_t& d, int32_t layout)
{
    mw_resample_req_t r{};
    r.src_base = src;
    r.src_pitch = from.pitch;
    r.src_height = from.h;
    r.dst_base = dst;
    r.dst_pitch = k.pitch;
    r.dst_height = k.rows;
    r.src_x = s.x;
    r.src_y = s.y;
    r.src_w = s.w;
    r.src_h = s.h;
    r.dst_x = d.x;
    r.dst_y = d.y;
    r.dst_w = d.w;
    r.dst_h = d.h;
    r.layout = layout;
    VMP_system_cmd(MW_SYS_RESAMPLE, reinterpret_cast<mw_arg_t>(&r), 0);
}

// VOUT 0's shown picture into the copy, where the picture lies scaled by OSD over video layer.
int copy_vout0(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    photo_yuv_t pic{};
    if (!rescaled_picture(0, pic))
        return -1;
    const disp_vout_dev_t dev = device(0);
    const int32_t vw = dev.layer_win[0].w, vh = dev.layer_win[0].h;
    const int32_t ow = dev.layer_win[1].w, oh = dev.layer_win[1].h;
    photo_yuv_copy_t& k = c.ycopy[0];
    if (vw <= 0 || vh <= 0 || !copy_buffer(k, ow, oh))
        return -1;
    const dsp_rescale_postproc_t& r = c.rescale;
    const photo_rect_t src{even(r.display_win_offset_x), r.display_win_offset_y, even(r.display_win_width),
                           r.display_win_height};
    const photo_rect_t dst{even(src.x * ow / vw), src.y * oh / vh, even(r.display_win_width * ow / vw),
                           r.display_win_height * oh / vh};
    // Nothing outside the picture's own rectangle may reach past either picture.
    if (src.x + src.w > pic.w || src.y + src.h > pic.h || dst.x + dst.w > k.pitch || dst.y + dst.h > k.rows)
        return -1;
    std::memset(k.y, BLACK_Y, size_t(k.pitch) * size_t(k.rows));
    std::memset(k.uv, BLACK_C, size_t(k.pitch) * size_t(k.rows));
    resample(pic.y, pic, src, k.y, k, dst, MW_RESAMPLE_LUMA);
    resample(pic.uv, pic, src, k.uv, k, dst, MW_RESAMPLE_CHROMA);
    k.kept = dst;
    k.shown_pitch = pic.pitch;
    return 0;
}

} // namespace

int photo_keep_yuv(plyr_photo_ctx_t* p, bool new_copy)
{
    photo_ctrl_t& c = p->c;
    if (!c.vout_use[0])
        return -1;
    if (new_copy) {
        // The whole picture's window pulls the pan centre to the middle: the zoomed view comes
        // back with its own.
        const uint32_t zoom = c.zoom;
        const int32_t cx = c.cx, cy = c.cy;
        const bool zoomed = zoom != ZOOM_NONE;
        if (zoomed) {
            // The whole picture on every output first.
            c.zoom = ZOOM_NONE;
            c.rescale = {};
            for (int v = 0; v < PHOTO_VOUTS; ++v) {
                if (!c.vout_use[v])
                    continue;
                photo_compute_window(p, v);
                photo_yuv_t pic{};
                if (rescaled_picture(v, pic))
                    fill(pic);
            }
            set_freeze(c, 0);
            if (redecode(p) < 0) {
                c.zoom = zoom;
                c.cx = cx;
                c.cy = cy;
                return -1;
            }
        }
        const int r = copy_vout0(p);
        if (zoomed) {
            photo_yuv_t pic{};
            if (rescaled_picture(0, pic))
                fill(pic);
            set_freeze(c, 0);
            c.zoom = zoom;
            c.cx = cx;
            c.cy = cy;
            c.rescale = {};
            photo_compute_window(p, 0);
            if (redecode(p) < 0)
                return -1;
        }
        if (r < 0) {
            printk("Cannot get yuv address !");
            return -1;
        }
    }
    if (c.keep_yuv == 1)
        return photo_draw_overview(p);
    return 0;
}

int photo_draw_overview(plyr_photo_ctx_t* p)
{
    photo_ctrl_t& c = p->c;
    const photo_yuv_copy_t& k = c.ycopy[0];
    if (!c.vout_use[0] || !k.y)
        return -1;
    photo_yuv_t pic{};
    if (!rescaled_picture(0, pic))
        return -1;
    const disp_vout_dev_t dev = device(0);
    photo_overview_in_t in{};
    in.kept = k.kept;
    in.osd_x = dev.layer_win[1].x;
    in.osd_y = dev.layer_win[1].y;
    in.pos_mode = c.overview_pos;
    in.pic_w = c.pic_w;
    in.rotation = c.rotation;
    in.zoom = c.zoom;
    in.src_w = c.fit[0].src_w;
    in.src_h = c.fit[0].src_h;
    in.scale_x = c.rescale.zoom_factor_x;
    in.scale_y = c.rescale.zoom_factor_y;
    in.cx = c.rescale.input_center_x;
    in.cy = c.rescale.input_center_y;
    in.shown_w = c.rescale.display_win_width;
    in.shown_h = c.rescale.display_win_height;
    const photo_overview_t ov = photo_overview_calc(in);
    // The copy's rows pasted, cut at the shown picture's edges.
    const int32_t cols = std::min({ov.copy_cols, k.pitch - even(k.kept.x), pic.w - ov.dst_x});
    const int32_t rows = std::min({ov.copy_rows, k.rows - k.kept.y, pic.h - ov.dst_y});
    for (int32_t r = 0; cols > 0 && r < rows; ++r) {
        const size_t from = size_t(k.kept.y + r) * size_t(k.pitch) + size_t(even(k.kept.x));
        const size_t to = size_t(ov.dst_y + r) * size_t(pic.pitch) + size_t(ov.dst_x);
        std::memcpy(pic.y + to, k.y + from, size_t(cols));
        std::memcpy(pic.uv + to, k.uv + from, size_t(cols));
    }
    const photo_rect_t rects[2] = {ov.overview, ov.visible};
    for (int i = 0; i < 2; ++i) {
        c.overview[0][4 * i + 0] = rects[i].x;
        c.overview[0][4 * i + 1] = rects[i].y;
        c.overview[0][4 * i + 2] = rects[i].w;
        c.overview[0][4 * i + 3] = rects[i].h;
    }
    if (c.ov_frame[0]) {
        disp_osd_buf_t osd{};
        mw_display_cmd(DISP_GET_OSD_BUF, 0, reinterpret_cast<mw_arg_t>(&osd));
        const auto colour = [&](uint8_t i) { return photo_colour_t{osd.ycc[i][0], osd.ycc[i][1], osd.ycc[i][2]}; };
        const int32_t t = photo_frame_thickness(c.ov_frame[3], dev.key.type == DISP_DEV_LCD, pic.w);
        photo_draw_frame(pic, ov.overview, t, colour(c.ov_frame[1]));
        photo_draw_frame(pic, ov.visible, t, colour(c.ov_frame[2]));
    }
    return 0;
}
