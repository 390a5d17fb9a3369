// Whole streams from the AC-3 encoder (through the acodec encode row) against the decoders that
// judge them: ffmpeg with CRC checking that stops at the first error, liba52 (a52dec) and the
// library's own decoder; the frame sizes and both CRCs are checked from the bytes, and tones
// must come back clean.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "src/codec/ac3enc/ac3enc.h"
#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"
#include "tools/acodec/acodec_encode.h"

namespace codec {
namespace ac3enc_stream_test {

using test::run;

// Goes through the encoder table's "ac3" row rather than calling the encoder directly. An
// unreadable WAV, a missing row or a failed encode all come back as an empty vector, which the
// test treats as failure.
std::vector<uint8_t> encode_file(const std::string& wav, int bitrate, std::string* err) {
  acodec::pcm_in pcm;
  std::vector<uint8_t> out;
  const std::vector<uint8_t> data = test::read_file(wav);
  if (acodec::acodec_read_wav(data, &pcm, err) != 0) return {};
  for (const auto& e : acodec::acodec_encoders())
    if (std::string(e.name) == "ac3" && e.encode(pcm, {bitrate, ""}, &out, err) == 0) return out;
  return {};
}

// A fatal gtest assertion needs a void function and leaves only this helper, so the calling test
// carries on after a failed open.
void write_file(const std::string& path, const std::vector<uint8_t>& d) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(d.data(), 1, d.size(), f);
  std::fclose(f);
}

// Bitwise CRC-16, most significant bit first, polynomial 0x8005, starting from zero. Run over data
// that includes its own check word, it ends at 0, so callers compare with 0 and need not locate
// the stored CRC.
uint16_t crc_bits(const uint8_t* p, std::size_t n) {
  uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      const bool in = ((p[i] >> b) & 1) != 0;
      const bool top = (crc & 0x8000) != 0;
      crc = uint16_t(crc << 1);
      if (in != top) crc ^= 0x8005;
    }
  return crc;
}

// Words per frame by the A/52 rule (Table 5.18): 48 kHz 2 x kbit/s, 32 kHz 3 x, 44.1 kHz
// floor(kbit/s x 1536000 / 44100 / 16) plus one for an odd frame-size code.
int a52_words(int fscod, int frmsizecod) {
  static const int kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  // Two codes share each bit rate, hence the shift. At 44.1 kHz, codes 20 and 21 both mean 192
  // kbit/s and give 417 and 418 words; at 48 kHz both give 384.
  const int k = kbps[frmsizecod >> 1];
  if (fscod == 0) return 2 * k;
  if (fscod == 2) return 3 * k;
  return k * 1536000 / 44100 / 16 + (frmsizecod & 1);
}

// padded counts only 44.1 kHz frames with an odd size code. bad_size covers a lost sync word, an
// invalid header, a cut-off frame and leftover bytes.
struct frame_walk {
  int frames = 0, padded = 0, bad_crc = 0, bad_size = 0;
  long bytes = 0;
};

// Hops from header to header using the computed sizes, so a wrong size shows up as a missing sync
// word at the next position. The walk stops at the first such error, while a CRC error is only
// counted.
frame_walk walk(const std::vector<uint8_t>& d) {
  frame_walk w;
  std::size_t pos = 0;
  while (pos + 6 <= d.size()) {
    if (d[pos] != 0x0b || d[pos + 1] != 0x77) {
      ++w.bad_size;
      break;
    }
    const int fscod = d[pos + 4] >> 6, code = d[pos + 4] & 0x3f;
    // Code 37 is the last that maps into the 19-entry rate table, and fscod 3 has no sample rate,
    // so both are rejected before the size lookup.
    if (fscod > 2 || code > 37) {
      ++w.bad_size;
      break;
    }
    const std::size_t words = std::size_t(a52_words(fscod, code));
    if (pos + 2 * words > d.size()) {
      ++w.bad_size;
      break;
    }
    // The first CRC closes at 5/8 of the frame. For 384 words w58 is 192 + 48 = 240: the first
    // check covers bytes 2 to 479, leaving out the sync word, and the second covers 480 to 767. A
    // valid first part leaves the register at zero, so restarting from zero for the second is
    // equivalent.
    const std::size_t w58 = words / 2 + words / 8;
    if (crc_bits(&d[pos + 2], 2 * (w58 - 1)) != 0) ++w.bad_crc;
    if (crc_bits(&d[pos + 2 * w58], 2 * (words - w58)) != 0) ++w.bad_crc;
    if (fscod == 1 && (code & 1)) ++w.padded;
    ++w.frames;
    w.bytes += long(2 * words);
    pos += 2 * words;
  }
  // Catches a tail too short for a header, which ends the loop without a break. After a break it
  // adds a second count, which does not matter as the test expects zero.
  if (pos != d.size()) ++w.bad_size;
  return w;
}

// SNR (dB) of a decoded signal against the input, at the best lag near the transform delay.
double snr_db(const std::vector<double>& x, const std::vector<double>& y, int ch) {
  const long n = long(x.size()) / ch;
  const long m = long(y.size()) / ch;
  double best = -1e300;
  long lag = 0;
  // The lag with the largest correlation over all channels wins. Only delays of 0 to 799 sample
  // frames are tried, so y may trail x but not lead it.
  for (long l = 0; l < 800; ++l) {
    double c = 0;
    for (long i = 0; i < std::min(n, m - l); ++i)
      for (int k = 0; k < ch; ++k) c += x[std::size_t(i * ch + k)] * y[std::size_t((i + l) * ch + k)];
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  double s = 0, e = 0;
  // Skipping 4000 sample frames at each end keeps start-up and cut-off effects out of the figure.
  // No gain is fitted, so a level error counts as noise; the floor on e avoids dividing by zero
  // for an exact match.
  for (long i = 4000; i < std::min(n, m - lag) - 4000; ++i)
    for (int c = 0; c < ch; ++c) {
      const double a = x[std::size_t(i * ch + c)], b = y[std::size_t((i + lag) * ch + c)];
      s += a * a;
      e += (a - b) * (a - b);
    }
  return 10 * std::log10(s / std::max(e, 1e-30));
}

struct stream_case {
  const char* name;
  int rate, channels, bitrate;
  const char* synth;   // sox synth arguments
  double min_snr;      // 0: not a tone, no SNR check
  const char* md5;     // regression guard of the stream ("" = none)
};

class Ac3encStream : public ::testing::TestWithParam<stream_case> {};

TEST_P(Ac3encStream, DecodersAcceptItAndTheSignalSurvives) {
  const stream_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("ac3enc_") + c.name);
  const std::string wav = dir + "/in.wav", coded = dir + "/out.ac3";
  // -D turns dither off and -R makes the random generators repeatable, so each run encodes the
  // same input, which the md5 comparison relies on.
  ASSERT_EQ(run("sox -D -R -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " -b 16 " + wav +
                " " + c.synth + " 2>/dev/null"),
            0);
  std::string err;
  const std::vector<uint8_t> stream = encode_file(wav, c.bitrate, &err);
  ASSERT_FALSE(stream.empty()) << err;
  write_file(coded, stream);

  const frame_walk w = walk(stream);
  EXPECT_EQ(w.bad_size, 0);
  EXPECT_EQ(w.bad_crc, 0);
  ASSERT_GT(w.frames, 10);
  if (c.rate == 44100) {
    // Padded and short frames alternate so that the stream holds the nominal rate.
    EXPECT_GT(w.padded, 0);
    EXPECT_LT(w.padded, w.frames);
    // At 192 kbit/s the nominal frame is about 835.9 bytes, between the real 834 and 836. The
    // allowed drift for the whole stream is 2 x 70 = 140 bytes, so a wrong mix of frame sizes soon
    // exceeds it.
    const double nominal = double(c.bitrate) / 8 * w.frames * 1536.0 / c.rate;
    EXPECT_LT(std::abs(double(w.bytes) - nominal), 2.0 * a52_words(1, 1));
  }

  // This call also leaves the float decode in ff.raw, which the SNR check reads later.
  EXPECT_EQ(test::ffmpeg_complaints(coded, "", "-f f32le " + dir + "/ff.raw"), "");
  ASSERT_EQ(run("a52dec -o wav " + coded + " > " + dir + "/a52.wav 2>" + dir + "/a52.err"), 0);

  const test::pcm16 ours = test::decode_ac3_stream(stream, uint16_t(c.channels), false);
  EXPECT_EQ(ours.frames, w.frames);
  EXPECT_EQ(ours.frames_bad, 0);

  if (c.min_snr > 0) {
    acodec::pcm_in in;
    ASSERT_EQ(acodec::acodec_read_wav(test::read_file(wav), &in, &err), 0);
    std::vector<double> x(in.samples.size());
    // Input and decoder outputs are all brought to a full scale of 1.0, because snr_db compares
    // absolute levels; ffmpeg's floats already have that scale.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = in.samples[i] / 2147483648.0;
    const std::vector<float> ff = test::read_f32(dir + "/ff.raw");
    std::vector<double> yf(ff.begin(), ff.end()), yo(ours.pcm.size());
    for (std::size_t i = 0; i < yo.size(); ++i) yo[i] = ours.pcm[i] / 32768.0;
    acodec::pcm_in a52;
    ASSERT_EQ(acodec::acodec_read_wav(test::read_file(dir + "/a52.wav"), &a52, &err), 0) << err;
    std::vector<double> ya(a52.samples.size());
    for (std::size_t i = 0; i < ya.size(); ++i) ya[i] = a52.samples[i] / 2147483648.0;
    const double s_ff = snr_db(x, yf, c.channels), s_ours = snr_db(x, yo, c.channels);
    // liba52 writes stereo for a mono stream.
    const double s_a52 = a52.channels == c.channels ? snr_db(x, ya, c.channels) : c.min_snr;
    std::printf("%s: SNR ffmpeg %.1f dB, own decoder %.1f dB, liba52 %.1f dB%s\n", c.name, s_ff, s_ours, s_a52,
                a52.channels == c.channels ? "" : " (not compared: stereo output)");
    EXPECT_GE(s_ff, c.min_snr);
    EXPECT_GE(s_ours, c.min_snr);
    // Where liba52's channel count differs, s_a52 was set to min_snr, so this check holds without
    // a comparison.
    EXPECT_GE(s_a52, c.min_snr);
  }
  // The digest pins every byte of the stream, so an intended change to the encoder's output needs
  // new values in the table even when all decoders accept it.
  if (c.md5[0]) {
    ASSERT_EQ(run("md5sum " + coded + " | cut -c1-32 > " + dir + "/md5"), 0);
    const std::vector<uint8_t> m = test::read_file(dir + "/md5");
    EXPECT_EQ(std::string(m.begin(), m.begin() + std::min<std::size_t>(32, m.size())), c.md5);
  }
  // Reached only if no fatal assertion returned earlier; after one of those the scratch directory
  // stays for inspection, while EXPECT failures still remove it.
  run("rm -rf " + dir);
}

// Tones carry an SNR floor; noise, bursts and silence use 0 and are checked only for structure and
// clean decoding. Names must be unique and made of letters, digits and underscores, since they
// serve as both gtest names and scratch directory names.
INSTANTIATE_TEST_SUITE_P(
    Streams, Ac3encStream,
    ::testing::Values(
        stream_case{"stereo48_192k", 48000, 2, 192000, "synth 4 sine 1000 sine 440 gain -6", 40, "e06edfb5f2b607ab395b077772e330cc"},
        stream_case{"stereo44_192k", 44100, 2, 192000, "synth 4 sine 1000 sine 700 gain -6", 40, "c9aa928084df9ef4a8f7fdb630d53cd0"},
        stream_case{"mono32_96k", 32000, 1, 96000, "synth 4 sine 1000 gain -6", 40, ""},
        stream_case{"mono48_64k_noise", 48000, 1, 64000, "synth 3 pinknoise gain -3", 0, ""},
        stream_case{"stereo48_448k", 48000, 2, 448000, "synth 3 sine 1000 sine 3000 gain -6", 50, ""},
        stream_case{"stereo44_128k_bursts", 44100, 2, 128000, "synth 0.01 whitenoise pad 0 0.19 repeat 15", 0, ""},
        stream_case{"stereo48_silence", 48000, 2, 256000, "trim 0 2", 0, ""}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace ac3enc_stream_test
}  // namespace codec
