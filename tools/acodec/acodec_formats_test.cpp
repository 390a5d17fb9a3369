// Stream recognition of the acodec tool: each coded format is told from its data whatever the
// file is called, decodes at the stream's rate and channel count, and data of no known format
// are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/codec/testutil/codec_test_util.h"
#include "tools/acodec/acodec_formats.h"

namespace acodec {
namespace acodec_formats_test {

struct stream_case {
  const char* name;
  // The sh -c entries receive the two appended paths as $0 and $1, so ffmpeg can take them in the
  // middle of its options.
  const char* make;  // command with IN (a WAV file) and OUT appended
  const char* format;
  int rate, channels;
};

class AcodecRecognition : public ::testing::TestWithParam<stream_case> {};

// Encodes one second of a sine with an outside program into a file named .aac, then recognises and
// decodes it from its bytes alone. A non-zero status from sox or the encoder ends the case as a
// failure.
TEST_P(AcodecRecognition, FormatFromTheDataNotTheName) {
  const stream_case& c = GetParam();
  const std::string dir = codec::test::scratch_dir(std::string("acodec_") + c.name);
  const std::string wav = dir + "/in.wav", out = dir + "/misleading.aac";
  ASSERT_EQ(codec::test::run("sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                             " " + wav + " synth 1 sine 440 gain -6 2>/dev/null"),
            0);
  ASSERT_EQ(codec::test::run(std::string(c.make) + " " + wav + " " + out + " >/dev/null 2>&1"), 0);
  const std::vector<uint8_t> data = codec::test::read_file(out);
  const format* found = nullptr;
  for (const auto& f : acodec_formats())
    if (f.probe(data)) {
      found = &f;
      break;
    }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->name), c.format);
  pcm_out pcm;
  std::string err;
  ASSERT_EQ(found->decode(data, &pcm, &err), 0) << err;
  EXPECT_EQ(pcm.rate, c.rate);
  EXPECT_EQ(pcm.channels, c.channels);
  // Asks for more than half of the one-second input, which leaves room for codec delay and lost
  // edge frames: 44100 Hz stereo must give over 44100 of about 88200 values.
  EXPECT_GT(pcm.samples.size(), std::size_t(c.rate / 2 * c.channels));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, AcodecRecognition,
    ::testing::Values(
        stream_case{"mp3", "lame -t --quiet -b 128", "mpeg-audio", 44100, 2},
        stream_case{"mp3_lsf_mono", "lame -t --quiet -m m -b 32", "mpeg-audio", 22050, 1},
        stream_case{"mp2", "twolame --quiet -b 192", "mpeg-audio", 48000, 2},
        stream_case{"ac3_51", "sh -c 'ffmpeg -nostdin -loglevel error -y -i \"$0\" -c:a ac3 -f ac3 \"$1\"'", "ac3", 48000, 6},
        stream_case{"ac3_stereo", "sh -c 'ffmpeg -nostdin -loglevel error -y -i \"$0\" -c:a ac3 -f ac3 \"$1\"'", "ac3", 44100, 2},
        stream_case{"adts", "sh -c 'ffmpeg -nostdin -loglevel error -y -i \"$0\" -c:a aac -f adts \"$1\"'", "aac-adts", 48000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The ADTS row is probed earlier and shares the 0xFF start, but it wants zero layer bits: 0xFF &
// 0xf6 is 0xf6, not 0xf0.
TEST(AcodecRecognitionLayer1, SilentLayerIFramesAreMpegAudio) {
  // Layer I, 44.1 kHz, 384 kbit/s, stereo, every allocation 0: 416-byte frames of silence.
  std::vector<uint8_t> frame = {0xFF, 0xFF, 0xC0, 0x00};
  frame.resize(4 * (12000 * 384 / 44100), 0);
  std::vector<uint8_t> data;
  for (int i = 0; i < 20; ++i) data.insert(data.end(), frame.begin(), frame.end());
  const format* found = nullptr;
  for (const auto& f : acodec_formats())
    if (f.probe(data)) {
      found = &f;
      break;
    }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found->name), "mpeg-audio");
  pcm_out pcm;
  std::string err;
  ASSERT_EQ(found->decode(data, &pcm, &err), 0) << err;
  EXPECT_EQ(pcm.channels, 2);
  // Each frame carries 384 samples per channel, so losing even one of the twenty would miss the
  // 15360 values.
  EXPECT_EQ(pcm.samples.size(), 20u * 384 * 2);
}

TEST(AcodecRecognitionLayer1, UnknownDataIsRefused) {
  std::vector<uint8_t> data(5000);
  // The pattern starts 11, 48: the first byte matches AC-3's 0x0B, but the second is not 0x77.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  for (const auto& f : acodec_formats()) EXPECT_FALSE(f.probe(data)) << f.name;
}

}  // namespace acodec_formats_test
}  // namespace acodec
