// Stream recognition of the acodec tool: one row per coded-audio format. A row probes the first
// bytes of a file and decodes a whole file to interleaved 16-bit PCM. Formats are added by
// appending a row to acodec_formats() (acodec_formats.cpp); the first row whose probe answers
// yes decodes the file.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace acodec {

// Speaker positions of WAVE_FORMAT_EXTENSIBLE's channel mask: in a WAV file the channels of a
// frame stand in the order of their bits.
enum speaker : uint32_t {
  spk_front_left = 0x1,
  spk_front_right = 0x2,
  spk_front_center = 0x4,
  spk_low_frequency = 0x8,
  spk_back_center = 0x100,
  spk_side_left = 0x200,
  spk_side_right = 0x400,
};

struct pcm_out {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
  int frames_bad = 0;            // frames decoded with an error code (concealed)
  // The channels' speakers (samples in the order of the bits), or 0 for the plain order of the
  // channel count (mono; left, right).
  uint32_t channel_mask = 0;
};

struct format {
  const char* name;
  // True when the data start like a stream of this format.
  bool (*probe)(std::span<const uint8_t> data);
  // Decodes the whole stream. Returns 0, or a non-zero code with a message in err.
  int (*decode)(std::span<const uint8_t> data, pcm_out* out, std::string* err);
};

std::span<const format> acodec_formats();
// The row of that name, or nullptr.
const format* acodec_format_named(std::string_view name);

// Writes a 16-bit PCM WAV file image: a plain one for mono and left/right stereo, with
// WAVE_FORMAT_EXTENSIBLE and the channel mask for any other layout, so that players put each
// channel on its speaker.
std::vector<uint8_t> acodec_wav_image(const pcm_out& pcm);

}  // namespace acodec
