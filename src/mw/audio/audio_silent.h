// Small services of the input side and the editors: what an SPDIF receiver delivers, the silent
// audio frames the movie editors insert between merged clips (files of the ROM file system), and
// the codec's ready wait.
#pragma once

#include <cstdint>

struct audio_silent_req_t {
  uint8_t* buffer;   // out: the silent buffer
  uint8_t codec_type;
  uint8_t layout;    // 0, 1 or 2
  uint32_t sample_rate;
};

inline constexpr uint32_t AUDIO_SILENT_BYTES = 2048;

// 0 ready, 1 time-out (16 polls of the codec status word's bit 0, n / 16 ms apart, at least 1).
int audio_codec_wait_ready(uint32_t n);
// 0 PCM, 1 bitstream, 2 no lock.
int audio_spdif_rx_detect(uint32_t n);
int audio_silent_bs_alloc();
// Bytes of one silent frame in the request's buffer, or -1.
int audio_silent_bs_load(audio_silent_req_t* req);
void audio_silent_bs_free();
// The silent frame's file name for a request, nullptr when the table has none.
const char* audio_silent_file(uint8_t codec_type, uint8_t layout, uint32_t rate);
