// SBR frequency band tables (ISO/IEC 14496-3 4.6.18.3.2): master, high/low resolution and
// noise-floor tables from the header. Derived once per header change, not per frame, so the
// geometric band widths use the standard's real-valued formulas.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/codec/sbr/sbrdec.h"

namespace codec {

namespace {

// One row per supported output rate: k0 is indexed by the 4-bit start_freq, and stop_min is the
// lowest stop band that stop_freq counts up from.
struct rate_row {
  int32_t rate;
  uint8_t k0[16];
  uint8_t stop_min;
};

const rate_row kRates[] = {
    {16000, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 48},
    {22050, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30}, 35},
    {24000, {11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}, 32},
    {32000, {10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}, 32},
    {44100, {8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 28, 32}, 23},
    {48000, {7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 27, 31}, 21},
};

// Widths of n bands dividing [start, stop] geometrically, sorted ascending; false on a zero.
bool geometric_widths(int start, int stop, int n, int* w) {
  // Edges are rounded first and then differenced, so the widths add up to exactly stop - start.
  // Two edges can round to the same band: from 10 to 20 in 10 steps, 10.72 and 11.49 both give 11,
  // a zero width and a false result.
  int prev = start;
  for (int i = 1; i <= n; ++i) {
    int k = int(std::lround(start * std::pow(double(stop) / start, double(i) / n)));
    w[i - 1] = k - prev;
    prev = k;
  }
  std::sort(w, w + n);
  return n > 0 && w[0] > 0;
}

}  // namespace

// The memset also clears the derived tables in h->freq, so sbrdec_calc_tables has to run before
// they are used.
void sbrdec_init_header(sbr_header_t* h, int32_t core_rate) {
  std::memset(h, 0, sizeof *h);
  h->out_rate = 2 * core_rate;
  h->amp_res = 1;
  h->start_freq = 5;
  h->freq_scale = 2;
  h->alter_scale = 1;
  h->noise_bands = 2;
  h->limiter_bands = 2;
  h->limiter_gains = 2;
  h->interpol_freq = 1;
  h->smoothing_mode = 1;
}

int sbrdec_calc_master(sbr_freq_t* f, const sbr_header_t* h) {
  const rate_row* row = nullptr;
  for (const auto& r : kRates)
    if (r.rate == h->out_rate) row = &r;
  if (!row || h->start_freq > 15) return -1;
  const int k0 = row->k0[h->start_freq];
  int k2;
  if (h->stop_freq == 14) k2 = 2 * k0;
  else if (h->stop_freq == 15) k2 = 3 * k0;
  else {
    int w[13];
    geometric_widths(row->stop_min, 64, 13, w);
    // The 13 widths span stop_min to 64, so stop_freq 0 stops at stop_min and 13 stops at 64.
    k2 = row->stop_min;
    for (int i = 0; i < h->stop_freq; ++i) k2 += w[i];
  }
  // Tripling k0 can pass the 64 bands of the bank: 3 * 32 = 96 becomes 64.
  k2 = std::min(k2, 64);
  if (k2 - k0 > 48 || k0 >= k2) return -1;
  if (h->out_rate == 44100 && k2 - k0 > 35) return -1;
  if (h->out_rate == 48000 && k2 - k0 > 32) return -1;
  int widths[64];
  int n = 0;
  if (h->freq_scale == 0) {
    const int dk = h->alter_scale ? 2 : 1;
    // The band count is kept even. With dk = 2, a span of 13 gives 6 bands and a span of 14 gives
    // 8.
    n = dk == 1 ? ((k2 - k0) & ~1) : (((k2 - k0) / 2 + 1) & ~1);
    if (n <= 0 || n > sbr_max_bands) return -1;
    for (int i = 0; i < n; ++i) widths[i] = dk;
    int diff = (k2 - k0) - dk * n;
    // The leftover is spread one band at a time, widening from the top or narrowing from the
    // bottom, so widths stay ascending: span 13 gives 2 2 2 2 2 3, span 14 gives 1 1 2 2 2 2 2 2.
    int k = diff < 0 ? 0 : n - 1;
    const int inc = diff < 0 ? 1 : -1;
    while (diff != 0) {
      widths[k] -= inc;
      k += inc;
      diff += inc;
      if (k < 0 || k >= n) return -1;
    }
  } else {
    const int bands = h->freq_scale == 1 ? 12 : h->freq_scale == 2 ? 10 : 8;
    const double warp = h->alter_scale ? 1.3 : 1.0;
    // A range wider than a ratio of 2.245 is split one octave above k0, and the upper part gets
    // its own, possibly warped, band density.
    const bool two = 2245 * k0 < 1000 * k2;
    const int k1 = two ? 2 * k0 : k2;
    // Rounding half the count and doubling it keeps the count even.
    const int n0 = 2 * int(std::lround(bands * std::log2(double(k1) / k0) / 2.0));
    if (n0 <= 0 || n0 > sbr_max_bands) return -1;
    if (!geometric_widths(k0, k1, n0, widths)) return -1;
    n = n0;
    if (two) {
      const int n1 = 2 * int(std::lround(bands * std::log2(double(k2) / k1) / (2.0 * warp)));
      if (n1 <= 0 || n0 + n1 > sbr_max_bands) return -1;
      int* w1 = widths + n0;
      if (!geometric_widths(k1, k2, n1, w1)) return -1;
      // Width moves from the last upper band to the first to smooth the junction, leaving the sum
      // intact. Half the spread is the most that may move: 2 3 6 after a 4 becomes 4 3 4, sorted 3
      // 4 4.
      if (w1[0] < widths[n0 - 1]) {
        int change = std::min(widths[n0 - 1] - w1[0], (w1[n1 - 1] - w1[0]) / 2);
        w1[0] += change;
        w1[n1 - 1] -= change;
        std::sort(w1, w1 + n1);
      }
      n += n1;
    }
  }
  f->n_master = uint8_t(n);
  f->f_master[0] = uint8_t(k0);
  for (int i = 0; i < n; ++i) f->f_master[i + 1] = uint8_t(f->f_master[i] + widths[i]);
  f->k2 = uint8_t(f->f_master[n]);
  return f->f_master[n] > 64 ? -1 : 0;
}

// Each step reads what the earlier ones stored; the limiter needs the patches. On -1 the tables in
// h->freq may be partly overwritten.
int sbrdec_calc_tables(sbr_header_t* h) {
  sbr_freq_t* f = &h->freq;
  if (sbrdec_calc_master(f, h) != 0) return -1;
  if (f->n_master < h->xover_band) return -1;
  f->n_high = uint8_t(f->n_master - h->xover_band);
  for (int i = 0; i <= f->n_high; ++i) f->f_high[i] = f->f_master[h->xover_band + i];
  // With an odd count the lowest high-resolution band stands alone and the rest pair up: 5 high
  // bands give low edges at high edges 0, 1, 3, 5.
  if (f->n_high & 1) {
    f->n_low = uint8_t((f->n_high + 1) / 2);
    f->f_low[0] = f->f_high[0];
    for (int i = 1; i <= f->n_low; ++i) f->f_low[i] = f->f_high[2 * i - 1];
  } else {
    f->n_low = uint8_t(f->n_high / 2);
    for (int i = 0; i <= f->n_low; ++i) f->f_low[i] = f->f_high[2 * i];
  }
  f->kx = f->f_high[0];
  f->k2 = f->f_high[f->n_high];
  if (f->n_low == 0 || f->n_low > 24 || f->kx > 32 || f->kx >= f->k2) return -1;
  int nq = int(std::lround(h->noise_bands * std::log2(double(f->k2) / f->kx)));
  if (nq < 1) nq = 1;
  if (nq > 5) return -1;
  f->n_q = uint8_t(nq);
  int idx = 0;
  f->f_noise[0] = f->f_low[0];
  for (int k = 1; k <= nq; ++k) {
    // Dividing what remains by the noise bands left makes the last edge land on n_low: 8 low bands
    // in 3 go to 2, 5, 8.
    idx += (f->n_low - idx) / (nq + 1 - k);
    f->f_noise[k] = f->f_low[idx];
  }
  if (sbrdec_calc_patches(f, h->out_rate) != 0) return -1;
  return sbrdec_calc_limiter(f, h->limiter_bands);
}

int sbrdec_calc_patches(sbr_freq_t* f, int32_t out_rate) {
  int goal;
  if (out_rate >= 16000 && out_rate <= 32000) goal = 64;
  else if (out_rate == 44100) goal = 46;
  else if (out_rate == 48000) goal = 43;
  else return -1;
  const int k0 = f->f_master[0], kx = f->kx, m = f->k2 - f->kx;
  if (k0 < 5) return -1;
  int k = f->n_master;
  if (goal < kx + m) {
    k = 0;
    for (int i = 0; i <= f->n_master && f->f_master[i] < goal; ++i) k = i + 1;
    if (k > f->n_master) k = f->n_master;
  }
  int msb = k0, usb = kx, n = 0, sb = 0;
  int bands[6] = {}, start[6] = {};
  do {
    // Walks down to the highest master edge the source bands can reach. odd keeps the shift from
    // source to target even: k0 = 13, usb = 16, sb = 25 copies 9 bands from 4, a shift of 12.
    int j = k + 1, odd;
    do {
      if (--j < 0) return -1;
      sb = f->f_master[j];
      odd = (sb - 2 + k0) % 2;
    } while (sb > k0 - 1 + msb - odd);
    const int nb = std::max(sb - usb, 0);
    if (nb > 0) {
      if (n >= 6) return -1;  // a seventh patch: refused
      bands[n] = nb;
      start[n] = k0 - odd - nb;
      if (start[n] < 1) return -1;
      usb = msb = sb;
      ++n;
    } else {
      // Nothing fitted under the current limit, so the next pass measures from kx.
      msb = kx;
    }
    // Once a patch ends within 3 bands of the goal edge, the search opens up to the whole master
    // table.
    if (f->f_master[k] - sb < 3) k = f->n_master;
  } while (sb != kx + m);
  if (n > 1 && bands[n - 1] < 3) --n;
  if (n > 5 || n == 0) return -1;
  f->num_patches = uint8_t(n);
  for (int p = 0; p < n; ++p) {
    f->patch_bands[p] = uint8_t(bands[p]);
    f->patch_start[p] = uint8_t(start[p]);
  }
  return 0;
}

int sbrdec_calc_limiter(sbr_freq_t* f, int limiter_bands) {
  if (limiter_bands == 0) {
    f->n_lim = 1;
    f->f_lim[0] = f->f_low[0];
    f->f_lim[1] = f->f_low[f->n_low];
    return 0;
  }
  const double per_octave[4] = {0, 1.2, 2.0, 3.0};
  int patch_border[6];
  patch_border[0] = f->kx;
  for (int p = 1; p <= f->num_patches; ++p) patch_border[p] = patch_border[p - 1] + f->patch_bands[p - 1];
  // The ends of the SBR range count as patch borders: they are never dropped, also when the
  // last, narrow patch was removed.
  auto is_patch_border = [&](int v) {
    if (v == f->kx || v == f->k2) return true;
    for (int p = 0; p <= f->num_patches; ++p)
      if (patch_border[p] == v) return true;
    return false;
  };
  int lim[64];
  int n = 0;
  for (int i = 0; i <= f->n_low; ++i) lim[n++] = f->f_low[i];
  // Only inner borders are added; kx and k2 are already the ends of f_low.
  for (int p = 1; p < f->num_patches; ++p) lim[n++] = patch_border[p];
  std::sort(lim, lim + n);
  int k = 1;
  while (k < n) {
    const double octaves = std::log2(double(lim[k]) / lim[k - 1]);
    // Edges closer than 0.49 of a limiter band merge. At 2 per octave, 20 to 23 gives 0.40 and
    // merges, 20 to 24 gives 0.53 and stays.
    if (octaves * per_octave[limiter_bands] < 0.49) {
      int drop;
      // A duplicate can go even if it is a patch border, as its twin remains. Otherwise the edge
      // that is no border goes, and two distinct borders both stay.
      if (lim[k] == lim[k - 1] || !is_patch_border(lim[k])) drop = k;
      else if (!is_patch_border(lim[k - 1])) drop = k - 1;
      else {
        ++k;
        continue;
      }
      for (int i = drop; i + 1 < n; ++i) lim[i] = lim[i + 1];
      --n;
      // k stays put, so the edge now at k is tested against its new neighbour.
      continue;
    }
    ++k;
  }
  if (n - 1 < 1 || n - 1 > 12) return -1;
  f->n_lim = uint8_t(n - 1);
  for (int i = 0; i < n; ++i) f->f_lim[i] = uint8_t(lim[i]);
  return 0;
}

}  // namespace codec
