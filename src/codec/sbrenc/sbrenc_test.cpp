// HE-AAC and HE-AAC v2 encoding: tuning, decimator, and whole streams checked by the external
// decoders, ffprobe and our own decoder, with the rate, the parametric stereo image and MD5
// guards of the (deterministic) bitstreams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "src/codec/aacenc/aacenc.h"
#include "src/codec/aacenc/aacenc_internal.h"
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

he_stream encode_he(const std::vector<int16_t>& pcm, int rate, int channels, int32_t bit_rate, int mode,
                    bool static_framing = false, int stereo_mode = -1, bool allow_spread = true) {
  he_stream r;
  aacenc_mem_size_t sz{};
  EXPECT_EQ(aacenc_get_mem_size(&sz, rate, channels, bit_rate, mode), 0);
  std::vector<uint32_t> state(sz.state), sa(sz.scratch_a), sb(sz.scratch_b);
  aacenc_handle_t h{sa.data(), sb.data(), state.data()};
  EXPECT_EQ(aacenc_open(&h, rate, channels, bit_rate, mode, 0, 1, 0), 0);
  static_cast<aacenc_state_t*>(h.state)->sbr->cfg.static_framing = static_framing ? 1 : 0;
  if (stereo_mode >= 0) static_cast<aacenc_state_t*>(h.state)->sbr->cfg.stereo_mode = stereo_mode;
  static_cast<aacenc_state_t*>(h.state)->sbr->cfg.allow_spread = allow_spread ? 1 : 0;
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
    test::write_file(p, d);
    return p;
  }
  // The stream at `path` (the bytes `data`) through ffmpeg without a word, faad, and our decoder
  // with every frame and its SBR kept; our decode is returned.
  static test::decoded decoded_by_all(const std::string& path, const std::vector<uint8_t>& data) {
    EXPECT_EQ(test::ffmpeg_complaints(path), "");
    EXPECT_EQ(test::run("faad -q -o " + path + ".wav " + path + " >/dev/null 2>&1"), 0);
    test::decoded d = test::decode_stream(data, AACDEC_TRANSPORT_ADTS);
    EXPECT_FALSE(d.sbr_dropped);
    for (int code : d.codes) EXPECT_EQ(code, 0);
    return d;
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
      {"he_48k_st.aac", 48000, 2, 64000, AACENC_MODE_HE, "HE-AAC", "d198be09477b8b214a891fa79e3201b3"},
      // A mono stream with implicit signalling may carry parametric stereo in any frame, so
      // the reference decoder prepares for it: two channels, reported as HE-AACv2.
      {"he_32k_mono.aac", 32000, 1, 24000, AACENC_MODE_HE, "HE-AACv2", "bf3360906cd932ae8bbf406912189a1e"},
      {"he_44k_st.aac", 44100, 2, 48000, AACENC_MODE_HE, "HE-AAC", "9439f0f6e874772e69593c25ccd89f50"},
      {"v2_48k.aac", 48000, 2, 32000, AACENC_MODE_HE_PS, "HE-AACv2", "7df9d551ef6a5b0087672143a14be902"},
      {"v2_44k_low.aac", 44100, 2, 18000, AACENC_MODE_HE_PS, "HE-AACv2", "b56430929bf3b9942278be717aec7aa5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = encode_he(test_signal(c.rate, c.channels, 10), c.rate, c.channels, c.bit_rate, c.mode);
    const double seconds = r.frames * 2048.0 / c.rate;
    EXPECT_NEAR(r.data.size() * 8.0 / seconds / c.bit_rate, 1.0, 0.02);
    const auto path = save(c.name, r.data);
    EXPECT_EQ(test::ffmpeg_complaints(path), "");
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

// Pink noise over an amplitude-modulated tone (sox, fixed seed) drove the grids into variable
// frames on both sides (VARVAR) and the pairs into coupling: streams that every decoder took,
// but that ffmpeg answered with envelope values out of range (254, 255) and with SBR payloads
// read past their end, until the resolutions of VARVAR grids went out in the syntax's order
// and the balances at the scale a decoder reads them.
TEST_F(SbrencStream, ModulatedNoiseDecodesWithoutAWord) {
  struct stream_case {
    const char* name;
    int rate, channels;
    int32_t bit_rate;
    int mode;
  };
  const stream_case cases[] = {
      {"amod_44k_st.aac", 44100, 2, 64000, AACENC_MODE_HE},
      {"amod_48k_st.aac", 48000, 2, 96000, AACENC_MODE_HE},
      {"amod_32k_st.aac", 32000, 2, 48000, AACENC_MODE_HE},
      {"amod_48k_mono.aac", 48000, 1, 48000, AACENC_MODE_HE},
      {"amod_48k_ps.aac", 48000, 2, 32000, AACENC_MODE_HE_PS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = dir_ + "/" + c.name + ".raw";
    ASSERT_EQ(test::run("sox -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                        " -b 16 -e signed -t raw " + raw + " synth 12 pinknoise synth 12 sine amod 0.3 gain -6"),
              0);
    const auto bytes = test::read_file(raw);
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    const auto r = encode_he(pcm, c.rate, c.channels, c.bit_rate, c.mode);
    const auto path = save(c.name, r.data);
    const auto d = decoded_by_all(path, r.data);
  }
}

// RMS level in dB of one channel of interleaved stereo, over the middle of the signal.
double level_db(const std::vector<int16_t>& pcm, int ch) {
  const std::size_t n = pcm.size() / 2;
  double e = 0;
  for (std::size_t i = n / 4; i < 3 * n / 4; ++i) e += double(pcm[2 * i + std::size_t(ch)]) * pcm[2 * i + std::size_t(ch)];
  return 10 * std::log10(e / double(n / 2) + 1e-9);
}

// A mono source panned by gain_db (positive: louder on the left) keeps its level difference
// through the parametric-stereo encoder and our decoder.
void expect_panning_survives(const std::vector<double>& mono, double gain_db) {
  const double g = std::pow(10.0, -std::abs(gain_db) / 20);
  std::vector<int16_t> st(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    const int16_t loud = int16_t(std::lround(mono[i])), quiet = int16_t(std::lround(mono[i] * g));
    st[2 * i] = gain_db > 0 ? loud : quiet;
    st[2 * i + 1] = gain_db > 0 ? quiet : loud;
  }
  const double in_diff = level_db(st, 0) - level_db(st, 1);
  const auto r = encode_he(st, 48000, 2, 32000, AACENC_MODE_HE_PS);
  const auto d = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS);
  ASSERT_EQ(d.channels, 2);
  const double out_diff = level_db(d.pcm, 0) - level_db(d.pcm, 1);
  EXPECT_NEAR(out_diff, in_diff, 1.5) << gain_db;
}

TEST_F(SbrencStream, ParametricStereoKeepsThePanning) {
  const auto noise = test::noise_pcm(48000, 1, 6, 6000, 3);
  const std::vector<double> mono(noise.begin(), noise.end());
  for (double gain_db : {6.0, -9.0}) expect_panning_survives(mono, gain_db);
}

// A source below 500 Hz lies in the three lowest QMF bands only, where the image is measured
// on the hybrid sub-bands: its level difference must survive there as well.
TEST_F(SbrencStream, ParametricStereoKeepsALowBandPanning) {
  const double hz[] = {70, 150, 240, 330, 420, 480};
  std::vector<double> mono(48000 * 6);
  for (std::size_t i = 0; i < mono.size(); ++i)
    for (int k = 0; k < 6; ++k) mono[i] += 2500 * std::sin(2 * M_PI * hz[k] * double(i) / 48000 + 0.7 * k * k);
  for (double gain_db : {8.0, -5.0}) expect_panning_survives(mono, gain_db);
}

// Two tones inside the lowest QMF band (0 to 375 Hz), 140 Hz panned left and 300 Hz panned
// right, lie in different parameter bands of the hybrid split and each keep their own level
// difference; without the split they would share one band of mixed image.
TEST_F(SbrencStream, ParametricStereoSeparatesLowTones) {
  const double hz[2] = {140, 300}, gain_db[2] = {10.0, -10.0};
  std::vector<int16_t> st(2 * 48000 * 6);
  for (std::size_t i = 0; i < st.size() / 2; ++i) {
    double l = 0, r = 0;
    for (int k = 0; k < 2; ++k) {
      const double v = 6000 * std::sin(2 * M_PI * hz[k] * double(i) / 48000);
      const double g = std::pow(10.0, -std::abs(gain_db[k]) / 20);
      l += gain_db[k] > 0 ? v : v * g;
      r += gain_db[k] > 0 ? v * g : v;
    }
    st[2 * i] = int16_t(std::lround(l));
    st[2 * i + 1] = int16_t(std::lround(r));
  }
  const auto r = encode_he(st, 48000, 2, 32000, AACENC_MODE_HE_PS);
  const auto d = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS);
  // Goertzel power of one tone in one channel over seconds 2 to 4.
  auto power = [](const std::vector<int16_t>& pcm, int ch, double f) {
    const double cw = 2 * std::cos(2 * M_PI * f / 48000);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 96000; i < 192000; ++i) {
      const double s0 = pcm[2 * i + std::size_t(ch)] + cw * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return s1 * s1 + s2 * s2 - cw * s1 * s2;
  };
  ASSERT_EQ(d.channels, 2);
  for (int k = 0; k < 2; ++k) {
    const double out_diff = 10 * std::log10(power(d.pcm, 0, hz[k]) / power(d.pcm, 1, hz[k]));
    EXPECT_NEAR(out_diff, gain_db[k], 1.5) << hz[k] << " Hz";
  }
}

// The SBR encoder on its own: payloads of every call, parsed back with the decoder's syntax.
struct parsed_frame {
  sbr_frame_t ch[2];
  bool ok = false;
  bool concealed = false;
};

std::vector<parsed_frame> encode_and_parse(const std::vector<int16_t>& pcm, int rate, int channels,
                                           int32_t bit_rate, sbr_header_t* hdr_out = nullptr,
                                           int parametric = -1) {
  sbrenc_config_t cfg;
  sbrenc_init_config(&cfg, 2, 1024);
  EXPECT_EQ(sbrenc_adjust_config(&cfg, bit_rate, channels, rate / 2, 0, 0), 1);
  if (parametric >= 0) cfg.parametric_coding = parametric;
  sbr_prev_t prev[2]{};
  auto s = std::make_unique<sbrenc_t>();
  int32_t bw = 0;
  EXPECT_EQ(sbrenc_open(s.get(), &cfg, &bw), 0);
  sbr_header_t h{};
  sbrdec_init_header(&h, rate / 2);
  std::vector<parsed_frame> out;
  std::vector<int16_t> frame(4096);
  const std::size_t n_in = pcm.size() / std::size_t(channels);
  for (std::size_t f = 0; f * 2048 < n_in + 2048; ++f) {
    for (std::size_t i = 0; i < 2048; ++i)
      for (int k = 0; k < 2; ++k) {
        const std::size_t p = f * 2048 + i;
        frame[2 * i + std::size_t(k)] = p < n_in ? pcm[p * std::size_t(channels) + std::size_t(k % channels)] : 0;
      }
    uint8_t buf[sbrenc_max_payload];
    const int32_t len = sbrenc_encode_frame(s.get(), frame.data(), buf, 0);
    parsed_frame pf{};
    bitrd_t r;
    bitrd_init_linear(&r, buf, uint32_t(len * 8));
    EXPECT_EQ(bitrd_get_bits(&r, 4), 13u);
    if (bitrd_get_bits(&r, 1) && sbrdec_parse_header(&h, &r, channels == 2 ? 1 : 0) == 1) {
      EXPECT_EQ(sbrdec_calc_tables(&h), 0);
      h.state = 2;
    }
    pf.ok = channels == 2 ? sbrdec_parse_cpe(&h, &pf.ch[0], &pf.ch[1], &r) == 1
                          : sbrdec_parse_sce(&h, &pf.ch[0], nullptr, &r) == 1;
    // The decoder's syntax reads the element to its end: only the byte alignment is left.
    if (pf.ok) {
      EXPECT_GE(r.remaining, 0) << "frame " << f;
      EXPECT_LT(r.remaining, 8) << "frame " << f;
    }
    // Absolute envelope values, as the decoder resolves the differences (across frames too).
    if (pf.ok)
      for (int c = 0; c < channels; ++c) {
        h.conceal = 0;
        sbrdec_decode_envelope(&h, &pf.ch[c], &prev[c]);
        pf.concealed = pf.concealed || h.conceal != 0;
      }
    out.push_back(pf);
  }
  if (hdr_out != nullptr) *hdr_out = h;
  return out;
}

// Castanet-like clicks: 3 ms bursts of decaying noise at the given sample positions.
std::vector<int16_t> clicks(int rate, double seconds, const std::vector<int>& at) {
  std::vector<int16_t> pcm(std::size_t(rate * seconds), 0);
  uint32_t seed = 12345;
  for (int p : at)
    for (int i = 0; i < 600 && p + i < int(pcm.size()); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double v = (double(seed >> 16) / 32768.0 - 1.0) * 20000.0 * std::exp(-i / 120.0);
      pcm[std::size_t(p + i)] = int16_t(v);
    }
  return pcm;
}

// The border list of a transient frame after a stationary one, for every position the detector
// reports: the attack at t = p + 4 with borders t + 2 and t + 6, one border inserted backwards
// once more than 12 slots lie before t, forward steps of 6 (p < 4), 4 (p 4, 5) or 8 towards slot
// 32, a last segment of 4 or more closed at 32 and a shorter one spread to 8 slots.
TEST(SbrencGrid, TransientBorderListsByPosition) {
  struct list_case {
    int p;
    std::vector<int> borders;
    bool spread;
  };
  const list_case cases[] = {
      {0, {0, 4, 6, 10, 16, 22, 28, 32}, false},   {1, {0, 5, 7, 11, 17, 23, 29, 37}, true},
      {2, {0, 6, 8, 12, 18, 24, 30, 38}, true},    {3, {0, 7, 9, 13, 19, 25, 31, 39}, true},
      {4, {0, 8, 10, 14, 18, 22, 26, 30, 38}, true}, {5, {0, 9, 11, 15, 19, 23, 27, 31, 39}, true},
      {6, {0, 10, 12, 16, 24, 32}, false},         {7, {0, 11, 13, 17, 25, 32}, false},
      {8, {0, 12, 14, 18, 26, 32}, false},         {9, {0, 7, 13, 15, 19, 27, 32}, false},
      {10, {0, 8, 14, 16, 20, 28, 32}, false},     {11, {0, 9, 15, 17, 21, 29, 37}, true},
      {12, {0, 8, 16, 18, 22, 30, 38}, true},      {13, {0, 9, 17, 19, 23, 31, 39}, true},
      {14, {0, 10, 18, 20, 24, 32}, false},        {15, {0, 11, 19, 21, 25, 32}, false},
  };
  const uint8_t start[1] = {0}, start_res[1] = {1};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p " << c.p);
    const sbrenc_border_list_t l = sbrenc_transient_borders(start, start_res, c.p, true);
    ASSERT_EQ(l.n, c.borders.size());
    for (std::size_t i = 0; i < c.borders.size(); ++i) EXPECT_EQ(l.border[i], c.borders[i]) << i;
    for (std::size_t i = c.borders.size(); i < sbrenc_border_list_max; ++i) EXPECT_EQ(l.border[i], -99) << i;
    EXPECT_EQ(l.border[l.transient], c.p + 4);
    EXPECT_EQ(l.spread, c.spread ? 1 : 0);
    // Low resolution exactly for the two envelopes that start at t and t + 2.
    for (int i = 0; i < l.n; ++i) EXPECT_EQ(l.res[i], (i == l.transient || i == l.transient + 1) ? 0 : 1) << i;
  }
  // Without spread a short last segment pulls its border back by 2 (a low-resolution envelope
  // to slot 32), or, behind a segment of 2, loses it.
  const sbrenc_border_list_t pulled = sbrenc_transient_borders(start, start_res, 1, false);
  const int want[] = {0, 5, 7, 11, 17, 23, 27, 32};
  ASSERT_EQ(pulled.n, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pulled.border[i], want[i]) << i;
  EXPECT_EQ(pulled.res[6], 0);
  EXPECT_EQ(pulled.spread, 0);
}

// Grids across frames: the frame ends on the first border from slot 16 on, the borders behind it
// open the next frame (VARFIX or VARVAR), which codes them as borders counted from its start.
TEST(SbrencGrid, BordersBeyondTheFrameOpenTheNext) {
  struct step {
    int p;
    int cls;
    std::vector<int> borders, low;  // low: envelopes of low frequency resolution
    int ptr, n_rel0;
    bool split = false;
  };
  const std::vector<std::vector<step>> runs = {
      {{-1, SBR_FIXFIX, {0, 16}, {}, 0, 0},
       {0, SBR_FIXVAR, {0, 4, 6, 10, 16}, {1, 2}, 4, 0},
       {-1, SBR_VARFIX, {0, 6, 12, 16}, {}, 0, 0},
       {-1, SBR_FIXFIX, {0, 16}, {}, 0, 0}},
      // An attack on the frame end: its short envelopes open the next frame.
      {{12, SBR_FIXVAR, {0, 8, 16}, {}, 0, 0},
       {-1, SBR_VARFIX, {0, 2, 6, 14, 16}, {0, 1}, 0, 0}},
      // A second attack keeps the planned border before it: counted from the start.
      {{6, SBR_FIXVAR, {0, 10, 12, 16}, {1, 2}, 3, 0},
       {8, SBR_VARVAR, {0, 8, 12, 14, 18}, {2, 3}, 3, 1},
       {-1, SBR_VARFIX, {2, 10, 16}, {}, 0, 0}},
      // Attacks in every frame near their ends: every grid fits the syntax.
      {{15, SBR_FIXVAR, {0, 11, 19}, {}, 0, 0},
       {15, SBR_VARVAR, {3, 5, 9, 19}, {0, 1}, 0, 2},
       {13, SBR_VARVAR, {3, 5, 9, 17}, {0, 1}, 0, 2}},
      // A split asked for after a variable end keeps the end variable: the planned borders
      // first, then the splitter's own middle border, and a fixed end once no split is pending.
      {{0, SBR_FIXVAR, {0, 4, 6, 10, 16}, {1, 2}, 4, 0},
       {-1, SBR_VARVAR, {0, 6, 12, 16}, {}, 0, 2, true},
       {-1, SBR_VARVAR, {0, 8, 16}, {}, 0, 1, true},
       {-1, SBR_VARFIX, {0, 16}, {}, 0, 0},
       {-1, SBR_FIXFIX, {0, 8, 16}, {}, 0, 0, true}},
  };
  for (std::size_t r = 0; r < runs.size(); ++r) {
    sbrenc_grid_state_t st;
    sbrenc_grid_init(&st);
    for (std::size_t f = 0; f < runs[r].size(); ++f) {
      const step& c = runs[r][f];
      SCOPED_TRACE(::testing::Message() << "run " << r << " frame " << f);
      const sbrenc_grid_t g = sbrenc_make_grid(&st, c.p, c.split, true);
      EXPECT_EQ(g.cls, c.cls);
      ASSERT_EQ(g.num_env + 1, int(c.borders.size()));
      for (int e = 0; e <= g.num_env; ++e) EXPECT_EQ(g.border[e], c.borders[std::size_t(e)]) << e;
      for (int e = 0; e < g.num_env; ++e)
        EXPECT_EQ(g.res[e], std::count(c.low.begin(), c.low.end(), e) ? 0 : 1) << e;
      EXPECT_EQ(g.ptr, c.ptr);
      EXPECT_EQ(g.n_rel0, c.n_rel0);
    }
  }
}

TEST(SbrencGrid, ClicksGetABorderAtTheAttack) {
  const std::vector<int> at = {5000, 13000, 22700, 31000, 40200};
  const auto frames = encode_and_parse(clicks(48000, 1.0, at), 48000, 1, 24000);
  for (int p : at) {
    // Frame n (its payload leaves with call n + 1) holds samples 2048 n ...; slots of 128.
    const int n = p / 2048, slot = (p % 2048) / 128;
    ASSERT_LT(std::size_t(n + 2), frames.size());
    const auto& fi = frames[std::size_t(n + 1)].ch[0].info;
    const auto& next = frames[std::size_t(n + 2)].ch[0].info;
    ASSERT_TRUE(frames[std::size_t(n + 1)].ok);
    bool found = false;
    for (int e = 0; e <= fi.num_env; ++e) found = found || std::abs(fi.border[e] - slot) <= 1;
    found = found || (slot <= 1 && next.frame_class != SBR_FIXFIX) ||
            (slot >= 15 && fi.border[fi.num_env] > 16);
    EXPECT_TRUE(found) << "click at " << p << " class " << int(fi.frame_class);
    EXPECT_NE(fi.frame_class, SBR_FIXFIX) << p;
  }
}

// An attack in every slot the detector looks at (4 to 19 of a frame): each gets a border where
// it starts, frames end on the late ones, and streams whose channels have their attacks
// elsewhere (two grids, borders planned by the last frame) decode in every decoder.
TEST_F(SbrencStream, AttacksInEverySlotGetABorderAndDecode) {
  constexpr int frames_apart = 3;
  auto at_slots = [](int shift) {
    std::vector<int> at;
    for (int i = 0; i < 16; ++i) at.push_back((2 + frames_apart * i) * 2048 + (4 + (i + shift) % 16) * 128 + 20);
    return at;
  };
  const double seconds = (2.0 + frames_apart * 16) * 2048 / 48000;
  auto with_bed = [&](std::vector<int16_t> pcm, uint32_t seed) {
    const auto bed = test::noise_pcm(48000, 1, seconds, 300, seed);
    for (std::size_t i = 0; i < pcm.size() && i < bed.size(); ++i)
      pcm[i] = int16_t(std::clamp(pcm[i] + bed[i], -32768, 32767));
    return pcm;
  };
  const auto left = with_bed(clicks(48000, seconds, at_slots(0)), 3);
  const auto frames = encode_and_parse(left, 48000, 1, 24000);
  for (int i = 0; i < 16; ++i) {
    const int k = 2 + frames_apart * i, slot = 4 + i;
    // The payload of frame k leaves with call k + 1.
    ASSERT_LT(std::size_t(k + 1), frames.size());
    ASSERT_TRUE(frames[std::size_t(k + 1)].ok) << k;
    // A border on the attack (the filter bank shows it up to one slot late), in this frame or,
    // for the last slot, at the start of the next; no envelope of a single slot around it.
    bool found = false;
    for (int d = 0; d < 2; ++d) {
      const auto& fi = frames[std::size_t(k + 1 + d)].ch[0].info;
      for (int e = 0; e <= fi.num_env; ++e) {
        found = found || std::abs(fi.border[e] + 16 * d - slot - 1) <= 1;
        if (e < fi.num_env) {
          EXPECT_GE(fi.border[e + 1] - fi.border[e], 2) << "slot " << slot << " frame +" << d;
        }
      }
    }
    EXPECT_TRUE(found) << "attack at slot " << slot;
  }
  const auto right = with_bed(clicks(48000, seconds, at_slots(7)), 4);
  std::vector<int16_t> st(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    st[2 * i] = left[i];
    st[2 * i + 1] = right[i];
  }
  const struct {
    const char* name;
    const std::vector<int16_t>* pcm;
    int channels;
    int32_t bit_rate;
    int mode;
    bool spread;
  } cases[] = {{"attacks_mono.aac", &left, 1, 24000, AACENC_MODE_HE, true},
               {"attacks_mono_nospread.aac", &left, 1, 24000, AACENC_MODE_HE, false},
               {"attacks_st.aac", &st, 2, 64000, AACENC_MODE_HE, true},
               {"attacks_ps.aac", &st, 2, 32000, AACENC_MODE_HE_PS, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = encode_he(*c.pcm, 48000, c.channels, c.bit_rate, c.mode, false, -1, c.spread);
    const auto path = save(c.name, r.data);
    const auto d = decoded_by_all(path, r.data);
  }
}

// Energy of the second difference (a crude high-pass) of channel 0 over [a, b).
double hp_energy(const std::vector<int16_t>& pcm, int channels, long a, long b) {
  double e = 0;
  for (long i = std::max(2L, a); i < b && i < long(pcm.size() / std::size_t(channels)); ++i) {
    const double d = pcm[std::size_t(i * channels)] - 2.0 * pcm[std::size_t((i - 1) * channels)] +
                     pcm[std::size_t((i - 2) * channels)];
    e += d * d;
  }
  return e;
}

TEST_F(SbrencStream, ClicksDecodeWithLessPreEcho) {
  std::vector<int> at;
  for (int i = 0; i < 20; ++i) at.push_back(6000 + i * 9371);
  const auto pcm = clicks(48000, 4.5, at);
  double pre[2] = {0, 0};
  for (int variable = 0; variable < 2; ++variable) {
    const auto r = encode_he(pcm, 48000, 1, 24000, AACENC_MODE_HE, variable == 0);
    const auto path = save(variable ? "clicks_var.aac" : "clicks_fix.aac", r.data);
    const auto d = decoded_by_all(path, r.data);
    // The codec delay: the lag of the strongest correlation with the input.
    long best = 0;
    double best_c = -1;
    for (long lag = 0; lag < 6000; lag += 1) {
      double c = 0;
      for (int p : at)
        for (int i = 0; i < 200; i += 2) {
          const std::size_t o = std::size_t(p + i + lag) * std::size_t(d.channels);
          if (o < d.pcm.size()) c += double(pcm[std::size_t(p + i)]) * d.pcm[o];
        }
      if (c > best_c) {
        best_c = c;
        best = lag;
      }
    }
    for (int p : at) pre[variable] += hp_energy(d.pcm, d.channels, p + best - 1536, p + best - 64);
  }
  EXPECT_LT(pre[1], 0.5 * pre[0]) << "fixed " << pre[0] << " variable " << pre[1];
}

TEST(SbrencCoupling, IdenticalChannelsCouple) {
  const auto mono = test::noise_pcm(48000, 1, 2, 6000, 9);
  std::vector<int16_t> st(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) st[2 * i] = st[2 * i + 1] = mono[i];
  const auto frames = encode_and_parse(st, 48000, 2, 48000);
  int coupled = 0;
  for (std::size_t f = 2; f < frames.size(); ++f) {
    ASSERT_TRUE(frames[f].ok) << f;
    coupled += frames[f].ch[0].coupling == 1;
  }
  EXPECT_GE(coupled, int(frames.size()) - 3);
}

// A centred source coded as level and balance comes out of the decoders equally loud on both
// sides and as loud as when each channel is coded on its own.
TEST_F(SbrencStream, CoupledPairStaysCentred) {
  const auto mono = test::noise_pcm(48000, 1, 4, 6000, 9);
  std::vector<int16_t> st(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) st[2 * i] = st[2 * i + 1] = mono[i];
  const auto path = save("centred.aac", encode_he(st, 48000, 2, 48000, AACENC_MODE_HE).data);
  const auto lr_path = save("centred_lr.aac", encode_he(st, 48000, 2, 48000, AACENC_MODE_HE, false, 1).data);
  ASSERT_EQ(test::ffmpeg_complaints(path, "", "-f f32le " + path + ".f32"), "");
  ASSERT_EQ(test::ffmpeg_complaints(lr_path, "", "-f f32le " + lr_path + ".f32"), "");
  const auto pair = test::read_f32(path + ".f32"), single = test::read_f32(lr_path + ".f32");
  // The SBR band of these streams lies above 12 kHz: a crude high-pass (second difference) shows
  // it, weighted towards the top.
  auto hp_db = [](const std::vector<float>& x, int channels, int ch) {
    double e = 0;
    const std::size_t n = x.size() / std::size_t(channels);
    for (std::size_t i = n / 4; i < 3 * n / 4; ++i) {
      const auto at = [&](std::size_t k) { return double(x[k * std::size_t(channels) + std::size_t(ch)]); };
      const double d = at(i) - 2 * at(i - 1) + at(i - 2);
      e += d * d;
    }
    return 10 * std::log10(e + 1e-12);
  };
  const double left = hp_db(pair, 2, 0), right = hp_db(pair, 2, 1), alone = hp_db(single, 2, 0);
  EXPECT_NEAR(left, right, 0.5);
  EXPECT_NEAR(left, alone, 1.0);
}

TEST(SbrencCoupling, BalancesSnapToTheTable) {
  const struct {
    int steps, amp_res, want;
  } cases[] = {{0, 0, 12}, {-13, 0, 6}, {15, 0, 20}, {-19, 0, 2}, {-40, 0, 0},
               {5, 1, 8}, {-4, 1, 4}, {13, 1, 12}, {0, 1, 6}, {-30, 1, 0}, {-3, 1, 5}};
  // Sent values are half the balance a decoder works with: 0..24 at 1.5 dB, 0..12 at 3.0 dB.
  for (const auto& c : cases) EXPECT_EQ(sbrenc_env_balance(c.steps, c.amp_res), c.want) << c.steps;
  const int noise[][2] = {{0, 6}, {5, 8}, {-7, 2}, {11, 12}, {-40, 0}, {40, 12}};
  for (const auto& c : noise) EXPECT_EQ(sbrenc_noise_balance(c[0]), c[1]) << c[0];
}

// Clicks on the left only: the left channel's grid follows them, the right one stays fixed, and
// a pair with different grids is coded left/right.
TEST_F(SbrencStream, OwnGridPerChannel) {
  const std::vector<int> at = {9000, 30000};
  const auto left = clicks(48000, 1.0, at);
  const auto right = test::noise_pcm(48000, 1, 1.0, 3000, 5);
  std::vector<int16_t> st(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    st[2 * i] = int16_t(std::clamp(left[i] + right[i] / 4, -32768, 32767));
    st[2 * i + 1] = right[i];
  }
  const auto frames = encode_and_parse(st, 48000, 2, 48000);
  for (int p : at) {
    const std::size_t n = std::size_t(p / 2048 + 1);
    ASSERT_LT(n, frames.size());
    ASSERT_TRUE(frames[n].ok);
    EXPECT_NE(frames[n].ch[0].info.frame_class, SBR_FIXFIX) << p;
    EXPECT_EQ(frames[n].ch[1].info.frame_class, SBR_FIXFIX) << p;
    EXPECT_EQ(frames[n].ch[0].coupling, 0) << p;
  }
  // The external decoders take the pair with two grids (and low-resolution attack envelopes).
  const auto r = encode_he(st, 48000, 2, 48000, AACENC_MODE_HE);
  const auto path = save("own_grids.aac", r.data);
  const auto d = decoded_by_all(path, r.data);
}

// A line on the lowest QMF channel of its band leaks into the band below, which is lowered.
TEST(SbrencSines, NeighbourBelowAnEdgeLineIsLowered) {
  sbr_header_t h{};
  encode_and_parse(test::noise_pcm(48000, 1, 0.2, 1000, 1), 48000, 1, 24000, &h);
  const int band = h.freq.n_high / 2;
  // Just above the band's lower edge, so that the QMF channel below carries a strong leak.
  const double freq = (h.freq.f_high[band] + 0.15) * 48000.0 / 128;
  constexpr std::size_t onset = 10 * 2048 + 12 * 128;
  auto pcm = test::noise_pcm(48000, 1, 2, 300, 2);
  const auto tone = test::sine_pcm(48000, 1, 2, freq, 8000);
  for (std::size_t i = onset; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
  double level[2] = {0, 0};
  for (int parametric = 0; parametric < 2; ++parametric) {
    const auto frames = encode_and_parse(pcm, 48000, 1, 24000, nullptr, parametric);
    int n = 0, flagged = 0;
    for (std::size_t f = 14; f + 2 < frames.size(); ++f) {
      const auto& fr = frames[f].ch[0];
      ASSERT_FALSE(frames[f].concealed) << f;
      flagged += fr.harmonic[band];
      if (fr.info.num_env != 1 || fr.info.freq_res[0] != 1) continue;
      level[parametric] += fr.env[band - 1] * (fr.amp_res ? 2 : 1);  // in 1.5 dB steps
      ++n;
    }
    ASSERT_GT(n, 0);
    level[parametric] /= n;
    if (parametric) {
      EXPECT_GT(flagged, 0);
    }
  }
  EXPECT_LE(level[1], level[0] - 1.0) << "without sines " << level[0] << ", with " << level[1];
}

// Time differences across frequency resolutions resolve in the decoder without leaving the
// value range: clicks over a noise bed make low-resolution attack envelopes between
// high-resolution ones, and every decoded value keeps the bed's level (above zero).
TEST(SbrencGrid, LowResolutionEnvelopesDecodeInRange) {
  std::vector<int> at;
  for (int i = 0; i < 12; ++i) at.push_back(3000 + i * 7919);
  auto pcm = clicks(48000, 2.0, at);
  const auto bed = test::noise_pcm(48000, 1, 2.0, 2000, 4);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::clamp(pcm[i] + bed[i], -32768, 32767));
  const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
  int low = 0;
  for (std::size_t f = 2; f + 2 < frames.size(); ++f) {
    ASSERT_TRUE(frames[f].ok) << f;
    EXPECT_FALSE(frames[f].concealed) << f;
    const auto& fr = frames[f].ch[0];
    for (int e = 0; e < fr.info.num_env; ++e) low += fr.info.freq_res[e] == 0;
    for (int i = 0; i < fr.n_env_values; ++i) EXPECT_GE(fr.env[i], 1) << "frame " << f << " value " << i;
  }
  EXPECT_GT(low, 0);
}

// Power of a sine component at frequency f (Goertzel over channel 0, normalised per sample).
double tone_power(const std::vector<int16_t>& pcm, int channels, int rate, double f, std::size_t a, std::size_t n) {
  const double w = 2 * M_PI * f / rate, cw = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = a; i < a + n; ++i) {
    const double s0 = pcm[i * std::size_t(channels)] + cw * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - cw * s1 * s2) / (double(n) * double(n) / 4);
}

// Channel 0 of a stream as ffmpeg decodes it (a mono stream comes out on both channels; the
// decoder's sines of a pair need not be in phase, so no downmix).
std::vector<int16_t> ffmpeg_decode(const std::string& path) {
  const std::string raw = path + ".raw";
  EXPECT_EQ(test::ffmpeg_complaints(path, "", "-ac 2 -f s16le " + raw), "");
  const auto b = test::read_file(raw);
  std::vector<int16_t> pcm(b.size() / 4);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(b[4 * i] | b[4 * i + 1] << 8);
  return pcm;
}

// The high-resolution bands of the 48 kHz, 24 kbit/s mono tuning the sine tests run on.
sbr_header_t mono_48k_bands() {
  sbr_header_t h{};
  encode_and_parse(test::noise_pcm(48000, 1, 0.2, 1000, 1), 48000, 1, 24000, &h);
  return h;
}

// Centre frequency of QMF channel k (+ fraction) at 48 kHz.
double channel_hz(double k) { return (k + 0.5) * 48000.0 / 128; }

int flags_in(const std::vector<parsed_frame>& frames, std::size_t from, std::size_t to, int band) {
  int n = 0;
  for (std::size_t f = from; f < to && f < frames.size(); ++f) n += frames[f].ch[0].harmonic[band];
  return n;
}

TEST_F(SbrencStream, ToneInTheHighBandGetsASine) {
  const sbr_header_t h = mono_48k_bands();
  ASSERT_GT(h.freq.n_high, 3);
  // A tone in the middle QMF band of a high-resolution band above the crossover.
  const int band = h.freq.n_high / 2;
  const int m = (h.freq.f_high[band] + h.freq.f_high[band + 1]) / 2;
  const double freq = channel_hz(m);
  // The tone sets in at slot 12 of frame 20 (its payload leaves with call 21): the attack opens
  // the frame after it at once, and later frames keep the sine through the guide.
  constexpr std::size_t onset = 20 * 2048 + 12 * 128;
  auto pcm = test::noise_pcm(48000, 1, 3, 300, 2);
  const auto tone = test::sine_pcm(48000, 1, 3, freq, 8000);
  for (std::size_t i = onset; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
  const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
  int early = 0;
  for (std::size_t f = 0; f < 21; ++f)
    for (int i = 0; i < h.freq.n_high; ++i) early += frames[f].ch[0].harmonic[i];
  EXPECT_EQ(early, 0);
  EXPECT_EQ(flags_in(frames, 23, frames.size() - 2, band), int(frames.size()) - 25)
      << "band " << band << " at " << freq << " Hz";
  const auto r = encode_he(pcm, 48000, 1, 24000, AACENC_MODE_HE);
  const auto path = save("tone.aac", r.data);
  const auto d = decoded_by_all(path, r.data);
  const double in = tone_power(pcm, 1, 48000, freq, 48000, 48000);
  const double ours = tone_power(d.pcm, d.channels, 48000, freq, 48000, 48000);
  EXPECT_NEAR(10 * std::log10(ours / in), 0.0, 3.0) << freq << " Hz, our decoder";
  // ffmpeg's decode, around the tone (its delay is well inside the second measured).
  const auto theirs = ffmpeg_decode(path);
  ASSERT_GT(theirs.size(), 96000u);
  const double ff = tone_power(theirs, 1, 48000, freq, 48000, 48000);
  EXPECT_NEAR(10 * std::log10(ff / in), 0.0, 3.0) << freq << " Hz, ffmpeg";
}

// A tone that swells in over a second has no attack; a strong line over a noise-like transposed
// band is new to the detector all the same, flagged from the frame after the one it was seen in.
TEST_F(SbrencStream, ToneWithoutAttackGetsASine) {
  const sbr_header_t h = mono_48k_bands();
  const int band = h.freq.n_high / 2;
  const double freq = channel_hz((h.freq.f_high[band] + h.freq.f_high[band + 1]) / 2);
  auto pcm = test::noise_pcm(48000, 1, 4, 300, 2);
  const auto tone = test::sine_pcm(48000, 1, 4, freq, 8000);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(pcm[i] + tone[i] * std::clamp(double(i) / 48000 - 1, 0.0, 1.0));
  const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
  for (const auto& fr : frames) ASSERT_TRUE(fr.ok);
  // Nothing before the swell (frame 23 starts at 0.98 s), the band alone once the tone is held.
  int before = 0;
  for (std::size_t f = 0; f < 24; ++f)
    for (int i = 0; i < h.freq.n_high; ++i) before += frames[f].ch[0].harmonic[i];
  EXPECT_EQ(before, 0);
  EXPECT_EQ(flags_in(frames, 48, frames.size() - 2, band), int(frames.size()) - 50);
  for (std::size_t f = 48; f + 2 < frames.size(); ++f)
    for (int i = 0; i < h.freq.n_high; ++i) {
      if (i != band) {
        EXPECT_EQ(frames[f].ch[0].harmonic[i], 0) << "frame " << f << " band " << i;
      }
    }
}

// A held sine ends with its tone: the frame the tone stops in keeps the lowest guide, the next
// frame has none, and no flag outlives the tone.
TEST_F(SbrencStream, SineEndsWithItsTone) {
  const sbr_header_t h = mono_48k_bands();
  const int band = h.freq.n_high / 2;
  const double freq = channel_hz((h.freq.f_high[band] + h.freq.f_high[band + 1]) / 2);
  struct stop_case {
    const char* name;
    std::size_t stop;          // sample where the tone ends
    std::size_t last_flagged;  // the payload (frame + 1) of the last frame with a flag
  };
  const stop_case cases[] = {
      // Frame 39 is the last with the tone.
      {"at_a_frame_start", 40 * 2048, 40},
      // The tone fills most of frame 40's first estimate: flagged there, gone in frame 41.
      {"mid_frame", 40 * 2048 + 1000, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pcm = test::noise_pcm(48000, 1, 3, 300, 2);
    const auto tone = test::sine_pcm(48000, 1, 3, freq, 8000);
    for (std::size_t i = 10 * 2048 + 512; i < c.stop; ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
    const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
    EXPECT_EQ(flags_in(frames, 13, c.last_flagged + 1, band), int(c.last_flagged + 1 - 13));
    for (std::size_t f = c.last_flagged + 1; f < frames.size(); ++f)
      for (int i = 0; i < h.freq.n_high; ++i) EXPECT_EQ(frames[f].ch[0].harmonic[i], 0) << "frame " << f << " band " << i;
  }
}

// The same line in the input's high band and at the low-band channel the decoder transposes into
// it: the decoder regenerates it without help, so no sine is added. The high line alone gets one.
TEST_F(SbrencStream, ToneAlsoInTheSourceGetsNoSine) {
  const sbr_header_t h = mono_48k_bands();
  const int band = h.freq.n_high / 2;
  const int k = (h.freq.f_high[band] + h.freq.f_high[band + 1]) / 2;
  // The low-band channel patched into k (4.6.18.6.3 patches).
  int src = -1, base = h.freq.kx;
  for (int p = 0; p < h.freq.num_patches && src < 0; ++p) {
    if (k < base + h.freq.patch_bands[p]) src = h.freq.patch_start[p] + (k - base);
    base += h.freq.patch_bands[p];
  }
  ASSERT_GE(src, 0);
  struct source_case {
    const char* name;
    bool low_line;
    bool flagged;
  };
  const source_case cases[] = {{"line_in_source", true, false}, {"high_line_alone", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pcm = test::noise_pcm(48000, 1, 3, 300, 2);
    const auto high = test::sine_pcm(48000, 1, 3, channel_hz(k), 8000);
    const auto low = test::sine_pcm(48000, 1, 3, channel_hz(src), 8000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + high[i] / 2 + (c.low_line ? low[i] / 2 : 0));
    const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
    for (const auto& fr : frames) ASSERT_TRUE(fr.ok);
    // From the third frame on (a frame to be found, a frame to be flagged, the payload delay).
    EXPECT_EQ(flags_in(frames, 3, frames.size() - 2, band), c.flagged ? int(frames.size()) - 5 : 0);
  }
}

// Power of channel 0 within +-300 Hz of f over one second from sample a: the sum of the 1 Hz
// bins there, so that a line the decoder places a little off the input's frequency counts fully.
double power_around(const std::vector<int16_t>& pcm, int channels, int rate, double f, std::size_t a) {
  double sum = 0;
  for (int b = int(f) - 300; b <= int(f) + 300; ++b) sum += tone_power(pcm, channels, rate, b, a, std::size_t(rate));
  return sum;
}

// The bands a tuning gives (the parametric-stereo rows through a one-channel core).
sbr_freq_t tuned_bands(int rate, int core_channels, int32_t bit_rate, int ps) {
  sbrenc_config_t cfg;
  sbrenc_init_config(&cfg, 2, 1024);
  EXPECT_EQ(sbrenc_adjust_config(&cfg, bit_rate, core_channels, rate / 2, 0, ps), 1);
  auto s = std::make_unique<sbrenc_t>();
  int32_t bw = 0;
  EXPECT_EQ(sbrenc_open(s.get(), &cfg, &bw), 0);
  return s->hdr.freq;
}

// Streams with added sines in every configuration: a line in the middle band of the SBR range
// (where the decoder places its sine) of each, decoded without a word from ffmpeg, by faad and
// by our decoder, and back at its level in ffmpeg's decode.
TEST_F(SbrencStream, StreamsWithSinesDecodeCleanly) {
  struct sine_case {
    const char* name;
    int rate, channels;
    int32_t bit_rate;
    int mode;
  };
  const sine_case cases[] = {
      {"mono_48k", 48000, 1, 24000, AACENC_MODE_HE},
      {"stereo_44k", 44100, 2, 48000, AACENC_MODE_HE},
      {"stereo_48k", 48000, 2, 64000, AACENC_MODE_HE},
      {"ps_48k", 48000, 2, 32000, AACENC_MODE_HE_PS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ps = c.mode == AACENC_MODE_HE_PS;
    const sbr_freq_t f = tuned_bands(c.rate, ps ? 1 : c.channels, c.bit_rate, ps ? 1 : 0);
    const int band = f.n_high / 2;
    const double freq = ((f.f_high[band] + f.f_high[band + 1]) / 2 + 0.5) * c.rate / 128;
    auto pcm = test::noise_pcm(c.rate, c.channels, 4, 600, 11);
    const auto tone = test::sine_pcm(c.rate, c.channels, 4, freq, 7000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
    if (!ps) {
      const auto frames = encode_and_parse(pcm, c.rate, c.channels, c.bit_rate);
      int flagged = 0;
      for (const auto& fr : frames) {
        ASSERT_TRUE(fr.ok);
        for (int ch = 0; ch < c.channels; ++ch) flagged += fr.ch[ch].harmonic[band];
      }
      EXPECT_GE(flagged, c.channels * (int(frames.size()) - 4));
    }
    const auto r = encode_he(pcm, c.rate, c.channels, c.bit_rate, c.mode);
    const auto path = save(std::string(c.name) + ".aac", r.data);
    const auto d = decoded_by_all(path, r.data);
    const std::size_t at = std::size_t(c.rate);
    const double in = power_around(pcm, c.channels, c.rate, freq, at);
    const double ff = power_around(ffmpeg_decode(path), 1, c.rate, freq, at);
    const double ours = power_around(d.pcm, d.channels, c.rate, freq, at);
    EXPECT_NEAR(10 * std::log10(ff / in), 0.0, 3.0) << freq << " Hz in ffmpeg's decode";
    EXPECT_NEAR(10 * std::log10(ours / in), 0.0, 3.0) << freq << " Hz in our decode";
  }
}

// A tone on the edge between two bands shows in the top channel of one and the bottom channel of
// the other: one line, one sine.
TEST_F(SbrencStream, LineOnABandEdgeGetsOneSine) {
  const sbr_header_t h = mono_48k_bands();
  const int band = h.freq.n_high / 2;
  const double freq = h.freq.f_high[band] * 48000.0 / 128;  // the edge between band - 1 and band
  constexpr std::size_t onset = 10 * 2048 + 4 * 128;
  auto pcm = test::noise_pcm(48000, 1, 3, 300, 2);
  const auto tone = test::sine_pcm(48000, 1, 3, freq, 8000);
  for (std::size_t i = onset; i < pcm.size(); ++i) pcm[i] = int16_t(pcm[i] + tone[i]);
  const auto frames = encode_and_parse(pcm, 48000, 1, 24000);
  // The line is held without a gap from two frames after its onset (frame 10) on.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto& fr = frames[f].ch[0];
    EXPECT_FALSE(fr.harmonic[band - 1] && fr.harmonic[band]) << "frame " << f;
    if (f >= 13 && f + 2 < frames.size()) {
      EXPECT_TRUE(fr.harmonic[band - 1] || fr.harmonic[band]) << "frame " << f;
    }
  }
  const auto r = encode_he(pcm, 48000, 1, 24000, AACENC_MODE_HE);
  const auto path = save("edge.aac", r.data);
  const auto d = decoded_by_all(path, r.data);
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// Energy (dB) of `bands` equal bands between lo and hi Hz over the whole signal (Hann-windowed
// 1024-point transforms, half overlapped).
std::vector<double> band_energies_db(const std::vector<double>& x, int rate, double lo, double hi, int bands) {
  return test::bands_db(x, rate, lo, hi, bands, 512);
}

struct lp_case {
  const char* name;
  const char* synth;  // sox synth arguments, one per channel
};

class LowPowerVsFfmpeg : public ::testing::TestWithParam<lp_case> {};

// A two-channel core opens SBR with the real (low-power) routines. Its output, made by this
// library's encoder and decoded here in that mode, has ffmpeg's (complex) band energies across
// the SBR range.
//
// One kind of band is held to a looser rule: a notch, a band at least 10 dB below both
// neighbours in ffmpeg's output. A strong tone copied into the high band takes a gain some 70 dB
// below that of the quiet bands beside it (the limiter of its limiter band), and its leakage
// into the source bands a few bands away comes back from the real filter banks folded into those
// bands' passbands, where only equal gains on all of them would cancel it; the complex banks
// keep it at the tone's own frequency (the filter banks alone show it: SbrLowPowerBanks in
// sbr_hf_test.cpp). The low-power form fills such a notch partly with these alias lines (both
// forms compute the same energies and gains there): it must stay a notch, 3 dB or more below
// its weaker neighbour, and not fall below ffmpeg, while our high-quality form, with the same
// gains, still meets ffmpeg within 1 dB.
TEST_P(LowPowerVsFfmpeg, StereoBandEnergiesMatch) {
  const lp_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("sbr_lp_") + c.name);
  const std::string raw = dir + "/in.raw", path = dir + "/he.aac", ref = dir + "/he.f32";
  ASSERT_EQ(test::run("sox -R -n -r 44100 -c 2 -b 16 -e signed -t raw " + raw + " synth 4 " + c.synth), 0);
  const auto bytes = test::read_file(raw);
  std::vector<int16_t> pcm(bytes.size() / 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  const auto r = encode_he(pcm, 44100, 2, 64000, AACENC_MODE_HE);
  ASSERT_TRUE(test::write_file(path, r.data));
  ASSERT_EQ(test::ffmpeg_complaints(path, "", "-f f32le " + ref), "");
  const auto rf = test::read_f32(ref);
  const auto d = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS);
  const auto hq = test::decode_stream(r.data, AACDEC_TRANSPORT_ADTS, 0, test::sbr_mode::high_quality);
  test::run("rm -rf '" + dir + "'");
  ASSERT_EQ(d.rate, 44100);
  ASSERT_EQ(d.channels, 2);
  ASSERT_FALSE(d.sbr_dropped);
  const std::size_t n = std::min(d.pcm.size() / 2, rf.size() / 2);
  ASSERT_GT(n, 88200u);
  for (int ch = 0; ch < 2; ++ch) {
    std::vector<double> ours, theirs, complex_form;
    for (std::size_t i = 8192; i + 8192 < n; ++i) {
      ours.push_back(d.pcm[2 * i + std::size_t(ch)]);
      complex_form.push_back(hq.pcm[2 * i + std::size_t(ch)]);
      theirs.push_back(double(rf[2 * i + std::size_t(ch)]) * 32768.0);
    }
    // The SBR range of these streams: 9.7 to 19 kHz.
    const auto eo = band_energies_db(ours, 44100, 9700, 19000, 8);
    const auto eh = band_energies_db(complex_form, 44100, 9700, 19000, 8);
    const auto et = band_energies_db(theirs, 44100, 9700, 19000, 8);
    // Bands far below the strongest hold only the coders' noise, where even the two complex
    // decoders part.
    const double top = *std::max_element(et.begin(), et.end());
    for (std::size_t b = 0; b < eo.size(); ++b) {
      if (et[b] < top - 20) continue;
      const bool notch = b > 0 && b + 1 < eo.size() && et[b] <= std::min(et[b - 1], et[b + 1]) - 10;
      std::printf("%s ch %d band %zu: low power %.2f dB, high quality %.2f dB, ffmpeg %.2f dB%s\n", c.name, ch, b,
                  eo[b], eh[b], et[b], notch ? " (notch)" : "");
      if (!notch) {
        EXPECT_NEAR(eo[b], et[b], 1.0) << c.name << " channel " << ch << " band " << b;
        continue;
      }
      EXPECT_NEAR(eh[b], et[b], 1.0) << c.name << " channel " << ch << " notch band " << b;
      EXPECT_GE(eo[b], et[b] - 1.0) << c.name << " channel " << ch << " notch band " << b;
      EXPECT_LE(eo[b], std::min(eo[b - 1], eo[b + 1]) - 3.0) << c.name << " channel " << ch << " notch band " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, LowPowerVsFfmpeg,
                         ::testing::Values(lp_case{"sweep", "sine 200-18000 vol 0.3"},
                                           lp_case{"noise", "pinknoise vol 0.3"},
                                           lp_case{"tones", "pinknoise vol 0.02 synth 4 sine mix 2500 sine mix 3100 "
                                                            "synth 4 sine mix 4000 sine mix 4800 vol 0.5"},
                                           lp_case{"tone_notch", "pinknoise vol 0.02 synth 4 sine mix 2900 sine mix 2900 "
                                                                 "synth 4 sine mix 5300 sine mix 5300 vol 0.5"},
                                           lp_case{"pluck", "pluck 110 pluck 165 synth 4 pluck mix 880 pluck mix 1320 vol 0.5"},
                                           lp_case{"pluck_octave", "pluck 1319 pluck 1319 synth 4 pluck mix 2637 pluck mix 2637 vol 0.25"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace codec
