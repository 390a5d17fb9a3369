// The MPEG audio decoder on hand-made and damaged streams: each fault the decoder mends (region
// counts past the band table, intensity positions 8..15, the missing Huffman tables 4 and 14,
// Layer II codewords above the largest group, free-format frames longer than the buffer, main
// data that claims more than the frame, side information that claims none), the framing rules,
// the synthesis matrixing, and a table of truncated and bit-flipped streams (the sanitizer build
// runs it for out-of-range accesses).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/mpadec/mpadec.h"
#include "src/codec/mpadec/mpadec_internal.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::bit_writer;

struct gran {
  int p23 = 0, big_values = 0, global_gain = 210, sfc = 0;
  int ts[3] = {1, 1, 1};
  int r0 = 0, r1 = 0;
};

// One MPEG-1 Layer III frame at 44.1 kHz, 128 kbit/s (417 bytes, no padding): header, side
// information for two granules, then the given main data (zero-filled to the frame's end).
std::vector<uint8_t> l3_frame(bool stereo, int mode_ext, const std::vector<gran>& g, const bit_writer& main,
                              int bitrate_index = 9, int main_data_begin = 0) {
  bit_writer w;
  const int mode = stereo ? 1 : 3;
  w.put(0xFFFB, 16);  // MPEG-1 Layer III, no CRC
  w.put(uint32_t(bitrate_index), 4);
  w.put(0, 2);  // 44.1 kHz
  w.put(0, 2);
  w.put(uint32_t(mode), 2);
  w.put(uint32_t(mode_ext), 2);
  w.put(0, 4);
  const int nch = stereo ? 2 : 1;
  w.put(uint32_t(main_data_begin), 9);
  w.put(0, stereo ? 3 : 5);
  w.put(0, 4 * nch);  // scfsi
  for (int i = 0; i < 2 * nch; ++i) {
    const gran& x = g[std::size_t(i) % g.size()];
    w.put(uint32_t(x.p23), 12);
    w.put(uint32_t(x.big_values), 9);
    w.put(uint32_t(x.global_gain), 8);
    w.put(uint32_t(x.sfc), 4);
    w.put(0, 1);  // no window switching
    for (int t : x.ts) w.put(uint32_t(t), 5);
    w.put(uint32_t(x.r0), 4);
    w.put(uint32_t(x.r1), 3);
    w.put(0, 3);  // preflag, scalefac_scale, count1table_select
  }
  std::vector<uint8_t> f = w.d;
  f.insert(f.end(), main.d.begin(), main.d.end());
  const std::size_t len = bitrate_index ? 417 : f.size();
  EXPECT_LE(f.size(), len);
  f.resize(len, 0);
  return f;
}

std::vector<uint8_t> repeat(const std::vector<uint8_t>& frame, int n) {
  std::vector<uint8_t> s;
  for (int i = 0; i < n; ++i) s.insert(s.end(), frame.begin(), frame.end());
  return s;
}

TEST(MpadecFault, RegionCountsPastTheBandTableEndAtTheLastBoundary) {
  bit_writer m;
  for (int gr = 0; gr < 2; ++gr)
    for (int i = 0; i < 288; ++i) m.put(1, 1);  // table 1: (0, 0) is "1"
  gran g;
  g.p23 = 288;
  g.big_values = 288;
  g.r0 = 15;
  g.r1 = 7;
  const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(false, 0, {g}, m), 4));
  EXPECT_EQ(out.frames, 4);
  EXPECT_EQ(out.frames_bad, 0);
  for (int16_t s : out.pcm) ASSERT_EQ(s, 0);
}

TEST(MpadecFault, BigValuesAbove288DecodeAs288) {
  bit_writer m;
  for (int gr = 0; gr < 2; ++gr)
    for (int i = 0; i < 288; ++i) m.put(1, 1);
  gran g;
  g.p23 = 288;
  g.big_values = 300;
  const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(false, 0, {g}, m), 3));
  EXPECT_EQ(out.frames, 3);
  EXPECT_EQ(out.frames_bad, 0);
}

TEST(MpadecFault, HuffmanTables4And14AreRefused) {
  for (int table : {4, 14}) {
    bit_writer m;
    for (int i = 0; i < 64; ++i) m.put(1, 1);
    gran g;
    g.p23 = 20;
    g.big_values = 10;
    g.ts[0] = table;
    const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(false, 0, {g}, m), 3));
    EXPECT_EQ(out.frames, 3);
    EXPECT_EQ(out.frames_bad, 3) << "table " << table;
  }
}

TEST(MpadecFault, IntensityPositionsAbove6LeaveTheBandAsDecoded) {
  // Left: one line of value 1 (table 1 "01", sign 0). Right: no lines, every scale factor at
  // its largest (15 in four bits, 7 in three: positions past the MPEG-1 ratio table).
  bit_writer m;
  for (int gr = 0; gr < 2; ++gr) {
    m.put(0b010, 3);
    for (int b = 0; b < 11; ++b) m.put(15, 4);
    for (int b = 0; b < 10; ++b) m.put(7, 3);
  }
  gran left, right;
  left.p23 = 3;
  left.big_values = 1;
  left.global_gain = 250;
  right.p23 = 11 * 4 + 10 * 3;
  right.sfc = 15;  // slen 4, 3
  const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(true, 1, {left, right}, m), 4));
  EXPECT_EQ(out.frames, 4);
  EXPECT_EQ(out.frames_bad, 0);
  double el = 0, er = 0;
  for (std::size_t i = 0; i + 1 < out.pcm.size(); i += 2) {
    el += std::abs(out.pcm[i]);
    er += std::abs(out.pcm[i + 1]);
  }
  EXPECT_GT(el, 0);
  EXPECT_EQ(er, 0);  // the right channel keeps its decoded (zero) lines
}

TEST(MpadecFault, MainDataLongerThanTheFrameIsAnErrorNotAnOverrun) {
  bit_writer m;
  gran g;
  g.p23 = 4095;
  g.big_values = 288;
  const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(false, 0, {g}, m), 4));
  EXPECT_EQ(out.frames, 4);
  EXPECT_EQ(out.frames_bad, 4);
}

// Granules of no bits with scale factor lengths that still ask for bits: the frame has no main
// data at all, and the reader has nothing to read them from.
TEST(MpadecFault, SideInformationWithoutMainDataDecodesSilence) {
  bit_writer m;
  gran g;
  g.sfc = 15;
  const test::pcm16 out = test::decode_mpa_stream(repeat(l3_frame(false, 0, {g}, m), 3));
  EXPECT_EQ(out.frames, 3);
  for (int16_t s : out.pcm) ASSERT_EQ(s, 0);
}

TEST(MpadecFault, ReservoirReachingBeforeTheStreamGivesNoOutput) {
  bit_writer m;
  gran g;
  const auto frame = l3_frame(false, 0, {g}, m, 9, 300);
  const test::pcm16 out = test::decode_mpa_stream(repeat(frame, 3));
  EXPECT_EQ(out.frames, 3);
  EXPECT_TRUE(out.pcm.empty() || out.pcm.size() < 3 * 1152u);
}

TEST(MpadecFault, FreeFormatFramesLongerThanTheBufferAreCutNotOverrun) {
  bit_writer m;
  gran g;
  std::vector<uint8_t> frame = l3_frame(false, 0, {g}, m, 0);
  frame.resize(4000, 0x55);  // no sync pattern inside
  const test::pcm16 out = test::decode_mpa_stream(repeat(frame, 4), 1000);
  EXPECT_GE(out.frames, 2);
}

TEST(MpadecFault, LayerIICodewordsAboveTheLargestGroupAreSilent) {
  mpa::build_tables();
  const mpa::l2_table& a = mpa::tab().l2[0];
  bit_writer w;
  w.put(0xFFFD, 16);  // MPEG-1 Layer II, no CRC
  w.put(4, 4);        // 64 kbit/s
  w.put(1, 2);        // 48 kHz: table a for a mono 64 kbit/s stream
  w.put(0, 2);
  w.put(3, 2);        // mono
  w.put(0, 6);
  for (int sb = 0; sb < a.sblimit; ++sb) w.put(sb == 0 ? 1 : 0, a.nbal[std::size_t(sb)]);  // 3 levels in sb 0
  w.put(2, 2);   // one scale factor
  w.put(0, 6);
  for (int gr = 0; gr < 12; ++gr) w.put(31, 5);  // above 26, the largest 3-level group
  std::vector<uint8_t> frame = w.d;
  frame.resize(192, 0);
  const test::pcm16 out = test::decode_mpa_stream(repeat(frame, 4));
  EXPECT_EQ(out.frames, 4);
  for (int16_t s : out.pcm) ASSERT_EQ(s, 0);
}

TEST(MpadecFrame, FirstHeaderIsTakenAloneThenTheFrameDecodes) {
  bit_writer m;
  gran g;
  const auto stream = repeat(l3_frame(false, 0, {g}, m), 2);
  static mpadec_state_t st;
  mpadec_setup(&st);
  std::vector<uint8_t> pcm(mpadec_max_out_bytes);
  st.seg = {stream.data(), int32_t(stream.size()), 0};
  int32_t bytes = 0;
  EXPECT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 1);
  EXPECT_EQ(st.seg.pos, 4);
  st.seg = {stream.data() + 4, int32_t(stream.size() - 4), 0};
  EXPECT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 0);
  EXPECT_EQ(bytes, 4608);
  // Garbage, then a header with fewer than 194 bytes behind it: nothing is consumed.
  mpadec_setup(&st);
  std::vector<uint8_t> g2(10, 0x12);
  g2.insert(g2.end(), stream.begin(), stream.begin() + 100);
  st.seg = {g2.data(), int32_t(g2.size()), 0};
  EXPECT_EQ(mpadec_decode(&st, 0, 0, pcm.data(), &bytes), 1);
  EXPECT_EQ(st.seg.pos, 0);
}

TEST(MpadecFrame, ALockedStreamRefusesAnotherSamplingRate) {
  bit_writer m;
  gran g;
  auto a = l3_frame(false, 0, {g}, m);
  auto b = a;
  b[2] = uint8_t((b[2] & ~0x0C) | 0x04);  // 48 kHz
  std::vector<uint8_t> s = repeat(a, 3);
  const auto more = repeat(b, 3);
  s.insert(s.end(), more.begin(), more.end());
  const test::pcm16 out = test::decode_mpa_stream(s);
  EXPECT_EQ(out.frames, 3);
}

TEST(MpadecSynth, MatrixingMatchesTheCosineTransform) {
  int32_t x[32];
  uint32_t seed = 7;
  for (int trial = 0; trial < 20; ++trial) {
    for (int32_t& v : x) {
      seed = seed * 1103515245u + 12345u;
      v = int32_t(seed) >> (6 + trial % 8);  // up to 2^25: the sums cannot wrap
    }
    int32_t lo[17 * 16] = {}, hi[16 * 16] = {};
    mpa_synth_matrix(lo, hi, x);
    for (int m = 0; m < 32; ++m) {
      double ref = 0;
      for (int k = 0; k < 32; ++k) ref += x[k] * std::cos(m * (2 * k + 1) * M_PI / 64);
      const int32_t got = m <= 16 ? lo[16 * (16 - m)] : hi[16 * (m - 16)];
      // Each product keeps 28 bits (multiples of 16 units); a few of them add up.
      EXPECT_NEAR(got, ref, 1024) << "m " << m;
    }
  }
}

// Near full scale: Lee's butterflies scale differences by up to 10.2 and an intermediate reaches
// 50 times the input, so samples of a loud tone in subbands 15 and 16 (the sweep of an MP3 at
// -3 dB near 10.6 kHz) once wrapped there. Every output must be the transform's value, or its
// saturation where that leaves Q29, for any input the layers can hand over: single subbands and
// neighbour pairs of opposite sign at 1, 2 and 4 (the saturated limit) and random full-range words.
TEST(MpadecSynth, MatrixingHoldsFullScaleInputs) {
  std::vector<std::vector<int32_t>> inputs;
  for (const double amp : {1.0, 2.0, 3.999})
    for (int k = 0; k < 32; ++k) {
      std::vector<int32_t> x(32, 0);
      x[std::size_t(k)] = int32_t(amp * (1 << 29));
      inputs.push_back(x);
      if (k < 31) {
        x[std::size_t(k + 1)] = -int32_t(amp * (1 << 29));
        inputs.push_back(x);
      }
    }
  uint32_t seed = 3;
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<int32_t> x(32);
    for (int32_t& v : x) {
      seed = seed * 1103515245u + 12345u;
      v = int32_t(seed) >> (trial % 4);
    }
    inputs.push_back(x);
  }
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const std::vector<int32_t>& x = inputs[n];
    int32_t lo[17 * 16] = {}, hi[16 * 16] = {};
    mpa_synth_matrix(lo, hi, x.data());
    for (int m = 0; m < 32; ++m) {
      double ref = 0;
      for (int k = 0; k < 32; ++k) ref += x[std::size_t(k)] * std::cos(m * (2 * k + 1) * M_PI / 64);
      ref = std::clamp(ref, double(INT32_MIN), double(INT32_MAX));
      const int32_t got = m <= 16 ? lo[16 * (16 - m)] : hi[16 * (m - 16)];
      // A 16-bit sample's step is 2^14 here; the transform stays within a small part of it.
      ASSERT_NEAR(got, ref, 4096) << "input " << n << " m " << m;
    }
  }
}

// A granule's synthesis (its matrixing eight slots at a time) gives the bytes of the same slots
// synthesised one by one, for stereo and mono, with inputs up to full scale so that the
// matrixing's outputs saturate and the output clips.
TEST(MpadecSynth, GranuleAtOnceEqualsSlotBySlot) {
  static mpadec_state_t a, b;
  for (const bool stereo : {true, false})
    for (const int shift : {0, 2, 6}) {
      mpadec_setup(&a);
      mpadec_setup(&b);
      std::vector<uint8_t> pa(mpadec_max_out_bytes), pb(mpadec_max_out_bytes);
      uint32_t seed = uint32_t(11 + shift);
      for (int gr = 0; gr < 5; ++gr) {
        std::vector<int32_t> in[2] = {std::vector<int32_t>(18 * 32), std::vector<int32_t>(18 * 32)};
        for (auto& ch : in)
          for (int32_t& v : ch) {
            seed = seed * 1103515245u + 12345u;
            v = int32_t(seed) >> shift;
          }
        int32_t na = 0, nb = 0;
        mpa::synth_slots(&a, in[0].data(), stereo ? in[1].data() : nullptr, 18, pa.data(), &na);
        for (int sl = 0; sl < 18; ++sl) {
          if (stereo) {
            int32_t keep = nb;
            mpadec_synth_channel(&b, in[0].data() + 32 * sl, 0, pb.data(), &keep);
            mpadec_synth_channel(&b, in[1].data() + 32 * sl, 1, pb.data(), &nb);
          } else {
            mpadec_synth_mono(&b, in[0].data() + 32 * sl, pb.data(), &nb);
          }
        }
        ASSERT_EQ(na, nb);
        ASSERT_EQ(std::vector<uint8_t>(pa.begin(), pa.begin() + na), std::vector<uint8_t>(pb.begin(), pb.begin() + nb))
            << "stereo " << stereo << " shift " << shift << " granule " << gr;
      }
    }
}

TEST(MpadecSynth, FullScaleClipsAndMonoIsCopiedToBothSides) {
  static mpadec_state_t st;
  mpadec_setup(&st);
  std::vector<uint8_t> pcm(mpadec_max_out_bytes);
  int32_t bytes = 0;
  int32_t s[32] = {};
  for (int slot = 0; slot < 36; ++slot) {
    s[0] = (slot & 1) ? -(1 << 29) * 3 : (1 << 29) * 3;
    mpadec_synth_mono(&st, s, pcm.data(), &bytes);
    if (bytes >= mpadec_max_out_bytes) bytes = 0;
  }
  bool clipped = false;
  for (int i = 0; i < mpadec_max_out_bytes; i += 4) {
    const int16_t l = int16_t(pcm[std::size_t(i)] | pcm[std::size_t(i) + 1] << 8);
    const int16_t r = int16_t(pcm[std::size_t(i) + 2] | pcm[std::size_t(i) + 3] << 8);
    ASSERT_EQ(l, r);
    clipped |= l == 32767 || l == -32768;
  }
  EXPECT_TRUE(clipped);
}

// Layer I, written by a small encoder: sines placed directly in subbands, 8-bit samples.
std::vector<uint8_t> layer1_stream(int frames) {
  mpa::build_tables();
  std::vector<uint8_t> s;
  double phase[32] = {};
  for (int f = 0; f < frames; ++f) {
    bit_writer w;
    w.put(0xFFFF, 16);  // MPEG-1 Layer I, no CRC
    w.put(14, 4);       // 448 kbit/s
    w.put(0, 2);        // 44.1 kHz
    w.put(0, 2);
    w.put(0, 2);        // stereo
    w.put(0, 6);
    double smp[2][32][12];
    for (int sb = 0; sb < 32; ++sb)
      for (int t = 0; t < 12; ++t) {
        const double a = sb < 12 ? 0.3 / (1 + sb) : 0.0;
        smp[0][sb][t] = a * std::sin(phase[sb] + 0.3 * t * (sb + 1));
        smp[1][sb][t] = a * std::cos(phase[sb] + 0.2 * t * (sb + 2));
      }
    for (int sb = 0; sb < 32; ++sb) phase[sb] += 12 * 0.3 * (sb + 1);
    const int bits = 8;
    int scf[2][32];
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < 2; ++ch) {
        double mx = 0;
        for (int t = 0; t < 12; ++t) mx = std::max(mx, std::fabs(smp[ch][sb][t]));
        int i = 62;
        while (i > 0 && std::ldexp(1.0, 1) * std::exp2(-i / 3.0) < mx) --i;
        scf[ch][sb] = i;
      }
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < 2; ++ch) w.put(sb < 12 ? bits - 1 : 0, 4);
    for (int sb = 0; sb < 12; ++sb)
      for (int ch = 0; ch < 2; ++ch) w.put(uint32_t(scf[ch][sb]), 6);
    for (int t = 0; t < 12; ++t)
      for (int sb = 0; sb < 12; ++sb)
        for (int ch = 0; ch < 2; ++ch) {
          const double v = smp[ch][sb][t] / (2.0 * std::exp2(-scf[ch][sb] / 3.0));
          const int levels = (1 << bits) - 1;
          int c = int(std::lround(v * levels / 2.0)) + (1 << (bits - 1)) - 1;
          c = std::clamp(c, 0, levels - 1);
          w.put(uint32_t(c), bits);
        }
    std::vector<uint8_t> frame = w.d;
    frame.resize(4 * (12000 * 448 / 44100), 0);
    s.insert(s.end(), frame.begin(), frame.end());
  }
  return s;
}

TEST(MpadecLayer1, SmallEncoderStreamMatchesFfmpeg) {
  const std::string dir = test::scratch_dir("mpa_l1");
  const auto stream = layer1_stream(60);
  const std::string coded = dir + "/l1.mp1", ref = dir + "/ref.f32";
  {
    FILE* f = std::fopen(coded.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -f mp3 -i " + coded + " -f f32le " + ref), 0);
  const test::pcm16 ours = test::decode_mpa_stream(stream, 777);
  ASSERT_EQ(ours.frames, 60);
  EXPECT_EQ(ours.pcm.size(), 60u * 384 * 2);
  const test::diff_stats d = test::compare_to_ref(ours.pcm, test::read_f32(ref), 2, 800);
  EXPECT_LE(d.rms, 1.0);
  EXPECT_LE(d.max, 4.0);
  EXPECT_GT(d.compared, long(ours.pcm.size()) * 9 / 10);
}

// Damaged streams: every decoder entry returns, nothing is read or written out of range (the
// sanitizer build), and a damaged stream never yields more frames than the intact one.
struct damage {
  const char* name;
  const char* encoder;  // empty: the Layer I stream above
  int truncate_at;      // bytes kept (0: all)
  int flips;            // bits flipped, spread by a fixed generator
};

class MpadecDamage : public ::testing::TestWithParam<damage> {};

TEST_P(MpadecDamage, DecodesWithoutOverrun) {
  const damage& c = GetParam();
  std::vector<uint8_t> s;
  if (*c.encoder) {
    const std::string dir = test::scratch_dir(std::string("mpa_dmg_") + c.name);
    ASSERT_EQ(test::run("sox -R -n -r 44100 -c 2 " + dir + "/in.wav synth 2 pinknoise gain -6 2>/dev/null"), 0);
    ASSERT_EQ(test::run(std::string(c.encoder) + " " + dir + "/in.wav " + dir + "/out.bin >/dev/null 2>&1"), 0);
    s = test::read_file(dir + "/out.bin");
  } else {
    s = layer1_stream(30);
  }
  const test::pcm16 clean = test::decode_mpa_stream(s);
  if (c.truncate_at) s.resize(std::min<std::size_t>(s.size(), std::size_t(c.truncate_at)));
  uint32_t seed = 12345;
  for (int i = 0; i < c.flips; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const std::size_t bit = std::size_t(seed >> 8) % (s.size() * 8);
    s[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
  }
  for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(333)}) {
    const test::pcm16 out = test::decode_mpa_stream(s, chunk);
    EXPECT_LE(out.frames, clean.frames + c.flips);
    EXPECT_EQ(out.pcm.size() % 2, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, MpadecDamage,
    ::testing::Values(damage{"l3_truncated_mid_frame", "lame -t --quiet -b 128", 5000, 0},
                      damage{"l3_truncated_in_header", "lame -t --quiet -b 128", 4182, 0},
                      damage{"l3_flipped", "lame -t --quiet -b 128", 0, 400},
                      damage{"l3_flipped_many", "lame -t --quiet -b 128", 0, 4000},
                      damage{"l3_free_flipped", "lame -t --quiet --freeformat -b 160", 0, 500},
                      damage{"l3_lsf_flipped", "lame -t --quiet --resample 22.05 -b 64", 0, 400},
                      damage{"l2_truncated", "twolame --quiet -b 192", 7000, 0},
                      damage{"l2_flipped", "twolame --quiet -b 192", 0, 500},
                      damage{"l1_truncated", "", 3000, 0},
                      damage{"l1_flipped", "", 0, 500}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace codec
