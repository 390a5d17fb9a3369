// Output-mode selection and its application to the display: the mode an output can show for the
// one wanted, whether the display keeps it while recording, the device configuration with its
// colour conversion and LCD follow-up, the layer switches and the OSD window presets.
#include "src/app/app_disp.h"

#include <algorithm>
#include <array>

#include "src/app/app_pref.h"
#include "src/app/app_option.h"
#include "src/app/app_power_key.h"
#include "src/app/app_setting.h"
#include "src/app/app_status.h"
#include "src/app/app_timer.h"
#include "src/comsvc/bsp/bsp.h"
#include "src/comsvc/printk.h"
#include "src/mw/mw_api_gfx.h"
#include "src/mw/mw_cmd.h"
#include "src/peripheral/lcd/ili8961.h"
#include "src/peripheral/vout/vout_dev.h"
#include "src/ui/display.h"

namespace {

constexpr uint8_t VOUT_LCD = 0, VOUT_TV = 1, VOUT_HDMI = 2, VOUT_NONE = 0xff;
constexpr uint32_t LCD_WAKE_SLOT = 3;
constexpr uint32_t FACE_SLOT = 4;
constexpr unsigned LCD_CHANNEL = 0;

// What the display was last configured with (device -1: nothing yet), and how often the LCD was
// configured since power-on: the first time the panel stays dark until the start-up is done.
struct applied_t {
    int32_t device = -1;
    int32_t kind = 0;
    int32_t aspect = 0;
};
// Compared with sys_status at the top of VMP_set_disp_device to recognise a repeated request.
applied_t g_applied;
uint32_t g_lcd_powerups = 0;

app_pref_t& pref() { return *sys_status.pref; }

// The sink supports mode n when bit n of its capability word is set (modes above 31 never are).
bool sink_has(uint32_t mode) { return mode < 32 && (sys_status.disp_caps >> mode & 1u); }

// The next mode down the HDMI fall-back chain; vm_tv for a mode the chain does not know.
uint32_t hdmi_fallback(uint32_t mode)
{
    // The whole chain is vm_a or vm_c, then vm_b, vm_d, vm_e and vm_tv. It has no way back up,
    // which is what ends the loop in select_hdmi.
    if (mode == app_vm(APP_VM_A) || mode == app_vm(APP_VM_C))
        return app_vm(APP_VM_B);
    if (mode == app_vm(APP_VM_B))
        return app_vm(APP_VM_D);
    if (mode == app_vm(APP_VM_D))
        return app_vm(APP_VM_E);
    return app_vm(APP_VM_TV);
}

// Takes the first mode down the chain that the sink has and sets disp_class to 2, or to 1 for
// vm_tv. In NTSC vm_tv is 5, so with disp_caps at 0x20 every request ends at 5. If the sink lacks
// vm_tv as well, the LCD mode is returned, disp_class keeps its old value, and VMP_set_disp_device
// turns to the panel.
uint32_t select_hdmi(uint32_t wanted)
{
    uint32_t mode = wanted;
    // vm_a is not tried on HDMI: the search starts at vm_b even when the sink has the bit for
    // vm_a.
    if (mode == app_vm(APP_VM_A))
        mode = app_vm(APP_VM_B);
    while (mode != app_vm(APP_VM_TV) && !sink_has(mode))
        mode = hdmi_fallback(mode);
    if (mode != app_vm(APP_VM_TV)) {
        sys_status.disp_class = 2;
        return mode;
    }
    if (sink_has(mode)) {
        sys_status.disp_class = 1;
        return mode;
    }
    printk("HDMI capability does not meet requirement, use LCD");
    return app_vm(APP_VM_LCD);
}

// The sink's capability word plays no part here. A tv_kind of 0 forces vm_tv; any other kind keeps
// the wanted mode, with vm_a and vm_c lowered to vm_b. disp_class becomes 1 for vm_tv and 2 for
// the rest.
uint32_t select_tv(uint32_t wanted)
{
    uint32_t mode = wanted;
    if (mode == app_vm(APP_VM_A) || mode == app_vm(APP_VM_C))
        mode = app_vm(APP_VM_B);
    if (sys_status.tv_kind == 0) {
        mode = app_vm(APP_VM_TV);
    } else if (mode != app_vm(APP_VM_TV)) {
        sys_status.disp_class = 2;
        return mode;
    }
    sys_status.disp_class = 1;
    return mode;
}

// The face detection works on the preview of the output being replaced: its hooks and its timer
// go first.
void face_detection_off()
{
    // States 1 and 2 share a hook and 3 has its own. For any other value no hook is called, but
    // the state is still cleared and the timer removed.
    const uint16_t word = sys_status.face_detect_state;
    if (word == 1 || word == 2)
        app_face_hook_c();
    else if (word == 3)
        app_face_hook_a();
    sys_status.face_detect_state = 0;
    app_timer_unregister(FACE_SLOT, app_face_timer_handler);
}

// The LCD's follow-up of a successful configuration.
void lcd_configured()
{
    lcd_set_flip(LCD_CHANNEL, sys_status.display_flip);
    lcd_set_picture_adj1(LCD_CHANNEL, pref().lcd_adj1);
    lcd_set_picture_adj2(LCD_CHANNEL, pref().lcd_adj2);
    lcd_set_picture_adj3(LCD_CHANNEL, pref().lcd_adj3);
    VMP_gfx_cmd_0b(1);
    // The count is raised after this test, so only the first configuration leaves the panel's
    // power alone. The second and later ones switch it on and register the wake timer.
    if (g_lcd_powerups == 0) {
        printk("Don't turn on LCD when start up");
    } else {
        ili8961_set_power(1);
        app_timer_register(LCD_WAKE_SLOT, app_lcd_wake_handler);
    }
    ++g_lcd_powerups;
}

// The mode keys of the display buffers the recording resolutions window: the standard TV mode
// on the composite and on the HDMI output, whatever the aspect and format.
disp_mode_key_t buffer_key(int32_t type)
{
    // The mode is read from the table when the key is built, so app_mode_table must be filled
    // before any window is set.
    return disp_mode_key_t{type, app_vm(APP_VM_TV), 0, DISP_DEV_ANY};
}
constexpr int32_t BUFFER_TYPES[] = {DISP_DEV_TV, DISP_DEV_HDMI};

// Each rectangle is x, y, width, height.
struct window_preset_t {
    disp_win_t video, osd;
};

// The presets of a resolution; false when the resolution has none.
bool window_preset(uint32_t res, window_preset_t& out)
{
    const uint8_t sm = sys_status.sensor_mode;
    switch (res) {
    case 11:
    case 23: out = {{180, 120, 352, 240}, {180, 144, 352, 288}}; return true;
    case 12:
    case 13: out = {{0, 0, 720, 480}, {0, 48, 720, 480}}; return true;
    case 14: out = {{40, 0, 640, 480}, {40, 48, 640, 480}}; return true;
    case 15:
    case 25:
    case 26:
    case 27: out = {{200, 120, 320, 240}, {200, 168, 320, 240}}; return true;
    case 21:
    case 22:
        // Resolutions 21 and 22 have a preset in PAL only; otherwise app_set_osd_windows_of goes
        // on to remove the windows.
        if (pref().tv_type != 1)
            return false;
        if (sm == 103 || sm == 104 || sm == 107 || sm == 111 || sm == 112 || sm == 115)
            out = {{0, 0, 720, 480}, {0, 48, 720, 480}};
        else
            out = {{0, 0, 720, 480}, {0, 49, 720, 480}};
        return true;
    default: return false;
    }
}

} // namespace

uint32_t app_vm(int slot)
{
    // An index outside the table gives the vm_tv entry instead of a read past the end.
    return slot >= 0 && slot < APP_MODE_TABLE_WORDS ? app_mode_table[slot] : app_mode_table[APP_VM_TV];
}

void app_disp_state_reset()
{
    g_applied = applied_t{};
    // With the count back at 0, the next LCD configuration is again the one that leaves the panel
    // dark.
    g_lcd_powerups = 0;
}

void app_init_vout_modes()
{
    // vm_a .. vm_tv for NTSC and PAL.
    constexpr uint32_t NTSC[] = {0, 3, 12, 1, 2, 5};
    constexpr uint32_t PAL[] = {9, 8, 11, 7, 4, 6};
    const bool pal = pref().tv_type == 1;
    // Filled before the windows are set below, because their keys are built from the vm_tv entry
    // written here.
    for (int i = 0; i < 6; ++i)
        app_mode_table[APP_VM_A + i] = pal ? PAL[i] : NTSC[i];
    if (pal && pref().mode != 2 && pref().mode != 3 && sys_status.osd_windows_locked != 1)
        app_set_osd_windows();
}

uint32_t app_get_disp_mode_for_res()
{
    const uint8_t sm = sys_status.sensor_mode;
    // These two sensor modes use vm_tv whatever the recording resolution is.
    if (sm == 11 || sm == 12)
        return app_vm(APP_VM_TV);
    // The resolution decides where it can. Values not listed, and 23 outside sensor modes 100, 101
    // and 116, go on to the switch on the sensor mode: 23 with sensor mode 3 gives vm_d, and with
    // 50 it gives vm_tv.
    switch (pref().video_resolution) {
    case 1:
    case 4:
    case 16: return app_vm(APP_VM_A);
    case 3:
    case 6:
    case 18: return app_vm(APP_VM_B);
    case 2:
    case 5: return app_vm(APP_VM_C);
    case 7:
    case 8: return app_vm(APP_VM_D);
    case 9:
    case 20:
    case 21: return app_vm(APP_VM_E);
    case 23:
        if (sm == 100 || sm == 101 || sm == 116)
            return app_vm(APP_VM_E);
        break;
    case 0:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 17:
    case 19:
    case 22:
    case 24:
    case 25:
    case 26:
    case 27: return app_vm(APP_VM_TV);
    default: break;
    }
    switch (sm) {
    case 1:
    case 2:
    case 6:
    case 7: return app_vm(APP_VM_A);
    case 3:
    case 4:
    case 8: return app_vm(APP_VM_D);
    default: return app_vm(APP_VM_TV);
    }
}

// The TV and HDMI choices also write disp_class, so this is more than a lookup. An output other
// than the three gets the wanted mode back unchanged.
uint32_t app_select_disp_mode(uint32_t wanted)
{
    switch (sys_status.vout) {
    case VOUT_LCD: return app_vm(APP_VM_LCD);
    case VOUT_TV: return select_tv(wanted);
    case VOUT_HDMI: return select_hdmi(wanted);
    default: return wanted;
    }
}

void app_map_disp_mode(uint32_t mode)
{
    if (mode != app_vm(APP_VM_LCD) && mode != app_vm(APP_VM_TV) && mode != app_vm(APP_VM_E)) {
        sys_status.disp_mode_mapped = 0;
        return;
    }
    const bool hd_output = sys_status.vout == VOUT_HDMI || (sys_status.vout == VOUT_TV && sys_status.tv_kind == 1);
    const uint32_t res = pref().video_resolution;
    // For the three modes that get this far, 0 needs an HD output and a resolution from 1 to 8. On
    // HDMI, resolution 8 gives 0 and 9 gives 1; on the LCD both give 1.
    sys_status.disp_mode_mapped = hd_output && res >= 1 && res <= 8 ? 0 : 1;
}

int VMP_set_disp_device(uint32_t wanted)
{
    // Mode, kind and output must all match to skip the work. disp_mode holds the mode chosen, not
    // the one asked for, so a request for vm_a that became vm_b is configured again when repeated.
    if (sys_status.disp_mode == wanted && sys_status.tv_kind == g_applied.kind && sys_status.vout == g_applied.device)
        return 0;
    // Stored before disp_forced can replace the value, so disp_wanted keeps what the caller asked
    // for.
    sys_status.disp_wanted = uint8_t(wanted);
    if (sys_status.disp_forced != app_vm(APP_VM_FORCED_NEUTRAL))
        wanted = sys_status.disp_forced;
    if (sys_status.sensor_mode >= 1 && sys_status.sensor_mode <= 19 && pref().face_detect != 0)
        face_detection_off();

    // Must come before disp_class is read below, since select_tv and select_hdmi set it to fit the
    // mode they return.
    const uint32_t mode = app_select_disp_mode(wanted);
    printk("___________________________sys_status.vout = %d", int(sys_status.vout));
    if (sys_status.hdmi_plugin_flag == 1) {
        bsp_lcd_backlight(0);
        sys_status.vout = VOUT_HDMI;
    }
    sys_status.disp_mode = uint8_t(mode);

    int32_t device, aspect, kind;
    if (sys_status.vout == VOUT_LCD || (mode != app_vm(APP_VM_LCD) && mode != app_vm(APP_VM_LCD_ALT))) {
        device = sys_status.vout;
        aspect = sys_status.disp_class;
        kind = sys_status.tv_kind;
    } else {
        // An LCD mode chosen for a TV or HDMI output: the panel shows it.
        device = DISP_DEV_LCD;
        // The aspect for this case is kept as a word of the mode table, so it is read through
        // app_vm like a mode.
        aspect = int32_t(app_vm(APP_VM_LCD_ALT_ASPECT));
        kind = 0;
    }

    printk("sys_status.cs_plugin_flag = %d", int(sys_status.cs_plugin_flag));
    if (sys_status.cs_plugin_flag == 1)
        sys_status.vout = VOUT_TV;
    // disp_mode and disp_wanted have changed by now, while g_applied still describes the last
    // device handed to disp_config_device.
    if (device == VOUT_NONE)
        return 0;

    printk("VMP_set_disp_device(): vout_s = 0x%x, mode = 0x%x, ar = %d, ch = %d", unsigned(device), unsigned(mode),
           int(aspect), int(kind));
    const int rval = disp_config_device(device, mode, aspect, kind);
    g_applied = {device, kind, aspect};
    // The selector depends on vout, so it is worked out and sent anew with each configuration.
    app_disp_cmd_b700002c();
    if (rval < 0)
        return rval;
    if (device == DISP_DEV_LCD) {
        lcd_configured();
    } else {
        // The counterpart of lcd_configured, which passes 1 to this command; here the panel's
        // backlight goes off as well.
        VMP_gfx_cmd_0b(0);
        bsp_lcd_backlight(0);
    }
    return rval;
}

void app_disp_enable_layer(uint32_t layer)
{
    // Without an output the request is dropped, whereas app_disp_disable_layer passes its request
    // on in every case.
    if (sys_status.vout != VOUT_NONE)
        disp_enable_layer(layer);
}

void app_disp_disable_layer(uint32_t layer) { disp_disable_layer(layer); }

void app_set_osd_windows()
{
    app_set_osd_windows_of(pref().video_resolution);
}

void app_set_osd_windows_of(uint32_t res)
{
    window_preset_t p{};
    // The removal goes by the preferred resolution and the sensor mode, not by the res given here.
    if (!window_preset(res, p)) {
        app_remove_osd_windows();
        return;
    }
    // Both outputs get the same pair: the video rectangle as a window list of one, the OSD
    // rectangle as the preset.
    for (int32_t type : BUFFER_TYPES) {
        disp_set_osd_windows(buffer_key(type), 1, &p.video);
        disp_set_osd_preset(buffer_key(type), 0, &p.osd);
    }
}

void app_set_video_window(const disp_win_t& window)
{
    // Replaces the video rectangle only; the OSD presets stay as they are.
    for (int32_t type : BUFFER_TYPES)
        disp_set_osd_windows(buffer_key(type), 1, &window);
}

void app_remove_osd_windows()
{
    const uint8_t sm = sys_status.sensor_mode;
    // Sensor modes 1 to 19 lose both windows and presets. In other modes only the presets go, and
    // with resolution 23 nothing is removed.
    if (sm >= 1 && sm <= 19) {
        for (int32_t type : BUFFER_TYPES) {
            disp_remove_osd_window(buffer_key(type));
            disp_remove_osd_preset(buffer_key(type));
        }
    } else if (pref().video_resolution != 23) {
        for (int32_t type : BUFFER_TYPES)
            disp_remove_osd_preset(buffer_key(type));
    }
}

namespace {

// The modes whose HDMI buffers are attached and detached together; vm_e and vm_tv are not among
// them.
constexpr int VIDEO_BUFFER_SLOTS[] = {APP_VM_A, APP_VM_B, APP_VM_C, APP_VM_D};
disp_mode_key_t video_buffer_key(int slot) { return disp_mode_key_t{DISP_DEV_HDMI, app_vm(slot), 0, DISP_DEV_ANY}; }

} // namespace

void app_detach_video_buffers()
{
    // The keys come from the mode table as it is now. If it was switched between NTSC and PAL
    // since the buffers were attached, they name other modes than the attached ones.
    for (int slot : VIDEO_BUFFER_SLOTS)
        disp_detach_buffer(video_buffer_key(slot));
}

void app_attach_video_buffers()
{
    for (int slot : VIDEO_BUFFER_SLOTS)
        disp_attach_buffer(video_buffer_key(slot), APP_VIDEO_BUFFER_W, APP_VIDEO_BUFFER_H);
}

int32_t app_set_thumb_windows(std::span<const disp_win_t> grid_windows)
{
    disp_vout_dev_t dev{};
    // The current device supplies both the key the layout is stored under and the size the grid is
    // scaled to, so a failure here ends the call with nothing changed.
    if (mw_display_cmd(DISP_GET_DEVICE, 0, reinterpret_cast<mw_arg_t>(&dev)) < 0)
        return -1;
    const disp_mode_key_t key = dev.key;
    // An empty grid takes the layout away again, together with the OSD preset that was set along
    // with it.
    if (grid_windows.empty()) {
        disp_remove_osd_preset(key);
        return mw_display_cmd(DISP_REMOVE_LAYOUT, reinterpret_cast<mw_arg_t>(&key), 0);
    }
    // Checked before anything is set, because the array below holds at most DISP_MAX_WINDOWS
    // entries.
    if (grid_windows.size() > size_t(DISP_MAX_WINDOWS))
        return -1;
    std::array<disp_win_t, DISP_MAX_WINDOWS> windows{};
    // Maps 0 to APP_THUMB_GRID onto 0 to size, rounding down, and treats larger values as
    // APP_THUMB_GRID. On a device 720 wide, half the grid gives 360. Multiplying before dividing
    // keeps the fraction. Position and extent are clipped separately, so their sum is not limited
    // here.
    const auto scale = [](uint16_t v, uint16_t size) {
        return uint16_t(std::min<int32_t>(v, APP_THUMB_GRID) * int32_t(size) / APP_THUMB_GRID);
    };
    for (size_t i = 0; i < grid_windows.size(); ++i) {
        const disp_win_t& g = grid_windows[i];
        windows[i] = {scale(g.x, dev.width), scale(g.y, dev.height), scale(g.w, dev.width), scale(g.h, dev.height)};
    }
    // The OSD's own window first: a layout without one puts the OSD into its first cell.
    const disp_win_t whole{0, 0, dev.width, dev.height};
    disp_set_osd_preset(key, 0, &whole);
    const disp_layout_req_t rec{key, int32_t(grid_windows.size()), windows.data()};
    return mw_display_cmd(DISP_SET_LAYOUT, reinterpret_cast<mw_arg_t>(&rec), 0);
}

// Two independent parts are combined: 0x10000 for the video colour space and 1 for the output's
// colour mode. With video_color_space 1 and vout_color_mode 2 the result is 0x10001 on the LCD and
// 0x10000 on HDMI. A video_color_space of 2 counts only while preview_input is not 0.
uint32_t app_csc_selector()
{
    uint32_t sel = 0;
    const uint8_t cs = sys_status.video_color_space;
    if (cs != 0 && (cs != 2 || sys_status.preview_input != 0))
        sel = 0x10000;
    const uint8_t out = sys_status.vout_color_mode;
    if (out == 1 || (out == 2 && sys_status.vout == VOUT_LCD))
        sel += 1;
    return sel;
}

int32_t app_disp_cmd_b700002c() { return mw_display_cmd(DISP_SET_CSC, 0, app_csc_selector()); }

// Any non-zero flag is sent as 1.
int32_t lcd_set_flip(uint32_t lcd, uint32_t flag) { return lcd_set_option(lcd, flag ? 1 : 0); }
