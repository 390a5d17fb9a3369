// OSD blending: the ARM side names up to three areas of graphics in DRAM and where they go in the
// encoded picture; the DSP mixes them into each picture it codes (a date stamp in the movie).
//
// Block (0x4013): chan_id 4, stream_id 5, enable 6 (first area), still_osd 7 (1: the areas go
// into stills instead of the movie), first area {Y 8, UV 12, alpha 16, chroma alpha 20 (the
// model takes the chroma's alpha from the luma's), width 24, height 28, x 30, y 32}, its pitch
// the width; second and third areas at 36 and 60 {enable +0, width +2, pitch +4, height +6,
// x +8, y +10, Y +12, UV +16, alpha +20}. Addresses come unmasked. A command replaces the whole
// set of its kind; an area whose planes do not lie inside DRAM, or whose sizes are out of range,
// refuses the command and leaves the areas in force.
#include <algorithm>
#include <cstdio>

#include "sim/dsp/dsp_fifo.h"
#include "sim/dsp/dsp_media.h"
#include "sim/dsp/dsp_ucode.h"

namespace sim {
namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

constexpr int BLEND_MAX = 4096;

// Bytes of a plane of rows x width at pitch.
uint32_t plane_len(int rows, int width, int pitch) { return uint32_t(pitch) * uint32_t(rows - 1) + uint32_t(width); }

uint8_t mix(uint8_t osd, uint8_t pic, uint32_t a) { return uint8_t((osd * a + pic * (255u - a) + 127u) / 255u); }

} // namespace

bool dsp_media::blending(const blend_set& s)
{
    return std::any_of(s.begin(), s.end(), [](const blend_area& a) { return a.on; });
}

void dsp_media::osd_blend(const uint8_t* c)
{
    auto refuse = [this](int i, const char* why) {
        char line[120];
        std::snprintf(line, sizeof line, "dsp: OSD blend refused: area %d %s", i + 1, why);
        log(line);
    };
    blend_set set{};
    for (int i = 0; i < BLEND_AREAS; ++i) {
        blend_area& a = set[size_t(i)];
        if (i == 0) {
            a.on = c[6] != 0;
            a.y_addr = ucode::get32(c + 8), a.uv_addr = ucode::get32(c + 12), a.alpha_addr = ucode::get32(c + 16);
            a.w = get16(c + 24), a.h = get16(c + 28), a.x = get16(c + 30), a.y = get16(c + 32);
            a.pitch = a.w;
        } else {
            const uint8_t* b = c + (i == 1 ? 36 : 60);
            a.on = b[0] != 0;
            a.w = get16(b + 2), a.pitch = get16(b + 4), a.h = get16(b + 6), a.x = get16(b + 8), a.y = get16(b + 10);
            a.y_addr = ucode::get32(b + 12), a.uv_addr = ucode::get32(b + 16), a.alpha_addr = ucode::get32(b + 20);
        }
        if (!a.on)
            continue;
        // Chroma comes in pairs of pixels and rows: an odd size or place is taken one smaller.
        a.w &= ~1, a.h &= ~1, a.x &= ~1, a.y &= ~1;
        if (a.w < 2 || a.h < 2 || a.w > BLEND_MAX || a.h > BLEND_MAX || a.pitch < a.w) {
            refuse(i, "sizes or pitch out of range");
            return;
        }
        const uint32_t ylen = plane_len(a.h, a.w, a.pitch), clen = plane_len(a.h / 2, a.w, a.pitch);
        if (!dsp_dram(a.y_addr, ylen) || !dsp_dram(a.uv_addr, clen) || (a.alpha_addr && !dsp_dram(a.alpha_addr, ylen))) {
            refuse(i, "planes outside DRAM");
            return;
        }
    }
    (c[7] ? blend_still : blend_video) = set;
    char line[120];
    std::snprintf(line, sizeof line, "dsp: OSD blend %s: %d areas", c[7] ? "stills" : "video",
                  int(std::count_if(set.begin(), set.end(), [](const blend_area& a) { return a.on; })));
    log(line);
}

void blend_areas(dsp_picture& pic, const dsp_media::blend_set& areas)
{
    for (const dsp_media::blend_area& a : areas) {
        if (!a.on || a.x >= pic.w || a.y >= pic.h)
            continue;
        const uint8_t* ys = dsp_dram(a.y_addr, plane_len(a.h, a.w, a.pitch));
        const uint8_t* uvs = dsp_dram(a.uv_addr, plane_len(a.h / 2, a.w, a.pitch));
        const uint8_t* al = a.alpha_addr ? dsp_dram(a.alpha_addr, plane_len(a.h, a.w, a.pitch)) : nullptr;
        if (!ys || !uvs || (a.alpha_addr && !al))
            continue;
        const int w = std::min(a.w, pic.w - a.x), h = std::min(a.h, pic.h - a.y);
        for (int r = 0; r < h; ++r) {
            const uint8_t* src = ys + size_t(r) * size_t(a.pitch);
            const uint8_t* alpha = al ? al + size_t(r) * size_t(a.pitch) : nullptr;
            uint8_t* dst = pic.y.data() + size_t(a.y + r) * size_t(pic.w) + size_t(a.x);
            for (int x = 0; x < w; ++x)
                dst[x] = alpha ? mix(src[x], dst[x], alpha[x]) : src[x];
        }
        const int cw = pic.w / 2;
        for (int r = 0; r < h / 2; ++r) {
            const uint8_t* src = uvs + size_t(r) * size_t(a.pitch);
            const uint8_t* alpha = al ? al + size_t(2 * r) * size_t(a.pitch) : nullptr;
            const size_t at = size_t(a.y / 2 + r) * size_t(cw) + size_t(a.x / 2);
            for (int x = 0; x < w / 2; ++x) {
                const uint32_t k = alpha ? alpha[2 * x] : 255u;
                pic.u[at + size_t(x)] = mix(src[2 * x], pic.u[at + size_t(x)], k);
                pic.v[at + size_t(x)] = mix(src[2 * x + 1], pic.v[at + size_t(x)], k);
            }
        }
    }
}

} // namespace sim
