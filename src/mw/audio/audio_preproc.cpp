#include "src/mw/audio/audio_preproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

audio_preproc_t g_pre;
audio_level_t g_level, g_level_plain;
audio_agc_t g_agc;

// The delay line sits on a 256-byte boundary so that its index wraps by masking.
struct filter_state_t {
    alignas(256) std::array<int32_t, 64> line;
    uint32_t index;
};
static_assert(alignof(filter_state_t) == 256);
filter_state_t g_filter;

constexpr std::array<int32_t, 64> full_taps()
{
    std::array<int32_t, 64> t{};
    for (size_t k = 0; k < 32; ++k)
        t[k] = t[63 - k] = AUDIO_VOICE_TAPS_HALF[k];
    return t;
}
constexpr std::array<int32_t, 64> TAPS = full_taps();

constexpr int32_t sat32(int64_t v)
{
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
constexpr uint32_t usat32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xffffffffu)); }
constexpr int16_t low(uint32_t w) { return int16_t(w & 0xffff); }
constexpr uint32_t with_low(uint32_t w, int16_t s) { return (w & 0xffff0000u) | uint16_t(s); }

// Average of two samples as the fixed-point stages form it: each times 32767, summed with
// saturation, the upper half.
constexpr int16_t average(int16_t a, int16_t b) { return int16_t(sat32(int64_t(a) * 32767 + int64_t(b) * 32767) >> 16); }
void average_frame(uint32_t* out, const uint32_t* a, const uint32_t* b)
{
    const uint32_t l = with_low(a[0], average(low(a[0]), low(b[0])));
    const uint32_t r = with_low(a[1], average(low(a[1]), low(b[1])));
    out[0] = l;
    out[1] = r;
}
void copy_frame(uint32_t* out, const uint32_t* in)
{
    if (out != in) {
        out[0] = in[0];
        out[1] = in[1];
    }
}

uint32_t* port_in(const audio_preproc_port_t& p) { return p.in ? *p.in : nullptr; }
uint32_t* port_out(const audio_preproc_port_t& p) { return p.out ? *p.out : nullptr; }

void measure(audio_level_t& r, bool plain)
{
    r.left_power = r.left_peak = r.right_power = r.right_peak = 0;
    if (r.in == nullptr || r.blocks == 0)
        return;
    const uint32_t weight = AUDIO_MEASURE_WEIGHTS[std::min<size_t>(r.blocks, AUDIO_MEASURE_WEIGHTS.size()) - 1];
    for (uint32_t b = 0; b < r.blocks; ++b) {
        const uint32_t* f = r.in + size_t(b) * AUDIO_MEASURE_BLOCK * 2;
        for (unsigned ch = 0; ch < 2; ++ch) {
            uint32_t sum = 0, peak = 0;
            for (uint32_t i = 0; i < AUDIO_MEASURE_BLOCK; ++i) {
                const int32_t x = low(f[2 * i + ch]);
                const uint32_t sq = uint32_t(sat32(2 * int64_t(x) * x));
                peak = std::max(peak, sq);
                sum = usat32(uint64_t(sum) + (sq >> 9));
            }
            // Q15 weight: the 32 x 16 product's upper part, then doubled.
            const uint32_t weighted = uint32_t((uint64_t(sum) * weight) >> 16);
            uint32_t& power = ch == 0 ? r.left_power : r.right_power;
            uint32_t& pk = ch == 0 ? r.left_peak : r.right_peak;
            power = plain ? power + weighted : usat32(uint64_t(power) + usat32(uint64_t(weighted) * 2));
            pk = std::max(pk, peak);
        }
    }
}

uint32_t level_of(const audio_level_t& r)
{
    if (r.mode == 2)
        return usat32(uint64_t(r.left_power / 2) + r.right_power / 2);
    return r.select ? r.left_power : r.right_power;
}

} // namespace

audio_preproc_t& audio_preproc() { return g_pre; }
audio_level_t& audio_preproc_level() { return g_level; }
audio_level_t& audio_preproc_level_plain() { return g_level_plain; }
audio_agc_t& audio_preproc_agc_rec() { return g_agc; }

void audio_preproc_init()
{
    // A new start-up switches every stage off (the record outlives a machine in one program).
    g_pre = audio_preproc_t{};
    acodec_version_fill(&g_pre.version, "1403", "preprocess");
    g_pre.gain_port = {&g_pre.in, &g_pre.out};
    g_pre.out_count = 0;
    g_pre.counter2 = 0;
}

void audio_preproc_adjust_init()
{
    g_pre.adjust_port = {&g_pre.in, &g_pre.out};
    g_pre.out_count = 0;
    g_pre.counter2 = 0;
}

void audio_preproc_filter_init()
{
    g_filter.line.fill(0);
    g_filter.index = 0;
    g_pre.filter_port = {&g_pre.in, &g_pre.out};
}

void audio_preproc_filter()
{
    const uint32_t* in = port_in(g_pre.filter_port);
    uint32_t* out = port_out(g_pre.filter_port);
    if (in == nullptr || out == nullptr)
        return;
    for (uint32_t i = 0; i < g_pre.count; ++i) {
        g_filter.line[g_filter.index] = int32_t(uint32_t(uint16_t(low(in[2 * i]))) << 16);
        int64_t acc = 0;
        for (uint32_t k = 0; k < 64; ++k)
            acc += int64_t(TAPS[k]) * g_filter.line[(g_filter.index - k) & 63];
        const int16_t y = int16_t(sat32(2 * (acc >> 32)) >> 16);
        out[2 * i] = with_low(in[2 * i], y);
        out[2 * i + 1] = with_low(in[2 * i + 1], y);
        g_filter.index = (g_filter.index + 1) & 63;
    }
    g_pre.in_frames = g_pre.count;
}

void audio_preproc_gain()
{
    const uint32_t* in = port_in(g_pre.gain_port);
    uint32_t* out = port_out(g_pre.gain_port);
    if (in == nullptr || out == nullptr)
        return;
    const int32_t gain = int16_t(g_pre.gain);
    for (uint32_t i = 0; i < g_pre.count; ++i)
        out[i] = with_low(in[i], int16_t(sat32(int64_t(2) * low(in[i]) * gain) >> 16));
}

void audio_preproc_double()
{
    const uint32_t* in = port_in(g_pre.gain_port);
    uint32_t* out = port_out(g_pre.gain_port);
    if (in == nullptr || out == nullptr)
        return;
    for (uint32_t i = 0; i < g_pre.count; ++i)
        out[i] = with_low(in[i], audio_sat16(2 * int32_t(low(in[i]))));
}

int32_t audio_preproc_level_db_down(uint32_t power, uint32_t blocks)
{
    constexpr int32_t floor_db = -AUDIO_DBFS_FLOOR;
    if (power == 0 || blocks == 0)
        return floor_db;
    // A sine of amplitude A gives every block the sum A^2 (2 x^2 averaged); the block weights
    // (Q15, doubled) scale the sum of the blocks, so the reference is weighed the same way.
    const uint32_t weight = AUDIO_MEASURE_WEIGHTS[std::min<size_t>(blocks, AUDIO_MEASURE_WEIGHTS.size()) - 1];
    const double full = 32767.0 * 32767.0 * double(blocks) * 2.0 * double(weight) / 65536.0;
    const double down = -10.0 * std::log10(double(power) / full);
    return int32_t(std::clamp<long>(std::lround(down), 0, floor_db));
}

void audio_preproc_measure() { measure(g_level, false); }
void audio_preproc_measure_plain() { measure(g_level_plain, true); }

void audio_preproc_agc()
{
    audio_agc_t& a = g_agc;
    const uint32_t level = level_of(g_level);
    a.last_level = level;
    if (a.quiet) {
        a.hold = a.hold_reload;
        return;
    }
    if (a.hold != 0) {
        --a.hold;
        return;
    }
    if (level > a.upper) {
        a.gain = a.gain <= a.gain_min ? a.gain_min : std::max(a.gain - std::min(a.down_step, a.gain), a.gain_min);
    } else if (level < a.lower) {
        if (level > a.noise)
            a.gain = std::min(usat32(uint64_t(a.gain) + a.up_step), a.gain_max);
    } else if (a.gain > a.nominal) {
        a.gain = std::max(a.gain - std::min(a.down_step, a.gain), a.nominal);
    } else if (a.gain < a.nominal) {
        a.gain = std::min(usat32(uint64_t(a.gain) + a.up_step), a.nominal);
    }
    a.hold = a.hold_reload;
}

void audio_preproc_gate()
{
    audio_agc_t& a = g_agc;
    const uint32_t level = level_of(g_level);
    if (level < a.noise) {
        a.loud_count = 0;
        if (++a.quiet_count >= a.quiet_hold) {
            a.quiet = 1;
            if (a.gain > a.gate_floor)
                --a.gain;
            a.quiet_count = 0;
        }
        return;
    }
    if (!a.quiet)
        return;
    a.quiet_count = 0;
    if (++a.loud_count >= a.loud_hold) {
        ++a.gain;
        // A gain that reached the nominal one ends the quiet state, also one that a control step
        // moved past it meanwhile.
        if (a.gain >= a.nominal)
            a.quiet = 0;
        a.loud_count = 0;
    }
}

void audio_preproc_adjust()
{
    const uint32_t* in = port_in(g_pre.adjust_port);
    uint32_t* out = port_out(g_pre.adjust_port);
    const uint32_t n = g_pre.in_frames, m = g_pre.count;
    if (in == nullptr || out == nullptr || n == 0) {
        g_pre.out_count = 0;
        return;
    }
    const uint32_t every = std::max<uint32_t>(g_pre.interval, 1);
    if (n == m) {
        if (in != out)
            std::memmove(out, in, size_t(n) * 8);
        g_pre.out_count = n;
        return;
    }
    if (n > m) {
        // Forward: one frame copied, then a merge of two and every - 1 copies, and so on; merge j
        // reads input frames 1 + j (every + 1) and the one after it, so only as many merges as the
        // input holds are done.
        const uint32_t fit = n >= 3 ? (n - 3) / (every + 1) + 1 : 0;
        uint32_t merges = std::min(n - m, fit);
        uint32_t i = 0, o = 0;
        copy_frame(out, in);
        ++i, ++o;
        while (merges > 0) {
            average_frame(out + 2 * o, in + 2 * i, in + 2 * (i + 1));
            i += 2, ++o, --merges;
            for (uint32_t c = 0; c + 1 < every && merges > 0; ++c, ++i, ++o)
                copy_frame(out + 2 * o, in + 2 * i);
        }
        for (; i < n; ++i, ++o)
            copy_frame(out + 2 * o, in + 2 * i);
        g_pre.out_count = o;
        return;
    }
    // Backward from the last frame (the output may be the input buffer): the last frame copied,
    // then a frame between the current input frame and the one after it followed by the current
    // frame, every - 1 copies, and so on; insertion j falls between input frames n - 2 - j every
    // and the one after it, so only as many insertions as the input holds are done.
    const uint32_t fit = n >= 2 ? (n - 2) / every + 1 : 0;
    const uint32_t inserts = std::min(m - n, fit);
    uint32_t left = inserts;
    int64_t i = int64_t(n) - 1, o = int64_t(n + inserts) - 1;
    copy_frame(out + 2 * o--, in + 2 * i--);
    while (left > 0) {
        uint32_t mid[2];
        average_frame(mid, in + 2 * i, in + 2 * (i + 1));
        out[2 * o] = mid[0];
        out[2 * o + 1] = mid[1];
        --o, --left;
        copy_frame(out + 2 * o--, in + 2 * i--);
        for (uint32_t c = 1; c < every && left > 0 && i >= 0; ++c)
            copy_frame(out + 2 * o--, in + 2 * i--);
    }
    for (; i >= 0; --i, --o)
        copy_frame(out + 2 * o, in + 2 * i);
    g_pre.out_count = n + inserts;
}
