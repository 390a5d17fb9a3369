// The project start-up: the preference record, the mode table, what the jacks and the core clock
// say about this machine, then the video-mode profile that needs all of them, then the boot
// options.
#include "src/app/app_project_setup.h"

#include "src/app/app_pref.h"
#include "src/app/app_profile.h"
#include "src/app/app_standins.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/bsp/bsp_board_ops.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/rct/rct.h"
#include "src/peripheral/lcd/dummy_lcd.h"

namespace {

constexpr int JACK_COMPOSITE = 1;
constexpr int JACK_B = 3;
constexpr int JACK_HDMI = 4;
constexpr int JACK_YUV = 5;
constexpr int JACK_DC = 6;
constexpr int JACK_FLIP = 7;

constexpr uint16_t DC_PRESENT = 1;
constexpr uint16_t DC_ABSENT = 2;
constexpr uint16_t BATTERY_FULL = 4;
constexpr uint32_t BATTERY_TIMER_SLOT = 1;

constexpr uint32_t LCD_960X240_MODE = 34;
constexpr uint32_t LCD_320X240_MODE = 38;
constexpr int LCD_ASPECT_16_9 = 2;
constexpr uint8_t VOUT_LCD = 0;
constexpr uint8_t VOUT_TV = 1;
constexpr uint8_t VOUT_HDMI = 2;

// The card slots, probed in this order.
constexpr uint32_t CARD_PROBE_ORDER[] = {3, 8, 4, 11, 2, 0};

// The core clock from which the recorder may use its faster video modes, and the one from which
// the player decodes at full speed.
constexpr uint32_t FAST_CORE_HZ = 243000000;
constexpr uint32_t DECODE_FAST_CORE_HZ = 180000000;

bool jack(int id) { return bsp_jack_status(id) == 1; }

void power_source(app_pref_t& pref)
{
    if (jack(JACK_DC)) {
        pref.dc_state = DC_PRESENT;
        pref.battery_level = BATTERY_FULL;
        return;
    }
    pref.dc_state = DC_ABSENT;
    app_timer_register(BATTERY_TIMER_SLOT, app_battery_timer_handler);
}

// The input mode the start-up begins with: the decoder's default for a YUV source, else the
// sensor's default. A YUV jack whose source never answers leaves the sensor's mode too (unless
// the project build asks for the decoder's modes anyway), so the camera never starts with no
// input mode at all.
void input_mode()
{
    sys_status.sensor_mode = uint8_t(app_mode_table[2]);
    sys_status.sensor_submode = 0;
    sys_status.yuv_plugin_flag = jack(JACK_YUV) ? 1 : 0;
    if (sys_status.yuv_plugin_flag == 0)
        return;
    uint8_t mode = 0, submode = 0;
    if (yuv_profile_call_get_mode(&mode, &submode) == 0) {
        sys_status.sensor_mode = mode;
        sys_status.sensor_submode = submode;
        return;
    }
    sys_status.yuv_plugin_flag = 0;
    if (bootparam_exists("pvr", "project") == 1 && yuv_profile_call_get_mode(&mode, &submode) == 0) {
        sys_status.sensor_mode = mode;
        sys_status.sensor_submode = submode;
    }
}

// The boards carry the 2.7-inch panel wired for 960 x 240; "lcd" = "320x240" names the board
// whose panel is wired for 320 x 240.
void lcd_selection()
{
    if (bootparam_exists("lcd", "dummy") == 1) {
        printk("Dummy LCD");
        dummy_lcd_register();
    }
    if (bootparam_exists("lcd", "320x240") == 1)
        app_init_vout_system_lcd_320x240();
    else
        app_init_vout_system_lcd_960x240();
    app_mode_table[21] = LCD_ASPECT_16_9;
}

void output_jacks()
{
    sys_status.hdmi_plugin_flag = jack(JACK_HDMI) ? 1 : 0;
    sys_status.jack_b_flag = jack(JACK_B) ? 1 : 0;
    sys_status.cs_plugin_flag = jack(JACK_COMPOSITE) ? 1 : 0;
    sys_status.vout = VOUT_LCD;
    sys_status.osd_level = 0;
    sys_status.disp_class = uint8_t(app_mode_table[21]);
    sys_status.tv_kind = 0;
    if (sys_status.hdmi_plugin_flag)
        sys_status.vout = VOUT_HDMI;
    else if (sys_status.jack_b_flag || sys_status.cs_plugin_flag)
        sys_status.vout = VOUT_TV;
    sys_status.lcd_flag = bootparam_exists("lcd", "off") == 1 ? 0 : 1;
}

void core_clock()
{
    const uint32_t hz = rct_get_core_freq();
    sys_status.fast_core = hz >= FAST_CORE_HZ ? 1 : 0;
    sys_status.decode_fast_core = hz > DECODE_FAST_CORE_HZ ? 1 : 0;
}

} // namespace

// The panel itself is set up by the display module in the mode of word 19, as the application
// starts its output right after this start-up; programming it here as well would only send the
// same register sequence twice.
void app_init_vout_system_lcd_960x240()
{
    app_mode_table[19] = LCD_960X240_MODE;
    app_mode_table[20] = LCD_960X240_MODE;
    printk("app_init_vout_system_lcd_960x240(): Panel resolution is 960x240, 2.7. ILI8961 TXD\"");
}

void app_init_vout_system_lcd_320x240()
{
    app_mode_table[19] = LCD_320X240_MODE;
    app_mode_table[20] = LCD_320X240_MODE;
    printk("app_init_vout_system_lcd_320x240(): Panel resolution is 320x240, 2.7. ILI8961 TXD\"");
}

void app_profile_bind_sys_status()
{
    app_profile_bind_status(app_profile_status_t{.zoom_capable = &sys_status.zoom_capable,
                                                 .res_index = &sys_status.res_index,
                                                 .photo_size_index = &sys_status.photo_size_index,
                                                 .yuv_res_index = &sys_status.yuv_res_index,
                                                 .stamp_font = &sys_status.stamp_font,
                                                 .sensor_mode = &sys_status.sensor_mode,
                                                 .fast_core = &sys_status.fast_core});
}

void app_project_setup()
{
    app_profile_bind_sys_status();
    app_init_pref();
    app_pref_load();
    sys_status = sys_status_t{};
    sys_status.pref = app_pref_live();
    app_pref_t& pref = *app_pref_live();
    sys_status.pref_byte2 = pref.video_system;
    sys_status.pref_byte10 = pref.tv_type;
    app_mode_table_init(pref.video_system, pref.tv_type);
    power_source(pref);
    sys_status.usb_connect = bsp_usb_cable_present() ? 1 : 0;
    input_mode();
    lcd_selection();
    app_pref_start_fixups(pref);
    output_jacks();
    sys_status.hp_plugin_flag = 0;
    sys_status.display_flip = jack(JACK_FLIP) ? 1 : 0;
    for (uint32_t slot : CARD_PROBE_ORDER)
        app_card_probe_slot(slot);
    core_clock();
    // The profile reads the input mode and the core clock set above.
    app_profile_setup(pref);
    app_pref_boot_options(pref, sys_status.adv_menu);
    sys_status.video_color_space = 2;
    sys_status.vout_color_mode = 2;
}
