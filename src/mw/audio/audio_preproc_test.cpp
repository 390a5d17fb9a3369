// Input pre-processing stages on hand-made capture buffers: the gain and doubling arithmetic, the
// voice filter's DC gain and stop band, the level measurement's weights and saturation, the gain
// control and noise gate steps, and the sample-count adjustment's merge and insert positions.
#include "src/mw/audio/audio_preproc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Capture frames (two words, sample in the low half) with a marker in the upper half.
std::vector<uint32_t> frames(std::size_t n, auto left, auto right) {
  std::vector<uint32_t> v(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    v[2 * i] = 0xa5a50000u | uint16_t(int16_t(left(i)));
    v[2 * i + 1] = 0x5a5a0000u | uint16_t(int16_t(right(i)));
  }
  return v;
}
int16_t lo(uint32_t w) { return int16_t(w & 0xffff); }

void slots(uint32_t* in, uint32_t* out) {
  audio_preproc_t& p = audio_preproc();
  audio_preproc_init();
  audio_preproc_adjust_init();
  p.in = in;
  p.out = out;
}

TEST(AudioPreproc, GainAndDoubleArithmetic) {
  struct {
    const char* what;
    void (*stage)();
    uint16_t gain;
    int16_t in, out;
  } const cases[] = {
      {"full gain on full scale", audio_preproc_gain, 32767, 32767, 32766},
      {"half gain", audio_preproc_gain, 16384, 32767, 16383},
      {"half gain negative", audio_preproc_gain, 16384, -32768, -16384},
      {"negative gain saturates", audio_preproc_gain, 0x8000, -32768, 32767},
      {"zero gain", audio_preproc_gain, 0, 12345, 0},
      {"double", audio_preproc_double, 0, 1000, 2000},
      {"double saturates up", audio_preproc_double, 0, 20000, 32767},
      {"double saturates down", audio_preproc_double, 0, -20000, -32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = frames(4, [&](auto) { return c.in; }, [&](auto) { return c.in; });
    slots(buf.data(), buf.data());
    audio_preproc().gain = c.gain;
    audio_preproc().count = 6;  // three frames: the fourth stays as it was
    c.stage();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(lo(buf[i]), c.out) << i;
    EXPECT_EQ(lo(buf[6]), c.in);
    EXPECT_EQ(buf[0] >> 16, 0xa5a5u);
    EXPECT_EQ(buf[1] >> 16, 0x5a5au);
  }
}

TEST(AudioPreproc, VoiceFilterPassesSpeechAndStopsHighBand) {
  // Constant input settles at the DC gain; a 1 kHz tone passes, 12 kHz is stopped; the left
  // channel alone goes to both.
  auto level = [](double hz, int settle_at) {
    const std::size_t n = 4096;
    auto in = frames(
        n, [&](std::size_t i) { return hz == 0 ? 1000.0 : std::lround(10000 * std::sin(2 * M_PI * hz * double(i) / 48000)); },
        [](auto) { return -7777; });
    std::vector<uint32_t> out(in.size());
    slots(in.data(), out.data());
    audio_preproc_filter_init();
    audio_preproc().count = uint16_t(n);
    audio_preproc_filter();
    EXPECT_EQ(audio_preproc().in_frames, n);
    double peak = 0;
    for (std::size_t i = std::size_t(settle_at); i < n; ++i) {
      EXPECT_EQ(lo(out[2 * i]), lo(out[2 * i + 1])) << i;
      peak = std::max(peak, std::abs(double(lo(out[2 * i]))));
    }
    return peak;
  };
  EXPECT_EQ(level(0, 64), 1006);
  EXPECT_NEAR(level(1000, 64), 10000, 300);
  EXPECT_LT(level(12000, 64), 10000 * 0.01);
}

TEST(AudioPreproc, FilterKeepsItsHistoryAcrossCalls) {
  // Two half buffers give what one whole buffer gives: the delay line carries over.
  const std::size_t n = 256;
  auto in = frames(n, [](std::size_t i) { return int((i * 7919) % 20001) - 10000; }, [](auto) { return 0; });
  std::vector<uint32_t> whole(in.size()), halves(in.size());
  slots(in.data(), whole.data());
  audio_preproc_filter_init();
  audio_preproc().count = uint16_t(n);
  audio_preproc_filter();
  audio_preproc_filter_init();
  audio_preproc().count = uint16_t(n / 2);
  audio_preproc().out = halves.data();
  audio_preproc_filter();
  audio_preproc().in = in.data() + n;
  audio_preproc().out = halves.data() + n;
  audio_preproc_filter();
  EXPECT_EQ(whole, halves);
}

TEST(AudioPreproc, MeasurementWeightsAndSaturation) {
  struct {
    const char* what;
    void (*stage)();
    audio_level_t& (*rec)();
    uint32_t blocks;
    int16_t left, right;
    uint32_t left_power, left_peak, right_power, right_peak;
  } const cases[] = {
      // 1000: square 2e6, 512 x (2e6 >> 9) = 1999872 per block; weight 32767 then doubled.
      {"one block", audio_preproc_measure, audio_preproc_level, 1, 1000, -100, 2 * ((1999872ull * 32767) >> 16), 2000000,
       2 * ((512ull * (20000 >> 9) * 32767) >> 16), 20000},
      // Two blocks at weight 16384 sum to the same power.
      {"two blocks", audio_preproc_measure, audio_preproc_level, 2, 1000, 0, 2 * 2 * ((1999872ull * 16384) >> 16), 2000000, 0, 0},
      // Full scale: the square of -32768 saturates.
      {"saturating", audio_preproc_measure, audio_preproc_level, 1, -32768, 32767, 2 * ((512ull * (0x7fffffffull >> 9) * 32767) >> 16), 0x7fffffffu,
       2 * ((512ull * ((2ull * 32767 * 32767) >> 9) * 32767) >> 16), 2ull * 32767 * 32767},
      {"plain: no doubling", audio_preproc_measure_plain, audio_preproc_level_plain, 1, 1000, 0, (1999872ull * 32767) >> 16,
       2000000, 0, 0},
      {"plain: no saturation", audio_preproc_measure_plain, audio_preproc_level_plain, 4, -32768, 0,
       4 * ((512ull * (0x7fffffffull >> 9) * 4096) >> 16), 0x7fffffffu, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = frames(c.blocks * 512, [&](auto) { return c.left; }, [&](auto) { return c.right; });
    audio_level_t& r = c.rec();
    r = audio_level_t{c.blocks, buf.data(), 2, 1, 99, 99, 99, 99};
    c.stage();
    EXPECT_EQ(r.left_power, c.left_power);
    EXPECT_EQ(r.left_peak, c.left_peak);
    EXPECT_EQ(r.right_power, c.right_power);
    EXPECT_EQ(r.right_peak, c.right_peak);
  }
  // Nine blocks and more take the weight of eight; no blocks measure nothing.
  auto buf = frames(9 * 512, [](auto) { return 1000; }, [](auto) { return 0; });
  audio_level_t& r = audio_preproc_level();
  r = audio_level_t{9, buf.data(), 2, 1, 0, 0, 0, 0};
  audio_preproc_measure();
  EXPECT_EQ(r.left_power, 9 * 2 * ((1999872ull * 256) >> 16));
  r.blocks = 0;
  audio_preproc_measure();
  EXPECT_EQ(r.left_power, 0u);
}

// A sine measured over 1 to 4 blocks reads its level in whole dB below full scale whatever the
// block count's weight; silence and a full-scale square read the ends of the range.
TEST(AudioPreproc, MeasuredPowerInDecibelsBelowFullScale) {
  struct {
    double dbfs;
    uint32_t blocks;
    int32_t down;
  } const cases[] = {
      {0, 1, 0}, {-3, 2, 3}, {-20, 1, 20}, {-20, 2, 20}, {-20, 3, 20}, {-20, 4, 20},
      {-40, 2, 40}, {-46.4, 2, 46}, {-46.6, 4, 47}, {-200, 2, -AUDIO_DBFS_FLOOR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dbfs << " dBFS over " << c.blocks << " blocks");
    const double a = 32767.0 * std::pow(10.0, c.dbfs / 20);
    auto buf = frames(c.blocks * 512, [&](auto i) { return std::lround(a * std::sin(2 * M_PI * 1000.0 * double(i) / 48000)); },
                      [](auto) { return 0; });
    audio_level_t& r = audio_preproc_level();
    r = audio_level_t{c.blocks, buf.data(), 2, 1, 0, 0, 0, 0};
    audio_preproc_measure();
    EXPECT_EQ(audio_preproc_level_db_down(r.left_power, c.blocks), c.down);
    EXPECT_EQ(audio_preproc_level_db_down(r.right_power, c.blocks), -AUDIO_DBFS_FLOOR);
  }
  auto square = frames(1024, [](auto i) { return i & 1 ? -32767 : 32767; }, [](auto) { return 0; });
  audio_level_t& r = audio_preproc_level();
  r = audio_level_t{2, square.data(), 2, 1, 0, 0, 0, 0};
  audio_preproc_measure();
  EXPECT_EQ(audio_preproc_level_db_down(r.left_power, 2), 0);  // +3 dB over a sine: 0 at most
  EXPECT_EQ(audio_preproc_level_db_down(r.left_power, 0), -AUDIO_DBFS_FLOOR);
}

audio_agc_t agc_start() {
  audio_agc_t a{};
  a.up_step = 3, a.down_step = 5, a.hold_reload = 2;
  a.upper = 1000, a.lower = 100, a.noise = 10;
  a.loud_hold = 2, a.quiet_hold = 3, a.gate_floor = 20;
  a.nominal = 40, a.gain = 40, a.gain_min = 22, a.gain_max = 50;
  return a;
}

TEST(AudioPreproc, GainControlStep) {
  struct {
    const char* what;
    uint32_t left, right;  // measured powers
    uint32_t mode;
    uint32_t quiet, hold, gain;
    uint32_t want_gain, want_hold, want_level;
  } const cases[] = {
      {"quiet state reloads the hold", 5000, 5000, 2, 1, 0, 40, 40, 2, 5000},
      {"hold counts down first", 5000, 5000, 2, 0, 2, 40, 40, 1, 5000},
      {"loud: down a step", 5000, 5000, 2, 0, 0, 40, 35, 2, 5000},
      {"loud: not below the limit", 5000, 5000, 2, 0, 0, 25, 22, 2, 5000},
      {"loud: under the limit becomes it", 5000, 5000, 2, 0, 0, 3, 22, 2, 5000},
      {"soft: up a step", 50, 50, 2, 0, 0, 40, 43, 2, 50},
      {"soft: not above the limit", 50, 50, 2, 0, 0, 49, 50, 2, 50},
      {"noise: no change", 10, 10, 2, 0, 0, 40, 40, 2, 10},
      {"at the upper threshold: up toward nominal", 1000, 1000, 2, 0, 0, 30, 33, 2, 1000},
      {"between: not below nominal", 500, 500, 2, 0, 0, 42, 40, 2, 500},
      {"between: up toward nominal", 500, 500, 2, 0, 0, 30, 33, 2, 500},
      {"at the lower threshold: between", 100, 100, 2, 0, 0, 39, 40, 2, 100},
      {"stereo halves saturate", 0xffffffffu, 0xffffffffu, 2, 0, 0, 40, 35, 2, 0xfffffffeu},
      {"mono: the selected left", 5000, 50, 1, 0, 0, 40, 35, 2, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    audio_agc_t& a = audio_preproc_agc_rec();
    a = agc_start();
    a.quiet = c.quiet, a.hold = c.hold, a.gain = c.gain;
    audio_level_t& r = audio_preproc_level();
    r = audio_level_t{};
    r.mode = c.mode, r.select = 1, r.left_power = c.left, r.right_power = c.right;
    audio_preproc_agc();
    EXPECT_EQ(a.gain, c.want_gain);
    EXPECT_EQ(a.hold, c.want_hold);
    EXPECT_EQ(a.last_level, c.want_level);
  }
}

TEST(AudioPreproc, NoiseGateClosesSlowlyAndOpensToNominal) {
  audio_agc_t& a = audio_preproc_agc_rec();
  a = agc_start();
  audio_level_t& r = audio_preproc_level();
  r = audio_level_t{};
  r.mode = 2;
  auto step = [&](uint32_t level) {
    r.left_power = r.right_power = level;
    audio_preproc_gate();
  };
  // Quiet blocks: every third lowers the gain by one, down to the floor.
  for (int i = 0; i < 2; ++i) step(5);
  EXPECT_EQ(a.gain, 40u);
  EXPECT_EQ(a.quiet, 0u);
  step(5);
  EXPECT_EQ(a.gain, 39u);
  EXPECT_EQ(a.quiet, 1u);
  for (int i = 0; i < 3 * 30; ++i) step(5);
  EXPECT_EQ(a.gain, 20u);
  // A loud block resets the quiet count; every second loud block raises by one.
  step(5000);
  EXPECT_EQ(a.gain, 20u);
  step(5000);
  EXPECT_EQ(a.gain, 21u);
  for (int i = 0; i < 2 * 18; ++i) step(5000);
  EXPECT_EQ(a.gain, 39u);
  EXPECT_EQ(a.quiet, 1u);
  step(5000);
  step(5000);
  EXPECT_EQ(a.gain, 40u);
  EXPECT_EQ(a.quiet, 0u);
  // Open again: loud blocks change nothing.
  for (int i = 0; i < 10; ++i) step(5000);
  EXPECT_EQ(a.gain, 40u);
}

// Frames 0..n-1 with both samples 30 x index; room frames in all, the rest marked.
std::vector<uint32_t> ramp(std::size_t n, std::size_t room) {
  auto v = frames(n, [](std::size_t i) { return int(30 * i); }, [](std::size_t i) { return int(30 * i); });
  v.resize(2 * room, 0xdeadbeefu);
  return v;
}
int16_t avg(int a, int b) { return int16_t((int64_t(a) * 32767 + int64_t(b) * 32767) >> 16); }

TEST(AudioPreproc, AdjustMergesAndInsertsAtTheInterval) {
  struct {
    const char* what;
    uint32_t n, m, interval;
    bool in_place;
    uint32_t written;
    // Output left samples at the frames that matter (index, value).
    std::vector<std::pair<uint32_t, int16_t>> want;
  } const cases[] = {
      {"one dropped", 1024, 1023, 128, true, 1023, {{0, 0}, {1, avg(30, 60)}, {2, 90}, {129, 3900}, {1022, 30690}}},
      {"two dropped", 1024, 1022, 128, false, 1022,
       {{0, 0}, {1, avg(30, 60)}, {128, 3870}, {129, avg(3900, 3930)}, {130, 3960}, {1021, 30690}}},
      {"one inserted", 1023, 1024, 128, true, 1024, {{0, 0}, {1020, 30600}, {1021, 30630}, {1022, avg(30630, 30660)}, {1023, 30660}}},
      {"two inserted", 1023, 1025, 128, false, 1025,
       {{0, 0}, {893, 26790}, {894, avg(26790, 26820)}, {895, 26820}, {1023, avg(30630, 30660)}, {1024, 30660}}},
      {"equal, other buffer", 8, 8, 4, false, 8, {{0, 0}, {7, 210}}},
      // More than the interval allows: only what fits is done, nothing past the buffer.
      {"too many dropped", 8, 2, 4, true, 6, {{0, 0}, {1, avg(30, 60)}, {4, 150}, {5, avg(180, 210)}}},
      {"too many inserted", 8, 20, 4, false, 10, {{0, 0}, {3, avg(60, 90)}, {4, 90}, {8, avg(180, 210)}, {9, 210}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = ramp(c.n, std::max(c.n, c.m) + 4);
    std::vector<uint32_t> other(in.size(), 0xdeadbeefu);
    uint32_t* out = c.in_place ? in.data() : other.data();
    slots(in.data(), out);
    audio_preproc_t& p = audio_preproc();
    p.in_frames = uint16_t(c.n);
    p.count = uint16_t(c.m);
    p.interval = c.interval;
    audio_preproc_adjust();
    ASSERT_EQ(p.out_count, c.written);
    for (auto [i, v] : c.want) EXPECT_EQ(lo(out[2 * i]), v) << "frame " << i;
    // Both channels alike, frames in order, nothing written past the output.
    for (uint32_t i = 0; i < c.written; ++i) {
      EXPECT_EQ(lo(out[2 * i + 1]), lo(out[2 * i])) << i;
      if (i > 0) {
        EXPECT_GE(lo(out[2 * i]), lo(out[2 * i - 2])) << i;
      }
    }
    if (!c.in_place) {
      EXPECT_EQ(out[2 * c.written], 0xdeadbeefu);
    }
  }
}

}  // namespace
