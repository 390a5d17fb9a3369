/*
 * Owns the static state record, the 3A result, the small statics and the four tuning blocks, and
 * hands out live references to them. img_state_reset builds the power-on contents and re-arms the
 * loaders, each of which may then overwrite its block once. img_state_defaults comes after that
 * and copies parameter block fields into the state record, so a block loaded later does not reach
 * those fields by itself. Colour block entries take another path: the img_cb_ accessors read them
 * from the block on each call.
 */
#include "src/mw/image/img_state.h"

#include <array>
#include <cstring>

#include "src/mw/image/img_api.h"
#include "src/mw/image/img_still_seq.h"

namespace {

img_state_t g_state;
img_aaa_result_t g_result;
img_statics_t g_statics;
std::array<uint8_t, IMG_PARAM_BLOCK_SIZE> g_param;
std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> g_color;
std::array<uint8_t, IMG_ADJ_BLOCK_SIZE> g_adj;
std::array<uint8_t, IMG_ADJ2_BLOCK_SIZE> g_adj2;
// Each tuning block may be replaced once.
bool g_param_loaded, g_color_loaded, g_adj_loaded, g_adj2_loaded, g_hooks_registered;

// Behind the parameter block: the default AE table configuration and statistics debug record.
constexpr img_ae_table_cfg_t DEFAULT_AE_CFG = {{1, 0, 0, 1}, {24, 24, 24, 24}, {15, 0, 5, 0}, 0, {0, 0, 0}};
// Signed 16-bit values are spelled out low byte first: the pair uint8_t(-55), 0xff is 0xffc9,
// which is -55, and 0xdc, 1 is 476.
constexpr uint8_t DEFAULT_STAT_DEBUG[80] = {
    0, 0, 1, 0,                                                          // filter 1 mode, stages
    200, 0, 0, 0, 0, 0, 0, 0, uint8_t(-55), 0xff, 0, 0, 0, 0,           // gains
    6, 0, 0, 0, 0, 0, 0, 0,                                              // shifts
    0, 0, 0, 0,                                                          // bias, v thresh
    0, 1, 1, 1,                                                          // filter 2 mode, stages
    188, 0, 0xdc, 1, 0x15, 0xff, 0x77, 1, 0x48, 0xff, 0x14, 1, 0x32, 0xff, // gains
    7, 0, 2, 0, 2, 0, 0, 0,                                              // shifts
    0, 0, 0, 0,                                                          // bias, v thresh
    8, 0, 8, 0, 168, 0, 87, 0,                                           // fv1
    8, 0, 8, 0, 123, 0, 132, 0,                                          // fv2
    0, 0, 0, 0,                                                          // h thresholds
};
static_assert(sizeof DEFAULT_STAT_DEBUG == 80);

// Each row adds up to 1024, unity in Q10, so a neutral grey stays neutral: 1259 - 392 + 157 =
// 1024. The last row of RGB2RGB_B comes to 1025.
constexpr img_rgb2rgb_t RGB2RGB_A = {{1259, -392, 157, -421, 1827, -382, -28, -478, 1530}};
constexpr img_rgb2rgb_t RGB2RGB_B = {{2075, -1297, 246, -421, 1827, -382, -296, -697, 2018}};
// The luma row adds up to 879, so in Q10 a white of 255 lands at about 16 + 255 * 879 / 1024 =
// 235. The full-range matrix below has a luma row of 1024 and no luma offset.
constexpr img_rgb2yuv_t YUV_709_LIMITED = {{187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, 128, 128};
constexpr img_rgb2yuv_t YUV_601_FULL = {{306, 601, 117, -173, -339, 512, 512, -429, -83}, 0, 128, 128};
constexpr img_rgb2yuv_t BT709 = {{218, 732, 74, -120, -403, 523, 523, -475, -48}, 16, 128, 128};

// All three channels share one straight line clamped at 1023. With step 20 entry 51 is 1020 and
// entry 52 is already clamped; with step 19 the clamp starts at entry 54. The last entry is forced
// to 1023 so that a small step would still end at full scale.
img_tone_curve_t ramp(unsigned step)
{
    img_tone_curve_t t{};
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        const uint16_t v = uint16_t(std::min(1023u, i * step));
        t.r[i] = t.g[i] = t.b[i] = i == IMG_TONE_ENTRIES - 1 ? 1023 : v;
    }
    return t;
}

// Copies bytes because a record may sit at an offset its type is not aligned for. There is no
// bounds check: off + sizeof rec must lie within b, and T must be trivially copyable.
template <typename T>
void put_rec(std::span<uint8_t> b, size_t off, const T& rec)
{
    std::memcpy(b.data() + off, &rec, sizeof rec);
}
template <typename T>
T get_rec(std::span<const uint8_t> b, size_t off)
{
    T rec;
    std::memcpy(&rec, b.data() + off, sizeof rec);
    return rec;
}

void param_defaults()
{
    // Fields not set below stay 0, among them the AE weights, the AF zone record and PB_WB_REF2.
    g_param.fill(0);
    std::span<uint8_t> p(g_param);
    p[PB_AE_CTRL0] = 1;
    // AE, AWB and ADJ run from the start; the lens has a fixed focus, so AF stays off.
    const uint8_t enables[8] = {1, 1, 0, 1, 0, 7, 1, 0};
    // The bytes follow the order of img_aaa_enables_t, so awb_mode becomes 7 and af_mode 1 once
    // img_state_defaults copies them.
    std::memcpy(p.data() + PB_ENABLES, enables, 8);
    img_put16(p, PB_EV_LIMIT, 1000);
    p[PB_WB_REF01] = 0;
    p[PB_WB_REF01 + 1] = 154;
    img_put16(p, PB_WB_LIMITS, 0);
    img_put16(p, PB_WB_LIMITS + 2, 221);
    img_put16(p, PB_INIT_EV, 88);
    put_rec(p, PB_WB_VIDEO, img_wb_gain_t{1750, 1024, 1400});
    put_rec(p, PB_WB_STILL, img_wb_gain_t{1750, 1024, 1400});
    put_rec(p, PB_WB_REF_GAINS, img_wb_gain_t{1212, 1024, 942});
    p[PB_EIS_ADC_RATE] = 1;
    p[PB_EIS_ADC_RATE_G8] = 5;
    p[PB_EIS_SKIP1] = 0;
    p[PB_EIS_SKIP2] = 3;
}

void color_defaults()
{
    // The white-balance calibration record and the block's tail are not filled afterwards and stay
    // zero.
    g_color.fill(0);
    std::span<uint8_t> c(g_color);
    const img_rgb2rgb_t rgb[4] = {RGB2RGB_A, RGB2RGB_B, RGB2RGB_A, RGB2RGB_A};
    // Entry 3 is the still curve, IMG_CB_STILL_TONE.
    const img_tone_curve_t tone[4] = {ramp(20), ramp(19), ramp(20), ramp(19)};
    const img_rgb2yuv_t yuv[4] = {YUV_709_LIMITED, YUV_601_FULL, YUV_709_LIMITED, YUV_601_FULL};
    for (unsigned i = 0; i < 4; i++) {
        put_rec(c, CB_RGB2RGB + i * sizeof(img_rgb2rgb_t), rgb[i]);
        put_rec(c, CB_TONE + i * sizeof(img_tone_curve_t), tone[i]);
        put_rec(c, CB_RGB2YUV + i * sizeof(img_rgb2yuv_t), yuv[i]);
    }
}

} // namespace

img_state_t& img_state() { return g_state; }
img_aaa_result_t& img_aaa_result() { return g_result; }
img_statics_t& img_statics() { return g_statics; }
std::span<uint8_t, IMG_PARAM_BLOCK_SIZE> img_param_block() { return g_param; }
std::span<uint8_t, IMG_COLOR_BLOCK_SIZE> img_color_block() { return g_color; }
std::span<uint8_t, IMG_ADJ_BLOCK_SIZE> img_adj_block() { return g_adj; }
std::span<uint8_t, IMG_ADJ2_BLOCK_SIZE> img_adj2_block() { return g_adj2; }

// The index wraps instead of being refused: 5 reads entry 1. The result is a copy, so changing it
// leaves the block as it was.
img_rgb2rgb_t img_cb_rgb2rgb(unsigned i) { return get_rec<img_rgb2rgb_t>(g_color, CB_RGB2RGB + (i & 3) * 18); }
img_tone_curve_t img_cb_tone(unsigned i)
{
    return get_rec<img_tone_curve_t>(g_color, CB_TONE + (i & 3) * sizeof(img_tone_curve_t));
}
img_rgb2yuv_t img_cb_rgb2yuv(unsigned i) { return get_rec<img_rgb2yuv_t>(g_color, CB_RGB2YUV + (i & 3) * 24); }
// Changes the block alone; a later img_load_mode_tables overwrites the entry.
void img_cb_set_rgb2yuv(unsigned i, const img_rgb2yuv_t& m) { put_rec(std::span<uint8_t>(g_color), CB_RGB2YUV + (i & 3) * 24, m); }

uint16_t img_get16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
void img_put16(std::span<uint8_t> b, size_t off, uint16_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}

void img_state_reset()
{
    // Zeroing comes first because the scene bytes and stat_debug set at the end of this function
    // would be lost otherwise.
    g_state = img_state_t{};
    g_result = img_aaa_result_t{};
    img_still_seq_reset();
    param_defaults();
    color_defaults();
    g_adj.fill(0);
    g_adj2.fill(0);
    // Without this the loaders and img_register_aaa_hooks would keep answering -1 after a reset.
    g_param_loaded = g_color_loaded = g_adj_loaded = g_adj2_loaded = g_hooks_registered = false;
    img_statics_t& s = g_statics;
    s = img_statics_t{};
    for (int16_t& b : s.bl_base)
        b = -33;
    s.delay_agc = 1;
    s.delay_sht = 2;
    s.delay_iris = 1;
    s.delay_dgain = 1;
    s.last_agc = s.last_sht = s.last_iris = s.last_dgain = 0xffff;
    s.wb_mult = 1024;
    s.last_awb_mode = 0xff;
    // Filled with 0xff, the previous configuration differs from DEFAULT_AE_CFG in every byte but
    // tail[2], which is 0 in both.
    std::memset(&s.prev_ae_cfg, 0xff, sizeof s.prev_ae_cfg);
    s.prev_ae_cfg.tail[2] = 0;
    s.last_sensor_mode = 20;
    g_state.scene_color[14] = 64;
    g_state.scene_contrast[12] = 128;
    std::memcpy(g_state.stat_debug, DEFAULT_STAT_DEBUG, 80);
}

// Needs a filled parameter block, from img_state_reset or img_load_param_block. It does not clear
// the state record first, so fields it does not name keep their values.
void img_state_defaults()
{
    img_state_t& st = g_state;
    std::span<const uint8_t> p(g_param);
    st.cur_kind = st.req_kind = 0;
    st.adjust = {0, 64, 64, 0};
    st.bt709 = BT709;
    std::memcpy(&st.enables, p.data() + PB_ENABLES, 8);
    // The 1120 bytes run from offset 12 to 1131, so this copy also takes in the EV limit at 112,
    // the white-balance references at 114 and the AE configuration at 1094.
    std::memcpy(st.adj_rec, p.data() + PB_ADJ_REC, sizeof st.adj_rec);
    std::memcpy(&st.ae_weights, p.data() + PB_AE_WEIGHTS, sizeof st.ae_weights);
    st.wb_limits[0] = img_get16(p, PB_WB_LIMITS);
    st.wb_limits[1] = img_get16(p, PB_WB_LIMITS + 2);
    st.cur_ev = img_get16(p, PB_INIT_EV);
    std::memcpy(st.af_zone_rec, p.data() + PB_AF_ZONE, sizeof st.af_zone_rec);
    st.wb_ref[0] = p[PB_WB_REF01];
    st.wb_ref[1] = p[PB_WB_REF01 + 1];
    st.wb_ref[2] = p[PB_WB_REF2];
    // Six bytes, the r, g and b reference gains, go to wb_ref[4] to wb_ref[9]; wb_ref[3] is not
    // written here.
    std::memcpy(st.wb_ref + 4, p.data() + PB_WB_REF_GAINS, 6);
    st.ev_limit_copy = img_get16(p, PB_EV_LIMIT);
    st.wb_video = get_rec<img_wb_gain_t>(p, PB_WB_VIDEO);
    st.wb_still = get_rec<img_wb_gain_t>(p, PB_WB_STILL);
    st.dgain = 1024;
    img_set_ae_table_cfg(&DEFAULT_AE_CFG);
    // Written after img_set_ae_table_cfg so that the parameter block's byte is the one that stays;
    // ctrl[3] below follows the same order.
    st.ae_cfg.ctrl[0] = p[PB_AE_CTRL0];
    // Replaces the whole table, so hooks have to be registered after this call. The registration
    // flag is not cleared here: a table registered earlier would be lost and a second attempt
    // refused.
    st.hooks = img_aaa_hooks_t{.aaa_init = nullptr, .aaa_algo = nullptr, .snapshot_start = img_create_snapshot_task,
                               .still_step = img_still_shutter_step, .still_exif = img_still_exif_setup};
    st.ae_algo = st.awb_algo = st.af_algo = 0;
    st.ae_cfg.ctrl[3] = 1;
    std::memset(st.rec_opt, 0, sizeof st.rec_opt);
    st.rec_opt[0] = 1;
    st.vig_enable = 0;
    img_exif_info_defaults();
    img_pipeline_init();
    aaa_load_default_block();
}

// A null block counts as nothing to load: it returns 0 and leaves the one load still available. A
// second real block gets -1. The caller must supply IMG_PARAM_BLOCK_SIZE readable bytes.
int img_load_param_block(const uint8_t* block)
{
    if (!block)
        return 0;
    if (g_param_loaded)
        return -1;
    g_param_loaded = true;
    std::memcpy(g_param.data(), block, IMG_PARAM_BLOCK_SIZE);
    // The AE configuration goes straight into the state record; the other fields wait in g_param
    // for img_state_defaults.
    std::memcpy(&g_state.ae_cfg, block + PB_AE_CFG, sizeof g_state.ae_cfg);
    return 0;
}

int img_load_mode_tables(const uint8_t* block)
{
    if (!block)
        return 0;
    if (g_color_loaded)
        return -1;
    g_color_loaded = true;
    std::memcpy(g_color.data(), block, IMG_COLOR_BLOCK_SIZE);
    return 0;
}

int img_load_adj_tables(const uint8_t* block)
{
    if (!block)
        return 0;
    if (g_adj_loaded)
        return -1;
    g_adj_loaded = true;
    std::memcpy(g_adj.data(), block, IMG_ADJ_BLOCK_SIZE);
    // Runs after the copy, when g_adj already holds the new tables.
    aaa_load_default_block();
    return 0;
}

int img_load_adj_tables2(const uint8_t* block)
{
    if (!block)
        return 0;
    if (g_adj2_loaded)
        return -1;
    g_adj2_loaded = true;
    std::memcpy(g_adj2.data(), block, IMG_ADJ2_BLOCK_SIZE);
    return 0;
}

// Unlike the loaders, a null table is an error here, and it does not use up the one registration.
// Null entries keep the hook in place, so a table with just aaa_algo leaves the snapshot and still
// hooks alone.
int img_register_aaa_hooks(const img_aaa_hooks_t* table)
{
    if (g_hooks_registered || !table)
        return -1;
    g_hooks_registered = true;
    img_aaa_hooks_t& h = g_state.hooks;
    if (table->aaa_init)
        h.aaa_init = table->aaa_init;
    if (table->aaa_algo)
        h.aaa_algo = table->aaa_algo;
    if (table->snapshot_start)
        h.snapshot_start = table->snapshot_start;
    if (table->still_step)
        h.still_step = table->still_step;
    if (table->still_exif)
        h.still_exif = table->still_exif;
    return 0;
}

int img_get_pipeline_mode(uint8_t* kind, uint8_t* req, uint16_t* flags)
{
    *kind = g_state.cur_kind;
    *req = g_state.req_kind;
    *flags = g_state.capture_flags;
    return 0;
}

