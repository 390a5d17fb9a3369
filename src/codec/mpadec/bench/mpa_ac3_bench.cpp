// Decoding speed of the MPEG audio and AC-3 decoders beside ffmpeg (the codec benchmark's MP3
// and AC-3 lines): 60 s of stereo MP3 (lame, joint stereo) and of 5.1 AC-3 (ffmpeg's encoder),
// decoded by the library and by `ffmpeg -threads 1` to PCM in the same run; the ratio of CPU
// times (ours / ffmpeg) should not exceed 1. Each side keeps its best of three interleaved
// rounds, so that a burst of load on a shared machine does not decide the ratio.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "src/codec/mpadec/mpa_ref_util.h"
#include "src/codec/testutil/codec_test_util.h"
#include "tests/support/bench_cpu.h"

namespace {

void bench(const char* name, const std::string& file, const std::function<long()>& decode) {
  double best_ours = 1e9, best_ref = 1e9;
  long samples = 0;
  for (int round = 0; round < 3; ++round) {
    const double t0 = cpu_seconds(RUSAGE_SELF);
    samples = decode();
    best_ours = std::min(best_ours, cpu_seconds(RUSAGE_SELF) - t0);
    const double c0 = cpu_seconds(RUSAGE_CHILDREN);
    codec::test::run("ffmpeg -nostdin -loglevel error -threads 1 -y -i " + file + " -f s16le /dev/null");
    best_ref = std::min(best_ref, cpu_seconds(RUSAGE_CHILDREN) - c0);
  }
  const double ratio = best_ours / best_ref;
  std::printf("%s: decoded %ld samples\n", name, samples);
  std::printf("BENCH %s_60s_cpu: %.3f s vs ffmpeg -threads 1 %.3f s = ratio %.2f, target <= 1.00: %s\n", name,
              best_ours, best_ref, ratio, ratio <= 1.0 ? "held" : "missed");
}

}  // namespace

int main() {
  using namespace codec;
  const std::string dir = test::scratch_dir("bench_mpa_ac3");
  const std::string wav2 = dir + "/in2.wav", wav6 = dir + "/in6.wav", mp3 = dir + "/in.mp3", ac3 = dir + "/in.ac3";
  if (test::run("sox -n -r 44100 -c 2 -b 16 " + wav2 + " synth 60 pinknoise synth 60 sine amod 0.3 gain -6 2>/dev/null") ||
      test::run("sox -n -r 48000 -c 6 -b 16 " + wav6 + " synth 60 pinknoise synth 60 sine amod 0.3 gain -6 2>/dev/null") ||
      test::run("lame -t --quiet -m j -b 128 " + wav2 + " " + mp3) ||
      test::run("ffmpeg -nostdin -loglevel error -y -i " + wav6 + " -c:a ac3 -b:a 448k " + ac3)) {
    std::printf("BENCH mpadec_60s_cpu: setup failed (sox/lame/ffmpeg missing): missed\n");
    return 1;
  }
  const auto mp3_data = test::read_file(mp3);
  const auto ac3_data = test::read_file(ac3);
  // The PCM goes to a block that each frame overwrites, as ffmpeg's goes to /dev/null.
  bench("mpadec_mp3", mp3, [&] { return test::decode_mpa_stream(mp3_data, 1 << 20, false).samples; });
  bench("ac3dec_5.1", ac3, [&] { return test::decode_ac3_stream(ac3_data, 7 | 8, true, 0, false, false).samples; });
  test::run("rm -rf '" + dir + "'");
  return 0;
}
