// Synthesis filter bank: inverse MDCT (a DCT-IV through a half-size complex FFT), sine or KBD
// windowing for the four window sequences, and overlap-add with the previous frame.
//
// Level: spectral mantissas m with window exponent e mean m * 2^(e - 31) in the standard's
// units, where the standard's IMDCT (with its 2/N factor) yields 16-bit PCM units. The output
// has one bit of headroom: PCM value v is written as v * 2^15 (0x40000000 = full scale).
#include <array>
#include <cstring>

#include "src/codec/aacdec/aacdec_internal.h"
#include "src/codec/common/fft_q31.h"
#include "src/codec/common/fixed_q31.h"
#include "src/codec/common/vec_clones.h"
#include "src/codec/common/vec_q31.h"

namespace codec {

namespace {

std::array<int32_t, 1024> g_fft;   // complex scratch of the DCT-IV
std::array<int32_t, 2048> g_frame; // windowed samples of the current frame

inline int32_t neg_sat(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

// Sample j (0 .. 2m-1) of the IMDCT output from the DCT-IV output d (m values).
inline int32_t imdct_sample(const int32_t* d, int m, int j) {
  if (j < m / 2) return d[m / 2 + j];
  if (j < 3 * m / 2) return neg_sat(d[3 * m / 2 - 1 - j]);
  return neg_sat(d[j - 3 * m / 2]);
}

// A long block between two long blocks, in one pass: the 2048 IMDCT samples taken from the
// DCT-IV values where they are needed, brought to the output level by `lv`, windowed, and
// added to the overlap, whose place takes the right half. Same arithmetic as the general path.
template <typename Level>
[[gnu::always_inline]] inline void long_only(const int32_t* __restrict x, const int32_t* __restrict wl,
               const int32_t* __restrict wr, int32_t* __restrict ov, int32_t* __restrict out,
               int stride, Level lv) {
  auto win = [](int32_t y, int32_t w) { return int32_t((int64_t(y) * w) >> 31); };
  for (int n = 0; n < 512; ++n) {
    out[n * stride] = add_sat(ov[n], win(lv(x[512 + n]), wl[n]));
    ov[n] = win(neg_sat(lv(x[511 - n])), wr[1023 - n]);
  }
  for (int n = 512; n < 1024; ++n) {
    out[n * stride] = add_sat(ov[n], win(neg_sat(lv(x[1535 - n])), wl[n]));
    ov[n] = win(neg_sat(lv(x[n - 512])), wr[1023 - n]);
  }
}

// long_only with the level a right shift (or a saturating left shift), into consecutive
// output samples: the form the frame loop uses, in vector builds.
CODEC_VEC_CLONES void long_only_down(const int32_t* x, const int32_t* wl, const int32_t* wr, int32_t* ov,
                                     int32_t* out, int sh) {
  long_only(x, wl, wr, ov, out, 1, [sh](int32_t v) { return v >> sh; });
}
CODEC_VEC_CLONES void long_only_up(const int32_t* x, const int32_t* wl, const int32_t* wr, int32_t* ov,
                                   int32_t* out, int sh) {
  long_only(x, wl, wr, ov, out, 1, [sh](int32_t v) {
    const int32_t lim = v < 0 ? INT32_MIN : INT32_MAX;
    return norm32(v) < sh ? lim : int32_t(uint32_t(v) << sh);
  });
}

// The pre-rotation (re + j im) e^(-j a) of the DCT-IV of 2H values, halved so that no
// component can overflow, as a vector pass into two runs; then the FFT's first stage (which
// always halves, and whose halved sums cannot overflow): values k and k + H/2 are the
// neighbours at bit-reversed places. Returns the OR of the stored magnitudes.
template <int H>
CODEC_VEC_CLONES uint32_t pre_first_stage(const int32_t* __restrict x, int32_t* __restrict z, int up,
                                          const int32_t* __restrict pc, const int32_t* __restrict ps,
                                          const uint16_t* __restrict rev) {
  constexpr int m = 2 * H;
  int32_t xe[H], xo[H];
  for (int k = 0; k < H; ++k) {
    xe[k] = int32_t(uint32_t(x[2 * k]) << up);
    xo[k] = int32_t(uint32_t(x[m - 1 - 2 * k]) << up);
  }
  int32_t zr[H], zi[H];
  for (int k = 0; k < H; ++k) {
    const int64_t re = xe[k], im = xo[k];
    zr[k] = int32_t((((re * pc[k]) >> 1) + ((im * ps[k]) >> 1)) >> 31);
    zi[k] = int32_t((((im * pc[k]) >> 1) - ((re * ps[k]) >> 1)) >> 31);
  }
  uint32_t used = 0;
  for (int k = 0; k < H / 2; ++k) {
    const int32_t ar = zr[k], ai = zi[k], br = zr[k + H / 2], bi = zi[k + H / 2];
    const int32_t y0 = (ar >> 1) + (br >> 1), y1 = (ai >> 1) + (bi >> 1);
    const int32_t y2 = (ar >> 1) - (br >> 1), y3 = (ai >> 1) - (bi >> 1);
    int32_t* zk = z + 2 * rev[k];
    zk[0] = y0, zk[1] = y1, zk[2] = y2, zk[3] = y3;
    used |= uint32_t(y0 ^ (y0 >> 31)) | uint32_t(y1 ^ (y1 >> 31)) | uint32_t(y2 ^ (y2 >> 31)) |
            uint32_t(y3 ^ (y3 >> 31));
  }
  return used;
}

// The FFT's last stage (butterflies between n and n + H/2, twiddle e^(-j 2 pi n / H)) and the
// post-rotation of the DCT-IV of 2H values: the even outputs x[2n] and the mirrored odd ones
// x[2H - 1 - 2n] gathered in two runs first, then interleaved, so that both passes run as
// vector loops.
template <int H, bool kSat>
[[gnu::always_inline]] inline void last_stage_post_impl(const int32_t* __restrict z, int32_t* __restrict x, int sh,
                                                        const int32_t* __restrict qc, const int32_t* __restrict qs) {
  constexpr int step = (1 << fft_max_log2) / H;
  const int32_t* wc = fft_twiddle_cos();
  const int32_t* ws = fft_twiddle_sin();
  auto narrow = [](int64_t v) { return kSat ? sat32(v) : int32_t(v); };
  int32_t ev[H], od[H];
  auto post = [&](int n, int32_t zr0, int32_t zi0) {
    const int64_t zr = zr0, zi = zi0;
    ev[n] = int32_t((((zr * qc[n]) >> 1) + ((zi * qs[n]) >> 1)) >> 31);
    od[n] = neg_sat(int32_t((((zi * qc[n]) >> 1) - ((zr * qs[n]) >> 1)) >> 31));
  };
  // A whole number of vectors from n = 0; the butterfly of twiddle 1 is then redone exactly.
  for (int n = 0; n < H / 2; ++n) {
    const int32_t* a = z + 2 * n;
    const int32_t* b = a + H;
    const int64_t ar = a[0] >> sh, ai = a[1] >> sh, br = b[0] >> sh, bi = b[1] >> sh;
    // b * e^(-j 2 pi n / H)
    const int64_t pr = (br * wc[n * step] + bi * ws[n * step]) >> 31;
    const int64_t pi = (bi * wc[n * step] - br * ws[n * step]) >> 31;
    post(n, narrow(ar + pr), narrow(ai + pi));
    post(n + H / 2, narrow(ar - pr), narrow(ai - pi));
  }
  {
    const int64_t ar = z[0] >> sh, ai = z[1] >> sh, br = z[H] >> sh, bi = z[H + 1] >> sh;
    post(0, narrow(ar + br), narrow(ai + bi));
    post(H / 2, narrow(ar - br), narrow(ai - bi));
  }
  for (int j = 0; j < H; ++j) {
    x[2 * j] = ev[j];
    x[2 * j + 1] = od[H - 1 - j];
  }
}

template <int H, bool kSat>
CODEC_VEC_CLONES void last_stage_post(const int32_t* z, int32_t* x, int sh, const int32_t* qc, const int32_t* qs) {
  last_stage_post_impl<H, kSat>(z, x, sh, qc, qs);
}

}  // namespace

int aacdec_dct4(int32_t* x, int m) {
  const auto& t = aacdec_tables();
  const int h = m / 2;
  const int32_t *pc, *ps, *qc, *qs;
  if (m == 1024) {
    pc = t.rot_pre_long[0], ps = t.rot_pre_long[1], qc = t.rot_post_long[0], qs = t.rot_post_long[1];
  } else {
    pc = t.rot_pre_short[0], ps = t.rot_pre_short[1], qc = t.rot_post_short[0], qs = t.rot_post_short[1];
  }
  int32_t* __restrict z = g_fft.data();
  int log2h = 0;
  while ((1 << log2h) < h) ++log2h;
  const uint16_t* rev = fft_bitrev(log2h);
  // A quiet block (a short window below its group's exponent, or TNS headroom) is brought up
  // to full scale first, so that the transform keeps its 31-bit precision.
  int up = vec_headroom(x, m);
  if (up >= 31) up = 0;
  uint32_t used = m == 1024 ? pre_first_stage<512>(x, z, up, pc, ps, rev) : pre_first_stage<64>(x, z, up, pc, ps, rev);
  int exp = 2 + fft_cplx_q31_stages(z, log2h, fft_scale_cond, 2, log2h - 1, &used);
  // The last stage (butterflies between n and n + h/2) and the post-rotation in one pass.
  const bool halve = fft_stage_halves(fft_scale_cond, log2h, used);
  const bool sat = fft_stage_saturates(used, halve);
  const int sh = halve ? 1 : 0;
  exp += sh;
  if (m == 1024) {
    if (sat) last_stage_post<512, true>(z, x, sh, qc, qs);
    else last_stage_post<512, false>(z, x, sh, qc, qs);
  } else {
    if (sat) last_stage_post<64, true>(z, x, sh, qc, qs);
    else last_stage_post<64, false>(z, x, sh, qc, qs);
  }
  return exp + 1 - up;
}

void aacdec_synth_setup(aacdec_synth_t* s, int32_t* overlap) {
  s->prev_shape = 0;
  s->prev_seq = 0;
  s->overlap = overlap;
  std::memset(overlap, 0, sizeof(int32_t) * 1024);
}

void aacdec_synth(aacdec_synth_t* s, aacdec_chan_t* ch, int32_t* out, int stride) {
  const auto& t = aacdec_tables();
  const int seq = ch->ics.window_sequence;
  const int shape = ch->ics.window_shape;
  const int32_t* long_prev = s->prev_shape ? t.kbd_long : t.sine_long;
  const int32_t* long_cur = shape ? t.kbd_long : t.sine_long;
  const int32_t* short_prev = s->prev_shape ? t.kbd_short : t.sine_short;
  const int32_t* short_cur = shape ? t.kbd_short : t.sine_short;
  int32_t* z = g_frame.data();
  int32_t* x = ch->spec;

  if (seq == AACDEC_ONLY_LONG) {
    const int b = ch->win_exp[0] + aacdec_dct4(x, 1024) - 26;
    if (stride == 1) {
      if (b <= 0) long_only_down(x, long_prev, long_cur, s->overlap, out, -b > 31 ? 31 : -b);
      else long_only_up(x, long_prev, long_cur, s->overlap, out, b > 31 ? 31 : b);
    } else if (b <= 0) {
      const int sh = -b > 31 ? 31 : -b;
      long_only(x, long_prev, long_cur, s->overlap, out, stride, [sh](int32_t v) { return v >> sh; });
    } else {
      const int sh = b > 31 ? 31 : b;
      long_only(x, long_prev, long_cur, s->overlap, out, stride, [sh](int32_t v) {
        if (v == 0) return int32_t(0);
        if (norm32(v) < sh) return v < 0 ? INT32_MIN : INT32_MAX;
        return int32_t(uint32_t(v) << sh);
      });
    }
    s->prev_shape = uint8_t(shape);
    s->prev_seq = uint8_t(seq);
    return;
  }
  if (seq != AACDEC_EIGHT_SHORT) {
    const int b = ch->win_exp[0] + aacdec_dct4(x, 1024) - 26;
    // The 2048 IMDCT samples from the 1024 DCT-IV values (see imdct_sample), scaled to the
    // output level, then windowed. Window values below 1.0 keep every product inside 32 bits.
    auto level = [b](int32_t v) { return b <= 0 ? shr_clamp(v, -b) : shift_sat(v, b); };
    auto win = [](int32_t y, int32_t w) { return int32_t((int64_t(y) * w) >> 31); };
    const int32_t* wl = long_prev;
    for (int j = 0; j < 512; ++j) z[j] = level(x[512 + j]);
    for (int j = 512; j < 1536; ++j) z[j] = neg_sat(level(x[1535 - j]));
    for (int j = 1536; j < 2048; ++j) z[j] = neg_sat(level(x[j - 1536]));
    if (seq == AACDEC_LONG_STOP) {
      for (int j = 0; j < 448; ++j) z[j] = 0;
      for (int j = 448; j < 576; ++j) z[j] = win(z[j], short_prev[j - 448]);
    } else {
      for (int j = 0; j < 1024; ++j) z[j] = win(z[j], wl[j]);
    }
    int32_t* zr = z + 1024;
    if (seq == AACDEC_LONG_START) {
      for (int n = 448; n < 576; ++n) zr[n] = win(zr[n], short_cur[127 - (n - 448)]);
      for (int n = 576; n < 1024; ++n) zr[n] = 0;
    } else {
      for (int n = 0; n < 1024; ++n) zr[n] = win(zr[n], long_cur[1023 - n]);
    }
  } else {
    std::memset(z, 0, sizeof(int32_t) * 2048);
    for (int w = 0; w < 8; ++w) {
      int32_t* xw = x + 128 * w;
      const int b = ch->win_exp[w] + aacdec_dct4(xw, 128) - 23;
      const int32_t* rise = w == 0 ? short_prev : short_cur;
      int32_t* zw = z + 448 + 128 * w;
      for (int j = 0; j < 256; ++j) {
        int32_t y = shift_sat(imdct_sample(xw, 128, j), b);
        int32_t wv = j < 128 ? rise[j] : short_cur[255 - j];
        zw[j] = add_sat(zw[j], mul_q31(y, wv));
      }
    }
  }
  int32_t* ov = s->overlap;
  for (int n = 0; n < 1024; ++n) {
    out[n * stride] = add_sat(ov[n], z[n]);
    ov[n] = z[1024 + n];
  }
  s->prev_shape = uint8_t(shape);
  s->prev_seq = uint8_t(seq);
}

}  // namespace codec
