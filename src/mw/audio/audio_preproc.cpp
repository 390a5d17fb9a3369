#include "src/mw/audio/audio_preproc.h"

#include <cstring>
#include <vector>

namespace {

audio_preproc_t g_pre;

} // namespace

audio_preproc_t& audio_preproc() { return g_pre; }

void audio_preproc_init()
{
    acodec_version_fill(&g_pre.version, "1403", "preprocess");
    g_pre.out_count = 0;
    g_pre.counter2 = 0;
}

void audio_preproc_adjust_init()
{
    g_pre.out_count = 0;
    g_pre.counter2 = 0;
}

void audio_preproc_gain()
{
    if (g_pre.in == nullptr || g_pre.out == nullptr)
        return;
    for (uint32_t i = 0; i < g_pre.count; ++i) {
        const int32_t x = int16_t(g_pre.in[i] & 0xffff);
        const int32_t v = (2 * x * int32_t(int16_t(g_pre.gain))) >> 16;
        g_pre.out[i] = (g_pre.in[i] & 0xffff0000u) | uint16_t(audio_sat16(v));
    }
}

void audio_preproc_adjust()
{
    const uint32_t n = g_pre.in_frames, m = g_pre.count;
    if (g_pre.in == nullptr || g_pre.out == nullptr || n == 0) {
        g_pre.out_count = 0;
        return;
    }
    if (n == m) {
        if (g_pre.in != g_pre.out)
            std::memmove(g_pre.out, g_pre.in, size_t(n) * 8);
        g_pre.out_count = n;
        return;
    }
    // Each output frame j takes input frame j * n / m: the differences spread over the buffer.
    std::vector<uint32_t> src(g_pre.in, g_pre.in + size_t(n) * 2);
    for (uint32_t j = 0; j < m; ++j) {
        const uint32_t i = uint32_t(uint64_t(j) * n / m);
        g_pre.out[2 * j] = src[2 * i];
        g_pre.out[2 * j + 1] = src[2 * i + 1];
    }
    g_pre.out_count = m;
}
