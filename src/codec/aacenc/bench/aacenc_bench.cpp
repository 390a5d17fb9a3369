// Encoding speed of the AAC encoder beside ffmpeg's: 60 s of stereo 48 kHz at 128 kbit/s made by
// sox, encoded by the library (AAC-LC, then HE-AAC) and by `ffmpeg -threads 1 -c:a aac` in the
// same run; both streams are decoded by ffmpeg and their SNR against the input printed beside the
// ratio of CPU times (ours / ffmpeg), which should not exceed 1. Each side's time is the best of
// several rounds that alternate between the two encoders, so that a burst of load from elsewhere
// on the machine does not decide the verdict alone.
//
// AACENC_BENCH_OURS_ONLY=1 encodes with the library only (no ffmpeg, no SNR), for profiling.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/codec/aacenc/aacenc_test_util.h"
#include "src/codec/testutil/codec_test_util.h"
#include "tests/support/bench_cpu.h"

namespace {

std::vector<int16_t> read_s16(const std::string& path) {
  const auto b = codec::test::read_file(path);
  std::vector<int16_t> v(b.size() / 2);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = int16_t(b[2 * i] | b[2 * i + 1] << 8);
  return v;
}

}  // namespace

int main() {
  using namespace codec;
  const std::string dir = test::scratch_dir("aacenc_bench");
  const std::string raw = dir + "/in.raw", ours = dir + "/ours.aac", ref = dir + "/ref.aac";
  if (test::run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + raw +
                " synth 60 pinknoise synth 60 sine amod 0.3 gain -6 lowpass 15000 2>/dev/null") != 0) {
    std::printf("BENCH aacenc_60s_cpu: setup failed (sox missing): missed\n");
    return 1;
  }
  const auto pcm = read_s16(raw);
  constexpr int rounds = 2;
  const char* only = std::getenv("AACENC_BENCH_OURS_ONLY");
  if (only && *only && *only != '0') {
    for (int mode : {0, 1}) {
      double best = 1e9;
      for (int round = 0; round < rounds; ++round) {
        const double t0 = cpu_seconds(RUSAGE_SELF);
        test::aacenc_encode_pcm(pcm, 48000, 2, 128000, 2, 1, mode);
        best = std::min(best, cpu_seconds(RUSAGE_SELF) - t0);
      }
      std::printf("ours only, mode %d: %.3f s\n", mode, best);
    }
    test::run("rm -rf '" + dir + "'");
    return 0;
  }
  // One mode against ffmpeg's AAC encoder at the same bit rate: best of `rounds` CPU times each,
  // both streams decoded by ffmpeg and measured against the input.
  // Below the crossover, where the HE-AAC core codes the waveform (above it SBR rebuilds the
  // band's envelope, not its waveform, which a waveform SNR cannot credit).
  const auto low_band = [&](const std::string& in) {
    const std::string out = in + ".low";
    const std::string fmt = " -t raw -r 48000 -c 2 -b 16 -e signed ";
    test::run("sox" + fmt + in + fmt + out + " sinc -8000 2>/dev/null");
    return read_s16(out);
  };
  const std::string raw_low = raw + ".in";
  test::run("cp " + raw + " " + raw_low);
  const auto pcm_low = low_band(raw_low);
  auto bench = [&](const char* name, int mode, int max_delay, bool core_band) {
    double best_ours = 1e9, best_ref = 1e9;
    test::enc_result r;
    for (int round = 0; round < rounds; ++round) {
      const double t0 = cpu_seconds(RUSAGE_SELF);
      r = test::aacenc_encode_pcm(pcm, 48000, 2, 128000, 2, 1, mode);
      best_ours = std::min(best_ours, cpu_seconds(RUSAGE_SELF) - t0);
      const double c0 = cpu_seconds(RUSAGE_CHILDREN);
      test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -f s16le -ar 48000 -ac 2 -i " + raw +
                " -c:a aac -b:a 128k " + ref);
      best_ref = std::min(best_ref, cpu_seconds(RUSAGE_CHILDREN) - c0);
    }
    FILE* f = std::fopen(ours.c_str(), "wb");
    if (f) {
      std::fwrite(r.stream.data(), 1, r.stream.size(), f);
      std::fclose(f);
    }
    // A stream the reference decoder complains about cannot hold the verdict, whatever its SNR.
    test::run("ffmpeg -nostdin -loglevel error -y -i " + ours + " -f s16le " + ours + ".raw 2>" + ours + ".err");
    const bool clean = test::read_file(ours + ".err").empty();
    if (!clean) std::printf("%s: ffmpeg reported errors decoding our stream\n", name);
    test::run("ffmpeg -nostdin -loglevel error -y -i " + ref + " -f s16le " + ref + ".raw");
    double snr_ours = test::snr_db(pcm, read_s16(ours + ".raw"), 2, 0, max_delay);
    double snr_ref = test::snr_db(pcm, read_s16(ref + ".raw"), 2, 0, 2200);
    std::printf("%s SNR ours %.2f dB, ffmpeg %.2f dB\n", name, snr_ours, snr_ref);
    if (core_band) {
      snr_ours = test::snr_db(pcm_low, low_band(ours + ".raw"), 2, 0, max_delay);
      snr_ref = test::snr_db(pcm_low, low_band(ref + ".raw"), 2, 0, 2200);
      std::printf("%s SNR below 8 kHz ours %.2f dB, ffmpeg %.2f dB\n", name, snr_ours, snr_ref);
    }
    const double ratio = best_ours / best_ref;
    std::printf("BENCH %s: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= 1.00: %s\n", name,
                best_ours, best_ref, ratio, ratio <= 1.0 && snr_ours >= snr_ref && snr_ours > 0 && clean ? "held" : "missed");
  };
  bench("aacenc_60s_cpu", 0, 2200, false);
  bench("aacenc_he_60s_cpu", 1, 6000, true);
  test::run("rm -rf '" + dir + "'");
  return 0;
}
