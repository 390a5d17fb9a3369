// The preference steps of the project start-up: the mode table, the start-up repairs and the
// boot options.
#include <array>

#include "src/app/app_pref.h"
#include "src/comsvc/bootparam.h"
#include "src/comsvc/printk.h"

// Builds the table of mode numbers and brings a preference record to its start-up state. The table
// is a global that app_mode_table_init rewrites in full on each call, while the other two
// functions change just the record and the menu flag passed to them by reference. None of the
// three loads or saves anything, so the caller must have the record loaded before the repairs and
// boot options are applied.
uint32_t app_mode_table[APP_MODE_TABLE_WORDS];

namespace {

constexpr std::array<uint32_t, 13> VIDEO_SET_60 = {1, 2, 3, 4, 13, 5, 11, 100, 101, 102, 103, 104, 115};
constexpr std::array<uint32_t, 13> VIDEO_SET_50 = {6, 7, 8, 9, 14, 10, 12, 116, 117, 118, 119, 120, 131};
constexpr std::array<uint32_t, 6> TV_NTSC = {0, 3, 12, 1, 2, 5};
constexpr std::array<uint32_t, 6> TV_PAL = {9, 8, 11, 7, 4, 6};
constexpr uint32_t LCD_960X240_MODE = 34;

} // namespace

// Words 0-12 come from the video system, 13-18 from the TV type and 19-23 are fixed. Any nonzero
// argument picks the second set, so video_system 5 acts like 1.
void app_mode_table_init(uint8_t video_system, uint8_t tv_type)
{
    const auto& set = video_system == 0 ? VIDEO_SET_60 : VIDEO_SET_50;
    for (size_t i = 0; i < set.size(); ++i)
        app_mode_table[i] = set[i];
    const auto& tv = tv_type == 0 ? TV_NTSC : TV_PAL;
    // The offset 13 is the length of the set above; a change of that length must move it.
    for (size_t i = 0; i < tv.size(); ++i)
        app_mode_table[13 + i] = tv[i];
    app_mode_table[19] = LCD_960X240_MODE;
    app_mode_table[20] = LCD_960X240_MODE;
    app_mode_table[21] = 2;
    app_mode_table[22] = 14;
    app_mode_table[23] = 16;
}

void app_pref_start_fixups(app_pref_t& pref)
{
    pref.start_clear_06 = 0;
    pref.start_clear_37 = 0;
    pref.start_clear_4b = 0;
    // Zero counts as unset, so a stored 0 cannot survive a start.
    if (pref.lcd_adj1 == 0)
        pref.lcd_adj1 = 60;
    if (pref.lcd_adj2 == 0)
        pref.lcd_adj2 = 65;
    if (pref.lcd_adj3 == 0)
        pref.lcd_adj3 = 130;
}

void app_pref_boot_options(app_pref_t& pref, uint8_t& adv_menu, app_boot_option_fn has_option)
{
    const app_boot_option_fn has = has_option ? has_option : bootparam_exists;

    // The default overwrites the stored value, then later checks win: dv_type with cardv_type
    // gives 2.
    pref.app_type = 1;
    if (has("demoapp", "dv_type")) {
        printk("DemoApp set to DV type");
        pref.app_type = 0;
    }
    if (has("demoapp", "dsc_type")) {
        printk("DemoApp set to DSC type");
        pref.app_type = 1;
    }
    if (has("demoapp", "cardv_type")) {
        printk("DemoApp set to CarDV type");
        pref.app_type = 2;
    }

    pref.fs_type = 0;
    if (has("demoapp", "avchd")) {
        printk("DemoApp file system set to AVCHD");
        pref.fs_type = 1;
        // A dcf option after avchd puts fs_type back to 0 but leaves byte_09 cleared.
        pref.byte_09 = 0;
    }
    if (has("demoapp", "dcf")) {
        printk("DemoApp file system set to DCF");
        pref.fs_type = 0;
    }

    pref.gop_simple = 1;
    if (has("demoapp", "adv_gop"))
        pref.gop_simple = 0;
    if (has("demoapp", "sim_gop"))
        pref.gop_simple = 1;

    adv_menu = 0;
    if (has("demoapp", "adv_menu_on"))
        adv_menu = 1;

    pref.mode_menu_on = 0;
    if (has("mode", "image")) {
        printk("Switch mode by menu");
        pref.mode_menu_on = 1;
    }

    pref.audpower = has("demoapp", "audpower") ? 1 : 0;

    pref.usb_all_folders = 0;
    if (has("folder", "all")) {
        printk("USB image will show all folders");
        pref.usb_all_folders = 1;
    }
    // Must follow the adv_menu_on check, which it overrides.
    if (has("folder", "single"))
        adv_menu = 0;
}
