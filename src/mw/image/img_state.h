// The image pipeline's records: every parameter it has sent to the DSP (or will send) in one
// static state record, the still/video/current copies, the loadable tuning blocks with their
// factory defaults and the hook table the 3A code is reached through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Pipeline kinds.
enum img_kind_t : uint8_t {
    IMG_KIND_IDLE = 0,
    IMG_KIND_VIDEO = 1,
    IMG_KIND_STILL_PREVIEW = 2,
    IMG_KIND_PREFLASH = 3,
    IMG_KIND_STILL = 4,
    IMG_KIND_VIDEO_STILL = 5,
};
inline constexpr uint8_t IMG_KIND_ANY = 0xff; // "current or any": tile set-ups sent whatever the kind

struct ae_info_t {
    uint16_t ev;
    uint16_t sht;
    uint16_t agc;
    uint16_t iris;
    uint16_t dgain; // Q10
    uint16_t iso;
    uint16_t flash; // flash decision or power; only the low byte counts
};
static_assert(sizeof(ae_info_t) == 14);

struct img_wb_gain_t {
    uint16_t r, g, b;
};
static_assert(sizeof(img_wb_gain_t) == 6);

struct img_ae_table_cfg_t {
    uint8_t ctrl[4];
    uint16_t max_agc_db[4];
    uint16_t max_dgain_db[4];
    uint8_t slowshutter_fps;
    uint8_t tail[3];
};
static_assert(sizeof(img_ae_table_cfg_t) == 24);

struct img_picture_adjust_t {
    int16_t brightness;
    uint16_t contrast;
    uint16_t saturation;
    int16_t hue;
};
static_assert(sizeof(img_picture_adjust_t) == 8);

struct img_rgb2yuv_t {
    int16_t m[9];
    int16_t y_off, u_off, v_off;
};
static_assert(sizeof(img_rgb2yuv_t) == 24);

struct img_rgb2rgb_t {
    int16_t m[9];
};
static_assert(sizeof(img_rgb2rgb_t) == 18);

inline constexpr unsigned IMG_TONE_ENTRIES = 256;
struct img_tone_curve_t {
    uint16_t r[IMG_TONE_ENTRIES], g[IMG_TONE_ENTRIES], b[IMG_TONE_ENTRIES];
    uint8_t tail[4];
};
static_assert(sizeof(img_tone_curve_t) == 1540);

// The plane pointers are physical addresses in the DRAM window.
struct img_vignette_t {
    uint8_t enable;
    uint8_t tile_size;
    uint8_t cols;
    uint8_t rows;
    uint8_t lookup_shift;
    uint8_t spare[3];
    uint32_t plane[4];
};
static_assert(sizeof(img_vignette_t) == 24);

// A capture window (and the calibration geometry, the same record taken when the calibration grids
// were measured): 17 bytes, the binning byte (0 none, 1 two to one, 2 and 3 four to one) then
// start, capture size, offset and output size as u16 little-endian.
struct img_capwin_t {
    uint8_t binning;
    uint16_t start_x, start_y, cap_w, cap_h, off_x, off_y, out_w, out_h;
};
inline constexpr size_t IMG_CAPWIN_SIZE = 17;
inline constexpr unsigned IMG_RAW_INPUT_WORDS = 5; // a host's raw picture descriptor
img_capwin_t img_capwin_from_bytes(std::span<const uint8_t, IMG_CAPWIN_SIZE> b);
void img_capwin_to_bytes(const img_capwin_t& w, std::span<uint8_t, IMG_CAPWIN_SIZE> b);

// The calibration grids: measured once at four planes a grid, loaded at start and turned into
// grids of 64-, 128- and 256-pixel cells (in sensor pixels) sized for the sensor's full window.
inline constexpr unsigned IMG_VIG_GRIDS = 3; // 64-, 128- and 256-pixel cells
struct img_vig_cal_t {
    uint8_t enable, cell_flags;
    uint8_t cols[IMG_VIG_GRIDS], rows[IMG_VIG_GRIDS];     // the grids in use
    uint8_t max_cols[IMG_VIG_GRIDS], max_rows[IMG_VIG_GRIDS]; // what their planes hold
    uint8_t lookup_shift;
    img_capwin_t geometry;
    uint8_t level; // 3: all three grids, 2: the 128- and 256-pixel grids, 0: none
    uint32_t plane[IMG_VIG_GRIDS][4]; // physical addresses
};

struct img_aaa_tile_t {
    uint16_t col_start, row_start, tile_width, tile_height, cols, rows, pix_max, pix_min;
    uint8_t rgb_shift, y_shift, min_max_shift;
    uint8_t pad;
};
static_assert(sizeof(img_aaa_tile_t) == 20);

struct img_af_tile_t {
    uint16_t col_start, row_start, tile_width, tile_height, cols, rows, active_width, active_height;
    uint8_t focus_shift, y_shift;
    uint16_t strength;
};
static_assert(sizeof(img_af_tile_t) == 20);

struct img_aaa_enables_t {
    uint8_t ae, awb, af, auto_adjust, ae_mode, awb_mode, af_mode, spare;
};
static_assert(sizeof(img_aaa_enables_t) == 8);

struct img_window_t {
    uint16_t x, y, width, height, mode;
};
static_assert(sizeof(img_window_t) == 10);

inline constexpr unsigned IMG_TILES_MAX = 96;
inline constexpr unsigned IMG_STAT_BLOCK = 2560;
inline constexpr unsigned IMG_STAT_AF_OFFSET = 1152;
inline constexpr unsigned IMG_STAT_HIST_OFFSET = 1472;
inline constexpr unsigned IMG_HIST_BINS = 64;

struct img_ae_weights_t {
    uint16_t header;
    uint16_t mask[IMG_TILES_MAX];
    uint8_t weight[16];
};
static_assert(sizeof(img_ae_weights_t) == 210);

// The 3A result record: written by the 3A algorithm hook, applied by the pipeline core.
struct img_aaa_result_t {
    uint8_t done;
    uint8_t wb_apply;
    img_wb_gain_t wb;
    img_wb_gain_t wb_still;
    uint8_t exp_apply;
    ae_info_t exp;
    ae_info_t exp_still[5];
    uint8_t tone_apply;
    img_tone_curve_t tone;
    uint8_t rgb2rgb_apply;
    img_rgb2rgb_t rgb2rgb;
    uint8_t rgb2yuv_apply;
    img_rgb2yuv_t rgb2yuv;
    uint8_t ae_tile_apply;
    img_aaa_tile_t ae_tile;
    uint8_t af_tile_apply;
    img_af_tile_t af_tile;
    uint8_t tail[402];
    uint8_t black_apply;
    int16_t black[4];
};

// The AE state block: the manual-exposure lines the AE's program builder fills (a third of an EV a
// gain line, the 1/30-s shutter up a third of an EV a shutter line) and the positions the manual
// setters reached. The tuning command reads it whole (1292 bytes); every count is bounded by its
// array.
struct img_ae_line_t {
    uint16_t step;  // the line's gain in dB
    uint16_t iso;
    uint16_t agc;   // the sensor's AGC index
    uint16_t dgain; // Q10
};
static_assert(sizeof(img_ae_line_t) == 8);
inline constexpr unsigned IMG_AE_AGC_LINES = 120, IMG_AE_SHT_LINES = 128, IMG_AE_IRIS_LINES = 26;
struct img_ae_state_t {
    uint8_t flags[3];
    uint8_t spare;
    uint16_t agc_count, sht_count, iris_count;
    uint16_t sht_limits[3]; // the sensor's 1/50-s, 1/100-s and 1/200-s shutter indices
    uint16_t agc_index, sht_index, iris_index; // where the manual setters stand
    uint16_t spare2;
    img_ae_line_t agc[IMG_AE_AGC_LINES];
    uint16_t sht[IMG_AE_SHT_LINES];
    uint16_t iris[IMG_AE_IRIS_LINES];
};
static_assert(sizeof(img_ae_state_t) == 1292);

struct img_state_t;
// The five image hooks: 3A init, 3A algorithm, snapshot start, still step, still exposure set-up.
struct img_aaa_hooks_t {
    void (*aaa_init)(int arg);
    void (*aaa_algo)(img_state_t* state, img_aaa_result_t* result);
    void (*snapshot_start)();
    uint8_t (*still_step)(img_state_t* state, img_aaa_result_t* result);
    void (*still_exif)();
};

struct img_state_t {
    // Kind control.
    uint8_t cur_kind, req_kind;
    uint16_t capture_flags;
    uint8_t effect, color_preset;
    // Colour records.
    img_rgb2rgb_t rgb2rgb_preset, rgb2rgb_video, rgb2rgb_still, rgb2rgb_cur;
    img_tone_curve_t tone_preset, tone_video, tone_still, tone_cur;
    img_rgb2yuv_t rgb2yuv_preset, rgb2yuv_video, rgb2yuv_still, rgb2yuv_cur;
    img_picture_adjust_t adjust;
    uint8_t flicker[8];
    // 3A switches.
    uint8_t ae_algo, awb_algo, af_algo;
    img_aaa_enables_t enables;
    uint8_t aaa_active;
    const uint8_t* stat_block;
    uint8_t tile_counts[4];
    // White balance and exposure.
    img_wb_gain_t wb_video, wb_still, wb_cur;
    ae_info_t exp_video, exp_still, exp_cur;
    uint16_t cur_ev;
    uint16_t iris_range[2];
    uint16_t ev_limit_copy;
    // AE/AWB tiles and the per-tile results.
    img_aaa_tile_t ae_tile_video;
    uint8_t tile_count;
    uint16_t tile_r[IMG_TILES_MAX], tile_g[IMG_TILES_MAX], tile_b[IMG_TILES_MAX];
    uint16_t tile_y[IMG_TILES_MAX], tile_y_rgb[IMG_TILES_MAX], tile_valid[IMG_TILES_MAX];
    uint32_t zone_y[16], zone_g[16];
    uint8_t slowshutter_level;
    uint8_t flash_mode;
    uint16_t dgain;
    uint16_t tuning16;
    uint8_t rec_opt[6];
    uint8_t still_opt[3];
    // Scene-adaptive records.
    uint8_t scene_color[16];   // byte 14: the saturation scale
    uint8_t scene_contrast[14]; // byte 12: the contrast level
    img_tone_curve_t tone_low, tone_high;
    uint8_t wb_ref[10];
    // Black level, sensor and lens.
    int16_t black[4];
    uint8_t lens_id, sensor_id;
    uint8_t dzoom_byte; // the DSP zoom byte of the zoom table entry in force
    // Frame counting.
    uint32_t frame_count;
    uint32_t frame_counter;
    uint32_t raw_count;
    uint8_t req_submode, cur_submode, preflash_step;
    uint32_t vsync_count;
    // Vignette.
    img_vignette_t vig_video, vig_still;
    uint8_t vig_enable;
    img_vig_cal_t vig_cal;
    img_capwin_t capwin_video, capwin_still; // the capture windows of the video and still kinds
    // Noise.
    uint8_t nf_level, nf_strength;
    img_rgb2yuv_t bt709;
    img_rgb2yuv_t yuv_in;
    // Filter records.
    uint8_t cfa_nf[10];
    uint16_t dgain_sat;
    uint8_t chroma_median;
    img_aaa_tile_t ae_tile_sent;
    uint8_t luma_dir;
    uint8_t luma_sharp[11];
    uint8_t resampler[2];
    uint8_t cfa_leakage[9];
    uint8_t nf_strength_copy;
    uint8_t still_flag;
    img_aaa_tile_t ae_tile_base, ae_tile_still;
    uint16_t tile_pic_w, tile_pic_h; // the picture the base grid covers (0: the defaults')
    // Tuning records.
    uint8_t adj_rec[1120];
    img_ae_table_cfg_t ae_cfg;
    uint16_t wb_limits[2];
    img_ae_weights_t ae_weights;
    int32_t tint_step;
    uint32_t kind_ev[6];
    uint32_t tuning32;
    img_window_t window[6];
    uint32_t af_cap;
    img_af_tile_t af_tile_still_preview, af_tile_other, af_tile_base_sp, af_tile_base_other;
    uint8_t af_rec[14];
    uint8_t af_zone_rec[98];
    uint8_t stat_debug[80];
    // Sensor description, raw encode configuration, hooks.
    uint8_t sensor_desc[12];
    uint8_t raw_enc_cfg[20];
    // A host's raw picture to develop (tuning upload).
    uint32_t raw_input[IMG_RAW_INPUT_WORDS];
    img_aaa_hooks_t hooks;
    // The sensor mode index (Part of the accessors) and the slow-shutter rate wanted.
    uint8_t sensor_mode;
    uint8_t aaa_running;
    // The ADJ table the control step applies (0: the video tables).
    uint8_t adj_table_index;
    img_ae_state_t ae_state;
    // Still capture: the step counter of the still sequence, the burst's total and running count of
    // shots left, the last still exposure (shutter, gain, ISO) and the capture time-out word.
    uint32_t still_step;
    uint8_t burst_total, burst_running;
    uint16_t last_still_exp[3];
    uint32_t capture_timeout;
};

// Tuning blocks as byte images (offsets binding).
inline constexpr size_t IMG_PARAM_BLOCK_SIZE = 2520;
inline constexpr size_t IMG_COLOR_BLOCK_SIZE = 6768;
inline constexpr size_t IMG_ADJ_BLOCK_SIZE = 11355;
inline constexpr size_t IMG_ADJ2_BLOCK_SIZE = 3785;
// Offsets in the parameter block.
inline constexpr size_t PB_AE_CTRL0 = 0, PB_ENABLES = 1, PB_ADJ_REC = 12, PB_EXP_VIDEO = 40, PB_EXP_STILL = 54,
                        PB_EV_LIMIT = 112, PB_WB_REF01 = 114, PB_AE_CFG = 1094, PB_AE_WEIGHTS = 1132,
                        PB_WB_LIMITS = 1342, PB_EV_TABLE = 1348, PB_INIT_EV = 1352, PB_AWB_TABLE = 1354,
                        PB_WB_VIDEO = 2106, PB_WB_STILL = 2112, PB_WB_REF2 = 2118, PB_WB_REF_GAINS = 2120,
                        PB_AF_ZONE = 2414;
// The stabiliser's sampling: the ADC rate (ms) while EIS runs, the rate of mode group 8, the
// samples skipped at a frame's start and end.
inline constexpr size_t PB_EIS_ADC_RATE = 2512, PB_EIS_ADC_RATE_G8 = 2513, PB_EIS_SKIP1 = 2514, PB_EIS_SKIP2 = 2515;
// Offsets in the colour block. The white-balance calibration record (six gains, then their six
// references) is the one the calibration store applies at start-up and the 3A's calibration reads.
inline constexpr size_t CB_WB_CAL = 32, CB_WB_CAL_BYTES = 24;
inline constexpr size_t CB_RGB2RGB = 56, CB_TONE = CB_RGB2RGB + 4 * sizeof(img_rgb2rgb_t),
                        CB_RGB2YUV = CB_TONE + 4 * sizeof(img_tone_curve_t),
                        CB_TAIL = CB_RGB2YUV + 4 * sizeof(img_rgb2yuv_t);
static_assert(CB_TAIL + 384 == IMG_COLOR_BLOCK_SIZE);
static_assert(CB_WB_CAL + CB_WB_CAL_BYTES == CB_RGB2RGB);

// The one state record and its companions.
img_state_t& img_state();
img_aaa_result_t& img_aaa_result();
std::span<uint8_t, IMG_PARAM_BLOCK_SIZE> img_param_block();
std::span<uint8_t, IMG_COLOR_BLOCK_SIZE> img_color_block();
std::span<uint8_t, IMG_ADJ_BLOCK_SIZE> img_adj_block();
std::span<uint8_t, IMG_ADJ2_BLOCK_SIZE> img_adj2_block();

// Typed views of colour block entries (0..3).
img_rgb2rgb_t img_cb_rgb2rgb(unsigned i);
img_tone_curve_t img_cb_tone(unsigned i);
// The colour block's still tone curve (after the three presets' curves).
inline constexpr unsigned IMG_CB_STILL_TONE = 3;
img_rgb2yuv_t img_cb_rgb2yuv(unsigned i);
void img_cb_set_rgb2yuv(unsigned i, const img_rgb2yuv_t& m);

// Little-endian field access on the byte blocks.
uint16_t img_get16(std::span<const uint8_t> b, size_t off);
void img_put16(std::span<uint8_t> b, size_t off, uint16_t v);

// Small static values with defaults.
struct img_statics_t {
    int16_t bl_base[4];
    int16_t bl_video[4], bl_still[4];
    uint8_t delay_agc, delay_sht, delay_iris, delay_dgain;
    uint16_t last_agc, last_sht, last_iris, last_dgain;
    uint16_t wb_mult;
    uint8_t last_awb_mode;
    img_ae_table_cfg_t prev_ae_cfg;
    uint8_t last_sensor_mode;
};
img_statics_t& img_statics();

// Power-on state: the records zeroed, the blocks and statics at their factory defaults, every
// loader loadable again.
void img_state_reset();
// The start-up defaults the image manager loads (fixed values, BT.709, parameter block fields,
// the AE table configuration, the hook table, the EXIF defaults, the pipeline).
void img_state_defaults();

int img_load_param_block(const uint8_t* block);
int img_load_mode_tables(const uint8_t* block);
int img_load_adj_tables(const uint8_t* block);
int img_load_adj_tables2(const uint8_t* block);
int img_register_aaa_hooks(const img_aaa_hooks_t* table);
int img_get_pipeline_mode(uint8_t* kind, uint8_t* req, uint16_t* flags);

// The 3A default block reload (the 3A code's; empty until it lands).
void aaa_load_default_block();

// The snapshot hooks (img_still_seq.cpp).
void img_create_snapshot_task();
uint8_t img_still_shutter_step(img_state_t* state, img_aaa_result_t* result);
