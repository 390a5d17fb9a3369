// Accuracy of the fixed-point AC-3 decoder against ffmpeg's float decoder (dynamic range off) on
// streams made at test time by ffmpeg's AC-3 encoder in 1/0, 2/0 and 3/2 with LFE.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <array>
#include <vector>

#include "src/codec/ac3dec/ac3dec.h"
#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::run;

struct ac3_case {
  const char* name;
  int channels;
  const char* layout;     // ffmpeg channel layout
  uint16_t out_config;    // output mode and LFE bit
  int order[6];           // for each ffmpeg output channel, our slot-ordered channel index
  const char* bitrate;
  const char* extra;  // encoder options
  bool short_blocks = false;
};

std::vector<float> reorder(const std::vector<float>& ref, const ac3_case& c) {
  std::vector<float> r(ref.size());
  const std::size_t n = ref.size() / std::size_t(c.channels);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < c.channels; ++k)
      r[i * std::size_t(c.channels) + std::size_t(c.order[k])] = ref[i * std::size_t(c.channels) + std::size_t(k)];
  return r;
}

// Clears every dithflag of a stream (the reference decoders then add no noise either) and
// rewrites crc2. The bit positions come from the decoder itself: its reader stands at the start
// of each audio block after the header and after each block.
void strip_dither(std::vector<uint8_t>* data, bool short_blocks) {
  std::size_t pos = 0;
  std::vector<uint16_t> words;
  std::array<std::array<int32_t, 256>, 6> out{};
  ac3_result_t r;
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  while (pos + 128 <= data->size()) {
    words.assign(64, 0);
    for (std::size_t i = 0; i < 64; ++i) words[i] = uint16_t((*data)[pos + 2 * i] << 8 | (*data)[pos + 2 * i + 1]);
    ac3_setup_rec_t su;
    su.frame = words.data();
    su.words = 64;
    ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
    ASSERT_EQ(r.status, 0);
    const std::size_t fw = r.info[2];
    ASSERT_LE(pos + 2 * fw, data->size());
    words.resize(fw);
    for (std::size_t i = 0; i < fw; ++i) words[i] = uint16_t((*data)[pos + 2 * i] << 8 | (*data)[pos + 2 * i + 1]);
    std::vector<int32_t> starts{ac3::dec().rd.pos};
    for (int blk = 0; blk < 6; ++blk) {
      ac3_decode_rec_t dr;
      dr.frame = words.data();
      for (int s = 0; s < 6; ++s) dr.out[s] = out[std::size_t(s)].data();
      dr.out_config = 7 | 8;
      dr.block = int16_t(blk);
      ac3_dec_lib_cmd(&r, {3, 0, nullptr}, &dr);
      ASSERT_EQ(r.status, 0);
      starts.push_back(ac3::dec().rd.pos);
    }
    const int nf = ac3::dec().bsi.nfchans;
    for (int blk = 0; blk < 6; ++blk)
      for (int c = 0; c < nf; ++c) {
        const int32_t bit = starts[std::size_t(blk)] + nf + c;
        words[std::size_t(bit >> 4)] &= uint16_t(~(0x8000u >> (bit & 15)));
        // Block switching in the first channel of every other block: the same coefficients
        // then go through the two short transforms (the encoder itself never switches).
        const int32_t sw = starts[std::size_t(blk)] + c;
        if (short_blocks && c == 0 && (blk & 1)) words[std::size_t(sw >> 4)] |= uint16_t(0x8000u >> (sw & 15));
      }
    ac3_setup_rec_t su2;
    su2.frame = words.data();
    su2.words = uint16_t(fw);
    ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su2);
    const int f58 = r.info[3];
    auto crc_of = [&](const uint16_t* w, int n) {
      ac3_crc_rec_t crc;
      crc.first = w;
      crc.words = int16_t(n);
      ac3_result_t cr;
      ac3_dec_lib_cmd(&cr, {2, 0, nullptr}, &crc);
      return uint16_t(cr.status);
    };
    // crc1 opens the first 5/8: the CRC is linear, so find the word whose contribution cancels
    // the rest's remainder (basis contributions, then a search over the 65536 values).
    words[1] = 0;
    const uint16_t rest = crc_of(words.data() + 1, f58);
    std::vector<uint16_t> probe(std::size_t(f58), 0);
    uint16_t basis[16];
    for (int b = 0; b < 16; ++b) {
      probe[0] = uint16_t(1u << b);
      basis[b] = crc_of(probe.data(), f58);
    }
    for (uint32_t x = 0; x < 65536; ++x) {
      uint16_t v = 0;
      for (int b = 0; b < 16; ++b)
        if (x & (1u << b)) v ^= basis[b];
      if (v == rest) {
        words[1] = uint16_t(x);
        break;
      }
    }
    // crc2 closes the frame: the remainder of everything after the 5/8 point.
    words[fw - 1] = crc_of(words.data() + 1 + f58, int(fw) - 2 - f58);
    for (std::size_t i = 0; i < fw; ++i) {
      (*data)[pos + 2 * i] = uint8_t(words[i] >> 8);
      (*data)[pos + 2 * i + 1] = uint8_t(words[i]);
    }
    pos += 2 * fw;
  }
}

class Ac3Ref : public ::testing::TestWithParam<ac3_case> {};

TEST_P(Ac3Ref, MatchesFfmpeg) {
  const ac3_case& c = GetParam();
  const std::string dir = test::scratch_dir(std::string("ac3_") + c.name);
  const std::string wav = dir + "/in.wav", coded = dir + "/out.ac3", ref = dir + "/ref.f32";
  ASSERT_EQ(run("sox -R -n -r 48000 -c " + std::to_string(c.channels) + " " + wav +
                " synth 3 sine 440 sine 3000 synth 3 sine mix 100-12000 synth 3 pinknoise mix gain -9"
                " 2>/dev/null"),
            0);
  ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a ac3 -channel_layout " + c.layout +
                " -b:a " + c.bitrate + " " + c.extra + " " + coded),
            0);
  std::vector<uint8_t> stream = test::read_file(coded);
  strip_dither(&stream, c.short_blocks);
  {
    FILE* f = std::fopen(coded.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(stream.data(), 1, stream.size(), f);
    std::fclose(f);
  }
  std::vector<float> ref_pcm;
  if (c.short_blocks) {
    // ffmpeg's decoder differs from the standard at block switching in the first frame;
    // liba52 (its 16-bit output, no dynamic range, no level adjustment) is the reference here.
    const std::string wav16 = dir + "/a52.wav";
    ASSERT_EQ(run("a52dec -r -a -o wav " + coded + " > " + wav16 + " 2>/dev/null"), 0);
    const std::vector<uint8_t> w = test::read_file(wav16);
    ASSERT_GT(w.size(), 44u);
    for (std::size_t i = 44; i + 1 < w.size(); i += 2) ref_pcm.push_back(float(int16_t(w[i] | w[i + 1] << 8)) / 32768.0f);
  } else {
    ASSERT_EQ(run("ffmpeg -nostdin -loglevel error -y -drc_scale 0 -i " + coded + " -f f32le " + ref), 0);
    ref_pcm = test::read_f32(ref);
  }
  const test::pcm16 ours = test::decode_ac3_stream(stream, c.out_config, true);
  ASSERT_GT(ours.frames, 10);
  EXPECT_EQ(ours.frames_bad, 0);
  ASSERT_EQ(ours.channels, c.channels);
  const test::diff_stats d = test::compare_to_ref(ours.pcm, reorder(ref_pcm, c), c.channels);
  std::printf("rms %.3f max %.1f lag %ld over %ld samples\n", d.rms, d.max, d.lag, d.compared);
  EXPECT_GT(d.compared, long(ours.pcm.size()) * 9 / 10);
  EXPECT_LE(d.rms, 1.0);
  EXPECT_LE(d.max, 4.0);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Ac3Ref,
    ::testing::Values(ac3_case{"mono", 1, "mono", 1, {0}, "96k", ""},
                      ac3_case{"stereo", 2, "stereo", 2, {0, 1}, "192k", "-channel_coupling 0"},
                      ac3_case{"stereo_coupled", 2, "stereo", 2, {0, 1}, "128k",
                               "-channel_coupling 1 -cpl_start_band 5"},
                      ac3_case{"stereo_short_blocks", 2, "stereo", 2, {0, 1}, "192k", "-channel_coupling 0", true},
                      // ffmpeg: FL FR FC LFE BL BR; ours: L C R Ls Rs LFE
                      ac3_case{"surround_lfe", 6, "5.1", 7 | 8, {0, 2, 1, 5, 3, 4}, "448k",
                               "-channel_coupling 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace codec
