// Parametric stereo: ps_data parsing and parameter decoding against hand-made bit streams, and
// the hybrid filter bank round trip.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec_data.h"
#include "src/codec/ps/psdec.h"
#include "src/codec/testutil/codec_test_util.h"

namespace codec {
namespace {

using test::bit_writer;

void put_code(bit_writer& w, const data::huff_code& c) { w.put(c.code, c.len); }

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
    for (int b = 0; b < 20; ++b) put_code(w, df[(b == 0 ? d0 : 0) + off]);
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

}  // namespace
}  // namespace codec
