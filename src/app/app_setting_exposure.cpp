// Exposure and image settings: the EV bias of day and night with its OSD label, the night window
// of the automatic switch, and the image-pipeline appliers of the preferences.
#include <array>
#include <iterator>

#include "src/app/app_applet.h"
#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_pref.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/image/img_api.h"
#include "src/mw/image/img_state.h"
#include "src/mw/mw_api_sensor.h"
#include "src/peripheral/rtc/rtc.h"

namespace {

// Sends the exposure and image preferences to the image pipeline and keeps the EV icon and label
// in step with the bias. app_image_setup runs a group of appliers and then registers
// app_auto_ae_handler, which on its timer events reads the clock and sets the day or the night
// bias through set_bias. The appliers share the preferences behind sys_status.pref, and most of
// them do nothing when image_sensor() refuses the sensor mode.
constexpr std::array<int16_t, APP_AE_STEPS> DAY_BIAS{-32, -28, -24, -20, -16, -13, -11, -5, 0, 5, 11, 21, 32};
constexpr std::array<int16_t, APP_AE_STEPS> NIGHT_BIAS = DAY_BIAS;
// The EV amount of the steps 1-6 away from the middle step.
constexpr const char16_t* LABELS[] = {u"0.3", u"0.7", u"1.0", u"1.3", u"1.7", u"2.0"};
// The middle is that of the labels, not of the bias values: step 6 shows no EV amount yet sends
// -11, while the zero bias sits at step 8.
constexpr int32_t MIDDLE = 6;
constexpr uint32_t BIAS_ICON_OBJ = 0x13, BIAS_TEXT_OBJ = 0x16, BIAS_STRING = 0x15;
constexpr uint32_t HIDDEN_BITMAP = 0x8a, MINUS_BITMAP = 99, PLUS_BITMAP = 100;
constexpr int32_t CAR_RECORDER = 15;
constexpr uint32_t AE_SLOT = 1;
constexpr int16_t NIGHT_AE_OFF = 13;

// Night from the start hour on, up to and including the end hour, by month.
struct night_window_t {
    uint8_t start, end;
};
// Each start hour is later than its end hour, so each window crosses midnight. app_is_night relies
// on this when it joins its two tests with "or".
constexpr night_window_t NIGHT[12] = {{17, 9},  {18, 8},  {19, 7},  {20, 6},  {21, 5},  {22, 4},
                                      {22, 4},  {21, 5},  {20, 6},  {19, 7},  {18, 8},  {17, 9}};

app_pref_t& pref() { return *sys_status.pref; }
// Sensor modes 100 to 131 are refused here. app_image_setup is stricter and goes on only for 1 to
// 19.
bool image_sensor() { return sys_status.sensor_mode < 100 || sys_status.sensor_mode > 131; }

// A negative index is refused before anything is drawn or sent, and one past the table is clamped
// to the last step, so 20 acts as 12. The bitmap and the text are updated under whatever applet
// runs, but the two objects are shown only in the car recorder.
int32_t set_bias(int32_t index, bool night)
{
    if (index < 0) {
        printk("app_set_ae_bias: nagtive ae_val_index!!!");
        return -1;
    }
    if (index >= APP_AE_STEPS)
        index = APP_AE_STEPS - 1;
    const char16_t* label = u"";
    if (index == MIDDLE) {
        VMP_gfx_set_obj_bitmap(BIAS_ICON_OBJ, HIDDEN_BITMAP);
        VMP_gfx_hide_obj(BIAS_ICON_OBJ);
        VMP_gfx_hide_obj(BIAS_TEXT_OBJ);
    } else {
        const bool minus = index < MIDDLE;
        VMP_gfx_set_obj_bitmap(BIAS_ICON_OBJ, minus ? MINUS_BITMAP : PLUS_BITMAP);
        // Both sides count outwards from the middle: step 5 gives 6 - 1 - 5 = 0 and step 7 gives 7
        // - 6 - 1 = 0, both "0.3", while steps 0 and 12 reach index 5, "2.0".
        label = LABELS[minus ? MIDDLE - 1 - index : index - MIDDLE - 1];
        if (app_cur_index == CAR_RECORDER) {
            VMP_gfx_show_obj(BIAS_ICON_OBJ);
            VMP_gfx_show_obj(BIAS_TEXT_OBJ);
        }
    }
    // The cast through uint16_t keeps a negative bias to 16 bits: -32 goes out as 0xffe0 rather
    // than sign-extended to the width of the argument.
    VMP_simg_cmd_861(mw_arg_t(uint16_t(app_ae_bias_value(index, night))));
    // The label's address is passed, not a buffer: it points at a string literal, which lives as
    // long as the program.
    VMP_gfx_set_string_text(pref().language, BIAS_STRING, reinterpret_cast<mw_arg_t>(label));
    VMP_gfx_set_obj_string(BIAS_TEXT_OBJ, BIAS_STRING);
    return 0;
}

} // namespace

int16_t app_ae_bias_value(int32_t index, bool night)
{
    if (index < 0 || index >= APP_AE_STEPS)
        return 0;
    return night ? NIGHT_BIAS[size_t(index)] : DAY_BIAS[size_t(index)];
}

int32_t app_set_ae_bias(int32_t index) { return set_bias(index, false); }

int32_t app_set_ae_bias_night(int32_t index) { return set_bias(index, true); }

bool app_is_night(uint32_t month, uint32_t hour)
{
    if (month >= 12)
        return false;
    // For month 0 (17 to 9), hour 23 passes by the first test, hour 9 by the second, and hour 10
    // by neither.
    return hour >= NIGHT[month].start || hour <= NIGHT[month].end;
}

void app_auto_ae_handler(int32_t event)
{
    if (event == TIMER_UNREGISTER)
        return;
    rtc_tm_t now{};
    rtc_get_time(&now);
    // A night_ae of 13 lies one past the last step and means no separate night bias, so the day
    // bias then holds at night too.
    if (app_is_night(uint32_t(now.mon), uint32_t(now.hour)) && pref().night_ae != NIGHT_AE_OFF)
        app_set_ae_bias_night(pref().night_ae);
    else
        app_set_ae_bias(pref().day_ae);
}

void app_apply_ae()
{
    if (!image_sensor())
        return;
    // Preference 9 maps to scene 13, lower values pass unchanged, and anything above 9 falls back
    // to scene 0.
    const uint8_t scene = pref().auto_exposure > 9 ? 0 : pref().auto_exposure == 9 ? 13 : pref().auto_exposure;
    img_ae_table_cfg_t cfg{};
    // The record goes through this command before it is edited, so the fields not set below go
    // back as the call left them instead of as zeros.
    VMP_simg_cmd_859(reinterpret_cast<mw_arg_t>(&cfg));
    cfg.ctrl[0] = scene;
    cfg.ctrl[1] = pref().flicker;
    cfg.ctrl[2] = pref().ae_meter;
    cfg.ctrl[3] = 0x11;
    cfg.max_agc_db[0] = pref().ae_iso;
    if (scene == 1) {
        // The slowest shutter follows the encode frame rate.
        app_encode_config_t enc{};
        app_get_encode_config(app_get_vin_mode(pref().video_resolution), &enc);
        const uint32_t code = enc.rate;
        // Codes 0, 1 and 3 have fixed results; any other code is halved, rounding up, so 60 gives
        // 30 and 25 gives 13.
        cfg.slowshutter_fps = uint8_t(code == 0 || code == 3 ? 30 : code == 1 ? 15 : (code + 1) / 2);
        printk("AE_NIGHT_SCENE_1: slowshutter_fps: %d", int(cfg.slowshutter_fps));
    }
    VMP_simg_cmd_858(reinterpret_cast<mw_arg_t>(&cfg));
}

void app_apply_ae_meter()
{
    if (!image_sensor())
        return;
    img_ae_table_cfg_t cfg{};
    cfg.ctrl[0] = 1;
    cfg.ctrl[2] = pref().ae_meter;
    cfg.ctrl[3] = 0x11;
    cfg.max_agc_db[0] = pref().ae_iso;
    VMP_simg_cmd_858(reinterpret_cast<mw_arg_t>(&cfg));
}

// The image pipeline offers no sharpness level of its own yet: the preference waits for it.
void app_apply_sharpness() {}

void app_apply_contrast()
{
    if (!image_sensor())
        return;
    constexpr uint32_t VALUE[] = {0x40, 0x58, 0x20};
    VMP_simg_cmd_830(VALUE[pref().contrast < 3 ? pref().contrast : 0]);
}

void app_apply_digital_effect()
{
    if (image_sensor())
        VMP_simg_cmd_833(pref().digital_effect);
}

void app_apply_white_balance()
{
    if (!image_sensor())
        return;
    constexpr uint8_t PRESET = 14;
    app_pref_t& p = pref();
    if (p.white_balance != PRESET)
        return; // the image pipeline's automatic white balance stays in charge
    // Three zero gains mean that no preset has been taken yet. The gains the pipeline reports are
    // then stored as the preset, so later calls reuse them.
    if (p.image_adj[0] == 0 && p.image_adj[1] == 0 && p.image_adj[2] == 0) {
        img_wb_gain_t rgb{};
        VMP_simg_cmd_868(reinterpret_cast<mw_arg_t>(&rgb));
        p.image_adj[0] = rgb.r;
        p.image_adj[1] = rgb.g;
        p.image_adj[2] = rgb.b;
        app_pref_store_live();
    }
    const img_wb_gain_t gains{p.image_adj[0], p.image_adj[1], p.image_adj[2]};
    VMP_simg_cmd_866(1, reinterpret_cast<mw_arg_t>(&gains));
}

// The bracketing the shots of a burst take (their count and each shot's bias, 32 a step of EV):
// off, three shots or five.
void app_apply_aeb()
{
    constexpr img_aeb_rec_t BRACKETS[] = {
        {0, {}},
        {3, {0x20, 0, -0x20}},
        {5, {0x40, 0x20, 0, -0x20, -0x40}},
    };
    const uint8_t aeb = pref().aeb;
    // The index is checked against the table's size, so a further bracket needs only a new row,
    // and a stored value past the end means off.
    img_aeb_rec_t rec = BRACKETS[aeb < std::size(BRACKETS) ? aeb : 0];
    VMP_simg_cmd_847(reinterpret_cast<mw_arg_t>(&rec));
}

void app_apply_sensor_option()
{
    if (!image_sensor())
        return;
    const uint32_t res = pref().video_resolution;
    // Resolutions 25 to 27 force the option to 0 whatever the preference says.
    VMP_simg_cmd_8d1(res >= 25 && res <= 27 ? 0 : (pref().start_clear_4b ? 1 : 0));
}

void app_apply_exposure_option()
{
    if (!image_sensor())
        return;
    // The command takes a 14-byte record: the two values lead it.
    constexpr uint8_t OPTION[4][2] = {{7, 0}, {7, 1}, {7, 3}, {4, 1}};
    const uint8_t* o = OPTION[pref().start_clear_37 < 4 ? pref().start_clear_37 : 0];
    const uint8_t rec[14] = {o[0], o[1]};
    VMP_simg_cmd_879(reinterpret_cast<mw_arg_t>(rec));
    // The record sent by app_auto_ae_start also depends on start_clear_37, so it is sent again
    // after the option changes.
    app_auto_ae_start();
}

void app_auto_ae_start()
{
    // The second byte is 0 for the white balance preset (14), matching app_apply_white_balance,
    // which sets fixed gains only then. This sends the record alone; the bias timer is registered
    // in app_image_setup.
    const uint8_t rec[8] = {1, uint8_t(pref().white_balance != 14), uint8_t(pref().start_clear_37 != 0), 1};
    VMP_simg_cmd_857(reinterpret_cast<mw_arg_t>(rec));
}

void app_auto_ae_stop()
{
    // Sends the same command with all bytes zero, then also stops the periodic bias updates.
    const uint8_t rec[8] = {};
    VMP_simg_cmd_857(reinterpret_cast<mw_arg_t>(rec));
    app_timer_unregister(AE_SLOT, app_auto_ae_handler);
}

// The calibration data's vignette tables are not part of this build: nothing to switch.
void app_vignette_update() {}

void app_image_setup()
{
    const uint8_t sm = sys_status.sensor_mode;
    if (sm < 1 || sm > 19 || pref().mode == 4)
        return;
    app_apply_ae();
    app_apply_white_balance();
    app_apply_digital_effect();
    app_apply_contrast();
    app_apply_sharpness();
    app_apply_aeb();
    app_apply_sensor_option();
    app_timer_register(AE_SLOT, app_auto_ae_handler);
}
