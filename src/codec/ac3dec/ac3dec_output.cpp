// Output stages of the AC-3 decoder: the mix matrix for the caller's output layout (A/52 7.8),
// the dynamic-range and dialogue-normalisation gain (7.7), mixing of each channel's transform
// output into the output buffers, and windowing with overlap-add (7.9.4.2).
#include <algorithm>

#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec::ac3 {

namespace {

enum role : int { kL, kC, kR, kS, kLs, kRs, kNone };
constexpr int kSlotOf[6] = {0, 1, 2, 3, 3, 4};
constexpr role kInRoles[8][5] = {
    {kNone, kNone, kNone, kNone, kNone}, {kC, kNone, kNone, kNone, kNone},
    {kL, kR, kNone, kNone, kNone},       {kL, kC, kR, kNone, kNone},
    {kL, kR, kS, kNone, kNone},          {kL, kC, kR, kS, kNone},
    {kL, kR, kLs, kRs, kNone},           {kL, kC, kR, kLs, kRs}};
// Roles present in each output mode (mode 0 is 2/0 Lt/Rt).
constexpr bool kOutHas[8][6] = {
    {1, 0, 1, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {1, 0, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0},
    {1, 0, 1, 1, 0, 0}, {1, 1, 1, 1, 0, 0}, {1, 0, 1, 0, 1, 1}, {1, 1, 1, 0, 1, 1}};

constexpr int32_t kM3dB = 0x5A82799A;  // -3 dB
constexpr int32_t kOne = 0x7FFFFFFF;
constexpr int32_t kHalf = 0x40000000;

// Annex D mix levels by 3-bit code (+3 dB .. -inf), Q31 where below 1.0; codes 0..2 are
// clamped to unity (the matrix keeps coefficients at or below 1.0).
constexpr int32_t kAnnexD[8] = {kOne, kOne, kOne, 0x6BA27E65, kM3dB, 0x4C1BF829, kHalf, 0};

void build_matrix(decoder* d) {
  for (auto& row : d->mix) row.fill(0);
  const bsi_t& b = d->bsi;
  if (d->user_mix) {
    for (int s = 0; s < 6; ++s)
      for (int c = 0; c < 6; ++c) d->mix[std::size_t(s)][std::size_t(c)] = d->user_mix[6 * s + c];
    return;
  }
  const int om = d->out_mode;
  const bool* has = kOutHas[om];
  if (b.lfeon && d->out_lfe) d->mix[5][5] = kOne;
  if (b.acmod == 0) {
    // Dual mono by the caller's choice.
    const int opt = d->dual_mode;
    if (om == 1) {
      if (opt == 1) d->mix[1][0] = kOne;
      else if (opt == 2) d->mix[1][1] = kOne;
      else d->mix[1][0] = d->mix[1][1] = kHalf;
    } else {
      const int sl = 0, sr = 2;
      if (opt == 0) {
        d->mix[sl][0] = kOne;
        d->mix[sr][1] = kOne;
      } else if (opt == 1) {
        d->mix[sl][0] = d->mix[sr][0] = kHalf;
      } else if (opt == 2) {
        d->mix[sl][1] = d->mix[sr][1] = kHalf;
      } else {
        d->mix[sl][0] = d->mix[sr][0] = d->mix[sl][1] = d->mix[sr][1] = kHalf;
      }
    }
    return;
  }
  const bool ltrt = om == 0 || d->dmx_mode == 1 || (d->dmx_mode == 0 && b.acmod == 2 && b.dsurmod == 2);
  int32_t cmix = tab().cmix[std::size_t(b.cmixlev)], smix = tab().smix[std::size_t(b.surmixlev)];
  if (b.bsid == 6 && b.xbsi1e) {
    cmix = kAnnexD[ltrt ? b.ltrtcmixlev : b.lorocmixlev];
    smix = kAnnexD[std::max(3, ltrt ? b.ltrtsurmixlev : b.lorosurmixlev)];
  }
  auto put = [&](int role_out, int in, int32_t v) { d->mix[std::size_t(kSlotOf[role_out])][std::size_t(in)] = v; };
  for (int in = 0; in < b.nfchans; ++in) {
    const role ro = kInRoles[b.acmod][in];
    if (ro != kS && has[ro]) {
      put(ro, in, kOne);
      continue;
    }
    if (ro == kS && has[kS]) {
      put(kS, in, kOne);
      continue;
    }
    switch (ro) {
      case kC:
        put(kL, in, ltrt ? kM3dB : cmix);
        put(kR, in, ltrt ? kM3dB : cmix);
        break;
      case kL:
      case kR:
        put(kC, in, kM3dB);
        break;
      case kS:
        if (has[kLs]) {
          put(kLs, in, kM3dB);
          put(kRs, in, kM3dB);
        } else if (has[kL]) {
          put(kL, in, ltrt ? -kM3dB : mul_q31(smix, kM3dB));
          put(kR, in, ltrt ? kM3dB : mul_q31(smix, kM3dB));
        } else {
          put(kC, in, mul_q31(smix, kM3dB));
        }
        break;
      case kLs:
      case kRs:
        if (has[kS]) {
          put(kS, in, kM3dB);
        } else if (has[kL]) {
          if (ltrt) {
            put(kL, in, -kM3dB);
            put(kR, in, kM3dB);
          } else {
            put(ro == kLs ? kL : kR, in, smix);
          }
        } else {
          put(kC, in, mul_q31(smix, kM3dB));
        }
        break;
      default:
        break;
    }
  }
}

// True when some output row can sum to more than 1.0 (the downmix can overload).
bool can_overload(const decoder* d) {
  for (const auto& row : d->mix) {
    int64_t s = 0;
    for (int32_t v : row) s += v < 0 ? -int64_t(v) : v;
    if (s > int64_t(kOne) + 8) return true;
  }
  return d->bsi.karaoke;
}

}  // namespace

// The matrix, and whether it can overload, once per block (every channel's gain asks).
void build_mix(decoder* d) {
  build_matrix(d);
  d->mix_overload = can_overload(d);
}

namespace {

// log2 of a dynamic-range word's gain in Q16.
int32_t dynrng_log2(int code) {
  const int x = (code >> 5) >= 4 ? (code >> 5) - 8 : (code >> 5);
  return x * 65536 + tab().dyn_log2[std::size_t(code & 31)];
}
int32_t compr_log2(int code) {
  const int x = (code >> 4) >= 8 ? (code >> 4) - 16 : (code >> 4);
  return x * 65536 + tab().compr_log2[std::size_t(code & 15)];
}

constexpr int32_t kRfOffset = 119742;  // 11 dB in Q16 of log2 (11 / 6.0206)

// The gain of one channel as a Q31 mantissa and a left shift.
void channel_gain(const decoder* d, int in, int32_t* mant, int* shift) {
  const bsi_t& b = d->bsi;
  const bool second = b.acmod == 0 && in == 1;
  const int dyn = second ? d->dynrng2 : d->dynrng;
  const bool has_compr = second ? b.compr2e : b.compre;
  const int compr = second ? b.compr2 : b.compr;
  const bool overload = d->mix_overload;
  int32_t l = 0;
  switch (d->drc_mode) {
    case 0:
    case 1:
    case 2: {
      const int32_t v = dynrng_log2(dyn);
      if (v < 0)
        l = (d->drc_mode == 2 && overload) ? v : int32_t((int64_t(v) * d->cut) >> 31);
      else
        l = int32_t((int64_t(v) * d->boost) >> 31);
      if (overload && d->drc_mode != 2) l -= kRfOffset;
      break;
    }
    default:
      l = has_compr ? compr_log2(compr) : dynrng_log2(dyn) - (overload ? kRfOffset : 0);
      break;
  }
  if (d->drc_mode >= 1) {
    const int dn = (second ? b.dialnorm2 : b.dialnorm) == 0 ? 31 : (second ? b.dialnorm2 : b.dialnorm);
    l -= int32_t((int64_t(31 - dn) * 65536) / 6);
  }
  const int e = l >> 16;                                        // floor
  const int32_t frac = tab().exp2_frac[std::size_t((l >> 8) & 255)];  // Q30, 1..2
  int32_t m = frac;                                              // as Q31 it is half the gain
  if (d->gain != 0x7FFFFFFF) m = mul_q31(m, int32_t(d->gain));
  *mant = m;
  *shift = e + 1;
}

// The plain-shift forms of the mix; the buffers never overlap, and saying so lets them vectorise.
[[gnu::noinline]] void shift_right(int32_t* __restrict out, const int32_t* __restrict in, int rs) {
  for (int i = 0; i < 256; ++i) out[i] = in[i] >> rs;
}
[[gnu::noinline]] void shift_left(int32_t* __restrict out, const int32_t* __restrict in, int ls) {
  for (int i = 0; i < 256; ++i) out[i] = int32_t(uint32_t(in[i]) << ls);
}
// Bits of the largest magnitude among 256 words (as the OR of their magnitudes).
uint32_t magnitude_bits(const int32_t* in, int n = 256) {
  uint32_t mag = 0;
  for (int i = 0; i < n; ++i) mag |= uint32_t(in[i] ^ (in[i] >> 31));
  return mag;
}

}  // namespace

// Adds one channel's transform output (true value = y * 2^e) into the output buffers.
void mix_channel(decoder* d, int in, const int32_t* y, int e) {
  int32_t gm;
  int gs;
  channel_gain(d, in, &gm, &gs);
  for (int s = 0; s < 6; ++s) {
    const int32_t m = d->mix[std::size_t(s)][std::size_t(in)];
    if (!m) continue;
    // A unity mix level leaves the gain as it is (rather than scaled by 1 - 2^-31), so that a
    // plain gain stays a power of two and the mix a shift.
    const int32_t coef = m == kOne ? gm : mul_q31(m, gm);
    // Buffer units: twice the transform output (A/52 doubles at the overlap-add).
    const int sh = 31 - (gs + e + 1);
    int32_t* dst = d->dec[std::size_t(s)].data();
    const bool first = !d->dec_used[std::size_t(s)];
    d->dec_used[std::size_t(s)] = true;
    if (coef > 0 && !(coef & (coef - 1)) && sh < 63) {
      const int p = 31 - __builtin_clz(uint32_t(coef));
      if (sh >= p) {
        const int rs = std::min(sh - p, 31);
        if (first)
          shift_right(dst, y, rs);
        else
          for (int i = 0; i < 256; ++i) dst[i] = add_sat(dst[i], y[i] >> rs);
        continue;
      }
      // A left shift: exact when no sample can reach past 32 bits, else saturated.
      const int ls = p - sh;
      if (ls < 31 && first && (magnitude_bits(y) >> (30 - ls)) == 0) {
        shift_left(dst, y, ls);
        continue;
      }
    }
    if (sh >= 63) {
      if (first) std::fill(dst, dst + 256, 0);
    } else if (sh >= 0) {
      if (first)
        for (int i = 0; i < 256; ++i) dst[i] = sat32((int64_t(y[i]) * coef) >> sh);
      else
        for (int i = 0; i < 256; ++i) dst[i] = sat32(int64_t(dst[i]) + ((int64_t(y[i]) * coef) >> sh));
    } else {
      const int ls = std::min(-sh, 31);
      for (int i = 0; i < 256; ++i) {
        const int32_t v = sat32((int64_t(y[i]) * coef) << ls);
        dst[i] = first ? v : add_sat(dst[i], v);
      }
    }
  }
}

namespace {

// First half of this block against the window's rising half, plus the previous block's second
// half against its falling half (quarters A B now, C D kept from before). The caller's buffer
// is apart from the decoder's; saying so spares a reload after every store.
// Saturating only where a sum can pass 32 bits: with every input below 2^30 in magnitude, no
// output can (the two window halves' squares sum to one, so each output is at most sqrt 2 times
// the larger input), and the plain form gives the same words.
template <bool Saturate>
[[gnu::noinline]] void window_block(int32_t* __restrict o, const int32_t* __restrict q,
                                    const int32_t* __restrict ov, const int32_t* __restrict w) {
  auto put = [&](int i, int64_t cur, int64_t prev) {
    const int64_t v = (cur * w[i] + prev * w[255 - i]) >> 31;
    o[i] = Saturate ? sat32(v) : int32_t(v);
  };
  for (int n = 0; n < 64; ++n) {
    put(2 * n, -int64_t(q[64 + n]), -int64_t(ov[n]));
    put(2 * n + 1, q[63 - n], ov[127 - n]);
    put(128 + 2 * n, -int64_t(q[n]), ov[64 + n]);
    put(129 + 2 * n, q[127 - n], -int64_t(ov[63 - n]));
  }
}

}  // namespace

void window_output(decoder* d, int32_t* const* out) {
  const tables& t = tab();
  static constexpr uint8_t kSlots[8] = {0x05, 0x02, 0x05, 0x07, 0x0d, 0x0f, 0x1d, 0x1f};
  uint8_t slots = kSlots[d->out_mode];
  if (d->out_lfe) slots |= 0x20;
  for (int s = 0; s < 6; ++s) {
    if (!(slots & (1 << s))) continue;
    int32_t* q = d->dec[std::size_t(s)].data();
    int32_t* ov = d->overlap[std::size_t(s)].data();
    int32_t* o = out[s];
    if (o) {
      if (((magnitude_bits(q) | magnitude_bits(ov, 128)) >> 30) == 0)
        window_block<false>(o, q, ov, t.window.data());
      else
        window_block<true>(o, q, ov, t.window.data());
    }
    std::copy(q + 128, q + 256, ov);
  }
}

}  // namespace codec::ac3
