// HE-AAC and HE-AAC v2 encoding: tuning, decimator, and whole streams checked by the external
// decoders, ffprobe and our own decoder, with the rate, the parametric stereo image and MD5
// guards of the (deterministic) bitstreams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/sbrenc/sbrenc.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

TEST(SbrencConfig, TuningRowsAsTabled) {
  struct row_case {
    int32_t rate, bit_rate;
    int ch;
    int start, stop, noise_bands, stereo_mode, freq_scale, parametric;
  };
  const row_case cases[] = {
      {44100, 48000, 2, 12, 9, 3, 3, 2, 1},
      {32000, 16000, 1, 4, 8, 1, 0, 3, 1},
      {48000, 15999, 1, 3, 4, 1, 0, 3, 0},
  };
  for (const auto& c : cases) {
    sbrenc_config_t cfg;
    ASSERT_EQ(sbrenc_init_config(&cfg, 2, 1024), 0);
    ASSERT_EQ(sbrenc_adjust_config(&cfg, c.bit_rate, c.ch, c.rate / 2, 0, 0), 1);
    EXPECT_EQ(cfg.start_freq, c.start) << c.rate << " " << c.bit_rate;
    EXPECT_EQ(cfg.stop_freq, c.stop);
    EXPECT_EQ(cfg.noise_bands, c.noise_bands);
    EXPECT_EQ(cfg.stereo_mode, c.stereo_mode);
    EXPECT_EQ(cfg.freq_scale, c.freq_scale);
    EXPECT_EQ(cfg.parametric_coding, c.parametric);
  }
  // Every rate the parameter check lets through finds a row.
  for (int32_t rate : {32000, 44100, 48000})
    for (int32_t br = 14000; br <= 128000; br += 1000) {
      if (aacenc_check_params(rate, 1, br, 1) == 0) {
        EXPECT_GE(sbrenc_tuning_index(br, 1, rate / 2), 0);
      }
      if (aacenc_check_params(rate, 2, br, 1) == 0) {
        EXPECT_GE(sbrenc_tuning_index(br, 2, rate / 2), 0);
      }
      if (aacenc_check_params(rate, 2, br, 3) == 0) {
        EXPECT_GE(sbrenc_tuning_index(br, 1, rate / 2), 0);
      }
    }
}

TEST(SbrencDownsampler, DcGainAndFullScale) {
  sbrenc_downsampler_t d;
  sbrenc_downsampler_init(&d);
  std::vector<int16_t> buf(2 * 2048);
  for (int16_t v : {int16_t(1000), int16_t(32767), int16_t(-32768)}) {
    std::fill(buf.begin(), buf.end(), v);
    ASSERT_EQ(sbrenc_downsample(&d, buf.data(), 2048, 2, buf.data()), 1024);
    // Settled DC: the filter's gain is 16501 * 4 / 65536, saturated at full scale.
    const int expect = std::clamp(int(std::lround(v * 16501.0 * 4 / 65536)), -32768, 32767);
    EXPECT_NEAR(buf[2 * 1000], expect, 1) << v;
  }
}

TEST(SbrencPayload, CrcOfKnownBits) {
  // The register runs over the bits with the polynomial 0x233: one set bit gives the polynomial.
  const uint8_t one[2] = {0x80, 0x00};
  EXPECT_EQ(sbrenc_crc10(one, 0, 1), 0x233u);
  const uint8_t zero[4] = {};
  EXPECT_EQ(sbrenc_crc10(zero, 0, 30), 0u);
}

struct he_stream {
  std::vector<uint8_t> data;
  int frames = 0;
};

he_stream encode_he(const std::vector<int16_t>& pcm, int rate, int channels, int32_t bit_rate, int mode) {
  he_stream r;
  aacenc_mem_size_t sz{};
  EXPECT_EQ(aacenc_get_mem_size(&sz, rate, channels, bit_rate, mode), 0);
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  EXPECT_EQ(aacenc_open(&h, rate, channels, bit_rate, mode, 0, 1, 0), 0);
  const int core_ch = mode == AACENC_MODE_HE_PS ? 1 : channels;
  aacenc_adts_cfg_t c{1, 1, 1, uint8_t(aacenc_sf_index(rate / 2)), 0, uint8_t(core_ch), 0, 0};
  aacenc_transport_t tp{};
  aacenc_tp_init_adts(&tp, &c);
  std::vector<uint8_t> buf(AACENC_OUT_CAPACITY);
  std::vector<int16_t> frame(4096);
  const std::size_t n_in = pcm.size() / std::size_t(channels);
  const std::size_t n_frames = (n_in + 2047) / 2048 + 2;
  for (std::size_t f = 0; f < n_frames; ++f) {
    for (std::size_t i = 0; i < 2048; ++i) {
      const std::size_t s = f * 2048 + i;
      for (int k = 0; k < 2; ++k)
        frame[2 * i + std::size_t(k)] = s < n_in ? pcm[s * std::size_t(channels) + std::size_t(k % channels)] : 0;
    }
    aacenc_out_t o{buf.data(), 0, 0, 0};
    aacenc_tp_begin_frame(&tp, &o);
    const int32_t hb = aacenc_tp_header_bits(&tp);
    EXPECT_EQ(aacenc_encode_frame(&h, frame.data(), &o, hb, aacenc_tp_max_payload_bits(&tp)), 0);
    aacenc_tp_end_frame(&tp, o.end_bit - o.start_bit, aacenc_get_buffer_fullness(&h), &o);
    r.data.insert(r.data.end(), buf.begin() + o.start_bit / 8, buf.begin() + (o.end_bit + 7) / 8);
    ++r.frames;
  }
  return r;
}

class SbrencStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = test::scratch_dir("sbrenc"); }
  static void TearDownTestSuite() { test::run("rm -rf '" + dir_ + "'"); }
  static std::string dir_;
  static std::string save(const std::string& name, const std::vector<uint8_t>& d) {
    const std::string p = dir_ + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
    return p;
  }
  static std::string shell(const std::string& cmd) {
    const std::string out = dir_ + "/cmd.out";
    test::run(cmd + " > " + out + " 2>/dev/null");
    auto d = test::read_file(out);
    std::string s(d.begin(), d.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
};
std::string SbrencStream::dir_;

std::vector<int16_t> test_signal(int rate, int channels, double seconds) {
  auto pcm = test::noise_pcm(rate, channels, seconds, 5000, 7);
  const auto tone = test::sine_pcm(rate, channels, seconds, 660, 6000);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((pcm[i] + tone[i]) / 2);
  return pcm;
}

TEST_F(SbrencStream, DecodersAcceptAndReportTheProfile) {
  struct stream_case {
    const char* name;
    int rate, channels;
    int32_t bit_rate;
    int mode;
    const char* profile;
    const char* md5;
  };
  const stream_case cases[] = {
      {"he_48k_st.aac", 48000, 2, 64000, AACENC_MODE_HE, "HE-AAC", "e2d590e395966a4624c100071a661cfd"},
      // A mono stream with implicit signalling may carry parametric stereo in any frame, so
      // the reference decoder prepares for it: two channels, reported as HE-AACv2.
      {"he_32k_mono.aac", 32000, 1, 24000, AACENC_MODE_HE, "HE-AACv2", "6748cc933d1342d00f5fea011b4efb24"},
      {"he_44k_st.aac", 44100, 2, 48000, AACENC_MODE_HE, "HE-AAC", "5ece7022d9a484f0fa8d696348548993"},
      {"v2_48k.aac", 48000, 2, 32000, AACENC_MODE_HE_PS, "HE-AACv2", "02e77111b0bdcd92d36e0f2284e9b04c"},
      {"v2_44k_low.aac", 44100, 2, 18000, AACENC_MODE_HE_PS, "HE-AACv2", "1cd1cb511a445e1337dd29ff452c35c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = encode_he(test_signal(c.rate, c.channels, 10), c.rate, c.channels, c.bit_rate, c.mode);
    const double seconds = r.frames * 2048.0 / c.rate;
    EXPECT_NEAR(r.data.size() * 8.0 / seconds / c.bit_rate, 1.0, 0.02);
    const auto path = save(c.name, r.data);
    EXPECT_EQ(test::run("ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -i " + path +
                        " -f s16le -y /dev/null"), 0);
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(shell("ffprobe -v error -show_entries stream=profile,sample_rate,channels -of csv=p=0 " + path),
              std::string(c.profile) + "," + std::to_string(c.rate) + ",2");
    const auto d = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS);
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_FALSE(d.sbr_dropped);
    for (int code : d.codes) EXPECT_EQ(code, 0);
    // Fixed point makes the stream deterministic: a guard against unnoticed changes.
    EXPECT_EQ(shell("md5sum " + path + " | cut -c1-32"), c.md5);
  }
}

// RMS level in dB of one channel of interleaved stereo, over the middle of the signal.
double level_db(const std::vector<int16_t>& pcm, int ch) {
  const std::size_t n = pcm.size() / 2;
  double e = 0;
  for (std::size_t i = n / 4; i < 3 * n / 4; ++i) e += double(pcm[2 * i + std::size_t(ch)]) * pcm[2 * i + std::size_t(ch)];
  return 10 * std::log10(e / double(n / 2) + 1e-9);
}

TEST_F(SbrencStream, ParametricStereoKeepsThePanning) {
  for (double gain_db : {6.0, -9.0}) {
    const double g = std::pow(10.0, -std::abs(gain_db) / 20);
    auto mono = test::noise_pcm(48000, 1, 6, 6000, 3);
    std::vector<int16_t> st(2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
      const int16_t quiet = int16_t(std::lround(mono[i] * g));
      st[2 * i] = gain_db > 0 ? mono[i] : quiet;
      st[2 * i + 1] = gain_db > 0 ? quiet : mono[i];
    }
    const double in_diff = level_db(st, 0) - level_db(st, 1);
    const auto r = encode_he(st, 48000, 2, 32000, AACENC_MODE_HE_PS);
    const auto d = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS);
    ASSERT_EQ(d.channels, 2);
    const double out_diff = level_db(d.pcm, 0) - level_db(d.pcm, 1);
    EXPECT_NEAR(out_diff, in_diff, 1.5) << gain_db;
  }
}

}  // namespace
}  // namespace codec
