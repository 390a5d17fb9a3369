// Bit allocation of the AC-3 encoder: the A/52 parametric masking curve once per exponent set,
// one SNR offset for the whole frame found by a bounded search so that the frame and its 5/8
// point fit, then the spare bits spread into the blocks' skip fields.
#include <algorithm>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Entries 1, 2 and 4 price a whole group of three, three and two mantissas; the others price one
// mantissa. Those three counts must become group counts before multiplying.
constexpr int kGroupBits[16] = {0, 5, 7, 3, 7, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
constexpr int kSkipMax = 511;  // the skip length field has 9 bits

// Adds two log-scale levels: the larger plus a correction looked up by half their distance. Levels
// 72 apart use entry 36, and distances from 510 up share entry 255.
int16_t logadd(int a, int b) {
  const tables& t = tab();
  const int c = a - b;
  const int addr = std::min((c < 0 ? -c : c) >> 1, 255);
  return int16_t((c >= 0 ? a : b) + t.latab[std::size_t(addr)]);
}

// Running compensation that the caller passes back in from bin to bin. Below bin 20 only a rise of
// exactly 256, two exponent steps, sets it, and a fall takes off 64.
int lowcomp(int a, int b0, int b1, int bin) {
  if (bin < 7) {
    if (b0 + 256 == b1) a = 384;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else if (bin < 20) {
    if (b0 + 256 == b1) a = 320;
    else if (b0 > b1) a = std::max(0, a - 64);
  } else {
    a = std::max(0, a - 128);
  }
  return a;
}

}  // namespace

// psd, band integration, excitation and masking curve of A/52 for bins start..end-1.
int ac3enc_calc_mask(const int16_t* exps, int16_t* psd, int16_t* mask, int start, int end, int fgain,
                     int sdecay, int fdecay, int sgain, int dbknee, int fscod) {
  const tables& t = tab();
  std::array<int, kBands> bndpsd{}, excite{};
  // One exponent step is 128, so exponent 0 gives 3072 and exponent 24 gives 0.
  for (int i = start; i < end; ++i) psd[i] = int16_t(3072 - (exps[i] << 7));
  int j = start, k = t.masktab[std::size_t(start)], lastbin = 0;
  // Each band's first psd is read before any bound check, so start must be below end.
  do {
    lastbin = std::min<int>(t.bndtab[std::size_t(k)] + t.bndsz[std::size_t(k)], end);
    int v = psd[j++];
    for (; j < lastbin; ++j) v = logadd(v, psd[j]);
    bndpsd[std::size_t(k)] = v;
    ++k;
  } while (end > lastbin && k < kBands);
  const int bndstrt = t.masktab[std::size_t(start)];
  const int bndend = t.masktab[std::size_t(end - 1)] + 1;
  int begin = bndstrt, fastleak = 0, slowleak = 0;
  if (bndstrt == 0) {
    int lc = lowcomp(0, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lc;
    lc = lowcomp(lc, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lc;
    begin = 7;
    for (int bin = 2; bin < 7; ++bin) {
      // With exactly seven bands, bin 6 has no next band to compare with, so the compensation
      // stays as it was.
      if (bndend != 7 || bin != 6) lc = lowcomp(lc, bndpsd[std::size_t(bin)], bndpsd[std::size_t(bin + 1)], bin);
      fastleak = bndpsd[std::size_t(bin)] - fgain;
      slowleak = bndpsd[std::size_t(bin)] - sgain;
      excite[std::size_t(bin)] = fastleak - lc;
      if (bndend != 7 || bin != 6) {
        // While the bands keep falling, excitation follows each band alone. The first one that
        // does not fall hands over to the decaying leaks from the next bin on.
        if (bndpsd[std::size_t(bin)] <= bndpsd[std::size_t(bin + 1)]) {
          begin = bin + 1;
          break;
        }
      }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
      if (bndend != 7 || bin != 6) lc = lowcomp(lc, bndpsd[std::size_t(bin)], bndpsd[std::size_t(bin + 1)], bin);
      fastleak = std::max(fastleak - fdecay, bndpsd[std::size_t(bin)] - fgain);
      slowleak = std::max(slowleak - sdecay, bndpsd[std::size_t(bin)] - sgain);
      // Compensation lowers only the fast leak, so the slow leak still bounds the excitation from
      // below.
      excite[std::size_t(bin)] = std::max(fastleak - lc, slowleak);
    }
    begin = 22;
  }
  for (int bin = begin; bin < bndend; ++bin) {
    fastleak = std::max(fastleak - fdecay, bndpsd[std::size_t(bin)] - fgain);
    slowleak = std::max(slowleak - sdecay, bndpsd[std::size_t(bin)] - sgain);
    excite[std::size_t(bin)] = std::max(fastleak, slowleak);
  }
  for (int bin = bndstrt; bin < bndend; ++bin) {
    int ex = excite[std::size_t(bin)];
    // A band under the knee has its mask raised by a quarter of the distance: 400 below adds 100.
    if (bndpsd[std::size_t(bin)] < dbknee) ex += (dbknee - bndpsd[std::size_t(bin)]) >> 2;
    mask[bin] = int16_t(std::max<int>(ex, t.hth[std::size_t(bin)][std::size_t(fscod)]));
  }
  return bndend;
}

void baie() {
  state& s = st();
  for (int b = 0; b < kBlocks; ++b) {
    for (int c = 0; c < kMaxCh; ++c) {
      // Code and bin count must agree, the count being 73 + 3 * code: bw_value 10 gives code 40
      // and 193 bins.
      s.chbwcod[std::size_t(b)][std::size_t(c)] = int16_t(4 * s.bw_value);
      s.endmant[std::size_t(b)][std::size_t(c)] = int16_t(73 + 12 * s.bw_value);
      s.fgaincod[std::size_t(b)][std::size_t(c)] = 4;
    }
    s.baie[std::size_t(b)] = int16_t(b == 0);
    s.snroffste[std::size_t(b)] = int16_t(b == 0);
    // ac3enc_calc_masks raises this flag for later blocks, so running this function after it would
    // lose those marks.
    s.bitalloc_new[std::size_t(b)] = int16_t(b == 0);
  }
  s.sdcycod = 2;
  s.fdcycod = 1;
  s.sgaincod = 1;
  s.floorcod = 7;
  s.nrematbnds = 4;
}

// Needs the sets and map built by dfpe. Masks are kept per set and do not depend on the SNR
// offset, so the search can try offsets without recomputing them.
void ac3enc_calc_masks() {
  state& s = st();
  const tables& t = tab();
  for (int b = 0; b < kBlocks; ++b)
    for (int c = 0; c < s.nfchans; ++c) {
      if (s.chexpstr[std::size_t(b)][std::size_t(c)] == 0) continue;
      s.bitalloc_new[std::size_t(b)] = 1;
      const int set = s.exp_map[std::size_t(b)][std::size_t(c)];
      s.bndend[std::size_t(set)] = int16_t(ac3enc_calc_mask(
          s.expbuf[std::size_t(set)].data(), s.psd[std::size_t(set)].data(), s.mask[std::size_t(set)].data(), 0,
          std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 1, kCoded), t.fastgain[std::size_t(s.fgaincod[std::size_t(b)][std::size_t(c)])],
          t.slowdec[std::size_t(s.sdcycod)], t.fastdec[std::size_t(s.fdcycod)], t.slowgain[std::size_t(s.sgaincod)],
          t.dbpbtab[2], s.fscod));
    }
}

void gba_calc_bap(uint8_t* bap, const int16_t* mask, const int16_t* psd, int snroffset, int floor, bool all_zero,
                  std::array<int, 16>& hist, int start, int end) {
  const tables& t = tab();
  // Zero pointers cost no bits, so hist is left as it is.
  if (all_zero) {
    std::fill(bap + start, bap + end, uint8_t(0));
    return;
  }
  // Four interleaved counts, so that runs of equal pointers do not wait on one counter.
  std::array<std::array<uint16_t, 16>, 4> h{};
  const uint8_t* baptab = t.baptab.data();
  int i = start, j = t.masktab[std::size_t(start)], lastbin = 0;
  do {
    lastbin = std::min<int>(t.bndtab[std::size_t(j)] + t.bndsz[std::size_t(j)], end);
    int m = mask[j] - snroffset - floor;
    if (m > 0x1fe0) {
      ac3enc_error("gba_subs: mask exceeded 0x1fe0", 1);
      return;
    }
    // Rounds down to a multiple of 32 before the floor is added back: 1000 becomes 992, and with
    // floor 0 a psd of 2560 then gives address 49.
    m = (std::max(m, 0) & 0x1fe0) + floor;
    for (; i < lastbin; ++i) {
      const int addr = std::clamp((psd[i] - m) >> 5, 0, 63);
      const uint8_t v = baptab[addr];
      bap[i] = v;
      ++h[std::size_t(i & 3)][v];
    }
    ++j;
  } while (end > lastbin && j < kBands);
  for (int v = 0; v < 16; ++v) hist[std::size_t(v)] += h[0][std::size_t(v)] + h[1][std::size_t(v)] + h[2][std::size_t(v)] + h[3][std::size_t(v)];
}

// Splits the offset into coarse steps of 16 and a remainder, counted from -240: -48 becomes 12 and
// 0, which ac3enc_get_snroffset turns back into -48.
void ac3enc_set_snroffset(int s_) {
  state& s = st();
  for (int b = 0; b < kBlocks; ++b) {
    s.csnroffst[std::size_t(b)] = int16_t((s_ + 240) / 16);
    for (int c = 0; c < kMaxCh; ++c) s.fsnroffst[std::size_t(b)][std::size_t(c)] = int16_t((s_ + 240) % 16);
  }
}

int ac3enc_get_snroffset(int csnr, int fsnr) { return (csnr - 15) * 16 + fsnr; }

// Returns the tightest margin after filling the skip fields; a negative result means the frame or
// its 5/8 point does not fit. A negative r clears the skip state and is passed through.
int32_t ac3enc_alloc_skip(int32_t r) {
  state& s = st();
  if (r < 0) {
    s.skiple.fill(0);
    s.skipl.fill(0);
    s.skipbits.fill(0);
    s.leftover_bits = 0;
    return r;
  }
  // Fixed-point division by 6 that truncates: 12288 gives 2047, which leaves a remainder of 6, so
  // the next line corrects it to 2048.
  int32_t share = int32_t((int64_t(0x15555555) * s.frame_bits) >> 31);
  if (s.frame_bits - 6 * share > 2) ++share;
  int32_t left = r, used = s.hdrbits;
  for (int b = 0; b < kBlocks; ++b) {
    used += s.fixedbits[std::size_t(b)] + s.mantbits[std::size_t(b)];
    // The target is cumulative, so room one block could not use passes on to the next.
    const int32_t spare = std::min((b + 1) * share - used, left);
    if (spare < 9) {
      s.skiple[std::size_t(b)] = 0;
      s.skipl[std::size_t(b)] = 0;
      s.skipbits[std::size_t(b)] = 0;
      continue;
    }
    // Nine bits pay for the length field and the rest goes in whole bytes: 30 spare bits give
    // length 2 and use 25.
    const int len = std::min((spare - 9) / 8, kSkipMax);
    s.skiple[std::size_t(b)] = 1;
    s.skipl[std::size_t(b)] = int16_t(len);
    s.skipbits[std::size_t(b)] = 8 * len + 9;
    used += s.skipbits[std::size_t(b)];
    left -= s.skipbits[std::size_t(b)];
  }
  s.leftover_bits = left;
  const int32_t first = s.bits_5_8 - (s.hdrbits + s.fixedbits[0] + s.skipbits[0] + s.mantbits[0] +
                                      s.fixedbits[1] + s.skipbits[1] + s.mantbits[1]);
  const int32_t last = s.bits_3_8 - s.mantbits[5] - s.leftover_bits - 18;
  return std::min({r, first, last});
}

int32_t ac3enc_count_mant_bits() {
  state& s = st();
  const tables& t = tab();
  int32_t remaining = s.mant_budget;
  const int floor = t.floortab[std::size_t(s.floorcod)];
  for (int b = 0; b < kBlocks; ++b) {
    // Without new exponents in a block, its sets and offsets equal those of the block before, and
    // so does its cost.
    if (!s.bitalloc_new[std::size_t(b)] && b > 0) {
      s.mantbits[std::size_t(b)] = s.mantbits[std::size_t(b - 1)];
    } else {
      std::array<int, 16> hist{};
      bool all_zero = s.csnroffst[std::size_t(b)] == 0;
      for (int c = 0; c < s.nfchans; ++c) all_zero = all_zero && s.fsnroffst[std::size_t(b)][std::size_t(c)] == 0;
      for (int c = 0; c < s.nfchans; ++c) {
        const int set = s.exp_map[std::size_t(b)][std::size_t(c)];
        const int snr = ac3enc_get_snroffset(s.csnroffst[std::size_t(b)], s.fsnroffst[std::size_t(b)][std::size_t(c)]) * 4;
        gba_calc_bap(s.bap[std::size_t(set)].data(), s.mask[std::size_t(set)].data(), s.psd[std::size_t(set)].data(),
                     snr, floor, all_zero, hist, 0, std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 1, kCoded));
        if (s.failed) return -1;
      }
      // Groups run across the channels of a block, so the joint count is rounded up once: seven
      // pointers of 1 make three groups, 15 bits.
      hist[1] = (hist[1] + 2) / 3;
      hist[2] = (hist[2] + 2) / 3;
      hist[4] = (hist[4] + 1) / 2;
      int32_t bits = 0;
      for (int v = 1; v < 16; ++v) bits += hist[std::size_t(v)] * kGroupBits[v];
      s.mantbits[std::size_t(b)] = bits;
    }
    remaining -= s.mantbits[std::size_t(b)];
    if (remaining < 0) return remaining;
  }
  return ac3enc_alloc_skip(remaining);
}

// The search may end on a trial that did not fit, so the chosen offset is run again to leave
// pointers, counts and skip fields that match it.
void gbita_e(int s_) {
  ac3enc_set_snroffset(s_);
  if (ac3enc_count_mant_bits() < 0) ac3enc_error("gbita_e: incorrect last snr offset", 1);
}

int ac3enc_snr_search() {
  ac3enc_set_snroffset(-48);
  bool found = ac3enc_count_mant_bits() >= 0;
  if (st().failed) return 0;
  int best = -48, low, high, next;
  if (found) {
    low = -48;
    high = 784;
    next = 16;
  } else {
    low = -240;
    high = -48;
    next = -112;
  }
  // low moves to offsets that fit and high to those that do not. If all seven trials fail, the
  // last is -238 and found stays false.
  for (int trial = 0; trial < 7; ++trial) {
    ac3enc_set_snroffset(next);
    if (ac3enc_count_mant_bits() >= 0) {
      low = next;
      best = next;
      found = true;
    } else {
      high = next;
    }
    if (st().failed) return 0;
    if (high - low == 1) {
      gbita_e(best);
      return 1;
    }
    int mid = (high + low) / 2;
    // Steps are limited to 64: after a fit at 16 the midpoint 400 is cut to 80.
    mid = std::clamp(mid, next - 64, next + 64);
    if (mid <= low) mid = low + 1;
    if (mid >= high) mid = high - 1;
    next = mid;
  }
  if (found) gbita_e(best);
  return found ? 1 : 0;
}

void ac3enc_zero_bitalloc() {
  state& s = st();
  s.mantbits.fill(0);
  s.csnroffst.fill(0);
  for (auto& r : s.fsnroffst) r.fill(0);
  for (auto& r : s.bap) r.fill(0);
}

void ac3enc_bitalloc_frame() {
  state& s = st();
  const int found = ac3enc_snr_search();
  if (s.failed) return;
  if (!found) ac3enc_zero_bitalloc();
  // After a failed search the mantissa counts are zero, so the whole budget is offered to the skip
  // fields. After a successful one this repeats the same result.
  int32_t r = s.mant_budget;
  for (int b = 0; b < kBlocks; ++b) r -= s.mantbits[std::size_t(b)];
  ac3enc_alloc_skip(r);
}

}  // namespace codec::ac3e
