// AAC encoder: parameter rules, framing, the transform against its definition, and whole
// streams checked by our decoder and by external decoders (ffmpeg, faad).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "src/codec/aacdec/aacdec.h"
#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace aacenc_test {

TEST(AacencParams, CheckTable) {
  struct c { int32_t rate, ch, br, mode, want; };
  // Bit-rate limits are probed one step outside: 28000 passes and 27999 gives 5, 320000 passes and
  // 320001 gives 5. Three channels give 4 in mode 0 but 6 in mode 2, so the verdict 6 takes
  // precedence over 4.
  const c cases[] = {
      {32000, 2, 28000, 1, 0},   {32000, 2, 128000, 1, 0}, {32000, 2, 27999, 1, 5},
      {32000, 2, 128001, 1, 5},  {48000, 1, 64000, 3, 6},  {44100, 2, 64001, 3, 5},
      {96000, 2, 128000, 0, 3},  {48000, 3, 128000, 2, 6}, {48000, 3, 128000, 0, 4},
      {48000, 2, 320000, 0, 0},  {48000, 2, 320001, 0, 5}, {8000, 1, 8000, 0, 0},
      {8000, 1, 7999, 0, 5},
  };
  for (const auto& k : cases)
    EXPECT_EQ(aacenc_check_params(k.rate, k.ch, k.br, k.mode), k.want) << k.rate << " " << k.br;
  // The sizes count uint32_t words, as the stream tests below allocate them. The exact figures pin
  // what a caller has to reserve, so a change to the encoder's state or scratch layout shows up
  // here.
  aacenc_mem_size_t m{};
  ASSERT_EQ(aacenc_get_mem_size(&m, 48000, 2, 128000, 0), 0);
  EXPECT_EQ(m.scratch_a, 1024u);
  EXPECT_EQ(m.scratch_b, 3922u);
  EXPECT_EQ(m.state, 9320u);
  ASSERT_EQ(aacenc_get_mem_size(&m, 48000, 2, 64000, 1), 0);
  EXPECT_EQ(m.scratch_b, 4096u);
  EXPECT_EQ(m.state, 21078u);
  EXPECT_EQ(aacenc_get_mem_size(nullptr, 48000, 2, 64000, 1), 1);
  EXPECT_EQ(aacenc_sf_index(44100), 4);
  // A rate between the listed ones still gets an index: 47000 shares index 3 with 48000. Rate 0
  // gives 15, and in the other direction index 12 has no rate and gives -1.
  EXPECT_EQ(aacenc_sf_index(47000), 3);
  EXPECT_EQ(aacenc_sf_index(0), 15);
  EXPECT_EQ(aacenc_sf_rate(12), -1);
  // The requested bandwidth is kept when the bit rate is high enough. The same 15300 Hz request at
  // 14000 bit/s mono is cut to about 6 kHz.
  EXPECT_EQ(aacenc_core_bandwidth(15300, 128000, 48000, 2, 3), 15300);
  EXPECT_NEAR(aacenc_core_bandwidth(15300, 14000, 24000, 1, 1), 6019, 2);
}

// aacenc_ld4 is log2 of a Q31 fraction in quarter octaves, rounded down: 0x40000000 is 1/2 and
// gives 4 * -1 = -4, 1 is 2^-31 and gives -124, and the largest value lies just under 1, so it
// gives -1 and not 0.
TEST(AacencFixed, DefinedValues) {
  EXPECT_EQ(aacenc_ld4(0x7fffffff), -1);
  EXPECT_EQ(aacenc_ld4(0x40000000), -4);
  EXPECT_EQ(aacenc_ld4(1), -124);
  // 2^0 is 1, which Q31 cannot hold, so the result saturates. At the other end an exponent of -31
  // already yields 0.
  EXPECT_EQ(aacenc_pow2_xy(0, 7), 0x7fffffff);
  EXPECT_EQ(aacenc_pow2_xy(-31 * 7, 7), 0);
  EXPECT_EQ(aacenc_div_q31(0, 5), 0);
  // x / x is 1 and again does not fit Q31, so the check asks for a result above 0x7ff00000, about
  // 0.9995, and not for an exact value.
  const int32_t q = aacenc_div_q31(0x12345678, 0x12345678);
  EXPECT_GT(q, 0x7ff00000);
  EXPECT_NEAR(aacenc_div_q31(1 << 28, 1 << 30) / 2147483648.0, 0.25, 1e-6);
  // Log and power must undo each other. aacenc_ld16 counts in 1/65536 octave, where one unit is a
  // relative change of about 1.06e-5, so a bound of 1e-4 allows an error of some nine units. The
  // second argument 16 asks for 16 fraction bits, hence the factor 65536.
  for (uint64_t x : {1ull, 3ull, 1000ull, 123456789ull, 1ull << 40})
    EXPECT_NEAR(double(aacenc_exp2_16(aacenc_ld16(x), 16)) / (double(x) * 65536.0), 1.0, 1e-4) << x;
}

// Square roots without a floating-point seed: the quadratic seed and three Newton steps reach
// the true value to a few units in the last place over the whole normalised range and beyond.
TEST(AacencFixed, SquareRoots) {
  // The result is half the reciprocal root, so that inputs from 0.25 up to 1 map to outputs from 1
  // down to 0.5. For 0x20000000 the true value is exactly 1.0, one unit too large for Q31, hence
  // the min in the comparison.
  for (int32_t x : {0x20000000, 0x2345678f, 0x40000000, 0x5a827999, 0x7fffffff}) {
    const double want = 0.5 / std::sqrt(x / 2147483648.0) * 2147483648.0;
    EXPECT_NEAR(aacenc_inv_sqrt(x), std::min(want, 2147483647.0), 8.0) << x;
  }
  EXPECT_EQ(aacenc_sqrt(0), 0);
  // Input and output are both Q31, so the integer result is sqrt(x * 2^31); x = 1 gives about
  // 46341. The relative part of the tolerance is some 43 units at full scale, and the 4 added
  // units carry the small inputs.
  for (int32_t x : {1, 2, 3, 1000, 0x12345, 0x40000000, 0x7fffffff}) {
    const double want = std::sqrt(double(x) * 2147483648.0);
    EXPECT_NEAR(aacenc_sqrt(x), want, want * 2e-8 + 4.0) << x;
  }
}

// The set-up tables of the analysis: band counts, Bark scale, thresholds in quiet, spreading
// slopes and the minimum SNR floor of a band with little perceptual entropy.
TEST(AacencPsyConf, TablesByRateAndBandwidth) {
  struct c { int32_t rate, bw; int n_long, n_short, active_long; };
  // An active_long of 0 marks a bandwidth below half the rate, where the test just asks that some
  // bands fall outside it. In the first two rows the bandwidth is half the rate, so the full band
  // count must be active.
  const c cases[] = {{48000, 24000, 49, 14, 49}, {8000, 4000, 40, 15, 40}, {48000, 15300, 49, 14, 0}};
  for (const auto& k : cases) {
    aacenc_psy_conf_t conf;
    ASSERT_EQ(aacenc_psy_conf(k.rate, k.bw, 64000, &conf), 0);
    EXPECT_EQ(conf.bands.n_long, k.n_long);
    EXPECT_EQ(conf.bands.n_short, k.n_short);
    if (k.active_long) EXPECT_EQ(conf.active_long, k.active_long);
    else EXPECT_LT(conf.active_long, k.n_long);
    // The Bark values must rise strictly, since the spreading slopes are worked out from the
    // distance between neighbouring bands.
    for (int b = 1; b < conf.bands.n_long; ++b) EXPECT_GT(conf.bark_long[b], conf.bark_long[b - 1]);
    for (int b = 0; b < conf.active_long; ++b) {
      // In Q31 the two limits are 0.003 and 0.8, about -25 dB and -1 dB.
      EXPECT_GE(conf.min_snr_long[b], 0x624dd3);
      EXPECT_LE(conf.min_snr_long[b], 0x66666680);
    }
  }
  aacenc_psy_conf_t conf;
  // Unlike aacenc_sf_index, the set-up refuses a rate that is not listed exactly.
  EXPECT_EQ(aacenc_psy_conf(47000, 15000, 64000, &conf), 1);
  ASSERT_EQ(aacenc_psy_conf(48000, 24000, 64000, &conf), 0);
  // Top edge of 24 kHz: 13.3 atan(0.00076 f) + 3.5 atan(f / 7500)^2 = 25.8 Bark.
  const double f = 24000, top = 13.3 * std::atan(0.00076 * f) + 3.5 * std::pow(std::atan(f / 7500), 2);
  // One band over the whole spectrum, so its value is the mean of the two edges, in hundredths of
  // a Bark: 25.8 at the top gives about 1290. Doubled and compared with 2580, it may be off by 0.6
  // Bark.
  const int16_t whole[2] = {0, 1024};
  int32_t half_top = 0;
  aacenc_barc_values(48000, 1, whole, 1024, &half_top);  // mean of 0 and the top edge
  EXPECT_NEAR(2 * half_top, top * 100, 60);
  // Band 10 (8 lines near 1 kHz): 0 dB in the table, each line at -68.16 dB of full scale.
  ASSERT_EQ(conf.bands.off_long[11] - conf.bands.off_long[10], 8);
  // Thresholds are logs in 1/65536 octave, so taking away 3 * 65536 divides by 8. The tolerance of
  // 800 units is about 0.04 dB.
  EXPECT_NEAR(double(conf.quiet_long[10]), aacenc_ld16(uint64_t(8 * 329.3)) - 3 * 65536.0, 800);
  // One Bark apart: 15 dB towards higher bands, 30 dB towards lower ones.
  int32_t bark[2] = {500, 600};
  aacenc_spread_t sp{};
  aacenc_spreading_factors(2, bark, 0, 64000, &sp);
  EXPECT_NEAR(10 * std::log10(sp.thr_high[1] / 2147483648.0), -15.0, 0.1);
  EXPECT_NEAR(10 * std::log10(sp.thr_low[0] / 2147483648.0), -30.0, 0.1);
  EXPECT_NEAR(10 * std::log10(sp.en_high[1] / 2147483648.0), -20.0, 0.1);
  // The lowest band has no neighbour below it and the highest none above, so these two factors
  // must be 0.
  EXPECT_EQ(sp.thr_high[0], 0);
  EXPECT_EQ(sp.thr_low[1], 0);
  // A starved band gets the SNR of pe_part 1400: 1 / (2^1.4 - 1.5) clamped to 0.8.
  int32_t snr[1];
  const int16_t off[2] = {0, 1024};
  const int32_t one_bark[1] = {2500};
  aacenc_min_snr(8000, 48000, 1, 1, off, 1024, one_bark, snr);
  EXPECT_EQ(snr[0], 0x66666680);
  aacenc_min_snr(320000, 48000, 1, 1, off, 1024, one_bark, snr);  // pe_part 8400
  // 2^8.4 is about 337.8, so the expected value is 1 / 336.3 = 0.00297. That lies just under the
  // 0.003 that the loop above takes as the lowest value, and the tolerance of 1e-4 covers the
  // difference.
  EXPECT_NEAR(snr[0] / 2147483648.0, 1.0 / (std::exp2(8.4) - 1.5), 1e-4);
}

// Block switching: silence stays long; a click late in a frame makes the next frame start the
// short run, and the two frames after it are short (window 7 carries over); a pair with a common window codes (long, short) and
// (start, stop) short in both channels.
TEST(AacencPsy, AttackDetectionAndPairSync) {
  std::vector<int16_t> frame(1024), click(1024);
  // 1000 / 128 = 7.8, which puts the click in the last of the eight windows.
  click[1000] = 20000;  // window 7
  aacenc_chan_state_t cs{};
  aacenc_block_switch_init(&cs);
  std::string seqs;
  // One state is carried through all seven calls, so their order matters. The third call sees the
  // click and already answers S; the fourth and fifth give E, the sixth P, and the seventh is back
  // at L.
  for (const auto* f : {&frame, &frame, &click, &frame, &frame, &frame, &frame}) {
    aacenc_detect_attack(&cs, f->data(), 1);
    // The letters are indexed by the window sequence code: 0 long, 1 start, 2 eight short, 3 stop.
    seqs += "LSEP"[cs.window_sequence];
  }
  EXPECT_EQ(seqs, "LLSEEPL");  // window 7: short in the following frame too
  // A fresh state, so that the click does not influence the hiss. The signal alternates between -3
  // and 3, the highest frequency there is, at a steady level; even the first call, which follows
  // an empty history, must not take it for an attack.
  aacenc_block_switch_init(&cs);
  std::vector<int16_t> hiss(1024);
  for (std::size_t i = 0; i < hiss.size(); ++i) hiss[i] = int16_t(i % 2 ? 3 : -3);
  for (int k = 0; k < 4; ++k) {
    aacenc_detect_attack(&cs, hiss.data(), 1);
    EXPECT_EQ(cs.window_sequence, ONLY_LONG);
  }
  struct c { int l, r, want; };
  // A start and a stop window have different shapes, and no single long sequence serves both, so
  // that pair becomes short. A start beside a plain long window can be resolved without short
  // windows: both channels take the start.
  for (const auto& k : {c{ONLY_LONG, EIGHT_SHORT, EIGHT_SHORT}, c{LONG_START, LONG_STOP, EIGHT_SHORT},
                        c{LONG_START, ONLY_LONG, LONG_START}, c{ONLY_LONG, ONLY_LONG, ONLY_LONG}}) {
    aacenc_chan_state_t a{}, b{};
    aacenc_block_switch_init(&a);
    aacenc_block_switch_init(&b);
    a.window_sequence = k.l;
    b.window_sequence = k.r;
    b.n_groups = 4;
    // The group lengths add up to the eight short windows. They are set in b alone, so finding
    // them in a afterwards shows that the grouping was taken over from the right channel.
    b.group_len[0] = 1; b.group_len[1] = 3; b.group_len[2] = 3; b.group_len[3] = 1;
    a.peak_prev = 10;
    b.peak_prev = 10;  // a tie: the right channel's grouping
    aacenc_sync_block_switch(&a, &b, 2, 1);
    EXPECT_EQ(a.window_sequence, k.want);
    EXPECT_EQ(b.window_sequence, k.want);
    if (k.want == EIGHT_SHORT) {
      EXPECT_EQ(a.n_groups, 4);
      EXPECT_EQ(a.group_len[1], 3);
    } else {
      // With a long result the four groups of b must not reach a: a long frame has a single group.
      EXPECT_EQ(a.n_groups, 1);
    }
  }
}

// Short windows get their own filter: a click inside a short window has a spectrum that a
// low-order predictor follows closely, so TNS switches on with 3-bit coefficients; silence
// leaves it off.
TEST(AacencTns, ShortWindowFilter) {
  aacenc_band_layout_t b;
  ASSERT_EQ(aacenc_band_table(48000, &b), 0);
  aacenc_tns_conf_t conf;
  ASSERT_EQ(aacenc_tns_conf_short(128000, 48000, 2, b, b.n_short, 1, &conf), 0);
  EXPECT_EQ(conf.max_order, 5);
  EXPECT_EQ(conf.max_band, 14);
  std::vector<int16_t> x(2048);
  // The first short window begins at sample 448 of the 2048, and each one starts 128 later and is
  // 256 long. Window 3 therefore covers 832 to 1087, and the click lies at 892, 60 samples into
  // it.
  x[448 + 3 * 128 + 60] = 20000;  // inside short window 3
  std::vector<int32_t> spec(1024);
  aacenc_mdct(x.data(), spec.data(), EIGHT_SHORT);
  const auto before = spec;
  // The analysis fills t and lpc, and the filter call below takes both, so the two calls must use
  // the same configuration and the same window.
  aacenc_tns_info_t t;
  int64_t lpc[6] = {};
  const int room = aacenc_tns_short_window(conf, spec.data() + 3 * 128, b.off_short, &t, lpc);
  EXPECT_GE(room, 0);
  // Filtering can make lines larger, so the analysis returns how many bits to shift down first.
  // aacenc_mdct gives one exponent for all eight windows, which is why the whole frame is shifted
  // and not just window 3.
  for (auto& v : spec) v >>= room;
  aacenc_tns_short_filter(conf, spec.data() + 3 * 128, b.off_short, t, lpc);
  // The value is widened first because abs of INT32_MIN does not fit 32 bits; that is also the one
  // int32_t value that fails this bound.
  for (int k = 384; k < 512; ++k) EXPECT_LT(std::abs(int64_t(spec[std::size_t(k)])), int64_t(1) << 31);
  EXPECT_EQ(t.n_filt, 1);
  EXPECT_EQ(t.coef_res, 0);
  EXPECT_GT(t.order, 0);
  EXPECT_LE(t.order, 5);
  // The filter length counts bands, from the configured start band up to band 14, the end of the
  // short spectrum at this rate.
  EXPECT_EQ(t.length, 14 - conf.start_band);
  // A signed three-bit index runs from -4 to 3.
  for (int i = 0; i < t.order; ++i) {
    EXPECT_GE(t.index[i], -4);
    EXPECT_LE(t.index[i], 3);
  }
  EXPECT_NE(std::vector<int32_t>(spec.begin() + 384, spec.begin() + 512),
            std::vector<int32_t>(before.begin() + 384, before.begin() + 512));
  // With no energy there is nothing to predict: no filter is set and no headroom is asked for.
  std::vector<int32_t> zero(128);
  EXPECT_EQ(aacenc_tns_short_window(conf, zero.data(), b.off_short, &t, lpc), 0);
  EXPECT_EQ(t.n_filt, 0);
}

// The FFT equals DFT / n for every supported size (radix-4 and radix-8 first stages), and
// refuses the others.
TEST(AacencFft, MatchesDftOverN) {
  // Real and imaginary parts alternate, so n points take 2n integers. 512 and 64 are the lengths
  // of the encoder's long and short rotation tables.
  for (int n : {4, 8, 16, 32, 64, 128, 512}) {
    std::vector<int32_t> in(size_t(2 * n)), out(size_t(2 * n));
    uint32_t s = uint32_t(n);
    // The generator is seeded with n, so a failing size can be repeated. The shift by one keeps
    // the input within half of full scale.
    for (auto& v : in) { s = s * 1103515245u + 12345u; v = int32_t(s) >> 1; }
    ASSERT_EQ(aacenc_fft(in.data(), out.data(), n), 0) << n;
    double err = 0, ref_e = 0;
    for (int k = 0; k < n; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < n; ++j)
        acc += std::complex<double>(in[size_t(2 * j)], in[size_t(2 * j + 1)]) *
               std::polar(1.0, -2 * std::numbers::pi * j * k / n);
      // The reference is divided by n because the transform under test scales its output down by
      // n.
      acc /= n;
      const std::complex<double> got(out[size_t(2 * k)], out[size_t(2 * k + 1)]);
      err += std::norm(acc - got);
      ref_e += std::norm(acc);
    }
    EXPECT_LT(10 * std::log10(err / ref_e), -75) << n;
  }
  // The refusal has to come before any data is touched: each half of buf holds 512 complex values,
  // fewer than a transform of 1024 points would use. 256 is refused too, although it is a power of
  // two between two supported sizes.
  std::vector<int32_t> buf(2048);
  for (int n : {2, 256, 1024, 100}) EXPECT_EQ(aacenc_fft(buf.data(), buf.data() + 1024, n), 1) << n;
}

// The transform equals its definition, X(k) = 2 sum z(n) cos(2 pi / N (n + n0)(k + 1/2)), in the
// standard's spectral units, for the long and the short windows.
TEST(AacencMdct, MatchesDefinition) {
  const auto& t = aacenc_tables();
  std::vector<int16_t> x(2048);
  uint32_t s = 7;
  // The upper bits are used because the low bits of such a generator repeat after short periods.
  // The subtraction wraps in unsigned arithmetic, and the narrowing to int16_t brings it back to
  // -10000 to 9999.
  for (auto& v : x) { s = s * 1103515245u + 12345u; v = int16_t((s >> 16) % 20000 - 10000); }
  std::vector<int32_t> spec(1024);
  for (int seq : {ONLY_LONG, EIGHT_SHORT}) {
    // The spectrum is block floating point: one returned exponent applies to the whole frame, and
    // a line's value is spec times 2^exp.
    const int exp = aacenc_mdct(x.data(), spec.data(), seq);
    double err = 0, ref_e = 0;
    const int N = seq == EIGHT_SHORT ? 256 : 2048;
    for (int w = 0; w < (seq == EIGHT_SHORT ? 8 : 1); ++w) {
      // Short windows start at 448 and advance by 128, while a long window takes the 2048 samples
      // from the beginning.
      const int base = seq == EIGHT_SHORT ? 448 + 128 * w : 0;
      // Every third line is enough to show an error and keeps the direct sum, N products for each
      // line, short.
      for (int k = 0; k < N / 2; k += 3) {
        double acc = 0;
        for (int n = 0; n < N; ++n) {
          double win;
          // The reference uses the encoder's own rounded tables, read backwards for the falling
          // half, so window rounding does not count as an error of the transform.
          if (seq == EIGHT_SHORT) win = (n < 128 ? t.sine_short[n] : t.sine_short[255 - n]) / 32768.0;
          else win = (n < 1024 ? t.kbd_long[n] : t.kbd_long[2047 - n]) / 32768.0;
          acc += x[std::size_t(base + n)] * win *
                 std::cos(2 * std::numbers::pi / N * (n + N / 4.0 + 0.5) * (k + 0.5));
        }
        const double ref = 2 * acc;
        const double got = spec[std::size_t(w * N / 2 + k)] * std::ldexp(1.0, exp);
        err += (ref - got) * (ref - got);
        ref_e += ref * ref;
      }
    }
    EXPECT_LT(10 * std::log10(err / ref_e), -80) << seq;
  }
}

// The steps share one state and must run in order. Thresholds are logs in 1/65536 octave, so
// doubling adds 65536: 100000 allows at most 165536. A hundredth is 6.644 octaves less, 900000 -
// 435411 = 464589. The next step gives 464589 + 65536 = 530125, which shows that the limited
// result is remembered and not the input.
TEST(AacencPsy, PreEchoControl) {
  aacenc_chan_state_t cs{};
  aacenc_psy_out_channel_t po;
  po.sfb_cnt = 3;
  struct step { int seq; int32_t in[3]; int32_t want[3]; };
  const step steps[] = {
      {ONLY_LONG, {100000, 100000, 100000}, {100000, 100000, 100000}},   // nothing kept yet
      {ONLY_LONG, {300000, 150000, -50000}, {165536, 150000, -50000}},   // at most doubled
      {ONLY_LONG, {900000, 900000, 900000}, {464589, 464589, 464589}},   // never below 1/100
      {LONG_START, {900000, 900000, 900000}, {530125, 530125, 530125}},
      {ONLY_LONG, {900000, 900000, 900000}, {900000, 900000, 900000}},   // a start frame resets
      {ONLY_LONG, {100000, 100000, 100000}, {100000, 100000, 100000}},
      {LONG_STOP, {900000, 900000, 900000}, {900000, 900000, 900000}},   // after short frames
  };
  for (const auto& st : steps) {
    po.window_sequence = st.seq;
    std::copy(std::begin(st.in), std::end(st.in), po.thr);
    aacenc_pre_echo_control(&cs, &po);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(po.thr[b], st.want[b]) << st.seq << " " << b;
  }
}

// Returning 1 here does not leave the transport unusable: the frame that follows is written with
// the 7-byte header, 56 bits, instead of the 9 bytes a CRC would need.
TEST(AacencFraming, AdtsLengthAndCrcRequest) {
  aacenc_transport_t tp{};
  aacenc_adts_cfg_t c{1, 0, 1, 3, 0, 2, 0, 0};
  // A header that would announce a CRC nobody fills goes out unprotected.
  EXPECT_EQ(aacenc_tp_init_adts(&tp, &c), 1);
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  aacenc_out_t o{buf.data(), 0, 0, 0};
  ASSERT_EQ(aacenc_tp_begin_frame(&tp, &o), 0);
  EXPECT_EQ(o.start_bit, 56u);
  EXPECT_EQ(aacenc_tp_header_bits(&tp), 56);
  // The length is known only once the payload is, so the end call completes the header. The 13-bit
  // field is spread over bytes 3 to 5 as 2, 8 and 3 bits and counts the header too: 300 + 7 = 307.
  ASSERT_EQ(aacenc_tp_end_frame(&tp, 300 * 8, 100, &o), 0);
  EXPECT_EQ(buf[1] & 1, 1);  // protection_absent
  const int len = ((buf[3] & 3) << 11) | (buf[4] << 3) | (buf[5] >> 5);
  EXPECT_EQ(len, 307);
  EXPECT_EQ(o.end_bit, 307u * 8);
}

TEST(AacencFraming, LatmPayloadRules) {
  aacenc_transport_t tp{};
  aacenc_latm_cfg_t c{};
  c.in_band_config = 1;
  c.repetition_ms = 500;
  aacenc_latm_init_asc(&c.asc, 24000, 2);
  ASSERT_EQ(aacenc_tp_init_latm(&tp, &c), 0);
  // A frame of 1024 samples at 24000 Hz lasts 42.67 ms, and 500 / 42.67 = 11.7 is rounded down, so
  // the configuration is repeated no later than asked.
  EXPECT_EQ(tp.config_period, 11u);
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  // Neither length is a whole number of bytes, and 12290 is also above 2 * 6144 = 12288, the limit
  // for two channels.
  for (uint32_t bits : {12290u, 103u}) {
    aacenc_out_t o{buf.data(), 0, 0, 0};
    aacenc_tp_begin_frame(&tp, &o);
    EXPECT_EQ(aacenc_tp_end_frame(&tp, bits, 0, &o), 2) << bits;
  }
  aacenc_out_t o{buf.data(), 0, 0, 0};
  aacenc_tp_begin_frame(&tp, &o);
  EXPECT_EQ(aacenc_tp_end_frame(&tp, 510 * 8, 0, &o), 0);
  // Seven length bytes are reserved at first, as 1536 bytes = 6 * 255 + 6 would need. With three
  // in use the data begins (7 - 3) * 8 = 32 bits later, so a caller must send from start_bit and
  // not from the start of the buffer.
  EXPECT_EQ(o.start_bit, 32u);  // three length bytes (255, 255, 0) instead of seven
}

// The scale factor codebook has 121 entries, for differences from -60 to 60. A refused difference
// must leave the bit count as it was, or the rest of the block would be misread.
TEST(AacencCoding, ScaleFactorDifferenceLimit) {
  std::vector<uint8_t> buf(64);
  aacenc_bitbuf_t b;
  aacenc_bitbuf_init(&b, buf.data(), 64, 0);
  EXPECT_EQ(aacenc_write_sf_codeword(60, &b), 0);
  const int32_t n = b.count;
  EXPECT_EQ(aacenc_write_sf_codeword(61, &b), 1);
  EXPECT_EQ(aacenc_write_sf_codeword(-61, &b), 1);
  EXPECT_EQ(b.count, n);
}

// A long-window channel of flat lines: every line at 2^(ld / 65536), thresholds `margin` octaves
// below the band energies.
struct flat_channel {
  aacenc_psy_out_channel_t po;
  std::array<int32_t, AACENC_FRAME> line_ld{};
  std::array<int32_t, AACENC_FRAME> spec{};
  // po.spectrum points into this object's own spec array, so a copy of a flat_channel would still
  // refer to the original's lines.
  flat_channel(const aacenc_psy_conf_t& conf, int32_t ld, int32_t margin) {
    const auto& b = conf.bands;
    po.sfb_cnt = po.sfb_per_group = po.max_sfb = b.n_long;
    po.spectrum = spec.data();
    for (int i = 0; i <= b.n_long; ++i) po.sfb_offset[i] = b.off_long[i];
    for (int i = 0; i < b.n_long; ++i) {
      const int w = b.off_long[i + 1] - b.off_long[i];
      for (int k = b.off_long[i]; k < b.off_long[i + 1]; ++k) {
        // ld describes a line's energy and line_ld its amplitude; the square root halves the log.
        // The constant 1000 in spec just marks a line as non-zero and does not follow ld.
        line_ld[std::size_t(k)] = ld == AACENC_LD_ZERO ? AACENC_LD_ZERO : ld / 2;
        spec[std::size_t(k)] = ld == AACENC_LD_ZERO ? 0 : 1000;
      }
      // w equal energies add log2(w) octaves, for example 3 * 65536 for 8 lines. AACENC_LD_ZERO is
      // a marker for silence and must not enter such sums, so it is passed on as it is.
      po.en[i] = ld == AACENC_LD_ZERO ? AACENC_LD_ZERO : ld + aacenc_ld16(uint64_t(w));
      po.thr[i] = ld == AACENC_LD_ZERO ? conf.quiet_long[i] : po.en[i] - margin * 65536;
    }
  }
};

// The PE range is 80 % to 120 % of the average bits, rounded down: 2728 gives 2182 and 3273. As
// the channel rate falls, the offset rises from 0 over 50 to 63, and at 12000 bit/s the first long
// band drops from 15 to 0.
TEST(AacencRate, InitialRangesByChannelRate) {
  struct row { int32_t avg, ch_rate, pe_min, pe_max, offset, start_long; };
  const row rows[] = {{2728, 64000, 2182, 3273, 0, 15}, {1000, 24000, 800, 1200, 50, 15},
                      {500, 12000, 400, 600, 63, 0}};
  for (const auto& r : rows) {
    aacenc_adj_thr_state_t s;
    aacenc_rate_init(&s, r.avg, r.ch_rate);
    EXPECT_EQ(s.pe_min, r.pe_min);
    EXPECT_EQ(s.pe_max, r.pe_max);
    EXPECT_EQ(s.pe_offset, r.offset);
    EXPECT_EQ(s.start_sfb_long, r.start_long);
    EXPECT_EQ(s.pe_corr, 100);
  }
}

TEST(AacencRate, SilentPairSharesEquallyAndKeepsThresholds) {
  aacenc_psy_conf_t conf;
  ASSERT_EQ(aacenc_psy_conf(48000, 20000, 64000, &conf), 0);
  flat_channel l(conf, AACENC_LD_ZERO, 0), r(conf, AACENC_LD_ZERO, 0);
  // A copy is needed because the adjustment writes its results into the same threshold array.
  const std::vector<int32_t> thr_before(std::begin(l.po.thr), std::end(l.po.thr));
  aacenc_adj_thr_state_t s;
  aacenc_rate_init(&s, 2728, 64000);
  aacenc_psy_out_channel_t* po[2] = {&l.po, &r.po};
  const int32_t* ld[2] = {l.line_ld.data(), r.line_ld.data()};
  int32_t share[2] = {};
  // Silence has no perceptual entropy, so the result is the offset alone, which is 0 at 64000
  // bit/s. The shares are in thousandths, and with no demand to divide each channel keeps the base
  // of 200.
  EXPECT_EQ(aacenc_adjust_thresholds(&s, conf, po, ld, 2, 2728, 0, 3000, 1000, 60, share), s.pe_offset);
  EXPECT_EQ(share[0], 200);
  EXPECT_EQ(share[1], 200);
  EXPECT_TRUE(std::equal(std::begin(thr_before), std::end(thr_before), std::begin(l.po.thr)));
}

TEST(AacencRate, LoudPairIsBroughtTowardsItsBitsAndTheLouderChannelGetsMore) {
  aacenc_psy_conf_t conf;
  ASSERT_EQ(aacenc_psy_conf(48000, 20000, 64000, &conf), 0);
  // 6 and 3 octaves of energy above threshold over every line: far more PE than 1000 bits allow.
  flat_channel l(conf, 40 * 65536, 6), r(conf, 40 * 65536, 3);
  aacenc_adj_thr_state_t s;
  aacenc_rate_init(&s, 1000, 64000);
  aacenc_psy_out_channel_t* po[2] = {&l.po, &r.po};
  const int32_t* ld[2] = {l.line_ld.data(), r.line_ld.data()};
  int32_t share[2] = {};
  const std::vector<int32_t> before(std::begin(l.po.thr), std::end(l.po.thr));
  const int32_t pe = aacenc_adjust_thresholds(&s, conf, po, ld, 2, 1000, 0, 3000, 1000, 60, share);
  // Six octaves over threshold count as 6 PE a line and three octaves as 3, so with all 1024 lines
  // counted in each channel the element comes to 6144 + 3072 = 9216.
  EXPECT_GT(pe, 8000);
  int raised = 0;
  for (int i = 0; i < l.po.sfb_cnt; ++i) {
    EXPECT_GE(l.po.thr[i], before[std::size_t(i)]);  // never lowered
    raised += l.po.thr[i] > before[std::size_t(i)];
  }
  EXPECT_GT(raised, l.po.sfb_cnt / 2);
  EXPECT_GT(share[0], share[1]);
  EXPECT_GE(share[1], 200);
  // The shares may add up to less than 1000 but never to more, or the two channels together would
  // be promised more than the element has.
  EXPECT_LE(share[0] + share[1], 1000);
  // After the raise the element's PE is close to what 1000 bits carry (or below it).
  int32_t after = 0;
  for (auto* p : po)
    for (int i = 0; i < p->sfb_cnt; ++i) {
      // A band whose energy does not exceed its threshold needs no bits and adds nothing to the
      // PE.
      if (p->en[i] <= p->thr[i]) continue;
      const int32_t n = aacenc_relevant_lines(*p, p == &l.po ? ld[0] : ld[1], i);
      // The shift by 14 turns the log difference into quarter octaves; adding 2 and shifting by 2
      // then rounds the product to whole units. For 8 lines at 3 octaves this is (8 * 12 + 2) >> 2
      // = 24.
      after += int32_t((int64_t(n) * ((int64_t(p->en[i]) - p->thr[i]) >> 14) + 2) >> 2);
    }
  EXPECT_LT(after, 2 * aacenc_bits2pe(1000));
}

TEST(AacencRate, EstimatedStepsKeepLinesInTheEscapeRange) {
  aacenc_psy_conf_t conf;
  ASSERT_EQ(aacenc_psy_conf(48000, 20000, 64000, &conf), 0);
  // Thresholds far below loud lines ask for a step finer than the escape range allows.
  for (const int32_t margin : {4, 20, 40}) {
    // An energy of 50 octaves means line amplitudes of 2^25, so a step that is too fine would
    // quickly exceed the largest codable value.
    flat_channel ch(conf, 50 * 65536, margin);
    std::array<int16_t, AACENC_MAX_BANDS> sf{}, sf_min{};
    aacenc_estimate_scalefactors(ch.po, ch.line_ld.data(), sf.data(), sf_min.data());
    // A larger scale factor means a coarser step, so sf_min is the finest step permitted and the
    // estimate has to stay at or above it.
    for (int i = 0; i < ch.po.sfb_cnt; ++i) EXPECT_GE(sf[std::size_t(i)], sf_min[std::size_t(i)]) << i;
    std::array<int16_t, AACENC_FRAME> q{};
    const int maxq = aacenc_quantize_spectrum(ch.po, ch.line_ld.data(), sf.data(), q.data());
    // 8191 is the largest magnitude an escape codeword can carry. The check for more than 0 rules
    // out passing by quantising everything to nothing.
    EXPECT_LE(maxq, 8191) << margin;
    EXPECT_GT(maxq, 0) << margin;
  }
}

// len includes the header; -1 marks the place where the sync word was not found. seq is read at
// the position it has in a channel pair, so it means nothing for a mono stream.
struct adts_frame { std::size_t pos; int len, profile, sf_index, ch_cfg, blocks, seq; };

std::vector<adts_frame> walk_adts(const std::vector<uint8_t>& d) {
  std::vector<adts_frame> v;
  std::size_t i = 0;
  // Byte i + 8 is read below, so nine bytes must be left. Bytes that remain after the last full
  // step are ignored.
  while (i + 9 <= d.size()) {
    // The mask checks the rest of the sync word and the two layer bits, and lets the MPEG version
    // and protection bits be either value. The -1 entry makes a caller's length check fail, so a
    // broken stream is not mistaken for a short one.
    if (d[i] != 0xff || (d[i + 1] & 0xf6) != 0xf0) { v.push_back({i, -1, 0, 0, 0, 0, 0}); break; }
    adts_frame f{i, ((d[i + 3] & 3) << 11) | (d[i + 4] << 3) | (d[i + 5] >> 5), d[i + 2] >> 6,
                 (d[i + 2] >> 2) & 15, ((d[i + 2] & 1) << 2) | (d[i + 3] >> 6), d[i + 6] & 3, 0};
    // CPE: id(3) tag(4) common_window(1), then ics_info: reserved(1) window_sequence(2).
    f.seq = (d[i + 8] >> 5) & 3;
    v.push_back(f);
    // A length shorter than the header cannot be right, and a length of 0 would keep the walk at
    // the same place for ever.
    if (f.len < 7) break;
    i += std::size_t(f.len);
  }
  return v;
}

class AacencStream : public ::testing::Test {
 protected:
  // The directory is shared by the whole suite and removed after its last test, so each saved file
  // needs a name of its own.
  static void SetUpTestSuite() { dir_ = test::scratch_dir("aacenc"); }
  static void TearDownTestSuite() { test::run("rm -rf '" + dir_ + "'"); }
  static std::string dir_;
  static std::string save(const std::string& name, const std::vector<uint8_t>& d) {
    const std::string p = dir_ + "/" + name;
    test::write_file(p, d);
    return p;
  }
  static std::string md5(const std::string& path) {
    const std::string out = path + ".md5";
    test::run("md5sum " + path + " | cut -c1-32 > " + out);
    auto d = test::read_file(out);
    // The trailing newline is dropped. If md5sum gave no output the result is an empty string,
    // which matches no expected sum.
    return std::string(d.begin(), d.end() - (d.empty() ? 0 : 1));
  }
};
std::string AacencStream::dir_;

TEST_F(AacencStream, AdtsFieldsRateAndExternalDecoders) {
  auto pcm = test::noise_pcm(48000, 2, 10, 6000, 11);
  const auto tone = test::sine_pcm(48000, 2, 10, 440, 8000);
  // The sum is formed in int and halved, so two 16-bit samples cannot overflow.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((pcm[i] + tone[i]) / 2);
  const auto r = test::aacenc_encode_pcm(pcm, 48000, 2, 128000);
  const auto frames = walk_adts(r.stream);
  ASSERT_EQ(int(frames.size()), r.frames);
  std::size_t total = 0;
  for (const auto& f : frames) {
    ASSERT_GT(f.len, 7);
    EXPECT_EQ(f.profile, 1);
    // Index 3 stands for 48000 Hz and profile 1 for LC. The block field holds the number of raw
    // data blocks less one, so 0 means a single block per frame.
    EXPECT_EQ(f.sf_index, 3);
    EXPECT_EQ(f.ch_cfg, 2);
    EXPECT_EQ(f.blocks, 0);
    EXPECT_LE(f.len - 7, 6144 * 2 / 8);  // the standard's largest raw data block
    total += std::size_t(f.len);
  }
  EXPECT_EQ(total, r.stream.size());  // every frame length reaches the next sync word
  const double seconds = r.frames * 1024.0 / 48000.0;
  const double rate = total * 8.0 / seconds;
  // The headers belong to the target: 56 bits at 46.875 frames a second are 2625 bit/s, or 2.05 %
  // of 128000. Had they come on top of a payload at the full rate, this bound would fail.
  EXPECT_NEAR(rate / 128000.0, 1.0, 0.02) << rate;
  const auto path = save("noise.aac", r.stream);
  EXPECT_EQ(test::ffmpeg_complaints(path), "");
  EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
  const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_ADTS);
  EXPECT_EQ(d.rate, 48000);
  EXPECT_EQ(d.channels, 2);
  for (int code : d.codes) EXPECT_EQ(code, 0);
  // Both sides count the samples of both channels, so the stream must hold enough frames to give
  // back the full length.
  EXPECT_GE(d.pcm.size(), pcm.size());
}

TEST_F(AacencStream, ToneSnrAndBandwidth) {
  const auto pcm = test::sine_pcm(48000, 2, 4, 1000, 16000);
  const auto r = test::aacenc_encode_pcm(pcm, 48000, 2, 128000);
  const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_ADTS);
  ASSERT_EQ(d.channels, 2);
  EXPECT_GE(test::snr_db(pcm, d.pcm, 2, 0, 2200), 40.0);
  EXPECT_GE(test::snr_db(pcm, d.pcm, 2, 1, 2200), 40.0);
  const auto path = save("tone.aac", r.stream);
  EXPECT_EQ(test::ffmpeg_complaints(path), "");
  const std::string raw = path + ".raw";
  // ffmpeg decodes the same stream to raw samples, so an error that our encoder and decoder have
  // in common cannot cancel out.
  ASSERT_EQ(test::ffmpeg_complaints(path, "", "-f s16le " + raw), "");
  const auto bytes = test::read_file(raw);
  std::vector<int16_t> ff(bytes.size() / 2);
  // The samples are put together from two little-endian bytes, which makes the result independent
  // of the host's byte order.
  for (std::size_t i = 0; i < ff.size(); ++i) ff[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  EXPECT_GE(test::snr_db(pcm, ff, 2, 0, 2200), 40.0);
  // White noise: the decoded energy above the bandwidth (15300 Hz) against the energy below.
  const auto noise = test::noise_pcm(48000, 1, 3, 12000, 5);
  const auto rn = test::aacenc_encode_pcm(noise, 48000, 1, 64000);
  const auto dn = test::decode_stream(rn.stream, AACDEC_TRANSPORT_ADTS);
  ASSERT_GE(dn.pcm.size(), std::size_t(96000));
  double lo = 0, hi = 0;
  const int N = 1024;
  // The transform is summed directly, 511 * 1024 products a block, so the loop ends after block
  // 30: eleven blocks, taken well after the start of the signal.
  for (int blk = 20; blk < 80; ++blk) {
    for (int k = 1; k < N / 2; ++k) {
      std::complex<double> acc = 0;
      for (int n = 0; n < N; ++n) {
        // A Hann window keeps the strong noise below the band edge from leaking into the lines
        // above it, where it would hide a level of -60 dB.
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / N);
        acc += w * dn.pcm[std::size_t(blk * N + n)] * std::polar(1.0, -2 * std::numbers::pi * k * n / N);
      }
      const double f = k * 48000.0 / N;
      // Lines from 15300 to 16300 Hz count for neither side, which leaves room for the slope at
      // the band edge.
      if (f > 16300) hi += std::norm(acc);
      else if (f < 15300) lo += std::norm(acc);
    }
    if (blk == 30) break;
  }
  EXPECT_LE(10 * std::log10(hi / lo), -60.0);
}

// Channels of very different level and content share one element: each keeps its own quality.
TEST_F(AacencStream, UnequalChannelsOfAPair) {
  // The right tone is 300 against 16000, about 34.5 dB weaker. Noise at -40 dB of the left
  // channel, if it spread into the right one, would leave that with an SNR near 5.5 dB, far under
  // the 30 dB asked for below.
  const auto l = test::sine_pcm(48000, 1, 3, 1000, 16000);
  const auto r = test::sine_pcm(48000, 1, 3, 3000, 300);
  std::vector<int16_t> pcm(l.size() * 2);
  for (std::size_t i = 0; i < l.size(); ++i) {
    pcm[2 * i] = l[i];
    pcm[2 * i + 1] = r[i];
  }
  const auto res = test::aacenc_encode_pcm(pcm, 48000, 2, 128000);
  const auto d = test::decode_stream(res.stream, AACDEC_TRANSPORT_ADTS);
  EXPECT_GE(test::snr_db(pcm, d.pcm, 2, 0, 2200), 40.0);
  EXPECT_GE(test::snr_db(pcm, d.pcm, 2, 1, 2200), 30.0);
}

// A reconfiguration between frames changes the rate and keeps the stream going.
TEST_F(AacencStream, ReconfigureBetweenFrames) {
  aacenc_mem_size_t sz{};
  ASSERT_EQ(aacenc_get_mem_size(&sz, 44100, 2, 128000, 0), 0);
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  // The handle just points at memory the caller owns, so the three vectors must outlive its use.
  // Their sizes are in 32-bit words.
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  ASSERT_EQ(aacenc_open(&h, 44100, 2, 128000, 0, 0, 1, 0), 0);
  // A refused reconfiguration must leave the open encoder usable: the first half of the frames is
  // coded after this call.
  EXPECT_EQ(aacenc_reconfig(&h, 44100, 2, 500000, 0, 0, 1, 0), 5);
  aacenc_transport_t tp{};
  aacenc_adts_cfg_t c{1, 1, 1, 4, 0, 2, 0, 0};
  aacenc_tp_init_adts(&tp, &c);
  const auto pcm = test::noise_pcm(44100, 2, 4, 4000, 9);
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY), stream;
  std::size_t bytes_first = 0;
  // A frame takes 1024 samples of two channels, 2048 values. Four seconds give 172 frames, which
  // split into two equal halves of 86.
  const int frames = int(pcm.size() / 2048);
  for (int f = 0; f < frames; ++f) {
    if (f == frames / 2) {
      ASSERT_EQ(aacenc_reconfig(&h, 44100, 2, 64000, 0, 0, 1, 0), 0);
      bytes_first = stream.size();
    }
    aacenc_out_t o{buf.data(), 0, 0, 0};
    aacenc_tp_begin_frame(&tp, &o);
    // The order in a frame is fixed: begin reserves the header and sets the start, encode appends
    // the block and moves end_bit, and end is given the block's length and the reservoir level,
    // which are known only then.
    ASSERT_EQ(aacenc_encode_frame(&h, pcm.data() + 2048 * f, &o, aacenc_tp_header_bits(&tp), 0), 0);
    aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, aacenc_get_buffer_fullness(&h), &o);
    stream.insert(stream.end(), buf.begin(), buf.begin() + (o.end_bit + 7) / 8);
  }
  const std::size_t bytes_second = stream.size() - bytes_first;
  // Half the bit rate over the same number of frames should give about half the bytes; 0.6 leaves
  // room for the change-over.
  EXPECT_LT(double(bytes_second), 0.6 * double(bytes_first));
  EXPECT_EQ(test::ffmpeg_complaints(save("reconf.aac", stream)), "");
  const auto d = test::decode_stream(stream, AACDEC_TRANSPORT_ADTS);
  for (int code : d.codes) EXPECT_EQ(code, 0);
  aacenc_out_t o{buf.data(), AACENC_OUT_CAPACITY, 56, 56};
  EXPECT_EQ(aacenc_encode_frame(&h, nullptr, &o, 56, 0), 1);
  o.capacity = 1000;  // too small for the largest block: refused, nothing written
  // The fill pattern shows whether anything was written: byte 7 is the first one after the 56
  // header bits, where the block would begin.
  std::fill(buf.begin(), buf.end(), 0xee);
  EXPECT_EQ(aacenc_encode_frame(&h, pcm.data(), &o, 56, 0), 1);
  EXPECT_EQ(buf[7], 0xee);
  aacenc_handle_t empty{};
  // A handle without memory is refused before anything is set up.
  EXPECT_EQ(aacenc_open(&empty, 44100, 2, 128000, 0, 0, 1, 0), 1);
}

TEST_F(AacencStream, ImpulsesSwitchToShortWindows) {
  std::vector<int16_t> pcm(48000 * 2 * 2);
  // A click every 4800 samples, a tenth of a second, makes 20 in the two seconds. The first comes
  // at 2000, so the encoder has seen silence before it.
  for (std::size_t i = 2000; i < pcm.size() / 2; i += 4800) pcm[2 * i] = pcm[2 * i + 1] = 20000;
  const auto r = test::aacenc_encode_pcm(pcm, 48000, 2, 128000);
  int shorts = 0;
  std::string seqs;
  for (const auto& f : walk_adts(r.stream)) {
    seqs += "LSEP"[f.seq];
    shorts += f.seq == EIGHT_SHORT;
  }
  EXPECT_GE(shorts, 15) << seqs;
  // Every short run is entered through a start window and left through a stop window.
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    // The two checks look at a run from both ends: what comes before a short frame and what comes
    // after it. A long or start window next to the wrong side of a short one would not overlap to
    // the original signal.
    if (seqs[i] == 'E') {
      EXPECT_TRUE(seqs[i - 1] == 'S' || seqs[i - 1] == 'E') << seqs;
    }
    if (seqs[i - 1] == 'E') {
      EXPECT_TRUE(seqs[i] == 'P' || seqs[i] == 'E') << seqs;
    }
  }
  EXPECT_EQ(test::ffmpeg_complaints(save("imp.aac", r.stream)), "");
  // The same clicks with temporal noise shaping off: short-window filters made the difference.
  const auto plain = test::aacenc_encode_pcm(pcm, 48000, 2, 128000, 2, 0);
  EXPECT_NE(plain.stream, r.stream);
  const auto path = save("imp_tns.aac", r.stream);
  EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
  const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_ADTS);
  for (int code : d.codes) EXPECT_EQ(code, 0);
}

// Hostile input: full-scale square waves at the lowest rate, and a loud low tone beside a
// whisper high up (scale factors more than 60 apart). Each frame fits its limit and decodes.
TEST_F(AacencStream, HostileSignalsStayLegal) {
  std::vector<int16_t> sq(48000 * 2);
  // Seven samples up and seven down give a square wave of about 3.4 kHz with strong harmonics.
  for (std::size_t i = 0; i < sq.size(); ++i) sq[i] = (i / 7) % 2 ? 32767 : -32768;
  auto mix = test::sine_pcm(48000, 1, 2, 100, 32000);
  const auto hf = test::sine_pcm(48000, 1, 2, 9000, 2);
  // The halved tone peaks at 16000, so adding the weak one cannot overflow. The two are a factor
  // of 8000 apart, about 78 dB.
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] = int16_t(mix[i] / 2 + hf[i]);
  // A running number gives the four streams separate files.
  int idx = 0;
  for (const auto* pcm : {&sq, &mix}) {
    for (int32_t br : {16000, 160000}) {
      const auto r = test::aacenc_encode_pcm(*pcm, 48000, 1, br);
      for (const auto& f : walk_adts(r.stream)) {
        ASSERT_GT(f.len, 7);
        // One channel may use 6144 bits, 768 bytes, in a block. At 160000 bit/s the average is
        // about 427 bytes, so the limit matters for frames that draw on the reservoir.
        EXPECT_LE(f.len - 7, 6144 / 8);
      }
      EXPECT_EQ(test::ffmpeg_complaints(save("hostile" + std::to_string(idx++) + ".aac", r.stream)), "");
      const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_ADTS);
      for (int code : d.codes) EXPECT_EQ(code, 0);
    }
  }
}

TEST_F(AacencStream, AdifHeaderOnceThenBlocks) {
  aacenc_mem_size_t sz{};
  ASSERT_EQ(aacenc_get_mem_size(&sz, 48000, 1, 64000, 0), 0);
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  ASSERT_EQ(aacenc_open(&h, 48000, 1, 64000, 0, 0, 1, 0), 0);
  aacenc_adif_cfg_t c{};
  c.bitstream_type = 1;
  c.bit_rate = 64000;
  c.num_pce = 1;
  c.pce.object_type = 1;  // LC in the two-bit profile field
  c.pce.sf_index = 3;
  c.pce.num_front = 1;
  aacenc_transport_t tp{};
  ASSERT_EQ(aacenc_tp_init_adif(&tp, &c), 0);
  // The input is interleaved stereo even though one channel is coded, hence the step of 2048
  // values a frame. The 40 frames use 81920 of the 96000 values.
  const auto pcm = test::sine_pcm(48000, 2, 1, 1000, 12000);  // left channel is coded
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY), stream;
  for (int f = 0; f < 40; ++f) {
    aacenc_out_t o{buf.data(), 0, 0, 0};
    ASSERT_EQ(aacenc_tp_begin_frame(&tp, &o), 0);
    // The file header precedes the first block alone; from the second frame on the data starts at
    // bit 0.
    if (f > 0) {
      EXPECT_EQ(o.start_bit, 0u);
    }
    aacenc_encode_frame(&h, pcm.data() + 2048 * f, &o, aacenc_tp_header_bits(&tp), 0);
    ASSERT_EQ(aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, 0, &o), 0);
    // Each block is rounded up to whole bytes, so the next one starts on a byte boundary as the
    // format requires.
    stream.insert(stream.end(), buf.begin(), buf.begin() + (o.end_bit + 7) / 8);
  }
  ASSERT_EQ(std::string(stream.begin(), stream.begin() + 4), "ADIF");
  const auto d = test::decode_stream(stream, AACDEC_TRANSPORT_ADIF);
  EXPECT_EQ(d.channels, 1);
  for (int code : d.codes) EXPECT_EQ(code, 0);
  const auto path = save("mono.adif", stream);
  EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
}

TEST_F(AacencStream, LoasDecodesEverywhere) {
  const auto pcm = test::sine_pcm(44100, 2, 2, 1000, 12000);
  const auto r = test::aacenc_encode_pcm(pcm, 44100, 2, 96000, 4);
  // The format is named explicitly here so that ffmpeg does not have to guess it from the data.
  EXPECT_EQ(test::ffmpeg_complaints(save("tone.loas", r.stream), "-f loas"), "");
  const auto d = test::decode_stream(r.stream, AACDEC_TRANSPORT_LATM);
  // The decoder is told just the transport, so the rate it reports must have come from the
  // configuration carried in the stream.
  EXPECT_EQ(d.rate, 44100);
  EXPECT_GE(test::snr_db(pcm, d.pcm, 2, 0, 2200), 40.0);
}

// Bursts whose level swells over a few hundred samples (no attack for the block switching) are
// peaky in time inside a long window: temporal noise shaping takes them, and the streams with and
// without it both decode cleanly.
TEST_F(AacencStream, TemporalNoiseShapingDecodes) {
  // A band-limited chord of 40 partials below 10 kHz under a peaky envelope.
  std::vector<int16_t> pcm(48000 * 3 * 2);
  double freq[40], phase[40];
  uint32_t seed = 21;
  for (int p = 0; p < 40; ++p) {
    seed = seed * 1664525u + 1013904223u;
    // The frequencies fall between 100 and 9999 Hz. The phases reach 255 / 40 = 6.4, a little more
    // than a full turn, so the partials do not all peak together.
    freq[p] = 100 + (seed >> 8) % 9900;
    phase[p] = (seed & 0xff) / 40.0;
  }
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const double ph = double(i % 2048) / 2048.0;
    // The sixteenth power narrows each burst to about 380 samples at half height, repeated every
    // 2048 samples.
    const double env = std::pow(std::sin(std::numbers::pi * ph), 16);
    double v = 0;
    for (int p = 0; p < 40; ++p) v += std::sin(2 * std::numbers::pi * freq[p] * double(i) / 48000.0 + phase[p]);
    // Forty partials at 600 can reach 24000 at most, so the sum never clips.
    pcm[2 * i] = pcm[2 * i + 1] = int16_t(std::lround(v * env * 600));
  }
  const auto with = test::aacenc_encode_pcm(pcm, 48000, 2, 128000, 2, 1);
  const auto without = test::aacenc_encode_pcm(pcm, 48000, 2, 128000, 2, 0);
  // Equal streams would mean that the shaping never switched on, and the comparison below would
  // then say nothing.
  EXPECT_NE(with.stream, without.stream);
  double snr[2] = {};
  for (const auto* r : {&with, &without}) {
    const auto path = save(r == &with ? "tns.aac" : "notns.aac", r->stream);
    EXPECT_EQ(test::ffmpeg_complaints(path), "");
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    const auto d = test::decode_stream(r->stream, AACDEC_TRANSPORT_ADTS);
    for (int code : d.codes) EXPECT_EQ(code, 0);
    snr[r == &with ? 0 : 1] = test::snr_db(pcm, d.pcm, 2, 0, 2200);
  }
  EXPECT_GE(snr[0], 20.0);
  // Shaping moves the noise in time and need not lower its total, so a loss of up to 1 dB against
  // the plain stream is accepted.
  EXPECT_GE(snr[0], snr[1] - 1.0);
  std::printf("SNR with TNS %.2f dB, without %.2f dB\n", snr[0], snr[1]);
}

// Regression guards: the integer encoder gives the same bytes on every build. The streams were
// accepted by ffmpeg and faad when these sums were taken.
TEST_F(AacencStream, BitExactRegression) {
  struct c { int rate, ch; int32_t br; const char* md5; };
  // Three rates with both channel counts. The sums also depend on the test signals, so a change to
  // the generators or their arguments alters them just as a change in the encoder does.
  const c cases[] = {
      {48000, 2, 128000, "7a0ada477f6380c954ffd5a98bba79f6"},
      {44100, 1, 64000, "218bd156f70581d80b455208897329ef"},
      {16000, 1, 24000, "485680e50c4e667cbb111615e4e6ec3c"},
  };
  for (const auto& k : cases) {
    auto pcm = test::noise_pcm(k.rate, k.ch, 1, 3000, 3);
    const auto tone = test::sine_pcm(k.rate, k.ch, 1, 700, 6000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
    const auto r = test::aacenc_encode_pcm(pcm, k.rate, k.ch, k.br);
    const auto path = save("md5_" + std::to_string(k.rate) + ".aac", r.stream);
    EXPECT_EQ(test::ffmpeg_complaints(path), "");
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    // This comes after both decoders have judged the stream, so a failure here alone means that
    // the bytes changed while the stream still decodes.
    EXPECT_EQ(md5(path), k.md5) << k.rate;
  }
}

}  // namespace aacenc_test
}  // namespace codec
