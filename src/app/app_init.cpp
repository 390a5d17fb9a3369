// The application's start-up: the status record, the timers, the applet tree and the first mode
// change, then the boot options and the key table.
#include "src/app/app_init.h"
#include "src/app/app_image_tables.h"
#include "src/app/app_disp.h"

#include "src/app/app_applet.h"
#include "src/app/app_button.h"
#include "src/app/app_calib.h"
#include "src/app/app_car_rec.h"
#include "src/app/app_mw.h"
#include "src/app/app_option.h"
#include "src/app/app_osd_layout.h"
#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_project_setup.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh_test_app.h"
#include "src/mw/dmf/dcf.h"
#include "src/mw/dmf/dmf.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/rtc/rtc.h"
#include "src/ui/display.h"

namespace {

constexpr int32_t CLOCK_YEAR_MIN = 2012;
constexpr int32_t CLOCK_YEAR_MAX = 2042;
constexpr uint32_t DISPLAY_LAYERS = 3;
constexpr uint8_t APP_TYPE_CAR_DV = 2;
// Car recordings take their date and time as the file-name prefix (month, day, hour, minute).
constexpr uint32_t DMF_DATE_PREFIX = 0x10000;
constexpr uint8_t DMF_PREFIX_MONTH_TO_MINUTE = 3;
constexpr uint32_t APP_INDEX_RAW_NAND = 5;

struct dcf_option_t {
    const char* value;
    const char* message;
    int32_t (*setup)();
};

constexpr dcf_option_t DCF_OPTIONS[] = {
    {"dcf_type1", "DemoApp DCF set to type 1", app_dcf_setup_type1},
    {"dcf_type2", "DemoApp DCF set to type 2", app_dcf_setup_type2},
    {"dcf_type3", "DemoApp DCF set to type 3", app_dcf_setup_type3},
    {"dcf_type_cardv", "DemoApp DCF set to type CarDV", app_dcf_setup_cardv},
};

// The movie container and audio codec of a DCF camera, by boot option "demoapp"; MP4 with AAC
// without one.
struct container_option_t {
    const char* value;
    int32_t (*setup)();
};

constexpr container_option_t CONTAINER_OPTIONS[] = {
    {"dcf_mp4", app_dcf_mp4_aac},         {"dcf_mov_aac", app_dcf_mov_aac}, {"dcf_mov_adpcm", app_dcf_mov_adpcm},
    {"dcf_ts_aac", app_dcf_ts_aac},       {"dcf_ts_lpcm", app_dcf_ts_pcm},  {"dcf_ts_ac3", app_dcf_ts_ac3},
    {"dcf_avi_aac", app_dcf_avi_aac},     {"dcf_avi_ac3", app_dcf_avi_ac3}, {"dcf_avi_adpcm", app_dcf_avi_adpcm},
};

// The audio codec of an AVCHD camera; AC-3 without one.
constexpr container_option_t AVCHD_AUDIO_OPTIONS[] = {
    {"avchd_aac", app_avchd_audio_aac}, {"avchd_ac3", app_avchd_audio_ac3}, {"avchd_lpcm", app_avchd_audio_lpcm}};

// What the shell's "t app nvd" reads and writes: the preference records of this application.
constexpr test_app_pref_ops_t SHELL_PREF_OPS = {
    app_pref_get_byte, app_pref_set_byte, app_pref_apply, app_pref_reload_default, app_pref_save, app_pref_dump,
};

// A clock outside the years the camera can show starts again at 1 July 2012.
void clock_sanity()
{
    rtc_tm_t now{};
    rtc_get_time(&now);
    if (now.year >= CLOCK_YEAR_MIN && now.year <= CLOCK_YEAR_MAX)
        return;
    printk("reset max time\n");
    rtc_tm_t reset{};
    reset.year = CLOCK_YEAR_MIN;
    reset.mon = 6;
    reset.mday = 1;
    rtc_set_time(&reset);
}

} // namespace

void app_init_thumb_layout()
{
    sys_status.player_applet = APP_THUMBNAILS;
    if (bootparam_exists("demoapp", "advthm") != 1)
        return;
    if (bootparam_exists("demoapp", "avchd") == 1 || bootparam_exists("demoapp", "dcf_type1") == 1 ||
        bootparam_exists("demoapp", "dcf_type3") == 1) {
        printk("Current file system doesn't have DCIM root");
        printk("Turn off advanced thumbnail mode");
        return;
    }
    sys_status.player_applet = APP_ADV_THUMBNAILS;
}

void app_init()
{
    profile_install_default();
    yuv_profile_install_default();
    app_project_setup();
    app_hdmi_hotplug_init();
    test_app_set_pref_ops(&SHELL_PREF_OPS);
    rec_car_motion_install();
    // The input mode stays as the project start-up derived it (the stored resolution, a YUV
    // source): setting the default mode again here would throw that away.
    sys_status.vout = 0;
    sys_status.disp_wanted = uint8_t(app_mode_table[19]);
    sys_status.disp_class = 2;
    sys_status.tv_kind = 0;
    sys_status.disp_default = 0;
    sys_status.osd_level = 1;
    sys_status.disp_forced = uint8_t(app_mode_table[22]);
    sys_status.layers_ready = 0;
    disp_enable_layer(DISPLAY_LAYERS);
    sys_status.layers_ready = 1;
    // The screens' palette, fonts, strings, bitmaps and layouts, and the memory the recording's
    // date stamp is drawn in: without them no icon, warning or stamp is ever drawn.
    printk("app_init_gui()");
    if (const int32_t r = app_osd_gui_init(); r < 0)
        printk("app_init_gui(): the OSD resources did not load (%d)", int(r));
    printk("app_init_osd_window()");
    app_init_thumb_layout();
    // Before the first preview selects a colour preset from them.
    if (const int32_t r = app_image_tables_load(); r < 0)
        printk("app_init(): the image tables did not load (%d)", int(r));
    // The stored calibration applied once, over the image tables (whose load would put the
    // built-in values back) and before the first preview; the calibration keeps the tables as
    // loaded for its resets.
    app_cal_start();
    app_timer_init();
    app_cur_index = APP_ROOT;
    app_change_mode(APP_BOOT_SPLASH);
}

int32_t app_dmf_configure(const app_pref_t& pref)
{
    dcf_config_t cfg{};
    int r = mw_dmf_cmd(DMF_CMD_GET_CONFIG, 0, reinterpret_cast<mw_arg_t>(&cfg));
    if (r < 0) {
        printk("Fail to MW_DMF_GET_CONFIG (%d)\n", r);
        return r;
    }
    if (pref.app_type == APP_TYPE_CAR_DV) {
        cfg.flags |= DMF_DATE_PREFIX;
        cfg.file_pfix_mode = DMF_PREFIX_MONTH_TO_MINUTE;
    } else if (pref.file_numbering == 1) {
        cfg.flags |= DCF_CFG_KEEP_DIR;
    }
    r = mw_dmf_cmd(DMF_CMD_SET_CONFIG, 0, reinterpret_cast<mw_arg_t>(&cfg));
    if (r < 0)
        printk("Fail to MW_DMF_SET_CONFIG (%d)\n", r);
    return r;
}

void app_init_options()
{
    clock_sanity();
    // The movie pipeline keeps its index in the raw area of the internal flash.
    app_set_index_type(APP_INDEX_RAW_NAND);
    sys_status.zoom_state = 0;
    app_pref_t& pref = *app_pref_live();
    pref.start_clear_06 = 0;
    sys_status.fs_type = pref.fs_type;
    if (pref.fs_type == 0) {
        const dcf_option_t* naming = &DCF_OPTIONS[1];
        for (const dcf_option_t& o : DCF_OPTIONS)
            if (bootparam_exists("demoapp", o.value) == 1)
                naming = &o;
        printk("%s", naming->message);
        naming->setup();
        int32_t (*container)() = app_dcf_mp4_aac;
        for (const container_option_t& o : CONTAINER_OPTIONS)
            if (bootparam_exists("demoapp", o.value) == 1)
                container = o.setup;
        container();
    } else {
        printk("DemoApp file system set to AVCHD");
        app_avchd_setup(pref.video_system != 0);
        int32_t (*codec)() = app_avchd_audio_ac3;
        for (const container_option_t& o : AVCHD_AUDIO_OPTIONS)
            if (bootparam_exists("demoapp", o.value) == 1)
                codec = o.setup;
        codec();
    }
    app_dmf_configure(pref);
    app_button_setup();
}
