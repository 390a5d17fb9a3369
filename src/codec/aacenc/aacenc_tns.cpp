// Temporal noise shaping of long windows: configuration by rate, detection from the normalised
// spectrum's autocorrelation (prediction gain), quantised reflection coefficients, and the
// analysis filter whose inverse the decoder runs over the same lines.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/codec/aacenc/aacenc_internal.h"

namespace codec {

namespace {

// lo and hi are inclusive bit rates per channel. The thresholds are prediction gains in percent,
// so 141 asks for more than 1.41; the tr fields are times in milliseconds.
struct tns_row { int32_t lo, hi; int thr_mono, lpc_mono; double tr_mono; int thr_st, lpc_st; double tr_st; };
// Short windows by bit rate per channel: mono and stereo switch-on threshold, LPC start
// frequency, time resolution.
constexpr tns_row k_rows_short[] = {
    {4000, 12000, 120, 2500, 0.6, 120, 2500, 0.6},   {12001, 20000, 120, 3750, 0.6, 141, 3750, 0.6},
    {20001, 28000, 141, 3750, 0.5, 141, 3750, 0.5},  {28001, 36000, 141, 3750, 0.3, 141, 3750, 0.3},
    {36001, 52000, 141, 3750, 0.1, 141, 3750, 0.1},  {52001, 320000, 141, 3750, 0.1, 141, 3750, 0.1},
};
constexpr struct { int32_t rate; int8_t max_short; } k_max_bands_short[] = {
    {96000, 9}, {88200, 9}, {64000, 10}, {48000, 14}, {44100, 14}, {32000, 14},
    {24000, 14}, {22050, 14}, {16000, 14}, {12000, 14}, {11025, 14}, {8000, 14}};
constexpr tns_row k_rows[] = {
    {4000, 12000, 120, 1800, 0.6, 120, 1800, 0.6},   {12001, 20000, 120, 2000, 0.6, 141, 2500, 0.6},
    {20001, 28000, 141, 2500, 0.5, 141, 2500, 0.5},  {28001, 36000, 141, 2500, 0.8, 141, 2500, 0.5},
    {36001, 52000, 141, 2500, 0.5, 141, 2500, 0.5},  {52001, 320000, 141, 2500, 0.3, 141, 2500, 0.3},
};

constexpr struct { int32_t rate; int8_t max_long; } k_max_bands[] = {
    {96000, 31}, {88200, 31}, {64000, 34}, {48000, 40}, {44100, 42}, {32000, 51},
    {24000, 46}, {22050, 46}, {16000, 42}, {12000, 42}, {11025, 42}, {8000, 39}};

// 4-bit coefficient tables: dequantised values and the decision borders between them (Q31).
struct coef_tables {
  int32_t value[16];   // index -8..7 at [index + 8]
  int32_t border[15];  // between index i and i + 1 at [i + 8]
  // Entries are sines of evenly spaced angles, with a different step for each sign. Index 7 is
  // sin(84°) = 0.9945 and index -8 about -0.9957, so Q31 never overflows. A border lies halfway
  // between two angles, not two values: between 0 and 1 it is sin(6°) = 0.1045.
  coef_tables() {
    auto v = [](int i) {
      return i >= 0 ? std::sin(i / (7.5 / (std::numbers::pi / 2))) : std::sin(i / (8.5 / (std::numbers::pi / 2)));
    };
    for (int i = -8; i <= 7; ++i) value[i + 8] = int32_t(std::lround(v(i) * 2147483647.0));
    for (int i = -8; i < 7; ++i)
      border[i + 8] = int32_t(std::lround(std::sin((std::asin(v(i)) + std::asin(v(i + 1))) / 2) * 2147483647.0));
  }
};
const coef_tables& ct() {
  // Built on the first call and only read afterwards.
  static const coef_tables t;
  return t;
}

// 3-bit coefficient tables: indices -4..3.
struct coef_tables3 {
  int32_t value[8];
  int32_t border[7];
  // Same construction as the 4-bit tables with coarser steps: index 3 is about 0.975 and index -4
  // about -0.985.
  coef_tables3() {
    auto v = [](int i) {
      return i >= 0 ? std::sin(i / (3.5 / (std::numbers::pi / 2))) : std::sin(i / (4.5 / (std::numbers::pi / 2)));
    };
    for (int i = -4; i <= 3; ++i) value[i + 4] = int32_t(std::lround(v(i) * 2147483647.0));
    for (int i = -4; i < 3; ++i)
      border[i + 4] = int32_t(std::lround(std::sin((std::asin(v(i)) + std::asin(v(i + 1))) / 2) * 2147483647.0));
  }
};
const coef_tables3& ct3() {
  static const coef_tables3 t;
  return t;
}

}  // namespace

// Returns the band edge nearest to a frequency, which may be n_bands, one past the last band. The
// total lines span half the sampling rate, so the line is 2 * freq * total / rate; computing twice
// that, adding 1 and halving rounds it. For 1275 Hz at 48000 Hz and 1024 lines this is (108 + 1) /
// 2 = 54.
int aacenc_freq_to_band(int32_t freq, int32_t rate, int n_bands, const int16_t* off, int total) {
  const int line = int((int64_t(freq) * 4 * total / rate + 1) / 2);
  if (line >= total) return n_bands;
  int b = 0;
  while (b + 1 < n_bands && off[b + 1] <= line) ++b;
  if (b + 1 <= n_bands && off[b + 1] - line < line - off[b]) ++b;
  return b;
}

// Fills the configuration that aacenc_tns_long reads. A sampling rate absent from k_max_bands is
// not an error: the function still returns 0, but with active cleared.
int aacenc_tns_conf_long(int32_t bit_rate, int32_t rate, int channels, const aacenc_band_layout_t& b,
                         int active_bands, int active, aacenc_tns_conf_t* c) {
  *c = aacenc_tns_conf_t{};
  c->active = active;
  c->max_band = -1;
  for (const auto& m : k_max_bands)
    if (m.rate == rate) c->max_band = m.max_long;
  if (c->max_band < 0) {
    c->active = 0;
    return 0;
  }
  // The rows are chosen by the rate of one channel: 128000 bit/s in stereo is 64000 each and picks
  // the last row. Outside all rows the two defaults below hold and threshold keeps its initial
  // value.
  const int32_t per_ch = bit_rate / channels;
  int lpc_start = 2500;
  double tr = 0.5;
  for (const auto& r : k_rows)
    if (per_ch >= r.lo && per_ch <= r.hi) {
      c->threshold = channels == 1 ? r.thr_mono : r.thr_st;
      lpc_start = channels == 1 ? r.lpc_mono : r.lpc_st;
      tr = channels == 1 ? r.tr_mono : r.tr_st;
    }
  // A Gaussian window over the lags. Larger tr or rate damps the high lags more, so the predictor
  // follows a smoother time envelope. At 48000 Hz and tr 0.3, a is about 0.044 and lag 12 is
  // weighted by 0.87.
  for (int i = 0; i <= c->max_order; ++i) {
    const double a = std::numbers::pi * rate * 0.001 * tr / 1024.0;
    c->lag[i] = int32_t(std::lround(std::exp(-0.5 * a * a * i * i) * 2147483647.0));
  }
  c->start_band = aacenc_freq_to_band(1275, rate, b.n_long, b.off_long, 1024);
  c->band_380 = aacenc_freq_to_band(380, rate, b.n_long, b.off_long, 1024);
  // Detection has its own band range, separate from the filtered range that begins at start_band;
  // its top is held within active_bands.
  c->lpc_start_band = aacenc_freq_to_band(lpc_start, rate, b.n_long, b.off_long, 1024);
  c->lpc_stop_band = std::min(aacenc_freq_to_band(16000, rate, b.n_long, b.off_long, 1024), active_bands);
  return 0;
}

int aacenc_tns_conf_short(int32_t bit_rate, int32_t rate, int channels, const aacenc_band_layout_t& b,
                          int active_bands, int active, aacenc_tns_conf_t* c) {
  *c = aacenc_tns_conf_t{};
  c->active = active;
  // The fixed arrays in aacenc_tns_short_window and aacenc_tns_short_filter are sized for this
  // order and must grow with it.
  c->max_order = 5;
  c->max_band = -1;
  for (const auto& m : k_max_bands_short)
    if (m.rate == rate) c->max_band = m.max_short;
  if (c->max_band < 0) {
    c->active = 0;
    return 0;
  }
  const int32_t per_ch = bit_rate / channels;
  int lpc_start = 3750;
  double tr = 0.1;
  for (const auto& r : k_rows_short)
    if (per_ch >= r.lo && per_ch <= r.hi) {
      c->threshold = channels == 1 ? r.thr_mono : r.thr_st;
      lpc_start = channels == 1 ? r.lpc_mono : r.lpc_st;
      tr = channels == 1 ? r.tr_mono : r.tr_st;
    }
  for (int i = 0; i <= c->max_order; ++i) {
    const double a = std::numbers::pi * rate * 0.001 * tr / 128.0;
    c->lag[i] = int32_t(std::lround(std::exp(-0.5 * a * a * i * i) * 2147483647.0));
  }
  // The table depends on the sampling rate alone, so the limit is also held to the bands this
  // layout has.
  c->max_band = std::min(c->max_band, b.n_short);
  c->start_band = aacenc_freq_to_band(2750, rate, b.n_short, b.off_short, 128);
  c->band_380 = aacenc_freq_to_band(380, rate, b.n_short, b.off_short, 128);
  c->lpc_start_band = aacenc_freq_to_band(lpc_start, rate, b.n_short, b.off_short, 128);
  c->lpc_stop_band = std::min(aacenc_freq_to_band(16000, rate, b.n_short, b.off_short, 128), active_bands);
  return 0;
}

// Analyses one short window without changing x. It returns how many bits the spectrum must be
// shifted down before aacenc_tns_short_filter runs with the same t and lpc. On the early returns
// n_filt is 0 and lpc is not written, so its contents count only when a filter was chosen. lpc
// needs room for max_order + 1 entries.
int aacenc_tns_short_window(const aacenc_tns_conf_t& c, const int32_t* x, const int16_t* off,
                            aacenc_tns_info_t* t, int64_t* lpc) {
  *t = aacenc_tns_info_t{};
  if (!c.active || c.max_band <= c.start_band) return 0;
  const int lpc_lo = c.lpc_start_band, lpc_hi = std::min(c.lpc_stop_band, c.max_band);
  if (lpc_hi - lpc_lo < 2) return 0;
  const int p = c.max_order;
  // Autocorrelation of the window's spectrum with every band brought to the same level.
  int32_t v[128] = {};
  for (int b = lpc_lo; b < lpc_hi; ++b) {
    uint64_t e = 0;
    // Dropping 8 bits from each factor keeps the sum in 64 bits; the 16 * 65536 added to the
    // logarithm, which has 16 fractional bits, puts that factor back.
    for (int k = off[b]; k < off[b + 1]; ++k) e += uint64_t((int64_t(x[k]) >> 8) * (x[k] >> 8));
    const int32_t ld = e ? aacenc_ld16(e) + 16 * 65536 : AACENC_LD_ZERO;
    // Scales the band to an energy near 2^40 whatever its level, so that loud bands do not
    // dominate the correlation. A band already at 2^40 gets a factor of 1.0 in Q16; one with e of
    // 0 gets 0 and drops out.
    const uint64_t m = e ? aacenc_exp2_16(-ld / 2 + 20 * 65536, 16) : 0;
    for (int k = off[b]; k < off[b + 1]; ++k) v[k] = int32_t((int64_t(x[k]) * int64_t(m)) >> 16);
  }
  int64_t r[6] = {};
  for (int lag = 0; lag <= p; ++lag) {
    int64_t acc = 0;
    for (int k = off[lpc_lo] + lag; k < off[lpc_hi]; ++k) acc += int64_t(v[k]) * v[k - lag];
    // The product can pass 64 bits, hence the 128-bit step.
    r[lag] = int64_t((__int128(acc) * c.lag[lag]) >> 31);
  }
  // No usable energy in the range; r[0] is also the divisor below.
  if (r[0] <= 0) return 0;
  int64_t a[6] = {int64_t(1) << 31}, k_refl[6] = {};
  int64_t err = int64_t(1) << 31;
  // Levinson recursion in Q31. Each pass derives one reflection coefficient from the error left by
  // the shorter predictor, then shrinks err by 1 - k * k. With r[1] / r[0] = 0.8, the first k is
  // -0.8 and err falls from 1 to 0.36.
  for (int i = 1; i <= p; ++i) {
    __int128 acc = __int128(r[i]) << 31;
    for (int j = 1; j < i; ++j) acc += __int128(a[j]) * r[i - j];
    const int64_t num = int64_t(acc / r[0]);
    const int64_t k = -int64_t((__int128(num) << 31) / err);
    // A magnitude of 1 or more would make the decoder's inverse filter unstable, so the window
    // goes unfiltered.
    if (k <= -(int64_t(1) << 31) || k >= (int64_t(1) << 31)) return 0;
    // The update pairs a[j] with a[i - j], so old values must survive until all new ones are
    // known.
    int64_t tmp[6];
    for (int j = 1; j < i; ++j) tmp[j] = a[j] + ((__int128(k) * a[i - j]) >> 31);
    for (int j = 1; j < i; ++j) a[j] = tmp[j];
    a[i] = k;
    k_refl[i] = k;
    err = int64_t((__int128(err) * ((int64_t(1) << 31) - ((__int128(k) * k) >> 31))) >> 31);
    if (err <= 0) return 0;
  }
  // Gain in percent: an err of 0.36 gives 277, which passes a threshold of 141.
  const int64_t gain = (int64_t(100) << 31) / err;
  if (gain <= c.threshold) return 0;
  const auto& q = ct3();
  int order = 0;
  int8_t idx_all[5] = {};
  for (int i = 1; i <= p; ++i) {
    int idx = -4;
    while (idx < 3 && k_refl[i] > q.border[idx + 4]) ++idx;
    idx_all[i - 1] = int8_t(idx);
    const int32_t val = q.value[idx + 4];
    // The constant is 0.1 in Q31. The order becomes the position of the last coefficient that
    // reaches it, so small ones in between are kept.
    if ((val < 0 ? -int64_t(val) : val) >= 0x0ccccccd) order = i;
  }
  lpc[0] = int64_t(1) << 24;
  // Turns the reflection coefficients into direct-form ones in Q24. It starts from the quantised
  // values, because the decoder has only those and its inverse must match.
  for (int m = 1; m <= order; ++m) {
    const int64_t km = q.value[idx_all[m - 1] + 4] >> 7;
    int64_t b[6];
    for (int i = 1; i < m; ++i) b[i] = lpc[i] + ((km * lpc[m - i]) >> 24);
    for (int i = 1; i < m; ++i) lpc[i] = b[i];
    lpc[m] = km;
  }
  // The residual may grow by the filter's gain beyond the one bit of headroom the transform
  // leaves: the caller lowers the frame's spectrum by the bits returned before filtering.
  int64_t gain_sum = 0;
  // The sum of magnitudes bounds how much the filter can amplify. A sum of 3.5 gives a room of 1,
  // as 2 is too small and 4 is enough.
  for (int i = 0; i <= order; ++i) gain_sum += lpc[i] < 0 ? -lpc[i] : lpc[i];
  int room = 0;
  while ((int64_t(2) << (24 + room)) < gain_sum) ++room;
  t->n_filt = 1;
  t->coef_res = 0;
  t->order = order;
  t->length = c.max_band - c.start_band;
  t->compress = 1;
  for (int i = 0; i < order; ++i) {
    t->index[i] = idx_all[i];
    // Indices from -2 to 1 fit in two bits, so one bit per coefficient is saved, but only if all
    // sent ones fit.
    if (idx_all[i] < -2 || idx_all[i] > 1) t->compress = 0;
  }
  return order == 0 ? 0 : room;
}

void aacenc_tns_short_filter(const aacenc_tns_conf_t& c, int32_t* x, const int16_t* off,
                             const aacenc_tns_info_t& t, const int64_t* lpc) {
  if (!t.n_filt || t.order == 0) return;
  const int order = t.order;
  // The history holds unfiltered inputs, since x is overwritten in place, and starts at zero in
  // each window.
  int32_t hist[5] = {};
  for (int n = off[c.start_band]; n < off[c.max_band]; ++n) {
    const int32_t in = x[n];
    int64_t acc = int64_t(in) << 24;
    for (int i = 1; i <= order; ++i) acc += lpc[i] * hist[i - 1];
    for (int i = order - 1; i > 0; --i) hist[i] = hist[i - 1];
    hist[0] = in;
    x[n] = int32_t(std::clamp<int64_t>(acc >> 24, INT32_MIN + 1, INT32_MAX));
  }
}

// Counts the side information of one channel. In a short block each window pays its own filter
// flag, even without a filter. An order 5 filter without compression costs 1 + 8 + 2 + 5 * 3 = 26
// bits.
int32_t aacenc_tns_channel_bits(const aacenc_psy_out_channel_t& po) {
  if (po.window_sequence != EIGHT_SHORT) return aacenc_tns_side_bits(po.tns, false);
  if (!po.tns_short_any) return 0;
  int32_t bits = 0;
  for (const auto& t : po.tns_short) {
    bits += 1;
    if (!t.n_filt) continue;
    bits += 1 + 4 + 3;
    if (t.order) bits += 2 + t.order * (3 - t.compress);
  }
  return bits;
}

int32_t aacenc_tns_side_bits(const aacenc_tns_info_t& t, bool is_short) {
  if (t.n_filt == 0) return 0;
  int32_t bits = is_short ? 8 : 2;
  // Coefficient resolution, length and order fields. A long window with order 12 and no
  // compression takes 2 + 12 + 2 + 12 * 4 = 64 bits.
  bits += 1 + (is_short ? 4 : 6) + (is_short ? 3 : 5);
  if (t.order) bits += 2 + t.order * (4 - t.compress);
  return bits;
}

// Decides on and applies the filter for a long window. The returns up to the gain test leave the
// channel unchanged apart from a cleared tns. Past that test, thresholds, spectrum, exponent and
// band energies are changed in place and must stay consistent with each other, so it must run once
// per frame.
void aacenc_tns_long(const aacenc_tns_conf_t& c, aacenc_psy_out_channel_t* po) {
  po->tns = aacenc_tns_info_t{};
  if (!c.active || po->window_sequence == EIGHT_SHORT) return;
  const int mmm = std::min(c.max_band, po->max_sfb);
  const int lpc_lo = c.lpc_start_band, lpc_hi = std::min(c.lpc_stop_band, mmm);
  if (lpc_hi - lpc_lo < 2) return;
  const int p = c.max_order;
  // Autocorrelation of the spectrum with every band brought to the same level.
  int64_t r[13] = {};
  // x aliases po->spectrum, so later reads through it see the shifted and then the filtered lines.
  const int32_t* x = po->spectrum;
  // Left uninitialised: only lines a0 to a1 - 1 are filled, and the correlation reads no others.
  int32_t v[1024];
  const int a0 = po->sfb_offset[lpc_lo], a1 = po->sfb_offset[lpc_hi];
  for (int b = lpc_lo; b < lpc_hi; ++b) {
    uint64_t e = 0;
    for (int k = po->sfb_offset[b]; k < po->sfb_offset[b + 1]; ++k) e += uint64_t((int64_t(x[k]) >> 8) * (x[k] >> 8));
    const int32_t ld = e ? aacenc_ld16(e) + 16 * 65536 : AACENC_LD_ZERO;
    const uint64_t m = e ? aacenc_exp2_16(-ld / 2 + 20 * 65536, 16) : 0;  // 2^20 / sqrt(e), Q16
    for (int k = po->sfb_offset[b]; k < po->sfb_offset[b + 1]; ++k)
      v[k] = int32_t((int64_t(x[k]) * int64_t(m)) >> 16);
  }
  for (int lag = 0; lag <= p; ++lag) {
    int64_t acc = 0;
    for (int k = a0 + lag; k < a1; ++k) acc += int64_t(v[k]) * v[k - lag];
    r[lag] = int64_t((__int128(acc) * c.lag[lag]) >> 31);
  }
  if (r[0] <= 0) return;
  // Levinson recursion in Q31 on r / r(0): reflection coefficients and the residual energy.
  int64_t a[13] = {int64_t(1) << 31}, k_refl[13] = {};
  int64_t err = int64_t(1) << 31;
  // The same recursion and the same reasons to give up as in aacenc_tns_short_window, here up to
  // the long window's order.
  for (int i = 1; i <= p; ++i) {
    __int128 acc = __int128(r[i]) << 31;
    for (int j = 1; j < i; ++j) acc += __int128(a[j]) * r[i - j];
    const int64_t num = int64_t(acc / r[0]);  // Q31
    const int64_t k = -int64_t((__int128(num) << 31) / err);
    if (k <= -(int64_t(1) << 31) || k >= (int64_t(1) << 31)) return;
    int64_t tmp[13];
    for (int j = 1; j < i; ++j) tmp[j] = a[j] + ((__int128(k) * a[i - j]) >> 31);
    for (int j = 1; j < i; ++j) a[j] = tmp[j];
    a[i] = k;
    k_refl[i] = k;
    err = int64_t((__int128(err) * ((int64_t(1) << 31) - ((__int128(k) * k) >> 31))) >> 31);
    if (err <= 0) return;
  }
  const int64_t gain = (int64_t(100) << 31) / err;
  if (gain <= c.threshold) return;
  // The filter spreads the quantisation noise of the filtered bands in time, and some of it
  // lands below the start band: the bands from 380 Hz up to it allow a quarter of the noise.
  for (int b = c.band_380; b < std::min(c.start_band, po->sfb_cnt); ++b)
    if (po->thr[b] != AACENC_LD_ZERO) po->thr[b] -= 2 * 65536;
  // Quantised coefficients; trailing ones below 0.1 are dropped.
  auto& t = po->tns;
  const auto& q = ct();
  int order = 0;
  for (int i = 1; i <= p; ++i) {
    int idx = -8;
    while (idx < 7 && k_refl[i] > q.border[idx + 8]) ++idx;
    t.index[i - 1] = int8_t(idx);
    const int32_t val = q.value[idx + 8];
    if ((val < 0 ? -int64_t(val) : val) >= 0x0ccccccd) order = i;
  }
  t.n_filt = 1;
  t.coef_res = 1;
  t.order = order;
  // The bitstream counts the length down from the top band, so it is taken from sfb_per_group even
  // though filtering ends at mmm. With 49 bands and a start band of 12 it is 37.
  t.length = po->sfb_per_group - c.start_band;
  t.compress = 1;
  for (int i = 0; i < order; ++i)
    if (t.index[i] < -4 || t.index[i] > 3) t.compress = 0;
  if (order == 0) return;
  // The decoder's LPC coefficients from the quantised ones (Q24), then the analysis filter
  // e(n) = x(n) + sum a(i) x(n - i) over the lines the decoder filters.
  int64_t lpc[13] = {int64_t(1) << 24};
  for (int m = 1; m <= order; ++m) {
    const int64_t km = q.value[t.index[m - 1] + 8] >> 7;
    int64_t b[13];
    for (int i = 1; i < m; ++i) b[i] = lpc[i] + ((km * lpc[m - i]) >> 24);
    for (int i = 1; i < m; ++i) lpc[i] = b[i];
    lpc[m] = km;
  }
  // The minimum makes the range empty, not reversed, when the start band lies above mmm.
  const int start = po->sfb_offset[std::min(c.start_band, mmm)], end = po->sfb_offset[mmm];
  // The residual may grow by the filter's gain: make room for it by lowering the whole
  // spectrum (its exponent follows), so that nothing is clipped.
  int64_t gain_sum = 0;
  for (int i = 0; i <= order; ++i) gain_sum += lpc[i] < 0 ? -lpc[i] : lpc[i];
  int room = 0;
  while ((int64_t(1) << (24 + room)) < gain_sum) ++room;
  if (room > 0) {
    // All lines are shifted, not just the filtered ones, because they share one exponent. Doing
    // this before filtering also keeps the 64-bit accumulator below within range.
    for (int k = 0; k < AACENC_FRAME; ++k) po->spectrum[k] >>= room;
    po->spec_exp += room;
  }
  int32_t hist[12] = {};
  for (int n = start; n < end; ++n) {
    // The input must be saved before its line is overwritten: the filter predicts from original
    // lines, which the decoder recovers one by one.
    const int32_t in = x[n];
    int64_t acc = int64_t(in) << 24;
    for (int i = 1; i <= order; ++i) acc += lpc[i] * hist[i - 1];
    for (int i = order - 1; i > 0; --i) hist[i] = hist[i - 1];
    hist[0] = in;
    po->spectrum[n] = int32_t(std::clamp<int64_t>(acc >> 24, INT32_MIN + 1, INT32_MAX));
  }
  // Energies of the filtered bands; thresholds keep their distance to them.
  for (int b = std::min(c.start_band, mmm); b < mmm; ++b) {
    uint64_t e = 0;
    for (int k = po->sfb_offset[b]; k < po->sfb_offset[b + 1]; ++k) e += uint64_t((int64_t(x[k]) >> 8) * (x[k] >> 8));
    // The 16 undoes the two 8-bit shifts, and the exponent counts twice because energy is
    // amplitude squared. Lowering the spectrum by one bit thus cancels out: -2 from e, +2 from
    // spec_exp.
    const int32_t en = e ? aacenc_ld16(e) + 65536 * (16 + 2 * po->spec_exp) : AACENC_LD_ZERO;
    // In the log domain this keeps the ratio of threshold to energy: if filtering halves a band's
    // energy, both fall by 65536. It needs the old en, so it comes before the store, and it skips
    // the marker for zero energy, which is no real logarithm.
    if (po->en[b] != AACENC_LD_ZERO && en != AACENC_LD_ZERO) po->thr[b] += en - po->en[b];
    po->en[b] = en;
  }
}

}  // namespace codec
