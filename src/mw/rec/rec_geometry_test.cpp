// The recorder's picture geometry: capture windows, preview windows for each kind of display,
// the encode sizes of the video modes, the H.264 sample aspect and the VUI fields.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>

#include "sim/dsp/dsp_model.h"
#include "sim/kernel/harness.h"
#include "src/iav/testutil/iav_boot_fixture.h"
#include "src/mw/mw_test_util.h"
#include "src/mw/rec/rec_test_util.h"
#include "src/mw/rec/rec_geometry.h"

namespace {

// One fit: the aspects and the asked size go in, and the size and top left corner of the window
// come out. The centre is in whole pixels to keep the table readable; the test shifts it to fixed
// point.
struct fit_case {
    const char* name;
    uint8_t mode, input_aspect, target_aspect;
    uint16_t w, h;
    uint32_t cx, cy; // whole pixels
    uint16_t want_w, want_h;
    int16_t want_x, want_y;
};
// A corner is the centre less half the fitted size, and does not go below 0. In the second row 810
// becomes 816 and 540 - 408 = 132. In the first, 1088 rows around 540 would start at -4, so 0 is
// expected. The still row keeps 1620 x 1080 and starts at 960 - 810 = 150.
constexpr fit_case FIT[] = {
    {"movie_rounds_to_16_same_aspect", REC_WIN_MOVIE, 2, 2, 1920, 1080, 960, 540, 1920, 1088, 0, 0},
    {"movie_16_9_from_4_3_crops_rows", REC_WIN_MOVIE, 1, 2, 1440, 810, 720, 540, 1440, 816, 0, 132},
    {"movie_4_3_from_16_9_crops_columns", REC_WIN_MOVIE, 2, 1, 1440, 1080, 960, 540, 1440, 1088, 240, 0},
    {"still_keeps_sizes", REC_WIN_STILL, 2, 3, 1620, 1080, 960, 540, 1620, 1080, 150, 0},
};

TEST(rec_geometry, fit_window_table)
{
    for (const fit_case& k : FIT) {
        rec_window_t w{};
        w.mode = k.mode, w.input_aspect = k.input_aspect, w.target_aspect = k.target_aspect;
        // The centre is 16.16 fixed point, hence the shift by 16. Code that starts from a full
        // width shifts by 15 and gets the same number.
        w.width = k.w, w.height = k.h, w.center_x = k.cx << 16, w.center_y = k.cy << 16;
        ASSERT_EQ(rec_fit_window(&w), 0);
        EXPECT_EQ(w.width, k.want_w) << k.name;
        EXPECT_EQ(w.height, k.want_h) << k.name;
        // With no zoom the output is as large as the window, so the same expected size serves
        // both.
        EXPECT_EQ(w.out_w, k.want_w) << k.name;
        EXPECT_EQ(w.out_h, k.want_h) << k.name;
        EXPECT_EQ(w.offset_x, k.want_x) << k.name;
        EXPECT_EQ(w.offset_y, k.want_y) << k.name;
        EXPECT_EQ(w.zoom_x, REC_ZOOM_ONE) << k.name;
        EXPECT_EQ(w.zoom_y, REC_ZOOM_ONE) << k.name;
    }
}

// A display: device type, device aspect, format word, scan byte, video layer size.
struct display {
    int32_t type, aspect, format;
    uint8_t scan;
    uint16_t vw, vh;
};
constexpr display LCD43{DISP_DEV_LCD, 1, 0, 1, 720, 480};
// This width exists for the pan and scan row: 648 x 4 / 3 = 864, which is expected to come out as
// 848.
constexpr display LCD43_648{DISP_DEV_LCD, 1, 0, 1, 648, 480};
constexpr display LCD169{DISP_DEV_LCD, 2, 0, 2, 960, 540};
constexpr display HDMI169{DISP_DEV_HDMI, 2, 1, 2, 1920, 1080};
constexpr display TV43{DISP_DEV_TV, 1, 0, 1, 720, 480};
constexpr display TV169{DISP_DEV_TV, 2, 1, 1, 720, 480};
constexpr display SQUARE_LCD{DISP_DEV_LCD, 0, 0, 1, 480, 480}; // a device of no known shape
constexpr display NO_LAYER{DISP_DEV_LCD, 1, 0, 1, 0, 0};

// Gives the device, the display window and the first layer window the same size, so a row holds
// whichever of them the rules read.
disp_vout_dev_t device(const display& d)
{
    disp_vout_dev_t v{};
    v.key.type = d.type, v.key.aspect = d.aspect, v.key.format = d.format;
    v.scan = d.scan;
    // Zero differs from the 0xee the test puts in the request's rate, so finding 0 afterwards
    // proves that the rate was written.
    v.frame_rate = v.frame_rate2 = 0;
    v.width = d.vw, v.height = d.vh;
    v.display = {d.vw, d.vh, 0, 0};
    v.layer_win[0] = {0, 0, d.vw, d.vh};
    return v;
}

// One preview window: the display, the request and the core's state go in; the size, offsets,
// format and, where named, the printed message come out.
struct preview_case {
    const char* name;
    display d;
    uint8_t mode, aspect;
    uint32_t vin_mode;
    uint8_t pan_scan, sd, low_rate;
    int hint;
    uint16_t w, h;
    int16_t x, y;
    uint8_t format; // 0xff: not set by the window
    const char* message;
};
// Letterboxed rows are centred: 16:9 on 720 x 480 keeps 480 x 3 / 4 = 360 rows and leaves (480 -
// 360) / 2 = 60 above. The expected heights 428, 812 and 408 are the multiples of four just above
// 426.7, 810 and 405. Pan and scan rows widen the picture past the layer instead, 960 x 4 / 3 =
// 1280, with offsets of 0. Without a layer 720 x 480 is expected.
constexpr preview_case PREVIEW[] = {
    {"no_video_layer", NO_LAYER, REC_PREVIEW_MOVIE, 2, 1, 0, 0, 0, -1, 720, 480, 0, 0, 1, nullptr},
    {"same_aspect_fills_the_layer", LCD43, REC_PREVIEW_MOVIE, 1, 1, 0, 0, 0, -1, 720, 480, 0, 0, 1, nullptr},
    {"aspect_0_is_the_device", HDMI169, REC_PREVIEW_MOVIE, 0, 1, 0, 0, 0, -1, 1920, 1080, 0, 0, 0, nullptr},
    {"16_9_on_4_3_lcd_letterbox", LCD43, REC_PREVIEW_MOVIE, 2, 1, 0, 0, 0, -1, 720, 360, 0, 60, 1,
     "vout device_h=480 display_h=480 video_h =360"},
    {"16_9_on_4_3_lcd_mode_101_full", LCD43, REC_PREVIEW_MOVIE, 2, 101, 0, 0, 0, -1, 720, 480, 0, 0, 1, nullptr},
    {"3_2_on_4_3_lcd", LCD43, REC_PREVIEW_MOVIE, 3, 1, 0, 0, 0, -1, 720, 428, 0, 26, 1, nullptr},
    {"16_9_on_4_3_lcd_pan_scan_864_is_848", LCD43_648, REC_PREVIEW_MOVIE, 2, 1, 1, 0, 0, -1, 848, 480, 0, 0, 1,
     "Pan & Scan Mode. preview_w 848, preview_h 480"},
    {"3_2_on_4_3_lcd_pan_scan", LCD43, REC_PREVIEW_MOVIE, 3, 1, 1, 0, 0, -1, 816, 480, 0, 0, 1, nullptr},
    {"pan_scan_only_on_the_lcd", TV43, REC_PREVIEW_MOVIE, 2, 1, 1, 0, 0, -1, 720, 360, 0, 60, 1, nullptr},
    {"4_3_on_16_9_hdmi", HDMI169, REC_PREVIEW_MOVIE, 1, 1, 0, 0, 0, -1, 1920, 812, 0, 134, 0, nullptr},
    {"3_2_on_16_9_lcd", LCD169, REC_PREVIEW_MOVIE, 3, 1, 0, 0, 0, -1, 960, 360, 0, 90, 0, nullptr},
    {"4_3_on_16_9_lcd_pan_scan", LCD169, REC_PREVIEW_MOVIE, 1, 1, 1, 0, 0, -1, 1280, 540, 0, 0, 0, nullptr},
    {"sd_encoding_4_3_keeps_aspect_on_lcd", LCD169, REC_PREVIEW_MOVIE, 1, 1, 0, 1, 0, -1, 960, 408, 0, 66, 0, nullptr},
    {"sd_encoding_4_3_takes_device_on_tv", TV169, REC_PREVIEW_MOVIE, 1, 1, 0, 1, 0, -1, 720, 480, 0, 0, 1, nullptr},
    {"tv_format_0_mode_100_takes_device", TV43, REC_PREVIEW_MOVIE, 2, 100, 0, 0, 0, -1, 720, 480, 0, 0, 1, nullptr},
    {"still_on_hdmi_takes_device", HDMI169, REC_PREVIEW_STILL, 1, 1, 0, 0, 0, -1, 1920, 1080, 0, 0, 0xff, nullptr},
    {"still_3_2_on_hdmi_keeps_3_2", HDMI169, REC_PREVIEW_STILL, 3, 1, 0, 0, 0, -1, 1920, 720, 0, 180, 0xff, nullptr},
    {"mode_11_movie_on_hdmi_takes_device", HDMI169, REC_PREVIEW_MOVIE, 1, 11, 0, 0, 0, -1, 1920, 1080, 0, 0, 0, nullptr},
    {"other_device_aspect_pillarbox", SQUARE_LCD, REC_PREVIEW_MOVIE, 1, 1, 0, 0, 0, -1, 360, 480, 60, 0, 1, nullptr},
    {"other_device_3_2_pillarbox", SQUARE_LCD, REC_PREVIEW_MOVIE, 3, 1, 0, 0, 0, -1, 408, 480, 36, 0, 1, nullptr},
    {"other_device_lcd_with_hint_keeps_width", SQUARE_LCD, REC_PREVIEW_MOVIE, 1, 1, 0, 0, 0, 3, 480, 480, 0, 0, 1, nullptr},
    {"low_rate_clears_format", LCD43, REC_PREVIEW_MOVIE, 1, 1, 0, 0, 1, -1, 720, 480, 0, 0, 0, nullptr},
    {"mode_13_clears_format", LCD43, REC_PREVIEW_MOVIE, 1, 13, 0, 0, 0, -1, 720, 480, 0, 0, 0, nullptr},
};

TEST(rec_geometry, preview_window_table)
{
    sim::run_in_task([] {
        for (const preview_case& k : PREVIEW) {
            rec_preview_req_t r{};
            r.mode = k.mode, r.aspect = k.aspect, r.sd_encoding = k.sd, r.low_rate = k.low_rate;
            // Marks that the rules must overwrite. A still window leaves the format alone, so its
            // rows expect to find 0xff again.
            r.format = 0xff, r.rate = 0xee;
            const rec_geom_state_t s{.vin_mode = k.vin_mode, .busy = 0, .pan_scan = k.pan_scan};
            rec_preview_window_for(&r, k.hint, device(k.d), s);
            EXPECT_EQ(r.width, k.w) << k.name;
            EXPECT_EQ(r.height, k.h) << k.name;
            EXPECT_EQ(r.x, k.x) << k.name;
            EXPECT_EQ(r.y, k.y) << k.name;
            EXPECT_EQ(r.format, k.format) << k.name;
            // The rate is checked only where the window sets a format and there is a layer; the
            // other rows make no statement about it.
            if (k.format != 0xff && k.d.vw) {
                EXPECT_EQ(r.rate, 0) << k.name; // the display's second rate code
            }
            if (k.message) {
                EXPECT_TRUE(mw_printed(k.message, 4)) << k.name;
            }
        }
    });
}

TEST(rec_geometry, video_mode_encode_sizes)
{
    struct row {
        uint32_t vin_mode;
        uint8_t sensor;
        uint32_t second;
        uint16_t w, h;
    };
    // The last two VIN modes have no size of their own and give back the capture size. That is
    // 1000 x 500 in this test, a size no mode uses, so the fallback cannot be mistaken for a table
    // entry. Sensor 6 or a second output narrows 1920 to 1440.
    constexpr row ROWS[] = {
        {1, 0, 0, 1920, 1080}, {7, 3, 0, 1920, 1080}, {1, 6, 0, 1440, 1080}, {15, 0, 1, 1440, 1080},
        {3, 0, 0, 1280, 720},  {9, 0, 0, 1280, 720},  {5, 0, 0, 640, 480},   {10, 0, 0, 640, 480},
        {13, 0, 0, 848, 480},  {14, 0, 0, 848, 480},  {16, 0, 0, 320, 240},  {19, 0, 0, 320, 240},
        {20, 0, 0, 1000, 500}, {0, 0, 0, 1000, 500},
    };
    for (const row& r : ROWS) {
        const rec_size_t s = rec_video_mode_encode_size(r.vin_mode, r.sensor, r.second, 1000, 500);
        EXPECT_EQ(s.width, r.w) << "vin mode " << r.vin_mode << " sensor " << int(r.sensor);
        EXPECT_EQ(s.height, r.h) << "vin mode " << r.vin_mode << " sensor " << int(r.sensor);
    }
    EXPECT_TRUE(rec_is_sd_encoding(true, 720, 1280, 1, false));
    EXPECT_FALSE(rec_is_sd_encoding(true, 720, 720, 1, false)) << "an SD sensor";
    EXPECT_FALSE(rec_is_sd_encoding(false, 640, 1280, 1, false)) << "a video decoder";
    // A width of 848 is the borderline: it counts as SD only in VIN mode 13 or when the last
    // argument is true. rec_set_encode_size passes false there, while the video mode functions
    // pass true.
    EXPECT_FALSE(rec_is_sd_encoding(true, 848, 1280, 1, false));
    EXPECT_TRUE(rec_is_sd_encoding(true, 848, 1280, 13, false));
    EXPECT_TRUE(rec_is_sd_encoding(true, 848, 1280, 1, true));
    EXPECT_FALSE(rec_is_sd_encoding(true, 1280, 1920, 1, true));
}

TEST(rec_geometry, sample_aspect_table)
{
    struct row {
        uint32_t aspect;
        uint16_t w, h;
        uint8_t idc;
        uint16_t sar_w, sar_h, disp_w, disp_h;
    };
    // The shown width is the coded width times the sample aspect: 720 x 32 / 27 = 853.3 is
    // expected as 854, and 720 x 64 / 45 = 1024 exactly. Idc 2 and 3 are the standard's 12:11 and
    // 10:11, so 352 gives 384 and 320 while the SAR fields stay 0. Idc 1 is square; there 1088
    // coded rows are shown as 1080.
    constexpr row ROWS[] = {
        {2, 720, 480, 255, 32, 27, 854, 480},   {2, 720, 576, 255, 64, 45, 1024, 576},
        {2, 1440, 1088, 255, 4, 3, 1920, 1080}, {2, 1440, 720, 255, 4, 3, 1920, 720},
        {1, 720, 480, 255, 8, 9, 640, 480},     {1, 720, 576, 255, 16, 15, 768, 576},
        {1, 352, 240, 3, 0, 0, 320, 240},       {1, 352, 288, 2, 0, 0, 384, 288},
        {2, 1920, 1088, 1, 0, 0, 1920, 1080},   {1, 1440, 1080, 1, 0, 0, 1440, 1080},
        {3, 720, 480, 1, 0, 0, 720, 480},       {2, 352, 240, 1, 0, 0, 352, 240},
    };
    for (const row& r : ROWS) {
        const rec_sample_aspect_t s = rec_sample_aspect_for(r.aspect, r.w, r.h);
        // Names the failing row by its input, for example 2:720x480.
        const std::string n = std::to_string(r.aspect) + ":" + std::to_string(r.w) + "x" + std::to_string(r.h);
        EXPECT_EQ(s.idc, r.idc) << n;
        EXPECT_EQ(s.sar_w, r.sar_w) << n;
        EXPECT_EQ(s.sar_h, r.sar_h) << n;
        EXPECT_EQ(s.disp_w, r.disp_w) << n;
        EXPECT_EQ(s.disp_h, r.disp_h) << n;
    }
}

TEST(rec_geometry, vui_fields_by_size)
{
    struct row {
        const char* name;
        uint32_t aspect;
        uint16_t w, h;
        bool interlaced, sony;
        uint8_t idc;
        uint16_t sar_w;
        uint8_t denom, dec_buf, colour, crop;
        uint16_t crop_bottom;
    };
    // The crop removes 8 rows, 1088 to 1080 or 368 to 360. In 4:2:0 the offset counts units of 2
    // rows for progressive and 4 for interlaced pictures, hence 4 and 2. The colour code is 6 for
    // interlaced 480 lines, 5 for interlaced 576 lines and 1 for the rest.
    constexpr row ROWS[] = {
        {"1088p", 2, 1920, 1088, false, false, 1, 0, 0, 4, 1, 1, 4},
        {"1088i", 2, 1920, 1088, true, false, 1, 0, 0, 4, 1, 1, 2},
        {"720p", 2, 1280, 720, false, false, 1, 0, 0, 6, 1, 0, 0},
        {"848x480_sony", 2, 848, 480, false, true, 1, 0, 0, 6, 1, 0, 0},
        {"848x480", 2, 848, 480, false, false, 1, 0, 0, 4, 1, 0, 0},
        {"480i_16_9", 2, 720, 480, true, false, 255, 32, 2, 4, 6, 0, 0},
        {"576i_4_3_sony", 1, 720, 576, true, true, 255, 16, 2, 3, 5, 0, 0},
        {"368p", 2, 640, 368, false, false, 1, 0, 2, 4, 1, 1, 4},
        {"cif_idc_2_no_sar", 1, 352, 288, false, false, 2, 0, 2, 4, 1, 0, 0},
    };
    for (const row& r : ROWS) {
        h264_enc_param_t e{};
        e.sony_avc = r.sony;
        // A starting value that is none of the expected offsets, so a cropped row passes only if
        // the field was really written.
        e.frame_crop_bottom_offset = 1080;
        rec_vui_for(&e, r.aspect, r.w, r.h, r.interlaced);
        EXPECT_EQ(e.aspect_ratio_idc, r.idc) << r.name;
        EXPECT_EQ(e.SAR_width, r.sar_w) << r.name;
        EXPECT_EQ(e.max_bytes_per_pic_denom, r.denom) << r.name;
        EXPECT_EQ(e.num_reorder_frames, 1) << r.name;
        EXPECT_EQ(e.max_dec_frame_buffering, r.dec_buf) << r.name;
        EXPECT_EQ(e.colour_primaries, r.colour) << r.name;
        EXPECT_EQ(e.transfer_characteristics, r.colour) << r.name;
        EXPECT_EQ(e.matrix_coefficients, r.colour) << r.name;
        EXPECT_EQ(e.frame_cropping_flag, r.crop) << r.name;
        // Without the cropping flag the offset has no meaning in the stream, so it is not checked.
        if (r.crop) {
            EXPECT_EQ(e.frame_crop_bottom_offset, r.crop_bottom) << r.name;
        }
    }
}

// The stream says the range and matrix the pictures are coded in: the image pipeline's presets
// (BT.709 limited, BT.601 full), an adjusted matrix (contrast and saturation change the
// coefficients, not the red share), and no matrix at all (a YUV input), which leaves the record
// as it was.
TEST(rec_geometry, vui_signal_type_follows_the_rgb_to_yuv_in_force)
{
    struct row {
        const char* name;
        int16_t m[9];
        int16_t y_off;
        bool said, full;
        uint8_t matrix;
    };
    // The red share of the luma row tells the matrices apart. For BT.709 it is 187 / (187 + 629 +
    // 63) = 0.213, for BT.601 306 / 1024 = 0.299; with more contrast 382 / 1279 is still 0.299.
    // The luma offset gives the range: 0 is full, while 16 and the raised 40 are limited.
    constexpr row ROWS[] = {
        {"bt709_limited", {187, 629, 63, -103, -346, 450, 450, -409, -41}, 16, true, false, 1},
        {"bt601_full", {306, 601, 117, -173, -339, 512, 512, -429, -83}, 0, true, true, 6},
        {"bt601_full_more_contrast", {382, 751, 146, -216, -423, 640, 640, -536, -103}, 0, true, true, 6},
        {"bt709_brighter", {187, 629, 63, -103, -346, 450, 450, -409, -41}, 40, true, false, 1},
        {"no_matrix", {}, 0, false, false, 1},
    };
    for (const row& r : ROWS) {
        h264_enc_param_t e{};
        // Full range is set beforehand, so the limited rows show that the flag is also cleared.
        // The two other flags must survive, which the last check of the loop confirms.
        e.vui_flags = REC_VUI_ENABLE | REC_VUI_OVERSCAN_INFO | REC_VUI_FULL_RANGE;
        // Starts as BT.709, so the row without a matrix has to find 1 again, and the BT.601 rows
        // have to change it to 6.
        e.matrix_coefficients = 1;
        rec_vui_signal_type(&e, r.m, r.y_off);
        EXPECT_EQ((e.vui_flags & REC_VUI_SIGNAL_TYPE) != 0, r.said) << r.name;
        EXPECT_EQ((e.vui_flags & REC_VUI_COLOUR_DESCRIPTION) != 0, r.said) << r.name;
        if (r.said) {
            EXPECT_EQ((e.vui_flags & REC_VUI_FULL_RANGE) != 0, r.full) << r.name;
        }
        EXPECT_EQ(e.matrix_coefficients, r.matrix) << r.name;
        EXPECT_EQ(e.vui_flags & (REC_VUI_ENABLE | REC_VUI_OVERSCAN_INFO), REC_VUI_ENABLE | REC_VUI_OVERSCAN_INFO)
            << r.name;
    }
}

// The numbers beside the rows are height x 100 / width with the fraction dropped. The classes
// change between 71 and 70 and between 61 and 60; 609 / 1000 falls to 60 and so is already 16:9.
TEST(rec_geometry, aspect_class)
{
    EXPECT_EQ(rec_aspect_class(640, 480), REC_ASPECT_4_3);   // 75
    EXPECT_EQ(rec_aspect_class(1000, 710), REC_ASPECT_4_3);  // 71
    EXPECT_EQ(rec_aspect_class(1000, 700), REC_ASPECT_3_2);  // 70
    EXPECT_EQ(rec_aspect_class(3000, 2000), REC_ASPECT_3_2); // 66
    EXPECT_EQ(rec_aspect_class(1000, 610), REC_ASPECT_3_2);  // 61
    EXPECT_EQ(rec_aspect_class(1000, 609), REC_ASPECT_16_9); // 60
    EXPECT_EQ(rec_aspect_class(1920, 1080), REC_ASPECT_16_9);
}

} // namespace

namespace {

// The records of one stream as the movie kind keeps them.
struct stream_records {
    video_preproc_t pp{};
    h264_enc_setup_t setup{};
    h264_enc_param_t enc{};
    rec_movie_info_t info{};
    uint16_t real_w = 0;
    uint8_t capture_1080 = 0, encoding = 0;
    int16_t x = 0, y = 0;
    rec_preview_args_t args{};
    // The argument record points at this object's own members, so an object must be used where it
    // was built: a copy would still point at the first one.
    stream_records(uint16_t cap_w, uint16_t cap_h, uint8_t state)
    {
        pp.vidcap_w = cap_w, pp.vidcap_h = cap_h;
        pp.input_center_x = uint32_t(cap_w) << 15, pp.input_center_y = uint32_t(cap_h) << 15;
        // A zeroed field would count as decimating, which clears the preview format and changes
        // the DSP mode.
        pp.vin_decimation_frame_rate = -1;
        pp.vin_frame_rate = 0; // 29.97
        // Code 3 is not treated as a slow input, so the preview's low-rate rule stays out of these
        // tests.
        setup.vin_frame_rate = 3, setup.mode = 1;
        enc.slow_shutter_upsampling_rate = 1;
        // The two ones are the horizontal and vertical alignment, both centred. The state decides
        // whether rec_update_preview sends anything.
        args = {&pp, &setup, &enc, &info, &real_w, &capture_1080, &encoding, &x, &y, 1, 1, state};
    }
};

// Counts the preprocessing commands the DSP has applied since it started. The total only grows, so
// a test takes it before an action and compares afterwards.
size_t preproc_commands()
{
    dly_tsk(100); // the DSP takes its commands at its next frame
    const auto& a = sim::harness_dsp().applied();
    return size_t(std::count(a.begin(), a.end(), 0x3001u));
}

TEST(rec_geometry, encode_size_on_the_camera)
{
    iav_fixture::run_booted([] {
        rec_test_fresh_core(false);
        mw_rec_core_t& core = mw_rec_core();
        core.input_source = REC_INPUT_SENSOR, core.vin_mode = 1, core.input_aspect = REC_ASPECT_16_9;
        core.encode_aspect = REC_ASPECT_16_9;
        rec_temp_vin_t vin{};
        core.temp_vin_config = &vin;
        stream_records s(1920, 1080, REC_STATE_PREVIEW);

        // A 1080-line size narrower than 1920 is captured at 1920 and the real width kept; on a
        // display window other than 1920 wide the issued preprocessing narrows it to 1440.
        const size_t before = preproc_commands();
        const rec_size_req_t hd{0, 0, REC_ASPECT_16_9, 0, 1440, 1080, 1, 0, 3};
        // Traced through: 1080 becomes 1088, the window is set at 1920 x 1088, and capture_1080
        // and real_w are stored. rec_update_preview keeps 1920 as nothing is encoding, and
        // rec_issue_preproc narrows it to 1440 for the display.
        ASSERT_EQ(rec_set_video_size(&s.args, &hd), 0);
        EXPECT_EQ(s.pp.encode_w, 1440);
        EXPECT_EQ(s.pp.encode_h, 1088);
        EXPECT_EQ(s.pp.main_w, 1440);
        EXPECT_EQ(s.pp.vidcap_w, 1920);
        EXPECT_EQ(s.capture_1080, 1);
        EXPECT_EQ(s.real_w, 1440);
        // The stored VIN configuration holds the size as asked, not the 1920 it was captured at.
        EXPECT_EQ(vin.width, 1440u);
        EXPECT_EQ(vin.aspect, uint32_t(REC_ASPECT_16_9));
        EXPECT_EQ(core.sd_encoding, 0);
        EXPECT_EQ(preproc_commands(), before + 1) << "the preview state re-issues the preprocessing";

        // The same size and aspect again: nothing changes, nothing is sent.
        ASSERT_EQ(rec_set_encode_size(&s.args, &hd), 0);
        EXPECT_EQ(preproc_commands(), before + 1);

        // An SD size in 4:3 from the 16:9 sensor: a window centred across the width.
        const rec_size_req_t sd{0, 0, REC_ASPECT_4_3, 1, 720, 480, 1, 0, 3};
        // Cleared so that a write would show: a width still at 0 proves that the request was not
        // stored.
        vin = rec_temp_vin_t{};
        ASSERT_EQ(rec_set_video_size(&s.args, &sd), 0);
        EXPECT_EQ(vin.width, 0u) << "store flag 1: the VIN configuration stays";
        EXPECT_EQ(core.encode_aspect, uint32_t(REC_ASPECT_4_3));
        EXPECT_EQ(s.info.ar_x, 4);
        EXPECT_EQ(s.info.ar_y, 3);
        // 720 from a capture of 1920 on a sensor is SD encoding. The 1440 request before it was
        // not.
        EXPECT_EQ(core.sd_encoding, 1);
        EXPECT_EQ(s.capture_1080, 0);
        EXPECT_EQ(s.pp.encode_w, 720);
        EXPECT_EQ(s.pp.encode_h, 480);
        // The record's word is unsigned, so it is cast back to the signed offset that was stored
        // in it.
        EXPECT_EQ(int16_t(s.pp.reserved20), 960 - 360);
        // Half of 480 around row 540 would start at 300, but for this pair of aspects the window
        // is cut across the width only, so the row offset is 0.
        EXPECT_EQ(s.pp.reserved22, 0);
        EXPECT_EQ(preproc_commands(), before + 2);
        ASSERT_EQ(rec_set_encode_size(&s.args, &sd), 0);
        EXPECT_EQ(preproc_commands(), before + 2) << "the same SD size again";

        // In idle the records change but nothing is sent.
        stream_records idle(1280, 720, REC_STATE_IDLE);
        // A video decoder input takes the plain path of rec_set_encode_size, without the 1920-wide
        // capture that a sensor can get.
        core.input_source = REC_INPUT_YUV;
        const rec_size_req_t p720{0, 0, REC_ASPECT_4_3, 1, 1280, 720, 1, 0, 3};
        // The idle state falls to the default case of rec_update_preview, which gives 0 without an
        // issue. The size is stored unchanged, since 1280 and 720 are both multiples of 16.
        ASSERT_EQ(rec_set_encode_size(&idle.args, &p720), 0);
        EXPECT_EQ(idle.pp.encode_w, 1280);
        EXPECT_EQ(idle.pp.encode_h, 720);
        EXPECT_EQ(preproc_commands(), before + 2);
        mw_rec_core_reset();
    });
}

TEST(rec_geometry, vui_and_locks_on_the_records)
{
    sim::run_in_task([] {
        rec_test_fresh_core(true);
        mw_rec_core().input_aspect = REC_ASPECT_16_9;
        stream_records s(720, 480, REC_STATE_IDLE);
        s.pp.encode_w = 720, s.pp.encode_h = 480;
        // Mode 2 is interlaced, and it is what makes 480 lines take colour code 6 below.
        s.setup.mode = 2;
        ASSERT_EQ(rec_set_vui(1, &s.enc, &s.pp, &s.setup), 0);
        EXPECT_EQ(s.enc.vui_flags & 1, 1);
        EXPECT_EQ(s.enc.aspect_ratio_idc, 255);
        EXPECT_EQ(s.enc.SAR_width, 32);
        EXPECT_EQ(s.enc.SAR_height, 27);
        EXPECT_EQ(s.enc.colour_primaries, 6);
        uint8_t idc = 0;
        uint16_t sw = 0, sh = 0;
        // Works from the input aspect in the core, here 16:9, and fills the display size only
        // because an info record is passed.
        rec_calc_sample_aspect(&idc, &sw, &sh, 720, 480, &s.info);
        EXPECT_EQ(idc, 255);
        EXPECT_EQ(s.info.disp_w, 854);
        EXPECT_EQ(s.info.disp_h, 480);

        // Another task holds the preprocessing record: the calls refuse and leave it alone.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_PREPROC, 10000), 0);
        // The flag was taken by this very task and the call still fails: the locks do not nest, so
        // code that holds one must not call a function that takes it.
        EXPECT_EQ(rec_set_capture_window(640, 480, &s.pp), -1);
        EXPECT_EQ(s.pp.encode_w, 720);
        // Asks for enable 0, yet the flag stays 1 below: the lock is tried before the first field
        // is written.
        EXPECT_EQ(rec_set_vui(0, &s.enc, &s.pp, &s.setup), -1);
        EXPECT_EQ(s.enc.vui_flags & 1, 1);
        EXPECT_TRUE(mw_printed("recorder_wait_flags: timeout waiting 8", 3));
        // Hands the flag back. Without it the next call would time out as well.
        recorder_set_flags(REC_FLG_PREPROC);
        EXPECT_EQ(rec_set_capture_window(640, 480, &s.pp), 0);
        EXPECT_EQ(s.pp.encode_w, 640);
        mw_rec_core_reset();
    });
}

} // namespace

namespace {

// The PC camera's stream geometry from the input's status: the capture (an interlaced input's
// fields make one frame), the class of the capture, the host's size cut over the capture centre
// by the host's aspect against the class, the input's own size when the host asked none.
TEST(rec_geometry, mjpeg_geometry_from_the_input_status)
{
    // One stream: the input status, the host's aspect and size go in; the capture height, the main
    // size, the window's corner and the capture's class come out.
    struct mjpeg_case {
        const char* name;
        rec_still_input_t in;
        uint8_t pccam_aspect;
        uint16_t encode_w, encode_h;
        uint16_t want_cap_h, want_main_w, want_main_h;
        int16_t want_x, want_y;
        uint8_t want_class;
    };
    // In the second row two fields of 240 lines make 480, and 480 x 100 / 720 = 66 is class 3:2;
    // the window starts at column 360 - 160 = 200. In the first, 4:3 against a 16:9 class moves
    // only the rows, 540 - 240 = 300, and the column stays 0. The third has no size and takes the
    // whole 1280 x 720.
    const mjpeg_case cases[] = {
        {"hd_sensor_vga_4_3", {.scan = 0, .interlaced = 0, .width = 1920, .height = 1080, .rate_code = 30, .sensor_id = 3},
         REC_ASPECT_4_3, 640, 480, 1080, 640, 480, 0, 540 - 240, REC_ASPECT_16_9},
        {"ntsc_fields_qvga", {.scan = 1, .interlaced = 1, .width = 720, .height = 240, .rate_code = 0, .sensor_id = 0},
         REC_ASPECT_4_3, 320, 240, 480, 320, 240, 360 - 160, 0, REC_ASPECT_3_2},
        {"no_size_asked_takes_the_input", {.scan = 0, .interlaced = 0, .width = 1280, .height = 720, .rate_code = 60, .sensor_id = 3},
         REC_ASPECT_16_9, 0, 0, 720, 1280, 720, 0, 0, REC_ASPECT_16_9},
        {"no_input_no_fit", {}, REC_ASPECT_4_3, 320, 240, 0, 0, 0, 0, 0, REC_ASPECT_4_3},
    };
    for (const mjpeg_case& k : cases) {
        SCOPED_TRACE(k.name);
        video_preproc_t pp{};
        pp.encode_w = k.encode_w, pp.encode_h = k.encode_h;
        // A mark in both offset words. Without a capture width the fit returns early, so the last
        // row must find the 7 again.
        pp.reserved20 = pp.reserved22 = 7;
        EXPECT_EQ(rec_mjpeg_geometry_for(&pp, k.pccam_aspect, k.in), k.want_class);
        EXPECT_EQ(pp.vidcap_w, k.in.width);
        EXPECT_EQ(pp.vidcap_h, k.want_cap_h);
        EXPECT_EQ(pp.input_center_y, uint32_t(k.want_cap_h) << 15);
        EXPECT_EQ(pp.vin_frame_rate, k.in.rate_code);
        EXPECT_EQ(pp.sensor_id, k.in.sensor_id);
        EXPECT_EQ(pp.input_format, k.in.scan);
        EXPECT_EQ(pp.main_w, k.want_main_w);
        EXPECT_EQ(pp.main_h, k.want_main_h);
        if (k.in.width) {
            EXPECT_EQ(int16_t(pp.reserved20), k.want_x);
            EXPECT_EQ(int16_t(pp.reserved22), k.want_y);
            // The PC camera fit does not round, so the encode size and the main size are the same.
            EXPECT_EQ(pp.encode_w, k.want_main_w) << "the host's size is taken as it is";
            EXPECT_EQ(pp.zoom_factor_x, REC_ZOOM_ONE);
        } else {
            EXPECT_EQ(pp.reserved20, 7) << "no capture: the window stays";
        }
    }
}

TEST(rec_geometry, mjpeg_preview_sizes)
{
    struct preview_size_case {
        uint16_t ew, eh, win_w, win_h, want_w, want_h;
    };
    // 640 x 480 and 320 x 240 are shown at their own size even if the display window is lower,
    // such as 405 rows. 640 x 240 takes the window's width with its own 240 rows, and other sizes
    // take the whole window.
    const preview_size_case cases[] = {
        {640, 480, 720, 405, 640, 480}, {320, 240, 960, 540, 320, 240},
        {640, 240, 720, 480, 720, 240}, {1280, 720, 720, 405, 720, 405},
    };
    for (const preview_size_case& k : cases) {
        const rec_size_t s = rec_mjpeg_preview_size(k.ew, k.eh, k.win_w, k.win_h);
        EXPECT_EQ(s.width, k.want_w) << k.ew << "x" << k.eh;
        EXPECT_EQ(s.height, k.want_h) << k.ew << "x" << k.eh;
    }
}

// The whole window on a booted camera: the record reaches the DSP with the host's size, the
// stream's preview sits at 0, 0; a record another task holds is left alone.
TEST(rec_geometry, mjpeg_window_on_the_camera)
{
    iav_fixture::run_booted([] {
        rec_test_fresh_core(false);
        mw_rec_core_t& core = mw_rec_core();
        core.input_source = REC_INPUT_SENSOR;
        core.pccam_aspect = REC_ASPECT_4_3;
        video_preproc_t pp{};
        pp.vin_decimation_frame_rate = -1;
        pp.encode_w = 320, pp.encode_h = 240;
        jpeg_enc_cfg_t jpeg{};
        // This rate and the 5 and 6 below are values the call has to replace, so the later checks
        // cannot pass by chance.
        jpeg.frame_rate = 99;
        uint32_t x = 5, y = 6;
        // The expected values are read from the simulated input itself, so the test does not
        // depend on which size or rate the camera model reports.
        const rec_still_input_t in = rec_read_input_status();
        const size_t before = preproc_commands();
        ASSERT_EQ(rec_mjpeg_window(&pp, &jpeg, nullptr, &x, &y), 0);
        EXPECT_EQ(preproc_commands(), before + 1);
        EXPECT_EQ(x, 0u);
        EXPECT_EQ(y, 0u);
        EXPECT_EQ(jpeg.frame_rate, in.rate_code);
        EXPECT_EQ(pp.preview_frame_rate, in.rate_code);
        EXPECT_EQ(pp.vidcap_w, in.width);
        EXPECT_EQ(pp.encode_w, 320);
        EXPECT_EQ(pp.encode_h, 240);
        // Follows from the host's 320 x 240, which is previewed at its own size whatever window
        // the display gives.
        EXPECT_EQ(pp.preview_w, 320);
        EXPECT_EQ(pp.preview_h, 240);
        EXPECT_EQ(core.pccam_class, rec_aspect_class(pp.vidcap_w, pp.vidcap_h));

        // rec_mjpeg_window needs two flags at once. Holding just one of them is enough to make it
        // give up.
        ASSERT_EQ(recorder_wait_flags(REC_FLG_PCCAM_PREPROC, 10000), 0);
        // Changes the size so that a wrongly completed call would show: 640 x 240 would take the
        // preview width from the display window instead of leaving 320.
        pp.encode_w = 640;
        EXPECT_EQ(rec_mjpeg_window(&pp, &jpeg, nullptr, &x, &y), -1);
        EXPECT_EQ(preproc_commands(), before + 1) << "nothing sent without the record";
        EXPECT_EQ(pp.preview_w, 320);
        recorder_set_flags(REC_FLG_PCCAM_PREPROC);
        mw_rec_core_reset();
    });
}

} // namespace
