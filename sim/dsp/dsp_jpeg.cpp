// The DSP's JPEG stills: the set-up's bitstream FIFO and quantisation table, the still capture
// that codes the main picture and its thumbnail into it, one still a frame.
//
// The OSD-blend areas in force for stills (0x4013 with its still flag) are mixed into the main
// picture at its size before it is coded.
//
// A still capture that names a screen-nail (its preview size) makes three JPEGs of each still, as
// two pairs the EXIF writer takes one after the other: the main picture with the screen-nail
// (types 5 and 6), then the screen-nail re-coded as the main picture of a second pass with the
// thumbnail (types 5 and 6). Without a screen-nail a still is one pair: main and thumbnail.
//
// libjpeg-turbo's baseline output with its standard Huffman tables has the marker layout the
// EXIF writer expects of the hardware: SOI and JFIF APP0 in the first 20 bytes, two DQT
// segments, SOF0 at 158, four DHT segments, SOS at 609.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <turbojpeg.h>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The standard luminance table (ITU-T T.81 Annex K), the base of every quality.
constexpr uint8_t STD_LUMA[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};

struct tj_handle {
    tjhandle h;
    explicit tj_handle(tjhandle x) : h(x) {}
    ~tj_handle()
    {
        if (h)
            tjDestroy(h);
    }
};

} // namespace

int jpeg_quality_of_table(const uint8_t* table)
{
    unsigned sum = 0, std_sum = 0;
    for (int i = 0; i < 64; ++i) {
        sum += table[i];
        std_sum += STD_LUMA[i];
    }
    if (sum == 0)
        return 85;
    const double scale = 100.0 * sum / std_sum; // the IJG scaling percentage
    const int q = scale <= 100 ? int(std::lround((200 - scale) / 2)) : int(std::lround(5000 / scale));
    return std::clamp(q, 1, 100);
}

void picture_scale(const dsp_picture& in, int w, int h, dsp_picture& out)
{
    out.resize(w, h);
    auto plane = [](const uint8_t* s, int sw, int sh, uint8_t* d, int dw, int dh) {
        for (int y = 0; y < dh; ++y) {
            const uint8_t* row = s + size_t(uint64_t(y) * sh / dh) * size_t(sw);
            for (int x = 0; x < dw; ++x)
                d[size_t(y) * size_t(dw) + size_t(x)] = row[uint64_t(x) * sw / dw];
        }
    };
    plane(in.y.data(), in.w, in.h, out.y.data(), out.w, out.h);
    plane(in.u.data(), in.w / 2, in.h / 2, out.u.data(), out.w / 2, out.h / 2);
    plane(in.v.data(), in.w / 2, in.h / 2, out.v.data(), out.w / 2, out.h / 2);
}

dsp_picture letterboxed(const dsp_picture& src, int w, int h, int strip, const uint8_t* colour)
{
    dsp_picture out;
    out.resize(w, h);
    std::fill(out.y.begin(), out.y.end(), colour[0]);
    std::fill(out.u.begin(), out.u.end(), colour[1]);
    std::fill(out.v.begin(), out.v.end(), colour[2]);
    strip &= ~1;
    const int inner = out.h - 2 * strip;
    if (inner < 2)
        return out;
    dsp_picture mid;
    picture_scale(src, out.w, inner, mid);
    std::copy(mid.y.begin(), mid.y.end(), out.y.begin() + std::ptrdiff_t(size_t(strip) * size_t(out.w)));
    const size_t at = size_t(strip / 2) * size_t(out.w / 2);
    std::copy(mid.u.begin(), mid.u.end(), out.u.begin() + std::ptrdiff_t(at));
    std::copy(mid.v.begin(), mid.v.end(), out.v.begin() + std::ptrdiff_t(at));
    return out;
}

std::vector<uint8_t> jpeg_encode(const dsp_picture& pic, int w, int h, int q)
{
    dsp_picture scaled;
    const dsp_picture* src = &pic;
    if (pic.w != (w & ~1) || pic.h != (h & ~1)) {
        picture_scale(pic, w, h, scaled);
        src = &scaled;
    }
    tj_handle tj(tjInitCompress());
    if (!tj.h)
        return {};
    const unsigned char* planes[3] = {src->y.data(), src->u.data(), src->v.data()};
    int strides[3] = {src->w, src->w / 2, src->w / 2};
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> out;
    if (tjCompressFromYUVPlanes(tj.h, planes, src->w, strides, src->h, TJSAMP_420, &buf, &size, q, 0) == 0)
        out.assign(buf, buf + size);
    tjFree(buf);
    return out;
}

void dsp_media::jpeg_setup(const uint8_t* c)
{
    const uint32_t qaddr = ucode::get32(c + 24);
    if (const uint8_t* table = qaddr ? dsp_dram(qaddr, 128) : nullptr)
        jpeg_quality = jpeg_quality_of_table(table);
    const uint32_t bb = ucode::get32(c + 8), bl = ucode::get32(c + 12);
    if (bb == 0 && bl == 0) // set up without buffers: the still capture names them
        return;
    if (!jpeg_fifo.set(bb, bl, ucode::get32(c + 16), ucode::get32(c + 20)))
        log("dsp: jpeg encode setup refused: bitstream FIFO not usable");
}

void dsp_media::still_capture(const uint8_t* c)
{
    const uint32_t n = ucode::get32(c + 8);
    const int mw = get16(c + 16), mh = get16(c + 18), tw = get16(c + 32), th = get16(c + 34);
    const int sw = get16(c + 28), sh = get16(c + 30), active_h = get16(c + 76);
    if (!jpeg_fifo.ready()) {
        log("dsp: still capture without a JPEG FIFO: ignored");
        return;
    }
    if (n == 0 || n > 1000 || mw < 16 || mh < 16 || mw > 8192 || mh > 8192 || tw > 1024 || th > 1024) {
        log("dsp: still capture refused: sizes or count out of range");
        return;
    }
    if (mjpeg_on) {
        log("dsp: still capture refused: motion JPEG running");
        return;
    }
    still_w = mw & ~1;
    still_h = mh & ~1;
    still_raw_out = c[4] == OUTPUT_RAW;
    raw_told = false;
    thumb_w = tw >= 16 ? tw & ~1 : 160;
    thumb_h = th >= 16 ? th & ~1 : 120;
    // A screen-nail is never larger than the main picture it stands for.
    const bool screen_nail = sw >= 16 && sh >= 16;
    scr_w = screen_nail ? std::min(sw, mw) & ~1 : 0;
    scr_h = screen_nail ? std::min(sh, mh) & ~1 : 0;
    // The active height counts the thumbnail's rows, or, past them, the screen-nail's: the rows of
    // its full width the picture fills, a shape the thumbnail keeps at its own width.
    const int visible = active_h > 0 && active_h <= thumb_h ? active_h
                        : scr_w && active_h > thumb_h       ? std::min(thumb_h, active_h * thumb_w / scr_w)
                                                            : thumb_h;
    thumb_visible_h = std::max(2, visible & ~1);
    stills_left = n;
    still_exposing = true;
    jpeg_fifo.rewind();
    rep.op_mode = 5;
    rep.state = 1;
    rep.total_jpeg = 0;
    rep.total_thumb = 0;
}

// The still's picture at its main size into the still place of the DSP's buffer (4:2:0, chroma
// interleaved after the luma, the width as pitch); false when the place cannot hold it.
bool dsp_media::still_to_place(const dsp_picture& src)
{
    const uint32_t w = uint32_t(still_w), h = uint32_t(still_h);
    const uint32_t bytes = w * h * 3 / 2;
    uint8_t* dst = bytes && bytes <= still_pic_bytes ? dsp_dram(still_pic_addr, bytes) : nullptr;
    if (!dst)
        return false;
    dsp_picture scaled;
    picture_scale(src, int(w), int(h), scaled);
    std::copy(scaled.y.begin(), scaled.y.end(), dst);
    uint8_t* uv = dst + w * h;
    for (size_t i = 0; i < scaled.u.size(); ++i) {
        uv[2 * i] = scaled.u[i];
        uv[2 * i + 1] = scaled.v[i];
    }
    return true;
}

constexpr uint32_t RAW_FULL = 4095;

// The mosaic of a raw capture after the exposed picture, from the scene this frame rendered at the
// picture's size (sampled at the still's); false when the still place cannot hold both.
bool dsp_media::raw_mosaic_to_place()
{
    const uint32_t w = uint32_t(still_w), h = uint32_t(still_h);
    const uint32_t yuv_bytes = (w * h * 3 / 2 + 63) & ~63u;
    const uint64_t bytes = uint64_t(w) * h * 2;
    if (pic->w <= 0 || pic->h <= 0 || rgb.size() < size_t(pic->w) * size_t(pic->h) * 3 ||
        yuv_bytes + bytes > still_pic_bytes)
        return false;
    uint8_t* dst = dsp_dram(still_pic_addr + yuv_bytes, uint32_t(bytes));
    if (!dst)
        return false;
    // The colour each site of the mosaic sees: 1 green, 0 red, 2 blue.
    static constexpr int CFA[2][2] = {{1, 0}, {2, 1}};
    const uint32_t pedestal = uint32_t(std::lround(frame_gains.pedestal));
    std::vector<uint16_t> mosaic(size_t(w) * h);
    for (uint32_t r = 0; r < h; ++r) {
        const size_t sy = size_t(r) * size_t(pic->h) / h;
        for (uint32_t x = 0; x < w; ++x) {
            const size_t sx = size_t(x) * size_t(pic->w) / w;
            const int c = CFA[r & 1][x & 1];
            const size_t i = sy * size_t(pic->w) + sx;
            // The sensor's own output: its black pedestal under the light, whatever black level the
            // video input takes off when developing; its 12 bits hold no more than full scale.
            const uint32_t light = isp_linear(tables, c, rgb[i * 3 + size_t(c)], i) - isp_linear(tables, c, 0, i);
            mosaic[size_t(r) * w + x] = uint16_t(std::min(light + pedestal, RAW_FULL));
        }
    }
    // The sensor's own defects, then the correction the map in force asks for.
    if (const scene_stage::defects d = world->sensor_defects(); d.count)
        sensor_defects_apply(sensor_defects_plant(d.count, d.seed, w, h), mosaic, w, h);
    if (bpc.mode) {
        if (const uint8_t* map = dsp_dram(bpc.map, bpc.size))
            dsp_bpc_correct(bpc, std::span<const uint8_t>(map, bpc.size), mosaic, w, h);
    }
    for (size_t i = 0; i < mosaic.size(); ++i) {
        dst[2 * i] = uint8_t(mosaic[i]);
        dst[2 * i + 1] = uint8_t(mosaic[i] >> 8);
    }
    raw_mosaic_addr = still_pic_addr + yuv_bytes;
    return true;
}

// The picture of this frame taken for the still at its main size; its place is told as the raw
// picture's, or a raw capture's mosaic when it asked for raw output.
void dsp_media::still_expose(uint32_t pts)
{
    still_exposing = false;
    rep.yuv_y = rep.yuv_uv = 0xdeadbeef;
    if (!still_to_place(still_from_mem ? mem_pic : *pic))
        return;
    const uint32_t w = uint32_t(still_w), h = uint32_t(still_h);
    rep.raw_addr = still_pic_addr;
    rep.raw_w = w, rep.raw_h = h, rep.raw_pitch = w;
    rep.thm_y = still_pic_addr, rep.thm_uv = still_pic_addr + w * h, rep.thm_pitch = w;
    if (still_raw_out) {
        // The developed picture is in its place already: a raw capture tells it beside the mosaic,
        // so the raw picture's reader has both from the moment the raw frame is told.
        rep.yuv_y = still_pic_addr;
        rep.yuv_uv = still_pic_addr + w * h;
        rep.yuv_pitch = w;
        if (raw_mosaic_to_place())
            rep.raw_addr = raw_mosaic_addr;
        else
            log("dsp: raw mosaic does not fit the still place: the exposed picture stands for it");
        raw_frame(pts);
    }
}

void dsp_media::still_frame(uint32_t pts)
{
    // A picture from memory is developed into the still place and told as the picture coded
    // (no raw picture of its own); from the sensor, the coded picture is the one exposed.
    if (still_from_mem) {
        rep.raw_addr = 0xdeadbeef;
        rep.yuv_y = rep.yuv_uv = 0xdeadbeef;
        if (still_to_place(mem_pic)) {
            rep.yuv_y = still_pic_addr;
            rep.yuv_uv = still_pic_addr + uint32_t(still_w) * uint32_t(still_h);
            rep.yuv_pitch = uint32_t(still_w);
        }
    } else if (rep.raw_addr != 0xdeadbeef) {
        rep.yuv_y = still_pic_addr;
        rep.yuv_uv = still_pic_addr + rep.raw_w * rep.raw_h;
        rep.yuv_pitch = rep.raw_w;
    }
    if (still_raw_out) {
        // Its frame went into the FIFO as it was exposed; this frame tells the picture as the
        // capture's YUV picture, the next one goes on.
        raw_told = !raw_told;
        if (!raw_told)
            still_next();
        return;
    }
    const dsp_picture* src_pic = still_from_mem ? &mem_pic : pic;
    // The still areas in force are mixed into the main picture; the screen-nail and thumbnail are
    // made from it and show them too.
    dsp_picture blended;
    if (blending(blend_still)) {
        picture_scale(*src_pic, still_w, still_h, blended);
        blend_areas(blended, blend_still);
        src_pic = &blended;
    }
    const dsp_picture& src = *src_pic;
    const std::vector<uint8_t> main_pic = jpeg_encode(src, still_w, still_h, jpeg_quality);
    static constexpr uint8_t BLACK[3] = {0, 128, 128};
    const std::vector<uint8_t> thumb =
        thumb_visible_h < thumb_h
            ? jpeg_encode(letterboxed(src, thumb_w, thumb_h, (thumb_h - thumb_visible_h) / 2, BLACK), thumb_w, thumb_h,
                          jpeg_quality)
            : jpeg_encode(src, thumb_w, thumb_h, jpeg_quality);
    std::vector<uint8_t> nail;
    if (scr_w)
        nail = jpeg_encode(src, scr_w, scr_h, jpeg_quality);
    bool ok = !main_pic.empty() && !thumb.empty() && (!scr_w || !nail.empty());
    if (ok && scr_w) {
        // The four pictures must fit the ring together, or the first would be overwritten by the last.
        ok = main_pic.size() + 2 * nail.size() + thumb.size() < jpeg_fifo.bits_size() &&
             jpeg_fifo.put_frame(main_pic, FRAME_JPEG, pts) && jpeg_fifo.put_frame(nail, FRAME_THUMB, pts) &&
             jpeg_fifo.put_frame(nail, FRAME_JPEG, pts) && jpeg_fifo.put_frame(thumb, FRAME_THUMB, pts);
    } else if (ok) {
        ok = main_pic.size() + thumb.size() < jpeg_fifo.bits_size() && jpeg_fifo.put_frame(main_pic, FRAME_JPEG, pts) &&
             jpeg_fifo.put_frame(thumb, FRAME_THUMB, pts);
    }
    if (!ok) {
        log("dsp: still does not fit the JPEG FIFO: capture ended");
        stills_left = 1;
    } else {
        const uint32_t pairs = scr_w ? 2 : 1;
        rep.total_jpeg += pairs;
        rep.total_thumb += pairs;
    }
    still_next();
}

// After each picture of a still: the next one exposed, or the still's end.
void dsp_media::still_next()
{
    still_exposing = stills_left > 1;
    if (--stills_left == 0) {
        jpeg_fifo.put_end();
        rep.state = 0;
        still_w = still_h = scr_w = scr_h = 0;
        still_from_mem = false;
        still_raw_out = false;
    }
}

// A picture of a capture with raw output, as it is exposed: from the still place into the FIFO
// as it is, so it is there when its raw picture is told. One that does not fit ends the capture
// after this picture.
void dsp_media::raw_frame(uint32_t pts)
{
    const uint32_t bytes = uint32_t(still_w) * uint32_t(still_h) * 3 / 2;
    const uint8_t* exposed = dsp_dram(still_pic_addr, bytes);
    if (!exposed || bytes >= jpeg_fifo.bits_size() ||
        !jpeg_fifo.put_frame(std::span<const uint8_t>(exposed, bytes), FRAME_RAW, pts)) {
        log("dsp: raw picture does not fit the FIFO: capture ended");
        stills_left = 1;
        return;
    }
    ++rep.total_jpeg;
}

// Motion JPEG: from the start frame on, M of every N input frames coded at the encode size into
// the JPEG FIFO, one type-5 picture each, until the duration (in input frames; 0 for no end) has
// passed or the JPEG stop comes.
void dsp_media::mjpeg_capture(const uint8_t* c)
{
    if (!jpeg_fifo.ready()) {
        log("dsp: MJPEG capture without a JPEG FIFO: ignored");
        return;
    }
    if (enc.is_open() || stills_left || mjpeg_on) {
        log("dsp: MJPEG capture refused: the encoder is busy");
        return;
    }
    const uint32_t start = ucode::get32(c + 12), duration = ucode::get32(c + 16);
    const uint32_t m = c[20], n = c[21];
    if (start > MJPEG_START_MAX || m > n) {
        log("dsp: MJPEG capture refused: start frame or frame rate control out of range");
        return;
    }
    mjpeg_on = true;
    mjpeg_stop_asked = false;
    mjpeg_wait = start;
    mjpeg_left = duration;
    mjpeg_m = m && n ? m : 1;
    mjpeg_n = m && n ? n : 1;
    mjpeg_in = 0;
    jpeg_fifo.rewind();
    rep.op_mode = 3;
    rep.state = 1;
    rep.total_jpeg = 0;
    rep.total_thumb = 0;
}

void dsp_media::jpeg_stop(const uint8_t*)
{
    if (mjpeg_on)
        mjpeg_stop_asked = true;
}

void dsp_media::mjpeg_frame()
{
    const bool duration_over = mjpeg_left != 0 && mjpeg_in >= mjpeg_left;
    if (mjpeg_stop_asked || duration_over) {
        jpeg_fifo.put_end(FRAME_JPEG);
        mjpeg_on = false;
        mjpeg_stop_asked = false;
        rep.state = 0;
        return;
    }
    if (mjpeg_wait) {
        --mjpeg_wait;
        return;
    }
    const uint64_t k = mjpeg_in++;
    // M pictures spread evenly over every N frames, the first frame coded.
    if ((k * mjpeg_m + mjpeg_m + mjpeg_n - 1) / mjpeg_n == (k * mjpeg_m + mjpeg_n - 1) / mjpeg_n)
        return;
    const uint32_t tick = uint32_t(k * 90000ull * vin_rate.den / vin_rate.num);
    const std::vector<uint8_t> jpeg = jpeg_encode(*pic, enc_w, enc_h, jpeg_quality);
    if (jpeg.empty() || !jpeg_fifo.put_frame(jpeg, FRAME_JPEG, tick)) {
        log("dsp: MJPEG picture does not fit the JPEG FIFO: dropped");
        return;
    }
    ++rep.total_jpeg;
}

} // namespace sim
