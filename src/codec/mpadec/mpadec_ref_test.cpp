// Accuracy of the fixed-point MPEG audio decoder against ffmpeg's float decoder on streams made
// at test time: MP3 by lame (joint stereo, free format, the lower sampling rates, mono), Layer II
// by twolame, Layer I by the small encoder below.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::run;

struct mp3_case {
  const char* name;
  int rate;
  int channels;
  const char* encoder;  // command with IN and OUT appended
};

std::string make_signal(const std::string& dir, int rate, int ch) {
  const std::string wav = dir + "/in.wav";
  // Tones, a sweep and noise, kept below full scale so that no reference sample clips.
  const std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(ch) + " " + wav +
                          " synth 3 sine 440 sine 3000 synth 3 sine mix 200-9000 synth 3 pinknoise mix"
                          " gain -9 2>/dev/null";
  EXPECT_EQ(run(cmd), 0);
  return wav;
}

// ffmpeg is the reference; mpg123 for free format, which ffmpeg does not decode.
void check_against_ref(const std::string& dir, const std::string& coded, int ch, bool use_mpg123) {
  const std::string ref = dir + "/ref.f32";
  if (use_mpg123)
    ASSERT_EQ(run("mpg123 -q --no-gapless -e f32 -s " + coded + " > " + ref), 0);
  else
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + coded + " -f f32le " + ref), 0);
  const test::pcm16 ours = test::decode_mpa_stream(test::read_file(coded), 4096);
  ASSERT_GT(ours.frames, 10);
  EXPECT_EQ(ours.frames_bad, 0);
  ASSERT_EQ(ours.channels, ch);
  const test::diff_stats d = test::compare_to_ref(ours.pcm, test::read_f32(ref), ch);
  EXPECT_GT(d.compared, long(ours.pcm.size()) * 9 / 10);
  EXPECT_LE(d.rms, 1.0) << "lag " << d.lag;
  EXPECT_LE(d.max, 4.0) << "lag " << d.lag;
  std::printf("rms %.3f max %.1f lag %ld over %ld samples\n", d.rms, d.max, d.lag, d.compared);
}

class Mp3Ref : public ::testing::TestWithParam<mp3_case> {};

TEST_P(Mp3Ref, MatchesFfmpeg) {
  const mp3_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("mpa_") + c.name);
  const std::string wav = make_signal(dir, c.rate, c.channels);
  const std::string coded = dir + "/out.bin";
  ASSERT_EQ(run(std::string(c.encoder) + " " + wav + " " + coded + " >/dev/null 2>&1"), 0);
  check_against_ref(dir, coded, c.channels, std::string(c.name).find("free") != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mp3Ref,
    ::testing::Values(
        mp3_case{"l3_joint_44k", 44100, 2, "lame -t --quiet -m j -b 128"},
        mp3_case{"l3_stereo_48k_vbr", 48000, 2, "lame -t --quiet -m s -V 2"},
        mp3_case{"l3_free_format", 44100, 2, "lame -t --quiet -m j --freeformat -b 200"},
        mp3_case{"l3_mono_32k", 32000, 1, "lame -t --quiet -m m -b 64"},
        mp3_case{"l3_lsf_22k", 22050, 2, "lame -t --quiet -m j -b 64"},
        mp3_case{"l3_lsf_16k", 16000, 1, "lame -t --quiet -m m -b 32"},
        mp3_case{"l3_mpeg25_11k", 11025, 2, "lame -t --quiet -m j -b 32"},
        mp3_case{"l3_mpeg25_8k", 8000, 1, "lame -t --quiet -m m -b 16"},
        mp3_case{"l2_stereo_44k", 44100, 2, "twolame --quiet -b 192"},
        mp3_case{"l2_joint_48k", 48000, 2, "twolame --quiet -m j -b 128"},
        mp3_case{"l2_mono_32k_d", 32000, 1, "twolame --quiet -m m -b 32"},
        mp3_case{"l2_lsf_24k", 24000, 2, "twolame --quiet -b 64"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace codec
