// What the movie mux manager needs of a pre-recording while it runs: the pre-record time its
// start trims to, the limits that keep the buffered frames inside the DSP's rings, and the
// instance's pre-record state byte, where it marks that the buffered streams begin with an I
// frame (0x10 | 0x01: the pre-recording runs).
#pragma once

#include <cstdint>

#include "src/mw/rec/rec_av.h"

// The pre-record state byte: set up (0x10, the second stream counts as ready), running (0x11,
// the first stream's buffer also begins with an I frame).
inline constexpr uint8_t REC_PREREC_STARTING = 0x10;
inline constexpr uint8_t REC_PREREC_RUNNING = 0x11;

// The unsaved audio bytes a pre-recording may hold: the audio ring less one second of the
// largest audio frames, the room the encoder needs while the oldest frames are dropped.
uint32_t rec_prerec_audio_limit(const rec_av_inst_t& a);

// Hands the pre-recording to the instance's mux pool (before the encoders start); taken back
// once the recording that followed it, or the pre-recording itself, has stopped.
void rec_prerec_link(rec_av_inst_t& a);
void rec_prerec_unlink(rec_av_inst_t& a);
