// Threshold adjustment: the perceptual entropy of an element against the bits the reservoir can
// give it. Thresholds are raised (never lowered below the psychoacoustic ones) until the element's
// PE meets the bits it may spend, and the bits are shared between the channels by their PE.
// Works on the analysis' ld16 logarithms: PE units are ld4 quarter octaves as the rate rules use.
#include <algorithm>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

struct bitres_param_t {
  int32_t clip_save_low, clip_save_high, min_bit_save, max_bit_save;
  int32_t clip_spend_low, clip_spend_high, min_bit_spend, max_bit_spend;
};
constexpr bitres_param_t k_bitres_long{20, 95, -5, 30, 10, 95, -10, 50};
constexpr bitres_param_t k_bitres_short{20, 75, 0, 20, 10, 75, -5, 60};

constexpr int32_t k_octave = 65536;
constexpr int32_t k_min_snr_floor = 0x66666666;  // 0.8: the most a raised threshold may reach

struct band_pe_t {
  int32_t pe, active;  // PE and active lines (the line count of the band where d >= 12)
};

// PE of a band from its energy/threshold distance (ld16) and its relevant lines.
band_pe_t band_pe(int32_t en, int32_t thr, int32_t n_lines) {
  if (en == AACENC_LD_ZERO || en <= thr || n_lines <= 0) return {0, 0};
  const int64_t d = (int64_t(en) - thr) >> 14;  // ld4 units
  if (d < 12)
    return {int32_t((int64_t(n_lines) * (573 * d + 5415) + 0x800) >> 12), (573 * n_lines + 0x200) >> 10};
  return {int32_t((int64_t(n_lines) * d + 2) >> 2), n_lines};
}

int32_t ld16_min_snr(const aacenc_psy_conf_t& conf, const aacenc_psy_out_channel_t& po, int i) {
  const int32_t v = po.window_sequence == EIGHT_SHORT ? conf.min_snr_short[i % po.sfb_per_group]
                                                      : conf.min_snr_long[i];
  if (v <= 0) return AACENC_LD_ZERO;
  return aacenc_ld16(uint64_t(v)) - 31 * k_octave;
}

bool coded(const aacenc_psy_out_channel_t& po, int i) {
  return (i % po.sfb_per_group) < po.max_sfb;
}

struct element_view_t {
  aacenc_psy_out_channel_t* const* po;
  const int32_t (*n_lines)[AACENC_MAX_BANDS];
  uint8_t (*flag)[AACENC_MAX_BANDS];  // 0 hole allowed never, 1 hole allowed, 2 hole avoided
  int n_ch;
};

int32_t element_pe(const element_view_t& e, int32_t offset, int32_t* ch_pe, int32_t* active,
                   bool skip_avoided) {
  int32_t pe = offset;
  if (active != nullptr) *active = 0;
  for (int c = 0; c < e.n_ch; ++c) {
    const auto& po = *e.po[c];
    int32_t sum = 0;
    for (int i = 0; i < po.sfb_cnt; ++i) {
      if (!coded(po, i) || (skip_avoided && e.flag[c][i] == 2)) continue;
      const band_pe_t b = band_pe(po.en[i], po.thr[i], e.n_lines[c][i]);
      sum += b.pe;
      if (active != nullptr) *active += b.active;
    }
    if (ch_pe != nullptr) ch_pe[c] = sum;
    pe += sum;
  }
  return pe;
}

// One raise of every coded band's t4 = thr^(1/4) by the same amount, chosen so that the bands'
// PE drops by (pe - desired): the geometric mean of t4 over the active lines moves by
// (pe - desired) / (4 active) octaves; the raise is the difference of the two means, linear.
void raise_thresholds(const element_view_t& e, const aacenc_psy_conf_t& conf, int32_t pe,
                      int32_t desired) {
  int64_t sum = 0;
  int32_t active = 0, top = AACENC_LD_ZERO;
  for (int c = 0; c < e.n_ch; ++c) {
    const auto& po = *e.po[c];
    for (int i = 0; i < po.sfb_cnt; ++i) {
      if (!coded(po, i) || e.flag[c][i] == 2) continue;
      const band_pe_t b = band_pe(po.en[i], po.thr[i], e.n_lines[c][i]);
      if (b.active == 0) continue;
      sum += int64_t(b.active) * (po.thr[i] / 4);
      active += b.active;
      top = std::max(top, po.thr[i] / 4);
    }
  }
  if (active == 0 || pe <= desired) return;
  const int32_t mean = int32_t(sum / active);
  const int32_t target = int32_t(mean + std::min<int64_t>(int64_t(pe - desired) * 16384 / active, 40 * k_octave));
  const int32_t ref = std::max(top, target);
  const int64_t red = int64_t(aacenc_exp2_16(target - ref, 30)) - int64_t(aacenc_exp2_16(mean - ref, 30));
  if (red <= 0) return;
  for (int c = 0; c < e.n_ch; ++c) {
    auto& po = *e.po[c];
    for (int i = 0; i < po.sfb_cnt; ++i) {
      if (!coded(po, i) || po.en[i] == AACENC_LD_ZERO || po.en[i] <= po.thr[i]) continue;
      const int64_t t4 = int64_t(aacenc_exp2_16(po.thr[i] / 4 - ref, 30)) + red;
      int32_t thr = int32_t(std::min<int64_t>(INT32_MAX, 4 * (int64_t(aacenc_ld16(uint64_t(t4))) - 30 * k_octave + ref)));
      const int32_t snr = ld16_min_snr(conf, po, i);
      const int64_t cap = snr == AACENC_LD_ZERO ? INT32_MIN : int64_t(po.en[i]) + snr;
      if (thr > cap && e.flag[c][i] != 0) {
        thr = int32_t(std::max<int64_t>(po.thr[i], cap));
        e.flag[c][i] = 2;
      }
      po.thr[i] = std::max(po.thr[i], thr);
    }
  }
}

// The PE still too high: bands of least energy (from the start band up, walked from the top)
// are given up, in four passes of rising energy limit, until the PE falls below the target.
int32_t allow_holes(const element_view_t& e, const aacenc_adj_thr_state_t& s, int32_t pe,
                    int32_t target) {
  for (int c = 0; c < e.n_ch && pe >= target; ++c) {
    auto& po = *e.po[c];
    const int start = po.window_sequence == EIGHT_SHORT ? s.start_sfb_short : s.start_sfb_long;
    int64_t sum = 0;
    int n = 0;
    int32_t lo = INT32_MAX;
    for (int i = 0; i < po.sfb_cnt; ++i) {
      if (!coded(po, i) || i % po.sfb_per_group < start || e.flag[c][i] == 0) continue;
      if (po.en[i] == AACENC_LD_ZERO || po.en[i] <= po.thr[i]) continue;
      sum += po.en[i];
      ++n;
      lo = std::min(lo, po.en[i]);
    }
    if (n == 0) continue;
    const int32_t avg = int32_t(sum / n);
    for (int k = 0; k < 4 && pe >= target; ++k) {
      const int32_t limit = avg - int32_t(int64_t(avg - lo) * (6 - 2 * k) / 7);
      for (int i = po.sfb_cnt - 1; i >= 0 && pe >= target; --i) {
        if (!coded(po, i) || i % po.sfb_per_group < start || e.flag[c][i] == 0) continue;
        if (po.en[i] == AACENC_LD_ZERO || po.en[i] <= po.thr[i] || po.en[i] >= limit) continue;
        pe -= band_pe(po.en[i], po.thr[i], e.n_lines[c][i]).pe;
        po.thr[i] = po.en[i] + k_octave;  // twice the energy: nothing of the band is coded
        e.flag[c][i] = 0;
      }
    }
  }
  return pe;
}

int32_t clip(int32_t v, int32_t lo, int32_t hi) { return std::clamp(v, lo, hi); }

// Share of the reservoir an element may spend (percent of its average bits).
int32_t bitres_factor(const bitres_param_t& p, const aacenc_adj_thr_state_t& s, int32_t pe,
                      int32_t average, int32_t bitres, int32_t max_bitres, int32_t max_bit_fac) {
  const int32_t fill = max_bitres > 0 ? int32_t(int64_t(100) * bitres / max_bitres) : 0;
  const int32_t fs = clip(fill, p.clip_save_low, p.clip_save_high);
  const int32_t fp = clip(fill, p.clip_spend_low, p.clip_spend_high);
  const int32_t save = p.max_bit_save - (p.max_bit_save - p.min_bit_save) * (fs - p.clip_save_low) /
                                            (p.clip_save_high - p.clip_save_low);
  const int32_t spend = p.min_bit_spend + (p.max_bit_spend - p.min_bit_spend) * (fp - p.clip_spend_low) /
                                              (p.clip_spend_high - p.clip_spend_low);
  const int32_t pex = clip(pe, s.pe_min, s.pe_max);
  int32_t f = 100 - save;
  if (s.pe_max > s.pe_min) f += int32_t(int64_t(spend + save) * (pex - s.pe_min) / (s.pe_max - s.pe_min));
  if (average > 0) f = std::min<int32_t>(f, int32_t(int64_t(100) * bitres / average + 70));
  return std::min(f, max_bit_fac);
}

void adapt_pe_range(aacenc_adj_thr_state_t* s, int32_t pe) {
  const int32_t min_diff = pe / 6;
  if (pe > s->pe_max) {
    s->pe_min += (pe - s->pe_max) * 30 / 100;
    s->pe_max += pe - s->pe_max;
  } else if (pe >= s->pe_min) {
    const int32_t up = (pe - s->pe_min) * 30 / 100, down = (s->pe_max - pe) * 7 / 100;
    s->pe_min += up;
    s->pe_max -= down;
  } else {
    const int32_t d = s->pe_min - pe;
    s->pe_min -= d * 14 / 100;
    s->pe_max -= d * 7 / 100;
  }
  if (s->pe_max - s->pe_min < min_diff) {
    const int32_t lo = std::max(0, pe - s->pe_min), hi = std::max(0, s->pe_max - pe);
    const int32_t sum = lo + hi;
    if (sum == 0) {
      s->pe_max = pe + min_diff / 2;
      s->pe_min = std::max(0, pe - min_diff / 2);
    } else {
      s->pe_max = pe + int32_t(int64_t(min_diff) * hi / sum);
      s->pe_min = std::max(0, pe - int32_t(int64_t(min_diff) * lo / sum));
    }
  }
}

void correct_pe(aacenc_adj_thr_state_t* s, int32_t desired, int32_t pe) {
  const int32_t act = std::min(desired, pe);
  const int32_t last = s->pe_last;
  const int64_t dyn118 = int64_t(s->dyn_bits_last) * 118;  // 100 x the PE of the last bits
  if (s->dyn_bits_last <= 0 || 100 * int64_t(act) >= 150 * int64_t(last) ||
      100 * int64_t(act) <= 70 * int64_t(last) || 120 * dyn118 <= 10000 * int64_t(last) ||
      10000 * int64_t(last) <= 65 * dyn118) {
    s->pe_corr = 100;
    return;
  }
  int32_t n = int32_t(int64_t(last) * 10000 / dyn118);
  if (n < 100) {
    n = n * 110 >= 10000 ? 100 : std::max(85, n * 110 / 100);
  } else {
    n = n * 90 <= 10099 ? 100 : std::min(115, n * 90 / 100);
  }
  int32_t f = s->pe_corr;
  if ((n < 100 && f > 100) || (n > 100 && f < 100)) {
    f = 100;
  } else if (std::abs(n - 100) > std::abs(f - 100)) {
    f = (85 * f + 15 * n) / 100;
  } else {
    f = (70 * f + 30 * n) / 100;
  }
  s->pe_corr = std::clamp(f, 85, 115);
}

}  // namespace

void aacenc_rate_init(aacenc_adj_thr_state_t* s, int32_t average_bits, int32_t channel_bit_rate) {
  *s = aacenc_adj_thr_state_t{};
  s->pe_min = 80 * average_bits / 100;
  s->pe_max = 120 * average_bits / 100;
  s->pe_offset = channel_bit_rate < 32000 ? std::max(50, 100 - channel_bit_rate * 100 / 32000) : 0;
  const bool holes = channel_bit_rate > 20000;
  s->modify_min_snr = holes ? 1 : 0;
  s->start_sfb_long = holes ? 15 : 0;
  s->start_sfb_short = holes ? 3 : 0;
  s->pe_corr = 100;
}

void aacenc_store_dyn_bits(aacenc_adj_thr_state_t* s, int32_t dyn_bits) { s->dyn_bits_last = dyn_bits; }

int32_t aacenc_relevant_lines(const aacenc_psy_out_channel_t& po, const int32_t* line_ld, int i) {
  if (po.en[i] == AACENC_LD_ZERO || po.en[i] <= po.thr[i]) return 0;
  // sum sqrt|x| over the band, against the fourth root of the band's mean energy: a band of
  // equal lines counts all of them, a band of one peak counts about one.
  uint64_t ff = 0;
  const int lo = po.sfb_offset[i], hi = po.sfb_offset[i + 1];
  int32_t ld_max = AACENC_LD_ZERO;
  for (int k = lo; k < hi; ++k) ld_max = std::max(ld_max, line_ld[k]);
  if (ld_max == AACENC_LD_ZERO) return 0;
  for (int k = lo; k < hi; ++k)
    if (line_ld[k] != AACENC_LD_ZERO) ff += aacenc_exp2_16((line_ld[k] - ld_max) / 2, 16);
  if (ff == 0) return 0;
  const int64_t ld_mean = int64_t(po.en[i]) - aacenc_ld16(uint64_t(hi - lo));
  const int64_t ld_n = int64_t(aacenc_ld16(ff)) - 16 * k_octave + ld_max / 2 - ld_mean / 4;
  const int64_t n = int64_t(aacenc_exp2_16(int32_t(std::clamp<int64_t>(ld_n, -40 * k_octave, 12 * k_octave)), 0));
  return int32_t(std::clamp<int64_t>(n, 1, hi - lo));
}

int32_t aacenc_adjust_thresholds(aacenc_adj_thr_state_t* s, const aacenc_psy_conf_t& conf,
                                 aacenc_psy_out_channel_t* const* po, const int32_t* const* line_ld,
                                 int n_ch, int32_t average, int32_t bitres, int32_t max_bitres,
                                 int32_t max_bit_fac, int32_t side_bits, int32_t* share) {
  int32_t n_lines[2][AACENC_MAX_BANDS] = {};
  uint8_t flag[2][AACENC_MAX_BANDS] = {};
  for (int c = 0; c < n_ch; ++c)
    for (int i = 0; i < po[c]->sfb_cnt; ++i) {
      n_lines[c][i] = coded(*po[c], i) ? aacenc_relevant_lines(*po[c], line_ld[c], i) : 0;
      flag[c][i] = s->modify_min_snr != 0 && coded(*po[c], i) &&
                           ld16_min_snr(conf, *po[c], i) < -(k_octave / 8) ? 1 : 0;
    }
  const element_view_t e{po, n_lines, flag, n_ch};
  int32_t ch_pe[2] = {};
  int32_t pe = element_pe(e, s->pe_offset, ch_pe, nullptr, false);
  const int32_t pe_before = pe;

  bool is_short = false;
  for (int c = 0; c < n_ch; ++c) is_short |= po[c]->window_sequence == EIGHT_SHORT;
  const auto& p = is_short ? k_bitres_short : k_bitres_long;
  const int32_t pe_side = pe + 5 * side_bits;
  const int32_t factor = bitres_factor(p, *s, pe_side, average, bitres, max_bitres, max_bit_fac);
  adapt_pe_range(s, pe_side);
  int32_t desired = aacenc_bits2pe(average) * factor / 100;
  correct_pe(s, desired, pe);
  s->pe_last = desired;
  desired = desired * s->pe_corr / 100;

  if (desired < pe && s->pe_offset < pe) {
    for (int round = 0; round < 2; ++round) {
      raise_thresholds(e, conf, pe, desired);
      pe = element_pe(e, s->pe_offset, ch_pe, nullptr, false);
      if (20 * int64_t(std::abs(pe - desired)) <= desired) break;
    }
    if (100 * int64_t(pe) >= 115 * int64_t(desired)) {
      pe = allow_holes(e, *s, pe, desired * 105 / 100);
      pe = element_pe(e, s->pe_offset, ch_pe, nullptr, false);
    }
  }
  const int32_t free_pe = pe - s->pe_offset;
  for (int c = 0; c < n_ch; ++c)
    share[c] = free_pe <= 0 ? 200 : 200 + int32_t(int64_t(1000 - 200 * n_ch) * ch_pe[c] / free_pe);
  return pe_before;
}

}  // namespace codec
