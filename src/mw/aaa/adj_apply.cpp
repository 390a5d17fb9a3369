// The ADJ tables applied by exposure and white balance: noise filters, sharpening, black level and
// the RGB-to-YUV set-up by the AGC index; knee, gamma and saturation by the EV index; the colour
// matrix by the white-balance gains. Video settings go to the image pipeline each frame, through
// its 3A result record where it has a slot and through its setters otherwise; the still variants
// use the setters once before a capture.
#include <algorithm>
#include <cstring>

#include "src/comsvc/printk.h"
#include "src/mw/aaa/adj.h"
#include "src/mw/image/img_api.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

img_state_t& S() { return img_state(); }
adj_state_t& A() { return adj_state(); }

// Strength scales (Q10) by frame rate and sensor mode: groups of two (sharpening) and three (CFA)
// for 120 fps in mode 1, then mode 0, then 60 fps and 30 fps alike.
constexpr uint16_t SHARP_SCALES[12] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};
constexpr uint16_t CFA_SCALES[18] = {1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024,
                                     1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024};

std::span<const uint8_t, ADJ_NOISE_ROW> noise_row(const adj_table_t* t, unsigned r)
{
    return std::span<const uint8_t, ADJ_NOISE_ROW>(t->bytes + ADJ_OFF_NOISE + r * ADJ_NOISE_ROW, ADJ_NOISE_ROW);
}
const uint8_t* tone_row(const adj_table_t* t, unsigned r) { return t->bytes + ADJ_OFF_TONE + r * ADJ_TONE_ROW; }
adj_color_t color_row(const adj_table_t* t, unsigned r)
{
    return adj_color_from_bytes(
        std::span<const uint8_t, ADJ_COLOR_ROW>(t->bytes + ADJ_OFF_COLOR + r * ADJ_COLOR_ROW, ADJ_COLOR_ROW));
}

img_tone_curve_t curve_at(const adj_table_t* t, size_t off)
{
    img_tone_curve_t c{};
    const uint8_t* b = t->bytes + off;
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        c.r[i] = uint16_t(b[2 * i] | b[2 * i + 1] << 8);
        c.g[i] = uint16_t(b[512 + 2 * i] | b[512 + 2 * i + 1] << 8);
        c.b[i] = uint16_t(b[1024 + 2 * i] | b[1024 + 2 * i + 1] << 8);
    }
    std::memcpy(c.tail, b + 1536, 4);
    return c;
}

// (f x b + (step - f) x a) / step, truncating.
int32_t mix(int32_t a, int32_t b, int32_t f, int32_t step) { return (f * b + (step - f) * a) / step; }

uint16_t scaled(uint32_t v, uint16_t scale) { return uint16_t(v * scale / 1024); }

// The row number a flash picture takes and whether this picture is one.
bool flash_picture() { return A().scene_flag == 254; }

// The tone curve the pipeline blends by its contrast level: the preset of the current kind.
img_tone_curve_t base_tone() { return S().cur_kind == IMG_KIND_STILL ? img_cb_tone(IMG_CB_STILL_TONE) : S().tone_preset; }

// A smoothed value stepped towards its target: by down[i] when above it by more than over[i] (the
// last bound is the hysteresis), by up[i] when below by more than under[i].
int32_t slew(int32_t value, int32_t target, int32_t* hysteresis)
{
    static constexpr int32_t DOWN[3] = {6, 3, 2}, OVER[3] = {150, 100, 50};
    static constexpr int32_t UP[3] = {8, 4, 2}, UNDER[3] = {120, 80, 40};
    const int32_t d = value - target;
    int32_t move = 0;
    if (d > 0)
        move = d > OVER[0] ? -DOWN[0] : d > OVER[1] ? -DOWN[1] : d > OVER[2] ? -DOWN[2] : d > *hysteresis ? -1 : 0;
    else if (d < 0)
        move = -d > UNDER[0] ? UP[0] : -d > UNDER[1] ? UP[1] : -d > UNDER[2] ? UP[2] : -d > *hysteresis ? 1 : 0;
    *hysteresis = move ? 6 : 12;
    return std::clamp(value + move, 0, 255);
}

// One half of the automatic tone: the target from the histogram over the part's range between the
// row's low, base and high bytes, and the smoothed value moved towards it.
int32_t auto_part(const adj_auto_tone_cfg_t& c, const uint8_t* row, size_t lo_byte, int32_t base, int32_t* smoothed,
                  int32_t* hysteresis)
{
    if (c.enable != 1) {
        *smoothed = base;
        return base;
    }
    const int32_t h = int32_t(adj_hist_sum(c.lo, c.hi));
    const int32_t t0 = c.t0, t2 = c.t2, t3 = c.t3;
    const int32_t t1 = std::min<int32_t>(c.t1, t2);
    int32_t target = base;
    if (t0 < h && h < t1)
        target = row[lo_byte] + (h - t0) * (row[lo_byte + 1] - row[lo_byte]) / (t1 - t0);
    else if (t2 < h && h < t3)
        target = row[lo_byte + 1] + (h - t2) * (row[lo_byte + 2] - row[lo_byte + 1]) / (t3 - t2);
    *smoothed = slew(*smoothed, target, hysteresis);
    return *smoothed;
}

// Tone of one table: interpolated (or the flash row), the two curves into the pipeline, knee and
// gamma, the pipeline's tone curve re-sent when the gamma moved.
void apply_tone(const adj_table_t* t, uint16_t ev_index, bool flash)
{
    adj_state_t& a = A();
    if (flash)
        std::memcpy(a.tone_row, tone_row(t, adj_tone_rows_in_use(*t) - 1), ADJ_TONE_ROW);
    else
        adj_interp_tone(ev_index, t, a.tone_row);
    S().tone_low = curve_at(t, ADJ_OFF_CURVE1);
    S().tone_high = curve_at(t, ADJ_OFF_CURVE2);
    if (t == &adj_table(ADJ_KIND_STILL))
        a.still_sat = a.tone_row[ADJ_T_SATURATION];
    else
        a.video_sat_target = a.tone_row[ADJ_T_SATURATION];
    int32_t knee = a.tone_row[ADJ_T_KNEE], gamma = a.tone_row[ADJ_T_GAMMA];
    adj_auto_tone(a.tone_row, &knee, &gamma);
    if (a.knee_override)
        knee = 128;
    if (a.gamma_override)
        gamma = 128;
    if (gamma != S().scene_contrast[ADJ_T_GAMMA] || a.force_apply) {
        img_aaa_result_t& res = img_aaa_result();
        res.tone = base_tone();
        res.tone_apply = 1;
    }
    if (a.log && (ev_index != a.last_ev_printed || knee != a.last_knee_printed || gamma != a.last_gamma_printed)) {
        printk("------  ev_index : %5d, auto_knee : %5d, gamma_ratio : %5d", ev_index, int(knee), int(gamma));
        a.last_ev_printed = ev_index;
        a.last_knee_printed = knee;
        a.last_gamma_printed = gamma;
    }
    a.tone_row[ADJ_T_KNEE] = uint8_t(knee);
    a.tone_row[ADJ_T_GAMMA] = uint8_t(gamma);
    std::memcpy(S().scene_contrast, a.tone_row, ADJ_TONE_ROW);
}

// The CFA noise filter record: the strength byte kept, the three CFA fields and the level (twice).
void send_cfa(const adj_noise_t& n, uint8_t strength)
{
    const adj_state_t& a = A();
    uint8_t rec[10];
    std::memcpy(rec, S().cfa_nf, sizeof rec);
    rec[0] = strength;
    rec[1] = uint8_t(scaled(n.cfa1, a.cfa_scale[0]));
    rec[2] = uint8_t(scaled(n.cfa2, a.cfa_scale[1]));
    rec[3] = uint8_t(scaled(n.cfa3, a.cfa_scale[2]));
    const uint16_t level = scaled(n.cfa_level, a.cfa_level_scale);
    for (size_t off : {4u, 6u}) {
        rec[off] = uint8_t(level);
        rec[off + 1] = uint8_t(level >> 8);
    }
    img_set_cfa_noise_filter(rec);
}

// The luma sharpness record: the two sharpening strengths and the gradient threshold.
void send_sharpness(const adj_noise_t& n)
{
    const adj_state_t& a = A();
    uint8_t rec[11];
    std::memcpy(rec, S().luma_sharp, sizeof rec);
    rec[7] = uint8_t(scaled(n.sharp1, a.sharp_scale[0]));
    rec[8] = uint8_t(scaled(n.sharp2, a.sharp_scale[1]));
    const uint16_t level = scaled(n.sharp_level, a.sharp_scale[1]);
    rec[9] = uint8_t(level);
    rec[10] = uint8_t(level >> 8);
    img_set_luma_sharpness(rec);
}

} // namespace

void aaa_load_default_block()
{
    adj_take_pipeline_tables();
    // Before the first frame there is no row of this exposure: the pipeline keeps its own.
    if (A().noise_row_ready)
        std::memcpy(S().scene_color, A().noise_row, ADJ_NOISE_ROW);
    A().force_apply = 1;
}

void adj_noise_strength()
{
    ov2710_mode_status_t st{};
    ov2710_get_mode_status(&st);
    const unsigned rate_group = st.current_fps >= 120 ? 0 : st.current_fps >= 60 ? 2 : 4;
    const unsigned g = rate_group + (S().sensor_mode == 1 ? 0 : 1);
    adj_state_t& a = A();
    for (unsigned i = 0; i < 2; i++)
        a.sharp_scale[i] = SHARP_SCALES[2 * g + i];
    for (unsigned i = 0; i < 3; i++)
        a.cfa_scale[i] = CFA_SCALES[3 * g + i];
}

void adj_interp_noise(uint32_t index, const adj_table_t* table, uint8_t out[ADJ_NOISE_ROW])
{
    const uint32_t step = std::max<uint32_t>(A().units_per_row, 1);
    const unsigned n = adj_noise_rows_in_use(*table);
    const std::span<uint8_t, ADJ_NOISE_ROW> o(out, ADJ_NOISE_ROW);
    const uint8_t bw1 = out[ADJ_N_BW1], bw2 = out[ADJ_N_BW2];
    adj_noise_t r;
    if (index == 0) {
        r = adj_noise_from_bytes(noise_row(table, 0));
    } else if (index >= step * (n - 1)) {
        r = adj_noise_from_bytes(noise_row(table, n - 1));
    } else {
        const unsigned i = index / step;
        const int32_t f = int32_t(index - i * step), s = int32_t(step);
        const adj_noise_t a = adj_noise_from_bytes(noise_row(table, i));
        const adj_noise_t b = adj_noise_from_bytes(noise_row(table, i + 1));
        r = {uint8_t(mix(a.cfa1, b.cfa1, f, s)),
             uint8_t(mix(a.cfa2, b.cfa2, f, s)),
             uint8_t(mix(a.cfa3, b.cfa3, f, s)),
             uint16_t(mix(a.cfa_level, b.cfa_level, f, s)),
             uint8_t(mix(a.sharp1, b.sharp1, f, s)),
             uint8_t(mix(a.sharp2, b.sharp2, f, s)),
             uint16_t(mix(a.sharp_level, b.sharp_level, f, s)),
             0,
             0,
             uint8_t(mix(a.bpc, b.bpc, f, s)),
             int16_t(mix(a.black, b.black, f, s)),
             uint8_t(mix(a.yuv1, b.yuv1, f, s)),
             uint8_t(mix(a.yuv2, b.yuv2, f, s))};
    }
    // The resampler bandwidth is not a thing to blend: the output keeps what it had.
    r.bw1 = bw1;
    r.bw2 = bw2;
    adj_noise_to_bytes(r, o);
}

void adj_interp_tone(uint32_t index, const adj_table_t* table, uint8_t out[ADJ_TONE_ROW])
{
    const uint32_t step = std::max<uint32_t>(A().units_per_row, 1);
    const unsigned n = adj_tone_rows_in_use(*table);
    if (index == 0) {
        std::memcpy(out, tone_row(table, 0), ADJ_TONE_ROW);
    } else if (index >= step * (n - 1)) {
        std::memcpy(out, tone_row(table, n - 1), ADJ_TONE_ROW);
    } else {
        const unsigned i = index / step;
        const int32_t f = int32_t(index - i * step);
        const uint8_t* a = tone_row(table, i);
        const uint8_t* b = tone_row(table, i + 1);
        for (size_t k = 0; k < ADJ_TONE_ROW; k++)
            out[k] = uint8_t(mix(a[k], b[k], f, int32_t(step)));
    }
}

void adj_apply_video_noise(uint16_t agc_index, uint8_t table_index)
{
    adj_state_t& a = A();
    adj_noise_strength();
    adj_interp_noise(agc_index, &adj_table(ADJ_KIND_VIDEO), a.noise_row);
    a.noise_row[ADJ_N_BW1] = a.noise_row[ADJ_N_BW2] = 0;
    a.noise_row_ready = 1;
    const adj_noise_t n = adj_noise_from_bytes(std::span<const uint8_t, ADJ_NOISE_ROW>(a.noise_row, ADJ_NOISE_ROW));
    if (a.log && agc_index != a.last_agc_printed) {
        printk("------  agc_index : %5d, %5d%5d%5d%5d  %5d%5d%5d  %5d%5d %5d %5d %5d%5d", agc_index, n.cfa1, n.cfa2,
               n.cfa3, n.cfa_level, n.sharp1, n.sharp2, n.sharp_level, 0, 0, n.bpc, n.black, n.yuv1, n.yuv2);
        a.last_agc_printed = agc_index;
    }
    if (table_index != a.last_table) {
        a.last_table = table_index;
        a.last_bw = a.last_bpc = a.last_black = a.last_yuv = -1;
    }
    send_cfa(n, S().cfa_nf[0]);
    send_sharpness(n);
    const int32_t bw = n.bw1 << 8 | n.bw2;
    if (bw != a.last_bw || a.force_apply) {
        const uint8_t rec[2] = {n.bw1, n.bw2};
        img_set_main_resampler_bw(rec);
        a.last_bw = bw;
    }
    // This pipeline has no bad-pixel correction to set: the strength is kept with the row.
    if (n.bpc != a.last_bpc || a.force_apply)
        a.last_bpc = n.bpc;
    img_aaa_result_t& res = img_aaa_result();
    if (n.black != a.last_black || a.force_apply) {
        std::fill(std::begin(res.black), std::end(res.black), n.black);
        res.black_apply = 1;
        a.last_black = n.black;
    }
    const int32_t yuv = n.yuv1 << 8 | n.yuv2;
    if (yuv != a.last_yuv || a.force_apply) {
        // The pipeline scales its colour adjustment by the row it holds (the saturation byte).
        std::memcpy(S().scene_color, a.noise_row, ADJ_NOISE_ROW);
        res.rgb2yuv = S().rgb2yuv_preset;
        res.rgb2yuv_apply = 1;
        a.last_yuv = yuv;
    }
    a.force_apply = 0;
}

void adj_apply_video_tone(uint16_t ev_index, uint8_t) { apply_tone(&adj_table(ADJ_KIND_VIDEO), ev_index, false); }

void adj_apply_still_tone(uint16_t ev_index)
{
    apply_tone(&adj_table(ADJ_KIND_STILL), ev_index, flash_picture());
}

void adj_auto_tone(const uint8_t row[ADJ_TONE_ROW], int32_t* knee, int32_t* gamma)
{
    adj_state_t& a = A();
    *knee = auto_part(a.auto_knee, row, ADJ_T_KNEE_LO, *knee, &a.knee, &a.hysteresis[0]);
    *gamma = auto_part(a.auto_gamma, row, ADJ_T_GAMMA_LO, *gamma, &a.gamma, &a.hysteresis[1]);
}

void adj_interp_matrix(uint16_t key, uint16_t key0, uint16_t key1, const int16_t m0[9], const int16_t m1[9],
                       int16_t out[9])
{
    const int32_t k = key, k0 = key0, k1 = key1;
    for (unsigned i = 0; i < 9; i++)
        out[i] = k1 == k0 ? m0[i] : int16_t((m0[i] * (k1 - k) + m1[i] * (k - k0)) / (k1 - k0));
}

int adj_color_matrix(int32_t s, const img_wb_gain_t* gains, const adj_table_t* table, img_rgb2rgb_t* m,
                     img_rgb2yuv_t* y)
{
    if (!table || !gains || gains->r == 0 || gains->g == 0 || gains->b == 0) {
        printk("\n------ color control error!!-------\n");
        return -1;
    }
    const uint32_t x = gains->g == 1024 ? gains->r : uint32_t(gains->r) * 1024 / gains->g;
    if (table->bytes[ADJ_OFF_COLOR_ENABLE] != 0) {
        const adj_color_t r0 = color_row(table, 0), r1 = color_row(table, 1), r2 = color_row(table, 2);
        // Each blend is taken only strictly between its two keys, so keys out of order in a loaded
        // table never divide by zero.
        if (x <= r0.key_r)
            std::copy(r0.m, r0.m + 9, m->m);
        else if (x < r1.key_r)
            adj_interp_matrix(uint16_t(x), r0.key_r, r1.key_r, r0.m, r1.m, m->m);
        else if (x == r1.key_r)
            std::copy(r1.m, r1.m + 9, m->m);
        else if (x < r2.key_r)
            adj_interp_matrix(uint16_t(x), r1.key_r, r2.key_r, r1.m, r2.m, m->m);
        else
            std::copy(r2.m, r2.m + 9, m->m);
    }
    s = std::clamp(s, 0, 255);
    const adj_color_t low = color_row(table, ADJ_COLOR_LOW_SAT), high = color_row(table, ADJ_COLOR_HIGH_SAT);
    for (unsigned i = 0; i < 9; i++) {
        const int32_t v = m->m[i];
        if (s < 1)
            m->m[i] = low.m[i];
        else if (s < 128)
            m->m[i] = int16_t((low.m[i] * (128 - s) + v * s) / 128);
        else if (s > 128 && s < 255)
            m->m[i] = int16_t((v * (255 - s) + high.m[i] * (s - 128)) / 127);
        else if (s == 255)
            m->m[i] = high.m[i];
    }
    (void)y; // the RGB-to-YUV set-up goes out as the caller filled it
    return 0;
}

void adj_apply_video_color(const img_wb_gain_t* gains, uint8_t)
{
    adj_state_t& a = A();
    const int32_t d = a.video_sat - a.video_sat_target;
    const int32_t ad = d < 0 ? -d : d;
    const int32_t step = ad > 100 ? 8 : ad > 40 ? 4 : ad > 10 ? 2 : ad > 0 ? 1 : 0;
    a.video_sat = int16_t(std::clamp(a.video_sat + (d > 0 ? -step : step), 0, 255));
    const adj_table_t& t = adj_table(ADJ_KIND_VIDEO);
    img_rgb2rgb_t m = S().rgb2rgb_video;
    img_rgb2yuv_t y = S().rgb2yuv_preset;
    if (adj_color_matrix(a.video_sat, gains, &t, &m, &y) != 0)
        return;
    img_aaa_result_t& res = img_aaa_result();
    const uint8_t enable = t.bytes[ADJ_OFF_COLOR_ENABLE];
    if (enable & 1) {
        res.rgb2rgb = m;
        res.rgb2rgb_apply = 1;
    }
    if (enable & 2) {
        res.rgb2yuv = y;
        res.rgb2yuv_apply = 1;
    }
}

void aaa_apply_still_color(const img_wb_gain_t* gains, int)
{
    img_rgb2rgb_t m = S().rgb2rgb_still;
    img_rgb2yuv_t y = img_cb_rgb2yuv(3);
    if (adj_color_matrix(A().still_sat, gains, &adj_table(ADJ_KIND_STILL), &m, &y) != 0)
        return;
    img_set_rgb_to_rgb(IMG_KIND_STILL, &m);
    img_set_rgb_to_yuv(IMG_KIND_STILL, &y);
}

void aaa_apply_still_params(uint16_t agc_index, img_state_t* state)
{
    const adj_table_t* t = &adj_table(ADJ_KIND_STILL);
    uint8_t row[ADJ_NOISE_ROW];
    std::memcpy(row, A().noise_row, sizeof row);
    if (flash_picture())
        std::memcpy(row, noise_row(t, adj_tone_rows_in_use(*t) - 1).data(), sizeof row);
    else
        adj_interp_noise(agc_index, t, row);
    const adj_noise_t n = adj_noise_from_bytes(std::span<const uint8_t, ADJ_NOISE_ROW>(row, ADJ_NOISE_ROW));
    send_cfa(n, state->cfa_nf[0]);
    send_sharpness(n);
    const uint8_t bw[2] = {n.bw1, n.bw2};
    img_set_main_resampler_bw(bw);
    // No bad-pixel correction on this pipeline: nothing to set for the strength.
    const int16_t black[4] = {n.black, n.black, n.black, n.black};
    img_set_black_level(black);
    const img_rgb2yuv_t yuv = img_cb_rgb2yuv(3);
    img_set_rgb_to_yuv(IMG_KIND_STILL, &yuv);
}

uint8_t adj_get_saturation(const uint8_t row[ADJ_TONE_ROW], int kind, uint8_t)
{
    return kind == ADJ_KIND_STILL ? A().still_sat : row[ADJ_T_SATURATION];
}
