// Accuracy of the fixed-point MPEG audio decoder against ffmpeg's float decoder on streams made
// at test time: MP3 by lame (joint stereo, free format, the lower sampling rates, mono; loud
// sweeps and noise at several rates and modes, also from ffmpeg's libmp3lame), Layer II by
// twolame. The loud streams keep their encoder's tag frame, which must give no samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/mpadec/mpadec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::run;

struct mp3_case {
  const char* name;
  int rate;
  int channels;
  const char* encoder;  // command with IN and OUT appended
  const char* signal = nullptr;  // sox effects after "synth" (default: tones, a sweep and noise at -9 dB)
  double max_lsb = 4.0;          // largest difference of any sample from ffmpeg's
};

std::string make_signal(const std::string& dir, int rate, int ch, const char* signal) {
  const std::string wav = dir + "/in.wav";
  const std::string fmt = "-r " + std::to_string(rate) + " -c " + std::to_string(ch) + " ";
  // By default tones, a sweep and noise, kept below full scale so that no reference sample clips;
  // a given signal as 16-bit samples that are the same in every run.
  const std::string cmd =
      signal ? "sox -R -n " + fmt + "-b 16 " + wav + " synth " + signal + " 2>/dev/null"
             : "sox -R -n " + fmt + wav +
                   " synth 3 sine 440 sine 3000 synth 3 sine mix 200-9000 synth 3 pinknoise mix"
                   " gain -9 2>/dev/null";
  EXPECT_EQ(run(cmd), 0);
  return wav;
}

// ffmpeg's own MP3 encoder (libmp3lame) as an encoder command of the table.
#define FFMPEG_MP3(args) "sh -c 'ffmpeg -nostdin -loglevel error -y -i \"$1\" -c:a libmp3lame " args " -f mp3 \"$2\"' sh"

// A sweep over the whole band at -3 dB: near 10.6 kHz (subbands 15 and 16) its subband samples
// come close to full scale, where the synthesis needs its headroom.
constexpr const char* kLoudSweep = "5 sine 100-16000 gain -3";
constexpr const char* kLoudNoise = "5 whitenoise gain -3";

// ffmpeg is the reference; mpg123 for free format, which ffmpeg does not decode.
void check_against_ref(const std::string& dir, const std::string& coded, int ch, bool use_mpg123,
                       double max_lsb) {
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
  EXPECT_LE(d.max, max_lsb) << "lag " << d.lag;
  std::printf("rms %.3f max %.1f lag %ld over %ld samples\n", d.rms, d.max, d.lag, d.compared);
}

class Mp3Ref : public ::testing::TestWithParam<mp3_case> {};

TEST_P(Mp3Ref, MatchesFfmpeg) {
  const mp3_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("mpa_") + c.name);
  const std::string wav = make_signal(dir, c.rate, c.channels, c.signal);
  const std::string coded = dir + "/out.bin";
  ASSERT_EQ(run(std::string(c.encoder) + " " + wav + " " + coded + " >/dev/null 2>&1"), 0);
  check_against_ref(dir, coded, c.channels, std::string(c.name).find("free") != std::string::npos, c.max_lsb);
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
        mp3_case{"l2_lsf_24k", 24000, 2, "twolame --quiet -b 64"},
        // Loud streams with their tag frames, every sample within 2 LSB of ffmpeg's.
        mp3_case{"l3_sweep_joint_128k", 44100, 2, "lame --quiet -m j -b 128", kLoudSweep, 2.0},
        mp3_case{"l3_sweep_joint_192k", 44100, 2, "lame --quiet -m j -b 192", kLoudSweep, 2.0},
        mp3_case{"l3_sweep_joint_320k", 44100, 2, "lame --quiet -m j -b 320", kLoudSweep, 2.0},
        mp3_case{"l3_sweep_stereo_128k", 44100, 2, "lame --quiet -m s -b 128", kLoudSweep, 2.0},
        mp3_case{"l3_sweep_ffmpeg_128k", 44100, 2, FFMPEG_MP3("-b:a 128k"), kLoudSweep, 2.0},
        mp3_case{"l3_sweep_mono_48k", 48000, 1, "lame --quiet -m m -b 96", kLoudSweep, 2.0},
        mp3_case{"l3_noise_joint_128k", 44100, 2, "lame --quiet -m j -b 128", kLoudNoise, 2.0},
        mp3_case{"l3_noise_vbr", 44100, 2, "lame --quiet -V 2", kLoudNoise, 2.0},
        mp3_case{"l3_noise_ffmpeg_192k", 44100, 2, FFMPEG_MP3("-b:a 192k"), kLoudNoise, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// lame opens a stream with a tag frame ("Info" for constant, "Xing" for variable bit rates)
// unless told not to (-t); the audio frames are the same either way. The tag frame gives no
// samples: both streams decode to the same PCM, fed whole, in pieces or a few bytes at a time.
TEST(Mp3Tag, TagFrameGivesNoSamples) {
  struct tag_case {
    const char* name;
    int rate;
    int channels;
    const char* lame;
    const char* tag;
  };
  const tag_case cases[] = {
      {"info_cbr", 44100, 2, "lame --quiet -m j -b 128", "Info"},
      {"xing_vbr", 48000, 2, "lame --quiet -V 4", "Xing"},
      {"info_lsf_mono", 24000, 1, "lame --quiet -m m -b 64", "Info"},
  };
  for (const tag_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = test::scratch_dir(std::string("mpa_tag_") + c.name);
    const std::string wav = make_signal(dir, c.rate, c.channels, "1 sine 300-5000 gain -6");
    ASSERT_EQ(run(std::string(c.lame) + " " + wav + " " + dir + "/tag.mp3"), 0);
    ASSERT_EQ(run(std::string(c.lame) + " -t " + wav + " " + dir + "/plain.mp3"), 0);
    const auto tagged = test::read_file(dir + "/tag.mp3"), plain = test::read_file(dir + "/plain.mp3");
    ASSERT_GT(tagged.size(), plain.size());
    ASSERT_TRUE(std::search(tagged.begin(), tagged.begin() + 64, c.tag, c.tag + 4) != tagged.begin() + 64);
    const test::pcm16 want = test::decode_mpa_stream(plain);
    ASSERT_GT(want.frames, 10);
    for (const std::size_t chunk : {std::size_t(1) << 20, std::size_t(4096), std::size_t(5)}) {
      const test::pcm16 got = test::decode_mpa_stream(tagged, chunk);
      EXPECT_EQ(got.frames, want.frames + 1) << "chunk " << chunk;
      EXPECT_EQ(got.frames_bad, 0) << "chunk " << chunk;
      EXPECT_TRUE(got.pcm == want.pcm) << "chunk " << chunk << ": " << got.pcm.size() << " samples, want "
                                       << want.pcm.size();
    }
    // A caller that hands over the side information alone: the decoder waits for the tag's
    // bytes instead of reading past what it was given, then skips the frame.
    static mpadec_state_t st;
    mpadec_setup(&st);
    std::vector<uint8_t> pcm(mpadec_max_out_bytes);
    int32_t bytes = -1;
    const bool lsf = !(tagged[1] & 0x08), mono = (tagged[3] >> 6) == 3;
    const std::size_t side = lsf ? (mono ? 9 : 17) : (mono ? 17 : 32);
    st.seg = {tagged.data(), int32_t(tagged.size()), 0};
    ASSERT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 1);
    ASSERT_EQ(st.seg.pos, 4);
    const std::vector<uint8_t> side_only(tagged.begin() + 4, tagged.begin() + 4 + long(side));
    st.seg = {side_only.data(), int32_t(side_only.size()), 0};
    EXPECT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 1);
    const std::vector<uint8_t> rest(tagged.begin() + 4 + st.seg.pos, tagged.end());
    st.seg = {rest.data(), int32_t(rest.size()), 0};
    EXPECT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 0);
    EXPECT_EQ(bytes, 0);
  }
}

}  // namespace
}  // namespace codec
