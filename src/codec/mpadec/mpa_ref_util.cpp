#include "src/codec/mpadec/mpa_ref_util.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "src/codec/mpadec/mpadec.h"

namespace codec::test {

pcm16 decode_mpa_stream(const std::vector<uint8_t>& data, std::size_t chunk) {
  static mpadec_state_t st;
  mpadec_setup(&st);
  std::array<uint8_t, mpadec_max_out_bytes> out{};
  pcm16 res;
  std::vector<uint8_t> pending;
  std::size_t fed = 0;
  int idle = 0;
  while (idle < 3) {
    // Unconsumed bytes come again at the front, followed by the next piece.
    const std::size_t take = std::min(chunk, data.size() - fed);
    pending.insert(pending.end(), data.begin() + long(fed), data.begin() + long(fed + take));
    fed += take;
    st.seg = {pending.data(), int32_t(pending.size()), 0};
    int32_t bytes = 0;
    const int rc = mpadec_decode(&st, 0, 0, out.data(), &bytes);
    pending.erase(pending.begin(), pending.begin() + st.seg.pos);
    idle = (st.seg.pos == 0 && take == 0) ? idle + 1 : 0;
    if (rc != 0) continue;
    ++res.frames;
    if (st.error) ++res.frames_bad;
    if (!res.rate) {
      res.rate = mpadec_rate_hz(st.hdr.sf_index);
      res.channels = st.hdr.nch;
    }
    for (int32_t i = 0; i + 4 <= bytes; i += 4) {
      const auto* p = out.data() + i;
      res.pcm.push_back(int16_t(p[0] | p[1] << 8));
      if (res.channels == 2) res.pcm.push_back(int16_t(p[2] | p[3] << 8));
    }
  }
  return res;
}

diff_stats compare_to_ref(const std::vector<int16_t>& ours, const std::vector<float>& ref, int ch,
                          int max_lag) {
  const long n_ours = long(ours.size()) / ch, n_ref = long(ref.size()) / ch;
  diff_stats best;
  double best_ms = 1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double s = 0;
    long n = 0;
    for (long i = 0; i < n_ours && n < 3000; i += 7) {
      const long j = i + lag;
      if (j < 0 || j >= n_ref) continue;
      for (int c = 0; c < ch; ++c) {
        const double d = ours[std::size_t(i * ch + c)] - ref[std::size_t(j * ch + c)] * 32768.0;
        s += d * d;
      }
      ++n;
    }
    if (n > 100 && s / double(n) < best_ms) {
      best_ms = s / double(n);
      best.lag = lag;
    }
  }
  double s = 0, mx = 0;
  long n = 0;
  for (long i = 0; i < n_ours; ++i) {
    const long j = i + best.lag;
    if (j < 0 || j >= n_ref) continue;
    for (int c = 0; c < ch; ++c) {
      const double r = std::clamp(double(ref[std::size_t(j * ch + c)]) * 32768.0, -32768.0, 32767.0);
      const double d = ours[std::size_t(i * ch + c)] - r;
      s += d * d;
      mx = std::max(mx, std::fabs(d));
      ++n;
    }
  }
  best.compared = n;
  best.rms = n ? std::sqrt(s / double(n)) : 1e9;
  best.max = n ? mx : 1e9;
  return best;
}

std::vector<double> band_energies_db(const std::vector<double>& x, int bands) {
  // Averaged periodograms of 512-sample blocks, grouped into equal bands.
  const int n = 512;
  std::vector<double> pw(n / 2, 0.0), win(n), cs(n), sn(n), blk(n);
  for (int i = 0; i < n; ++i) {
    win[std::size_t(i)] = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
    cs[std::size_t(i)] = std::cos(2 * M_PI * i / n);
    sn[std::size_t(i)] = std::sin(2 * M_PI * i / n);
  }
  for (std::size_t off = 0; off + n <= x.size(); off += n) {
    for (int i = 0; i < n; ++i) blk[std::size_t(i)] = win[std::size_t(i)] * x[off + std::size_t(i)];
    for (int k = 0; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        const std::size_t a = std::size_t((k * i) & (n - 1));
        re += blk[std::size_t(i)] * cs[a];
        im -= blk[std::size_t(i)] * sn[a];
      }
      pw[std::size_t(k)] += re * re + im * im;
    }
  }
  std::vector<double> e(std::size_t(bands), 0.0);
  for (int k = 0; k < n / 2; ++k) e[std::size_t(k * bands / (n / 2))] += pw[std::size_t(k)];
  for (double& v : e) v = 10 * std::log10(v + 1e-9);
  return e;
}

}  // namespace codec::test
