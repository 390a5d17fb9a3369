// The AC-3 decoder's per-channel stages: the bit reader with an end, exponent decoding, delta
// bit allocation, the parametric bit allocation of A/52 7.2 with mantissa unpacking and
// dequantisation, decoupling and rematrixing.
#include <algorithm>

#include "src/codec/ac3dec/ac3dec_internal.h"
#include "src/codec/common/fixed_q31.h"

namespace codec::ac3 {

// Turns the bits of an AC-3 block into per-channel coefficients. For a channel, decode_exps yields
// exponents, bit_allocation derives from them (and from the offsets of delta_bitalloc) how finely
// each bin is quantised, and read_mantissas uses both to read and scale the values. decouple then
// spreads the coupling channel over the coupled ones, and rematrix restores left and right from
// sum and difference. The stages share the decoder state, above all the bit reader, so the reading
// calls must follow the order of the stream. Bad input is noted as a fault or overrun and decoding
// goes on with values in range.
uint32_t getbits_slow(reader* r, int n) {
  if (n <= 0) return 0;
  if (n > 16) {
    dec().warnings |= ac3_warn_read_rj_over16;
    n = 16;
  }
  // A read that would cross the end takes nothing and returns 0. Parking the position at the end
  // makes later reads of one bit or more fail the same way, so callers can check the flag once
  // afterwards.
  if (r->pos + n > r->end) {
    r->over = true;
    r->pos = r->end;
    return 0;
  }
  uint32_t v;
  if (r->wl == 16) {
    const int w = r->pos >> 4, b = r->pos & 15;
    uint32_t win = uint32_t(r->base[w]) << 16;
    // The second word is touched only when the field crosses into it, so a field ending in the
    // frame's last word reads nothing behind it.
    if (b + n > 16) win |= r->base[w + 1];
    v = (win << b) >> (32 - n);
  } else {
    v = 0;
    int left = n, pos = r->pos;
    while (left > 0) {
      const int w = pos >> 3, b = pos & 7;
      // Takes what the current unit still holds: 5 bits from bit 6 of a unit are 2 bits there and
      // 3 from the next.
      const int take = std::min(left, 8 - b);
      const uint32_t byte = r->base[w] & 0xffu;
      v = v << take | ((byte >> (8 - b - take)) & ((1u << take) - 1));
      left -= take;
      pos += take;
    }
  }
  r->pos += n;
  return v;
}

// Left-justifies the field in 16 bits: a 3-bit 5 comes back as 0xA000.
uint32_t getbits_lj(reader* r, int n) {
  if (n > 16) {
    dec().warnings |= ac3_warn_read_lj_over16;
    n = 16;
  }
  return n <= 0 ? 0 : getbits(r, n) << (16 - n);
}

void skipbits(reader* r, int32_t n) {
  // Moving backwards is refused with a warning, and the position stays where it was.
  if (n < 0) {
    dec().warnings |= ac3_warn_skip_back;
    return;
  }
  if (r->pos + n > r->end) {
    r->over = true;
    r->pos = r->end;
    return;
  }
  r->pos += n;
}

// Each 7-bit code gives three steps that are added to a running exponent, and each result covers
// grpsize bins; with grpsize 4 one code fills 12 bins. Faults do not stop the loop, so the codes
// of all groups are still consumed.
void decode_exps(decoder* d, int chn, int absexp, int ngrps, int grpsize) {
  chan_t& c = d->ch[std::size_t(chn)];
  const tables& t = tab();
  int bin = c.start, e = absexp;
  // The coupling channel's absolute exponent is just the starting value for the steps; in other
  // channels it is also the exponent of the first bin.
  if (chn != kCpl) c.exp[std::size_t(bin++)] = int16_t(absexp);
  int16_t* out = c.exp.data();
  for (int g = 0; g < ngrps; ++g) {
    const uint32_t v = getbits(&d->rd, 7);
    if (v >= 125) d->fault(ac3_warn_exponent);
    int16_t x[3];
    for (int k = 0; k < 3; ++k) {
      e += t.exp_ungroup[v][std::size_t(k)];
      if (e < 0 || e > 24) {
        // A running exponent outside 0..24 is no exponent: refuse the block.
        d->fault(ac3_warn_exponent);
        e = std::clamp(e, 0, 24);
      }
      x[k] = int16_t(e);
    }
    if (grpsize == 1 && bin + 3 <= 256) {
      // D15, the common strategy: one bin per exponent, no room check per bin.
      out[bin] = x[0];
      out[bin + 1] = x[1];
      out[bin + 2] = x[2];
      bin += 3;
      continue;
    }
    for (int k = 0; k < 3; ++k)
      for (int r = 0; r < grpsize && bin < 256; ++r) out[bin++] = x[k];
  }
}

void delta_bitalloc(decoder* d, int chn) {
  chan_t& c = d->ch[std::size_t(chn)];
  // Cleared first, so that nothing from an earlier allocation survives in bands that no segment
  // covers.
  c.delta.fill(0);
  if (c.deltbae == 2) return;  // no delta this time (values stay 0)
  int band = 0;
  for (int s = 0; s < c.deltnseg; ++s) {
    // Offsets count from the end of the previous segment: offset 5 with length 3 covers bands 5 to
    // 7, and a following offset of 2 starts at band 10.
    band += c.deltoffst[std::size_t(s)];
    const int ba = c.deltba[std::size_t(s)];
    // Codes 0 to 3 lower the mask by 512 to 128, and codes 4 to 7 raise it by 128 to 512; no code
    // stands for zero.
    const int v = (ba >= 4 ? ba - 3 : ba - 4) * 128;
    for (int k = 0; k < c.deltlen[std::size_t(s)]; ++k, ++band) {
      if (band > 49) {
        d->warnings |= ac3_warn_delta_past_50;
        continue;
      }
      c.delta[std::size_t(band)] = int16_t(v);
    }
  }
}

namespace {

// Adds two powers given as logarithms: the larger one plus a table correction that depends on half
// their distance. For 3000 and 2900 the entry is 50; distances beyond the table use its last
// entry, 255.
inline int logadd(int a, int b) {
  const int c = a - b;
  const int addr = std::min(std::abs(c) >> 1, 255);
  return (c >= 0 ? a : b) + tab().latab[std::size_t(addr)];
}

// Tracks the low-frequency compensation from band to band. A rise of exactly 256, two exponent
// steps, sets it; a fall lowers it by 64, and anything else below band 20 leaves it alone. From
// band 20 on it runs out by 128 a band: 320, 192, 64, 0.
inline int calc_lowcomp(int a, int b0, int b1, int bin) {
  if (bin < 7) {
    if (b0 + 256 == b1)
      a = 384;
    else if (b0 > b1)
      a = std::max(0, a - 64);
  } else if (bin < 20) {
    if (b0 + 256 == b1)
      a = 320;
    else if (b0 > b1)
      a = std::max(0, a - 64);
  } else {
    a = std::max(0, a - 128);
  }
  return a;
}

}  // namespace

void bit_allocation(decoder* d, int chn) {
  chan_t& c = d->ch[std::size_t(chn)];
  const tables& t = tab();
  const int start = c.start, end = c.end;
  if (end <= start) return;
  // When the coarse offset and the fine offsets of all channels in use are zero, no mantissas are
  // sent, whatever the exponents say, so the mask need not be computed.
  const bool all_zero_snr = d->csnroffst == 0 && [&] {
    for (int i = 0; i < 7; ++i) {
      if (i < d->bsi.nfchans && d->ch[std::size_t(i)].fsnroffst) return false;
    }
    if (d->bsi.lfeon && d->ch[kLfe].fsnroffst) return false;
    if (d->cplinu && d->ch[kCpl].fsnroffst) return false;
    return true;
  }();
  if (all_zero_snr) {
    std::fill(c.bap.begin() + start, c.bap.begin() + end, 0);
    return;
  }
  const int hr = d->bsi.rate_class;
  // The half and quarter sample rate classes divide the decay per band by 2 and 4.
  const int sdecay = t.slowdec[std::size_t(d->sdcycod)] >> hr;
  const int fdecay = t.fastdec[std::size_t(d->fdcycod)] >> hr;
  const int sgain = t.slowgain[std::size_t(d->sgaincod)];
  const int dbknee = t.dbpbtab[std::size_t(d->dbpbcod)];
  const int floor = t.floortab[std::size_t(d->floorcod)];
  const int fgain = t.fastgain[std::size_t(c.fgaincod)];
  // Coarse 15 with fine 0 is neutral; coarse 20 with fine 3 gives (80 + 3) * 4 = 332, which lowers
  // the mask and so grants more bits.
  const int snroffset = (((d->csnroffst - 15) << 4) + c.fsnroffst) << 2;
  int psd[256];
  // One exponent step is 128 units: exponent 0 gives 3072, exponent 24 gives 0.
  for (int i = start; i < end; ++i) psd[i] = 3072 - (c.exp[std::size_t(i)] << 7);
  int bndpsd[50] = {}, excite[50] = {}, mask[50] = {};
  {
    int j = start, k = t.masktab[std::size_t(start)], lastbin;
    do {
      // The channel may end inside a band, so the last band sums only the bins that exist.
      lastbin = std::min(t.bndtab[std::size_t(k)] + t.bndsz[std::size_t(k)], end);
      bndpsd[k] = psd[j++];
      for (; j < lastbin; ++j) bndpsd[k] = logadd(bndpsd[k], psd[j]);
      ++k;
    } while (end > lastbin && k < 50);
  }
  const int bndstrt = t.masktab[std::size_t(start)];
  const int bndend = std::min(t.masktab[std::size_t(end - 1)] + 1, 50);
  int fastleak = 0, slowleak = 0, begin;
  // A start at band 0 means a channel with its own low end; the coupling channel starts higher and
  // goes to the other branch.
  if (bndstrt == 0) {
    int lowcomp = 0;
    lowcomp = calc_lowcomp(lowcomp, bndpsd[0], bndpsd[1], 0);
    excite[0] = bndpsd[0] - fgain - lowcomp;
    lowcomp = calc_lowcomp(lowcomp, bndpsd[1], bndpsd[2], 1);
    excite[1] = bndpsd[1] - fgain - lowcomp;
    begin = 7;
    for (int bin = 2; bin < 7; ++bin) {
      // A channel of 7 bands, the LFE, has no band 7 to compare with, so its last band skips the
      // look ahead.
      if (bndend != 7 || bin != 6) lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      fastleak = bndpsd[bin] - fgain;
      slowleak = bndpsd[bin] - sgain;
      excite[bin] = fastleak - lowcomp;
      if (bndend != 7 || bin != 6) {
        // While the spectrum falls, each band is masked by its own level alone. At the first band
        // that does not fall, the leaks start to carry over, and the next loop takes up from the
        // band after it.
        if (bndpsd[bin] <= bndpsd[bin + 1]) {
          begin = bin + 1;
          break;
        }
      }
    }
    for (int bin = begin; bin < std::min(bndend, 22); ++bin) {
      if (bndend != 7 || bin != 6) lowcomp = calc_lowcomp(lowcomp, bndpsd[bin], bndpsd[bin + 1], bin);
      // A leak fades by its decay per band until a louder band replaces it. The compensation is
      // taken off the fast leak only.
      fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
      slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
      excite[bin] = std::max(fastleak - lowcomp, slowleak);
    }
    // Compensation ends here, so the plain loop below does the rest; for the LFE, whose bands end
    // at 7, that loop does not run.
    begin = 22;
  } else {
    begin = bndstrt;
    // The coupling channel has no lower bands to inherit leaks from, so the stream supplies them:
    // a code of 2 starts at 2 * 256 + 768 = 1280.
    fastleak = (d->cplfleak << 8) + 768;
    slowleak = (d->cplsleak << 8) + 768;
  }
  for (int bin = begin; bin < bndend; ++bin) {
    fastleak = std::max(fastleak - fdecay, bndpsd[bin] - fgain);
    slowleak = std::max(slowleak - sdecay, bndpsd[bin] - sgain);
    excite[bin] = std::max(fastleak, slowleak);
  }
  for (int bin = bndstrt; bin < bndend; ++bin) {
    // A band below the knee gets its excitation raised by a quarter of the gap, 400 below giving
    // 100 more; the mask then never drops under the hearing threshold.
    if (bndpsd[bin] < dbknee) excite[bin] += (dbknee - bndpsd[bin]) >> 2;
    mask[bin] = std::max(excite[bin], int(t.hth[std::size_t(bin >> hr)][std::size_t(d->bsi.fscod)]));
  }
  if (c.deltbae == 0 || c.deltbae == 1)
    for (int bin = bndstrt; bin < bndend; ++bin) mask[bin] += c.delta[std::size_t(bin)];
  int i = start, j = bndstrt, lastbin;
  do {
    lastbin = std::min(t.bndtab[std::size_t(j)] + t.bndsz[std::size_t(j)], end);
    int m = mask[j] - snroffset - floor;
    if (m < 0) m = 0;
    // Rounds the mask down to a step of 32 above the floor, so 1000 becomes 992 plus the floor. A
    // bin lying 1056 above the result uses table entry 1056 >> 5 = 33.
    m = (m & 0x1fe0) + floor;
    for (; i < lastbin; ++i) {
      const int addr = std::clamp((psd[i] - m) >> 5, 0, 63);
      c.bap[std::size_t(i)] = t.baptab[std::size_t(addr)];
    }
    ++j;
  } while (end > lastbin && j < 50);
}

namespace {

// Dither: two steps of the 16-bit generator make a triangular value in -1..1 (Q31).
inline int32_t dither_value(decoder* d) {
  // The multiplier is odd, so a nonzero state never turns into zero; a zero state would stay zero
  // and silence the dither.
  d->dither = uint16_t(uint32_t(d->dither) * 0xbb75u);
  const int16_t r1 = int16_t(d->dither);
  d->dither = uint16_t(uint32_t(d->dither) * 0xbb75u);
  const int16_t r2 = int16_t(d->dither);
  return int32_t(r1) * 32768 + int32_t(r2) * 32768;
}

// Gains in Q31 by rate class and bin range: 0.707 throughout at the full rate, falling in steps to
// 0.35 in the second class and 0.1 in the third.
inline int32_t dither_gain(int hr, int bin) {
  static constexpr int32_t g[3][3] = {{0x5a82799a, 0x5a82799a, 0x5a82799a},
                                      {0x5a82799a, 0x5a82799a, 0x2ccccccd},
                                      {0x40000000, 0x2ccccccd, 0x0ccccccd}};
  const int region = bin < 29 ? 0 : bin < 37 ? 1 : 2;
  return g[hr][region];
}

// Shifting a 32-bit value by 32 or more is undefined, hence the explicit 0.
inline int32_t scale_exp(int32_t v, int e) { return e >= 32 ? 0 : v >> e; }
// A decoded exponent is always 0..24 (decode_exps clamps every one it stores); the mask only
// keeps the shift defined.
inline int32_t exp_shift(int32_t v, int e) { return v >> (e & 31); }

}  // namespace

namespace {

// Grouped mantissa codes split into their three (two) level indices, packed by 4 bits, first
// first; built at compile time so that no division runs per code.
struct group_split {
  std::array<uint16_t, 27> g1{};
  std::array<uint16_t, 125> g2{};
  std::array<uint8_t, 121> g4{};
};

constexpr group_split make_group_split() {
  group_split t;
  // Code 14 becomes 0x112: levels 1, 1 and 2, taken from the top nibble down.
  for (int g = 0; g < 27; ++g) t.g1[std::size_t(g)] = uint16_t((g / 9) << 8 | ((g % 9) / 3) << 4 | (g % 3));
  for (int g = 0; g < 125; ++g) t.g2[std::size_t(g)] = uint16_t((g / 25) << 8 | ((g % 25) / 5) << 4 | (g % 5));
  for (int g = 0; g < 121; ++g) t.g4[std::size_t(g)] = uint8_t((g / 11) << 4 | (g % 11));
  return t;
}

constexpr group_split kGroups = make_group_split();

// The frame's 16-bit words read through a 64-bit cache, for the mantissa loop. Past the frame's
// last word it reads zeros; the caller compares `pos` with the end afterwards.
struct word_bits {
  const uint16_t* base;
  int32_t words;
  int32_t next;  // next word to load
  // The constructor starts at a word boundary and lets its first read take the bits before the
  // requested position, so this counts exactly.
  int32_t pos;   // bits from the frame start
  uint64_t cache = 0;
  int avail = 0;

  word_bits(const uint16_t* b, int32_t end_bits, int32_t at)
      : base(b), words(end_bits >> 4), next(at >> 4), pos(at & ~15) {
    refill();
    get(at & 15);
  }
  void refill() {
    if (next + 4 <= words) {
      // Four words at once; a word only partly taken comes again next time, ORed over the
      // same bits.
      const uint64_t v = uint64_t(base[next]) << 48 | uint64_t(base[next + 1]) << 32 |
                         uint64_t(base[next + 2]) << 16 | uint64_t(base[next + 3]);
      cache |= v >> avail;
      // Only whole words are counted as loaded. With 10 bits left, three more words count, making
      // 58; the 6 bits of the fourth lie below them and are ORed in again later. The caller has
      // fewer than 16 bits left, so the shift above is defined.
      const int take = (64 - avail) >> 4;
      next += take;
      avail += 16 * take;
      return;
    }
    while (avail <= 48) {
      const uint64_t w = next < words ? base[next] : 0;
      cache |= w << (48 - avail);
      avail += 16;
      ++next;
    }
  }
  uint32_t get(int n) {  // 0..16 bits
    // Returns early because a shift of the cache by 64 would be undefined.
    if (n == 0) return 0;
    if (avail < n) refill();
    const uint32_t v = uint32_t(cache >> (64 - n));
    cache <<= n;
    avail -= n;
    pos += n;
    return v;
  }
};

// Mantissa of one bin from the bit stream (bap >= 1), Q31 before the exponent's shift.
template <typename Reader>
inline int32_t mantissa(decoder* d, const tables& t, Reader& r, int bap) {
  switch (bap) {
    case 1: {
      // A group is read when the last one is used up. What is left of it stays in the decoder, so
      // the next channel can go on with it; reading a new group per channel would lose the bit
      // position.
      if (d->grp1_n == 0) {
        uint32_t g = r.get(5);
        if (g >= 27) {
          d->fault(ac3_warn_mantissa);
          g = 13;  // the zero of all three
        }
        d->grp1 = kGroups.g1[g];
        d->grp1_n = 3;
      }
      const int32_t v = t.m1[(d->grp1 >> 8) & 15];
      d->grp1 <<= 4;
      --d->grp1_n;
      return v;
    }
    case 2: {
      if (d->grp2_n == 0) {
        uint32_t g = r.get(7);
        if (g >= 125) {
          d->fault(ac3_warn_mantissa);
          // Like 13 above and 60 below, the middle code, whose levels are all the central one: 62
          // splits into 2, 2, 2.
          g = 62;
        }
        d->grp2 = kGroups.g2[g];
        d->grp2_n = 3;
      }
      const int32_t v = t.m2[(d->grp2 >> 8) & 15];
      d->grp2 <<= 4;
      --d->grp2_n;
      return v;
    }
    case 3: {
      uint32_t g = r.get(3);
      if (g >= 7) {
        d->fault(ac3_warn_mantissa);
        g = 3;
      }
      return t.m3[g];
    }
    case 4: {
      if (d->grp4_n == 0) {
        uint32_t g = r.get(7);
        if (g >= 121) {
          d->fault(ac3_warn_mantissa);
          g = 60;
        }
        d->grp4 = kGroups.g4[g];
        d->grp4_n = 2;
      }
      const int32_t v = t.m4[(d->grp4 >> 4) & 15];
      d->grp4 <<= 4;
      --d->grp4_n;
      return v;
    }
    case 5: {
      uint32_t g = r.get(4);
      if (g >= 15) {
        d->fault(ac3_warn_mantissa);
        g = 7;
      }
      return t.m5[g];
    }
    default: {
      static constexpr int bits[16] = {0, 0, 0, 0, 0, 0, 5, 6, 7, 8, 9, 10, 11, 12, 14, 16};
      const int n = bits[bap & 15];
      // The sign bit lands at bit 31, so the field reads as a two's complement fraction: the 5-bit
      // code 11000 becomes -0.5. Codes up to 5 are handled above, so the width is never 0 and the
      // shift stays below 32.
      return int32_t(r.get(n) << (32 - n));
    }
  }
}

// The frame reader itself, for frames of 8-bit words.
struct slow_bits {
  reader* r;
  uint32_t get(int n) { return getbits(r, n); }
};

template <typename Reader>
void mantissa_loop(decoder* d, chan_t& c, Reader& r, bool dith) {
  const tables& t = tab();
  for (int bin = c.start; bin < c.end; ++bin) {
    const int bap = c.bap[std::size_t(bin)];
    int32_t v = 0;
    // Bins with no bits take nothing from the stream, and the dither generator steps only for
    // those bins that are actually dithered.
    if (bap)
      v = mantissa(d, t, r, bap);
    else if (dith)
      v = mul_q31(dither_value(d), dither_gain(d->bsi.rate_class, bin));
    c.coef[std::size_t(bin)] = exp_shift(v, c.exp[std::size_t(bin)]);
  }
}

}  // namespace

void read_mantissas(decoder* d, int chn) {
  chan_t& c = d->ch[std::size_t(chn)];
  reader* r = &d->rd;
  // Coupling and LFE channels are not dithered here; decouple does it for the coupling bins,
  // separately for each channel.
  const bool dith = chn < 5 && d->dithflag[std::size_t(chn)] && !d->no_dither;
  if (r->wl == 16 && !r->over) {
    word_bits wb(r->base, r->end, r->pos);
    mantissa_loop(d, c, wb, dith);
    // The cached reader supplies zeros past the end without complaint, so the overrun is checked
    // once after the loop. It works on its own copy of the position, which must be handed back for
    // the next field to be read from the right place.
    if (wb.pos > r->end) {
      r->over = true;
      r->pos = r->end;
    } else {
      r->pos = wb.pos;
    }
    return;
  }
  slow_bits sb{r};
  mantissa_loop(d, c, sb, dith);
}

void decouple(decoder* d) {
  const chan_t& cpl = d->ch[kCpl];
  int bnd = 0;
  for (int sb = 0; sb < d->ncplsubnd; ++sb) {
    // A set flag joins the sub-band to the band before it: flags 0, 1, 1, 0 give bands 0, 0, 0, 1,
    // and joined sub-bands share a coordinate.
    if (sb > 0 && !d->cplbndstrc[std::size_t(sb)]) ++bnd;
    // Each sub-band has 12 bins: begin code 4 and sub-band 1 start at 37 + 60 = 97.
    const int b0 = 37 + 12 * (d->cplbegf + sb);
    for (int ch = 0; ch < d->bsi.nfchans; ++ch) {
      if (!d->chincpl[std::size_t(ch)]) continue;
      chan_t& c = d->ch[std::size_t(ch)];
      int32_t co = d->cplco[std::size_t(ch)][std::size_t(bnd)];
      // In two-channel mode the phase flag inverts the right channel's coordinate for the band.
      if (d->bsi.acmod == 2 && ch == 1 && d->phsflginu && d->phsflg[std::size_t(bnd)]) co = -co;
      // The factor of 8 can make the exponent negative, turning the shift into a gain: a
      // coordinate exponent of 1 gives -2, a saturating multiplication by 4.
      const int e = d->cplco_exp[std::size_t(ch)][std::size_t(bnd)] - 3;  // x 8
      const bool dith = d->dithflag[std::size_t(ch)] && !d->no_dither;
      for (int bin = b0; bin < b0 + 12 && bin < 256; ++bin) {
        int32_t m = cpl.coef[std::size_t(bin)];
        // Drawn anew for each channel, so coupled channels do not share the same noise.
        if (dith && cpl.bap[std::size_t(bin)] == 0)
          m = exp_shift(mul_q31(dither_value(d), dither_gain(d->bsi.rate_class, bin)),
                        cpl.exp[std::size_t(bin)]);
        const int32_t p = mul_q31(m, co);
        c.coef[std::size_t(bin)] = e >= 0 ? scale_exp(p, e) : shift_sat(p, -e);
      }
    }
  }
}

void rematrix(decoder* d) {
  static constexpr int lo[4] = {13, 25, 37, 61}, hi[4] = {25, 37, 61, 253};
  chan_t& l = d->ch[0];
  chan_t& r = d->ch[1];
  int end = std::min(l.end, r.end);
  // With coupling on, only bins below the coupling range are left and right pairs of their own, so
  // the last band is cut short there.
  if (d->cplinu) end = std::min(end, d->cplstrtmant);
  for (int b = 0; b < d->nrematbd; ++b) {
    if (!d->rematflg[std::size_t(b)]) continue;
    const int stop = std::min(hi[b], end);
    for (int i = lo[b]; i < stop; ++i) {
      // Both inputs are saved before either is overwritten. The sum saturates: 0.6 and 0.5 give
      // full scale on the left and 0.1 on the right.
      const int32_t a = l.coef[std::size_t(i)], c = r.coef[std::size_t(i)];
      l.coef[std::size_t(i)] = add_sat(a, c);
      r.coef[std::size_t(i)] = sub_sat(a, c);
    }
  }
}

}  // namespace codec::ac3
