// Test helpers of the MPEG audio and AC-3 decoders: whole-stream decoding through the library's
// calling order, and the comparison against a reference decoder's float output.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace codec::test {

struct pcm16 {
  int rate = 0, channels = 0;
  std::vector<int16_t> pcm;  // interleaved
  int frames = 0, frames_bad = 0;
  int frames_bad_last = -1;
  long samples = 0;  // interleaved samples decoded, kept or not
};

// Decodes a whole MPEG audio stream, fed in pieces of `chunk` bytes.
// Without `keep_pcm` each frame's samples go to a scratch block that the next frame overwrites
// (as a player hands them on), and only `samples` counts them.
pcm16 decode_mpa_stream(const std::vector<uint8_t>& data, std::size_t chunk = 1 << 20,
                        bool keep_pcm = true);

// Decodes a whole AC-3 stream through the command entry in the front end's calling order.
// out_config as in ac3_decode_rec_t; channels are written in slot order of the output mode.
// A frame cut short by the end of the data is completed with zeros (its CRC then fails).
// With ignore_crc every block is decoded whatever the CRC says. frames_bad counts frames whose
// block 0 or 2 ended in a repeat or mute state.
pcm16 decode_ac3_stream(const std::vector<uint8_t>& data, uint16_t out_config, bool dither,
                        uint16_t repeat_limit = 0, bool ignore_crc = false, bool keep_pcm = true);

struct diff_stats {
  long lag = 0;
  double rms = 1e9, max = 1e9;
  long compared = 0;
};

// 16-bit output against float reference samples in [-1, 1], aligned at the best lag.
diff_stats compare_to_ref(const std::vector<int16_t>& ours, const std::vector<float>& ref, int ch,
                          int max_lag = 2400);

// Energies (dB) of `bands` equal-width frequency bands of channel c, over the whole signal.
std::vector<double> band_energies_db(const std::vector<double>& x, int bands);

}  // namespace codec::test
