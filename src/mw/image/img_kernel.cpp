/*
 * Turns image settings into DSP commands and answers -1 when the operation mode or DSP status does
 * not admit them. The gate_ helpers make those state checks; a setter typically passes one, packs
 * its record on the stack and returns the result of the dsp_cmd_ sender. The statistics calls
 * instead share video_cfg: the defaults and the AE and AF setups fill it, ik_stat_enable switches
 * on what was set up, and ik_read_stat copies a result block out of DRAM.
 */
#include "src/mw/image/img_kernel.h"

#include <bit>
#include <cstring>

#include "sim/soc/regs.h"
#include "src/comsvc/cpu_support.h"
#include "src/comsvc/printk.h"
#include "src/iav/dsp_boot.h"
#include "src/iav/dsp_tune_cmds.h"
#include "src/iav/iav_api.h"
#include "src/iav/iav_msg.h"
#include "src/iav/iav_obj.h"

namespace {

// Kept between calls, so a setup made while statistics are off is still there when ik_stat_enable
// sends it. AE and AF share its aaa_data_obj, where the last setup wins.
ik_stat_cfg_t video_cfg;

uint8_t dsp_status()
{
    uint8_t s[2] = {};
    iav_get_dsp_status(s);
    return s[0];
}
bool default_phase() { return dsp_default_cmd_mode() == 1; }
// M: operation mode 0 or 5, or the default-command phase.
bool gate_m()
{
    const uint32_t m = iav_get_operation_mode();
    return m == 0 || m == 5 || default_phase();
}
// M0: operation mode 0, or the default-command phase.
bool gate_m0() { return iav_get_operation_mode() == 0 || default_phase(); }
bool gate_s1() { return dsp_status() == 1; }

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The rgb-to-yuv record as the sender reads it: twelve little-endian 16-bit fields.
int send_rgb_to_yuv(const img_rgb2yuv_t* m)
{
    uint8_t rec[24];
    for (unsigned i = 0; i < 9; i++) {
        // Each coefficient becomes a 13-bit two's complement field, low byte first: -1 is packed
        // as 8191 (0x1fff) and stored as ff 1f.
        const uint16_t v = ik_pack_signed(m->m[i], 13);
        rec[2 * i] = uint8_t(v);
        rec[2 * i + 1] = uint8_t(v >> 8);
    }
    // The offset fields are narrower: y at 12 bits turns -1023 into 3073 (0xc01), u and v at 10
    // bits turn -255 into 769 (0x301). Packing does not check that a value fits.
    const uint16_t offs[3] = {ik_pack_signed(m->y_off, 12), ik_pack_signed(m->u_off, 10),
                              ik_pack_signed(m->v_off, 10)};
    for (unsigned i = 0; i < 3; i++) {
        rec[18 + 2 * i] = uint8_t(offs[i]);
        rec[19 + 2 * i] = uint8_t(offs[i] >> 8);
    }
    return dsp_cmd_rgb_to_yuv_setup(rec);
}

// Tiles and enables go out together, so a change to AE alone also repeats the stored AF and
// histogram settings.
int send_stat(const ik_stat_cfg_t& c)
{
    const dsp_aaa_enable_t en{.ae_awb_enb = c.ae_awb_enb, .af_enb = c.af_enb, .histogram_enb = c.hist_enb};
    return dsp_cmd_aaa_statistics_setup(&c.stat, &en);
}

// The RGB shift that keeps a tile's sum of 14-bit values inside 16 bits: the power of two of
// the tile's area (the statistics' mean is then sum << shift / area, as the tile values read it).
uint16_t area_shift(uint32_t w, uint32_t h)
{
    // 64 x 64 is 4096, bit_width gives 13 and the shift is 12, so a full-scale sum of 4096 x 16383
    // comes down to 16383. For 90 x 96 (8640) the shift is 13 and the result 17278: rounding down
    // to a power of two less than doubles the mean. Area 0 gives shift 0.
    const uint32_t area = w * h;
    return area ? uint16_t(std::bit_width(area) - 1) : 0;
}

} // namespace

const ik_stat_cfg_t& ik_stat_video() { return video_cfg; }
void ik_reset() { video_cfg = ik_stat_cfg_t{}; }

int ik_rgb_gain(const dsp_rgb_gain_t* gains) { return gate_m() ? dsp_cmd_rgb_gain_adjustment(gains) : -1; }

int ik_rgb_to_rgb(const img_rgb2rgb_t* m)
{
    if (!gate_m())
        return -1;
    uint8_t rec[18];
    for (unsigned i = 0; i < 9; i++) {
        rec[2 * i] = uint8_t(uint16_t(m->m[i]));
        rec[2 * i + 1] = uint8_t(uint16_t(m->m[i]) >> 8);
    }
    return dsp_cmd_rgb_to_rgb_setup(rec);
}

int ik_tone_curve(const img_tone_curve_t* curve)
{
    if (!gate_s1() || !gate_m0())
        return -1;
    uint16_t tables[3 * IMG_TONE_ENTRIES];
    // The sender takes one array with the planes end to end: red, then green, then blue, each
    // IMG_TONE_ENTRIES long.
    std::memcpy(tables, curve->r, sizeof curve->r);
    std::memcpy(tables + IMG_TONE_ENTRIES, curve->g, sizeof curve->g);
    std::memcpy(tables + 2 * IMG_TONE_ENTRIES, curve->b, sizeof curve->b);
    return dsp_cmd_gamma_curve_setup(tables);
}

int ik_rgb_to_yuv(const img_rgb2yuv_t* m)
{
    if (!gate_m())
        return -1;
    for (int16_t v : m->m) {
        if (!in_range(v, -4095, 4095)) {
            printk("Exceed rgb to yuv matrix_value range, please check it's value");
            return -1;
        }
    }
    if (!in_range(m->y_off, -1023, 1023)) {
        printk("Exceed rgb to yuv y_offset value, please check it's value");
        return -1;
    }
    if (!in_range(m->u_off, -255, 255)) {
        printk("Exceed rgb to yuv u_offset value, please check it's value");
        return -1;
    }
    if (!in_range(m->v_off, -255, 255)) {
        printk("Exceed rgb to yuv v_offset value, please check it's value");
        return -1;
    }
    return send_rgb_to_yuv(m);
}

// Skips both the gate and the range checks, so the caller must know that the DSP takes the command
// now and that the values fit their fields.
int ik_rgb_to_yuv_raw(const img_rgb2yuv_t* m) { return send_rgb_to_yuv(m); }

int ik_noise_filter(uint32_t strength)
{
    const uint8_t s = dsp_status();
    // Status 1 allows strengths 0 to 10 and status 2 to 4 up to 0x1ffff; in any other status the
    // limit is 0, so just strength 0 gets past this check.
    const uint32_t limit = s == 1 ? 10 : (s >= 2 && s <= 4 ? 0x1ffff : 0);
    if (strength > limit || !gate_m())
        return -1;
    return dsp_cmd_noise_filter_setup(uint8_t(strength));
}

int ik_luma_sharpen(uint8_t strength) { return strength < 6 && gate_m() ? dsp_cmd_luma_sharpen_setup(strength) : -1; }

int ik_bad_pixel_correct(const dsp_bad_pixel_t* rec) { return gate_m() ? dsp_cmd_bad_pixel_correct_setup(rec) : -1; }

int ik_vignette(const img_vignette_t* v)
{
    if (!gate_m())
        return -1;
    dsp_vignette_t d{.enable = v->enable, .tile_size = v->tile_size, .num_tiles_horizontal = v->cols,
                     .num_tiles_vertical = v->rows, .tile_gain_red = nullptr, .tile_gain_green_even = nullptr,
                     .tile_gain_green_odd = nullptr, .tile_gain_blue = nullptr, .lookup_shift = v->lookup_shift};
    // The order matches v->plane, so index 0 is red, 1 green even, 2 green odd and 3 blue. A zero
    // address for one plane ends the call before anything is sent.
    const uint8_t** planes[4] = {&d.tile_gain_red, &d.tile_gain_green_even, &d.tile_gain_green_odd, &d.tile_gain_blue};
    for (unsigned i = 0; i < 4; i++) {
        if (!v->plane[i])
            return -1;
        *planes[i] = static_cast<const uint8_t*>(dram_virt(v->plane[i]));
    }
    return dsp_cmd_vignette_compensation(&d);
}

int ik_cfa_leakage(const uint8_t* rec)
{
    const uint8_t s = dsp_status();
    return s >= 1 && s <= 4 && gate_m() ? dsp_cmd_cfa_leakage_filter_setup(rec) : -1;
}
int ik_cfa_noise_filter(const uint8_t* rec) { return gate_m() ? dsp_cmd_cfa_noise_filter_setup(rec) : -1; }
int ik_dgain_sat(uint16_t level)
{
    const uint8_t rec[2] = {uint8_t(level), uint8_t(level >> 8)};
    return gate_m() ? dsp_cmd_digital_gain_sat_level(rec) : -1;
}
int ik_chroma_median(uint8_t enable) { return gate_m() ? dsp_cmd_chroma_median_filter_setup(&enable) : -1; }
int ik_luma_dir(uint8_t strength) { return gate_m() ? dsp_cmd_luma_direction_filter_setup(&strength) : -1; }
int ik_luma_sharpness(const uint8_t* rec) { return gate_m() ? dsp_cmd_luma_sharpness_setup(rec) : -1; }
int ik_main_resampler_bw(uint8_t luma, uint8_t chroma)
{
    if (!gate_m())
        return -1;
    if (luma > 20 || chroma > 20) {
        printk("Legal value is 0 - 20");
        return -1;
    }
    return dsp_cmd_main_resampler_bandwidth(luma, chroma);
}

int ik_sensor_input(const uint8_t desc[12])
{
    // There is no gate here. Bytes 0 to 3 fill one field each, and bytes 4 to 11 are copied
    // unchanged into first_line_field.
    dsp_sensor_input_t rec{};
    rec.sensor_id = desc[0];
    rec.field_format = desc[1];
    rec.sensor_resolution = desc[2];
    rec.sensor_pattern = desc[3];
    std::memcpy(rec.first_line_field, desc + 4, 8);
    return dsp_cmd_sensor_input_setup(&rec);
}

// Writes the tile layout but neither the enables nor the setup flags, so ik_stat_enable still
// refuses AE and AF until their own setup calls have run. Nothing is sent.
void ik_stat_defaults()
{
    const uint8_t s = dsp_status();
    if (s > 1)
        return; // the still set is built by the still set-ups
    dsp_aaa_stat_t& t = video_cfg.stat;
    t.ae_awb_tile_num_col = 12;
    t.ae_awb_tile_num_row = 8;
    t.ae_awb_tile_col_start = 0;
    t.ae_awb_tile_row_start = 0;
    t.ae_awb_tile_width = 64;
    t.ae_awb_tile_height = 64;
    t.ae_awb_pix_min_value = 100;
    t.ae_awb_pix_max_value = 16300;
    // A 64 x 64 tile of 14-bit values shifted by 6 wraps a 16-bit sum from a mean of 1024 on:
    // the shift follows the tile's area so a full-scale tile still fits.
    t.ae_awb_tile_rgb_shift = area_shift(t.ae_awb_tile_width, t.ae_awb_tile_height);
    t.ae_awb_tile_y_shift = 6;
    t.ae_awb_tile_min_max_shift = 0;
    t.af_tile_num_col = 8;
    t.af_tile_num_row = 5;
    t.af_tile_col_start = 0;
    t.af_tile_row_start = 0;
    t.af_tile_width = 90;
    t.af_tile_height = 96;
    t.af_tile_active_width = 90;
    t.af_tile_active_height = 96;
    t.af_tile_focus_value_shift = 7;
    t.af_tile_y_shift = 12;
    if (s == 1)
        t.af_tile_strength = 1;
    video_cfg.tile_count = 96;
    video_cfg.af_tile_count = 40;
}

int ik_ae_stat_setup(const img_aaa_tile_t* tile, int32_t stat_obj, uint32_t buf_len)
{
    // The buffer must be a nonzero whole number of statistics blocks. All checks come before the
    // first write, so a refused call leaves video_cfg as it was.
    if (dsp_status() >= 2 || buf_len == 0 || buf_len % IMG_STAT_BLOCK != 0 || tile->cols > 12 || tile->rows > 8 ||
        !gate_m0())
        return -1;
    dsp_aaa_stat_t& t = video_cfg.stat;
    t.ae_awb_tile_num_col = tile->cols;
    t.ae_awb_tile_num_row = tile->rows;
    t.ae_awb_tile_col_start = tile->col_start;
    t.ae_awb_tile_row_start = tile->row_start;
    t.ae_awb_tile_width = tile->tile_width;
    t.ae_awb_tile_height = tile->tile_height;
    t.ae_awb_pix_min_value = tile->pix_min;
    t.ae_awb_pix_max_value = tile->pix_max;
    t.ae_awb_tile_rgb_shift = tile->rgb_shift;
    t.ae_awb_tile_y_shift = tile->y_shift;
    t.ae_awb_tile_min_max_shift = tile->min_max_shift;
    t.aaa_data_obj = stat_obj;
    video_cfg.tile_count = uint32_t(tile->cols) * tile->rows;
    // This flag is what ik_stat_enable asks for. The new tiles are sent now only if AE is already
    // on; otherwise they wait in video_cfg and the call returns 0.
    video_cfg.ae_setup = 1;
    return video_cfg.ae_awb_enb ? send_stat(video_cfg) : 0;
}

// Columns are limited only through the product: 8 x 5 gives 40 and passes, 8 x 6 gives 48 and is
// refused, 40 x 1 passes.
int ik_af_stat_setup(const img_af_tile_t* tile, int32_t stat_obj, uint32_t buf_len)
{
    // The block holds 40 AF tiles.
    if (dsp_status() >= 2 || buf_len == 0 || buf_len % IMG_STAT_BLOCK != 0 || tile->rows > 8 ||
        uint32_t(tile->cols) * tile->rows > 40 || !gate_m0())
        return -1;
    dsp_aaa_stat_t& t = video_cfg.stat;
    t.af_tile_num_col = tile->cols;
    t.af_tile_num_row = tile->rows;
    t.af_tile_col_start = tile->col_start;
    t.af_tile_row_start = tile->row_start;
    t.af_tile_width = tile->tile_width;
    t.af_tile_height = tile->tile_height;
    t.af_tile_active_width = tile->active_width;
    t.af_tile_active_height = tile->active_height;
    t.af_tile_focus_value_shift = tile->focus_shift;
    t.af_tile_y_shift = tile->y_shift;
    t.af_tile_strength = tile->strength;
    t.aaa_data_obj = stat_obj;
    video_cfg.af_tile_count = uint32_t(tile->cols) * tile->rows;
    video_cfg.af_setup = 1;
    return video_cfg.af_enb ? send_stat(video_cfg) : 0;
}

int ik_stat_enable(uint8_t ae_awb, uint8_t af, uint8_t hist)
{
    if (dsp_status() > 1) {
        printk("WARNING!! The aaa sc is already enabled");
        return 0;
    }
    // AE without a setup is left off silently, AF with a message, and the histogram needs no
    // setup. The command goes out even with all three at 0, which is how statistics are switched
    // off.
    video_cfg.ae_awb_enb = ae_awb && video_cfg.ae_setup ? 1 : 0;
    if (af && !video_cfg.af_setup) {
        printk("ERR: af statistics info is not setup, so af can not be enabled");
        af = 0;
    }
    video_cfg.af_enb = af ? 1 : 0;
    video_cfg.hist_enb = hist ? 1 : 0;
    return send_stat(video_cfg);
}

int ik_stat_debug(const uint8_t debug[80], uint8_t af_on)
{
    if (!gate_s1() || !gate_m0())
        return -1;
    dsp_aaa_stat_debug_t d{};
    d.ae_awb_enb = video_cfg.ae_awb_enb;
    d.histogram_enb = video_cfg.hist_enb;
    d.af_enb = af_on;
    d.stat = video_cfg.stat;
    for (unsigned f = 0; f < 2; f++) {
        // Two 30-byte filter blocks start at 0 and 30, two 8-byte groups at 60 and 68, and one
        // 16-bit threshold per filter sits at 76 and 78. For filter 1 the gains therefore start at
        // 34 and the shifts at 48.
        const uint8_t* p = debug + 30 * f;
        dsp_af_filter_t& o = d.filter[f];
        o.mode = p[0];
        o.stage1_enb = p[1];
        o.stage2_enb = p[2];
        o.stage3_enb = p[3];
        auto rd = [&](size_t off) { return uint16_t(debug[off] | debug[off + 1] << 8); };
        for (unsigned i = 0; i < 7; i++)
            o.gain[i] = rd(30 * f + 4 + 2 * i);
        for (unsigned i = 0; i < 4; i++)
            o.shift[i] = rd(30 * f + 18 + 2 * i);
        o.bias_off = rd(30 * f + 26);
        o.vertical_thresh = rd(30 * f + 28);
        o.fv_horizontal_shift = rd(60 + 8 * f);
        o.fv_vertical_shift = rd(62 + 8 * f);
        o.fv_horizontal_weight = rd(64 + 8 * f);
        o.fv_vertical_weight = rd(66 + 8 * f);
        o.horizontal_thresh = rd(76 + 2 * f);
    }
    return dsp_cmd_aaa_statistics_debug(&d);
}

int ik_read_stat(std::span<uint8_t, IMG_STAT_BLOCK> out, int32_t stat_obj)
{
    const uint32_t addr = iav_enc_copy().aaa_data_fifo;
    if (addr == 0 || stat_obj <= 0)
        return -1;
    // Only a block that lies whole inside the statistics FIFO is read.
    const uint32_t start = iavobj_get_bits_start(stat_obj);
    const uint32_t limit = iavobj_get_bits_limit(stat_obj);
    // The limit is the address of the last byte, so the block may start at most at limit + 1 -
    // 2560: with limit 8191 that is 5632, covering 5632 to 8191. Testing the limit against the
    // block size first keeps the unsigned subtraction from wrapping for a small limit.
    if (start == 0 || addr < start || limit < IMG_STAT_BLOCK || addr > limit + 1 - IMG_STAT_BLOCK)
        return -1;
    const auto* src = static_cast<const uint8_t*>(dram_virt(addr));
    if (!src)
        return -1;
    // The DSP writes this memory without going through the CPU's cache, so cached lines are
    // dropped before the copy; otherwise old statistics could be returned.
    inv_d_cache_region(src, IMG_STAT_BLOCK);
    std::memcpy(out.data(), src, IMG_STAT_BLOCK);
    return 0;
}

// Sends no command. Tiles and setup flags stay, so ik_stat_enable can switch the statistics on
// again without new setups.
void ik_aaa_stat_disable()
{
    video_cfg.ae_awb_enb = 0;
    video_cfg.af_enb = 0;
    video_cfg.hist_enb = 0;
}

int ik_turbo_enable(uint8_t mask) { return gate_s1() && gate_m0() ? dsp_cmd_enable_no_delay(mask) : -1; }
int ik_turbo_disable(uint8_t mask) { return gate_s1() && gate_m0() ? dsp_cmd_disable_no_delay(mask) : -1; }

int ik_turbo_bayer(uint32_t pattern)
{
    // Needs operation mode 0 itself: unlike gate_m0, the default-command phase does not open this
    // slot or the white balance one.
    return gate_s1() && iav_get_operation_mode() == 0 ? dsp_no_delay_bayer_pattern(&pattern) : -1;
}

int ik_turbo_wb_gain(const dsp_rgb_gain_t* gains)
{
    if (!gate_s1() || iav_get_operation_mode() != 0)
        return -1;
    const uint32_t w[4] = {gains->r_gain, gains->g_even_gain, gains->g_odd_gain, gains->b_gain};
    return dsp_no_delay_wb_gain(w);
}
