// The audio block of the DSP operation API: the recorder and the player reach the audio encoder,
// decoder and the external audio input through these wrappers, which size and bind the audio
// bitstream objects first. The audio pipeline itself registers its operations here when it comes
// up; until it has, every wrapper refuses with -1 and the message handlers' audio hooks do
// nothing.
#pragma once

#include <cstdint>

// The audio encoder's configuration, in the order the encoder reads it.
struct audio_enc_cfg_t {
    uint8_t codec_type;
    uint32_t sample_rate;
    uint8_t pll_mode;
    uint8_t enc_option;
    uint8_t enc_option2; // only with a non-zero input channel byte
    uint8_t in_channels;
    uint32_t frames_per_notify;
    uint32_t in_param;
    uint32_t iav_obj; // the encoder's bitstream object
    uint8_t pcm_channels;
    uint32_t ac3_bitrate;
    uint16_t ac3_mode;
    uint8_t ac3_settings[6];
    uint16_t fade_in, fade_out;
};

// The audio decoder's configuration, in the order the decoder reads it; the bitstream object the
// decoder is fed through travels with it.
struct audio_dec_cfg_t {
    uint8_t codec_type;
    uint8_t dec_option;
    uint8_t pcm_form;
    uint8_t bs_format;
    uint8_t pp_mode;
    uint8_t pll_mode;
    uint32_t pp_rate;
    uint32_t sample_rate;
    uint8_t channels;
    uint32_t dec_param;
    uint8_t sample_width;
    uint8_t ac3_bytes[6];
    uint16_t ac3_a, ac3_b;
    uint32_t ac3_words[3];
    uint16_t ac3_c;
    uint8_t ac3_d;
    uint16_t fade_in, fade_out;
    uint32_t adpcm_block_samples;
    uint32_t dec_buf_param;
    uint32_t iav_obj; // the decoder's bitstream object
};

// The external audio input's set-up record.
struct extaud_cfg_t {
    uint8_t buf_count;
    uint8_t option1;
    uint8_t option2;
    uint8_t sar_flag; // serial audio receiver
    uint32_t sample_rate;
    uint32_t piece_bytes;
    uint32_t rx_setting; // low byte used
    uint32_t iav_obj;
};

// What the DSP interface calls of the audio pipeline, in the pipeline's order. A slot left empty
// is a part of the pipeline that is not there: the wrapper that needs it refuses.
struct iav_audio_ops_t {
    uint32_t (*enc_max_frame_bytes)(uint8_t codec_type) = nullptr;
    uint32_t (*dec_max_frame_bytes)(uint8_t codec_type, uint8_t pcm_form) = nullptr;
    int (*enc_setup)(const audio_enc_cfg_t* cfg) = nullptr;
    int (*ain_start)() = nullptr;
    int (*ain_stop)() = nullptr;
    int (*ain_stop_halved)() = nullptr;
    int (*extaud_in_setup)(const extaud_cfg_t* cfg) = nullptr;
    int (*extaud_in_start)() = nullptr;
    int (*extaud_in_run)() = nullptr;
    int (*extaud_in_stop)() = nullptr;
    int (*extaud_in_close)() = nullptr;
    int (*extaud_wait_state2)() = nullptr;
    int (*extaud_wait_state3)() = nullptr;
    int (*dec_setup)(const audio_dec_cfg_t* cfg) = nullptr;
    void (*dec_setup_hook)() = nullptr;
    int (*dec_start)() = nullptr;
    int (*dec_stop)() = nullptr;
    void (*out_start)() = nullptr;
    void (*restart)() = nullptr;
    void (*enc_set_notify)(int16_t queue, uint32_t frames) = nullptr;
};

// The audio pipeline's registration (nullptr withdraws it).
void iav_audio_register(const iav_audio_ops_t* ops);

int iav_audio_encode_setup(const audio_enc_cfg_t* cfg);
int iav_audio_input_setup(const extaud_cfg_t* cfg);
int iav_audio_decode_setup(const audio_dec_cfg_t* cfg);
int iav_audio_encode_start();
int iav_audio_encode_stop();
int iav_audio_encode_stop2();
int iav_audio_input_start();
int iav_audio_input_stop();
int iav_audio_decode_start();
int iav_audio_decode_stop();

// The message handlers' and the bitstream objects' way to the audio side; nothing happens
// without a registered pipeline.
void iav_audio_restart();
void iav_audio_out_start();
void iav_audio_enc_set_notify(int16_t queue, uint32_t frames);
