// The board's sensor has no colour crosstalk for a matrix to undo, and its black pedestal (160 a
// channel at unity gain, a little more as the analog gain grows) is taken off by the ADJ tuning's
// black level, row by row of gain. The auto exposure brings the metered mean luma of a picture to
// its target; the metering favours the centre and the darker tiles a little, so in an everyday
// scene that level is about a 20 % grey, and a white card sits at five times it. The project's
// curves code that light for a display (gamma 1/2.2) up to full output at the white card: a grey
// card shows mid-grey, and a picture on a screen in front of the lens comes out as the picture it
// is. The RGB-to-YUV presets stay the pipeline's own (BT.709 limited range for television, BT.601
// full range for the PC); the recorder signals which.
//
// The same sensor gives the ADJ tuning its rows (a grey-preserving identity matrix keyed by its
// own illuminants, neutral saturation by day, chroma eased off as the gain's noise grows) and the
// white balance its white zones: narrow bands along the line its greys follow from tungsten to
// shade, so a blue sky, a blue screen or skin never passes for white.
#include "src/app/app_image_tables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "src/mw/aaa/adj.h"
#include "src/mw/aaa/ae.h"
#include "src/mw/aaa/awb.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr int FULL_SCALE = 16383; // the 14-bit linear values' full scale
// Where the auto exposure puts a picture's metered mean luma (14-bit linear, after black and
// white balance), and a white card in an everyday scene.
constexpr int AE_MEAN = ae_params_t{}.target * 16;
constexpr int METERED_GREY_PERCENT = 20;
constexpr int SENSOR_WHITE = AE_MEAN * 100 / METERED_GREY_PERCENT;
static_assert(SENSOR_WHITE < FULL_SCALE);

constexpr img_rgb2rgb_t IDENTITY = {{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}};
constexpr img_rgb2yuv_t YUV_709_LIMITED = {{187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, 128, 128};
constexpr img_rgb2yuv_t YUV_601_FULL = {{306, 601, 117, -173, -339, 512, 512, -429, -83}, 0, 128, 128};

// Entry i of a curve sits at the linear value 64 i (after black and white balance); gamma 2.2 is
// the display's, a larger one lifts the shadows (less contrast), a smaller one deepens them.
img_tone_curve_t display_curve(double gamma)
{
    img_tone_curve_t t{};
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        const double x = std::clamp(double(i) * 64 / SENSOR_WHITE, 0.0, 1.0);
        double y = std::pow(x, 1 / gamma);
        // The straight line from black to the first entry would cut under the curve's steep toe
        // all the way: it takes the slope that follows the curve best there (least squares over
        // the segment, 3 / (2 + 1 / gamma) times the curve's value at its end).
        if (i == 1)
            y *= 3 / (2 + 1 / gamma);
        t.r[i] = t.g[i] = t.b[i] = uint16_t(std::lround(1023 * std::min(y, 1.0)));
    }
    return t;
}

template <typename T>
void put(std::array<uint8_t, IMG_COLOR_BLOCK_SIZE>& b, size_t off, const T& rec)
{
    std::memcpy(b.data() + off, &rec, sizeof rec);
}

std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> build_color_table()
{
    std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> b{};
    const img_tone_curve_t tone = display_curve(2.2);
    // Presets 0 and 2 and the still base code for television, preset 1 and entry 3 for the PC.
    const img_rgb2yuv_t yuv[4] = {YUV_709_LIMITED, YUV_601_FULL, YUV_709_LIMITED, YUV_601_FULL};
    for (unsigned i = 0; i < 4; i++) {
        put(b, CB_RGB2RGB + i * sizeof(img_rgb2rgb_t), IDENTITY);
        put(b, CB_TONE + i * sizeof(img_tone_curve_t), tone);
        put(b, CB_RGB2YUV + i * sizeof(img_rgb2yuv_t), yuv[i]);
    }
    return b;
}

// ---- ADJ ----------------------------------------------------------------------------------------

// One row a doubling of the analog gain (1x to 64x): the black is the sensor's pedestal at that
// gain; the last byte but one is the chroma scale (64 = unity) the pipeline applies.
constexpr adj_noise_t SENSOR_NOISE[] = {
    {12, 18, 12, 200, 12, 14, 1, 0, 0, 0, -160, 64, 16}, {12, 18, 12, 300, 11, 13, 1, 0, 0, 0, -168, 64, 16},
    {12, 18, 12, 500, 10, 11, 2, 0, 0, 1, -180, 60, 16}, {8, 12, 8, 800, 7, 9, 3, 0, 0, 3, -183, 52, 16},
    {6, 9, 6, 1600, 3, 4, 4, 0, 0, 5, -185, 44, 16},     {4, 6, 4, 2400, 1, 1, 5, 0, 0, 5, -185, 40, 16},
    {4, 6, 4, 3600, 1, 1, 6, 0, 0, 5, -185, 40, 16},
};
constexpr unsigned VIDEO_NOISE_ROWS = std::size(SENSOR_NOISE), STILL_NOISE_ROWS = 5, FLASH_ROW = 15;

// Saturation by EV-index row (one row an EV, darker scenes further down): neutral by day and
// indoors, less colour in the dark where the gain's noise would show in it.
constexpr uint8_t SENSOR_SATURATION[ADJ_TONE_ROWS] = {128, 128, 128, 128, 128, 128, 128, 128,
                                                      128, 120, 112, 104, 96,  90,  90,  90};

// Luma weights of the matrices' grey axis (Q10).
constexpr int LUMA_R = 218, LUMA_G = 732, LUMA_B = 74;
// A matrix that scales colour about grey by k / 8 (grey stays grey: every row sums to 1024).
constexpr adj_color_t saturation_matrix(uint16_t key_r, uint16_t key_b, int k)
{
    const int16_t r = int16_t(-LUMA_R * (k - 8) / 8), g = int16_t(-LUMA_G * (k - 8) / 8),
                  b = int16_t(-LUMA_B * (k - 8) / 8);
    return {key_r,
            key_b,
            {int16_t(1024 - g - b), g, b, r, int16_t(1024 - r - b), b, r, g, int16_t(1024 - r - g)}};
}
// Keyed by the sensor's own illuminants (tungsten, fluorescent, daylight): no crosstalk to undo
// under any of them. Then the low- and high-saturation matrices.
constexpr adj_color_t SENSOR_COLOR[ADJ_COLOR_ROWS] = {
    {1000, 2175, {1024, 0, 0, 0, 1024, 0, 0, 0, 1024}},
    {1250, 1825, {1024, 0, 0, 0, 1024, 0, 0, 0, 1024}},
    {1750, 1400, {1024, 0, 0, 0, 1024, 0, 0, 0, 1024}},
    saturation_matrix(1750, 1400, 4),
    saturation_matrix(1750, 1400, 10),
};
static_assert(SENSOR_COLOR[3].m[0] + SENSOR_COLOR[3].m[1] + SENSOR_COLOR[3].m[2] == 1024);
static_assert(SENSOR_COLOR[4].m[6] + SENSOR_COLOR[4].m[7] + SENSOR_COLOR[4].m[8] == 1024);

void put_curve(std::span<uint8_t, ADJ_TABLE_SIZE> t, size_t off, const img_tone_curve_t& c)
{
    auto put16 = [&](size_t at, uint16_t v) {
        t[at] = uint8_t(v);
        t[at + 1] = uint8_t(v >> 8);
    };
    for (unsigned i = 0; i < IMG_TONE_ENTRIES; i++) {
        put16(off + 2 * i, c.r[i]);
        put16(off + 512 + 2 * i, c.g[i]);
        put16(off + 1024 + 2 * i, c.b[i]);
    }
    std::memcpy(t.data() + off + 1536, c.tail, 4);
}

adj_table_t sensor_adj_table(int kind)
{
    const bool still = kind == ADJ_KIND_STILL;
    adj_table_t t{};
    t.bytes[ADJ_OFF_NOISE_COUNT] = uint8_t(still ? STILL_NOISE_ROWS : VIDEO_NOISE_ROWS);
    for (unsigned r = 0; r < VIDEO_NOISE_ROWS; r++)
        adj_noise_to_bytes(SENSOR_NOISE[r], adj_noise_row(t, r));
    for (unsigned r = VIDEO_NOISE_ROWS; r < ADJ_FILE_NOISE_ROWS; r++)
        adj_noise_to_bytes(SENSOR_NOISE[VIDEO_NOISE_ROWS - 1], adj_noise_row(t, r));
    adj_noise_to_bytes(SENSOR_NOISE[0], adj_noise_row(t, FLASH_ROW)); // a flash picture is lit, at least gain
    t.bytes[ADJ_OFF_TONE_COUNT] = ADJ_TONE_ROWS;
    for (unsigned r = 0; r < ADJ_TONE_ROWS; r++) {
        const std::span<uint8_t, ADJ_TONE_ROW> row = adj_tone_row(t, r);
        std::fill(row.begin(), row.end(), uint8_t(128));
        row[0] = 150;
        row[1] = 116;
        row[ADJ_T_SATURATION] = SENSOR_SATURATION[r];
        row[ADJ_T_SPARE] = still ? 0 : 128;
    }
    t.bytes[ADJ_OFF_COLOR_ENABLE] = 1;
    for (unsigned r = 0; r < ADJ_COLOR_ROWS; r++)
        adj_color_to_bytes(SENSOR_COLOR[r], adj_color_row(t, r));
    // The contrast level blends towards these: shadows lifted, and deepened.
    put_curve(t.bytes, ADJ_OFF_CURVE1, display_curve(2.6));
    put_curve(t.bytes, ADJ_OFF_CURVE2, display_curve(1.9));
    return t;
}

// The pipeline's first ADJ block holds three video tables, the second the still table.
std::array<uint8_t, IMG_ADJ_BLOCK_SIZE> build_adj_video_block()
{
    static_assert(IMG_ADJ_BLOCK_SIZE == 3 * ADJ_TABLE_SIZE);
    std::array<uint8_t, IMG_ADJ_BLOCK_SIZE> b{};
    const adj_table_t t = sensor_adj_table(ADJ_KIND_VIDEO);
    for (unsigned i = 0; i < 3; i++)
        std::memcpy(b.data() + i * ADJ_TABLE_SIZE, t.bytes, ADJ_TABLE_SIZE);
    return b;
}
std::array<uint8_t, IMG_ADJ2_BLOCK_SIZE> build_adj_still_block()
{
    static_assert(IMG_ADJ2_BLOCK_SIZE == ADJ_TABLE_SIZE);
    std::array<uint8_t, IMG_ADJ2_BLOCK_SIZE> b{};
    const adj_table_t t = sensor_adj_table(ADJ_KIND_STILL);
    std::memcpy(b.data(), t.bytes, ADJ_TABLE_SIZE);
    return b;
}

// ---- White balance ------------------------------------------------------------------------------

// A white zone as a band of +-HALF in gB about the line through (r0, b0) and (r1, b1) of the
// sensor's grey locus, over gR from r_lo to r_hi.
constexpr int HALF = 150;
constexpr awb_zone_t band(int r_lo, int r_hi, int r0, int b0, int r1, int b1, int8_t weight)
{
    const int k = (b1 - b0) * 1024 / (r1 - r0); // Q10 slope
    const int c = b0 - k * r0 / 1024;
    const int lo = std::min(k * r_lo / 1024, k * r_hi / 1024) + c - HALF;
    const int hi = std::max(k * r_lo / 1024, k * r_hi / 1024) + c + HALF;
    const int16_t kk = int16_t(k), lo_c = int16_t(c - HALF), hi_c = int16_t(c + HALF);
    return {uint16_t(r_lo), uint16_t(r_hi), uint16_t(lo), uint16_t(hi), {kk, kk, kk, kk}, {lo_c, hi_c, lo_c, hi_c},
            weight};
}

// Where this sensor's greys fall (gR, gB) under tungsten, fluorescent, the daylight between,
// daylight and shade: the presets' points, the locus running straight between them.
constexpr int A_R = 1000, A_B = 2175, F_R = 1250, F_B = 1825, M_R = 1500, M_B = 1600, D_R = 1750, D_B = 1400,
              S_R = 1825, S_B = 1250;
static_assert(A_B - (A_B - F_B) * 125 / (F_R - A_R) == 2000 && F_B - (F_B - M_B) * 125 / (M_R - F_R) == 1713);

awb_params_t sensor_awb_params()
{
    awb_params_t p = awb_default_params(); // the luma weights and the zone count stay
    auto& z = p.zones;
    z.fill(awb_zone_t{});
    z[0] = band(880, 1125, A_R, A_B, F_R, F_B, 1);   // tungsten
    z[1] = band(1125, 1375, 1125, 2000, 1375, 1713, 1); // fluorescent: the locus bends at F
    z[2] = band(1375, 1625, F_R, F_B, D_R, D_B, 1);  // morning and evening daylight
    z[3] = band(1625, 1790, M_R, M_B, D_R, D_B, 1);  // daylight
    z[4] = band(1750, 1860, D_R, D_B, S_R, S_B, 1);  // shade: short, the locus runs steep there
    z[8] = z[1];
    z[9] = z[3];
    return p;
}

std::array<uint8_t, AWB_TABLE_SIZE> build_awb_table()
{
    std::array<uint8_t, AWB_TABLE_SIZE> t{};
    awb_default_table(t); // method, speeds, mode ranges, presets: the pipeline's
    awb_params_to_bytes(sensor_awb_params(), std::span(t).subspan<AWB_T_PARAMS, AWB_PARAMS_SIZE>());
    return t;
}

} // namespace

std::span<const uint8_t, IMG_COLOR_BLOCK_SIZE> app_image_color_table()
{
    static const std::array<uint8_t, IMG_COLOR_BLOCK_SIZE> table = build_color_table();
    return table;
}

std::span<const uint8_t, IMG_ADJ_BLOCK_SIZE> app_image_adj_video_block()
{
    static const std::array<uint8_t, IMG_ADJ_BLOCK_SIZE> block = build_adj_video_block();
    return block;
}

std::span<const uint8_t, IMG_ADJ2_BLOCK_SIZE> app_image_adj_still_block()
{
    static const std::array<uint8_t, IMG_ADJ2_BLOCK_SIZE> block = build_adj_still_block();
    return block;
}

std::span<const uint8_t, AWB_TABLE_SIZE> app_image_awb_table()
{
    static const std::array<uint8_t, AWB_TABLE_SIZE> table = build_awb_table();
    return table;
}

int32_t app_image_tables_load()
{
    // The still table first: the video block's load makes the ADJ take both.
    const int32_t results[4] = {
        VMP_simg_cmd_820(reinterpret_cast<mw_arg_t>(app_image_color_table().data())),
        VMP_simg_cmd_823(reinterpret_cast<mw_arg_t>(app_image_adj_still_block().data())),
        VMP_simg_cmd_822(reinterpret_cast<mw_arg_t>(app_image_adj_video_block().data())),
        VMP_simg_cmd_86d(reinterpret_cast<mw_arg_t>(app_image_awb_table().data())),
    };
    for (int32_t r : results)
        if (r < 0)
            return r;
    return 0;
}
