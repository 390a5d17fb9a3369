// Accuracy of the fixed-point AAC decoder against the float output of the reference decoders
// (ffmpeg, faad) on streams made at test time by sox and ffmpeg's AAC encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::run;

// Generates audio with sox, encodes it with ffmpeg, decodes the result both with the decoder under
// test and with ffmpeg or faad, and checks that the outputs agree. For waveform checks, compare
// finds the shift between the outputs and then measures the error in 16-bit steps. Substituted
// noise cannot be matched sample by sample, so the last test compares spectra from band_energies
// instead. The external tools must be runnable from the shell.
struct diff_stats {
  int lag = 0;
  // The huge defaults make the limits fail when the two outputs do not overlap at all.
  double rms = 1e9, max = 1e9;
};

// Our 16-bit output against a float reference in [-1, 1], aligned by the best lag.
diff_stats compare(const test::decoded& ours, const std::vector<float>& ref, int ch) {
  const long n_ours = long(ours.pcm.size()) / ch, n_ref = long(ref.size()) / ch;
  diff_stats best;
  double best_ms = 1e300;
  for (int lag = -2048; lag <= 2048; lag += 1) {
    double s = 0;
    long n = 0;
    // A sparse search: every 13th frame, at most 4000 of them, away from both ends. The mean is
    // per frame rather than per sample, which scales each lag alike and leaves their ranking
    // unchanged.
    for (long i = 2048; i < n_ours - 2048 && n < 4000; i += 13) {
      long j = i + lag;
      if (j < 0 || j >= n_ref) continue;
      for (int c = 0; c < ch; ++c) {
        double d = ours.pcm[std::size_t(i * ch + c)] - ref[std::size_t(j * ch + c)] * 32768.0;
        s += d * d;
      }
      ++n;
    }
    if (n > 100 && s / double(n) < best_ms) {
      best_ms = s / double(n);
      best.lag = lag;
    }
  }
  double s = 0, mx = 0;
  long n = 0;
  for (long i = 0; i < n_ours; ++i) {
    long j = i + best.lag;
    if (j < 0 || j >= n_ref) continue;
    for (int c = 0; c < ch; ++c) {
      // Integer output stops at the 16-bit limits while the float reference may go beyond them;
      // unclamped, loud passages would count as errors.
      double r = std::clamp(ref[std::size_t(j * ch + c)] * 32768.0, -32768.0, 32767.0);
      double d = ours.pcm[std::size_t(i * ch + c)] - r;
      s += d * d;
      mx = std::max(mx, std::fabs(d));
      ++n;
    }
  }
  best.rms = n ? std::sqrt(s / double(n)) : 1e9;
  best.max = n ? mx : 1e9;
  return best;
}

// The name also serves as scratch directory and gtest parameter name, so it must be unique and
// keep to letters, digits and underscores. The format doubles as file extension and ffmpeg muxer
// name, and selects the transport.
struct Case {
  const char* name;
  const char* synth;  // sox synth arguments
  int rate, channels;
  const char* bitrate;
  const char* format;  // adts or latm
};

const Case kCases[] = {
    {"sine_adts", "3 sine 440 sine 1000 gain -6", 44100, 2, "128k", "adts"},
    {"sweep_latm", "3 sine 20-20000 gain -3", 48000, 2, "96k", "latm"},
    {"noise_mono", "3 whitenoise gain -3", 22050, 1, "48k", "adts"},
    {"bursts_short_tns_is", "0.05 whitenoise gain -2 pad 0 0.2 repeat 8", 44100, 2, "32k", "adts"},
    {"pink_8k", "3 pinknoise gain -4", 8000, 1, "16k", "adts"},
    {"sweep_32k_latm", "3 sine 100-15000 gain -2", 32000, 2, "64k", "latm"},
};

class AacdecReference : public ::testing::TestWithParam<Case> {};

TEST_P(AacdecReference, MatchesFfmpegFloatWithinOneLsbRms) {
  const Case& c = GetParam();
  const std::string dir = test::scratch_dir(c.name);
  const std::string wav = dir + "/in.wav", enc = dir + "/in." + c.format, ref = dir + "/ref.f32";
  // -R keeps the random generator of sox repeatable, so the noise cases get the same input on each
  // run.
  ASSERT_EQ(run("sox -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                " -b 16 " + wav + " synth " + c.synth + " 2>/dev/null"), 0);
  // Noise substitution is off because decoders fill such bands with random numbers of their own,
  // which need not agree sample by sample.
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 0 -b:a " +
                c.bitrate + " -f " + c.format + " " + enc), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + enc + " -f f32le " + ref), 0);
  const auto ours = test::decode_stream(test::read_file(enc),
                                        std::string(c.format) == "adts" ? AACDEC_TRANSPORT_ADTS
                                                                        : AACDEC_TRANSPORT_LATM);
  // These checks are fatal because compare treats both outputs as interleaved with c.channels
  // channels.
  ASSERT_EQ(ours.rate, c.rate);
  ASSERT_EQ(ours.channels, c.channels);
  for (int code : ours.codes) ASSERT_EQ(code, 0);
  const auto d = compare(ours, test::read_f32(ref), c.channels);
  EXPECT_EQ(d.lag, 0);
  EXPECT_LE(d.rms, 1.0) << c.name;
  EXPECT_LE(d.max, 4.0) << c.name;
  // A failed ASSERT returns before this point and leaves the directory in place; a failed EXPECT
  // does not.
  run("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Streams, AacdecReference, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AacdecReferenceFaad, MatchesFaadFloatOutput) {
  const std::string dir = test::scratch_dir("faad");
  const std::string wav = dir + "/in.wav", enc = dir + "/in.aac", ref = dir + "/ref.f32";
  ASSERT_EQ(run("sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 3 sine 300-9000 gain -3 2>/dev/null"), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 0 -b:a 128k " + enc), 0);
  ASSERT_EQ(run("faad -q -b 4 -f 2 -o " + ref + " " + enc + " >/dev/null 2>&1"), 0);
  const auto ours = test::decode_stream(test::read_file(enc), AACDEC_TRANSPORT_ADTS);
  // The lag is not asserted here, so a constant shift against faad of up to 2048 frames is
  // accepted.
  const auto d = compare(ours, test::read_f32(ref), 2);
  EXPECT_LE(d.rms, 1.0);
  EXPECT_LE(d.max, 4.0);
  run("rm -rf '" + dir + "'");
}

// Band energies over the whole stream, 32 uniform bands up to half the rate.
std::vector<double> band_energies(const std::vector<double>& x) {
  constexpr int N = 2048;
  std::vector<double> e(32, 0.0);
  std::vector<std::complex<double>> buf(N);
  // Blocks do not overlap, and a tail shorter than 2048 samples is dropped.
  for (std::size_t start = 0; start + N <= x.size(); start += N) {
    for (int i = 0; i < N; ++i) buf[std::size_t(i)] = x[start + std::size_t(i)] * (0.5 - 0.5 * std::cos(2 * M_PI * i / N));
    // Bit-reversal reordering: j is i with its 11 bits mirrored, so 1 trades places with 1024. The
    // test i < j keeps a pair from being swapped back.
    for (int i = 1, j = 0; i < N; ++i) {  // radix-2 FFT
      int bit = N >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(buf[std::size_t(i)], buf[std::size_t(j)]);
    }
    for (int len = 2; len <= N; len <<= 1) {
      std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
      for (int i = 0; i < N; i += len) {
        std::complex<double> wk = 1;
        for (int k = 0; k < len / 2; ++k, wk *= w) {
          auto a = buf[std::size_t(i + k)], b = buf[std::size_t(i + k + len / 2)] * wk;
          buf[std::size_t(i + k)] = a + b;
          buf[std::size_t(i + k + len / 2)] = a - b;
        }
      }
    }
    // The lower 1024 bins fall 32 to a band, so bin 100 lands in band 3.
    for (int k = 0; k < N / 2; ++k) e[std::size_t(k * 32 / (N / 2))] += std::norm(buf[std::size_t(k)]);
  }
  return e;
}

TEST(AacdecReferencePns, NoiseSubstitutionBandEnergiesWithinOneDecibel) {
  const std::string dir = test::scratch_dir("pns");
  const std::string wav = dir + "/in.wav", enc = dir + "/in.aac", ref = dir + "/ref.f32";
  ASSERT_EQ(run("sox -R -n -r 44100 -c 1 -b 16 " + wav + " synth 4 whitenoise gain -3 2>/dev/null"), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 1 -b:a 32k " + enc), 0);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + enc + " -f f32le " + ref), 0);
  const auto ours = test::decode_stream(test::read_file(enc), AACDEC_TRANSPORT_ADTS);
  const auto rf = test::read_f32(ref);
  std::vector<double> a(ours.pcm.begin(), ours.pcm.end()), b(rf.size());
  for (std::size_t i = 0; i < rf.size(); ++i) b[i] = rf[i] * 32768.0;
  const auto ea = band_energies(a), eb = band_energies(b);
  const double top = *std::max_element(eb.begin(), eb.end());
  int checked = 0;
  for (std::size_t k = 0; k < ea.size(); ++k) {
    // The threshold lies 50 dB below the strongest reference band.
    if (eb[k] < top * 1e-5) continue;  // bands the encoder left empty
    // One decibel either way allows an energy ratio from about 0.79 to 1.26.
    EXPECT_NEAR(10 * std::log10(ea[k] / eb[k]), 0.0, 1.0) << "band " << k;
    ++checked;
  }
  // Keeps the test from passing when nearly all bands were skipped.
  EXPECT_GT(checked, 8);
  run("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace codec
