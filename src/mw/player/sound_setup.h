// The sound player's set-up rules: how many frames each codec is fed at the start and on each
// refill, the output rate an HDMI output takes, the channels an AC-3 file is decoded to, and how
// large the bitstream buffer is made from the room the DSP pool leaves.
#pragma once

#include <cstdint>

#include "src/mw/fmt/fmt_media.h"

// By the media record's codec type (FMT_SND_*, the DSP's numbering).
struct sound_feed_t {
    uint32_t refill, initial;
};
sound_feed_t sound_feed_of(uint32_t type);

// The output rate on HDMI for a file's rate; known is false (and the rate 48000) for a rate the
// output has no mapping for.
struct sound_rate_t {
    uint32_t rate;
    bool known;
};
sound_rate_t sound_hdmi_rate(uint32_t file_rate);

// The AC-3 output: channels by the output mode byte (the fifth parameter byte) and the LFE byte
// (the sixth); mode 7 also codes HDMI audio as 11.
uint32_t sound_ac3_channels(uint8_t mode, uint8_t lfe);
constexpr uint32_t sound_hdmi_coding(bool ac3, uint8_t mode) { return ac3 && mode == 7 ? 11 : 0; }

// The bitstream buffer: frames of 4096 bytes with a 16-byte descriptor each, at most 64, from the
// room (the smaller of the pool's free size and the largest-buffer setting) less the reserve.
inline constexpr uint32_t SOUND_FRAME_BYTES = 4096;
inline constexpr uint32_t SOUND_DESC_BYTES = 16;
inline constexpr uint32_t SOUND_FRAMES_MAX = 64;
uint32_t sound_buffer_frames(uint32_t pool_free, uint32_t largest, uint32_t reserve);

// The audio decoder parameters of 0xc0000211, in the set-up record's order.
struct sound_dec_params_t {
    uint8_t b[6];
    uint16_t h[3];
    uint32_t w[3];
    uint8_t last;
};
inline constexpr sound_dec_params_t SOUND_DEC_PARAMS_DEFAULT = {{3, 0, 0, 0, 2, 0}, {0, 0, 2}, {0, 0, 0x7fffffff}, 1};
