// The image kernel interface: the thin layer between the image parameter setters and the DSP's
// command senders. Each operation checks that the DSP is in a state that takes the command, then
// forwards or builds it; -1 for a closed gate (nothing logged, nothing sent).
#pragma once

#include <cstdint>
#include <span>

#include "src/iav/dsp_pipe_cmds.h"
#include "src/mw/image/img_state.h"

// No-delay slot bits.
inline constexpr uint8_t IK_TURBO_BAYER = 0x1, IK_TURBO_EIS = 0x2, IK_TURBO_WB = 0x4, IK_TURBO_BPC = 0x8;

// The statistics configuration of video or still.
struct ik_stat_cfg_t {
    uint8_t ae_awb_enb, af_enb, hist_enb;
    dsp_aaa_stat_t stat;
    uint32_t tile_count, af_tile_count;
    uint8_t ae_setup, af_setup;
};
const ik_stat_cfg_t& ik_stat_video();
// A new machine: statistics configuration forgotten.
void ik_reset();

int ik_rgb_gain(const dsp_rgb_gain_t* gains);
int ik_rgb_to_rgb(const img_rgb2rgb_t* m);
int ik_tone_curve(const img_tone_curve_t* curve);
int ik_rgb_to_yuv(const img_rgb2yuv_t* m);
int ik_rgb_to_yuv_raw(const img_rgb2yuv_t* m);
int ik_noise_filter(uint32_t strength);
int ik_luma_sharpen(uint8_t strength);
int ik_vignette(const img_vignette_t* v);
int ik_bad_pixel_correct(const dsp_bad_pixel_t* rec);
int ik_cfa_leakage(const uint8_t* rec);
int ik_cfa_noise_filter(const uint8_t* rec);
int ik_dgain_sat(uint16_t level);
int ik_chroma_median(uint8_t enable);
int ik_luma_dir(uint8_t strength);
int ik_luma_sharpness(const uint8_t* rec);
int ik_main_resampler_bw(uint8_t luma, uint8_t chroma);
int ik_sensor_input(const uint8_t desc[12]);

// Statistics.
void ik_stat_defaults();
int ik_ae_stat_setup(const img_aaa_tile_t* tile, int32_t stat_obj, uint32_t buf_len);
int ik_af_stat_setup(const img_af_tile_t* tile, int32_t stat_obj, uint32_t buf_len);
int ik_stat_enable(uint8_t ae_awb, uint8_t af, uint8_t hist);
int ik_stat_debug(const uint8_t debug[80], uint8_t af_on);
// Copies the newest statistics block (2560 bytes) out of the statistics FIFO; -1 when there is
// none or the DSP named a place outside the FIFO.
int ik_read_stat(std::span<uint8_t, IMG_STAT_BLOCK> out, int32_t stat_obj);
// The AAA statistics on/off word the DSP interface clears with a new preprocessing.
void ik_aaa_stat_disable();

// No-delay slots.
int ik_turbo_enable(uint8_t mask);
int ik_turbo_disable(uint8_t mask);
int ik_turbo_bayer(uint32_t pattern);
// gains in the order of 0x2002: r, g_even, g_odd, b.
int ik_turbo_wb_gain(const dsp_rgb_gain_t* gains);

// Packs a coefficient or offset into a two's complement field of that many bits.
constexpr uint16_t ik_pack_signed(int v, unsigned bits) { return uint16_t(v < 0 ? v + (1 << bits) : v); }
