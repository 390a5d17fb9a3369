// Encode side of the acodec tool: a WAV reader and one row per encoder. `acodec encode --codec
// NAME --bitrate BITS [--format adts|latm] IN.wav OUT` runs the row named NAME (acodec_encoders(), acodec_encode.cpp);
// an encoder is added by appending a row.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace acodec {

struct pcm_in {
  int rate = 0;
  int channels = 0;
  std::vector<int32_t> samples;  // interleaved, full scale +-2^31
};

struct encode_opts {
  int bitrate = 0;          // bits per second
  std::string format;       // transport, where the codec has a choice ("" = its default)
};

struct encoder {
  const char* name;
  // Encodes the whole input. Returns 0, or a non-zero code with a message in err.
  int (*encode)(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err);
};

std::span<const encoder> acodec_encoders();

// Reads a PCM WAV image (8/16/24/32-bit integer or 32-bit float, plain or extensible).
// Returns 0, or non-zero with a message in err.
int acodec_read_wav(std::span<const uint8_t> data, pcm_in* out, std::string* err);

// The AAC-LC encoder over a whole input (mono or stereo, taken at 16 bits), ADTS ("adts" or "")
// or LOAS/LATM ("latm").
int acodec_encode_aac(const pcm_in& in, const encode_opts& opts, std::vector<uint8_t>* out, std::string* err);
// The same for any mode of the AAC encoder (0 AAC-LC, 1 HE-AAC, 3 HE-AAC v2).
int acodec_encode_aac_mode(const pcm_in& in, const encode_opts& opts, int mode, std::vector<uint8_t>* out,
                           std::string* err);

// The command line "encode ..." (argv after the word "encode"); returns the exit status.
int acodec_encode_main(int argc, char** argv);

}  // namespace acodec
