// Frame-level decisions after the transform: dynamic range words from smoothed block levels, and
// the 2/0 rematrixing of the four A/52 bands into half sum and half difference where that pays.
#include <algorithm>

#include "src/codec/ac3enc/ac3enc_internal.h"

namespace codec::ac3e {

namespace {

// Levels run backwards: larger is quieter, and each halving of the input adds 0x2aaaaab, so the
// cap sits about 11 halvings below full scale.
constexpr int32_t kLevelCap = 0x1d42a5a1;
constexpr int kRematLo[4] = {13, 25, 37, 61};
constexpr int kRematHi[4] = {25, 37, 61, 253};

void reset_tracker(drc_tracker& t) {
  t.s1 = t.s2 = kLevelCap;
  t.g = 0;
  t.hold = 0;
  t.follow = 0;
  t.gmin = 0;
}

// Energy figure of a 64-bit sum: 1 unit = 3 dB, larger = smaller energy.
int16_t energy_z(uint64_t s) {
  // Leading zeros give a whole-number log2: 2^40 has hi = 256, 23 zeros, result 17. Sums below
  // 2^10, zero included, all read 48.
  const uint32_t hi = uint32_t(s >> 32), lo = uint32_t(s);
  const int z = hi ? __builtin_clz(hi) : 32 + std::min(lo ? __builtin_clz(lo) : 32, 22);
  return int16_t(z - 6);
}

// Saturates because 192 squares of up to 2^58 in the widest band could wrap past 2^64 and make a
// loud band look quiet.
uint64_t add_sq(uint64_t acc, int32_t v) {
  const uint64_t sq = uint64_t(int64_t(v) * v);
  return acc > UINT64_MAX - sq ? UINT64_MAX : acc + sq;
}

}  // namespace

// Gives about -log2(x / 2^31) / 48 in Q31. The shift brings y into [0.5, 1), where the quadratic
// approximates -log2(y) / 4; dividing by 12 matches it to the 1/48 added per shift. Zero returns
// the largest level.
int32_t ac3enc_log_level(int32_t x) {
  if (x == 0) return INT32_MAX;
  const int n = rsb32(x);
  const int32_t y = int32_t(uint32_t(x) << n);
  int32_t p = qsub(0x54d06bbe, qmul(y, 0x7fc4e146));
  p = qadd(p, qmul(qmul(y, y), 0x2b2a19af));
  return qadd(qmul(p, 0x0aaaaaab), int32_t(0x2aaaaab * n));
}

// Must run once per block in time order, as all state lives in the reference arguments. g is read
// from s2, which chases the slow average s1, or the raw level while follow is set.
void ac3enc_drc_track(int16_t& follow, int32_t& s1, int32_t level, int32_t& s2, int16_t& hold, int32_t& g) {
  int32_t d = qsub(level, s1);
  // A louder level pulls s1 by about 0.13 % and rearms the hold. A drop of about two halvings or
  // more then freezes s1 for up to 2000 calls, so pauses do not drag the average along.
  if (d < 0) {
    hold = 2000;
    s1 = qadd(qmul(level, 0x80000000 - 0x7fd3fe19), qmul(s1, 0x7fd3fe19));
  } else if (d < 0x0550a968 || hold == 0) {
    s1 = qadd(level, qmul(qsub(s1, level), 0x7ff9830e));
  } else {
    --hold;
  }
  // Hysteresis against the updated s1: follow sets at about 3.3 halvings louder, clears once the
  // level is no louder, and otherwise keeps its value.
  d = qsub(level, s1);
  if (d >= 0) follow = 0;
  if (d <= int32_t(0xf7243afd)) follow = 1;
  const int32_t x = follow ? level : s1;
  s2 = qadd(x, qmul(qsub(s2, x), 0x7e4e7ab7));
  // Linear from INT32_MIN at 0x08000000 to about 0 at the cap: 0x1542a5a1 x 0.7526 x 8 is close to
  // 2^31, so the branches join without a jump.
  if (s2 < 0x08000000)
    g = INT32_MIN;
  else if (s2 > kLevelCap)
    g = 0;
  else
    g = qadd(sat(int64_t(qmul(s2 - 0x08000000, 0x60546093)) * 8), INT32_MIN);
}

void ac3enc_dynrng() {
  state& e = st();
  const bool dual = e.acmod == 0;
  for (int t = 0; t < 2; ++t) {
    drc_tracker& tr = e.drc[std::size_t(t)];
    auto& words = t == 0 ? e.dynrng : e.dynrng2;
    auto& flags = t == 0 ? e.dynrnge : e.dynrng2e;
    // The second tracker serves only dual mono, where each tracker follows its own channel;
    // otherwise the first takes the loudest channel.
    const bool on = t == 0 ? e.drc_enable : (e.drc_enable && e.drc2_enable && dual);
    if (!on) {
      reset_tracker(tr);
      words.fill(0);
      flags.fill(0);
    } else {
      tr.gmin = INT32_MAX;
      for (int b = 0; b < kBlocks; ++b) {
        int32_t x = e.energy[std::size_t(b)][std::size_t(t)];
        if (!dual && t == 0)
          for (int c = 1; c < e.nfchans; ++c) x = std::max(x, e.energy[std::size_t(b)][std::size_t(c)]);
        int32_t level = ac3enc_log_level(x);
        tr.lowest_level = std::min<int16_t>(tr.lowest_level, int16_t(level >> 16));
        level = std::min(level, kLevelCap);
        ac3enc_drc_track(tr.follow, tr.s1, level, tr.s2, tr.hold, tr.g);
        words[std::size_t(b)] = uint16_t(((tr.g >> 16) + 0x80) & 0xff00);
        tr.gmin = std::min(tr.gmin, tr.g);
      }
      // A block without a word keeps the previous one, and block 0 without one means 0 dB, so only
      // changes need a flag.
      for (int b = 0; b < kBlocks; ++b)
        flags[std::size_t(b)] = int16_t(b == 0 ? words[0] != 0 : words[std::size_t(b)] != words[std::size_t(b - 1)]);
    }
    // Built from the frame's lowest g at half scale plus an offset; with tracking off, gmin = 0
    // gives 0xe200.
    uint16_t cw = uint16_t(((tr.gmin >> 17) - 0x1d80) & 0xff00);
    if (cw == 0) cw = 0xff00;
    (t == 0 ? e.compr : e.compr2) = cw;
    tr.lowest_dynrng = uint16_t(((tr.gmin >> 16) + 0x80) & 0xff00);
  }
  e.compre = 1;
  e.compr2e = 1;
}

void ac3enc_remat_energy(int b) {
  state& e = st();
  // A band wholly above end sums to zero, and its four equal figures keep rematrixing off.
  const int end = std::min(e.endmant[std::size_t(b)][0], e.endmant[std::size_t(b)][1]);
  const auto& L = e.coef[std::size_t(b)][0];
  const auto& R = e.coef[std::size_t(b)][1];
  for (int band = 0; band < 4; ++band) {
    uint64_t zl = 0, zr = 0, zm = 0, zs = 0;
    for (int i = kRematLo[band]; i < std::min(kRematHi[band], end); ++i) {
      const int32_t l = L[std::size_t(i)], r = R[std::size_t(i)];
      zl = add_sq(zl, l >> 2);
      zr = add_sq(zr, r >> 2);
      zm = add_sq(zm, ((l >> 1) + (r >> 1)) >> 2);
      zs = add_sq(zs, ((l >> 1) - (r >> 1)) >> 2);
    }
    auto& z = e.remat_z[std::size_t(b)][std::size_t(band)];
    z = {energy_z(zl), energy_z(zr), energy_z(zm), energy_z(zs)};
  }
}

void ac3enc_remat_decide(int b) {
  state& e = st();
  auto& flg = e.rematflg[std::size_t(b)];
  const bool ok = e.dithflag[std::size_t(b)][0] == e.dithflag[std::size_t(b)][1] &&
                  e.blksw[std::size_t(b)][0] == 0 && e.blksw[std::size_t(b)][1] == 0;
  for (int band = 0; band < 4; ++band) {
    const auto& z = e.remat_z[std::size_t(b)][std::size_t(band)];
    // Each max picks the quieter member of a pair. Switching on takes a lead of 3 units, staying
    // on only 1: zlr = 10, zms = 12 keeps a set flag but does not set a clear one.
    const int zlr = std::max(z[0], z[1]), zms = std::max(z[2], z[3]);
    int16_t f = 0;
    if (ok) f = int16_t(e.prev_rematflg[std::size_t(band)] ? zlr < zms : zlr + 2 < zms);
    flg[std::size_t(band)] = f;
  }
  e.prev_rematflg = flg;
}

void ac3enc_remat_apply(int b) {
  state& e = st();
  const int end = std::min(e.endmant[std::size_t(b)][0], e.endmant[std::size_t(b)][1]);
  auto& L = e.coef[std::size_t(b)][0];
  auto& R = e.coef[std::size_t(b)][1];
  for (int band = 0; band < 4; ++band) {
    if (!e.rematflg[std::size_t(b)][std::size_t(band)]) continue;
    for (int i = kRematLo[band]; i < std::min(kRematHi[band], end); ++i) {
      // R must still be the old value when L is formed: L = 6, R = 2 gives t = 2, then L = 4 and R
      // = 2, and a decoder's sum and difference restore 6 and 2.
      const int32_t t = qsub(L[std::size_t(i)] >> 1, R[std::size_t(i)] >> 1);
      L[std::size_t(i)] = qadd(t, R[std::size_t(i)]);
      R[std::size_t(i)] = t;
    }
  }
}

void ac3enc_rematstr() {
  state& e = st();
  e.rematstr[0] = 1;
  for (int b = 1; b < kBlocks; ++b)
    e.rematstr[std::size_t(b)] = int16_t(e.rematflg[std::size_t(b)] != e.rematflg[std::size_t(b - 1)]);
}

void ac3enc_rematrix() {
  state& e = st();
  if (e.acmod != 2) return;
  for (int b = 0; b < kBlocks; ++b) {
    // Energies must be measured before apply overwrites the coefficients in place.
    ac3enc_remat_energy(b);
    ac3enc_remat_decide(b);
    ac3enc_remat_apply(b);
  }
  ac3enc_rematstr();
}

}  // namespace codec::ac3e
