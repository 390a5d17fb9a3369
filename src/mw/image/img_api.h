// The image pipeline's operations: the image manager (queue, pool, task, dispatch), the sensor
// and YUV image implementations behind the middleware's image fronts, the parameter API that the
// manager's messages and the sensor image commands reach, and the per-frame pipeline core.
#pragma once

#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h"
#include "src/mw/mw_cmd.h"

struct ae_result_t; // the AE's exchange record (src/mw/aaa/ae.h)

// ---- Image manager ----
inline constexpr uint32_t IMGR_FRAME_MSG = 0xfffe;
inline constexpr uint32_t IMGR_QUEUE_LEN = 128;
inline constexpr uint32_t IMGR_POOL_SIZE = 2048;

struct imgr_api_ids_t {
    int16_t queue;
    int16_t pool;
};
extern imgr_api_ids_t imgr_api_ids;

// A message row of the dispatcher: the sizes of the blocks its parameters carry (0: a value).
struct imgr_row_t {
    uint16_t code;
    uint16_t block1, block2;
    void (*op)(uintptr_t p1, uintptr_t p2);
};
// The row of a code, or null for a code without one.
const imgr_row_t* imgr_row(uint32_t code);

void img_mgr_init();
void img_mgr_dispatch(uint32_t code, uintptr_t p1, uintptr_t p2);
void img_vdsp_hook(uintptr_t);
int img_enable_vdsp_hook();
int img_disable_vdsp_hook();
// A new machine: the manager's ids, hooks and records forgotten.
void img_mgr_reset();
// The "Image Manager" task (0 before it runs).
int img_mgr_task_id();

// ---- Fronts and implementations ----
// The seven-slot image implementation table.
struct mw_img_ops_t {
    int (*init)();
    int (*enable)();
    int (*disable)();
    int (*get_param)(mw_arg_t first, mw_arg_t second);
    int (*set_param)(mw_arg_t first, mw_arg_t second);
    int (*func)(mw_cmd_t code, mw_arg_t first, mw_arg_t second);
    int (*status)();
};
extern const mw_img_ops_t img_sensor_ops;
extern const mw_img_ops_t img_yuv_ops;
int tavo_img_select_video_source(uint8_t source, uint8_t second);
// The sensor image commands (the command table of the sensor implementation's func).
int img_sensor_func(mw_cmd_t code, mw_arg_t first, mw_arg_t second);
// The value last set by 0xb6000901 (the raw-capture count), which a raw picture saves and restores.
uint32_t simg_get_0901_setting();

// A posting command: the message it posts and what each argument becomes.
enum img_arg_t : uint8_t { IMG_ARG_NONE, IMG_ARG_BYTE, IMG_ARG_U16, IMG_ARG_WORD, IMG_ARG_BLOCK };
struct img_post_row_t {
    uint16_t cmd; // low 12 bits of 0xb6000NNN
    uint16_t msg;
    img_arg_t p1, p2;
};
const img_post_row_t* img_post_row(uint32_t cmd_low);

// ---- Frame synchronisation and slow shutter ----
void img_vin_hook(uintptr_t);
int img_wait_vdsp();
void img_frame_flag_set();
void img_frame_flag_clear();
void img_dzoom_task(VP_INT);
int img_set_slowshutter(uint8_t group, uint8_t rate);
int img_slowshutter_step();
int img_init_slowshutter(uint8_t mode);
int img_get_slowshutter_status(uint8_t out[7]);
struct img_slowshutter_view_t {
    uint8_t running, settled, factor, target, kept;
    uint16_t count, apply_frame;
};
img_slowshutter_view_t img_slowshutter_view();

// ---- Digital zoom status ----
// The zoom control record's fields that its status answers; at rest until a zoom starts.
struct img_dzoom_status_t {
    uint8_t zoom_used; // 1 once a zoom has been started
    uint8_t running;   // 1 from the start of a zoom until 3A is back
    int16_t index;     // the index the DSP stage has reached
};
img_dzoom_status_t& img_dzoom_status();
// {u8 zoom_used, u8 running, u16 index little-endian}: 0, or -1 without a place to write.
inline constexpr unsigned IMG_DZOOM_STATUS_SIZE = 4;
int img_dzoom_get_status(uint8_t out[IMG_DZOOM_STATUS_SIZE]);

// ---- Exposure, gain, white balance, black level ----
int img_set_exposure_info(uint8_t kind, const ae_info_t* rec);
int img_store_exposure_info(uint8_t kind, const ae_info_t* rec);
int img_eval_exposure_info(uint8_t kind, const ae_info_t* rec);
int img_exposure_delay_step(uint8_t apply, const ae_info_t* rec);
// The video record img_set_exposure_info left for the frame step; false when none waits.
bool img_take_manual_exposure(ae_info_t* out);
void img_exposure_reset();
// Writes the persistent video exposure record to the sensor (a working point while no exposure
// algorithm has filled it).
int img_apply_video_exposure();
int img_get_exposure_info(uint8_t kind, ae_info_t* out);
int img_set_shutter(uint16_t value);
int img_set_agc(uint16_t index);
int img_set_iris(uint32_t value);
int img_set_wb_gain(uint8_t kind, const img_wb_gain_t* gains);
int img_get_wb_gain(img_wb_gain_t* out);
int img_set_black_level(const int16_t levels[4]);
int img_get_black_level(int16_t out[4]);
int img_set_bl_offset(const uint8_t* record);
int img_set_ae_table_cfg(const img_ae_table_cfg_t* cfg);
int img_set_awb_table(const uint8_t* table);
int img_set_awb_mode(uint8_t mode);
uint8_t img_get_awb_mode();
// The AWB's method byte (1 grey world, 2 white zones, 3 none, 4 the one-push measurement).
inline constexpr uint8_t IMG_AWB_ONE_PUSH = 4;
int img_set_awb_method(uint8_t method);
uint8_t img_get_awb_method();
int img_calc_wb_ref(img_wb_gain_t* out);
// The manual exposure lines of the AE state block. Shutter: at most 8 steps from where it stands a
// call; AGC: the line's sensor gain and digital gain, the white balance sent again. Both write the
// video, still and current records; -1 for an index past the lines filled.
int img_set_shutter_index(uint16_t index);
int img_set_agc_index(uint16_t index);
int img_set_dgain(uint16_t value);
int img_get_ae_state(img_ae_state_t* out);
// The EV line table (shutter indices by EV index; the AE's) and the current EV with the sensor's
// time for its line (0 without a line).
int img_set_ev_table(std::span<const uint16_t> table);
int img_get_ev_table_head(uint8_t out[20]);
int img_get_cur_ev(uint16_t* ev_out, uint32_t* value_out);
// A record applied in step with a slow-shutter change; -1 while the AE switch is off.
int img_apply_exposure_sync(uint8_t kind, const ae_info_t* rec);
// Kinds 2 and 4: the 3A result's still gains; others its video gains with the apply flag.
int img_store_wb_gain(uint8_t kind, const img_wb_gain_t* gains);
// White from one tile of the AE grid (10001: the centre block), applied for the current kind.
inline constexpr uint16_t IMG_WB_CENTRE = 10001;
int img_wb_from_tiles(uint16_t tile);
// The 8-byte anti-flicker record; a new mode byte re-initialises a running AE.
int img_set_flicker_cfg(const uint8_t rec[8]);
int img_get_flicker_cfg(uint8_t out[8]);
int img_get_ev_limit(uint16_t* out);
int img_set_ev_limit(uint16_t limit);
int img_set_wb_ref(const uint8_t rec[10]);
int img_get_wb_ref(uint8_t out[10]);
// The white-balance calibration record (24 bytes), stored for the calibration runs.
int img_set_wb_cal(const uint8_t rec[24]);
int img_get_wb_cal(uint8_t out[24]);
// The factory's white-balance measurement (13-byte request: mode, measured R G B, reference R G B).
int img_wb_calibrate(uint8_t* request);

// ---- Colour and tone ----
int img_select_color_preset(uint8_t preset);
int img_set_rgb_to_rgb(uint8_t kind, const img_rgb2rgb_t* m);
int img_set_tint_step(int32_t step);
int img_set_rgb_to_yuv(uint8_t kind, const img_rgb2yuv_t* m);
int img_apply_color_adjust(uint8_t kind, const img_rgb2yuv_t* base);
int img_set_picture_adjust(const img_picture_adjust_t* rec);
int img_set_brightness(int16_t v);
int img_set_contrast(uint16_t v);
int img_set_saturation(uint16_t v);
int img_set_hue(int16_t v);
int img_set_effect(uint8_t effect);
int img_set_tone_curve(uint8_t kind, const img_tone_curve_t* curve);
int img_set_auto_adjust(uint8_t on);
// The adjusted matrix of a picture adjustment and effect over a base (steps 1-4, no sending).
img_rgb2yuv_t img_adjusted_rgb2yuv(const img_rgb2yuv_t& base, const img_picture_adjust_t& adj, uint8_t effect,
                                   uint16_t sat_scale, bool neutral_shortcut);

// ---- Vignette ----
inline constexpr unsigned IMG_VIG_PLANE_SIZE = 2048; // a working plane, one gain byte a cell
inline constexpr unsigned IMG_VIG_STRIDE = 20;       // cells a row while a grid is built
// Cells a grid needs over a length: one more than the cells that cover it.
constexpr unsigned img_vig_cells(unsigned length, unsigned cell) { return (length + cell - 1) / cell + 1; }
// The working planes filled with unity (128) and set in both records, the calibration planes
// allocated for the sensor's full window.
int img_vig_init();
int img_set_vignette_compensation(uint8_t kind, const img_vignette_t* rec);
int img_send_vignette(const img_vignette_t* rec);
int img_vig_enable(uint8_t on);
int img_get_vignette(uint8_t kind, img_vignette_t* out);
int img_set_vig_orient(uint32_t word);
uint32_t img_get_vig_orient();
// rec: enable, cell flags (tile_size), columns, rows, lookup shift and the four calibration
// planes; geometry: the 17-byte capture window they were measured in.
int img_set_vig_cal(const img_vignette_t* rec, const uint8_t* geometry);
int img_vig_build_from_cal();
// direction 0: packed rows to rows of IMG_VIG_STRIDE cells, 1: back.
int img_vig_stride(uint8_t direction, const img_vignette_t* from, img_vignette_t* to);
// mode bit 0 flips vertically, bit 1 mirrors; direction 0 works on packed rows, 1 on rows of
// IMG_VIG_STRIDE cells and leaves them packed.
int img_vig_flip(uint8_t direction, const img_vignette_t* rec, uint32_t mode);
int img_print_grid(const uint8_t* plane, unsigned cols, unsigned rows);
// The capture window of a kind (the still kind's, else the video one's).
int img_set_capture_window(uint8_t kind, const img_capwin_t* rec);
int img_get_capture_window(uint8_t kind, img_capwin_t* out);

// ---- AAA statistics and 3A switches ----
int img_create_stat_fifo();
int32_t img_stat_fifo();
int img_set_ae_tiles(uint8_t kind, const img_aaa_tile_t* tile);
int img_set_af_tiles(uint8_t kind, const img_af_tile_t* tile);
int img_set_af_tiles_keep(uint8_t kind, const img_af_tile_t* tile);
int img_set_tiles_for_size(uint16_t width, uint16_t height, uint16_t full_width, uint16_t full_height);
// The video AE/AWB grid over the whole of a width x height picture, kept as the base setting (the
// one a zoom back to the full size returns to); nothing is sent. -1 when the tiles would be too
// small to measure (16 pixels or less), and nothing changes.
int img_set_tiles_for_picture(uint16_t width, uint16_t height);
// The video picture is developed at the video kind's capture window's output size: when the grid
// was made for another size it is made again (nothing sent). 1 when it was, else 0.
int img_follow_picture_size();
int img_set_aaa_stat_debug(const uint8_t* rec);
int img_set_aaa_stat_enable(uint8_t on);
int img_set_aaa_enables(const img_aaa_enables_t* rec);
int img_set_ae_enable(uint8_t enable, uint8_t mode);
int img_set_awb_enable(uint8_t enable, uint8_t mode);
int img_set_af_enable(uint8_t enable, uint8_t mode);
int img_ae_disable();
int img_set_aaa_algos(uint32_t packed);
// The 3A modules reached through their switches: re-initialise or start the AE, re-initialise the
// AWB, the still AE on a request record, one WB calibration step (the frame's white applied).
int img_ae_reset();
int img_awb_reset();
int img_ae_start(int16_t value);
int img_ae_still(ae_result_t* record);
int img_awb_cal(uint32_t first, uint32_t second);
int img_af_config(const uint8_t* record);
bool img_lens_has_af();
bool img_lens_has_mshutter();
int img_calc_tile_rgb();
// The frame's zone means of both lumas from the per-tile values (after img_calc_tile_rgb).
int img_update_tile_rgb();
int img_tile_luma_stats(uint16_t* max, uint16_t* min, uint16_t* mean);
int img_ae_weighted_luma(uint32_t* out);
// As img_ae_weighted_luma on the luma from RGB (the zone means go to zone_g).
int img_ae_weighted_g(uint32_t* out);
// The AE grid's rows and columns and the luma histogram normalised to 4096, bin i at entry 4 i of
// 256 (the rest 0); -1 without a statistics block.
int img_get_y_hist_norm(uint16_t* rows, uint16_t* cols, uint16_t out[256]);
int img_get_y_hist_bins(uint8_t n, uint8_t* count, uint32_t* out);
int img_get_rgb_hist_bins(uint8_t n, uint8_t* count, uint32_t* r, uint32_t* g, uint32_t* b);
// The AF tile grid and the three focus values of each AF tile.
struct img_af_stat_t {
    uint16_t tile_width, tile_height, cols, rows, count;
    uint16_t fv1[40], fv2[40], fv3[40];
};
static_assert(sizeof(img_af_stat_t) == 250);
int img_get_af_stat(img_af_stat_t* out);
int img_af_zone_a(uint32_t out[16]);
// Reads the newest statistics, then puts the caller's 2560 bytes in their place.
int img_put_aaa_stat(const uint8_t* block);
int img_get_dark_bright_ratio(uint16_t* bright, uint16_t* dark);
int img_set_kind_window(uint8_t kind, const img_window_t* rec);
int img_set_dsp_geometry(const uint32_t words[15]);

// ---- Filters and tuning records ----
int img_set_cfa_noise_filter(const uint8_t* rec);
int img_set_dgain_sat(uint16_t level);
int img_set_chroma_median(uint8_t enable);
int img_set_luma_dir(uint8_t strength);
int img_set_luma_sharpness(const uint8_t* rec);
int img_set_main_resampler_bw(const uint8_t* rec);
int img_set_cfa_leakage(const uint8_t* rec);
int img_set_nf_strength(uint8_t strength);
int img_set_nf_level(uint8_t level);
void img_send_filters();

// ---- Still flash ----
// The one-shot offset added to the next sensor-synchronised flash's start (commands 0x88d, 0x88e);
// the flash takes it once and leaves 0.
void img_get_flash_start_offset(uint32_t* out);
uint32_t img_set_flash_start_offset(const uint32_t* in);
uint32_t img_take_flash_start_offset();

// ---- Sensor, lens and mode ----
int img_fill_sensor_mode_info(uint8_t* out32);
// The sensor's video-input configuration in short: its first default byte, its largest picture, a
// zero word and the four default bytes after the first. 0.
struct img_vin_summary_t {
    uint8_t first;
    uint16_t max_width, max_height, zero;
    uint8_t bytes[4];
};
int img_get_sensor_vin_summary(img_vin_summary_t* out);
// The video-input window record of the sensor's current mode: the window the sensor reads and the
// capture inside it. -1 when the mode has no record.
struct img_vin_window_t {
    uint16_t win_width, win_height;
    uint16_t cap_x, cap_y, cap_width, cap_height;
};
int img_get_vin_window_record(img_vin_window_t* out);
// The raw picture a host put into memory for the pipeline to develop: five words, the third and
// fourth its address. 0.
int img_set_raw_input_info(const uint32_t* words);
int img_set_sensor_mode_id(uint8_t index);
int img_get_sensor_mode_id(uint8_t* out);
// What the lens information gives of zoom, focus and iris (flags as 0/1, focus as 0/2).
struct img_zoom_info_t {
    uint8_t zoom;
    uint16_t focal_min, focal_max;
    uint32_t range, wide, tele;
    uint16_t speed;
};
struct img_focus_info_t {
    uint8_t af;
    uint32_t range, inf, upend;
    uint16_t speed, ustep;
};
struct img_iris_info_t {
    uint8_t present, adjustable;
    uint16_t range, open, smallest, doubled;
};
int img_get_zoom_info(img_zoom_info_t* out);
int img_get_focus_info(img_focus_info_t* out);
int img_get_iris_info(img_iris_info_t* out);
int img_set_zoom_word(int16_t v);
int img_get_zoom_word(int16_t* out);
// The external records and hooks.
inline constexpr unsigned IMG_EXT_REC_SIZE = 764;
int img_set_ext_rec(const uint8_t* rec);
int img_get_ext_rec(uint8_t* out);
int img_set_ext_recs(const uint8_t* a, const uint8_t* b);
int img_get_ext_recs(uint8_t* a, uint8_t* b);
int img_set_ext_geom(const uint8_t rec[16]);
struct img_ext_hooks_t {
    int (*hook1)(const uint32_t args[5]);
    int (*hook2)(const uint32_t args[5]);
    int (*hook3)(const uint32_t args[5]);
};
int img_register_ext_hooks(const img_ext_hooks_t* table);
int img_call_ext_hook(const uint32_t args[5]);
// The 6-byte option record, posted to the recorder: the bracketing set-up, its count of shots
// (the burst the recorder and the still sequence take), then one exposure bias a shot.
inline constexpr unsigned IMG_REC_OPT_SIZE = 6;
inline constexpr int IMG_BURST_MAX = 5; // the still exposure records, one a shot
struct img_aeb_rec_t {
    uint8_t count;
    int8_t bias[IMG_BURST_MAX];
};
static_assert(sizeof(img_aeb_rec_t) == IMG_REC_OPT_SIZE);
int img_set_rec_opt(const uint8_t* rec);
int img_get_rec_opt(uint8_t* out);
// value x 2^(steps / 16), in 16 bits.
uint16_t img_scale_2pow16(int32_t steps, uint16_t value);
// The 3A status word of the image API (nothing in the image modules writes it).
uint32_t img_aaa_status_word();
void img_accessors_reset();

// ---- Pipeline core ----
void img_pipeline_init();
int img_apply_all_params();
void img_vdsp_step(uint32_t sequence);
int img_aaa_run();
int img_request_kind(uint8_t kind, uint32_t argument);
// True while the per-frame step applies video exposure (video kind, frame messages on, 3A active).
bool img_frame_step_applies_exposure();
bool img_vdsp_hook_enabled();
void img_commit_kind();

// ---- EXIF exposure information ----
struct exif_rational_t {
    uint32_t num, den;
};
struct exif_exposure_info_t {
    exif_rational_t exposure_time;
    exif_rational_t fnumber;
    uint32_t exposure_program;
    exif_rational_t focal_length;
    exif_rational_t subject_distance;
    uint16_t custom_rendered, exposure_mode, white_balance, focal_length_35mm, scene_capture_type, contrast,
        saturation, sharpness, subject_distance_range;
    exif_rational_t shutter_speed_value;
    exif_rational_t aperture_value;
    int32_t exposure_bias_num;
    uint32_t exposure_bias_den;
    exif_rational_t max_aperture_value;
    exif_rational_t digital_zoom_ratio;
    uint16_t metering_mode, light_source;
    uint8_t flashpix_version[4];
    uint16_t color_space, sensing_method;
    exif_rational_t exposure_index;
    uint16_t file_source, scene_type, flash, iso;
    uint32_t af_test_addr;
    uint32_t af_test_len;
    uint8_t gain_control;
};
void img_exif_info_defaults();
void img_still_exif_setup();
int img_get_exif_info_shot(uint8_t shot, exif_exposure_info_t* out);
int img_set_exif_info_shot(uint8_t shot, const exif_exposure_info_t* in);
uint16_t img_exif_light_source(uint8_t wb_mode);
