// Input pre-processing: the gain stage used for fades, the 64-tap voice low-pass filter, the level
// measurement, the automatic gain control and noise gate, and the sample-count adjustment that
// adds or drops frames to follow clock drift. Frames are two 32-bit words (left, right) with the
// sample in the low 16 bits, the layout the I2S receive DMA writes. Every stage works between
// the two buffer slots of the one shared context, reached through the stage's own port pair.
#pragma once

#include <array>
#include <cstdint>

#include "src/mw/audio/audio_postproc.h"

// A stage's view of the context's buffer slots.
struct audio_preproc_port_t {
    uint32_t** in;
    uint32_t** out;
};

struct audio_preproc_t {
    uint32_t flags;
    uint16_t gain;      // Q15
    uint16_t count;     // samples (gain, double) or frames (filter, adjustment output) of the next call
    uint16_t in_frames; // input frames of the adjustment
    uint32_t interval;  // frames between two adjustments (a power of two)
    uint32_t out_count; // written by the stages
    uint32_t counter2;
    uint32_t* in;
    uint32_t* out;
    audio_preproc_port_t gain_port, adjust_port, filter_port;
    acodec_version_t version;
};

inline constexpr uint32_t AUDIO_PRE_GAIN = 0x1;
inline constexpr uint32_t AUDIO_PRE_TAP = 0x400;
inline constexpr uint32_t AUDIO_PRE_VOICE = 0x800;
inline constexpr uint32_t AUDIO_PRE_LEVEL_WINDOW = 0x1000;
inline constexpr uint32_t AUDIO_PRE_AGC = 0x2000;
inline constexpr uint32_t AUDIO_PRE_OPTION = 0x4000;
inline constexpr uint32_t AUDIO_PRE_GATE = 0x8000;

// Frames per measured block, and the Q15 weight of each block's sum by the block count (1 to 8).
inline constexpr uint32_t AUDIO_MEASURE_BLOCK = 512;
inline constexpr std::array<uint16_t, 8> AUDIO_MEASURE_WEIGHTS = {32767, 16384, 8192, 4096, 2048, 1024, 512, 256};

struct audio_level_t {
    uint32_t blocks;
    const uint32_t* in;
    uint32_t mode;  // 2 stereo, else the channel select picks one
    uint8_t select; // non-zero left, zero right
    uint32_t left_power, left_peak, right_power, right_peak;
};

struct audio_agc_t {
    uint32_t up_step, down_step;
    uint32_t hold, hold_reload;
    uint32_t upper, lower;
    uint32_t quiet;
    uint32_t loud_count, loud_hold;
    uint32_t quiet_count, quiet_hold;
    uint32_t noise;
    uint32_t gate_floor;
    uint32_t nominal, gain, gain_min, gain_max;
    uint32_t last_level;
};

// The filter's 64 Q31 taps: symmetric, the first half as given, DC gain 1.006.
inline constexpr std::array<int32_t, 32> AUDIO_VOICE_TAPS_HALF = {
    648552,    4652598,    4682702,    2915560,    -1830814,   -6359283,  -6671449,  -1057480,
    7396446,   11999740,   7398297,    -5142841,   -16853829,  -17131069, -2468714,  18421053,
    28935707,  17029282,   -13029611,  -39979840,  -39409589,  -3945984,  45692720,  70332646,
    39964621,  -38369566,  -114115235, -117786440, -4880573,   208464801, 443722679, 597437557};

audio_preproc_t& audio_preproc();
// The level records of the saturating and the plain measurement, and the gain control record
// that both control steps share.
audio_level_t& audio_preproc_level();
audio_level_t& audio_preproc_level_plain();
audio_agc_t& audio_preproc_agc_rec();

void audio_preproc_init();
void audio_preproc_adjust_init();
void audio_preproc_filter_init();
// count frames: left channel through the 64-tap low-pass, written to both channels; in_frames := count.
void audio_preproc_filter();
// count samples (count / 2 frames): x := x * gain / 32768, saturated, in the low half of each word.
void audio_preproc_gain();
// count samples doubled with saturation (+6 dB).
void audio_preproc_double();
// Level of blocks x 512 frames of the record's input into the record's powers and peaks.
void audio_preproc_measure();
void audio_preproc_measure_plain();
inline constexpr int32_t AUDIO_DBFS_FLOOR = -96; // the level of no measured power

// How far a measured power of blocks x 512 frames lies below that of a full-scale sine measured
// the same way, in whole dB (rounded, 0 to -AUDIO_DBFS_FLOOR; no power is the floor).
int32_t audio_preproc_level_db_down(uint32_t power, uint32_t blocks);
// One step of the automatic gain control and of the noise gate on the measured level.
void audio_preproc_agc();
void audio_preproc_gate();
// in_frames frames of in become count frames of out (in place allowed): one frame merged from two
// or inserted between two every interval frames; out_count frames written.
void audio_preproc_adjust();
