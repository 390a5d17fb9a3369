// Video output set-up through the DSP: the 48-byte set-up area the DSP reads once per frame, a
// stored copy of it per VOUT that the display code fills through the setters, and the decode
// interrupt's service that copies the stored record into the DSP's area, tracks the output's
// start and runs the reset and restart handshakes. VOUT ids of 2 or more are refused; ids 0 and
// 1 both act on VOUT 0 in this system.
#pragma once

#include <cstdint>

inline constexpr uint32_t IAV_VOUT_SETUP_SIZE = 48;
inline constexpr uint8_t IAV_VOUT_FORMAT_NONE = 6;
inline constexpr uint32_t IAV_VOUT_FIELD_REG = 0x60008404u;

// Offsets in the set-up area.
enum iav_vout_off : uint32_t {
    VOUT_FORMAT = 0x00,
    VOUT_FRAME_RATE = 0x01,
    VOUT_AUDIO_SAMPLING_CLOCK = 0x02,
    VOUT_AUDIO_OUTPUT_CLOCK = 0x03,
    VOUT_WIDTH = 0x04,
    VOUT_HEIGHT = 0x06,
    VOUT_OSD1_ADDR = 0x08,
    VOUT_OSD2_ADDR = 0x0c,
    VOUT_OSD1_WIDTH = 0x10,
    VOUT_OSD1_HEIGHT = 0x12,
    VOUT_OSD1_PITCH = 0x14,
    VOUT_OSD2_WIDTH = 0x16,
    VOUT_OSD2_HEIGHT = 0x18,
    VOUT_OSD2_PITCH = 0x1a,
    VOUT_DEFAULT_Y = 0x1c,
    VOUT_DEFAULT_UV = 0x20,
    VOUT_DEFAULT_PITCH = 0x24,
    VOUT_DEFAULT_HEIGHT = 0x26,
    VOUT_POLARITY = 0x28,
    VOUT_FLIP = 0x29,
    VOUT_RESET = 0x2a,
    VOUT_OSD_PROGRESSIVE = 0x2b,
    VOUT_LINE_SETTING = 0x2c,
};

struct iav_vout_format_size_t {
    uint8_t format;
    uint8_t frame_rate;
    uint16_t width;
    uint16_t height;
};

struct iav_vout_osd_t {
    uint32_t address;
    uint16_t width;
    uint16_t height;
    uint16_t pitch;
    uint8_t progressive;
};

struct iav_vout_image_t {
    uint32_t y;
    uint32_t uv;
    uint16_t pitch;
    uint16_t height;
};

int iav_vout_attach(unsigned vout, uint8_t* setup);
int iav_vout_apply_setup(unsigned vout);
bool iav_vout_is_attached(unsigned vout);
void iav_vout_service(unsigned vout);
int iav_vout_reset(unsigned vout);
int iav_vout_restart(unsigned vout);

// Setters of the stored record; a refused id changes nothing (-1).
int iav_vout_set_mode(uint8_t format, uint8_t frame_rate, unsigned vout);
int iav_vout_set_format_size(const iav_vout_format_size_t* rec, unsigned vout);
int iav_vout_set_size(uint16_t width, uint16_t height, uint32_t interlace, uint32_t width_shift, unsigned vout,
                      uint16_t line_setting);
int iav_vout_set_audio_clocks(uint8_t sampling, uint8_t output, unsigned vout);
int iav_vout_set_osd(unsigned plane, const iav_vout_osd_t* rec, unsigned vout);
int iav_vout_set_osd_addr(unsigned plane, uint32_t address, unsigned vout);
// Returns the pitch (or -1 for a refused id or plane).
int iav_vout_set_osd_size(unsigned plane, uint16_t width, uint16_t height, uint32_t width_shift,
                          uint32_t height_shift, unsigned vout);
int iav_vout_set_default_image(const iav_vout_image_t* rec, unsigned vout);
int iav_vout_set_flip(uint8_t flip_control, unsigned vout);
int iav_vout_set_default_picture(const iav_vout_image_t* picture, int use_given);
int iav_vout_set_format_restart(uint8_t format, uint32_t restart);
int iav_vout_print(unsigned vout);

// What the DSP reads and the service's state, for diagnostics and tests.
const uint8_t* iav_vout_stored(unsigned vout);
uint8_t* iav_vout_area(unsigned vout);
bool iav_vout_running(unsigned vout);
// Frames the output has shown: advanced by every service of the output interrupt.
uint32_t iav_vout_frame_count();

// The VOUT driver's queued register writes, flushed at every service (installed by the driver).
using iav_vout_reg_flush_fn = void (*)();
void iav_vout_set_reg_flush(iav_vout_reg_flush_fn fn);
