// The on-chip HDMI transmitter (0x6000b000): one HDMI device record in the video-output
// framework, hot plug and receiver sense watched by a cyclic handler, the sink's EDID read over the
// display data channel and parsed into the sink record, ten output formats, the InfoFrames, audio
// clock regeneration and the I2S audio input, colour-space selection and DVI fallback.
#pragma once

#include <cstdint>

#include "src/peripheral/edid/edid.h"
#include "src/peripheral/vout/vout_dev.h"

inline constexpr uint32_t HDMI_REG_BASE = 0x6000b000u;
inline constexpr unsigned HDMI_IRQ = 26;

// Cable states.
inline constexpr uint8_t CABLE_CHECK_EDID = 1;
inline constexpr uint8_t CABLE_HDMI = 3;
inline constexpr uint8_t CABLE_DVI = 4;
inline constexpr uint8_t CABLE_UNPLUGGED = 0x10;
inline constexpr uint8_t CABLE_DVI_NO_POWER = 0x13;

// The InfoFrame record every packet is built in: HB0-HB2, a scratch word, PB0-PB27 (low bytes
// sent). PB0 is the checksum.
struct hdmi_packet_t {
    uint16_t hb[3];
    uint16_t scratch;
    uint16_t pb[28];
};
static_assert(sizeof(hdmi_packet_t) == 64);

struct hdmi_check_state_t {
    uint32_t check_done;
    uint32_t mode_3d;
};

// Start-up registration of channel 0 ("TAVO").
void hdmi_tavo_register();
int hdmi_drv_init();

int hdmi_op_config_mode(vout_hdmi_dev_t* dev, int mode, int aspect);
void hdmi_op_config_audio(vout_hdmi_dev_t* dev, uint32_t alloc, uint32_t rate);
// config_audio with its result: 0, -1 when the cable state is not "HDMI output".
int hdmi_config_audio(vout_hdmi_dev_t* dev, uint32_t alloc, uint32_t rate);
void hdmi_op_standby(vout_hdmi_dev_t* dev);
void hdmi_op_test_pattern(vout_hdmi_dev_t* dev, uint32_t pattern);
int hdmi_op_check(vout_hdmi_dev_t* dev);
int hdmi_op_dump_edid(vout_hdmi_dev_t* dev, uint32_t segment, uint32_t offset, uint8_t* buffer);
int hdmi_op_set_csc(vout_hdmi_dev_t* dev, uint32_t kind);

int hdmi_detect_sink(hdmi_sink_t* sink, uint16_t format_row);
int hdmi_power_on();
void hdmi_setup_vunit(hdmi_sink_t* sink);
void hdmi_vunit_init(uint16_t row, uint16_t flag, int enable);
int hdmi_program_timing(uint16_t row);
void hdmi_set_vout_format(uint16_t row, uint32_t color, int spare, int dvi);
void hdmi_select_csc(uint32_t kind, int dvi);
uint16_t hdmi_mode_to_vic(int mode, int aspect);

void hdmi_build_avi(int aspect, int mode, int repetition, uint32_t color);
void hdmi_build_vsi(uint32_t format, uint32_t vic_or_struct, uint32_t ext);
int hdmi_store_packet(uint32_t kind, const hdmi_packet_t* record);
const hdmi_packet_t* hdmi_stored_packet(uint32_t kind);
void hdmi_send_packets();
void hdmi_packet_ctrl(uint32_t kind, uint32_t value);
void hdmi_set_avmute(int on);

uint32_t hdmi_audio_n(uint32_t rate, uint32_t clock_class);
uint32_t hdmi_audio_cts(uint32_t rate, uint32_t clock_class);
uint32_t hdmi_audio_n_by_clock(uint32_t pclk_10khz, uint32_t rate_khz);
uint32_t hdmi_channel_count(uint32_t alloc);

int hdmi_hpd_start();
void hdmi_ddc_init();
void hdmi_ddc_set_clock(uint32_t hz);
int hdmi_edid_read(uint8_t segment, uint8_t offset, uint8_t* buffer, int length);

// Programs VOUT channel from a sink timing entry; 0, -1 for an entry index out of range.
int hdmi_sink_program_vout(unsigned channel, const hdmi_sink_t* sink, int index, uint32_t h_total,
                           uint32_t repetition);

// The driver's records (tests and the shell read them).
hdmi_sink_t* hdmi_sink();
hdmi_status_t* hdmi_status();
hdmi_check_state_t* hdmi_check_state();
// Register access of the block (also used by the CEC driver, which shares it).
uint32_t hdmi_reg_read(uint32_t offset);
void hdmi_reg_write(uint32_t offset, uint32_t value);
void hdmi_reg_set(uint32_t offset, uint32_t bits);
void hdmi_reg_clear(uint32_t offset, uint32_t bits);
