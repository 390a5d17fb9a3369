// Psychoacoustic analysis: configuration per sampling rate and bandwidth, attack detection and
// block switching, band energies, masking thresholds with spreading and threshold in quiet,
// short-window grouping and the mid/side decision of a channel pair.
#include <algorithm>
#include <array>
#include <cmath>

#include "src/codec/aacenc/aacenc_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec {

namespace {

constexpr int32_t k_ld_db = 21771;          // ld16 units per dB of energy
constexpr int32_t k_ratio = -29 * k_ld_db;  // threshold = energy - 29 dB
constexpr int64_t k_tilt_num = 25;
// The Q31 energies of the set-up tables against the ld16 energies of the analysis: a full-scale
// line of the block-floating transform at scale 0 carries 2^15 (long) or 2^14 (short) in the
// standard's spectral units, and the thresholds in quiet are compared one scale step lower.
constexpr int32_t k_quiet_ld_long = -3 * 65536;
constexpr int32_t k_quiet_ld_short = -5 * 65536;

// ld16 of a Q31 factor (the spreading slopes).
int32_t ld16_q31(int32_t f) { return f <= 0 ? AACENC_LD_ZERO : aacenc_ld16(uint64_t(f)) - 31 * 65536; }

void conf_bands(int32_t rate, int32_t bit_rate, int n, const int16_t* off, int total, int active,
                int32_t* bark, int32_t* quiet, aacenc_spread_t* sp, int32_t* min_snr,
                int32_t* slope_low, int32_t* slope_high) {
  aacenc_barc_values(rate, n, off, total, bark);
  int32_t q[52];
  aacenc_thr_quiet(n, bark, off, q);
  const int32_t ld_off = total == 1024 ? k_quiet_ld_long : k_quiet_ld_short;
  for (int b = 0; b < n; ++b) quiet[b] = (q[b] > 0 ? aacenc_ld16(uint64_t(q[b])) : 0) + ld_off;
  aacenc_spreading_factors(n, bark, total == 128, bit_rate, sp);
  for (int b = 0; b < n; ++b) {
    slope_low[b] = ld16_q31(sp->thr_low[b]);
    slope_high[b] = ld16_q31(sp->thr_high[b]);
  }
  aacenc_min_snr(bit_rate, rate, n, active, off, total, bark, min_snr);
}

// Spreads thresholds (ld16) along the bands with the masking slopes of the configuration
// (15 dB per Bark towards higher bands, 30 dB towards lower ones).
void spread(int32_t* thr, const int32_t* slope_low, const int32_t* slope_high, int n) {
  for (int b = 1; b < n; ++b)
    if (slope_high[b] != AACENC_LD_ZERO) thr[b] = std::max(thr[b], thr[b - 1] + slope_high[b]);
  for (int b = n - 2; b >= 0; --b)
    if (slope_low[b] != AACENC_LD_ZERO) thr[b] = std::max(thr[b], thr[b + 1] + slope_low[b]);
}

// Loud bands mask more of their own noise than a fixed ratio gives them credit for in the
// waveform, and quiet bands less: the threshold leans a quarter of the way from the band's own
// level towards the frame's mean level (per line).
void tilt_thresholds(int32_t* thr, const int32_t* en, const int16_t* off, int n) {
  int64_t sum = 0;
  int cnt = 0;
  for (int b = 0; b < n; ++b)
    if (en[b] != AACENC_LD_ZERO) {
      sum += en[b] - aacenc_ld16(uint64_t(off[b + 1] - off[b]));
      ++cnt;
    }
  if (cnt == 0) return;
  const int64_t mean = sum / cnt;
  for (int b = 0; b < n; ++b)
    if (en[b] != AACENC_LD_ZERO) {
      const int64_t dens = en[b] - aacenc_ld16(uint64_t(off[b + 1] - off[b]));
      thr[b] = int32_t(thr[b] - (dens - mean) * k_tilt_num / 100);
    }
}

int32_t band_energy_ld(const int32_t* x, int n, int32_t exp) {
  uint64_t e = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t v = x[i] >> 8;
    e += uint64_t(v * v);
  }
  if (e == 0) return AACENC_LD_ZERO;
  return aacenc_ld16(e) + 65536 * (16 + 2 * exp);
}

}  // namespace

int aacenc_psy_conf(int32_t rate, int32_t bandwidth, int32_t bit_rate, aacenc_psy_conf_t* c) {
  if (aacenc_band_table(rate, &c->bands) != 0) return 1;
  const auto& B = c->bands;
  c->lowpass_long = std::min<int32_t>(1024, (bandwidth << 11) / rate);
  c->lowpass_short = std::min<int32_t>(128, (bandwidth << 8) / rate);
  c->active_long = B.n_long;
  for (int b = 0; b < B.n_long; ++b)
    if (B.off_long[b] >= c->lowpass_long) { c->active_long = b; break; }
  c->active_short = B.n_short;
  for (int b = 0; b < B.n_short; ++b)
    if (B.off_short[b] >= c->lowpass_short) { c->active_short = b; break; }
  conf_bands(rate, bit_rate, B.n_long, B.off_long, 1024, c->active_long, c->bark_long,
             c->quiet_long, &c->spread_long, c->min_snr_long, c->slope_low_long, c->slope_high_long);
  conf_bands(rate, bit_rate, B.n_short, B.off_short, 128, c->active_short, c->bark_short,
             c->quiet_short, &c->spread_short, c->min_snr_short, c->slope_low_short,
             c->slope_high_short);
  return 0;
}

int aacenc_sync_window_sequence(int a, int b) {
  static constexpr int8_t k_sync[4][4] = {
      {ONLY_LONG, LONG_START, EIGHT_SHORT, LONG_STOP},
      {LONG_START, LONG_START, EIGHT_SHORT, EIGHT_SHORT},
      {EIGHT_SHORT, EIGHT_SHORT, EIGHT_SHORT, EIGHT_SHORT},
      {LONG_STOP, EIGHT_SHORT, EIGHT_SHORT, LONG_STOP}};
  return k_sync[a & 3][b & 3];
}

void aacenc_block_switch_init(aacenc_chan_state_t* cs) {
  cs->window_sequence = cs->next_window_sequence = cs->last_window_sequence = ONLY_LONG;
  cs->attack = cs->last_attack = cs->attack_index = cs->last_attack_index = 0;
  cs->n_groups = 1;
  std::fill(std::begin(cs->group_len), std::end(cs->group_len), 0);
  cs->group_len[0] = 1;
  for (int f = 0; f < 2; ++f) {
    std::fill(std::begin(cs->energy_unf[f]), std::end(cs->energy_unf[f]), 0);
    std::fill(std::begin(cs->energy_hp[f]), std::end(cs->energy_hp[f]), 0);
  }
  cs->peak_prev = 0;
  cs->avg_energy = 0;
}

int aacenc_detect_attack(aacenc_chan_state_t* cs, const int16_t* in, int stride) {
  // Groupings of a short frame by the window of the attack it codes.
  static constexpr int8_t k_groups[8][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                                            {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};
  cs->last_window_sequence = cs->window_sequence;
  std::fill(std::begin(cs->group_len), std::end(cs->group_len), 0);
  cs->peak_prev = *std::max_element(std::begin(cs->energy_unf[1]), std::end(cs->energy_unf[1]));
  cs->attack_index = cs->last_attack_index;
  cs->n_groups = 4;
  for (int g = 0; g < 4; ++g) cs->group_len[g] = k_groups[cs->attack_index & 7][g];
  for (int w = 0; w < 8; ++w) {
    cs->energy_unf[0][w] = cs->energy_unf[1][w];
    cs->energy_hp[0][w] = cs->energy_hp[1][w];
  }
  // High-pass filter y = (x - x') * 0.7548 + y' * 0.5095, its state cleared for every frame.
  std::array<int32_t, 1024> y{};
  int32_t xp = 0, yp = 0;
  for (int n = 0; n < 1024; ++n) {
    const int32_t x = in[n * stride];
    yp = sat32(2 * ((int64_t(x - xp) * 24733 - int64_t(yp) * -16695) >> 16));
    xp = x;
    y[std::size_t(n)] = yp;
  }
  // Each window also counts the first sample of the next one (129 samples).
  for (int w = 0; w < 8; ++w) {
    int64_t eu = 0, eh = 0;
    for (int i = 0; i <= 128; ++i) {
      const int n = std::min(1023, 128 * w + i);
      const int64_t x = in[n * stride];
      eu += (x * x) >> 7;
      eh += (int64_t(y[std::size_t(n)]) * y[std::size_t(n)]) >> 7;
    }
    cs->energy_unf[1][w] = int32_t(std::min<int64_t>(eu, INT32_MAX));
    cs->energy_hp[1][w] = int32_t(std::min<int64_t>(eh, INT32_MAX));
  }
  // An attack: a window ten times the running average of the windows before it.
  int attack = 0;
  int32_t e_prev = cs->energy_hp[0][7];
  for (int w = 0; w < 8; ++w) {
    cs->avg_energy = add_sat(mul_q31(cs->avg_energy, 0x59999980), mul_q31(e_prev, 0x26666680));
    if (mul_q31(cs->energy_hp[1][w], 0x0cccccd0) > cs->avg_energy) {
      attack = 1;
      cs->last_attack_index = w;
    }
    e_prev = cs->energy_hp[1][w];
  }
  const int32_t peak_hp = *std::max_element(std::begin(cs->energy_hp[1]), std::end(cs->energy_hp[1]));
  if (peak_hp < 1953) attack = 0;
  if (!attack && cs->last_attack) {
    // An attack at the very end of the last frame still needs short windows in this one.
    attack = cs->last_attack_index == 7;
    cs->last_attack = 0;
  } else {
    cs->last_attack = attack;
  }
  cs->attack = attack;
  cs->window_sequence = cs->next_window_sequence;
  cs->next_window_sequence = attack ? EIGHT_SHORT : ONLY_LONG;
  if (cs->next_window_sequence == EIGHT_SHORT) {
    if (cs->window_sequence == ONLY_LONG) cs->window_sequence = LONG_START;
    if (cs->window_sequence == LONG_STOP) {
      cs->window_sequence = EIGHT_SHORT;
      cs->n_groups = 3;
      cs->group_len[0] = 3;
      cs->group_len[1] = 3;
      cs->group_len[2] = 2;
      cs->group_len[3] = 0;
    }
  } else if (cs->window_sequence == EIGHT_SHORT) {
    cs->next_window_sequence = LONG_STOP;
  }
  return 1;
}

int aacenc_sync_block_switch(aacenc_chan_state_t* l, aacenc_chan_state_t* r, int n_channels,
                             int common_window) {
  auto single = [](aacenc_chan_state_t* c) {
    if (c->window_sequence != EIGHT_SHORT) {
      c->n_groups = 1;
      std::fill(std::begin(c->group_len), std::end(c->group_len), 0);
      c->group_len[0] = 1;
    }
  };
  if (n_channels == 1 || !common_window) {
    single(l);
    if (n_channels == 2) single(r);
    return 1;
  }
  const int seq = aacenc_sync_window_sequence(l->window_sequence, r->window_sequence);
  l->window_sequence = r->window_sequence = seq;
  if (seq == EIGHT_SHORT) {
    const aacenc_chan_state_t* src = l->peak_prev > r->peak_prev ? l : r;
    auto* dst = src == l ? r : l;
    dst->n_groups = src->n_groups;
    std::copy(std::begin(src->group_len), std::end(src->group_len), dst->group_len);
  } else {
    single(l);
    single(r);
  }
  return 1;
}

void aacenc_psy_channel(const aacenc_psy_conf_t& conf, const aacenc_tns_conf_t& tns_short, int seq,
                        int n_groups, const int* group_len,
                        int32_t* spec, int32_t exp, aacenc_psy_out_channel_t* o) {
  const auto& B = conf.bands;
  o->window_sequence = seq;
  o->spec_exp = exp;
  o->spectrum = spec;
  o->tns_short_any = 0;
  for (auto& t : o->tns_short) t = aacenc_tns_info_t{};
  if (seq != EIGHT_SHORT) {
    o->window_shape = seq == LONG_START ? 0 : 1;
    o->n_groups = 1;
    o->group_len[0] = 1;
    o->grouping = 0;
    o->sfb_per_group = B.n_long;
    o->sfb_cnt = B.n_long;
    for (int k = conf.lowpass_long; k < 1024; ++k) spec[k] = 0;
    for (int b = 0; b <= B.n_long; ++b) o->sfb_offset[b] = B.off_long[b];
    for (int b = 0; b < B.n_long; ++b) {
      const int w = B.off_long[b + 1] - B.off_long[b];
      o->en[b] = band_energy_ld(spec + B.off_long[b], w, exp);
      o->thr[b] = o->en[b] == AACENC_LD_ZERO ? conf.quiet_long[b] : o->en[b] + k_ratio;
    }
    tilt_thresholds(o->thr, o->en, B.off_long, B.n_long);
    spread(o->thr, conf.slope_low_long, conf.slope_high_long, B.n_long);
    for (int b = 0; b < B.n_long; ++b) o->thr[b] = std::max(o->thr[b], conf.quiet_long[b]);
  } else {
    o->window_shape = 0;
    int n = 0;
    int lens[8];
    for (int g = 0; g < n_groups; ++g)
      if (group_len[g] > 0) lens[n++] = group_len[g];
    o->n_groups = n;
    uint32_t bits = 0;
    for (int g = 0; g < n; ++g) {
      o->group_len[g] = lens[g];
      for (int i = 0; i < lens[g]; ++i) bits = (bits << 1) | (i > 0 ? 1u : 0u);
    }
    o->grouping = bits & 0x7f;
    int64_t lpc[8][6] = {};
    int room = 0;
    for (int w = 0; w < 8; ++w) {
      for (int k = conf.lowpass_short; k < 128; ++k) spec[128 * w + k] = 0;
      room = std::max(room, aacenc_tns_short_window(tns_short, spec + 128 * w, B.off_short,
                                                    &o->tns_short[w], lpc[w]));
      o->tns_short_any |= o->tns_short[w].n_filt;
    }
    if (room > 0) {
      for (int k = 0; k < 1024; ++k) spec[k] >>= room;
      exp += room;
      o->spec_exp = exp;
    }
    for (int w = 0; w < 8; ++w)
      aacenc_tns_short_filter(tns_short, spec + 128 * w, B.off_short, o->tns_short[w], lpc[w]);
    // Reorder: within a group the lines of one band follow window by window.
    std::array<int32_t, 1024> tmp;
    std::copy(spec, spec + 1024, tmp.begin());
    int pos = 0, win0 = 0, ob = 0;
    o->sfb_per_group = B.n_short;
    o->sfb_cnt = n * B.n_short;
    for (int g = 0; g < n; ++g) {
      for (int b = 0; b < B.n_short; ++b) {
        o->sfb_offset[ob] = int16_t(pos);
        const int w0 = B.off_short[b], w1 = B.off_short[b + 1];
        for (int w = win0; w < win0 + lens[g]; ++w)
          for (int k = w0; k < w1; ++k) spec[pos++] = tmp[std::size_t(128 * w + k)];
        const int width = (w1 - w0) * lens[g];
        o->en[ob] = band_energy_ld(spec + o->sfb_offset[ob], width, exp);
        const int32_t quiet = conf.quiet_short[b] + aacenc_ld16(uint64_t(lens[g])) ;
        o->thr[ob] = o->en[ob] == AACENC_LD_ZERO ? quiet : o->en[ob] + k_ratio;
        ++ob;
      }
      spread(o->thr + g * B.n_short, conf.slope_low_short, conf.slope_high_short, B.n_short);
      for (int b = 0; b < B.n_short; ++b) {
        const int32_t quiet = conf.quiet_short[b] + aacenc_ld16(uint64_t(lens[g]));
        o->thr[g * B.n_short + b] = std::max(o->thr[g * B.n_short + b], quiet);
      }
      // Short windows keep their thresholds below the TNS start band: a quarter of the noise
      // there cost more in the clicks' frames than the filters' spread noise needed.
      win0 += lens[g];
    }
    o->sfb_offset[ob] = 1024;
  }
  // max_sfb: one past the last band (of any group) that holds a non-zero line.
  int max_sfb = 0;
  for (int g = 0; g < o->n_groups; ++g)
    for (int b = 0; b < o->sfb_per_group; ++b) {
      const int i = g * o->sfb_per_group + b;
      if (o->en[i] != AACENC_LD_ZERO) max_sfb = std::max(max_sfb, b + 1);
    }
  o->max_sfb = max_sfb;
}

void aacenc_pre_echo_control(aacenc_chan_state_t* cs, aacenc_psy_out_channel_t* po) {
  if (po->window_sequence == EIGHT_SHORT || po->window_sequence == LONG_STOP) {
    cs->prev_thr_valid = 0;
    return;
  }
  const int n = std::min(po->sfb_cnt, 52);
  if (cs->prev_thr_valid) {
    constexpr int32_t k_double = 65536;         // x 2
    constexpr int32_t k_hundredth = -435411;    // x 0.01
    for (int b = 0; b < n; ++b) {
      const int32_t limited = std::min(po->thr[b], cs->prev_thr[b] + k_double);
      po->thr[b] = std::max(limited, po->thr[b] + k_hundredth);
    }
  }
  for (int b = 0; b < n; ++b) cs->prev_thr[b] = po->thr[b];
  // A start frame hands over to short windows: the next long frame starts afresh.
  cs->prev_thr_valid = po->window_sequence == LONG_START ? 0 : 1;
}

int aacenc_ms_decide(aacenc_psy_out_channel_t* l, aacenc_psy_out_channel_t* r, uint8_t* ms_used) {
  int n_ms = 0, n_bands = 0;
  const int32_t exp = l->spec_exp;
  for (int g = 0; g < l->n_groups; ++g)
    for (int b = 0; b < l->max_sfb; ++b) {
      const int i = g * l->sfb_per_group + b;
      const int a = l->sfb_offset[i], e = l->sfb_offset[i + 1];
      uint64_t em = 0, es = 0;
      for (int k = a; k < e; ++k) {
        const int64_t m = (int64_t(l->spectrum[k]) + r->spectrum[k]) >> 9;
        const int64_t s = (int64_t(l->spectrum[k]) - r->spectrum[k]) >> 9;
        em += uint64_t(m * m);
        es += uint64_t(s * s);
      }
      // Energies of M = (L + R) / 2 and S = (L - R) / 2; each may carry half the noise that
      // the stricter of the two channels allows.
      const int32_t ldm = em ? aacenc_ld16(em) + 65536 * (16 + 2 * exp) : AACENC_LD_ZERO;
      const int32_t lds = es ? aacenc_ld16(es) + 65536 * (16 + 2 * exp) : AACENC_LD_ZERO;
      const int32_t thr_ms = std::min(l->thr[i], r->thr[i]) - 65536;
      auto pe = [](int32_t en, int32_t thr) { return std::max<int64_t>(0, int64_t(en) - thr); };
      const int64_t pe_lr = pe(l->en[i], l->thr[i]) + pe(r->en[i], r->thr[i]);
      const int64_t pe_ms = pe(ldm, thr_ms) + pe(lds, thr_ms);
      ++n_bands;
      ms_used[i] = pe_ms < pe_lr ? 1 : 0;
      if (!ms_used[i]) continue;
      ++n_ms;
      for (int k = a; k < e; ++k) {
        const int64_t L = l->spectrum[k], R = r->spectrum[k];
        l->spectrum[k] = int32_t((L + R) >> 1);
        r->spectrum[k] = int32_t((L - R) >> 1);
      }
      l->en[i] = ldm;
      r->en[i] = lds;
      l->thr[i] = r->thr[i] = thr_ms;
    }
  if (n_ms == 0) return 0;
  return n_ms == n_bands ? 2 : 1;
}

}  // namespace codec
