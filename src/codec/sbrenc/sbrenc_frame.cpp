// SBR encoder: open, and the frame: QMF analysis, parametric stereo, time grid, envelopes,
// tonality (inverse filtering and noise floor), delta coding and the payload with its fill
// element framing (extension type, optional CRC, byte alignment), delayed by one frame.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec_data.h"
#include "src/codec/sbrenc/sbrenc.h"

namespace codec {

namespace {

// Envelope energies of the analysis (units: (QMF value / 16)^2) above the standard's units,
// as a base-2 logarithm in Q16; settled against the decoders' reconstructed levels.
constexpr int32_t k_env_offset_q16 = 956826;
constexpr int k_ext_sbr = 13, k_ext_sbr_crc = 14;

// 65536 * log2(x) for x > 0.
int32_t ld16(uint64_t x) {
  if (x == 0) return INT32_MIN / 2;
  const int e = std::bit_width(x) - 1;
  uint64_t m = e >= 30 ? x >> (e - 30) : x << (30 - e);  // Q30 in [1, 2)
  int32_t r = e << 16;
  for (int i = 15; i >= 0; --i) {
    m = (m * m) >> 30;
    if (m >= (uint64_t(1) << 31)) {
      m >>= 1;
      r |= 1 << i;
    }
  }
  return r;
}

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

// One coded channel's frame.
struct chan_frame {
  int num_env;
  int amp_res;
  int n_env_bands;   // high resolution bands
  int n_q;
  int16_t env[2][sbr_max_bands];
  uint8_t df_env[2];
  int8_t noise[2][5];
  uint8_t df_noise[2];
  uint8_t invf[5];
};

// Order-one prediction gain of a QMF channel over the frame: rho^2 / (1 - rho^2) in Q16.
int32_t tonality_q16(const int32_t (*re)[64], const int32_t (*im)[64], int k) {
  int64_t r00 = 0, r11 = 0, cr = 0, ci = 0;
  for (int l = 1; l < sbrenc_slots; ++l) {
    const int64_t ar = re[l][k] >> 8, ai = im[l][k] >> 8;
    const int64_t br = re[l - 1][k] >> 8, bi = im[l - 1][k] >> 8;
    r00 += ar * ar + ai * ai;
    r11 += br * br + bi * bi;
    cr += ar * br + ai * bi;
    ci += ai * br - ar * bi;
  }
  if (r00 <= 0 || r11 <= 0) return 0;
  const int64_t mx = std::max({r00, r11, cr < 0 ? -cr : cr, ci < 0 ? -ci : ci});
  const int sh = std::max(0, int(std::bit_width(uint64_t(mx))) - 30);
  r00 >>= sh; r11 >>= sh; cr >>= sh; ci >>= sh;
  const uint64_t num = uint64_t(cr * cr) + uint64_t(ci * ci);
  const uint64_t den = uint64_t(r00) * uint64_t(r11);
  if ((den >> 30) == 0) return 0;
  const uint64_t rho2 = std::min<uint64_t>(num / (den >> 30), (uint64_t(1) << 30) - 1);  // Q30
  const uint64_t q = (rho2 << 16) / std::max<uint64_t>(1, (uint64_t(1) << 30) - rho2);
  return int32_t(std::min<uint64_t>(q, uint64_t(10000) << 16));
}

// 10 log10 of a Q16 value, in whole dB (3.0103 dB per octave).
int db_of_q16(int32_t q) {
  if (q <= 0) return -100;
  const int64_t l = ld16(uint64_t(q)) - (16 << 16);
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

void analyse_channel(sbrenc_t* s, sbrenc_chan_t* c, bool header, chan_frame* cf) {
  const sbr_freq_t& f = s->hdr.freq;
  // Time grid: one envelope, or two when the high band's energy changes strongly between the
  // halves of the frame.
  uint64_t half[2] = {0, 0};
  for (int l = 0; l < sbrenc_slots; ++l)
    for (int k = f.kx; k < f.k2; ++k) {
      const int64_t a = c->re[l][k] >> 4, b = c->im[l][k] >> 4;
      half[l / 16] += uint64_t(a * a + b * b) >> 8;
    }
  const bool split = half[0] > 8 * half[1] + 64 || half[1] > 8 * half[0] + 64;
  cf->num_env = split ? 2 : 1;
  cf->amp_res = cf->num_env == 1 ? 0 : s->hdr.amp_res;
  cf->n_env_bands = f.n_high;
  cf->n_q = f.n_q;
  const int a = cf->amp_res == 0 ? 2 : 1;
  const int max_v = cf->amp_res == 0 ? 127 : 63;
  for (int e = 0; e < cf->num_env; ++e) {
    const int l0 = e * sbrenc_slots / cf->num_env, l1 = (e + 1) * sbrenc_slots / cf->num_env;
    for (int i = 0; i < f.n_high; ++i) {
      uint64_t sum = 0;
      for (int l = l0; l < l1; ++l)
        for (int k = f.f_high[i]; k < f.f_high[i + 1]; ++k) {
          const int64_t x = c->re[l][k] >> 4, y = c->im[l][k] >> 4;
          sum += uint64_t(x * x + y * y);
        }
      const uint64_t mean = sum / uint64_t((l1 - l0) * (f.f_high[i + 1] - f.f_high[i]));
      int v = 0;
      if (mean > 0) {
        const int64_t l = int64_t(ld16(mean)) - k_env_offset_q16;
        v = int((a * l + 32768) >> 16);
      }
      cf->env[e][i] = int16_t(std::clamp(v, 0, max_v));
    }
  }
  // Tonality of the input high band and of what the decoder would transpose into it.
  int32_t q_orig[64] = {}, q_src[64] = {};
  for (int k = f.kx; k < f.k2; ++k) {
    q_orig[k] = tonality_q16(c->re, c->im, k);
    const int src = source_channel(f, k);
    q_src[k] = src >= 0 ? tonality_q16(c->re, c->im, src) : 0;
  }
  const int n_noise = cf->num_env == 1 ? 1 : 2;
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
    // Inverse filtering: the tonality regions of input and transposed band, with hysteresis.
    const int r_orig = region(db_of_q16(t_orig), k_orig_borders, c->invf_region_orig[b]);
    const int r_sbr = region(db_of_q16(t_src), k_sbr_borders, c->invf_region_sbr[b]);
    const uint64_t mean_en = uint64_t(en) / uint64_t(std::max(1, (k1 - k0) * sbrenc_slots)) * 64;
    const int e_db = mean_en == 0 ? -100
                                  : int(((int64_t(ld16(mean_en)) - k_env_offset_q16) * 197283) >> 32);
    const int r_en = region(e_db, k_energy_borders, 4);
    cf->invf[b] = uint8_t(std::max(0, k_invf_table[r_sbr * 5 + r_orig] + k_energy_comp[r_en]));
    c->invf_region_orig[b] = uint8_t(r_orig);
    c->invf_region_sbr[b] = uint8_t(r_sbr);
    // Noise floor: the share of noise the regenerated band needs next to its transposed part.
    if (t_orig >= 3 * 65536 || t_src > 2 * 65536) {
      t_orig = std::max(t_orig, 65536);
      t_src = std::max(t_src, 65536);
    } else {
      t_orig = t_src = 0x32cc0 << 5;  // 101.6 in Q16
    }
    int64_t ratio = std::max<int64_t>(65536, (int64_t(t_src) << 16) / t_orig / 4);
    if (cf->invf[b] != 3 || ratio <= 2 * 65536) ratio = 65536;
    const int64_t level = std::min<int64_t>(max_level_q16, ((ratio / 4) << 16) / t_orig);
    const int nv = level <= 0 ? 30 : int((6 * 65536 - (int64_t(ld16(uint64_t(level))) - (16 << 16)) + 32768) >> 16);
    for (int e = 0; e < n_noise; ++e) cf->noise[e][b] = int8_t(std::clamp(nv, 0, 30));
  }
  // Delta coding: per envelope the cheaper of frequency and time direction.
  const int tab_t = cf->amp_res == 0 ? SBR_T_ENV_1_5 : SBR_T_ENV_3_0;
  const int tab_f = cf->amp_res == 0 ? SBR_F_ENV_1_5 : SBR_F_ENV_3_0;
  const bool time_ok = !header && c->prev_env_res == 1 && c->prev_amp_res == cf->amp_res;
  const int n = f.n_high;
  for (int e = 0; e < cf->num_env; ++e) {
    const int16_t* prev = e == 0 ? c->prev_env : cf->env[e - 1];
    int16_t* v = cf->env[e];
    int bits_t = 10000;
    if (e > 0 || time_ok) {
      bits_t = 0;
      for (int i = 0; i < n; ++i) bits_t += huff_len(tab_t, v[i] - prev[i]);
    }
    int16_t fv[sbr_max_bands];
    fv[0] = v[0];
    int bits_f = cf->amp_res == 0 ? 7 : 6;
    const int lav = huff().lav[std::size_t(tab_f)];
    for (int i = 1; i < n; ++i) {
      const int d = std::clamp(v[i] - fv[i - 1], -lav, lav);
      fv[i] = int16_t(fv[i - 1] + d);
      bits_f += huff_len(tab_f, d);
    }
    if (bits_t < bits_f) {
      cf->df_env[e] = 1;
    } else {
      cf->df_env[e] = 0;
      std::copy(fv, fv + n, v);
    }
  }
  std::copy(cf->env[cf->num_env - 1], cf->env[cf->num_env - 1] + n, c->prev_env);
  c->prev_env_res = 1;
  c->prev_amp_res = uint8_t(cf->amp_res);
  const bool noise_time_ok = !header && c->prev_noise_valid;
  for (int e = 0; e < n_noise; ++e) {
    const int8_t* prev = e == 0 ? c->prev_noise : cf->noise[0];
    int bits_t = 10000;
    if (e > 0 || noise_time_ok) {
      bits_t = 0;
      for (int b = 0; b < f.n_q; ++b) bits_t += huff_len(SBR_T_NOISE_3_0, cf->noise[e][b] - prev[b]);
    }
    int bits_f = 5;
    for (int b = 1; b < f.n_q; ++b) bits_f += huff_len(SBR_F_ENV_3_0, cf->noise[e][b] - cf->noise[e][b - 1]);
    cf->df_noise[e] = bits_t < bits_f ? 1 : 0;
  }
  std::copy(cf->noise[n_noise - 1], cf->noise[n_noise - 1] + f.n_q, c->prev_noise);
  c->prev_noise_valid = 1;
}

void write_grid(sbrenc_bits_t* b, const chan_frame& cf) {
  sbrenc_put(b, SBR_FIXFIX, 2);
  sbrenc_put(b, cf.num_env == 1 ? 0 : 1, 2);
  sbrenc_put(b, 1, 1);  // high frequency resolution
}

void write_dtdf(sbrenc_bits_t* b, const chan_frame& cf) {
  for (int e = 0; e < cf.num_env; ++e) sbrenc_put(b, cf.df_env[e], 1);
  for (int e = 0; e < (cf.num_env == 1 ? 1 : 2); ++e) sbrenc_put(b, cf.df_noise[e], 1);
}

void write_invf(sbrenc_bits_t* b, const chan_frame& cf) {
  for (int i = 0; i < cf.n_q; ++i) sbrenc_put(b, cf.invf[i], 2);
}

void write_envelope(sbrenc_bits_t* b, const chan_frame& cf, const int16_t* prev_frame_env) {
  const int tab_t = cf.amp_res == 0 ? SBR_T_ENV_1_5 : SBR_T_ENV_3_0;
  const int tab_f = cf.amp_res == 0 ? SBR_F_ENV_1_5 : SBR_F_ENV_3_0;
  for (int e = 0; e < cf.num_env; ++e) {
    const int16_t* v = cf.env[e];
    if (cf.df_env[e] == 0) {
      sbrenc_put(b, uint32_t(v[0]), cf.amp_res == 0 ? 7 : 6);
      for (int i = 1; i < cf.n_env_bands; ++i) huff_put(b, tab_f, v[i] - v[i - 1]);
    } else {
      const int16_t* p = e == 0 ? prev_frame_env : cf.env[e - 1];
      for (int i = 0; i < cf.n_env_bands; ++i) huff_put(b, tab_t, v[i] - p[i]);
    }
  }
}

void write_noise(sbrenc_bits_t* b, const chan_frame& cf, const int8_t* prev_frame_noise) {
  for (int e = 0; e < (cf.num_env == 1 ? 1 : 2); ++e) {
    const int8_t* v = cf.noise[e];
    if (cf.df_noise[e] == 0) {
      sbrenc_put(b, uint32_t(v[0]), 5);
      for (int i = 1; i < cf.n_q; ++i) huff_put(b, SBR_F_ENV_3_0, v[i] - v[i - 1]);
    } else {
      const int8_t* p = e == 0 ? prev_frame_noise : cf.noise[0];
      for (int i = 0; i < cf.n_q; ++i) huff_put(b, SBR_T_NOISE_3_0, v[i] - p[i]);
    }
  }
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
  if (band_change) {
    // New bands: nothing of the old frames can serve as a reference for time coding.
    s->header_counter = 0;
    for (auto& c : s->ch) {
      c.prev_env_res = 2;
      c.prev_noise_valid = 0;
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
  }
  if (cfg->ps) psenc_init(&s->ps, cfg->ps_mode);
  s->header_counter = 0;
  return 0;
}

int32_t sbrenc_encode_frame(sbrenc_t* s, const int16_t* input, uint8_t* out, int force_header) {
  const bool header = s->header_counter == 0 || force_header != 0;
  s->header_counter = (s->header_counter + 1) % s->header_period;
  for (int c = 0; c < s->qmf_ch; ++c)
    for (int l = 0; l < sbrenc_slots; ++l)
      sbrenc_qmf_analysis(s->ch[c].delay, input + c + 128 * l, 2, s->ch[c].re[l], s->ch[c].im[l]);
  if (s->cfg.ps) {
    psenc_estimate(&s->ps, s->ch[0].re, s->ch[0].im, s->ch[1].re, s->ch[1].im);
    for (int l = 0; l < sbrenc_slots; ++l)
      for (int k = 0; k < 64; ++k) {
        s->ch[0].re[l][k] = int32_t((int64_t(s->ch[0].re[l][k]) + s->ch[1].re[l][k]) >> 1);
        s->ch[0].im[l][k] = int32_t((int64_t(s->ch[0].im[l][k]) + s->ch[1].im[l][k]) >> 1);
      }
  }
  chan_frame cf[2];
  int16_t prev_env[2][sbr_max_bands];
  int8_t prev_noise[2][5];
  for (int c = 0; c < s->n_ch; ++c) {
    std::copy(std::begin(s->ch[c].prev_env), std::end(s->ch[c].prev_env), prev_env[c]);
    std::copy(std::begin(s->ch[c].prev_noise), std::end(s->ch[c].prev_noise), prev_noise[c]);
    analyse_channel(s, &s->ch[c], header, &cf[c]);
  }
  // The payload: extension type (and CRC) first, header flag, the element, byte alignment.
  uint8_t buf[sbrenc_max_payload + 64] = {};
  sbrenc_bits_t b{buf, int32_t(sizeof buf * 8), 0};
  const bool crc = s->cfg.crc != 0;
  sbrenc_put(&b, 0, crc ? 14 : 4);
  sbrenc_put(&b, header, 1);
  if (header) write_header(&b, s->hdr);
  sbrenc_put(&b, 0, 1);  // bs_data_extra
  if (s->n_ch == 1) {
    write_grid(&b, cf[0]);
    write_dtdf(&b, cf[0]);
    write_invf(&b, cf[0]);
    write_envelope(&b, cf[0], prev_env[0]);
    write_noise(&b, cf[0], prev_noise[0]);
    sbrenc_put(&b, 0, 1);  // bs_add_harmonic_flag
    write_extended(&b, s->cfg.ps ? &s->ps : nullptr);
  } else {
    sbrenc_put(&b, 0, 1);  // bs_coupling
    for (int c = 0; c < 2; ++c) write_grid(&b, cf[c]);
    for (int c = 0; c < 2; ++c) write_dtdf(&b, cf[c]);
    for (int c = 0; c < 2; ++c) write_invf(&b, cf[c]);
    for (int c = 0; c < 2; ++c) write_envelope(&b, cf[c], prev_env[c]);
    for (int c = 0; c < 2; ++c) write_noise(&b, cf[c], prev_noise[c]);
    for (int c = 0; c < 2; ++c) sbrenc_put(&b, 0, 1);
    write_extended(&b, nullptr);
  }
  sbrenc_put(&b, 0, (8 - b.pos % 8) % 8);
  const int32_t total = b.pos;
  sbrenc_bits_t lead{buf, 16, 0};
  if (crc) {
    const uint32_t v = sbrenc_crc10(buf, 14, total - 14);
    sbrenc_put(&lead, k_ext_sbr_crc, 4);
    sbrenc_put(&lead, v, 10);
  } else {
    sbrenc_put(&lead, k_ext_sbr, 4);
  }
  int32_t len = total / 8;
  if (len > sbrenc_max_payload) len = 0;  // dropped: the core carries no SBR data this frame
  // The frame's payload leaves with the next frame; the first one leaves with both.
  if (s->frames == 0) {
    std::copy(buf, buf + len, s->held);
    s->held_len = len;
  }
  const int32_t out_len = s->held_len;
  std::copy(s->held, s->held + out_len, out);
  std::copy(buf, buf + len, s->held);
  s->held_len = len;
  ++s->frames;
  return out_len;
}

}  // namespace codec
