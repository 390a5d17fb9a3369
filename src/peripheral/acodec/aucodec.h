// The audio codec: the front every audio caller goes through (a lock on the codec, the "aud adda"
// flag, around each call of the chip driver), the audio master-clock PLL, and the TLV320AIC3101
// chip driver on I2C bus 0 (written at 0x30, read at 0x31; register 0 selects page 0 or 1).
#pragma once

#include <cstdint>

// Front.
void aucodec_create_adda_flag();
int aucodec_lock();
int aucodec_unlock();
void aucodec_init();
uint32_t aucodec_get_supported_sr(uint32_t rate, uint8_t* out);
void aucodec_volume_control(uint32_t volume);
void aucodec_mute_on();
void aucodec_mute_off();
void aucodec_bypass_on();
void aucodec_bypass_off();
void aucodec_set_output(uint32_t bits);
void aucodec_set_input(uint32_t path);
// The codec takes no input gain: the call only takes and gives back the codec's lock.
void aucodec_set_input_gain(uint8_t gain);
int aucodec_get_status();
int aucodec_get_status2();
void aucodec_get_sr_config(uint32_t rate, uint8_t out[2]);
// The master clock as a multiple of the rate (256 for every supported rate); -1 otherwise.
int aucodec_get_mclk_ratio(uint32_t rate);
void aucodec_rec_conf();
void aucodec_stop_conf();
void aucodec_read_reg(uint16_t reg, uint16_t* value);
void aucodec_write_reg(uint16_t reg, const uint16_t* value);
uint32_t aucodec_get_mclk();

// Audio PLL (clock controller at 0x70170000).
void audio_pll_set(uint32_t mode, uint32_t clock_index);
unsigned audio_pll_source_index(uint32_t source_hz);
void audio_clk_set_ctrl_a();
void audio_clk_set_ctrl_b();
// The codec front's table for the audio hardware start-up.
void aucodec_register_ops();

// Chip driver.
int tlv320aic3101_write(uint16_t reg, const uint16_t* value);
int tlv320aic3101_read(uint16_t reg, uint16_t* value);
void tlv320aic31_get_sr_config(uint32_t rate, uint8_t out[2]);
void tlv320aic31_init();
void tlv320aic3101_rec_conf();
void tlv320aic3101_stop_conf();
void tlv320aic3101_mute_on();
void tlv320aic3101_mute_off();
void tlv320aic31_volume_control(uint32_t volume);
void tlv320aic31_set_bypass(int on);
void tlv320aic3101_set_output(uint32_t bits);
void tlv320aic31_set_mic_route(int on);
void tlv320aic31_load_filter();
