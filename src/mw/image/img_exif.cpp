// The still pictures' EXIF exposure information: one block of tag values plus the values that
// change from shot to shot of a burst.
#include <cstring>

#include "src/mw/image/img_api.h"
#include "src/mw/image/img_still_seq.h"
#include "src/peripheral/lens/lens.h"
#include "src/peripheral/sensor/ov2710.h"

namespace {

constexpr unsigned SHOTS = 5;
struct shot_t {
    exif_rational_t exposure_time;
    exif_rational_t shutter_speed_value;
    uint16_t iso;
};
exif_exposure_info_t g_info;
shot_t g_shot[SHOTS];

constexpr uint16_t LIGHT_SOURCE[15] = {0, 3, 255, 23, 9, 10, 255, 255, 4, 15, 14, 13, 12, 255, 1};

constexpr uint16_t metering(uint8_t ae_mode)
{
    return ae_mode == 0 ? 2 : ae_mode == 1 ? 1 : ae_mode == 2 ? 3 : 0;
}

} // namespace

uint16_t img_exif_light_source(uint8_t wb_mode) { return wb_mode < 15 ? LIGHT_SOURCE[wb_mode] : 0; }

void img_exif_info_defaults()
{
    g_info = exif_exposure_info_t{};
    g_info.exposure_time = {1, 60};
    g_info.fnumber = {28, 10};
    g_info.exposure_program = 2;
    g_info.focal_length = {670, 100};
    g_info.subject_distance = {0, 100};
    g_info.shutter_speed_value = {5906, 1000};
    g_info.aperture_value = {297, 100};
    g_info.exposure_bias_num = 0;
    g_info.exposure_bias_den = 16;
    g_info.color_space = 1;
    g_info.flash = 0x20;
    g_info.iso = 100;
    for (shot_t& s : g_shot)
        s = {{1, 60}, {5906, 1000}, 100};
}

void img_still_exif_setup()
{
    const img_state_t& st = img_state();
    const img_aaa_result_t& res = img_aaa_result();
    const uint8_t kind = st.cur_kind;
    ov2710_mode_status_t ms{};
    // A sensor that has not been given an exposure yet reports a time of 0/0: none to take.
    if (ov2710_get_mode_status(&ms) == 0 && ms.shutter_den != 0 && ms.tv_den != 0) {
        const unsigned n = kind == IMG_KIND_VIDEO_STILL ? 0 : img_still_shot_index(st);
        g_shot[n].exposure_time = {ms.shutter_num, ms.shutter_den};
        g_shot[n].shutter_speed_value = {uint32_t(ms.tv_num), ms.tv_den};
        g_shot[n].iso = kind == IMG_KIND_VIDEO_STILL ? res.exp.iso : res.exp_still[n].iso;
    }
    // The fixed lens leaves its record's aperture to the caller: its one aperture, wide open, is
    // the one its iris status reports.
    lens_info_t lens{};
    lens_iris_status_t iris{};
    if (lens_get_iris_status(&iris) >= 0) {
        g_info.fnumber = {iris.fno, 100};
        g_info.aperture_value = {iris.aperture, 100};
        lens.aperture = iris.aperture;
    }
    lens_get_info(&lens);
    g_info.max_aperture_value = {lens.aperture, 100};
    lens_zoom_status_t zs{};
    if (lens_get_zoom_status(&zs) >= 0 && zs.focal_length)
        g_info.focal_length = {zs.focal_length, 100};
    lens_focus_status_t fs{};
    g_info.subject_distance = {lens_get_focus_status(&fs) >= 0 ? fs.curr_point : 0, 100};
    // No digital zoom reaches the still kind: its factor is 1.
    g_info.digital_zoom_ratio = {1000, 1000};
    g_info.exposure_program = 2;
    g_info.custom_rendered = 0;
    g_info.exposure_mode = 0;
    g_info.exposure_bias_num = 0;
    g_info.exposure_bias_den = 16;
    const uint8_t wb_mode = img_param_block()[PB_AWB_TABLE + 4];
    g_info.light_source = img_exif_light_source(wb_mode);
    g_info.white_balance = wb_mode != 0 ? 1 : 0;
    g_info.color_space = 1;
    g_info.sensing_method = 2;
    g_info.file_source = 3;
    g_info.scene_type = 1;
    // The exposure index the camera chose is the shot's ISO speed; an index of 0/0 is no number.
    g_info.exposure_index = {g_shot[0].iso, 1};
    if (kind != IMG_KIND_VIDEO_STILL && lens.flash) {
        uint16_t f = (res.exp_still[0].flash & 0xff) != 0 ? 1 : 0;
        static constexpr uint16_t MODE_BITS[3] = {0x10, 0x18, 0x08};
        if (st.flash_mode < 3)
            f = uint16_t(f + MODE_BITS[st.flash_mode]);
        g_info.flash = f;
    } else {
        g_info.flash = 0x20;
    }
    g_info.scene_capture_type = g_info.contrast = g_info.saturation = g_info.sharpness = 0;
    g_info.metering_mode = metering(st.enables.ae_mode);
    std::memcpy(g_info.flashpix_version, "0100", 4);
    g_info.gain_control = 0;
}

int img_get_exif_info_shot(uint8_t shot, exif_exposure_info_t* out)
{
    if (shot >= SHOTS)
        return -1;
    g_info.exposure_time = g_shot[shot].exposure_time;
    g_info.shutter_speed_value = g_shot[shot].shutter_speed_value;
    g_info.iso = g_shot[shot].iso;
    *out = g_info;
    return 0;
}

int img_set_exif_info_shot(uint8_t shot, const exif_exposure_info_t* in)
{
    if (shot >= SHOTS)
        return -1;
    g_info = *in;
    g_shot[shot] = {in->exposure_time, in->shutter_speed_value, in->iso};
    return 0;
}
