// SBR tables, bit-stream syntax and envelope decoding against hand-made bit streams.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec_data.h"
#include "src/codec/ps/psdec.h"
#include "src/codec/sbr/sbrdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace sbr_envelope_test {

using test::bit_writer;

sbr_header_t header(int32_t core_rate, int start, int stop, int xover = 0, int noise_bands = 2) {
  sbr_header_t h;
  sbrdec_init_header(&h, core_rate);
  h.start_freq = uint8_t(start);
  h.stop_freq = uint8_t(stop);
  h.xover_band = uint8_t(xover);
  h.noise_bands = uint8_t(noise_bands);
  return h;
}

TEST(SbrTables, DerivedTablesAreConsistent) {
  sbr_header_t h = header(22050, 5, 9);
  ASSERT_EQ(sbrdec_calc_tables(&h), 0);
  const auto& f = h.freq;
  EXPECT_EQ(f.f_master[0], 14);  // k0 at 44100 Hz output, start 5
  EXPECT_EQ(f.kx, 14);
  for (int i = 0; i < f.n_master; ++i) EXPECT_LT(f.f_master[i], f.f_master[i + 1]);
  EXPECT_EQ(f.n_low, (f.n_high + 1) / 2);
  EXPECT_EQ(f.f_low[0], f.f_high[0]);
  EXPECT_EQ(f.f_low[f.n_low], f.f_high[f.n_high]);
  EXPECT_GE(f.n_q, 1);
  EXPECT_LE(f.n_q, 5);
  EXPECT_EQ(f.f_noise[0], f.kx);
  EXPECT_EQ(f.f_noise[f.n_q], f.k2);
}

TEST(SbrTables, PatchesCoverTheHighBandAndLimiterBandsIncrease) {
  for (int start : {5, 9, 12}) {
    for (int stop : {2, 9}) {
      for (int lb : {0, 1, 2, 3}) {
        sbr_header_t h = header(22050, start, stop);
        h.limiter_bands = uint8_t(lb);
        ASSERT_EQ(sbrdec_calc_tables(&h), 0) << start << " " << stop;
        const auto& f = h.freq;
        int covered = 0;
        for (int p = 0; p < f.num_patches; ++p) {
          covered += f.patch_bands[p];
          EXPECT_GE(f.patch_start[p], 1);
          EXPECT_LE(f.patch_start[p] + f.patch_bands[p], f.f_master[0]);  // copies from the low band
        }
        // The last patch may be dropped when it is narrower than 3 bands.
        EXPECT_LE(f.k2 - f.kx - covered, 2) << start << " " << stop;
        ASSERT_GE(f.n_lim, 1);
        ASSERT_LE(f.n_lim, 12);
        if (lb == 0) {
          EXPECT_EQ(f.n_lim, 1);
        }
        EXPECT_EQ(f.f_lim[0], f.kx);
        EXPECT_EQ(f.f_lim[f.n_lim], f.k2);
        for (int i = 0; i < f.n_lim; ++i) EXPECT_LT(f.f_lim[i], f.f_lim[i + 1]);
      }
    }
  }
}

// Patch layouts worked by hand from the patch construction: the last patch, narrower than 3
// bands, is dropped and its bands stay ungenerated; the remaining patch is not widened.
TEST(SbrTables, NarrowLastPatchIsDropped) {
  struct Case {
    int start, stop;
    int kx, k2;
    int patches, first_src, first_bands;
  } cases[] = {
      {5, 2, 14, 27, 1, 2, 11},  // master 14..21 23 25 27: patches 14..24 and 25..26
      {4, 2, 13, 27, 1, 1, 12},  // master 13..19 21 23 25 27: patches 13..24 and 25..26
      {2, 0, 11, 23, 1, 1, 10},
      {5, 3, 14, 29, 2, 2, 11},  // second patch of 4 bands (25..28) kept
  };
  for (const auto& c : cases) {
    sbr_header_t h = header(22050, c.start, c.stop);
    ASSERT_EQ(sbrdec_calc_tables(&h), 0) << c.start << "/" << c.stop;
    const auto& f = h.freq;
    EXPECT_EQ(f.kx, c.kx) << c.start << "/" << c.stop;
    EXPECT_EQ(f.k2, c.k2) << c.start << "/" << c.stop;
    ASSERT_EQ(f.num_patches, c.patches) << c.start << "/" << c.stop;
    EXPECT_EQ(f.patch_start[0], c.first_src) << c.start << "/" << c.stop;
    EXPECT_EQ(f.patch_bands[0], c.first_bands) << c.start << "/" << c.stop;
  }
}

TEST(SbrTables, RefusedLayouts) {
  struct Case {
    const char* name;
    int32_t core_rate;
    int start, stop, noise_bands;
    int result;
  } cases[] = {
      {"96 kHz output", 48000, 5, 9, 2, -1},
      {"k2 - k0 = 36 at 44.1 kHz", 22050, 10, 15, 2, -1},
      {"k2 - k0 = 36 at 32 kHz", 16000, 8, 15, 2, 0},
  };
  for (const auto& c : cases) {
    sbr_header_t h = header(c.core_rate, c.start, c.stop, 0, c.noise_bands);
    EXPECT_EQ(sbrdec_calc_master(&h.freq, &h), c.result) << c.name;
  }
  sbr_header_t h = header(22050, 5, 9, 0, 0);
  ASSERT_EQ(sbrdec_calc_tables(&h), 0);
  EXPECT_EQ(h.freq.n_q, 1);  // no noise bands asked for: still one
}

void put_code(bit_writer& w, const data::huff_code& c) { w.put(c.code, c.len); }

// sbr_single_channel_element with a FIXFIX grid, frequency-coded envelopes and noise.
void sce(bit_writer& w, const sbr_header_t& h, int num_env_bits, bool df_time, int first,
         const std::vector<int>& deltas, bool three_db) {
  w.put(0, 1);  // bs_data_extra
  w.put(SBR_FIXFIX, 2);
  w.put(uint32_t(num_env_bits), 2);
  w.put(1, 1);  // high frequency resolution
  const int ne = 1 << num_env_bits;
  for (int e = 0; e < ne; ++e) w.put(df_time ? 1 : 0, 1);
  const int nn = ne > 1 ? 2 : 1;
  for (int q = 0; q < nn; ++q) w.put(0, 1);
  for (int q = 0; q < h.freq.n_q; ++q) w.put(0, 2);  // invf
  const data::huff_code* fe = three_db ? data::sbr_f_huffman_env_3_0dB : data::sbr_f_huffman_env_1_5dB;
  const data::huff_code* te = three_db ? data::sbr_t_huffman_env_3_0dB : data::sbr_t_huffman_env_1_5dB;
  const int lav = three_db ? 31 : 60;
  for (int e = 0; e < ne; ++e) {
    for (int b = 0; b < h.freq.n_high; ++b) {
      int d = b < int(deltas.size()) ? deltas[std::size_t(b)] : 0;
      if (df_time) put_code(w, te[d + lav]);
      else if (b == 0) w.put(uint32_t(first), three_db ? 6 : 7);
      else put_code(w, fe[d + lav]);
    }
  }
  for (int q = 0; q < nn; ++q) {
    w.put(10, 5);
    for (int b = 1; b < h.freq.n_q; ++b) put_code(w, data::sbr_f_huffman_env_3_0dB[31]);
  }
  w.put(0, 1);  // harmonics
  w.put(0, 1);  // extended data
  w.put(0, 32);
}

struct sbr_channel {
  sbr_header_t h;
  sbr_frame_t f{};
  sbr_prev_t prev{};
  explicit sbr_channel(int amp_res) : h(header(22050, 5, 9)) {
    h.amp_res = uint8_t(amp_res);
    EXPECT_EQ(sbrdec_calc_tables(&h), 0);
    h.state = 2;
    h.channel_mode = 1;
  }
  int parse(const bit_writer& w) {
    bitrd_t r;
    bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
    h.prev_conceal = h.conceal;
    int ok = sbrdec_parse_sce(&h, &f, nullptr, &r);
    if (ok) {
      sbrdec_decode_envelope(&h, &f, &prev);
      sbrdec_decode_noise(&h, &f, &prev);
    }
    return ok;
  }
};

TEST(SbrEnvelope, FrequencyCodedEnvelopeAndNoiseDecode) {
  sbr_channel c(1);
  bit_writer w;
  sce(w, c.h, 0, false, 40, {0, 1, -2, 3}, false);  // one FIXFIX envelope: 1.5 dB steps
  ASSERT_EQ(c.parse(w), 1);
  EXPECT_EQ(c.f.amp_res, 0);
  EXPECT_EQ(c.h.conceal, 0);
  const int want[] = {40, 41, 39, 42, 42};
  for (int b = 0; b < 5; ++b) EXPECT_EQ(c.f.env[b], want[b]) << b;
  // 64 * 2^(40/2): mantissa 0.5, exponent byte 23 + 20; 41: mantissa sqrt(2)/2.
  EXPECT_EQ(c.f.env_word[0] & 0xff, 43);
  EXPECT_EQ(c.f.env_word[0] & int32_t(0xffffff00), 0x40000000);
  EXPECT_EQ(c.f.env_word[1] & int32_t(0xffffff00), 0x5a827900);
  EXPECT_EQ(c.f.noise[0], 10);
  EXPECT_EQ(c.f.noise_word[0] & 0xff, 35);  // 2^(6 - 10) as 0.5 * 2^(35 - 38)
  EXPECT_EQ(c.prev.last_border, 16);
}

TEST(SbrEnvelope, OutOfRangeDeltaConcealsTheFrame) {
  sbr_channel c(1);
  bit_writer first;
  sce(first, c.h, 1, false, 30, {}, true);  // two envelopes, 3 dB, all bands 30
  ASSERT_EQ(c.parse(first), 1);
  EXPECT_EQ(c.f.env[0], 30);
  bit_writer second;
  sce(second, c.h, 1, true, 0, {6}, true);  // time delta +6 gives 36
  ASSERT_EQ(c.parse(second), 1);
  EXPECT_EQ(c.h.conceal, 1);
  EXPECT_EQ(c.f.info.num_env, 1);
  EXPECT_EQ(c.f.env[0], 29);  // one 3 dB step towards 0
}

// A difference below the bottom of the range (a value another decoder would hold as 255 and
// refuse) decodes as 0: no word outside the tables, no concealment.
TEST(SbrEnvelope, DeltaBelowZeroStopsAtZero) {
  sbr_channel c(1);
  bit_writer first;
  sce(first, c.h, 1, false, 2, {}, true);  // two envelopes, 3 dB, all bands 2
  ASSERT_EQ(c.parse(first), 1);
  bit_writer second;
  sce(second, c.h, 1, true, 0, {-3, -2}, true);  // time deltas: 2 - 3 and 2 - 2
  ASSERT_EQ(c.parse(second), 1);
  EXPECT_EQ(c.h.conceal, 0);
  EXPECT_EQ(c.f.env[0], 0);
  EXPECT_EQ(c.f.env[1], 0);
  EXPECT_EQ(c.f.env[2], 2);
  EXPECT_EQ(c.f.env_word[0] & 0xff, 23);  // 64 * 2^0: mantissa 0.5, exponent byte 23
  EXPECT_EQ(c.f.env_word[0] & int32_t(0xffffff00), 0x40000000);
  EXPECT_EQ(c.prev.env[0], 0);
}

TEST(SbrSyntax, RefusedElements) {
  sbr_channel c(1);
  bit_writer eight;
  eight.put(0, 1);
  eight.put(SBR_FIXFIX, 2);
  eight.put(3, 2);  // 8 envelopes
  eight.put(0, 32);
  bitrd_t r;
  bitrd_init_linear(&r, eight.d.data(), uint32_t(eight.d.size() * 8));
  EXPECT_EQ(sbrdec_parse_sce(&c.h, &c.f, nullptr, &r), 0);
  sbr_frame_t right{};
  bitrd_init_linear(&r, eight.d.data(), uint32_t(eight.d.size() * 8));
  EXPECT_EQ(sbrdec_parse_cpe(&c.h, &c.f, &right, &r), 0);  // the header said mono
  EXPECT_EQ(c.h.state, 1);
}

// The 10-bit CRC of a type-14 payload covers the payload bits after the type and the CRC.
TEST(SbrSyntax, CrcOfAType14Payload) {
  std::mt19937 rng(4);
  for (int bytes : {2, 3, 17, 60}) {
    std::vector<uint8_t> body((std::size_t(bytes)));
    for (auto& b : body) b = uint8_t(rng());
    const int32_t payload_bits = 8 * bytes;  // including the 4-bit type nibble
    const int covered = payload_bits - 14;
    // The covered bits start 14 bits into the payload: after the type and the CRC itself.
    auto bit = [&](int i) { return (body[std::size_t(i / 8)] >> (7 - i % 8)) & 1; };
    uint32_t c = 0;
    for (int i = 0; i < covered; ++i) {
      const uint32_t top = ((c >> 9) & 1) ^ uint32_t(bit(14 + i));
      c = (c << 1) & 0x3ff;
      if (top) c ^= 0x233;  // x^10 + x^9 + x^5 + x^4 + x + 1
    }
    // Store the CRC in bits 4..13.
    for (int i = 0; i < 10; ++i) {
      const int pos = 4 + i;
      const uint8_t m = uint8_t(0x80 >> (pos % 8));
      if ((c >> (9 - i)) & 1) body[std::size_t(pos / 8)] |= m;
      else body[std::size_t(pos / 8)] &= uint8_t(~m);
    }
    for (int flip : {-1, 14, payload_bits - 1}) {
      auto b = body;
      if (flip >= 0) b[std::size_t(flip / 8)] ^= uint8_t(0x80 >> (flip % 8));
      bitrd_t r;
      bitrd_init_linear(&r, b.data(), uint32_t(b.size() * 8));
      bitrd_get_bits(&r, 4);  // the extension type
      EXPECT_EQ(sbrdec_crc_check(&r, payload_bits), flip < 0 ? 1 : 0) << bytes << " flip " << flip;
    }
  }
}

TEST(SbrSyntax, HeaderResetOnlyForBandFields) {
  sbr_header_t h = header(22050, 5, 9);
  h.state = 2;
  auto parse = [&](int amp, int start, int limiter) {
    bit_writer w;
    w.put(uint32_t(amp), 1);
    w.put(uint32_t(start), 4);
    w.put(9, 4);
    w.put(0, 3);
    w.put(0, 2);
    w.put(0, 1);
    w.put(1, 1);
    w.put(uint32_t(limiter), 2);
    w.put(2, 2);
    w.put(1, 1);
    w.put(1, 1);
    w.put(0, 8);
    bitrd_t r;
    bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
    return sbrdec_parse_header(&h, &r, 0);
  };
  EXPECT_EQ(parse(1, 5, 2), 0);
  EXPECT_EQ(parse(0, 5, 3), 0);  // amplitude resolution and limiter fields only
  EXPECT_EQ(parse(0, 6, 3), 1);
}

}  // namespace codec

namespace codec {

// Random and cut payloads through the SBR and PS parsers: a result, never a read outside the
// payload's buffer (the reader wraps inside it) nor a write outside the frame records.
TEST(SbrSyntax, RandomPayloadsGiveAResultAndStayInBounds) {
  std::mt19937 rng(21);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> p(1 + rng() % 64);
    for (auto& b : p) b = uint8_t(rng());
    sbr_header_t h;
    sbrdec_init_header(&h, 22050);
    bitrd_t r;
    bitrd_init_linear(&r, p.data(), uint32_t(p.size() * 8));
    sbrdec_parse_header(&h, &r, int(rng() % 2));
    if (sbrdec_calc_tables(&h) != 0) continue;
    h.state = 2;
    sbr_frame_t f{}, g{};
    sbr_prev_t pf{}, pg{};
    psdec_state_t ps;
    psdec_init(&ps);
    const int ok = h.channel_mode == 2 ? sbrdec_parse_cpe(&h, &f, &g, &r) : sbrdec_parse_sce(&h, &f, &ps, &r);
    EXPECT_TRUE(ok == 0 || ok == 1);
    if (ok) {
      sbrdec_decode_envelope(&h, &f, &pf);
      sbrdec_decode_noise(&h, &f, &pf);
      if (h.channel_mode == 2) {
        sbrdec_decode_envelope(&h, &g, &pg);
        sbrdec_decode_noise(&h, &g, &pg);
      }
      if (h.channel_mode == 4) psdec_decode_params(&ps);
    }
  }
}

}  // namespace codec

} // namespace sbr_envelope_test
