/*
 * Helpers for codec tests: they pack bits by hand, decode whole AAC streams to interleaved 16-bit
 * samples, run shell tools and measure spectral power. The decoding loop searches for sync, then
 * takes one frame per pass, sends it through SBR if the first decoded frame carried extension
 * data, and collects samples and result codes. Its extension and sample buffers are static, so two
 * calls must not overlap.
 */
#include "src/codec/testutil/codec_test_util.h"

#include "src/codec/sbr/sbrdec.h"
#include "tests/support/file_bytes.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace codec::test {

void bit_writer::put(uint32_t v, int n) {
  // Bits go out most significant first, and a fresh zero byte starts whenever the count reaches a
  // multiple of 8. On an empty writer put(5, 3) leaves the single byte 0xA0. n must not exceed 32,
  // the width of v.
  for (int k = n - 1; k >= 0; --k) {
    if (bits % 8 == 0) d.push_back(0);
    if ((v >> k) & 1) d.back() |= uint8_t(0x80 >> (bits % 8));
    ++bits;
  }
}

void bit_writer::align() {
  while (bits % 8) put(0, 1);
}

decoded decode_stream(const std::vector<uint8_t>& data, uint8_t transport, int32_t raw_rate, sbr_mode mode) {
  decoded out;
  static aacdec_ext_t ext;
  static std::array<int32_t, 4096> pcm;
  bitrd_t rd;
  bitrd_init_linear(&rd, data.data(), uint32_t(data.size() * 8));
  aacdec_state_t* st = aacdec_setup(transport, 0, &rd, &ext, pcm.data());
  aacdec_set_end_of_stream(st, true);
  // Frames are decoded in sync state 4. Raw and ADIF input starts there; the other transports
  // start at 0 and search first.
  uint8_t sync = transport == AACDEC_TRANSPORT_RAW || transport == AACDEC_TRANSPORT_ADIF ? 4 : 0;
  if (transport == AACDEC_TRANSPORT_RAW) aacdec_set_sample_rate(st, raw_rate);
  int32_t latm_len = 0, profile = 0, frame_len = 0, rate = 0, nch = 0;
  uint8_t ch_mode = 0;
  int guard = 0;
  sbrdec_t* sbr = nullptr;
  bool sbr_dropped = false;
  while (rd.remaining > 16 && ++guard < 100000) {
    const uint8_t before = sync;
    const int32_t frames = aacdec_frame_count();
    int32_t blocks = 0;
    ext.count = 0;
    const int rc = aacdec_decode_frame(st, &blocks, &sync, &latm_len, &profile, &frame_len, &rate,
                                       &nch, &ch_mode, 1);
    // A call entered out of sync only advances the search: it adds no samples, and a non-zero
    // result ends decoding.
    if (before != 4) {
      if (rc) {
        out.stop_code = rc;
        break;
      }
      continue;
    }
    // An unchanged frame counter means no frame came out of this call. Raw and ADIF stop here, as
    // does running out of data; otherwise the search restarts from state 0.
    if (aacdec_frame_count() == frames) {
      out.stop_code = rc;
      out.refused++;
      if (rc == AACDEC_ERR_NO_DATA || transport == AACDEC_TRANSPORT_RAW ||
          transport == AACDEC_TRANSPORT_ADIF)
        break;
      sync = 0;
      continue;
    }
    out.codes.push_back(rc);
    // out.rate is zero only until the first decoded frame is stored, so extension data that first
    // appears later does not open SBR in mid-stream.
    if (!sbr && !sbr_dropped && ext.count > 0 && !out.rate) {
      const uint8_t hq = mode == sbr_mode::by_core ? (nch == 1 ? 1 : 0) : mode == sbr_mode::high_quality ? 1 : 0;
      sbr = sbrdec_open(rate, aacdec_frame_samples, 0, hq);
      sbr_dropped = !sbr;
    }
    int32_t len = aacdec_frame_samples;
    if (sbr) {
      // Result 2 ends SBR for the rest of the stream, and this frame is already stored at the core
      // length. Otherwise the frame doubles in length, and nch may have changed.
      if (sbrdec_apply(sbr, &ext, pcm.data(), &nch, 0, 0, rc == 0) == 2) {
        sbr = nullptr;
        sbr_dropped = true;
        out.sbr_dropped = true;
      } else {
        len = 2 * aacdec_frame_samples;
        rate = sbrdec_out_rate(sbr);
      }
    }
    if (!out.rate) {
      out.rate = rate;
      out.channels = nch;
    }
    for (int n = 0; n < len; ++n) {
      for (int c = 0; c < out.channels; ++c) {
        // Channels lie one after another, len samples each; a channel the frame lacks repeats
        // channel 0. The sum is 64-bit because doubling can pass 32 bits before the clamp.
        // Rounding is to the nearest step of 32768: 16383 gives 0, 16384 gives 1.
        int64_t v = int64_t(pcm[std::size_t(len * (c < nch ? c : 0) + n)]) * 2 + 0x8000;
        v = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
        out.pcm.push_back(int16_t(int32_t(v) >> 16));
      }
    }
    if (transport == AACDEC_TRANSPORT_RAW && (rc || rd.remaining <= 16)) break;
  }
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  return test_support::file_bytes<std::vector<uint8_t>>(path);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  return bool(out);
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string ffmpeg_complaints(const std::string& path, const std::string& input_opts, const std::string& output) {
  // The path is quoted but the options are not, so the shell can split them into words. Standard
  // error joins the pipe, which is how the messages are caught.
  const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -xerror -err_detect crccheck+explode -y " +
                          input_opts + " -i '" + path + "' " + output + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "cannot run: " + cmd;
  std::string said;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) said += "[exit status " + std::to_string(status) + "]";
  return said;
}

std::string scratch_dir(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  // The process id keeps parallel test processes apart; a second call with the same name in one
  // process wipes the first directory.
  std::string dir = std::string(base ? base : "/tmp") + "/codec_test_" + name + "_" +
                    std::to_string(::getpid());
  run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

std::vector<float> read_f32(const std::string& path) {
  auto b = read_file(path);
  // Up to three trailing bytes are ignored: 10 bytes give 2 floats.
  std::vector<float> f(b.size() / 4);
  for (std::size_t i = 0; i < f.size(); ++i) {
    uint32_t u = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
                 uint32_t(b[4 * i + 3]) << 24;
    std::memcpy(&f[i], &u, 4);
  }
  return f;
}

double band_power(const std::vector<double>& x, int rate, double f0, double f1, int n, std::size_t start,
                  std::size_t hop) {
  const std::size_t len = std::size_t(n);
  // The DFT's angles repeat every n steps: one table of them, not a sine per product (the
  // sanitizer build runs these sums too).
  std::vector<double> w(len), cs(len), sn(len), v(len);
  for (std::size_t i = 0; i < len; ++i) {
    const double a = 2 * M_PI * double(i) / n;
    w[i] = 0.5 - 0.5 * std::cos(a);
    cs[i] = std::cos(a);
    sn[i] = std::sin(a);
  }
  // Both edges truncate, so adjoining bands share no bin: at 48000 Hz with n 1024, 1000 to 2000 Hz
  // covers bins 21 to 41.
  const int k0 = int(f0 * n / rate), k1 = int(f1 * n / rate);
  double e = 0;
  // hop must be above zero or the loop never advances. Input shorter than one block gives 0.
  for (std::size_t s = start; s + len <= x.size(); s += hop) {
    for (std::size_t i = 0; i < len; ++i) v[i] = w[i] * x[s + i];
    for (int k = k0; k < k1; ++k) {
      double re = 0, im = 0;
      const double *pv = v.data(), *pc = cs.data(), *ps = sn.data();
      // The mask wraps the angle index i * k modulo n, which works only for a power of two: with n
      // 1024 and k 3, 1023 is followed by 2.
      for (std::size_t i = 0, a = 0; i < len; ++i, a = (a + std::size_t(k)) & (len - 1)) {
        re += pv[i] * pc[a];
        im -= pv[i] * ps[a];
      }
      e += re * re + im * im;
    }
  }
  return e;
}

std::vector<double> bands_db(const std::vector<double>& x, int rate, double lo, double hi, int bands,
                             std::size_t hop) {
  std::vector<double> e(static_cast<std::size_t>(bands));
  // The 1e-9 floor keeps the logarithm finite, so silence reads -90 dB.
  for (int b = 0; b < bands; ++b)
    e[std::size_t(b)] = 10 * std::log10(1e-9 + band_power(x, rate, lo + (hi - lo) * b / bands,
                                                          lo + (hi - lo) * (b + 1) / bands, 1024, 0, hop));
  return e;
}

}  // namespace codec::test
