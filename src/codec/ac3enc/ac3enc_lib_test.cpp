// The encoder's command entry: refused configurations, the reset, the byte order, 1+1 with
// dynamic range, and the mends: a fatal report ends the frame with an error state and the
// encoder comes back, a skip field never outgrows its 9-bit length, and the offset search's
// bounds and bit accounting.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "src/codec/ac3enc/ac3enc.h"
#include "src/codec/ac3enc/ac3enc_internal.h"
#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace ac3enc_lib_test {

struct input {
  std::vector<int32_t> l, r;
  std::array<const int32_t*, 6> ptr{};
  std::array<uint16_t, 6> strides = {1, 1, 1, 1, 1, 1};
  explicit input(int frames, double amp = 0.3) : l(std::size_t(frames) * 1536), r(l.size()) {
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] = int32_t(amp * 2147483647.0 * std::sin(double(i) * 0.131));
      r[i] = int32_t(amp * 2147483647.0 * std::sin(double(i) * 0.0517));
    }
  }
  ac3enc_param_t param(int frame, uint16_t config, uint16_t rate, uint16_t* out) {
    ptr = {};
    ptr[0] = l.data() + frame * 1536;
    ptr[1] = l.data() + frame * 1536;
    ptr[2] = r.data() + frame * 1536;
    ac3enc_param_t p;
    p.input = ptr.data();
    p.chan_values = strides.data();
    p.config = config;
    p.output = out;
    p.rate = rate;
    return p;
  }
};

uint16_t rate_word(int frmsizecod) { return uint16_t(frmsizecod << ac3enc_rate_shift); }

struct refusal_case {
  const char* name;
  uint16_t config;
  uint16_t rate;
  int16_t status;
};

class Ac3encRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(Ac3encRefusal, StatusAndNoFrame) {
  input in(1);
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  EXPECT_EQ(res.id, ac3enc_lib_version);
  ac3enc_param_t p = in.param(0, GetParam().config, GetParam().rate, out.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  EXPECT_EQ(res.id, ac3enc_lib_version);
  EXPECT_EQ(res.status, GetParam().status);
  ASSERT_NE(res.info, nullptr);
  EXPECT_EQ(res.info->frame_words, 0);
  EXPECT_EQ(res.info->frame, out.data());
  EXPECT_EQ(out[0], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, Ac3encRefusal,
    ::testing::Values(refusal_case{"acmod3", 3, rate_word(20), ac3enc_err_acmod},
                      refusal_case{"mono48_32k", 1, rate_word(0), ac3enc_err_rate},
                      refusal_case{"stereo48_96k", 2, rate_word(12), ac3enc_err_rate},
                      refusal_case{"mono_512k", 1, rate_word(32), ac3enc_err_rate},
                      refusal_case{"code38", 2, rate_word(38), ac3enc_err_rate},
                      refusal_case{"fscod3", 2 | 3 << 12, rate_word(20), ac3enc_err_fscod}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Ac3encLib, UnknownCommandAndResetRestartsFromSilence) {
  ac3enc_result_t res;
  ac3enc_param_t none;
  ac3_enc_lib_cmd(&res, 0x12, &none);
  EXPECT_EQ(res.id, -1);
  EXPECT_EQ(res.status, -1);
  input in(2);
  std::array<uint16_t, ac3enc_max_frame_words> a{}, b{}, c{};
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  ac3enc_param_t p = in.param(0, 2, rate_word(20), a.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  ASSERT_EQ(res.status, 0);
  EXPECT_EQ(res.info->frame_words, 384);
  p = in.param(0, 2, rate_word(20), b.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);  // same input, but the overlap carries on
  EXPECT_NE(std::memcmp(a.data(), b.data(), 768), 0);
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  p = in.param(0, 2, rate_word(20), c.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  EXPECT_EQ(std::memcmp(a.data(), c.data(), 768), 0);
}

TEST(Ac3encLib, ByteSwapPutsTheSyncwordFirstInMemory) {
  input in(1);
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  ac3enc_set_byte_swap(true);
  ac3enc_param_t p = in.param(0, 1, rate_word(16), out.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  ac3enc_set_byte_swap(false);
  ASSERT_EQ(res.status, 0);
  uint8_t first[2];
  std::memcpy(first, out.data(), 2);
  EXPECT_EQ(first[0], 0x0b);
  EXPECT_EQ(first[1], 0x77);
}

TEST(Ac3encLib, DualMonoWithDynamicRangeDecodes) {
  const int frames = 40;
  input in(frames, 0.9);
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  std::vector<uint8_t> stream;
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  bool compressed = false;
  for (int f = 0; f < frames; ++f) {
    ac3enc_param_t p = in.param(f, uint16_t(0 | ac3enc_cfg_drc | ac3enc_cfg_drc2), rate_word(20), out.data());
    ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
    ASSERT_EQ(res.status, 0);
    compressed = compressed || ac3e::st().compr != 0xe200 || ac3e::st().compr2 != 0xe200;
    for (int w = 0; w < res.info->frame_words; ++w) {
      stream.push_back(uint8_t(out[std::size_t(w)] >> 8));
      stream.push_back(uint8_t(out[std::size_t(w)]));
    }
  }
  EXPECT_TRUE(compressed);
  const std::string dir = test::scratch_dir("ac3enc_dual");
  FILE* f = std::fopen((dir + "/d.ac3").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  EXPECT_EQ(test::ffmpeg_complaints(dir + "/d.ac3"), "");
  const test::pcm16 ours = test::decode_ac3_stream(stream, 2, false);
  EXPECT_EQ(ours.frames, frames);
  EXPECT_EQ(ours.frames_bad, 0);
  test::run("rm -rf " + dir);
}

TEST(Ac3encLib, DynamicRangeOffWritesNeutralCompression) {
  input in(1);
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  ac3enc_param_t p = in.param(0, 2, rate_word(20), out.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  ASSERT_EQ(res.status, 0);
  // 2/0 header: acmod ends at bit 51, then dsurmod(2) lfeon(1) dialnorm(5) compre(1): compr at 60.
  const uint32_t bits = uint32_t(out[3]) << 16 | out[4];
  EXPECT_EQ((bits >> (32 - (60 - 48) - 8)) & 0xff, 0xe2u);
  for (int b = 0; b < 6; ++b) EXPECT_EQ(ac3e::st().dynrnge[std::size_t(b)], 0);
}

// A fatal report inside a stage ends the frame: no frame, error state 5, the message readable;
// the next frame encodes normally.
TEST(Ac3encLib, FatalErrorEndsTheFrameAndTheEncoderComesBack) {
  input in(2);
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  ac3enc_param_t p = in.param(0, 2, rate_word(20), out.data());
  p.input = nullptr;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  EXPECT_EQ(res.status, ac3enc_err_internal);
  EXPECT_EQ(res.info->frame_words, 0);
  EXPECT_STRNE(ac3enc_last_error(), "");
  EXPECT_EQ(ac3enc_last_severity(), 1);

  // A stage that finds its invariant broken: the transform refuses a length it has no table for.
  std::array<int32_t, 1024> buf{};
  ac3e::st().failed = false;
  ac3e::ac3enc_fft(buf, 256);
  EXPECT_TRUE(ac3e::st().failed);
  EXPECT_STREQ(ac3enc_last_error(), "Unsupported FFT length");

  p = in.param(1, 2, rate_word(20), out.data());
  ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.info->frame_words, 384);
  EXPECT_EQ(out[0], 0x0b77);
}

// The skip length has 9 bits: a block with more spare bits than 511 bytes keeps the rest for
// the later blocks and the padding instead of writing a length that wraps.
TEST(Ac3encLib, SkipLengthStaysInItsField) {
  ac3e::state& s = ac3e::st();
  s.frame_bits = 6 * 6000;
  s.bits_5_8 = s.frame_bits * 5 / 8;
  s.bits_3_8 = s.frame_bits - s.bits_5_8;
  s.hdrbits = 0;
  s.fixedbits.fill(0);
  s.mantbits.fill(0);
  const int32_t r = s.frame_bits - 18;
  const int32_t result = ac3e::ac3enc_alloc_skip(r);
  int32_t used = 0;
  for (int b = 0; b < 6; ++b) {
    EXPECT_LE(s.skipl[std::size_t(b)], 511);
    EXPECT_EQ(s.skipbits[std::size_t(b)], s.skiple[std::size_t(b)] ? 9 + 8 * s.skipl[std::size_t(b)] : 0);
    used += s.skipbits[std::size_t(b)];
  }
  EXPECT_EQ(s.skipl[0], 511);
  EXPECT_EQ(used + s.leftover_bits, r);
  EXPECT_LE(result, r);
}

struct snr_case {
  const char* name;
  double amp;
  bool noise;           // white noise instead of the two tones
  int first_s, last_s;  // range the frame's combined SNR offset must end in
};

class Ac3encSnrSearch : public ::testing::TestWithParam<snr_case> {};

// Every bit of a 448 kbit/s frame is accounted for: header, side data, skip fields, mantissas,
// zero padding and the 18-bit tail make exactly the frame. The offset search has seven trials of
// at most 64 steps each after the first probe at -48, so a frame that would fit any offset (silence)
// stops at 16 + 6 * 64 = 400; noise stops where the frame's budget runs out.
TEST_P(Ac3encSnrSearch, OffsetIsBoundedAndEveryBitCounted) {
  const snr_case& c = GetParam();
  input in(4, c.amp);
  if (c.noise) {
    uint32_t seed = 1;
    for (std::size_t i = 0; i < in.l.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      in.l[i] = int32_t(seed) / 4;
      seed = seed * 1664525u + 1013904223u;
      in.r[i] = int32_t(seed) / 4;
    }
  }
  std::array<uint16_t, ac3enc_max_frame_words> out{};
  ac3enc_result_t res;
  ac3_enc_lib_cmd(&res, ac3enc_cmd_reset, nullptr);
  for (int f = 0; f < 4; ++f) {
    ac3enc_param_t p = in.param(f, 2, rate_word(30), out.data());
    ac3_enc_lib_cmd(&res, ac3enc_cmd_encode, &p);
    ASSERT_EQ(res.status, 0);
    ASSERT_EQ(res.info->frame_words, 896);
    const ac3e::state& s = ac3e::st();
    int32_t total = s.hdrbits + s.leftover_bits + 18;
    for (int b = 0; b < 6; ++b) {
      total += s.fixedbits[std::size_t(b)] + s.skipbits[std::size_t(b)] + s.mantbits[std::size_t(b)];
      EXPECT_EQ(s.csnroffst[std::size_t(b)], s.csnroffst[0]);
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(s.fsnroffst[std::size_t(b)][std::size_t(ch)], s.fsnroffst[0][0]);
    }
    EXPECT_EQ(total, 896 * 16) << "frame " << f;
    const int off = (s.csnroffst[0] - 15) * 16 + s.fsnroffst[0][0];
    EXPECT_GE(off, c.first_s) << "frame " << f;
    EXPECT_LE(off, c.last_s) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, Ac3encSnrSearch,
                         ::testing::Values(snr_case{"silence", 0.0, false, 400, 400},
                                           snr_case{"noise", 0.0, true, -48, 399}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace ac3enc_lib_test
}  // namespace codec
