// Parametric stereo: ps_data parsing and parameter decoding against hand-made bit streams, and
// the hybrid filter bank round trip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "codec_data.h"
#include "src/codec/ps/ps_mix.h"
#include "src/codec/ps/psdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace ps_test {

using test::bit_writer;

void ps_put_code(bit_writer& w, const data::huff_code& c) { w.put(c.code, c.len); }

// ps_data with IID only (20 bands, mode as read), frequency coded, all deltas d0 then 0.
bit_writer ps_iid(int iid_mode_read, int frame_class, int num_env_idx, const std::vector<int>& borders,
                  int d0, int envs) {
  bit_writer w;
  w.put(1, 1);  // header
  w.put(1, 1);
  w.put(uint32_t(iid_mode_read), 3);
  w.put(0, 1);  // icc off
  w.put(0, 1);  // ext off
  w.put(uint32_t(frame_class), 1);
  w.put(uint32_t(num_env_idx), 2);
  for (int b : borders) w.put(uint32_t(b - 1), 5);
  const bool fine = iid_mode_read >= 3;
  const data::huff_code* df = fine ? data::ps_huff_iid_fine_df : data::ps_huff_iid_normal_df;
  const int off = fine ? 30 : 14;
  for (int e = 0; e < envs; ++e) {
    w.put(0, 1);  // df
    for (int b = 0; b < 20; ++b) ps_put_code(w, df[(b == 0 ? d0 : 0) + off]);
  }
  w.put(0, 32);
  return w;
}

int parse(psdec_state_t* ps, const bit_writer& w) {
  bitrd_t r;
  bitrd_init_linear(&r, w.d.data(), uint32_t(w.d.size() * 8));
  int used = psdec_parse(ps, &r, int(w.bits) - 32);
  psdec_decode_params(ps);
  return used;
}

TEST(PsParams, FineIidDecodesWithFineTablesAndClamps) {
  psdec_state_t ps;
  psdec_init(&ps);
  parse(&ps, ps_iid(4, 0, 1, {}, 20, 1));
  EXPECT_TRUE(ps.iid_fine);
  EXPECT_EQ(ps.env_count, 1);
  for (int b = 0; b < 20; ++b) EXPECT_EQ(ps.iid[0][b], 15) << b;
}

TEST(PsParams, NoEnvelopeRepeatsTheLastParameters) {
  psdec_state_t ps;
  psdec_init(&ps);
  parse(&ps, ps_iid(1, 0, 1, {}, 5, 1));
  EXPECT_EQ(ps.iid[0][7], 5);
  parse(&ps, ps_iid(1, 0, 0, {}, 0, 0));
  EXPECT_EQ(ps.env_count, 1);
  EXPECT_EQ(ps.iid[0][7], 5);
}

TEST(PsParams, VariableBordersGainAFinalEnvelope) {
  struct Case {
    std::vector<int> borders;
    std::vector<int> want;  // all borders, 0 first
  } cases[] = {
      {{5, 12}, {0, 5, 12, 32}},
      // Four envelopes read and a fifth appended: the arrays hold five.
      {{4, 8, 12, 20}, {0, 4, 8, 12, 20, 32}},
      {{32}, {0, 32}},
  };
  for (const auto& c : cases) {
    psdec_state_t ps;
    psdec_init(&ps);
    const int n = int(c.borders.size());
    parse(&ps, ps_iid(1, 1, n - 1, c.borders, 3, n));
    ASSERT_EQ(ps.env_count + 1, int(c.want.size()));
    for (std::size_t e = 0; e < c.want.size(); ++e) EXPECT_EQ(ps.border[e], c.want[e]) << e;
    EXPECT_EQ(ps.iid[ps.env_count - 1][0], 3);  // the appended envelope copies the last one
  }
}

TEST(PsHybrid, AnalysisThenSynthesisIsADelayOfSixSlots) {
  ps_hybrid_t h;
  ps_hybrid_init(&h);
  std::mt19937 rng(5);
  std::vector<std::array<int32_t, 6>> in;
  for (int slot = 0; slot < 40; ++slot) {
    std::array<int32_t, 6> x;
    for (auto& v : x) v = int32_t(rng()) >> 3;
    in.push_back(x);
    int32_t hr[10], hi[10], qr[3], qi[3];
    ps_hybrid_analysis(&h, x.data(), x.data() + 3, hr, hi, 0);
    ps_hybrid_synthesis(hr, hi, qr, qi);
    if (slot < 6) continue;
    const auto& d = in[std::size_t(slot - 6)];
    for (int b = 0; b < 3; ++b) {
      EXPECT_NEAR(qr[b], d[std::size_t(b)], 64) << slot << " band " << b;
      EXPECT_NEAR(qi[b], d[std::size_t(3 + b)], 64) << slot << " band " << b;
    }
  }
}

}  // namespace codec

namespace codec {

// Mixing with full decorrelation (ICC index 7) on one envelope over the frame.
psdec_state_t decorrelating_params() {
  psdec_state_t ps{};
  ps.env_count = 1;
  ps.border[0] = 0, ps.border[1] = 32;
  for (int b = 0; b < ps_max_par; ++b) ps.icc[0][b] = 7;
  return ps;
}

// Right minus left of band q after one slot of silent input: only the decorrelator's memory.
int32_t residue_after_silence(ps_mix_t* m, const psdec_state_t& ps, int q) {
  int32_t z[64] = {}, lr[64], li[64], rr[64], ri[64];
  ps_mix_slot(m, &ps, 0, z, z, z, z, lr, li, rr, ri);
  return std::abs(rr[q] - lr[q]) + std::abs(ri[q] - li[q]);
}

// Bands that the SBR range gives up and later takes back start from silence; bands that stay
// in use keep their decorrelator memory.
TEST(PsMix, DecorrelatorsOfNewlyUsedBandsAreCleared) {
  const psdec_state_t ps = decorrelating_params();
  struct Case {
    int band;  // all-pass, 14-slot delay, 1-slot delay regions
    int shrink_to;
    bool cleared;
  } cases[] = {{12, 40, false}, {12, 8, true}, {30, 20, true}, {40, 36, true}, {40, 48, false}};
  for (const auto& c : cases) {
    std::vector<ps_mix_t> holder(1);
    ps_mix_t* m = &holder[0];
    ps_mix_init(m);
    ps_mix_set_bands(m, 64);
    int32_t re[64] = {}, im[64] = {}, z[64] = {}, lr[64], li[64], rr[64], ri[64];
    // 14 slots of a loud signal fill every kind of delay line.
    for (int n = 0; n < 14; ++n) {
      re[c.band] = 1 << 24, im[c.band] = -(1 << 23);
      ps_mix_slot(m, &ps, n == 0 ? 0 : 1, re, im, z, z, lr, li, rr, ri);
    }
    ps_mix_set_bands(m, c.shrink_to);
    ps_mix_set_bands(m, 64);
    const int32_t residue = residue_after_silence(m, ps, c.band);
    if (c.cleared) {
      EXPECT_EQ(residue, 0) << "band " << c.band;
    } else {
      EXPECT_GT(residue, 1000) << "band " << c.band;
    }
  }
}

}  // namespace codec

} // namespace ps_test
