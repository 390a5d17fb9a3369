// The missing-harmonics detector on quotas made by hand: the three thresholds of one estimate
// with their guides, one sine for a line seen from both sides of a band edge, the flags of a
// tone over a run of frames (guide, transient, release) and the envelope compensation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "src/codec/sbrenc/sbrenc.h"

namespace codec {
namespace sbrenc_harmonics_test {

constexpr int32_t q11(double v) { return int32_t(v * 2048 + 0.5); }
constexpr double k_low_guide = 0xa14 / 2048.0;  // 1.26, the lowest threshold

// Five high-resolution bands over QMF channels 20..31: three of three channels, one of a single
// channel, one of two; channel k transposed from channel k - 16.
constexpr std::array<uint8_t, 6> k_borders = {20, 23, 26, 29, 30, 32};
constexpr int k_bands = 5;

struct fixture {
  int32_t quota[64];
  int8_t patch[64];
  fixture() {
    // A noise-like floor: small quotas that differ from channel to channel.
    for (int k = 0; k < 64; ++k) quota[k] = q11(0.04 + 0.01 * (k % 3));
    for (int k = 0; k < 64; ++k) patch[k] = k >= 20 && k < 32 ? int8_t(k - 16) : int8_t(-1);
  }
  void set(int k0, std::initializer_list<double> v) {
    for (double x : v) quota[k0++] = q11(x);
  }
  // The per-band values one estimate is judged by.
  void measures(int32_t* td, int32_t* sfm_o, int32_t* sfm_s) const {
    for (int i = 0; i < k_bands; ++i) {
      const int k0 = k_borders[std::size_t(i)], k1 = k_borders[std::size_t(i) + 1];
      td[i] = aacenc_sbr_mh_tonal_diff(quota, patch, k0, k1);
      sfm_o[i] = k1 - k0 >= 2 ? aacenc_sbr_mh_flatness(quota, nullptr, k0, k1) : 0;
      sfm_s[i] = k1 - k0 >= 2 ? aacenc_sbr_mh_flatness(quota, patch, k0, k1) : 0;
    }
  }
};

TEST(SbrencHarmonics, FlatnessOfEqualAndOfPeakedQuotas) {
  const int32_t flat[4] = {q11(2), q11(2), q11(2), q11(2)};
  EXPECT_EQ(aacenc_sbr_mh_flatness(flat, nullptr, 0, 4), 0x7fffffff);
  // One strong line over three weak ones: the geometric mean lies far below the arithmetic one.
  const int32_t peaked[4] = {q11(40), q11(0.05), q11(0.05), q11(0.05)};
  EXPECT_LT(aacenc_sbr_mh_flatness(peaked, nullptr, 0, 4), 0x0cccccd0);
  // Values within a factor of two stay above 0.3.
  const int32_t spread[4] = {q11(0.05), q11(0.1), q11(0.07), q11(0.06)};
  EXPECT_GT(aacenc_sbr_mh_flatness(spread, nullptr, 0, 4), 0x26666666);
}

struct rule_case {
  const char* name;
  int band;
  int channel;                           // first channel the values below are written to
  std::vector<double> input, source;     // quotas of the band's channels and of their sources
  double guide_td, guide_orig;           // the band's guide before the estimate
  bool detected;
  double next_td, next_orig;             // the guide after it (0 none)
};

TEST(SbrencHarmonics, ThresholdsOfOneEstimate) {
  const rule_case cases[] = {
      // (a) without guide: a tonal difference above 20; it becomes the guide.
      // (The transposed band here is neither flat nor above 1.0, so (c) stays out.)
      {"a_new_line", 0, 20, {30, 0.05, 0.05}, {0.01, 0.9, 0.01}, 0, 0, true, 30, 0},
      {"a_below_20", 0, 20, {12, 10, 11}, {0.01, 0.9, 0.01}, 0, 0, false, 0, 0},
      // The same band with a guide of 30: half of it, 15, is the threshold.
      {"a_held_by_guide", 0, 20, {16, 14, 15}, {0.01, 0.9, 0.01}, 30, 0, true, 16, 0},
      // A held band whose line is gone keeps the lowest guide (1.26) for one more look ...
      {"a_guide_falls", 0, 20, {1.1, 1, 1}, {0.01, 0.9, 0.01}, 30, 0, false, k_low_guide, 0},
      // ... with which a weak line still counts.
      {"a_lowest_guide", 0, 20, {2, 1.5, 1.5}, {0.01, 0.9, 0.01}, k_low_guide, 0, true, 2, 0},
      // (b) 0.3 of the input guide, 12 here, is passed by one channel, which becomes the guide.
      {"b_input_guide", 1, 23, {0.05, 13, 0.05}, {3, 2, 2.5}, 0, 40, true, 0, 13},
      // ... but never above 15.
      {"b_limited_to_15", 1, 23, {0.05, 14.5, 0.05}, {3, 2, 2.5}, 0, 100, false, 0, 100},
      // (c) a strong line in a peaked band over a flat transposed band, below the 20 of (a).
      {"c_new_tone", 0, 20, {18, 0.05, 0.05}, {0.05, 0.06, 0.04}, 0, 0, true, 18, 18},
      // The same line with a line at its source: neither the difference nor the flatness tells.
      {"c_tone_in_source", 0, 20, {30, 0.05, 0.05}, {25, 0.05, 0.05}, 0, 0, false, 0, 0},
      // A flat input band (every channel tonal) is no new line for (c).
      {"c_flat_input", 0, 20, {18, 17, 16}, {0.05, 0.06, 0.04}, 0, 0, false, 0, 0},
      // A one-channel band (channel 29): its neighbours' input must be noise-like.
      {"single_quiet_sides", 3, 29, {18}, {0.05}, 0, 0, true, 18, 18},
      {"single_tonal_side", 3, 28, {0.5, 18}, {0.05, 0.05}, 0, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    for (std::size_t j = 0; j < c.input.size(); ++j) f.quota[c.channel + int(j)] = q11(c.input[j]);
    for (std::size_t j = 0; j < c.source.size(); ++j) f.quota[c.channel - 16 + int(j)] = q11(c.source[j]);
    int32_t td[k_bands], so[k_bands], ss[k_bands];
    f.measures(td, so, ss);
    aacenc_sbr_mh_guide_t g{};
    g.tonal_diff[c.band] = q11(c.guide_td);
    g.orig[c.band] = q11(c.guide_orig);
    uint8_t det[k_bands] = {};
    aacenc_sbr_mh_frame(&g, det, f.quota, f.patch, k_borders.data(), k_bands, td, so, ss);
    EXPECT_EQ(det[c.band], c.detected ? 1 : 0);
    EXPECT_EQ(g.detect[c.band], det[c.band]);
    EXPECT_EQ(g.tonal_diff[c.band], q11(c.next_td));
    EXPECT_EQ(g.orig[c.band], q11(c.next_orig));
    // The noise-like bands around it find nothing.
    for (int i = 0; i < k_bands; ++i) {
      if (i != c.band) {
        EXPECT_EQ(det[i], 0) << "band " << i;
      }
    }
  }
}

TEST(SbrencHarmonics, TouchingPeaksKeepOneDetection) {
  struct touch_case {
    const char* name;
    int peak0, peak1;        // strongest channels of bands 0 and 1
    double q0, q1;
    std::array<uint8_t, 2> held;  // detected by the estimate before
    uint8_t keep0, keep1;
  };
  const touch_case cases[] = {
      {"touching_lower_stronger", 22, 23, 40, 25, {0, 0}, 1, 0},
      {"touching_upper_stronger", 22, 23, 25, 40, {0, 0}, 0, 1},
      {"both_held_stronger_wins", 22, 23, 25, 40, {1, 1}, 0, 1},
      // A line that was held in one band stays there when it leans over the edge.
      {"held_below_stays", 22, 23, 25, 26, {1, 0}, 1, 0},
      {"held_above_stays", 22, 23, 26, 25, {0, 1}, 0, 1},
      {"apart", 21, 23, 40, 25, {0, 0}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    f.quota[c.peak0] = q11(c.q0);
    f.quota[c.peak1] = q11(c.q1);
    int32_t td[k_bands], so[k_bands], ss[k_bands];
    f.measures(td, so, ss);
    aacenc_sbr_mh_guide_t g{};
    uint8_t det[k_bands] = {};
    aacenc_sbr_mh_frame(&g, det, f.quota, f.patch, k_borders.data(), k_bands, td, so, ss);
    ASSERT_EQ(det[0] + det[1], 2);
    uint8_t held[k_bands] = {c.held[0], c.held[1]};
    aacenc_sbr_mh_adjacent(&g, det, held, f.quota, k_borders.data(), k_bands);
    EXPECT_EQ(det[0], c.keep0);
    EXPECT_EQ(det[1], c.keep1);
    // The dropped band leaves no guide behind.
    for (int i = 0; i < 2; ++i) {
      if (!det[i]) {
        EXPECT_EQ(g.detect[i] | g.tonal_diff[i] | g.orig[i], 0) << i;
      }
    }
  }
}

// The detector over a run of frames; per frame the quota of a line in band 1 (channel 24) in each
// estimate (0 none) and the transient slot.
struct run_frame {
  std::array<double, sbrenc_mh_est> line;
  int transient;
  uint8_t flag;         // band 1's sinusoid flag
  double guide;         // band 1's tonal-difference guide after the frame (0 none)
};

std::vector<uint8_t> run_detector(const std::vector<run_frame>& frames) {
  aacenc_sbr_mh_t mh;
  aacenc_sbr_mh_create(&mh, k_bands);
  sbrenc_grid_t grid{};
  grid.num_env = 1;
  grid.border[1] = 16;
  int32_t carry[64];
  fixture base;
  std::copy(base.quota, base.quota + 64, carry);
  std::vector<uint8_t> out;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const auto& fr = frames[n];
    int32_t q[sbrenc_mh_hist][64];
    std::copy(carry, carry + 64, q[0]);
    for (int e = 0; e < sbrenc_mh_est; ++e) {
      std::copy(base.quota, base.quota + 64, q[sbrenc_mh_carry + e]);
      if (fr.line[std::size_t(e)] > 0) q[sbrenc_mh_carry + e][24] = q11(fr.line[std::size_t(e)]);
    }
    std::copy(q[sbrenc_mh_hist - 1], q[sbrenc_mh_hist - 1] + 64, carry);
    uint8_t any = 0, flags[sbr_max_bands] = {};
    int8_t comp[sbr_max_bands] = {};
    aacenc_sbr_mh_detect(&mh, &any, flags, k_borders.data(), k_bands, comp, grid, fr.transient, q, base.patch);
    out.push_back(flags[1]);
    EXPECT_EQ(any, flags[1]) << "frame " << n;
    EXPECT_EQ(flags[1], fr.flag) << "frame " << n;
    EXPECT_EQ(mh.guide.tonal_diff[1], q11(fr.guide)) << "frame " << n;
  }
  return out;
}

TEST(SbrencHarmonics, FlagsFollowTheGuideAcrossFrames) {
  SCOPED_TRACE("steady tone without transient");
  // Found in the first frame (its guide set), flagged from the next one on, held while it
  // weakens to half its level (the guide halves the threshold); the frame it stops in keeps the
  // lowest guide (1.26), the next frame none.
  run_detector({{{0, 0}, -1, 0, 0},
                {{30, 30}, -1, 0, 30},
                {{30, 30}, -1, 1, 30},
                {{30, 16}, -1, 1, 16},
                {{9, 0}, -1, 1, k_low_guide},
                {{0, 0}, -1, 0, 0},
                {{0, 0}, -1, 0, 0}});
}

TEST(SbrencHarmonics, NewToneByFlatnessAlone) {
  SCOPED_TRACE("a line of 18 over a noise-like transposed band, below the 20 of the difference rule");
  // Found by the flatness rule in the first frame, then held by the guides it set (9, 5.4).
  run_detector({{{0, 0}, -1, 0, 0},
                {{18, 18}, -1, 0, 18},
                {{18, 18}, -1, 1, 18},
                {{10, 10}, -1, 1, 10},
                {{0, 0}, -1, 0, 0}});
}

TEST(SbrencHarmonics, TransientsOpenNewFlags) {
  {
    SCOPED_TRACE("attack inside the frame");
    run_detector({{{0, 0}, -1, 0, 0}, {{0, 30}, 9, 1, 30}, {{30, 30}, -1, 1, 30}});
  }
  {
    SCOPED_TRACE("attack in the last four slots: the next frame opens from the estimate holding it");
    run_detector({{{0, 0}, -1, 0, 0}, {{0, 30}, 13, 0, 30}, {{0, 0}, -1, 1, k_low_guide}, {{0, 0}, -1, 0, 0}});
  }
  {
    SCOPED_TRACE("a one-frame tone is not flagged after it");
    run_detector({{{0, 0}, -1, 0, 0}, {{30, 30}, -1, 0, 30}, {{0, 0}, -1, 0, 0}});
  }
}

// A line that moves from the top channel of band 1 (25) to the bottom channel of band 2 (26)
// between the two estimates of a frame: each estimate finds it in one band only, and the frame
// flags one of them.
TEST(SbrencHarmonics, LineCrossingAnEdgeInAFrameIsFlaggedOnce) {
  struct cross_case {
    const char* name;
    double first, second;  // the line's quota in each estimate
    uint8_t band1, band2;
  };
  const cross_case cases[] = {
      {"equal", 30, 30, 1, 0},
      {"stronger_above", 30, 60, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aacenc_sbr_mh_t mh;
    aacenc_sbr_mh_create(&mh, k_bands);
    sbrenc_grid_t grid{};
    grid.num_env = 1;
    grid.border[1] = 16;
    fixture f;
    int32_t q[sbrenc_mh_hist][64];
    for (auto& row : q) std::copy(f.quota, f.quota + 64, row);
    q[sbrenc_mh_carry][25] = q11(c.first);
    q[sbrenc_mh_carry + 1][26] = q11(c.second);
    uint8_t any = 0, flags[sbr_max_bands] = {};
    int8_t comp[sbr_max_bands] = {};
    // An attack at the frame's start: both estimates count at once.
    aacenc_sbr_mh_detect(&mh, &any, flags, k_borders.data(), k_bands, comp, grid, 0, q, f.patch);
    EXPECT_EQ(flags[1], c.band1);
    EXPECT_EQ(flags[2], c.band2);
  }
}

// A line of 30 on an edge channel of band 1 and its leak across the edge: the neighbour band's
// envelope is lowered (negative below the line, positive above) when the leak is within a tenth
// of the line, by the neighbour's tonal difference in octaves, at most 2 steps.
TEST(SbrencHarmonics, LeakAcrossAnEdgeLowersTheNeighbour) {
  struct comp_case {
    const char* name;
    int line, leak;          // channels
    double leak_quota, leak_source;  // the leak's quota and that of its source channel (0: floor)
    int transient;           // in the first frame the line is there, -1 none
    std::array<int8_t, 3> band0, band2;  // per frame the compensation of bands 0 and 2
  };
  const comp_case cases[] = {
      // Found at an attack: flagged and compensated at once (the leak's tonal difference of 5 is
      // above two octaves: the limit of 2 steps).
      {"below_at_attack", 23, 22, 5, 0, 4, {-2, -2, -2}, {0, 0, 0}},
      {"above_at_attack", 25, 26, 5, 0, 4, {0, 0, 0}, {2, 2, 2}},
      // The same leak over a source of 2: a tonal difference of 2.5, about one octave.
      {"one_step", 23, 22, 5, 2, 4, {-1, -1, -1}, {0, 0, 0}},
      {"weak_leak", 23, 22, 2, 0, 4, {0, 0, 0}, {0, 0, 0}},
      // Without an attack the line is flagged one frame after it is found, and compensated only
      // from the frame after its first flag.
      {"below_without_attack", 23, 22, 5, 0, -1, {0, 0, -2}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aacenc_sbr_mh_t mh;
    aacenc_sbr_mh_create(&mh, k_bands);
    sbrenc_grid_t grid{};
    grid.num_env = 1;
    grid.border[1] = 16;
    fixture f;
    f.quota[c.line] = q11(30);
    f.quota[c.leak] = q11(c.leak_quota);
    if (c.leak_source > 0) f.quota[c.leak - 16] = q11(c.leak_source);
    for (int n = 0; n < 3; ++n) {
      int32_t q[sbrenc_mh_hist][64];
      for (auto& row : q) std::copy(f.quota, f.quota + 64, row);
      uint8_t any = 0, flags[sbr_max_bands] = {};
      int8_t comp[sbr_max_bands] = {};
      aacenc_sbr_mh_detect(&mh, &any, flags, k_borders.data(), k_bands, comp, grid, n == 0 ? c.transient : -1, q,
                           f.patch);
      EXPECT_EQ(comp[0], c.band0[std::size_t(n)]) << "frame " << n;
      EXPECT_EQ(comp[2], c.band2[std::size_t(n)]) << "frame " << n;
      EXPECT_EQ(comp[1], 0) << "frame " << n;
    }
  }
}

// A line held by its input guide whose channel the transposed band carries even more tonally
// (quota ratio below 1.0) comes back from both: its own band is lowered by the ratio in octaves.
TEST(SbrencHarmonics, LineAlsoTransposedLowersItsOwnBand) {
  struct own_case {
    const char* name;
    double source;  // quota of the line's source channel
    int8_t comp;
  };
  const own_case cases[] = {{"half", 26, 1}, {"quarter", 52, 2}, {"untransposed", 0.05, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    aacenc_sbr_mh_t mh;
    aacenc_sbr_mh_create(&mh, k_bands);
    mh.guide.orig[1] = q11(40);  // held: 0.3 of it, 12, is the threshold
    sbrenc_grid_t grid{};
    grid.num_env = 1;
    grid.border[1] = 16;
    fixture f;
    f.quota[24] = q11(13);
    f.quota[24 - 16] = q11(c.source);
    int32_t q[sbrenc_mh_hist][64];
    for (auto& row : q) std::copy(f.quota, f.quota + 64, row);
    uint8_t any = 0, flags[sbr_max_bands] = {};
    int8_t comp[sbr_max_bands] = {};
    aacenc_sbr_mh_detect(&mh, &any, flags, k_borders.data(), k_bands, comp, grid, 2, q, f.patch);
    EXPECT_EQ(flags[1], 1);
    EXPECT_EQ(comp[1], c.comp);
    EXPECT_EQ(comp[0] | comp[2], 0);
  }
}

TEST(SbrencHarmonics, ResetKeepsTheTopBands) {
  aacenc_sbr_mh_t mh;
  aacenc_sbr_mh_create(&mh, 4);
  for (int i = 0; i < 4; ++i) mh.guide.tonal_diff[i] = 100 + i;
  aacenc_sbr_mh_reset(&mh, 6);
  const int32_t grown[6] = {0, 0, 100, 101, 102, 103};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mh.guide.tonal_diff[i], grown[i]) << i;
  aacenc_sbr_mh_reset(&mh, 3);
  const int32_t shrunk[3] = {101, 102, 103};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mh.guide.tonal_diff[i], shrunk[i]) << i;
  EXPECT_EQ(mh.guide.tonal_diff[3], 0);
}

}  // namespace sbrenc_harmonics_test
}  // namespace codec
