// The PC front as a user runs it: encode a WAV, decode the result with the `decode` word and
// without it, and refuse what is not a stream with a message and a non-zero status.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/codec/testutil/codec_test_util.h"

namespace {

using codec::test::run;

uint32_t le(const std::vector<uint8_t>& b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + std::size_t(i));
  return v;
}

TEST(AcodecCli, EncodesDecodesAndRefusesNoise) {
  const std::string dir = codec::test::scratch_dir("acodec_cli"), exe = ACODEC_EXE;
  const std::string in = dir + "/in.wav", aac = dir + "/o.aac", ac3 = dir + "/o.ac3";
  ASSERT_EQ(run("sox -R -n -r 48000 -c 2 -b 16 " + in + " synth 1 sine 1000 gain -6"), 0);
  ASSERT_EQ(run(exe + " encode --codec aac --bitrate 128000 " + in + " " + aac), 0);
  ASSERT_EQ(run(exe + " encode --codec ac3 --bitrate 192000 " + in + " " + ac3), 0);
  for (const std::string& coded : {aac, ac3}) {
    SCOPED_TRACE(coded);
    for (const std::string& verb : {std::string(" decode "), std::string(" ")}) {
      const std::string out = dir + "/d.wav";
      run("rm -f " + out);
      ASSERT_EQ(run(exe + verb + coded + " " + out), 0) << verb;
      const auto wav = codec::test::read_file(out);
      ASSERT_GE(wav.size(), 44u);
      EXPECT_EQ(le(wav, 22, 2), 2u);       // channels
      EXPECT_EQ(le(wav, 24, 4), 48000u);   // sample rate
      EXPECT_EQ(le(wav, 34, 2), 16u);      // bits per sample
      EXPECT_GT(le(wav, 40, 4), 40000u * 4);
    }
  }
  // Not a stream: a message, a non-zero status and no output file.
  ASSERT_TRUE(codec::test::write_file(dir + "/junk.bin", std::vector<uint8_t>(4096, 0x5a)));
  const std::string log = dir + "/err.txt";
  EXPECT_NE(run(exe + " decode " + dir + "/junk.bin " + dir + "/j.wav 2>" + log), 0);
  EXPECT_NE(codec::test::read_file(log).size(), 0u);
  EXPECT_NE(run("test -e " + dir + "/j.wav"), 0);
  EXPECT_NE(run(exe + " decode " + aac + " 2>/dev/null"), 0);  // missing output name
  run("rm -rf '" + dir + "'");
}

}  // namespace
