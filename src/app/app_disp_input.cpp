// The video input of the recording resolution and the order in which a change of resolution
// reconfigures input, OSD windows and output: the smaller picture is always set up first, so the
// display never shows a window larger than the picture behind it.
#include "src/app/app_disp.h"
#include "src/app/app_mw.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_sensor.h"

namespace {

constexpr uint32_t RESOLUTIONS = 28;
constexpr uint8_t VIN_60[RESOLUTIONS] = {12, 0, 2, 1, 3, 5, 4, 9, 10, 11, 12, 25, 14, 15,
                                         17, 23, 0, 1, 3, 4, 9, 11, 13, 25, 1, 53, 54, 55};
// Resolutions 0 to 23 hold the VIN_60 value plus 26 (resolution 3: 1 and 27), while 24 to 27 are
// the same in both tables. A new resolution needs an entry in each table and in SIZE_CLASS.
constexpr uint8_t VIN_50[RESOLUTIONS] = {38, 26, 28, 27, 29, 31, 30, 35, 36, 37, 38, 51, 40, 41,
                                         43, 49, 26, 27, 29, 30, 35, 37, 39, 51, 1, 53, 54, 55};
// The size class of each resolution: the larger the class, the smaller the picture.
constexpr uint8_t SIZE_CLASS[RESOLUTIONS] = {0, 8, 8, 8, 7, 7, 7, 6, 6, 4, 4, 2, 5, 5,
                                             3, 1, 8, 8, 7, 7, 6, 4, 4, 2, 2, 1, 1, 1};
constexpr uint32_t PHOTO_SIZE_REAPPLY = 6;
constexpr uint8_t SIZE_CLASS_REAPPLY = 7;

app_pref_t& pref() { return *sys_status.pref; }

bool sensor_input(uint8_t sm) { return sm >= 1 && sm <= 19; }
bool yuv_first_row(uint8_t sm) { return (sm >= 100 && sm <= 104) || sm == 115; }
bool yuv_second_row(uint8_t sm) { return (sm >= 116 && sm <= 120) || sm == 123 || sm == 131; }

// A resolution outside the table counts as class 0, which sends app_change_resolution down its
// ordered branch.
uint8_t size_class(uint32_t res) { return res < RESOLUTIONS ? SIZE_CLASS[res] : 0; }

// The mapping gets the mode already narrowed to what the output can show, so the selection has to
// come first.
void select_and_apply()
{
    const uint32_t mode = app_select_disp_mode(app_get_disp_mode_for_res());
    app_map_disp_mode(mode);
    VMP_set_disp_device(mode);
}

void input_and_exposure()
{
    app_config_video_input();
    if (pref().auto_exposure == 1)
        app_apply_ae();
}

} // namespace

// A YUV input fixes the row whatever the preference says: resolution 3 with video_system 1 gives 1
// for sensor mode 100, but 27 for 116.
uint32_t app_get_vin_mode(uint32_t res)
{
    if (res >= RESOLUTIONS)
        return APP_VIN_NONE;
    const uint8_t sm = sys_status.sensor_mode;
    bool first;
    if (yuv_first_row(sm))
        first = true;
    else if (yuv_second_row(sm))
        first = false;
    else
        first = pref().video_system == 0; // the sensor's modes, and any other by the video system
    return first ? VIN_60[res] : VIN_50[res];
}

int32_t app_check_yuv_input(uint32_t a, uint32_t b, uint32_t res)
{
    const uint32_t mode = app_get_vin_mode(res);
    if (mode == APP_VIN_NONE)
        return -1;
    return app_rec_vin_change(uint8_t(a), uint8_t(b), mode);
}

int32_t app_config_video_input()
{
    const uint8_t sm = sys_status.sensor_mode;
    // The message does not end the set-up; the input is still configured below.
    if (!sensor_input(sm) && !yuv_first_row(sm) && !yuv_second_row(sm))
        printk("The YUV input is not supported !!!");
    if (sm >= 100 && sm <= 131) {
        app_yuv_fit_resolution(pref());
    } else {
        app_sensor_mode_from_resolution(pref());
        const uint8_t cs = sys_status.video_color_space;
        VMP_simg_cmd_889(cs == 2 ? 1 : cs);
    }
    // Mode, sub-mode and resolution are read afresh, so whatever the calls above changed in them
    // reaches the recorder.
    return app_check_yuv_input(sys_status.sensor_mode, sys_status.sensor_submode, pref().video_resolution);
}

void app_change_resolution(uint32_t old_res, uint32_t new_res)
{
    app_disp_disable_layer(APP_DISP_LAYER_1);
    const uint8_t c_old = size_class(old_res), c_new = size_class(new_res);
    if (c_old <= 5 || c_new <= 5) {
        // From resolution 1 to 11 the class falls from 8 to 2, so windows and output precede the
        // input. A rising or equal class takes the other order.
        if (c_new < c_old) {
            app_set_osd_windows();
            select_and_apply();
            input_and_exposure();
        } else {
            input_and_exposure();
            app_set_osd_windows();
            select_and_apply();
        }
    } else {
        // With both classes above 5, as from 1 to 7 (8 and 6), the output waits in the TV mode
        // while the input changes, and the OSD windows are left alone.
        VMP_set_disp_device(app_vm(APP_VM_TV));
        input_and_exposure();
        select_and_apply();
    }
    // Class 7 covers resolutions 4, 5, 6, 18 and 19. This comes after both branches, while layer 1
    // is still off.
    if (sys_status.photo_size_index == PHOTO_SIZE_REAPPLY && c_new == SIZE_CLASS_REAPPLY)
        app_set_osd_windows();
    app_disp_enable_layer(APP_DISP_LAYER_1);
}
