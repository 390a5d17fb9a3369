// Encoding side of the acodec tool: `acodec encode --codec NAME --bitrate BITS_PER_SECOND
// [--format adts|latm] IN.wav OUT`. One row per encoder in acodec_encoders().
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace acodec {

struct pcm_in {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

struct encode_args {
  std::string codec;
  int32_t bit_rate = 0;
  std::string format;  // "" for the codec's default
};

struct encoder {
  const char* name;
  // Encodes the whole input. Returns 0, or a non-zero code with a message in err.
  int (*encode)(const pcm_in& in, const encode_args& args, std::vector<uint8_t>* out,
                std::string* err);
};

std::span<const encoder> acodec_encoders();

// Reads a 16-bit PCM WAV file image (mono or stereo). Returns false with a message otherwise.
bool acodec_read_wav(std::span<const uint8_t> data, pcm_in* out, std::string* err);

// The AAC-LC encoder over a whole input, ADTS ("adts" or "") or LOAS/LATM ("latm").
int acodec_encode_aac(const pcm_in& in, const encode_args& args, std::vector<uint8_t>* out,
                      std::string* err);

// The same for any mode of the AAC encoder (0 AAC-LC, 1 HE-AAC, 3 HE-AAC v2).
int acodec_encode_aac_mode(const pcm_in& in, const encode_args& args, int mode,
                           std::vector<uint8_t>* out, std::string* err);

int acodec_encode_main(int argc, char** argv);

}  // namespace acodec
