// A picture captured during playback (0x5011 "capture video picture"): the picture the decoder
// shows, coded as a JPEG at the target size into the coded-picture ring and as a thumbnail,
// letterboxed by the strip height with the strip colour, into the thumbnail's share of the
// object. The next decode message tells both sizes and one JPEG frame more.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/dsp/dsp_decode.h"
#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr int SIDE_MIN = 16, SIDE_MAX = 8192;

bool put(uint32_t base, uint32_t limit, const std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || limit < base || bytes.size() > size_t(limit - base) + 1)
        return false;
    uint8_t* dst = dsp_dram(base, uint32_t(bytes.size()));
    if (!dst)
        return false;
    std::memcpy(dst, bytes.data(), bytes.size());
    return true;
}

} // namespace

void dsp_decoder::capture_video_picture(const uint8_t* c)
{
    const shown_capture k{.coded_base = ucode::get32(c + 4), .coded_limit = ucode::get32(c + 8),
                          .thumb_base = ucode::get32(c + 24), .thumb_limit = ucode::get32(c + 28),
                          .table_at = ucode::get32(c + 12), .w = get16(c + 16), .h = get16(c + 18),
                          .thumb_w = get16(c + 36), .thumb_h = get16(c + 38), .strip_h = c[32],
                          .colour = {c[33], c[34], c[35]}};
    if (capture_shown(k, "capture video picture"))
        ++rep_.jpeg_frames;
}

void dsp_decoder::capture_still_picture(const uint8_t* c)
{
    const shown_capture k{.coded_base = ucode::get32(c + 4), .coded_limit = ucode::get32(c + 8),
                          .thumb_base = ucode::get32(c + 12), .thumb_limit = ucode::get32(c + 16),
                          .table_at = ucode::get32(c + 32), .w = 0, .h = 0, .thumb_w = get16(c + 20),
                          .thumb_h = get16(c + 22), .strip_h = get16(c + 26), .colour = {c[28], c[29], c[30]}};
    if (capture_shown(k, "capture still picture"))
        ++rep_.jpeg_captures;
}

bool dsp_decoder::capture_shown(const shown_capture& k, const char* what)
{
    auto refuse = [&](const char* why) {
        log_(std::string("dsp: ") + what + " refused: " + why);
        return false;
    };
    const dsp_picture& shown = picture();
    if (shown.w == 0)
        return refuse("no picture shown");
    const uint32_t coded_base = k.coded_base, coded_limit = k.coded_limit;
    const int tw = k.w, th = k.h;
    const uint32_t thumb_base = k.thumb_base, thumb_limit = k.thumb_limit;
    const int strip = k.strip_h;
    const uint8_t* colour = k.colour;
    const int nw = k.thumb_w, nh = k.thumb_h;
    const uint8_t* table = dsp_dram(k.table_at, 128);
    if (!table)
        return refuse("quantisation table outside DRAM");
    // A target left 0 keeps the picture's own size.
    const int w = tw ? tw : shown.w, h = th ? th : shown.h;
    if (w < SIDE_MIN || h < SIDE_MIN || w > SIDE_MAX || h > SIDE_MAX || nw < SIDE_MIN || nh < SIDE_MIN || nw > 1024 ||
        nh > 1024 || 2 * strip >= nh)
        return refuse("sizes out of range");
    const int q = jpeg_quality_of_table(table);
    const std::vector<uint8_t> main_pic = jpeg_encode(shown, w, h, q);
    const std::vector<uint8_t> thumb = jpeg_encode(letterboxed(shown, nw, nh, strip, colour), nw, nh, q);
    if (!put(coded_base, coded_limit, main_pic) || !put(thumb_base, thumb_limit, thumb))
        return refuse("the picture does not fit its buffer");
    rep_.jpeg_size = uint32_t(main_pic.size());
    rep_.jpeg_thumb_size = uint32_t(thumb.size());
    char line[96];
    std::snprintf(line, sizeof line, "dsp: captured the shown picture %dx%d, thumbnail %dx%d", w, h, nw, nh);
    log_(line);
    return true;
}

} // namespace sim
