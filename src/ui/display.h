// The display module (command byte 0xb7): the output devices of the two video outputs, their
// video and OSD layers, the OSD buffers the graphics module draws into, the OSD palette and
// blending, window presets and layouts, and the listeners told before and after each change.
// One implementation, d1, is registered at middleware start; the application reaches it through
// the wrappers at the end of this header.
//
// OSD buffer hand-over (for the graphics module): 0xb7000010 sizes a VOUT's buffer, 0xb700002a
// answers buffer 1's address, 0xb7000029 copies the whole buffer record (with double buffering
// buffer 2 starts pitch x height bytes after buffer 1); the buffers live in the DRAM window, so the
// DSP shows them at dram_phys(buf). Pitch: the width rounded up to 1024 below 1024, else to 32.
#pragma once

#include <cstdint>

#include "src/mw/mw_cmd.h"

// ---- codes ------------------------------------------------------------------------------------
enum : mw_cmd_t {
    DISP_REGISTER = 0xb7000001u,
    DISP_START = 0xb7000002u,
    DISP_STOP = 0xb7000003u,
    DISP_SET_PARAM = 0xb7000004u,
    DISP_GET_PARAM = 0xb7000005u,
    DISP_OP6 = 0xb7000006u,

    DISP_CHECK_VOUT_STATE = 0xb7000008u, // second = layer 1, 2 or 0x10
    DISP_CMD_09 = 0xb7000009u,
    DISP_CONFIG_DEVICE = 0xb700000au,    // second = const disp_config_t*
    DISP_ENABLE_LAYER = 0xb700000bu,     // second = mask
    DISP_DISABLE_LAYER = 0xb700000cu,    // second = mask (0x10: the whole output)
    DISP_SET_PALETTE = 0xb700000du,      // first = RGB (256 x 3), second = alpha (256)
    DISP_FILL_OSD = 0xb700000eu,         // second = fill byte
    DISP_FLIP_OSD = 0xb700000fu,
    DISP_CREATE_OSD = 0xb7000010u,       // second = const disp_size_t*
    DISP_SET_PRESET = 0xb7000011u,       // first = const disp_preset_t*
    DISP_REMOVE_PRESET = 0xb7000012u,    // first = const disp_preset_remove_t*
    DISP_SET_LAYOUT = 0xb7000013u,       // first = const disp_layout_req_t*
    DISP_REMOVE_LAYOUT = 0xb7000014u,    // first = const disp_mode_key_t*
    DISP_SET_ASPECT = 0xb7000015u,       // second = aspect
    DISP_STANDBY = 0xb7000016u,
    DISP_HDMI_CHECK = 0xb7000017u,       // first = uint32_t* status
    DISP_SET_BLEND = 0xb7000018u,        // second = level
    DISP_SET_FLIP_MODE = 0xb7000019u,    // first = flip mode
    DISP_SET_PORTRAIT = 0xb700001au,     // first = on
    DISP_ADD_LISTENER = 0xb700001bu,     // first = disp_notify_t*
    DISP_REMOVE_LISTENER = 0xb700001cu,  // first = disp_notify_t*
    DISP_GET_DEVICE = 0xb700001du,       // second = disp_vout_dev_t*
    DISP_SELECT_VIDEO_MODE = 0xb700001eu,
    DISP_SET_DSP_MODE = 0xb700001fu,     // second = mode byte
    DISP_RESET_WINDOW = 0xb7000020u,
    DISP_SET_WINDOW = 0xb7000021u,       // second = const disp_rect_t* {w, h, x, y}
    DISP_SET_CLOCK_SOURCE = 0xb7000022u, // second = const disp_clock_t*
    DISP_CMD_23 = 0xb7000023u,
    DISP_ATTACH_SIZE = 0xb7000024u,      // second = const disp_osd_size_t*
    DISP_DETACH_SIZE = 0xb7000025u,      // second = const disp_mode_key_t*
    DISP_GET_OSD_SIZE = 0xb7000026u,     // second = disp_size_t*
    DISP_IS_SET_UP = 0xb7000027u,
    DISP_RECOVER = 0xb7000028u,
    DISP_GET_OSD_BUF = 0xb7000029u,      // second = disp_osd_buf_t*
    DISP_GET_OSD_ADDR = 0xb700002au,     // second = uint8_t** (buffer 1)
    DISP_SET_CSC_RAW = 0xb700002bu,      // first = 6 matrix words, second = 3 clamp words
    DISP_SET_CSC = 0xb700002cu,          // second = selector
    DISP_SET_3D = 0xb700002du,           // second = const disp_3d_t*
};

// Parameters of set_param / get_param.
enum : uint32_t {
    DISP_PARAM_DOUBLE_BUFFER = 0xb7008001u,
    DISP_PARAM_SECOND_OUTPUT = 0xb7008002u, // get only; stays 0
    DISP_PARAM_SHOWN_BUFFER = 0xb7008003u,  // get only; VOUT 0's shown buffer (1 or 2)
    DISP_PARAM_HDMI_ATTEMPTS = 0xb7008004u, // set only
};

// Device types of a mode key.
enum : int32_t {
    DISP_DEV_LCD = 0,
    DISP_DEV_TV = 1,
    DISP_DEV_HDMI = 2,
    DISP_DEV_FOURTH = 3,
    DISP_DEV_ANY = 0xfe, // wildcard in lists
    DISP_DEV_NONE = 0xff,
};

// Layer bits of the enabled-layer mask.
enum : uint32_t { DISP_LAYER_VIDEO = 1, DISP_LAYER_OSD = 2, DISP_LAYER_OUTPUT = 0x10 };

inline constexpr int DISP_VOUTS = 2;
inline constexpr int DISP_MAX_PRESETS = 32;
inline constexpr int DISP_MAX_LAYOUTS = 32;
inline constexpr int DISP_MAX_WINDOWS = 32;
inline constexpr int DISP_MAX_OSD_SIZES = 16;
inline constexpr int DISP_MAX_LISTENERS = 10;
inline constexpr int DISP_DEFAULT_BLEND = 15;

// ---- records ----------------------------------------------------------------------------------
struct disp_mode_key_t {
    int32_t type;   // DISP_DEV_*
    uint32_t mode;  // low 15 bits the mode number; HDMI side-by-side 3D adds 0x88000
    int32_t aspect; // 1 = 4:3, 2 = 16:9 (0 matches any)
    int32_t format;
};
using disp_config_t = disp_mode_key_t;

struct disp_win_t {
    uint16_t x, y, w, h;
};
// The display window's order (0xb7000021 and the device record).
struct disp_rect_t {
    uint16_t w, h, x, y;
};
struct disp_size_t {
    int32_t width, height;
};

struct disp_vout_dev_t {
    disp_mode_key_t key;
    uint16_t width, height;    // of the mode
    disp_rect_t display;       // where the picture sits inside the video layer window
    uint8_t frame_rate;        // 0 = 29.97, 1 = 59.94, else whole frames a second
    uint8_t frame_rate2;       // always equal to frame_rate
    uint8_t scan;              // 2 progressive, 1 interlaced
    uint8_t dsp_mode;          // 0/1 video shown, 2/3 background only, 6 stopped
    uint16_t layers;           // DISP_LAYER_VIDEO | DISP_LAYER_OSD
    uint8_t output_on;
    uint8_t pixel_mult;
    uint16_t preset_in_use[2]; // video layer, OSD layer
    disp_win_t layer_win[2];   // video layer window, OSD layer window
    disp_win_t osd_win[DISP_MAX_WINDOWS];
    int32_t osd_win_count;
    int32_t clock_source;      // 1, 2, 3
    int32_t flip_mode;         // 0-7
    int32_t portrait;
    int32_t in_3d, out_3d, flag_3d;
};

struct disp_osd_size_entry_t {
    disp_mode_key_t key;
    uint16_t width, height;
};

struct disp_osd_buf_t {
    int32_t width, height, pitch, size;
    int32_t shown;         // 0 none, 1 or 2
    int32_t fill;
    int32_t pending_clear;
    int32_t display_offset; // bytes from the buffer start
    int32_t hzoom, vzoom;
    int32_t heap_id;
    uint8_t* buf1;
    uint8_t* buf2;
    int32_t blend;          // 0-15
    int32_t size_count;
    disp_osd_size_entry_t sizes[DISP_MAX_OSD_SIZES];
    // VOUT 0's record only: the palette last loaded (0xb700000d).
    const uint8_t* rgb_palette;
    const uint8_t* alpha_table;
    uint8_t ycc[256][3];
};

// Listener: handlers get the VOUT number; a post-change handler runs only when phase matches.
struct disp_notify_t {
    void (*pre_change)(int vout);
    int32_t on_event2, on_event4;
    void (*post_change)(int vout);
    int32_t on_event3, on_event5;
    void (*pre_layer)(int vout);
    int32_t on_event6, on_event8;
    void (*post_layer)(int vout);
    int32_t on_event7, on_event9;
    int32_t phase;
};

struct disp_preset_t {
    disp_mode_key_t key;
    int32_t layer; // 0 video, 1 OSD
    const disp_win_t* window;
    int32_t refresh;
};
struct disp_preset_remove_t {
    disp_mode_key_t key;
    int32_t layer;
    int32_t refresh;
};
struct disp_layout_req_t {
    disp_mode_key_t key;
    int32_t count;
    const disp_win_t* windows;
};
struct disp_osd_size_t {
    disp_mode_key_t key;
    int32_t width, height;
};
struct disp_clock_t {
    int32_t source, force;
};
struct disp_3d_t {
    int32_t in, out;
};

// The seven operations of a display implementation. The registry reaches every module by the
// common head (init, func), so those two come first; the rest follow.
struct mw_display_ops_t {
    mw_ops_t head; // init, func (code, first, second)
    int (*start)();
    int (*stop)();
    int (*set_param)(uint32_t id, uint32_t value);
    int (*get_param)(uint32_t id, uint32_t* value);
    int (*op6)();
};

extern const mw_display_ops_t d1_ops;

int d1_init();
// Two mode keys name the same mode (0xff never matches; 0xfe is a wildcard).
bool disp_key_match(const disp_mode_key_t& a, const disp_mode_key_t& b);
// The OSD pitch of a buffer width.
constexpr int32_t disp_osd_pitch(int32_t width)
{
    return width < 1024 ? (width + 1023) & 0xfc00 : (width + 31) & 0xffe0;
}
// Colour-space selector (0xb700002c); the shell's test command calls it too.
int disp_set_csc(int vout, uint32_t selector);

// ---- wrappers (the application's calls) -------------------------------------------------------
int disp_check_vout_state(int vout, uint32_t layer);
int disp_get_param2(uint32_t* value);
int disp_nop();
int disp_send_cmd09(uint32_t n);
int disp_config_device(int32_t type, uint32_t mode, int32_t aspect, int32_t format);
int disp_enable_layer(uint32_t mask);
int disp_disable_layer(uint32_t mask);
int disp_set_palette(const uint8_t* rgb, const uint8_t* alpha);
int disp_fill_osd(int kind, uint32_t value);
int disp_enable_double_buffer();
int disp_flip_osd();
int disp_create_osd(int kind, int32_t width, int32_t height);
int disp_set_osd_preset(const disp_mode_key_t& key, int kind, const disp_win_t* window);
int disp_set_osd_preset_refresh(const disp_mode_key_t& key, int kind, const disp_win_t* window);
int disp_remove_osd_preset(const disp_mode_key_t& key);
int disp_remove_osd_preset_refresh(const disp_mode_key_t& key);
int disp_set_osd_windows(const disp_mode_key_t& key, int32_t count, const disp_win_t* windows);
int disp_remove_osd_window(const disp_mode_key_t& key);
int disp_attach_buffer(const disp_mode_key_t& key, int32_t width, int32_t height);
int disp_detach_buffer(const disp_mode_key_t& key);
int disp_set_aspect(int32_t aspect);
int disp_standby();
int disp_hdmi_check(uint32_t* status);
int disp_set_osd_blend(int kind, int32_t level);
int disp_set_osd_mode(uint32_t mode);
int disp_set_portrait(uint32_t on);
int disp_get_display_window(disp_win_t* out);
int disp_set_3d_mode(int vout, int32_t in, int32_t out);
// The device type disp_config_device last recorded.
int32_t disp_last_device_type();
