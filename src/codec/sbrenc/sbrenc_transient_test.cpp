// Frames with transient grids (variable borders, mixed frequency resolutions) read the same in
// the external decoders: attacks after quiet stretches decode without errors and without
// anything louder than the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

std::vector<int16_t> read_s16(const std::string& path) {
  const auto b = test::read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return v;
}

// RMS of the loudest block of 1024 sample frames (both channels).
double loudest_block_rms(const std::vector<int16_t>& v) {
  double best = 0;
  for (std::size_t at = 0; at + 2048 <= v.size(); at += 2048) {
    double e = 0;
    for (std::size_t i = at; i < at + 2048; ++i) e += double(v[i]) * v[i];
    best = std::max(best, std::sqrt(e / 2048));
  }
  return best;
}

TEST(SbrencTransientStream, AttacksDecodeAlikeInTheExternalDecoders) {
  const std::string dir = test::scratch_dir("sbrenc_transient");
  struct rate_case { int rate; int32_t bit_rate; };
  for (const rate_case c : {rate_case{48000, 128000}, rate_case{44100, 64000}}) {
    SCOPED_TRACE(c.rate);
    // Pink noise swelling out of silence and back every few seconds (sox in its repeatable mode):
    // every swell starts with an attack that the encoder codes with a transient grid.
    const std::string raw = dir + "/in_" + std::to_string(c.rate) + ".raw";
    ASSERT_EQ(test::run("sox -R -n -r " + std::to_string(c.rate) + " -c 2 -b 16 -e signed -t raw " + raw +
                        " synth 20 pinknoise synth 20 sine amod 0.3 gain -6 lowpass 15000 2>/dev/null"), 0);
    const auto pcm = read_s16(raw);
    ASSERT_FALSE(pcm.empty());
    const auto r = test::aacenc_encode_pcm(pcm, c.rate, 2, c.bit_rate, 2, 1, AACENC_MODE_HE);
    const std::string path = dir + "/swells_" + std::to_string(c.rate) + ".aac";
    test::write_file(path, r.stream);
    ASSERT_EQ(test::run("ffmpeg -nostdin -v error -y -i " + path + " -f s16le " + path + ".raw 2>" + path + ".err"), 0);
    EXPECT_TRUE(test::read_file(path + ".err").empty()) << "ffmpeg reported errors";
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    // A misread grid shows as a burst far louder than anything in the input; honest coding keeps
    // the loudest block within a few dB of the input's.
    const double in_max = loudest_block_rms(pcm), out_max = loudest_block_rms(read_s16(path + ".raw"));
    EXPECT_LT(20 * std::log10(out_max / in_max), 3.0) << out_max << " vs " << in_max;
  }
  test::run("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace codec
