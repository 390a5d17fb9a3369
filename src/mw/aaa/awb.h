// Auto white balance: white-point estimation over the statistics tiles and the control loop that
// steers the video and still gains.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/mw/image/img_state.h" // img_wb_gain_t

// The record exchanged with the 3A control step each frame.
struct awb_result_t {
    uint8_t still_request, still_done, spare;
    uint8_t changed;
    img_wb_gain_t video;
    img_wb_gain_t still;
};

void awb_init();
void awb_control(awb_result_t* result);
// 0 when white was found (out = R gain, 1024, B gain), 1 when no tile qualified.
int awb_white_zones(unsigned first_zone, unsigned zone_count, img_wb_gain_t* out);
void awb_face_still(img_wb_gain_t* gains);
void awb_one_push_average(img_wb_gain_t* out);
void awb_print_debug();
// Grey world: the mean tile gains (0, or 1 without a tile with colour).
int awb_grey_world(img_wb_gain_t* out);
// One-push measurement: the centre tiles' mean colour written into the next slot of the ring.
void awb_one_push_measure();

// Power-on state of the AWB (tests and a restart of the image pipeline).
void awb_reset_state();

// ---- The AWB parameters (the white zones), as the default parameter block holds them ----------
inline constexpr unsigned AWB_ZONES = 20;
inline constexpr unsigned AWB_LUMA_WEIGHTS = 64;
inline constexpr unsigned AWB_TILES = 96; // 12 x 8
inline constexpr unsigned AWB_TILE_COLS = 12;

struct awb_zone_t {
    uint16_t r_min, r_max, b_min, b_max;
    int16_t k[4], c[4]; // four lines gB = k gR / 1024 + c, slopes Q10
    int8_t weight;
};
inline constexpr size_t AWB_ZONE_SIZE = 26;

struct awb_params_t {
    uint16_t zone_count;
    std::array<awb_zone_t, AWB_ZONES> zones;
    std::array<uint8_t, AWB_LUMA_WEIGHTS> luma_weight;
};
inline constexpr size_t AWB_PARAMS_SIZE = 586;
static_assert(2 + AWB_ZONES * AWB_ZONE_SIZE + AWB_LUMA_WEIGHTS == AWB_PARAMS_SIZE);

awb_params_t awb_params_from_bytes(std::span<const uint8_t, AWB_PARAMS_SIZE> b);
void awb_params_to_bytes(const awb_params_t& p, std::span<uint8_t, AWB_PARAMS_SIZE> b);
// The factory zones and luma weights.
const awb_params_t& awb_default_params();
// Whether a tile's gain pair lies in a zone (ranges and the four lines).
bool awb_in_zone(const awb_zone_t& z, uint32_t gr, uint32_t gb);

// ---- The AWB table of the default parameter block (772 bytes; byte 4 the white-balance mode) ----
inline constexpr size_t AWB_TABLE_SIZE = 772;
inline constexpr unsigned AWB_PRESETS = 15;
inline constexpr unsigned AWB_MODES = 13; // 0 automatic, 1..12 fixed
inline constexpr unsigned AWB_FLASH_ROWS = 8;
// Offsets in the table.
inline constexpr size_t AWB_T_METHOD = 0, AWB_T_SPEED = 1, AWB_T_SETTLE = 2, AWB_T_SETTLE_FAST = 3, AWB_T_MODE = 4,
                        AWB_T_FLASH_RANGE = 6, AWB_T_RANGES = 8, AWB_T_PRESETS = AWB_T_RANGES + 2 * AWB_MODES,
                        AWB_T_PREFERENCE = AWB_T_PRESETS + 6 * AWB_PRESETS, AWB_T_SKIN = AWB_T_PREFERENCE + 6,
                        AWB_T_FLASH_COLOUR = AWB_T_SKIN + 6, AWB_T_PARAMS = AWB_TABLE_SIZE - AWB_PARAMS_SIZE;
static_assert(AWB_T_FLASH_COLOUR + 6 * AWB_FLASH_ROWS <= AWB_T_PARAMS);

// Methods of the method byte.
enum awb_method_t : uint8_t { AWB_GREY_WORLD = 1, AWB_WHITE_ZONES = 2, AWB_NONE = 3, AWB_ONE_PUSH = 4 };

// The factory AWB table (method, speed, settle factors, mode, zone ranges, presets, colour
// preference, skin and flash colour factors, then the white zones).
void awb_default_table(std::span<uint8_t, AWB_TABLE_SIZE> out);
// The fifteen preset gains (the last two empty).
std::span<const img_wb_gain_t, AWB_PRESETS> awb_preset_gains();
// Applies preset n (0..14) to the video gains of the pipeline; 15..24 (and anything else) -1.
int img_set_wb_preset(unsigned n);

// ---- The AWB's state, for the tuning command and the tests -------------------------------------
inline constexpr unsigned AWB_STILL_RING = 8;
struct awb_state_t {
    uint8_t log = 0;
    uint8_t flash_row = 0; // the flash table's row of the flash picture (its colour factors)
    uint8_t still_done = 0;
    uint8_t still_samples = 0;
    uint8_t wb_mode = 0;
    uint16_t wait_frames = 0;
    uint8_t startup = 0; // start-up frame count, 0..12
    uint16_t one_push_index = 0;
    uint16_t no_white = 0;
    int32_t stability = 0;
    int32_t prev_change_120 = 0;
    int32_t equal_changes = 0;
    img_wb_gain_t low, low2, high, high2; // L, L', H, H'
    int32_t dist1 = 0, dist2 = 0;
    std::array<img_wb_gain_t, AWB_STILL_RING> still_ring{};
    int32_t cal_r[2] = {1024, 1024}, cal_b[2] = {1024, 1024};   // factors at the two lights, Q10
    int32_t cal_pr[2] = {0, 0}, cal_pb[2] = {0, 0};               // the lights' gains they sit at
    std::array<img_wb_gain_t, 5> one_push{};
    // The working copies made at init.
    awb_params_t params{};
    std::array<img_wb_gain_t, AWB_PRESETS> presets{};
    // Per tile of the last estimate: zone (1-based, 0 none), luma weight and the gains.
    std::array<uint8_t, AWB_TILES> tile_zone{}, tile_lw{};
    std::array<uint16_t, AWB_TILES> tile_gr{}, tile_gb{};
};
struct awb_config_t {
    uint8_t first = 1;
    uint8_t sensor_reset = 1;
    uint8_t last_wb_mode = 15;
    uint8_t last_sensor_mode = 20;
    uint8_t still_avg_frames = 1;
    uint8_t still_kind = 1;
    uint8_t loop_sensor_mode = 20;
    uint8_t last_ae_scene = 255;
    uint16_t scene_r = 1024, scene_b = 1024;
    int16_t speed = 1;
    int32_t d1 = 100000, d2 = 100000;
    int32_t change = 120000;
    int32_t prev_dist = 120000, cur_dist = 120000;
    img_wb_gain_t measured{1024, 1024, 1024};
};
awb_state_t& awb_state();
awb_config_t& awb_config();

// The calibration factors from the white-balance calibration record (twelve values: the golden
// unit under lights 1 and 2, this unit under lights 1 and 2); 0 when every value was there, -1
// (factors at 1024 and the error line printed) otherwise.
int awb_calibration_factors(std::span<const uint16_t, 12> record);
// A gain corrected by the factors of one channel (0 R, 1 B).
uint32_t awb_calibrated_gain(unsigned channel, uint32_t gain);

// The AWB part of the image-quality tuning command: "video" toggles the log flag; -1 otherwise.
int awb_iq_command(int argc, char** argv);
