// Exponent coding of the AC-3 encoder: raw exponents, where each channel starts a new exponent
// set (at most 3 per channel and frame), the D15/D25/D45 strategy by set length, merging and
// bending a set into what its strategy can code, and the 7-bit groups written at packing time.
#include <algorithm>
#include <cstdlib>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Exponents that share one coded difference, by strategy 1 to 3. Strategy 0 means reuse and is
// skipped before the table is read.
constexpr int kGroupSize[4] = {0, 1, 2, 4};

// Change cost by absolute exponent difference: 0 up to 1, 1 for 2, then 2 per further step.
// Exponents and references lie in 0..24, so the table covers every difference.
constexpr std::array<uint8_t, 32> kChangeCost = [] {
  std::array<uint8_t, 32> t{};
  for (int d = 0; d < 32; ++d) t[std::size_t(d)] = uint8_t(d <= 1 ? 0 : d == 2 ? 1 : 2 * (d - 2));
  return t;
}();

int change_cost(int d) { return kChangeCost[std::size_t(std::min(d < 0 ? -d : d, 31))]; }

// Change of block b's exponents against the reference (the block before), which it replaces.
int ac3enc_exp_change_cost(const int16_t* e, int n, bool reset) {
  state& s = st();
  auto& ref = s.ref_exp;
  // A block that starts a set has nothing to be compared with, so it costs 0 and only becomes the
  // reference.
  if (reset) {
    ref[0] = e[0];
    for (int i = 1; i < n; ++i) ref[std::size_t(i)] = int16_t(std::min<int>(e[i], ref[std::size_t(i - 1)] + 2));
    return 0;
  }
  int cost = change_cost(e[0] - ref[0]);
  int prev = e[0];
  ref[0] = e[0];
  for (int i = 1; i < n; ++i) {
    // Rises are held to 2 per bin, as the coded differences demand, while falls stay free: raw 3,
    // 9, 9 is compared as 3, 5, 7.
    const int v = std::min<int>(e[i], prev + 2);
    cost += change_cost(v - ref[std::size_t(i)]);
    ref[std::size_t(i)] = int16_t(v);
    prev = v;
  }
  return cost;
}

// Hands out set starts from one pool of three per channel. The pool is shared, so one channel may
// take more than three if others take fewer.
void ac3enc_chnewseg() {
  state& s = st();
  const int n = s.nfchans;
  int budget = 3 * n;
  for (auto& row : s.chnewseg) row.fill(0);
  // Block 0 has no earlier exponents to reuse, and dfpe rejects a frame where it tries.
  for (int c = 0; c < n; ++c) s.chnewseg[std::size_t(c)][0] = 1;
  budget -= n;
  // Ignores repeats and does nothing once the pool is empty, so the order of the passes below is
  // their priority.
  auto place = [&](int c, int b) {
    if (budget > 0 && !s.chnewseg[std::size_t(c)][std::size_t(b)]) {
      s.chnewseg[std::size_t(c)][std::size_t(b)] = 1;
      --budget;
    }
  };
  for (int b = 1; b < kBlocks; ++b)
    for (int c = 0; c < n; ++c)
      if (s.blksw[std::size_t(b)][std::size_t(c)]) place(c, b);
  // The first unswitched block after a switched one also starts a set. Going backwards lets later
  // blocks win when the pool runs short.
  for (int b = kBlocks - 1; b >= 1; --b)
    for (int c = 0; c < n; ++c)
      if (!s.blksw[std::size_t(b)][std::size_t(c)] && s.blksw[std::size_t(b - 1)][std::size_t(c)]) place(c, b);
  std::array<int, kMaxCh> last{};
  last.fill(-1);
  for (int b = 1; b < kBlocks; ++b)
    for (int c = 0; c < n; ++c)
      if (s.trans[std::size_t(b)][std::size_t(c)]) {
        last[std::size_t(c)] = b;
        place(c, b);
      }
  // Ends the set of the last marked block after two blocks: a mark at block 3 starts another set
  // at 5, while one at 4 would fall outside the frame.
  for (int c = 0; c < n; ++c)
    if (last[std::size_t(c)] >= 0 && last[std::size_t(c)] + 2 < kBlocks) place(c, last[std::size_t(c)] + 2);
  if (budget <= 0) return;

  const int nbins = std::min<int>(s.endmant[0][0], 128);
  std::array<std::array<int, kMaxCh>, kBlocks> cost{};
  // Blocks must be visited in order within a channel, because each call leaves its block behind as
  // the reference for the next.
  for (int c = 0; c < n; ++c)
    for (int b = 0; b < kBlocks; ++b) {
      const bool start = s.chnewseg[std::size_t(c)][std::size_t(b)] != 0;
      cost[std::size_t(b)][std::size_t(c)] =
          ac3enc_exp_change_cost(s.rawexp[std::size_t(b)][std::size_t(c)].data(), nbins, start);
    }
  // Roughly 0.77 cost units per bin: 128 bins give a limit of 98.
  const int limit = (25199 * nbins * 2) >> 16;
  // Greedy choice of the largest change; on a tie the earliest block wins, then the lowest
  // channel.
  while (budget > 0) {
    int best = -1, bb = 0, bc = 0;
    for (int b = 1; b < kBlocks; ++b)
      for (int c = 0; c < n; ++c)
        if (cost[std::size_t(b)][std::size_t(c)] > best) {
          best = cost[std::size_t(b)][std::size_t(c)];
          bb = b;
          bc = c;
        }
    if (best <= limit) break;
    if (s.chnewseg[std::size_t(bc)][std::size_t(bb)]) ac3enc_error("Resetting same chnewseg", 0);
    s.chnewseg[std::size_t(bc)][std::size_t(bb)] = 1;
    // Keeps the block from being picked again. The other costs stay valid, since a block leaves
    // the same reference whether or not it starts a set.
    cost[std::size_t(bb)][std::size_t(bc)] = 0;
    --budget;
  }
}

}  // namespace

void ac3enc_extract_exps() {
  state& s = st();
  for (int b = 0; b < kBlocks; ++b)
    for (int c = 0; c < s.nfchans; ++c) {
      const int32_t* x = s.coef[std::size_t(b)][std::size_t(c)].data();
      int16_t* e = s.rawexp[std::size_t(b)][std::size_t(c)].data();
      const int end = std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 0, kCoded);
      for (int i = 0; i < end; ++i) e[i] = int16_t(ac3enc_norm_shift(x[i], 24));
      // 24 is the largest exponent, so these bins never win the minimum when dfpe merges blocks.
      for (int i = end; i < kCoded; ++i) e[i] = 24;
    }
}

void ac3enc_exp_strategy(int c) {
  state& s = st();
  int count = 0;
  // Walking backwards, count equals the set's length on reaching its start. Starts at 0, 3 and 5
  // give lengths 3, 2 and 1, so strategies 2, 2 and 3; four or more blocks get 1.
  for (int b = kBlocks - 1; b >= 0; --b) {
    ++count;
    if (s.chnewseg[std::size_t(c)][std::size_t(b)]) {
      s.chexpstr[std::size_t(b)][std::size_t(c)] = int16_t(count == 1 ? 3 : count <= 3 ? 2 : 1);
      count = 0;
    } else {
      s.chexpstr[std::size_t(b)][std::size_t(c)] = 0;
    }
  }
}

void ac3enc_exp_strategy_frame() {
  ac3enc_chnewseg();
  for (int c = 0; c < st().nfchans; ++c) ac3enc_exp_strategy(c);
}

// Bends exponents until neighbouring units differ by at most 2. It only ever lowers values,
// because an exponent above the true one would make the mantissa overflow.
void ac3enc_preprocess_exps(int16_t& dc, int16_t* exps, int grpsize, int units, int mode) {
  std::array<int, kCoded> u{};
  std::array<int, kCoded> d{};
  units = std::clamp(units, 0, (kCoded - 1) / std::max(grpsize, 1));
  for (int g = 0; g < units; ++g) {
    int m = 24;
    for (int k = 0; k < grpsize; ++k) m = std::min<int>(m, exps[g * grpsize + k]);
    u[std::size_t(g)] = m;
  }
  int e0 = dc;
  // In mode 0 the first exponent is limited to 15, the most that four bits hold.
  if (mode == 0 && e0 > 15) e0 = 15;
  for (int g = 0; g < units; ++g) d[std::size_t(g)] = u[std::size_t(g)] - (g ? u[std::size_t(g - 1)] : e0);
  for (int g = 0; g < units;) {
    int& dg = d[std::size_t(g)];
    if (dg > 2) {
      --dg;
      // Lowering this unit must not move the later ones, so the step taken off here is added to
      // the next difference: dc 5 with units 10, 10 becomes 7, 9.
      if (g + 1 < units) ++d[std::size_t(g + 1)];
    } else if (dg < -2) {
      if (g == 0) {
        const int step = mode == 0 ? 1 : 2;
        e0 -= step;
        dg += step;
      } else {
        // A steep fall is cured by lowering the unit before it. That may break the difference
        // before that one, so the loop steps back to check it again.
        --d[std::size_t(g - 1)];
        ++dg;
        --g;
      }
    } else {
      ++g;
    }
  }
  dc = int16_t(e0);
  int v = e0;
  for (int g = 0; g < units; ++g) {
    v += d[std::size_t(g)];
    for (int k = 0; k < grpsize; ++k) exps[g * grpsize + k] = int16_t(v);
  }
}

// Order matters: sets are numbered, then merged into their first block, then bent and copied to
// expbuf, and only then do reusing blocks get their gain range and zero counts.
void dfpe() {
  state& s = st();
  const int n = s.nfchans;
  int k = 0;
  for (int b = 0; b < kBlocks; ++b)
    for (int c = 0; c < n; ++c) {
      if (s.chexpstr[std::size_t(b)][std::size_t(c)] == 0) {
        if (b == 0) {
          ac3enc_error("dfpe: trying to reuse exponents in block 0", 1);
          return;
        }
        s.exp_map[std::size_t(b)][std::size_t(c)] = s.exp_map[std::size_t(b - 1)][std::size_t(c)];
      } else {
        if (k >= kSets) {
          ac3enc_error("dfpe: memory reuse map exceeds buffer allocation", 1);
          return;
        }
        s.exp_map[std::size_t(b)][std::size_t(c)] = int16_t(k++);
      }
    }
  for (int c = 0; c < n; ++c) {
    int start = 0;
    for (int b = 1; b < kBlocks; ++b) {
      if (s.chexpstr[std::size_t(b)][std::size_t(c)] != 0) {
        start = b;
        continue;
      }
      if (s.endmant[std::size_t(b)][std::size_t(c)] != s.endmant[std::size_t(start)][std::size_t(c)]) {
        ac3enc_error("dfpe: trying to reuse exponents across blocks with different endmants", 1);
        return;
      }
      auto& es = s.rawexp[std::size_t(start)][std::size_t(c)];
      const auto& eb = s.rawexp[std::size_t(b)][std::size_t(c)];
      // The minimum suits the loudest block of the set; a larger shared exponent would overflow
      // that block's mantissas.
      for (int i = 0; i < kCoded; ++i) es[std::size_t(i)] = std::min(es[std::size_t(i)], eb[std::size_t(i)]);
      auto& gs = s.gainrng[std::size_t(start)][std::size_t(c)];
      gs = std::min(gs, s.gainrng[std::size_t(b)][std::size_t(c)]);
    }
  }
  for (int b = 0; b < kBlocks; ++b)
    for (int c = 0; c < n; ++c) {
      const int strat = s.chexpstr[std::size_t(b)][std::size_t(c)];
      if (strat == 0) continue;
      const int gs = kGroupSize[std::clamp(strat, 1, 3)];
      const int end = std::clamp<int>(s.endmant[std::size_t(b)][std::size_t(c)], 1, kCoded);
      // Both counts round up. For 193 bins and groups of 4, the 192 exponents after the first give
      // 48 units and 16 groups.
      const int units = (end - 1 + gs - 1) / gs;
      s.nexpunits[std::size_t(b)][std::size_t(c)] = int16_t(units);
      s.nexpgrps[std::size_t(b)][std::size_t(c)] = int16_t((units + 2) / 3);
      auto& e = s.rawexp[std::size_t(b)][std::size_t(c)];
      ac3enc_preprocess_exps(e[0], e.data() + 1, gs, units, 0);
      auto& buf = s.expbuf[std::size_t(s.exp_map[std::size_t(b)][std::size_t(c)])];
      std::copy_n(e.begin(), end, buf.begin());
      std::fill(buf.begin() + end, buf.end(), int16_t(24));
    }
  for (int c = 0; c < n; ++c)
    for (int b = 1; b < kBlocks; ++b)
      if (s.chexpstr[std::size_t(b)][std::size_t(c)] == 0) {
        s.gainrng[std::size_t(b)][std::size_t(c)] = s.gainrng[std::size_t(b - 1)][std::size_t(c)];
        s.nexpunits[std::size_t(b)][std::size_t(c)] = 0;
        s.nexpgrps[std::size_t(b)][std::size_t(c)] = 0;
      }
}

// 7-bit groups of one set: three differences (+2) per group, padded with 0.
int fmtexps(int dc, const int16_t* exps, int grpsize, int units, int groups, uint16_t* out) {
  std::array<int, 3 * 85> m{};
  if (units > int(m.size())) units = int(m.size());
  int prev = dc;
  for (int g = 0; g < units; ++g) {
    // One exponent per unit is enough, since ac3enc_preprocess_exps made all those in a unit
    // equal.
    const int v = exps[g * grpsize];
    const int diff = v - prev;
    if (diff < -2) {
      ac3enc_error("fmtexps: differential exp too small", 1);
      return -1;
    }
    if (diff > 2) {
      ac3enc_error("fmtexps: differential exp too big", 1);
      return -1;
    }
    m[std::size_t(g)] = diff + 2;
    prev = v;
  }
  for (int j = 0; j < groups && 3 * j + 2 < int(m.size()); ++j) {
    // Three base-5 digits in one number: differences 0, +1, -2 become 2, 3, 0 and give 65. The
    // highest valid code is 124.
    const int code = 25 * m[std::size_t(3 * j)] + 5 * m[std::size_t(3 * j + 1)] + m[std::size_t(3 * j + 2)];
    if (code > 124) {
      ac3enc_error("fmtexps: expacc too large", 1);
      return -1;
    }
    out[j] = uint16_t(code);
  }
  return 0;
}

// expgrp is kept per channel, not per block, so a block's groups must be used before a later block
// with new exponents is formatted.
void ac3enc_format_exps_block(int b) {
  state& s = st();
  for (int c = 0; c < s.nfchans; ++c) {
    const int strat = s.chexpstr[std::size_t(b)][std::size_t(c)];
    if (strat == 0) continue;
    const auto& buf = s.expbuf[std::size_t(s.exp_map[std::size_t(b)][std::size_t(c)])];
    if (fmtexps(buf[0], buf.data() + 1, kGroupSize[std::clamp(strat, 1, 3)], s.nexpunits[std::size_t(b)][std::size_t(c)],
                s.nexpgrps[std::size_t(b)][std::size_t(c)], s.expgrp[std::size_t(c)].data()) != 0)
      return;
  }
}

}  // namespace codec::ac3e
