// HE-AAC decoding against ffmpeg's decoder. Nothing installed encodes HE-AAC, so the streams are
// made here: AAC-LC frames from ffmpeg's encoder at half the rate, each given a fill element with
// an SBR payload written bit by bit (flat envelopes, known noise floors).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <cstdio>

#include "codec_data.h"
#include "src/codec/common/bitrd.h"
#include "src/codec/sbr/sbrdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace sbr_apply_test {

using test::bit_writer;

// The shortest codeword of `table` that decodes to `value`, found with the decoder's own tables.
std::pair<uint32_t, int> code_of(int table, int value) {
  for (int len = 1; len <= 20; ++len)
    for (uint32_t c = 0; c < (1u << len); ++c) {
      uint8_t buf[4] = {};
      const uint32_t v = c << (32 - len);
      for (int i = 0; i < 4; ++i) buf[i] = uint8_t(v >> (24 - 8 * i));
      bitrd_t r;
      bitrd_init_linear(&r, buf, 32);
      if (sbr_huff_decode(table, &r) == value && 32 - r.remaining == len) return {c, len};
    }
  return {0, 0};
}

struct sbr_params {
  int start_freq = 5, stop_freq = 0, xover = 0;
  int env = 30;       // flat envelope, 1.5 dB steps
  int noise = 10;     // noise floor
  int invf = 2;       // inverse-filtering mode of every noise band
  bool crc = false;
  bool corrupt_crc = false;
  bool ps = false;    // parametric stereo data in the extended data
  int iid = 0, icc = 0;  // one envelope, the same coarse indexes in all 20 bands
  bool pair = false;  // a channel pair element (uncoupled, both channels alike)
};

// ps_data of one envelope with IID and ICC on 20 bands, frequency coded.
test::bit_writer ps_data(int iid, int icc) {
  bit_writer w;
  w.put(1, 1);                 // header
  w.put(1, 1), w.put(1, 3);    // IID, 20 bands, coarse
  w.put(1, 1), w.put(1, 3);    // ICC, 20 bands
  w.put(0, 1);                 // no extension
  w.put(0, 1), w.put(1, 2);    // fixed borders, one envelope
  auto put = [&](const data::huff_code& c) { w.put(c.code, c.len); };
  w.put(0, 1);
  for (int b = 0; b < 20; ++b) put(data::ps_huff_iid_normal_df[(b == 0 ? iid : 0) + 14]);
  w.put(0, 1);
  for (int b = 0; b < 20; ++b) put(data::ps_huff_icc_df[(b == 0 ? icc : 0) + 7]);
  return w;
}

// One SBR extension payload (type nibble first) for a mono frame with a header.
std::vector<uint8_t> sbr_payload(const sbr_params& p, int32_t core_rate) {
  sbr_header_t h;
  sbrdec_init_header(&h, core_rate);
  h.start_freq = uint8_t(p.start_freq);
  h.stop_freq = uint8_t(p.stop_freq);
  h.xover_band = uint8_t(p.xover);
  EXPECT_EQ(sbrdec_calc_tables(&h), 0);
  bit_writer body;
  body.put(1, 1);  // header
  body.put(1, 1), body.put(uint32_t(p.start_freq), 4), body.put(uint32_t(p.stop_freq), 4);
  body.put(uint32_t(p.xover), 3), body.put(0, 2), body.put(0, 1), body.put(0, 1);
  body.put(0, 1);                    // no extra data
  const int n_ch = p.pair ? 2 : 1;
  if (p.pair) body.put(0, 1);        // no coupling
  for (int c = 0; c < n_ch; ++c) {
    body.put(0, 2), body.put(0, 2);  // FIXFIX, one envelope
    body.put(1, 1);                  // high frequency resolution
  }
  for (int c = 0; c < n_ch; ++c) body.put(0, 1), body.put(0, 1);  // frequency-coded envelope and noise
  for (int c = 0; c < n_ch; ++c)
    for (int q = 0; q < h.freq.n_q; ++q) body.put(uint32_t(p.invf), 2);
  const auto e0 = code_of(SBR_F_ENV_1_5, 0);
  for (int c = 0; c < n_ch; ++c) {
    body.put(uint32_t(p.env), 7);    // one FIXFIX envelope: 1.5 dB steps
    for (int b = 1; b < h.freq.n_high; ++b) body.put(e0.first, e0.second);
  }
  const auto n0 = code_of(SBR_F_ENV_3_0, 0);
  for (int c = 0; c < n_ch; ++c) {
    body.put(uint32_t(p.noise), 5);
    for (int q = 1; q < h.freq.n_q; ++q) body.put(n0.first, n0.second);
  }
  for (int c = 0; c < n_ch; ++c) body.put(0, 1);  // no harmonics
  if (p.ps) {
    const bit_writer ps = ps_data(p.iid, p.icc);
    const std::size_t bytes = (2 + ps.bits + 7) / 8;
    body.put(1, 1);
    if (bytes < 15) {
      body.put(uint32_t(bytes), 4);
    } else {
      body.put(15, 4);
      body.put(uint32_t(bytes - 15), 8);
    }
    body.put(2, 2);  // parametric stereo
    for (std::size_t i = 0; i < ps.bits; ++i) body.put((ps.d[i / 8] >> (7 - i % 8)) & 1, 1);
    for (std::size_t i = 2 + ps.bits; i < 8 * bytes; ++i) body.put(0, 1);
  } else {
    body.put(0, 1);                  // no extended data
  }
  bit_writer out;
  out.put(p.crc ? 14 : 13, 4);
  if (p.crc) {
    // The CRC covers every payload bit after it, the final fill bits included.
    const std::size_t covered = (14 + body.bits + 7) / 8 * 8 - 14;
    uint32_t c = 0;
    for (std::size_t i = 0; i < covered; ++i) {
      const uint32_t bit = i < body.bits ? (body.d[i / 8] >> (7 - i % 8)) & 1 : 0;
      const uint32_t top = ((c >> 9) & 1) ^ bit;
      c = (c << 1) & 0x3ff;
      if (top) c ^= 0x233;
    }
    out.put(p.corrupt_crc ? c ^ 1 : c, 10);
  }
  for (std::size_t i = 0; i < body.bits; ++i) out.put((body.d[i / 8] >> (7 - i % 8)) & 1, 1);
  out.align();
  return out.d;
}

// Puts a fill element with `payload` before the END element of every ADTS frame.
// Puts a fill element with `payload_of(frame index)` before the END element of every ADTS frame.
std::vector<uint8_t> add_sbr(const std::vector<uint8_t>& adts,
                             const std::function<std::vector<uint8_t>(int)>& payload_of) {
  std::vector<uint8_t> out;
  std::size_t pos = 0;
  for (int frame = 0; pos + 7 <= adts.size(); ++frame) {
    const std::vector<uint8_t> payload = payload_of(frame);
    const uint8_t* f = &adts[pos];
    EXPECT_EQ(f[0], 0xff);
    EXPECT_EQ(f[1] & 1, 1);  // no CRC
    const std::size_t len = std::size_t((f[3] & 3) << 11 | f[4] << 3 | f[5] >> 5);
    if (len < 8 || pos + len > adts.size()) break;
    // The last set bit of the block closes its END element.
    std::size_t last = len * 8 - 1;
    while (last > 56 && !((f[last / 8] >> (7 - last % 8)) & 1)) --last;
    const std::size_t end_at = last - 2;
    bit_writer w;
    for (std::size_t i = 0; i < 56; ++i) w.put((f[i / 8] >> (7 - i % 8)) & 1, 1);
    for (std::size_t i = 56; i < end_at; ++i) w.put((f[i / 8] >> (7 - i % 8)) & 1, 1);
    w.put(6, 3);
    const int cnt = int(payload.size());
    if (cnt < 15) {
      w.put(uint32_t(cnt), 4);
    } else {
      w.put(15, 4);
      w.put(uint32_t(cnt - 14), 8);
    }
    for (uint8_t b : payload) w.put(b, 8);
    w.put(7, 3);
    w.align();
    const std::size_t nl = w.d.size();
    w.d[3] = uint8_t((w.d[3] & ~3) | (nl >> 11));
    w.d[4] = uint8_t(nl >> 3);
    w.d[5] = uint8_t((w.d[5] & 0x1f) | (nl & 7) << 5);
    out.insert(out.end(), w.d.begin(), w.d.end());
    pos += len;
  }
  return out;
}

std::vector<uint8_t> add_sbr(const std::vector<uint8_t>& adts, const std::vector<uint8_t>& payload) {
  return add_sbr(adts, [&](int) { return payload; });
}

// Energy (dB) of each 1/3-octave-ish band between lo and hi Hz, over the whole signal.
std::vector<double> band_db(const std::vector<double>& x, int rate, double lo, double hi, int bands) {
  return test::bands_db(x, rate, lo, hi, bands, 1024);
}

struct he_case {
  const char* name;
  const char* source;  // sox synth arguments
  sbr_params p;
};

class HeAacVsFfmpeg : public ::testing::TestWithParam<he_case> {};

// Our channel `ch` of `ours` (interleaved, `nch` channels) against channel `ch` of ffmpeg's
// stereo float output: aligned on the best lag, the SNR printed and returned, the energies of 8
// bands across the SBR range [lo, hi) Hz compared within 1 dB.
double compare_with_reference(const char* name, const std::vector<int16_t>& ours, int nch, const std::vector<float>& rf,
                              int ch, double lo, double hi, long max_lag = 256) {
  const std::size_t n = std::min(ours.size() / std::size_t(nch), rf.size() / 2);
  EXPECT_GT(n, 44100u);
  if (n <= 44100u) return 0;
  auto our = [&](std::size_t i) { return double(ours[i * std::size_t(nch) + std::size_t(ch)]); };
  auto ref = [&](long i) { return i < 0 || std::size_t(i) >= n ? 0.0 : double(rf[2 * std::size_t(i) + std::size_t(ch)]) * 32768.0; };
  long best_lag = 0;
  double best = -1;
  // Within a few hundred samples by default: the tones repeat every 441 samples, which a wider
  // search could take for the alignment.
  for (long lag = -max_lag; lag <= max_lag; lag += 1) {
    double s = 0;
    for (std::size_t i = 20000; i < 30000; i += 3) s += our(i) * ref(long(i) + lag);
    if (s > best) best = s, best_lag = lag;
  }
  std::vector<double> a, b;
  for (std::size_t i = 8192; i + 8192 < n; ++i) {
    a.push_back(our(i));
    b.push_back(ref(long(i) + best_lag));
  }
  double se = 0, sd = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += b[i] * b[i], sd += (a[i] - b[i]) * (a[i] - b[i]);
  const double snr = 10 * std::log10(se / std::max(sd, 1e-9));
  std::printf("%s ch %d: lag %ld, SNR %.1f dB\n", name, ch, best_lag, snr);
  const auto ea = band_db(a, 44100, lo, hi, 8), eb = band_db(b, 44100, lo, hi, 8);
  for (std::size_t i = 0; i < ea.size(); ++i) {
    std::printf("  band %zu: ours %.2f dB, ffmpeg %.2f dB\n", i, ea[i], eb[i]);
    EXPECT_NEAR(ea[i], eb[i], 1.0) << name << " channel " << ch << " band " << i;
  }
  return snr;
}

// The SBR range [kx, k2) of a stream made with `p`, in Hz at the output rate.
std::pair<double, double> sbr_range_hz(const sbr_params& p, int32_t core_rate) {
  sbr_header_t h;
  sbrdec_init_header(&h, core_rate);
  h.start_freq = uint8_t(p.start_freq);
  h.stop_freq = uint8_t(p.stop_freq);
  h.xover_band = uint8_t(p.xover);
  EXPECT_EQ(sbrdec_calc_tables(&h), 0);
  const double hz = h.out_rate / 128.0;
  return {h.freq.kx * hz, h.freq.k2 * hz};
}

// Writes `stream` to `path` and decodes it with ffmpeg to stereo floats (ffmpeg gives a mono
// HE-AAC stream two channels, as parametric stereo could appear in it).
std::vector<float> reference_decode(const std::vector<uint8_t>& stream, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  std::fwrite(stream.data(), 1, stream.size(), f);
  std::fclose(f);
  const std::string ref = path + ".f32";
  EXPECT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + path + " -ac 2 -f f32le " + ref), 0);
  return test::read_f32(ref);
}

TEST_P(HeAacVsFfmpeg, MatchesTheReference) {
  const he_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("he_") + c.name);
  const std::string wav = dir + "/in.wav", lc = dir + "/lc.aac";
  ASSERT_EQ(test::run("sox -R -n -r 22050 -c 1 -b 16 " + wav + " synth 2 " + c.source), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 0 -b:a 48k " + lc), 0);
  const auto stream = add_sbr(test::read_file(lc), sbr_payload(c.p, 22050));
  const auto rf = reference_decode(stream, dir + "/he.aac");
  const auto ours = test::decode_stream(stream, AACDEC_TRANSPORT_ADTS);
  test::run("rm -rf '" + dir + "'");
  ASSERT_EQ(ours.rate, 44100);
  ASSERT_EQ(ours.channels, 1);
  ASSERT_FALSE(ours.sbr_dropped);
  const auto [lo, hi] = sbr_range_hz(c.p, 22050);
  const double snr = compare_with_reference(c.name, ours.pcm, 1, rf, 0, lo, hi);
  EXPECT_GE(snr, 50.0);
}

// An HE-AAC stream decodes at twice the core rate, with twice the core's samples per frame.
TEST(HeAacDecode, OutputsAtTwiceTheCoreRate) {
  const std::string dir = test::scratch_dir("he_rate");
  const std::string wav = dir + "/in.wav", lc = dir + "/lc.aac";
  ASSERT_EQ(test::run("sox -R -n -r 22050 -c 1 -b 16 " + wav + " synth 1 sine 700 vol 0.3"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -b:a 48k " + lc), 0);
  const auto core = test::decode_stream(test::read_file(lc), AACDEC_TRANSPORT_ADTS);
  const auto he = test::decode_stream(add_sbr(test::read_file(lc), sbr_payload({}, 22050)), AACDEC_TRANSPORT_ADTS);
  test::run("rm -rf '" + dir + "'");
  EXPECT_EQ(he.rate, 44100);
  EXPECT_EQ(he.channels, 1);
  EXPECT_FALSE(he.sbr_dropped);
  EXPECT_EQ(he.pcm.size(), 2 * core.pcm.size());
}

// A stereo HE-AAC stream (SBR in a channel pair element) decodes to two channels at twice the
// core rate with ffmpeg's band energies in both.
TEST(HeAacDecode, StereoCoreMatchesTheReference) {
  const std::string dir = test::scratch_dir("he_stereo");
  const std::string wav = dir + "/in.wav", lc = dir + "/lc.aac";
  ASSERT_EQ(test::run("sox -R -n -r 22050 -c 2 -b 16 " + wav + " synth 2 pinknoise sine 3000 vol 0.3"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 0 -b:a 96k " + lc), 0);
  sbr_params p{5, 3, 0, 24, 6, 2, false, false};
  p.pair = true;
  const auto stream = add_sbr(test::read_file(lc), sbr_payload(p, 22050));
  const auto rf = reference_decode(stream, dir + "/he.aac");
  // The complex routines, opened explicitly: a two-channel core would get the real ones.
  const auto ours = test::decode_stream(stream, AACDEC_TRANSPORT_ADTS, 0, test::sbr_mode::high_quality);
  test::run("rm -rf '" + dir + "'");
  ASSERT_EQ(ours.rate, 44100);
  ASSERT_EQ(ours.channels, 2);
  ASSERT_FALSE(ours.sbr_dropped);
  const auto [lo, hi] = sbr_range_hz(p, 22050);
  for (int ch = 0; ch < 2; ++ch) compare_with_reference("stereo", ours.pcm, 2, rf, ch, lo, hi);
}

// Low-power and high-quality decoders of the same mono frames, at twice the core rate and in
// the downsampled mode (32-band synthesis, output at the core rate): the same length and
// power, and the downsampled output is the core signal itself below the SBR range.
TEST(HeAacDecode, ModesAndDownsampledOutput) {
  const sbr_params p{5, 3, 0, 24, 6, 2, false, false};
  const auto payload = sbr_payload(p, 22050);
  aacdec_ext_t ext{};
  ext.count = 1;
  ext.p[0].elem_type = 0;
  ext.p[0].ext_type = 13;
  ext.p[0].bytes = int32_t(payload.size()) - 1;  // the writer's type nibble shares the first byte
  ASSERT_LE(payload.size(), sizeof ext.p[0].data);
  std::copy(payload.begin(), payload.end(), ext.p[0].data);
  ext.p[0].bytes = int32_t(payload.size());
  struct mode_case {
    uint8_t downsampled, hq;
  } cases[] = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};
  constexpr int kFrames = 12;
  const double amp = double(1 << 27), f = 1000.0 / 22050;
  double power[4] = {};
  for (int i = 0; i < 4; ++i) {
    const auto& c = cases[i];
    sbrdec_t* s = sbrdec_open(22050, 1024, c.downsampled, c.hq);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sbrdec_out_rate(s), c.downsampled ? 22050 : 44100);
    std::vector<int32_t> pcm(4096), out;
    for (int fr = 0; fr < kFrames; ++fr) {
      for (int n = 0; n < 1024; ++n) pcm[std::size_t(n)] = int32_t(amp * std::sin(2 * M_PI * f * (1024 * fr + n)));
      int32_t nch = 1;
      ASSERT_EQ(sbrdec_apply(s, &ext, pcm.data(), &nch, c.downsampled, 0, 1), 0);
      ASSERT_EQ(nch, 1);
      out.insert(out.end(), pcm.begin(), pcm.begin() + (c.downsampled ? 1024 : 2048));
    }
    // Skip the start-up of the banks.
    const std::size_t skip = out.size() / 3;
    for (std::size_t n = skip; n < out.size(); ++n) power[i] += double(out[n]) * out[n];
    power[i] /= double(out.size() - skip);
    if (c.downsampled) {
      // The core sine, 289 samples late (the analysis and synthesis delay at the core rate) plus the
      // 6 slots (192 samples) the SBR frame runs behind the core.
      double err = 0, sig = 0;
      for (std::size_t n = skip; n < out.size(); ++n) {
        const double ref = amp * std::sin(2 * M_PI * f * (double(n) - 289 - 192));
        sig += ref * ref, err += (out[n] - ref) * (out[n] - ref);
      }
      EXPECT_GT(10 * std::log10(sig / err), 20.0) << "hq " << int(c.hq);
    }
  }
  for (int i = 1; i < 4; ++i) EXPECT_NEAR(10 * std::log10(power[i] / power[0]), 0.0, 1.0) << i;
}

struct ps_case {
  const char* name;
  int iid, icc;
};

class PsVsFfmpeg : public ::testing::TestWithParam<ps_case> {};

// A mono HE-AAC core with parametric stereo decodes to two channels at the SBR rate whose band
// energies are ffmpeg's, channel by channel.
TEST_P(PsVsFfmpeg, BandEnergiesPerChannelMatch) {
  const ps_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("ps_") + c.name);
  const std::string wav = dir + "/in.wav", lc = dir + "/lc.aac";
  ASSERT_EQ(test::run("sox -R -n -r 22050 -c 1 -b 16 " + wav + " synth 2 pinknoise vol 0.3"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -aac_pns 0 -b:a 48k " + lc), 0);
  sbr_params p{5, 3, 0, 24, 6, 2, false, false};
  p.ps = true, p.iid = c.iid, p.icc = c.icc;
  const auto stream = add_sbr(test::read_file(lc), sbr_payload(p, 22050));
  const auto rf = reference_decode(stream, dir + "/he.aac");
  const auto ours = test::decode_stream(stream, AACDEC_TRANSPORT_ADTS);
  test::run("rm -rf '" + dir + "'");
  ASSERT_EQ(ours.rate, 44100);
  ASSERT_EQ(ours.channels, 2);
  // Whole-spectrum bands: the mixing acts on the low band as much as on the high band.
  for (int ch = 0; ch < 2; ++ch) {
    const double snr = compare_with_reference(c.name, ours.pcm, 2, rf, ch, 100, 10000, 2048);
    // The decorrelated signal too agrees sample by sample, the hybrid region included.
    EXPECT_GE(snr, 50.0) << "channel " << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, PsVsFfmpeg,
                         ::testing::Values(ps_case{"centre", 0, 0}, ps_case{"left", 4, 0}, ps_case{"right", -5, 2},
                                           ps_case{"wide", 0, 6}, ps_case{"leftwide", 3, 5}),
                         [](const auto& i) { return std::string(i.param.name); });

// Damaged SBR payloads inside a valid stream: every frame decodes (concealed or with SBR
// dropped), the output keeps one consistent rate and length, and nothing is read or written out
// of range (the sanitizer build runs this table).
TEST(HeAacDecode, DamagedPayloadsAreConcealedOrDropped) {
  const std::string dir = test::scratch_dir("he_faults");
  const std::string wav = dir + "/in.wav", lc = dir + "/lc.aac";
  ASSERT_EQ(test::run("sox -R -n -r 22050 -c 1 -b 16 " + wav + " synth 1 pinknoise vol 0.3"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a aac -b:a 48k " + lc), 0);
  const auto core = test::read_file(lc);
  test::run("rm -rf '" + dir + "'");
  const auto good = sbr_payload({}, 22050);
  const auto crc = sbr_payload({7, 4, 1, 36, 14, 3, true, false}, 22050);
  sbr_params pp{};
  pp.ps = true, pp.iid = 3, pp.icc = 5;
  const auto ps = sbr_payload(pp, 22050);
  struct fault {
    const char* name;
    std::function<std::vector<uint8_t>(int)> payload;
  };
  auto flip = [](std::vector<uint8_t> p, std::size_t bit) {
    if (bit / 8 < p.size()) p[bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    return p;
  };
  auto cut = [](std::vector<uint8_t> p, std::size_t keep) {
    p.resize(std::min(p.size(), keep));
    return p;
  };
  const fault faults[] = {
      {"header flag of frame 5", [&](int f) { return f == 5 ? flip(good, 4) : good; }},
      {"start band every frame", [&](int f) { return flip(good, 8 + std::size_t(f % 4)); }},
      {"grid bits every 3rd frame", [&](int f) { return f % 3 ? good : flip(good, 23 + std::size_t(f % 5)); }},
      {"envelope bits", [&](int f) { return flip(good, 30 + std::size_t(f) % (good.size() * 8 - 30)); }},
      {"truncated to 2 bytes", [&](int f) { return f > 2 ? cut(good, 2) : good; }},
      {"truncated by one byte", [&](int) { return cut(good, good.size() - 1); }},
      {"one byte left", [&](int) { return cut(good, 1); }},
      {"parametric stereo bits flipped",
       [&](int f) { return f < 2 ? ps : flip(ps, ps.size() * 8 - 1 - std::size_t(f) * 3 % 90); }},
      {"parametric stereo truncated", [&](int f) { return f < 2 ? ps : cut(ps, ps.size() - 1 - std::size_t(f) % 8); }},
      {"crc payload flipped", [&](int f) { return f % 2 ? flip(crc, 20 + std::size_t(f)) : crc; }},
      {"random bytes after a good start",
       [&](int f) {
         if (f < 3) return good;
         std::mt19937 rng{uint32_t(f)};
         std::vector<uint8_t> p(1 + rng() % 40);
         for (auto& b : p) b = uint8_t(rng());
         p[0] = uint8_t((p[0] & 0x0f) | (f % 2 ? 0xd0 : 0xe0));
         return p;
       }},
  };
  for (const auto& c : faults) {
    const auto stream = add_sbr(core, c.payload);
    const auto out = test::decode_stream(stream, AACDEC_TRANSPORT_ADTS);
    EXPECT_EQ(out.stop_code, 0) << c.name;
    EXPECT_TRUE(out.rate == 44100 || out.rate == 22050) << c.name;
    EXPECT_TRUE(out.channels == 1 || out.channels == 2) << c.name;
    EXPECT_GT(out.pcm.size(), 22050u / 2) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HeAacVsFfmpeg,
    ::testing::Values(he_case{"tones", "sine 700 sine 2500 sine 6100 vol 0.3", {}},
                      he_case{"noise", "whitenoise vol 0.2", {5, 3, 0, 24, 4, 1, false, false}},
                      he_case{"crc", "pinknoise vol 0.3", {7, 4, 1, 36, 14, 3, true, false}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace sbr_apply_test
}  // namespace codec
