// The image sensor (a 1920x1080 Bayer CMOS sensor on I2C bus 0, written at 0x6c, read at 0x6d):
// its clock and registers, the table of sensor modes with their capture windows, mode switches,
// the zoom steps that shrink the readout and the capture window together, the video-input
// configuration the image pipeline reads, the flash pin and the pipeline's custom commands
// (ov2710.cpp); and exposure, gain and slow shutter (ov2710_exposure.cpp).
//
// Where a record holds a zoom table, it holds the table's number (Z0-Z7) rather than a host
// pointer, so the records keep their sizes.
#pragma once

#include <cstdint>
#include <span>

#include "src/peripheral/vin/vin.h"

inline constexpr uint8_t OV2710_I2C_WRITE = 0x6c;
inline constexpr uint8_t OV2710_I2C_READ = 0x6d;
inline constexpr unsigned OV2710_SLOTS = 35;        // modes 0-18, calibration 22-33, raw capture 34
inline constexpr unsigned OV2710_COLUMNS = 12;
inline constexpr unsigned OV2710_ZOOM_TABLES = 8;
inline constexpr unsigned OV2710_ZOOM_STEPS = 41;   // steps 0-40
inline constexpr unsigned OV2710_DEV_TABLE_SLOTS = 15;
inline constexpr unsigned OV2710_WINDOWS = 22;
inline constexpr unsigned OV2710_AGC_ENTRIES = 97;
inline constexpr unsigned OV2710_SHUTTER_STEPS = 2048;
inline constexpr uint8_t OV2710_FLASH_PIN = 32;
inline constexpr unsigned OV2710_PICTURE_WIDTH = 1920, OV2710_PICTURE_HEIGHT = 1080;
// A zoom table loaded at run time (the zoom scan's table under test), numbered after Z0-Z7: the
// device information's slots may name it once it holds rows.
inline constexpr unsigned OV2710_ZOOM_TABLE_LOADED = OV2710_ZOOM_TABLES;

struct ov2710_mode_rec_t {
    uint8_t valid;
    uint8_t kind;
    uint16_t raw_field_a;
    uint16_t raw_words[4];
    uint32_t raw_field_b;
    uint32_t pll_adjust;
    uint32_t mode_code;
    int32_t native_fps;
    uint8_t aux_byte0, aux_byte1;
    uint16_t win_width, win_height;
    uint16_t cap_x, cap_y, cap_width, cap_height;
    uint16_t aux_word;
};
static_assert(sizeof(ov2710_mode_rec_t) == 44);

// Bytes 28-43 of a mode record.
struct ov2710_window_t {
    uint8_t aux_byte0, aux_byte1;
    uint16_t win_width, win_height;
    uint16_t cap_x, cap_y, cap_width, cap_height;
    uint16_t aux_word;
};
static_assert(sizeof(ov2710_window_t) == 16);

struct ov2710_zoom_row_t {
    uint16_t zoom; // x 1000
    uint16_t crop_width, crop_height, crop_x, crop_y;
    uint8_t flag;
    uint16_t win_x, win_y, win_width, win_height;
    uint16_t line_length, frame_length;
    uint8_t binning;
    uint8_t aux;
    uint8_t column; // 1-12
};

struct ov2710_zoom_table_t {
    unsigned rows;
    ov2710_zoom_row_t row[OV2710_ZOOM_STEPS];
};

struct ov2710_dev_info_t {
    uint32_t max_zoom_step;
    uint32_t max_zoom_step2;
    uint32_t zoom_table[OV2710_DEV_TABLE_SLOTS]; // Z0-Z7
};
static_assert(sizeof(ov2710_dev_info_t) == 68);

struct ov2710_vin_cfg_t {
    uint8_t defaults[7];
    uint8_t calib_config;
    uint32_t vin_code;
    uint16_t max_width, max_height;
    uint16_t words[2];
    uint8_t bytes[2];
    ov2710_window_t window[OV2710_WINDOWS];
};
static_assert(sizeof(ov2710_vin_cfg_t) == 376);

// Window record indices of the video-input configuration.
inline constexpr unsigned OV2710_WIN_MODE18 = 12;
inline constexpr unsigned OV2710_WIN_CALIB0 = 16;
inline constexpr unsigned OV2710_WIN_MODE12 = 20;
inline constexpr unsigned OV2710_WIN_MODE16 = 21;

struct ov2710_mode_status_t {
    uint32_t shutter_num, shutter_den;
    int32_t tv_num;
    uint32_t tv_den;
    uint32_t gain_q10;
    uint32_t word5;
    uint16_t line_length;
    uint16_t half6;
    uint8_t mode;
    uint8_t binning;
    uint16_t native_fps;
    uint16_t current_fps;
    uint16_t shutter_index;
    uint32_t zoom_table; // Z0-Z7
};
static_assert(sizeof(ov2710_mode_status_t) == 40);

struct ov2710_agc_entry_t {
    uint16_t linear;
    uint16_t gain_value;
    uint16_t reg_350a, reg_350b;
};

struct ov2710_gain_range_t {
    uint16_t word0;
    uint16_t table_size;
    uint16_t steps_per_octave;
    uint16_t unity_index;
    uint16_t index_max;
    int16_t db_max;
    uint16_t value_max;
    uint16_t index_min;
    int16_t db_min;
    uint16_t value_min;
};
static_assert(sizeof(ov2710_gain_range_t) == 20);

struct ov2710_agc_config_t {
    uint16_t shutter_steps, steps_per_ev, code_longest, code_shortest, field8;
    uint16_t idx_120hz, idx_100hz, idx_60hz, idx_50hz, idx_30hz, idx_25hz, idx_15hz, idx_half_second;
};
static_assert(sizeof(ov2710_agc_config_t) == 26);

struct ov2710_shutter_code_t {
    uint16_t code;
    int16_t tv1000;
};

// Back to the power-on state: tables, windows and state as built (a new machine).
void ov2710_state_reset();

// Register access.
void ov2710_write_reg(uint16_t reg, uint8_t value);
void ov2710_read_reg(uint16_t reg, uint32_t* value_out);
int ov2710_write_regs(uint16_t reg, const uint8_t* data, int count, int burst);
void ov2710_read_chip_id(uint16_t* id_out);

// Modes and set-up.
int ov2710_sensor_init(int mode);
int ov2710_set_sensor_mode(int mode);
int ov2710_apply_mode(int mode);
void ov2710_select_zoom_table(int mode);
void ov2710_select_zoom_table_alt(int mode, int arg);
void ov2710_write_column(unsigned column);
// -1 for a step past the rows of a mode's zoom table; 0.
int ov2710_set_zoom_windows(unsigned step, uint8_t aux);
// -1 for a step past the current zoom table's rows (nothing written); 0.
int ov2710_apply_zoom_step(unsigned step);
uint8_t ov2710_get_mode_byte(int capture);
void ov2710_set_capture_size(uint16_t width, uint16_t height);
// The video-input configuration's window record of a sensor mode (modes 0-12, 16, 18); -1 for the
// modes that have none.
int ov2710_window_slot(int mode);
void ov2710_init_state();
int ov2710_get_vin_config(ov2710_vin_cfg_t* out);
int ov2710_set_vin_config(const ov2710_vin_cfg_t* in);
void ov2710_set_vin_readout(int mode);
uint32_t ov2710_binning_to_vin_code(uint32_t binning);
int ov2710_get_mode_status(ov2710_mode_status_t* out);
int ov2710_get_dev_info(ov2710_dev_info_t* out);
// -1 when a zoom-table number is not one of Z0-Z7 (nothing changed).
int ov2710_set_dev_info(const ov2710_dev_info_t* in);
int ov2710_select_calib_config(int k);
int ov2710_use_raw_capture_config(int index);
// Raw-capture configuration `index` as eleven words: raw_field_a, the next three u16 words (the
// last two signed), win_width, win_height, cap_width, cap_height, kind, valid, raw_field_b. A
// configuration past the table reads as all zeros (not valid). 0.
inline constexpr unsigned OV2710_MODE_INFO_WORDS = 11;
int ov2710_get_mode_info(unsigned index, uint32_t out[OV2710_MODE_INFO_WORDS]);
const ov2710_mode_rec_t* ov2710_mode_record(unsigned slot);
// Z0-Z7, or the loaded table once it holds rows; nullptr otherwise.
const ov2710_zoom_table_t* ov2710_zoom_table(unsigned z);
// Loads the run-time table. -1 (nothing changed) for no rows, more than OV2710_ZOOM_STEPS, or a
// row whose capture window leaves the sensor's picture or whose register column does not exist.
int ov2710_load_zoom_table(std::span<const ov2710_zoom_row_t> rows);

// Flash and custom commands.
void ov2710_get_flash_config(uint8_t out[15]);
// The per-mode record of a flash synchronised to the electronic shutter: whether the mode has one,
// the line count above which the later start is used, the two flash starts.
struct ov2710_eshutter_flash_cfg_t {
    uint8_t valid;
    uint8_t line_threshold;
    uint8_t reserved[2];
    uint32_t start_a, start_b;
};
static_assert(sizeof(ov2710_eshutter_flash_cfg_t) == 12);
// This sensor has no sensor-synchronised flash: every mode's record is not valid. 0.
int ov2710_get_eshutter_flash_cfg(int mode, ov2710_eshutter_flash_cfg_t* out);
// The sensor's readout window moved by a column offset (selector 2): this sensor reads out a
// fixed window per mode, so -1.
int ov2710_set_window_offset(uint8_t selector, uint16_t column);
void ov2710_flash_pin_config(int mode);
void ov2710_flash_enable(int on);
void ov2710_flash_trigger(const vin_strobe_t* arg);
int ov2710_func_not_support();
// The sensor's still state, entered before a still whose timing the still sequence keeps and left
// after it: this sensor reads its still mode like any other, so neither has anything to do. 0.
int ov2710_still_enter_hook();
int ov2710_still_exit_hook();
// The sensor's SSG trigger, which starts an exposure on sensors with a shutter-start pin: this
// sensor has none, so -1 (no trigger given).
int ov2710_trigger_ssg();
int ov2710_custom_cmd(uint32_t code);

// Exposure and gain.
const ov2710_agc_entry_t& ov2710_agc_entry(unsigned index);
int ov2710_set_agc_index(int index);
int ov2710_set_gain_value(int value);
int ov2710_set_gain_db(int db);
int ov2710_agc_index_to_gain(int index, uint16_t* value_out);
int ov2710_get_agc_index(uint16_t* out);
int ov2710_get_fine_gain(uint16_t* out);
int ov2710_get_gain_db(uint16_t* out);
// The gain value last set (the AGC table's, as ov2710_set_gain_value takes it).
int ov2710_get_gain_value(uint16_t* out);
int ov2710_get_status(ov2710_gain_range_t* out);
int ov2710_get_agc_config(ov2710_agc_config_t* out);
int ov2710_set_shutter_time(int extend, int index);
int ov2710_set_shutter_by_time(int extend, uint32_t time);
int ov2710_reapply_shutter();
int ov2710_shutter_index_to_time(int index, uint32_t* time_out);
int ov2710_shutter_index_to_fraction(int index, uint32_t* num_out, uint32_t* den_out);
int ov2710_get_shutter_index(uint16_t* out);
void ov2710_update_line_time();
int ov2710_calc_slowshutter(int mode, int fps, uint16_t* line_out, uint16_t* frame_out);
int ov2710_set_slowshutter(int mode, int fps);
uint32_t ov2710_shutter_time(unsigned index);
ov2710_shutter_code_t ov2710_shutter_code(unsigned index);
// The first sensor initialisation's fill of the gain range.
void ov2710_fill_gain_range();
