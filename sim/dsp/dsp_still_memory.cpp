// A still from a picture in memory: the ARM side names a YUV picture in DRAM (luma plane, and
// a chroma plane of interleaved U and V samples, each with its own pitch) and the DSP codes it
// into the JPEG FIFO like a still from the sensor: main picture, thumbnail and, when the
// command names a preview size, the screen-nail. The encoder is busy on the frame that takes the
// command and codes the picture on the next, where the picture it coded (developed at the main
// size into the DSP's still place) is told as the YUV picture, as a capture's is.
//
// Input formats: 1 YUV 4:2:0 (a chroma row for every two luma rows), 2 YUV 4:2:2 (a chroma row
// for every luma row). The picture is read whole when the command is taken; every byte of it
// must lie inside DRAM, or the command is refused.
#include <algorithm>
#include <cstdio>

#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

enum mem_format : uint8_t { MEM_YUV420 = 1, MEM_YUV422 = 2 };
constexpr int MEM_MIN = 16, MEM_MAX = 8192;

} // namespace

void dsp_media::still_from_memory(const uint8_t* c)
{
    auto refuse = [this](const char* why) { log(std::string("dsp: still processing from memory refused: ") + why); };
    if (!jpeg_fifo.ready()) {
        refuse("no JPEG FIFO");
        return;
    }
    if (enc.is_open() || mjpeg_on || stills_left) {
        refuse("the encoder is busy");
        return;
    }
    const uint8_t format = c[5];
    const uint32_t luma = ucode::get32(c + 8), chroma = ucode::get32(c + 12);
    const uint32_t pitch = get16(c + 16), cpitch = get16(c + 18);
    const int ih = get16(c + 20), iw = get16(c + 22);
    const int mw = get16(c + 24), mh = get16(c + 26);
    const int sw = get16(c + 36), sh = get16(c + 38), tw = get16(c + 40), th = get16(c + 42);
    if (format != MEM_YUV420 && format != MEM_YUV422) {
        refuse("input format not a YUV picture");
        return;
    }
    if (iw < MEM_MIN || ih < MEM_MIN || iw > MEM_MAX || ih > MEM_MAX || iw % 2 || ih % 2 || pitch < uint32_t(iw) ||
        cpitch < uint32_t(iw) || mw > MEM_MAX || mh > MEM_MAX || tw > 1024 || th > 1024) {
        refuse("sizes or pitches out of range");
        return;
    }
    const int crows = format == MEM_YUV420 ? ih / 2 : ih;
    const uint8_t* y = dsp_dram(luma, pitch * uint32_t(ih - 1) + uint32_t(iw));
    const uint8_t* uv = dsp_dram(chroma, cpitch * uint32_t(crows - 1) + uint32_t(iw));
    if (!y || !uv) {
        char line[120];
        std::snprintf(line, sizeof line, "picture at 0x%x / 0x%x outside DRAM", luma, chroma);
        refuse(line);
        return;
    }
    mem_pic.resize(iw, ih);
    for (int r = 0; r < ih; ++r)
        std::copy_n(y + size_t(r) * pitch, iw, mem_pic.y.begin() + std::ptrdiff_t(size_t(r) * size_t(iw)));
    const int cw = iw / 2;
    for (int r = 0; r < ih / 2; ++r) {
        // 4:2:2 has two chroma rows for each 4:2:0 one: their mean.
        const uint8_t* a = uv + size_t(format == MEM_YUV420 ? r : 2 * r) * cpitch;
        const uint8_t* b = format == MEM_YUV420 ? a : a + cpitch;
        for (int x = 0; x < cw; ++x) {
            const size_t at = size_t(r) * size_t(cw) + size_t(x);
            mem_pic.u[at] = uint8_t((a[2 * x] + b[2 * x] + 1) / 2);
            mem_pic.v[at] = uint8_t((a[2 * x + 1] + b[2 * x + 1] + 1) / 2);
        }
    }
    // Sizes left 0 take the picture's own; a screen-nail is never larger than the main picture.
    still_w = (mw >= MEM_MIN ? mw : iw) & ~1;
    still_h = (mh >= MEM_MIN ? mh : ih) & ~1;
    thumb_w = tw >= 16 ? tw & ~1 : 160;
    thumb_h = th >= 16 ? th & ~1 : 120;
    thumb_visible_h = thumb_h; // whole: this request's active height is not read
    const bool screen_nail = sw >= 16 && sh >= 16;
    scr_w = screen_nail ? std::min(sw, still_w) & ~1 : 0;
    scr_h = screen_nail ? std::min(sh, still_h) & ~1 : 0;
    still_from_mem = true;
    still_raw_out = false;
    still_exposing = true;
    stills_left = 1;
    jpeg_fifo.rewind();
    rep.op_mode = 5;
    rep.state = 1;
    rep.total_jpeg = 0;
    rep.total_thumb = 0;
}

} // namespace sim
