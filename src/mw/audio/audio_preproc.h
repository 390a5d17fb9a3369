// Input pre-processing: the gain stage used for fades and the sample-count adjustment that adds
// or drops frames to follow clock drift, on frames of two 32-bit words (left, right) with the
// sample in the low 16 bits, the layout the I2S receive DMA writes.
#pragma once

#include <cstdint>

#include "src/mw/audio/audio_postproc.h"

struct audio_preproc_t {
    uint32_t flags;
    uint16_t gain;      // Q15
    uint16_t count;     // samples (gain) or output frames (adjustment) of the next call
    uint16_t in_frames; // input frames of the adjustment
    uint32_t interval;  // frames between two adjustments
    uint32_t out_count;
    uint32_t counter2;
    uint32_t* in;
    uint32_t* out;
    acodec_version_t version;
};

inline constexpr uint32_t AUDIO_PRE_GAIN = 0x1;

audio_preproc_t& audio_preproc();
void audio_preproc_init();
void audio_preproc_adjust_init();
// count samples (count / 2 frames): x := x * gain / 32768, saturated, in the low half of each word.
void audio_preproc_gain();
// in_frames frames of in become count frames of out (in place allowed): frames dropped or
// repeated at evenly spread positions.
void audio_preproc_adjust();
