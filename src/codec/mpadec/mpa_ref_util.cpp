/*
 * Runs whole MPEG audio and AC-3 streams through their decoders for tests, gathers interleaved
 * 16-bit PCM and measures it against a float reference. Both stream loops advance by what the
 * decoder reports: bytes consumed for MPEG, the frame length in words for AC-3. They fill the same
 * result record and fix its rate at the first frame. The comparison takes two passes over the PCM,
 * one for the delay and one for the error; the band analysis works alone on samples given as
 * doubles.
 */
#include "src/codec/mpadec/mpa_ref_util.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "src/codec/ac3dec/ac3dec.h"
#include "src/codec/mpadec/mpadec.h"

namespace codec::test {

// The state is static, so calls must not overlap; the set-up clears what an earlier stream left.
// Data that fits in one chunk is read in place, while smaller pieces pass through buf, which joins
// leftover bytes to the next piece.
pcm16 decode_mpa_stream(const std::vector<uint8_t>& data, std::size_t chunk, bool keep_pcm) {
  static mpadec_state_t st;
  mpadec_setup(&st);
  std::array<uint8_t, mpadec_max_out_bytes> out{};
  pcm16 res;
  // The bytes handed over so far and not yet consumed are buf[start, end).
  std::vector<uint8_t> buf;
  std::size_t start = 0, fed = 0;
  const bool whole = chunk >= data.size();
  // Counts calls in a row that consume nothing and yield no frame; three end the loop. Consumed
  // bytes or a decoded frame set it back to 0.
  int idle = 0;
  while (idle < 3) {
    int rc;
    int32_t bytes = 0;
    std::size_t take = 0;
    if (whole) {
      // The caller's own buffer, handed over from the first unconsumed byte on.
      st.seg = {data.data() + start, int32_t(data.size() - start), 0};
      rc = mpadec_decode(&st, 0, 0, out.data(), &bytes);
      start += std::size_t(st.seg.pos);
      idle = (st.seg.pos == 0 && rc != 0) ? idle + 1 : 0;
    } else {
      // Unconsumed bytes come again at the front, followed by the next piece.
      take = std::min(chunk, data.size() - fed);
      if (start > 0) {
        buf.erase(buf.begin(), buf.begin() + long(start));
        start = 0;
      }
      buf.insert(buf.end(), data.begin() + long(fed), data.begin() + long(fed + take));
      fed += take;
      st.seg = {buf.data(), int32_t(buf.size()), 0};
      rc = mpadec_decode(&st, 0, 0, out.data(), &bytes);
      start = std::size_t(st.seg.pos);
      // A call that brought new bytes is not idle even if none were consumed, as the decoder may
      // need several small pieces before it can go on.
      idle = (st.seg.pos == 0 && take == 0 && rc != 0) ? idle + 1 : 0;
    }
    if (rc != 0) continue;
    ++res.frames;
    if (st.error) ++res.frames_bad;
    if (!res.rate) {
      res.rate = mpadec_rate_hz(st.hdr.sf_index);
      res.channels = st.hdr.nch;
      // Room for the whole stream at the first frame's size (bounded: no frame carries more
      // than 24 samples per byte), so that the buffer grows once.
      if (whole && start > 0 && keep_pcm)
        res.pcm.reserve(std::min(data.size() * 24, (data.size() / start + 1) * std::size_t(bytes / 4 * res.channels)));
    }
    // The output is counted in stereo pairs of four bytes, for mono too: 4608 bytes are 1152
    // pairs, giving 2304 samples for two channels or 1152 for one. Without keep_pcm the offset
    // stays 0, so the buffer grows only to the largest frame.
    const std::size_t pairs = std::size_t(bytes / 4), at = keep_pcm ? res.pcm.size() : 0;
    res.samples += long(pairs) * res.channels;
    if (at + pairs * std::size_t(res.channels) > res.pcm.size()) res.pcm.resize(at + pairs * std::size_t(res.channels));
    int16_t* dst = res.pcm.data() + at;
    if (res.channels == 2) {
      for (std::size_t i = 0; i < 2 * pairs; ++i) {
        const auto* p = out.data() + 2 * i;
        dst[i] = int16_t(p[0] | p[1] << 8);
      }
    } else {
      for (std::size_t i = 0; i < pairs; ++i) {
        const auto* p = out.data() + 4 * i;
        dst[i] = int16_t(p[0] | p[1] << 8);
      }
    }
  }
  return res;
}

// Command 0 goes out once; then each frame takes command 1 for set-up, command 2 for each of two
// CRC runs and command 3 for each of six blocks.
pcm16 decode_ac3_stream(const std::vector<uint8_t>& data, uint16_t out_config, bool dither,
                        uint16_t repeat_limit, bool ignore_crc, bool keep_pcm) {
  static constexpr uint8_t kSlots[8] = {0x05, 0x02, 0x05, 0x07, 0x0d, 0x0f, 0x1d, 0x1f};
  const uint8_t slots = uint8_t(kSlots[out_config & 7] | ((out_config & 8) ? 0x20 : 0));
  pcm16 res;
  int active[6] = {};
  // Set bits of the mask are the slots to write, gathered in ascending order; active[k] is then
  // the slot behind interleaved channel k.
  for (int s = 0; s < 6; ++s)
    if ((slots >> s) & 1) active[res.channels++] = s;
  ac3_result_t r;
  ac3_dec_lib_cmd(&r, {0, 0, nullptr}, nullptr);
  std::vector<uint16_t> words;
  std::array<std::array<int32_t, 256>, 6> out{};
  std::size_t pos = 0;
  while (pos + 8 <= data.size()) {
    if (data[pos] != 0x0B || data[pos + 1] != 0x77) {
      ++pos;
      continue;
    }
    // Set-up on the header words first, then the whole frame.
    words.assign(64, 0);
    for (std::size_t i = 0; i < 64 && pos + 2 * i + 1 < data.size(); ++i)
      words[i] = uint16_t(data[pos + 2 * i] << 8 | data[pos + 2 * i + 1]);
    ac3_setup_rec_t su;
    su.frame = words.data();
    su.words = 64;
    ac3_dec_lib_cmd(&r, {1, 0, nullptr}, &su);
    // A sync pattern can also occur inside other data, so a refused header moves the search on by
    // one byte only.
    if (r.status != 0) {
      ++pos;
      continue;
    }
    const int fw = r.info[2], five8 = r.info[3];
    const std::size_t avail = data.size() - pos;
    if (!res.rate) {
      res.rate = (r.info[1] >> 14) == 0 ? 48000 : (r.info[1] >> 14) == 1 ? 44100 : 32000;
      // The whole stream's samples at this frame size, so that the buffer grows once.
      if (fw > 0 && keep_pcm) res.pcm.reserve((data.size() / (2 * std::size_t(fw)) + 1) * 1536 * std::size_t(res.channels));
    }
    words.resize(std::size_t(fw));
    if (avail >= 2 * std::size_t(fw)) {
      const uint8_t* src = data.data() + pos;
      for (std::size_t i = 0; i < std::size_t(fw); ++i) words[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);
    } else {
      for (std::size_t i = 0; i < std::size_t(fw); ++i) {
        const uint8_t hi = 2 * i < avail ? data[pos + 2 * i] : 0, lo = 2 * i + 1 < avail ? data[pos + 2 * i + 1] : 0;
        words[i] = uint16_t(hi << 8 | lo);
      }
    }
    ac3_crc_rec_t crc;
    // The sync word is in neither run. With fw 896 and five8 559, the first covers words 1 to 559
    // and the second the 336 words from 560 to 895.
    crc.first = words.data() + 1;
    crc.words = int16_t(five8);
    ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
    const bool crc1_bad = r.status != 0;
    crc.first = words.data() + 1 + five8;
    crc.words = int16_t(fw - 1 - five8);
    ac3_dec_lib_cmd(&r, {2, 0, nullptr}, &crc);
    const bool crc2_bad = r.status != 0;
    ++res.frames;
    for (int blk = 0; blk < 6; ++blk) {
      ac3_decode_rec_t dr;
      dr.frame = words.data();
      for (int s = 0; s < 6; ++s) dr.out[s] = out[std::size_t(s)].data();
      dr.out_config = out_config;
      dr.block = int16_t(blk);
      dr.no_dither = dither ? 0 : 1;
      dr.repeat_limit = repeat_limit;
      // The first CRC run decides for blocks 0 and 1, the second for blocks 2 to 5. A bad block is
      // still sent to the decoder, flagged, and its output is kept like any other.
      const bool bad = !ignore_crc && (blk < 2 ? crc1_bad : crc2_bad);
      ac3_dec_lib_cmd(&r, {3, uint16_t(bad ? 1 : 0), nullptr}, &dr);
      // Block 2 counts only if block 0 has not already marked this frame, so a frame adds at most
      // one to frames_bad.
      if (r.status != 0 && (blk == 0 || (blk == 2 && !(res.frames_bad_last == res.frames)))) {
        ++res.frames_bad;
        res.frames_bad_last = res.frames;
      }
      const std::size_t at = keep_pcm ? res.pcm.size() : 0;
      res.samples += 256 * res.channels;
      if (at + 256 * std::size_t(res.channels) > res.pcm.size()) res.pcm.resize(at + 256 * std::size_t(res.channels));
      int16_t* dst = res.pcm.data() + at;
      int16_t one[6][256];
      for (int k = 0; k < res.channels; ++k) {
        // Rounded to 16 bits; only the top of the range can carry past it.
        const int32_t* src = out[std::size_t(active[k])].data();
        // Adding half a step before the shift rounds to nearest: 0x18000 becomes 2. From
        // 0x7FFF8000 on, that sum would overflow 32 bits, hence the test before it.
        for (int i = 0; i < 256; ++i) {
          const int32_t v = src[i];
          one[k][i] = int16_t(v >= 0x7FFF8000 ? 32767 : (v + 0x8000) >> 16);
        }
      }
      // Interleaved a pair of channels at a time (one store for two samples), then a last odd one.
      const int ch = res.channels;
      int k = 0;
      for (; k + 1 < ch; k += 2)
        for (int i = 0; i < 256; ++i) {
          const int16_t two[2] = {one[k][i], one[k + 1][i]};
          std::memcpy(dst + i * ch + k, two, sizeof two);
        }
      for (; k < ch; ++k)
        for (int i = 0; i < 256; ++i) dst[i * ch + k] = one[k][i];
    }
    // For a frame cut short this lands past the end of the data and stops the loop.
    pos += std::size_t(2 * fw);
  }
  return res;
}

// A lag pairs our sample frame i with reference frame i + lag, so a positive lag means the
// reference starts later.
diff_stats compare_to_ref(const std::vector<int16_t>& ours, const std::vector<float>& ref, int ch,
                          int max_lag) {
  const long n_ours = long(ours.size()) / ch, n_ref = long(ref.size()) / ch;
  diff_stats best;
  double best_ms = 1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double s = 0;
    long n = 0;
    // Every seventh frame, up to 3000 of them, is enough to rank the lags without a full pass for
    // each.
    for (long i = 0; i < n_ours && n < 3000; i += 7) {
      const long j = i + lag;
      if (j < 0 || j >= n_ref) continue;
      for (int c = 0; c < ch; ++c) {
        const double d = ours[std::size_t(i * ch + c)] - ref[std::size_t(j * ch + c)] * 32768.0;
        s += d * d;
      }
      ++n;
    }
    // A lag with 100 or fewer compared frames is not considered, since a short overlap could match
    // by chance. If none qualifies, the lag stays 0.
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
      // The reference may exceed 16 bits where our output clips, so it is limited first: 1.0
      // scales to 32768 and is compared as 32767.
      const double r = std::clamp(double(ref[std::size_t(j * ch + c)]) * 32768.0, -32768.0, 32767.0);
      const double d = ours[std::size_t(i * ch + c)] - r;
      s += d * d;
      mx = std::max(mx, std::fabs(d));
      ++n;
    }
  }
  best.compared = n;
  // With no overlap the errors are huge rather than 0, so a test's upper limit fails instead of
  // passing on nothing.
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
  // Blocks do not overlap, and a tail shorter than 512 samples is left out. Powers add up without
  // division by the block count, so levels depend on the signal's length.
  for (std::size_t off = 0; off + n <= x.size(); off += n) {
    for (int i = 0; i < n; ++i) blk[std::size_t(i)] = win[std::size_t(i)] * x[off + std::size_t(i)];
    for (int k = 0; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        // Sine and cosine repeat every n steps, so the mask wraps the index into one table period;
        // this needs n to be a power of two. For k 3 and i 200, 600 becomes 88.
        const std::size_t a = std::size_t((k * i) & (n - 1));
        re += blk[std::size_t(i)] * cs[a];
        im -= blk[std::size_t(i)] * sn[a];
      }
      pw[std::size_t(k)] += re * re + im * im;
    }
  }
  std::vector<double> e(std::size_t(bands), 0.0);
  // With 4 bands, bins 0 to 63 fall in band 0 and bin 64 opens band 1.
  for (int k = 0; k < n / 2; ++k) e[std::size_t(k * bands / (n / 2))] += pw[std::size_t(k)];
  // The small offset keeps the logarithm finite: an empty band reads -90 dB.
  for (double& v : e) v = 10 * std::log10(v + 1e-9);
  return e;
}

}  // namespace codec::test
