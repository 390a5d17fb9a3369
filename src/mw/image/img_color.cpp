// Colour and tone: the colour preset, picture adjustment, digital effect, colour-correction matrix
// and tone curve turned into the DSP's three colour commands.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "src/mw/image/img_api.h"
#include "src/mw/image/img_kernel.h"

namespace {

// Turns a base matrix or curve plus the user's settings, all held in the shared image state, into
// the values handed to the ik_ calls. A picture or effect setter stores its value first, then
// recomputes matrix and tone curve from the unadjusted base, so repeated changes do not pile up.
// Video and still results are stored apart, beside a "cur" copy of the one applied last. The
// effect is read in both the matrix and the tone path, so a change of effect has to run both.
img_state_t& S() { return img_state(); }

// 2048 cos and 2048 sin of hue -15..15 (2 degrees a step), to the nearest integer.
struct hue_tables_t {
    std::array<int32_t, 31> cos, sin;
};
const hue_tables_t& hue_tables()
{
    // Built once, on first use. Index 15 is hue 0 and holds exactly 2048 and 0; index 0 is -30
    // degrees.
    static const hue_tables_t t = [] {
        hue_tables_t h{};
        for (int i = 0; i < 31; i++) {
            const double a = (i - 15) * 2.0 * M_PI / 180.0;
            h.cos[size_t(i)] = int32_t(std::lround(2048 * std::cos(a)));
            h.sin[size_t(i)] = int32_t(std::lround(2048 * std::sin(a)));
        }
        return h;
    }();
    return t;
}

bool auto_adjust() { return S().enables.auto_adjust != 0; }
// In 64ths, so 64 leaves saturation alone; callers use it only while auto adjustment is on.
uint16_t sat_scale() { return S().scene_color[14]; }

// Steps 2 and 3 of the adjustment: brightness, contrast, saturation and hue over a base.
img_rgb2yuv_t adjust(const img_rgb2yuv_t& base, int b, int c, int s, int h)
{
    b = std::clamp(b, -255, 255);
    // Contrast and saturation are unsigned in the record, so only the upper end needs a limit.
    c = std::min(c, 255);
    s = std::min(s, 255);
    h = std::clamp(h, -15, 15);
    // Saturation is folded into the rotation: hue 15 (30 degrees) at saturation 64 gives cs = 1774
    // * 64 >> 11 = 55 and sn = 32. The chroma pair u = 100, v = 0 then becomes 85 and -50.
    const int32_t cs = (hue_tables().cos[size_t(h + 15)] * s) >> 11;
    const int32_t sn = (hue_tables().sin[size_t(h + 15)] * s) >> 11;
    img_rgb2yuv_t m = base;
    for (unsigned j = 0; j < 3; j++) {
        m.m[j] = int16_t(base.m[j] * c / 64);
        // Both chroma rows are read from the base, as each output needs the two unrotated values.
        const int32_t u = base.m[3 + j];
        const int32_t v = base.m[6 + j];
        m.m[3 + j] = int16_t((cs * u + sn * v) >> 6);
        m.m[6 + j] = int16_t((cs * v - sn * u) >> 6);
    }
    m.y_off = int16_t(base.y_off + b);
    return m;
}

void apply_effect(img_rgb2yuv_t& m, uint8_t effect, bool posterise_changes)
{
    switch (effect) {
    case 1:
        // Only chroma is raised here, by 80/64; the steps of this effect are cut in
        // img_set_tone_curve.
        if (posterise_changes)
            for (unsigned i = 3; i < 9; i++)
                m.m[i] = int16_t(m.m[i] * 80 / 64);
        break;
    case 5:
        for (unsigned i = 3; i < 9; i++)
            m.m[i] = int16_t(m.m[i] * 96 / 64);
        break;
    case 2:
        for (unsigned i = 3; i < 9; i++)
            m.m[i] = 0;
        // With the chroma rows at zero the offsets alone set the colour, so the whole picture gets
        // one tint.
        m.u_off = int16_t(m.u_off - 25);
        m.v_off = int16_t(m.v_off + 25);
        break;
    case 3: {
        // The luma sum must be taken before the signs flip: it sets the offset that lifts the
        // negated luma back up.
        const int32_t ysum = m.m[0] + m.m[1] + m.m[2];
        for (int16_t& v : m.m)
            v = int16_t(-v);
        m.y_off = int16_t(m.y_off + ysum * 145 / 1024);
        break;
    }
    case 4:
        for (unsigned i = 3; i < 9; i++)
            m.m[i] = 0;
        break;
    default:
        break;
    }
}

// Starts again from the stored bases, not from the last adjusted matrix. The still's base matrix
// is slot 3, while video uses the selected preset.
void reapply()
{
    if (S().cur_kind == IMG_KIND_STILL) {
        const img_rgb2yuv_t base = img_cb_rgb2yuv(3);
        const img_tone_curve_t tone = img_cb_tone(IMG_CB_STILL_TONE);
        img_apply_color_adjust(IMG_KIND_STILL, &base);
        img_set_tone_curve(IMG_KIND_STILL, &tone);
    } else {
        const img_rgb2yuv_t base = S().rgb2yuv_preset;
        const img_tone_curve_t tone = S().tone_preset;
        img_apply_color_adjust(IMG_KIND_VIDEO, &base);
        img_set_tone_curve(IMG_KIND_VIDEO, &tone);
    }
}

} // namespace

img_rgb2yuv_t img_adjusted_rgb2yuv(const img_rgb2yuv_t& base, const img_picture_adjust_t& adj, uint8_t effect,
                                   uint16_t scale, bool neutral_shortcut)
{
    int s = adj.saturation;
    // Saturation 80 with a scale of 48 becomes 60.
    if (scale != 64)
        s = s * scale / 64;
    img_rgb2yuv_t m = base;
    // At neutral settings adjust() would return the base unchanged, so skipping it only saves
    // work. The flag's visible result is the chroma gain of effect 1, which it also switches on
    // below.
    if (!(neutral_shortcut && adj.brightness == 0 && adj.contrast == 64 && s == 64 && adj.hue == 0))
        m = adjust(base, adj.brightness, adj.contrast, s, adj.hue);
    apply_effect(m, effect, neutral_shortcut);
    return m;
}

int img_apply_color_adjust(uint8_t kind, const img_rgb2yuv_t* base)
{
    // Sends the matrix whichever kind is live; the kind only picks where it is stored.
    const img_rgb2yuv_t m =
        img_adjusted_rgb2yuv(*base, S().adjust, S().effect, auto_adjust() ? sat_scale() : 64, true);
    (kind == IMG_KIND_STILL ? S().rgb2yuv_still : S().rgb2yuv_video) = m;
    S().rgb2yuv_cur = m;
    return ik_rgb_to_yuv(&m);
}

int img_select_color_preset(uint8_t preset)
{
    // Slots 0 to 2 are the presets; anything above falls back to 0, which also keeps the still's
    // slot 3 from being selected.
    if (preset > 2)
        preset = 0;
    S().color_preset = preset;
    S().rgb2rgb_preset = img_cb_rgb2rgb(preset);
    S().tone_preset = img_cb_tone(preset);
    S().rgb2yuv_preset = img_cb_rgb2yuv(preset);
    S().rgb2rgb_video = S().rgb2rgb_cur = S().rgb2rgb_preset;
    ik_rgb_to_rgb(&S().rgb2rgb_cur);
    const img_rgb2yuv_t base = S().rgb2yuv_preset;
    const img_tone_curve_t tone = S().tone_preset;
    img_apply_color_adjust(IMG_KIND_VIDEO, &base);
    img_set_tone_curve(IMG_KIND_VIDEO, &tone);
    return 0;
}

int img_set_rgb_to_rgb(uint8_t kind, const img_rgb2rgb_t* m)
{
    (kind == IMG_KIND_STILL ? S().rgb2rgb_still : S().rgb2rgb_video) = *m;
    S().rgb2rgb_cur = *m;
    return ik_rgb_to_rgb(m);
}

int img_set_tint_step(int32_t step)
{
    S().tint_step = step;
    // Works on a copy, so rgb2rgb_cur stays untinted and steps do not add up. Step 10 turns an
    // entry of 256 into 281 in the first group and 231 in the second; step 0 changes nothing.
    img_rgb2rgb_t m = S().rgb2rgb_cur;
    for (unsigned i : {0u, 3u, 6u})
        m.m[i] = int16_t(m.m[i] * (1024 + 10 * step) / 1024);
    for (unsigned i : {2u, 5u, 8u})
        m.m[i] = int16_t(m.m[i] * (1024 - 10 * step) / 1024);
    return ik_rgb_to_rgb(&m);
}

int img_set_rgb_to_yuv(uint8_t kind, const img_rgb2yuv_t* m)
{
    // The new base is stored for the given kind, but the recomputing below is for the live kind.
    // The matrix is sent only when the two match.
    img_cb_set_rgb2yuv(kind == IMG_KIND_STILL ? 3 : 0, *m);
    const uint8_t cur = S().cur_kind;
    const img_rgb2yuv_t base = img_cb_rgb2yuv(cur == IMG_KIND_STILL ? 3 : 0);
    const bool aa = img_param_block()[PB_ENABLES + 3] != 0;
    const img_rgb2yuv_t adj = img_adjusted_rgb2yuv(base, S().adjust, S().effect, aa ? sat_scale() : 64, false);
    (cur == IMG_KIND_STILL ? S().rgb2yuv_still : S().rgb2yuv_video) = adj;
    const img_tone_curve_t tone = cur == IMG_KIND_STILL ? S().tone_still : S().tone_video;
    img_set_tone_curve(cur, &tone);
    if (kind == cur) {
        S().rgb2yuv_cur = adj;
        return ik_rgb_to_yuv(&adj);
    }
    return 0;
}

namespace {
// Stores one value of the picture adjustment (or the effect), then re-applies.
template <typename T>
int store_and_reapply(T& field, T value)
{
    // Must be stored before reapply(), which reads it from the state. T is deduced from both
    // arguments, so a setter's parameter must have exactly its field's type.
    field = value;
    reapply();
    return 0;
}
} // namespace

// The setters keep values as given; limits are applied in adjust(), so a read of the state can
// show an out-of-range value.
int img_set_picture_adjust(const img_picture_adjust_t* rec) { return store_and_reapply(S().adjust, *rec); }
int img_set_brightness(int16_t v) { return store_and_reapply(S().adjust.brightness, v); }
int img_set_contrast(uint16_t v) { return store_and_reapply(S().adjust.contrast, v); }
int img_set_saturation(uint16_t v) { return store_and_reapply(S().adjust.saturation, v); }
int img_set_hue(int16_t v) { return store_and_reapply(S().adjust.hue, v); }
int img_set_effect(uint8_t effect) { return store_and_reapply(S().effect, effect); }
int img_set_auto_adjust(uint8_t on)
{
    // Takes effect when a matrix or curve is next applied, as nothing is recomputed here.
    S().enables.auto_adjust = on;
    return 0;
}

int img_set_tone_curve(uint8_t kind, const img_tone_curve_t* curve)
{
    img_tone_curve_t t = *curve;
    const unsigned level = S().scene_contrast[12];
    // Level 128 means the curve as given. Below it the low curve is mixed in, above it the high
    // one: at level 64, low 100 and given 200 make 150.
    if (auto_adjust() && level != 128) {
        uint16_t* out[3] = {t.r, t.g, t.b};
        const uint16_t* lo[3] = {S().tone_low.r, S().tone_low.g, S().tone_low.b};
        const uint16_t* hi[3] = {S().tone_high.r, S().tone_high.g, S().tone_high.b};
        for (unsigned c = 0; c < 3; c++) {
            for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
                const int32_t g = out[c][i];
                const int32_t L = int32_t(level);
                if (level == 0)
                    out[c][i] = lo[c][i];
                else if (level >= 255)
                    out[c][i] = hi[c][i];
                else if (level < 128)
                    out[c][i] = uint16_t((lo[c][i] * (128 - L) + g * L) / 128);
                else
                    out[c][i] = uint16_t((g * (256 - L) + hi[c][i] * (L - 128)) / 128);
            }
        }
    }
    if (S().effect == 1) {
        for (uint16_t* tab : {t.r, t.g, t.b})
            for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++)
                tab[i] = tab[i & ~3u];
    }
    (kind == IMG_KIND_STILL ? S().tone_still : S().tone_video) = t;
    S().tone_cur = t;
    return ik_tone_curve(&t);
}
