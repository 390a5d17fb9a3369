// The PC front as a user runs it: encode a WAV, decode the result with the `decode` word and
// without it, and refuse what is not a stream with a message and a non-zero status; decode AC-3
// of every channel layout into a WAV file whose channels ffmpeg puts on the speakers its own
// decoder does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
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

// The first line a command prints.
std::string first_line(const std::string& cmd, const std::string& scratch) {
  if (run(cmd + " > " + scratch + " 2>/dev/null") != 0) return "(failed)";
  const auto b = codec::test::read_file(scratch);
  std::string s(b.begin(), b.end());
  return s.substr(0, s.find('\n'));
}

std::vector<int16_t> s16(const std::vector<uint8_t>& b) {
  std::vector<int16_t> v(b.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return v;
}

// Every AC-3 channel layout ffmpeg's encoder makes (a tone of its own in each channel): ffprobe
// reads our WAV file as the layout of the stream, and ffmpeg's reading of it matches ffmpeg's
// own decode of the stream channel by channel. Mono and stereo stay plain PCM files.
TEST(AcodecCli, Ac3ChannelsKeepTheirSpeakers) {
  struct layout_case {
    const char* layout;  // ffmpeg's name for making the stream
    int channels;
    const char* probed;  // what ffprobe calls it; empty for a plain PCM file
  };
  const layout_case cases[] = {
      {"5.1(side)", 6, "5.1(side)"}, {"quad(side)", 4, "quad(side)"}, {"4.0", 4, "4.0"},
      {"3.0(back)", 3, "3.0(back)"}, {"3.0", 3, "3.0"},               {"2.1", 3, "2.1"},
      {"FC+LFE", 2, "2 channels (FC+LFE)"}, {"stereo", 2, ""},
  };
  const std::string dir = codec::test::scratch_dir("acodec_cli_layouts"), exe = ACODEC_EXE;
  const std::string ac3 = dir + "/in.ac3", wav = dir + "/out.wav", text = dir + "/probe.txt";
  // Tones below the 120 Hz that the LFE channel carries, wherever a layout puts it.
  static constexpr int kHz[6] = {50, 60, 70, 80, 90, 100};
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.layout);
    std::string expr;
    for (int k = 0; k < c.channels; ++k)
      expr += (k ? "|" : "") + std::string("0.3*sin(2*PI*") + std::to_string(kHz[k]) + "*t)";
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=" + expr + ":c=" + c.layout +
                  ":s=48000:d=1' -c:a ac3 -b:a 384k " + ac3),
              0);
    run("rm -f " + wav);
    ASSERT_EQ(run(exe + " decode " + ac3 + " " + wav + " 2>/dev/null"), 0);
    const auto image = codec::test::read_file(wav);
    ASSERT_GE(image.size(), 44u);
    const bool extensible = *c.probed != 0;
    EXPECT_EQ(le(image, 20, 2), extensible ? 0xFFFEu : 1u);  // format tag
    EXPECT_EQ(le(image, 22, 2), uint32_t(c.channels));
    if (extensible) {
      EXPECT_EQ(first_line("ffprobe -v error -show_entries stream=channel_layout -of csv=p=0 " + wav, text), c.probed);
    }
    // ffmpeg decodes the stream and reads our file in one run.
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + ac3 + " -i " + wav + " -map 0:a -f s16le " + dir +
                  "/ref.raw -map 1:a -f s16le " + dir + "/ours.raw"),
              0);
    const auto ref = s16(codec::test::read_file(dir + "/ref.raw"));
    const auto ours = s16(codec::test::read_file(dir + "/ours.raw"));
    ASSERT_EQ(ours.size(), ref.size());
    const std::size_t n = ref.size() / std::size_t(c.channels);
    for (int k = 0; k < c.channels; ++k) {
      double diff = 0, level = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double r = ref[i * std::size_t(c.channels) + std::size_t(k)];
        const double d = ours[i * std::size_t(c.channels) + std::size_t(k)] - r;
        diff += d * d;
        level += r * r;
      }
      EXPECT_GT(std::sqrt(level / double(n)), 100.0) << "channel " << k;
      EXPECT_LT(std::sqrt(diff / double(n)), 2.0) << "channel " << k;
    }
  }
  run("rm -rf '" + dir + "'");
}

// What a user gets wrong, each answered with the reason and the status: the mode's own AC-3 rates
// named (the encoder's table refuses mono above 256k and below 64k, stereo below 128k), a rate
// that is not a number refused as usage, and no output file left behind.
TEST(AcodecCli, BadInputsSayWhy) {
  const std::string dir = codec::test::scratch_dir("acodec_bad"), exe = ACODEC_EXE;
  ASSERT_EQ(run("sox -R -n -r 48000 -c 1 -b 16 " + dir + "/mono.wav synth 0.2 sine 1000"), 0);
  ASSERT_EQ(run("sox -R -n -r 48000 -c 2 -b 16 " + dir + "/stereo.wav synth 0.2 sine 1000"), 0);
  ASSERT_EQ(run("sox -R -n -r 22050 -c 2 -b 16 " + dir + "/slow.wav synth 0.2 sine 1000"), 0);
  ASSERT_TRUE(codec::test::write_file(dir + "/junk.bin", std::vector<uint8_t>(4096, 0x5a)));
  const std::string mono_rates = "64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000";
  struct bad_case {
    const char* name;
    std::string args;
    int status;
    std::string message;
  };
  const bad_case cases[] = {
      {"mono 32k", "encode --codec ac3 --bitrate 32000 mono.wav out", 1,
       "acodec: mono.wav: AC-3 mono at 48000 Hz takes the bit rates " + mono_rates + ", not 32000"},
      {"mono 320k", "encode --codec ac3 --bitrate 320k mono.wav out", 1, "takes the bit rates " + mono_rates + ", not 320000"},
      {"mono 448k", "encode --codec ac3 --bitrate 448000 mono.wav out", 1, ", not 448000"},
      {"stereo 64k", "encode --codec ac3 --bitrate 64000 stereo.wav out", 1,
       "AC-3 stereo at 48000 Hz takes the bit rates 128000, 160000, 192000, 224000, 256000, 320000, 384000, 448000, not 64000"},
      {"no A/52 rate", "encode --codec ac3 --bitrate 100000 stereo.wav out", 1, "not an AC-3 bit rate: 100000"},
      {"rate of the input", "encode --codec ac3 --bitrate 192000 slow.wav out", 1, "AC-3 takes 48000, 44100 or 32000 Hz input"},
      {"bit rate words", "encode --codec ac3 --bitrate fast stereo.wav out", 2, "acodec: --bitrate fast: not a bit rate"},
      {"unknown codec", "encode --codec vorbis --bitrate 192000 stereo.wav out", 2, "usage: acodec encode"},
      {"not a WAV file", "encode --codec ac3 --bitrate 192000 junk.bin out", 1, "junk.bin: not a WAV file"},
      {"missing input", "encode --codec ac3 --bitrate 192000 none.wav out", 1, "acodec: cannot read none.wav"},
      {"not a stream", "decode junk.bin out", 1, "junk.bin: unrecognised stream"},
      {"no words", "", 2, "usage: acodec decode"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    run("rm -f " + dir + "/out");
    const int status = WEXITSTATUS(run("cd " + dir + " && " + exe + " " + c.args + " 2>err.txt"));
    EXPECT_EQ(status, c.status);
    const auto err = codec::test::read_file(dir + "/err.txt");
    const std::string said(err.begin(), err.end());
    EXPECT_NE(said.find(c.message), std::string::npos) << said;
    EXPECT_EQ(said.find("encoder state"), std::string::npos) << said;
    EXPECT_NE(run("test -e " + dir + "/out"), 0) << "no output on a refusal";
  }
  // The rates named are the ones taken.
  EXPECT_EQ(run("cd " + dir + " && " + exe + " encode --codec ac3 --bitrate 256k mono.wav out"), 0);
  EXPECT_EQ(run("cd " + dir + " && " + exe + " encode --codec ac3 --bitrate 64000 mono.wav out"), 0);
  run("rm -rf '" + dir + "'");
}

}  // namespace
