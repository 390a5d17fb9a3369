// The encoder parameter records of a recording: the H.264 set-up and encode records of each
// stream, the audio encoder configuration, the JPEG configurations, the fade and noise-filter
// records and the movie information the mux manager reads; their defaults and the rec_ setters
// that change them under the recorder flag's lock bits, with the frame-rate codes and the VBR
// calibration table.
#pragma once

#include <cstdint>

#include "src/iav/dsp_enc_cmds.h"
#include "src/iav/dsp_still_cmds.h"
#include "src/iav/iav_audio.h"

// Every parameter group is guarded by one lock bit of the recorder event flag (REC_FLG_*,
// rec_core.h), taken for at most this long.
inline constexpr uint32_t REC_LOCK_TIMEOUT_MS = 10000;

// ---- H.264 records ----
// The recorder keeps its H.264 set-up and encode records in the very layout the DSP's "h264
// encode setup" and "h264 encode" commands take, so the engine hands them over as they stand (arrays of two included).
struct h264_enc_setup_t : dsp_h264_encode_setup_t {};
struct h264_enc_param_t : dsp_h264_encode_t {};
static_assert(sizeof(h264_enc_setup_t) == sizeof(dsp_h264_encode_setup_t));
static_assert(sizeof(h264_enc_param_t) == sizeof(dsp_h264_encode_t));

// The set-up record's packed rate-control word.
struct h264_rate_control_t {
    uint8_t vbr_setting;
    uint8_t allow_I_adv;
    uint8_t cpb_buf_idc;
    uint8_t en_panic_rc; // 2 bits
    uint8_t cpb_cmp_idc; // 2 bits
    uint8_t fast_rc_idc; // 4 bits
};
constexpr uint32_t rec_pack_rate_control(const h264_rate_control_t& r)
{
    return uint32_t(r.vbr_setting) | uint32_t(r.allow_I_adv) << 8 | uint32_t(r.cpb_buf_idc) << 16 |
           uint32_t(r.en_panic_rc & 0x3) << 24 | uint32_t(r.cpb_cmp_idc & 0x3) << 26 |
           uint32_t(r.fast_rc_idc & 0xf) << 28;
}
constexpr h264_rate_control_t rec_unpack_rate_control(uint32_t w)
{
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t((w >> 24) & 0x3), uint8_t((w >> 26) & 0x3),
            uint8_t(w >> 28)};
}

// vbr_cntl: bits 0-7 calibration, 8-15 a byte passed through, 16-22 minimum in percent of the
// average, 23-31 maximum as a multiple of the average in 1/64.
constexpr uint32_t rec_vbr_cntl_pack(uint8_t calibration, uint8_t second, uint32_t min_percent, uint32_t max_64ths)
{
    return uint32_t(calibration) | uint32_t(second) << 8 | (min_percent & 0x7f) << 16 | (max_64ths & 0x1ff) << 23;
}
constexpr uint32_t rec_vbr_cntl_max(uint32_t average, uint32_t word)
{
    return uint32_t(uint64_t(average) * (word >> 23) / 64);
}
constexpr uint32_t rec_vbr_cntl_min(uint32_t average, uint32_t word)
{
    return uint32_t(uint64_t(average) * ((word & 0x7fffff) >> 16) / 100);
}

// VUI flag word of the encode record.
inline constexpr uint16_t REC_VUI_ENABLE = 1u << 0;
inline constexpr uint16_t REC_VUI_ASPECT_RATIO_INFO = 1u << 1;
inline constexpr uint16_t REC_VUI_OVERSCAN_INFO = 1u << 2;
inline constexpr uint16_t REC_VUI_OVERSCAN_APPROPRIATE = 1u << 3;
inline constexpr uint16_t REC_VUI_SIGNAL_TYPE = 1u << 4;
inline constexpr uint16_t REC_VUI_FULL_RANGE = 1u << 5;
inline constexpr uint16_t REC_VUI_COLOUR_DESCRIPTION = 1u << 6;
inline constexpr uint16_t REC_VUI_TIMING_INFO = 1u << 8;

// ---- Audio ----
// The recorder's audio encoder configuration. The DSP interface's own record of what the audio
// encoder reads already carries the name audio_enc_cfg_t (src/iav/iav_audio.h); this record holds
// every field the recorder keeps, and the engine hands the encoder its part
// (rec_audio_encoder_cfg).
struct rec_audio_enc_cfg_t {
    uint8_t raw_mode; // 1: raw PCM through raw_desc
    uint8_t encoder_type;
    uint32_t sample_rate;
    uint8_t audio_input; // 1 while the video decoder's input carries a signal
    uint8_t channels;
    uint8_t codec_param; // AAC types only: the framing the encoder writes ('r' raw)
    uint8_t notify_mode;
    uint32_t reserved0;
    uint32_t codec_word; // carried through to the encoder unchanged
    uint32_t audio_obj;  // the audio bitstream object
    uint32_t in_sample_rate;
    uint8_t in_channels;
    uint32_t out_sample_rate;
    uint8_t out_channels;
    const uint32_t* raw_desc;
    uint8_t ac3_mode; // 2
    uint32_t bitrate;
    uint8_t ac3_byte; // 0
    uint8_t ac3_settings[5];
    uint16_t fade_in_ms;
    uint16_t fade_out_ms;
    uint8_t tail; // 5
};

inline constexpr uint8_t REC_AUDIO_AAC = 0x20;
inline constexpr uint8_t REC_AUDIO_AAC_HALF = 0x21;
inline constexpr uint8_t REC_AUDIO_AAC_HALF_MONO = 0x22;
inline constexpr uint8_t REC_AUDIO_AC3 = 0x50;
inline constexpr uint8_t REC_AUDIO_ADPCM = 0x60;
inline constexpr uint8_t REC_AUDIO_PCM = 0x70;
inline constexpr uint8_t REC_AUDIO_RAW = 0xf0;

// The audio encoder's own record (src/iav/iav_audio.h) built from the recorder's.
audio_enc_cfg_t rec_audio_encoder_cfg(const rec_audio_enc_cfg_t& a);

// Samples of one audio frame and the muxer's audio tag, by encoder type.
uint16_t rec_audio_samples_per_frame(uint32_t type);
uint32_t rec_audio_mux_tag(uint32_t type);

// ---- JPEG, fade, MCTF ----
// A JPEG encoder configuration is the DSP's "jpeg encode setup" record: three control bytes, the
// 128-byte quantisation table (64 luminance then 64 chrominance, zig-zag order), the frame rate
// and the bitstream object.
struct jpeg_enc_cfg_t : dsp_jpeg_encode_setup_t {};
static_assert(sizeof(jpeg_enc_cfg_t) == sizeof(dsp_jpeg_encode_setup_t));

struct video_fade_t {
    uint8_t ctrl[2];
    uint16_t fade_in_frames;
    uint16_t fade_out_frames;
};
static_assert(sizeof(video_fade_t) == 6);

struct mctf_strength_t {
    uint8_t v[18];
};
static_assert(sizeof(mctf_strength_t) == 18);

// ---- Movie information, one per stream, for the mux manager ----
struct rec_movie_info_t {
    uint32_t format_id;
    uint16_t ext[5]; // UTF-16 file extension
    uint8_t audio_option;
    uint8_t brate_mode;
    uint16_t audio_samples;
    uint32_t avg_brate, min_brate, max_brate;
    uint32_t size_limit_mb;
    uint32_t split_mode;
    uint32_t length_limit_s;
    uint32_t audio_tag, audio_channels, audio_rate, audio_obj;
    uint32_t video_codec;
    uint16_t mode, quality, M, N;
    uint16_t ar_x, ar_y;
    uint32_t idr_interval;
    uint32_t width, height, time_scale, tick;
    uint32_t video_obj;
    uint32_t stream_impl, companion_impl;
    uint32_t firstGOPstartB;
    uint32_t sensor_info;
    uint32_t passed_word;
    uint16_t SAR_width, SAR_height;
    uint16_t disp_w, disp_h;
    uint32_t stream_id;
    uint32_t timing_flag;
    uint16_t scale_num, scale_den;
    double frame_dur90k;
    uint8_t index_kind;
    uint8_t index_extra;
};

inline constexpr uint32_t REC_CODEC_H264 = 0x48323634; // "H264"
inline constexpr uint32_t REC_SIZE_LIMIT_MAX_MB = 3750;

// ---- Operations ----
struct rec_gop_req_t {
    uint8_t type, M, N, idr_distance;
};
struct rec_brate_req_t {
    uint8_t mode, spare;
    uint32_t average, maximum, minimum;
};
struct rec_video_brate_arg_t {
    rec_movie_info_t* info;
    h264_enc_param_t* enc;
    h264_enc_setup_t* setup;
    rec_brate_req_t req;
    const uint32_t* vbr_cntl;
    int monitor; // the rate-correction monitor, or -1
};
struct rec_deblock_req_t {
    uint8_t en_loop_filter;
    int8_t alpha, beta;
};
struct rec_iidr_req_t {
    uint8_t enable;
    uint8_t v[5];
};
struct rec_fade_req_t {
    h264_enc_setup_t* setup;
    video_fade_t* fade;
    rec_audio_enc_cfg_t* audio;
    uint16_t gain;
    uint16_t time_ms;
};
struct rec_slow_shutter_req_t {
    h264_enc_param_t* enc; // may be null
    uint8_t enable, upsampling, image_flag, image_enable;
    int monitors[3];
    uint32_t image_busy;
};
struct rec_audio_req_t {
    uint32_t type, codec_param, sample_rate, channels;
};
struct rec_audio_raw_req_t {
    uint32_t sample_rate, a, b;
};
struct rec_vbr_calib_req_t {
    int16_t width, height;
    uint16_t frame_rate;
    uint32_t average_bitrate;
    uint8_t M, N, idr_interval;
};
struct rec_jpeg_defaults_req_t {
    video_fade_t* fade;
    jpeg_enc_cfg_t* primary;
    uint32_t* primary_enable;
    jpeg_enc_cfg_t* secondary;
    uint32_t* secondary_enable;
};

// The calibration callback of the encoder set-up (rec_calc_vbr_calibration by default).
using rec_calib_fn = uint32_t (*)(const rec_vbr_calib_req_t* req);

// Defaults.
int rec_h264_setup_defaults(h264_enc_setup_t* s);
int rec_h264_encode_defaults(h264_enc_param_t* e);
// The encode record of a Sony-style AVC stream (the flag byte; the VUI with aspect ratio, timing,
// HRD, picture structure and bitstream restriction, without overscan), as the choice of the
// container sets it (pure).
void rec_sony_avc(h264_enc_param_t* e, uint8_t flags);
int rec_audio_config_defaults(rec_audio_enc_cfg_t* a);
int rec_jpeg_config_defaults(const rec_jpeg_defaults_req_t* req);
int rec_still_jpeg_defaults(dsp_mjpeg_capture_t* cap, jpeg_enc_cfg_t* jpeg);
int rec_vpp_defaults(dsp_video_preproc_t* vpp);
int rec_mctf_defaults(mctf_strength_t* m);
int rec_cavlc_init(h264_enc_setup_t* s);

// The quantisation table of a quality (ITU-T T.81 Annex K tables, zig-zag, scaled).
void mw_jpeg_qtable_from_quality(uint8_t table[128], int quality);
int rec_set_mjpeg_quality(int quality, jpeg_enc_cfg_t* jpeg);

// Setters.
int rec_set_gop(const rec_gop_req_t* req, h264_enc_setup_t* s);
int rec_set_video_bitrate(const rec_video_brate_arg_t* arg);
int rec_set_deblocking(const rec_deblock_req_t* req, h264_enc_param_t* e);
int rec_set_iidr_adjust(const rec_iidr_req_t* req, h264_enc_param_t* e);
int rec_set_fade_in(const rec_fade_req_t* req);
int rec_set_fade_out(const rec_fade_req_t* req);
double rec_get_frame_rate(const h264_enc_setup_t* s);
int rec_video_fade(uint32_t command, video_fade_t* fade);
int rec_set_slow_shutter(const rec_slow_shutter_req_t* req);
int rec_set_mctf(const mctf_strength_t* m);
int rec_set_audio(const rec_audio_req_t* req, rec_audio_enc_cfg_t* a);
int rec_set_audio_raw(const rec_audio_raw_req_t* req, rec_audio_enc_cfg_t* a);

// Frame-rate codes and the movie time base they give.
double rec_frame_rate_lut(uint32_t code);
struct rec_time_base_t {
    uint32_t time_scale, tick;
};
rec_time_base_t rec_time_base(uint32_t code, uint8_t mode);

// VBR calibration.
struct rec_vbr_row_t {
    int16_t width, height;
    uint16_t frame_rate, spare;
    float a, b, c;
    int32_t d;
    uint16_t M, N;
    uint32_t idr_interval;
};
static_assert(sizeof(rec_vbr_row_t) == 32);
struct rec_vbr_table_t {
    uint32_t count;
    rec_vbr_row_t rows[24];
};
extern const rec_vbr_table_t rec_vbr_calib_table;
uint32_t rec_calc_vbr_calibration(const rec_vbr_calib_req_t* req);
