// Frames with transient grids (variable borders, mixed frequency resolutions) read the same in
// the external decoders: attacks after quiet stretches decode without errors and without
// anything louder than the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/sbrenc/sbrenc.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace sbrenc_transient_test {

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

// The detector over a run of per-band slot energies, frame by frame as the encoder calls it:
// each call sees the coded frame's 16 slots and 8 beyond (the detector's frame is slots 4..19,
// its look-ahead 20..23). Returns per frame the attack slot (position + 4) or -1.
std::vector<int> detect_run(const std::vector<int64_t>& e, int n_bands) {
  sbrenc_trans_t d{};
  sbrenc_trans_setup(&d, 48000, 1, 24000, 24000, 64 - n_bands, 64);
  std::vector<int> out;
  for (std::size_t f = 0; 16 * f + 24 <= e.size(); ++f) {
    const int p = sbrenc_transient_detect(&d, e.data() + 16 * f, 24);
    out.push_back(p >= 0 ? p + 4 : -1);
  }
  return out;
}

// Band-averaged noise energy around `level` (fixed seed).
std::vector<int64_t> noise_energy(std::size_t n, int64_t level, uint32_t seed) {
  std::vector<int64_t> e(n);
  for (auto& v : e) {
    seed = seed * 1664525u + 1013904223u;
    v = level + int64_t(seed >> 8) % (level / 2 + 1) - level / 4;
  }
  return e;
}

TEST(SbrencTransientDetect, ClicksInNoiseAndNothingInSteadySignals) {
  constexpr int n_bands = 34;
  constexpr std::size_t len = 16 * 12 + 8;
  struct click_case {
    const char* name;
    std::vector<int64_t> e;
    std::vector<int> attacks;  // absolute slots (each in a frame's slots 4..19 of the call)
  };
  std::vector<click_case> cases;
  {
    // Clicks (a jump of 1000 times the noise, decaying over four slots) at several positions,
    // the last one across a frame edge of the detector.
    auto e = noise_energy(len, 5000, 1);
    const std::vector<int> at = {16 * 1 + 6, 16 * 3 + 12, 16 * 5 + 19, 16 * 8 + 4, 16 * 10 + 15};
    for (int a : at)
      for (int i = 0; i < 4; ++i) e[std::size_t(a + i)] += int64_t(5000000) >> (3 * i);
    cases.push_back({"clicks", e, at});
  }
  {
    auto e = noise_energy(len, 100000, 2);
    cases.push_back({"steady noise", e, {}});
  }
  {
    // A tone swelling by 1 dB per slot from near silence to full level and staying there.
    std::vector<int64_t> e(len);
    double v = 300;
    for (auto& x : e) {
      x = int64_t(v);
      v = std::min(v * 1.26, 5e9);
    }
    cases.push_back({"swelling tone", e, {}});
  }
  {
    // A slow fade of noise, 0.5 dB per slot.
    auto e = noise_energy(len, 1000000, 3);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = int64_t(double(e[i]) * std::pow(10.0, -0.05 * double(i)));
    cases.push_back({"slow fade", e, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = detect_run(c.e, n_bands);
    std::vector<int> got;  // absolute slots
    for (std::size_t f = 0; f < found.size(); ++f)
      if (found[f] >= 0) got.push_back(int(16 * f) + found[f]);
    ASSERT_EQ(got.size(), c.attacks.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got[i] - c.attacks[i]), 1) << i;
  }
}

// A rise whose fall the look-ahead does not show (the energy keeps climbing in smaller steps to
// the end of the look-ahead) waits as a candidate and is confirmed at the next frame's start.
TEST(SbrencTransientDetect, PendingCandidateConfirmedInTheNextFrame) {
  auto e = noise_energy(16 * 5 + 8, 5000, 4);
  // Frame 1 of the calls sees slots 16..39: its detector frame is 20..35, look-ahead 36..39.
  // A jump of 600 times the noise at slot 35, then rises of 40 times it (well above the
  // confirmation threshold, below the saturated jump) to the end of the look-ahead.
  for (std::size_t i = 35; i < e.size(); ++i) e[i] += 3000000 + 200000 * int64_t(std::min<std::size_t>(i - 35, 5));
  sbrenc_trans_t d{};
  sbrenc_trans_setup(&d, 48000, 1, 24000, 24000, 30, 64);
  EXPECT_EQ(sbrenc_transient_detect(&d, e.data(), 24), -1);
  EXPECT_EQ(sbrenc_transient_detect(&d, e.data() + 16, 24), -1);
  EXPECT_EQ(d.pending, 1);
  EXPECT_EQ(sbrenc_transient_detect(&d, e.data() + 32, 24), 0);
  EXPECT_EQ(d.pending, 0);
  EXPECT_EQ(d.max, 0);
  // Without the pending candidate the next frame's slots hold no attack of their own.
  sbrenc_trans_t fresh{};
  sbrenc_trans_setup(&fresh, 48000, 1, 24000, 24000, 30, 64);
  sbrenc_transient_detect(&fresh, e.data(), 24);
  sbrenc_transient_detect(&fresh, e.data() + 16, 24);
  fresh.pending = 0;
  EXPECT_EQ(sbrenc_transient_detect(&fresh, e.data() + 32, 24), -1);
}

// The splitter's measure: a high band whose spectrum changes shape between the halves at equal
// energy asks for two envelopes, equal halves (even at different levels) do not; the threshold
// is 7500000 / (frame duration in 0.1 ms - 100)^2 per 24 kbit/s and channel.
TEST(SbrencSplitter, ShapeChangeSplitsAndThresholdFollowsTheBitRate) {
  sbr_freq_t f{};
  f.kx = 32;
  f.k2 = 64;
  auto c = std::make_unique<sbrenc_chan_t>();
  sbrenc_trans_setup(&c->trans, 48000, 1, 24000, 24000, f.kx, f.k2);
  // 2048 x 10000 / 48000 = 426 (0.1 ms): 7500000 / 326^2 = 70.57 %, Q8.
  EXPECT_NEAR(c->trans.split_thr, 70.57 * 256, 2);
  sbrenc_trans_t half{}, stereo{};
  sbrenc_trans_setup(&half, 48000, 1, 48000, 24000, f.kx, f.k2);
  sbrenc_trans_setup(&stereo, 44100, 2, 64000, 24000, f.kx, f.k2);
  EXPECT_NEAR(half.split_thr, c->trans.split_thr / 2, 1);
  // 2048 x 10000 / 44100 = 464: 7500000 / 364^2 = 56.6 %, times 2 x 24000 / 64000.
  EXPECT_NEAR(stereo.split_thr, 56.6 * 0.75 * 256, 3);
  struct shape_case {
    const char* name;
    int first_lo, first_hi, second_lo, second_hi;  // amplitudes in the lower / upper 16 bands
    bool split;
  };
  const shape_case cases[] = {
      {"tilt flips", 40000, 4000, 4000, 40000, true},
      {"equal halves", 20000, 20000, 20000, 20000, false},
      {"same shape, 20 dB down", 40000, 4000, 4000, 400, false},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    for (int l = 0; l < sbrenc_slots; ++l)
      for (int k = 0; k < 64; ++k) {
        const bool first = l < 16, lo = k < 48;
        const int a = first ? (lo ? sc.first_lo : sc.first_hi) : (lo ? sc.second_lo : sc.second_hi);
        c->re[l][k] = a << 8;
        c->im[l][k] = (k & 1 ? -a : a) << 8;
      }
    const int32_t m = sbrenc_spectral_change(c.get(), f);
    EXPECT_EQ(c->trans.split_thr < m, sc.split) << m / 256.0;
    if (!sc.split) {
      EXPECT_LT(m, 256);
    }
  }
}

// Re-initialisation at a new bit rate moves every channel's split threshold with it.
TEST(SbrencSplitter, ReinitRecomputesTheThreshold) {
  sbrenc_config_t cfg;
  ASSERT_EQ(sbrenc_init_config(&cfg, 2, 1024), 0);
  ASSERT_EQ(sbrenc_adjust_config(&cfg, 48000, 2, 22050, 0, 0), 1);
  auto s = std::make_unique<sbrenc_t>();
  int32_t bw = 0;
  ASSERT_EQ(sbrenc_open(s.get(), &cfg, &bw), 0);
  const int32_t at_48k = s->ch[0].trans.split_thr;
  // 2048 x 10000 / 44100 = 464: 7500000 / 364^2 = 56.6 %, times 2 x 24000 / 48000.
  EXPECT_NEAR(at_48k, 56.6 * 256, 3);
  cfg.bit_rate = 96000;
  ASSERT_EQ(sbrenc_reinit(s.get(), &cfg, &bw), 0);
  for (const auto& c : s->ch) EXPECT_NEAR(c.trans.split_thr, at_48k / 2, 1);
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

}  // namespace sbrenc_transient_test
}  // namespace codec
