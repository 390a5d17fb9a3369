// The movie's sound: the audio decoder's settings taken from the movie, its start at the time the
// picture starts from, its stop, and whether the movie's frame rate and the output's need the
// audio resampled.
#pragma once

#include <cstdint>

#include "src/iav/iav_audio.h"
#include "src/mw/player/plyr_video.h"

// The audio decoder's codec type for a movie's audio format tag (and, for PCM, its block field).
uint8_t pv_audio_codec_type(uint32_t tag, uint32_t block);
// The codec clock code for a rate from the codec chip's rate table.
uint8_t pv_audio_clock_code(uint32_t rate);
// The frame duration of a movie's audio in 90 kHz ticks (1 without audio).
uint32_t pv_audio_frame_ticks(uint32_t tag, uint32_t rate);

// The movie rate against the output rate: resampling mode (0 none, 1 source faster, 2 slower)
// and ratio, with the rates compared.
struct pv_rate_check_t {
    uint8_t mode;
    uint32_t ratio;
    float source, output;
};
// fps: the movie's frames a second; rate: the output's first rate byte; interlaced: its scan.
pv_rate_check_t pv_rate_check(double fps, uint8_t rate, bool interlaced);
void plyr_video_check_rates(plyr_video_ctx_t* v);

// HDMI's audio follows the movie's rate while the movie is open and goes back to 48 kHz after it;
// the transmitter is programmed only when the rate changes, with coding 0xb when the AC-3 output
// mode (the fifth decoder parameter byte) is 7. Other outputs are remembered at 48 kHz.
uint32_t pv_hdmi_coding(const sound_dec_params_t& p);
void pv_hdmi_audio_rate(plyr_video_ctx_t* v, uint32_t rate);
// Back to 48 kHz; during a display reset only remembered, the reset sets the output up again.
void pv_hdmi_audio_idle(plyr_video_ctx_t* v);
// The first segment of the open movie that has sound (a play list's entries may be silent), or null.
const fmt_movie_t* pv_audio_media(const plyr_video_ctx_t* v);

// Fills the audio decode settings from the open movie (and the audio object).
void pv_audio_settings(plyr_video_ctx_t* v);
// Starts the movie's audio with the frame at t (MAX: from the first audio frame fed).
void plyr_audio_start(plyr_video_ctx_t* v, uint64_t t);
void plyr_audio_stop(plyr_video_ctx_t* v);
// Waits (a bounded time) for the audio pipeline's word that the movie's audio has started.
bool pv_audio_wait_started();
// The audio bitstream object for a bitstream delay in milliseconds, or -1.
int pv_audio_object(uint32_t delay_ms);

// The audio pipeline's callback for the video pipe: its audio has started (or could not).
void plyr_video_audio_done_cb();
// Every player pipe's audio callbacks, in the one table the audio pipeline holds.
void plyr_audio_callbacks_register();
