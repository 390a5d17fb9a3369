// Output post-processing: the volume and clock-following stage, the two-stream mixer and the beep
// mixer, reached through two constant tables of sixteen slots (set-up and run) that the output
// block walks, one slot per bit of its output flags word. Frames are 32-bit words of two 16-bit
// samples, the left in the lower half.
#pragma once

#include <cstdint>

#include "src/mw/audio/acodec_front.h"


struct audio_postproc_t {
    uint16_t volume;
    uint16_t count;
    uint16_t out_count;
    uint16_t mode; // 0 plain, 1 insert, 2 drop
    uint32_t interval_reload;
    uint32_t interval;
    int32_t counter;
    uint32_t held;
    uint32_t toggle;
    const uint32_t* in;
    const uint32_t* second;
    uint32_t* out;
    const uint32_t* beep;
    uint16_t mix_a, mix_b;
    uint32_t mix_index;
    uint32_t beep_level;
    acodec_version_t version;
};

audio_postproc_t& audio_postproc();

void audio_postproc_init();
void audio_postproc_run();
void audio_postproc_mix_init();
void audio_postproc_mix();
void audio_postproc_beep_init();
void audio_postproc_beep_mix();

using audio_pp_fn = void (*)();
extern const audio_pp_fn AUDIO_PP_SETUP[16];
extern const audio_pp_fn AUDIO_PP_RUN[16];

inline constexpr uint16_t AUDIO_MIX_GAINS[8][2] = {{30720, 2048},  {24576, 6144},  {20480, 10240}, {16384, 16384},
                                                   {12288, 18432}, {8192, 22528},  {4096, 26624},  {2048, 30720}};
inline constexpr uint16_t AUDIO_BEEP_GAINS[9] = {0, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 32767};

// Q15 scaling of one 16-bit sample, and saturation to 16 bits.
constexpr int16_t audio_sat16(int32_t v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }
constexpr uint32_t audio_frame(int16_t l, int16_t r) { return uint32_t(uint16_t(l)) | uint32_t(uint16_t(r)) << 16; }
constexpr int16_t audio_left(uint32_t w) { return int16_t(w & 0xffff); }
constexpr int16_t audio_right(uint32_t w) { return int16_t(w >> 16); }
constexpr uint32_t audio_scale_frame(uint32_t w, uint16_t gain)
{
    return audio_frame(int16_t((int32_t(audio_left(w)) * gain) >> 15), int16_t((int32_t(audio_right(w)) * gain) >> 15));
}
