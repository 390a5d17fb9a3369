// Stream recognition of the acodec tool: one row per coded-audio format. A row probes the first
// bytes of a file and decodes a whole file to interleaved 16-bit PCM. Formats are added by
// appending a row to acodec_formats() (acodec_formats.cpp); the first row whose probe answers
// yes decodes the file.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace acodec {

struct pcm_out {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
  int frames_bad = 0;            // frames decoded with an error code (concealed)
};

struct format {
  const char* name;
  // True when the data start like a stream of this format.
  bool (*probe)(std::span<const uint8_t> data);
  // Decodes the whole stream. Returns 0, or a non-zero code with a message in err.
  int (*decode)(std::span<const uint8_t> data, pcm_out* out, std::string* err);
};

std::span<const format> acodec_formats();

// Writes a canonical 16-bit PCM WAV file image.
std::vector<uint8_t> acodec_wav_image(const pcm_out& pcm);

}  // namespace acodec
