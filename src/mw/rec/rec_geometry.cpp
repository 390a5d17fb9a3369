// The recorder's picture geometry: capture windows, the preview window on the display, the
// encode size of a video mode, the H.264 sample aspect and the VUI fields.
#include "src/mw/rec/rec_geometry.h"

#include <array>

#include "src/comsvc/printk.h"

namespace {

// Integer round-up to a multiple of to, which must not be zero: up(853, 16) is 868 / 16 * 16 =
// 864, and a value that is already a multiple stays as it is.
constexpr uint32_t up(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

bool tv_or_hdmi(const disp_vout_dev_t& d) { return d.key.type == DISP_DEV_TV || d.key.type == DISP_DEV_HDMI; }

void vout_message(const disp_vout_dev_t& d, uint16_t h)
{
    printk("vout device_h=%d display_h=%d video_h =%d", int(d.height), int(d.display.h), int(h));
}

} // namespace

int rec_fit_window(rec_window_t* w)
{
    // Rounding comes first because the centring below uses half of the final size: a movie height
    // of 1080 becomes 1088, so 544 is subtracted, not 540.
    if (w->mode == REC_WIN_MOVIE) {
        w->width = uint16_t(up(w->width, 16));
        w->height = uint16_t(up(w->height, 16));
    }
    if (w->target_aspect == w->input_aspect) {
        w->offset_x = w->offset_y = 0;
    } else if (w->target_aspect == REC_ASPECT_16_9) {
        w->offset_x = 0;
        // The shift drops the fraction of the 16.16 centre: a centre of 720.0 and a height of 1088
        // give 720 - 544 = 176.
        w->offset_y = int16_t(int32_t(w->center_y >> 16) - w->height / 2);
    } else {
        // Reached by each differing target other than 16:9, so 3:2 is also cropped at the sides
        // only.
        w->offset_x = int16_t(int32_t(w->center_x >> 16) - w->width / 2);
        w->offset_y = 0;
    }
    w->out_w = w->width;
    w->out_h = w->height;
    w->zoom_x = w->zoom_y = REC_ZOOM_ONE;
    return 0;
}

void rec_preview_window_for(rec_preview_req_t* req, int hint, const disp_vout_dev_t& d, const rec_geom_state_t& s)
{
    const uint32_t vw = d.layer_win[0].w, vh = d.layer_win[0].h;
    // A layer width of zero means there is no video layer to fit into, so a fixed window goes out
    // and the aspect rules are skipped.
    if (vw == 0) {
        req->width = 720, req->height = 480, req->x = req->y = 0;
        req->format = 1, req->rate = 0;
        return;
    }
    const int32_t dev = d.key.aspect;
    const bool lcd = d.key.type == DISP_DEV_LCD;
    const bool mode_11_12 = s.vin_mode == 11 || s.vin_mode == 12;
    int32_t a = req->aspect ? req->aspect : dev;
    if (req->mode == REC_PREVIEW_MOVIE) {
        // Only a warning: the window is still computed for this layer.
        if (s.busy && req->sd_encoding && vw > 720)
            printk("Sensor SD encoding only support preview on SD or QSD");
        if (a == REC_ASPECT_4_3 && req->sd_encoding && !mode_11_12 && tv_or_hdmi(d))
            a = dev;
        // The state's default vin mode, 0xff, also satisfies this range test.
        if (d.key.type == DISP_DEV_TV && d.key.format == 0 && s.vin_mode >= 100)
            a = dev;
    }
    // Setting a to the device's aspect selects the full layer below. A 3:2 picture is exempt and
    // keeps its own shape on a TV or HDMI output.
    if ((req->mode == REC_PREVIEW_STILL || mode_11_12) && tv_or_hdmi(d) && a != REC_ASPECT_3_2)
        a = dev;

    const bool pan_scan = s.pan_scan && lcd;
    uint32_t w = vw, h = vh, x = 0, y = 0;
    if (a == dev) {
        // the layer as it is
    } else if (dev == REC_DEV_ASPECT_4_3 || dev == REC_DEV_ASPECT_16_9) {
        const bool four3 = dev == REC_DEV_ASPECT_4_3;
        if (pan_scan) {
            // The picture fills the layer's height; its width spills over the sides.
            if (four3)
                w = a == REC_ASPECT_3_2 ? vw * 9 / 8 : vw * 4 / 3;
            else
                w = a == REC_ASPECT_4_3 ? vw * 4 / 3 : a == REC_ASPECT_3_2 ? vw * 3 / 2 : vw * 16 / 9;
            // An exact 864, for example 768 * 9 / 8, becomes 848, which is already a multiple of
            // 16 and passes the rounding below unchanged.
            if (w == 864)
                w = 848;
            w = up(w, 16);
            printk("Pan & Scan Mode. preview_w %d, preview_h %d", int(w), int(h));
        } else {
            // Letterbox: the full width, bands above and below.
            if (four3)
                h = a == REC_ASPECT_3_2 ? up(vh * 8 / 9, 4) : s.vin_mode == 101 ? vh : vh * 3 / 4;
            else
                h = up(a == REC_ASPECT_4_3 ? vh * 3 / 4 : a == REC_ASPECT_3_2 ? vh * 2 / 3 : s.vin_mode == 101 ? vh : vh * 9 / 16, 4);
            // On a 4:3 device a 16:9 picture takes 3/4 of the height, so each band is an eighth:
            // 480 lines give h 360 and y 60. A 3:2 picture gives 426, rounded up to 428, and y 26.
            // Vin mode 101 keeps the full height, so y is 0.
            y = four3 && a != REC_ASPECT_3_2 && s.vin_mode != 101 ? vh / 8 : (vh - h) / 2;
            vout_message(d, uint16_t(h));
        }
    } else {
        // Pillarbox on an output of another shape.
        if (hint == -1 || !lcd)
            w = a == REC_ASPECT_3_2 ? vw * 27 / 32 : vw * 3 / 4;
        // With a 960-wide layer, 3/4 gives 720 and x 120, while 27/32 gives 810, rounded up to
        // 812, and x 74. An LCD with a hint other than -1 starts from the full layer width.
        w = up(w, 4);
        x = (vw - w) / 2;
    }
    req->width = uint16_t(w), req->height = uint16_t(h);
    req->x = int16_t(x), req->y = int16_t(y);
    // A still request keeps the format and rate its caller put in, except in the fallback for a
    // missing layer.
    if (req->mode == REC_PREVIEW_MOVIE || req->mode == REC_PREVIEW_PCCAM) {
        req->format = !req->low_rate && !req->second_output && d.scan != 2 && s.vin_mode != 13 && s.vin_mode != 14;
        req->rate = d.frame_rate2;
    }
}

rec_size_t rec_video_mode_encode_size(uint32_t vin_mode, uint8_t sensor_id, uint32_t second_output, uint16_t vidcap_w,
                                      uint16_t vidcap_h)
{
    switch (vin_mode) {
    case 1: case 2: case 6: case 7: case 15:
        return sensor_id == 6 || second_output ? rec_size_t{1440, 1080} : rec_size_t{1920, 1080};
    case 3: case 4: case 8: case 9: return {1280, 720};
    case 5: case 10: return {640, 480};
    case 13: case 14: return {848, 480};
    case 16: case 17: case 18: case 19: return {320, 240};
    // Vin modes 11 and 12 have no case of their own and return the capture size here, like an
    // unknown mode.
    default: return {vidcap_w, vidcap_h};
    }
}

bool rec_is_sd_encoding(bool sensor_input, uint16_t width, uint16_t vidcap_w, uint32_t vin_mode, bool mode_table)
{
    // A width of 848 counts as SD only with the mode table or in vin mode 13; the other four
    // widths count in any mode.
    const bool sd = width == 720 || width == 640 || width == 352 || width == 320 ||
                    (width == 848 && (mode_table || vin_mode == 13));
    // A 720-wide capture is excluded, so the same 720-wide encode is flagged from a 1920-wide
    // capture but not from a 720-wide one.
    return sensor_input && sd && vidcap_w != 720;
}

rec_sample_aspect_t rec_sample_aspect_for(uint32_t input_aspect, uint16_t width, uint16_t height)
{
    struct row {
        uint32_t aspect;
        uint16_t w, h; // h 0: any height
        uint8_t idc;
        uint16_t sar_w, sar_h, disp_w;
    };
    // An idc of 255 means the ratio is written out in sar_w and sar_h; 2 and 3 are ratios
    // predefined by H.264, so their fields stay 0. disp_w is the width after stretching: 720 * 32
    // / 27 is 853.3, stored as 854, and 1440 * 4 / 3 is 1920.
    static constexpr std::array<row, 7> TABLE = {{
        {REC_ASPECT_16_9, 720, 480, 255, 32, 27, 854},
        {REC_ASPECT_16_9, 720, 576, 255, 64, 45, 1024},
        {REC_ASPECT_16_9, 1440, 0, 255, 4, 3, 1920},
        {REC_ASPECT_4_3, 720, 480, 255, 8, 9, 640},
        {REC_ASPECT_4_3, 720, 576, 255, 16, 15, 768},
        {REC_ASPECT_4_3, 352, 240, 3, 0, 0, 320},
        {REC_ASPECT_4_3, 352, 288, 2, 0, 0, 384},
    }};
    // The type's defaults, idc 1 with a zero ratio, mean square pixels and stand when no row
    // matches.
    rec_sample_aspect_t r;
    r.disp_w = width;
    r.disp_h = height == 1088 ? 1080 : height;
    for (const row& t : TABLE) {
        if (t.aspect == input_aspect && t.w == width && (t.h == 0 || t.h == height)) {
            r.idc = t.idc, r.sar_w = t.sar_w, r.sar_h = t.sar_h, r.disp_w = t.disp_w;
            break;
        }
    }
    return r;
}

void rec_vui_for(h264_enc_param_t* enc, uint32_t input_aspect, uint16_t encode_w, uint16_t encode_h, bool interlaced)
{
    const rec_sample_aspect_t sa = rec_sample_aspect_for(input_aspect, encode_w, encode_h);
    enc->aspect_ratio_idc = sa.idc;
    enc->SAR_width = sa.idc < 2 ? 0 : sa.sar_w;
    enc->SAR_height = sa.idc < 2 ? 0 : sa.sar_h;

    const bool sony = enc->sony_avc & 1;
    uint8_t denom = 0, reorder = 1, dec_buf = 4;
    // Full coded heights are compared, so 1080 does not match 1088 and takes the last branch with
    // denom 2. Each branch leaves dec_buf at 3 or more, above the single reorder frame, which
    // H.264 may not let exceed it.
    if (encode_h == 1088)
        dec_buf = 4;
    else if (encode_h == 720)
        dec_buf = 6;
    else if (encode_w == 848 && encode_h == 480)
        dec_buf = sony ? 6 : 4;
    else
        denom = 2, dec_buf = sony ? 3 : 4;
    enc->max_bytes_per_pic_denom = denom;
    enc->num_reorder_frames = reorder;
    enc->max_dec_frame_buffering = dec_buf;

    // Interlaced 576 and 480 lines get the BT.601 codes for 625 and 525 lines; all else,
    // progressive SD included, gets BT.709.
    const uint8_t colour = interlaced && encode_h == 576 ? 5 : interlaced && encode_h == 480 ? 6 : 1;
    enc->colour_primaries = enc->transfer_characteristics = enc->matrix_coefficients = colour;

    // 1088 and 368 coded lines show as 1080 and 360.
    const bool crop = encode_h == 1088 || encode_h == 368;
    enc->frame_cropping_flag = crop;
    // Offsets count in units of 2 lines for progressive and 4 for interlaced 4:2:0 video, so 4 * 2
    // and 2 * 4 both remove 8 lines. Without cropping the old offsets remain, but the cleared flag
    // makes them irrelevant.
    if (crop) {
        enc->frame_crop_left_offset = enc->frame_crop_right_offset = enc->frame_crop_top_offset = 0;
        enc->frame_crop_bottom_offset = interlaced ? 2 : 4;
    }
}

// Must run after rec_vui_for on the same record, which would otherwise overwrite the matrix code
// chosen here. Primaries and transfer keep the values set there.
void rec_vui_signal_type(h264_enc_param_t* enc, const int16_t m[9], int16_t y_off)
{
    // Without these a player takes limited range and, for high definition, BT.709: a full-range or
    // BT.601 picture would play too contrasty and with shifted hues. The red share of luma tells
    // the two matrices apart (0.299 against 0.2126); a zero Y offset means full range.
    const int luma = m[0] + m[1] + m[2];
    if (luma <= 0)
        return; // no matrix in force (a YUV input): nothing to say
    // The threshold of 0.255 lies about midway between the two red shares. Comparing with the
    // row's own sum makes the test independent of range scaling: with a sum of 1024 the limit is
    // 261120, so a red of 306 is BT.601 and 218 is BT.709.
    const bool bt601 = m[0] * 1000 > 255 * luma;
    enc->vui_flags = uint16_t(enc->vui_flags | REC_VUI_SIGNAL_TYPE | REC_VUI_COLOUR_DESCRIPTION);
    // Limited range puts black at code 16, so 8 splits the two cases. The other branch clears the
    // bit so that a reused record does not keep an earlier full-range mark.
    if (y_off < 8)
        enc->vui_flags = uint16_t(enc->vui_flags | REC_VUI_FULL_RANGE);
    else
        enc->vui_flags = uint16_t(enc->vui_flags & ~REC_VUI_FULL_RANGE);
    enc->matrix_coefficients = bt601 ? 6 : 1;
}
