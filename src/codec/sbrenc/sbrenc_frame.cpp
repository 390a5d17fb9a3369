// SBR encoder: open, and the frame: QMF analysis, parametric stereo, time grid, envelopes,
// tonality (inverse filtering and noise floor), delta coding and the payload with its fill
// element framing (extension type, optional CRC, byte alignment), delayed by one frame.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec_data.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// Envelope energies of the analysis (units: (QMF value / 16)^2) above the standard's units,
// as a base-2 logarithm in Q16; settled against the decoders' reconstructed levels.
constexpr int32_t k_env_offset_q16 = 956826;
constexpr int k_ext_sbr = 13, k_ext_sbr_crc = 14;
// The largest level a decoder takes (1.5 dB, 3.0 dB steps): 2^35 above the standard's unit,
// more than a 16-bit input can reach; anything above makes a decoder conceal the frame.
constexpr int k_max_level[2] = {70, 35};


struct huff_set {
  std::array<const data::huff_code*, 10> by_value{};  // codes indexed by value + lav
  std::array<int, 10> lav{};
  std::array<std::array<const data::huff_code*, 121>, 10> code{};
  huff_set() {
    const data::huff_code* t[10] = {
        data::sbr_t_huffman_env_1_5dB,     data::sbr_f_huffman_env_1_5dB,
        data::sbr_t_huffman_env_bal_1_5dB, data::sbr_f_huffman_env_bal_1_5dB,
        data::sbr_t_huffman_env_3_0dB,     data::sbr_f_huffman_env_3_0dB,
        data::sbr_t_huffman_env_bal_3_0dB, data::sbr_f_huffman_env_bal_3_0dB,
        data::sbr_t_huffman_noise_3_0dB,   data::sbr_t_huffman_noise_bal_3_0dB};
    for (int i = 0; i < 10; ++i) {
      const double* row = data::sbr_huffman_lav.v + data::sbr_huffman_lav.row[i];
      lav[std::size_t(i)] = int(row[1]);
      for (int k = 0; k < int(row[2]); ++k) {
        const int idx = t[i][k].sym[0] + lav[std::size_t(i)];
        if (idx >= 0 && idx < 121) code[std::size_t(i)][std::size_t(idx)] = &t[i][k];
      }
    }
  }
};

const huff_set& huff() {
  static const huff_set h;
  return h;
}

int huff_len(int table, int v) {
  const huff_set& h = huff();
  const int lav = h.lav[std::size_t(table)];
  if (v < -lav || v > lav) return 10000;
  return h.code[std::size_t(table)][std::size_t(v + lav)]->len;
}

void huff_put(sbrenc_bits_t* b, int table, int v) {
  const huff_set& h = huff();
  const auto* c = h.code[std::size_t(table)][std::size_t(v + h.lav[std::size_t(table)])];
  sbrenc_put(b, c->code, c->len);
}

// 10 log10 of a Q16 value, in whole dB (3.0103 dB per octave).
int db_of_q16(int32_t q) {
  if (q <= 0) return -100;
  const int64_t l = log2_q16(uint64_t(q)) - (16 << 16);
  return int((l * 197283) >> 32);  // 3.0103 / 65536 in Q32... scaled: 3.0103 * 2^16 = 197283
}

int region(int v, const int8_t* borders, int prev) {
  int b[4];
  std::copy(borders, borders + 4, b);
  if (prev > 0) b[prev - 1] -= 1;
  if (prev < 4) b[prev] += 1;
  int r = 0;
  while (r < 4 && v >= b[r]) ++r;
  return r;
}

constexpr int8_t k_sbr_borders[4] = {1, 10, 14, 19};
constexpr int8_t k_orig_borders[4] = {0, 3, 7, 10};
constexpr int8_t k_energy_borders[4] = {25, 30, 35, 40};
constexpr int8_t k_energy_comp[5] = {-4, -3, -2, -1, 0};
constexpr uint8_t k_invf_table[25] = {2, 1, 0, 0, 0, 2, 1, 0, 0, 0, 3, 2, 1, 0, 0,
                                      3, 3, 2, 0, 0, 3, 3, 2, 0, 0};

// The low-band QMF channel the decoder's HF generator copies into high-band channel k.
int source_channel(const sbr_freq_t& f, int k) {
  int base = f.kx;
  for (int p = 0; p < f.num_patches; ++p) {
    if (k < base + f.patch_bands[p]) return f.patch_start[p] + (k - base);
    base += f.patch_bands[p];
  }
  return -1;
}

// One channel's measurements of a frame, before coding.
struct chan_meas {
  uint64_t energy[sbr_max_env][sbr_max_bands];  // mean energy per QMF band
  int8_t noise[5];                              // noise floor values, 0..30
  uint8_t invf[5];
  uint8_t harmonic[sbr_max_bands];
  uint8_t add_harmonic;
  int8_t comp[sbr_max_bands];                   // envelope compensation beside an added sine
};

// One channel as coded: 0 on its own, 1 the level and 2 the balance of a coupled pair.
struct chan_code {
  int mode;
  int amp_res;
  int16_t env[sbr_max_env][sbr_max_bands];
  uint8_t df_env[sbr_max_env];
  int8_t noise[2][5];
  uint8_t df_noise[2];
};

// The detector's frame ends four slots into the next frame and its confirmation looks a few
// slots further than the analysis holds: those SBR time slots are analysed ahead on a copy of
// the delay line, for their energies only.
constexpr int k_det_ahead = 5;
constexpr int k_det_slots = sbrenc_buf_slots / 2 + k_det_ahead;

// Time-slot energies of the transient detector: the buffer's SBR time slots (two QMF slots each,
// every product halved), summed over the detector's bands and divided by their count; then the
// slots analysed ahead, as given.
void slot_energies(const sbrenc_chan_t* c, int k_end, const int64_t* ahead, int64_t* e) {
  const int k0 = c->trans.band, nb = std::max(1, k_end - k0);
  for (int t = 0; t < sbrenc_buf_slots / 2; ++t) {
    int64_t sum = 0;
    for (int l = 2 * t; l < 2 * t + 2; ++l)
      for (int k = k0; k < k_end; ++k) {
        const int64_t a = c->re[l][k] >> 4, b = c->im[l][k] >> 4;
        sum += (a * a + b * b) >> 9;
      }
    e[t] = sum / nb;
  }
  std::copy(ahead, ahead + k_det_ahead, e + sbrenc_buf_slots / 2);
}

// The look-ahead energies of the coded channels (a parametric-stereo downmix like the buffer's)
// from the next input's QMF slots after the held ones. The delay lines stay as they are.
void ahead_energies(const sbrenc_t* s, const int16_t* input, int k_end, int64_t (*out)[k_det_ahead]) {
  int32_t delay[2][640];
  for (int c = 0; c < s->qmf_ch; ++c) std::copy(s->ch[c].delay, s->ch[c].delay + 640, delay[c]);
  for (int c = 0; c < 2; ++c) std::fill(out[c], out[c] + k_det_ahead, 0);
  for (int l = 0; l < 2 * k_det_ahead; ++l) {
    int32_t re[2][64], im[2][64];
    for (int c = 0; c < s->qmf_ch; ++c)
      sbrenc_qmf_analysis(delay[c], input + c + 128 * (sbrenc_ahead + l), 2, re[c], im[c]);
    if (s->cfg.ps)
      for (int k = 0; k < 64; ++k) {
        re[0][k] = int32_t((int64_t(re[0][k]) + re[1][k]) >> 1);
        im[0][k] = int32_t((int64_t(im[0][k]) + im[1][k]) >> 1);
      }
    for (int c = 0; c < s->n_ch; ++c) {
      const int k0 = s->ch[c].trans.band, nb = std::max(1, k_end - k0);
      int64_t sum = 0;
      for (int k = k0; k < k_end; ++k) {
        const int64_t a = re[c][k] >> 4, b = im[c][k] >> 4;
        sum += (a * a + b * b) >> 9;
      }
      out[c][l / 2] += sum / nb;
    }
  }
}

}  // namespace

// A stationary frame asks for two envelopes when the spectral distribution of the high band
// changes between its halves by more than the split threshold. The measure is the share of the
// energy that lies in other bands in the second half than in the first (half the sum of the
// absolute differences of the normalised band energies), in percent, Q8: 0 for halves of the
// same shape whatever their levels, 100 for halves in disjoint bands.
int32_t sbrenc_spectral_change(const sbrenc_chan_t* c, const sbr_freq_t& f) {
  uint64_t e[2][64] = {};
  uint64_t tot[2] = {0, 0};
  for (int l = 0; l < sbrenc_slots; ++l)
    for (int k = f.kx; k < f.k2; ++k) {
      const int64_t a = c->re[l][k] >> 4, b = c->im[l][k] >> 4;
      e[l / 16][k] += uint64_t(a * a + b * b) >> 16;  // headroom for 32 bands of 16 slots
    }
  for (int h = 0; h < 2; ++h)
    for (int k = f.kx; k < f.k2; ++k) tot[h] += e[h][k];
  if (tot[0] == 0 || tot[1] == 0) return 0;
  // Down to 24 bits so that the cross products and their sum stay in 64 bits.
  const int sh = std::max(0, int(std::bit_width(std::max(tot[0], tot[1]))) - 24);
  const uint64_t s0 = std::max<uint64_t>(1, tot[0] >> sh), s1 = std::max<uint64_t>(1, tot[1] >> sh);
  uint64_t diff = 0;
  for (int k = f.kx; k < f.k2; ++k) {
    const uint64_t x = (e[0][k] >> sh) * s1, y = (e[1][k] >> sh) * s0;
    diff += x > y ? x - y : y - x;
  }
  return int32_t(std::min<uint64_t>(INT32_MAX, diff * 50 * 256 / (s0 * s1)));
}

namespace {

bool wants_split(const sbrenc_chan_t* c, const sbr_freq_t& f) {
  return c->trans.split_thr < sbrenc_spectral_change(c, f);
}

uint64_t band_energy(const sbrenc_chan_t* c, int l0, int l1, int k0, int k1) {
  uint64_t sum = 0;
  for (int l = l0; l < l1; ++l)
    for (int k = k0; k < k1; ++k) {
      const int64_t x = c->re[l][k] >> 4, y = c->im[l][k] >> 4;
      sum += uint64_t(x * x + y * y);
    }
  return sum;
}

void measure_channel(sbrenc_t* s, sbrenc_chan_t* c, const sbrenc_grid_t& g, int transient, chan_meas* m) {
  const sbr_freq_t& f = s->hdr.freq;
  // Tonality of the input high band and of what the decoder would transpose into it.
  int32_t q_orig[64] = {}, q_src[64] = {};
  int8_t patch[64];
  std::fill(std::begin(patch), std::end(patch), int8_t(-1));
  for (int k = f.kx; k < f.k2; ++k) {
    q_orig[k] = sbrenc_tonality_q16(c->re, c->im, k, 0, sbrenc_slots);
    const int src = source_channel(f, k);
    patch[k] = int8_t(src);
    q_src[k] = src >= 0 ? sbrenc_tonality_q16(c->re, c->im, src, 0, sbrenc_slots) : 0;
  }
  if (s->cfg.parametric_coding) {
    int32_t quotas[sbrenc_mh_hist][64];
    sbrenc_tonality_quotas(c, f.k2, quotas);
    aacenc_sbr_mh_detect(&c->mh, &m->add_harmonic, m->harmonic, f.f_high, f.n_high, m->comp, g, transient,
                         quotas, patch);
  } else {
    std::fill(std::begin(m->comp), std::end(m->comp), int8_t(0));
    std::fill(std::begin(m->harmonic), std::end(m->harmonic), uint8_t(0));
    m->add_harmonic = 0;
  }
  for (int e = 0; e < g.num_env; ++e) {
    const int l0 = 2 * g.border[e], l1 = 2 * g.border[e + 1];
    const uint8_t* tab = g.res[e] ? f.f_high : f.f_low;
    for (int i = 0; i < (g.res[e] ? f.n_high : f.n_low); ++i) {
      const int w = tab[i + 1] - tab[i];
      const uint64_t sum = band_energy(c, l0, l1, tab[i], tab[i + 1]);
      // A sine band sends its mean lowered by 0.398, whatever its width: the decoder's line
      // plus the transposed signal around it then land within about 2.5 dB of the input tone.
      // Sending the band's strongest channel instead puts the tone 4-7 dB too loud in every
      // decoder we tried.
      m->energy[e][i] = sum / uint64_t((l1 - l0) * w);
      if (g.res[e] && m->harmonic[i]) m->energy[e][i] = m->energy[e][i] * 51 / 128;
    }
  }
  int32_t max_level_q16 = 16384 << std::max(0, std::min(2, s->cfg.max_noise_db / 3));  // 0.25 * 2^n
  if (s->cfg.max_noise_db < 0) max_level_q16 = 16384 >> std::min(15, (-s->cfg.max_noise_db + 2) / 3);
  for (int b = 0; b < f.n_q; ++b) {
    int64_t so = 0, ss = 0, en = 0;
    const int k0 = f.f_noise[b], k1 = f.f_noise[b + 1];
    for (int k = k0; k < k1; ++k) {
      so += q_orig[k];
      ss += q_src[k];
      for (int l = 0; l < sbrenc_slots; ++l) {
        const int64_t x = c->re[l][k] >> 4, y = c->im[l][k] >> 4;
        en += (x * x + y * y) >> 6;
      }
    }
    int32_t t_orig = int32_t(so / std::max(1, k1 - k0)), t_src = int32_t(ss / std::max(1, k1 - k0));
    // A band with an added sine: its strongest lines decide, and the noise stays at the floor.
    bool flagged = false;
    for (int i = 0; i < f.n_high; ++i)
      flagged = flagged || (m->harmonic[i] && f.f_high[i] < k1 && f.f_high[i + 1] > k0);
    // Inverse filtering: the tonality regions of input and transposed band, with hysteresis.
    const int r_orig = region(db_of_q16(t_orig), k_orig_borders, c->invf_region_orig[b]);
    const int r_sbr = region(db_of_q16(t_src), k_sbr_borders, c->invf_region_sbr[b]);
    const uint64_t mean_en = uint64_t(en) / uint64_t(std::max(1, (k1 - k0) * sbrenc_slots)) * 64;
    const int e_db = mean_en == 0 ? -100
                                  : int(((int64_t(log2_q16(mean_en)) - k_env_offset_q16) * 197283) >> 32);
    const int r_en = region(e_db, k_energy_borders, 4);
    m->invf[b] = uint8_t(std::max(0, k_invf_table[r_sbr * 5 + r_orig] + k_energy_comp[r_en]));
    c->invf_region_orig[b] = uint8_t(r_orig);
    c->invf_region_sbr[b] = uint8_t(r_sbr);
    // Noise floor: the share of noise the regenerated band needs next to its transposed part.
    if (flagged) {
      t_orig = t_src = 0;
      for (int k = k0; k < k1; ++k) {
        t_orig = std::max(t_orig, q_orig[k]);
        t_src = std::max(t_src, q_src[k]);
      }
    }
    if (t_orig >= 3 * 65536 || t_src > 2 * 65536) {
      t_orig = std::max(t_orig, 65536);
      t_src = std::max(t_src, 65536);
    } else {
      t_orig = t_src = 0x32cc0 << 5;  // 101.6 in Q16
    }
    int64_t ratio = std::max<int64_t>(65536, (int64_t(t_src) << 16) / t_orig / 4);
    if (flagged || m->invf[b] != 3 || ratio <= 2 * 65536) ratio = 65536;
    const int64_t level = std::min<int64_t>(max_level_q16, ((ratio / 4) << 16) / t_orig);
    const int nv = level <= 0 ? 30 : int((6 * 65536 - (int64_t(log2_q16(uint64_t(level))) - (16 << 16)) + 32768) >> 16);
    m->noise[b] = int8_t(std::clamp(nv, 0, 30));
  }
}

// Quantised level of a mean energy: a steps per octave above the standard's unit.
int level_value(uint64_t mean, int amp_res) {
  if (mean == 0) return 0;
  const int a = amp_res == 0 ? 2 : 1;
  const int64_t l = int64_t(log2_q16(mean)) - k_env_offset_q16;
  return std::clamp(int((a * l + 32768) >> 16), 0, k_max_level[amp_res == 0 ? 0 : 1]);
}

// Balance (left over right) as sent, in steps of the amplitude resolution.
int balance_value(uint64_t left, uint64_t right, int amp_res) {
  const int a = amp_res == 0 ? 2 : 1;
  const int64_t d = int64_t(log2_q16(left + 1)) - int64_t(log2_q16(right + 1));
  return sbrenc_env_balance(int((a * d + (d < 0 ? -32768 : 32768)) / 65536), amp_res);
}

// Chooses per vector the cheaper of frequency and time differences; frequency coding clamps
// the steps to the table (the values change accordingly). Returns the bits of the values.
int code_vectors(int16_t* v, int stride, int count, int n, const int16_t* prev_frame, bool first_time_ok,
                 int tab_t, int tab_f, int start_bits, uint8_t* df) {
  int total = 0;
  const int lav = huff().lav[std::size_t(tab_f)];
  for (int e = 0; e < count; ++e) {
    int16_t* cur = v + e * stride;
    const int16_t* prev = e == 0 ? prev_frame : cur - stride;
    int bits_t = 10000;
    if (e > 0 || first_time_ok) {
      bits_t = 0;
      for (int i = 0; i < n; ++i) bits_t += huff_len(tab_t, cur[i] - prev[i]);
    }
    int16_t fv[sbr_max_bands];
    fv[0] = cur[0];
    int bits_f = start_bits;
    for (int i = 1; i < n; ++i) {
      const int d = std::clamp(cur[i] - fv[i - 1], -lav, lav);
      fv[i] = int16_t(fv[i - 1] + d);
      bits_f += huff_len(tab_f, d);
    }
    if (bits_t < bits_f) {
      df[e] = 1;
      total += bits_t;
    } else {
      df[e] = 0;
      std::copy(fv, fv + n, cur);
      total += bits_f;
    }
  }
  return total;
}

// An envelope of one frequency resolution expressed in the bands of another, as the decoder
// reads time differences across resolutions.
void map_resolution(const int16_t* prev, int prev_res, int res, const sbr_freq_t& f, int16_t* out) {
  if (prev_res == res) {
    std::copy(prev, prev + (res ? f.n_high : f.n_low), out);
  } else if (res == 1) {
    for (int i = 0, j = 0; i < f.n_high; ++i) {
      while (j + 1 < f.n_low && f.f_low[j + 1] <= f.f_high[i]) ++j;
      out[i] = prev[j];
    }
  } else {
    for (int j = 0, i = 0; j < f.n_low; ++j) {
      while (i + 1 < f.n_high && f.f_high[i] < f.f_low[j]) ++i;
      out[j] = prev[i];
    }
  }
}

struct tables_of {
  int env_t, env_f, env_start, noise_t, noise_f;
};

tables_of tables_for(int mode, int amp_res) {
  const bool bal = mode == 2;
  if (amp_res == 0)
    return {bal ? SBR_T_ENV_BAL_1_5 : SBR_T_ENV_1_5, bal ? SBR_F_ENV_BAL_1_5 : SBR_F_ENV_1_5, bal ? 6 : 7,
            bal ? SBR_T_NOISE_BAL_3_0 : SBR_T_NOISE_3_0, bal ? SBR_F_ENV_BAL_3_0 : SBR_F_ENV_3_0};
  return {bal ? SBR_T_ENV_BAL_3_0 : SBR_T_ENV_3_0, bal ? SBR_F_ENV_BAL_3_0 : SBR_F_ENV_3_0, bal ? 5 : 6,
          bal ? SBR_T_NOISE_BAL_3_0 : SBR_T_NOISE_3_0, bal ? SBR_F_ENV_BAL_3_0 : SBR_F_ENV_3_0};
}

// Per envelope the cheaper of frequency and time differences (time against the previous envelope
// in this one's resolution); frequency coding clamps the steps to the table.
void code_envelopes(chan_code* out, const sbrenc_grid_t& g, const sbr_freq_t& f, const int16_t* prev_frame,
                    int prev_res, bool first_time_ok, const tables_of& t) {
  const int lav = huff().lav[std::size_t(t.env_f)];
  for (int e = 0; e < g.num_env; ++e) {
    int16_t* cur = out->env[e];
    const int n = g.res[e] ? f.n_high : f.n_low;
    int bits_t = 10000;
    if (e > 0 || first_time_ok) {
      int16_t p[sbr_max_bands];
      if (e == 0) map_resolution(prev_frame, prev_res, g.res[0], f, p);
      else map_resolution(out->env[e - 1], g.res[e - 1], g.res[e], f, p);
      bits_t = 0;
      for (int i = 0; i < n; ++i) bits_t += huff_len(t.env_t, cur[i] - p[i]);
    }
    int16_t fv[sbr_max_bands];
    fv[0] = cur[0];
    int bits_f = t.env_start;
    for (int i = 1; i < n; ++i) {
      const int d = std::clamp(cur[i] - fv[i - 1], -lav, lav);
      fv[i] = int16_t(fv[i - 1] + d);
      bits_f += huff_len(t.env_f, d);
    }
    out->df_env[e] = bits_t < bits_f ? 1 : 0;
    if (!out->df_env[e]) std::copy(fv, fv + n, cur);
  }
}

// Codes one channel (mode 0), or one side of a coupled pair from both measurements (mode 1 the
// level, mode 2 the balance).
void code_channel(const sbrenc_t* s, const sbrenc_chan_t* c, const sbrenc_grid_t& g, const chan_meas& m,
                  const chan_meas* other, int mode, bool header, chan_code* out) {
  const sbr_freq_t& f = s->hdr.freq;
  out->mode = mode;
  out->amp_res = (g.cls == SBR_FIXFIX && g.num_env == 1) ? 0 : s->hdr.amp_res;
  for (int e = 0; e < g.num_env; ++e)
    for (int i = 0; i < (g.res[e] ? f.n_high : f.n_low); ++i) {
      int v;
      if (mode == 0) v = level_value(m.energy[e][i], out->amp_res);
      else if (mode == 1) v = level_value((m.energy[e][i] + other->energy[e][i]) / 2, out->amp_res);
      else v = balance_value(other->energy[e][i], m.energy[e][i], out->amp_res);
      if (mode != 2 && g.res[e]) v = std::max(0, v - std::abs(m.comp[i]));
      out->env[e][i] = int16_t(v);
    }
  for (int q = 0; q < g.num_noise; ++q)
    for (int b = 0; b < f.n_q; ++b) {
      int v = m.noise[b];
      if (mode == 1) {
        // The pair's level is the mean of the two linear levels (2^-value each, here Q30).
        const uint64_t mean = ((uint64_t(1) << (30 - m.noise[b])) + (uint64_t(1) << (30 - other->noise[b]))) / 2;
        v = 30 - int((int64_t(log2_q16(mean)) + 32768) >> 16);
      }
      // Noise values fall by one per doubling of the level: left over right is right minus left.
      if (mode == 2) v = sbrenc_noise_balance(m.noise[b] - other->noise[b]);
      out->noise[q][b] = int8_t(std::clamp(v, 0, 30));
    }
  const tables_of t = tables_for(mode, out->amp_res);
  const bool same_domain = c->prev_coupling == mode;
  const bool time_ok = !header && same_domain && c->prev_env_res != 2 && c->prev_amp_res == out->amp_res;
  code_envelopes(out, g, f, c->prev_env, c->prev_env_res, time_ok, t);
  int16_t nz[2][sbr_max_bands] = {}, prev_nz[sbr_max_bands] = {};
  for (int q = 0; q < g.num_noise; ++q)
    for (int b = 0; b < f.n_q; ++b) nz[q][b] = out->noise[q][b];
  for (int b = 0; b < f.n_q; ++b) prev_nz[b] = c->prev_noise[b];
  code_vectors(&nz[0][0], sbr_max_bands, g.num_noise, f.n_q, prev_nz, !header && same_domain && c->prev_noise_valid,
               t.noise_t, t.noise_f, 5, out->df_noise);
  for (int q = 0; q < g.num_noise; ++q)
    for (int b = 0; b < f.n_q; ++b) out->noise[q][b] = int8_t(nz[q][b]);
}

void commit_channel(sbrenc_chan_t* c, const sbrenc_grid_t& g, const chan_code& cc, const sbr_freq_t& f) {
  std::copy(cc.env[g.num_env - 1], cc.env[g.num_env - 1] + f.n_high, c->prev_env);
  c->prev_env_res = g.res[g.num_env - 1];
  c->prev_amp_res = uint8_t(cc.amp_res);
  c->prev_coupling = uint8_t(cc.mode);
  std::copy(cc.noise[g.num_noise - 1], cc.noise[g.num_noise - 1] + f.n_q, c->prev_noise);
  c->prev_noise_valid = 1;
}

int pointer_bits(int num_env) {
  int b = 0;
  while ((1 << b) < num_env + 1) ++b;
  return b;
}

void write_grid(sbrenc_bits_t* b, const sbrenc_grid_t& g) {
  const int n = g.num_env;
  sbrenc_put(b, g.cls, 2);
  switch (g.cls) {
    case SBR_FIXFIX:
      sbrenc_put(b, n == 1 ? 0 : n == 2 ? 1 : 2, 2);
      sbrenc_put(b, 1, 1);  // high frequency resolution
      return;
    case SBR_FIXVAR:
      sbrenc_put(b, uint32_t(g.border[n] - sbr_time_slots), 2);
      sbrenc_put(b, uint32_t(n - 1), 2);
      for (int i = 1; i < n; ++i) sbrenc_put(b, uint32_t((g.border[n - i + 1] - g.border[n - i] - 2) >> 1), 2);
      break;
    case SBR_VARFIX:
      sbrenc_put(b, g.border[0], 2);
      sbrenc_put(b, uint32_t(n - 1), 2);
      for (int i = 1; i < n; ++i) sbrenc_put(b, uint32_t((g.border[i] - g.border[i - 1] - 2) >> 1), 2);
      break;
    default: {
      // The borders planned by the last frame count from the start, the others back from the
      // end; the envelope between them takes the remainder.
      const int n_rel1 = n - 1 - g.n_rel0;
      sbrenc_put(b, g.border[0], 2);
      sbrenc_put(b, uint32_t(g.border[n] - sbr_time_slots), 2);
      sbrenc_put(b, g.n_rel0, 2);
      sbrenc_put(b, uint32_t(n_rel1), 2);
      for (int i = 1; i <= g.n_rel0; ++i) sbrenc_put(b, uint32_t((g.border[i] - g.border[i - 1] - 2) >> 1), 2);
      for (int i = 1; i <= n_rel1; ++i) sbrenc_put(b, uint32_t((g.border[n - i + 1] - g.border[n - i] - 2) >> 1), 2);
      break;
    }
  }
  sbrenc_put(b, g.ptr, pointer_bits(n));
  // Only FIXVAR lists the resolutions from the last envelope back; VARFIX and VARVAR start at
  // the first.
  for (int e = 0; e < n; ++e) sbrenc_put(b, g.res[g.cls == SBR_FIXVAR ? n - 1 - e : e], 1);
}

void write_dtdf(sbrenc_bits_t* b, const sbrenc_grid_t& g, const chan_code& cc) {
  for (int e = 0; e < g.num_env; ++e) sbrenc_put(b, cc.df_env[e], 1);
  for (int q = 0; q < g.num_noise; ++q) sbrenc_put(b, cc.df_noise[q], 1);
}

void write_invf(sbrenc_bits_t* b, const chan_meas& m, int n_q) {
  for (int i = 0; i < n_q; ++i) sbrenc_put(b, m.invf[i], 2);
}

void write_envelope(sbrenc_bits_t* b, const sbrenc_grid_t& g, const chan_code& cc, const int16_t* prev_frame,
                    int prev_res, const sbr_freq_t& f) {
  const tables_of t = tables_for(cc.mode, cc.amp_res);
  for (int e = 0; e < g.num_env; ++e) {
    const int16_t* v = cc.env[e];
    const int n = g.res[e] ? f.n_high : f.n_low;
    if (cc.df_env[e] == 0) {
      sbrenc_put(b, uint32_t(v[0]), t.env_start);
      for (int i = 1; i < n; ++i) huff_put(b, t.env_f, v[i] - v[i - 1]);
    } else {
      int16_t p[sbr_max_bands];
      if (e == 0) map_resolution(prev_frame, prev_res, g.res[0], f, p);
      else map_resolution(cc.env[e - 1], g.res[e - 1], g.res[e], f, p);
      for (int i = 0; i < n; ++i) huff_put(b, t.env_t, v[i] - p[i]);
    }
  }
}

void write_noise(sbrenc_bits_t* b, const sbrenc_grid_t& g, const chan_code& cc, const int8_t* prev_frame, int n_q) {
  const tables_of t = tables_for(cc.mode, cc.amp_res);
  for (int q = 0; q < g.num_noise; ++q) {
    const int8_t* v = cc.noise[q];
    if (cc.df_noise[q] == 0) {
      sbrenc_put(b, uint32_t(v[0]), 5);
      for (int i = 1; i < n_q; ++i) huff_put(b, t.noise_f, v[i] - v[i - 1]);
    } else {
      const int8_t* p = q == 0 ? prev_frame : cc.noise[0];
      for (int i = 0; i < n_q; ++i) huff_put(b, t.noise_t, v[i] - p[i]);
    }
  }
}

void write_harmonics(sbrenc_bits_t* b, const chan_meas& m, int n_high) {
  sbrenc_put(b, m.add_harmonic, 1);
  if (m.add_harmonic)
    for (int i = 0; i < n_high; ++i) sbrenc_put(b, m.harmonic[i], 1);
}

void write_header(sbrenc_bits_t* b, const sbr_header_t& h) {
  const bool extra1 = h.freq_scale != 2 || h.alter_scale != 1 || h.noise_bands != 2;
  const bool extra2 = h.limiter_bands != 2 || h.limiter_gains != 2 || h.interpol_freq != 1 ||
                      h.smoothing_mode != 1;
  sbrenc_put(b, h.amp_res, 1);
  sbrenc_put(b, h.start_freq, 4);
  sbrenc_put(b, h.stop_freq, 4);
  sbrenc_put(b, h.xover_band, 3);
  sbrenc_put(b, 0, 2);
  sbrenc_put(b, extra1, 1);
  sbrenc_put(b, extra2, 1);
  if (extra1) {
    sbrenc_put(b, h.freq_scale, 2);
    sbrenc_put(b, h.alter_scale, 1);
    sbrenc_put(b, h.noise_bands, 2);
  }
  if (extra2) {
    sbrenc_put(b, h.limiter_bands, 2);
    sbrenc_put(b, h.limiter_gains, 2);
    sbrenc_put(b, h.interpol_freq, 1);
    sbrenc_put(b, h.smoothing_mode, 1);
  }
}

// bs_extended_data with the PS payload; the extension size counts whole bytes.
void write_extended(sbrenc_bits_t* b, psenc_t* ps) {
  if (ps == nullptr) {
    sbrenc_put(b, 0, 1);
    return;
  }
  uint8_t tmp[128] = {};
  sbrenc_bits_t pb{tmp, int32_t(sizeof tmp * 8), 0};
  const int bits = psenc_write(ps, &pb);
  const int bytes = (bits + 7) / 8;
  sbrenc_put(b, 1, 1);
  if (bytes < 15) {
    sbrenc_put(b, uint32_t(bytes), 4);
  } else {
    sbrenc_put(b, 15, 4);
    sbrenc_put(b, uint32_t(bytes - 15), 8);
  }
  for (int i = 0; i < bits; ++i) sbrenc_put(b, (tmp[i >> 3] >> (7 - (i & 7))) & 1, 1);
  sbrenc_put(b, 0, bytes * 8 - bits);
}

}  // namespace

void sbrenc_put(sbrenc_bits_t* b, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i) {
    if (b->buf != nullptr && b->pos < b->cap_bits) {
      uint8_t& byte = b->buf[b->pos >> 3];
      const int sh = 7 - (b->pos & 7);
      byte = uint8_t((byte & ~(1 << sh)) | (((value >> i) & 1) << sh));
    }
    ++b->pos;
  }
}

int sbrenc_reinit(sbrenc_t* s, const sbrenc_config_t* cfg, int32_t* bandwidth) {
  if (s == nullptr || cfg == nullptr || cfg->channels < 1 || cfg->channels > 2) return 1;
  sbr_header_t h;
  sbrdec_init_header(&h, cfg->core_rate);
  h.amp_res = 1;
  h.start_freq = uint8_t(cfg->start_freq);
  h.stop_freq = uint8_t(cfg->stop_freq);
  h.xover_band = 0;
  h.freq_scale = uint8_t(cfg->freq_scale);
  h.alter_scale = uint8_t(cfg->alter_scale);
  h.noise_bands = uint8_t(cfg->noise_bands);
  h.limiter_bands = uint8_t(cfg->limiter_bands);
  h.limiter_gains = uint8_t(cfg->limiter_gains);
  h.interpol_freq = uint8_t(cfg->interpol_freq);
  h.smoothing_mode = 1;
  if (sbrdec_calc_tables(&h) != 0) return 1;
  s->cfg = *cfg;
  const bool band_change = std::memcmp(&s->hdr.freq, &h.freq, sizeof h.freq) != 0;
  s->hdr = h;
  const int32_t sbr_rate = 2 * cfg->core_rate;
  s->header_period = std::max(1, int(cfg->header_repeat_ms * 0.001 * sbr_rate / 2048));
  s->crossover_hz = (sbr_rate * h.freq.kx / 64 + 1) / 2;
  if (bandwidth != nullptr) *bandwidth = s->crossover_hz;
  for (auto& c : s->ch)
    sbrenc_trans_setup(&c.trans, sbr_rate, cfg->channels, cfg->bit_rate, cfg->std_bit_rate, h.freq.kx, h.freq.k2);
  if (band_change) {
    // New bands: nothing of the old frames can serve as a reference for time coding.
    s->header_counter = 0;
    for (auto& c : s->ch) {
      c.prev_env_res = 2;
      c.prev_noise_valid = 0;
      aacenc_sbr_mh_reset(&c.mh, h.freq.n_high);
    }
  }
  return 0;
}

int sbrenc_open(sbrenc_t* s, const sbrenc_config_t* cfg, int32_t* bandwidth) {
  if (s == nullptr || cfg == nullptr) return 1;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  if (sbrenc_reinit(s, cfg, bandwidth) != 0) return 1;
  s->n_ch = cfg->ps ? 1 : cfg->channels;
  s->qmf_ch = cfg->ps ? 2 : cfg->channels;
  for (auto& c : s->ch) {
    c.prev_env_res = 2;
    c.prev_noise_valid = 0;
    aacenc_sbr_mh_create(&c.mh, s->hdr.freq.n_high);
  }
  for (auto& st : s->grid) sbrenc_grid_init(&st);
  if (cfg->ps) psenc_init(&s->ps, cfg->ps_mode);
  s->header_counter = 0;
  return 0;
}

namespace {

// The SBR data element of the frame (bs_data_extra onwards) into b; coupled pairs share the
// left channel's grid and inverse filtering.
void write_element(sbrenc_bits_t* b, const sbrenc_t* s, const sbrenc_grid_t* gs, const chan_meas* m,
                   const chan_code* cc, bool coupled, psenc_t* ps) {
  const sbrenc_grid_t& g = gs[0];
  const sbr_freq_t& f = s->hdr.freq;
  sbrenc_put(b, 0, 1);  // bs_data_extra
  if (s->n_ch == 1) {
    write_grid(b, g);
    write_dtdf(b, g, cc[0]);
    write_invf(b, m[0], f.n_q);
    write_envelope(b, g, cc[0], s->ch[0].prev_env, s->ch[0].prev_env_res, f);
    write_noise(b, g, cc[0], s->ch[0].prev_noise, f.n_q);
    write_harmonics(b, m[0], f.n_high);
    write_extended(b, ps);
    return;
  }
  sbrenc_put(b, coupled, 1);
  write_grid(b, gs[0]);
  if (!coupled) write_grid(b, gs[1]);
  write_dtdf(b, gs[0], cc[0]);
  write_dtdf(b, gs[1], cc[1]);
  write_invf(b, m[0], f.n_q);
  if (!coupled) write_invf(b, m[1], f.n_q);
  if (coupled) {
    write_envelope(b, gs[0], cc[0], s->ch[0].prev_env, s->ch[0].prev_env_res, f);
    write_noise(b, gs[0], cc[0], s->ch[0].prev_noise, f.n_q);
    write_envelope(b, gs[1], cc[1], s->ch[1].prev_env, s->ch[1].prev_env_res, f);
    write_noise(b, gs[1], cc[1], s->ch[1].prev_noise, f.n_q);
  } else {
    for (int c = 0; c < 2; ++c) write_envelope(b, gs[c], cc[c], s->ch[c].prev_env, s->ch[c].prev_env_res, f);
    for (int c = 0; c < 2; ++c) write_noise(b, gs[c], cc[c], s->ch[c].prev_noise, f.n_q);
  }
  write_harmonics(b, m[0], f.n_high);
  write_harmonics(b, m[1], f.n_high);
  write_extended(b, nullptr);
}

void analyse_slots(sbrenc_t* s, const int16_t* input, int from, int to, int pos) {
  for (int c = 0; c < s->qmf_ch; ++c)
    for (int l = from; l < to; ++l)
      sbrenc_qmf_analysis(s->ch[c].delay, input + c + 128 * l, 2, s->ch[c].re[pos + l - from],
                          s->ch[c].im[pos + l - from]);
}

}  // namespace

int32_t sbrenc_encode_frame(sbrenc_t* s, const int16_t* input, uint8_t* out, int force_header) {
  const sbr_freq_t& f = s->hdr.freq;
  const bool header = s->header_counter == 0 || force_header != 0;
  s->header_counter = (s->header_counter + 1) % s->header_period;
  // The start of this input completes the look-ahead of the frame held from the last call,
  // which is the one coded now.
  analyse_slots(s, input, 0, sbrenc_ahead, sbrenc_slots);
  int32_t keep_re[sbrenc_ahead][64], keep_im[sbrenc_ahead][64];
  if (s->cfg.ps) {
    psenc_estimate(&s->ps, s->ch[0].re, s->ch[0].im, s->ch[1].re, s->ch[1].im);
    std::copy(&s->ch[0].re[sbrenc_slots][0], &s->ch[0].re[sbrenc_slots][0] + sbrenc_ahead * 64, &keep_re[0][0]);
    std::copy(&s->ch[0].im[sbrenc_slots][0], &s->ch[0].im[sbrenc_slots][0] + sbrenc_ahead * 64, &keep_im[0][0]);
    for (int l = 0; l < sbrenc_buf_slots; ++l)
      for (int k = 0; k < 64; ++k) {
        s->ch[0].re[l][k] = int32_t((int64_t(s->ch[0].re[l][k]) + s->ch[1].re[l][k]) >> 1);
        s->ch[0].im[l][k] = int32_t((int64_t(s->ch[0].im[l][k]) + s->ch[1].im[l][k]) >> 1);
      }
  }
  // Transients of the coded channels; a pair shares one grid. The detector's frame is the coded
  // frame's slots 4 to 19 (the first four were the last frame's), its positions the grid's.
  int transient[2] = {-1, -1};
  bool split[2] = {false, false};
  int64_t ahead[2][k_det_ahead];
  ahead_energies(s, input, f.k2, ahead);
  for (int c = 0; c < s->n_ch; ++c) {
    sbrenc_chan_t* ch = &s->ch[c];
    int64_t e[k_det_slots];
    slot_energies(ch, f.k2, ahead[c], e);
    const int p = sbrenc_transient_detect(&ch->trans, e, k_det_slots);
    // The short envelopes of an attack the last frame found cover the start of this one: the
    // rest of that attack, seen again here, is no new one.
    const bool covered = p >= 0 && p + 4 < s->grid[c].transient + 6 - sbr_time_slots;
    transient[c] = p >= 0 && !covered ? p + 4 : -1;
    if (p < 0) split[c] = wants_split(ch, f);
  }
  if (s->cfg.static_framing) transient[0] = transient[1] = -1;
  // Always-coupled pairs share one grid: the earlier transient of the two decides.
  const bool shared = s->n_ch == 2 && s->cfg.stereo_mode == 2;
  if (shared) {
    auto first = [](int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); };
    transient[0] = transient[1] = first(transient[0], transient[1]);
    split[0] = split[1] = split[0] || split[1];
  }
  sbrenc_grid_t g[2];
  for (int c = 0; c < s->n_ch; ++c)
    g[c] = sbrenc_make_grid(&s->grid[c], transient[c] >= 0 ? transient[c] - 4 : -1, split[c], s->cfg.allow_spread != 0);
  if (s->n_ch == 1) g[1] = g[0];
  chan_meas m[2];
  for (int c = 0; c < s->n_ch; ++c) {
    measure_channel(s, &s->ch[c], g[c], transient[c], &m[c]);
  }
  // Left/right, and for a pair in switching mode also coupled when both channels have the same
  // grid; the cheaper one is sent.
  chan_code lr[2], cp[2];
  for (int c = 0; c < s->n_ch; ++c) code_channel(s, &s->ch[c], g[c], m[c], nullptr, 0, header, &lr[c]);
  bool coupled = false;
  psenc_t* ps = s->cfg.ps ? &s->ps : nullptr;
  if (s->n_ch == 2 && s->cfg.stereo_mode == 3 && sbrenc_same_grid(g[0], g[1])) {
    code_channel(s, &s->ch[0], g[0], m[0], &m[1], 1, header, &cp[0]);
    code_channel(s, &s->ch[1], g[1], m[1], &m[0], 2, header, &cp[1]);
    sbrenc_bits_t count_lr{}, count_cp{};
    write_element(&count_lr, s, g, m, lr, false, nullptr);
    write_element(&count_cp, s, g, m, cp, true, nullptr);
    coupled = count_cp.pos < count_lr.pos;
  }
  const chan_code* cc = coupled ? cp : lr;
  // The payload: extension type (and CRC) first, header flag, the element, byte alignment.
  uint8_t buf[sbrenc_max_payload + 64] = {};
  sbrenc_bits_t b{buf, int32_t(sizeof buf * 8), 0};
  const bool crc = s->cfg.crc != 0;
  sbrenc_put(&b, 0, crc ? 14 : 4);
  sbrenc_put(&b, header, 1);
  if (header) write_header(&b, s->hdr);
  write_element(&b, s, g, m, cc, coupled, ps);
  sbrenc_put(&b, 0, (8 - b.pos % 8) % 8);
  const int32_t total = b.pos;
  int32_t len = total / 8;
  for (int c = 0; c < s->n_ch; ++c) commit_channel(&s->ch[c], g[c], cc[c], f);
  if (len > sbrenc_max_payload) {
    // Dropped: the core carries no SBR data this frame, so a decoder never sees these values
    // (nor the header, if this frame had it), and the next frame must not code differences to
    // them.
    len = 0;
    for (int c = 0; c < s->n_ch; ++c) {
      s->ch[c].prev_env_res = 2;
      s->ch[c].prev_noise_valid = 0;
    }
    if (header) s->header_counter = 0;
    if (ps != nullptr) ps->prev_valid = 0;
  } else {
    sbrenc_bits_t lead{buf, 16, 0};
    if (crc) {
      const uint32_t v = sbrenc_crc10(buf, 14, total - 14);
      sbrenc_put(&lead, k_ext_sbr_crc, 4);
      sbrenc_put(&lead, v, 10);
    } else {
      sbrenc_put(&lead, k_ext_sbr, 4);
    }
  }
  std::copy(buf, buf + len, out);
  // The look-ahead becomes the start of the next held frame; the rest of this input follows.
  if (s->cfg.ps) {
    std::copy(&keep_re[0][0], &keep_re[0][0] + sbrenc_ahead * 64, &s->ch[0].re[sbrenc_slots][0]);
    std::copy(&keep_im[0][0], &keep_im[0][0] + sbrenc_ahead * 64, &s->ch[0].im[sbrenc_slots][0]);
  }
  for (int c = 0; c < s->qmf_ch; ++c) {
    auto& ch = s->ch[c];
    std::copy(&ch.re[sbrenc_slots][0], &ch.re[sbrenc_slots][0] + sbrenc_ahead * 64, &ch.re[0][0]);
    std::copy(&ch.im[sbrenc_slots][0], &ch.im[sbrenc_slots][0] + sbrenc_ahead * 64, &ch.im[0][0]);
  }
  analyse_slots(s, input, sbrenc_ahead, sbrenc_slots, sbrenc_ahead);
  ++s->frames;
  return len;
}

}  // namespace codec
