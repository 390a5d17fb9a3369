// The DSP's JPEG stills: the set-up's bitstream FIFO and quantisation table, the still capture
// that codes the main picture and its thumbnail into it, one still a frame.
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
    if (!jpeg_fifo.ready()) {
        log("dsp: still capture without a JPEG FIFO: ignored");
        return;
    }
    if (n == 0 || n > 1000 || mw < 16 || mh < 16 || mw > 8192 || mh > 8192 || tw > 1024 || th > 1024) {
        log("dsp: still capture refused: sizes or count out of range");
        return;
    }
    still_w = mw & ~1;
    still_h = mh & ~1;
    thumb_w = tw >= 16 ? tw & ~1 : 160;
    thumb_h = th >= 16 ? th & ~1 : 120;
    stills_left = n;
    jpeg_fifo.rewind();
    rep.op_mode = 5;
    rep.state = 1;
    rep.total_jpeg = 0;
    rep.total_thumb = 0;
}

void dsp_media::still_frame(uint32_t pts)
{
    const std::vector<uint8_t> main_pic = jpeg_encode(pic, still_w, still_h, jpeg_quality);
    const std::vector<uint8_t> thumb = jpeg_encode(pic, thumb_w, thumb_h, jpeg_quality);
    if (main_pic.empty() || thumb.empty() || !jpeg_fifo.put_frame(main_pic, FRAME_JPEG, pts) ||
        !jpeg_fifo.put_frame(thumb, FRAME_THUMB, pts)) {
        log("dsp: still does not fit the JPEG FIFO: capture ended");
        stills_left = 1;
    } else {
        ++rep.total_jpeg;
        ++rep.total_thumb;
    }
    if (--stills_left == 0) {
        jpeg_fifo.put_end();
        rep.state = 0;
        still_w = still_h = 0;
    }
}

} // namespace sim
