// The video-output (VOUT) controller driver: one record per output channel with a shadow of every
// register it writes, so one field can change without reading the hardware back. Reset and start,
// active area and sync timing, the video and two OSD layer windows with their zoom and blending,
// the OSD colour look-up table, a hardware cursor, colour-space conversion and test patterns.
// After `vout_stop` hands the running output to the DSP, writes are queued until the DSP side
// flushes them at a safe point. Channel 0's registers sit at 0x60008000; channel 1 keeps a record
// but has no registers, so its register operations change only the record.
#pragma once

#include <cstdint>
#include <span>

inline constexpr unsigned VOUT_CHANNELS = 2;
inline constexpr uint32_t VOUT0_REGS = 0x60008000u;
inline constexpr int VOUT_PENDING_MAX = 100;
inline constexpr int VOUT_RESET_POLLS = 2000;
inline constexpr unsigned VOUT_FIELD_IRQ = 2;
inline constexpr uint32_t VOUT_FIELD_ID_REG = 0x60009008u; // bit 6: field identity
inline constexpr uint32_t VOUT_FLAG_STOPPED = 1u << 1;

// The channel's active display mode as the output devices describe it.
struct vout_mode_info_t {
    uint16_t mode;         // display-mode number
    uint16_t option1;      // second mode word
    uint16_t option2;      // (the panel's on/off option; not read by this driver)
    uint16_t width;
    uint16_t height;
    uint16_t field_height; // equal to height for progressive modes, else interlaced
    uint8_t aspect;        // 1 = 4:3, 2 = 16:9
    uint8_t format2;       // frame-rate code: 0 = 29.97, 1 = 59.94, else whole frames a second
    uint8_t format3;       // pixel-clock multiplier (its half is the zoom arithmetic's shift)
    char name[23];
};
static_assert(sizeof(vout_mode_info_t) == 38);

// ---- start, reset, stop, queued writes --------------------------------------------------------
// Channel 0's defaults and its event flag; 0.
int vout_init();
// An empty start in this build.
int vout_drv_init();
// -1 when the channel was never initialised or the reset never completes ("VOUT%d init failed").
int vout_reset(unsigned channel);
// Stops the output and switches to queued writes; with sync on an interlaced running output the
// stop waits for the field handler (at most 1000 ms).
int vout_stop(unsigned channel, int sync);
int vout_restart_pulse(unsigned channel);
// Writes regs + offset, or queues it while the channel defers; a full queue is flushed first.
int vout_write_reg(unsigned channel, uint32_t offset, uint32_t value);
// Writes every queued {address, value} in order and empties the queue.
void vout_flush_pending();
int vout_pending_count();

// ---- record ------------------------------------------------------------------------------------
vout_mode_info_t* vout_get_mode_info(unsigned channel);
// Copies the numbers of rec (not the name) into the channel's record.
void vout_set_mode_info(unsigned channel, const vout_mode_info_t* rec);
uint32_t* vout_get_ctrl_reg(unsigned channel);
int vout_get_size(unsigned channel, uint32_t* width, uint32_t* height);
// 2 progressive, 1 interlaced (from the mode's field height).
int vout_get_scan_byte(unsigned channel, uint8_t* scan);
int vout_is_interface3(unsigned channel);
// The ten timing words the channel runs with: frame size (0x408), its line companion (0x49c),
// the three sync words (0x40c-0x414), active area start and end, video window start and end,
// and the digital output format (0x430).
inline constexpr int VOUT_TIMING_WORDS = 10;
int vout_get_timing(unsigned channel, uint32_t* out);

// ---- control and timing (direct writes unless stated) -----------------------------------------
// Takes the fields of mask 0x3fff983f from *word into the control shadow and writes it.
void vout_set_ctrl(unsigned channel, const uint32_t* word);
// Both sync polarities from bit 0 (1 = active high), pushed at once.
void vout_set_sync_polarity(unsigned channel, uint32_t flag);
void vout_set_frame_size(unsigned channel, uint32_t h_total, uint32_t v_total_top, uint32_t v_total_bottom);
// which 0 horizontal, 1 top-field vertical, 2 bottom-field vertical; other: "Unknown mode: %d".
void vout_set_sync(unsigned channel, int which, uint32_t start, uint32_t end);
void vout_set_active_area(unsigned channel, uint32_t y0, uint32_t y1, uint32_t x0, uint32_t x1);
void vout_set_digital_control(unsigned channel, uint32_t dither, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
// Luma below 11 becomes 10.
void vout_set_bg_color(unsigned channel, uint32_t luma, uint32_t chroma1, uint32_t chroma0);
void vout_set_tv_mode(unsigned channel, uint32_t mode, uint32_t aspect, uint32_t option);
void vout_set_aux_words(unsigned channel, uint32_t flag, uint32_t a, uint32_t b, uint32_t c);
// on clears control bit 4, off sets it.
void vout_set_option_bit4(unsigned channel, uint32_t on);
void vout_set_data_order(unsigned channel, uint32_t on);
void vout_set_bit20(unsigned channel, uint32_t on);
void vout_set_bits15_16(unsigned channel, uint32_t on);
void vout_set_option_bytes(unsigned channel, uint8_t b3, uint8_t b2, uint8_t b1, uint8_t b0);
void vout_set_submode(unsigned channel, uint32_t n);

// ---- layers -------------------------------------------------------------------------------------
enum : unsigned { VOUT_OSD_A = 2, VOUT_OSD_B = 4 };
int vout_set_video_window(unsigned channel, uint32_t width, uint32_t height, uint32_t x, uint32_t y);
int vout_set_osd_window(unsigned channel, unsigned layer, uint32_t width, uint32_t height, uint32_t x, uint32_t y);
int vout_set_osd_window_zoom(unsigned channel, unsigned layer, uint32_t width, uint32_t height, uint32_t x,
                             uint32_t y, uint32_t hzoom, uint32_t vzoom);
int vout_rezoom_osd(unsigned channel, unsigned layer, uint32_t hzoom, uint32_t vzoom);
// bit 0 video, bit 1 OSD A, bit 2 OSD B, bit 3 overlay.
int vout_set_layer_enables(unsigned channel, uint32_t mask);
int vout_set_blend(unsigned channel, unsigned layer, uint32_t level);
int vout_set_overlay_pos(unsigned channel, uint32_t y, uint32_t x);
int vout_set_overlay_opts(unsigned channel, uint32_t high, uint32_t low);
// 0 clears the mirror bit, 1 or 2 set it, others "unsupport mode!" and -1.
int vout_set_mirror(unsigned channel, int mode);

// ---- test patterns -----------------------------------------------------------------------------
struct vout_test_pattern_t {
    uint32_t size;
    uint32_t on;
    uint32_t kind; // 0 pattern A, 1 pattern B
    uint32_t colors[4];
};
int vout_set_test_pattern(unsigned channel, const vout_test_pattern_t* p);
int vout_set_test_preset(unsigned channel, int which);
int vout_set_test_preset_opts(unsigned channel, int which, uint32_t b, uint32_t c, uint32_t d, uint32_t e);

// ---- colour -------------------------------------------------------------------------------------
// BT.601 in 24-bit fixed point: alpha << 28 | Y << 16 | Cb << 8 | Cr; is_yuv takes the triple as is.
uint32_t vout_rgb_to_ycc(const uint8_t rgb[3], uint8_t alpha, int is_yuv);
int vout_load_clut_entry(unsigned channel, unsigned index, const uint8_t* rgb, const uint8_t* alpha, int is_yuv);
int vout_load_clut(unsigned channel, const uint8_t* rgb, const uint8_t* alpha, int is_yuv);
// 256 pixel values (low 2 bits each), eight to a word, the first pixel in bits 14-15.
int vout_set_cursor_bitmap(unsigned channel, const uint8_t* pixels);
int vout_set_cursor_colors(unsigned channel, const uint8_t* rgb, const uint8_t* alpha, int is_yuv);
// Matrix and clamp sets: set 0 and 1 program the first converter, set 2 the second. Indices
// outside a set's table are refused with -1 (nothing written).
int vout_set_csc(unsigned channel, unsigned set, unsigned matrix, unsigned clamp);
// Caller-given words (either may be null) into the same registers.
int vout_set_csc_raw(unsigned channel, unsigned set, const uint32_t* matrix, const uint32_t* clamps);

// Output-control bits the devices use.
inline constexpr uint32_t VOUT_CTRL_HSYNC_HIGH = 1u << 11;
inline constexpr uint32_t VOUT_CTRL_VSYNC_HIGH = 1u << 12;
inline constexpr uint32_t VOUT_CTRL_TVE_OFF = 1u << 4;
inline constexpr uint32_t VOUT_CTRL_FIELDS = 0x3fff983fu;
inline constexpr uint32_t VOUT_CTRL_RESET = 1u << 31;
inline constexpr uint32_t VOUT_CTRL_RUN = 1u << 30;
inline constexpr uint32_t VOUT_CTRL_RESTART = 1u << 29;
inline constexpr uint32_t VOUT_CTRL_INTERLACED = 3u << 24;
