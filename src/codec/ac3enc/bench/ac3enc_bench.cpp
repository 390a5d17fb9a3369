// Encoding speed of the AC-3 encoder beside ffmpeg's: 60 s of 48 kHz audio at 448 kbit/s,
// encoded by the library (through the acodec encode row) and by `ffmpeg -threads 1 -c:a ac3` in
// the same run; the ratio of CPU times (ours / ffmpeg) should not exceed 1 at equal or better
// SNR, both decoded by ffmpeg. The encoder codes at most two full-bandwidth channels (2/0), so
// the input is stereo and both encoders code the same stereo input.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "src/codec/testutil/codec_test_util.h"
#include "tools/acodec/acodec_encode.h"

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// SNR of the ffmpeg decode of `coded` against the input, at the best lag up to 2048 samples.
double snr_db(const std::vector<int32_t>& x, const std::string& coded, const std::string& raw) {
  if (codec::test::run("ffmpeg -nostdin -loglevel error -y -i " + coded + " -f f32le " + raw)) return -999;
  const std::vector<float> y = codec::test::read_f32(raw);
  const long n = long(x.size()) / 2, m = long(y.size()) / 2;
  double best = -1e300;
  long lag = 0;
  for (long l = 0; l < 2048; ++l) {
    double c = 0;
    for (long i = 0; i < std::min(n, m - l) && i < 48000; ++i)
      for (int k = 0; k < 2; ++k) c += x[std::size_t(2 * i + k)] / 2147483648.0 * y[std::size_t(2 * (i + l) + k)];
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  double s = 0, e = 0;
  for (long i = 4096; i < std::min(n, m - lag) - 4096; ++i)
    for (int k = 0; k < 2; ++k) {
      const double a = x[std::size_t(2 * i + k)] / 2147483648.0, b = y[std::size_t(2 * (i + lag) + k)];
      s += a * a;
      e += (a - b) * (a - b);
    }
  return 10 * std::log10(s / std::max(e, 1e-30));
}

}  // namespace

int main() {
  using namespace codec;
  const std::string dir = test::scratch_dir("bench_ac3enc");
  const std::string wav = dir + "/in.wav", ours = dir + "/ours.ac3", ref = dir + "/ref.ac3";
  if (test::run("sox -D -n -r 48000 -c 2 -b 16 " + wav +
                " synth 60 sine 440 sine 1000 synth 60 sine amod 0.3 gain -6 2>/dev/null")) {
    std::printf("BENCH ac3enc_448k_60s_cpu: setup failed (sox missing)\n");
    return 1;
  }
  acodec::pcm_in pcm;
  std::string err;
  if (acodec::acodec_read_wav(test::read_file(wav), &pcm, &err) != 0) {
    std::printf("BENCH ac3enc_448k_60s_cpu: %s\n", err.c_str());
    return 1;
  }
  const acodec::encoder* enc = nullptr;
  for (const auto& e : acodec::acodec_encoders())
    if (std::string(e.name) == "ac3") enc = &e;
  double best_ours = 1e9, best_ref = 1e9;
  std::vector<uint8_t> coded;
  for (int round = 0; round < 3; ++round) {
    coded.clear();
    const double t0 = cpu_seconds(RUSAGE_SELF);
    enc->encode(pcm, {448000, ""}, &coded, &err);
    best_ours = std::min(best_ours, cpu_seconds(RUSAGE_SELF) - t0);
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -i " + wav + " -c:a ac3 -b:a 448k " + ref);
    best_ref = std::min(best_ref, cpu_seconds(RUSAGE_CHILDREN) - c0);
  }
  if (FILE* f = std::fopen(ours.c_str(), "wb")) {
    std::fwrite(coded.data(), 1, coded.size(), f);
    std::fclose(f);
  }
  const double snr_ours = snr_db(pcm.samples, ours, dir + "/o.raw");
  const double snr_ref = snr_db(pcm.samples, ref, dir + "/r.raw");
  const double ratio = best_ours / best_ref;
  std::printf("ac3enc: 60 s stereo 48 kHz at 448 kbit/s, SNR ours %.1f dB, ffmpeg %.1f dB\n", snr_ours, snr_ref);
  std::printf("BENCH ac3enc_448k_60s_cpu: %.3f s vs ffmpeg -threads 1 -c:a ac3 %.3f s = ratio %.2f, target <= 1.00: %s\n",
              best_ours, best_ref, ratio, ratio <= 1.0 && snr_ours >= snr_ref ? "held" : "missed");
  test::run("rm -rf '" + dir + "'");
  return 0;
}
