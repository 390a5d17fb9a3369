// The display-device framework: one table of device records per output kind (LCD panel, TV
// encoder, HDMI transmitter, a fourth kind) indexed by VOUT channel, and the video decoder's
// single record on the input side. A driver fills a record with its name and operation slots and
// registers it (the record is copied, so it may live on the caller's stack); the display module
// reaches the device through one-line dispatchers that give a fixed result when the slot is empty.
//
// The dispatchers take the VOUT channel first and do not range-check it: callers pass 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t VOUT_DEV_NAME_LEN = 80;

enum vout_dev_type : int {
    VOUT_DEV_LCD = 0,
    VOUT_DEV_TVE = 1,
    VOUT_DEV_HDMI = 2,
    VOUT_DEV_3 = 3,
};

// LCD panel record.
struct vout_lcd_dev_t {
    char name[VOUT_DEV_NAME_LEN];
    uint32_t vout_channel;
    int (*op0)(vout_lcd_dev_t* dev, uintptr_t a, uintptr_t b);
    int (*config_mode)(vout_lcd_dev_t* dev, int mode, int aspect);
    void (*picture_adj1)(vout_lcd_dev_t* dev, uint32_t value);
    void (*picture_adj2)(vout_lcd_dev_t* dev, uint32_t value);
    void (*picture_adj3)(vout_lcd_dev_t* dev, uint32_t value);
    void (*standby)(vout_lcd_dev_t* dev);
    void (*set_option)(vout_lcd_dev_t* dev, uint32_t on);
    void (*op7)(vout_lcd_dev_t* dev, uintptr_t word);
    void (*set_aspect)(vout_lcd_dev_t* dev, int aspect);
    void (*op9)(vout_lcd_dev_t* dev, uintptr_t* arg);
    int (*op10)(vout_lcd_dev_t* dev, uintptr_t* arg);
    void (*op11)(vout_lcd_dev_t* dev);
};

// TV encoder record.
struct vout_tve_dev_t {
    char name[VOUT_DEV_NAME_LEN];
    uint32_t vout_channel; // the channel the device's operations use
    uint32_t word1;
    int (*config_mode)(vout_tve_dev_t* dev, int mode, int aspect, uint32_t extra);
    void (*standby)(vout_tve_dev_t* dev);
    void (*set_blank)(vout_tve_dev_t* dev, uint32_t on);
    void (*set_aspect)(vout_tve_dev_t* dev, int aspect);
    void (*op4)(vout_tve_dev_t* dev, uint32_t a, uint32_t b);
    void (*op5)(vout_tve_dev_t* dev, uint32_t a, uint32_t b);
};

// The fourth output kind: no driver registers one in this build.
struct vout_dev3_t {
    char name[VOUT_DEV_NAME_LEN];
    uint32_t word;
    int (*op0)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    int (*config_mode)(vout_dev3_t* dev, int mode, int aspect, uint32_t extra);
    int (*op2)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    int (*op3)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    void (*standby)(vout_dev3_t* dev);
    int (*op5)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    void (*set_aspect)(vout_dev3_t* dev, int aspect);
    int (*op7)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    int (*op8)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
    int (*op9)(vout_dev3_t* dev, uintptr_t* arg);
    int (*op10)(vout_dev3_t* dev, uintptr_t a, uintptr_t b);
};

// The HDMI transmitter's status record (five words).
struct hdmi_status_t {
    uint32_t video_caps;
    uint32_t word1;
    uint32_t audio_clock_class; // written by the HDMI mode front
    uint32_t out_color;         // 0 RGB, 1 YCbCr 4:4:4, 2 YCbCr 4:2:2
    uint32_t word4;             // byte 0 3D structure, byte 1 3D extension
};
static_assert(sizeof(hdmi_status_t) == 20);

struct hdmi_sink_t; // the sink capability record, built from the sink's EDID by the HDMI driver

// Argument blocks of the HDMI spare slots 10 and 11.
struct hdmi_op10_arg_t {
    uintptr_t word;
    uint16_t value;
    uintptr_t* next;
};
struct hdmi_op11_arg_t {
    uintptr_t word;
    uint16_t value;
    uintptr_t word2;
};

inline constexpr unsigned HDMI_DEV_CALLBACKS = 4;
using hdmi_dev_callback_t = void (*)(int plugged);

struct vout_hdmi_dev_t {
    char name[VOUT_DEV_NAME_LEN];
    uint32_t word;
    int (*op0)(vout_hdmi_dev_t* dev, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    int (*config_mode)(vout_hdmi_dev_t* dev, int mode, int aspect);
    void (*config_audio)(vout_hdmi_dev_t* dev, uint32_t alloc, uint32_t rate);
    void (*standby)(vout_hdmi_dev_t* dev);
    void (*test_pattern)(vout_hdmi_dev_t* dev, uint32_t pattern);
    void (*set_aspect)(vout_hdmi_dev_t* dev, int aspect);
    int (*check)(vout_hdmi_dev_t* dev);
    int (*dump_edid)(vout_hdmi_dev_t* dev, uint32_t segment, uint32_t offset, uint8_t* buffer);
    int (*set_csc)(vout_hdmi_dev_t* dev, uint32_t kind);
    void (*op9)(vout_hdmi_dev_t* dev);
    void (*op10)(vout_hdmi_dev_t* dev, hdmi_op10_arg_t* arg);
    void (*op11)(vout_hdmi_dev_t* dev, hdmi_op11_arg_t* arg);
    int (*hotplug_query)(vout_hdmi_dev_t* dev);
    int (*query_3d)(vout_hdmi_dev_t* dev, int mode, int aspect);
    hdmi_sink_t* sink;
    hdmi_status_t* status;
    uint32_t word0_value;
    uint32_t word1_value;
    hdmi_dev_callback_t callbacks[HDMI_DEV_CALLBACKS];
};

// Video decoder record: its operations take the caller's arguments only.
struct vout_vdec_dev_t {
    char name[VOUT_DEV_NAME_LEN];
    int (*reset)();
    int (*init_device)(int mode, int variant);
    int (*get_config)(void* out);
    int (*detect_standard)(uint32_t* out);
    int (*op4)(uintptr_t a, uintptr_t b);
    int (*lock_status)();
};

// Panel timing record given to vout_config_panel (33 words).
struct vout_panel_cfg_t {
    uint32_t bt656;
    uint32_t digital;
    uint32_t sync_positive;
    uint32_t reserved0;
    uint32_t h_total;
    uint32_t v_total_top;
    uint32_t v_total_bottom;
    uint32_t hsync_start;
    uint32_t hsync_end;
    uint32_t vsync_top_start_col;
    uint32_t vsync_bottom_start_col;
    uint32_t vsync_top_end_col;
    uint32_t vsync_bottom_end_col;
    uint32_t vsync_top_start_line;
    uint32_t vsync_bottom_start_line;
    uint32_t vsync_top_end_line;
    uint32_t vsync_bottom_end_line;
    uint32_t active_h_start_top;
    uint32_t active_h_start_bottom;
    uint32_t active_h_end_top;
    uint32_t active_h_end_bottom;
    uint32_t active_v_start_top;
    uint32_t active_v_start_bottom;
    uint32_t active_v_end_top;
    uint32_t active_v_end_bottom;
    uint32_t bg_color;
    uint32_t data_format;
    uint32_t frame_rate;
    uint32_t dither;
    uint32_t ctrl_b;
    uint32_t ctrl_c;
    uint32_t ctrl_d;
    uint32_t ctrl_e;
};
static_assert(sizeof(vout_panel_cfg_t) == 33 * 4);

// Registration: -1 for a null record (slot unchanged), else 0. Clearing zeroes the slot.
int vdec_register(const vout_vdec_dev_t* dev);
int vdec_clear();
int lcd_register(unsigned channel, const vout_lcd_dev_t* dev);
int lcd_clear(unsigned channel);
int tve_register(unsigned channel, const vout_tve_dev_t* dev);
int tve_clear(unsigned channel);
int vout_dev3_register(unsigned channel, const vout_dev3_t* dev);
int vout_dev3_clear(unsigned channel);
int hdmi_dev_register(unsigned channel, const vout_hdmi_dev_t* dev);
int hdmi_dev_clear(unsigned channel);
vout_hdmi_dev_t* hdmi_dev_get_record(unsigned channel);
// The LCD table's second header word (cleared by lcd_drv_init) and the HDMI check-state word.
uint32_t* lcd_header_word(unsigned index);
uint32_t* hdmi_check_state_word();
// The registered LCD's name (NUL-terminated, cut to size).
void lcd_device_name(unsigned channel, char* out, size_t size);

// Driver starts of the device kinds (the HDMI one lives with the HDMI driver).
int vdec_drv_init();
int lcd_drv_init();
int tve_drv_init();
int vout_dev3_drv_init();

// Video decoder dispatchers.
int vdec_call_op0();
int vdec_init_device(int mode, int variant);
int vdec_get_config(void* out);
int vdec_detect_standard(uint32_t* out);
int vdec_call_op4(uintptr_t a, uintptr_t b);
int vdec_get_lock_status();

// LCD dispatchers.
int lcd_call_op0(unsigned channel, uintptr_t a, uintptr_t b);
int lcd_config_mode(unsigned channel, int mode, int aspect);
int lcd_set_picture_adj1(unsigned channel, uint32_t value);
int lcd_set_picture_adj2(unsigned channel, uint32_t value);
int lcd_set_picture_adj3(unsigned channel, uint32_t value);
int lcd_standby(unsigned channel);
int lcd_set_option(unsigned channel, uint32_t on);
int lcd_call_op7(unsigned channel, uintptr_t word);
int lcd_set_aspect(unsigned channel, int aspect);
int lcd_call_op9(unsigned channel, uintptr_t arg);
int lcd_call_op10(unsigned channel, uintptr_t arg);

// TV encoder dispatchers.
int tve_config_mode(unsigned channel, int mode, int aspect, uint32_t extra);
int tve_standby(unsigned channel);
int tve_set_blank(unsigned channel, uint32_t on);
int tve_set_aspect(unsigned channel, int aspect);
int tve_call_op4(unsigned channel, uint32_t a, uint32_t b);
int tve_call_op5(unsigned channel, uint32_t a, uint32_t b);

// Fourth-kind dispatchers.
int vout_dev3_config_mode(unsigned channel, int mode, int aspect, uint32_t extra);
int vout_dev3_standby(unsigned channel);
int vout_dev3_set_aspect(unsigned channel, int aspect);

// HDMI dispatchers.
int hdmi_call_op0(unsigned channel, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
int hdmi_dev_config_audio(unsigned channel, uint32_t alloc, uint32_t rate);
int hdmi_dev_standby(unsigned channel);
int hdmi_dev_test_pattern(unsigned channel, uint32_t pattern);
int hdmi_dev_set_aspect(unsigned channel, int aspect);
int hdmi_dev_check(unsigned channel);
int hdmi_dev_dump_edid(unsigned channel, uint32_t segment, uint32_t offset, uint8_t* buffer);
int hdmi_dev_set_csc(unsigned channel, uint32_t kind);
int hdmi_call_op10(unsigned channel, uintptr_t word, uint16_t value, uintptr_t* next);
int hdmi_call_op11(unsigned channel, uintptr_t word, uint16_t value, uintptr_t word2);
int hdmi_dev_hotplug_query(unsigned channel);
int hdmi_dev_query_3d(unsigned channel, int mode, int aspect);
int hdmi_dev_get_status(unsigned channel, uint32_t out[5]);
uint32_t hdmi_dev_get_word0(unsigned channel);
uint32_t hdmi_dev_get_word1(unsigned channel);
int hdmi_dev_add_callback(unsigned channel, hdmi_dev_callback_t cb);
int hdmi_dev_remove_callback(unsigned channel, hdmi_dev_callback_t cb);

// What the HDMI mode front needs of the sink record, which the HDMI driver owns and builds from
// the EDID: it hands these operations over when it registers (hdmi_front_set_sink_ops).
struct hdmi_cea_timing_view_t {
    uint16_t h_active;
    uint16_t v_active;
    uint16_t h_front_porch;
};
struct hdmi_sink_ops_t {
    // Row of the CEA timing table; -1 for a row the table does not have.
    int (*cea_timing)(int row, hdmi_cea_timing_view_t* out);
    // Index of the sink timing entry with these values and interlaced flag, or -1.
    int (*find_timing)(const hdmi_sink_t* sink, uint16_t h_active, uint16_t v_active, uint16_t h_front_porch,
                       int interlaced);
    // Doubles the entry's v active (kept to 16 bits).
    void (*double_v_active)(hdmi_sink_t* sink, int index);
    uint32_t (*cable_state)(const hdmi_sink_t* sink);
    // Programs VOUT channel from the sink's timing entry; its result.
    int (*program_vout)(unsigned channel, const hdmi_sink_t* sink, int index, uint32_t h_total, uint32_t repetition);
    // The CEC physical address bytes of the vendor-specific data block: a.b, c.d.
    void (*cec_address_bytes)(const hdmi_sink_t* sink, uint8_t* ab, uint8_t* cd);
};
void hdmi_front_set_sink_ops(const hdmi_sink_ops_t* ops);
const hdmi_sink_ops_t* hdmi_front_sink_ops();

// Programs a VOUT channel's output timing from a panel timing record: 0, or -1 for an
// unsupported data format.
int vout_config_panel(unsigned channel, const vout_panel_cfg_t* cfg);
// The HDMI front of config_mode: 0, -1 (no HDMI timing or empty slot), -2 (no matching sink
// timing) or the VOUT format set-up's error.
int hdmi_config_mode(unsigned channel, int mode, int aspect);
int hdmi_find_sink_format(unsigned channel, int row);
// a.b.c.d nibbles high to low; 0xffff without a sink.
uint16_t hdmi_dev_get_cec_address(unsigned channel);

inline constexpr uint32_t HDMI_CABLE_HDMI = 3;
inline constexpr uint32_t HDMI_CABLE_CORRUPT = 0x11;
