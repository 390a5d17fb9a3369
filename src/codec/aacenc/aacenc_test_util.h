// Test and benchmark helpers of the AAC encoder: a whole-signal encode in the library's calling
// order, test signals, ADTS frame walking and SNR measurement.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace codec::test {

struct enc_result {
  std::vector<uint8_t> stream;
  std::vector<uint32_t> frame_bytes;  // every frame as delivered (header included)
  int frames = 0;
};

// Encodes interleaved PCM (channels 1 or 2) in an encoder mode (0 AAC-LC, 1 HE-AAC, 3 HE-AAC
// v2); format 2 ADTS, 4 LOAS. Two frames of silence follow the input so that its end leaves the
// encoder's delay.
enc_result aacenc_encode_pcm(const std::vector<int16_t>& pcm, int rate, int channels,
                             int32_t bit_rate, int format = 2, int tns = 1, int mode = 0);

std::vector<int16_t> sine_pcm(int rate, int channels, double seconds, double freq, double amp);
std::vector<int16_t> noise_pcm(int rate, int channels, double seconds, double amp, uint32_t seed);

// Writes a 16-bit WAV file.
void write_wav(const std::string& path, const std::vector<int16_t>& pcm, int rate, int channels);

// Best SNR (dB) of channel ch of the decoded signal against the reference over a window in the
// middle, searching the decoder's delay in 0..max_delay.
double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& dec, int channels,
              int ch, int max_delay);

}  // namespace codec::test
