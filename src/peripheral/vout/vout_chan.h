// The video-output channel operations that the display devices program (LCD panels, the TV
// encoder, HDMI): the channel's mode information, its output-control word and its timing,
// window, background, digital-output, TV and colour-space registers. Channel 0's registers sit at
// 0x60008000; channel 1 keeps a record but has no registers, so its register operations change
// only the record.
#pragma once

#include <cstdint>

inline constexpr unsigned VOUT_CHANNELS = 2;
inline constexpr uint32_t VOUT0_REGS = 0x60008000u;

// The channel's active display mode as the output devices describe it.
struct vout_mode_info_t {
    uint16_t mode;         // display-mode number
    uint16_t option1;      // first option word
    uint16_t option2;      // second option word (the panel's on/off option)
    uint16_t width;
    uint16_t height;
    uint16_t field_height; // equal to height for progressive modes
    uint8_t aspect;        // 1 = 4:3, 2 = 16:9
    uint8_t format2;       // frame-rate code: 0 = 29.97, 1 = 59.94, else whole frames a second
    uint8_t format3;       // third format byte
    char name[23];
};
static_assert(sizeof(vout_mode_info_t) == 38);

// Channel 0's defaults and its event flag; 0.
int vout_start();
// An empty start in this build.
int vout_drv_init();

vout_mode_info_t* vout_get_mode_info(unsigned channel);
// Copies the numbers of rec (not the name) into the channel's record.
void vout_set_mode_info(unsigned channel, const vout_mode_info_t* rec);
uint32_t* vout_get_ctrl_reg(unsigned channel);
// Takes the fields of mask 0x3fff983f from *word into the control shadow and writes it.
void vout_apply_ctrl(unsigned channel, const uint32_t* word);
// Both sync polarities from bit 0 (1 = active high), pushed at once.
void vout_set_sync_polarity(unsigned channel, uint32_t flag);
void vout_set_frame_size(unsigned channel, uint32_t h_total, uint32_t v_total_top, uint32_t v_total_bottom);
// which 0 horizontal, 1 top-field vertical, 2 bottom-field vertical; other: "Unknown mode: %d".
void vout_set_sync(unsigned channel, int which, uint32_t start, uint32_t end);
void vout_set_active_window(unsigned channel, uint32_t h_start, uint32_t h_end, uint32_t v_start, uint32_t v_end);
void vout_set_digital_control(unsigned channel, uint32_t dither, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
void vout_set_background(unsigned channel, uint32_t y, uint32_t cb, uint32_t cr);
// Matrix and clamp sets: set 0 and 1 program the first converter, set 2 the second. Indices
// outside a set's table are refused with -1 (nothing written).
int vout_set_csc(unsigned channel, unsigned set, unsigned matrix, unsigned clamp);
void vout_set_tv_mode(unsigned channel, uint32_t mode, uint32_t aspect, uint32_t option);
void vout_set_tv_window(unsigned channel, uint32_t flag, uint32_t a, uint32_t b, uint32_t c);
void vout_set_tve_path(unsigned channel, uint32_t on);

// Output-control bits the devices use.
inline constexpr uint32_t VOUT_CTRL_HSYNC_HIGH = 1u << 11;
inline constexpr uint32_t VOUT_CTRL_VSYNC_HIGH = 1u << 12;
inline constexpr uint32_t VOUT_CTRL_TVE_OFF = 1u << 4;
inline constexpr uint32_t VOUT_CTRL_FIELDS = 0x3fff983fu;
