// The application's display calls: each fills one command's argument record and sends it
// through the display front, on the current VOUT (0: nothing changes it).
#include "src/ui/display.h"

namespace {

constexpr mw_arg_t CURRENT_VOUT = 0;
// Holds DISP_DEV_NONE until the first disp_config_device call. Switching the output off does not
// reset it, so it tells what was last asked for, not what is on.
int32_t last_type = DISP_DEV_NONE;

// The cast drops the pointer's type, so the command code alone tells the receiver which record
// lies behind the address.
mw_arg_t arg(const void* p) { return reinterpret_cast<mw_arg_t>(p); }

int preset(const disp_mode_key_t& key, int32_t layer, const disp_win_t* window, int32_t refresh)
{
    // The record is a local, so the address sent is good only until mw_display_cmd returns; the
    // window pointer inside stays the caller's.
    const disp_preset_t rec{key, layer, window, refresh};
    return mw_display_cmd(DISP_SET_PRESET, arg(&rec), 0);
}

int remove_preset(const disp_mode_key_t& key, int32_t layer, int32_t refresh)
{
    const disp_preset_remove_t rec{key, layer, refresh};
    return mw_display_cmd(DISP_REMOVE_PRESET, arg(&rec), 0);
}

} // namespace

int disp_check_vout_state(int vout, uint32_t layer) { return mw_display_cmd(DISP_CHECK_VOUT_STATE, mw_arg_t(vout), layer); }

int disp_get_param2(uint32_t* value) { return mw_display_cmd(DISP_GET_PARAM, DISP_PARAM_SECOND_OUTPUT, arg(value)); }

int disp_nop() { return 0; }

int disp_send_cmd09(uint32_t n) { return mw_display_cmd(DISP_CMD_09, n, 0); }

int disp_config_device(int32_t type, uint32_t mode, int32_t aspect, int32_t format)
{
    // Recorded before the command is sent, so a refused configuration still changes the answer of
    // disp_last_device_type.
    last_type = type;
    const disp_config_t cfg{type, mode, aspect, format};
    return mw_display_cmd(DISP_CONFIG_DEVICE, CURRENT_VOUT, arg(&cfg));
}

int32_t disp_last_device_type() { return last_type; }

int disp_enable_layer(uint32_t mask) { return mw_display_cmd(DISP_ENABLE_LAYER, CURRENT_VOUT, mask); }

int disp_disable_layer(uint32_t mask) { return mw_display_cmd(DISP_DISABLE_LAYER, CURRENT_VOUT, mask); }

int disp_set_palette(const uint8_t* rgb, const uint8_t* alpha)
{
    // The OSD record keeps both pointers, so the tables must outlive this call.
    return mw_display_cmd(DISP_SET_PALETTE, arg(rgb), arg(alpha));
}

int disp_fill_osd(int kind, uint32_t value)
{
    if (kind == 1)
        return -1;
    // With double buffering the hidden buffer is filled at once and the shown one after the next
    // flip.
    return mw_display_cmd(DISP_FILL_OSD, CURRENT_VOUT, value);
}

int disp_enable_double_buffer() { return mw_display_cmd(DISP_SET_PARAM, DISP_PARAM_DOUBLE_BUFFER, 1); }

// Answers -1 while double buffering is off.
int disp_flip_osd() { return mw_display_cmd(DISP_FLIP_OSD, CURRENT_VOUT, 0); }

int disp_create_osd(int kind, int32_t width, int32_t height)
{
    if (kind == 1)
        return -1;
    const disp_size_t size{width, height};
    // The size is in pixels and the pitch is derived from it: width 1290 gives (1290 + 31) &
    // 0xffe0 = 1312 bytes a row. Repeating the current size keeps the picture; a smaller one
    // clears it.
    return mw_display_cmd(DISP_CREATE_OSD, CURRENT_VOUT, arg(&size));
}

// The kind is ignored here, so 1 is not refused as it is in disp_create_osd.
int disp_set_osd_preset(const disp_mode_key_t& key, int, const disp_win_t* window) { return preset(key, 1, window, 0); }

int disp_set_osd_preset_refresh(const disp_mode_key_t& key, int, const disp_win_t* window)
{
    return preset(key, 1, window, 1);
}

int disp_remove_osd_preset(const disp_mode_key_t& key) { return remove_preset(key, 1, 0); }

int disp_remove_osd_preset_refresh(const disp_mode_key_t& key) { return remove_preset(key, 1, 1); }

int disp_set_osd_windows(const disp_mode_key_t& key, int32_t count, const disp_win_t* windows)
{
    // A single window is the video layer's preset; more make an OSD layout.
    if (count == 1)
        return preset(key, 0, windows, 1);
    const disp_layout_req_t rec{key, count, windows};
    return mw_display_cmd(DISP_SET_LAYOUT, arg(&rec), 0);
}

// Undoes only the single-window case of disp_set_osd_windows; a layout of several windows goes by
// DISP_REMOVE_LAYOUT.
int disp_remove_osd_window(const disp_mode_key_t& key) { return remove_preset(key, 0, 1); }

int disp_attach_buffer(const disp_mode_key_t& key, int32_t width, int32_t height)
{
    // Only a size is attached to the mode, no memory; a width of 318 reads back as 320, the next
    // multiple of 4.
    const disp_osd_size_t rec{key, width, height};
    return mw_display_cmd(DISP_ATTACH_SIZE, CURRENT_VOUT, arg(&rec));
}

int disp_detach_buffer(const disp_mode_key_t& key) { return mw_display_cmd(DISP_DETACH_SIZE, CURRENT_VOUT, arg(&key)); }

int disp_set_aspect(int32_t aspect) { return mw_display_cmd(DISP_SET_ASPECT, CURRENT_VOUT, mw_arg_t(aspect)); }

int disp_standby() { return mw_display_cmd(DISP_STANDBY, CURRENT_VOUT, 0); }

int disp_hdmi_check(uint32_t* status) { return mw_display_cmd(DISP_HDMI_CHECK, arg(status), 0); }

int disp_set_osd_blend(int, int32_t level) { return mw_display_cmd(DISP_SET_BLEND, CURRENT_VOUT, mw_arg_t(level)); }

// A result of 0 does not prove the mode was applied: 3 answers 0 too and just logs a message.
int disp_set_osd_mode(uint32_t mode) { return mw_display_cmd(DISP_SET_FLIP_MODE, mode, 0); }

int disp_set_portrait(uint32_t on) { return mw_display_cmd(DISP_SET_PORTRAIT, on, 0); }

// Members are copied by name because the device record orders them w, h, x, y and disp_win_t x, y,
// w, h. On failure the caller's window is left untouched.
int disp_get_display_window(disp_win_t* out)
{
    disp_vout_dev_t dev{};
    if (!out || mw_display_cmd(DISP_GET_DEVICE, 0, arg(&dev)) < 0)
        return -1;
    *out = {dev.display.x, dev.display.y, dev.display.w, dev.display.h};
    return 0;
}

int disp_set_3d_mode(int vout, int32_t in, int32_t out)
{
    const disp_3d_t rec{in, out};
    return mw_display_cmd(DISP_SET_3D, mw_arg_t(vout), arg(&rec));
}
