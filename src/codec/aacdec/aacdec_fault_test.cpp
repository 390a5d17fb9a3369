// Malformed AAC input: every refusal of the channel syntax and the transports, built bit by bit,
// and real streams cut short or with flipped bits. Each must give a result code; none may read or
// write out of range (this test also runs in the sanitizer build).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <random>

#include "codec_data.h"
#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::bit_writer;

// Long-block SCE header up to and including ics_info.
void sce_head(bit_writer& w, int max_sfb, int seq = AACDEC_ONLY_LONG, int predictor = 0) {
  w.put(0, 3);    // SCE
  w.put(0, 4);    // tag
  w.put(100, 8);  // global_gain
  w.put(0, 1);    // reserved
  w.put(uint32_t(seq), 2);
  w.put(0, 1);  // shape
  w.put(uint32_t(max_sfb), 6);
  w.put(uint32_t(predictor), 1);
}

void put_code(bit_writer& w, const data::huff_code& c) { w.put(c.code, c.len); }

// Decodes one raw data block at 44100 Hz; returns the frame's code.
int decode_raw(bit_writer w, aacdec_state_t** st_out = nullptr) {
  w.put(7, 3);  // END
  w.align();
  w.put(0, 32);
  static std::array<int32_t, 2048> pcm;
  static aacdec_ext_t ext;
  bitrd_t rd;
  bitrd_init_linear(&rd, w.d.data(), uint32_t(w.d.size() * 8));
  aacdec_state_t* st = aacdec_setup(AACDEC_TRANSPORT_RAW, 0, &rd, &ext, pcm.data());
  EXPECT_EQ(aacdec_set_sample_rate(st, 44100), 0);
  int32_t blocks = 0, latm = 0, prof = 0, fl = 0, rate = 0, nch = 0;
  uint8_t sync = 4, mode = 0;
  int rc = aacdec_decode_frame(st, &blocks, &sync, &latm, &prof, &fl, &rate, &nch, &mode, 1);
  if (st_out) *st_out = st;
  return rc;
}

struct SyntaxCase {
  const char* name;
  std::function<void(bit_writer&)> build;
  int code;
};

const SyntaxCase kSyntaxCases[] = {
    {"silent_frame", [](bit_writer& w) { sce_head(w, 0); w.put(0, 3); }, AACDEC_OK},
    {"max_sfb_above_band_count", [](bit_writer& w) { sce_head(w, 50); }, AACDEC_ERR_SYNTAX},
    {"section_past_max_sfb",
     [](bit_writer& w) {
       sce_head(w, 49);
       w.put(1, 4);  // codebook 1
       w.put(31, 5);
       w.put(31, 5);
       w.put(3, 5);  // 65 bands
     },
     AACDEC_ERR_SYNTAX},
    {"reserved_codebook",
     [](bit_writer& w) {
       sce_head(w, 1);
       w.put(12, 4);
       w.put(1, 5);
     },
     AACDEC_ERR_CODEBOOK},
    {"prediction", [](bit_writer& w) { sce_head(w, 0, AACDEC_ONLY_LONG, 1); }, AACDEC_ERR_PREDICTION},
    {"gain_control",
     [](bit_writer& w) {
       sce_head(w, 0);
       w.put(0, 1);  // pulse
       w.put(0, 1);  // tns
       w.put(1, 1);  // gain control
     },
     AACDEC_ERR_GAIN_CONTROL},
    {"pulse_start_band_past_table",
     [](bit_writer& w) {
       sce_head(w, 0);
       w.put(1, 1);
       w.put(0, 2);
       w.put(60, 6);
       w.put(0, 5);
       w.put(1, 4);
     },
     AACDEC_ERR_SYNTAX},
    {"pulse_positions_past_frame",
     [](bit_writer& w) {
       sce_head(w, 0);
       w.put(1, 1);
       w.put(3, 2);
       w.put(48, 6);  // band 48 starts at line 992
       for (int k = 0; k < 4; ++k) {
         w.put(31, 5);
         w.put(1, 4);
       }
     },
     AACDEC_ERR_SYNTAX},
    {"tns_filter_below_band_0",
     [](bit_writer& w) {
       sce_head(w, 0);
       w.put(0, 1);   // pulse
       w.put(1, 1);   // tns
       w.put(1, 2);   // one filter
       w.put(0, 1);   // coef_res
       w.put(63, 6);  // length 63 > 49 bands
     },
     AACDEC_ERR_TNS},
    {"coupling_channel", [](bit_writer& w) { w.put(2, 3); }, AACDEC_ERR_CCE},
    {"three_channels",
     [](bit_writer& w) {
       w.put(1, 3);  // CPE
       w.put(0, 4);
       w.put(0, 1);  // no common window
       for (int c = 0; c < 2; ++c) {
         w.put(100, 8);
         w.put(0, 1);
         w.put(0, 2);
         w.put(0, 1);
         w.put(0, 6);
         w.put(0, 1);
         w.put(0, 3);
       }
       sce_head(w, 0);
       w.put(0, 3);
     },
     AACDEC_ERR_UNSUPPORTED},
};

class AacdecSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(AacdecSyntax, RefusedWithItsCode) {
  bit_writer w;
  GetParam().build(w);
  EXPECT_EQ(decode_raw(w), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, AacdecSyntax, ::testing::ValuesIn(kSyntaxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Band 0 (4 lines) coded with book 11: (16, 0) with an escape, then (0, 0).
void escape_frame(bit_writer& w, int prefix_ones, uint32_t bits) {
  sce_head(w, 1);
  w.put(11, 4);
  w.put(1, 5);
  put_code(w, data::aac_hcb_sf[60]);  // scale factor delta 0
  w.put(0, 3);                        // pulse, tns, gain control
  put_code(w, data::aac_hcb11[16 * 17 + 0]);
  w.put(0, 1);  // sign of 16
  for (int k = 0; k < prefix_ones; ++k) w.put(1, 1);
  w.put(0, 1);
  w.put(bits, 4 + prefix_ones);
  put_code(w, data::aac_hcb11[0]);
}

TEST(AacdecSyntaxEscape, EscapeUpTo8191IsAcceptedAndNoFurther) {
  bit_writer ok;
  escape_frame(ok, 8, 0xfff);
  aacdec_state_t* st = nullptr;
  EXPECT_EQ(decode_raw(ok, &st), AACDEC_OK);
  EXPECT_EQ(st->chan[0].maxq[0], 8191);
  bit_writer bad;
  escape_frame(bad, 9, 0);
  EXPECT_EQ(decode_raw(bad), AACDEC_ERR_SYNTAX);
}

TEST(AacdecSyntaxNoise, FirstNoiseBandEnergy) {
  bit_writer w;
  sce_head(w, 1);
  w.put(13, 4);
  w.put(1, 5);
  w.put(256, 9);  // first noise energy value
  w.put(0, 3);
  aacdec_state_t* st = nullptr;
  EXPECT_EQ(decode_raw(w, &st), AACDEC_OK);
  EXPECT_EQ(st->chan[0].sf[0], 10);  // global_gain 100 - 90 + 256 - 256
}

// --- frame flow ------------------------------------------------------------------------------

std::vector<uint8_t> raw_stream(const std::vector<std::function<void(bit_writer&)>>& frames) {
  bit_writer w;
  for (const auto& f : frames) {
    f(w);
    w.put(7, 3);
    w.align();
  }
  return w.d;
}

TEST(AacdecFrameFlow, SingleChannelThenLfeGivesTwoSeparateChannels) {
  bit_writer w;
  sce_head(w, 0);
  w.put(0, 3);
  w.put(3, 3);  // LFE
  w.put(1, 4);
  w.put(100, 8);
  w.put(0, 1);
  w.put(0, 2);
  w.put(0, 1);
  w.put(0, 6);
  w.put(0, 1);
  w.put(0, 3);
  aacdec_state_t* st = nullptr;
  EXPECT_EQ(decode_raw(w, &st), AACDEC_OK);
  EXPECT_EQ(st->cfg.nch, 2);
  EXPECT_TRUE(st->second_sce);
}

TEST(AacdecFrameFlow, AFrameThatFailsFirstAfterSetUpHasTwoChannels) {
  bit_writer w;
  w.put(2, 3);  // CCE before any channel
  aacdec_state_t* st = nullptr;
  EXPECT_EQ(decode_raw(w, &st), AACDEC_ERR_CCE);
  EXPECT_EQ(st->cfg.nch, 2);
}

TEST(AacdecFrameFlow, ProgramConfigWithThreeChannelsStopsTheLoopWithoutACode) {
  bit_writer w;
  w.put(5, 3);  // PCE
  w.put(0, 4);
  w.put(1, 2);
  w.put(4, 4);
  w.put(2, 4);  // two front elements
  w.put(0, 4);
  w.put(0, 4);
  w.put(0, 2);
  w.put(0, 3);
  w.put(0, 4);
  w.put(0, 3);  // no mixdowns
  w.put(1, 1);  // CPE tag 0
  w.put(0, 4);
  w.put(0, 1);  // SCE tag 1
  w.put(1, 4);
  w.align();
  w.put(0, 8);  // no comment
  sce_head(w, 0);
  w.put(0, 3);
  aacdec_state_t* st = nullptr;
  EXPECT_EQ(decode_raw(w, &st), AACDEC_OK);
  EXPECT_EQ(st->adif->pce[0].channels, -1);
  EXPECT_EQ(st->cfg.nch, 2);  // the loop stopped before the SCE: no channel count from it
}

TEST(AacdecFrameFlow, ALoudFrameDecaysThroughTheOverlapThenSilence) {
  const auto s = raw_stream({[](bit_writer& w) { escape_frame(w, 8, 0xfff); },
                             [](bit_writer& w) { sce_head(w, 0); w.put(0, 3); },
                             [](bit_writer& w) { sce_head(w, 0); w.put(0, 3); }});
  const auto d = test::decode_stream(s, AACDEC_TRANSPORT_RAW, 44100);
  ASSERT_EQ(d.codes.size(), 3u);
  auto peak = [&](int frame) {
    int m = 0;
    for (int n = 0; n < 1024; ++n) m = std::max(m, std::abs(int(d.pcm[std::size_t(1024 * frame + n)])));
    return m;
  };
  EXPECT_GT(peak(0), 100);
  EXPECT_GT(peak(1), 100);  // the overlap of the loud frame
  EXPECT_EQ(peak(2), 0);
}

TEST(AacdecFrameFlow, SbrFillPayloadsAreStoredUpToTwoAndUpTo268Bytes) {
  auto fill = [](bit_writer& w, int bytes) {
    w.put(6, 3);  // FIL
    if (bytes < 15) {
      w.put(uint32_t(bytes), 4);
    } else {
      w.put(15, 4);
      w.put(uint32_t(bytes - 14), 8);
    }
    w.put(13, 4);  // SBR data
    w.put(0xa, 4);
    for (int i = 1; i < bytes; ++i) w.put(uint32_t(i), 8);
  };
  // Elements in order: -1 a single channel element, else a fill element of that many bytes.
  // Only a fill element right after a channel element carries that element's SBR data.
  struct Case {
    std::vector<int> sizes;
    int stored;
  } cases[] = {{{-1, 5}, 1}, {{-1, 5, 6}, 1}, {{-1, 5, -1, 6}, 2}, {{-1, 268}, 1}, {{-1, 269}, 0}};
  for (const auto& c : cases) {
    bit_writer w;
    for (int b : c.sizes) {
      if (b < 0) {
        sce_head(w, 0);
        w.put(0, 3);
      } else {
        fill(w, b);
      }
    }
    w.put(7, 3);
    w.align();
    w.put(0, 32);
    static std::array<int32_t, 2048> pcm;
    static aacdec_ext_t ext;
    ext.count = 0;
    bitrd_t rd;
    bitrd_init_linear(&rd, w.d.data(), uint32_t(w.d.size() * 8));
    aacdec_state_t* st = aacdec_setup(AACDEC_TRANSPORT_RAW, 0, &rd, &ext, pcm.data());
    aacdec_set_sample_rate(st, 44100);
    int32_t blocks = 0, latm = 0, prof = 0, fl = 0, rate = 0, nch = 0;
    uint8_t sync = 4, mode = 0;
    EXPECT_EQ(aacdec_decode_frame(st, &blocks, &sync, &latm, &prof, &fl, &rate, &nch, &mode, 1), 0);
    ASSERT_EQ(ext.count, c.stored) << c.sizes[1];
    if (c.stored) {
      EXPECT_EQ(ext.p[0].ext_type, 13);
      EXPECT_EQ(ext.p[0].elem_type, 0);
      EXPECT_EQ(ext.p[0].bytes, c.sizes[1]);
      EXPECT_EQ(ext.p[0].data[0], 0xda);
      EXPECT_EQ(ext.p[0].data[c.sizes[1] - 1], uint8_t(c.sizes[1] - 1));
    }
  }
}

// --- ADTS ------------------------------------------------------------------------------------

uint16_t crc16_bits(const std::vector<uint8_t>& d, std::size_t from, std::size_t n, uint16_t c) {
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t p = from + i;
    unsigned bit = p / 8 < d.size() ? (d[p / 8] >> (7 - p % 8)) & 1 : 0;
    unsigned top = (c >> 15) & 1;
    c = uint16_t(c << 1);
    if (top ^ bit) c ^= 0x8005;
  }
  return c;
}

// One ADTS frame around a silent mono raw data block.
std::vector<uint8_t> adts_frame(int sf_index, bool with_crc, int flip_bit = -1) {
  bit_writer body;
  sce_head(body, 0);
  body.put(0, 3);
  const std::size_t sce_bits = body.bits;
  body.put(7, 3);
  body.align();
  const std::size_t header = with_crc ? 9 : 7;
  const std::size_t len = header + body.d.size();
  bit_writer w;
  w.put(0xfff, 12);
  w.put(0, 1);  // MPEG-4
  w.put(0, 2);
  w.put(with_crc ? 0 : 1, 1);
  w.put(1, 2);  // LC
  w.put(uint32_t(sf_index), 4);
  w.put(0, 1);
  w.put(1, 3);  // mono
  w.put(0, 4);
  w.put(uint32_t(len), 13);
  w.put(0x7ff, 11);
  w.put(0, 2);
  std::vector<uint8_t> out = w.d;
  if (with_crc) {
    // Header (56 bits), then the SCE's first 192 bits: the element is shorter, so its bits
    // (after the 3-bit element id) and then zeros up to 192.
    uint16_t c = crc16_bits(out, 0, 56, 0xffff);
    std::vector<uint8_t> sce = body.d;
    for (std::size_t b = sce_bits; b < sce.size() * 8; ++b) sce[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
    c = crc16_bits(sce, 3, 192, c);
    out.push_back(uint8_t(c >> 8));
    out.push_back(uint8_t(c));
  }
  if (flip_bit >= 0) body.d[std::size_t(flip_bit / 8)] ^= uint8_t(0x80 >> (flip_bit % 8));
  out.insert(out.end(), body.d.begin(), body.d.end());
  return out;
}

TEST(AacdecAdts, EveryHeaderIsCheckedForARateWithTables) {
  std::vector<uint8_t> s;
  for (int idx : {4, 4, 13, 4}) {
    auto f = adts_frame(idx, false);
    s.insert(s.end(), f.begin(), f.end());
  }
  const auto d = test::decode_stream(s, AACDEC_TRANSPORT_ADTS);
  // The frame with index 13 is refused; the search finds the next one.
  EXPECT_EQ(d.codes.size(), 3u);
  EXPECT_EQ(d.rate, 44100);
}

TEST(AacdecAdts, CrcCoversTheHeaderAndTheFirst192BitsOfTheElement) {
  struct Case {
    int flip;
    int code;
  } cases[] = {{-1, AACDEC_OK}, {5, AACDEC_ERR_CRC}, {12, AACDEC_ERR_CRC}};
  for (const auto& c : cases) {
    std::vector<uint8_t> s;
    for (int k = 0; k < 3; ++k) {
      auto f = adts_frame(4, true, k == 1 ? c.flip : -1);
      s.insert(s.end(), f.begin(), f.end());
    }
    const auto d = test::decode_stream(s, AACDEC_TRANSPORT_ADTS);
    ASSERT_EQ(d.codes.size(), 3u) << c.flip;
    EXPECT_EQ(d.codes[0], AACDEC_OK);
    EXPECT_EQ(d.codes[1], c.code) << c.flip;
    EXPECT_EQ(d.codes[2], AACDEC_OK);
  }
}

TEST(AacdecAdts, SetSampleRate) {
  static std::array<int32_t, 2048> pcm;
  bitrd_t rd;
  uint8_t b[4] = {};
  bitrd_init_linear(&rd, b, 32);
  aacdec_state_t* st = aacdec_setup(AACDEC_TRANSPORT_RAW, 0, &rd, nullptr, pcm.data());
  EXPECT_EQ(aacdec_set_sample_rate(st, 44100), 0);
  EXPECT_EQ(st->cfg.sf_index, 4);
  EXPECT_EQ(aacdec_set_sample_rate(st, 7350), -1);
  EXPECT_EQ(aacdec_set_sample_rate(st, 0), -1);
  EXPECT_EQ(st->cfg.sf_index, 4);
  EXPECT_EQ(aacdec_nearest_rate_index(44000), 4);
  EXPECT_EQ(aacdec_nearest_rate_index(1000000), 0);
}

TEST(AacdecConfig, AudioSpecificConfigWithAnExplicitRateUsesTheNearestRow) {
  bit_writer w;
  w.put(2, 5);        // AAC LC
  w.put(15, 4);       // explicit rate
  w.put(44000, 24);
  w.put(2, 4);        // stereo
  w.put(0, 3);        // GASpecificConfig
  w.put(0, 8);
  bitrd_t r;
  bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
  aacdec_asc_t asc;
  int32_t ref = r.remaining;
  EXPECT_EQ(aacdec_audio_specific_config(&asc, &r, &ref), AACDEC_OK);
  EXPECT_EQ(asc.sf_index, 4);
  EXPECT_EQ(asc.rate, 44000);
  bit_writer reserved;
  reserved.put(2, 5);
  reserved.put(13, 4);
  reserved.put(0, 16);
  bitrd_init_linear(&r, reserved.d.data(), uint32_t(reserved.d.size() * 8));
  EXPECT_EQ(aacdec_audio_specific_config(&asc, &r, &ref), AACDEC_ERR_UNSUPPORTED);
}

TEST(AacdecConfig, GaSpecificConfigFieldsByObjectType) {
  struct Case {
    int aot, chan_config;
    std::vector<int> bits;  // values of single bits, in order
    int consumed;
  } cases[] = {
      {2, 2, {0, 0, 0}, 3},
      {23, 2, {0, 0, 1, 1, 0, 1, 1}, 7},
      {22, 2, {0, 0, 1}, 3 + 16 + 1},
  };
  for (const auto& c : cases) {
    bit_writer w;
    for (int b : c.bits) w.put(uint32_t(b), 1);
    w.put(0, 32);
    bitrd_t r;
    bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
    aacdec_ga_config_t g;
    int32_t ref = r.remaining;
    EXPECT_EQ(aacdec_ga_specific_config(&g, &r, c.chan_config, c.aot, &ref), 0);
    EXPECT_EQ(r.consumed, c.consumed) << c.aot;
  }
}

// --- the same raw data blocks in every transport ----------------------------------------------

// Without noise bands (whose generator runs on across set-ups), the same blocks give the same
// samples whatever carries them.
TEST(AacdecTransports, AdtsAdifAndRawGiveTheSameSamples) {
  const std::string dir = test::scratch_dir("transports");
  ASSERT_EQ(test::run("sox -R -n -r 44100 -c 2 -b 16 " + dir + "/in.wav synth 1 sine 300-3000 gain -6 2>/dev/null"), 0);
  ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + dir + "/in.wav -c:a aac -aac_pns 0 -b:a 96k " + dir + "/in.aac"), 0);
  const auto adts = test::read_file(dir + "/in.aac");
  test::run("rm -rf '" + dir + "'");
  // The raw data blocks: ADTS frames without their 7-byte headers (no CRC).
  std::vector<uint8_t> raw;
  for (std::size_t p = 0; p + 7 <= adts.size();) {
    const std::size_t len = std::size_t((adts[p + 3] & 3) << 11 | adts[p + 4] << 3 | adts[p + 5] >> 5);
    ASSERT_GE(len, 7u);
    ASSERT_EQ(adts[p + 1] & 1, 1);  // protection absent
    raw.insert(raw.end(), adts.begin() + long(p + 7), adts.begin() + long(std::min(p + len, adts.size())));
    p += len;
  }
  bit_writer h;
  h.put(0x41444946, 32);  // "ADIF"
  h.put(0, 1);            // no copyright id
  h.put(0, 2);            // original_copy, home
  h.put(0, 1);            // constant rate
  h.put(96000, 23);
  h.put(0, 4);            // one program config element
  h.put(0, 20);           // adif_buffer_fullness
  h.put(0, 4);            // PCE: tag
  h.put(1, 2);            // LC
  h.put(4, 4);            // 44100 Hz
  h.put(1, 4);            // one front element
  h.put(0, 4 + 4 + 2 + 3 + 4);
  h.put(0, 3);            // no mixdowns
  h.put(1, 1);            // a CPE with tag 0
  h.put(0, 4);
  h.align();
  h.put(0, 8);            // no comment
  std::vector<uint8_t> adif = h.d;
  adif.insert(adif.end(), raw.begin(), raw.end());
  const auto a = test::decode_stream(adts, AACDEC_TRANSPORT_ADTS);
  const auto b = test::decode_stream(adif, AACDEC_TRANSPORT_ADIF);
  const auto c = test::decode_stream(raw, AACDEC_TRANSPORT_RAW, 44100);
  ASSERT_GT(a.pcm.size(), 40000u);
  EXPECT_EQ(b.rate, 44100);
  EXPECT_EQ(b.channels, 2);
  EXPECT_EQ(b.pcm.size(), a.pcm.size());
  EXPECT_EQ(c.pcm.size(), a.pcm.size());
  EXPECT_TRUE(b.pcm == a.pcm);
  EXPECT_TRUE(c.pcm == a.pcm);
}

// One LOAS frame around a silent mono raw data block, with a StreamMuxConfig and other data.
std::vector<uint8_t> loas_frame(bool with_config, int other_bytes) {
  bit_writer payload;
  sce_head(payload, 0);
  payload.put(0, 3);
  payload.put(7, 3);
  payload.align();
  bit_writer mux;
  mux.put(with_config ? 0 : 1, 1);  // useSameStreamMux
  if (with_config) {
    mux.put(0, 1);  // audioMuxVersion
    mux.put(1, 1);  // allStreamsSameTimeFraming
    mux.put(0, 6);  // numSubFrames
    mux.put(0, 4);  // numProgram
    mux.put(0, 3);  // numLayer
    mux.put(2, 5);  // AudioSpecificConfig: LC
    mux.put(4, 4);  // 44100 Hz
    mux.put(1, 4);  // mono
    mux.put(0, 3);  // GASpecificConfig
    mux.put(0, 3);  // frameLengthType
    mux.put(0xff, 8);
    mux.put(other_bytes ? 1 : 0, 1);
    if (other_bytes) {
      mux.put(0, 1);  // no escape
      mux.put(uint32_t(other_bytes * 8), 8);
    }
    mux.put(0, 1);  // no CRC
  }
  mux.put(uint32_t(payload.d.size()), 8);  // MuxSlotLengthBytes
  for (uint8_t b : payload.d) mux.put(b, 8);
  for (int i = 0; i < other_bytes; ++i) mux.put(0xa5, 8);
  mux.align();
  bit_writer w;
  w.put(0x2b7, 11);
  w.put(uint32_t(mux.d.size()), 13);
  for (uint8_t b : mux.d) w.put(b, 8);
  return w.d;
}

TEST(AacdecLatm, OtherDataIsSkippedAndFramesWithoutConfigWaitForOne) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, int>> frames;  // (with StreamMuxConfig, other data bytes)
    std::size_t decoded;
  } cases[] = {
      {"config every frame", {{true, 0}, {true, 0}, {true, 0}}, 3},
      {"other data", {{true, 2}, {true, 3}, {true, 2}}, 3},
      {"config once", {{true, 0}, {false, 0}, {false, 0}}, 3},
      {"config only in the second frame", {{false, 0}, {true, 0}, {false, 0}}, 2},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> s;
    for (const auto& [config, other] : c.frames) {
      auto f = loas_frame(config, other);
      s.insert(s.end(), f.begin(), f.end());
    }
    const auto d = test::decode_stream(s, AACDEC_TRANSPORT_LATM);
    EXPECT_EQ(d.codes.size(), c.decoded) << c.name;
    EXPECT_EQ(d.refused, 0) << c.name;  // every frame header found where the last frame ended
    for (int code : d.codes) EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(d.rate, 44100) << c.name;
  }
}

// --- real streams, damaged -------------------------------------------------------------------

TEST(AacdecDamage, TruncatedAndFlippedStreamsGiveCodesAndStayInBounds) {
  const std::string dir = test::scratch_dir("damage");
  // Noise (noise substitution, long blocks) and bursts (short blocks, TNS, intensity).
  ASSERT_EQ(test::run("sox -R -n -r 44100 -c 2 -b 16 " + dir + "/noise.wav synth 1 whitenoise gain -6 "
                      "2>/dev/null"), 0);
  ASSERT_EQ(test::run("sox -R -n -r 44100 -c 2 -b 16 " + dir + "/bursts.wav synth 0.05 whitenoise gain -2 "
                      "pad 0 0.2 repeat 3 2>/dev/null"), 0);
  for (const char* fmt : {"adts", "latm", "bursts"}) {
    const bool bursts = std::string(fmt) == "bursts";
    const std::string enc = dir + "/in." + fmt;
    ASSERT_EQ(test::run("ffmpeg -nostdin -loglevel error -y -i " + dir + (bursts ? "/bursts.wav" : "/noise.wav") +
                        " -c:a aac -b:a " + (bursts ? "32k" : "64k") + " -f " + (bursts ? "adts" : fmt) +
                        " " + enc), 0);
    const auto clean = test::read_file(enc);
    const uint8_t transport = fmt[0] == 'l' ? AACDEC_TRANSPORT_LATM : AACDEC_TRANSPORT_ADTS;
    std::mt19937 rng(11);
    struct Damage {
      const char* what;
      std::size_t cut;  // keep this many bytes (0 = all)
      int flips;
    } damages[] = {{"cut mid-header", 4, 0},  {"cut mid-frame", 300, 0}, {"cut late", clean.size() - 17, 0},
                   {"one flip", 0, 1},         {"ten flips", 0, 10},      {"hundred flips", 0, 100},
                   {"flips and cut", 2000, 40}};
    for (const auto& dmg : damages) {
      for (int round = 0; round < 8; ++round) {
        auto s = clean;
        if (dmg.cut && dmg.cut < s.size()) s.resize(dmg.cut);
        for (int f = 0; f < dmg.flips; ++f) s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
        const auto d = test::decode_stream(s, transport);
        for (int code : d.codes)
          EXPECT_TRUE(code == 0 || (code >= 0x1000 && code <= 0x1012)) << dmg.what << " " << code;
        EXPECT_LE(d.pcm.size(), 2 * clean.size() * 16) << dmg.what;
      }
    }
  }
  test::run("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace codec
