// Parametric-stereo data: the ps_data syntax and the parameter decoding on 20 bands.
#include <algorithm>
#include <array>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/huff_tree.h"
#include "src/codec/ps/psdec.h"

namespace codec {

namespace {

// Reads a frame's stereo parameters as Huffman-coded deltas and turns them into IID and ICC
// indices on 20 bands per envelope, with the slot borders between envelopes. psdec_parse stores
// the raw deltas in the state and sets `present`; psdec_decode_params consumes them and clears it,
// or repeats the last values when nothing new came. Header settings and the last envelope outlive
// the frame, so frames must be handled in order.
enum { kIidDf, kIidDt, kIidFineDf, kIidFineDt, kIccDf, kIccDt };

struct ps_trees {
  std::array<huff2_tree, 6> t;
  // The middle index of each table, subtracted to make deltas signed: with 29 codes, index 0 is
  // -14 and index 28 is 14.
  std::array<int, 6> off{14, 14, 30, 30, 7, 7};
  ps_trees() {
    const data::huff_code* codes[6] = {data::ps_huff_iid_normal_df, data::ps_huff_iid_normal_dt,
                                       data::ps_huff_iid_fine_df,   data::ps_huff_iid_fine_dt,
                                       data::ps_huff_icc_df,        data::ps_huff_icc_dt};
    const int n[6] = {29, 29, 61, 61, 15, 15};
    for (int i = 0; i < 6; ++i) huff2_build(&t[std::size_t(i)], codes[i], n[i], [](int k) { return k; });
  }
};

const ps_trees& trees() {
  static const ps_trees t;
  return t;
}

int decode(int table, bitrd_t* r) {
  return int(huff2_decode(trees().t[std::size_t(table)], r)) - trees().off[std::size_t(table)];
}

constexpr uint8_t kBands[3] = {10, 20, 34};
constexpr uint8_t kFixedEnvs[4] = {0, 1, 2, 4};

// One envelope's parameters from its deltas; prev holds the previous envelope (prev_n bands).
void delta_decode(const int8_t* delta, bool dt, int n, const int8_t* prev, int prev_n, int lo, int hi,
                  int8_t* out) {
  int acc = 0;
  for (int b = 0; b < n; ++b) {
    int v;
    if (dt) {
      int pb = prev_n == n ? b : prev_n > n ? b * prev_n / n : b * prev_n / n;
      // Without history the deltas count from zero.
      v = (prev_n ? prev[std::min(pb, prev_n - 1)] : 0) + delta[b];
    } else {
      acc += delta[b];
      // The running sum stays unclamped, only the output is limited: with limit 7, deltas 9 and -3
      // give 7 and then 6, not 4.
      v = acc;
    }
    out[b] = int8_t(std::clamp(v, lo, hi));
  }
}

// The standard's 34-to-20 band mapping, integer averages.
void map34_to_20(int8_t* p) {
  int8_t in[34];
  std::memcpy(in, p, 34);
  // Division truncates toward zero, also for negative IID indices: -3 and -2 give -8 / 3 = -2.
  p[0] = int8_t((2 * in[0] + in[1]) / 3);
  p[1] = int8_t((in[1] + 2 * in[2]) / 3);
  p[2] = int8_t((2 * in[3] + in[4]) / 3);
  p[3] = int8_t((in[4] + 2 * in[5]) / 3);
  p[4] = int8_t((in[6] + in[7]) / 2);
  p[5] = int8_t((in[8] + in[9]) / 2);
  p[6] = in[10];
  p[7] = in[11];
  p[8] = int8_t((in[12] + in[13]) / 2);
  p[9] = int8_t((in[14] + in[15]) / 2);
  p[10] = in[16];
  p[11] = in[17];
  p[12] = in[18];
  p[13] = in[19];
  p[14] = int8_t((in[20] + in[21]) / 2);
  p[15] = int8_t((in[22] + in[23]) / 2);
  p[16] = int8_t((in[24] + in[25]) / 2);
  p[17] = int8_t((in[26] + in[27]) / 2);
  p[18] = int8_t((in[28] + in[29] + in[30] + in[31]) / 4);
  p[19] = int8_t((in[32] + in[33]) / 2);
}

void to_20_bands(int8_t* p, int n) {
  if (n == 10) {
    // Runs from the top down, because writing bands 2b and 2b + 1 first would overwrite sources
    // still to be read.
    for (int b = 9; b >= 0; --b) p[2 * b] = p[2 * b + 1] = p[b];
  } else if (n == 34) {
    map34_to_20(p);
  }
}

}  // namespace

void psdec_init(psdec_state_t* ps) {
  // Zeroing also clears header_seen, so payloads are skipped until a first header arrives.
  std::memset(ps, 0, sizeof *ps);
  trees();
}

int psdec_parse(psdec_state_t* ps, bitrd_t* r, int bits_available) {
  if (!ps) return 0;
  const int32_t start = r->consumed;
  if (bitrd_get_bits(r, 1)) {
    ps->header_seen = 1;
    ps->enable_iid = uint8_t(bitrd_get_bits(r, 1));
    if (ps->enable_iid) {
      int m = int(bitrd_get_bits(r, 3));
      // Modes 3 to 5 repeat the band counts of 0 to 2 with the fine grid: 4 becomes fine, mode 1,
      // 20 bands. Modes 6 and 7 stay above 2 and are rejected below.
      ps->iid_fine = m >= 3 && m <= 5;
      ps->iid_mode = uint8_t(m >= 3 && m <= 5 ? m - 3 : m);
    }
    ps->enable_icc = uint8_t(bitrd_get_bits(r, 1));
    if (ps->enable_icc) {
      int m = int(bitrd_get_bits(r, 3));
      ps->icc_mode = uint8_t(m > 2 ? m - 3 : m);
    }
    ps->enable_ext = uint8_t(bitrd_get_bits(r, 1));
  }
  // The rejected mode stays in the state, so later frames without a header are skipped too.
  if ((ps->enable_iid && ps->iid_mode > 2) || (ps->enable_icc && ps->icc_mode > 2) || !ps->header_seen) {
    // Modes this decoder has no tables for: the frame's PS data are skipped.
    int left = bits_available - (r->consumed - start);
    while (left > 0) {
      int n = std::min(left, 8);
      bitrd_get_bits(r, n);
      left -= n;
    }
    ps->present = 0;
    return r->consumed - start;
  }
  ps->frame_class = uint8_t(bitrd_get_bits(r, 1));
  const int idx = int(bitrd_get_bits(r, 2));
  ps->num_env = ps->frame_class ? uint8_t(idx + 1) : kFixedEnvs[idx];
  // Borders are stored as exclusive end slots: 0..31 in the stream become 1..32.
  if (ps->frame_class)
    for (int e = 0; e < ps->num_env; ++e) ps->border_read[e] = uint8_t(bitrd_get_bits(r, 5) + 1);
  if (ps->enable_iid) {
    const int n = kBands[ps->iid_mode];
    for (int e = 0; e < ps->num_env; ++e) {
      ps->iid_dt[e] = uint8_t(bitrd_get_bits(r, 1));
      const int table = ps->iid_fine ? (ps->iid_dt[e] ? kIidFineDt : kIidFineDf) : (ps->iid_dt[e] ? kIidDt : kIidDf);
      for (int b = 0; b < n; ++b) ps->iid_delta[e][b] = int8_t(decode(table, r));
    }
  }
  if (ps->enable_icc) {
    const int n = kBands[ps->icc_mode];
    for (int e = 0; e < ps->num_env; ++e) {
      ps->icc_dt[e] = uint8_t(bitrd_get_bits(r, 1));
      for (int b = 0; b < n; ++b) ps->icc_delta[e][b] = int8_t(decode(ps->icc_dt[e] ? kIccDt : kIccDf, r));
    }
  }
  if (ps->enable_ext) {
    int cnt = int(bitrd_get_bits(r, 4));
    // 15 is an escape: a following 20 makes 35 bytes. They are read and dropped to leave the
    // reader after the extension.
    if (cnt == 15) cnt += int(bitrd_get_bits(r, 8));
    for (int i = 0; i < cnt; ++i) bitrd_get_bits(r, 8);
  }
  ps->present = 1;
  return r->consumed - start;
}

void psdec_decode_params(psdec_state_t* ps) {
  // A header of modes without tables leaves them in the state with the frame marked absent: the
  // band counts are looked up only for modes that have one.
  const int n_iid = ps->enable_iid && std::size_t(ps->iid_mode) < std::size(kBands) ? kBands[ps->iid_mode] : 0;
  const int n_icc = ps->enable_icc && std::size_t(ps->icc_mode) < std::size(kBands) ? kBands[ps->icc_mode] : 0;
  // Deltas can span twice this range, so a sum may need clamping even when each delta is valid.
  const int iid_lim = ps->iid_fine ? 15 : 7;
  if (!ps->present || ps->num_env == 0) {
    // No new parameters: one envelope repeating the last ones.
    ps->env_count = 1;
    ps->border[0] = 0;
    ps->border[1] = 32;
    std::memset(ps->iid[0], 0, ps_max_par);
    std::memset(ps->icc[0], 0, ps_max_par);
    // The history is kept on its own band grid, hence the mapping to 20 bands after the copy.
    if (ps->iid_prev_n) std::memcpy(ps->iid[0], ps->iid_prev, ps->iid_prev_n);
    if (ps->icc_prev_n) std::memcpy(ps->icc[0], ps->icc_prev, ps->icc_prev_n);
    to_20_bands(ps->iid[0], ps->iid_prev_n);
    to_20_bands(ps->icc[0], ps->icc_prev_n);
    ps->present = 0;
    return;
  }
  int8_t raw_iid[ps_max_env][ps_max_par] = {}, raw_icc[ps_max_env][ps_max_par] = {};
  const int ne = ps->num_env;
  for (int e = 0; e < ne; ++e) {
    // The first envelope builds on the previous frame's last one, later ones on their predecessor
    // in this frame.
    const int8_t* pi = e ? raw_iid[e - 1] : ps->iid_prev;
    const int8_t* pc = e ? raw_icc[e - 1] : ps->icc_prev;
    const int pin = e ? n_iid : ps->iid_prev_n, pcn = e ? n_icc : ps->icc_prev_n;
    if (n_iid) delta_decode(ps->iid_delta[e], ps->iid_dt[e], n_iid, pi, pin, -iid_lim, iid_lim, raw_iid[e]);
    if (n_icc) delta_decode(ps->icc_delta[e], ps->icc_dt[e], n_icc, pc, pcn, 0, 7, raw_icc[e]);
  }
  // Saved before the mapping to 20 bands, since the next frame's time deltas refer to the coded
  // grid. A disabled parameter stores zeros and a count of 0, which restarts its history.
  std::memcpy(ps->iid_prev, raw_iid[ne - 1], ps_max_par);
  std::memcpy(ps->icc_prev, raw_icc[ne - 1], ps_max_par);
  ps->iid_prev_n = uint8_t(n_iid);
  ps->icc_prev_n = uint8_t(n_icc);
  // Borders.
  int count = ne;
  ps->border[0] = 0;
  if (!ps->frame_class) {
    // Equal spacing over 32 slots: four envelopes end at 8, 16, 24 and 32.
    for (int e = 1; e <= ne; ++e) ps->border[e] = uint8_t(e * 32 / ne);
  } else {
    for (int e = 0; e < ne; ++e) ps->border[e + 1] = ps->border_read[e];
    if (ps->border[ne] < 32) {
      // An envelope ending at slot 32 is appended: the arrays hold ps_max_env = 5 envelopes,
      // one more than a frame can carry, so the fifth never runs past them.
      std::memcpy(raw_iid[ne], raw_iid[ne - 1], ps_max_par);
      std::memcpy(raw_icc[ne], raw_icc[ne - 1], ps_max_par);
      ps->border[ne + 1] = 32;
      count = ne + 1;
    }
    for (int e = 1; e < count; ++e) {
      int b = ps->border[e];
      b = std::max(b, ps->border[e - 1] + 1);
      // Keeps borders strictly rising and leaves a slot for each envelope still to come. With
      // three envelopes, a first border of 32 becomes 30 and the second at most 31; the last
      // border is already 32.
      b = std::min(b, 32 - (count - e));
      ps->border[e] = uint8_t(b);
    }
  }
  ps->env_count = uint8_t(count);
  for (int e = 0; e < count; ++e) {
    std::memcpy(ps->iid[e], raw_iid[e], ps_max_par);
    std::memcpy(ps->icc[e], raw_icc[e], ps_max_par);
    to_20_bands(ps->iid[e], n_iid);
    to_20_bands(ps->icc[e], n_icc);
  }
  // Marks the deltas as used: another call without a new parse repeats the last envelope instead
  // of applying time deltas twice.
  ps->present = 0;
}

}  // namespace codec
