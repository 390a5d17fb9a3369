// Test helpers of the codec library: a bit writer for hand-made bit streams, a whole-stream AAC
// front end (the calling order of aacdec.h), and runners for the reference tools.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "src/codec/aacdec/aacdec.h"

namespace codec::test {

struct bit_writer {
  std::vector<uint8_t> d;
  std::size_t bits = 0;
  void put(uint32_t v, int n);
  void align();
};

struct decoded {
  int rate = 0, channels = 0;
  std::vector<int16_t> pcm;  // interleaved
  std::vector<int> codes;    // result code of every decoded frame
  int stop_code = 0;         // the code that ended decoding, if any
  int refused = 0;
  bool sbr_dropped = false;  // an HE-AAC stream whose SBR the decoder gave up           // transport headers refused (each followed by a new search)
};

// How an HE-AAC stream's SBR is opened: as the front ends do (complex routines for a one-channel
// core, real ones for two channels), or forced to one of the two modes.
enum class sbr_mode { by_core, high_quality, low_power };

// Decodes a whole stream held in memory (ADTS, LATM or raw with the given rate).
decoded decode_stream(const std::vector<uint8_t>& data, uint8_t transport, int32_t raw_rate = 0,
                      sbr_mode mode = sbr_mode::by_core);

std::vector<uint8_t> read_file(const std::string& path);
// Writes data as the whole file at path; false when it cannot be written.
bool write_file(const std::string& path, const std::vector<uint8_t>& data);
// Runs a shell command; returns its exit status.
int run(const std::string& cmd);
// Decodes a file with ffmpeg as strictly as it goes (CRC checks, stop at the first error) and
// returns everything it had to say: empty when it decoded without a word. ffmpeg reports some
// faults of a stream (an SBR value out of range, a payload read past its end) only as messages,
// with exit status 0 even under -xerror, so the status alone proves nothing. A failed run adds
// its exit status. input_opts go before -i (a format, a rate); output names what is made of
// the decoded audio (by default nothing).
std::string ffmpeg_complaints(const std::string& path, const std::string& input_opts = "",
                              const std::string& output = "-f null -");
// A fresh scratch directory for one test.
std::string scratch_dir(const std::string& name);
// Reads raw little-endian float samples.
std::vector<float> read_f32(const std::string& path);

// Spectral power of x between f0 and f1 Hz (rate in Hz): the bins from int(f0 n / rate) up to,
// not including, int(f1 n / rate) of Hann-windowed n-point DFTs (n a power of two), summed over
// the blocks that start at `start` and every `hop` samples after it while a whole block fits.
double band_power(const std::vector<double>& x, int rate, double f0, double f1, int n, std::size_t start,
                  std::size_t hop);
// band_power in dB over `bands` equal bands from lo to hi Hz (1024-point blocks every `hop`).
std::vector<double> bands_db(const std::vector<double>& x, int rate, double lo, double hi, int bands,
                             std::size_t hop);

}  // namespace codec::test
