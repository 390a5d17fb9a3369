// The codec fronts against the real tools: what the encoders write ffmpeg reads back as the tone
// that went in, and what ffmpeg, lame and ffmpeg's ADPCM encoder write the decoders turn back
// into that tone.
#include "src/mw/audio/acodec_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/codec/testutil/codec_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using codec::test::ffmpeg_complaints;
using codec::test::read_file;
using codec::test::run;
using codec::test::write_file;

// Interleaved 16-bit tone of `seconds` at `hz` and `dbfs` on every channel.
// `only` >= 0 puts the tone on that channel alone.
std::vector<int16_t> tone(int rate, int channels, double seconds, double hz = 1000, double dbfs = -20, int only = -1) {
  const double amp = 32768.0 * std::pow(10.0, dbfs / 20);
  const std::size_t n = std::size_t(seconds * rate);
  std::vector<int16_t> v(n * std::size_t(channels));
  for (std::size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      v[i * std::size_t(channels) + std::size_t(c)] =
          only < 0 || only == c ? int16_t(std::lround(amp * std::sin(2 * M_PI * hz * double(i) / rate))) : int16_t(0);
  return v;
}

struct tone_stats {
  double hz = 0, dbfs = -200;
};

// Frequency from the interpolated rising zero crossings and the RMS level of one channel,
// leaving out `edge` samples at both ends (codec delay, fades).
tone_stats measure(const std::vector<int16_t>& pcm, int channels, int ch, int rate, std::size_t edge = 4096) {
  tone_stats s;
  const std::size_t n = pcm.size() / std::size_t(channels);
  if (n <= 2 * edge + 16) return s;
  auto at = [&](std::size_t i) { return double(pcm[i * std::size_t(channels) + std::size_t(ch)]); };
  double first = -1, last = -1, sq = 0, peak = 0;
  for (std::size_t i = edge; i + 1 < n - edge; ++i) peak = std::max(peak, std::abs(at(i)));
  // A crossing counts once the wave has been well below zero: small noise around zero (the
  // SBR's high band) does not add crossings.
  bool armed = false;
  int crossings = 0;
  for (std::size_t i = edge; i + 1 < n - edge; ++i) {
    sq += at(i) * at(i);
    if (at(i) < -peak / 4) armed = true;
    if (armed && at(i) < 0 && at(i + 1) >= 0) {
      armed = false;
      const double t = double(i) + at(i) / (at(i) - at(i + 1));
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings >= 2) s.hz = (crossings - 1) * rate / (last - first);
  s.dbfs = 10 * std::log10(sq / double(n - 2 * edge - 1) / (32768.0 * 32768.0) + 1e-30) + 3.0103;  // sine RMS -> peak
  return s;
}

std::vector<int16_t> as_s16(const std::vector<uint8_t>& b) {
  std::vector<int16_t> v(b.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return v;
}

std::vector<uint8_t> as_bytes(const std::vector<int16_t>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    b[2 * i] = uint8_t(v[i]);
    b[2 * i + 1] = uint8_t(uint16_t(v[i]) >> 8);
  }
  return b;
}

// Decodes a coded file with ffmpeg to s16 (stereo unless told) at its own rate; empty on any
// complaint.
std::vector<int16_t> ffmpeg_decode(const std::string& path, const std::string& input_opts = "", int channels = 2) {
  const std::string raw = path + ".raw";
  const std::string said =
      ffmpeg_complaints(path, input_opts, "-f s16le -ac " + std::to_string(channels) + " '" + raw + "'");
  EXPECT_EQ(said, "") << path;
  return said.empty() ? as_s16(read_file(raw)) : std::vector<int16_t>{};
}

// Writes interleaved PCM through ffmpeg into a coded file.
void ffmpeg_encode(const test_support::temp_dir& dir, const std::vector<int16_t>& pcm, int rate, int channels,
                   const std::string& opts, const std::string& out, const std::string& in_opts = "") {
  const std::string raw = (dir / "src.raw").string();
  ASSERT_TRUE(write_file(raw, as_bytes(pcm)));
  ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f s16le -ar " + std::to_string(rate) + " -ac " +
                std::to_string(channels) + " " + in_opts + " -i '" + raw + "' " + opts + " '" + out + "'"),
            0);
}

void expect_tone(const std::vector<int16_t>& pcm, int channels, int rate, const std::string& what,
                 double dbfs = -20, double db_tol = 0.5) {
  for (int c = 0; c < channels; ++c) {
    const tone_stats s = measure(pcm, channels, c, rate);
    EXPECT_NEAR(s.hz, 1000, 1) << what << " channel " << c;
    EXPECT_NEAR(s.dbfs, dbfs, db_tol) << what << " channel " << c;
  }
}

// Work memory of a front: 8-byte aligned, as the block's heap hands it out.
struct work_area {
  std::vector<uint64_t> words;
  explicit work_area(std::size_t bytes) : words((bytes + 7) / 8) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words.data()); }
};

// ---- work areas ---------------------------------------------------------------------------

TEST(AcodecFront, OpenRefusesMissingOrShortWorkArea) {
  struct Case {
    const char* name;
    uint32_t need;
    std::function<int(uint8_t*, uint32_t)> open;
  };
  const uint32_t aac_need = aac_enc_work_size(48000, 2, 128000, 0);
  ASSERT_GT(aac_need, 0u);
  const std::vector<Case> cases = {
      {"aac_dec", aac_dec_work_size, [](uint8_t* w, uint32_t n) { aac_dec_rec_t r; return aac_dec_open(&r, w, n); }},
      {"ac3_dec", ac3_dec_work_size,
       [](uint8_t* w, uint32_t n) { ac3_dec_rec_t r; return ac3_dec_open(&r, ac3_dec_settings_t{}, w, n); }},
      {"mpeg_dec", mpeg_dec_work_size, [](uint8_t* w, uint32_t n) { mpeg_dec_rec_t r; return mpeg_dec_open(&r, w, n); }},
      {"aac_enc", aac_need, [](uint8_t* w, uint32_t n) { aac_enc_rec_t r; return aac_enc_open(&r, w, n); }},
      {"ac3_enc", ac3_enc_work_size, [](uint8_t* w, uint32_t n) { ac3_enc_rec_t r; return ac3_enc_open(&r, w, n); }},
  };
  for (const Case& c : cases) {
    work_area area(c.need);
    EXPECT_EQ(c.open(nullptr, c.need), -1) << c.name << ": no area";
    EXPECT_EQ(c.open(area.data(), c.need - 1), -1) << c.name << ": one byte short";
    EXPECT_EQ(c.open(area.data(), c.need), 0) << c.name << ": its own area";
  }
}

// Two fronts open at once, each in its own area, run side by side without disturbing each other:
// an AC-3 encode interleaved with an AAC decode gives the same frames as the encode alone.
TEST(AcodecFront, FrontsInTheirOwnAreasRunTogether) {
  test_support::temp_dir dir("acodec_both");
  const auto pcm = tone(48000, 2, 1.0);
  auto encode_all = [&](const std::function<void()>& between) {
    ac3_enc_rec_t e;
    work_area area(ac3_enc_work_size);
    EXPECT_EQ(ac3_enc_open(&e, area.data(), ac3_enc_work_size), 0);
    std::vector<uint8_t> out, frame(3840);
    e.out = frame.data();
    for (std::size_t f = 0; (f + 1) * 1536 * 2 <= pcm.size(); ++f) {
      e.in = pcm.data() + f * 1536 * 2;
      EXPECT_EQ(ac3_enc_frame(&e), 0);
      out.insert(out.end(), frame.begin(), frame.begin() + e.frame_size / 8);
      between();
    }
    return out;
  };
  const auto alone = encode_all([] {});
  const std::string aac = (dir / "t.aac").string();
  ffmpeg_encode(dir, pcm, 48000, 2, "-c:a aac -b:a 128k", aac);
  const auto coded = read_file(aac);
  aac_dec_rec_t d;
  work_area darea(aac_dec_work_size);
  ASSERT_EQ(aac_dec_open(&d, darea.data(), aac_dec_work_size), 0);
  d.format = 2;
  d.eos = 1;
  ASSERT_EQ(aac_dec_setup(&d), 0);
  std::vector<uint32_t> out(2048);
  d.out = out.data();
  std::size_t pos = 0;
  const auto together = encode_all([&] {
    if (pos >= coded.size()) return;
    d.in = coded.data() + pos;
    d.in_bytes = uint32_t(coded.size() - pos);
    aac_dec_bits_init(&d);
    aac_dec_frame(&d);
    pos += d.consumed;
  });
  EXPECT_GT(d.frames, 10u);
  EXPECT_EQ(together, alone);
}

// ---- encoders ------------------------------------------------------------------------------

struct AacEncCase {
  const char* name;
  int rate, channels, mode, bit_rate;
  char container;
  const char* ext;
  const char* input_opts;
};

class AacEnc : public ::testing::TestWithParam<AacEncCase> {};

TEST_P(AacEnc, FfmpegDecodesTheTone) {
  const AacEncCase& c = GetParam();
  test_support::temp_dir dir("acodec_aacenc");
  aac_enc_rec_t e;
  e.rate = c.rate;
  e.channels = c.channels;
  e.mode = c.mode;
  e.bit_rate = c.bit_rate;
  e.container = c.container;
  const uint32_t need = aac_enc_work_size(c.rate, c.channels, c.bit_rate, c.mode);
  work_area area(need);
  ASSERT_EQ(aac_enc_open(&e, area.data(), need), 0);
  EXPECT_EQ(std::string(e.version.revision, 4), "1392");
  EXPECT_EQ(e.fps_code, c.rate == 48000 ? 47 : 44);
  const int frame = c.mode == 0 ? 1024 : 2048;
  // The input block's words are stereo pairs whatever the channel count.
  const auto pcm = tone(c.rate, 2, 2.0);
  std::vector<uint8_t> coded, out(codec::AACENC_OUT_CAPACITY);
  e.out = out.data();
  for (std::size_t f = 0; (f + 1) * std::size_t(frame) * 2 <= pcm.size(); ++f) {
    ASSERT_EQ(aac_enc_frame(&e, pcm.data() + f * std::size_t(frame) * 2), 0);
    coded.insert(coded.end(), out.begin(), out.begin() + e.bytes);
  }
  const std::string path = (dir / (std::string("enc.") + c.ext)).string();
  ASSERT_TRUE(write_file(path, coded));
  const auto dec = ffmpeg_decode(path, c.input_opts);
  // ffmpeg spreads a mono stream over two channels at -3 dB each.
  expect_tone(dec, 2, c.rate, c.name, c.channels == 1 ? -20 - 3.0103 : -20);
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, AacEnc,
    ::testing::Values(AacEncCase{"lc_adts_48k", 48000, 2, 0, 128000, 't', "aac", ""},
                      AacEncCase{"lc_loas_44k_mono", 44100, 1, 0, 64000, 'l', "latm", "-f loas"},
                      AacEncCase{"he_adts_48k", 48000, 2, 1, 64000, 't', "aac", ""},
                      AacEncCase{"hev2_adts_48k", 48000, 2, 3, 40000, 't', "aac", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// A bit rate changed between two frames: the reconfiguration asked for with it re-applies the
// record before the next frame, so the frames from there on (ADTS packets as ffprobe reads them,
// each with its 7-byte header) are sized for the new rate, those before for the old, and ffmpeg
// decodes the whole stream without a word, in each of the encoder's modes.
struct AacRateCase {
  const char* name;
  int mode, from, to;  // bit/s
};

class AacEncRate : public ::testing::TestWithParam<AacRateCase> {};

TEST_P(AacEncRate, TheNextFrameTakesTheNewRate) {
  const AacRateCase& c = GetParam();
  test_support::temp_dir dir("acodec_aacrate", test_support::temp_dir::keep::on_failure);
  constexpr int kRate = 48000;
  aac_enc_rec_t e;
  e.rate = kRate;
  e.channels = 2;
  e.mode = c.mode;
  e.bit_rate = c.from;
  e.container = 't';
  const uint32_t need = aac_enc_work_size(kRate, 2, std::max(c.from, c.to), c.mode);
  ASSERT_EQ(need, aac_enc_work_size(kRate, 2, std::min(c.from, c.to), c.mode)) << "one layout for both rates";
  work_area area(need);
  ASSERT_EQ(aac_enc_open(&e, area.data(), need), 0);
  const int frame = c.mode == 0 ? 1024 : 2048;
  const auto pcm = tone(kRate, 2, 3.0);
  const std::size_t frames = pcm.size() / (std::size_t(frame) * 2), change = frames / 2;
  std::vector<uint8_t> coded, out(codec::AACENC_OUT_CAPACITY);
  e.out = out.data();
  for (std::size_t f = 0; f < frames; ++f) {
    if (f == change) {
      e.bit_rate = c.to;
      aac_enc_set_reconfig(&e, 1);
    }
    ASSERT_EQ(aac_enc_frame(&e, pcm.data() + f * std::size_t(frame) * 2), 0) << f;
    coded.insert(coded.end(), out.begin(), out.begin() + e.bytes);
  }
  const std::string path = (dir / "rate.aac").string();
  ASSERT_TRUE(write_file(path, coded));
  EXPECT_EQ(ffmpeg_complaints(path, "-f aac"), "");
  std::vector<int> sizes;
  {
    FILE* p = ::popen(("ffprobe -v error -select_streams a -show_entries packet=size -of csv=p=0 '" + path + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    int v = 0;
    while (std::fscanf(p, "%d", &v) == 1) sizes.push_back(v);
    ::pclose(p);
  }
  ASSERT_EQ(sizes.size(), frames);
  // A frame is sized for the rate whose share it is nearer to, by ratio: after a change down the
  // encoder may first save towards its new reserve, after one up spend what it saved.
  auto share = [&](int bit_rate) { return 7 + bit_rate * double(frame) / kRate / 8; };
  auto sized_for = [&](int size, int own, int other) {
    return std::abs(std::log(size / share(own))) < std::abs(std::log(size / share(other)));
  };
  for (const std::size_t f : {change - 2, change - 1}) {
    EXPECT_TRUE(sized_for(sizes[f], c.from, c.to)) << "frame " << f << ": " << sizes[f] << " bytes";
  }
  for (const std::size_t f : {change, change + 1, frames - 2}) {
    EXPECT_TRUE(sized_for(sizes[f], c.to, c.from)) << "frame " << f << ": " << sizes[f] << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Fronts, AacEncRate,
                         ::testing::Values(AacRateCase{"lc_down", 0, 128000, 64000}, AacRateCase{"lc_up", 0, 64000, 192000},
                                           AacRateCase{"he_down", 1, 64000, 32000},
                                           AacRateCase{"hev2_up", 3, 24000, 48000}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AcodecFront, Ac3RateIndexRefusesUnknownRates) {
  struct Case {
    int32_t bps;
    int index;
  };
  for (const Case c : {Case{64000, 4}, Case{192000, 10}, Case{320000, 13}, Case{384000, 14}, Case{448000, 15},
                       Case{500000, -1}, Case{0, -1}, Case{32000, -1}, Case{-64000, -1}})
    EXPECT_EQ(ac3_enc_rate_index(c.bps), c.index) << c.bps;
  EXPECT_EQ(ac3_enc_rate_valid(384), 0);
  EXPECT_EQ(ac3_enc_rate_valid(500), -1);
  // A refused rate is reported at the open and writes nothing.
  ac3_enc_rec_t e;
  e.bit_rate = 500000;
  work_area area(ac3_enc_work_size);
  EXPECT_EQ(ac3_enc_open(&e, area.data(), ac3_enc_work_size), -1);
  EXPECT_EQ(e.status, codec::ac3enc_err_rate);
  std::vector<uint8_t> out(3840, 0xee);
  const auto pcm = tone(48000, 2, 0.1);
  e.in = pcm.data();
  e.out = out.data();
  EXPECT_EQ(ac3_enc_frame(&e), -1);
  EXPECT_EQ(out[0], 0xee);
}

struct Ac3EncCase {
  const char* name;
  int rate, channels, bit_rate;
};

class Ac3Enc : public ::testing::TestWithParam<Ac3EncCase> {};

TEST_P(Ac3Enc, FfmpegDecodesTheTone) {
  const Ac3EncCase& c = GetParam();
  test_support::temp_dir dir("acodec_ac3enc");
  ac3_enc_rec_t e;
  e.rate = c.rate;
  e.channels = uint8_t(c.channels);
  e.bit_rate = c.bit_rate;
  work_area area(ac3_enc_work_size);
  ASSERT_EQ(ac3_enc_open(&e, area.data(), ac3_enc_work_size), 0);
  const auto pcm = tone(c.rate, c.channels, 2.0);
  std::vector<uint8_t> coded, out(3840);
  e.out = out.data();
  uint64_t bits = 0;
  const std::size_t per = 1536 * std::size_t(c.channels);
  for (std::size_t f = 0; (f + 1) * per <= pcm.size(); ++f) {
    e.in = pcm.data() + f * per;
    ASSERT_EQ(ac3_enc_frame(&e), 0) << "frame " << f;
    coded.insert(coded.end(), out.begin(), out.begin() + e.frame_size / 8);
    bits += e.frame_size;
  }
  // The stream holds its nominal rate (44.1 kHz pads some frames).
  const double secs = double(e.frames) * 1536 / c.rate;
  EXPECT_NEAR(double(bits) / secs, c.bit_rate, c.bit_rate * 0.002) << c.name;
  const std::string path = (dir / "enc.ac3").string();
  ASSERT_TRUE(write_file(path, coded));
  const auto dec = ffmpeg_decode(path);
  expect_tone(dec, 2, c.rate, c.name, c.channels == 1 ? -20 - 3.0103 : -20);
}

INSTANTIATE_TEST_SUITE_P(Fronts, Ac3Enc,
                         ::testing::Values(Ac3EncCase{"stereo_48k_192", 48000, 2, 192000},
                                           Ac3EncCase{"stereo_44k_384", 44100, 2, 384000},
                                           Ac3EncCase{"mono_32k_96", 32000, 1, 96000}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- decoders ------------------------------------------------------------------------------

std::vector<int16_t> words_to_s16(const std::vector<uint32_t>& w) {
  std::vector<int16_t> v(w.size() * 2);
  for (std::size_t i = 0; i < w.size(); ++i) {
    v[2 * i] = int16_t(w[i] & 0xffff);
    v[2 * i + 1] = int16_t(w[i] >> 16);
  }
  return v;
}

struct AacDecCase {
  const char* name;
  int rate, channels;
  const char* opts;
  uint8_t format;
  const char* ext;
};

class AacDec : public ::testing::TestWithParam<AacDecCase> {};

TEST_P(AacDec, DecodesFfmpegsStream) {
  const AacDecCase& c = GetParam();
  test_support::temp_dir dir("acodec_aacdec");
  const std::string path = (dir / (std::string("in.") + c.ext)).string();
  ffmpeg_encode(dir, tone(c.rate, c.channels, 2.0), c.rate, c.channels, c.opts, path);
  const auto coded = read_file(path);
  aac_dec_rec_t d;
  work_area area(aac_dec_work_size);
  ASSERT_EQ(aac_dec_open(&d, area.data(), aac_dec_work_size), 0);
  aac_dec_params_from_decoder(&d, c.format, uint32_t(c.rate), 0, 16);
  d.eos = 1;
  ASSERT_EQ(aac_dec_setup(&d), 0);
  std::vector<uint32_t> out(2048);
  d.out = out.data();
  std::vector<uint32_t> all;
  std::size_t pos = 0;
  int guard = 0;
  while (pos < coded.size() && ++guard < 1000) {
    d.in = coded.data() + pos;
    d.in_bytes = uint32_t(coded.size() - pos);
    aac_dec_bits_init(&d);
    const int rc = aac_dec_frame(&d);
    pos += d.consumed;
    if (rc != 0 && d.consumed == 0) break;
    if (d.out_ready) all.insert(all.end(), out.begin(), out.begin() + d.frame_samples);
  }
  EXPECT_EQ(d.rate, c.rate);
  EXPECT_EQ(d.channels, c.channels);
  EXPECT_GE(d.frames, uint32_t(2 * c.rate / 1024 - 2));
  const auto pcm = words_to_s16(all);
  expect_tone(pcm, 2, c.rate, c.name);
  if (c.channels == 1) {
    for (uint32_t w : all) ASSERT_EQ(w & 0xffff, w >> 16) << "mono stream: both halves of every word";
  }
}

INSTANTIATE_TEST_SUITE_P(Fronts, AacDec,
                         ::testing::Values(AacDecCase{"adts_stereo_48k", 48000, 2, "-c:a aac -b:a 128k", 2, "aac"},
                                           AacDecCase{"adts_mono_44k", 44100, 1, "-c:a aac -b:a 64k", 2, "aac"},
                                           AacDecCase{"loas_stereo_32k", 32000, 2, "-c:a aac -b:a 96k -f latm", 3,
                                                      "latm"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AcodecFront, AacDecReportsDryInput) {
  aac_dec_rec_t d;
  work_area area(aac_dec_work_size);
  ASSERT_EQ(aac_dec_open(&d, area.data(), aac_dec_work_size), 0);
  d.format = 2;
  ASSERT_EQ(aac_dec_setup(&d), 0);
  const uint8_t two[2] = {0xff, 0xf1};
  std::vector<uint32_t> out(2048);
  d.out = out.data();
  d.in = two;
  d.in_bytes = 2;
  aac_dec_bits_init(&d);
  EXPECT_EQ(aac_dec_frame(&d), 0x1002);
  EXPECT_EQ(d.errors, 1u);
  EXPECT_EQ(d.out_ready, 0);
}

struct Ac3DecCase {
  const char* name;
  int rate, channels;
  const char* layout;
  uint16_t out_channels;
  uint8_t byte_swap;
  uint8_t s1;
  int only;     // the one input channel that carries the tone, or -1
  double dbfs;  // level of each output channel
};

class Ac3Dec : public ::testing::TestWithParam<Ac3DecCase> {};

// Swaps each byte pair: the stream as the little-endian word stores hold it.
std::vector<uint8_t> swap_pairs(std::vector<uint8_t> b) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

TEST_P(Ac3Dec, DecodesFfmpegsStream) {
  const Ac3DecCase& c = GetParam();
  test_support::temp_dir dir("acodec_ac3dec");
  const std::string path = (dir / "in.ac3").string();
  ffmpeg_encode(dir, tone(c.rate, c.channels, 2.0, 1000, -20, c.only), c.rate, c.channels,
                "-c:a ac3 -b:a 384k", path, std::string("-channel_layout ") + c.layout);
  auto coded = read_file(path);
  if (!c.byte_swap) coded = swap_pairs(coded);
  ac3_dec_rec_t d;
  ac3_dec_settings_t s;
  s.out_channels = c.out_channels;
  s.byte_swap = c.byte_swap;
  s.s[0] = c.s1;
  s.s[1] = 2;  // line mode: a downmix that can overload is not lowered by the RF offset
  work_area area(ac3_dec_work_size);
  ASSERT_EQ(ac3_dec_open(&d, s, area.data(), ac3_dec_work_size), 0);
  EXPECT_EQ(std::string(d.version.revision, 4), "1393");
  std::vector<int16_t> out(1536 * 6), all;
  d.out = out.data();
  std::size_t pos = 0;
  while (pos < coded.size()) {
    d.in = coded.data() + pos;
    d.in_bytes = uint32_t(coded.size() - pos);
    ASSERT_EQ(ac3_dec_frame(&d), 0);
    pos += d.consumed;
    if (d.need_more) break;
    if (d.frame_done) {
      EXPECT_EQ(d.status, 0);
      all.insert(all.end(), out.begin(), out.begin() + 1536 * c.out_channels);
    }
  }
  EXPECT_EQ(d.rate, uint32_t(c.rate));
  EXPECT_GE(d.frames, uint32_t(2 * c.rate / 1536));
  expect_tone(all, c.out_channels, c.rate, c.name, c.dbfs);
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, Ac3Dec,
    ::testing::Values(Ac3DecCase{"stereo_48k", 48000, 2, "stereo", 2, 1, 3, -1, -20},
                      Ac3DecCase{"stereo_44k_le_words", 44100, 2, "stereo", 2, 0, 3, -1, -20},
                      Ac3DecCase{"mono_to_mono", 32000, 1, "mono", 1, 1, 3, -1, -20},
                      // The centre of a 3/0 stream (input channel 2 of the WAV order L R C) in both
                      // outputs at the preset's level within a mix whose gains add up to one
                      // (-3 dB against 1: -7.7 dB; -6 dB: -9.5 dB), or at the stream's own
                      // (-4.5 dB) without one.
                      Ac3DecCase{"centre_preset0", 48000, 3, "3.0", 2, 1, 0, 2, -27.66},
                      Ac3DecCase{"centre_preset2", 48000, 3, "3.0", 2, 1, 2, 2, -29.54},
                      Ac3DecCase{"centre_no_table", 48000, 3, "3.0", 2, 1, 4, 2, -24.5}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(AcodecFront, Ac3DecNeedsTwentyBytesAndClampsSettings) {
  ac3_dec_rec_t d;
  ac3_dec_settings_t s;
  s.out_channels = 9;
  s.s[0] = 7;
  s.s[4] = 8;
  s.chan_order = 5;
  s.word_len = 30;
  s.drc_cut = -5;
  s.pcm_scale = -1;
  s.byte_swap = 3;
  work_area area(ac3_dec_work_size);
  ASSERT_EQ(ac3_dec_open(&d, s, area.data(), ac3_dec_work_size), 0);
  EXPECT_EQ(d.set.out_channels, 2);
  EXPECT_EQ(d.set.s[0], 3);
  EXPECT_EQ(d.set.s[4], 7);
  EXPECT_EQ(d.set.chan_order, 0);
  EXPECT_EQ(d.set.word_len, 0);
  EXPECT_EQ(d.set.drc_cut, 0);
  EXPECT_EQ(d.set.pcm_scale, 0x7fffffff);
  EXPECT_EQ(d.set.byte_swap, 0);
  EXPECT_EQ(d.sync[0], 0x77);
  // 19 bytes, a sync pair among them: need-more, nothing consumed, no search.
  std::vector<uint8_t> in(19, 0);
  in[4] = 0x77;
  in[5] = 0x0b;
  d.in = in.data();
  d.in_bytes = 19;
  EXPECT_EQ(ac3_dec_frame(&d), 0);
  EXPECT_EQ(d.need_more, 1);
  EXPECT_EQ(d.consumed, 0u);
  EXPECT_EQ(d.frame_done, 0);
  // A sync pair whose header is not AC-3: two bytes dropped for the next search.
  in.assign(200, 0);
  in[10] = 0x77;
  in[11] = 0x0b;
  in[15] = 0xc0;  // fscod 3 (reserved): stream byte 4 in the little-endian word order
  d.in = in.data();
  d.in_bytes = 200;
  EXPECT_EQ(ac3_dec_frame(&d), 0);
  EXPECT_NE(d.status, 0);
  EXPECT_EQ(d.consumed, 12u);
}

TEST(AcodecFront, MpegDecodesLamesStream) {
  test_support::temp_dir dir("acodec_mpeg");
  const std::string wav = (dir / "in.wav").string(), mp3 = (dir / "in.mp3").string();
  ASSERT_EQ(run("sox -R -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 sine 1000 vol -20dB 2>/dev/null"), 0);
  ASSERT_EQ(run("lame --quiet -b 192 '" + wav + "' '" + mp3 + "'"), 0);
  const auto coded = read_file(mp3);
  mpeg_dec_rec_t d;
  work_area area(mpeg_dec_work_size);
  ASSERT_EQ(mpeg_dec_open(&d, area.data(), mpeg_dec_work_size), 0);
  EXPECT_EQ(std::string(d.version.revision, 4), "1442");
  std::vector<int16_t> out(codec::mpadec_max_out_bytes / 2), all;
  d.out = out.data();
  std::size_t pos = 0;
  int guard = 0;
  while (pos < coded.size() && ++guard < 10000) {
    d.in = coded.data() + pos;
    d.in_size = uint32_t(std::min<std::size_t>(coded.size() - pos, 4096));
    mpeg_dec_frame(&d);
    pos += d.consumed;
    all.insert(all.end(), out.begin(), out.begin() + 2 * d.samples);
    if (d.consumed == 0 && d.result != 0) break;
  }
  EXPECT_EQ(d.rate, 44100u);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.status & 0x4, 0u);
  expect_tone(all, 2, 44100, "mp3");
}

// ---- IMA ADPCM -------------------------------------------------------------------------------

// A WAVE IMA ADPCM file around blocks of `spb` samples.
std::vector<uint8_t> ima_wav(const std::vector<uint8_t>& blocks, int rate, int channels, uint32_t spb) {
  std::vector<uint8_t> w;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(uint8_t(v >> (8 * i)));
  };
  auto put16 = [&](uint32_t v) {
    w.push_back(uint8_t(v));
    w.push_back(uint8_t(v >> 8));
  };
  const uint32_t align = adpcm_block_bytes(spb, uint32_t(channels));
  w.insert(w.end(), {'R', 'I', 'F', 'F'});
  put32(uint32_t(4 + 28 + 8 + 12 + 8 + blocks.size()));
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(20);
  put16(0x11);
  put16(uint32_t(channels));
  put32(uint32_t(rate));
  put32(uint32_t(uint64_t(rate) * align / spb));
  put16(align);
  put16(4);
  put16(2);
  put16(spb);
  w.insert(w.end(), {'f', 'a', 'c', 't'});
  put32(4);
  put32(uint32_t(blocks.size() / align * spb));
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  put32(uint32_t(blocks.size()));
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

TEST(AcodecFront, AdpcmEncoderWritesWhatFfmpegDecodes) {
  test_support::temp_dir dir("acodec_adpcm");
  const uint32_t spb = 2041;
  const auto pcm = tone(48000, 2, 1.0);
  adpcm_rec_t e;
  e.samples_per_block = spb;
  e.channels = 2;
  const uint32_t bb = adpcm_block_bytes(spb, 2);
  EXPECT_EQ(bb, 2048u);
  std::vector<uint8_t> blocks;
  std::vector<uint8_t> out(bb);
  e.out = out.data();
  for (std::size_t f = 0; (f + 1) * spb * 2 <= pcm.size(); ++f) {
    e.in = pcm.data() + f * spb * 2;
    ASSERT_EQ(adpcm_enc_block(&e), 0);
    ASSERT_EQ(e.bytes_used, bb);
    blocks.insert(blocks.end(), out.begin(), out.end());
  }
  const std::string path = (dir / "enc.wav").string();
  ASSERT_TRUE(write_file(path, ima_wav(blocks, 48000, 2, spb)));
  const auto dec = ffmpeg_decode(path);
  ASSERT_EQ(dec.size(), blocks.size() / bb * spb * 2);
  double err = 0, sig = 0;
  for (std::size_t i = 0; i < dec.size(); ++i) {
    sig += double(pcm[i]) * pcm[i];
    err += (double(dec[i]) - pcm[i]) * (double(dec[i]) - pcm[i]);
  }
  // The quantiser's own noise on this tone is 37 dB.
  EXPECT_GT(10 * std::log10(sig / err), 35) << "SNR of the ADPCM round trip";
  // ... and our decoder reads the blocks exactly as ffmpeg does: both round (2 code + 1) step / 8
  // once.
  adpcm_rec_t d;
  d.samples_per_block = spb;
  d.channels = 2;
  std::vector<int16_t> mine(spb * 2);
  d.out = mine.data();
  for (std::size_t b = 0; b * bb < blocks.size(); ++b) {
    d.in = blocks.data() + b * bb;
    ASSERT_EQ(adpcm_dec_block(&d, bb), 0);
    EXPECT_EQ(d.bytes_used, bb);
    EXPECT_EQ(std::vector<int16_t>(dec.begin() + long(b * spb * 2), dec.begin() + long((b + 1) * spb * 2)), mine)
        << "block " << b;
  }
}

TEST(AcodecFront, AdpcmDecoderMatchesFfmpegsEncoder) {
  test_support::temp_dir dir("acodec_adpcm_dec");
  const std::string path = (dir / "ff.wav").string();
  ffmpeg_encode(dir, tone(44100, 1, 1.0), 44100, 1, "-c:a adpcm_ima_wav -block_size 512", path);
  const auto file = read_file(path);
  const auto ref = ffmpeg_decode(path, "", 1);
  // The data chunk: blocks of 512 bytes, 1017 samples each.
  std::size_t at = 12;
  while (at + 8 <= file.size() && std::memcmp(file.data() + at, "data", 4) != 0)
    at += 8 + (file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | std::size_t(file[at + 7]) << 24);
  ASSERT_LT(at + 8, file.size());
  at += 8;
  adpcm_rec_t d;
  d.samples_per_block = 1017;
  d.channels = 1;
  std::vector<int16_t> out(1017);
  d.out = out.data();
  std::size_t n = 0;
  for (; at + 512 <= file.size(); at += 512, ++n) {
    d.in = file.data() + at;
    ASSERT_EQ(adpcm_dec_block(&d, 512), 0);
    EXPECT_EQ(d.bytes_used, 512u);
    std::vector<int16_t> want(1017);
    for (std::size_t i = 0; i < 1017; ++i) want[i] = ref[n * 1017 + i];
    EXPECT_EQ(out, want) << "block " << n;
  }
  EXPECT_GT(n, 40u);
  // A short block is refused.
  EXPECT_EQ(adpcm_dec_block(&d, 511), -1);
}

TEST(AcodecFront, AdpcmStepIndexClampsAt88) {
  // Header index 88 and codes of +7 steps: the index stays at 88 and the predictor at the rail.
  std::vector<uint8_t> block(adpcm_block_bytes(9, 1), 0x77);
  block[0] = 0x00;
  block[1] = 0x70;  // predictor 0x7000
  block[2] = 88;
  block[3] = 0;
  std::vector<int16_t> out(9);
  adpcm_rec_t d;
  d.samples_per_block = 9;
  d.channels = 1;
  d.in = block.data();
  d.out = out.data();
  ASSERT_EQ(adpcm_dec_block(&d, uint32_t(block.size())), 0);
  EXPECT_EQ(d.step_index[0], 88);
  EXPECT_EQ(out.back(), 32767);
  block[2] = 120;  // past the table: read as 88
  ASSERT_EQ(adpcm_dec_block(&d, uint32_t(block.size())), 0);
  EXPECT_EQ(d.step_index[0], 88);
}

TEST(AcodecFront, VersionRecords) {
  acodec_version_t v;
  adpcm_dec_version(&v);
  EXPECT_EQ(std::string(v.revision), "1396");
  EXPECT_NE(std::string(v.location).find("/svn/audio/trunk/ADPCM_DEC/ARM_9"), std::string::npos);
  adpcm_enc_version(&v);
  EXPECT_EQ(std::string(v.revision), "1397");
}

}  // namespace
