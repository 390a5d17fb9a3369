// ADJ: the image-quality tables chosen by exposure and white balance (noise filters, sharpening,
// tone, saturation, colour matrix), their text-file loader and the tuning command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h" // ae_info_t, img_wb_gain_t

inline constexpr size_t ADJ_TABLE_SIZE = 3785;
inline constexpr size_t ADJ_NOISE_ROW = 16, ADJ_TONE_ROW = 14, ADJ_COLOR_ROW = 22;
inline constexpr unsigned ADJ_NOISE_ROWS = 16, ADJ_TONE_ROWS = 16, ADJ_COLOR_ROWS = 5;
inline constexpr size_t ADJ_TONE_CURVE_SIZE = 1540;

// Byte offsets of the table (little-endian, packed).
inline constexpr size_t ADJ_OFF_NOISE_COUNT = 0, ADJ_OFF_NOISE = 1, ADJ_OFF_TONE_COUNT = 257, ADJ_OFF_TONE = 258,
                        ADJ_OFF_RESERVED = 482, ADJ_OFF_COLOR_ENABLE = 594, ADJ_OFF_COLOR = 595,
                        ADJ_OFF_CURVE1 = 705, ADJ_OFF_CURVE2 = 2245;
static_assert(ADJ_OFF_NOISE + ADJ_NOISE_ROWS * ADJ_NOISE_ROW == ADJ_OFF_TONE_COUNT);
static_assert(ADJ_OFF_TONE + ADJ_TONE_ROWS * ADJ_TONE_ROW == ADJ_OFF_RESERVED);
static_assert(ADJ_OFF_COLOR + ADJ_COLOR_ROWS * ADJ_COLOR_ROW == ADJ_OFF_CURVE1);
static_assert(ADJ_OFF_CURVE2 + ADJ_TONE_CURVE_SIZE == ADJ_TABLE_SIZE);
static_assert(ADJ_TONE_CURVE_SIZE == sizeof(img_tone_curve_t));

// Field offsets in a noise row.
inline constexpr size_t ADJ_N_CFA1 = 0, ADJ_N_CFA2 = 1, ADJ_N_CFA3 = 2, ADJ_N_CFA_LEVEL = 3, ADJ_N_SHARP1 = 5,
                        ADJ_N_SHARP2 = 6, ADJ_N_SHARP_LEVEL = 7, ADJ_N_BW1 = 9, ADJ_N_BW2 = 10, ADJ_N_BPC = 11,
                        ADJ_N_BLACK = 12, ADJ_N_YUV1 = 14, ADJ_N_YUV2 = 15;
// Bytes of a tone row: two auto-tone targets, four neutral bytes, the saturation target, a spare
// byte, then the knee (low, base, high) and the gamma (low, base, high).
inline constexpr size_t ADJ_T_SATURATION = 6, ADJ_T_SPARE = 7, ADJ_T_KNEE_LO = 8, ADJ_T_KNEE = 9, ADJ_T_KNEE_HI = 10,
                        ADJ_T_GAMMA_LO = 11, ADJ_T_GAMMA = 12, ADJ_T_GAMMA_HI = 13;
// The low-saturation and high-saturation matrices follow the three colour rows chosen by white balance.
inline constexpr unsigned ADJ_COLOR_LOW_SAT = 3, ADJ_COLOR_HIGH_SAT = 4;

// Table kinds: 4 is the still table, any other the video table.
inline constexpr int ADJ_KIND_STILL = 4, ADJ_KIND_VIDEO = 1;

// One ADJ table as the byte image the USB tuning class reads.
struct adj_table_t {
    uint8_t bytes[ADJ_TABLE_SIZE];
};
static_assert(sizeof(adj_table_t) == ADJ_TABLE_SIZE);

// A noise row's stored fields.
struct adj_noise_t {
    uint8_t cfa1, cfa2, cfa3;
    uint16_t cfa_level;
    uint8_t sharp1, sharp2;
    uint16_t sharp_level;
    uint8_t bw1, bw2, bpc;
    int16_t black;
    uint8_t yuv1, yuv2;
    bool operator==(const adj_noise_t&) const = default;
};
adj_noise_t adj_noise_from_bytes(std::span<const uint8_t, ADJ_NOISE_ROW> b);
void adj_noise_to_bytes(const adj_noise_t& n, std::span<uint8_t, ADJ_NOISE_ROW> b);

// A colour row: the white-balance key (R and B gains, G = 1024) and a Q10 matrix in row order.
struct adj_color_t {
    uint16_t key_r, key_b;
    int16_t m[9];
};
adj_color_t adj_color_from_bytes(std::span<const uint8_t, ADJ_COLOR_ROW> b);
void adj_color_to_bytes(const adj_color_t& c, std::span<uint8_t, ADJ_COLOR_ROW> b);

// The two tables (initialised data with the built-in defaults) and views into them.
adj_table_t& adj_table(int kind);
adj_table_t adj_default_table(int kind);
// The tables the board loaded into the image pipeline's two ADJ blocks (its sensor's tuning)
// become the video and the still table, each the first time it is there.
void adj_take_pipeline_tables();
std::span<uint8_t, ADJ_NOISE_ROW> adj_noise_row(adj_table_t& t, unsigned row);
std::span<uint8_t, ADJ_TONE_ROW> adj_tone_row(adj_table_t& t, unsigned row);
std::span<uint8_t, ADJ_COLOR_ROW> adj_color_row(adj_table_t& t, unsigned row);
// Rows in use, as the interpolation takes them: the stored count brought into 1 .. 16.
unsigned adj_noise_rows_in_use(const adj_table_t& t);
unsigned adj_tone_rows_in_use(const adj_table_t& t);

// The histogram-driven knee or gamma adjustment: on when enable is 1; the histogram range lo .. hi
// and four thresholds t0 < t1 <= t2 < t3 in the normalised histogram's units (4096 the whole).
struct adj_auto_tone_cfg_t {
    uint8_t enable;
    uint8_t lo, hi;
    uint16_t t0, t1, t2, t3;
};

// The ADJ's running state.
struct adj_state_t {
    uint8_t force_apply = 1;
    uint8_t video_sat_target = 128, still_sat = 128;
    uint8_t last_table = 100;
    uint16_t units_per_row = 1024;
    int16_t video_sat = 128;
    uint16_t sharp_scale[2] = {1024, 1024};
    uint16_t cfa_scale[3] = {1024, 1024, 1024};
    uint16_t cfa_level_scale = 1024;
    int32_t knee = 128, gamma = 128;
    uint8_t tone_row[ADJ_TONE_ROW] = {};
    uint8_t noise_row[ADJ_NOISE_ROW] = {};
    uint8_t noise_row_ready = 0; // a frame has interpolated the noise row
    uint8_t gamma_override = 0, knee_override = 0, log = 0;
    int32_t last_ev_printed = -1, last_agc_printed = -1;
    int32_t last_knee_printed = -1, last_gamma_printed = -1;
    int32_t hysteresis[2] = {12, 12}; // knee, gamma
    // What was last written of the settings that are written only on a change (-1: nothing yet).
    int32_t last_bw = -1, last_bpc = -1, last_black = -1, last_yuv = -1;
    // The bright-scene flag of the picture being taken (0 normal, 255 bright, 254 flash picture).
    uint8_t scene_flag = 0;
    adj_auto_tone_cfg_t auto_knee{}, auto_gamma{};
};
adj_state_t& adj_state();

// Exposure indices of the tables.
uint16_t adj_gain_units(const ae_info_t* rec);
uint16_t adj_under_units(uint32_t target, uint32_t luma, uint8_t clamped);
uint16_t adj_agc_index(const ae_info_t* rec);
uint16_t adj_ev_index(const ae_info_t* rec);
uint16_t adj_reference_shutter(uint16_t fps);

// The per-frame application.
void aaa_load_default_block(); // declared for the image pipeline in img_state.h as well
void adj_noise_strength();
void adj_interp_noise(uint32_t index, const adj_table_t* table, uint8_t out[ADJ_NOISE_ROW]);
void adj_interp_tone(uint32_t index, const adj_table_t* table, uint8_t out[ADJ_TONE_ROW]);
void adj_apply_video_noise(uint16_t agc_index, uint8_t table_index);
void adj_apply_video_tone(uint16_t ev_index, uint8_t table_index);
void adj_apply_still_tone(uint16_t ev_index);
void adj_auto_tone(const uint8_t row[ADJ_TONE_ROW], int32_t* knee, int32_t* gamma);
int adj_color_matrix(int32_t saturation, const img_wb_gain_t* gains, const adj_table_t* table, img_rgb2rgb_t* m,
                     img_rgb2yuv_t* y);
void adj_apply_video_color(const img_wb_gain_t* gains, uint8_t table_index);
void aaa_apply_still_color(const img_wb_gain_t* gains, int kind);
void aaa_apply_still_params(uint16_t agc_index, img_state_t* state);
void adj_interp_matrix(uint16_t key, uint16_t key0, uint16_t key1, const int16_t m0[9], const int16_t m1[9],
                       int16_t out[9]);
uint8_t adj_get_saturation(const uint8_t row[ADJ_TONE_ROW], int kind, uint8_t table_index);

// The AE histogram as the ADJ reads it: the AE tile rows and columns and 256 entries, the luma
// histogram's 64 bins normalised to 4096 in every fourth entry.
struct adj_histogram_t {
    uint16_t rows, cols;
    uint16_t bins[256];
};
void adj_read_histogram(adj_histogram_t* out);
uint32_t adj_hist_sum(int lo, int hi);
void adj_print_histogram(int lo0, int hi0, int lo1, int hi1);

// Tables and the tuning command.
inline constexpr size_t ADJ_FILE_MAX_CHARS = 4000; // a text this long or longer is refused
inline constexpr unsigned ADJ_FILE_NUMBERS = 291;
inline constexpr unsigned ADJ_FILE_NOISE_ROWS = 10;
int adj_load_file(const char* path, int kind);
// The text of a table file turned into a table: 0 and out filled (from its current bytes), or -1
// with the reason printed.
int adj_parse_file(std::span<const char> text, adj_table_t* out);
void adj_print_tables(int kind);
int aaa_iq_command(int argc, char** argv);
int adj_iq_command(int argc, char** argv);

// Power-on state of the ADJ (tests and a restart of the image pipeline): state and both tables.
void adj_reset_state();
